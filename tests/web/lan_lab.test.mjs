// The home's network page in headless Chromium against the program inside a home-network
// lab of tests/lan: the program and its Chromium in the scanner's namespace, a scan from
// the button that finds the lab's installations and devices (one whose UPnP names are
// markup), and a found Home Assistant device shared through the add-device dialog with
// its grant to the paired installation, which also makes the lab the home network.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { endWith, programFor, pageFor } from './lib/program.mjs';
import { home_lab } from './lib/lan.mjs';
import { en } from './lib/session.mjs';

const kNet = '10.81.0';
const at = (last) => `${kNet}.${last}`;
// Ed25519 peer ids nobody runs: the installation paired with the home, and one open for pairing.
const kPairedId = '12D3KooWLqSYHNceMNgnNyjrSsU9WScp8ykXRiy7ToRGmamJ5dUU';
const kOtherId = '12D3KooWFSk1NWQo3JKhEhBeFsuwU9CSXcqizr1WXXqqZwhr3Y93';
const kEvil = '<img src=x onerror="window.__pwned=1">';

// Answers of the lab's fake web servers (tests/lan/fakes.py).
const answer = (type, body) => ({ status: 200, headers: [['Content-Type', type]], body });
const html = (title) => answer('text/html; charset=utf-8', `<!DOCTYPE html><html><head><title>${title}</title></head><body></body></html>`);
const json = (value) => answer('application/json', JSON.stringify(value));
const xml_text = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// A UPnP renderer whose description holds markup in every name.
function renderer(ip) {
  const description = '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>' +
    '<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>' +
    `<friendlyName>${xml_text(kEvil)}</friendlyName><manufacturer>${xml_text('<i>Lab</i> Audio')}</manufacturer>` +
    `<modelName>${xml_text('"><svg onload=window.__pwned=2>')}</modelName><UDN>uuid:lab-renderer</UDN></device></root>`;
  return {
    http: [{ port: 49152, tls: false, routes: { '/description.xml': answer('text/xml', description) } }],
    ssdp: { st: 'urn:schemas-upnp-org:device:MediaRenderer:1', server: 'Linux/5.10 UPnP/1.0 LabRenderer/2.1',
      location: `http://${ip}:49152/description.xml`, usn: 'uuid:lab-renderer' },
  };
}

function installation(id, name, pairing) {
  const props = { v: '1', id, role: 'host', name };
  if (pairing) props.pair = '1';
  return { mdns: [{ type: '_fernhold._udp.local.', name: `Fernhold-${id.slice(-8)}`, port: 4001, props,
    server: `fh-${id.slice(-8).toLowerCase()}.local.` }] };
}

// A /28 with a gateway that routes nowhere; a Shelly plug, a Home Assistant server (its
// page on 8123, an API on 80) and the renderer, each with a MAC of its own; two
// installations, each with its own mDNS responder.
const kLayout = {
  net: kNet, prefix: 28, scanner_ip: at(2), gateway_ip: at(1), gateway_host: 0,
  hosts: [
    { name: 'gateway', mac: '02:00:00:00:03:01', devices: [{ ip: at(1), fakes: { http: [{ port: 80, tls: false, routes: { '/': html('Router') } }] } }] },
    { name: 'devices', devices: [
      { ip: at(5), mac: '02:00:00:00:03:05', fakes: { http: [{ port: 80, tls: false, routes: {
        '/shelly': json({ type: 'SHSW-1', mac: '020000000305', auth: false }),
        '/settings': json({ name: 'Hall lamp' }),
      } }] } },
      { ip: at(6), mac: '02:00:00:00:03:06', fakes: { http: [
        { port: 80, tls: false, routes: {}, default: json({ message: 'API running.' }) },
        { port: 8123, tls: false, routes: {}, default: html('Home Assistant') },
      ] } },
      { ip: at(7), mac: '02:00:00:00:03:07', fakes: renderer(at(7)) },
    ] },
    { name: 'paired', mac: '02:00:00:00:03:08', devices: [{ ip: at(8), fakes: installation(kPairedId, 'Study laptop', false) }] },
    { name: 'pairing', mac: '02:00:00:00:03:09', devices: [{ ip: at(9), fakes: installation(kOtherId, 'Kitchen <b>pad</b>', true) }] },
  ],
};

async function ok(program, route, body) {
  const r = await program.api(route, body);
  assert.equal(r.status, 200, `${route}: ${r.text}`);
  return r.json;
}

const read_json = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

test('a scan of the lab from the button lists its installations and devices; a found Home Assistant becomes a share with its grant', async (t) => {
  const lab = await home_lab(t, kLayout);
  if (!lab) return;
  // A home that paired with the first installation.
  const temp = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-lanlab-'));
  endWith(t, () => fs.rmSync(temp, { recursive: true, force: true }));
  const data = path.join(temp, 'data');
  fs.mkdirSync(data, { mode: 0o700 });
  fs.writeFileSync(path.join(data, 'paired_peers.json'),
    JSON.stringify([{ id: kPairedId, name: 'Study laptop', added: 1700000000000, last_seen: 1700000000000 }]), { mode: 0o600 });
  // No public DHT peers: the lab's gateway routes nowhere.
  const home = await programFor(t, { dataDir: data, netns: lab.scanner, env: { KBW_TEST_BOOTSTRAP: '' } });
  await ok(home, '/api/settings', { role: 'host', setupDone: true, deviceName: 'Study' });
  const ui = await pageFor(t, home);
  const { page } = ui;
  await page.locator('#shell .hero').waitFor();
  await page.evaluate(() => { location.hash = '#lan'; });

  const main = page.locator('#main');
  const started = Date.now();
  await main.locator('.intro-row [data-act="lanScan"]').click();
  await main.locator('.intro-row [data-act="lanScan"][disabled]').filter({ hasText: en('lan.searching') }).waitFor();
  // A scan takes at most 45 s.
  await main.locator('.intro-row [data-act="lanScan"]:not([disabled])').filter({ hasText: en('lan.again') }).waitFor();
  const scan_log = (await ok(home, '/api/state')).log.filter((e) => e.key === 'ev.lanscan').map((e) => e.text);
  t.diagnostic(`scan in the page: ${((Date.now() - started) / 1000).toFixed(1)} s; ${scan_log.join('; ')}`);
  assert.equal(scan_log.length, 1);

  // The installations: the paired one with its badge, the other with the invite button.
  const lists = main.locator('.card.dev-list');
  const installs = lists.nth(0).locator('.lan-row');
  assert.equal(await installs.count(), 2);
  const paired = installs.filter({ hasText: at(8) });
  assert.equal(await paired.locator('bdi').textContent(), 'Study laptop');
  assert.equal(await paired.locator('.dev-info .muted').textContent(), `Kitebarrow · ${en('lan.paired')} · ${at(8)}`);
  assert.equal(await paired.locator('.lan-acts').textContent(), en('lan.paired'));
  const pairing = installs.filter({ hasText: at(9) });
  assert.equal(await pairing.locator('bdi').textContent(), 'Kitchen <b>pad</b>');
  assert.equal(await pairing.locator('.dev-info .muted').textContent(), `Kitebarrow · ${en('lan.notPaired')} · ${at(9)}`);
  assert.equal(await pairing.locator('.lan-acts [data-act="pairStart"]').textContent(), en('lan.invite'));

  // The other devices, each with the icon of its kind and its found texts shown as text.
  const others = lists.nth(1).locator('.lan-row');
  const row = (last) => others.filter({ has: page.locator('.dev-info .muted', { hasText: new RegExp(`· ${at(last).replace(/\./g, '\\.')}( ·|$)`) }) });
  const icon_is = async (r, kind) => assert.equal(await r.locator('svg.ic').first().evaluate((e) => e.outerHTML),
    await page.evaluate(async (k) => {
      const { ic } = await import('/ui/display.js');
      const { lanIcon } = await import('/ui/lan.js');
      const box = document.createElement('div');
      box.innerHTML = ic(lanIcon(k), 22);
      return box.firstChild.outerHTML;
    }, kind), `the icon of ${kind}`);
  const plug = row(5);
  assert.equal(await plug.count(), 1);
  const sub = async (r) => await r.locator('.dev-info .muted').textContent();
  assert.equal(await plug.locator('bdi').textContent(), 'Hall lamp');
  assert.equal(await sub(plug), ['Shelly', en('lan.kind.iot'), 'Shelly 1', at(5), '02:00:00:00:03:05'].join(' · '));
  await icon_is(plug, 'iot');
  const ha = row(6);
  assert.equal(await ha.locator('bdi').textContent(), at(6));
  assert.equal(await sub(ha), ['Home Assistant', en('lan.kind.server'), at(6), '02:00:00:00:03:06'].join(' · '));
  await icon_is(ha, 'server');
  const evil = row(7);
  assert.equal(await evil.locator('bdi').textContent(), kEvil);
  assert.equal(await sub(evil), [en('lan.kind.tv'), '<i>Lab</i> Audio · "><svg onload=window.__pwned=2>', at(7), '02:00:00:00:03:07'].join(' · '));
  await icon_is(evil, 'tv');
  assert.equal(await lists.nth(1).locator('bdi *, .dev-info .muted *').count(), 0);
  assert.equal(await page.locator('#main img, #main script').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The router and this computer, which cannot be shared.
  assert.equal(await sub(row(1)), [en('lan.role.router'), at(1), '02:00:00:00:03:01'].join(' · '));
  assert.equal(await sub(row(2)), [en('lan.role.self'), at(2)].join(' · '));
  assert.equal(await row(2).locator('.lan-acts').textContent(), en('lan.notShareable'));
  assert.equal(await others.count(), 5);

  // The Home Assistant device's dialog: named after its brand (its name is its address),
  // its page on 8123, the driver "ha", both found ports, and read access for the paired one.
  await ha.locator('[data-act="addDev"]').click();
  const dlg = page.locator('#modal [role="dialog"]').filter({ hasText: en('dev.addTitle') });
  await dlg.waitFor();
  assert.equal(await dlg.locator('#shareName').inputValue(), 'Home Assistant');
  assert.equal(await dlg.locator('.dev-addr').textContent(), at(6));
  assert.equal(await dlg.locator('.dev-type.on').getAttribute('data-type'), 'web');
  assert.equal(await dlg.locator('[data-act="mWeb"]').inputValue(), '8123');
  assert.equal(await dlg.locator('[data-act="mTls"]').isChecked(), false);
  assert.equal(await dlg.locator('[data-act="mPorts"]').inputValue(), '80, 8123');
  assert.equal(await dlg.locator('[data-act="mCtl"]').inputValue(), 'ha');
  assert.equal(await dlg.locator('.perm-row [role="radio"][aria-checked="true"]').textContent(), en('perm.rShort'));

  // Saving makes the share in shares.json and grants it to the paired installation.
  await dlg.locator('[data-act="devCreate"]').click();
  await page.locator('#toasts .toast').filter({ hasText: en('share.added') }).waitFor();
  assert.equal(await dlg.count(), 0);
  const made = read_json(path.join(data, 'shares.json')).shares.filter((s) => s.kind === 'device');
  assert.equal(made.length, 1);
  assert.deepEqual({ name: made[0].name, addr: made[0].addr, subtype: made[0].subtype, web: made[0].web, ports: made[0].ports, ctl: made[0].ctl },
    { name: 'Home Assistant', addr: at(6), subtype: 'web', web: 8123, ports: [80, 8123], ctl: 'ha' });
  // The add made the lab the home network and recorded where the device answers.
  assert.deepEqual(read_json(path.join(data, 'home_net.json')), {
    net: { nets: [`${kNet}.0/28`], gw: at(1), gwmac: '02:00:00:00:03:01' },
    devices: { [made[0].id]: { mac: '02:00:00:00:03:06', ip: at(6) } },
  });
  const st = await ok(home, '/api/state');
  assert.deepEqual(st.devices.map((d) => [d.id, d.grants]), [[kPairedId, { [made[0].id]: 'r' }]]);
  assert.deepEqual(st.shares.filter((s) => s.kind === 'device').map((s) => s.id), [made[0].id]);

  // Its row now shows it as added.
  await ha.locator('.badge').filter({ hasText: en('lan.added') }).waitFor();
  assert.equal(await ha.locator('[data-act="shareRemove"]').textContent(), en('lan.unshare'));
});
