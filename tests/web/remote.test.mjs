// The remote's pages against a real home in a network namespace of its own, paired over a
// veth pair: the homes screen, the folder browser (pages, search, breadcrumbs, late
// answers, downloads, uploads), a read-only share, with peer texts that hold markup; and
// the remote's wizard with the home's link.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { root, programFor, pageFor, warmBrowser } from './lib/program.mjs';
import { split_lan } from './lib/lan.mjs';
import { browse_href, drop_expected, pair_with_shares } from './lib/session.mjs';
import jsQR from 'jsqr';
import { PNG } from 'pngjs';

const en = JSON.parse(fs.readFileSync(path.join(root, 'internal/i18n/locales/en.json'), 'utf8'));
// The fixed part of a text before its first placeholder.
const lead = (key) => en[key].split('{')[0];

const kHomeName = '<img src=x>Study & "Co"';
const kOddFile = '<b>bold<b> & <img src=x>.txt';

async function ok(program, route, body) {
  const r = await program.api(route, body);
  assert.equal(r.status, 200, `${route}: ${r.text}`);
  return r.json;
}

function temp_dir(t, name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kb-${name}-`));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The home's folders: "Files" (read-write) with 700 files in "many", a subfolder with a
// file whose name holds markup, and a binary file; "Notes" (read-only).
function make_folders(t) {
  const base = temp_dir(t, 'shares');
  const files = path.join(base, 'files');
  fs.mkdirSync(path.join(files, 'many'), { recursive: true });
  for (let i = 0; i < 700; i++) fs.writeFileSync(path.join(files, 'many', `f${String(i).padStart(3, '0')}.txt`), `${i}\n`);
  fs.mkdirSync(path.join(files, 'sub', 'deeper'), { recursive: true });
  fs.writeFileSync(path.join(files, 'sub', kOddFile), 'odd\n');
  const blob = crypto.randomBytes(300 * 1024);
  fs.writeFileSync(path.join(files, 'data.bin'), blob);
  const notes = path.join(base, 'notes');
  fs.mkdirSync(notes);
  fs.writeFileSync(path.join(notes, 'read.me'), 'only read\n');
  fs.writeFileSync(path.join(notes, 'doc.pdf'), '%PDF-1.4\n');
  return { files, notes, blob };
}

// Pairs the remote with the home, shares both folders and grants them to the remote.
function pair(home, remote, folders) {
  return pair_with_shares(home, remote,
    [{ name: 'Files', path: folders.files, perm: 'rw' }, { name: 'Notes', path: folders.notes, perm: 'r' }], kHomeName);
}

// Drags files over the window and drops them, as a file manager would.
async function drop_files(page, files, drop = true) {
  await page.evaluate(({ files, drop }) => {
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(new File([f.text], f.name));
    const fire = (type) => document.body.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    fire('dragenter');
    fire('dragover');
    if (drop) fire('drop');
  }, { files, drop });
}

test('the remote browses, downloads from and uploads to a paired home', async (t) => {
  const netns = await split_lan(t);
  if (!netns) return;
  warmBrowser();
  const folders = make_folders(t);
  const downloads = temp_dir(t, 'downloads');
  const home = await programFor(t, { netns });
  const remote = await programFor(t);
  const { home_id, ids } = await pair(home, remote, folders);
  await ok(remote, '/api/downloads/set', { path: downloads });

  const { page } = await pageFor(t, remote);
  const ls = [];
  const uploads = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/ls') ls.push(u.searchParams);
    if (u.pathname === '/api/upload') uploads.push(r);
  });
  const main = page.locator('#main');

  await t.test('the homes screen shows the home online with its shares', async () => {
    await page.evaluate(() => { location.hash = '#home'; });
    const card = page.locator(`#home-${home_id}`);
    await card.locator('.badge', { hasText: en['home.online'] }).waitFor();
    assert.equal(await card.locator('.home-name bdi').innerText(), kHomeName);
    assert.equal(await card.locator('img').count(), 0);
    for (const name of ['Files', 'Notes']) await card.locator('.share-item', { hasText: name }).waitFor();
    await main.getByText(en['home.add'], { exact: true }).waitFor();
    await main.getByText(en['msg.quick'], { exact: true }).waitFor();
  });

  await t.test('a folder of 700 files comes in pages of 300', async () => {
    await page.evaluate((href) => { location.hash = href; }, browse_href(home_id, ids.Files));
    await main.locator('.tile', { hasText: 'many' }).click();
    const cells = main.locator('.cell');
    const more = main.getByRole('button', { name: en['br.more'] });
    for (const n of [300, 600]) {
      await page.waitForFunction((n) => document.querySelectorAll('#main .cell').length === n, n);
      await more.click();
    }
    await page.waitForFunction(() => document.querySelectorAll('#main .cell').length === 700);
    assert.equal(await more.count(), 0);
    assert.equal(await cells.count(), 700);
    assert.deepEqual(ls.slice(-3).map((p) => p.get('limit')), ['300', '300', '300']);
    assert.equal(ls.at(-3).get('cursor'), '');
    assert.notEqual(ls.at(-1).get('cursor'), '');
  });

  await t.test('search lists once, 300 ms after the last key', async () => {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60_000);
    const before = ls.length;
    try {
      const field = main.getByPlaceholder(en['br.search']);
      for (const key of ['f', '6', '9']) {
        await field.press(key);
        await page.clock.runFor(200);
      }
      assert.equal(ls.length, before, 'no listing while typing');
      await page.clock.runFor(99);
      assert.equal(ls.length, before);
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/ls');
      await page.clock.runFor(1);
      await answered;
    } finally {
      await page.clock.resume();
    }
    assert.equal(ls.length, before + 1);
    assert.equal(ls.at(-1).get('q'), 'f69');
    await page.waitForFunction(() => document.querySelectorAll('#main .cell').length === 10);
  });

  await t.test('a listing that arrives after another folder opened is dropped', async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let seen;
    const got = new Promise((resolve) => { seen = resolve; });
    await page.route((u) => u.pathname === '/api/ls' && u.searchParams.get('p') === '/sub', async (route) => {
      seen();
      await held;
      await route.continue();
    });
    await page.evaluate((href) => { location.hash = href; }, browse_href(home_id, ids.Files, 'sub'));
    await got;
    // The breadcrumb of the share leads back to its root while "sub" still loads.
    await page.locator('.crumbs a', { hasText: 'Files' }).click();
    await main.locator('.tile', { hasText: 'many' }).waitFor();
    const late = page.waitForEvent('requestfinished', (r) => new URL(r.url()).searchParams.get('p') === '/sub');
    release();
    await late;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await page.unrouteAll();
    assert.equal(await main.locator('.tile', { hasText: 'many' }).count(), 1);
    assert.equal(await main.getByText(kOddFile).count(), 0);
    assert.equal(await page.locator('.head-title').innerText(), 'Files');
  });

  await t.test('a subfolder with breadcrumbs; names holding markup stay text', async () => {
    await main.locator('.tile', { hasText: 'sub' }).click();
    await main.locator('.cell', { hasText: kOddFile }).waitFor();
    assert.equal(await main.locator('.cell b, .cell img').count(), 0);
    await main.locator('.tile', { hasText: 'deeper' }).click();
    await main.getByText(en['br.empty']).waitFor();
    const crumbs = await page.locator('.crumbs').innerText();
    assert.deepEqual(crumbs.split('/').map((s) => s.trim()), [en['nav.home'], kHomeName, 'Files', 'sub', 'deeper']);
    await page.locator('.crumbs a', { hasText: 'sub' }).click();
    await main.locator('.cell', { hasText: kOddFile }).waitFor();

    // Segments "." and ".." are dropped; one that does not decode gives the share's root.
    const title = page.locator('.head-title');
    const base = browse_href(home_id, ids.Files);
    for (const [rest, want, p] of [['./sub/..', 'sub', '/sub'], ['sub/%zz', 'Files', '/'], ['%E0%A4%A/many', 'Files', '/']]) {
      await page.evaluate((href) => { location.hash = href; }, base + rest);
      await page.waitForFunction((want) => document.querySelector('.head-title')?.textContent === want, want);
      assert.equal(ls.at(-1).get('p'), p, rest);
      assert.equal(await title.innerText(), want);
    }
  });

  await t.test('a download arrives byte-identical', async () => {
    await page.evaluate((href) => { location.hash = href; }, browse_href(home_id, ids.Files));
    await main.locator('.cell', { hasText: 'data.bin' }).click();
    await page.locator('.toast', { hasText: lead('xfer.added') }).first().waitFor();
    await page.evaluate(() => { location.hash = '#transfers'; });
    await main.locator('tr', { hasText: 'data.bin' }).locator('.xfer-state', { hasText: lead('xfer.done') }).waitFor();
    assert.ok(fs.readFileSync(path.join(downloads, 'data.bin')).equals(folders.blob));
  });

  await t.test('uploads from the file chooser and by a drop arrive intact', async () => {
    await page.evaluate((href) => { location.hash = href; }, browse_href(home_id, ids.Files, 'sub'));
    // Its listing in, the folder is the latest visited: the recent folders below count on it.
    await main.locator('.cell', { hasText: kOddFile }).waitFor();
    const chooser = page.waitForEvent('filechooser');
    await page.locator('.head-actions').getByRole('button', { name: en['br.upload'] }).click();
    const picked = crypto.randomBytes(70 * 1024);
    const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/upload');
    await (await chooser).setFiles({ name: 'picked.bin', mimeType: 'application/octet-stream', buffer: picked });
    await sent;

    await drop_files(page, [{ name: 'dropped.txt', text: 'dropped text\n' }], false);
    await page.locator('#dropCover', { hasText: en['br.dropNow'].replace('{folder}', 'sub') }).waitFor();
    await page.evaluate(() => document.body.dispatchEvent(new DragEvent('dragleave', { bubbles: true,
      dataTransfer: (() => { const d = new DataTransfer(); d.items.add(new File([''], 'x')); return d; })() })));
    assert.equal(await page.locator('#dropCover').count(), 0);
    const dropped = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/upload');
    await drop_files(page, [{ name: 'dropped.txt', text: 'dropped text\n' }]);
    await dropped;

    await page.evaluate(() => { location.hash = '#transfers'; });
    for (const name of ['picked.bin', 'dropped.txt']) {
      await main.locator('tr', { hasText: name }).locator('.xfer-state', { hasText: lead('xfer.done') }).waitFor();
    }
    assert.ok(fs.readFileSync(path.join(folders.files, 'sub', 'picked.bin')).equals(picked));
    assert.equal(fs.readFileSync(path.join(folders.files, 'sub', 'dropped.txt'), 'utf8'), 'dropped text\n');
  });

  await t.test('an upload the home refused says why in its folder, naming the limit', async () => {
    // The home refuses a file over its size limit before any byte moves; the job fails with
    // the refusal, which carries the limit. Here the state brings such a job.
    const refused = { id: 't-refused', dir: 'up', home: home_id, homeName: kHomeName, share: ids.Files, path: '/sub',
      name: 'huge <b>.iso', size: 200 * 1024 * 1024, done: 0, state: 'failed', err: 'err.s.too_large',
      errMsg: 'too_large: 104857600', speed: 0, started: 1 };
    // A state answer still on its way when the case ends may find its route gone; that one
    // no longer matters.
    let ended = false;
    const with_refusal = async (route) => {
      try {
        const res = await route.fetch();
        const state = await res.json();
        state.transfers = [refused, ...(state.transfers || [])];
        await route.fulfill({ response: res, body: JSON.stringify(state) });
      } catch (e) {
        if (!ended) throw e;
      }
    };
    const state_url = (u) => u.pathname === '/api/state';
    await page.route(state_url, with_refusal);
    try {
      const note = main.locator('#upBox .up-refused');
      await page.evaluate((href) => { location.hash = href; }, browse_href(home_id, ids.Files, ''));
      await main.locator('.br-body').waitFor();
      await page.waitForFunction(() => window.__kb.state.transfers.some((j) => j.id === 't-refused'));
      assert.equal(await note.count(), 0, 'the refusal is shown in another folder');
      await page.evaluate((href) => { location.hash = href; }, browse_href(home_id, ids.Files, 'sub'));
      await note.waitFor();
      const why = en['br.sizeLimit'].replace('{size}', '100\u00a0' + en['unit.mb']);
      assert.equal(await note.locator('bdi').innerText(),
        en['br.notUploaded'].replace('{name}', refused.name).replace('{why}', why));
      assert.equal(await note.locator('.err-detail').count(), 0);
      // The transfer list says the same.
      await page.evaluate(() => { location.hash = '#transfers'; });
      await main.locator('tr', { hasText: 'huge' }).locator('.xfer-state', { hasText: why }).waitFor();
      // Closed, the note stays closed. The click waits for the folder's listing: its arrival
      // redraws the folder, and a redraw between the press and the release would swap the
      // button under the pointer, so that the browser gives no click at all.
      await page.evaluate((href) => { location.hash = href; }, browse_href(home_id, ids.Files, 'sub'));
      await main.locator('.cell', { hasText: kOddFile }).waitFor();
      await note.locator('[data-act="upClose"]').click();
      await note.waitFor({ state: 'detached' });
      await page.evaluate(() => window.__kb.render(true));
      assert.equal(await note.count(), 0);
    } finally {
      ended = true;
      await page.unroute(state_url, with_refusal);
    }
  });

  await t.test('a press held on a running upload outlasts the polls that move its progress', async () => {
    // The state brings a running upload into "sub" whose progress moves when the case says;
    // while `hold` is set, polls wait for it.
    const mib = 1024 * 1024;
    const job = { id: 't-running', dir: 'up', home: home_id, homeName: kHomeName, share: ids.Files, path: '/sub',
      name: 'slow.bin', size: 100 * mib, done: 10 * mib, state: 'running', err: '', errMsg: '', speed: mib, started: 1 };
    let ended = false;
    let hold = null;
    let open = () => {};
    const with_upload = async (route) => {
      try {
        if (hold) await hold;
        const res = await route.fetch();
        const state = await res.json();
        state.transfers = [{ ...job }, ...(state.transfers || [])];
        await route.fulfill({ response: res, body: JSON.stringify(state) });
      } catch (e) {
        if (!ended) throw e;
      }
    };
    const cancelled = [];
    const cancel = async (route) => {
      cancelled.push(route.request().postDataJSON().id);
      job.state = 'cancelled';
      await route.fulfill({ json: {} });
    };
    const state_url = (u) => u.pathname === '/api/state';
    const cancel_url = (u) => u.pathname === '/api/transfers/cancel';
    // Waits until the page has taken in a poll's answer with the upload at `done` bytes.
    const taken = (done) => page.waitForFunction((done) =>
      window.__kb.state.transfers.some((j) => j.id === 't-running' && j.done === done), done);
    const row = main.locator('#upBox .up-row', { hasText: 'slow.bin' });
    const shown = (p) => row.locator('.muted', { hasText: new RegExp(`^${p} %`) });
    const centre = (b) => ({ x: b.x + b.width / 2, y: b.y + b.height / 2 });
    // The actions that the page's clicks reach, as its dispatch finds them.
    await page.evaluate(() => {
      window.__acts = [];
      window.__actsOf = (ev) => { window.__acts.push(ev.target.closest?.('[data-act]')?.dataset.act || ''); };
      document.addEventListener('click', window.__actsOf, true);
    });
    const acts = () => page.evaluate(() => window.__acts.splice(0));
    await page.route(state_url, with_upload);
    await page.route(cancel_url, cancel);
    try {
      await page.evaluate((href) => { location.hash = href; }, browse_href(home_id, ids.Files, 'sub'));
      await main.locator('.cell', { hasText: kOddFile }).waitFor();
      await shown(10).waitFor();
      const button = centre(await row.locator('[data-act="xferCancel"]').boundingBox());
      const away = centre(await page.locator('.head-title').boundingBox());

      // Held, the box keeps what it showed; released away from the button, it shows what
      // came meanwhile without waiting for another poll.
      await page.mouse.move(button.x, button.y);
      await page.mouse.down();
      job.done = 20 * mib;
      await taken(job.done);
      assert.equal(await shown(10).count(), 1);
      hold = new Promise((resolve) => { open = resolve; });
      await page.mouse.move(away.x, away.y);
      await page.mouse.up();
      assert.ok(!(await acts()).includes('xferCancel'));
      await shown(20).waitFor();
      hold = null;
      open();

      // Released on Cancel after such a poll, the press cancels the upload.
      await page.mouse.move(button.x, button.y);
      await page.mouse.down();
      job.done = 30 * mib;
      await taken(job.done);
      await page.mouse.up();
      assert.deepEqual(await acts(), ['xferCancel']);
      await row.waitFor({ state: 'detached' });
      assert.deepEqual(cancelled, ['t-running']);
    } finally {
      ended = true;
      open();
      await page.unroute(state_url, with_upload);
      await page.unroute(cancel_url, cancel);
      await page.evaluate(() => document.removeEventListener('click', window.__actsOf, true));
    }
  });

  await t.test('a read-only share has no upload, drop zone or new folder', async () => {
    await page.evaluate((href) => { location.hash = href; }, browse_href(home_id, ids.Notes));
    await main.locator('.cell', { hasText: 'read.me' }).waitFor();
    assert.equal(await page.locator('.page-head .head-sub').innerText(), `${kHomeName} · ${en['perm.r']}`);
    for (const key of ['br.upload', 'br.newFolder']) assert.equal(await page.getByRole('button', { name: en[key] }).count(), 0);
    assert.equal(await main.locator('.drop-zone').count(), 0);
    // A document opens in a new tab that has no opener.
    const tab = page.context().waitForEvent('page');
    await main.locator('.cell', { hasText: 'doc.pdf' }).click();
    const opened = await tab;
    assert.equal(new URL(opened.url()).pathname, '/api/file');
    assert.equal(await opened.evaluate(() => window.opener), null);
    await opened.close();
    const before = uploads.length;
    await drop_files(page, [{ name: 'refused.txt', text: 'no\n' }], false);
    assert.equal(await page.locator('#dropCover').count(), 0);
    await drop_files(page, [{ name: 'refused.txt', text: 'no\n' }]);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(uploads.length, before);
    assert.equal(fs.existsSync(path.join(folders.notes, 'refused.txt')), false);
  });

  await t.test('the homes screen: recent folders, a message and a rename', async () => {
    await page.evaluate((home_id) => {
      const list = JSON.parse(localStorage.getItem('fh.recent'));
      list.unshift({ href: 'javascript:void 0', name: 'bad', home: 'x', h: home_id, at: 1 },
        { href: '#browse/gone/s/', name: 'gone', home: 'x', h: 'gone', at: 1 });
      localStorage.setItem('fh.recent', JSON.stringify(list));
      location.hash = '#home';
    }, home_id);
    const recent = main.locator('a.recent');
    await recent.first().waitFor();
    const names = await recent.locator('bdi').allInnerTexts();
    assert.deepEqual(names, ['Notes', 'sub', 'Files', 'deeper']);
    for (const href of await recent.evaluateAll((links) => links.map((a) => a.getAttribute('href')))) {
      assert.ok(href.startsWith('#browse/'), href);
    }
    await recent.filter({ hasText: 'sub' }).click();
    await main.locator('.cell', { hasText: kOddFile }).waitFor();

    await page.evaluate(() => { location.hash = '#home'; });
    const card = page.locator(`#home-${home_id}`);
    await card.getByRole('button', { name: en['msg.title'] }).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('textarea').fill('hello <b>home</b>');
    await dialog.getByRole('button', { name: en['msg.send'] }).click();
    await page.locator('.toast', { hasText: en['msg.sent'] }).waitFor();
    assert.equal(await dialog.count(), 0);

    await card.getByRole('button', { name: en['common.more'] }).click();
    await page.locator('.menu').getByText(en['home.rename']).click();
    await dialog.locator('input').fill('Cottage');
    await dialog.getByRole('button', { name: en['common.save'] }).click();
    await card.locator('.home-name bdi', { hasText: 'Cottage' }).waitFor();
  });
});

// The image the page shows, read back through the page: its PNG decoded and its QR code read.
async function qr_text(page, img) {
  const bytes = await img.evaluate(async (el) => {
    const res = await fetch(el.src);
    return Array.from(new Uint8Array(await res.arrayBuffer()));
  });
  const png = PNG.sync.read(Buffer.from(bytes));
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  assert.ok(code, 'the pairing image holds no readable QR code');
  return code.data;
}

// Well past the program's own 45 s limit on pairing: side by side with the other files
// a refused pairing has been seen to take nearly 60 s to come back.
const kPairWait = 120_000;

// The same link with another one-time code. The program reads the code in any case, so
// the last letter changes to one that differs from it in both cases.
function with_wrong_code(link) {
  return link.replace(/([?&]t=)([^&]+)/, (whole, key, code) => key + code.slice(0, -1) + (/a/i.test(code.at(-1)) ? 'b' : 'a'));
}

test('the remote wizard pairs by the home\'s link; a wrong code saves nothing', async (t) => {
  const netns = await split_lan(t);
  if (!netns) return;
  warmBrowser();
  const home = await programFor(t, { netns });
  await ok(home, '/api/settings', { deviceName: 'Study', role: 'host', setupDone: true });
  await ok(home, '/api/host/start', {});
  const home_ui = await pageFor(t, home);
  const at_home = home_ui.page;
  // The home's page may redraw its pairing dialog from a poll answered just before the
  // pairing ended; the image it then asks for is refused, as it should be.
  home_ui.allow(/status of 400 .*\(at \/api\/pairing\/qr\.png\)$/);
  await at_home.locator('#shell .hero [data-act="pairStart"]').click();
  const img = at_home.locator('#modal [role="dialog"] img.qr');
  await img.waitFor();
  const link = await at_home.locator('#pairLink').inputValue();
  assert.equal(link, (await ok(home, '/api/state')).pairUri);
  assert.equal(await qr_text(at_home, img), link);
  const wrong = with_wrong_code(link);
  assert.notEqual(wrong.toLowerCase(), link.toLowerCase());

  const remote = await programFor(t);
  const ui = await pageFor(t, remote);
  const { page } = ui;
  const primary = page.locator('.onb-foot .btn.primary');
  await page.locator('.role-card[data-role="remote"]').click();
  await primary.click();
  const field = page.locator('textarea[data-act="onbLink"]');
  await field.waitFor();
  assert.match(await page.locator('.onb-head').innerText(), new RegExp(en['onb.stepOf'].replace('{n}', 2).replace('{m}', 3)));
  assert.equal(await primary.innerText(), en['onb.continue']);
  const dialog = page.locator('#modal [role="dialog"]');
  const confirm = dialog.locator('[data-act="linkConfirm"]');

  // A wrong code: the link dialog opens, confirming shows the refusal and saves no home.
  await field.fill(wrong);
  assert.equal(await primary.innerText(), en['onb.connect']);
  await primary.click();
  await dialog.filter({ hasText: en['link.title'] }).waitFor();
  await dialog.locator('input[data-act="mName"]').fill('Cottage');
  // The browser reports the refused request on its console on its own time, perhaps after
  // the toast: it is awaited below before it is dropped.
  const refused_logged = page.waitForEvent('console', { predicate: (m) => /status of 4\d\d/.test(m.text()), timeout: kPairWait });
  await confirm.click();
  // The refusal comes once the program has dialled the home, which it may take up to its
  // own 45 s for: the page waits longer than that.
  await page.locator('#toasts .toast.err', { hasText: en['err.r.wrongcode'] }).waitFor({ timeout: kPairWait });
  await refused_logged;
  assert.deepEqual((await ok(remote, '/api/state')).hosts ?? [], []);
  assert.equal((await ok(home, '/api/state')).devices?.length ?? 0, 0);
  await dialog.locator('[data-act="linkCancel"]').click();
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await page.locator('.onb-head').filter({ hasText: en['onb.s2remote'] }).count() === 1);
  drop_expected(ui.problems, /status of 4\d\d/);

  // The home's link: confirmed under "Cottage", step 3 names the saved home, then "#home".
  await field.fill(link);
  await primary.click();
  await dialog.filter({ hasText: en['link.title'] }).waitFor();
  await dialog.locator('input[data-act="mName"]').fill('Cottage');
  await confirm.click();
  await page.locator('.onb-head').filter({ hasText: en['onb.s3remote'] }).waitFor({ timeout: kPairWait });
  assert.equal(await dialog.count(), 0);
  assert.match(await page.locator('.onb-head').innerText(), new RegExp(en['onb.stepOf'].replace('{n}', 3).replace('{m}', 3)));
  const hosts = (await ok(remote, '/api/state')).hosts;
  assert.deepEqual(hosts.map((x) => x.name), ['Cottage']);
  await primary.click();
  await page.locator('#shell').waitFor();
  // The shell can show before the address moves on.
  await page.waitForFunction(() => location.hash === '#home');
  assert.equal((await ok(remote, '/api/state')).setupDone, true);
  await page.locator(`#home-${hosts[0].id} .home-name bdi`, { hasText: 'Cottage' }).waitFor();
});
