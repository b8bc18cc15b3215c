// The folder pickers of the settings and the "open" of a folder go through the desktop's
// own programs. Stand-ins for zenity and xdg-open, first on the program's PATH, answer
// with a folder this test chose (or a cancel) and record what they were asked. The
// firewall's consent page and card change the real nftables of this file's namespace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { programFor, pageFor, programPath, skip_or_fail } from './lib/program.mjs';
import { en, free_port } from './lib/session.mjs';
import { shared_netns } from './lib/lan.mjs';

// A folder with the stand-ins and their records, removed with the test. zenity prints
// the first line of "answer" and succeeds, or fails as a cancelled dialog does when
// there is no such file; each call appends its arguments, tab-separated, to "zenity.log".
// xdg-open appends its argument to "open.log".
function stand_ins(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-desktop-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const quoted = `'${dir.replaceAll("'", "'\\''")}'`;
  fs.writeFileSync(path.join(dir, 'zenity'), `#!/bin/sh
d=${quoted}
for a in "$@"; do printf '%s\\t' "$a"; done >> "$d/zenity.log"
echo >> "$d/zenity.log"
[ -f "$d/answer" ] || exit 1
head -n 1 "$d/answer"
`, { mode: 0o755 });
  fs.writeFileSync(path.join(dir, 'xdg-open'), `#!/bin/sh
printf '%s\\n' "$1" >> ${quoted}/open.log
`, { mode: 0o755 });
  const lines = (name) => {
    try {
      return fs.readFileSync(path.join(dir, name), 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
  return {
    dir,
    env: { PATH: `${dir}:/usr/bin:/bin`, DISPLAY: ':97' },
    answer(folder) {
      if (folder === undefined) fs.rmSync(path.join(dir, 'answer'), { force: true });
      else fs.writeFileSync(path.join(dir, 'answer'), folder + '\n');
    },
    picks: () => lines('zenity.log').map((l) => l.split('\t').slice(0, -1)),
    opened: () => lines('open.log'),
    // Resolves once `name` holds `count` lines; xdg-open runs detached, after the answer.
    until(name, count) {
      return new Promise((resolve, reject) => {
        const watcher = fs.watch(dir);
        const check = () => {
          if (lines(name).length < count) return;
          watcher.close();
          resolve(lines(name));
        };
        watcher.on('change', check);
        watcher.on('error', (e) => { watcher.close(); reject(e); });
        check();
      });
    },
  };
}

function new_folder(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// For each role: its folder field, the picker's title, the state key it sets and the
// route that opens that folder.
const kRoles = [
  { role: 'host', kind: 'recv', title: 'recv.pickTitle', key: 'recvDir', open: '/api/recv/open' },
  { role: 'remote', kind: 'dl', title: 'set.dlPick', key: 'downloadDir', open: '/api/downloads/open' },
];

for (const c of kRoles) {
  test(`the ${c.role}'s folder picker answers with a folder or a cancel; opening a folder calls xdg-open`, async (t) => {
    const desk = stand_ins(t);
    const program = await programFor(t, { env: desk.env, args: ['--port', String(await free_port())] });
    const r = await program.api('/api/settings', { role: c.role, setupDone: true });
    assert.equal(r.status, 200, r.text);
    const before = r.json[c.key];
    const { page } = await pageFor(t, program);
    await page.evaluate(() => { location.hash = '#settings'; });
    const field = page.locator(`input[data-act="setFolder"][data-kind="${c.kind}"]`);
    const pick = page.locator(`[data-act="setFolderPick"][data-kind="${c.kind}"]`);
    await field.waitFor();
    const picked = (u) => u.pathname === (c.kind === 'recv' ? '/api/recv/browse' : '/api/downloads/browse');

    // A chosen folder is saved and shown in the field.
    const chosen = new_folder(t, 'kb-pick-');
    desk.answer(chosen);
    // The state poll can show the new folder before the picker's own answer arrives:
    // that answer is awaited too, so that it is not taken for the next one's.
    const first_answer = page.waitForResponse((res) => picked(new URL(res.url())));
    await pick.click();
    assert.equal((await first_answer).status(), 200);
    await page.waitForFunction(([sel, v]) => document.querySelector(sel).value === v,
      [`input[data-act="setFolder"][data-kind="${c.kind}"]`, chosen]);
    assert.equal((await program.api('/api/state')).json[c.key], chosen);
    const [first] = desk.picks();
    assert.deepEqual(first.slice(0, 2), ['--file-selection', '--directory']);
    assert.ok(first.includes('--title=' + en(c.title)), first.join(' '));

    // A cancelled dialog changes nothing and shows no error; the dialog opened in the
    // folder chosen before.
    desk.answer(undefined);
    const answered = page.waitForResponse((res) => picked(new URL(res.url())));
    await pick.click();
    assert.equal((await answered).status(), 200);
    assert.equal(desk.picks().length, 2);
    assert.ok(desk.picks()[1].includes('--filename=' + chosen + '/'), desk.picks()[1].join(' '));
    assert.equal(await field.inputValue(), chosen);
    assert.equal((await program.api('/api/state')).json[c.key], chosen);
    assert.notEqual(before, chosen);
    assert.equal(await page.locator('#toasts .toast.err').count(), 0);

    // Opening the folder hands it to xdg-open.
    const opened = await page.evaluate((route) => window.__kb.api(route, {}), c.open);
    assert.deepEqual(opened, { ok: '1' });
    assert.deepEqual(await desk.until('open.log', 1), [chosen]);
  });
}

const kNft = '/usr/sbin/nft';

// The comments of the rules in the input chain of the user's table, in order.
function user_rules() {
  const listed = JSON.parse(execFileSync(kNft, ['-j', 'list', 'table', 'inet', 'user'], { encoding: 'utf8' }));
  return listed.nftables.filter((i) => i.rule).map((i) => i.rule.comment ?? JSON.stringify(i.rule.expr));
}

// "The user's" firewall in this file's own network namespace: inbound dropped but on
// loopback, removed with the test. False (skipped) when it cannot be set up here; under CI
// the test fails with the reason instead.
function users_firewall(t) {
  let missing = shared_netns();
  if (!missing && process.getuid() !== 0) missing = 'needs root (nftables in a network namespace)';
  if (!missing && !fs.existsSync(kNft)) missing = `${kNft} is missing (apt install nftables)`;
  if (!missing) {
    try {
      execFileSync(kNft, ['-f', '-'], { input: 'table inet user {\n chain input {\n  type filter hook input priority 0; policy drop;\n' +
        '  iif lo accept comment "loopback"\n  ct state established,related accept comment "answers"\n }\n}\n', stdio: 'pipe' });
      t.after(() => execFileSync(kNft, ['delete', 'table', 'inet', 'user'], { stdio: 'pipe' }));
      return true;
    } catch (e) {
      missing = `the user's rules cannot be loaded: ${e.stderr || e.message}`;
    }
  }
  skip_or_fail(t, missing);
  return false;
}

test('the firewall consent page and card change the real rules through the helper', async (t) => {
  if (!users_firewall(t)) return;
  const program = await programFor(t, { env: { PATH: '/usr/sbin:/usr/bin:/bin' } });
  const r = await program.api('/api/settings', { role: 'host', setupDone: true });
  assert.equal(r.status, 200, r.text);
  const { page } = await pageFor(t, program);

  // Inbound traffic is dropped and no rule lets the program in: the consent page.
  const consent = page.locator('.fw-page');
  await consent.waitFor();
  assert.equal(await page.locator('#shell').count(), 0);
  assert.match(await consent.innerText(), new RegExp(en('fw.intro').slice(0, 30)));
  await consent.locator('[data-act="fwApply"][data-mode="private"]').click();
  await page.locator('#toasts .toast').filter({ hasText: en('fw.done') }).waitFor();
  await page.locator('#shell').waitFor();
  // Ours at the top, for IPv4 and IPv6 private sources each; the user's rules as they were.
  const exe = programPath();
  const named = `${path.basename(path.dirname(exe))} - ${path.basename(exe)}`;
  const rules = user_rules();
  assert.deepEqual(rules.slice(0, 4).sort(), [`Kitebarrow (TCP) ${named}`, `Kitebarrow (TCP) ${named}`,
    `Kitebarrow (UDP) ${named}`, `Kitebarrow (UDP) ${named}`]);
  assert.deepEqual(rules.slice(4), ['loopback', 'answers']);

  // The settings card shows the rule and takes it away again.
  await page.evaluate(() => { location.hash = '#settings/firewall'; });
  const card = page.locator('#set-firewall');
  await card.locator('.badge').filter({ hasText: `${en('fw.st.ok')} – ${en('fw.mode.private')}` }).waitFor();
  assert.equal(await card.locator('.mono').innerText(), exe);
  await card.locator('[data-act="fwApply"][data-mode="remove"]').click();
  await card.locator('.badge').filter({ hasText: en('fw.st.none') }).waitFor();
  assert.deepEqual(user_rules(), ['loopback', 'answers']);
  assert.equal(await card.locator('[data-act="fwApply"][data-mode="remove"]').count(), 0);

  // A rule of the user's that drops the program's port: the helper leaves it alone, and
  // the card says why nothing changed.
  execFileSync(kNft, ['add', 'rule', 'inet', 'user', 'input', 'tcp', 'dport', String(program.p2pPort), 'drop',
    'comment', '"user drop"'], { stdio: 'pipe' });
  await card.locator('[data-act="fwCheck"]').click();
  await card.locator('.badge').filter({ hasText: en('fw.st.blocked') }).waitFor();
  await card.locator('[data-act="fwApply"][data-mode="public"]').click();
  // The helper's own words are the detail beneath the message, not the message.
  const failed = card.locator('.fw-note .err-msg');
  await failed.locator('.err-detail', { hasText: 'firewall helper exit code 4' }).waitFor();
  assert.equal(await failed.locator('span').first().innerText(), en('fw.failed'));
  assert.deepEqual(user_rules(), ['loopback', 'answers', 'user drop']);
  assert.equal(await card.locator('.badge').innerText(), en('fw.st.blocked'));
});
