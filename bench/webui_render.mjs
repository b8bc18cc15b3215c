// Rendering cost of the web interface with a full home: 50 paired devices and 500 messages
// (one thread of 200, the rest over the other devices), against an empty home as the
// baseline, on the devices and messages screens; and the size of the state answer.
//
//   node bench/webui_render.mjs [PROGRAM]     (PROGRAM defaults to $KB_PROGRAM)
//
// Run it from the checkout inside a network namespace with loopback up, with the release
// program. Each figure is the median over 20 rounds of 10 renders, in ms per render:
//   empty  render(true) with the region caches emptied, on the empty home
//   first  the same on the full home
//   poll   render(false) on the full home, the state unchanged
// A line per screen, then the sums over both screens:
//   render: empty=<ms> first=<ms> poll=<ms> first_ratio=<r> poll_ratio=<r> state_bytes=<n>
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const kScreens = ['devices', 'messages'];
const kRounds = 20;
const kRendersPerRound = 10;
const kDevices = 50;
const kMessages = 500;
const kLongThread = 200;

const program = process.argv[2] || process.env.KB_PROGRAM;
if (!program || !fs.existsSync(program)) {
  console.error('usage: node bench/webui_render.mjs PROGRAM (or KB_PROGRAM): the release build of app/kitebarrow');
  process.exit(2);
}

// A seeded generator, so that every run measures the same data.
function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let x = s;
    x = Math.imul(x ^ (x >>> 15), x | 1);
    x ^= x + Math.imul(x ^ (x >>> 7), x | 61);
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
}

const kBase58 = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
function base58(bytes) {
  let n = BigInt('0x' + Buffer.from(bytes).toString('hex'));
  let out = '';
  while (n > 0n) {
    out = kBase58[Number(n % 58n)] + out;
    n /= 58n;
  }
  for (const b of bytes) {
    if (b !== 0) break;
    out = '1' + out;
  }
  return out;
}

// The peer id of a new Ed25519 key: the identity multihash of its protobuf public key.
function new_peer_id() {
  const { publicKey } = crypto.generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const proto = Buffer.concat([Buffer.from([0x08, 0x01, 0x12, 0x20]), raw]);
  return base58(Buffer.concat([Buffer.from([0x00, proto.length]), proto]));
}

const kWords = ['photos', 'the', 'folder', 'tomorrow', 'backup', 'is', 'ready', 'please', 'send', 'holiday', 'done',
  'thanks', 'copied', 'where', 'did', 'you', 'put', 'invoice', 'garden', 'music', 'ok', 'later', 'see', 'new'];

function text_of(rand) {
  const want = 20 + Math.floor(rand() * 181);
  let s = '';
  while (s.length < want) s += (s ? ' ' : '') + kWords[Math.floor(rand() * kWords.length)];
  return s.slice(0, want).trimEnd().padEnd(want, '.');
}

// A home's data folder: its settings, and with `full` the paired devices and messages
// in the files the program keeps them in.
function write_data(dir, full) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify({
    role: 'host', lang: 'en', deviceName: 'Bench home', setupDone: true, firewallAsked: true,
  }, null, 2));
  if (!full) return;
  const rand = seeded(20);
  const now = Date.now();
  const devices = [];
  for (let i = 0; i < kDevices; i++) {
    devices.push({ id: new_peer_id(), name: `Device ${i + 1}`, added: now - 86400000 * (i + 1),
      last_seen: now - 60000 * i, grants: {} });
  }
  fs.writeFileSync(path.join(dir, 'paired_peers.json'), JSON.stringify(devices, null, 2));
  // The long thread is the newest, so that the messages screen opens it.
  const msgs = [];
  const others = kMessages - kLongThread;
  for (let i = 0; i < kMessages; i++) {
    const long = i >= others;
    const d = long ? devices[0] : devices[1 + (i % (kDevices - 1))];
    const dir_ = rand() < 0.5 ? 'in' : 'out';
    const m = { id: crypto.randomBytes(6).toString('hex'), peer: d.id, name: d.name, dir: dir_, text: text_of(rand),
      time: now - (kMessages - i) * 60000, read: true };
    if (dir_ === 'out') m.state = 'sent';
    msgs.push(m);
  }
  fs.writeFileSync(path.join(dir, 'messages.json'), JSON.stringify(msgs, null, 1));
}

// Starts the program on `dir` and resolves with its address and token once ui.json is there.
async function start(dir) {
  const proc = spawn(program, ['--data', dir, '--ui-port', '0', '--port', '0', '--no-browser', '--no-tray',
    '--register=false'], { env: { PATH: '/usr/bin:/bin', LANG: 'C', HOME: dir }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (s) => { stderr += s; });
  const file = path.join(dir, 'ui.json');
  const info = await new Promise((resolve, reject) => {
    const watcher = fs.watch(dir);
    const check = () => {
      try {
        const j = JSON.parse(fs.readFileSync(file, 'utf8'));
        if (j.port > 0 && j.token) {
          watcher.close();
          resolve(j);
        }
      } catch {
        // not written yet
      }
    };
    watcher.on('change', check);
    proc.once('exit', (code) => { watcher.close(); reject(new Error(`the program ended (${code}):\n${stderr}`)); });
    check();
  });
  return { proc, url: `http://127.0.0.1:${info.port}`, token: info.token };
}

async function stop(p) {
  if (p.proc.exitCode !== null) return;
  p.proc.kill('SIGTERM');
  await once(p.proc, 'exit');
}

// In the page: median ms per render over the rounds, on one screen, with the caches
// emptied and forced, or as a poll renders.
function time_renders([screen, forced, rounds, per_round]) {
  history.replaceState(null, '', '#' + screen);
  clearRegions();
  render(true);
  const root_el = document.getElementById('root');
  const times = [];
  for (let r = 0; r < rounds; r++) {
    const start = performance.now();
    for (let i = 0; i < per_round; i++) {
      if (forced) clearRegions();
      render(forced);
      void root_el.offsetHeight;  // the layout belongs to the render
    }
    times.push((performance.now() - start) / per_round);
  }
  times.sort((a, b) => a - b);
  return (times[Math.floor(rounds / 2) - 1] + times[Math.floor(rounds / 2)]) / 2;
}

async function measure(browser, p) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(`${p.url}/?t=${encodeURIComponent(p.token)}#share`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('shell') !== null);
  const out = {};
  for (const screen of kScreens) {
    out[screen] = {
      first: await page.evaluate(time_renders, [screen, true, kRounds, kRendersPerRound]),
      poll: await page.evaluate(time_renders, [screen, false, kRounds, kRendersPerRound]),
    };
  }
  const res = await fetch(p.url + '/api/state', { headers: { 'X-Kitebarrow-Token': p.token } });
  out.state_bytes = (await res.arrayBuffer()).byteLength;
  await context.close();
  return out;
}

const fmt = (x) => x.toFixed(3);
const ratio = (a, b) => (b > 0 ? a / b : 0).toFixed(2);

// The machine's load averages first, as every benchmark prints them (bench/support.hpp).
function print_load() {
  let fields = [];
  try {
    fields = fs.readFileSync('/proc/loadavg', 'utf8').trim().split(/\s+/).slice(0, 3);
  } catch {
    // Reported as unknown below.
  }
  console.log(`load: ${fields.length === 3 ? fields.join(' ') : 'unknown'}`);
}

print_load();
const temp = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-bench-web-'));
const running = [];
let browser;
try {
  const require = createRequire(path.join(root, 'tests/web/package.json'));
  const { chromium } = require('playwright-core');
  browser = await chromium.launch({
    executablePath: process.env.KB_CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--no-first-run',
      '--disable-sync', '--disable-extensions', '--no-pings'],
  });
  const results = {};
  for (const kind of ['empty', 'full']) {
    const dir = path.join(temp, kind);
    write_data(dir, kind === 'full');
    const p = await start(dir);
    running.push(p);
    results[kind] = await measure(browser, p);
    await stop(p);
  }
  const sum = { empty: 0, first: 0, poll: 0 };
  for (const screen of kScreens) {
    const e = results.empty[screen].first;
    const f = results.full[screen].first;
    const q = results.full[screen].poll;
    sum.empty += e;
    sum.first += f;
    sum.poll += q;
    console.log(`render ${screen}: empty=${fmt(e)} first=${fmt(f)} poll=${fmt(q)} first_ratio=${ratio(f, e)} ` +
      `poll_ratio=${ratio(q, e)}`);
  }
  console.log(`render: empty=${fmt(sum.empty)} first=${fmt(sum.first)} poll=${fmt(sum.poll)} ` +
    `first_ratio=${ratio(sum.first, sum.empty)} poll_ratio=${ratio(sum.poll, sum.empty)} ` +
    `state_bytes=${results.full.state_bytes}`);
} finally {
  await browser?.close();
  for (const p of running) await stop(p);
  fs.rmSync(temp, { recursive: true, force: true });
}
