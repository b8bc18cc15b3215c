// The onboarding, settings, messages, firewall and update screens in headless Chromium
// against the real program; a few answers are patched in flight where the program cannot
// produce them on this system.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { drop_expected, en, kLanguages, open_ui, patch_state, text_in } from './lib/session.mjs';

// The browser reports refused answers on the console; those a test asks for are expected.
const kRefused = /status of 4\d\d/;

async function setup(program, role) {
  const r = await program.api('/api/settings', { role, setupDone: true });
  assert.equal(r.status, 200, r.text);
}

// The step counter and the list of the home's steps name the same step; the step's heading
// has the focus (after Continue and Back).
async function at_step(page, n, title) {
  await page.locator('.onb-title').filter({ hasText: title }).waitFor();
  assert.match(await page.locator('.onb-head').innerText(), new RegExp(en('onb.stepOf', { n, m: 5 })));
  const cur = page.locator('.onb-steps li.cur');
  assert.equal(await cur.locator('.onb-num').textContent(), String(n));
  assert.equal(await cur.locator('.onb-num + span').textContent(), title);
  assert.equal(await page.locator('.onb-steps li.done').count(), n - 1);
  await page.waitForFunction((want) => document.activeElement && document.activeElement.matches('.onb-title') &&
    document.activeElement.textContent === want, title);
}

const checked = (page, role) => page.locator(`.role-card[data-role="${role}"]`).getAttribute('aria-checked');
const focused = (page) => page.evaluate(() => document.activeElement && document.activeElement.dataset.role);

test('the home wizard: role by keyboard, name, a typed folder, pairing inline, then the share page', async (t) => {
  const { program, page } = await open_ui(t);
  const primary = page.locator('.onb-foot .btn.primary');
  await page.locator('.role-card').first().waitFor();
  assert.ok(await primary.isDisabled(), 'continue is enabled before a role is chosen');
  assert.match(await page.locator('.onb-head').innerText(), new RegExp(en('onb.stepOf', { n: 1, m: 3 })));

  // The language select is named in the page's language.
  const lang = page.locator('.onb-main select[data-act="langSel"]');
  assert.equal(await lang.getAttribute('aria-label'), en('set.lang'));
  await lang.selectOption('fi');
  await page.waitForFunction((want) => document.querySelector('.onb-main select[data-act="langSel"]')
    .getAttribute('aria-label') === want, text_in('fi', 'set.lang'));
  await page.locator('.onb-main select[data-act="langSel"]').selectOption('en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');

  // The cards are one radio group in the tab order: Tab reaches the first, Space chooses it,
  // the arrow keys choose the next or previous card (round the group), Enter the focused one.
  const host_card = page.locator('.role-card[data-role="host"]');
  for (let i = 0; i < 10 && !(await host_card.evaluate((el) => el === document.activeElement)); i++) {
    await page.keyboard.press('Tab');
  }
  assert.ok(await host_card.evaluate((el) => el === document.activeElement), 'the home card is not reached by Tab');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelector('.role-card[data-role="host"]').getAttribute('aria-checked') === 'true');
  assert.equal(await checked(page, 'remote'), 'false');
  assert.equal(await page.locator('.role-card[data-role="remote"]').getAttribute('tabindex'), '-1');
  for (const [key, role] of [['ArrowRight', 'remote'], ['ArrowDown', 'host'], ['ArrowUp', 'remote'], ['ArrowLeft', 'host']]) {
    await page.keyboard.press(key);
    await page.waitForFunction((r) => document.querySelector(`.role-card[data-role="${r}"]`).getAttribute('aria-checked') === 'true', role);
    assert.equal(await focused(page), role, key);
    assert.equal(await page.locator(`.role-card[data-role="${role}"]`).getAttribute('tabindex'), '0', key);
  }
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.querySelector('.role-card[data-role="remote"]').getAttribute('aria-checked') === 'true');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'remote', 'Tab comes back to the chosen card');
  await page.locator('.role-card[data-role="host"]').focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.role-card[data-role="host"]').getAttribute('aria-checked') === 'true');
  assert.equal(await checked(page, 'remote'), 'false');
  assert.match(await page.locator('.onb-foot').innerText(), new RegExp(en('onb.nextHost')));
  await primary.click();

  // Step 2 of 5: the role is saved and sharing starts; the name is prefilled.
  await page.locator('input[data-act="onbName"]').waitFor();
  await at_step(page, 2, en('onb.h.s1'));
  let state = (await program.api('/api/state')).json;
  assert.equal(state.role, 'host');
  assert.equal(await page.locator('input[data-act="onbName"]').inputValue(), state.deviceName);
  await page.locator('input[data-act="onbName"]').fill('Home <b>box</b>');
  await primary.click();

  // Step 3: "Later" until a folder is shared; a typed folder is shared and the field emptied.
  await page.locator('input[data-act="onbPath"]').waitFor();
  await at_step(page, 3, en('onb.h.s2'));
  assert.equal((await program.api('/api/state')).json.deviceName, 'Home <b>box</b>');
  assert.equal(await primary.innerText(), en('onb.later'));
  const use = page.locator('[data-act="onbPathUse"]');
  assert.ok(await use.isDisabled());
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-onb-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  await page.locator('input[data-act="onbPath"]').fill('   ');
  assert.ok(await use.isDisabled(), 'blanks enable "use this folder"');
  await page.locator('input[data-act="onbPath"]').fill(folder);
  assert.ok(await use.isEnabled());
  await use.click();
  await page.locator('.onb-list .onb-item').filter({ hasText: folder }).waitFor();
  // The list and the emptied field may come with different redraws.
  await page.waitForFunction(() => document.querySelector('input[data-act="onbPath"]').value === '');
  assert.equal(await primary.innerText(), en('onb.continue'));
  await primary.click();

  // Step 4: no device shared, so "Later" again.
  await at_step(page, 4, en('onb.h.s3'));
  assert.equal(await primary.innerText(), en('onb.later'));
  await primary.click();

  // Step 5: pairing opens without the dialog and shows its QR code and link.
  await at_step(page, 5, en('onb.h.s4'));
  await page.locator('.onb-pair img.qr').waitFor();
  state = (await program.api('/api/state')).json;
  assert.ok(state.pairing);
  assert.equal(await page.locator('.onb-uri').innerText(), state.pairUri);
  assert.equal(await page.locator('#modal .dlg').count(), 0);
  await page.locator('.onb-foot [data-act="onbBack"]').click();
  await at_step(page, 4, en('onb.h.s3'));
  await primary.click();
  await page.locator('[data-act="onbDone"]').click();
  await page.locator('#shell').waitFor();
  // The page moves to the shares once the setting is saved; a poll that already carries
  // the finished set-up can show the shell a moment before.
  await page.waitForFunction(() => location.hash !== '');
  assert.equal(new URL(page.url()).hash, '#share');
  assert.equal((await program.api('/api/state')).json.setupDone, true);
});

test('settings of both roles: refused name, interval over a reload, bad relay, role change, quit', async (t) => {
  const { program, page, ui } = await open_ui(t);
  await setup(program, 'host');
  await page.evaluate(() => { location.hash = '#settings'; });
  await page.locator('#set-tech').waitFor();
  const ids = await page.locator('.set-cards > section').evaluateAll((s) => s.map((x) => x.id));
  assert.deepEqual(ids, ['set-role', 'set-general', 'set-security', 'set-privacy', 'set-updates', 'set-firewall',
    'set-relay', 'set-tech']);
  const sections = await page.locator('.settings-nav [data-act="setJump"]').evaluateAll((b) => b.map((x) => x.dataset.id));
  assert.deepEqual(sections, ['general', 'role', 'security', 'privacy', 'updates', 'firewall', 'tech']);
  await page.locator('.settings-nav [data-id="updates"]').click();
  assert.equal(new URL(page.url()).hash, '#settings/updates');
  assert.equal(await page.locator('.settings-nav .active').getAttribute('data-id'), 'updates');

  // A refused name save shows the error toast and never "saved".
  const settings_route = (u) => u.pathname === '/api/settings';
  await page.route(settings_route, (route) => route.fulfill({
    status: 400, contentType: 'application/json', body: JSON.stringify({ code: 'err.unknown', error: 'refused' }) }));
  const name = page.locator('input[data-act="devName"]');
  await name.fill('Refused name');
  await name.press('Enter');
  await page.locator('#toasts .toast.err').filter({ hasText: en('err.unknown', { msg: 'refused' }) }).waitFor();
  assert.equal(await page.locator('#toasts .toast:not(.err)').count(), 0);
  assert.equal(await name.inputValue(), 'Refused name');
  drop_expected(ui.problems, kRefused);
  await page.unroute(settings_route);
  await name.fill('Accepted name');
  await name.press('Enter');
  await page.locator('#toasts .toast:not(.err)').filter({ hasText: en('common.saved') }).waitFor();
  assert.equal((await program.api('/api/state')).json.deviceName, 'Accepted name');

  // The update interval "off" is saved and shown after a reload.
  await page.locator('select[data-act="updEvery"]').selectOption('off');
  await page.waitForFunction(async () => (await window.__kb.api('/api/state')).update.every === 'off');
  await page.reload();
  await page.locator('select[data-act="updEvery"]').waitFor();
  assert.equal(await page.locator('select[data-act="updEvery"]').inputValue(), 'off');

  // An invalid relay keeps its text and shows its error.
  const relay = page.locator('input[data-act="relayDraft"]');
  await relay.fill('not a relay');
  await page.locator('[data-act="relaySave"]').click();
  await page.locator('#toasts .toast.err').filter({ hasText: en('err.relayaddr') }).waitFor();
  assert.equal(await relay.inputValue(), 'not a relay');
  drop_expected(ui.problems, kRefused);

  // Changing the role asks first, then goes to the remote device's home.
  await page.locator('[data-act="roleSet"][data-role="remote"]').click();
  await page.locator('#modal .dlg[role="dialog"]').filter({ hasText: en('set.roleToRemote') }).waitFor();
  await page.locator('#modal [data-act="confirmYes"]').click();
  await page.waitForFunction(() => location.hash === '#home');
  await page.evaluate(() => { location.hash = '#settings'; });
  await page.locator('#set-files').waitFor();
  assert.equal(await page.locator('#set-security').count(), 0);

  // Quit asks, ends the program and removes ui.json.
  await page.locator('[data-act="quit"]').click();
  await page.locator('#modal [data-act="confirmYes"].danger').click();
  await page.locator('#modal .dlg').filter({ hasText: en('quit.done') }).waitFor();
  await new Promise((resolve) => (program.proc.exitCode !== null ? resolve() : program.proc.once('exit', resolve)));
  assert.ok(!fs.existsSync(path.join(program.dataDir, 'ui.json')), 'ui.json is left behind');
  // The page goes on polling the ended program until it closes: only then is the list of
  // its failed requests complete.
  await ui.context.close();
  drop_expected(ui.problems, /ERR_CONNECTION_REFUSED|Failed to fetch|net::/);
});

// What a person reads on the page: the visible text and the placeholders, labels and tooltips.
function screen_text(page) {
  return page.evaluate(() => document.body.innerText + '\n' +
    Array.from(document.querySelectorAll('[placeholder], [aria-label], [title]'), (el) =>
      ['placeholder', 'aria-label', 'title'].map((a) => el.getAttribute(a) || '').join('\n')).join('\n'));
}

// Windows, its drive letters, backslash paths and program files.
const kOtherSystem = /windows|\b[a-z]:\\|\\|\.exe\b/i;

test('the screens that name folders and the firewall speak of this system, in every language', async (t) => {
  const { program, page, ui } = await open_ui(t);
  let fw = {};
  await patch_state(page, (s) => { s.firewall = Object.assign(s.firewall || {}, fw); });
  const helper = 'firewall helper exit code 4';
  for (const code of kLanguages) {
    const seen = [];
    // The consent page while the system asks for the password.
    fw = { status: 'none', asked: false, busy: true, error: '' };
    await setup(program, 'host');
    assert.equal((await program.api('/api/settings', { lang: code, setupDone: false })).status, 200);
    await page.evaluate(() => Object.assign(window.__kb.ui, { fwSkip: false, onbStep: 1, onbRole: '' }));
    await page.waitForFunction((c) => window.__kb.lang === c && document.querySelector('.fw-page .fw-note.wait'), code);
    assert.match(await page.locator('.fw-page').innerText(), new RegExp(text_in(code, 'fw.intro').slice(0, 20)));
    seen.push(await screen_text(page));

    // The wizard's folder step.
    await page.evaluate(() => {
      Object.assign(window.__kb.ui, { fwSkip: true, onbRole: 'host', onbStep: 3 });
      window.__kb.render(true);
    });
    await page.locator('input[data-act="onbPath"]').waitFor();
    assert.equal(await page.locator('input[data-act="onbPath"]').getAttribute('placeholder'),
      text_in(code, 'folder.pathPlaceholder'));
    seen.push(await screen_text(page));

    // The settings' firewall card after the helper failed, and the received files' folder;
    // whose own words are the detail beneath the message in this language.
    fw = { status: 'none', asked: true, busy: false, error: helper };
    await setup(program, 'host');
    await page.evaluate(() => { location.hash = '#settings/firewall'; });
    const failed = page.locator('#set-firewall .fw-note .err-msg');
    await failed.locator('.err-detail', { hasText: helper }).waitFor();
    assert.equal(await failed.locator('span').first().innerText(), text_in(code, 'fw.failed'));
    seen.push(await screen_text(page));
    await page.evaluate(() => { location.hash = '#received'; });
    assert.equal(await page.locator('input[data-act="folderDraft"]').getAttribute('placeholder'),
      text_in(code, 'folder.pathPlaceholder'));
    seen.push(await screen_text(page));

    // A folder that is not there: the toast in this language, the program's words beneath.
    await page.evaluate(() => window.__kb.post('/api/recv/set', { path: 'rel/x' }));
    const toast = page.locator('#toasts .toast.err', { hasText: text_in(code, 'err.folderpath') });
    await toast.waitFor();
    assert.equal(await toast.locator('.err-detail').count(), 1);
    seen.push(await screen_text(page));
    await page.evaluate(() => { for (const el of document.querySelectorAll('#toasts .toast')) el.remove(); });
    drop_expected(ui.problems, kRefused);

    for (const text of seen) assert.doesNotMatch(text, kOtherSystem, code);
  }
});

test('firewall page and update banner from the state; peer texts stay text', async (t) => {
  const { program, page, ui } = await open_ui(t);
  await setup(program, 'host');
  const notes = 'one\ntwo\nthree\nfour';
  await patch_state(page, (s) => {
    s.firewall = Object.assign(s.firewall, { status: 'blocked', asked: false, exe: '<b class="evil">x</b>' });
    s.update = Object.assign(s.update, { available: true, version: '9.9.<i class="evil">9</i>', notes });
    s.log = Array.from({ length: 100 }, (_, i) => ({ seq: i + 1, time: '10:00:' + String(i % 60).padStart(2, '0'),
      kind: i === 99 ? 'error' : 'info', key: 'ev.test', vars: { n: i }, text: 'line ' + (i + 1) }));
  });
  await page.reload();
  await page.locator('.fw-page').waitFor();
  assert.equal(await page.locator('#shell').count(), 0);
  assert.equal(await page.locator('.fw-page h1').innerText(), en('fw.title'));
  assert.match(await page.locator('.fw-page').innerText(), new RegExp(en('fw.blockedIntro').slice(0, 30)));
  assert.match(await page.locator('.fw-page').innerText(), /The rule applies only to <b class="evil">x<\/b>/);
  await page.locator('[data-act="fwSkip"]').click();
  await page.locator('#shell').waitFor();
  assert.equal(await page.locator('.fw-page').count(), 0);

  // Four short lines show three and "show more".
  const banner = page.locator('.upd-banner');
  await banner.waitFor();
  assert.match(await banner.innerText(), new RegExp(en('upd.banner', { v: '9.9.<i class="evil">9</i>' })
    .replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  const lines = await page.locator('.upd-notes').evaluate((el) =>
    Math.round(el.clientHeight / parseFloat(getComputedStyle(el).lineHeight)));
  assert.equal(lines, 3);
  await banner.locator('[data-act="updMore"]').filter({ hasText: en('upd.more') }).click();
  await banner.locator('[data-act="updMore"]').filter({ hasText: en('upd.less') }).waitFor();
  assert.equal(await page.locator('.upd-notes').innerText(), notes);
  assert.equal(await page.locator('.evil').count(), 0);

  // "Later" hides the banner until a reload.
  await banner.locator('[data-act="updHide"]').click();
  assert.equal(await banner.count(), 0);
  await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/state');
  await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/state');
  assert.equal(await banner.count(), 0);
  await page.reload();
  await page.locator('[data-act="fwSkip"]').click();
  await banner.waitFor();

  // The event log: the last 80 lines, newest first, as the program wrote them.
  await page.evaluate(() => { location.hash = '#settings/tech'; });
  await page.locator('.event-log summary').click();
  const log = await page.locator('.log-line .mono:not(.muted)').allInnerTexts();
  assert.equal(log.length, 80);
  assert.equal(log[0], 'line 100');
  assert.equal(log.at(-1), 'line 21');
  const colours = await page.locator('.log-line').evaluateAll((ls) => ls.slice(0, 2).map((l) => getComputedStyle(l).color));
  assert.notEqual(colours[0], colours[1]);
  drop_expected(ui.problems, kRefused);
});

test('messages: threads with an unread badge, read on opening, a failed reply keeps its text', async (t) => {
  const { program, page, ui } = await open_ui(t);
  await setup(program, 'remote');
  const now = Date.now();
  await patch_state(page, (s) => {
    s.messages = [
      { peer: 'peer-a', name: 'Anna <b class="evil">A</b>', unread: 2, last: now, msgs: [
        { id: 'm1', dir: 'in', text: 'hello\n<script class="evil">x</script>', time: now - 86400000 * 3, read: false },
        { id: 'm2', dir: 'out', text: 'sent once', time: now, read: true, state: 'failed' }] },
      { peer: 'peer-b', name: 'Bert', unread: 0, last: now, msgs: [{ id: 'm3', dir: 'in', text: 'hi', time: now }] },
    ];
  });
  await page.evaluate(() => { location.hash = '#messages'; });
  await page.locator('.msg-thread').first().waitFor();
  assert.deepEqual(await page.locator('.msg-thread b').allInnerTexts(), ['Anna <b class="evil">A</b>', 'Bert']);
  assert.equal(await page.locator('.msg-thread').first().locator('.badge').innerText(), '2');
  assert.match(await page.locator('.msg-thread').first().locator('.msg-preview').innerText(), new RegExp(en('msg.you') + ': sent once'));
  const bubbles = page.locator('.msg-bubble');
  assert.equal(await bubbles.count(), 2);
  assert.equal(await bubbles.first().locator('.msg-text').innerText(), 'hello\n<script class="evil">x</script>');
  assert.match(await bubbles.first().locator('.msg-time').innerText(), /^\d\d\.\d\d\.\d{4} \d\d:\d\d$/);
  assert.match(await bubbles.last().locator('.msg-time').innerText(), new RegExp('^\\d\\d:\\d\\d · ' + en('msg.failed') + '$'));
  assert.equal(await page.locator('.evil').count(), 0);

  // Opening the list marked the first thread read; under load its request can come this late.
  const read = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/messages/read' && r.postDataJSON()?.peer !== 'peer-a');
  await page.locator('.msg-thread[data-peer="peer-b"]').click();
  assert.deepEqual((await read).postDataJSON(), { peer: 'peer-b' });
  await page.locator('.msg-thread.on[data-peer="peer-b"]').waitFor();

  // Blanks send nothing; a reply the peer never gets keeps its text and shows the error.
  let replies = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/messages/reply') replies++; });
  const field = page.locator('.msg-form input[name="text"]');
  await field.fill('   ');
  await field.press('Enter');
  await field.fill('are you there?');
  await field.press('Enter');
  await page.locator('#toasts .toast.err').waitFor();
  assert.equal(replies, 1);
  assert.equal(await field.inputValue(), 'are you there?');
  assert.ok(await page.locator('.msg-form button[type="submit"]').isEnabled());
  drop_expected(ui.problems, kRefused);
});

test('messages: a long list and a long thread show every row; opening a thread shows its end', async (t) => {
  const { program, page } = await open_ui(t);
  await setup(program, 'host');
  const now = Date.now();
  const texts = Array.from({ length: 60 }, (_, i) => `message ${i}` + ' word'.repeat(i % 40));
  const names = Array.from({ length: 30 }, (_, i) => `Peer <i>${i}</i>`);
  await patch_state(page, (s) => {
    s.messages = names.map((name, i) => ({ peer: `peer-${i}`, name, unread: 0, last: now - i,
      msgs: i === 29
        ? texts.map((text, k) => ({ id: `m${k}`, dir: k % 3 ? 'in' : 'out', text, time: now - 1000 * (60 - k), read: true }))
        : [{ id: `n${i}`, dir: 'in', text: `hi from ${i}`, time: now - i, read: true }] }));
  });
  await page.evaluate(() => { location.hash = '#messages'; });
  await page.locator('.msg-thread').first().waitFor();
  // Rows far from view are not laid out yet, so their text is read from the document.
  assert.deepEqual(await page.locator('.msg-thread b').allTextContents(), names);
  assert.deepEqual(await page.locator('.msg-preview').allTextContents(), names.map((_, i) => i === 29 ? texts[59] : `hi from ${i}`));
  assert.equal(await page.locator('.msg-thread i').count(), 0);

  // The last thread, far down the list, opens scrolled to its newest message; every bubble
  // holds its text, and the oldest shows once the chat is scrolled back to it.
  const last = page.locator('.msg-thread[data-peer="peer-29"]');
  await last.scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.querySelector('.msg-thread[data-peer="peer-29"]').checkVisibility({ contentVisibilityAuto: true }));
  await last.click();
  await page.locator('.msg-thread.on[data-peer="peer-29"]').waitFor();
  assert.deepEqual(await page.locator('.msg-bubble .msg-text').allTextContents(), texts);
  const shown = (which) => page.evaluate((which) => {
    const box = document.querySelector('.msg-scroll');
    const bubble = which === 'first' ? box.firstElementChild : box.lastElementChild;
    const b = box.getBoundingClientRect();
    const r = bubble.getBoundingClientRect();
    return bubble.checkVisibility({ contentVisibilityAuto: true }) && r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
  }, which);
  await page.waitForFunction(() => {
    const box = document.querySelector('.msg-scroll');
    return box.scrollTop > 0 && box.scrollTop + box.clientHeight >= box.scrollHeight - 1;
  });
  assert.ok(await shown('last'), 'the newest message is not in view');
  await page.locator('.msg-chat').scrollIntoViewIfNeeded();
  await page.evaluate(() => { document.querySelector('.msg-scroll').scrollTop = 0; });
  await page.waitForFunction((want) => {
    const first = document.querySelector('.msg-scroll').firstElementChild;
    return first.checkVisibility({ contentVisibilityAuto: true }) && first.querySelector('.msg-text').innerText === want;
  }, texts[0]);
  assert.ok(await shown('first'), 'the oldest message is not in view');
});

test('the devices screen follows every poll: names, status, an open matrix and its shares', async (t) => {
  const { program, page } = await open_ui(t);
  await setup(program, 'host');
  const now = Date.now();
  const devices = [
    { id: 'dev-a', name: 'Anna phone', added: now, last_seen: now - 60_000, online: false, grants: {} },
    { id: 'dev-b', name: 'Bert laptop', added: now, last_seen: 0, online: false, grants: { 'sh-1': 'r' } },
  ];
  const shares = [{ id: 'sh-1', kind: 'folder', name: 'Photos', path: '/srv/photos', grants: {} }];
  await patch_state(page, (s) => {
    s.devices = structuredClone(devices);
    s.shares = structuredClone(shares);
  });
  await page.evaluate(() => { location.hash = '#devices'; });
  const card = (id) => page.locator(`.dev-card[data-dev="${id}"]`);
  await card('dev-b').waitFor();
  assert.equal(await card('dev-a').locator('.badge').innerText(), en('dev.off'));

  // Each change reaches its card at the next poll; the other card stays as it was.
  Object.assign(devices[0], { name: 'Anna <b class="evil">tablet</b>', online: true, via: 'lan', rtt: 7 });
  await card('dev-a').locator('.badge', { hasText: en('home.online') }).waitFor();
  assert.equal(await card('dev-a').locator('.dev-info b').innerText(), 'Anna <b class="evil">tablet</b>');
  assert.match(await card('dev-a').locator('.dev-info .muted').innerText(), new RegExp(`^${en('conn.lan')} · 7 ms`));
  assert.equal(await card('dev-b').locator('.dev-info b').innerText(), 'Bert laptop');

  // An open matrix shows the share's new name and the new grant.
  await card('dev-b').locator('[data-act="expandDev"]').click();
  const row = card('dev-b').locator('.matrix-row[data-share="sh-1"]');
  await row.waitFor();
  assert.equal(await row.locator('.seg-opt.on').getAttribute('data-perm'), 'r');
  shares[0].name = 'Holiday';
  await row.filter({ hasText: 'Holiday' }).waitFor();
  devices[1].grants['sh-1'] = 'rw';
  await row.locator('.seg-opt.on[data-perm="rw"]').waitFor();
  assert.equal(await card('dev-a').locator('.matrix-row').count(), 0);
  assert.equal(await page.locator('.evil').count(), 0);
});
