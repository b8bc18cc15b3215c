// The client core: API calls and errors, the state poll, rendering into regions, the
// router, the side bar and page head, the document's event dispatch, and the start.
// The screen modules import this one and it imports their views. At its evaluation a
// module of the page uses nothing of another but handlers() of actions.js, which imports
// nothing, so the order in which they evaluate does not matter: everything runs from start().
import { errParts, fmtNum, h, ic, lang, mmss, t, useTexts } from './display.js';
import { handler, handlerTable, handlers } from './actions.js';
import { closeMenu, closeModal, fail, openMenu, toast, viewModal } from './dialogs.js';
import { msgAfterMain, viewFirewall, viewMessages, viewOnboarding, viewSettings,
  viewUpdateBanner } from './settings.js';
import { forgetDevCards, loadRecv, viewDevices, viewReceived, viewShare } from './home.js';
import { liveClose, liveOpen, viewLan } from './lan.js';
import { viewHome, viewTransfers } from './remote.js';
import { refreshUploadBox, viewBrowse, watchDrops } from './browse.js';
import { camApply, startDeviceTimers } from './tiles.js';

// The page reads its token once from the document; every API call carries it
// in a header, addresses the browser loads by itself carry it as "t".
const TOKEN = (document.querySelector('meta[name="fh-token"]') || {}).content || '';

export let S = null;   // last state answer, replaced as a whole
export let stateAt = 0; // when the poll's last state answer arrived (ms)
let pollFails = 0;      // failed polls in a row
let actionStates = 0;   // state answers of actions (POST) taken so far; see api()

// A state that came with an action's answer replaces S at once.
export function setState(state) { S = state; }
// The countdowns count from now: a state with a fresh "pairSecs" just arrived.
export function stateArrived() { stateAt = Date.now(); }

// Last markup written per region, countdown blocks removed.
const lastHtml = Object.create(null);

export const UI = {
  route: '', lastRoute: null, face: '',
  onbStep: 1, onbRole: '', onbName: '', onbLink: '', onbBusy: false, onbPath: '',
  relayDraft: undefined, fwBusy: false, fwSkip: false, updHide: '', updMore: '', msgDraft: '',
  modal: null,
  lan: null, lanBusy: false, lanErr: '',
  recv: null, recvAt: 0, recvCount: -1, recvSeen: 0,
  expanded: {}, B: null, sel: new Set(), msgTo: '', menu: null,
  quit: '',            // '' | 'user' (after quitting) | 'fails' (three failed polls)
  linkShown: '', msgPeer: '', ctl: {},
  qrUri: '', qrV: 0,
  // home pages
  mail: { to: '', busy: false, msg: '', kind: '' }, folderDraft: {},
  noticeSkip: Object.create(null), // notices whose dialog was closed without Done: the poll leaves them alone
  // local network page
  lanTried: false, lanManual: { ip: '', name: '' },
  // control tiles
  ctlRescanning: false, ctlRescanMsg: '',
};

const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

export function byId(id) { return document.getElementById(id); }

// Query string from the given parameters with the token last.
export function q(params) {
  const u = new URLSearchParams();
  for (const k of Object.keys(params || {})) {
    if (params[k] !== undefined && params[k] !== null) u.set(k, String(params[k]));
  }
  u.set('t', TOKEN);
  return '?' + u.toString();
}

// ---- API calls and errors -------------------------------------------------

// The state in an answer replaces S, except the state a read (the poll) brings when an
// action's state was taken while the read was under way: the read may have been answered
// before the action took effect, and would undo it until the next poll.
export async function api(path, body) {
  const opt = { method: body === undefined ? 'GET' : 'POST', headers: { 'X-Kitebarrow-Token': TOKEN } };
  const actionsBefore = actionStates;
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
  if (!Array.isArray(data) && 'role' in data && data.version) {
    if (opt.method === 'POST') {
      actionStates++;
      S = data;
    } else if (actionStates === actionsBefore) {
      S = data;
    }
  }
  return data;
}

// The message of an error alone (errParts and errHtml give its detail too).
export function errText(e) {
  return errParts(e).text;
}

export async function post(path, body, okMsg) {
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

export async function setSetting(fields) {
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
  if (!keys || keys.includes('main')) forgetDevCards();
}

async function setLang(code) {
  try {
    const m = await api('/api/i18n?lang=' + encodeURIComponent(code));
    if (Array.isArray(m) || !Object.keys(m).length) throw { code: 'err.unknown' };
    useTexts(m, code);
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
      const first = notices.find(n => n && !UI.noticeSkip[n.id]);
      if (first && (!UI.modal || UI.modal.type === 'pair')) {
        UI.modal = { type: 'notice', id: first.id, name: first.name };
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
        const thread = (Array.isArray(S.messages) ? S.messages : []).find(m => m && m.peer === UI.msgPeer);
        if (thread && thread.unread > 0) api('/api/messages/read', { peer: UI.msgPeer }).catch(() => {});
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

// ---- Rendering ------------------------------------------------------------

// The firewall consent page is due when the rule is missing or wrong and the
// user was not asked yet (Linux reports "na", so it never is there).
function fwDue() {
  const fw = S.firewall;
  if (!fw || UI.fwSkip) return false;
  return fw.status === 'wrongpath' || ((fw.status === 'none' || fw.status === 'blocked') && !fw.asked);
}

// A change of face clears the side and main caches and the last route, so the
// shell is rebuilt; the new face is written even while a field has focus.
function setFace(face) {
  if (UI.face === face) return false;
  UI.face = face;
  clearRegions(['root', 'side', 'main']);
  UI.lastRoute = null;
  return true;
}

export function render(force) {
  if (!S || !lang) return;
  const doc = document.documentElement;
  doc.classList.toggle('dark', S.theme === 'dark' || (!S.theme && darkQuery.matches));
  doc.lang = S.lang || 'en';
  const root = byId('root');
  if (!root) return;
  if (fwDue()) {
    setRegion(root, 'root', viewFirewall(), setFace('fw') || force);
  } else if (!S.setupDone) {
    setRegion(root, 'root', '<div class="onb-wrap">' + viewOnboarding() + '</div>', setFace('onb') || force);
  } else {
    renderShell(setFace('shell') || force);
  }
  const modal = byId('modal');
  if (modal) {
    setRegion(modal, 'modal', viewModal(), force);
    for (const box of modal.querySelectorAll('.dlg[data-w]')) {
      box.style.width = box.dataset.w + 'px';
      box.style.maxWidth = 'calc(100vw - 24px)';
    }
  }
  tick();
  camApply();
}

// The received-files badge counts the files of the last 24 hours that came after the list
// was last shown; files that grow older than that leave the count seen as well.
function noteRecvSeen(shown) {
  const n = Number(S.recvCount) || 0;
  if (shown || UI.recvSeen > n) UI.recvSeen = n;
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
  noteRecvSeen(seg[0] === 'received');
  const vm = mainView(route);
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
  msgAfterMain(wrote, seg[0]);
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
// never, unless forced, while the user is typing in a field inside it or
// holds the pointer down on it.
function setRegion(el, key, html, force) {
  if (!el) return false;
  const bare = html.replace(CD_BLOCK, '<!--cd--><!--/cd-->');
  if (!force && lastHtml[key] === bare) return false;
  if (!force && pressHeldIn(el)) return false;
  const focused = document.activeElement;
  const inside = !!focused && focused !== el && el.contains(focused);
  if (!force && inside && /^(INPUT|TEXTAREA|SELECT)$/.test(focused.tagName)) return false;

  const open = Array.from(el.querySelectorAll('details'), d => d.open);
  const content = byId('main');
  const dlgBody = document.querySelector('#modal .dlg-body');
  const contentTop = content ? content.scrollTop : 0;
  const bodyTop = dlgBody ? dlgBody.scrollTop : 0;
  let focusSel = '';
  let caret = null;
  if (inside && focused.dataset && focused.dataset.act) {
    focusSel = '[data-act="' + CSS.escape(focused.dataset.act) + '"]';
    if (focused.dataset.id !== undefined) focusSel += '[data-id="' + CSS.escape(focused.dataset.id) + '"]';
    if (typeof focused.selectionStart === 'number') {
      caret = { value: focused.value, start: focused.selectionStart, end: focused.selectionEnd,
        dir: focused.selectionDirection };
    }
  } else if (inside && focused.id) {
    focusSel = '#' + CSS.escape(focused.id); // a heading that took the focus, say
  }

  el.innerHTML = html;
  lastHtml[key] = bare;

  el.querySelectorAll('details').forEach((d, i) => { if (open[i]) d.open = true; });
  if (content) content.scrollTop = contentTop;
  const newBody = document.querySelector('#modal .dlg-body');
  if (newBody) newBody.scrollTop = bodyTop;
  if (focusSel) {
    const again = el.querySelector(focusSel);
    if (again) {
      again.focus();
      // The field's text selection survives, so typing goes where it went before.
      if (caret && typeof again.selectionStart === 'number') {
        const n = again.value.length;
        if (again.value === caret.value) again.setSelectionRange(caret.start, caret.end, caret.dir);
        else again.setSelectionRange(n, n);
      }
    }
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

// ---- Router and screens ---------------------------------------------------

const ROLE_ROUTES = {
  host: ['share', 'devices', 'lan', 'received', 'messages'],
  remote: ['home', 'browse', 'transfers', 'messages'],
};

export function isHost() { return !!S && S.role === 'host'; }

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

// What the shell draws its main region with; the test hook may wrap it.
let mainView = viewMain;

// ---- Side bar and page head -----------------------------------------------

const NAV = {
  host: [
    ['share', 'folder', 'nav.share', () => 0],
    ['devices', 'phone', 'nav.devices', () => (Array.isArray(S.devices) ? S.devices.length : 0)],
    ['received', 'arrow-down', 'nav.received', () => Math.max(0, (Number(S.recvCount) || 0) - UI.recvSeen)],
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
export function head(title, sub, actions, crumbs) {
  return '<header class="page-head">' + (crumbs ? '<nav class="crumbs">' + crumbs + '</nav>' : '') +
    '<div class="head-row"><div class="head-text"><h1 class="head-title">' + h(title) + '</h1>' +
    (sub ? '<p class="head-sub">' + h(sub) + '</p>' : '') + '</div>' +
    (actions ? '<div class="head-actions">' + actions + '</div>' : '') + '</div></header>';
}

// ---- Actions of the shell ---------------------------------------------------

const on = handlers();
export { on as actions };

on.click.scrollHome = el => {
  const id = el.dataset.id || '';
  setTimeout(() => {
    const card = document.querySelector('[data-home-card="' + CSS.escape(id) + '"]');
    if (card) card.scrollIntoView({ behavior: 'smooth' });
  }, 50);
};
on.change.langSel = el => setLang(el.value);

// ---- Document dispatch ----------------------------------------------------

function actionOf(node) {
  return node && node.closest ? node.closest('[data-act]') : null;
}

// A pointer pressed inside a region: a rewrite before its release would swap the
// element under it, and the browser would then give no click at all.
let pressedIn = null;

// Whether the pointer is held down on something inside el.
export function pressHeldIn(el) {
  return !!pressedIn && el.contains(pressedIn);
}

// The upload box, left alone during the press, shows what changed meanwhile.
function pressEnded() {
  pressedIn = null;
  refreshUploadBox(false);
}

function watchPresses() {
  document.addEventListener('pointerdown', ev => { pressedIn = ev.target; }, true);
  // The release, or whatever ends the press without one (a drag, a context menu, the
  // window losing focus).
  for (const type of ['pointerup', 'pointercancel', 'dragstart', 'contextmenu']) {
    document.addEventListener(type, () => { setTimeout(pressEnded); }, true);
  }
  window.addEventListener('blur', pressEnded);
}

function onClick(ev) {
  if (UI.menu && !UI.menu.contains(ev.target)) closeMenu();
  const el = actionOf(ev.target);
  if (!el || /^(SELECT|INPUT|TEXTAREA)$/.test(el.tagName)) return;
  const fn = handler('click', el.dataset.act);
  if (!fn || el.disabled || el.getAttribute('aria-disabled') === 'true') return;
  if (el.tagName === 'BUTTON' || (el.tagName === 'A' && !el.hasAttribute('href'))) ev.preventDefault();
  fn(el, ev);
}

const ARROW_STEPS = Object.freeze({ ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 });

// The role cards are radio buttons: Enter and Space choose the focused card, the arrow
// keys the next or the previous one (round the group).
function roleCardKey(ev, el) {
  const choose = handler('click', el.dataset.act);
  if (!choose) return false;
  let target = el;
  if (Object.prototype.hasOwnProperty.call(ARROW_STEPS, ev.key)) {
    const group = el.closest('[role="radiogroup"]');
    const cards = group ? Array.from(group.querySelectorAll('.role-card')) : [el];
    target = cards[(cards.indexOf(el) + ARROW_STEPS[ev.key] + cards.length) % cards.length];
  } else if (ev.key !== 'Enter' && ev.key !== ' ') {
    return false;
  }
  ev.preventDefault();
  choose(target, ev);
  return true;
}

function onKey(ev) {
  const el = ev.target;
  if (ev.key === 'Escape') {
    if (liveOpen()) liveClose();
    else if (UI.menu) closeMenu();
    else if (UI.modal && UI.modal.type !== 'quit') closeModal();
    return;
  }
  if (!el || !el.closest) return;
  if (el.classList.contains('role-card') && el.dataset.act) {
    roleCardKey(ev, el);
    return;
  }
  if (ev.key !== 'Enter') return;
  const act = el.dataset ? el.dataset.act : '';
  const mail = act === 'pairMail' ? handler('click', 'pairMailSend') : null;
  if (mail) {
    ev.preventDefault();
    mail(el, ev);
  } else if (el.tagName === 'INPUT' && el.closest('#modal')) {
    const btn = document.querySelector('#modal .dlg-foot .btn.primary:not([disabled])');
    if (btn) {
      ev.preventDefault();
      btn.click();
    }
  }
}

function onFieldEvent(kind) {
  return ev => {
    const el = actionOf(ev.target);
    const fn = el && handler(kind, el.dataset.act);
    if (fn) fn(el, ev);
  };
}

function onChange(ev) {
  if (ev.target && ev.target.id === 'filePick') {
    const pick = ev.target;
    const files = Array.from(pick.files || []);
    const run = handler('pick', pick.dataset.mode || '');
    pick.value = '';
    if (files.length && run) run(files);
    return;
  }
  onFieldEvent('change')(ev);
}

function onSubmit(ev) {
  const form = ev.target && ev.target.closest ? ev.target.closest('form[data-form]') : null;
  if (!form) return;
  ev.preventDefault();
  const fn = handler('submit', form.dataset.form);
  if (fn) fn(form, ev);
}

// ---- Test hook --------------------------------------------------------------

// The browser tests reach the core through this one object, and only in a page whose test
// asked for it: their init script sets window.__kb to an empty object before the page's
// script runs (tests/web/lib/program.mjs), and the start fills it in. A page that a person
// opens has none. The display functions are modules of their own, which tests import.
//   state, lang, pollFails   the last state, the loaded language, failed polls in a row
//   ui                       the page's record UI
//   act                      the click handlers by name (new ones may be added)
//   viewMain                 what draws the main region: route -> {nav, html}; replaceable
//   api, post, render, setLang, openMenu   as the page uses them
function fillTestHook() {
  const hook = window.__kb;
  if (!hook || typeof hook !== 'object') return;
  Object.defineProperties(hook, {
    state: { get: () => S },
    lang: { get: () => lang },
    pollFails: { get: () => pollFails },
    viewMain: { get: () => mainView, set: f => { mainView = f; } },
  });
  Object.assign(hook, { ui: UI, act: handlerTable('click'), api, post, render, setLang, openMenu });
}

// ---- Start ----------------------------------------------------------------

// The token leaves the address; the tab keeps it in its session storage (of this origin
// only), where the page that a reload gets without it finds it again.
function dropTokenFromAddress() {
  try {
    if (TOKEN) sessionStorage.setItem('kb-token', TOKEN);
  } catch {
    // no session storage: a reload needs the link with the token again
  }
  const u = new URL(location.href);
  if (!u.searchParams.has('t')) return;
  u.searchParams.delete('t');
  history.replaceState(history.state, '', u.pathname + u.search + u.hash);
}

// Runs once, after the entry installed every screen's handlers.
export function start() {
  dropTokenFromAddress();
  watchPresses();
  document.addEventListener('click', onClick);
  document.addEventListener('keydown', onKey);
  document.addEventListener('input', onFieldEvent('input'));
  document.addEventListener('change', onChange);
  document.addEventListener('submit', onSubmit);
  watchDrops();
  window.addEventListener('hashchange', () => render(true));
  darkQuery.addEventListener('change', () => render(false));
  fillTestHook();
  setInterval(tick, 1000);
  startDeviceTimers();
  poll();
}
