// Starts the built program and opens its web interface in headless Chromium, for the
// browser tests of tests/web (run by `node --test tests/web/`). Tests use programFor and
// pageFor, which end what they opened with the test.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

const kChromium = process.env.KB_CHROMIUM || '/usr/bin/chromium';

// Reads ui.json once the program has written all of it; undefined until then.
function read_ui_info(file) {
  try {
    const info = JSON.parse(fs.readFileSync(file, 'utf8'));
    if (Number.isInteger(info.port) && info.port > 0 && typeof info.token === 'string' && info.token) return info;
  } catch {
    // not there yet, or half written
  }
  return undefined;
}

// Resolves with ui.json's contents once it appears in `dir`; rejects when the process
// ends first. Watches the folder instead of polling it.
function wait_ui_info(dir, proc, stderr_text) {
  const file = path.join(dir, 'ui.json');
  return new Promise((resolve, reject) => {
    const watcher = fs.watch(dir);
    const finish = (fn, value) => {
      watcher.close();
      proc.off('exit', on_exit);
      fn(value);
    };
    const check = () => {
      const info = read_ui_info(file);
      if (info) finish(resolve, info);
    };
    const on_exit = (code, signal) =>
      finish(reject, new Error(`the program ended (${signal ?? code}) before writing ui.json:\n${stderr_text()}`));
    watcher.on('change', check);
    watcher.on('error', (e) => finish(reject, e));
    proc.on('exit', on_exit);
    check();
  });
}

// Whether a TCP listener or a UDP socket (by `kind`) opens on host:port; a host whose
// address family this system lacks counts as free.
async function port_opens(kind, host, port) {
  const sock = kind === 'tcp' ? net.createServer() : dgram.createSocket(host.includes(':') ? 'udp6' : 'udp4');
  try {
    await new Promise((resolve, reject) => {
      sock.once('error', reject);
      if (kind === 'tcp') sock.listen({ host, port, exclusive: true }, resolve);
      else sock.bind({ address: host, port, exclusive: true }, resolve);
    });
    return kind === 'tcp' ? sock.address().port : true;
  } catch (e) {
    if (e.code === 'EAFNOSUPPORT' || e.code === 'EADDRNOTAVAIL') return true;
    return false;
  } finally {
    await new Promise((resolve) => sock.close(() => resolve()));
  }
}

// The program turns "--port 0" into its default port, so each program gets a port of its
// own: one the kernel picks for a TCP listener on 0.0.0.0 that is free on 127.0.0.1, for
// UDP (QUIC) and on IPv6 too, and that this process has not handed out before.
const handed_out = new Set();
async function free_p2p_port() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = await port_opens('tcp', '0.0.0.0', 0);
    if (!port || handed_out.has(port)) continue;
    const checks = [['tcp', '127.0.0.1'], ['udp', '0.0.0.0'], ['tcp', '::'], ['udp', '::']];
    let free = true;
    for (const [kind, host] of checks) free &&= await port_opens(kind, host, port) !== false;
    if (!free) continue;
    handed_out.add(port);
    return port;
  }
  throw new Error('found no free port for the P2P host');
}

// The built program: build/app/kitebarrow under root, or KB_PROGRAM if set.
export function programPath() {
  return process.env.KB_PROGRAM || path.join(root, 'build/app/kitebarrow');
}

// Starts the built program (build/app/kitebarrow under root, or KB_PROGRAM if set) with
// a new temporary data folder (or the given one), "--ui-port 0 --no-browser", a free P2P
// port (p2pPort of the result) plus args, and waits for ui.json in the data folder for the port and the token.
// With `netns` (a handle of split_lan, lan.mjs) the program runs in that namespace, and api() reaches it there.
// It has no DHT bootstrap peers unless `env` gives a KBW_TEST_BOOTSTRAP of its own.
export async function startProgram({ dataDir, args = [], env = {}, netns } = {}) {
  const program = programPath();
  if (!fs.existsSync(program)) throw new Error(`the program ${program} is not built`);
  const temp = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-web-'));
  const data = dataDir ?? path.join(temp, 'data');
  const home = path.join(temp, 'home');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.mkdirSync(home, { recursive: true });
  const p2p_port = await free_p2p_port();
  const argv = ['--data', data, '--ui-port', '0', '--no-browser', '--no-tray', '--register=false', '--port', String(p2p_port), ...args];
  const [exe, exe_args] = netns ? ['/usr/bin/nsenter', [`--net=${netns.path}`, '--', program, ...argv]] : [program, argv];
  const proc = spawn(exe, exe_args, {
    env: { PATH: '/usr/bin:/bin', LANG: 'C', HOME: home, APPDATA: path.join(temp, 'appdata'), KBW_TEST_BOOTSTRAP: '', ...pass_through(), ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (s) => { stderr += s; });
  const exited = once(proc, 'exit');
  let stopping;
  const remove_temp = () => fs.rmSync(temp, { recursive: true, force: true });

  let info;
  try {
    info = await wait_ui_info(data, proc, () => stderr);
  } catch (e) {
    proc.kill('SIGKILL');
    await exited;
    remove_temp();
    throw e;
  }
  const url = `http://127.0.0.1:${info.port}`;
  const fetch_text = netns ? (u, init) => netns.fetch(u, init) : async (u, init) => {
    const res = await fetch(u, init);
    return { status: res.status, headers: res.headers, text: await res.text() };
  };
  return {
    url,
    port: info.port,
    p2pPort: p2p_port,
    token: info.token,
    dataDir: data,
    proc,
    netns,
    get stderr() { return stderr; },
    async api(route, body) {
      const init = { headers: { 'X-Kitebarrow-Token': info.token } };
      if (body !== undefined) {
        init.method = 'POST';
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      const { status, headers, text } = await fetch_text(url + route, init);
      let json;
      try { json = JSON.parse(text); } catch { json = undefined; }
      return { status, headers, text, json };
    },
    // Ends the program (SIGTERM) and fails when it did not end cleanly: a non-zero exit
    // status, a signal, or a sanitizer's report in its stderr (a leak at exit, too).
    stop() {
      stopping ??= (async () => {
        if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
        const [code, signal] = await exited;
        remove_temp();
        const report = kSanitizerReport.test(stderr);
        if (code !== 0 || signal !== null || report) {
          const how = signal !== null ? `by ${signal}` : `with status ${code}`;
          throw new Error(`the program ended ${how}${report ? ' with a sanitizer report' : ''}:\n${stderr}`);
        }
      })();
      return stopping;
    },
  };
}

// The first line of a report of AddressSanitizer, LeakSanitizer, UBSan or TSan.
const kSanitizerReport = /^(==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|SUMMARY: \w+Sanitizer|.*: runtime error: )/m;

// The sanitizers' settings reach the program; nothing else of this environment does.
function pass_through() {
  const out = {};
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'ASAN_SYMBOLIZER_PATH', 'LSAN_OPTIONS']) {
    if (process.env[k] !== undefined) out[k] = process.env[k];
  }
  return out;
}

// Chromium without its own traffic: no updates, sync, metrics or first-run pages.
const kChromiumArgs = [
  '--no-sandbox',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-default-apps',
  '--disable-domain-reliability',
  '--disable-sync',
  '--disable-breakpad',
  '--disable-extensions',
  '--metrics-recording-only',
  '--no-first-run',
  '--no-default-browser-check',
  '--no-pings',
  '--password-store=basic',
  '--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,AutofillServerCommunication',
];

// One Chromium for the whole test file (each file is a process of its own), launched on
// first use and closed after the file's last test; every page gets a new context. A
// program in a second namespace gets a Chromium of its own in there, which its
// namespace's handle closes.
let browser_started;
function launch_browser(netns) {
  return (async () => {
    if (!fs.existsSync(kChromium)) throw new Error(`${kChromium} is missing (apt install chromium)`);
    let chromium;
    try {
      ({ chromium } = await import('playwright-core'));
    } catch (e) {
      throw new Error(`playwright-core is missing (npm install in tests/web): ${e.message}`);
    }
    if (!netns) return chromium.launch({ executablePath: kChromium, headless: true, args: kChromiumArgs });
    return chromium.launch({
      executablePath: path.join(root, 'tests/web/lib/chromium-netns'),
      env: { ...process.env, KB_NETNS: netns.path, KB_CHROMIUM_IN_NETNS: kChromium },
      headless: true,
      args: kChromiumArgs,
    });
  })();
}
function shared_browser(netns) {
  if (netns) return (netns.browser ??= launch_browser(netns));
  return (browser_started ??= launch_browser());
}
after(async () => {
  if (browser_started) await (await browser_started.catch(() => undefined))?.close();
});

// Starts the browser of the test's namespace (or of `netns`) and opens and closes a first
// page in it, without waiting: a test calls it before it starts and pairs its programs,
// so that the browser's slow first start runs meanwhile. A failure shows at the first
// page opened.
export function warmBrowser(netns) {
  shared_browser(netns).then(async (browser) => {
    const context = await browser.newContext();
    await context.newPage();
    await context.close();
  }).catch(() => {});
}

const kPageHangGuard = 120_000;

// Opens program.url + path + "?t=TOKEN" (without the query when `query` is false) in a
// new context of the shared browser and waits for the load event. `problems` collects
// the page's errors, console errors and every request that leaves the UI's origin.
// close() closes the context and then fails when there were problems.
export async function openPage(program, { width = 1280, height = 800, colorScheme = 'light', path: at = '/', query = true } = {}) {
  const browser = await shared_browser(program.netns);
  const problems = [];
  // Console errors a test expects whenever they come (see allow below).
  const allowed = [];
  // The pages ask for reduced motion, as a user may: an endless box-shadow animation (the
  // sharing home's and the network search's pulse) otherwise has the browser paint a frame
  // 60 times a second for as long as the page shows it, in software, about a quarter of the
  // processor time of these tests. No test looks at the motion itself.
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, reducedMotion: 'reduce' });
  // Waits on the page are bounded only to end a test that hangs: the tests run beside
  // others, and a busy machine can hold a page's reaction up for many seconds.
  context.setDefaultTimeout(kPageHangGuard);
  // The page's test hook (window.__kb, see web/ui/core.js) exists only where asked for.
  await context.addInitScript(() => { window.__kb = {}; });
  let page;
  try {
    page = await context.newPage();
    const origin = new URL(program.url).origin;
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      // A failed request's line names no request: its path (not its query, which may hold
      // the token) tells which one it was.
      const at = m.location()?.url;
      let path = '';
      try { path = at ? ` (at ${new URL(at).pathname})` : ''; } catch { path = ''; }
      const line = `console error: ${m.text()}${path}`;
      if (!allowed.some((a) => a.test(line))) problems.push(line);
    });
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.protocol === 'data:' || u.protocol === 'blob:') return;
      if (u.origin !== origin) problems.push(`request off the UI origin: ${r.url()}`);
    });
    let address = program.url + at;
    if (query) address += (at.includes('?') ? '&' : '?') + 't=' + encodeURIComponent(program.token);
    await page.goto(address, { waitUntil: 'load' });
  } catch (e) {
    await context.close();
    throw e;
  }
  return {
    browser,
    context,
    page,
    problems,
    // Console errors matching `pattern` are not problems, whenever the browser reports
    // them: for a request the page may or may not make, as a race decides.
    allow(pattern) {
      allowed.push(pattern);
    },
    async close() {
      await context.close();
      assertClean(problems);
    },
  };
}

// What a test opens through these two ends with the test, in the reverse order of
// opening, so that its pages close before its program stops. Every closing runs even
// when an earlier one fails; the first failure is the test's.
const openings = new WeakMap();
function close_with(t, close) {
  let stack = openings.get(t);
  if (!stack) {
    stack = [];
    openings.set(t, stack);
    t.after(async () => {
      let first;
      while (stack.length > 0) {
        try {
          await stack.pop()();
        } catch (e) {
          first ??= e;
        }
      }
      if (first) throw first;
    });
  }
  stack.push(close);
}

// A prerequisite the test cannot have here: under CI the test fails with the reason,
// elsewhere it is skipped with it.
export function skip_or_fail(t, why) {
  if (process.env.CI === 'true') throw new Error(why);
  t.skip(why);
}

// Runs close() when test `t` ends, before what was ended with it earlier.
export function endWith(t, close) {
  close_with(t, close);
}

// startProgram(options) whose program stops when test `t` ends.
export async function programFor(t, options) {
  const program = await startProgram(options);
  close_with(t, () => program.stop());
  return program;
}

// openPage(program, options) whose page closes when test `t` ends, before its program.
export async function pageFor(t, program, options) {
  const opened = await openPage(program, options);
  close_with(t, () => opened.close());
  return opened;
}

// Throws, listing them, when there are any.
export function assertClean(problems) {
  if (problems.length > 0) throw new Error(`the page had ${problems.length} problem(s):\n  ${problems.join('\n  ')}`);
}
