// Screenshots of the main screens of both roles and of the onboarding, light and dark, wide
// and phone-sized, saved under build/test/web-shots/ for a person to look at; a remote paired
// with a home adds its homes screen with the home's card, a folder in both views and the
// transfers. Nothing compares them; the pages must still load without errors or requests off
// their origin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PNG } from 'pngjs';
import { root, programFor, pageFor, warmBrowser } from './lib/program.mjs';
import { split_lan } from './lib/lan.mjs';
import { browse_href, en, pair_with_shares } from './lib/session.mjs';
import { low_contrast } from './lib/contrast.mjs';

const kShotDir = path.join(root, 'build/test/web-shots');

// One browser context per window width and colour scheme.
const kLooks = [
  { width: 1280, height: 860, colorScheme: 'light' },
  { width: 1280, height: 860, colorScheme: 'dark' },
  { width: 390, height: 844, colorScheme: 'light' },
  { width: 390, height: 844, colorScheme: 'dark' },
];

const kScreens = {
  host: ['share', 'devices', 'received', 'messages', 'settings'],
  remote: ['home', 'transfers', 'messages', 'settings'],
};

async function post_ok(program, route, body = {}) {
  const r = await program.api(route, body);
  assert.equal(r.status, 200, route + ': ' + r.text);
  return r.json;
}

function look_name(look) {
  return look.width + '-' + look.colorScheme;
}

// Saves the screen as `name` and adds its texts below AA contrast to `low`.
async function save_shot(page, name, low) {
  // The next frame, so that what the last render put in the document is painted.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  // The main column scrolls on its own; for the picture it grows to its content instead.
  const grown = await page.addStyleTag({ content: '#shell { height: auto !important; min-height: 100vh; } #main { overflow: visible !important; }' });
  await page.screenshot({ path: path.join(kShotDir, name + '.png'), fullPage: true });
  await grown.evaluate((el) => el.remove());
  for (const line of await low_contrast(page)) low.push(`${name}: ${line}`);
}

// Opens `hash` on the page and waits until the screen drawn is the one asked for: the
// active navigation entry (or the settings' cards) and a page head.
async function show(page, hash) {
  await page.evaluate((h) => { location.hash = h; }, '#' + hash);
  const mark = hash === 'settings' ? '.set-cards' : `.side-nav a.nav-link.active[href="#${hash}"]`;
  await page.locator(mark).first().waitFor();
  await page.locator('#main .page-head').first().waitFor();
}

// Shoots every screen of `role` on `program`, one page per look; the onboarding first,
// while the program has not been set up.
async function shoot_role(t, program, role, low, prepare) {
  const pages = [];
  for (const look of kLooks) pages.push(await pageFor(t, program, look));
  if (role === 'host') {
    for (const [i, { page }] of pages.entries()) {
      await page.locator('.role-card').first().waitFor();
      await save_shot(page, `onboarding-${look_name(kLooks[i])}`, low);
    }
  }
  await post_ok(program, '/api/settings', { role, setupDone: true });
  await prepare?.();
  for (const [i, { page }] of pages.entries()) {
    await page.goto(program.url + '/?t=' + encodeURIComponent(program.token), { waitUntil: 'load' });
    await page.locator('#shell').waitFor();
    for (const screen of kScreens[role]) {
      await show(page, screen);
      await save_shot(page, `${role}-${screen}-${look_name(kLooks[i])}`, low);
    }
  }
}

test('screenshots of both roles, light and dark, at 1280 and 390 pixels', async (t) => {
  fs.mkdirSync(kShotDir, { recursive: true });
  const home = await programFor(t);
  const remote = await programFor(t);
  const low = [];
  await shoot_role(t, home, 'host', low, async () => {
    await post_ok(home, '/api/host/start');
    for (const name of ['Photos', 'Documents']) {
      const folder = path.join(home.dataDir, '..', 'shared-' + name.toLowerCase());
      fs.mkdirSync(folder, { recursive: true });
      fs.writeFileSync(path.join(folder, 'note.txt'), 'hello\n');
      await post_ok(home, '/api/shares/add', { path: folder, name });
    }
  });
  await shoot_role(t, remote, 'remote', low);
  const count = fs.readdirSync(kShotDir).filter((f) => f.endsWith('.png')).length;
  assert.ok(count >= kLooks.length * (1 + kScreens.host.length + kScreens.remote.length), `only ${count} shots`);
  assert.deepEqual(low, [], 'texts below AA contrast');
});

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

// The home's folder: two subfolders, pictures with thumbnails, a few other files and one
// with a long name.
function home_folder(t) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-shots-'));
  t.after(() => fs.rmSync(base, { recursive: true, force: true }));
  const dir = path.join(base, 'family');
  for (const sub of ['Documents', 'Holiday 2025']) fs.mkdirSync(path.join(dir, sub), { recursive: true });
  for (const n of ['a.txt', 'b.txt', 'c.txt']) fs.writeFileSync(path.join(dir, 'Documents', n), n);
  for (let i = 0; i < 6; i++) fs.writeFileSync(path.join(dir, `photo-${i + 1}.png`), picture(800, 600, i));
  fs.writeFileSync(path.join(dir, 'report.pdf'), '%PDF-1.4\n');
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'notes\n');
  fs.writeFileSync(path.join(dir, 'a very long file name of a scanned letter from the housing company about the '.padEnd(96, 'x') + '.zip'), 'zip');
  return dir;
}

test('screenshots of a remote with a paired home: homes, a folder as grid and list, transfers', async (t) => {
  const netns = await split_lan(t);
  if (!netns) return;
  warmBrowser();
  fs.mkdirSync(kShotDir, { recursive: true });
  const home = await programFor(t, { netns });
  const remote = await programFor(t);
  const folder = home_folder(t);
  const { home_id, ids } = await pair_with_shares(home, remote, [{ name: 'Family', path: folder, perm: 'rw' }], 'Cottage');
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-shots-dl-'));
  t.after(() => fs.rmSync(downloads, { recursive: true, force: true }));
  await post_ok(remote, '/api/downloads/set', { path: downloads });
  await post_ok(remote, '/api/download', { h: home_id, s: ids.Family, items: [{ path: '/notes.txt', name: 'notes.txt', size: 6 }] });
  const low = [];
  for (const look of kLooks) {
    const { page } = await pageFor(t, remote, look);
    const main = page.locator('#main');
    const name = (screen) => `paired-${screen}-${look_name(look)}`;
    await page.evaluate((href) => { location.hash = href; }, browse_href(home_id, ids.Family));
    await main.locator('.cells img.thumb').first().waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('#main img.thumb')].every((i) => i.complete));
    await save_shot(page, name('grid'), low);
    await main.locator('.cell', { hasText: 'photo-2.png' }).locator('[data-act="toggleSel"]').click();
    await main.locator('.sel-bar').waitFor();
    await save_shot(page, name('grid-selected'), low);
    await main.locator('[data-act="selNone"]').click();
    await main.locator('[data-act="brView"][data-v="list"]').click();
    await main.locator('.tbl .file-row').first().waitFor();
    await save_shot(page, name('list'), low);
    await main.locator('[data-act="brView"][data-v="grid"]').click();
    await main.locator('.cells').waitFor();
    await show(page, 'home');
    await main.locator(`#home-${home_id} .badge`, { hasText: en('home.online') }).waitFor();
    await save_shot(page, name('home'), low);
    await show(page, 'transfers');
    await main.locator('.xfer-state', { hasText: en('xfer.done', { time: '' }).trim() }).first().waitFor();
    await save_shot(page, name('transfers'), low);
  }
  assert.deepEqual(low, [], 'texts below AA contrast');
});
