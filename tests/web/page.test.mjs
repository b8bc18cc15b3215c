// The page route and the document: the token, the document's order, the headers, and
// the layout of the shell at two window widths.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { root, programFor as program_for, pageFor as page_for } from './lib/program.mjs';
import { drop_expected } from './lib/session.mjs';

async function get(program, target, token) {
  const res = await fetch(program.url + target, token === undefined ? {} : { headers: { 'X-Kitebarrow-Token': token } });
  return { status: res.status, headers: res.headers, text: await res.text() };
}

test('the page needs the token; unknown paths are 404 without it', async (t) => {
  const program = await program_for(t);
  const wrong = program.token.replace(/./g, (c) => (c === 'a' ? 'b' : 'a'));
  // The refusal of the page is the page that brings a reloaded tab back.
  const refusal = (await get(program, '/forbidden.html')).text;
  assert.match(refusal, /<script src="\/reenter.js"><\/script>/);
  const cases = [
    { name: 'no token', target: '/', status: 403, body: refusal },
    { name: 'wrong header', target: '/', token: wrong, status: 403, body: refusal },
    { name: 'wrong query', target: `/index.html?t=${wrong}`, status: 403, body: refusal },
    { name: 'token prefix', target: `/?t=${program.token.slice(0, -1)}`, status: 403, body: refusal },
    { name: 'header token', target: '/', token: program.token, status: 200 },
    { name: 'query token', target: `/index.html?t=${program.token}`, status: 200 },
    { name: 'unknown file', target: '/nope.js', status: 404 },
    { name: 'unknown api path', target: '/api/nope', status: 404 },
    { name: 'unknown api path with token', target: '/api/nope', token: program.token, status: 404 },
  ];
  for (const c of cases) {
    const a = await get(program, c.target, c.token);
    assert.equal(a.status, c.status, c.name);
    if (c.body !== undefined) assert.equal(a.text, c.body, c.name);
    if (c.status === 200) assert.ok(a.text.includes(`<meta name="fh-token" content="${program.token}">`), c.name);
    if (c.status !== 200) assert.ok(!a.text.includes(program.token), c.name);
  }
});

test('headers of the page and of its files', async (t) => {
  const program = await program_for(t);
  const cases = [
    { target: '/', token: program.token, type: 'text/html; charset=utf-8', cache: 'no-store' },
    { target: '/app.js', type: 'text/javascript; charset=utf-8', cache: 'no-cache' },
    // every module the entry imports, directly or not
    ...fs.readdirSync(path.join(root, 'web/ui')).map((f) => ({ target: '/ui/' + f, type: 'text/javascript; charset=utf-8', cache: 'no-cache' })),
    { target: '/style.css', type: 'text/css; charset=utf-8', cache: 'no-cache' },
    { target: '/logo.svg', type: 'image/svg+xml', cache: 'no-cache' },
    { target: '/favicon.svg', type: 'image/svg+xml', cache: 'no-cache' },
    { target: '/favicon.ico', type: 'image/vnd.microsoft.icon', cache: 'no-cache' },
    { target: '/icon.png', type: 'image/png', cache: 'no-cache' },
  ];
  for (const c of cases) {
    const a = await get(program, c.target, c.token);
    assert.equal(a.status, 200, c.target);
    assert.equal(a.headers.get('content-type'), c.type, c.target);
    assert.equal(a.headers.get('cache-control'), c.cache, c.target);
    assert.equal(a.headers.get('referrer-policy'), 'no-referrer', c.target);
    assert.equal(a.headers.get('x-frame-options'), 'DENY', c.target);
    const policy = Object.fromEntries(
      a.headers.get('content-security-policy').split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
    assert.deepEqual(policy['script-src'], ["'self'"], c.target);
    assert.deepEqual(policy['default-src'], ["'self'"], c.target);
    assert.deepEqual(policy['img-src'], ["'self'", 'data:', 'http://127.0.0.1:*'], c.target);
    assert.deepEqual(policy['object-src'], ["'none'"], c.target);
  }
  // The icon file holds the 16 and the 32 pixel images; the touch icon is 180 by 180.
  const ico = Buffer.from(await (await fetch(program.url + '/favicon.ico')).arrayBuffer());
  const sizes = [];
  for (let i = 0; i < ico.readUInt16LE(4); ++i) sizes.push(ico[6 + 16 * i] || 256);
  assert.deepEqual(sizes.sort((a, b) => a - b), [16, 32]);
  const png = Buffer.from(await (await fetch(program.url + '/icon.png')).arrayBuffer());
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [180, 180]);
});

test('the document in order, with no inline script or handler', async (t) => {
  const program = await program_for(t);
  const { page } = await page_for(t, program);
  const served = (await get(program, '/', program.token)).text;
  // The document as served, before the script changed anything.
  const doc = await page.evaluate((text) => {
    const d = new DOMParser().parseFromString(text, 'text/html');
    const describe = (e) => {
      const keep = ['id', 'name', 'content', 'charset', 'rel', 'href', 'type', 'src', 'multiple', 'hidden'];
      const out = { tag: e.tagName.toLowerCase() };
      for (const a of keep) if (e.hasAttribute(a)) out[a] = e.getAttribute(a);
      if (out.tag === 'title') out.text = e.textContent;
      return out;
    };
    return {
      lang: d.documentElement.getAttribute('lang'),
      bodyClass: d.body.className,
      head: [...d.head.children].map(describe),
      body: [...d.body.children].map(describe),
    };
  }, served);
  assert.equal(doc.lang, 'en');
  assert.equal(doc.bodyClass, 'pc');
  assert.deepEqual(doc.head, [
    { tag: 'meta', charset: 'utf-8' },
    { tag: 'meta', name: 'viewport', content: 'width=device-width, initial-scale=1' },
    { tag: 'meta', name: 'fh-token', content: program.token },
    { tag: 'meta', name: 'color-scheme', content: 'light dark' },
    { tag: 'title', text: 'Kitebarrow' },
    { tag: 'link', rel: 'icon', href: 'favicon.svg', type: 'image/svg+xml' },
    { tag: 'link', rel: 'alternate icon', href: 'favicon.ico' },
    { tag: 'link', rel: 'stylesheet', href: 'style.css' },
  ]);
  assert.deepEqual(doc.body, [
    { tag: 'div', id: 'root' },
    { tag: 'div', id: 'modal' },
    { tag: 'div', id: 'toasts' },
    { tag: 'input', id: 'filePick', type: 'file', multiple: '', hidden: '' },
    { tag: 'script', type: 'module', src: 'app.js' },
  ]);
  // Neither the served document, the one the script made nor the refusal holds script
  // text or an event handler attribute.
  for (const source of [served, await page.content(), (await get(program, '/')).text]) {
    const found = await page.evaluate((text) => {
      const d = new DOMParser().parseFromString(text, 'text/html');
      const bad = [];
      for (const s of d.querySelectorAll('script')) if (!s.src || s.textContent.trim()) bad.push('inline script');
      for (const e of d.querySelectorAll('*')) {
        for (const a of e.attributes) if (a.name.startsWith('on')) bad.push(`${e.tagName} ${a.name}`);
        for (const a of ['href', 'src', 'action']) {
          if ((e.getAttribute(a) || '').trim().toLowerCase().startsWith('javascript:')) bad.push(`${e.tagName} ${a}`);
        }
      }
      return bad;
    }, source);
    assert.deepEqual(found, []);
  }
  // The stylesheet was applied: the body takes the page background of the light palette,
  // and the class "dark" on the document element holds the dark one.
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(243, 245, 249)');
  const palettes = await page.evaluate(() => {
    const out = {};
    for (const rule of document.styleSheets[0].cssRules) {
      if (rule.selectorText === ':root' || rule.selectorText === ':root.dark') {
        out[rule.selectorText] = ['--bg', '--surface', '--brand', '--navy'].map((v) => rule.style.getPropertyValue(v).trim());
      }
    }
    return out;
  });
  assert.deepEqual(palettes, {
    ':root': ['#F3F5F9', '#FFFFFF', '#FF7A1A', '#0F1E3A'],
    ':root.dark': ['#0A1220', '#111D36', '#FF8A3D', '#0A1426'],
  });
});

test('after load the address no longer holds the token', async (t) => {
  const program = await program_for(t);
  const { page } = await page_for(t, program);
  const address = new URL(await page.evaluate(() => location.href));
  assert.equal(address.searchParams.has('t'), false, address.href);
  assert.equal(address.pathname, '/');
});

test('a reload keeps the route; after a restart it shows the refusal once', async (t) => {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-reload-'));
  t.after(() => fs.rmSync(data, { recursive: true, force: true }));
  const first = await program_for(t, { dataDir: data });
  const set = await first.api('/api/settings', { role: 'host', setupDone: true });
  assert.equal(set.status, 200, set.text);
  const { page, problems } = await page_for(t, first);
  const documents = [];
  page.on('response', (r) => {
    if (r.request().resourceType() === 'document') documents.push(r.status());
  });
  await page.evaluate(() => { location.hash = '#settings'; });
  await page.locator('#set-tech').waitFor();

  // The reload is refused and comes back with the token the tab kept, at the same route.
  await page.reload({ waitUntil: 'load' });
  await page.locator('#set-tech').waitFor();
  assert.deepEqual(documents, [403, 200]);
  const address = new URL(page.url());
  assert.equal(address.hash, '#settings');
  assert.equal(address.searchParams.has('t'), false, address.href);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('kb-token')), first.token);

  // A new start has a new token: the kept one is refused once more and then forgotten.
  await first.stop();
  const second = await program_for(t, { dataDir: data, args: ['--ui-port', String(first.port)] });
  assert.notEqual(second.token, first.token);
  documents.length = 0;
  const back_with_old_token = page.waitForURL((u) => u.searchParams.get('t') === first.token, { waitUntil: 'load' });
  await page.reload({ waitUntil: 'load' });
  await back_with_old_token;
  assert.deepEqual(documents, [403, 403]);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('kb-token')), null);
  assert.equal((await page.locator('body').innerText()).trim(), 'forbidden');
  assert.equal(await page.locator('#root').count(), 0);
  // The page polled the stopped program and was refused by the new one.
  drop_expected(problems, /status of 403|ERR_CONNECTION_REFUSED|Failed to fetch|net::/);
});

test('the side bar at 1280 px and the top bar at 600 px', async (t) => {
  const program = await program_for(t);
  const set = await program.api('/api/settings', { role: 'host', setupDone: true });
  assert.equal(set.status, 200, set.text);
  const cases = [
    { width: 1280, height: 800, check: (side, main) => {
      assert.equal(side.width, 264);
      assert.equal(side.x, 0);
      assert.equal(side.height, 800);
      assert.equal(main.x, 264);
    } },
    { width: 600, height: 800, check: (side, main) => {
      assert.equal(side.width, 600);
      assert.ok(side.height < 200, `the bar is ${side.height} px high`);
      assert.ok(main.y >= side.y + side.height, 'the content lies below the bar');
      assert.equal(main.width, 600);
    } },
  ];
  for (const c of cases) {
    const { page } = await page_for(t, program, { width: c.width, height: c.height });
    const side = page.locator('#side');
    await side.waitFor();
    c.check(await side.boundingBox(), await page.locator('#main').boundingBox());
  }
});
