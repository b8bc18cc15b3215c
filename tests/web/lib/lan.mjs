// Programs of a test that must find each other on a LAN get one of their own: a veth pair
// with a private address, made in the test file's network namespace and removed with the
// test. scripts/test gives every test file a namespace that holds nothing but loopback, so
// the pair is never beside a machine's real interfaces nor another file's programs.
// split_lan puts the pair's second end into a second namespace, for a program (and its
// Chromium) that runs apart from the test's own.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { endWith, programPath, skip_or_fail } from './program.mjs';

const kIp = '/usr/sbin/ip';
const kLan = ['kb-lan0', 'kb-lan1'];

function links() {
  const out = execFileSync(kIp, ['-o', 'link', 'show'], { encoding: 'utf8' });
  return out.split('\n').filter(Boolean).map((l) => l.split(':')[1].trim().split('@')[0]);
}

// Why this process is not in a network namespace of its own (one that holds nothing but
// loopback and this file's LAN), where a test may change the network; undefined when it is.
export function shared_netns() {
  const others = links().filter((l) => l !== 'lo' && !kLan.includes(l));
  if (others.length === 0) return undefined;
  return `needs a network namespace of its own (found ${others.join(', ')}); run it through scripts/test`;
}

// Makes the LAN for the test; false (the test skipped) when that cannot be done here,
// and under CI the test fails with the reason instead.
export function private_lan(t) {
  let missing;
  try {
    missing = shared_netns();
    if (!missing && !links().includes(kLan[0])) {
      execFileSync(kIp, ['link', 'add', kLan[0], 'type', 'veth', 'peer', 'name', kLan[1]], { stdio: 'pipe' });
      // Removed after the test's pages and programs have ended (the closings run last
      // first): Chromium aborts the requests it has open when the network changes.
      // Gone already when the second end's namespace ended first, which may also happen
      // between the look and the removal.
      endWith(t, () => {
        if (!links().includes(kLan[0])) return;
        try {
          execFileSync(kIp, ['link', 'del', kLan[0]], { stdio: 'pipe' });
        } catch (e) {
          if (links().includes(kLan[0])) throw e;
        }
      });
      // No duplicate address detection: its end, a second or two later, would be such a change.
      for (const l of kLan) no_dad(l);
      execFileSync(kIp, ['addr', 'add', '10.213.0.1/24', 'dev', kLan[0]], { stdio: 'pipe' });
      execFileSync(kIp, ['link', 'set', kLan[0], 'up'], { stdio: 'pipe' });
      execFileSync(kIp, ['link', 'set', kLan[1], 'up'], { stdio: 'pipe' });
    }
  } catch (e) {
    missing = `a veth pair could not be made: ${e.stderr || e.message}`;
  }
  if (!missing) return true;
  skip_or_fail(t, missing);
  return false;
}

const kNsenter = '/usr/bin/nsenter';

// Turns off IPv6 duplicate address detection on `link` of this process's namespace, or of
// the namespace at `ns_path`; a kernel without IPv6 has nothing to turn off.
function no_dad(link, ns_path) {
  const write = `[ ! -e /proc/sys/net/ipv6/conf/${link}/accept_dad ] || echo 0 > /proc/sys/net/ipv6/conf/${link}/accept_dad`;
  const cmd = ns_path ? [kNsenter, [`--net=${ns_path}`, '--', '/bin/sh', '-c', write]] : ['/bin/sh', ['-c', write]];
  execFileSync(cmd[0], cmd[1], { stdio: 'pipe' });
}
const kHere = path.dirname(fileURLToPath(import.meta.url));

// The LAN of private_lan with its second end (10.213.0.2) in a network namespace of its
// own, held open by an `unshare -n` child until the test ends. Programs started with the
// handle as `netns` and their pages run in there; the test reaches their API through a
// small fetching process inside (ns_fetch.mjs). Undefined when skipped (see private_lan).
export async function split_lan(t) {
  if (!private_lan(t)) return undefined;
  try {
    return await second_side(t);
  } catch (e) {
    skip_or_fail(t, `a second network namespace could not be made: ${e.stderr || e.message}`);
    return undefined;
  }
}

async function second_side(t) {
  const holder = spawn('/usr/bin/unshare', ['-n', '--', '/bin/sh', '-c', `${kIp} link set lo up && echo up && exec sleep infinity`],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: holder.stdout });
  const up = await Promise.race([once(lines, 'line').then(([l]) => l === 'up'), once(holder, 'exit').then(() => false)]);
  if (!up) {
    holder.kill('SIGKILL');
    throw new Error('`unshare -n` ended before its namespace came up');
  }
  const ns = netns_at(t, `/proc/${holder.pid}/ns/net`, async () => {
    holder.kill('SIGKILL');
    await once(holder, 'exit');
  });
  ns.addr = '10.213.0.2';
  const inside = (...args) => execFileSync(kNsenter, [`--net=${ns.path}`, '--', kIp, ...args], { stdio: 'pipe' });
  execFileSync(kIp, ['link', 'set', kLan[1], 'netns', String(holder.pid)], { stdio: 'pipe' });
  no_dad(kLan[1], ns.path);
  inside('addr', 'add', `${ns.addr}/24`, 'dev', kLan[1]);
  inside('link', 'set', kLan[1], 'up');
  return ns;
}

// A handle on the network namespace at `ns_path` for startProgram and openPage: programs
// started with it and their Chromium run in there, and fetch() reaches their API through
// a small fetching process inside (ns_fetch.mjs). When the test ends its Chromium and the
// fetcher end, then `release` (which lets the namespace go) runs.
function netns_at(t, ns_path, release) {
  const ns = { path: ns_path, browser: undefined };
  const fetcher = spawn(kNsenter, [`--net=${ns.path}`, '--', process.execPath, path.join(kHere, 'ns_fetch.mjs')],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  endWith(t, async () => {
    if (ns.browser) await (await ns.browser.catch(() => undefined))?.close();
    if (fetcher.exitCode === null && fetcher.signalCode === null) {
      fetcher.stdin.end();
      await once(fetcher, 'exit');
    }
    await release();
  });
  const waiting = new Map();
  let next_id = 0;
  readline.createInterface({ input: fetcher.stdout }).on('line', (l) => {
    const answer = JSON.parse(l);
    const { resolve, reject } = waiting.get(answer.id);
    waiting.delete(answer.id);
    if (answer.error !== undefined) reject(new Error(`fetch in the namespace: ${answer.error}`));
    else resolve(answer);
  });
  // fetch(url, init) inside: {status, headers (a Headers), text}.
  ns.fetch = (url, init) => new Promise((resolve, reject) => {
    const id = next_id++;
    waiting.set(id, { resolve: (a) => resolve({ status: a.status, headers: new Headers(a.headers), text: a.text }), reject });
    fetcher.stdin.write(JSON.stringify({ id, url, init }) + '\n');
  });
  return ns;
}

// The lab launcher of the build the program comes from (tests/lan/lab_serve.cpp), or
// KB_LAN_LAB if set.
function lab_launcher() {
  return process.env.KB_LAN_LAB || path.join(path.dirname(programPath()), '..', 'tests/lan/kb_lan_lab_serve');
}

// A home-network lab of tests/lan built after `layout` (see lab_serve.cpp) and held until
// the test ends: {scanner: a handle like split_lan's on the scanner's namespace, for the
// program and its Chromium; hosts: the namespace paths of the lab's hosts, in the layout's
// order}. Undefined when skipped (no launcher, or no lab can be built here); under CI the
// test fails with the reason instead.
export async function home_lab(t, layout) {
  const launcher = lab_launcher();
  let missing;
  let held;
  if (!fs.existsSync(launcher)) {
    missing = `the lab launcher ${launcher} is not built`;
  } else {
    const proc = spawn(launcher, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const exited = once(proc, 'exit');
    proc.stdin.write(JSON.stringify(layout) + '\n');
    const lines = readline.createInterface({ input: proc.stdout });
    const [line] = await Promise.race([once(lines, 'line'), exited.then(() => [undefined])]);
    const said = line === undefined ? { error: 'the lab launcher ended without a word' } : JSON.parse(line);
    if (said.error !== undefined) {
      proc.stdin.end();
      await exited;
      missing = `the lab cannot be built: ${said.error}`;
    } else {
      held = said;
      held.release = async () => {
        proc.stdin.end();
        const [code, signal] = await exited;
        if (code !== 0) throw new Error(`the lab launcher ended ${signal ?? code}`);
      };
    }
  }
  if (missing) {
    skip_or_fail(t, missing);
    return undefined;
  }
  return { scanner: netns_at(t, held.scanner, held.release), hosts: held.hosts };
}
