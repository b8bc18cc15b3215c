// Messages between two programs paired through their APIs: a home in a network namespace
// of its own and a remote device in the test's, joined by a veth pair, each with its own
// page in a Chromium of its side. The unread badges, a thread read on opening, and
// replies from both pages with their outcome.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { programFor, pageFor, warmBrowser } from './lib/program.mjs';
import { drop_expected, en, free_port } from './lib/session.mjs';
import { split_lan } from './lib/lan.mjs';

async function ok(program, route, body) {
  const r = await program.api(route, body);
  assert.equal(r.status, 200, `${route}: ${r.text}`);
  return r.json;
}

// `inviter` shares and opens pairing; `joiner` confirms its link under `name`.
async function pair(inviter, joiner, name) {
  await ok(inviter, '/api/host/start', {});
  const { pairUri } = await ok(inviter, '/api/pairing/start', {});
  const done = await ok(joiner, '/api/pair/confirm', { link: pairUri, name });
  assert.ok(done.justPaired, JSON.stringify(done));
}

// A home "Study" and a remote device "Laptop" paired both ways; the home's notice of the
// new device is answered, so that no dialog stands in front of its screens.
async function paired_pair(t) {
  const netns = await split_lan(t);
  if (!netns) return undefined;
  warmBrowser(netns);
  warmBrowser();
  const home = await programFor(t, { netns, args: ['--port', String(await free_port())] });
  const remote = await programFor(t, { args: ['--port', String(await free_port())] });
  await ok(home, '/api/settings', { deviceName: 'Study', role: 'host', setupDone: true });
  await ok(remote, '/api/settings', { deviceName: 'Laptop', role: 'remote', setupDone: true });
  const home_id = (await ok(home, '/api/state')).peerId;
  const remote_id = (await ok(remote, '/api/state')).peerId;
  await pair(home, remote, 'Study');
  await pair(remote, home, 'Laptop');
  await ok(home, '/api/devices/ack', { id: remote_id });
  await ok(remote, '/api/devices/ack', { id: home_id });
  return { home, remote, home_id, remote_id };
}

function thread_of(state, peer) {
  return (state.messages || []).find((x) => x.peer === peer);
}

test('messages both ways: unread badges, read on opening, replies with their outcome', async (t) => {
  const both = await paired_pair(t);
  if (!both) return;
  const { home, remote, home_id, remote_id } = both;
  const sent = await ok(remote, '/api/send/message', { id: home_id, text: 'hello <b class="evil">home</b>' });
  assert.match(sent.reply, /^FERNHOLD_OK/);

  // The home's side bar counts the unread message on any screen.
  const ui = await pageFor(t, home);
  const { page } = ui;
  await page.evaluate(() => { location.hash = '#share'; });
  const nav_count = page.locator('.nav-link[href="#messages"] .nav-count');
  await nav_count.filter({ hasText: '1' }).waitFor();

  // Marking read is held back until the badges were seen on the messages screen.
  const held = [];
  let first_read;
  const read_seen = new Promise((resolve) => { first_read = resolve; });
  const read_route = (u) => u.pathname === '/api/messages/read';
  let holding = true;
  await page.route(read_route, (route) => {
    if (!holding) return route.continue();
    held.push(route);
    first_read(route.request().postDataJSON());
  });
  await page.locator('.nav-link[href="#messages"]').click();
  const entry = page.locator(`.msg-thread[data-peer="${remote_id}"]`);
  await entry.filter({ has: page.locator('.badge') }).waitFor();
  assert.equal(await entry.locator('.badge').innerText(), '1');
  assert.equal(await entry.locator('b').innerText(), 'Laptop');
  assert.equal(await page.locator('.msg-bubble.in .msg-text').innerText(), 'hello <b class="evil">home</b>');
  assert.equal(await page.locator('.evil').count(), 0);

  // Opening the thread marks it read: the badges go and the home's state agrees.
  await entry.click();
  assert.deepEqual(await read_seen, { peer: remote_id });
  holding = false;
  for (const route of held) await route.continue();
  await page.locator('.msg-thread .badge').waitFor({ state: 'detached' });
  await nav_count.waitFor({ state: 'detached' });
  const read_thread = thread_of(await ok(home, '/api/state'), remote_id);
  assert.equal(read_thread.unread, 0);
  assert.equal(read_thread.msgs[0].read, true);

  // A reply from the home's page reaches the remote device; the field empties and the
  // bubble shows no failure.
  const field = page.locator('.msg-form input[name="text"]');
  await field.fill('  hello laptop  ');
  await field.press('Enter');
  const out = page.locator('.msg-bubble.out');
  await out.waitFor();
  assert.equal(await out.locator('.msg-text').innerText(), 'hello laptop');
  assert.doesNotMatch(await out.locator('.msg-time').innerText(), new RegExp(en('msg.failed')));
  assert.equal(await field.inputValue(), '');
  assert.equal(await page.locator('#toasts .toast.err').count(), 0);
  const at_remote = thread_of(await ok(remote, '/api/state'), home_id);
  assert.equal(at_remote.msgs.at(-1).text, 'hello laptop');
  assert.equal(at_remote.msgs.at(-1).dir, 'in');

  // The remote device's page: its badge, the home's thread, and a reply back that the
  // home's page shows on its next poll.
  const other = await pageFor(t, remote);
  const remote_count = other.page.locator('.nav-link[href="#messages"] .nav-count');
  await remote_count.filter({ hasText: '1' }).waitFor();
  await other.page.locator('.nav-link[href="#messages"]').click();
  await other.page.locator(`.msg-thread.on[data-peer="${home_id}"]`).waitFor();
  await remote_count.waitFor({ state: 'detached' });
  // Its own quick message is not part of the chat: only the home's reply is.
  assert.deepEqual(await other.page.locator('.msg-bubble .msg-text').allInnerTexts(), ['hello laptop']);
  const back = other.page.locator('.msg-form input[name="text"]');
  await back.fill('thanks');
  await back.press('Enter');
  await other.page.locator('.msg-bubble.out .msg-text').filter({ hasText: 'thanks' }).waitFor();
  const in_home = thread_of(await ok(home, '/api/state'), remote_id);
  assert.equal(in_home.msgs.at(-1).text, 'thanks');
  // The answer shows on the next poll while the reply field has the focus and a typed
  // text, which both stay.
  await field.fill('a draft');
  await page.locator('.msg-bubble.in .msg-text').filter({ hasText: 'thanks' }).waitFor();
  assert.equal(await field.inputValue(), 'a draft');
  assert.ok(await field.evaluate((el) => el === document.activeElement), 'the reply field lost the focus');
  assert.equal(await entry.locator('.msg-preview').innerText(), 'thanks');

  // With the remote device gone the reply fails: the error shows, the text stays in the
  // field, and the bubble is marked as not delivered.
  await other.close();
  await remote.stop();
  await field.fill('are you there?');
  await field.press('Enter');
  // The refusal's code has no text of its own, so the general one shows.
  await page.locator('#toasts .toast.err', { hasText: en('err.unknown') }).waitFor();
  assert.equal(await field.inputValue(), 'are you there?');
  await field.blur();
  await page.locator('.msg-bubble.out').filter({ hasText: 'are you there?' })
    .locator('.msg-time').filter({ hasText: en('msg.failed') }).waitFor();
  drop_expected(ui.problems, /status of 4\d\d/);
});
