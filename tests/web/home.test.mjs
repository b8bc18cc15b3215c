// The home's screens and dialogs in headless Chromium against the real program: shares,
// the received list, pairing, the new-device dialog, the access matrix and the inbox switch.
// A remote device that pairs runs in the test's network namespace, the home in one of its
// own beside it (split_lan), with the home's page in a Chromium of that side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { root, programFor, pageFor } from './lib/program.mjs';
import { split_lan } from './lib/lan.mjs';

const kEnglish = JSON.parse(fs.readFileSync(path.join(root, 'internal/i18n/locales/en.json'), 'utf8'));

function en(key, vars = {}) {
  const text = Object.hasOwn(kEnglish, key) ? kEnglish[key] : key;
  return text.replace(/\{(\w+)\}/g, (whole, word) => (Object.hasOwn(vars, word) ? String(vars[word]) : whole));
}

async function ok_post(program, route, body = {}) {
  const r = await program.api(route, body);
  assert.equal(r.status, 200, route + ': ' + r.text);
  return r.json;
}

// A home program with sharing on and a page on it, in the namespace `netns` when given
// (see split_lan); everything ends with the test.
async function open_home(t, netns, name = 'Study') {
  const program = await programFor(t, { netns });
  await ok_post(program, '/api/settings', { role: 'host', setupDone: true, deviceName: name });
  await ok_post(program, '/api/host/start');
  const ui = await pageFor(t, program);
  await ui.page.locator('#shell .hero').waitFor();
  return { program, ui, page: ui.page };
}

async function state_of(program) {
  const r = await program.api('/api/state');
  assert.equal(r.status, 200, r.text);
  return r.json;
}

// Resolves with the JSON body of the next POST to `route`.
function next_post(page, route) {
  return page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === route)
    .then((r) => r.postDataJSON());
}

// Makes a folder inside the program's data folder.
function make_folder(program, name) {
  const dir = path.join(program.dataDir, 'folders', name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

const kMarkupName = '<i>Photos</i> & <b>more</b>';

test('a shared folder: the add dialog with a typed path, rename and stop from its menu; received files', async (t) => {
  const { program, page } = await open_home(t);
  const dir = make_folder(program, 'pics');

  // Without shares the add card invites to share; the picker answers nothing here.
  await page.locator('.add-card').filter({ hasText: en('share.first') }).waitFor();
  const picked = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/shares/pick');
  await page.locator('.section-head [data-act="addFolder"]').click();
  await picked;
  const dlg = page.locator('#modal [role="dialog"]');
  await dlg.filter({ hasText: en('share.addTitle') }).waitFor();
  const create = dlg.locator('[data-act="shareCreate"]');
  assert.ok(await create.isDisabled(), 'Create is enabled without a path');
  await dlg.locator('#sharePath').fill('   ');
  assert.ok(await create.isDisabled(), 'Create is enabled for blanks');
  await dlg.locator('#sharePath').fill(dir);
  assert.ok(await create.isEnabled(), 'a typed path does not enable Create');
  await dlg.locator('#shareName').fill(kMarkupName);
  const added = next_post(page, '/api/shares/add');
  await create.click();
  assert.deepEqual(await added, { path: dir, name: kMarkupName });
  await page.locator('#toasts .toast').filter({ hasText: en('share.added') }).waitFor();
  assert.equal(await page.locator('#modal [role="dialog"]').count(), 0);

  const row = page.locator('.share-row');
  await row.waitFor();
  assert.equal(await row.locator('.share-name').textContent(), kMarkupName);
  assert.equal(await row.locator('.share-name i, .share-name b b').count(), 0);
  assert.match(await row.locator('.share-sub').textContent(), new RegExp('^' + dir));
  assert.equal(await row.locator('.chips').textContent(), en('share.nobody'));
  // Nobody is paired, so giving everyone access is not offered.
  assert.equal(await row.locator('[data-act="grantAll"]').count(), 0);
  const id = (await state_of(program)).shares[0].id;

  // Rename through the menu's edit item.
  await row.locator('[data-act="shareMenu"]').click();
  const items = page.locator('.menu .menu-item');
  assert.deepEqual(await items.allTextContents(), [en('common.edit'), en('share.openFolder'), en('share.stop')]);
  await items.filter({ hasText: en('common.edit') }).click();
  await dlg.filter({ hasText: en('share.editTitle') }).waitFor();
  assert.equal(await dlg.locator('.path-fixed').textContent(), dir);
  assert.equal(await dlg.locator('#shareName').inputValue(), kMarkupName);
  await dlg.locator('#shareName').fill('Holiday');
  const renamed = next_post(page, '/api/shares/rename');
  await dlg.locator('[data-act="shareSave"]').click();
  assert.deepEqual(await renamed, { id, name: 'Holiday' });
  await page.locator('#toasts .toast').filter({ hasText: en('common.saved') }).waitFor();
  await page.waitForFunction(() => document.querySelector('.share-row .share-name')?.textContent === 'Holiday');

  // Stopping asks first.
  await row.locator('[data-act="shareMenu"]').click();
  await items.filter({ hasText: en('share.stop') }).click();
  await dlg.filter({ hasText: en('share.stopText', { name: 'Holiday' }) }).waitFor();
  const removed = next_post(page, '/api/shares/remove');
  await dlg.locator('[data-act="confirmYes"]').click();
  assert.deepEqual(await removed, { id });
  await page.locator('#toasts .toast').filter({ hasText: en('share.removed') }).waitFor();
  await page.locator('.add-card').waitFor();
  assert.deepEqual((await state_of(program)).shares, []);

  // A file in the receive folder shows on the received screen, its name as text.
  const recv = (await state_of(program)).recvDir;
  fs.mkdirSync(recv, { recursive: true });
  const file = '<img src=x onerror=alert(1)>.txt';
  fs.writeFileSync(path.join(recv, file), 'hello');
  await page.evaluate(() => { location.hash = '#received'; });
  const entry = page.locator('.recv-table tbody tr');
  await entry.waitFor();
  assert.equal(await entry.locator('.recv-name').textContent(), file);
  assert.equal(await page.locator('.recv-table img').count(), 0);
  assert.equal(await page.locator('.folder-edit input').inputValue(), recv);
  assert.ok(await page.locator('[data-act="folderUse"]').isDisabled(), 'the saved folder can be used again');
  const revealed = next_post(page, '/api/received/reveal');
  await entry.locator('[data-act="recvReveal"]').click();
  assert.deepEqual(await revealed, { name: file });

  // A typed folder enables its button and is saved by it.
  const other = make_folder(program, 'inbox2');
  await page.locator('.folder-edit input').fill(other);
  assert.ok(await page.locator('[data-act="folderUse"]').isEnabled());
  await page.locator('[data-act="folderUse"]').click();
  await page.locator('#toasts .toast').filter({ hasText: en('folder.saved') }).waitFor();
  assert.equal((await state_of(program)).recvDir, other);
});

test('pairing, the new device dialog, the access matrix and the inbox switch', async (t) => {
  const netns = await split_lan(t);
  if (!netns) return;
  const { program: home, ui, page } = await open_home(t, netns);
  const remote = await programFor(t);
  const remoteName = '<b>Laptop</b>';
  await ok_post(remote, '/api/settings', { deviceName: remoteName });
  const a = (await ok_post(home, '/api/shares/add', { path: make_folder(home, 'a'), name: 'Alpha' })).added;
  const b = (await ok_post(home, '/api/shares/add', { path: make_folder(home, 'b'), name: 'Beta' })).added;

  let qr = 0;
  let grants = 0;
  let mails = 0;
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p === '/api/pairing/qr.png') qr++;
    if (p === '/api/grants') grants++;
    if (p === '/api/pairing/email') mails++;
  });

  // The pairing dialog: QR image, link, countdown.
  await page.locator('.hero [data-act="pairStart"]').click();
  const dlg = page.locator('#modal [role="dialog"]');
  await dlg.locator('img.qr').waitFor();
  await page.waitForFunction(() => document.querySelector('#modal img.qr')?.complete);
  const link = (await state_of(home)).pairUri;
  assert.ok(link, 'no pairing link');
  assert.equal(await dlg.locator('#pairLink').inputValue(), link);
  assert.match(await dlg.locator('.cd').textContent(), /^[45]:\d\d$/);
  await page.locator('.hero .pair-chip').waitFor();

  // An address without a dot in its domain is refused in the page.
  await dlg.locator('#pairMail').fill('anna@localhost');
  await dlg.locator('[data-act="pairMailSend"]').click();
  await dlg.locator('.mail-status.bad').filter({ hasText: en('err.mailInvalid') }).waitFor();
  assert.equal(mails, 0);

  await dlg.locator('[data-act="copyLink"]').click();
  await page.locator('#toasts .toast').filter({ hasText: en('pair.copied') }).waitFor();

  // The remote pairs with the link from the other side of the LAN; the home replaces the
  // pairing dialog by the access dialog.
  await ok_post(remote, '/api/pair/incoming', { link });
  await ok_post(remote, '/api/pair/confirm', { link, name: 'Home' });
  const remoteId = (await state_of(remote)).peerId;
  const notice = dlg.filter({ hasText: en('notice.title') });
  await notice.waitFor();
  assert.equal(qr, 1);
  assert.match(await notice.textContent(), new RegExp(en('notice.idShort', { id: '…' + remoteId.slice(-8) })));
  assert.equal(await notice.locator('bdi').first().textContent(), remoteName);
  assert.equal(await notice.locator('b b').count(), 0);
  // Read access to the first folder is preset.
  const checked = () => notice.locator('.perm-row [role="radio"][aria-checked="true"]').allTextContents();
  assert.deepEqual(await checked(), [en('perm.rShort'), en('perm.noShort')]);

  // Escape grants nothing, sends no acknowledgement, and the poll does not bring it back.
  await notice.locator('[data-perm="rw"][data-share="' + b + '"]').click();
  await page.keyboard.press('Escape');
  await page.locator('#modal [role="dialog"]').waitFor({ state: 'detached' });
  await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/state');
  await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/state');
  assert.equal(await page.locator('#modal [role="dialog"]').count(), 0);
  let st = await state_of(home);
  assert.equal(grants, 0);
  assert.deepEqual(st.devices.map((d) => [d.id, d.grants]), [[remoteId, {}]]);
  assert.deepEqual(st.notices.map((n) => n.id), [remoteId]);

  // Loaded anew, the page shows the dialog again; Done with read-write applies the choices
  // and the ack.
  await page.goto(home.url + '/?t=' + home.token);
  await notice.waitFor();
  await notice.locator('[data-perm="rw"][data-share="' + a + '"]').click();
  const all = next_post(page, '/api/grants');
  const ack = next_post(page, '/api/devices/ack');
  await notice.locator('[data-act="noticeDone"]').click();
  assert.deepEqual(await all, { peer: remoteId, all: { [a]: 'rw', [b]: '' } });
  assert.deepEqual(await ack, { id: remoteId });
  await page.waitForFunction(() => window.__kb.state && window.__kb.state.notices.length === 0);
  st = await state_of(home);
  assert.deepEqual(st.devices[0].grants, { [a]: 'rw' });
  assert.deepEqual(st.notices, []);

  // The sharing screen lists the device by name as text and the share's access chip.
  const devRow = page.locator('.dev-list .dev-row');
  assert.equal(await devRow.locator('bdi').textContent(), remoteName);
  await page.locator('.share-row[data-share="' + a + '"] .access-chip.rw').waitFor();
  assert.equal(await page.locator('.share-row[data-share="' + b + '"] [data-act="grantAll"]').count(), 1);

  // Its link opens the matrix on the devices screen, showing the grants.
  await devRow.click();
  const card = page.locator('.dev-card.open');
  await card.waitFor();
  assert.equal(await card.locator('.dev-info bdi').first().textContent(), remoteName);
  const choice = (share) => card.locator('.matrix-row[data-share="' + share + '"] [aria-checked="true"]').textContent();
  assert.equal(await choice(a), en('perm.rw'));
  assert.equal(await choice(b), en('perm.noShort'));
  const grant = next_post(page, '/api/grants');
  await card.locator('.matrix-row[data-share="' + b + '"] [data-perm="r"]').click();
  assert.deepEqual(await grant, { peer: remoteId, share: b, perm: 'r' });
  await page.waitForFunction((s) => window.__kb.state.devices[0].grants[s] === 'r', b);
  assert.equal(await choice(b), en('perm.rShort'));

  // The inbox switch shows on while never set and posts what it shows.
  const sw = card.locator('[role="switch"][data-act="inbox"]');
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
  let inbox = next_post(page, '/api/devices/inbox');
  await sw.click();
  assert.deepEqual(await inbox, { id: remoteId, allow: false });
  await page.waitForFunction(() => window.__kb.state.devices[0].inbox === false);
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  inbox = next_post(page, '/api/devices/inbox');
  await sw.click();
  assert.deepEqual(await inbox, { id: remoteId, allow: true });
  assert.deepEqual((await state_of(home)).devices[0].grants, { [a]: 'rw', [b]: 'r' });

  // The access button toggles the matrix.
  await card.locator('[data-act="expandDev"]').click();
  await page.locator('.dev-card.open').waitFor({ state: 'detached' });

  // A grant refused after the folder was added keeps the dialog open; Create again sets
  // only the missing grant and adds no second folder.
  const c = make_folder(home, 'c');
  let adds = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/shares/add') adds++;
  });
  await page.evaluate(() => { location.hash = '#share'; });
  await page.locator('.section-head [data-act="addFolder"]').click();
  const add = dlg.filter({ hasText: en('share.addTitle') });
  await add.waitFor();
  await add.locator('#sharePath').fill(c);
  await add.locator('[data-act="mPerm"][data-perm="rw"]').click();
  await page.route('**/api/grants', (r) => r.fulfill({ status: 400, contentType: 'application/json',
    body: '{"error":"refused","code":"err.send"}' }), { times: 1 });
  await add.locator('[data-act="shareCreate"]').click();
  await page.locator('#toasts .toast.err').filter({ hasText: en('err.send') }).waitFor();
  assert.equal(await add.count(), 1);
  const again = next_post(page, '/api/grants');
  await add.locator('[data-act="shareCreate"]').click();
  const retried = await again;
  await page.locator('#toasts .toast').filter({ hasText: en('share.added') }).waitFor();
  st = await state_of(home);
  assert.equal(adds, 1);
  const made = st.shares.filter((x) => x.path === c);
  assert.equal(made.length, 1);
  assert.deepEqual(retried, { peer: remoteId, share: made[0].id, perm: 'rw' });
  assert.deepEqual(st.devices[0].grants[made[0].id], 'rw');
  for (let i = ui.problems.length - 1; i >= 0; i--) if (/status of 400/.test(ui.problems[i])) ui.problems.splice(i, 1);
});

test('the received-files badge clears once the list was seen and then counts what came after', async (t) => {
  const { page } = await open_home(t);
  // The files of the last 24 hours, as the state counts them.
  let count = 2;
  const state_url = (u) => u.pathname === '/api/state';
  await page.route(state_url, async (route) => {
    const res = await route.fetch();
    const state = await res.json();
    state.recvCount = count;
    await route.fulfill({ response: res, body: JSON.stringify(state) });
  });
  const badge = page.locator('#side a[href="#received"] .nav-count');
  const shows = (n) => page.waitForFunction((want) => {
    const el = document.querySelector('#side a[href="#received"] .nav-count');
    return (el ? el.textContent : '') === want;
  }, n ? String(n) : '');
  const polled = () => page.waitForResponse((r) => new URL(r.url()).pathname === '/api/state');

  await shows(2);
  await page.evaluate(() => { location.hash = '#received'; });
  await shows(0);
  await page.evaluate(() => { location.hash = '#share'; });
  await polled();
  await polled();
  assert.equal(await badge.count(), 0, 'the badge came back without a new file');
  // One more file: only it counts.
  count = 3;
  await shows(1);
  // Two files grow older than a day, then one arrives: that one counts.
  count = 1;
  await shows(0);
  count = 2;
  await shows(1);
});
