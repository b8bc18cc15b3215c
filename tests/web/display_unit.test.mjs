// The display functions of the page, run outside a browser: escaping, lookups with one-pass
// filling, bold only from the text, number and size formats per language, device and file
// icons, the icon set and the markup of small elements. Their module touches no document,
// so Node imports it as the page does; display.test.mjs checks what needs a browser's parser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  ICONS, badge, channelState, codeErr, devIcon, deviceErr, errHtml, errParts, ext, fileIcon, fmtDate, fmtNum, fmtSize,
  fmtTime, guessMime, h, ic, mmss, shareIcon, shortId, t, th, transferWhy, useTexts,
} from '../../web/ui/display.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const locales = {};
for (const code of ['en', 'fi', 'et', 'sv']) {
  locales[code] = JSON.parse(fs.readFileSync(path.join(root, 'internal/i18n/locales', code + '.json'), 'utf8'));
}
const en = locales.en;
const NBSP = '\u00a0';

const ICON_NAMES = ('thermo bulb gauge minus home folder folder-plus sliders phone tablet monitor laptop camera tv ' +
  'server printer qr search wifi radar upload download plus chev-r chev-l chev-d check x lock shield message image ' +
  'file film music list grid globe info trash more refresh edit code link star clock arrow-up arrow-down pdf zap ' +
  'ext eye sort power send inbox').split(' ');

const fill = (text, vars) => text.replace(/\{(\w+)\}/g, (all, w) => (w in vars ? vars[w] : all));
const escaped = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// [name, language, what runs with that language's texts loaded, expected value or RegExp]
const cases = [
  ['h escapes the five characters', 'en', () => h('a&b<c>d"e\'f'), 'a&amp;b&lt;c&gt;d&quot;e&#39;f'],
  ['h of null', 'en', () => h(null), ''],
  ['h of undefined', 'en', () => h(undefined), ''],
  ['h of a number', 'en', () => h(0), '0'],
  ['t of a missing key is the key', 'en', () => t('no.such.key'), 'no.such.key'],
  ['t fills a named placeholder', 'en', () => t('msg.toastTitle', { name: 'Kitchen PC' }), 'Message from Kitchen PC'],
  ['t leaves markup to h', 'en', () => t('msg.toastTitle', { name: '<b>' }), fill(en['msg.toastTitle'], { name: '<b>' })],
  ['t keeps a placeholder without value', 'en', () => t('xfer.failed', { other: 1 }), en['xfer.failed']],
  ['t fills in one pass', 'en', () => t('xfer.failed', { why: '{why} {name}', name: 'x' }),
    fill(en['xfer.failed'], { why: '{why} {name}' })],
  ['th escapes the value', 'en', () => th('msg.toastTitle', { name: '<img src=x onerror=alert(1)>' }),
    fill(en['msg.toastTitle'], { name: '&lt;img src=x onerror=alert(1)&gt;' })],
  ['th bold from the text', 'en', () => th('pair.step1'), escaped(en['pair.step1']).replace(/\*\*(.*?)\*\*/g, '<b>$1</b>')],
  ['th no bold from a value', 'en', () => th('xfer.failed', { why: '**x** and **y**' }),
    fill(en['xfer.failed'], { why: '**x** and **y**' })],
  ['th fills in one pass', 'en', () => th('xfer.failed', { why: '{why}' }), fill(en['xfer.failed'], { why: '{why}' })],
  ['fmtSize of a negative size', 'en', () => fmtSize(-1), ''],
  ['fmtSize of a missing size', 'en', () => fmtSize(undefined), ''],
  ['fmtSize of null', 'en', () => fmtSize(null), ''],
  ['fmtSize of 0 bytes', 'en', () => fmtSize(0), '0' + NBSP + en['unit.b']],
  ['fmtSize of 1023 bytes', 'en', () => fmtSize(1023), '1023' + NBSP + en['unit.b']],
  ['fmtSize of 1 KiB', 'en', () => fmtSize(1024), '1' + NBSP + en['unit.kb']],
  ['fmtSize with a fraction', 'en', () => fmtSize(1536), '1.5' + NBSP + en['unit.kb']],
  ['fmtSize from 10 up without fraction', 'en', () => fmtSize(10.6 * 1024 * 1024), '11' + NBSP + en['unit.mb']],
  ['fmtSize in GB', 'en', () => fmtSize(2.25 * 1024 ** 3), '2.3' + NBSP + en['unit.gb']],
  ['fmtSize stops at TB', 'en', () => fmtSize(2048 * 1024 ** 4), '2,048' + NBSP + en['unit.tb']],
  ['fmtSize bytes in fi', 'fi', () => fmtSize(1023), '1023' + NBSP + locales.fi['unit.b']],
  ['fmtSize with a fraction in fi', 'fi', () => fmtSize(1536), '1,5' + NBSP + locales.fi['unit.kb']],
  ['fmtSize in fi stops at TB', 'fi', () => fmtSize(2048 * 1024 ** 4), '2' + NBSP + '048' + NBSP + locales.fi['unit.tb']],
  ['fmtNum in en', 'en', () => fmtNum(1234567), '1,234,567'],
  ['fmtNum in fi', 'fi', () => fmtNum(1234567), '1' + NBSP + '234' + NBSP + '567'],
  ['fmtNum in sv', 'sv', () => fmtNum(1234567), '1' + NBSP + '234' + NBSP + '567'],
  ['fmtNum in et', 'et', () => fmtNum(1234.5), '1234,5'],
  ['fmtTime of 0', 'en', () => fmtTime(0), ''],
  ['fmtTime today', 'en', () => fmtTime(new Date(2030, 4, 6, 9, 5).getTime(), new Date(2030, 4, 6, 18, 0).getTime()),
    new RegExp('^' + en['time.today'].replace('{time}', '09:05\\s?AM') + '$')],
  ['fmtTime yesterday', 'en', () => fmtTime(new Date(2030, 4, 5, 23, 59).getTime(), new Date(2030, 4, 6, 0, 1).getTime()),
    en['time.yesterday']],
  ['fmtTime this year', 'en', () => fmtTime(new Date(2030, 0, 2, 12).getTime(), new Date(2030, 4, 6, 12).getTime()), '1/2'],
  ['fmtTime another year', 'fi', () => fmtTime(new Date(2029, 11, 24, 12).getTime(), new Date(2030, 4, 6, 12).getTime()),
    '24.12.2029'],
  ['fmtDate of 0', 'en', () => fmtDate(0), ''],
  ['fmtDate', 'fi', () => fmtDate(new Date(2030, 4, 6, 12).getTime()), '6.5.2030'],
  ['shortId', 'en', () => shortId('12D3KooWQwErTyUiOp1234abcd'), '…1234abcd'],
  ['shortId of an empty id', 'en', () => shortId(''), ''],
  ['mmss', 'en', () => mmss(125), '2:05'],
  ['mmss of a negative value', 'en', () => mmss(-4), '0:00'],
  ['devIcon en tablet', 'en', () => devIcon('Anna’s iPad'), 'tablet'],
  ['devIcon en word ending in tab', 'en', () => devIcon('Galaxy Tab S9'), 'tablet'],
  ['devIcon en phone', 'en', () => devIcon('Pixel 8'), 'phone'],
  ['devIcon en other', 'en', () => devIcon('Stable PC'), 'laptop'],
  ['devIcon fi tablet', 'fi', () => devIcon('Matin tabletti'), 'tablet'],
  ['devIcon fi phone', 'fi', () => devIcon('Liisan puhelin'), 'phone'],
  ['devIcon et tablet', 'et', () => devIcon('Mari tahvelarvuti'), 'tablet'],
  ['devIcon et phone', 'et', () => devIcon('Jüri mobiiltelefon'), 'phone'],
  ['devIcon sv tablet', 'sv', () => devIcon('Annas surfplatta'), 'tablet'],
  ['devIcon sv phone', 'sv', () => devIcon('Eriks telefon'), 'phone'],
  ['devIcon of nothing', 'en', () => devIcon(undefined), 'laptop'],
  ['ext upper case', 'en', () => ext('photo.jpeg'), 'JPEG'],
  ['ext after the last dot', 'en', () => ext('archive.tar.gz'), 'GZ'],
  ['ext at most 5 characters', 'en', () => ext('notes.markdown'), 'MARKD'],
  ['ext of a leading dot', 'en', () => ext('.bashrc'), ''],
  ['ext without a dot', 'en', () => ext('README'), ''],
  ['guessMime jpg', 'en', () => guessMime('a.JPG'), 'image/jpeg'],
  ['guessMime mov', 'en', () => guessMime('clip.mov'), 'video/quicktime'],
  ['guessMime mp3', 'en', () => guessMime('song.mp3'), 'audio/mpeg'],
  ['guessMime pdf', 'en', () => guessMime('doc.pdf'), 'application/pdf'],
  ['guessMime heic', 'en', () => guessMime('IMG_1.heic'), 'image/heic'],
  ['guessMime unknown', 'en', () => guessMime('data.bin'), ''],
  ['guessMime of a leading dot', 'en', () => guessMime('.png'), ''],
  ['fileIcon by type', 'en', () => fileIcon('x', 'image/svg+xml'), 'image'],
  ['fileIcon by name', 'en', () => fileIcon('clip.mp4'), 'film'],
  ['fileIcon audio', 'en', () => fileIcon('x', 'audio/ogg'), 'music'],
  ['fileIcon pdf', 'en', () => fileIcon('doc.pdf', ''), 'pdf'],
  ['fileIcon other', 'en', () => fileIcon('a.txt', 'text/plain'), 'file'],
  ['ICONS has exactly the names', 'en', () => Object.keys(ICONS).join(" "), ICON_NAMES.join(' ')],
  ['ic of an unknown name', 'en', () => ic('nope') + ic('constructor'), ''],
  ['badge escapes its text', 'en', () => badge('<x>', 'ok', 'check'), /^<span class="badge ok"><svg [^]*&lt;x&gt;/],
];

// Errors: the code's text is the message in the page's language, the raw text only its detail.
const HELPER = 'firewall helper exit code 4';
const errorCases = [
  ['a known code with a raw detail', 'fi', () => errParts({ code: 'fw.failed', detail: HELPER }),
    { text: locales.fi['fw.failed'], detail: HELPER }],
  ['the generic code keeps the raw text out of its message', 'sv',
    () => errParts({ code: 'err.generic', detail: '"cfg" must be an object' }),
    { text: locales.sv['err.generic'], detail: '"cfg" must be an object' }],
  ['an unknown code reads err.unknown', 'et', () => errParts({ code: 'err.nope', detail: 'x' }),
    { text: locales.et['err.unknown'], detail: 'x' }],
  ['no code at all', 'en', () => errParts(null), { text: en['err.unknown'], detail: '' }],
  ['a detail that repeats the code is dropped', 'en', () => errParts({ code: 'err.nohost', detail: 'err.nohost' }),
    { text: en['err.nohost'], detail: '' }],
  ['errHtml puts the detail beneath, escaped', 'en', () => errHtml({ code: 'fw.failed', detail: '<b>4</b>' }, 'bad'),
    '<div class="err-msg bad" role="alert"><span>' + en['fw.failed'] +
      '</span><small class="err-detail">&lt;b&gt;4&lt;/b&gt;</small></div>'],
  ['errHtml without a detail', 'en', () => errHtml({ code: 'err.offline' }),
    '<div class="err-msg" role="alert"><span>' + en['err.offline'] + '</span></div>'],
  ['codeErr with a text', 'en', () => codeErr('ctl.ha.err.', 'banned'), { code: 'ctl.ha.err.banned' }],
  ['codeErr without a text', 'en', () => codeErr('ctl.ha.err.', 'odd_thing'), { code: 'err.unknown', detail: 'odd_thing' }],
  ['a device that refused the connection', 'en',
    () => deviceErr('dial tcp 192.168.1.20:80: connect: Connection refused'),
    { code: 'err.dev.unreached', detail: 'dial tcp 192.168.1.20:80: connect: Connection refused' }],
  ['a device that timed out', 'en', () => deviceErr('i/o timeout'), { code: 'err.dev.unreached', detail: 'i/o timeout' }],
  ['a device that wants a password', 'en', () => deviceErr('device needs a password'),
    { code: 'ctl.need.auth', detail: 'device needs a password' }],
  ['any other device error', 'en', () => deviceErr('bad answer (HTTP 500): unexpected end'),
    { code: 'ctl.devError', detail: 'bad answer (HTTP 500): unexpected end' }],
  ['an upload over the limit names the limit from the refusal', 'fi',
    () => transferWhy({ err: 'err.s.too_large', errMsg: 'too_large: 1048576' }, 0),
    { text: fill(locales.fi['br.sizeLimit'], { size: '1' + NBSP + locales.fi['unit.mb'] }), detail: '' }],
  ['an upload over the limit names the home status\'s limit', 'en',
    () => transferWhy({ err: 'err.s.too_large', errMsg: 'too_large' }, 100 * 1024 * 1024),
    { text: fill(en['br.sizeLimit'], { size: '100' + NBSP + en['unit.mb'] }), detail: '' }],
  ['an upload over an unknown limit', 'en', () => transferWhy({ err: 'err.s.too_large', errMsg: 'too_large' }),
    { text: en['err.s.too_large'], detail: '' }],
  ['an upload without room', 'sv', () => transferWhy({ err: 'err.s.no_space', errMsg: 'no_space' }, 0),
    { text: locales.sv['err.s.no_space'], detail: '' }],
  ['an upload that failed with more to say', 'en', () => transferWhy({ err: 'err.s.io_error', errMsg: 'io_error: disk full' }),
    { text: en['err.s.io_error'], detail: 'io_error: disk full' }],
];

// Shares and control channels as they are.
const stateCases = [
  ['a folder share', () => shareIcon({ kind: 'folder', subtype: '' }), 'folder'],
  ['a camera', () => shareIcon({ kind: 'device', subtype: 'camera', ctl: 'camera' }), 'camera'],
  ['a heat pump', () => shareIcon({ kind: 'device', subtype: 'web', ctl: 'mhi' }), 'thermo'],
  ['a Hue bridge', () => shareIcon({ kind: 'device', subtype: 'web', ctl: 'hue' }), 'bulb'],
  ['a Shelly plug', () => shareIcon({ kind: 'device', subtype: 'web', ctl: 'shelly' }), 'power'],
  ['a router without a driver', () => shareIcon({ kind: 'device', subtype: 'web', ctl: '' }), 'radar'],
  ['a device with an unknown driver', () => shareIcon({ kind: 'device', subtype: 'other', ctl: 'constructor' }), 'radar'],
  ['a lamp that is on', () => channelState({ kind: 'light', on: true }), 'on'],
  ['a lamp that is off', () => channelState({ kind: 'light', on: false }), 'off'],
  ['a lamp that cannot be reached', () => channelState({ kind: 'light', on: false, ro: true }), 'unreachable'],
  ['a read-only sensor that is off', () => channelState({ kind: 'switch', on: false, ro: true }), 'off'],
];

test('display functions', () => {
  for (const [name, code, run, want] of cases) {
    useTexts(locales[code], code);
    const got = run();
    if (want instanceof RegExp) assert.match(got, want, name);
    else assert.equal(got, want, name);
  }
});

test('errors as the page shows them', () => {
  for (const [name, code, run, want] of errorCases) {
    useTexts(locales[code], code);
    const got = run();
    if (typeof want === 'string') assert.equal(got, want, name);
    else assert.deepEqual(got, want, name);
  }
});

test('share icons and channel states', () => {
  useTexts(en, 'en');
  for (const [name, run, want] of stateCases) assert.equal(run(), want, name);
});
