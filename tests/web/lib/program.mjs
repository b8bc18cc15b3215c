// Starts the built program and opens its web interface in headless Chromium, for the
// browser tests of tests/web (run by `node --test tests/web/`).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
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

// Starts the built program (build/app/kitebarrow under root, or KB_PROGRAM if set) with
// a new temporary data folder (or the given one), "--ui-port 0 --no-browser" plus args,
// and waits for ui.json in the data folder for the port and the token.
export async function startProgram({ dataDir, args = [], env = {} } = {}) {
  const program = process.env.KB_PROGRAM || path.join(root, 'build/app/kitebarrow');
  if (!fs.existsSync(program)) throw new Error(`the program ${program} is not built`);
  const temp = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-web-'));
  const data = dataDir ?? path.join(temp, 'data');
  const home = path.join(temp, 'home');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.mkdirSync(home, { recursive: true });
  // The P2P port is the kernel's pick too, so that programs of parallel tests don't meet.
  const argv = ['--data', data, '--ui-port', '0', '--no-browser', '--no-tray', '--register=false', '--port', '0', ...args];
  const proc = spawn(program, argv, {
    env: { PATH: '/usr/bin:/bin', LANG: 'C', HOME: home, APPDATA: path.join(temp, 'appdata'), ...pass_through(), ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (s) => { stderr += s; });
  const exited = once(proc, 'exit');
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
  return {
    url,
    port: info.port,
    token: info.token,
    dataDir: data,
    proc,
    get stderr() { return stderr; },
    async api(route, body) {
      const init = { headers: { 'X-Kitebarrow-Token': info.token } };
      if (body !== undefined) {
        init.method = 'POST';
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      const res = await fetch(url + route, init);
      const text = await res.text();
      let json;
      try { json = JSON.parse(text); } catch { json = undefined; }
      return { status: res.status, headers: res.headers, text, json };
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
      remove_temp();
    },
  };
}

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

// Opens headless Chromium at program.url + path + "?t=TOKEN" (without the query when
// `query` is false) and waits for the load event. `problems` collects the page's errors,
// console errors and every request that leaves the UI's origin.
export async function openPage(program, { width = 1280, height = 800, colorScheme = 'light', path: at = '/', query = true } = {}) {
  if (!fs.existsSync(kChromium)) throw new Error(`${kChromium} is missing (apt install chromium)`);
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (e) {
    throw new Error(`playwright-core is missing (npm install in tests/web): ${e.message}`);
  }
  const browser = await chromium.launch({ executablePath: kChromium, headless: true, args: kChromiumArgs });
  const problems = [];
  let context, page;
  try {
    context = await browser.newContext({ viewport: { width, height }, colorScheme });
    page = await context.newPage();
    const origin = new URL(program.url).origin;
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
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
    await browser.close();
    throw e;
  }
  return {
    browser,
    context,
    page,
    problems,
    async close() {
      await browser.close();
      assertClean(problems);
    },
  };
}

// Throws, listing them, when there are any.
export function assertClean(problems) {
  if (problems.length > 0) throw new Error(`the page had ${problems.length} problem(s):\n  ${problems.join('\n  ')}`);
}
