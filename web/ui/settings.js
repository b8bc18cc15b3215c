// The screens of both roles' own computer: the onboarding, the settings, updates, the
// firewall consent page and the messages.
import { badge, errHtml, fmtNum, fmtSize, fmtTime, h, ic, sameDay, shareIcon, t, techBlock, th } from './display.js';
import { handlers } from './actions.js';
import { S, UI, api, byId, head, isHost, post, render, setSetting, setState } from './core.js';
import { confirmDlg, fail, pairQr, pairTimer, showQuit, toast } from './dialogs.js';
import { onbScanStart, viewOnbScan } from './lan.js';

// The handlers of these screens by kind and name; the entry installs them.
const on = handlers();
export { on as actions };

// The maker's page for updates that are installed by hand.
const UPDATE_PAGE = 'https://kitebarrow.app/download';

function btnHtml(cls, act, icon, label, extra) {
  return '<button class="btn ' + cls + '" type="button"' + (act ? ' data-act="' + act + '"' : '') + (extra || '') + '>' +
    (icon ? ic(icon) : '') + '<span>' + h(label) + '</span></button>';
}

function langSelect(label) {
  const cur = S.lang || 'en';
  let o = '<select data-act="langSel" aria-label="' + h(label) + '">';
  for (const l of Array.isArray(S.langs) ? S.langs : []) {
    if (l) o += '<option value="' + h(l.code) + '"' + (l.code === cur ? ' selected' : '') + '>' + h(l.name) + '</option>';
  }
  return o + '</select>';
}

function sharesOf(kind) {
  return (Array.isArray(S.shares) ? S.shares : []).filter(x => x && x.kind === kind);
}

// ---- Onboarding -----------------------------------------------------------

function onbRoleNow() { return UI.onbRole || S.role || ''; }
function onbSteps() { return onbRoleNow() === 'host' ? 5 : 3; }

export function viewOnboarding() {
  const hero = th('onb.hero').replace(/\[\[([\s\S]*?)\]\]/g, '<span class="onb-accent">$1</span>');
  let o = '<div class="onb"><div class="onb-art"><div class="onb-brand"><img src="logo.svg" alt="" width="44" height="44">' +
    '<span>Kitebarrow</span></div><h1 class="onb-hero">' + hero + '</h1><p class="onb-text">' + h(t('onb.heroText')) +
    '</p><ul class="onb-feats">';
  for (const [icon, key] of [['shield', 'onb.f1'], ['lock', 'onb.f2'], ['zap', 'onb.f3']]) {
    o += '<li>' + ic(icon) + '<span>' + h(t(key)) + '</span></li>';
  }
  o += '</ul></div><div class="onb-main"><div class="onb-top"><div class="onb-dots">';
  const m = onbSteps();
  for (let i = 1; i <= m; i++) o += '<span class="onb-dot' + (i <= UI.onbStep ? ' on' : '') + '"></span>';
  o += '</div>' + langSelect(t('set.lang')) + '</div>' + onbStepHtml() + '</div></div>';
  return o;
}

function onbHead(title, text) {
  const n = UI.onbStep;
  const m = onbSteps();
  return '<div class="onb-head"><div class="muted">' + h(t('onb.stepOf', { n, m })) + '</div>' +
    '<div class="onb-bar"><span style="width:' + Math.round(n / m * 100) + '%"></span></div>' +
    '<h2 class="onb-title" id="onbTitle" tabindex="-1">' + h(title) + '</h2>' + (text ? '<p class="muted">' + h(text) + '</p>' : '') + '</div>';
}

// A role card is a radio button; only the chosen card (the first while none is) is in the
// tab order, the arrow keys move between them.
function onbRoleCard(role, icon, title, desc) {
  const on = onbRoleNow() === role;
  const tabbable = on || (!onbRoleNow() && role === 'host');
  return '<div class="role-card' + (on ? ' on' : '') + '" role="radio" tabindex="' + (tabbable ? 0 : -1) + '" aria-checked="' + on +
    '" data-act="onbRole" data-role="' + role + '">' + ic(icon, 28) + '<b>' + h(t(title)) + '</b><span class="muted">' +
    h(t(desc)) + '</span></div>';
}

// The home's steps, numbered as the step counter counts them: the role chosen first, then
// the four steps of the home; the current one marked, earlier ones checked.
const HOME_STEPS = ['set.role', 'onb.h.s1', 'onb.h.s2', 'onb.h.s3', 'onb.h.s4'];

function onbOverview() {
  const cur = UI.onbStep;
  let o = '<ol class="onb-steps">';
  HOME_STEPS.forEach((key, at) => {
    const n = at + 1;
    const state = n === cur ? ' class="cur" aria-current="step"' : n < cur ? ' class="done"' : '';
    o += '<li' + state + '><span class="onb-num">' + (n < cur ? ic('check', 14) : n) + '</span><span>' +
      h(t(key)) + '</span>' + (n === 3 || n === 4 ? '<small class="muted">' + h(t('onb.optional')) + '</small>' : '') +
      '</li>';
  });
  return o + '</ol>';
}

function onbFoot(main) {
  return '<div class="onb-foot">' + btnHtml('ghost', 'onbBack', 'chev-l', t('common.back')) + main + '</div>';
}

function onbNameField(hintKey) {
  return '<label class="field"><span>' + h(t('set.name')) + '</span><input type="text" maxlength="64" data-act="onbName" value="' +
    h(UI.onbName || S.deviceName) + '"><small class="muted">' + h(t(hintKey)) + '</small></label>';
}

function onbShareCard(list, icon, sub) {
  let o = '<div class="card onb-list">';
  for (const x of list) {
    o += '<div class="onb-item">' + ic(icon(x)) + '<div><b><bdi>' + h(x.name) + '</bdi></b><div class="muted mono">' +
      h(sub(x)) + '</div></div>' + badge(t('onb.shared'), 'ok', 'check') + '</div>';
  }
  return o + '</div>';
}

function onbStepHtml() {
  const step = UI.onbStep;
  const host = onbRoleNow() === 'host';
  if (step === 1) {
    const role = onbRoleNow();
    return onbHead(t('onb.q'), t('onb.qHint')) + '<div class="role-cards" role="radiogroup" aria-label="' + h(t('onb.q')) + '">' +
      onbRoleCard('host', 'server', 'role.host', 'onb.hostDesc') + onbRoleCard('remote', 'home', 'role.remote', 'onb.remoteDesc') +
      '</div><div class="onb-foot">' + btnHtml('primary lg', 'onbNext', '', t('onb.continue'), role ? '' : ' disabled') +
      (role ? '<p class="muted">' + h(t(role === 'host' ? 'onb.nextHost' : 'onb.nextRemote')) + '</p>' : '') + '</div>';
  }
  if (!host) {
    if (step === 2) {
      const link = UI.onbLink.trim();
      return onbHead(t('onb.s2remote')) + onbNameField('onb.nameHintRemote') +
        '<label class="field"><span>' + h(t('onb.link')) + '</span><textarea class="mono" rows="3" spellcheck="false"' +
        ' data-act="onbLink" placeholder="fernhold://pair?…">' + h(UI.onbLink) + '</textarea><small class="muted">' +
        h(t('onb.linkHint')) + '</small></label>' +
        onbFoot(btnHtml('primary lg', 'onbNext', '', t(link ? 'onb.connect' : 'onb.continue'), UI.onbBusy ? ' disabled' : '')) +
        '<p class="muted onb-skip"' + (link ? ' hidden' : '') + '>' + h(t('onb.skipHint')) + '</p>';
    }
    const saved = Array.isArray(S.hosts) && S.hosts.length > 0;
    return onbHead(t(saved ? 'onb.s3remote' : 'onb.s3remoteNone'), t(saved ? 'onb.s3remoteText' : 'onb.s3remoteNoneText')) +
      '<div class="onb-foot">' + btnHtml('primary lg', 'onbDone', '', t('onb.continue')) + '</div>';
  }
  const title = 'onb.h.s' + (step - 1);
  let o = onbHead(t(title), t(title + 'text')) + onbOverview();
  if (step === 2) {
    o += onbNameField('onb.nameHintHost') + onbFoot(btnHtml('primary lg', 'onbNext', '', t('onb.continue')));
  } else if (step === 3) {
    const folders = sharesOf('folder');
    o += folders.length ? onbShareCard(folders, () => 'folder', x => x.path) : '<p class="muted">' + h(t('onb.noFolders')) + '</p>';
    o += '<div class="onb-path"><label class="path-field">' + ic('folder') + '<input type="text" class="mono" data-act="onbPath"' +
      ' aria-label="' + h(t('folder.pathPlaceholder')) + '" placeholder="' + h(t('folder.pathPlaceholder')) + '" value="' + h(UI.onbPath) +
      '"></label>' + btnHtml('secondary', 'onbFolder', 'folder-plus', t('onb.pickFolder')) +
      btnHtml('primary', 'onbPathUse', '', t('folder.use'), UI.onbPath.trim() ? '' : ' disabled') + '</div>';
    o += onbFoot(btnHtml('primary lg', 'onbNext', '', t(folders.length ? 'onb.continue' : 'onb.later')));
  } else if (step === 4) {
    const devs = sharesOf('device');
    if (devs.length) {
      o += onbShareCard(devs, shareIcon, x => [x.subtype, x.addr].filter(Boolean).join(' · '));
    }
    o += viewOnbScan();
    o += onbFoot(btnHtml('primary lg', 'onbNext', '', t(devs.length ? 'onb.continue' : 'onb.later')));
  } else {
    if (S.pairing && S.pairUri) {
      o += '<div class="onb-pair"><div class="onb-qr">' + pairQr(200) + '</div><div>' + pairTimer() +
        '<div class="mono onb-uri">' + h(S.pairUri) + '</div></div></div>';
    } else {
      o += btnHtml('secondary', 'onbPair', 'qr', t('pair.button'), S.running ? '' : ' disabled');
    }
    o += '<p class="muted">' + h(t('onb.pairLaterHint')) + '</p>' + onbFoot(btnHtml('primary lg', 'onbDone', 'check', t('onb.done')));
  }
  return o;
}

on.click.onbRole = el => {
  UI.onbRole = el.dataset.role;
  render(true);
  const again = document.querySelector('.role-card[data-role="' + UI.onbRole + '"]');
  if (again) again.focus();
};
// After a step change the new step's heading takes the focus, so a screen reader reads it
// and Tab goes on from there.
function focusStepHead(before) {
  if (UI.onbStep === before) return;
  const head = byId('onbTitle');
  if (head) head.focus();
}

on.click.onbBack = () => {
  const before = UI.onbStep;
  UI.onbStep = Math.max(1, UI.onbStep - 1);
  render(true);
  focusStepHead(before);
};
on.click.onbNext = async () => {
  const step = UI.onbStep;
  const role = onbRoleNow();
  if (step === 1) {
    if (!role) return;
    if (role !== S.role && !(await setSetting({ role }))) return;
    if (!UI.onbName) UI.onbName = S.deviceName || '';
    UI.onbStep = 2;
  } else if (step === 2) {
    const name = UI.onbName.trim();
    if (name && name !== S.deviceName && !(await setSetting({ deviceName: name }))) return;
    const link = UI.onbLink.trim();
    if (role !== 'host' && link) {
      UI.onbBusy = true;
      render(true);
      try {
        await api('/api/pair/incoming', { link });
        UI.linkShown = S.pending && S.pending.link ? S.pending.link : link;
        UI.modal = { type: 'link' };
      } catch (e) {
        fail(e);
      }
      UI.onbBusy = false;
    } else {
      UI.onbStep = 3;
    }
  } else if (step === 3 && role === 'host') {
    UI.onbStep = 4;
    onbScanStart();
  } else if (step === 4) {
    UI.onbStep = 5;
    if (S.running && !S.pairing) post('/api/pairing/start');
  }
  render(true);
  focusStepHead(step);
};
on.click.onbFolder = async () => {
  try {
    const r = await api('/api/shares/pick', {});
    if (r.path) await api('/api/shares/add', { path: r.path, name: r.name || '' });
  } catch (e) {
    fail(e);
  }
  render(true);
};
on.click.onbPathUse = async () => {
  const path = UI.onbPath.trim();
  if (!path) return;
  if (await post('/api/shares/add', { path, name: '' })) {
    UI.onbPath = '';
    render(true);
  }
};
on.click.onbPair = () => post('/api/pairing/start');
on.click.onbDone = async () => {
  const host = onbRoleNow() === 'host';
  if (await setSetting({ setupDone: true })) location.hash = host ? '#share' : '#home';
};
on.input.onbName = el => { UI.onbName = el.value; };
on.input.onbPath = el => {
  UI.onbPath = el.value;
  const use = document.querySelector('[data-act="onbPathUse"]');
  if (use) use.disabled = !el.value.trim();
};
on.input.onbLink = el => {
  UI.onbLink = el.value;
  const link = !!el.value.trim();
  const next = document.querySelector('[data-act="onbNext"] span');
  if (next) next.textContent = t(link ? 'onb.connect' : 'onb.continue');
  const skip = document.querySelector('.onb-skip');
  if (skip) skip.hidden = link;
};

// ---- Settings -------------------------------------------------------------

const SET_SECTIONS = [
  ['general', 'sliders', 'set.general', () => true],
  ['role', 'home', 'set.role', () => true],
  ['security', 'shield', 'sec.title', () => isHost()],
  ['files', 'download', 'set.files', () => !isHost()],
  ['privacy', 'lock', 'set.privacy', () => true],
  ['updates', 'refresh', 'upd.title', () => true],
  ['firewall', 'shield', 'fw.set.title', () => true],
  ['tech', 'code', 'tech.title', () => true],
];

const PROTOCOLS = 'pair/0.3.0 · msg/0.2.0 · file/0.2.0 · info/0.4.0 · share/0.4.0 · tunnel/0.5.0';

function setRow(title, hint, control) {
  return '<div class="set-row"><div class="set-row-text"><b>' + h(title) + '</b>' +
    (hint ? '<span class="muted">' + h(hint) + '</span>' : '') + '</div><div class="set-row-ctl">' + control + '</div></div>';
}

function setCard(id, title, body) {
  return '<section class="card set-card"' + (id ? ' id="set-' + id + '"' : '') + '><h2 class="card-title">' + h(title) +
    '</h2>' + body + '</section>';
}

function linkBtn(href, icon, label) {
  return '<a class="btn secondary sm" href="' + h(href) + '" target="_blank" rel="noopener">' + ic(icon) + '<span>' +
    h(label) + '</span></a>';
}

// A folder typed by hand ("recv" or "dl") with a button for the folder picker.
function setFolderField(kind) {
  const value = kind === 'recv' ? S.recvDir : S.downloadDir;
  return '<input type="text" class="mono" data-act="setFolder" data-kind="' + kind + '" aria-label="' +
    h(t(kind === 'recv' ? 'recv.folder' : 'xfer.folderTitle')) + '" value="' + h(value) + '">' +
    btnHtml('secondary sm', 'setFolderPick', '', t('common.change'), ' data-kind="' + kind + '"');
}

export function viewSettings(section) {
  const host = isHost();
  const cur = section || 'general';
  let nav = '<nav class="settings-nav">';
  for (const [id, icon, key, shown] of SET_SECTIONS) {
    if (!shown()) continue;
    nav += '<button type="button" class="set-nav' + (id === cur ? ' active' : '') + '" data-act="setJump" data-id="' + id + '">' +
      ic(icon) + '<span>' + h(t(key)) + '</span></button>';
  }
  nav += '</nav>';
  let o = setCard('role', t('set.role'), '<div class="role-opts" role="radiogroup" aria-label="' + h(t('set.role')) + '">' +
    [['host', 'server', 'set.roleHost'], ['remote', 'home', 'set.roleRemote']].map(([role, icon, key]) => {
      const on = S.role === role;
      return '<button type="button" class="role-opt' + (on ? ' on' : '') + '" role="radio" aria-checked="' + on +
        '" data-act="roleSet" data-role="' + role + '">' + ic(icon) + '<b>' + h(t('role.' + role)) + '</b><span class="muted">' +
        h(t(key)) + '</span></button>';
    }).join('') + '</div><p class="muted">' + h(t('set.roleNote')) + '</p>');
  let seg = '<div class="seg" role="radiogroup" aria-label="' + h(t('set.theme')) + '">';
  for (const [v, key] of [['light', 'set.themeLight'], ['dark', 'set.themeDark'], ['', 'set.themeSystem']]) {
    const on = (S.theme || '') === v;
    seg += '<button type="button" role="radio" class="seg-opt' + (on ? ' on' : '') + '" aria-checked="' + on +
      '" data-act="themeSet" data-theme="' + v + '">' +
      h(t(key)) + '</button>';
  }
  o += setCard('general', t('set.general'),
    setRow(t('set.name'), t('set.nameHint'), '<input type="text" maxlength="64" style="width:240px" data-act="devName" aria-label="' +
      h(t('set.name')) + '" value="' + h(S.deviceName) + '">') +
    setRow(t('set.lang'), t('set.langHint'), langSelect(t('set.lang'))) +
    setRow(t('set.theme'), '', seg + '</div>'));
  if (host) {
    const opts = (Array.isArray(S.maxFileOpts) ? S.maxFileOpts : []).map(v => '<option value="' + h(v) + '"' +
      (Number(v) === Number(S.maxFileMB) ? ' selected' : '') + '>' + h(fmtSize(v * 1048576)) + '</option>').join('');
    o += setCard('security', t('set.security'),
      setRow(t('dev.title'), t('set.devicesN', { n: (S.devices || []).length }), '<a class="btn secondary sm" href="#devices">' +
        h(t('common.manage')) + '</a>') +
      setRow(t('set.maxFile'), t('set.maxFileHint'), '<select data-act="maxFile" aria-label="' + h(t('set.maxFile')) + '">' + opts +
        '</select>') +
      setRow(t('recv.folder'), '', setFolderField('recv')));
  } else {
    o += setCard('files', t('set.files'),
      setRow(t('xfer.folderTitle'), '', setFolderField('dl')) +
      setRow(t('side.homes'), t('set.homesN', { n: (S.hosts || []).length }), '<a class="btn secondary sm" href="#home">' +
        h(t('common.manage')) + '</a>'));
  }
  o += setCard('privacy', t('set.privacy'),
    setRow(t('set.privacyPolicy'), t('set.privacyText'), linkBtn(S.privacyUrl, 'link', t('common.open'))) +
    setRow('Kitebarrow ' + S.version, t('set.android'), linkBtn(S.androidUrl, 'link', t('set.androidBtn'))) +
    setRow(t('set.quit'), t(host ? 'set.quitHintHost' : 'set.quitHint'), btnHtml('danger sm', 'quit', 'power', t('set.quitBtn'))));
  o += updCard() + fwCard();
  const relay = UI.relayDraft !== undefined ? UI.relayDraft : (S.relays || '');
  o += setCard('relay', t('relay.title'), '<p class="muted">' + h(t('relay.hint')) + '</p><div class="set-relay">' +
    '<input type="text" class="mono" spellcheck="false" data-act="relayDraft" aria-label="' + h(t('relay.title')) +
    '" placeholder="/ip4/203.0.113.7/tcp/4001/p2p/12D3KooW…" value="' + h(relay) + '">' +
    btnHtml('primary sm', 'relaySave', '', t('common.save')) + '</div>' +
    (S.relaysEnv ? '<p class="muted">' + h(t('relay.env')) + '</p>' : '') + '<p class="muted">' + h(t('relay.restart')) + '</p>');
  o += setCard('tech', t('tech.title'), techBlock([
    [t('tech.deviceId'), S.peerId],
    [t('tech.addrs'), Array.isArray(S.addrs) && S.addrs.length ? S.addrs.join(' · ') : '–'],
    [t('tech.port'), S.port],
    [t('tech.direct'), directInfo(S.direct)],
    [t('tech.protocols'), PROTOCOLS],
    [t('tech.data'), S.dataDir],
    [t('tech.paired'), (S.devices || []).length + ' (paired_peers.json)'],
    [t('tech.lan'), t(S.advertising ? 'lan.advertOn' : 'lan.advertOff')],
  ]) + eventLog());
  return head(t('nav.settings'), t('set.sub')) + '<div class="settings">' + nav + '<div class="set-cards">' + o + '</div></div>';
}

// The direct connections in one line: upgrades, peer paths and stable addresses.
function directInfo(d) {
  d = d || {};
  const parts = [];
  const ups = t('tech.upgrades') + ' ' + (Number(d.directUpgrades) || 0) + '/' + (Number(d.relayedEpisodes) || 0) +
    (d.successRate ? ' (' + d.successRate + ')' : '');
  if (d.directUpgrades || d.relayedEpisodes || d.successRate) parts.push(ups);
  const paths = Object.entries(d.peerPaths || {}).map(([id, path]) => String(id).slice(-8) + ': ' + path);
  if (paths.length) parts.push(paths.join(' · '));
  if (Array.isArray(d.stableMapped) && d.stableMapped.length) parts.push(t('tech.stable') + ' ' + d.stableMapped.join(' · '));
  return parts.length ? parts.join(' | ') : '–';
}

// The last 80 lines of the event log, newest first, in the program's English.
function eventLog() {
  const lines = (Array.isArray(S.log) ? S.log : []).slice(-80).reverse();
  let o = '<details class="tech event-log"><summary>' + ic('list', 16) + '<span>' + h(t('tech.log')) + '</span></summary>';
  if (!lines.length) return o + '<p class="muted">' + h(t('log.empty')) + '</p></details>';
  o += '<div class="log-lines">';
  for (const l of lines) {
    const color = l.kind === 'error' ? ' style="color:var(--danger)"' : l.kind === 'warn' ? ' style="color:var(--warn)"' : '';
    o += '<div class="log-line"' + color + '><span class="muted mono">' + h(l.time) + '</span> <span class="mono">' + h(l.text) +
      '</span></div>';
  }
  return o + '</div></details>';
}

on.click.setJump = el => {
  const id = el.dataset.id;
  const card = byId('set-' + id);
  if (card) card.scrollIntoView({ behavior: 'smooth' });
  UI.route = UI.lastRoute = 'settings/' + id;
  history.replaceState(history.state, '', '#settings/' + id);
  for (const b of document.querySelectorAll('.settings-nav [data-act="setJump"]')) b.classList.toggle('active', b === el);
};
on.click.roleSet = el => {
  const role = el.dataset.role;
  if (role === S.role) return;
  confirmDlg(role === 'host' ? 'server' : 'home', t('set.roleChangeTitle'), t(role === 'host' ? 'set.roleToHost' : 'set.roleToRemote'),
    t('set.roleChangeYes'), false, async () => {
      if (await setSetting({ role })) location.hash = role === 'host' ? '#share' : '#home';
    });
};
on.click.themeSet = el => setSetting({ theme: el.dataset.theme || '' });
on.click.quit = () => {
  confirmDlg('power', t('set.quit'), t(isHost() ? 'set.quitHintHost' : 'set.quitHint'), t('set.quitBtn'), true, async () => {
    try {
      await api('/api/quit', {});
    } catch (e) {
      // the program may be gone before it answers
    }
    showQuit();
  });
};
on.click.relaySave = async () => {
  const text = (UI.relayDraft !== undefined ? UI.relayDraft : S.relays || '').trim();
  try {
    await api('/api/settings', { relays: text });
    UI.relayDraft = undefined;
    toast(t('relay.saved'));
  } catch (e) {
    fail(e);
  }
  render(true);
};
on.click.setFolderPick = el => post(el.dataset.kind === 'recv' ? '/api/recv/browse' : '/api/downloads/browse', {});
on.change.devName = async el => {
  const name = el.value.trim();
  if (!name || name === S.deviceName) return;
  if (await setSetting({ deviceName: name })) toast(t('common.saved'));
};
on.change.maxFile = el => setSetting({ maxFileMB: Number(el.value) });
on.change.updEvery = el => setSetting({ updateEvery: el.value });
on.change.setFolder = el => {
  const path = el.value.trim();
  if (path) post(el.dataset.kind === 'recv' ? '/api/recv/set' : '/api/downloads/set', { path }, t('folder.saved'));
};
on.input.relayDraft = el => { UI.relayDraft = el.value; };

// ---- Updates --------------------------------------------------------------

function updCard() {
  const u = S.update || {};
  let sel = '<select data-act="updEvery" aria-label="' + h(t('upd.every')) + '">';
  for (const v of ['1h', '6h', '24h', 'off']) {
    sel += '<option value="' + v + '"' + (u.every === v ? ' selected' : '') + '>' + h(t('upd.' + v)) + '</option>';
  }
  sel += '</select>';
  let status;
  if (u.checking) status = t('upd.checking');
  else if (!u.lastCheck) status = t('upd.never');
  else if (!u.lastOK) status = t('upd.unreachable');
  else status = u.available ? t('upd.banner', { v: u.version }) : t('upd.uptodate');
  return setCard('updates', t('upd.title'),
    setRow(t('upd.cur'), '', '<span class="mono">' + h(u.current || S.version) + '</span>') +
    setRow(t('upd.every'), t('upd.everyHint'), sel) +
    '<div class="set-row">' + btnHtml('secondary sm', 'updCheck', 'refresh', t('upd.check'), u.checking ? ' disabled' : '') +
    '<span class="upd-status">' + h(status) + '</span></div>' +
    (u.lastCheck ? '<p class="muted">' + h(t('upd.last', { time: fmtTime(u.lastCheck) })) + '</p>' : ''));
}

export function viewUpdateBanner() {
  const u = S.update || {};
  if (!u.available || UI.updHide === u.version) return '';
  if (u.busy) {
    return '<div class="card upd-banner" role="status">' + ic('refresh') + '<b>' + h(t('upd.busy', { p: Number(u.pct) || 0 })) +
      '</b> <span class="muted">' + h(t('upd.restart')) + '</span></div>';
  }
  let o = '<div class="card upd-banner">' + ic('refresh') + '<div class="upd-text"><b>' + h(t('upd.banner', { v: u.version })) + '</b>';
  if (u.manual) {
    o += '<div class="muted">' + h(t('upd.manual')) + '</div>';
  } else if (u.notes) {
    const notes = String(u.notes);
    const open = UI.updMore === u.version;
    o += '<div class="muted upd-notes" style="' + (open ? 'max-height:40vh;overflow-y:auto' :
      'display:-webkit-box;-webkit-box-orient:vertical;-webkit-line-clamp:3;overflow:hidden') + '">' + h(notes) + '</div>';
    if (notes.length > 180 || notes.split('\n').length > 3) o += btnHtml('ghost sm', 'updMore', '', t(open ? 'upd.less' : 'upd.more'));
  }
  if (u.err) o += '<div class="danger-text">' + h(t('upd.failed')) + '</div>';
  o += '</div><div class="upd-actions">' + (u.manual
    ? '<a class="btn primary" href="' + h(UPDATE_PAGE) + '" target="_blank" rel="noopener">' + h(t('upd.download')) + '</a>'
    : btnHtml('primary', 'updApply', 'download', t('upd.now'))) + btnHtml('ghost', 'updHide', '', t('upd.later')) + '</div></div>';
  return o;
}

on.click.updApply = () => post('/api/update/apply');
on.click.updCheck = () => post('/api/update/check');
on.click.updHide = () => {
  UI.updHide = (S.update || {}).version || '';
  render(true);
};
on.click.updMore = () => {
  const v = (S.update || {}).version || '';
  UI.updMore = UI.updMore === v ? '' : v;
  render(true);
};

// ---- Firewall -------------------------------------------------------------

function fwBusyNow() { return !!((S.firewall && S.firewall.busy) || UI.fwBusy); }

// The outcome of the last firewall change; the card shows a declined one muted.
function fwNote(fw, onPage) {
  if (fwBusyNow()) return '<p class="fw-note wait">' + h(t('fw.waiting')) + '</p>';
  if (fw.declined) {
    return onPage
      ? '<p class="fw-note box">' + h(t('fw.declined')) + '</p>'
      : '<p class="fw-note muted">' + h(t('fw.declined')) + '</p>';
  }
  if (fw.error) return '<div class="fw-note bad">' + errHtml({ code: 'fw.failed', detail: fw.error }) + '</div>';
  return '';
}

export function viewFirewall() {
  const fw = S.firewall || {};
  const busy = fwBusyNow() ? ' disabled' : '';
  const path = fw.status === 'wrongpath';
  const intro = path ? t('fw.pathIntro', { old: fw.ruleExe }) : t(fw.status === 'blocked' ? 'fw.blockedIntro' : 'fw.intro');
  const option = (mode, icon, title, text, rec) => '<button type="button" class="fw-opt card' + (rec ? ' rec' : '') +
    '" data-act="fwApply" data-mode="' + mode + '"' + busy + '>' + ic(icon, 24) + '<span><b>' + h(t(title)) + '</b><span class="muted">' +
    h(t(text)) + '</span></span></button>';
  return '<div class="fw-page"><div class="fw-brand"><img src="logo.svg" alt=""' +
    ' width="40" height="40"><span>Kitebarrow</span></div><h1>' + h(t(path ? 'fw.pathTitle' : 'fw.title')) + '</h1><p>' + h(intro) +
    '</p><div class="fw-opts">' + option('private', 'home', 'fw.privTitle', 'fw.privText', true) +
    option('public', 'globe', 'fw.pubTitle', 'fw.pubText', false) + '</div>' + fwNote(fw, true) + '<p class="muted">' +
    h(t('fw.scope', { exe: fw.exe || 'kitebarrow' })) + '</p>' + btnHtml('ghost', 'fwSkip', '', t('fw.skip'), busy) + '</div>';
}

function fwCard() {
  const fw = S.firewall || {};
  const st = fw.status || 'checking';
  const busy = fwBusyNow() ? ' disabled' : '';
  let label = t('fw.st.' + st);
  if (st === 'ok' && fw.mode) label += ' – ' + t('fw.mode.' + fw.mode);
  const tone = st === 'ok' ? 'ok' : st === 'checking' || st === 'na' ? '' : 'warn';
  let btns = '';
  if (st === 'wrongpath') btns += btnHtml('primary sm', 'fwApply', '', t('fw.fix'), ' data-mode="' + h(fw.lastMode || 'private') + '"' + busy);
  btns += btnHtml('secondary sm', 'fwApply', '', t('fw.set.private'), ' data-mode="private"' + busy);
  btns += btnHtml('secondary sm', 'fwApply', '', t('fw.set.public'), ' data-mode="public"' + busy);
  if (st === 'ok' || st === 'wrongpath' || st === 'blocked') {
    btns += btnHtml('secondary sm', 'fwApply', '', t('fw.set.remove'), ' data-mode="remove"' + busy);
  }
  btns += btnHtml('ghost sm', 'fwCheck', '', t('fw.set.recheck'), busy);
  return setCard('firewall', t('fw.set.title'),
    '<div class="set-row"><span>' + h(t('fw.set.status')) + ':</span> ' + badge(label, tone, st === 'ok' ? 'check' : '') + '</div>' +
    '<div class="mono muted">' + h(fw.exe) + (st === 'wrongpath' ? '<br>' + h('⚠ ' + fw.ruleExe) : '') + '</div>' +
    '<div class="toolbar">' + btns + '</div>' + fwNote(fw, false) + '<p class="muted">' + h(t('fw.set.help')) + '</p>');
}

on.click.fwApply = async el => {
  UI.fwBusy = true;
  if (S.firewall) Object.assign(S.firewall, { declined: false, error: '' });
  render(true);
  try {
    await api('/api/firewall/apply', { mode: el.dataset.mode });
    const fw = S.firewall || {};
    if (fw.status === 'ok' && !fw.declined && !fw.error) toast(t('fw.done'));
  } catch (e) {
    fail(e);
  }
  UI.fwBusy = false;
  render(true);
};
on.click.fwSkip = () => {
  UI.fwSkip = true;
  render(true);
  api('/api/firewall/skip', {}).catch(() => {});
};
on.click.fwCheck = () => post('/api/firewall/check');

// ---- Messages -------------------------------------------------------------

function msgThreads() { return Array.isArray(S.messages) ? S.messages.filter(x => x && x.peer) : []; }

// Today's messages by their time, older ones with their date; `today` is a Date of now.
function fmtMsgTime(ms, today) {
  const d = new Date(Number(ms) || 0);
  const p2 = n => String(n).padStart(2, '0');
  const time = p2(d.getHours()) + ':' + p2(d.getMinutes());
  if (sameDay(d, today)) return time;
  return p2(d.getDate()) + '.' + p2(d.getMonth() + 1) + '.' + d.getFullYear() + ' ' + time;
}

// The parts of the messages screen that change with new messages, as last built and as
// last written: while the reply field has the focus the screen is not rewritten, and
// these parts are written around the form instead (msgAfterMain).
let msgBuilt = null;
let msgShown = null;

// How many threads from the top of the list and bubbles from the end of the chat are laid
// out with the screen; the others (class "msg-lazy") wait until they are scrolled near, so a
// long list or thread opens at the cost of a short one.
const MSG_LAID_OUT = 20;

function msgListHtml(threads) {
  let list = '';
  if (!threads.length) list += '<div class="muted msg-none">' + ic('message') + '<span>' + h(t('msg.none')) + '</span></div>';
  threads.forEach((thread, i) => {
    const msgs = Array.isArray(thread.msgs) ? thread.msgs : [];
    const last = msgs[msgs.length - 1];
    const preview = last ? (last.dir === 'out' ? t('msg.you') + ': ' : '') + (last.text || '') : '';
    const on = thread.peer === UI.msgPeer;
    list += '<button type="button" class="msg-thread' + (on ? ' on' : '') + (i >= MSG_LAID_OUT ? ' msg-lazy' : '') +
      '" data-act="msgOpen" data-peer="' + h(thread.peer) + '"' +
      (on ? ' aria-current="true"' : '') + '>' + ic('phone') + '<span class="msg-thread-text"><b><bdi>' + h(thread.name) +
      '</bdi></b><span class="muted msg-preview">' + h(preview) + '</span></span>' +
      (thread.unread > 0 ? badge(fmtNum(thread.unread), 'brand') : '') + '</button>';
  });
  return list;
}

function msgBubblesHtml(open) {
  const msgs = Array.isArray(open.msgs) ? open.msgs : [];
  const today = new Date();
  let o = '';
  msgs.forEach((m, i) => {
    const out = m.dir === 'out';
    o += '<div class="msg-bubble ' + (out ? 'out' : 'in') + (i < msgs.length - MSG_LAID_OUT ? ' msg-lazy' : '') +
      '"><div class="msg-text">' + h(m.text) + '</div><small class="msg-time">' + h(fmtMsgTime(m.time, today)) +
      (out && m.state === 'failed' ? ' · ' + h(t('msg.failed')) : '') + '</small></div>';
  });
  return o;
}

export function viewMessages() {
  const threads = msgThreads();
  if (!threads.some(x => x.peer === UI.msgPeer)) UI.msgPeer = threads.length ? threads[0].peer : '';
  const open = threads.find(x => x.peer === UI.msgPeer);
  msgBuilt = { peer: open ? open.peer : '', list: msgListHtml(threads), bubbles: open ? msgBubblesHtml(open) : '' };
  const list = '<div class="msg-threads">' + msgBuilt.list + '</div>';
  let chat;
  if (!open) {
    chat = '<div class="card muted">' + h(t('msg.pickThread')) + '</div>';
  } else {
    chat = '<div class="card msg-chat"><h2 class="card-title"><bdi>' + h(open.name) + '</bdi></h2>' +
      '<div class="msg-scroll">' +
      msgBuilt.bubbles + '</div><form class="msg-form" data-form="msgReply" data-peer="' + h(open.peer) + '"><input type="text" name="text"' +
      ' maxlength="4000" data-act="msgDraft" aria-label="' + h(t('msg.replyPlaceholder')) + '" placeholder="' +
      h(t('msg.replyPlaceholder')) + '" value="' + h(UI.msgDraft) + '"><button class="btn primary" type="submit">' + ic('arrow-up') +
      '<span>' + h(t('msg.send')) + '</span></button></form></div>';
  }
  return head(t('nav.messages'), t('msg.sub')) + '<div class="msg-grid" style="display:grid;grid-template-columns:' +
    'minmax(220px,300px) minmax(0,1fr);gap:16px">' + list + chat + '</div>';
}

// After a render of the main region: remembers what it shows, or, when the write was
// skipped for the focused reply field, brings the thread list and the bubbles up to date
// without touching the form. A chat scrolled to its end stays at its end.
export function msgAfterMain(wrote, route) {
  if (route !== 'messages' || !msgBuilt) {
    msgShown = null;
    return;
  }
  if (wrote) {
    msgShown = msgBuilt;
    return;
  }
  const form = document.querySelector('#main .msg-form');
  if (!msgShown || !form || !form.contains(document.activeElement) || form.dataset.peer !== msgBuilt.peer) return;
  const list = document.querySelector('#main .msg-threads');
  if (list && msgBuilt.list !== msgShown.list) list.innerHTML = msgBuilt.list;
  const box = document.querySelector('#main .msg-scroll');
  if (box && msgBuilt.bubbles !== msgShown.bubbles) {
    const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    box.innerHTML = msgBuilt.bubbles;
    if (atEnd) msgScrollEnd();
  }
  msgShown = msgBuilt;
}

function msgScrollEnd() {
  const box = document.querySelector('.msg-scroll');
  if (box) box.scrollTop = box.scrollHeight;
}

on.click.msgOpen = el => {
  const peer = el.dataset.peer || '';
  if (UI.msgPeer !== peer) UI.msgDraft = '';
  UI.msgPeer = peer;
  api('/api/messages/read', { peer }).then(() => render(false), () => {});
  render(true);
  setTimeout(msgScrollEnd, 30);
};
on.input.msgDraft = el => { UI.msgDraft = el.value; };
on.submit.msgReply = async form => {
  const field = form.querySelector('input[name="text"]');
  const btn = form.querySelector('button[type="submit"]');
  const text = field ? field.value.trim() : '';
  if (!text || !btn || btn.disabled) return;
  btn.disabled = true;
  try {
    const r = await api('/api/messages/reply', { peer: form.dataset.peer, text });
    if (r.state && typeof r.state === 'object') setState(r.state);
    UI.msgDraft = '';
    field.value = '';
  } catch (e) {
    fail(e);
  }
  btn.disabled = false;
  render(true);
};

