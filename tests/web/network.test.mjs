// The home's network page in headless Chromium against the real program: a scan from the
// button with its answer given in flight (found devices whose texts hold markup), the
// add-device dialog with its guesses, saving a device share with its grant, the home's own
// device links and the live view of a still camera on a fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { programFor, pageFor } from './lib/program.mjs';
import { private_lan } from './lib/lan.mjs';
import { drop_expected, en } from './lib/session.mjs';

async function ok(program, route, body) {
  const r = await program.api(route, body);
  assert.equal(r.status, 200, `${route}: ${r.text}`);
  return r.json;
}

// A home with sharing on, on a P2P port of its own; `lan` gives this namespace a private
// address (10.213.0.1/24), so device shares in 10.213.0.0/24 are allowed.
async function start_home(t, name = 'Study') {
  const home = await programFor(t);
  await ok(home, '/api/settings', { role: 'host', setupDone: true, deviceName: name });
  await ok(home, '/api/host/start', {});
  return home;
}

// Pairs a remote over loopback and acknowledges it, so no access dialog opens.
async function pair_remote(t, home) {
  const remote = await programFor(t);
  await ok(remote, '/api/settings', { role: 'remote', setupDone: true, deviceName: 'Laptop' });
  const link = (await ok(home, '/api/pairing/start', {})).pairUri;
  const dial = link + '&a=' + encodeURIComponent('/ip4/127.0.0.1/tcp/' + home.p2pPort);
  await ok(remote, '/api/pair/incoming', { link: dial });
  await ok(remote, '/api/pair/confirm', { link: dial, name: 'Study' });
  const id = (await ok(remote, '/api/state')).peerId;
  await ok(home, '/api/devices/ack', { id });
  return id;
}

// A scanned device record with every key the scan writes.
function found(fields) {
  return {
    ip: '', name: '', vendor: '', model: '', kind: 'other', services: null, shareable: true, peer_id: '', pairing: false,
    mac: '', type: '', maker: '', brand: '', role: '', ports: [], web_port: 0, web_tls: false, via: [], nameSource: '',
    ...fields,
  };
}

// Answers the page's scans with `devices`; the answer waits for `hold` when given.
async function stub_scan(page, devices, hold) {
  let scans = 0;
  await page.route('**/api/lan/scan', async (route) => {
    scans++;
    if (hold) await hold;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ devices }) });
  });
  return () => scans;
}

function next_post(page, route) {
  return page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === route)
    .then((r) => r.postDataJSON());
}

async function go(page, hash) {
  await page.evaluate((h) => { location.hash = h; }, hash);
}

const kEvil = '<img src=x onerror="window.__pwned=1">';

test('a scan from the button lists installations and devices as text; a Home Assistant device becomes a share with its grant', async (t) => {
  if (!private_lan(t)) return;
  const home = await start_home(t);
  const remote_id = await pair_remote(t, home);
  const ui = await pageFor(t, home);
  const { page } = ui;
  await page.locator('#shell .hero').waitFor();

  let release;
  const hold = new Promise((resolve) => { release = resolve; });
  const devices = [
    found({ ip: '10.213.0.1', name: 'Laptop', kind: 'fernhold', peer_id: remote_id, paired: true, shareable: false }),
    found({ ip: '10.213.0.7', name: 'Kitchen <b>pad</b>', kind: 'fernhold', peer_id: '12D3KooWOther', pairing: true, paired: false, shareable: false }),
    found({ ip: '10.213.0.50', name: 'homeassistant', kind: 'server', brand: 'Home Assistant', maker: 'Home Assistant',
      vendor: 'Raspberry Pi Trading', model: 'Home Assistant OS', mac: '02:00:00:00:00:50', ports: [80, 8123], via: ['mdns'] }),
    found({ ip: '10.213.0.60', name: kEvil, kind: 'tv', brand: '<b>Brand</b>', maker: '<i>maker</i>', vendor: '<script>v</script>',
      model: '"><svg onload=window.__pwned=2>', mac: '<s>02:00</s>', ports: [80], web_port: 80, via: ['ssdp'] }),
    found({ ip: '10.213.0.70', name: '10.213.0.70', kind: 'printer', ports: [631], via: ['probe'], shareable: false }),
  ];
  const scans = await stub_scan(page, devices, hold);

  await go(page, '#lan');
  const main = page.locator('#main');
  await main.locator('.card.empty').filter({ hasText: en('lan.notYet') }).waitFor();
  const scan_btn = main.locator('.intro-row [data-act="lanScan"]');
  assert.equal((await scan_btn.textContent()).trim(), en('lan.find'));
  await scan_btn.click();
  await main.locator('.intro-row [data-act="lanScan"][disabled]').filter({ hasText: en('lan.searching') }).waitFor();
  assert.equal(await main.locator('.card.empty').count(), 0);
  // Asked again while the scan runs, the page starts no second one.
  await page.evaluate(() => window.__kb.act.lanScan());
  release();
  await main.locator('.intro-row [data-act="lanScan"]:not([disabled])').filter({ hasText: en('lan.again') }).waitFor();
  assert.equal(scans(), 1);

  // The installations: the paired one with its badge, the other with the invite button.
  const lists = main.locator('.card.dev-list');
  const installs = lists.nth(0).locator('.lan-row');
  assert.equal(await installs.count(), 2);
  assert.equal(await main.locator('.section-head').nth(0).locator('.badge').textContent(), '2');
  assert.equal(await installs.nth(0).locator('.dev-info .muted').textContent(), `Kitebarrow · ${en('lan.paired')} · 10.213.0.1`);
  assert.equal(await installs.nth(0).locator('.lan-acts').textContent(), en('lan.paired'));
  assert.equal(await installs.nth(1).locator('bdi').textContent(), 'Kitchen <b>pad</b>');
  assert.equal(await installs.nth(1).locator('.lan-acts [data-act="pairStart"]').textContent(), en('lan.invite'));

  // The other devices, every scanned text shown as text.
  assert.equal(await main.locator('.section-head').nth(1).locator('.section-actions').textContent(), en('lan.othersSub', { n: 3 }));
  const others = lists.nth(1).locator('.lan-row');
  assert.equal(await others.count(), 3);
  assert.equal(await others.nth(0).locator('.dev-info .muted').textContent(),
    ['Home Assistant', en('lan.kind.server'), 'Home Assistant OS · Raspberry Pi Trading', '10.213.0.50', '02:00:00:00:00:50'].join(' · '));
  const evil = others.nth(1);
  assert.equal(await evil.locator('bdi').textContent(), kEvil);
  assert.equal(await evil.locator('.dev-info .muted').textContent(),
    ['<b>Brand</b>', en('lan.kind.tv'), '<i>maker</i> · <script>v</script> · "><svg onload=window.__pwned=2>', '10.213.0.60', '<s>02:00</s>'].join(' · '));
  assert.equal(await lists.nth(1).locator('bdi *, .dev-info .muted *').count(), 0);
  assert.equal(await page.locator('#main img, #main script').count(), 0);
  const evil_add = evil.locator('[data-act="addDev"]');
  assert.equal(await evil_add.getAttribute('data-name'), kEvil);
  assert.equal(await evil_add.getAttribute('data-brand'), '<b>Brand</b>');
  assert.equal(await evil_add.getAttribute('data-web'), '80');
  assert.equal(await others.nth(2).locator('.lan-acts').textContent(), en('lan.notShareable'));
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The dialog of the Home Assistant device is prefilled from the scan.
  await others.nth(0).locator('[data-act="addDev"]').click();
  const dlg = page.locator('#modal [role="dialog"]').filter({ hasText: en('dev.addTitle') });
  await dlg.waitFor();
  assert.equal(await dlg.locator('#shareName').inputValue(), 'homeassistant');
  assert.equal(await dlg.locator('.dev-addr').textContent(), '10.213.0.50');
  assert.equal(await dlg.locator('[data-act="mIp"]').count(), 0);
  assert.equal(await dlg.locator('.dev-type.on').getAttribute('data-type'), 'web');
  assert.equal(await dlg.locator('[data-act="mWeb"]').inputValue(), '8123');
  assert.equal(await dlg.locator('[data-act="mTls"]').isChecked(), false);
  assert.equal(await dlg.locator('[data-act="mPorts"]').inputValue(), '80, 8123');
  assert.match(await dlg.textContent(), new RegExp(en('dev.found', { list: '80, 8123' })));
  assert.equal(await dlg.locator('[data-act="mCtl"]').inputValue(), 'ha');
  assert.equal(await dlg.locator(`.perm-row [role="radio"][aria-checked="true"]`).textContent(), en('perm.rShort'));

  // The device share goes to the program as it is sent; the first grant is refused, and
  // saving again adds no second share.
  const bodies = [];
  await page.route('**/api/shares/device', async (route) => {
    bodies.push(route.request().postDataJSON());
    await route.continue();
  });
  await page.route('**/api/grants', (r) => r.fulfill({ status: 400, contentType: 'application/json',
    body: '{"error":"refused","code":"err.send"}' }), { times: 1 });
  await dlg.locator('[data-act="devCreate"]').click();
  await page.locator('#toasts .toast.err').filter({ hasText: en('err.send') }).waitFor();
  assert.equal(await dlg.count(), 1);
  assert.deepEqual(bodies, [{ name: 'homeassistant', ip: '10.213.0.50', subtype: 'web', web: 8123, tls: false,
    ports: [80, 8123], snap: '', rtsp: '', ctl: 'ha' }]);
  const grant = next_post(page, '/api/grants');
  await dlg.locator('[data-act="devCreate"]:not([disabled])').click();
  const granted = await grant;
  await page.locator('#toasts .toast').filter({ hasText: en('share.added') }).waitFor();
  assert.equal(await dlg.count(), 0);
  assert.equal(bodies.length, 1);
  const st = await ok(home, '/api/state');
  const made = st.shares.filter((s) => s.kind === 'device');
  assert.equal(made.length, 1);
  assert.equal(made[0].addr, '10.213.0.50');
  assert.equal(made[0].ctl, 'ha');
  assert.equal(made[0].web, 8123);
  assert.deepEqual(made[0].ports, [80, 8123]);
  assert.deepEqual(granted, { peer: remote_id, share: made[0].id, perm: 'r' });
  assert.deepEqual(st.devices[0].grants, { [made[0].id]: 'r' });

  // The row of the shared device now shows it as added, with its stop button.
  const ha = lists.nth(1).locator('.lan-row').nth(0);
  await ha.locator('.badge').filter({ hasText: en('lan.added') }).waitFor();
  assert.equal(await ha.locator('[data-act="shareRemove"]').textContent(), en('lan.unshare'));
  drop_expected(ui.problems, /status of 400/);
});

test('the add-device guesses and the ports field, as a table', async (t) => {
  if (!private_lan(t)) return;
  const home = await start_home(t);
  const ui = await pageFor(t, home);
  const { page } = ui;
  await page.locator('#shell .hero').waitFor();
  // name, what the scan found, then what the dialog holds.
  const cases = [
    ['Home Assistant on 80 and 8123', { name: 'ha', kind: 'server', brand: 'Home Assistant', ports: [80, 8123] },
      { name: 'ha', type: 'web', web: '8123', tls: false, ports: '80, 8123', ctl: 'ha', found: '80, 8123' }],
    ['only ports 22 and 9000', { name: 'box', ports: [22, 9000] },
      { name: 'box', type: 'other', web: '', tls: false, ports: '', ctl: '', found: '22, 9000' }],
    ['a camera keeps 554', { name: 'cam', kind: 'camera', brand: 'Acme', ports: [80, 554], web_port: 80 },
      { name: 'cam', type: 'camera', web: '80', tls: false, ports: '80, 554', ctl: 'camera', found: '80, 554' }],
    ['a camera whose brand picks the driver', { name: 'cam2', kind: 'camera', brand: 'Tasmota', ports: [554] },
      { name: 'cam2', type: 'camera', web: '', tls: false, ports: '554', ctl: 'tasmota', found: '554' }],
    ['a non-camera loses 554', { name: 'nas', kind: 'nas', brand: 'Synology', ports: [554, 5000] },
      { name: 'nas', type: 'web', web: '5000', tls: false, ports: '5000', ctl: '', found: '554, 5000' }],
    ['a name that is an address gives the brand', { name: '10.213.0.31', kind: 'printer', brand: 'Canon', ports: [80] },
      { name: 'Canon', type: 'web', web: '80', tls: false, ports: '80', ctl: '', found: '80' }],
    ['a name that is an address without a brand gives the kind', { name: '10.213.0.32', kind: 'printer' },
      { name: en('lan.kind.printer'), type: 'web', web: '80', tls: false, ports: '80', ctl: '', found: '' }],
    ['port 51443 means the air conditioner', { name: 'ac', kind: 'iot', ports: [51443] },
      { name: 'ac', type: 'other', web: '', tls: false, ports: '51443', ctl: 'mhi', found: '51443' }],
    ['a TLS web port from the scan', { name: 'nvr', kind: 'server', ports: [22, 8443], web_port: 8443, web_tls: true },
      { name: 'nvr', type: 'web', web: '8443', tls: true, ports: '8443', ctl: '', found: '22, 8443' }],
    ['Sonoff has no driver', { name: 'plug', kind: 'iot', brand: 'Sonoff', ports: [80] },
      { name: 'plug', type: 'web', web: '80', tls: false, ports: '80', ctl: '', found: '80' }],
    ['probed without a page', { name: 'quiet', kind: 'iot', via: ['probe'] },
      { name: 'quiet', type: 'other', web: '', tls: false, ports: '', ctl: '', found: '' }],
  ];
  await stub_scan(page, cases.map(([, scan], i) => found({ ip: `10.213.0.${40 + i}`, ...scan })));
  await go(page, '#lan');
  await page.locator('#main .intro-row [data-act="lanScan"]').click();
  const rows = page.locator('#main .lan-row');
  await rows.first().waitFor();
  const dlg = page.locator('#modal [role="dialog"]');

  async function holds(what, want, ip, fixed) {
    await dlg.waitFor();
    const got = {
      name: await dlg.locator('#shareName').inputValue(),
      type: await dlg.locator('.dev-type.on').getAttribute('data-type'),
      web: await dlg.locator('[data-act="mWeb"]').inputValue(),
      tls: await dlg.locator('[data-act="mTls"]').isChecked(),
      ports: await dlg.locator('[data-act="mPorts"]').inputValue(),
      ctl: await dlg.locator('[data-act="mCtl"]').inputValue(),
      found: (/Found: ([\d, ]*)/.exec(await dlg.textContent()) || ['', ''])[1],
    };
    assert.deepEqual(got, want, what);
    if (fixed) assert.equal(await dlg.locator('.dev-addr').textContent(), ip, what);
    else assert.equal(await dlg.locator('[data-act="mIp"]').inputValue(), ip, what);
    assert.equal(await dlg.locator('.dlg-title').textContent(), en(want.type === 'camera' ? 'cam.title' : 'dev.addTitle'), what);
  }

  for (const [i, [what, , want]] of cases.entries()) {
    await rows.nth(i).locator('[data-act="addDev"]').click();
    await holds(what, want, `10.213.0.${40 + i}`, true);
    await dlg.locator('.dlg-foot [data-act="closeModal"]').click();
    await dlg.waitFor({ state: 'detached' });
  }

  // A typed address without ports: web port 80, its address still editable.
  await page.locator('#main [data-act="lanManIp"]').fill('  10.213.0.90 ');
  await page.locator('#main .lan-manual button[type="submit"]').click();
  await holds('a typed address', { name: '10.213.0.90', type: 'web', web: '80', tls: false, ports: '80', ctl: '', found: '' },
    '10.213.0.90', false);

  // The type choice moves the web port; the web field keeps digits only.
  await dlg.locator('.dev-type[data-type="other"]').click();
  assert.equal(await dlg.locator('[data-act="mWeb"]').inputValue(), '');
  await dlg.locator('.dev-type[data-type="camera"]').click();
  assert.equal(await dlg.locator('[data-act="mWeb"]').inputValue(), '80');
  assert.equal(await dlg.locator('[data-act="mSnap"]').count(), 1);
  await dlg.locator('[data-act="mWeb"]').fill('8a1');
  assert.equal(await dlg.locator('[data-act="mWeb"]').inputValue(), '81');

  // The ports field: blanks, commas and semicolons split; what is no port is left out,
  // duplicates stay, and the web port missing from the list comes first.
  await dlg.locator('[data-act="mPorts"]').fill('80;443,x 70000 0 80');
  await dlg.locator('[data-act="mSnap"]').fill('/snap.jpg');
  await page.route('**/api/shares/device', (r) => r.fulfill({ status: 400, contentType: 'application/json',
    body: '{"error":"bad","code":"err.dev.ports"}' }));
  const sent = next_post(page, '/api/shares/device');
  await dlg.locator('[data-act="devCreate"]').click();
  assert.deepEqual(await sent, { name: '10.213.0.90', ip: '10.213.0.90', subtype: 'camera', web: 81, tls: false,
    ports: [81, 80, 443, 80], snap: '/snap.jpg', rtsp: '', ctl: '' });
  await page.locator('#toasts .toast.err').filter({ hasText: en('err.dev.ports') }).waitFor();
  assert.equal(await dlg.count(), 1);
  drop_expected(ui.problems, /status of 400/);
});

test('the home\'s own camera: its direct link and a live view that fetches one still at a time, none while hidden', async (t) => {
  if (!private_lan(t)) return;
  const home = await start_home(t);
  const added = (await ok(home, '/api/shares/add-device', { name: 'Porch <i>cam</i>', ip: '10.213.0.9', subtype: 'camera' })).added;
  assert.ok(added);
  const ui = await pageFor(t, home);
  const { page } = ui;
  // The share's device fields, which this build's add route does not take, come in the state.
  await page.route((u) => u.pathname.startsWith('/api/'), async (route) => {
    if (new URL(route.request().url()).pathname === '/api/dev/open') return route.fallback();
    try {
      const res = await route.fetch();
      if (!/json/.test(res.headers()['content-type'] || '')) return await route.fulfill({ response: res });
      const answer = await res.json();
      for (const s of Array.isArray(answer?.shares) ? answer.shares : []) {
        if (s.id === added) Object.assign(s, { web: 443, tls: true, snap: '/snap.jpg', ports: [443, 554] });
      }
      await route.fulfill({ response: res, body: JSON.stringify(answer) });
    } catch {
      // A poll still under way when the page closes has nobody to answer; any other
      // failure reaches the page as a failed request, which the test counts.
      await route.abort().catch(() => {});
    }
  });
  const opens = [];
  await page.route('**/api/dev/open', (r) => {
    opens.push(r.request().postDataJSON());
    return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ kind: 'jpeg', url: '/fakecam/still?k=1' }) });
  });
  // A fake still camera: every still answers at once unless held.
  const stills = [];
  let held;
  await page.route('**/fakecam/**', async (r) => {
    stills.push(new URL(r.request().url()).searchParams.get('__t'));
    if (held) await held.promise;
    await r.fulfill({ status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="3"/>' });
  });
  await page.clock.install();
  await page.goto(home.url + '/?t=' + home.token);
  const row = page.locator('.share-row[data-share="' + added + '"]');
  await row.waitFor();
  assert.equal(await row.locator('a.btn').getAttribute('href'), 'https://10.213.0.9/');
  assert.equal(await row.locator('a.btn').getAttribute('target'), '_blank');

  // From here the page's timers run only as the test moves its clock: left running, the
  // clock would tick on in real time too, and a loaded machine's slow steps would let the
  // view take more stills than the test moves time for.
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  const src = () => page.locator('.live-img').getAttribute('src');
  const loaded = () => page.evaluate(() => new Promise((resolve) => {
    document.querySelector('.live-img').addEventListener('load', () => resolve(), { once: true });
  }));
  await row.locator('[data-act="devLive"]').click();
  const overlay = page.locator('.scrim.live');
  await overlay.locator('.dlg-title').filter({ hasText: en('dev.liveTitle', { name: 'Porch <i>cam</i>' }) }).waitFor();
  await overlay.locator('.live-img:not([hidden])').waitFor();
  assert.deepEqual(opens, [{ h: '', s: added, mode: 'snap' }]);
  assert.equal(stills.length, 1);
  const first = await src();
  assert.match(first, /^\/fakecam\/still\?k=1&__t=\d+$/);

  // A second later the next still; while it loads, no other is asked.
  held = {};
  held.promise = new Promise((resolve) => { held.resolve = resolve; });
  await page.clock.runFor(1000);
  const second = await src();
  assert.notEqual(second, first);
  const next_load = loaded();
  await page.clock.runFor(3000);
  assert.equal(await src(), second);
  held.resolve();
  held = undefined;
  await next_load;

  // Hidden, the view asks nothing; shown again, it goes on.
  await page.evaluate(() => Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' }));
  await page.clock.runFor(3000);
  assert.equal(await src(), second);
  await page.evaluate(() => { delete document.visibilityState; });
  const third_load = loaded();
  await page.clock.runFor(1000);
  assert.notEqual(await src(), second);
  await third_load;
  assert.equal(stills.length, 3);

  // Escape closes it for good: the picture is emptied and the overlay gone.
  const before = stills.length;
  await page.keyboard.press('Escape');
  await overlay.waitFor({ state: 'detached' });
  await page.clock.runFor(3000);
  assert.equal(stills.length, before);
});

test('a remote device opens a home\'s shared devices: the page, the stream address and a live stream that fails', async (t) => {
  const home_id = '12D3KooWCabinHome';
  const remote = await programFor(t);
  await ok(remote, '/api/settings', { role: 'remote', setupDone: true, deviceName: 'Laptop' });
  const ui = await pageFor(t, remote);
  const { page } = ui;
  // A saved home that is online with two device shares, given in every state answer.
  const cam = { id: 'cam1', name: 'Yard <b>cam</b>', kind: 'device', subtype: 'camera', perm: 'r', snap: '/s.jpg', web: 80, ports: [80, 554] };
  const nas = { id: 'nas1', name: 'Backups', kind: 'device', subtype: 'other', perm: 'r', ports: [22] };
  await page.route((u) => u.pathname === '/api/state', async (route) => {
    try {
      const res = await route.fetch();
      const answer = await res.json();
      answer.hosts = [{ id: home_id, name: 'Cabin', addrs: [], added: 1, legacy: false, lastSeen: 0 }];
      answer.homes = { [home_id]: { online: true, checked: true, shares: [cam, nas] } };
      await route.fulfill({ response: res, body: JSON.stringify(answer) });
    } catch {
      await route.abort().catch(() => {});  // the page closed meanwhile, or a failed request the test counts
    }
  });
  const opens = [];
  await page.route('**/api/dev/open', (r) => {
    const body = r.request().postDataJSON();
    opens.push(body);
    const answer = body.mode === 'rtsp' ? { url: 'rtsp://127.0.0.1:5554/cam1' }
      : body.mode === 'snap' ? { kind: 'mjpeg', url: '/fakecam/stream?k=2' } : {};
    return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
  });
  await page.route('**/fakecam/**', (r) => r.fulfill({ status: 404, body: 'gone' }));
  await page.goto(remote.url + '/?t=' + remote.token);

  const item = page.locator('.share-item').filter({ hasText: 'Yard <b>cam</b>' });
  await item.waitFor();
  assert.deepEqual(await item.locator('.btn').evaluateAll((els) => els.map((e) => [e.dataset.act, e.className, e.textContent])), [
    ['devLive', 'btn tonal small', en('dev.live')],
    ['devOpen', 'btn secondary small', en('dev.openPage')],
    ['devRtsp', 'btn ghost small', en('dev.rtspOpen')],
  ]);
  assert.equal(await page.locator('.share-item').filter({ hasText: 'Backups' }).locator('.muted').last().textContent(), en('dev.noPage'));

  await item.locator('[data-act="devOpen"]').click();
  await page.locator('#toasts .toast').filter({ hasText: en('dev.opened') }).waitFor();
  assert.deepEqual(opens.shift(), { h: home_id, s: 'cam1', mode: 'web', open: true });

  await item.locator('[data-act="devRtsp"]').click();
  const dlg = page.locator('#modal [role="dialog"]').filter({ hasText: en('dev.rtspTitle') });
  await dlg.waitFor();
  assert.deepEqual(opens.shift(), { h: home_id, s: 'cam1', mode: 'rtsp' });
  assert.equal(await dlg.locator('#rtspUrl').inputValue(), 'rtsp://127.0.0.1:5554/cam1');
  await dlg.locator('[data-act="rtspCopy"]').click();
  await page.locator('#toasts .toast').filter({ hasText: en('dev.copied') }).waitFor();
  await dlg.locator('.dlg-foot [data-act="closeModal"]').click();
  await dlg.waitFor({ state: 'detached' });

  // A stream is the address as given; a picture that never loads says so; the backdrop closes.
  await item.locator('[data-act="devLive"]').click();
  const overlay = page.locator('.scrim.live');
  await overlay.locator('.live-msg').filter({ hasText: en('dev.liveFail') }).waitFor();
  assert.deepEqual(opens.shift(), { h: home_id, s: 'cam1', mode: 'snap' });
  assert.equal(await overlay.locator('.live-img').getAttribute('src'), '/fakecam/stream?k=2');
  await overlay.click({ position: { x: 3, y: 3 } });
  await overlay.waitFor({ state: 'detached' });
  drop_expected(ui.problems, /status of 404/);
});

test('the search starts by itself once with "autoscan" in the address; a failed one keeps the last result', async (t) => {
  const home = await start_home(t);
  const ui = await pageFor(t, home, { path: '/?autoscan' });
  const { page } = ui;
  let scans = 0;
  await page.route('**/api/lan/scan', (r) => {
    scans++;
    if (scans > 1) return r.abort();
    return r.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ devices: [found({ ip: '10.213.0.5', name: 'Heater', kind: 'heatpump', brand: 'Nibe heat pump' })] }) });
  });
  await page.locator('#shell .hero').waitFor();
  assert.equal(scans, 0);
  await go(page, '#lan');
  const row = page.locator('#main .lan-row');
  await row.waitFor();
  assert.equal(scans, 1);
  assert.equal(await row.locator('bdi').textContent(), 'Nibe heat pump ' + en('lan.kind.heatpump'));

  await page.locator('#main .intro-row [data-act="lanScan"]').click();
  await page.locator('#main .banner.warn').filter({ hasText: en('err.offline') }).waitFor();
  assert.equal(scans, 2);
  assert.equal(await row.count(), 1);
  await go(page, '#devices');
  await page.locator('#main .tab.on[href="#devices"]').waitFor();
  await go(page, '#lan');
  await row.waitFor();
  assert.equal(scans, 2);
  drop_expected(ui.problems, /ERR_FAILED|net::/);
});
