// The home's pages: sharing, paired devices, received files, pairing and their dialogs.
import { badge, dataAttrs, devIcon, fileIcon, fmtDate, fmtNum, fmtSize, fmtTime, h, hasOwn, ic,
  mmss, permSeg, shareIcon, shortId, t, techBlock, th, toggle, uiLang } from './display.js';
import { handlers } from './actions.js';
import { S, UI, api, byId, errText, head, post, q, render, setState, stateArrived, stateAt } from './core.js';
import { confirmDlg, fail, modalShell, openMenu, openModal, toast } from './dialogs.js';
import { devFields, ownDevActs, scanLan } from './lan.js';
import { ctlGrid } from './tiles.js';

// The handlers of these screens by kind and name; the entry installs them.
const on = handlers();
export { on as actions };

export function stateList(key) {
  return S && Array.isArray(S[key]) ? S[key] : [];
}

function deviceName(id) {
  const d = stateList('devices').find(x => x && x.id === id);
  return d ? d.name : shortId(id);
}

export function grantsOf(x) {
  return x && x.grants && typeof x.grants === 'object' ? x.grants : {};
}

export function isDeviceShare(s) {
  return !!s && s.kind === 'device';
}

export function btn(cls, act, label, icon, data, extra) {
  return '<button class="btn ' + cls + '" type="button" data-act="' + h(act) + '"' + dataAttrs(data) +
    (extra || '') + '>' + (icon ? ic(icon, 18) : '') + '<span>' + h(label) + '</span></button>';
}

export function iconBtn(act, icon, tip, data, cls) {
  return '<button class="icon-btn' + (cls ? ' ' + cls : '') + '" type="button" data-act="' + h(act) + '"' +
    dataAttrs(data) + ' title="' + h(tip) + '" aria-label="' + h(tip) + '">' + ic(icon, 18) + '</button>';
}

export function sectionHead(title, right) {
  return '<div class="section-head"><h2 class="section-title">' + h(title) + '</h2>' +
    (right ? '<div class="section-actions">' + right + '</div>' : '') + '</div>';
}

function pairButton() {
  return btn('primary', 'pairStart', t('pair.button'), 'qr', null, S.running ? '' : ' disabled');
}

function pairLeft() {
  return Math.max(0, Math.round((Number(S.pairSecs) || 0) - (Date.now() - stateAt) / 1000));
}

function pairLeftText(left) {
  return left >= 60 ? t('pair.minsec', { m: Math.floor(left / 60), s: left % 60 }) : t('pair.sec', { s: left });
}

// A device's connection: how it is reached while online, else when it was last seen.
function devStatus(d) {
  if (d.online) {
    const via = d.via === 'lan' ? 'conn.lan' : d.via === 'relay' ? 'conn.relay' : 'conn.direct';
    const rtt = Number(d.rtt);
    return t(via) + (d.rtt != null && d.rtt !== '' && Number.isFinite(rtt) ? ' · ' + fmtNum(rtt) + ' ms' : '');
  }
  return d.last_seen ? t('dev.lastSeen', { time: fmtTime(d.last_seen) }) : t('dev.neverSeen');
}

function onlineBadge(d) {
  return d.online ? badge(t('home.online'), 'ok') : badge(t('dev.off'), 'off');
}

// ---- Sharing screen ---------------------------------------------------------

export function viewShare() {
  const devices = stateList('devices');
  const shares = stateList('shares');
  return head(t('nav.share'), t('share.sub')) + heroBanner(devices) +
    '<div class="home-cols"><div class="home-main">' + shareSection(shares, devices) +
    ctlSection(shares) + devSummary(devices) + '</div><div class="home-aside">' +
    recvSummary() + lanCard() + securityCard(devices) + '</div></div>';
}

function heroBanner(devices) {
  const on = !!S.running;
  const online = devices.filter(d => d && d.online).length;
  let chip = '';
  if (S.pairing) {
    chip = '<button class="hero-chip" type="button" data-act="pairOpen">' + ic('qr', 16) +
      '<!--cd--><span class="pair-chip">' + h(t('pair.openChip', { time: pairLeftText(pairLeft()) })) +
      '</span><!--/cd--></button>';
  }
  return '<section class="hero' + (on ? ' on' : '') + '"><div class="hero-state"><span class="hero-icon' +
    (on ? ' pulse' : '') + '">' + ic(on ? 'home' : 'power', 28) + '</span><div class="hero-text"><h2>' +
    h(t(on ? 'hero.on' : 'hero.off')) + '</h2><p>' + h(on ? t('hero.onText', { n: online }) : t('hero.offText')) +
    '</p>' + chip + '</div></div><div class="hero-side"><span class="hero-toggle"><span>' +
    h(t(on ? 'hero.toggleOn' : 'hero.toggleOff')) + '</span>' + toggle(on, 'hostToggle', t('hero.toggleLabel')) +
    '</span>' + btn('primary big', 'pairStart', t('pair.button'), 'qr', null, on ? '' : ' disabled') +
    '</div></section>';
}

function shareSection(shares, devices) {
  let o = sectionHead(t('share.title'), btn('secondary small', 'addFolder', t('share.addFolder'), 'folder-plus') +
    btn('secondary small', 'addDeviceNav', t('share.addDevice'), 'radar'));
  if (!shares.length) {
    return o + '<button class="card add-card" type="button" data-act="addFolder"><span class="add-icon">' +
      ic('folder-plus', 28) + '</span><b>' + h(t('share.first')) + '</b><span class="muted">' +
      h(t('share.firstHint')) + '</span><span class="btn primary">' + ic('plus', 18) + '<span>' +
      h(t('share.addFolder')) + '</span></span></button>';
  }
  o += '<div class="card share-list">';
  for (const s of shares) if (s) o += shareRow(s, devices);
  return o + '</div>';
}

function shareRow(s, devices) {
  const dev = isDeviceShare(s);
  let sub;
  if (dev) {
    sub = t('share.deviceSub', { ip: s.addr || '', ports: (Array.isArray(s.ports) ? s.ports : []).join(', ') });
  } else {
    sub = String(s.path || '');
    if (s.items != null && s.items !== '') sub += ' · ' + t('item.files', { n: fmtNum(s.items) });
  }
  const grants = grantsOf(s);
  const ids = Object.keys(grants);
  let chips = '';
  for (const id of ids) {
    const rw = grants[id] === 'rw';
    const name = deviceName(id);
    chips += '<span class="access-chip' + (rw ? ' rw' : '') + '">' + ic(devIcon(name), 14) + '<bdi>' + h(name) +
      '</bdi> · ' + h(t(rw ? 'perm.rwShort' : 'perm.rShort')) + '</span>';
  }
  if (!ids.length) chips = '<span class="muted">' + h(t('share.nobody')) + '</span>';
  const idData = { id: s.id };
  return '<div class="share-row" data-share="' + h(s.id) + '"><span class="icon-box' + (dev ? ' device' : '') +
    '">' + ic(shareIcon(s), 22) + '</span><div class="share-info"><b class="share-name"><bdi>' + h(s.name) +
    '</bdi></b><span class="mono share-sub" title="' + h(sub) + '">' + h(sub) + '</span><div class="chips">' +
    chips + '</div></div><div class="share-actions">' +
    (!ids.length && devices.length ? btn('tonal small', 'grantAll', t('share.grantAll'), 'check', idData) : '') +
    (dev ? ownDevActs(s) : '') + btn('secondary small', 'editShare', t('common.edit'), 'edit', idData) +
    iconBtn('shareMenu', 'more', t('common.more'), idData) + '</div></div>';
}

function ctlSection(shares) {
  const ctl = shares.filter(s => s && isDeviceShare(s) && s.ctl && s.enabled !== false);
  return ctl.length ? sectionHead(t('ctl.title')) + ctlGrid('', ctl) : '';
}

function devSummary(devices) {
  let o = sectionHead(t('dev.title'), '<a class="link" href="#devices">' + h(t('common.manage')) +
    ic('chev-r', 16) + '</a>');
  if (!devices.length) return o + '<div class="card empty"><p class="muted">' + h(t('dev.none')) + '</p></div>';
  o += '<div class="card dev-list">';
  for (const d of devices.slice(0, 5)) {
    if (!d) continue;
    o += '<a class="dev-row" href="#devices" data-act="expandDev" data-id="' + h(d.id) + '" data-open="1">' +
      ic(devIcon(d.name), 22) + '<span class="dev-info"><b><bdi>' + h(d.name) + '</bdi></b><span class="muted">' +
      h(devStatus(d)) + '</span></span>' + onlineBadge(d) + ic('chev-r', 16) + '</a>';
  }
  return o + '</div>';
}

function recvSummary() {
  const items = UI.recv && Array.isArray(UI.recv.items) ? UI.recv.items : [];
  let o = '<section class="card"><div class="card-head"><h2 class="section-title">' + h(t('recv.title')) +
    '</h2><a class="link" href="#received">' + h(t('common.all')) + '</a></div>';
  if (!items.length) return o + '<p class="muted">' + h(t('recv.none')) + '</p></section>';
  o += '<div class="recv-list">';
  for (const e of items.slice(0, 3)) {
    if (!e) continue;
    const icon = fileIcon(e.name);
    const meta = [e.from, e.size ? fmtSize(e.size) : '', fmtTime(e.time)].filter(Boolean).join(' · ');
    o += '<button class="recv-row" type="button" data-act="recvReveal" data-name="' + h(e.name) + '">' +
      '<span class="file-icon' + (icon === 'image' ? ' image' : '') + '">' + ic(icon, 20) + '</span>' +
      '<span class="recv-info"><b><bdi>' + h(e.name) + '</bdi></b><span class="muted">' + h(meta) +
      '</span></span></button>';
  }
  return o + '</div></section>';
}

function lanCard() {
  return '<section class="card lan-card"><span class="lan-icon pulse">' + ic('radar', 28) + '</span><h2>' +
    h(t('lan.cardTitle')) + '</h2><p class="muted">' + h(t('lan.cardText')) + '</p>' +
    btn('tonal wide', 'lanGo', t('lan.find'), 'search') + '</section>';
}

function securityCard(devices) {
  const lines = [
    t('sec.paired', { n: devices.length }), t('sec.encrypted'),
    t('sec.maxSize', { size: fmtSize((Number(S.maxFileMB) || 0) * 1048576) }), t('sec.lanHidden'),
  ];
  let o = '<section class="card"><h2 class="section-title">' + h(t('sec.title')) + '</h2><ul class="checks">';
  for (const line of lines) o += '<li>' + ic('check', 16, 2.4, 'ok') + '<span>' + h(line) + '</span></li>';
  return o + '</ul></section>';
}

function shareById(id) {
  return stateList('shares').find(s => s && s.id === id);
}

function askStopShare(s) {
  confirmDlg('trash', t('share.stop'), t('share.stopText', { name: s.name }), t('share.stopYes'), true,
    () => post('/api/shares/remove', { id: s.id }, t('share.removed')));
}

on.click.shareMenu = el => {
  const s = shareById(el.dataset.id);
  if (!s) return;
  const items = [{ icon: 'edit', label: t('common.edit'), action: () => on.click.editShare(el) }];
  if (!isDeviceShare(s)) {
    items.push({ icon: 'folder', label: t('share.openFolder'), action: () => on.click.shareOpen(el) });
  }
  items.push({ icon: 'trash', label: t('share.stop'), danger: true, action: () => askStopShare(s) });
  openMenu(el, items);
};
on.click.shareOpen = el => post('/api/shares/open', { id: el.dataset.id });
on.click.shareRemove = el => {
  const s = shareById(el.dataset.id);
  if (s) askStopShare(s);
};

on.click.grantAll = async el => {
  const share = el.dataset.id;
  for (const d of stateList('devices').slice()) {
    try {
      await api('/api/grants', { peer: d.id, share, perm: 'r' });
    } catch (e) {
      fail(e);
      render(true);
      return;
    }
  }
  toast(t('share.grantedAll'));
  render(true);
};

on.click.hostToggle = () => {
  if (S.running) {
    confirmDlg('power', t('hero.stopTitle'), t('hero.stopText'), t('hero.stopYes'), true,
      () => post('/api/host/stop'));
  } else {
    post('/api/host/start');
  }
};

on.click.addDeviceNav = () => { location.hash = '#lan'; };
on.click.lanGo = () => {
  location.hash = '#lan';
  scanLan();
};

// ---- Paired devices screen --------------------------------------------------

// The two tabs of the devices screen, the current one marked.
export function devTabs(cur) {
  const tab = (route, label) => '<a class="tab' + (route === cur ? ' on' : '') + '" href="#' + route + '"' +
    (route === cur ? ' aria-current="page"' : '') + '>' + h(label) + '</a>';
  return '<nav class="tabs" role="tablist">' + tab('devices', t('dev.tabPaired', { n: stateList('devices').length })) +
    tab('lan', t('dev.tabLan')) + '</nav>';
}

export // The device cards of the devices screen as last built, by device id; forgotten with the
// main region's markup.
let devCards = new Map();

export function forgetDevCards() {
  devCards = new Map();
}

export function viewDevices() {
  const devices = stateList('devices');
  const shares = stateList('shares');
  let o = head(t('nav.devices'), t('dev.sub')) + devTabs('devices') + '<div class="intro-row"><p class="muted">' + h(t('dev.intro')) + '</p>' + pairButton() + '</div>';
  if (!devices.length) {
    return o + '<div class="card empty">' + ic('phone', 32) + '<p class="muted">' + h(t('dev.none')) + '</p></div>';
  }
  // A card is built again only when what it shows changed: its device, whether it is
  // open, the shares of an open one, the language or the day (times say "today").
  const common = uiLang() + '|' + new Date().toDateString() + '|' + JSON.stringify(shares.map(s => s && [s.id, s.name, s.kind]));
  const cards = new Map();
  for (const d of devices) {
    if (!d) continue;
    const open = !!UI.expanded[d.id];
    const key = JSON.stringify(d) + (open ? '|open|' + common : '|' + common);
    const had = devCards.get(d.id);
    const html = had && had.key === key ? had.html : devCard(d, shares);
    cards.set(d.id, { key, html });
    o += html;
  }
  devCards = cards;
  return o;
}

function devCard(d, shares) {
  const open = !!UI.expanded[d.id];
  const data = { id: d.id };
  let o = '<section class="card dev-card' + (open ? ' open' : '') + '" data-dev="' + h(d.id) + '"><div class="dev-row">' +
    ic(devIcon(d.name), 24) + '<span class="dev-info"><b><bdi>' + h(d.name) + '</bdi></b><span class="muted">' +
    h(devStatus(d) + ' · ' + t('dev.added', { date: fmtDate(d.added) })) + '</span></span>' + onlineBadge(d) +
    btn('secondary small', 'expandDev', t('dev.access'), 'edit', data, ' aria-expanded="' + open + '"') +
    iconBtn('removeDev', 'trash', t('dev.remove'), data, 'danger-text') + '</div>';
  if (!open) return o + '</section>';
  const grants = grantsOf(d);
  o += '<div class="matrix">';
  if (!shares.length) o += '<p class="muted">' + h(t('dev.noShares')) + '</p>';
  for (const s of shares) {
    if (!s) continue;
    o += '<div class="matrix-row" data-share="' + h(s.id) + '">' + ic(shareIcon(s), 20) +
      '<b><bdi>' + h(s.name) + '</bdi></b>' + permSeg(grants[s.id], 'grant', { peer: d.id, share: s.id }, true) + '</div>';
  }
  const inboxOn = d.inbox !== false;
  o += '<div class="matrix-row">' + ic('inbox', 20) + '<span class="dev-info"><b>' + h(t('dev.inbox')) +
    '</b><span class="muted">' + h(t('dev.inboxHint')) + '</span></span>' +
    toggle(inboxOn, 'inbox', t('dev.inbox'), { id: d.id, on: inboxOn ? '1' : '' }) + '</div>';
  return o + '</div></section>';
}

// From a link (data-open) the matrix always opens; the button toggles it.
on.click.expandDev = el => {
  const id = el.dataset.id;
  if (el.dataset.open) {
    UI.expanded[id] = true;
    location.hash = '#devices';
  } else if (UI.expanded[id]) {
    delete UI.expanded[id];
  } else {
    UI.expanded[id] = true;
  }
  render(true);
};
on.click.grant = el => post('/api/grants', { peer: el.dataset.peer, share: el.dataset.share, perm: el.dataset.perm });
on.click.inbox = el => post('/api/devices/inbox', { id: el.dataset.id, allow: !el.dataset.on });
on.click.removeDev = el => {
  const id = el.dataset.id;
  confirmDlg('trash', t('dev.remove'), t('dev.removeText', { name: deviceName(id) }), t('dev.removeYes'), true,
    () => post('/api/devices/remove', { id }, t('dev.removed')));
};

// ---- Received files screen --------------------------------------------------

export function loadRecv() {
  UI.recvAt = Date.now();
  UI.recvCount = S ? S.recvCount : -1;
  api('/api/received').then(r => {
    if (r && Array.isArray(r.items)) {
      UI.recv = r;
      render(false);
    }
  }, () => {});
}

const FOLDER_SET = { recv: '/api/recv/set', dl: '/api/downloads/set' };

function folderCurrent(kind) {
  return String((kind === 'recv' ? S.recvDir : S.downloadDir) || '');
}

function folderUsable(kind, text) {
  const v = String(text).trim();
  return v !== '' && v !== folderCurrent(kind).trim();
}

// The manual folder field of a folder setting, "recv" or "dl".
function folderEdit(kind) {
  const draft = hasOwn(UI.folderDraft, kind) ? UI.folderDraft[kind] : null;
  const value = draft == null ? folderCurrent(kind) : draft;
  return '<div class="folder-edit"><input class="input mono" type="text" spellcheck="false" autocomplete="off"' +
    ' data-act="folderDraft" data-kind="' + kind + '" placeholder="' + h(t('folder.pathPlaceholder')) +
    '" value="' + h(value) + '">' + btn('secondary small', 'folderUse', t('folder.use'), '', { kind },
    folderUsable(kind, value) ? '' : ' disabled') + '</div>';
}

on.input.folderDraft = el => {
  const kind = el.dataset.kind;
  UI.folderDraft[kind] = el.value;
  const b = el.parentNode.querySelector('[data-act="folderUse"]');
  if (b) b.disabled = !folderUsable(kind, el.value);
};
on.click.folderUse = async el => {
  const kind = el.dataset.kind;
  const field = el.parentNode.querySelector('[data-act="folderDraft"]');
  const path = String(field ? field.value : UI.folderDraft[kind] || '').trim();
  if (!path || !hasOwn(FOLDER_SET, kind)) return;
  if (await post(FOLDER_SET[kind], { path }, t('folder.saved'))) {
    delete UI.folderDraft[kind];
    render(true);
  }
};

export function viewReceived() {
  const items = UI.recv && Array.isArray(UI.recv.items) ? UI.recv.items : [];
  let o = head(t('nav.received'), t('recv.sub')) + '<section class="card folder-card">' + ic('folder', 24) +
    '<div class="folder-main"><b>' + h(t('recv.folder')) + '</b>' + folderEdit('recv') + '</div>' +
    btn('secondary', 'recvOpen', t('common.open')) + btn('secondary', 'recvBrowse', t('common.change')) +
    '</section><section class="card">';
  if (!items.length) {
    o += '<div class="empty">' + ic('inbox', 32) + '<p class="muted">' + h(t('recv.none')) + '</p></div>';
  } else {
    o += '<table class="recv-table"><colgroup><col style="width:36px"><col><col style="width:170px">' +
      '<col style="width:100px"><col style="width:130px"><col style="width:110px"></colgroup><thead><tr><th></th><th>' +
      h(t('br.colName')) + '</th><th>' + h(t('recv.from')) + '</th><th>' + h(t('br.colSize')) + '</th><th>' +
      h(t('recv.time')) + '</th><th></th></tr></thead><tbody>';
    for (const e of items) {
      if (!e) continue;
      const shared = e.kind === 'share';
      o += '<tr><td>' + ic(fileIcon(e.name), 20) + '</td><td><b class="recv-name"><bdi>' + h(e.name) +
        '</bdi></b>' + (shared ? '<div class="muted">' + h(t('recv.intoShare', { share: e.into })) + '</div>' : '') +
        '</td><td><bdi>' + h(e.from || '–') + '</bdi></td><td>' + h(e.size ? fmtSize(e.size) : '') + '</td><td>' +
        h(fmtTime(e.time)) + '</td><td>' +
        (shared ? '' : btn('secondary small', 'recvReveal', t('common.show'), 'folder', { name: e.name })) +
        '</td></tr>';
    }
    o += '</tbody></table>';
  }
  return o + '</section><p class="muted note">' + h(t('recv.noOverwrite')) + '</p>';
}

on.click.recvReveal = el => post('/api/received/reveal', { name: el.dataset.name });
on.click.recvOpen = () => post('/api/recv/open');
on.click.recvBrowse = async () => {
  if (await post('/api/recv/browse')) {
    delete UI.folderDraft.recv;
    render(true);
  }
};

// ---- Pairing ----------------------------------------------------------------

async function pairStart(dialog) {
  try {
    await api('/api/pairing/start', {});
    stateArrived();
  } catch (e) {
    fail(e);
    render(true);
    return;
  }
  if (dialog) {
    UI.mail = { to: '', busy: false, msg: '', kind: '' };
    openModal({ type: 'pair' });
  } else {
    render(true);
  }
}

on.click.pairStart = () => pairStart(true);
on.click.pairNew = () => pairStart(true);
on.click.pairStartInline = () => pairStart(false);
on.click.pairOpen = () => openModal({ type: 'pair' });
on.click.pairEnd = () => {
  UI.modal = null;
  render(true);
  post('/api/pairing/stop');
};

// The countdown ring; the tick rewrites its numbers in place.
function ring(left) {
  const total = Math.max(300, left);
  const off = (138.2 * (1 - left / total)).toFixed(1);
  return '<!--cd--><div class="ring-wrap"><div class="ring-box"><svg class="ring" viewBox="0 0 56 56" width="56" ' +
    'height="56"><circle class="ring-bg" cx="28" cy="28" r="22" fill="none" stroke-width="5"/><circle ' +
    'class="ring-prog" cx="28" cy="28" r="22" fill="none" stroke-width="5" stroke-linecap="round" ' +
    'stroke-dasharray="138.2" stroke-dashoffset="' + off + '" transform="rotate(-90 28 28)"/></svg>' +
    '<span class="cd">' + h(mmss(left)) + '</span></div><div class="ring-text"><b class="cd-text">' +
    h(t('pair.left', { time: pairLeftText(left) })) + '</b><span class="muted">' + h(t('pair.once')) +
    '</span></div></div><!--/cd-->';
}

function mailBlock() {
  const m = UI.mail;
  return '<div class="mail-block"><label class="label" for="pairMail">' + h(t('pair.mailLabel')) + '</label>' +
    '<div class="mail-row"><input class="input" id="pairMail" type="email" maxlength="254" autocapitalize="off" ' +
    'spellcheck="false" autocomplete="off" data-act="pairMail" placeholder="' + h(t('pair.mailPh')) + '" value="' +
    h(m.to) + '">' + btn('primary small', 'pairMailSend', t(m.busy ? 'pair.mailSending' : 'pair.mailBtn'), 'send',
    null, m.busy ? ' disabled' : '') + '</div><p class="mail-status' + (m.kind ? ' ' + m.kind : '') +
    '" aria-live="polite">' + h(m.msg || t('pair.mailHint')) + '</p></div>';
}

on.dialog.pair = () => {
  if (!S.pairing || !S.pairUri) {
    return modalShell(560, 'qr', t('pair.title'), '<p>' + h(t(S.running ? 'pair.closed' : 'pair.startfirst')) +
      '</p>', btn('secondary', 'closeModal', t('common.close')) +
      (S.running ? btn('primary', 'pairNew', t('pair.button'), 'qr') : ''));
  }
  if (S.pairUri !== UI.qrUri) {
    UI.qrUri = S.pairUri;
    UI.qrV++;
  }
  const link = S.pairUri;
  const steps = ['pair.step1', 'pair.step2', 'pair.step3']
    .map((k, i) => '<li><span class="step-n">' + (i + 1) + '</span><span>' + th(k) + '</span></li>').join('');
  const body = '<div class="pair-body"><div class="pair-qr"><div class="qr-box"><img class="qr" src="/api/pairing/qr.png' +
    h(q({ v: UI.qrV })) + '" alt="" width="240" height="240"></div><p class="muted">' + h(t('pair.qrHint')) +
    '</p></div><div class="pair-side">' + ring(pairLeft()) + '<ol class="steps">' + steps + '</ol>' + mailBlock() +
    '<div class="link-row"><input class="input mono" id="pairLink" type="text" readonly aria-label="' +
    h(t('pair.link')) + '" value="' + h(link) + '">' + btn('secondary', 'copyLink', t('pair.copy'), 'link') +
    btn('tonal', 'sendLink', t('pair.send'), 'ext') + '</div>' +
    techBlock([[t('pair.link'), link], [t('pair.ttl'), t('pair.ttlV')], [t('pair.tries'), t('pair.triesV')],
      [t('tech.lan'), t(S.advertising ? 'lan.advertOn' : 'lan.advertOff')]]) + '</div></div>';
  return modalShell(800, 'qr', t('pair.title'), body, btn('secondary', 'pairNew', t('pair.new'), 'refresh') +
    btn('ghost', 'pairEnd', t('pair.end')) + btn('primary', 'closeModal', t('common.close')));
};

on.click.copyLink = async () => {
  const link = S.pairUri || '';
  try {
    await navigator.clipboard.writeText(link);
  } catch (e) {
    const field = byId('pairLink');
    let copied = false;
    if (field) {
      field.focus();
      field.select();
      try { copied = document.execCommand('copy'); } catch (e2) { copied = false; }
    }
    if (!copied) {
      fail({ code: 'err.unknown' });
      return;
    }
  }
  toast(t('pair.copied'));
};

on.click.sendLink = async () => {
  const subject = t('pair.shareSubject');
  const text = t('pair.shareBody', { link: S.pairUri || '' });
  if (navigator.share) {
    try {
      await navigator.share({ title: subject, text });
      return;
    } catch (e) {
      if (e && e.name === 'AbortError') return;
    }
  }
  location.href = 'mailto:?subject=' + encodeURIComponent(subject) + '&body=' + encodeURIComponent(text);
};

const MAIL_ADDRESS = /^[^\s@]+@[^\s@]*\.[^\s@]*$/;

on.input.pairMail = el => { UI.mail.to = el.value; };
on.click.pairMailSend = async () => {
  const m = UI.mail;
  if (m.busy) return;
  const field = byId('pairMail');
  const to = String(field ? field.value : m.to).trim();
  m.to = to;
  if (!MAIL_ADDRESS.test(to)) {
    m.msg = t('err.mailInvalid');
    m.kind = 'bad';
    render(true);
    return;
  }
  m.busy = true;
  render(true);
  try {
    const r = await api('/api/pairing/email', { to, lang: uiLang() });
    m.msg = t('pair.mailSent', { to: r.to || to });
    m.kind = 'ok';
    m.to = '';
    if (r.state && typeof r.state === 'object' && r.state.role) {
      setState(r.state);
      stateArrived();
    }
  } catch (e) {
    m.msg = errText(e);
    m.kind = 'bad';
  }
  m.busy = false;
  render(true);
};

// ---- New device access dialog -----------------------------------------------

// Read access to the first folder share and to every device share.
function noticePreset() {
  const grants = {};
  let folder = false;
  for (const s of stateList('shares')) {
    if (!s) continue;
    if (isDeviceShare(s)) grants[s.id] = 'r';
    else if (!folder) { grants[s.id] = 'r'; folder = true; } else grants[s.id] = '';
  }
  return grants;
}

on.dialog.notice = m => {
  if (!m.grants) m.grants = noticePreset();
  const shares = stateList('shares');
  let body = '<div class="notice-head"><span class="notice-check">' + ic('check', 28, 2.4) + '</span><h2 class="dlg-title">' +
    h(t('notice.title')) + '</h2><p><bdi>' + h(m.name) + '</bdi> · ' + h(t('notice.idShort', { id: shortId(m.id) })) +
    '</p><p class="muted">' + h(t('notice.text2')) + '</p></div>';
  if (shares.length) {
    body += '<div class="label">' + h(t('notice.what')) + '</div><div class="perm-rows">';
    for (const s of shares) {
      if (!s) continue;
      let sub = '';
      if (isDeviceShare(s)) sub = t(s.subtype === 'camera' ? 'item.camera' : 'item.device');
      else if (s.items != null && s.items !== '') sub = t('item.files', { n: fmtNum(s.items) });
      body += '<div class="perm-row">' + ic(shareIcon(s), 20) + '<span class="perm-name"><b><bdi>' + h(s.name) +
        '</bdi></b>' + (sub ? '<span class="muted">' + h(sub) + '</span>' : '') + '</span>' +
        permSeg(m.grants[s.id] || '', 'noticePerm', { share: s.id }, true) + '</div>';
    }
    body += '</div>';
  } else {
    body += '<div class="banner info">' + ic('info', 18) + '<span>' + h(t('notice.noShares')) + '</span></div>';
  }
  return modalShell(640, 'check', '', body, btn('danger', 'noticeRemove', t('notice.remove')) +
    '<span class="spacer"></span>' + btn('primary', 'noticeDone', t('common.done')), true);
};

// Once closed, the poll does not open a notice's dialog again in this page,
// not even while its requests are still under way. Closing without Done grants
// nothing and leaves the notice for a later page.
function noticeClose(m) {
  UI.noticeSkip[m.id] = true;
  UI.modal = null;
  render(true);
}
on.dialogClose.notice = noticeClose;

on.click.noticePerm = el => {
  const m = UI.modal;
  if (!m || m.type !== 'notice') return;
  m.grants[el.dataset.share] = el.dataset.perm;
  render(true);
};
on.click.noticeDone = async () => {
  const m = UI.modal;
  if (!m || m.type !== 'notice') return;
  noticeClose(m);
  try {
    const ids = stateList('shares').filter(Boolean).map(s => s.id);
    if (ids.length) {
      const all = {};
      for (const id of ids) all[id] = (m.grants && m.grants[id]) || '';
      await api('/api/grants', { peer: m.id, all });
    }
    await api('/api/devices/ack', { id: m.id });
  } catch (e) {
    fail(e);
  }
  render(true);
};
on.click.noticeRemove = () => {
  const m = UI.modal;
  if (!m || m.type !== 'notice') return;
  noticeClose(m);
  post('/api/devices/remove', { id: m.id }, t('dev.removed'));
};

// ---- Add folder and edit share dialogs --------------------------------------

export function whoRows(grants, act) {
  const devices = stateList('devices');
  let o = '<div class="label">' + h(t('share.who')) + '</div>';
  if (!devices.length) return o + '<p class="muted">' + h(t('share.noDevices')) + '</p>';
  o += '<div class="perm-rows">';
  for (const d of devices) {
    if (!d) continue;
    o += '<div class="perm-row">' + ic(devIcon(d.name), 20) + '<span class="perm-name"><b><bdi>' + h(d.name) +
      '</bdi></b></span>' + permSeg(grants[d.id] || '', act, { peer: d.id }, true) + '</div>';
  }
  return o + '</div>';
}

export function nameField(value) {
  return '<label class="label" for="shareName">' + h(t('share.nameLabel')) + '</label><input class="input" ' +
    'id="shareName" type="text" maxlength="64" data-act="mName" value="' + h(value) + '">';
}

on.click.addFolder = () => {
  openModal({ type: 'addFolder', path: '', name: '', grants: {}, added: '' });
  on.click.pickFolder();
};

on.click.pickFolder = async () => {
  let r;
  try {
    r = await api('/api/shares/pick', {});
  } catch (e) {
    fail(e);
    return;
  }
  const m = UI.modal;
  if (!r || !r.path || !m || m.type !== 'addFolder') return;
  m.path = r.path;
  if (!m.name.trim()) m.name = r.name || '';
  render(true);
};

on.dialog.addFolder = m => {
  const body = '<label class="label" for="sharePath">' + h(t('share.folderLabel')) + '</label><div class="path-row">' +
    '<div class="input-icon">' + ic('folder', 18) + '<input class="input mono" id="sharePath" type="text" ' +
    'spellcheck="false" autocomplete="off" data-act="mPath" placeholder="' + h(t('folder.pathPlaceholder')) +
    '" value="' + h(m.path) + '"' + (m.added ? ' readonly' : '') + '></div>' +
    btn('secondary', 'pickFolder', t('share.browse'), '', null, m.added ? ' disabled' : '') + '</div>' +
    nameField(m.name) + whoRows(m.grants, 'mPerm');
  return modalShell(700, 'folder-plus', t('share.addTitle'), body, btn('secondary', 'closeModal', t('common.cancel')) +
    btn('primary', 'shareCreate', t('share.create'), 'check', null, m.path.trim() ? '' : ' disabled'));
};

on.input.mPath = el => {
  const m = UI.modal;
  if (!m || m.type !== 'addFolder') return;
  m.path = el.value;
  const b = document.querySelector('#modal [data-act="shareCreate"]');
  if (b) b.disabled = !m.path.trim();
};
on.input.mName = el => {
  if (UI.modal) UI.modal.name = el.value;
};
on.click.mPerm = el => {
  const m = UI.modal;
  if (!m || !m.grants) return;
  m.grants[el.dataset.peer] = el.dataset.perm;
  render(true);
};

// Posts the grants of `m` that differ from `base`, one device at a time; the
// first failure ends it. Granted ones are noted in `base`, so a retry sends
// only what is still missing.
export async function applyGrants(m, share, base) {
  for (const d of stateList('devices').slice()) {
    const want = m.grants[d.id] || '';
    if (want === (base[d.id] || '')) continue;
    await api('/api/grants', { peer: d.id, share, perm: want });
    base[d.id] = want;
  }
}

// Runs a dialog's requests; the dialog closes with the toast `okMsg` when all
// succeed, and stays open with the error toast at the first failure.
async function dialogRequests(m, requests, okMsg) {
  try {
    await requests();
  } catch (e) {
    fail(e);
    render(true);
    return;
  }
  if (UI.modal === m) UI.modal = null;
  toast(okMsg);
  render(true);
}

// The new share's id stays in the dialog, so after a failed grant Create again
// only sets the grants still missing.
on.click.shareCreate = () => {
  const m = UI.modal;
  if (!m || m.type !== 'addFolder' || !m.path.trim()) return;
  return dialogRequests(m, async () => {
    if (!m.added) {
      const r = await api('/api/shares/add', { path: m.path.trim(), name: m.name.trim() });
      if (!r.added) throw { code: 'err.unknown' };
      m.added = r.added;
      m.granted = {};
    }
    await applyGrants(m, m.added, m.granted);
  }, t('share.added'));
};

on.click.editShare = el => {
  const s = shareById(el.dataset.id);
  if (!s) return;
  const grants = Object.assign({}, grantsOf(s));
  const m = { type: 'editShare', id: s.id, name: s.name || '', grants, orig: Object.assign({}, grants) };
  if (isDeviceShare(s)) {
    Object.assign(m, {
      ctl: s.ctl || '', ip: s.addr || '', subtype: s.subtype || 'web', web: Number(s.web) || 0, tls: !!s.tls,
      ports: (Array.isArray(s.ports) ? s.ports : []).join(', '), snap: s.snap || '', rtsp: s.rtsp || '',
    });
  }
  openModal(m);
};

on.dialog.editShare = m => {
  const s = shareById(m.id);
  let body = '';
  if (s && !isDeviceShare(s)) {
    body += '<div class="label">' + h(t('share.folderLabel')) + '</div><div class="path-row"><span class="mono path-fixed">' +
      h(s.path) + '</span>' + btn('secondary small', 'shareOpen', t('common.open'), '', { id: m.id }) + '</div>';
  } else if (s) {
    body += devFields(m, true);
  }
  body += nameField(m.name) + whoRows(m.grants, 'mPerm');
  return modalShell(700, 'edit', t('share.editTitle'), body, btn('danger', 'shareRemove', t('share.stop'), '',
    { id: m.id }) + '<span class="spacer"></span>' + btn('secondary', 'closeModal', t('common.cancel')) +
    btn('primary', 'shareSave', t('common.save'), 'check'));
};

// The ports of a ports text such as "80, 443; 8080", in typed order with
// duplicates kept; anything that is not a port is left out.
export function parsePorts(text) {
  const out = [];
  for (const part of String(text == null ? '' : text).split(/[\s,;]+/)) {
    const n = Number(part);
    if (part && Number.isInteger(n) && n >= 1 && n <= 65535) out.push(n);
  }
  return out;
}

on.click.shareSave = () => {
  const m = UI.modal;
  if (!m || m.type !== 'editShare') return;
  const s = shareById(m.id);
  const oldName = s ? s.name || '' : '';
  const name = m.name.trim();
  return dialogRequests(m, async () => {
    if (s && isDeviceShare(s)) {
      const web = Number.isInteger(Number(m.web)) ? Number(m.web) : 0;
      const ports = parsePorts(m.ports);
      if (web && !ports.includes(web)) ports.unshift(web);
      await api('/api/shares/device', { id: m.id, name: name || oldName, subtype: m.subtype, web, tls: !!m.tls,
        ports, snap: m.snap, rtsp: m.rtsp, ctl: m.ctl });
    } else if (name && name !== oldName) {
      await api('/api/shares/rename', { id: m.id, name });
    }
    await applyGrants(m, m.id, m.orig);
  }, t('common.saved'));
};

