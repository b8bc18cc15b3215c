// The remote's pages: its homes, messages and files to a home, adding a home, the link
// dialog and the transfers screen; the shared helpers of the folder browser (browse.js).
import { badge, dataAttrs, devIcon, fileIcon, fmtNum, fmtSize, fmtTime, guessMime, h, ic,
  permBadge, shareIcon, shortId, t, th, transferWhy } from './display.js';
import { handlers } from './actions.js';
import { S, UI, api, byId, head, post, render } from './core.js';
import { confirmDlg, fail, modalShell, openMenu, openModal, toast } from './dialogs.js';
import { devActs } from './lan.js';
import { ctlGrid } from './tiles.js';

// The handlers of these screens by kind and name; the entry installs them.
const on = handlers();
export { on as actions };

// A saved home's status; a home without one counts as an empty status.
export function homeStat(id) {
  const homes = S.homes;
  const st = Array.isArray(homes) ? homes.find(x => x && x.id === id)
    : (homes && typeof homes === 'object' ? homes[id] : null);
  return st && typeof st === 'object' ? st : {};
}

function savedHomes() {
  return Array.isArray(S.hosts) ? S.hosts.filter(x => x && typeof x === 'object') : [];
}

export function savedHome(id) {
  return savedHomes().find(x => x.id === id) || null;
}

export function transferList() {
  return Array.isArray(S.transfers) ? S.transfers.filter(j => j && typeof j === 'object') : [];
}

export function xferActive(j) {
  return j.state === 'running' || j.state === 'queued';
}

// Progress of a transfer in whole percent.
export function pct(j) {
  const size = Number(j.size) || 0;
  if (size > 0) return Math.min(100, Math.round((Number(j.done) || 0) * 100 / size));
  return j.state === 'done' ? 100 : 0;
}

export function xferBar(p) {
  return '<div class="bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="' + p +
    '"><span style="width:' + p + '%"></span></div>';
}

export function xferSizes(j) {
  return fmtSize(Number(j.done) || 0) + ' / ' + fmtSize(Number(j.size) || 0);
}

export function toolBtn(icon, title, act, data) {
  return '<button class="icon-btn" type="button" data-act="' + act + '"' + dataAttrs(data) + ' title="' +
    h(title) + '" aria-label="' + h(title) + '">' + ic(icon, 18) + '</button>';
}

export function labelBtn(cls, icon, label, act, data, disabled) {
  return '<button class="btn ' + cls + '" type="button" data-act="' + act + '"' + dataAttrs(data) +
    (disabled ? ' disabled' : '') + '>' + (icon ? ic(icon, 18) : '') + '<span>' + h(label) + '</span></button>';
}

// ---- Addresses of the folder browser --------------------------------------

export function browseHref(hid, sid, path) {
  const segs = String(path || '/').split('/').filter(Boolean).map(encodeURIComponent);
  return '#browse/' + encodeURIComponent(hid) + '/' + encodeURIComponent(sid) + '/' + segs.join('/');
}

function routePart(s) {
  try { return decodeURIComponent(s); } catch (e) { return null; }
}

// The route's home, share and path. Empty, "." and ".." segments are dropped;
// a segment that does not decode sends the whole path to the share's root.
export function parseBrowse(route) {
  const parts = String(route).split('/');
  const hid = routePart(parts[1] || '');
  const sid = routePart(parts[2] || '');
  const names = [];
  for (const raw of parts.slice(3)) {
    if (!raw) continue;
    const name = routePart(raw);
    if (name === null) return { h: hid || '', s: sid || '', path: '/' };
    if (name === '.' || name === '..' || name === '') continue;
    names.push(name);
  }
  return { h: hid || '', s: sid || '', path: '/' + names.join('/') };
}

export function childPath(path, name) {
  return path === '/' ? '/' + name : path + '/' + name;
}

export function lastSegment(path) {
  const segs = String(path).split('/').filter(Boolean);
  return segs.length ? segs[segs.length - 1] : '';
}

// ---- Recent folders -------------------------------------------------------

const RECENT_KEY = 'fh.recent';

function recentAll() {
  let list;
  try { list = JSON.parse(localStorage.getItem(RECENT_KEY) || '[]'); } catch (e) { return []; }
  if (!Array.isArray(list)) return [];
  return list.filter(r => r && typeof r === 'object' && typeof r.href === 'string' &&
    r.href.startsWith('#browse/'));
}

export function recentRecord(entry) {
  const list = recentAll().filter(r => r.href !== entry.href);
  list.unshift(entry);
  try { localStorage.setItem(RECENT_KEY, JSON.stringify(list.slice(0, 8))); } catch (e) { /* storage full or off */ }
}

function recentShown() {
  const saved = new Set(savedHomes().map(x => x.id));
  return recentAll().filter(r => saved.has(r.h)).slice(0, 4);
}

// ---- Homes screen ---------------------------------------------------------

function homeGreeting() {
  const hour = new Date().getHours();
  return t(hour < 10 ? 'home.greetMorning' : hour < 17 ? 'home.greetDay' : 'home.greetEvening');
}

function homeAddCard() {
  return '<button class="card add-card" type="button" data-act="addHome">' + ic('qr', 28) +
    '<span class="add-text"><b>' + h(t('home.add')) + '</b><span class="muted">' + h(t('home.addHint')) +
    '</span></span><span class="btn primary">' + ic('plus', 18) + '<span>' + h(t('home.addBtn')) +
    '</span></span></button>';
}

function homeConnLine(x, st, checking) {
  if (checking) return ic('clock', 15) + '<span>' + h(t('home.checking')) + '</span>';
  if (!st.online) {
    return ic('clock', 15) + '<span>' + h(x.lastSeen ? t('home.lastSeen', { time: fmtTime(x.lastSeen) })
      : t('home.neverSeen')) + '</span>';
  }
  let icon = 'globe', key = st.ipv6 ? 'conn.directV6' : 'conn.direct';
  if (st.via === 'lan') { icon = 'wifi'; key = 'conn.lan'; }
  else if (st.via === 'relay') key = 'conn.relay';
  const rtt = Number(st.rtt);
  return ic(icon, 15) + '<span>' + h(t(key) + (rtt > 0 ? ' · ' + Math.round(rtt) + ' ms' : '')) +
    '</span>';
}

function isCtlShare(sh) {
  return sh.kind === 'device' && !!sh.ctl && sh.state !== 'soon';
}

function homeShareItem(x, sh) {
  if (sh.kind !== 'device') {
    const sub = sh.items != null
      ? t('item.files', { n: fmtNum(sh.items) }) + (sh.bytes != null ? ' · ' + fmtSize(sh.bytes) : '')
      : t('item.folder');
    return '<a class="share-item" href="' + h(browseHref(x.id, sh.id, '/')) + '">' + ic('folder') +
      '<span class="share-text"><bdi class="share-name">' + h(sh.name) + '</bdi><span class="muted">' + h(sub) +
      '</span></span>' + permBadge(sh.perm) + ic('chev-r', 18) + '</a>';
  }
  if (sh.state === 'soon') {
    return '<div class="share-item dim" title="' + h(t('item.oldHostHint')) + '">' + ic('radar') +
      '<span class="share-text"><bdi class="share-name">' + h(sh.name) + '</bdi><span class="muted">' +
      h(t('item.oldHostHint')) + '</span></span>' + badge(t('item.oldHost'), 'off') + '</div>';
  }
  const buttons = devActs(x, sh);
  return '<div class="share-item">' + ic(shareIcon(sh)) +
    '<span class="share-text"><bdi class="share-name">' + h(sh.name) + '</bdi><span class="muted">' +
    h(t(sh.subtype === 'camera' ? 'item.camera' : 'item.device')) + '</span></span>' +
    (buttons || '<span class="muted">' + h(t('dev.noPage')) + '</span>') + '</div>';
}

function homeBody(x, st) {
  const note = (key, extra) => '<div class="note">' + ic('info', 17) + '<span>' + h(t(key)) + '</span>' +
    (extra || '') + '</div>';
  if (st.notPaired) return note('home.notPaired');
  if (st.old) {
    return note('home.old') + '<button class="share-item" type="button" data-act="sendOld" data-id="' + h(x.id) +
      '">' + ic('upload') + '<span class="share-text"><span class="share-name">' + h(t('home.oldSend')) +
      '</span><span class="muted">' + h(t('home.oldSendHint')) + '</span></span></button>';
  }
  if (!st.online) return note('home.offHint', labelBtn('secondary', 'refresh', t('common.retry'), 'homeRetry', { id: x.id }));
  const shares = Array.isArray(st.shares) ? st.shares.filter(sh => sh && typeof sh === 'object') : [];
  if (!shares.length) return '<p class="muted">' + h(t('home.noShares')) + '</p>';
  const ctl = shares.filter(isCtlShare);
  let out = '<div class="share-list">' + shares.filter(sh => !isCtlShare(sh)).map(sh => homeShareItem(x, sh)).join('') +
    '</div>';
  if (ctl.length) out += ctlGrid(x.id, ctl);
  return out;
}

function homeCard(x) {
  const st = homeStat(x.id);
  const checking = !!st.checking && !st.checked;
  const offline = !st.online && !checking;
  let icon = devIcon(st.hostName || x.name);
  if (icon === 'laptop') icon = 'monitor';
  const status = checking ? badge(t('home.checking'), 'off') : st.online ? badge(t('home.online'), 'ok')
    : badge(t('home.offline'), 'off');
  return '<section class="card home-card" id="home-' + h(x.id) + '" data-home-card="' + h(x.id) + '">' +
    '<div class="home-head"><span class="icon-box' + (offline ? ' off' : '') + '">' + ic(icon, 22) + '</span>' +
    '<div class="home-title"><div class="home-name"><bdi>' + h(x.name) + '</bdi>' +
    (x.legacy ? badge(t('home.legacyTag'), 'off') : '') + '</div><div class="conn muted">' +
    homeConnLine(x, st, checking) + '</div></div>' + status +
    toolBtn('message', t('msg.title'), 'msgDlg', { id: x.id }) +
    toolBtn('more', t('common.more'), 'homeMenu', { id: x.id }) + '</div>' +
    '<div class="home-body">' + homeBody(x, st) + '</div></section>';
}

function xferRunningCard() {
  const act = transferList().filter(xferActive);
  let out = '<section class="card"><div class="card-head"><h2>' + h(t('xfer.running')) + '</h2>' +
    badge(fmtNum(act.length), act.length ? 'brand' : 'off') + '</div>';
  if (!act.length) return out + '<p class="muted">' + h(t('xfer.none')) + '</p></section>';
  for (const j of act.slice(0, 3)) {
    const up = j.dir === 'up';
    out += '<a class="xfer-mini" href="#transfers">' + ic(up ? 'upload' : 'download', 18) +
      '<span class="xfer-text"><bdi class="xfer-name">' + h(j.name) + '</bdi><span class="muted">' +
      h(t(up ? 'xfer.uploading' : 'xfer.downloading', { name: j.homeName })) + '</span>' + xferBar(pct(j)) +
      '<span class="muted">' + h(xferSizes(j)) + '</span></span><span class="xfer-rate">' +
      h(j.state === 'queued' ? t('xfer.queued') : fmtSize(Number(j.speed) || 0) + '/s') + '</span></a>';
  }
  return out + '</section>';
}

function recentCard() {
  const list = recentShown();
  if (!list.length) return '';
  let out = '<section class="card"><div class="card-head"><h2>' + h(t('home.recent')) + '</h2></div>';
  for (const r of list) {
    out += '<a class="recent" href="' + h(r.href) + '">' + ic('folder', 18) + '<span class="recent-text"><bdi>' +
      h(r.name) + '</bdi><span class="muted">' + h(String(r.home == null ? '' : r.home) + ' · ' +
      fmtTime(Number(r.at) || 0)) + '</span></span></a>';
  }
  return out + '</section>';
}

function msgTarget(homes) {
  return homes.some(x => x.id === UI.msgTo) ? UI.msgTo : homes[0].id;
}

function quickMsgCard(homes) {
  const to = msgTarget(homes);
  let pick;
  if (homes.length > 1) {
    pick = '<select class="input" data-act="msgTo" aria-label="' + h(t('msg.quick')) + '">' +
      homes.map(x => '<option value="' + h(x.id) + '"' + (x.id === to ? ' selected' : '') + '>' + h(x.name) +
        '</option>').join('') + '</select>';
  } else {
    pick = '<b><bdi>' + h(homes[0].name) + '</bdi></b>';
  }
  return '<section class="card"><div class="card-head"><h2>' + h(t('msg.quick')) + '</h2></div>' + pick +
    '<p class="muted">' + h(t('msg.quickHint')) + '</p><form class="quick-msg" data-form="quickMsg">' +
    '<input class="input" name="text" maxlength="2000" autocomplete="off" placeholder="' + h(t('msg.ph')) +
    '" aria-label="' + h(t('msg.ph')) + '"><input type="hidden" name="id" value="' + h(to) + '">' +
    '<button class="btn primary" type="submit" title="' + h(t('msg.send')) + '" aria-label="' + h(t('msg.send')) +
    '">' + ic('arrow-up', 18) + '</button></form></section>';
}

export function viewHome() {
  const homes = savedHomes();
  let left = '<div class="col-head"><h2>' + h(t('home.mine')) + '</h2>';
  if (homes.length) {
    const n = homes.filter(x => homeStat(x.id).online).length;
    left += '<span class="muted">' + h(t('home.onlineCount', { n, total: homes.length })) + '</span>';
  }
  left += '</div>';
  if (!homes.length) {
    left += '<div class="card empty">' + ic('home', 32) + '<h3>' + h(t('home.emptyTitle')) + '</h3><p class="muted">' +
      h(t('home.emptyText')) + '</p></div>';
  } else {
    left += homes.map(homeCard).join('');
  }
  left += homeAddCard();
  const right = xferRunningCard() + recentCard() + (homes.length ? quickMsgCard(homes) : '');
  return head(t('nav.home'), homeGreeting() + ' ' + t('home.sub'),
    labelBtn('secondary', 'refresh', t('common.refresh'), 'homesRefresh')) +
    '<div class="home-cols"><div class="home-main">' + left + '</div><aside class="home-aside">' + right +
    '</aside></div>';
}

on.click.homesRefresh = () => post('/api/homes/refresh', {});
on.click.homeRetry = el => post('/api/homes/refresh', { id: el.dataset.id || '' });

on.click.homeMenu = el => {
  const id = el.dataset.id || '';
  const x = savedHome(id);
  if (!x) return;
  openMenu(el, [
    { icon: 'refresh', label: t('common.refresh'), action: () => post('/api/homes/refresh', { id }) },
    { icon: 'edit', label: t('home.rename'), action: () => openModal({ type: 'homeRename', id, name: x.name || '' }) },
    {
      icon: 'trash', label: t('home.remove'), danger: true,
      action: () => confirmDlg('trash', t('home.remove'), t('home.removeText', { name: x.name }), t('home.removeYes'),
        true, () => post('/api/hosts/remove', { id })),
    },
  ]);
};

// ---- Messages to a home ---------------------------------------------------

function replyToast(r) {
  const reply = r && typeof r.reply === 'string' ? r.reply : '';
  toast(reply && !reply.startsWith('FERNHOLD_OK') ? t('msg.replied', { reply }) : t('msg.sent'));
}

on.click.msgDlg = el => openModal({ type: 'homeMsg', id: el.dataset.id || '', text: '', busy: false });

on.click.msgSend = async () => {
  const m = UI.modal;
  if (!m || m.type !== 'homeMsg' || m.busy || !m.text.trim()) return;
  m.busy = true;
  render(true);
  try {
    const r = await api('/api/send/message', { id: m.id, text: m.text });
    if (UI.modal === m) UI.modal = null;
    replyToast(r);
  } catch (e) {
    m.busy = false;
    fail(e);
  }
  render(true);
};

on.submit.quickMsg = async form => {
  const field = form.elements.text;
  const text = field.value.trim();
  if (!text) return;
  try {
    const r = await api('/api/send/message', { id: form.elements.id.value, text });
    field.value = '';
    replyToast(r);
  } catch (e) {
    fail(e);
  }
};

on.change.msgTo = el => {
  UI.msgTo = el.value;
  render(true);
};

on.input.mText = el => { if (UI.modal) UI.modal.text = el.value; };
on.input.mLink = el => { if (UI.modal) UI.modal.link = el.value; };

export function dlgCancelBtn() {
  return '<button class="btn secondary" type="button" data-act="closeModal">' + h(t('common.cancel')) + '</button>';
}

on.dialog.homeMsg = m => {
  const x = savedHome(m.id);
  const name = x ? x.name : '';
  return modalShell(520, 'message', t('msg.toTitle', { name }),
    '<p class="muted">' + h(t('msg.hint', { name })) + '</p><textarea class="input" data-act="mText" rows="5" ' +
    'maxlength="2000" placeholder="' + h(t('msg.ph')) + '" aria-label="' + h(t('msg.ph')) + '">' + h(m.text) +
    '</textarea>',
    dlgCancelBtn() + labelBtn('primary', 'arrow-up', t('msg.send'), 'msgSend', null, m.busy));
};

on.dialog.homeRename = m => modalShell(460, 'edit', t('home.rename'),
  '<input class="input" data-act="mName" maxlength="64" value="' + h(m.name) + '" aria-label="' +
  h(t('home.rename')) + '">',
  dlgCancelBtn() + labelBtn('primary', '', t('common.save'), 'renameGo'));

on.click.renameGo = () => {
  const m = UI.modal;
  if (!m || m.type !== 'homeRename') return;
  UI.modal = null;
  post('/api/homes/rename', { id: m.id, name: m.name });
};

// Files to a home too old for folder browsing go one by one to its inbox.
on.click.sendOld = el => {
  UI.oldHome = el.dataset.id || '';
  const pick = byId('filePick');
  if (!pick) return;
  pick.dataset.mode = 'old';
  pick.value = '';
  pick.click();
};

on.pick.old = async files => {
  const id = UI.oldHome;
  for (const f of files) {
    toast(t('home.oldSending', { name: f.name }));
    const form = new FormData();
    form.append('id', id);
    form.append('file', f, f.name);
    try {
      const r = await api('/api/send/file', form);
      toast(t('home.oldSent', { name: r && typeof r.savedAs === 'string' && r.savedAs ? r.savedAs : f.name }));
    } catch (e) {
      fail(e);
    }
  }
};

// ---- Adding a home by its pairing link ------------------------------------

on.dialog.addHome = m => modalShell(600, 'qr', t('home.add'),
  '<ol class="steps"><li><span class="step-n">1</span><span>' + th('addHome.s1') + '</span></li>' +
  '<li><span class="step-n">2</span><span>' + th('addHome.s2') + '</span></li></ol>' +
  '<textarea class="input mono" data-act="mLink" rows="3" placeholder="fernhold://pair?…" aria-label="' +
  h(t('home.add')) + '">' + h(m.link || '') + '</textarea><p class="muted">' + h(t('addHome.hint')) + '</p>',
  dlgCancelBtn() + labelBtn('primary', '', t('onb.continue'), 'addHomeGo', null, m.busy));

on.click.addHome = () => openModal({ type: 'addHome', link: '' });

on.click.addHomeGo = async () => {
  const m = UI.modal;
  if (!m || m.busy) return;
  const link = String(m.link || '').trim();
  if (!link) return;
  try {
    await api('/api/pair/incoming', { link });
    if (UI.modal === m) {
      UI.linkShown = S && S.pending ? S.pending.link : link;
      UI.modal = { type: 'link', name: '', busy: false };
    }
  } catch (e) {
    fail(e);
  }
  render(true);
};

// Drawn only while a link waits; without one the add-home dialog takes its place.
on.dialog.link = m => {
  const p = S.pending;
  if (!p || !p.link) return on.dialog.addHome(m);
  const body = '<p>' + h(t('link.text', { id: shortId(p.id) })) + '</p>' +
    (p.known ? '<div class="banner info">' + ic('info', 17) + '<span>' + h(t('link.known', { name: p.known })) +
      '</span></div>' : '') +
    (p.hasToken === false ? '<div class="banner warn">' + ic('info', 17) + '<span>' + h(t('link.nocode')) +
      '</span></div>' : '') +
    '<label class="field"><span>' + h(t('link.name')) + '</span><input class="input" data-act="mName" ' +
    'maxlength="64" value="' + h(m.name || '') + '" placeholder="' + h(t('remote.defname')) + '"></label>';
  return modalShell(560, 'home', t('link.title'), body,
    '<button class="btn secondary" type="button" data-act="linkCancel">' + h(t('common.cancel')) + '</button>' +
    labelBtn('primary', '', t(m.busy ? 'link.connecting' : 'link.confirm'), 'linkConfirm', null, m.busy));
};

// A poll answered before the program dropped the link still holds it: the link counts as
// shown until the answer of the dismissal, so that such a poll does not open it again.
on.dialogClose.link = () => {
  UI.modal = null;
  const dropped = UI.linkShown;
  api('/api/pair/dismiss', {}).catch(() => {}).then(() => {
    if (UI.linkShown === dropped) UI.linkShown = '';
  });
  render(true);
};
on.click.linkCancel = () => on.dialogClose.link();

on.click.linkConfirm = async () => {
  const m = UI.modal;
  if (!m || m.type !== 'link' || m.busy || !S.pending) return;
  m.busy = true;
  render(true);
  const name = String(m.name || '').trim() || t('remote.defname');
  try {
    const r = await api('/api/pair/confirm', { link: S.pending.link, name });
    if (UI.modal === m) UI.modal = null;
    const jp = r && r.justPaired && typeof r.justPaired === 'object' ? r.justPaired : {};
    toast(t('link.ok', { name: jp.name == null ? '' : jp.name }));
    if (!S.setupDone && UI.onbStep === 2) UI.onbStep = 3;
    api('/api/homes/refresh', {}).catch(() => {});
  } catch (e) {
    m.busy = false;
    fail(e);
  }
  render(true);
};

// ---- Transfers screen -----------------------------------------------------

function xferState(j) {
  if (j.state === 'running') {
    const p = pct(j);
    return xferBar(p) + '<span class="muted">' + h(p + ' % · ' + fmtSize(Number(j.speed) || 0) + '/s') +
      '</span>';
  }
  if (j.state === 'failed') {
    const why = transferWhy(j, homeStat(j.home).maxUpload);
    return '<span class="danger-text">' + h(t('xfer.failed', { why: why.text })) + '</span>' +
      (why.detail ? '<small class="err-detail">' + h(why.detail) + '</small>' : '');
  }
  if (j.state === 'done') {
    let s = t('xfer.done', { time: fmtTime(Number(j.finished) || 0) });
    if (j.dir === 'up' && j.final && j.final !== j.name) s += ' · ' + t('xfer.savedAs', { name: j.final });
    return '<span>' + h(s) + '</span>';
  }
  return '<span>' + h(t('xfer.' + j.state)) + '</span>';
}

function xferAction(j) {
  if (xferActive(j)) return labelBtn('secondary', '', t('common.cancel'), 'xferCancel', { id: j.id });
  if (j.state === 'failed') return labelBtn('secondary', 'refresh', t('common.retry'), 'xferRetry', { id: j.id });
  if (j.state === 'done' && j.dir !== 'up') return labelBtn('secondary', 'folder', t('xfer.show'), 'xferReveal', { id: j.id });
  return '';
}

export function viewTransfers() {
  const list = transferList();
  const clear = list.some(j => !xferActive(j)) ? labelBtn('secondary', 'trash', t('xfer.clear'), 'xferClear') : '';
  let out = head(t('nav.transfers'), t('xfer.sub'), clear);
  if (!list.length) {
    out += '<div class="card empty">' + ic('arrow-down', 32) + '<p class="muted">' + h(t('xfer.empty')) + '</p></div>';
  } else {
    out += '<div class="card table-card"><table class="tbl xfers"><thead><tr><th></th><th>' + h(t('br.colName')) +
      '</th><th>' + h(t('xfer.dir')) + '</th><th>' + h(t('xfer.state')) + '</th><th>' + h(t('br.colSize')) +
      '</th><th></th></tr></thead><tbody>';
    for (const j of list) {
      const up = j.dir === 'up';
      out += '<tr data-xfer="' + h(j.id) + '"><td>' + ic(fileIcon(j.name, guessMime(j.name)), 18) +
        '</td><td><bdi class="xfer-name">' + h(j.name) + '</bdi><span class="muted">' + h((up ? '↑ ' : '↓ ') +
        (j.homeName == null ? '' : j.homeName)) + '</span></td><td>' +
        badge(t(up ? 'xfer.up' : 'xfer.down'), up ? 'brand' : 'info') + '</td><td class="xfer-state">' +
        xferState(j) + '</td><td class="num">' + h(fmtSize(Number(j.size) || 0)) + '</td><td>' + xferAction(j) +
        '</td></tr>';
    }
    out += '</tbody></table></div>';
  }
  out += '<div class="card dl-folder"><span>' + h(t('xfer.folder')) + '</span><code class="mono">' +
    h(S.downloadDir) + '</code><button class="link-btn" type="button" data-act="dlOpen">' + h(t('common.open')) +
    '</button><button class="link-btn" type="button" data-act="dlBrowse">' + h(t('common.change')) +
    '</button></div>';
  return out;
}

on.click.xferCancel = el => post('/api/transfers/cancel', { id: el.dataset.id || '' });
on.click.xferRetry = el => post('/api/transfers/retry', { id: el.dataset.id || '' });
on.click.xferReveal = el => post('/api/transfers/reveal', { id: el.dataset.id || '' });
on.click.xferClear = () => post('/api/transfers/clear', {});
on.click.dlOpen = () => post('/api/downloads/open', {});
on.click.dlBrowse = () => post('/api/downloads/browse', {});

