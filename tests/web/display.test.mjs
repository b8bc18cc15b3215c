// The display functions of the page that draw elements, read back by the browser's parser:
// every icon as an SVG element, the switch, the permission choice and badges and the
// technical block. The rest of them, which need no browser, are display_unit.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { root, programFor, pageFor } from './lib/program.mjs';

const locales = {};
for (const code of ['en', 'fi', 'et', 'sv']) {
  locales[code] = JSON.parse(fs.readFileSync(path.join(root, 'internal/i18n/locales', code + '.json'), 'utf8'));
}
const en = locales.en;

// [name, language, expression run in the page, expected value or RegExp]; box(markup) gives a
// detached element holding the markup; the expressions see the display module's exports.
const cases = [
  ['ic draws every icon as an svg', 'en', `Object.keys(ICONS).filter((n) => {
      const b = box(ic(n, 24, 2, 'spin')), svg = b.firstElementChild;
      return !(b.childElementCount === 1 && svg instanceof SVGSVGElement && svg.childElementCount > 0 &&
        svg.getAttribute('viewBox') === '0 0 24 24' && svg.getAttribute('fill') === 'none' &&
        svg.getAttribute('stroke') === 'currentColor' && svg.getAttribute('width') === '24' &&
        svg.classList.contains('spin') && svg.querySelectorAll('path,circle,rect').length === svg.childElementCount);
    }).join(' ')`, ''],
  ['ic defaults', 'en', `(() => { const s = box(ic('x')).firstElementChild; return [s.getAttribute('width'), s.getAttribute('stroke-width'),
      s.getAttribute('stroke-linecap'), s.getAttribute('stroke-linejoin')].join(' '); })()`, '20 1.8 round round'],
  ['switch on', 'en', `(() => { const s = box(toggle(true, 'inbox', 'In "box"', { id: 'p1' })).firstElementChild; return [s.tagName, s.getAttribute('role'), s.getAttribute('aria-checked'),
      s.getAttribute('aria-label'), s.dataset.act, s.dataset.id].join('|'); })()`, 'BUTTON|switch|true|In "box"|inbox|p1'],
  ['switch off', 'en', `box(toggle(false, 'x', 'L')).firstElementChild.getAttribute('aria-checked')`, 'false'],
  ['permission choice', 'en', `(() => { const g = box(permSeg('r', 'grant', { peer: 'p<1', share: 's1' }, true)).firstElementChild;
      return g.getAttribute('role') + ' ' + [...g.children].map((c) => [c.getAttribute('role'), c.getAttribute('aria-checked'),
        c.dataset.perm, c.dataset.peer, c.textContent].join('/')).join(' '); })()`,
    `radiogroup radio/false//p<1/${en['perm.noShort']} radio/true/r/p<1/${en['perm.rShort']} radio/false/rw/p<1/${en['perm.rw']}`],
  ['permission badges', 'en', `['rw', 'r', ''].map((p) => { const b = box(permBadge(p));
      return b.textContent + (b.querySelector('svg') ? '+icon' : ''); }).join('|')`,
    `${en['perm.rw']}+icon|${en['perm.r']}+icon|${en['perm.none']}+icon`],
  ['technical block', 'en', `(() => { const d = box(techBlock([['Port', '<4001>']])).firstElementChild; return [d.tagName, d.querySelector('summary').textContent, d.querySelector('dd').textContent].join('|'); })()`,
    `DETAILS|${en['tech.title']}|<4001>`],
];

test('display functions in the page', async (t) => {
  const program = await programFor(t);
  const { page } = await pageFor(t, program);
  await page.evaluate((all) => { window.kbTestLocales = all; }, locales);
  // The page's own module, then all cases without a pause, each after setting its language,
  // so nothing of the page's own (a language load, a poll) runs between the two.
  const body = cases.map(([, code, expr]) =>
    `useTexts(window.kbTestLocales.${code}, '${code}'); try { out.push(${expr}); } catch (e) { out.push('threw ' + e); }`);
  const prelude = `const { ICONS, ic, permBadge, permSeg, techBlock, toggle, useTexts } = await import('/ui/display.js');
    const out = [];
    const box = (html) => { const b = document.createElement('div'); b.innerHTML = html; return b; };`;
  const got = await page.evaluate(`(async () => { ${prelude} ${body.join('\n')} return out; })()`);
  assert.equal(got.length, cases.length);
  cases.forEach(([name, , , want], i) => {
    if (want instanceof RegExp) assert.match(got[i], want, name);
    else assert.equal(got[i], want, name);
  });
});
