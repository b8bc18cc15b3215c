// The control tiles in headless Chromium. The home's tiles of every type are drawn from
// recorded device states given as the page's "/api/ctl" answers (thermostats, bridges and
// cameras cannot be reached from this harness), on the browser's own clock for the
// set-point pause, the read intervals, the bridge's link window and the stills. A real
// program with a fake Shelly relay in a second namespace is then read and switched from
// the home's page and from a paired remote's, whose tiles of the devices it may only read
// show their state without controls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { root, programFor, pageFor, endWith } from './lib/program.mjs';
import { split_lan } from './lib/lan.mjs';
import { drop_expected, en } from './lib/session.mjs';

async function ok(program, route, body) {
  const r = await program.api(route, body);
  assert.equal(r.status, 200, `${route}: ${r.text}`);
  return r.json;
}

function device_share(id, name, ctl, fields = {}) {
  return { id, name, kind: 'device', subtype: 'web', addr: '10.213.0.9', ports: [80], web: 80, ctl, added: 1, enabled: true, ...fields };
}

// A data folder that holds these shares, for a program to start with; removed after the
// program has stopped.
function data_with(t, shares) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-tiles-'));
  endWith(t, () => fs.rmSync(dir, { recursive: true, force: true }));
  const data = path.join(dir, 'data');
  fs.mkdirSync(data, { mode: 0o700 });
  fs.writeFileSync(path.join(data, 'shares.json'), JSON.stringify({ rev: 1, shares }), { mode: 0o600 });
  return data;
}

const kEvil = '<img src=x onerror="window.__pwned=1">';

// States as the drivers write them.
function recorded() {
  return {
    d_mhi000001: {
      type: 'thermostat', model: 'MHI WF-RAC',
      thermo: { on: true, mode: 'cool', fan: '2', set: 21, room: 23.4, out: 5, kwh: 12.5, min: 18, max: 30, step: 0.5,
        modes: ['auto', 'cool', 'heat', '<b>eco</b>'], fans: ['auto', '2', 'turbo'], running: true, error: '00' },
      ts: 1,
    },
    d_sw0000001: {
      type: 'switch', model: 'Shelly <i>EM</i>',
      channels: [{ id: '0', name: kEvil + 'Kettle', kind: 'switch', on: false, w: 1250, kwh: 3.5 },
        { id: '1', kind: 'switch', on: true, ro: true }],
      meters: [{ id: 'total', name: 'Total', w: 1250.4, kwh: 12.5, total: true },
        { id: 'a', name: 'Phase <u>A</u>', w: 230, kwh: 1, v: 231.4 },
        { id: 't', name: 'Temp <s>', value: '21.5', unit: '°C<b>' }],
      ts: 1,
    },
    d_hue000001: {
      type: 'light', model: 'Philips Hue',
      channels: [{ id: '3', name: 'Porch', kind: 'light', on: true, bri: 40, color: '#FF8800', has_color: true },
        { id: '4', name: 'Shed', kind: 'light', on: false, bri: 10, has_color: true, ro: true }], ts: 1,
    },
    d_tas000001: { type: 'switch', err: 'device needs a password <b>', ts: 1 },
    d_cam000001: { type: 'camera', model: 'Acme <cam>', cam: { has_snap: true, rtsp: 'rtsp://10.213.0.9:554/<live>' }, ts: 1 },
    d_cam000002: { type: 'camera', model: 'Yard', cam: { has_snap: true }, ts: 1 },
    d_ha0000001: { type: 'switch', model: 'Home Assistant', need: 'login', ts: 1 },
    d_bri000001: { type: 'light', model: 'Philips Hue', need: 'link', err: 'link_button', ts: 1 },
  };
}

const kShares = [
  device_share('d_mhi000001', 'Living room', 'mhi', { web: 0, ports: [51443] }),
  device_share('d_sw0000001', 'Meter ' + kEvil, 'shelly'),
  device_share('d_hue000001', 'Lights', 'hue'),
  device_share('d_tas000001', 'Plug', 'tasmota'),
  device_share('d_cam000001', 'Door', 'camera', { subtype: 'camera' }),
  device_share('d_cam000002', 'Yard', 'camera', { subtype: 'camera' }),
  device_share('d_ha0000001', 'House', 'ha', { web: 8123, ports: [8123] }),
  device_share('d_bri000001', 'Bridge', 'hue'),
];

// Answers the page's "/api/ctl" through answer(body) → [status, json] (or undefined to
// pass the request on to the program); every body is recorded.
async function mock_ctl(page, answer) {
  const bodies = [];
  await page.route('**/api/ctl', async (route) => {
    const body = route.request().postDataJSON();
    bodies.push(body);
    const got = await answer(body);
    if (!got) return route.continue();
    await route.fulfill({ status: got[0], contentType: 'application/json', body: JSON.stringify(got[1]) });
  });
  return bodies;
}

// Stops the page's clock a moment after its own now (earlier jumps put it ahead of ours).
async function pause(page) {
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
}

const is_ctl = (r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/ctl';
const is_command = (b) => b.cmd !== null && !b.cmd.snap;
const next_ctl = (page, pred) => page.waitForRequest((r) => is_ctl(r) && pred(r.postDataJSON()));

test('home tiles from recorded states: every type, commands, errors, reads, stills and forms', async (t) => {
  const home = await programFor(t, { dataDir: data_with(t, kShares) });
  await ok(home, '/api/settings', { role: 'host', setupDone: true, deviceName: 'Study' });
  const { page, problems } = await pageFor(t, home);
  const states = recorded();
  let snap = '';
  let hold_snap;
  let fail_next = false;
  const bodies = await mock_ctl(page, async ({ s, cmd }) => {
    const st = states[s];
    if (cmd && cmd.snap) {
      if (hold_snap) await hold_snap(s);
      return [200, { type: 'camera', cam: { has_snap: true, snap }, ts: 2 }];
    }
    if (cmd && st.thermo) for (const k of ['mode', 'fan', 'set']) if (k in cmd) st.thermo[k] = cmd[k];
    if (cmd && 'power' in cmd) st.thermo.on = cmd.power;
    if (cmd && 'on' in cmd) st.channels.find((c) => c.id === cmd.ch).on = cmd.on;
    if (cmd && cmd.link) Object.assign(st, { linking: 30, err: '' });
    if (fail_next && cmd) {
      fail_next = false;
      return [200, { ...st, err: 'relay stuck' }];
    }
    return [200, st];
  });
  await page.clock.install();
  await page.goto(home.url + '/?t=' + home.token, { waitUntil: 'load' });
  snap = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 4;
    c.height = 3;
    c.getContext('2d').fillRect(0, 0, 4, 3);
    return c.toDataURL('image/jpeg').split(',')[1];
  });
  const tile = (id) => page.locator(`.ctl-tile[data-s="${id}"]`);
  const reads_of = (id) => bodies.filter((b) => b.s === id && b.cmd === null).length;
  await tile('d_sw0000001').locator('.ctl-chan').first().waitFor();
  await tile('d_mhi000001').locator('.ctl-thermo').waitFor();

  await t.test('each type draws its state, device texts as text', async () => {
    const th = tile('d_mhi000001');
    assert.deepEqual(await th.locator('.ctl-big').allInnerTexts(), ['23.4°', '21.0°']);
    assert.equal(await th.locator('.ctl-title .muted').innerText(), 'MHI WF-RAC');
    assert.deepEqual(await th.locator('[data-act="ctlMode"]').allInnerTexts(),
      [en('ctl.mode.auto'), en('ctl.mode.cool'), en('ctl.mode.heat'), '<b>eco</b>']);
    assert.equal(await th.locator('[data-act="ctlMode"].on').innerText(), en('ctl.mode.cool'));
    assert.deepEqual(await th.locator('[data-act="ctlFan"]').allInnerTexts(), [en('ctl.fan.auto'), en('ctl.fan.2'), 'turbo']);
    assert.equal(await th.locator('.ctl-body > p.muted').innerText(), `${en('ctl.out')} 5.0° · 12.5 kWh · ${en('ctl.running')}`);
    assert.equal(await th.locator('[data-act="ctlPower"]').getAttribute('aria-checked'), 'true');
    assert.equal(await th.getByText(en('ctl.unitErr', { code: '00' })).count(), 0);

    const sw = tile('d_sw0000001');
    assert.equal(await sw.locator('.ctl-title b').innerText(), 'Meter ' + kEvil);
    assert.equal(await sw.locator('.ctl-title .muted').innerText(), 'Shelly <i>EM</i>');
    assert.deepEqual(await sw.locator('.ctl-total').innerText().then((s) => s.split('\n')),
      ['1.25 kW', en('ctl.power.now'), '12.5 kWh', en('ctl.energy')]);
    assert.deepEqual(await sw.locator('.ctl-line').allInnerTexts(), ['Phase <u>A</u>\n230 W · 231 V', 'Temp <s>\n21.5 °C<b>']);
    assert.deepEqual(await sw.locator('.ctl-chan').allInnerTexts(),
      [`${kEvil}Kettle\n${en('ctl.off')} · 1.25 kW · 3.5 kWh`, `${en('ctl.ch', { n: 2 })}\n${en('ctl.on')}\n${en('ctl.on')}`]);
    assert.equal(await sw.locator('.ctl-chan').nth(1).locator('.badge.ok').count(), 1);
    assert.equal(await sw.locator('[data-act="ctlOn"]').count(), 1);

    const light = tile('d_hue000001');
    assert.equal(await light.locator('[data-act="ctlBri"]').inputValue(), '40');
    assert.equal(await light.locator('[data-act="ctlColor"]').inputValue(), '#ff8800');
    // A lamp the bridge cannot reach reads so, and offers nothing to switch or dim.
    const shed = light.locator('.ctl-chan', { hasText: 'Shed' });
    assert.equal(await shed.innerText(), `Shed\n${en('ctl.unreachable')}\n${en('ctl.unreachable')}`);
    assert.equal(await shed.locator('.badge.warn').count(), 1);
    assert.equal(await light.locator('[data-act="ctlOn"], [data-act="ctlBri"]').count(), 2, 'only the lamp it reaches');

    // The driver's own error text is the detail beneath the page's message, never the message.
    const plug = tile('d_tas000001').locator('.ctl-note');
    assert.equal(await plug.locator('.err-msg > span').innerText(), en('ctl.need.auth'));
    assert.equal(await plug.locator('.err-detail').innerText(), 'device needs a password <b>');
    const cam = tile('d_cam000001');
    assert.equal(await cam.locator('.ctl-rtsp code').innerText(), 'rtsp://10.213.0.9:554/<live>');
    assert.equal(await cam.locator('img.ctl-snap').count(), 1);
    assert.equal(await tile('d_ha0000001').locator('form[data-form="haLogin"] input[name="user"]').count(), 1);

    // The help section of the driver in the UI language; the home opens its own devices directly.
    assert.equal(await th.locator('.ctl-foot a').getAttribute('href'), 'https://kitebarrow.app/ohjeet/?lang=en#mhi');
    assert.deepEqual(await tile('d_ha0000001').locator('.ctl-foot a').evaluateAll((as) => as.map((a) => a.getAttribute('href'))),
      ['https://kitebarrow.app/ohjeet/?lang=en#home-assistant', 'http://10.213.0.9:8123/']);
    assert.equal(await page.locator('.ctl-tile img:not(.ctl-snap), .ctl-tile b b, .ctl-tile i, .ctl-tile u, .ctl-tile s').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  await t.test('clicks send their commands; the cache shows a switch and a chip at once', async () => {
    const cases = [
      ['d_sw0000001', '[data-act="ctlOn"]', { ch: '0', on: true }],
      ['d_mhi000001', '[data-act="ctlMode"][data-v="heat"]', { mode: 'heat' }],
      ['d_mhi000001', '[data-act="ctlFan"][data-v="turbo"]', { fan: 'turbo' }],
      ['d_mhi000001', '[data-act="ctlPower"]', { power: false }],
    ];
    for (const [s, sel, cmd] of cases) {
      const sent = next_ctl(page, is_command);
      await tile(s).locator(sel).click();
      assert.deepEqual((await sent).postDataJSON(), { h: '', s, cmd });
      await page.waitForFunction(() => !document.querySelector('.ctl-tile.busy'));
    }
    assert.equal(await tile('d_sw0000001').locator('[data-act="ctlOn"]').getAttribute('aria-checked'), 'true');
    assert.equal(await tile('d_mhi000001').locator('[data-act="ctlMode"].on').innerText(), en('ctl.mode.heat'));
    assert.equal(await tile('d_mhi000001').locator('.ctl-set.dim').count(), 1);

    for (const [sel, value, cmd] of [['ctlBri', '70', { ch: '3', bri: 70, on: true }], ['ctlColor', '#00ff00', { ch: '3', color: '#00ff00', on: true }]]) {
      const sent = next_ctl(page, is_command);
      // Found and changed in one step: a render in between would leave a detached element.
      await page.evaluate(([sel, v]) => {
        const el = document.querySelector(`.ctl-tile[data-s="d_hue000001"] [data-act="${sel}"]`);
        el.value = v;
        el.dispatchEvent(new Event('change', { bubbles: true }));
      }, [sel, value]);
      assert.deepEqual((await sent).postDataJSON(), { h: '', s: 'd_hue000001', cmd });
      await page.waitForFunction(() => !document.querySelector('.ctl-tile.busy'));
    }

    // A device that answers a command with an error: the error toast; the tile keeps its channels.
    fail_next = true;
    await tile('d_sw0000001').locator('[data-act="ctlOn"]').click();
    await page.locator('#toasts .toast.err', { hasText: en('ctl.failed') }).waitFor();
    assert.equal(await tile('d_sw0000001').locator('.ctl-chan').count(), 2);
  });

  await t.test('a read that brings the same state leaves the tile alone; a changed one redraws it', async () => {
    const sw = tile('d_sw0000001');
    const read_at = () => page.evaluate(() => window.__kb.ui.ctl['|d_sw0000001'].at);
    const read_again = async () => {
      const before = await read_at();
      await page.clock.fastForward(14_000);
      await page.waitForFunction((t0) => {
        const e = window.__kb.ui.ctl['|d_sw0000001'];
        return e.at > t0 && !e.loading;
      }, before);
    };
    await sw.evaluate((el) => { el.dataset.mark = 'kept'; });
    await read_again();
    assert.equal(await sw.getAttribute('data-mark'), 'kept');

    states.d_sw0000001.meters[0].w = 2000;
    await read_again();
    await sw.locator('.ctl-total', { hasText: '2 kW' }).waitFor();
    assert.equal(await sw.getAttribute('data-mark'), null);
  });

  await t.test('a failed read shows its error and reads again only after 30 s', async () => {
    await pause(page);
    const failing = async (route) => {
      const b = route.request().postDataJSON();
      if (b.s !== 'd_hue000001') return route.fallback();
      bodies.push(b);
      await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'x', code: 'err.dev.unreached' }) });
    };
    await page.route('**/api/ctl', failing);
    try {
      const read = next_ctl(page, (b) => b.s === 'd_hue000001');
      await page.clock.runFor(14_000);
      await read;
      await tile('d_hue000001').locator('.ctl-note', { hasText: en('err.dev.unreached') }).waitFor();
      const before = reads_of('d_hue000001');
      await page.clock.runFor(26_000);
      assert.equal(reads_of('d_hue000001'), before, 'no read before 30 s');
      const again = next_ctl(page, (b) => b.s === 'd_hue000001');
      await page.clock.runFor(6_000);
      await again;
    } finally {
      await page.unroute('**/api/ctl', failing);
      await page.clock.resume();
    }
    drop_expected(problems, /status of 400/);
  });

  await t.test('three quick taps on plus send one set-point 1.2 s after the last', async () => {
    Object.assign(states.d_mhi000001.thermo, { set: 21, on: true, room: 22 });
    await pause(page);
    try {
      await page.clock.runFor(14_000);
      const th = tile('d_mhi000001');
      await th.locator('.ctl-room .ctl-big', { hasText: '22.0°' }).waitFor();
      const sets = () => bodies.filter((b) => b.s === 'd_mhi000001' && b.cmd && 'set' in b.cmd);
      const reads = reads_of('d_mhi000001');
      for (let i = 0; i < 3; i++) {
        await th.locator('[data-act="ctlStep"][data-dir="1"]').dispatchEvent('click');
        await page.clock.runFor(400);
      }
      await th.locator('.ctl-setv .ctl-big', { hasText: '22.5°' }).waitFor();
      await page.clock.runFor(799);
      assert.equal(sets().length, 0);
      const sent = next_ctl(page, (b) => b.cmd && 'set' in b.cmd);
      await page.clock.runFor(1);
      assert.deepEqual((await sent).postDataJSON().cmd, { set: 22.5 });
      assert.equal(reads_of('d_mhi000001'), reads, 'no read while the set-point waited');

      // Kept inside the device's range.
      for (let i = 0; i < 40; i++) await th.locator('[data-act="ctlStep"][data-dir="1"]').dispatchEvent('click');
      await th.locator('.ctl-setv .ctl-big', { hasText: '30.0°' }).waitFor();
      const top = next_ctl(page, (b) => b.cmd && 'set' in b.cmd);
      await page.clock.runFor(1200);
      assert.deepEqual((await top).postDataJSON().cmd, { set: 30 });
    } finally {
      await page.clock.resume();
    }
  });

  await t.test('stills come one at a time and go into their images', async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    let first;
    const asked = new Promise((r) => { first = r; });
    let held_cam;
    hold_snap = async (s) => {
      if (held_cam) return;
      held_cam = s;
      first(s);
      await held;
    };
    const snaps = () => bodies.filter((b) => b.cmd && b.cmd.snap).length;
    try {
      const cam = await asked;
      const before = snaps();
      await pause(page);
      try {
        await page.clock.runFor(5_000);
        assert.equal(snaps(), before, 'no still is asked while one is on its way');
      } finally {
        await page.clock.resume();
      }
      const other = cam === 'd_cam000001' ? 'd_cam000002' : 'd_cam000001';
      const next = next_ctl(page, (b) => b.s === other && b.cmd && b.cmd.snap);
      release();
      await next;
    } finally {
      hold_snap = undefined;
      release();
    }
    for (const id of ['d_cam000001', 'd_cam000002']) {
      const img = tile(id).locator('img.ctl-snap');
      await img.waitFor({ state: 'visible' });
      assert.equal(await img.getAttribute('src'), 'data:image/jpeg;base64,' + snap);
      assert.equal(await tile(id).locator('.ctl-wait').count(), 0);
    }
  });

  await t.test('a bridge waiting for its button reads every 1.8 s and says when it is linked', async () => {
    const bridge = tile('d_bri000001');
    await bridge.getByText(en('ctl.need.link')).waitFor();
    await pause(page);
    try {
      const sent = next_ctl(page, (b) => b.s === 'd_bri000001' && is_command(b));
      await bridge.locator('[data-act="ctlLink"]').dispatchEvent('click');
      assert.deepEqual((await sent).postDataJSON().cmd, { link: true });
      await bridge.getByText(en('ctl.link.wait', { s: 30 })).waitFor();
      assert.equal(await bridge.locator('[data-act="ctlLink"]').isDisabled(), true);
      assert.equal(await bridge.locator('[data-act="ctlLink"]').innerText(), en('ctl.link.waiting'));
      // Twice a 12 s tile's pace at least: a read within two rounds.
      const read_soon = next_ctl(page, (b) => b.s === 'd_bri000001' && b.cmd === null);
      await page.clock.runFor(4_000);
      await read_soon;
    } finally {
      await page.clock.resume();
    }
    // The button pressed: the next read needs nothing and says so once.
    states.d_bri000001 = structuredClone(states.d_hue000001);
    await page.locator('#toasts .toast', { hasText: en('ctl.linked') }).waitFor();
    await bridge.locator('.ctl-chan').first().waitFor();
  });

  await t.test('the Home Assistant sign-in with a second factor', async () => {
    const logins = [];
    const answers = [{ ok: false, mfa: true, flow: 'F1' }, { ok: true }];
    await page.route('**/api/ctl/login', async (route) => {
      logins.push(route.request().postDataJSON());
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answers.shift()) });
    });
    const ha = tile('d_ha0000001');
    await ha.locator('input[name="user"]').fill(' anna ');
    await ha.locator('input[name="pass"]').fill('pw ');
    await ha.getByRole('button', { name: en('ctl.ha.login') }).click();
    const code = ha.locator('input[name="code"]');
    await code.waitFor();
    await page.waitForFunction(() => document.activeElement && document.activeElement.name === 'code');
    await code.fill(' 123456 ');
    states.d_ha0000001 = { type: 'switch', model: 'Home Assistant', channels: [{ id: 'switch.heater', name: 'Heater', kind: 'switch', on: false }], ts: 3 };
    await ha.getByRole('button', { name: en('ctl.ha.login') }).click();
    await page.locator('#toasts .toast', { hasText: en('ctl.ha.signedIn') }).waitFor();
    assert.deepEqual(logins, [
      { s: 'd_ha0000001', user: 'anna', pass: 'pw ', flow: '', code: '' },
      { s: 'd_ha0000001', user: 'anna', pass: '', flow: 'F1', code: '123456' },
    ]);
    await ha.locator('.ctl-chan', { hasText: 'Heater' }).waitFor();
  });

  await t.test('the own camera login and Home Assistant settings post their settings', async () => {
    const cfgs = [];
    await page.route('**/api/ctl/cfg', async (route) => {
      cfgs.push(route.request().postDataJSON());
      await route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
    });
    states.d_cam000002 = { type: 'camera', model: 'Yard', need: 'auth', err: 'badauth', ts: 5 };
    const cam = tile('d_cam000002');
    await cam.getByText(en('ctl.cam.bad')).waitFor();
    assert.equal(await cam.getByText(en('ctl.need.cam')).count(), 1);
    assert.equal(await cam.locator('[data-act="ctlCamForget"]').count(), 0);
    await cam.locator('input[name="user"]').fill('admin');
    await cam.locator('input[name="pass"]').fill('s3cret');
    await cam.getByRole('button', { name: en('ctl.cam.save') }).click();

    const ha = tile('d_ha0000001');
    await ha.locator('[data-act="ctlCfgOpen"]').click();
    await ha.locator('input[name="entities"]').fill(' light.a, switch.b ');
    await ha.getByRole('button', { name: en('common.save') }).click();
    await page.locator('#toasts .toast', { hasText: en('ctl.ha.saved') }).waitFor();
    assert.deepEqual(cfgs, [
      { s: 'd_cam000002', cfg: { user: 'admin', pass: 's3cret' } },
      { s: 'd_ha0000001', cfg: { entities: 'light.a, switch.b' } },
    ]);
    assert.equal(await ha.locator('form').count(), 0);
  });

  await t.test('a device on another network: the banner, a rescan, and every own tile reads again', async () => {
    states.d_tas000001 = { type: 'switch', err: 'other_net', net: 'other', ts: 4 };
    await pause(page);
    try {
      await page.clock.runFor(32_000);
      await page.locator('.ctl-banner').waitFor();
      await tile('d_tas000001').getByText(en('ctl.net.other')).waitFor();
    } finally {
      await page.clock.resume();
    }
    await page.route('**/api/ctl/rescan', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ moved: { d_tas000001: '10.213.0.7' }, other: false }) }));
    const again = Promise.all(kShares.map(({ id }) => next_ctl(page, (b) => b.s === id && b.cmd === null)));
    await page.locator('[data-act="ctlRescan"]').click();
    await page.locator('.ctl-banner', { hasText: en('ctl.net.moved', { n: 1 }) }).waitFor();
    await again;
  });
});

// The fake relay in the namespace of `netns`, at its address on port 80; `seen` lists the
// requests, and until(pred) resolves once one of them satisfies pred.
async function fake_shelly(t, netns) {
  const proc = spawn('/usr/bin/nsenter', [`--net=${netns.path}`, '--', process.execPath,
    path.join(root, 'tests/web/lib/fake_shelly.mjs'), netns.addr], { stdio: ['pipe', 'pipe', 'inherit'] });
  endWith(t, async () => {
    if (proc.exitCode === null) {
      proc.stdin.end();
      await once(proc, 'exit');
    }
  });
  const seen = [];
  const waiting = [];
  let ready;
  const up = new Promise((resolve, reject) => {
    ready = resolve;
    proc.once('exit', (code) => reject(new Error(`the fake relay ended (${code}) before it listened`)));
  });
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    if (line === 'ready') return ready();
    seen.push(JSON.parse(line));
    for (const w of waiting.splice(0)) if (!w()) waiting.push(w);
  });
  await up;
  return {
    seen,
    until: (pred) => new Promise((resolve) => {
      const check = () => (seen.some(pred) ? (resolve(), true) : false);
      if (!check()) waiting.push(check);
    }),
  };
}

test('a fake Shelly relay: its tile shows the channel and a click switches it, on the home and on a remote', async (t) => {
  const netns = await split_lan(t);
  if (!netns) return;
  const relay = await fake_shelly(t, netns);
  // The remote may control the kettle; the others it may only read. The relay's second
  // share is read through the home; the remote's page answers for the other types with
  // recorded states.
  const shares = [
    device_share('d_kettle001', 'Kettle plug', 'shelly', { addr: netns.addr }),
    device_share('d_ha0000001', 'House', 'ha', { addr: netns.addr, web: 8123, ports: [8123] }),
    device_share('d_lamp00001', 'Lamp', 'shelly', { addr: netns.addr }),
    ...kShares.filter(({ id }) => ['d_mhi000001', 'd_hue000001', 'd_cam000001', 'd_bri000001'].includes(id)),
  ];
  const perm = (id) => (id === 'd_kettle001' ? 'rw' : 'r');
  const home = await programFor(t, { dataDir: data_with(t, shares) });
  await ok(home, '/api/settings', { role: 'host', setupDone: true, deviceName: 'Study' });
  await ok(home, '/api/host/start', {});
  const remote = await programFor(t);
  await ok(remote, '/api/settings', { role: 'remote', setupDone: true, deviceName: 'Laptop' });
  const link = (await ok(home, '/api/pairing/start', {})).pairUri;
  const dial = link + '&a=' + encodeURIComponent('/ip4/127.0.0.1/tcp/' + home.p2pPort);
  await ok(remote, '/api/pair/incoming', { link: dial });
  const home_id = (await ok(remote, '/api/pair/confirm', { link: dial, name: 'Study' })).justPaired.id;
  const remote_id = (await ok(remote, '/api/state')).peerId;
  await ok(home, '/api/devices/ack', { id: remote_id });
  for (const s of shares) await ok(home, '/api/grants', { peer: remote_id, share: s.id, perm: perm(s.id) });
  await ok(remote, '/api/homes/refresh', { id: home_id });

  const switched = (turn) => (r) => r.target === `/relay/0?turn=${turn}`;
  await t.test('the remote reads the relay through the home and switches it on; sign-in stays on the home', async () => {
    const { page } = await pageFor(t, remote);
    // The home's Home Assistant has no server here: its answer is the one a home gives
    // before the sign-in.
    await mock_ctl(page, ({ s }) => (s === 'd_ha0000001' ? [200, { type: 'switch', model: 'Home Assistant', need: 'login', ts: 1 }] : undefined));
    await page.evaluate(() => { location.hash = '#home'; });
    const kettle = page.locator(`.ctl-tile[data-h="${home_id}"][data-s="d_kettle001"]`);
    await kettle.locator('.ctl-chan', { hasText: 'Kettle' }).waitFor();
    assert.match(await kettle.locator('.ctl-chan').innerText(), new RegExp(`^Kettle\\n${en('ctl.off')}$`));
    const ha = page.locator(`.ctl-tile[data-h="${home_id}"][data-s="d_ha0000001"]`);
    await ha.getByText(en('ctl.need.loginRemote')).waitFor();
    assert.equal(await ha.locator('form, input, [data-act="ctlCfgOpen"]').count(), 0);

    await kettle.locator('[data-act="ctlOn"]').click();
    await relay.until(switched('on'));
    await kettle.locator('.ctl-chan', { hasText: `${en('ctl.on')} · 1.8 kW` }).waitFor();
  });

  await t.test('the home reads its own relay and switches it off', async () => {
    const { page } = await pageFor(t, home);
    const kettle = page.locator('.ctl-tile[data-h=""][data-s="d_kettle001"]');
    await kettle.locator('[data-act="ctlOn"][aria-checked="true"]').waitFor();
    await kettle.locator('[data-act="ctlOn"]').click();
    await relay.until(switched('off'));
    await kettle.locator('[data-act="ctlOn"][aria-checked="false"]').waitFor();
  });

  await t.test('on the remote, the devices granted for reading show their state and no controls', async () => {
    const { page } = await pageFor(t, remote);
    const states = recorded();
    const bodies = await mock_ctl(page, ({ s }) => (s in states ? [200, states[s]] : undefined));
    await page.evaluate(() => { location.hash = '#home'; });
    const tile = (s) => page.locator(`.ctl-tile[data-h="${home_id}"][data-s="${s}"]`);
    const lamp = tile('d_lamp00001');
    // The same relay as the kettle's, which the home switched off.
    await lamp.locator('.ctl-chan').waitFor();
    assert.match(await lamp.locator('.ctl-chan').innerText(), new RegExp(`^Kettle\n${en('ctl.off')}\n${en('ctl.off')}$`));
    const th = tile('d_mhi000001');
    await th.locator('.ctl-thermo').waitFor();
    assert.deepEqual(await th.locator('.ctl-big').allInnerTexts(), ['23.4°', '21.0°']);
    assert.deepEqual(await th.locator('.ctl-chip').allInnerTexts(), [en('ctl.mode.cool'), en('ctl.fan.2')]);
    assert.equal(await th.locator('.ctl-head .badge.ok').innerText(), en('ctl.on'));
    const light = tile('d_hue000001');
    await light.locator('.ctl-chan', { hasText: 'Porch' }).waitFor();
    assert.equal(await light.locator('.ctl-line').innerText(), `${en('ctl.bri')}\n40 %`);
    const bridge = tile('d_bri000001');
    await bridge.locator('.ctl-note').waitFor();
    assert.equal(await bridge.locator('.ctl-body').innerText(), en('ctl.linkNotYet'));
    const cam = tile('d_cam000001');
    await cam.locator('.ctl-rtsp').waitFor();
    assert.equal(await cam.locator('.ctl-rtsp code').innerText(), 'rtsp://10.213.0.9:554/<live>');

    const read_only = ['d_lamp00001', 'd_mhi000001', 'd_hue000001', 'd_bri000001', 'd_cam000001'];
    for (const s of read_only) {
      const shown = tile(s);
      assert.equal(await shown.locator('.ctl-head .badge', { hasText: en('perm.r') }).count(), 1, s);
      // Opening the device's page stays; nothing that commands it is drawn, no still either.
      const controls = shown.locator('input, select, img.ctl-snap, button:not([data-act="devOpen"]), [data-act]:not([data-act="devOpen"])');
      assert.equal(await controls.count(), 0, `${s}: ${await shown.innerHTML()}`);
    }
    assert.deepEqual(bodies.filter((b) => b.cmd !== null), [], 'the page sent no command');
    // The device it may control keeps its switch.
    await tile('d_kettle001').locator('[data-act="ctlOn"]').waitFor();

    // Pictures of the read-only tiles for a person to look at, beside the screens' own.
    const shots = path.join(root, 'build/test/web/shots');
    fs.mkdirSync(shots, { recursive: true });
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      for (const colorScheme of ['light', 'dark']) {
        await page.setViewportSize({ width, height });
        await page.emulateMedia({ colorScheme });
        await page.screenshot({ path: path.join(shots, `remote-tiles-readonly-${width}-${colorScheme}.png`), fullPage: true });
      }
    }
  });
});
