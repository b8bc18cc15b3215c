// The remote's folder browser: a home's shared folder page by page, search, sort, the
// selection, downloads, uploads (also by dropping files) and new folders.
import { badge, errHtml, ext, fileIcon, fmtNum, fmtSize, fmtTime, guessMime, h, ic, t, transferWhy } from './display.js';
import { handlers } from './actions.js';
import { S, UI, api, byId, head, pressHeldIn, q, render, setSetting } from './core.js';
import { fail, modalShell, openModal, toast } from './dialogs.js';
import { browseHref, childPath, dlgCancelBtn, homeStat, labelBtn, lastSegment, parseBrowse, pct,
  recentRecord, savedHome, toolBtn, transferList, xferActive, xferBar, xferSizes } from './remote.js';

// The handlers of these screens by kind and name; the entry installs them.
const on = handlers();
export { on as actions };

// ---- Folder browser -------------------------------------------------------

let brGen = 0;
let brSearchTimer = 0;

function openBrowse(hid, sid, path) {
  const b = UI.B;
  if (b && b.h === hid && b.s === sid && b.path === path) return;
  UI.sel.clear();
  brGen++;
  UI.B = { h: hid, s: sid, path, entries: [], next: '', total: 0, loading: true, err: null, q: '', typed: '', gen: brGen };
  loadBrowse(false, true);
}

// Loads the first or the next page; an answer for a folder that is no longer
// open is dropped.
async function loadBrowse(more, quiet) {
  const b = UI.B;
  if (!b) return;
  const gen = b.gen;
  b.loading = true;
  if (!more) {
    b.entries = [];
    b.next = '';
  }
  if (!quiet) {
    render(true);
    searchCaretToEnd();
  }
  const current = () => UI.B === b && b.gen === gen;
  try {
    const r = await api('/api/ls' + q({ h: b.h, s: b.s, p: b.path, cursor: more ? b.next : '',
      sort: S.sort || 'name', q: b.q, limit: 300 }));
    if (!current()) return;
    const got = Array.isArray(r.entries) ? r.entries.filter(e => e && typeof e === 'object') : [];
    b.entries = more ? b.entries.concat(got) : got;
    b.next = typeof r.next === 'string' ? r.next : '';
    b.total = Number(r.total) || 0;
    b.err = null;
    if (!more && !b.q) {
      const x = savedHome(b.h);
      const sh = shareOf(b.h, b.s);
      if (x && sh) {
        recentRecord({ href: browseHref(b.h, b.s, b.path), name: lastSegment(b.path) || sh.name, home: x.name,
          h: b.h, at: Date.now() });
      }
    }
  } catch (e) {
    if (!current()) return;
    b.err = { code: e && typeof e.code === 'string' && e.code ? e.code : 'err.unknown', detail: e && e.detail };
    if (b.err.code === 'err.s.forbidden' || b.err.code === 'err.s.not_paired') {
      api('/api/homes/refresh', { id: b.h }).catch(() => {});
    }
  }
  b.loading = false;
  render(true);
  searchCaretToEnd();
}

// A render while the search field has focus puts a new field in its place.
function searchCaretToEnd() {
  const el = document.activeElement;
  if (el && el.dataset && el.dataset.act === 'brSearch') el.setSelectionRange(el.value.length, el.value.length);
}

function shareOf(hid, sid) {
  const shares = homeStat(hid).shares;
  return Array.isArray(shares) ? shares.find(sh => sh && sh.id === sid) || null : null;
}

function brAccess() {
  const b = UI.B;
  const sh = b ? shareOf(b.h, b.s) : null;
  return { name: sh ? sh.name : '…', rw: !!sh && sh.perm === 'rw' };
}

function brTitle() {
  return lastSegment(UI.B.path) || brAccess().name;
}

function brCrumbs(b, x, shareName) {
  const segs = b.path.split('/').filter(Boolean);
  let out = '<a href="#home">' + h(t('nav.home')) + '</a><span class="sep">/</span><bdi>' + h(x.name) +
    '</bdi><span class="sep">/</span>';
  out += segs.length ? '<a href="' + h(browseHref(b.h, b.s, '/')) + '"><bdi>' + h(shareName) + '</bdi></a>'
    : '<b><bdi>' + h(shareName) + '</bdi></b>';
  segs.forEach((seg, i) => {
    out += '<span class="sep">/</span>';
    out += i === segs.length - 1 ? '<b><bdi>' + h(seg) + '</bdi></b>'
      : '<a href="' + h(browseHref(b.h, b.s, '/' + segs.slice(0, i + 1).join('/'))) + '"><bdi>' + h(seg) +
        '</bdi></a>';
  });
  return out;
}

const BR_SORTS = [['name', 'br.sortName'], ['mtime_desc', 'br.sortNew'], ['mtime_asc', 'br.sortOld'],
  ['size_desc', 'br.sortSize']];

function brToolbar(b, rw) {
  const sort = S.sort || 'name';
  const grid = S.view !== 'list';
  return '<div class="toolbar"><input class="input search" type="search" data-act="brSearch" style="width:280px" ' +
    'placeholder="' + h(t('br.search')) + '" aria-label="' + h(t('br.search')) + '" value="' + h(b.typed) + '">' +
    '<select class="input" data-act="brSort" aria-label="' + h(t('br.sort')) + '">' +
    BR_SORTS.map(([v, key]) => '<option value="' + v + '"' + (v === sort ? ' selected' : '') + '>' + h(t(key)) +
      '</option>').join('') + '</select><span class="muted br-count">' + h(t('br.count', { n: fmtNum(b.total) })) +
    '</span><div class="seg" role="radiogroup">' +
    [['list', 'list', 'br.list'], ['grid', 'grid', 'br.grid']].map(([v, icon, key]) => {
      const on = (v === 'list') !== grid;
      return '<button type="button" role="radio" class="seg-opt' + (on ? ' on' : '') + '" aria-checked="' + on +
        '" data-act="brView" data-v="' + v + '" title="' + h(t(key)) + '">' + ic(icon, 16) + '<span>' + h(t(key)) +
        '</span></button>';
    }).join('') + '</div>' +
    (rw ? labelBtn('secondary', 'folder-plus', t('br.newFolder'), 'mkdirDlg') : '') + '</div>';
}

function brCheck(name) {
  const on = UI.sel.has(name);
  return '<button type="button" role="checkbox" class="check' + (on ? ' on' : '') + '" aria-checked="' + on +
    '" aria-label="' + h(name) + '" data-act="toggleSel" data-n="' + h(name) + '">' + (on ? ic('check', 14) : '') +
    '</button>';
}

function thumbSrc(b, e) {
  return '/api/thumb' + q({ h: b.h, s: b.s, p: childPath(b.path, e.n), v: e.mt || 0 });
}

function brGrid(b, dirs, files) {
  let out = '';
  if (dirs.length) {
    out += '<div class="tiles">' + dirs.map(e => '<a class="tile" href="' + h(browseHref(b.h, b.s,
      childPath(b.path, e.n))) + '">' + ic('folder', 22) + '<bdi class="tile-name">' + h(e.n) + '</bdi>' +
      (e.cnt != null ? '<span class="muted">' + h(t('br.items', { n: fmtNum(e.cnt) })) + '</span>' : '') +
      '</a>').join('') + '</div>';
  }
  if (files.length) {
    out += '<div class="cells">' + files.map(e => '<div class="cell' + (UI.sel.has(e.n) ? ' sel' : '') +
      '" data-act="openFile" data-n="' + h(e.n) + '"><div class="pic">' + ic(fileIcon(e.n, e.mime), 34) +
      (e.th ? '<img class="thumb" loading="lazy" alt="" src="' + h(thumbSrc(b, e)) + '">'
        : '<span class="ext">' + h(ext(e.n)) + '</span>') + brCheck(e.n) + '</div><bdi class="cell-name" title="' +
      h(e.n) + '">' + h(e.n) + '</bdi><span class="muted">' + h(fmtSize(e.sz || 0)) + '</span></div>').join('') +
      '</div>';
  }
  return out;
}

function brList(b, dirs, files) {
  let out = '<div class="card table-card"><table class="tbl"><thead><tr><th></th><th></th><th>' +
    h(t('br.colName')) + '</th><th>' + h(t('br.colSize')) + '</th><th>' + h(t('br.colDate')) +
    '</th><th></th></tr></thead><tbody>';
  for (const e of dirs) {
    const href = h(browseHref(b.h, b.s, childPath(b.path, e.n)));
    out += '<tr class="dir-row"><td></td><td><a href="' + href + '" tabindex="-1">' + ic('folder', 18) +
      '</a></td><td><a href="' + href + '"><bdi>' + h(e.n) + '</bdi></a></td><td class="muted">' +
      h(e.cnt != null ? t('br.items', { n: fmtNum(e.cnt) }) : '—') + '</td><td class="muted">' +
      h(fmtTime((Number(e.mt) || 0) * 1000)) + '</td><td></td></tr>';
  }
  for (const e of files) {
    out += '<tr class="file-row' + (UI.sel.has(e.n) ? ' sel' : '') + '" data-act="openFile" data-n="' + h(e.n) +
      '"><td>' + brCheck(e.n) + '</td><td>' + ic(fileIcon(e.n, e.mime), 18) + '</td><td><bdi>' + h(e.n) +
      '</bdi></td><td class="muted">' + h(fmtSize(e.sz || 0)) + '</td><td class="muted">' +
      h(fmtTime((Number(e.mt) || 0) * 1000)) + '</td><td>' + toolBtn('download', t('br.download'), 'dlOne',
        { n: e.n }) + '</td></tr>';
  }
  return out + '</tbody></table></div>';
}

function brBody(b) {
  if (b.err) {
    return '<div class="card br-err">' + ic('info', 20, 1.8, 'warn') + errHtml(b.err) +
      labelBtn('secondary', 'refresh', t('common.retry'), 'brReload') + '</div>';
  }
  if (b.loading && !b.entries.length) {
    return '<div class="loading muted">' + ic('refresh', 20, 1.8, 'spin') + '<span>' + h(t('common.loading')) +
      '</span></div>';
  }
  if (!b.entries.length) return '<p class="empty muted">' + h(t(b.q ? 'br.noMatch' : 'br.empty')) + '</p>';
  const dirs = b.entries.filter(e => e.t === 'd');
  const files = b.entries.filter(e => e.t !== 'd');
  let out = S.view === 'list' ? brList(b, dirs, files) : brGrid(b, dirs, files);
  if (b.next) out += '<div class="more">' + labelBtn('secondary', '', t('br.more'), 'brMore', null, b.loading) + '</div>';
  return out;
}

export function viewBrowse(rest) {
  const r = parseBrowse('browse/' + rest);
  const x = savedHome(r.h);
  if (!x) {
    UI.B = null;
    UI.sel.clear();
    return head(t('nav.home')) + '<div class="card"><p>' + h(t('err.nohost')) + '</p></div>';
  }
  openBrowse(r.h, r.s, r.path);
  const b = UI.B;
  const acc = brAccess();
  const title = brTitle();
  const actions = toolBtn('message', t('msg.title'), 'msgDlg', { id: b.h }) +
    (acc.rw ? labelBtn('primary', 'upload', t('br.upload'), 'uploadPick') : '');
  let out = head(title, x.name + ' · ' + t(acc.rw ? 'perm.rw' : 'perm.r'), actions, brCrumbs(b, x, acc.name));
  out += brToolbar(b, acc.rw) + '<div class="br-body">' + brBody(b) + '</div>';
  if (acc.rw) {
    out += '<div class="drop-zone">' + ic('upload', 26) + '<b>' + h(t('br.drop')) + '</b><span class="muted">' +
      h(t('br.dropHint', { folder: title, home: x.name })) + '</span>' + badge(t('br.writeOk'), 'ok') + '</div>';
  }
  out += '<div id="upBox" class="up-box"></div>';
  if (UI.sel.size) {
    out += '<div class="sel-bar"><span>' + h(t('br.selected', { n: fmtNum(UI.sel.size) })) + '</span>' +
      labelBtn('primary', 'download', t('br.downloadSel'), 'dlSel') + labelBtn('secondary', '', t('br.selectAll'),
        'selAll') + toolBtn('x', t('common.close'), 'selNone') + '</div>';
  }
  return out;
}

// Uploads into the open folder that the home refused, until the user closes their note.
const upClosed = new Set();

function refusedUploads(b) {
  return transferList().filter(j => j.dir === 'up' && j.state === 'failed' && j.home === b.h && j.share === b.s &&
    j.path === b.path && !upClosed.has(j.id));
}

function refusedHtml(b, j) {
  const why = transferWhy(j, homeStat(b.h).maxUpload);
  return '<div class="up-row up-refused" role="alert">' + ic('info', 18) +
    '<span class="up-text"><bdi>' + h(t('br.notUploaded', { name: j.name, why: why.text })) + '</bdi>' +
    (why.detail ? '<small class="err-detail">' + h(why.detail) + '</small>' : '') + '</span>' +
    toolBtn('x', t('common.close'), 'upClose', { id: j.id }) + '</div>';
}

// The running uploads to the open home and the refused ones into this folder, written in
// place at every render.
function uploadBoxHtml() {
  const b = UI.B;
  if (!b) return '';
  return refusedUploads(b).map(j => refusedHtml(b, j)).join('') +
    transferList().filter(j => j.dir === 'up' && j.home === b.h && xferActive(j)).slice(0, 3).map(j => {
      const p = pct(j);
      return '<div class="up-row">' + ic('upload', 18) + '<span class="up-text"><bdi>' +
        h(t('br.sending', { name: j.name })) + '</bdi>' + xferBar(p) + '<span class="muted">' +
        h(p + ' % · ' + xferSizes(j)) + '</span></span>' + labelBtn('secondary', '', t('common.cancel'), 'xferCancel',
          { id: j.id }) + '</div>';
    }).join('');
}

on.click.upClose = el => {
  upClosed.add(el.dataset.id || '');
  refreshUploadBox(false);
};

// Rewrites the upload box when its contents changed, but not while the pointer is held
// down inside it (unless the folder was just written anew): the press ending redraws it.
export function refreshUploadBox(mainChanged) {
  const box = byId('upBox');
  if (box && (mainChanged || !pressHeldIn(box))) {
    const html = uploadBoxHtml();
    if (mainChanged || box.dataset.html !== html) {
      box.innerHTML = html;
      box.dataset.html = html;
    }
  }
  return mainChanged;
}

on.input.brSearch = el => {
  const b = UI.B;
  if (!b) return;
  b.typed = el.value;
  clearTimeout(brSearchTimer);
  brSearchTimer = setTimeout(() => {
    if (UI.B !== b) return;
    b.q = b.typed.trim();
    loadBrowse(false);
  }, 300);
};

on.change.brSort = async el => {
  if (await setSetting({ sort: el.value })) loadBrowse(false);
};

on.click.brView = el => setSetting({ view: el.dataset.v || 'grid' });
on.click.brReload = () => loadBrowse(false);
on.click.brMore = () => {
  if (UI.B && UI.B.next && !UI.B.loading) loadBrowse(true);
};

function brEntry(name) {
  return UI.B ? UI.B.entries.find(e => e.n === name && e.t !== 'd') || null : null;
}

on.click.toggleSel = el => {
  const n = el.dataset.n || '';
  if (UI.sel.has(n)) UI.sel.delete(n);
  else if (brEntry(n)) UI.sel.add(n);
  render(true);
};

const OPEN_IN_TAB = new Set(['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'application/pdf', 'text/plain']);

on.click.openFile = el => {
  const b = UI.B;
  const e = brEntry(el.dataset.n || '');
  if (!b || !e) return;
  if (UI.sel.size) {
    on.click.toggleSel(el);
    return;
  }
  const mime = String(e.mime || guessMime(e.n)).toLowerCase();
  if (OPEN_IN_TAB.has(mime) || mime.startsWith('video/') || mime.startsWith('audio/')) {
    window.open('/api/file' + q({ h: b.h, s: b.s, p: childPath(b.path, e.n) }), '_blank', 'noopener,noreferrer');
  } else {
    downloadNames([e.n]);
  }
};

async function downloadNames(names) {
  const b = UI.B;
  if (!b) return;
  const items = names.map(n => {
    const e = brEntry(n);
    return { path: childPath(b.path, n), name: n, size: e && Number(e.sz) > 0 ? Number(e.sz) : 0 };
  });
  try {
    await api('/api/download', { h: b.h, s: b.s, items });
    toast(t('xfer.added', { n: items.length }));
    UI.sel.clear();
    render(true);
  } catch (e) {
    fail(e);
  }
}

on.click.dlOne = el => downloadNames([el.dataset.n || '']);
on.click.dlSel = () => downloadNames(Array.from(UI.sel));
on.click.selAll = () => {
  if (!UI.B) return;
  for (const e of UI.B.entries) if (e.t !== 'd') UI.sel.add(e.n);
  render(true);
};
on.click.selNone = () => {
  UI.sel.clear();
  render(true);
};

async function uploadFiles(files) {
  const b = UI.B;
  if (!b || !files.length) return;
  if (!brAccess().rw) {
    toast(t('err.s.forbidden'), true);
    return;
  }
  const form = new FormData();
  form.append('h', b.h);
  form.append('s', b.s);
  form.append('dir', b.path);
  for (const f of files) form.append('file', f, f.name);
  toast(t('br.preparing', { n: files.length }));
  try {
    await api('/api/upload', form);
    render(true);
  } catch (e) {
    fail(e);
  }
  setTimeout(() => {
    if (UI.B === b) loadBrowse(false);
  }, 1500);
}

on.click.uploadPick = () => {
  const pick = byId('filePick');
  if (!pick) return;
  pick.dataset.mode = 'up';
  pick.value = '';
  pick.click();
};
on.pick.up = files => uploadFiles(files);

on.click.mkdirDlg = () => openModal({ type: 'mkdir', name: t('br.newFolderDefault') });

on.dialog.mkdir = m => modalShell(460, 'folder-plus', t('br.newFolder'),
  '<label class="field"><span>' + h(t('br.folderName')) + '</span><input class="input" data-act="mName" ' +
  'maxlength="120" value="' + h(m.name) + '"></label>',
  dlgCancelBtn() + labelBtn('primary', '', t('common.create'), 'mkdirGo'));

on.click.mkdirGo = async () => {
  const m = UI.modal;
  const b = UI.B;
  if (!m || m.type !== 'mkdir' || !b) return;
  const name = String(m.name || '').trim();
  if (!name) return;
  try {
    await api('/api/mkdir', { h: b.h, s: b.s, dir: b.path, name });
    if (UI.modal === m) UI.modal = null;
    loadBrowse(false);
  } catch (e) {
    fail(e);
  }
};

// Dropping files on the window: enter and leave are counted, since they fire
// for every element crossed on the way.
let dragDepth = 0;

function dragHasFiles(ev) {
  return !!ev.dataTransfer && Array.from(ev.dataTransfer.types || []).includes('Files');
}

function dropAllowed() {
  return UI.route.startsWith('browse/') && !!UI.B && brAccess().rw;
}

function dropCover(show) {
  let el = byId('dropCover');
  if (!show) {
    if (el) el.remove();
    return;
  }
  if (!el) {
    el = document.createElement('div');
    el.id = 'dropCover';
    el.className = 'drop-cover';
    document.body.appendChild(el);
  }
  el.innerHTML = ic('upload', 40) + '<span>' + h(t('br.dropNow', { folder: brTitle() })) + '</span>';
}

// Thumbnails that fail to load leave the file-type icon alone; files dropped on the window
// go into the open folder.
export function watchDrops() {
  document.addEventListener('error', ev => {
    const el = ev.target;
    if (el && el.tagName === 'IMG' && el.classList.contains('thumb')) el.remove();
  }, true);
  window.addEventListener('dragenter', ev => {
    if (!dragHasFiles(ev)) return;
    dragDepth++;
    dropCover(dragDepth > 0 && dropAllowed());
  });
  window.addEventListener('dragleave', ev => {
    if (!dragHasFiles(ev)) return;
    dragDepth = Math.max(0, dragDepth - 1);
    dropCover(dragDepth > 0 && dropAllowed());
  });
  window.addEventListener('dragover', ev => {
    if (dragHasFiles(ev) && dragDepth > 0 && dropAllowed()) ev.preventDefault();
  });
  window.addEventListener('drop', ev => {
    if (!dragHasFiles(ev)) return;
    ev.preventDefault();
    const allowed = dropAllowed();
    dragDepth = 0;
    dropCover(false);
    if (allowed) uploadFiles(Array.from(ev.dataTransfer.files || []));
  });
}
