// A walk through every screen of both roles as a person sees them, light and dark, on a
// desktop window (1280×860) and a phone (390×844), with realistic data: the home's wizard
// from its first step, a folder of pictures and files with a long Finnish name, device
// tiles of every kind (one with a 4,000-character driver error), 60 devices found on the
// network, a 100-character home name and the pairing link pasted on the remote. On every
// screen and look the page is checked for texts below AA contrast, anything sticking out
// of the window or its box, and siblings lying over each other; a picture of each goes to
// build/test/web/shots/ for a person to look at. One program and one page per role: the
// looks change on the same page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PNG } from 'pngjs';
import { root, programFor, pageFor, endWith } from './lib/program.mjs';
import { en, patch_state } from './lib/session.mjs';
import { low_contrast } from './lib/contrast.mjs';
import { layout_faults } from './lib/layout.mjs';

const kShotDir = path.join(root, 'build/test/web/shots');

const kLooks = [
  { width: 1280, height: 860, colorScheme: 'light' },
  { width: 1280, height: 860, colorScheme: 'dark' },
  { width: 390, height: 844, colorScheme: 'light' },
  { width: 390, height: 844, colorScheme: 'dark' },
];

async function ok(program, route, body = {}) {
  const r = await program.api(route, body);
  assert.equal(r.status, 200, route + ': ' + r.text);
  return r.json;
}

// Shoots the screen `page` shows as `name` in every look: its faults go to `faults`, with
// the lines of `check`, a function run in the page for what this screen must do besides.
function camera(page, faults) {
  return async (name, check) => {
    for (const look of kLooks) {
      await page.setViewportSize({ width: look.width, height: look.height });
      await page.emulateMedia({ colorScheme: look.colorScheme });
      // The next frame, so that what the last render put in the document is painted.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
      const at = `${name}-${look.width}-${look.colorScheme}`;
      for (const line of await low_contrast(page)) faults.push(`${at}: contrast: ${line}`);
      for (const line of await layout_faults(page)) faults.push(`${at}: ${line}`);
      if (check) for (const line of await page.evaluate(check)) faults.push(`${at}: ${line}`);
      // Beside the pictures, what the checks found so far, also when the walk stops halfway.
      fs.writeFileSync(path.join(kShotDir, 'faults.txt'), faults.map((f) => f + '\n').join(''));
      // The main column and the onboarding scroll on their own; for the picture they grow to their content instead.
      const grown = await page.addStyleTag({ content: '#shell, .onb-wrap { height: auto !important; min-height: 100vh; } #main, .onb-wrap { overflow: visible !important; }' });
      await page.screenshot({ path: path.join(kShotDir, at + '.png'), fullPage: true });
      await grown.evaluate((el) => el.remove());
    }
  };
}

// Opens `hash` and waits for its navigation entry `nav` (or the settings' cards) and page head.
async function show(page, hash, nav = hash) {
  await page.evaluate((h) => { location.hash = h; }, '#' + hash);
  const mark = hash === 'settings' ? '.set-cards' : `.side-nav a.nav-link.active[href="#${nav}"]`;
  await page.locator(mark).first().waitFor();
  await page.locator('#main .page-head').first().waitFor();
}

// The wizard's button to go on is in the window as the step opens, however long the step.
function next_in_sight() {
  const btn = document.querySelector('.onb-foot .btn.primary');
  const r = btn.getBoundingClientRect();
  return r.top >= 0 && r.bottom <= window.innerHeight ? [] : [`"${btn.textContent.trim()}" is at ${Math.round(r.top)}..${Math.round(r.bottom)} px, below the window of ${window.innerHeight} px`];
}

// Each entry of the folder's list is one row: its cells side by side.
function one_row_per_entry() {
  return [...document.querySelectorAll('#main .tbl .file-row')].filter((row) => {
    const tops = [...row.children].filter((c) => c.checkVisibility()).map((c) => Math.round(c.getBoundingClientRect().top));
    return new Set(tops).size > 1;
  }).map((row) => `the entry "${row.textContent.trim().slice(0, 40)}" takes more than one row`);
}

// A picture of `w` by `h` pixels in a gradient of its own, as PNG bytes.
function picture(w, h, seed) {
  const png = new PNG({ width: w, height: h });
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      png.data[i] = (x * 255 / w + seed * 40) & 255;
      png.data[i + 1] = (y * 255 / h + seed * 90) & 255;
      png.data[i + 2] = (seed * 70) & 255;
      png.data[i + 3] = 255;
    }
  }
  return PNG.sync.write(png);
}

const kLongName = 'Kesämökin yhteinen valokuva-arkisto ja perheen tärkeät asiakirjat vuosilta 2019–2025 (Saimaa)';
const kRemoteName = 'Annan kannettava';
const kHomeName = 'Isovanhempien talo Järvenpään Mannilantiellä – olohuoneen työasema, jossa kaikki perheen kuvat ovat';

// The home's folder: two subfolders, pictures with thumbnails, a few other files and one
// with a long name; the folder itself has a long Finnish name.
function home_folder(base) {
  const dir = path.join(base, 'Perheen yhteiset valokuvat ja asiakirjat');
  for (const sub of ['Asiakirjat', 'Lomamatka Lappiin 2025', kLongName]) fs.mkdirSync(path.join(dir, sub), { recursive: true });
  for (const n of ['a.txt', 'b.txt', 'c.txt']) fs.writeFileSync(path.join(dir, 'Asiakirjat', n), n);
  for (let i = 0; i < 6; i++) fs.writeFileSync(path.join(dir, `kuva-${i + 1}.png`), picture(800, 600, i));
  fs.writeFileSync(path.join(dir, 'vuokrasopimus.pdf'), '%PDF-1.4\n');
  fs.writeFileSync(path.join(dir, 'muistiinpanot.txt'), 'notes\n');
  fs.writeFileSync(path.join(dir, 'taloyhtiön isännöitsijän kirje korjausrakentamisesta ja putkiremontin aikataulusta'.padEnd(96, 'x') + '.zip'), 'zip');
  return dir;
}

function device_share(id, name, ctl, fields = {}) {
  return { id, name, kind: 'device', subtype: 'web', addr: '10.213.0.9', ports: [80], web: 80, ctl, added: 1, enabled: true, ...fields };
}

const kDevices = [
  device_share('d_mhi000001', 'Olohuoneen ilmalämpöpumppu', 'mhi', { web: 0, ports: [51443] }),
  device_share('d_sw0000001', 'Sähkömittari ja kahvinkeitin', 'shelly'),
  device_share('d_hue000001', 'Valot', 'hue'),
  device_share('d_tas000001', 'Pistorasia saunan pukuhuoneessa', 'tasmota'),
  device_share('d_cam000001', 'Ulko-ovi', 'camera', { subtype: 'camera' }),
];

// What the devices' drivers answer: every kind, and a driver's long error.
function ctl_states() {
  return {
    d_mhi000001: {
      type: 'thermostat', model: 'MHI WF-RAC',
      thermo: { on: true, mode: 'heat', fan: 'auto', set: 21.5, room: 20.8, out: -12, kwh: 1240.5, min: 18, max: 30, step: 0.5,
        modes: ['auto', 'cool', 'heat', 'dry', 'fan'], fans: ['auto', '1', '2', '3', '4'], running: true, error: '00' },
      ts: 1,
    },
    d_sw0000001: {
      type: 'switch', model: 'Shelly Pro 3EM',
      channels: [{ id: '0', name: 'Kahvinkeitin keittiön tason vieressä', kind: 'switch', on: true, w: 1250, kwh: 310.5 }],
      meters: [{ id: 'total', name: 'Total', w: 3420.4, kwh: 18250.5, total: true },
        { id: 'a', name: 'Vaihe A', w: 1230, kwh: 6100, v: 231.4 }],
      ts: 1,
    },
    d_hue000001: {
      type: 'light', model: 'Philips Hue',
      channels: [{ id: '3', name: 'Eteisen kattovalo', kind: 'light', on: true, bri: 60, color: '#FFB060', has_color: true }], ts: 1,
    },
    d_tas000001: { type: 'switch', err: ('connection reset by peer while reading /cm?cmnd=Status%200 from 10.213.0.9:80; ' +
      'retrying with the configured credentials failed: ').repeat(30).slice(0, 4000), ts: 1 },
    d_cam000001: { type: 'camera', model: 'Reolink RLC-510A', cam: { has_snap: false, rtsp: 'rtsp://10.213.0.9:554/h264Preview_01_main' }, ts: 1 },
  };
}

// Answers the page's "/api/ctl" reads from the recorded states, by share id.
async function answer_ctl(page) {
  const states = ctl_states();
  await page.route('**/api/ctl', async (route) => {
    const { s } = route.request().postDataJSON();
    if (!(s in states)) return route.continue();
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(states[s]) });
  });
}

// 60 devices as the network search finds them, with the names, makers and services of a
// busy home network.
function found_devices() {
  const kinds = [
    ['router', 'Fritz!Box 7590 AX', 'AVM', [80, 443]],
    ['camera', 'Reolink RLC-510A', 'Reolink', [80, 554]],
    ['printer', 'HP LaserJet Pro MFP M428fdw', 'HP', [80, 631]],
    ['nas', 'Synology DiskStation DS920+', 'Synology', [5000, 5001]],
    ['tv', 'Samsung QE55Q80B', 'Samsung', [8001]],
    ['other', 'Shelly Plus 1PM', 'Shelly', [80]],
  ];
  return Array.from({ length: 60 }, (_, i) => {
    const [kind, model, vendor, ports] = kinds[i % kinds.length];
    return {
      ip: `10.213.0.${20 + i}`, name: i === 7 ? kLongName : `${vendor.toLowerCase()}-${(0xa0b0c0 + i * 7919).toString(16)}`,
      vendor, model, kind, services: null, shareable: kind !== 'router', peer_id: '', pairing: false,
      mac: `AA:BB:CC:00:00:${(i + 16).toString(16).toUpperCase()}`, type: kind, maker: vendor, brand: vendor, role: '',
      ports, web_port: ports[0], web_tls: ports[0] === 443 || ports[0] === 5001, via: ['arp', 'mdns'], nameSource: 'mdns',
    };
  });
}

const kFinnish = JSON.parse(fs.readFileSync(path.join(root, 'internal/i18n/locales/fi.json'), 'utf8'));

// Switches the page, on its settings screen, to Finnish.
async function in_finnish(page) {
  await page.locator('#main select[data-act="langSel"]').selectOption('fi');
  await page.locator('#main .head-title', { hasText: kFinnish['nav.settings'] }).waitFor();
}

// A thread of messages with `peer`, the last ones unread.
function thread(peer, name, dir_of_last) {
  const now = Date.now();
  const texts = ['Hei! Pääsetkö käsiksi kesämökin kuviin?', 'Joo, näkyy hyvin. Kiitos!',
    'Lisäsin kansioon juhannuksen kuvat ja taloyhtiön kirjeen, katso kun ehdit. ' + 'Pitkä viesti jatkuu vielä. '.repeat(8),
    'https://esimerkki.fi/' + 'hyvin-pitka-osoite-ilman-valeja-'.repeat(6)];
  const msgs = texts.map((text, i) => ({ id: 'm' + i, dir: (i % 2 === 0) === (dir_of_last === 'in') ? 'in' : 'out', text,
    time: now - (texts.length - i) * 60_000, read: i < 2, state: 'sent' }));
  return { peer, name, unread: 2, msgs };
}

test('a walk through every screen of both roles, light and dark, desktop and phone', async (t) => {
  fs.mkdirSync(kShotDir, { recursive: true });
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-walk-'));
  endWith(t, () => fs.rmSync(base, { recursive: true, force: true }));
  const data = path.join(base, 'home-data');
  fs.mkdirSync(data, { mode: 0o700 });
  fs.writeFileSync(path.join(data, 'shares.json'), JSON.stringify({ rev: 1, shares: kDevices }), { mode: 0o600 });
  const folder = home_folder(base);
  const downloads = path.join(base, 'Lataukset');
  fs.mkdirSync(downloads);

  const home = await programFor(t, { dataDir: data });
  const remote = await programFor(t);
  const faults = [];
  const found = found_devices();
  let fw_blocked = false;
  let home_msgs = [];
  let remote_msgs = [];

  const { page: hp } = await pageFor(t, home, { width: 1280, height: 860 });
  // The walk pairs the remote and acknowledges it through the API; a poll that fell between
  // the two calls would open the page's notice of the new device over the screens, so the
  // page never sees the notices.
  await patch_state(hp, (s) => {
    s.messages = home_msgs;
    delete s.notices;
    if (fw_blocked) s.firewall = Object.assign(s.firewall || {}, { status: 'blocked', asked: false });
  }, { '/api/lan/scan': { devices: found } });
  await answer_ctl(hp);
  const shoot_home = camera(hp, faults);
  const next = hp.locator('.onb-foot .btn.primary');

  // The home's wizard.
  await hp.locator('.role-card').first().waitFor();
  await shoot_home('home-wizard-1-role', next_in_sight);
  await hp.locator('.role-card[data-role="host"]').click();
  await hp.locator('.role-card[data-role="host"][aria-checked="true"]').waitFor();
  await shoot_home('home-wizard-1-chosen', next_in_sight);
  await next.click();
  await hp.locator('input[data-act="onbName"]').fill('Olohuoneen työasema');
  await shoot_home('home-wizard-2-name', next_in_sight);
  await next.click();
  await hp.locator('input[data-act="onbPath"]').fill(folder);
  await hp.locator('[data-act="onbPathUse"]').click();
  await hp.locator('.onb-list .onb-item').filter({ hasText: folder }).waitFor();
  await shoot_home('home-wizard-3-folders', next_in_sight);
  await next.click();
  await hp.locator('.onb-steps li.cur').filter({ hasText: en('onb.h.s3') }).waitFor();
  await hp.getByText(found[7].name).first().waitFor();
  await shoot_home('home-wizard-4-devices', next_in_sight);
  await next.click();
  await hp.locator('.onb-pair img.qr').waitFor();
  await shoot_home('home-wizard-5-pair', next_in_sight);
  const { pairUri: link, shares } = await ok(home, '/api/state');

  // The remote's wizard, with the home's link pasted.
  const { page: rp } = await pageFor(t, remote, { width: 1280, height: 860 });
  // The walk pairs through the API; a poll that fell between its two calls would open the
  // page's own pairing dialog over the screens, so the page never sees the pending link.
  await patch_state(rp, (s) => { s.messages = remote_msgs; delete s.pending; });
  await answer_ctl(rp);
  const shoot_remote = camera(rp, faults);
  await rp.locator('.role-card[data-role="remote"]').click();
  await rp.locator('.role-card[data-role="remote"][aria-checked="true"]').waitFor();
  await shoot_remote('remote-wizard-1-chosen', next_in_sight);
  await rp.locator('.onb-foot .btn.primary').click();
  await rp.locator('input[data-act="onbName"]').fill(kRemoteName);
  const link_field = rp.locator('textarea[data-act="onbLink"]');
  // As long as a home's link with its addresses on a home network.
  const pasted = link + ['/ip4/192.168.178.23/tcp/4001', '/ip4/192.168.178.23/udp/4001/quic-v1', '/ip6/fd00::2a1c:9bff:fe3e:71d0/tcp/4001',
    '/ip6/fd00::2a1c:9bff:fe3e:71d0/udp/4001/quic-v1']
    .map((a) => '&a=' + encodeURIComponent(a)).join('');
  assert.ok(pasted.length >= 266, String(pasted.length));
  await link_field.fill(pasted);
  await shoot_remote('remote-wizard-2-link', next_in_sight);
  await link_field.fill('');
  await rp.locator('.onb-foot .btn.primary').click();
  await rp.locator('[data-act="onbDone"]').waitFor();
  await shoot_remote('remote-wizard-3-none', next_in_sight);
  await rp.locator('[data-act="onbDone"]').click();
  await rp.locator('#shell').waitFor();

  // Paired over loopback, the remote may use the folder and every device.
  await hp.locator('[data-act="onbDone"]').click();
  await hp.locator('#shell').waitFor();
  const dial = link + '&a=' + encodeURIComponent('/ip4/127.0.0.1/tcp/' + home.p2pPort);
  await ok(remote, '/api/pair/incoming', { link: dial });
  const home_id = (await ok(remote, '/api/pair/confirm', { link: dial, name: kHomeName })).justPaired.id;
  const remote_id = (await ok(remote, '/api/state')).peerId;
  await ok(home, '/api/devices/ack', { id: remote_id });
  const folder_id = shares.find((s) => s.kind !== 'device').id;
  await ok(home, '/api/grants', { peer: remote_id, share: folder_id, perm: 'rw' });
  for (const d of kDevices) await ok(home, '/api/grants', { peer: remote_id, share: d.id, perm: d.id === 'd_sw0000001' ? 'rw' : 'r' });
  await ok(remote, '/api/homes/refresh', { id: home_id });
  home_msgs = [thread(remote_id, kRemoteName, 'in')];
  remote_msgs = [thread(home_id, kHomeName, 'out')];

  // The home's screens; a second device is being paired.
  await ok(home, '/api/pairing/start');
  await show(hp, 'share');
  await hp.locator('.hero-chip').waitFor();
  await hp.locator('.ctl-tile[data-s="d_tas000001"] .ctl-note').waitFor();
  await hp.locator('.ctl-tile[data-s="d_mhi000001"] .ctl-thermo').waitFor();
  await shoot_home('home-share');
  await show(hp, 'devices');
  await hp.locator('#main').getByText(kRemoteName).first().waitFor();
  await shoot_home('home-devices');
  await show(hp, 'lan', 'devices');
  await hp.locator('#main .intro-row [data-act="lanScan"]').click();
  await hp.locator('#main').getByText(found[59].ip).first().waitFor();
  await shoot_home('home-lan');
  await show(hp, 'received');
  await shoot_home('home-received');
  await show(hp, 'messages');
  await hp.locator('.msg-bubble').first().waitFor();
  await shoot_home('home-messages');
  await show(hp, 'settings');
  await shoot_home('home-settings');
  // Finnish, whose words run longest.
  await in_finnish(hp);
  await show(hp, 'share');
  await shoot_home('home-share-fi');
  await show(hp, 'lan', 'devices');
  await shoot_home('home-lan-fi');
  fw_blocked = true;
  await hp.goto(home.url + '/?t=' + encodeURIComponent(home.token), { waitUntil: 'load' });
  await hp.locator('.fw-page').waitFor();
  await shoot_home('home-firewall');

  // The remote's screens.
  await ok(remote, '/api/downloads/set', { path: downloads });
  await ok(remote, '/api/download', { h: home_id, s: folder_id, items: [{ path: '/muistiinpanot.txt', name: 'muistiinpanot.txt', size: 6 }] });
  const main = rp.locator('#main');
  await show(rp, 'home');
  await main.locator(`#home-${home_id} .badge`, { hasText: en('home.online') }).waitFor();
  await main.locator(`.ctl-tile[data-h="${home_id}"][data-s="d_mhi000001"] .ctl-thermo`).waitFor();
  await main.locator(`.ctl-tile[data-h="${home_id}"][data-s="d_tas000001"] .ctl-note`).waitFor();
  await shoot_remote('remote-homes');
  await rp.evaluate((href) => { location.hash = href; }, `#browse/${encodeURIComponent(home_id)}/${encodeURIComponent(folder_id)}/`);
  await main.locator('.cells img.thumb').first().waitFor();
  await rp.waitForFunction(() => [...document.querySelectorAll('#main img.thumb')].every((i) => i.complete));
  await shoot_remote('remote-browse-grid');
  await main.locator('.cell', { hasText: 'kuva-2.png' }).locator('[data-act="toggleSel"]').click();
  await main.locator('.sel-bar').waitFor();
  await shoot_remote('remote-browse-selected');
  await main.locator('[data-act="selNone"]').click();
  await main.locator('[data-act="brView"][data-v="list"]').click();
  await main.locator('.tbl .file-row').first().waitFor();
  await shoot_remote('remote-browse-list', one_row_per_entry);
  await main.locator('[data-act="brView"][data-v="grid"]').click();
  await main.locator('.cells').waitFor();
  await show(rp, 'transfers');
  await main.locator('.xfer-state', { hasText: en('xfer.done', { time: '' }).trim() }).first().waitFor();
  await shoot_remote('remote-transfers');
  await show(rp, 'messages');
  await rp.locator('.msg-bubble').first().waitFor();
  await shoot_remote('remote-messages');
  await show(rp, 'settings');
  await shoot_remote('remote-settings');
  await in_finnish(rp);
  await shoot_remote('remote-settings-fi');
  await show(rp, 'home');
  await main.locator(`.ctl-tile[data-h="${home_id}"][data-s="d_mhi000001"] .ctl-thermo`).waitFor();
  await shoot_remote('remote-homes-fi');
  await rp.evaluate((href) => { location.hash = href; }, `#browse/${encodeURIComponent(home_id)}/${encodeURIComponent(folder_id)}/`);
  await main.locator('[data-act="brView"][data-v="list"]').click();
  await main.locator('.tbl .file-row').first().waitFor();
  await shoot_remote('remote-browse-list-fi', one_row_per_entry);

  assert.deepEqual(faults, [], 'what a person would see wrong');
});
