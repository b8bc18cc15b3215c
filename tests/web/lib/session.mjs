// What the browser tests of the screens share: the English texts, a program with a page
// on it that both end with the test, and leaving out expected console errors.
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { root, programFor, pageFor } from './program.mjs';

// The four languages' texts, by code.
export const kLanguages = ['en', 'fi', 'et', 'sv'];
const kTexts = Object.fromEntries(kLanguages.map((code) =>
  [code, JSON.parse(fs.readFileSync(path.join(root, 'internal/i18n/locales', code + '.json'), 'utf8'))]));

// The text of a key in a language with the given placeholders filled, as the page shows it.
export function text_in(code, key, vars = {}) {
  const texts = kTexts[code];
  const text = Object.hasOwn(texts, key) ? texts[key] : key;
  return text.replace(/\{(\w+)\}/g, (whole, word) => (Object.hasOwn(vars, word) ? String(vars[word]) : whole));
}

// The English text of a key with the given placeholders filled.
export function en(key, vars = {}) {
  return text_in('en', key, vars);
}

// Starts a program and a page on it; both end with the test, the page first.
export async function open_ui(t, page_opts = {}) {
  const program = await programFor(t);
  const ui = await pageFor(t, program, page_opts);
  return { program, ui, page: ui.page };
}

// Every state answer, of "/api/state" and of the actions, passes through patch(state) on
// its way to the page; the requests to the paths of `stubs` ({path: json}) are answered
// from there instead.
export async function patch_state(page, patch, stubs = {}) {
  await page.route((u) => u.pathname.startsWith('/api/'), async (route) => {
    const at = new URL(route.request().url()).pathname;
    if (Object.hasOwn(stubs, at)) {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(stubs[at]) });
    }
    try {
      const res = await route.fetch();
      if (!/json/.test(res.headers()['content-type'] || '')) return await route.fulfill({ response: res });
      const answer = await res.json();
      if (answer && typeof answer === 'object' && 'role' in answer && answer.version) patch(answer);
      await route.fulfill({ response: res, body: JSON.stringify(answer) });
    } catch {
      // A request still under way when the page closes (the wizard's network search) has
      // nobody to answer; any other failure reaches the page as a failed request, which
      // the test counts.
      await route.abort().catch(() => {});
    }
  });
}

// Console lines that an expected failed request leaves behind are not problems.
export function drop_expected(problems, pattern) {
  for (let i = problems.length - 1; i >= 0; i--) if (pattern.test(problems[i])) problems.splice(i, 1);
}

// A port no one listens on now, for a program's P2P side: sharing would otherwise take
// the same fixed port in every program of the namespace. It lies below the range the
// kernel hands to outgoing connections, so none of those can take it before the program
// listens on it; each test file has a network namespace of its own.
export async function free_port() {
  let first = 32768;
  try {
    first = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || first;
  } catch {}
  const low = Math.min(10000, Math.floor(first / 2));
  for (;;) {
    const port = low + Math.floor(Math.random() * (first - low));
    if ((await bindable_tcp(port)) && (await bindable_udp(port))) return port;
  }
}

function bindable_tcp(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen({ port, host: '::', ipv6Only: false }, () => server.close(() => resolve(true)));
  });
}

function bindable_udp(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket({ type: 'udp6', ipv6Only: false });
    socket.once('error', () => { socket.close(); resolve(false); });
    socket.bind(port, '::', () => socket.close(() => resolve(true)));
  });
}

async function ok(program, route, body) {
  const r = await program.api(route, body);
  if (r.status !== 200) throw new Error(`${route}: ${r.status} ${r.text}`);
  return r.json;
}

// Pairs `remote` with `home` (the home named `home_name` on the remote), shares each
// {name, path, perm} folder of `folders` and grants it to the remote; the remote's status
// of the home is refreshed. Gives the home's id on the remote and the share ids by name.
export async function pair_with_shares(home, remote, folders, home_name) {
  await ok(home, '/api/settings', { deviceName: 'Study', role: 'host', setupDone: true });
  await ok(remote, '/api/settings', { deviceName: 'Laptop', role: 'remote', setupDone: true });
  if ((await ok(home, '/api/host/start', {})).running !== true) throw new Error('the home did not start sharing');
  const link = (await ok(home, '/api/pairing/start', {})).pairUri;
  await ok(remote, '/api/pair/incoming', { link });
  const home_id = (await ok(remote, '/api/pair/confirm', { link, name: home_name })).justPaired.id;
  const remote_id = (await ok(home, '/api/state')).devices[0].id;
  const ids = {};
  for (const { name, path: dir, perm } of folders) {
    const shares = (await ok(home, '/api/shares/add', { path: dir, name })).shares;
    ids[name] = shares.find((s) => s.name === name).id;
    await ok(home, '/api/grants', { peer: remote_id, share: ids[name], perm });
  }
  await ok(remote, '/api/homes/refresh', { id: home_id });
  return { home_id, ids };
}

// The browse route of a folder of a share.
export function browse_href(home_id, share_id, ...segs) {
  return `#browse/${encodeURIComponent(home_id)}/${encodeURIComponent(share_id)}/` + segs.map(encodeURIComponent).join('/');
}
