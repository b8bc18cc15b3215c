// Programs of a test that must find each other on a LAN get one of their own: a veth pair
// with a private address, made in the test file's network namespace and removed with the
// test. scripts/test gives every test file a namespace that holds nothing but loopback, so
// the pair is never beside a machine's real interfaces nor another file's programs.
import { execFileSync } from 'node:child_process';

const kIp = '/usr/sbin/ip';
const kLan = ['kb-lan0', 'kb-lan1'];

function links() {
  const out = execFileSync(kIp, ['-o', 'link', 'show'], { encoding: 'utf8' });
  return out.split('\n').filter(Boolean).map((l) => l.split(':')[1].trim().split('@')[0]);
}

// Makes the LAN for the test; false (the test skipped) when that cannot be done here,
// and under CI the test fails with the reason instead.
export function private_lan(t) {
  let missing;
  try {
    const others = links().filter((l) => l !== 'lo' && !kLan.includes(l));
    if (others.length > 0) {
      missing = `needs a network namespace of its own (found ${others.join(', ')}); run it through scripts/test`;
    } else if (!links().includes(kLan[0])) {
      execFileSync(kIp, ['link', 'add', kLan[0], 'type', 'veth', 'peer', 'name', kLan[1]], { stdio: 'pipe' });
      t.after(() => execFileSync(kIp, ['link', 'del', kLan[0]], { stdio: 'pipe' }));
      execFileSync(kIp, ['addr', 'add', '10.213.0.1/24', 'dev', kLan[0]], { stdio: 'pipe' });
      execFileSync(kIp, ['link', 'set', kLan[0], 'up'], { stdio: 'pipe' });
      execFileSync(kIp, ['link', 'set', kLan[1], 'up'], { stdio: 'pipe' });
    }
  } catch (e) {
    missing = `a veth pair could not be made: ${e.stderr || e.message}`;
  }
  if (!missing) return true;
  if (process.env.CI === 'true') throw new Error(missing);
  t.skip(missing);
  return false;
}
