'use strict';
// Kitebarrow's web interface: one classic script, no framework, no build step.
// Everything it defines is a top-level name.

// ---------------------------------------------------------------------------
// Display functions, icons and small elements
// ---------------------------------------------------------------------------

// (end of display functions)

// ---------------------------------------------------------------------------
// Client core: API calls, state poll, rendering, router and dispatch
// ---------------------------------------------------------------------------

// The page reads its token once from the document; every API call carries it
// in a header, addresses the browser loads by itself carry it as "t".
const TOKEN = (document.querySelector('meta[name="fh-token"]') || {}).content || '';

let S = null;        // last state answer, replaced as a whole
let L = {};          // translations of the loaded language
let lang = '';       // code of the loaded language, '' until the first load
let stateAt = 0;     // when the poll's last state answer arrived (ms)
let pollFails = 0;   // failed polls in a row

// Last markup written per region, countdown blocks removed.
const lastHtml = Object.create(null);

const UI = {
  route: '', lastRoute: null, face: '',
  onbStep: 1, onbRole: '', onbName: '', onbLink: '', onbBusy: false,
  modal: null,
  lan: null, lanBusy: false, lanErr: '',
  recv: null, recvAt: 0, recvCount: -1,
  expanded: {}, B: null, sel: new Set(), msgTo: '', menu: null,
  quit: '',            // '' | 'user' (after quitting) | 'fails' (three failed polls)
  linkShown: '', msgPeer: '', ctl: {},
  qrUri: '', qrV: 0,
};

// Handlers by action name, filled by the screens. No prototype, so names
// such as "constructor" find nothing.
const ACT = Object.create(null);
const CHANGE = Object.create(null);
const INPUT = Object.create(null);
const FORMS = Object.create(null);
// Dialog drawers and close behaviour by dialog type.
const MODALS = Object.create(null);
const MODAL_CLOSE = Object.create(null);
// What the hidden file input does with chosen files, by its stored mode.
const PICK = Object.create(null);

const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

function byId(id) { return document.getElementById(id); }

// Query string from the given parameters with the token last.
function q(params) {
  const u = new URLSearchParams();
  for (const k of Object.keys(params || {})) {
    if (params[k] !== undefined && params[k] !== null) u.set(k, String(params[k]));
  }
  u.set('t', TOKEN);
  return '?' + u.toString();
}

// ---- API calls and errors -------------------------------------------------

async function api(path, body) {
  const opt = { method: body === undefined ? 'GET' : 'POST', headers: { 'X-Kitebarrow-Token': TOKEN } };
  if (body !== undefined) {
    if (body instanceof FormData) {
      opt.body = body;
    } else {
      opt.headers['Content-Type'] = 'application/json';
      opt.body = JSON.stringify(body);
    }
  }
  let res;
  let text = '';
  try {
    res = await fetch(path, opt);
    text = await res.text();
  } catch (e) {
    throw { code: 'err.offline' };
  }
  let data = {};
  try { data = JSON.parse(text); } catch (e) { data = {}; }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) {
    throw { code: typeof data.code === 'string' && data.code ? data.code : 'err.unknown', detail: data.error };
  }
  if (!Array.isArray(data) && 'role' in data && data.version) S = data;
  return data;
}

function errText(e) {
  const code = e && typeof e.code === 'string' && e.code ? e.code : 'err.unknown';
  const key = typeof L[code] === 'string' ? code : 'err.unknown';
  return t(key, { msg: e && e.detail ? String(e.detail) : '' });
}

function toast(msg, isErr) {
  const box = byId('toasts');
  if (!box) return;
  const el = document.createElement('div');
  el.className = 'toast' + (isErr ? ' err' : '');
  el.setAttribute('role', isErr ? 'alert' : 'status');
  el.innerHTML = ic(isErr ? 'info' : 'check', 18) + '<span>' + h(msg) + '</span>';
  box.appendChild(el);
  setTimeout(() => el.remove(), isErr ? 7000 : 3500);
}

function fail(e) { toast(errText(e), true); }

async function post(path, body, okMsg) {
  let r = null;
  try {
    r = await api(path, body === undefined ? {} : body);
    if (okMsg) toast(okMsg);
  } catch (e) {
    fail(e);
    r = null;
  }
  render(true);
  return r;
}

async function setSetting(fields) {
  try {
    await api('/api/settings', fields);
  } catch (e) {
    fail(e);
    return false;
  }
  render(true);
  return true;
}

function clearRegions(keys) {
  for (const k of keys || Object.keys(lastHtml)) delete lastHtml[k];
}

async function setLang(code) {
  try {
    const m = await api('/api/i18n?lang=' + encodeURIComponent(code));
    if (Array.isArray(m) || !Object.keys(m).length) throw { code: 'err.unknown' };
    L = m;
    lang = code;
    if (S && S.lang !== code) await api('/api/settings', { lang: code });
  } catch (e) {
    fail(e);
  }
  clearRegions();
  render(true);
}

// ---- State poll -----------------------------------------------------------

async function poll() {
  try {
    const prevLang = S ? S.lang : undefined;
    let ok = true;
    try {
      await api('/api/state');
      if (!S) throw { code: 'err.unknown' };
    } catch (e) {
      ok = false;
    }
    if (ok) {
      stateAt = Date.now();
      pollFails = 0;
      if (UI.quit === 'fails') {
        UI.quit = '';
        if (UI.modal && UI.modal.type === 'quit') UI.modal = null;
      }
      const want = S.lang || 'en';
      if (!lang || (S.lang !== prevLang && want !== lang)) await setLang(want);
      const notices = Array.isArray(S.notices) ? S.notices : [];
      if (notices.length && (!UI.modal || UI.modal.type === 'pair')) {
        UI.modal = { type: 'notice', id: notices[0].id, name: notices[0].name };
      }
      if (S.pending && S.pending.link && !UI.modal && S.pending.link !== UI.linkShown) {
        UI.linkShown = S.pending.link;
        UI.modal = { type: 'link' };
      }
      const seg = UI.route.split('/')[0];
      if ((seg === 'received' || seg === 'share') &&
          (Date.now() - UI.recvAt > 5000 || S.recvCount !== UI.recvCount)) {
        loadRecv();
      }
      if (seg === 'messages' && UI.msgPeer && !document.hidden) {
        const th = (Array.isArray(S.messages) ? S.messages : []).find(m => m && m.peer === UI.msgPeer);
        if (th && th.unread > 0) api('/api/messages/read', { peer: UI.msgPeer }).catch(() => {});
      }
      render(false);
    } else {
      pollFails++;
      if (pollFails >= 3 && !UI.quit) {
        UI.quit = 'fails';
        closeMenu();
        UI.modal = { type: 'quit' };
        render(true);
      }
    }
  } finally {
    setTimeout(poll, UI.quit ? 5000 : 1500);
  }
}

// The received list belongs to the home's screens; this keeps its loading time
// and the count it was loaded at, so the poll knows when to reload it.
async function loadRecv() {
  UI.recvAt = Date.now();
  UI.recvCount = S ? S.recvCount : -1;
  try {
    const r = await api('/api/received');
    UI.recv = Array.isArray(r.items) ? r.items : (Array.isArray(r) ? r : []);
  } catch (e) {
    UI.recv = UI.recv || [];
  }
}

// ---- Rendering ------------------------------------------------------------

// The firewall consent page is due when the rule is missing or wrong and the
// user was not asked yet (Linux reports "na", so it never is there).
function fwDue() {
  const fw = S.firewall;
  if (!fw || UI.fwSkip) return false;
  return fw.status === 'wrongpath' || ((fw.status === 'none' || fw.status === 'blocked') && !fw.asked);
}

function setFace(face) {
  if (UI.face === face) return;
  UI.face = face;
  clearRegions(['root', 'side', 'main']);
  UI.lastRoute = null;
}

function render(force) {
  if (!S || !lang) return;
  const doc = document.documentElement;
  doc.classList.toggle('dark', S.theme === 'dark' || (!S.theme && darkQuery.matches));
  doc.lang = S.lang || 'en';
  const root = byId('root');
  if (!root) return;
  if (fwDue()) {
    setFace('fw');
    setRegion(root, 'root', viewFirewall(), force);
  } else if (!S.setupDone) {
    setFace('onb');
    setRegion(root, 'root', '<div class="onb-wrap">' + viewOnboarding() + '</div>', force);
  } else {
    setFace('shell');
    renderShell(force);
  }
  const modal = byId('modal');
  if (modal) {
    setRegion(modal, 'modal', viewModal(), force);
    for (const box of modal.querySelectorAll('.dlg[data-w]')) box.style.width = box.dataset.w + 'px';
  }
  tick();
  camApply();
}

function renderShell(force) {
  const route = curRoute();
  UI.route = route;
  if (!route.startsWith('browse/')) {
    UI.B = null;
    UI.sel.clear();
  }
  const seg = route.split('/');
  const changed = route !== UI.lastRoute;
  if (changed) {
    force = true;
    if (seg[0] === 'received' || seg[0] === 'share') loadRecv();
  }
  UI.lastRoute = route;
  const vm = viewMain(route);
  const mainHtml = viewUpdateBanner() + vm.html;
  const root = byId('root');
  if (!byId('shell')) {
    root.innerHTML = '<div class="shell" id="shell"><aside class="side" id="side"></aside>' +
      '<main class="content" id="main"></main></div>';
    clearRegions(['root', 'side', 'main']);
  }
  const main = byId('main');
  setRegion(byId('side'), 'side', sidebar(vm.nav), force);
  const wrote = setRegion(main, 'main', mainHtml, force);
  if (changed) {
    main.scrollTop = 0;
    if (seg[0] === 'settings' && seg[1]) {
      const card = byId('set-' + seg[1]) || byId(seg[1]);
      if (card) card.scrollIntoView();
    }
  }
  refreshUploadBox(wrote);
}

const CD_BLOCK = /<!--cd-->[\s\S]*?<!--\/cd-->/g;

// Writes a region only when its markup (without countdowns) changed, and
// never, unless forced, while the user is typing in a field inside it.
function setRegion(el, key, html, force) {
  if (!el) return false;
  const bare = html.replace(CD_BLOCK, '<!--cd--><!--/cd-->');
  if (!force && lastHtml[key] === bare) return false;
  const focused = document.activeElement;
  const inside = !!focused && focused !== el && el.contains(focused);
  if (!force && inside && /^(INPUT|TEXTAREA|SELECT)$/.test(focused.tagName)) return false;

  const open = Array.from(el.querySelectorAll('details'), d => d.open);
  const content = byId('main');
  const dlgBody = document.querySelector('#modal .dlg-body');
  const contentTop = content ? content.scrollTop : 0;
  const bodyTop = dlgBody ? dlgBody.scrollTop : 0;
  let focusSel = '';
  if (inside && focused.dataset && focused.dataset.act) {
    focusSel = '[data-act="' + CSS.escape(focused.dataset.act) + '"]';
    if (focused.dataset.id !== undefined) focusSel += '[data-id="' + CSS.escape(focused.dataset.id) + '"]';
  }

  el.innerHTML = html;
  lastHtml[key] = bare;

  el.querySelectorAll('details').forEach((d, i) => { if (open[i]) d.open = true; });
  if (content) content.scrollTop = contentTop;
  const newBody = document.querySelector('#modal .dlg-body');
  if (newBody) newBody.scrollTop = bodyTop;
  if (focusSel) {
    const again = el.querySelector(focusSel);
    if (again) again.focus();
  }
  return true;
}

// Once a second: the pairing countdowns, written in place without a render.
function tick() {
  if (!S) return;
  const left = Math.max(0, Math.round((Number(S.pairSecs) || 0) - (Date.now() - stateAt) / 1000));
  const time = left >= 60
    ? t('pair.minsec', { m: Math.floor(left / 60), s: left % 60 })
    : t('pair.sec', { s: left });
  const total = Math.max(300, left);
  const offset = (138.2 * (1 - left / total)).toFixed(1);
  for (const el of document.querySelectorAll('.cd')) el.textContent = mmss(left);
  for (const el of document.querySelectorAll('.cd-text')) el.textContent = t('pair.left', { time });
  for (const el of document.querySelectorAll('.pair-chip')) el.textContent = t('pair.openChip', { time });
  for (const el of document.querySelectorAll('.ring-prog')) el.setAttribute('stroke-dashoffset', offset);
}

// Places later parts fill in: the update banner, the folder browser's upload
// box, the camera stills, the tile and camera timers and the live view.
function viewUpdateBanner() { return ''; }
function refreshUploadBox(mainChanged) { return mainChanged; }
function camApply() {}
function startDeviceTimers() {}
function liveOpen() { return false; }
function liveClose() {}

// ---- Router and screens ---------------------------------------------------

const ROLE_ROUTES = {
  host: ['share', 'devices', 'lan', 'received', 'messages'],
  remote: ['home', 'browse', 'transfers', 'messages'],
};

function isHost() { return !!S && S.role === 'host'; }

function curRoute() {
  const r = location.hash.replace(/^#/, '');
  const seg = r.split('/')[0];
  if (seg === 'settings') return r;
  const own = isHost() ? ROLE_ROUTES.host : ROLE_ROUTES.remote;
  if (own.includes(seg)) return r;
  return isHost() ? 'share' : 'home';
}

// First route segment → navigation entry and screen.
const SCREENS = {
  home: ['home', () => viewHome()],
  browse: ['home', rest => viewBrowse(rest)],
  transfers: ['transfers', () => viewTransfers()],
  share: ['share', () => viewShare()],
  devices: ['devices', () => viewDevices()],
  lan: ['devices', () => viewLan()],
  received: ['received', () => viewReceived()],
  messages: ['messages', () => viewMessages()],
  settings: ['settings', rest => viewSettings(rest.split('/')[0] || '')],
};

function viewMain(route) {
  const seg = route.split('/');
  const rest = seg.slice(1).join('/');
  const s = Object.prototype.hasOwnProperty.call(SCREENS, seg[0]) ? SCREENS[seg[0]] : SCREENS.home;
  return { nav: s[0], html: s[1](rest) };
}

function viewHome() { return head(t('nav.home')); }
function viewBrowse() { return head(t('nav.home')); }
function viewTransfers() { return head(t('nav.transfers')); }
function viewShare() {
  return head(t('nav.share'), '', '<button class="btn primary" type="button" data-act="pairOpen">' +
    ic('qr') + '<span>' + h(t('pair.button')) + '</span></button>');
}
function viewDevices() { return head(t('nav.devices')); }
function viewLan() { return ''; }
function viewReceived() { return head(t('nav.received')); }
function viewMessages() { return head(t('nav.messages')); }
function viewSettings() { return head(t('nav.settings')); }

function viewOnboarding() {
  const hero = h(t('onb.hero')).replace(/\[\[([\s\S]*?)\]\]/g, '<span class="accent">$1</span>');
  return '<div class="onb"><img class="onb-logo" src="logo.svg" alt="" width="56" height="56">' +
    '<h1 class="onb-hero">' + hero + '</h1><p class="onb-text">' + h(t('onb.heroText')) + '</p></div>';
}

function viewFirewall() {
  return '<div class="fw-page"><img src="logo.svg" alt="" width="48" height="48"><h1>' + h(t('fw.title')) + '</h1></div>';
}

// ---- Side bar and page head -----------------------------------------------

const NAV = {
  host: [
    ['share', 'folder', 'nav.share', () => 0],
    ['devices', 'phone', 'nav.devices', () => (Array.isArray(S.devices) ? S.devices.length : 0)],
    ['received', 'arrow-down', 'nav.received', () => Number(S.recvCount) || 0],
    ['messages', 'message', 'nav.messages', () => Number(S.msgUnread) || 0],
    ['settings', 'sliders', 'nav.settings', () => 0],
  ],
  remote: [
    ['home', 'home', 'nav.home', () => 0],
    ['messages', 'message', 'nav.messages', () => Number(S.msgUnread) || 0],
    ['transfers', 'arrow-down', 'nav.transfers', () => (Array.isArray(S.transfers) ? S.transfers : [])
      .filter(j => j && (j.state === 'running' || j.state === 'queued')).length],
    ['settings', 'sliders', 'nav.settings', () => 0],
  ],
};

function homeOnline(id) {
  const homes = S.homes;
  const st = Array.isArray(homes) ? homes.find(x => x && x.id === id) : (homes && typeof homes === 'object' ? homes[id] : null);
  return !!(st && st.online);
}

function sidebar(active) {
  const host = isHost();
  let o = '<div class="side-logo"><img src="logo.svg" alt="" width="32" height="32"><span>Kitebarrow</span></div>';
  o += '<a class="role-chip" href="#settings/role">' + ic(host ? 'server' : 'home') +
    '<span class="role-chip-text"><b>' + h(t(host ? 'role.hostChip' : 'role.remoteChip')) + '</b>' +
    '<span class="role-chip-name"><bdi>' + h(S.deviceName) + '</bdi></span>' +
    (host ? '<span class="role-chip-state">' + h(t(S.running ? 'side.online' : 'side.offline')) + '</span>' : '') +
    '</span></a>';
  o += '<nav class="side-nav">';
  for (const [route, icon, key, count] of NAV[host ? 'host' : 'remote']) {
    const n = count();
    o += '<a class="nav-link' + (route === active ? ' active' : '') + '" href="#' + route + '"' +
      (route === active ? ' aria-current="page"' : '') + '>' + ic(icon) + '<span>' + h(t(key)) + '</span>' +
      (n > 0 ? '<span class="nav-count">' + h(fmtNum(n)) + '</span>' : '') + '</a>';
  }
  o += '</nav>';
  const hosts = Array.isArray(S.hosts) ? S.hosts : [];
  if (!host && hosts.length) {
    o += '<div class="side-label">' + h(t('side.homes')) + '</div><div class="side-homes">';
    for (const x of hosts) {
      o += '<a class="side-home" href="#home" data-act="scrollHome" data-id="' + h(x.id) + '">' +
        '<span class="dot' + (homeOnline(x.id) ? ' on' : '') + '"></span><bdi>' + h(x.name) + '</bdi></a>';
    }
    o += '</div>';
  }
  const langs = Array.isArray(S.langs) ? S.langs : [];
  const cur = langs.find(l => l && l.code === (S.lang || 'en'));
  o += '<div class="side-foot">' + h(t('side.version', { v: S.version })) + ' · ' +
    h(cur ? cur.name : (S.lang || 'en')) + '</div>';
  return o;
}

// Page head: breadcrumbs and actions are markup, title and sub line text.
function head(title, sub, actions, crumbs) {
  return '<header class="page-head">' + (crumbs ? '<nav class="crumbs">' + crumbs + '</nav>' : '') +
    '<div class="head-row"><div class="head-text"><h1 class="head-title">' + h(title) + '</h1>' +
    (sub ? '<p class="head-sub">' + h(sub) + '</p>' : '') + '</div>' +
    (actions ? '<div class="head-actions">' + actions + '</div>' : '') + '</div></header>';
}

// ---- Dialogs --------------------------------------------------------------

function modalShell(width, icon, title, body, foot, noHead) {
  return '<div class="scrim" data-act="scrim"><div class="dlg" role="dialog" aria-modal="true" data-w="' +
    Number(width) + '">' +
    (noHead ? '' : '<div class="dlg-head"><span class="dlg-icon">' + ic(icon) + '</span><h2 class="dlg-title">' +
      h(title) + '</h2><button class="icon-btn" type="button" data-act="closeModal" title="' +
      h(t('common.close')) + '" aria-label="' + h(t('common.close')) + '">' + ic('x') + '</button></div>') +
    '<div class="dlg-body">' + body + '</div>' +
    (foot ? '<div class="dlg-foot">' + foot + '</div>' : '') + '</div></div>';
}

function viewModal() {
  const m = UI.modal;
  if (!m || typeof m.type !== 'string' || !MODALS[m.type]) return '';
  return MODALS[m.type](m);
}

function openModal(m) {
  closeMenu();
  UI.modal = m;
  render(true);
}

function closeModal() {
  const m = UI.modal;
  if (m && MODAL_CLOSE[m.type]) {
    MODAL_CLOSE[m.type](m);
    return;
  }
  UI.modal = null;
  render(true);
}

function confirmDlg(icon, title, text, yes, danger, action) {
  openModal({ type: 'confirm', icon, title, text, yes, danger: !!danger, action });
}

MODALS.confirm = m => modalShell(480, m.icon, m.title, '<p>' + h(m.text) + '</p>',
  '<button class="btn secondary" type="button" data-act="closeModal">' + h(t('common.cancel')) + '</button>' +
  '<button class="btn ' + (m.danger ? 'danger' : 'primary') + '" type="button" data-act="confirmYes">' +
  h(m.yes) + '</button>');

MODALS.quit = () => modalShell(480, 'power', t('set.quit'), '<p>' + h(t('quit.done')) + '</p>');

// After the user quit the program the dialog stays for good.
function showQuit() {
  UI.quit = 'user';
  openModal({ type: 'quit' });
}

// A newly paired device and a pairing link waiting for confirmation: their
// dialogs are drawn by the home and remote screens; until then a frame.
MODALS.notice = m => modalShell(640, 'phone', m.name || '', '', '', true);
MODALS.link = () => modalShell(560, 'link', t('link.title'), '');
MODAL_CLOSE.notice = m => {
  UI.modal = null;
  post('/api/devices/ack', { id: m.id });
};
MODAL_CLOSE.link = () => {
  UI.modal = null;
  UI.linkShown = '';
  post('/api/pair/dismiss', {});
};

// Pairing: the QR image is asked again only when the link changes, and the
// countdown lives inside countdown blocks, so polls leave its nodes alone.
MODALS.pair = () => {
  if (!S.pairing) {
    return modalShell(560, 'qr', t('pair.title'), '<p>' + h(t('pair.closed')) + '</p>',
      '<button class="btn primary" type="button" data-act="pairStart">' + h(t('pair.new')) + '</button>');
  }
  if (S.pairUri !== UI.qrUri) {
    UI.qrUri = S.pairUri;
    UI.qrV++;
  }
  const left = Math.max(0, Math.round((Number(S.pairSecs) || 0) - (Date.now() - stateAt) / 1000));
  const off = (138.2 * (1 - left / Math.max(300, left))).toFixed(1);
  const body = '<div class="pair-body"><img class="qr" src="/api/pairing/qr.png' + h(q({ v: UI.qrV })) +
    '" alt="" width="240" height="240"><div class="pair-timer"><!--cd--><svg class="ring" viewBox="0 0 48 48"' +
    ' width="48" height="48"><circle class="ring-bg" cx="24" cy="24" r="22" fill="none"/>' +
    '<circle class="ring-prog" cx="24" cy="24" r="22" fill="none" stroke-dasharray="138.2" stroke-dashoffset="' +
    off + '"/></svg><span class="cd">' + h(mmss(left)) + '</span><span class="cd-text"></span><!--/cd--></div></div>';
  return modalShell(800, 'qr', t('pair.title'), body,
    '<button class="btn secondary" type="button" data-act="pairEnd">' + h(t('pair.end')) + '</button>');
};

ACT.pairOpen = () => {
  openModal({ type: 'pair' });
  if (S && S.running && !S.pairing) post('/api/pairing/start');
};
ACT.pairStart = () => post('/api/pairing/start');
ACT.pairEnd = () => post('/api/pairing/stop');

ACT.closeModal = () => closeModal();
ACT.scrim = (el, ev) => {
  if (ev.target !== el) return;
  const type = UI.modal && UI.modal.type;
  if (type === 'notice' || type === 'quit') return;
  closeModal();
};
ACT.confirmYes = () => {
  const m = UI.modal;
  UI.modal = null;
  render(true);
  if (m && typeof m.action === 'function') m.action();
};
ACT.scrollHome = el => {
  const id = el.dataset.id || '';
  setTimeout(() => {
    const card = document.querySelector('[data-home-card="' + CSS.escape(id) + '"]');
    if (card) card.scrollIntoView({ behavior: 'smooth' });
  }, 50);
};
CHANGE.langSel = el => setLang(el.value);

// ---- Menus ----------------------------------------------------------------

function closeMenu() {
  if (UI.menu) UI.menu.remove();
  UI.menu = null;
}

// Items: {icon, label, danger, action}; the action is a function or the name
// of a click action, which then gets the menu's button.
function openMenu(btn, items) {
  closeMenu();
  const m = document.createElement('div');
  m.className = 'menu';
  m.setAttribute('role', 'menu');
  m.style.position = 'fixed';
  m.style.minWidth = '200px';
  for (const it of items || []) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'menu-item' + (it.danger ? ' danger' : '');
    b.setAttribute('role', 'menuitem');
    b.innerHTML = ic(it.icon, 17) + '<span>' + h(it.label) + '</span>';
    b.addEventListener('click', ev => {
      ev.preventDefault();
      closeMenu();
      if (typeof it.action === 'function') it.action();
      else if (typeof it.action === 'string' && ACT[it.action]) ACT[it.action](btn, ev);
    });
    m.appendChild(b);
  }
  m.style.left = '0px';
  m.style.top = '0px';
  document.body.appendChild(m);
  UI.menu = m;
  const r = btn.getBoundingClientRect();
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const w = m.offsetWidth;
  const mh = m.offsetHeight;
  const left = Math.max(8, Math.min(r.right - w, vw - 8 - w));
  let top = r.bottom + 6;
  if (top + mh > vh - 8) top = Math.max(8, r.top - 6 - mh);
  m.style.left = left + 'px';
  m.style.top = top + 'px';
  return m;
}

// ---- Document dispatch ----------------------------------------------------

function actionOf(node) {
  return node && node.closest ? node.closest('[data-act]') : null;
}

document.addEventListener('click', ev => {
  if (UI.menu && !UI.menu.contains(ev.target)) closeMenu();
  const el = actionOf(ev.target);
  if (!el || /^(SELECT|INPUT|TEXTAREA)$/.test(el.tagName)) return;
  const fn = ACT[el.dataset.act];
  if (!fn || el.disabled || el.getAttribute('aria-disabled') === 'true') return;
  if (el.tagName === 'BUTTON' || (el.tagName === 'A' && !el.hasAttribute('href'))) ev.preventDefault();
  fn(el, ev);
});

document.addEventListener('keydown', ev => {
  const el = ev.target;
  if (ev.key === 'Escape') {
    if (liveOpen()) liveClose();
    else if (UI.menu) closeMenu();
    else if (UI.modal && UI.modal.type !== 'quit') closeModal();
    return;
  }
  if (ev.key !== 'Enter' || !el || !el.closest) return;
  const act = el.dataset ? el.dataset.act : '';
  if (act && el.classList.contains('role-card') && ACT[act]) {
    ev.preventDefault();
    ACT[act](el, ev);
  } else if (act === 'pairMail' && ACT.pairMailSend) {
    ev.preventDefault();
    ACT.pairMailSend(el, ev);
  } else if (el.tagName === 'INPUT' && el.closest('#modal')) {
    const btn = document.querySelector('#modal .dlg-foot .btn.primary:not([disabled])');
    if (btn) {
      ev.preventDefault();
      btn.click();
    }
  }
});

function onFieldEvent(table) {
  return ev => {
    const el = actionOf(ev.target);
    const fn = el && table[el.dataset.act];
    if (fn) fn(el, ev);
  };
}
document.addEventListener('input', onFieldEvent(INPUT));
document.addEventListener('change', ev => {
  if (ev.target && ev.target.id === 'filePick') {
    const pick = ev.target;
    const files = Array.from(pick.files || []);
    const run = PICK[pick.dataset.mode || ''];
    pick.value = '';
    if (files.length && run) run(files);
    return;
  }
  onFieldEvent(CHANGE)(ev);
});
document.addEventListener('submit', ev => {
  const form = ev.target && ev.target.closest ? ev.target.closest('form[data-form]') : null;
  if (!form) return;
  ev.preventDefault();
  const fn = FORMS[form.dataset.form];
  if (fn) fn(form, ev);
});

// ---- Start ----------------------------------------------------------------

(function dropTokenFromAddress() {
  const u = new URL(location.href);
  if (!u.searchParams.has('t')) return;
  u.searchParams.delete('t');
  history.replaceState(history.state, '', u.pathname + u.search + u.hash);
})();
window.addEventListener('hashchange', () => render(true));
darkQuery.addEventListener('change', () => render(false));
setInterval(tick, 1000);
startDeviceTimers();
poll();

// (end of client core)
