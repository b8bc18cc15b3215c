// Screenshots of the main screens of both roles and of the onboarding, light and dark, wide
// and narrow, saved under build/test/web-shots/ for a person to look at. Nothing compares
// them; the pages must still load without errors or requests off their origin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { root, programFor, pageFor } from './lib/program.mjs';

const kShotDir = path.join(root, 'build/test/web-shots');

// One browser context per window width and colour scheme.
const kLooks = [
  { width: 1280, height: 800, colorScheme: 'light' },
  { width: 1280, height: 800, colorScheme: 'dark' },
  { width: 600, height: 900, colorScheme: 'light' },
  { width: 600, height: 900, colorScheme: 'dark' },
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

async function save_shot(page, name) {
  // The next frame, so that what the last render put in the document is painted.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  await page.screenshot({ path: path.join(kShotDir, name + '.png'), fullPage: true });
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
async function shoot_role(t, program, role, prepare) {
  const pages = [];
  for (const look of kLooks) pages.push(await pageFor(t, program, look));
  if (role === 'host') {
    for (const [i, { page }] of pages.entries()) {
      await page.locator('.role-card').first().waitFor();
      await save_shot(page, `onboarding-${look_name(kLooks[i])}`);
    }
  }
  await post_ok(program, '/api/settings', { role, setupDone: true });
  await prepare?.();
  for (const [i, { page }] of pages.entries()) {
    await page.goto(program.url + '/?t=' + encodeURIComponent(program.token), { waitUntil: 'load' });
    await page.locator('#shell').waitFor();
    for (const screen of kScreens[role]) {
      await show(page, screen);
      await save_shot(page, `${role}-${screen}-${look_name(kLooks[i])}`);
    }
  }
}

test('screenshots of both roles, light and dark, at 1280 and 600 pixels', async (t) => {
  fs.mkdirSync(kShotDir, { recursive: true });
  const home = await programFor(t);
  const remote = await programFor(t);
  await shoot_role(t, home, 'host', async () => {
    await post_ok(home, '/api/host/start');
    for (const name of ['Photos', 'Documents']) {
      const folder = path.join(home.dataDir, '..', 'shared-' + name.toLowerCase());
      fs.mkdirSync(folder, { recursive: true });
      fs.writeFileSync(path.join(folder, 'note.txt'), 'hello\n');
      await post_ok(home, '/api/shares/add', { path: folder, name });
    }
  });
  await shoot_role(t, remote, 'remote');
  const count = fs.readdirSync(kShotDir).filter((f) => f.endsWith('.png')).length;
  assert.ok(count >= kLooks.length * (1 + kScreens.host.length + kScreens.remote.length), `only ${count} shots`);
});
