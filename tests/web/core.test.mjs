// The page's client core in headless Chromium against the real program: faces, polling,
// regions, countdowns, errors, language, theme and menus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { drop_expected, en, open_ui } from './lib/session.mjs';

async function finish_setup(program, role = 'host') {
  const r = await program.api('/api/settings', { role, setupDone: true });
  assert.equal(r.status, 200, r.text);
}

test('a first start shows the onboarding; role and setup through the API bring the shell', async (t) => {
  const { program, page } = await open_ui(t);
  await page.locator('#root .onb-wrap').waitFor();
  assert.equal(await page.locator('#shell').count(), 0);
  assert.ok(!new URL(page.url()).searchParams.has('t'), 'the address keeps the token: ' + page.url());

  await finish_setup(program, 'host');
  await page.locator('#shell #side .role-chip').waitFor();
  assert.equal(await page.locator('#root .onb-wrap').count(), 0);
  const links = await page.locator('#side .nav-link').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(links, ['#share', '#devices', '#received', '#messages', '#settings']);
  assert.match(await page.locator('#side .role-chip').innerText(), new RegExp(en('role.hostChip')));
  assert.equal(await page.locator('#side .nav-link.active').getAttribute('href'), '#share');

  // A route of the other role shows this role's default route; a route of its own its entry.
  for (const [hash, active] of [['#home', '#share'], ['#transfers', '#share'], ['#lan', '#devices'],
    ['#settings/role', '#settings'], ['#nothing', '#share']]) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.waitForFunction((a) => document.querySelector('#side .nav-link.active')?.getAttribute('href') === a, active);
  }

  await program.api('/api/settings', { role: 'remote' });
  await page.waitForFunction(() => document.querySelectorAll('#side .nav-link').length === 4);
  const remote = await page.locator('#side .nav-link').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(remote, ['#home', '#messages', '#transfers', '#settings']);
});

test('a name changed elsewhere reaches the side bar as text', async (t) => {
  const { program, page } = await open_ui(t);
  await finish_setup(program);
  await page.locator('#side .role-chip').waitFor();
  for (const want of ['Kitchen laptop', '<i class="evil">Bob</i> & "co"']) {
    const r = await program.api('/api/settings', { deviceName: want });
    const name = r.json.deviceName;
    await page.waitForFunction((n) => document.querySelector('#side .role-chip-name')?.textContent === n, name);
  }
  assert.equal(await page.locator('.evil').count(), 0);
  // An action whose answer is the state shows it at once, before the next poll.
  const shown = await page.evaluate(async () => {
    await window.__kb.post('/api/settings', { deviceName: 'Straight away' });
    return document.querySelector('#side .role-chip-name').textContent;
  });
  assert.equal(shown, 'Straight away');
});

test('a poll answered before an action took effect does not undo the action\'s state', async (t) => {
  const { program, page } = await open_ui(t);
  await finish_setup(program);
  await page.locator('#side .role-chip').waitFor();
  const name_shown = () => page.locator('#side .role-chip-name').textContent();
  const old_name = await name_shown();
  assert.notEqual(old_name, 'Newer');

  // A poll the program answers now, whose answer reaches the page only after an action's.
  const is_state = (u) => u.pathname === '/api/state';
  let release;
  const served = new Promise((resolve) => {
    page.route(is_state, async (route) => {
      const res = await route.fetch();
      release = () => route.fulfill({ response: res });
      resolve();
    }, { times: 1 });
  });
  await served;
  assert.equal(await page.evaluate(async () => {
    await window.__kb.post('/api/settings', { deviceName: 'Newer' });
    return window.__kb.state.deviceName;
  }), 'Newer');

  // The late answer is taken while the poll after it waits: the action's state stays.
  let next;
  const asked = new Promise((resolve) => {
    page.route(is_state, (route) => { next = route; resolve(); }, { times: 1 });
  });
  await release();
  await asked;
  assert.equal(await page.evaluate(() => window.__kb.state.deviceName), 'Newer');
  assert.equal(await name_shown(), 'Newer');
  await next.continue();
});

// A set-up program's page whose main region ends with `markup`, "{name}" in it replaced by
// the device name, so that a poll after a rename has something to change there.
async function page_with_probe(t, markup) {
  const { program, page } = await open_ui(t);
  await finish_setup(program);
  await page.locator('#main .page-head').waitFor();
  await page.evaluate(async (markup) => {
    const { h } = await import('/ui/display.js');
    const kb = window.__kb;
    const screens = kb.viewMain;
    kb.viewMain = (route) => {
      const v = screens(route);
      v.html += markup.replace('{name}', h(kb.state.deviceName));
      return v;
    };
    kb.render(true);
  }, markup);
  return { program, page };
}

test('polls keep a focused field of the main region; a forced render replaces it', async (t) => {
  const { program, page } = await page_with_probe(t,
    '<input class="probe" data-act="probe" data-id="p1"><span class="probe-name">{name}</span>');
  const before = await page.locator('.probe-name').textContent();
  await page.locator('.probe').fill('half typed');
  await program.api('/api/settings', { deviceName: 'Renamed box' });
  await page.waitForFunction(() => document.querySelector('#side .role-chip-name')?.textContent === 'Renamed box');
  assert.equal(await page.locator('.probe').inputValue(), 'half typed');
  assert.equal(await page.locator('.probe-name').textContent(), before);

  await page.evaluate(() => window.__kb.render(true));
  assert.equal(await page.locator('.probe').inputValue(), '');
  assert.equal(await page.locator('.probe-name').textContent(), 'Renamed box');
  assert.ok(await page.evaluate(() => document.activeElement?.classList.contains('probe')), 'focus was not restored');

  // A forced render keeps the field's selection: text typed over a selected value replaces it.
  await page.evaluate(() => {
    const kb = window.__kb;
    const screens = kb.viewMain;
    kb.viewMain = (route) => {
      const v = screens(route);
      v.html = v.html.replace('class="probe"', 'class="probe" value="/old/folder"');
      return v;
    };
    kb.render(true);
    const probe = document.querySelector('.probe');
    probe.focus();
    probe.select();
    kb.render(true);
  });
  assert.deepEqual(await page.evaluate(() => {
    const probe = document.activeElement;
    return [probe.classList.contains('probe'), probe.selectionStart, probe.selectionEnd];
  }), [true, 0, '/old/folder'.length]);
  await page.keyboard.insertText('/new');
  assert.equal(await page.locator('.probe').inputValue(), '/new');
});

test('a poll that lands while a button is held down leaves its click to happen', async (t) => {
  const { program, page } = await page_with_probe(t, '<button class="probe" data-act="probe">{name}</button>');
  await page.evaluate(() => {
    window.probeClicks = 0;
    window.__kb.act.probe = () => { window.probeClicks++; };
  });
  await page.locator('.probe').scrollIntoViewIfNeeded();
  const box = await page.locator('.probe').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await program.api('/api/settings', { deviceName: 'Pressed box' });
  await page.waitForFunction(() => document.querySelector('#side .role-chip-name')?.textContent === 'Pressed box');
  await page.mouse.up();
  assert.equal(await page.evaluate(() => window.probeClicks), 1);
  // The next poll brings the main region up to date.
  await page.locator('.probe').filter({ hasText: 'Pressed box' }).waitFor();
});

test('the pairing countdown ticks in place and the QR image loads once', async (t) => {
  const { program, page } = await open_ui(t);
  await finish_setup(program);
  let qr = 0;
  let states = 0;
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p === '/api/pairing/qr.png') qr++;
    if (p === '/api/state') states++;
  });
  // One click event on the button as it is now: a poll may redraw it between a press and a release.
  await page.locator('.hero [data-act="pairStart"]').dispatchEvent('click');
  await page.locator('#modal .cd-text').waitFor();
  await page.waitForFunction(() => /\d/.test(document.querySelector('#modal .cd')?.textContent || ''));
  await page.evaluate(() => {
    window.__nodes = ['.dlg', '.qr', '.cd', '.cd-text', '.ring-prog'].map((s) => document.querySelector('#modal ' + s));
  });
  const first = await page.locator('#modal .cd').textContent();
  assert.match(first, /^[45]:\d\d$/);
  assert.match(await page.locator('#modal .cd-text').textContent(),
    new RegExp('^' + en('pair.left', { time: '.+' }).replace(/[()]/g, '\\$&') + '$'));
  const seen = [first];
  for (let i = 0; i < 2; i++) {
    await page.waitForFunction((prev) => document.querySelector('#modal .cd').textContent !== prev, seen.at(-1));
    seen.push(await page.locator('#modal .cd').textContent());
  }
  // At least one more poll has been drawn since.
  const polled = states;
  await page.waitForRequest((r) => new URL(r.url()).pathname === '/api/state' && states > polled);
  await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/state');
  assert.ok(await page.evaluate(() => window.__nodes.every((n, i) =>
    n && n.isConnected && n === document.querySelector('#modal ' + ['.dlg', '.qr', '.cd', '.cd-text', '.ring-prog'][i]))),
  'the dialog was rewritten');
  assert.equal(qr, 1);
});

test('errors: a refused code, no code, a non-JSON answer, unknown actions, a stopped program', async (t) => {
  const { program, page, ui } = await open_ui(t);
  await page.locator('#root .onb-wrap').waitFor();
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  // The page's own clock notes when each state request leaves; the test counts those
  // still unanswered.
  await page.evaluate(() => {
    window.__polls = [];
    window.__pollsOut = 0;
    const send = window.fetch;
    window.fetch = (url, init) => {
      if (String(url) !== '/api/state') return send(url, init);
      window.__polls.push(Date.now());
      window.__pollsOut++;
      // Answered means read to its end: the body comes from a copy read here first.
      return send(url, init).then(async (res) => { await res.clone().text(); return res; })
        .finally(() => { window.__pollsOut--; });
    };
  });

  // Sharing is off before a role is chosen, so pairing is refused with its code.
  const toast = page.locator('#toasts .toast.err');
  await page.evaluate(() => window.__kb.post('/api/pairing/start'));
  await toast.filter({ hasText: en('err.sharingoff') }).waitFor();
  await page.clock.runFor(6900);
  assert.equal(await toast.count(), 1);
  await page.clock.runFor(200);
  assert.equal(await toast.count(), 0);

  for (const [status, body] of [[400, '{"error":"no code here"}'], [500, 'not json at all'], [409, '[1,2]']]) {
    await page.route('**/api/pairing/start', (r) => r.fulfill({ status, contentType: 'application/json', body }));
    const answer = await page.evaluate(() => window.__kb.post('/api/pairing/start'));
    assert.equal(answer, null);
    await toast.filter({ hasText: en('err.unknown') }).waitFor();
    await page.clock.runFor(7100);
    await page.unroute('**/api/pairing/start');
  }
  drop_expected(ui.problems, /status of (400|409|500)/);

  assert.deepEqual(await page.evaluate(() => ['constructor', 'toString', '__proto__'].map((k) => typeof window.__kb.act[k])),
    ['undefined', 'undefined', 'undefined']);
  await page.evaluate(() => {
    for (const name of ['constructor', 'toString', 'noSuchAction']) {
      const b = document.createElement('button');
      b.dataset.act = name;
      document.body.appendChild(b);
      b.click();
      b.remove();
    }
  });

  // The program stops between two polls, so that each failed poll is one the test let run.
  await page.evaluate(() => { window.__polls = []; });
  await page.waitForFunction(() => window.__pollsOut === 0);
  const polls = () => page.evaluate(() => window.__polls.slice());
  await program.stop();
  await page.evaluate(() => window.__kb.post('/api/pairing/start'));
  await toast.filter({ hasText: en('err.offline') }).waitFor();
  // Three failed polls in a row open the quit dialog.
  const dlg = page.locator('#modal .dlg');
  // (The failed action may have been followed by a poll of its own: the page's count of
  // failed polls decides.)
  for (;;) {
    const failed = await page.evaluate(() => window.__kb.pollFails);
    if (failed >= 3) break;
    assert.equal(await dlg.count(), 0, `the dialog came after ${failed} failed polls: ${JSON.stringify(await polls())}`);
    const req = page.waitForEvent('requestfailed', (r) => new URL(r.url()).pathname === '/api/state');
    await page.clock.runFor(1500);
    await req;
    await page.waitForFunction((n) => window.__kb.pollFails >= n, failed + 1);
  }
  await dlg.waitFor();
  assert.match(await dlg.innerText(), new RegExp(en('quit.done').replace(/[.()]/g, '\\$&')));
  await page.keyboard.press('Escape');
  await page.mouse.click(3, 3); // the backdrop
  assert.equal(await dlg.count(), 1);
  // From now on the poll runs every 5 s.
  for (let i = 0; i < 2; i++) {
    const n = (await polls()).length;
    await page.clock.runFor(4900);
    assert.equal((await polls()).length, n);
    const req = page.waitForEvent('requestfailed', (r) => new URL(r.url()).pathname === '/api/state');
    await page.clock.runFor(100);
    await req;
    await page.waitForFunction((k) => window.__kb.pollFails >= k, 4 + i);
  }
  const times = await polls();
  assert.deepEqual(times.slice(-3).map((x, i, a) => (i ? x - a[i - 1] : 0)).slice(1), [5000, 5000], JSON.stringify(times));
  drop_expected(ui.problems, /ERR_CONNECTION_REFUSED/);
});

test('the quit dialog of failed polls closes at the next answer', async (t) => {
  const { program, page, ui } = await open_ui(t);
  await finish_setup(program);
  await page.locator('#side .role-chip').waitFor();
  await page.route('**/api/state', (r) => r.fulfill({ status: 503, body: 'down' }));
  await page.locator('#modal .dlg').waitFor();
  await page.unroute('**/api/state');
  await page.locator('#modal .dlg').waitFor({ state: 'detached' });
  drop_expected(ui.problems, /status of 503/);
});

test('language from the state and from setLang; a failed load keeps the old one', async (t) => {
  const { program, page, ui } = await open_ui(t);
  await page.waitForFunction(() => document.documentElement.lang === 'en' && window.__kb.lang === 'en');
  await program.api('/api/settings', { lang: 'fi' });
  await page.waitForFunction(() => document.documentElement.lang === 'fi' && window.__kb.lang === 'fi');
  const num = (code) => new Intl.NumberFormat(code, { maximumFractionDigits: 3 }).format(1234567.5);
  assert.equal(await page.evaluate(async () => (await import('/ui/display.js')).fmtNum(1234567.5)), num('fi'));

  await page.evaluate(() => window.__kb.setLang('sv'));
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'sv');
  assert.equal(await page.evaluate(async () => (await import('/ui/display.js')).fmtNum(1234567.5)), num('sv'));
  assert.equal((await program.api('/api/state')).json.lang, 'sv');

  await page.route('**/api/i18n**', (r) => r.abort());
  await page.evaluate(() => window.__kb.setLang('et'));
  assert.equal(await page.evaluate(() => window.__kb.lang), 'sv');
  await page.locator('#toasts .toast.err').waitFor();
  await page.route('**/api/i18n**', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '<html>' }));
  await page.evaluate(() => window.__kb.setLang('et'));
  assert.equal(await page.evaluate(() => window.__kb.lang), 'sv');
  drop_expected(ui.problems, /ERR_FAILED/);
});

test('theme from the setting and the system scheme', async (t) => {
  const { program, page } = await open_ui(t);
  const dark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
  await page.waitForFunction(() => window.__kb.lang !== '');
  for (const [theme, scheme, want] of [['', 'light', false], ['', 'dark', true], ['dark', 'light', true],
    ['light', 'dark', false], ['', 'light', false]]) {
    await program.api('/api/settings', { theme });
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForFunction(([th]) => window.__kb.state && window.__kb.state.theme === th, [theme]);
    await page.evaluate(() => window.__kb.render(false));
    assert.equal(await dark(), want, `theme "${theme}" with a ${scheme} system`);
  }
  // A change of the system scheme alone re-renders.
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
});

test('a menu near an edge stays inside the window', async (t) => {
  const { page } = await open_ui(t, { width: 640, height: 480 });
  await page.waitForFunction(() => window.__kb.lang !== '');
  const cases = [
    { name: 'bottom right', css: { right: '0px', bottom: '0px' } },
    { name: 'top left', css: { left: '0px', top: '0px' } },
    { name: 'bottom left', css: { left: '0px', bottom: '0px' } },
    { name: 'top right', css: { right: '2px', top: '2px' } },
  ];
  for (const c of cases) {
    const box = await page.evaluate((css) => {
      const b = document.createElement('button');
      b.textContent = 'menu';
      b.style.position = 'fixed';
      Object.assign(b.style, css);
      document.body.appendChild(b);
      window.__picked = '';
      const items = ['one', 'two', 'three', 'four'].map((label) => ({ icon: 'edit', label, action: () => { window.__picked = label; } }));
      const m = window.__kb.openMenu(b, items);
      const r = m.getBoundingClientRect();
      b.remove();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width,
        w: document.documentElement.clientWidth, h: document.documentElement.clientHeight };
    }, c.css);
    assert.ok(box.left >= 8 && box.right <= box.w - 8, `${c.name}: ${JSON.stringify(box)}`);
    assert.ok(box.top >= 8 && box.bottom <= box.h - 8, `${c.name}: ${JSON.stringify(box)}`);
    assert.ok(box.width >= 200, `${c.name}: ${box.width}`);
  }
  await page.locator('.menu .menu-item', { hasText: 'two' }).click();
  assert.equal(await page.evaluate(() => window.__picked), 'two');
  assert.equal(await page.locator('.menu').count(), 0);
  await page.evaluate(() => window.__kb.openMenu(document.body, [{ icon: 'x', label: 'x', action: () => {} }]));
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.menu').count(), 0);
});
