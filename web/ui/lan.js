// The home's local network page, device shares, opening devices and the live view.
import { badge, devIcon, fmtNum, h, ic, t, techBlock } from './display.js';
import { handlers } from './actions.js';
import { S, UI, api, byId, errText, head, render } from './core.js';
import { fail, modalShell, openModal, toast } from './dialogs.js';
import { applyGrants, btn, devTabs, grantsOf, isDeviceShare, nameField, parsePorts, sectionHead,
  stateList, whoRows } from './home.js';

// The handlers of these screens by kind and name; the entry installs them.
const on = handlers();
export { on as actions };

// Ports a found device may be shared on; 554 only for cameras.
const LAN_SHARE_PORTS = [80, 443, 8080, 8081, 8443, 8123, 5000, 51443];
// Where a device's web page most likely is: [port, TLS], in this order.
const WEB_GUESS = [[80, false], [8123, false], [443, true], [8080, false], [8081, false], [8443, true], [5000, false]];
const CTL_DRIVERS = ['', 'mhi', 'shelly', 'tasmota', 'hue', 'ha', 'camera'];
const LAN_ICONS = Object.freeze(Object.assign(Object.create(null), {
  camera: 'camera', tv: 'tv', nas: 'server', server: 'server', printer: 'printer', router: 'wifi',
  fernhold: 'home', phone: 'phone', tablet: 'phone', computer: 'laptop', speaker: 'radar', iot: 'radar',
}));
const LAN_METHODS = 'mDNS (26 services incl. _fernhold._udp) · SSDP M-SEARCH ×2 · ONVIF WS-Discovery ×2 · ' +
  'UDP knock + TCP /24 probe (all 254 hosts, 31 ports, ≤4 per host) · HTTP fingerprints (Shelly, Tasmota, Hue, ' +
  'MHI WF-RAC, Samsung/LG/Philips TV, Google Cast) · ARP + OUI vendor · PTR / NetBIOS / LLMNR / HTTP title / ' +
  'TLS CN · Tuya UDP 6666/6667/7000';
const IPV4_LIKE = /^\d+\.\d+\.\d+\.\d+$/;

export function lanIcon(kind) {
  return LAN_ICONS[kind] || 'radar';
}

function kindText(kind) {
  return t('lan.kind.' + (kind || 'other'));
}

// A heat pump is named after its brand when the brand says what it is.
function lanNice(d) {
  if (d.kind === 'heatpump' && typeof d.brand === 'string' && d.brand.endsWith('heat pump')) {
    return Object.assign({}, d, { name: d.brand + ' ' + t('lan.kind.heatpump') });
  }
  return d;
}

export async function scanLan() {
  if (UI.lanBusy) return;
  UI.lanBusy = true;
  UI.lanErr = '';
  render(true);
  try {
    const r = await api('/api/lan/scan', {});
    const found = Array.isArray(r.devices) ? r.devices : [];
    UI.lan = found.filter(d => d && typeof d === 'object').map(lanNice);
  } catch (e) {
    UI.lanErr = e && typeof e.code === 'string' && e.code ? e.code : 'err.unknown';
  }
  UI.lanBusy = false;
  render(true);
}

on.click.lanScan = () => scanLan();

function lanScanBtn(cls) {
  if (UI.lanBusy) {
    return '<button class="btn ' + cls + '" type="button" data-act="lanScan" disabled>' +
      ic('refresh', 18, null, 'spin') + '<span>' + h(t('lan.searching')) + '</span></button>';
  }
  return btn(cls, 'lanScan', t(UI.lan ? 'lan.again' : 'lan.find'), 'search');
}

// "8443s" for a web page on 8443 with TLS, "0" for a probed device without a
// page, "?" when nothing is known.
function lanWeb(d) {
  const port = Number(d.web_port) || 0;
  if (port > 0) return String(port) + (d.web_tls ? 's' : '');
  const via = Array.isArray(d.via) ? d.via.join(' ') : String(d.via == null ? '' : d.via);
  return via.includes('probe') ? '0' : '?';
}

// Maker, vendor and model without repeats: a part inside a kept one is dropped,
// a part holding a kept one replaces it; the brand itself is left out.
function makerText(d) {
  const kept = [];
  for (const raw of [d.maker, d.vendor, d.model]) {
    const part = String(raw == null ? '' : raw).trim();
    if (!part) continue;
    const low = part.toLowerCase();
    if (kept.some(k => k.toLowerCase().includes(low))) continue;
    const i = kept.findIndex(k => low.includes(k.toLowerCase()));
    if (i >= 0) kept[i] = part;
    else kept.push(part);
  }
  const brand = String(d.brand == null ? '' : d.brand).toLowerCase();
  return kept.filter(k => k.toLowerCase() !== brand).join(' · ');
}

function lanSub(d) {
  const first = d.role === 'self' ? t('lan.role.self') : d.role === 'router' ? t('lan.role.router')
    : d.brand ? d.brand : kindText(d.kind);
  return [first, d.brand ? kindText(d.kind) : '', makerText(d) || d.maker, d.ip, d.mac]
    .filter(x => x != null && x !== '').join(' · ');
}

function deviceShareAt(ip) {
  return stateList('shares').find(s => s && isDeviceShare(s) && s.addr === ip);
}

// What a found device's row offers: the buttons of its share, a share button, or nothing.
function lanDevAction(d) {
  const share = deviceShareAt(d.ip);
  if (share) return lanAddedActs(share);
  if (!d.shareable) return '<span class="muted">' + h(t('lan.notShareable')) + '</span>';
  return btn('tonal small', 'addDev', t('lan.addShare'), 'plus', {
    ip: d.ip, name: d.name, kind: d.kind, brand: d.brand,
    ports: (Array.isArray(d.ports) ? d.ports : []).join(','), web: lanWeb(d),
  });
}

function lanAddedActs(s) {
  const ask = !Object.keys(grantsOf(s)).length && stateList('devices').length > 0;
  return (ask ? btn('tonal small', 'grantAll', t('share.grantAll'), 'check', { id: s.id })
    : badge(t('lan.added'), 'ok', 'check')) + ownDevActs(s) +
    btn('ghost small', 'shareRemove', t('lan.unshare'), 'trash', { id: s.id });
}

function lanRow(icon, name, sub, action) {
  return '<div class="dev-row lan-row">' + ic(icon, 22) + '<span class="dev-info"><b><bdi>' + h(name) +
    '</bdi></b><span class="muted">' + h(sub) + '</span></span><span class="lan-acts">' + action + '</span></div>';
}

function lanFernholds(list) {
  let o = sectionHead(t('lan.fernholds'), badge(fmtNum(list.length), 'brand'));
  if (!list.length) return o + '<div class="card empty"><p class="muted">' + h(t('lan.noFernholds')) + '</p></div>';
  o += '<div class="card dev-list">';
  for (const d of list) {
    const sub = ['Kitebarrow', t(d.paired ? 'lan.paired' : 'lan.notPaired'), d.ip].filter(Boolean).join(' · ');
    o += lanRow(devIcon(d.name), d.name, sub, d.paired ? badge(t('lan.paired'), 'ok', 'check')
      : btn('tonal small', 'pairStart', t('lan.invite'), 'qr'));
  }
  return o + '</div>';
}

function lanOthers(list) {
  let o = sectionHead(t('lan.others'), '<span class="muted">' + h(t('lan.othersSub', { n: list.length })) + '</span>');
  if (!list.length) return o + '<div class="card empty"><p class="muted">' + h(t('lan.noOthers')) + '</p></div>';
  o += '<div class="card dev-list">';
  for (const d of list) o += lanRow(lanIcon(d.kind), d.name, lanSub(d), lanDevAction(d));
  return o + '</div>';
}

function lanManual() {
  const m = UI.lanManual;
  return sectionHead(t('lan.manualTitle')) + '<form class="card lan-manual" data-form="manualCam">' +
    '<div class="path-row"><div class="input-icon">' + ic('globe', 18) + '<input class="input mono" name="ip" ' +
    'type="text" spellcheck="false" autocomplete="off" data-act="lanManIp" placeholder="' + h(t('lan.manualPh')) +
    '" value="' + h(m.ip) + '"></div><input class="input lan-man-name" name="name" type="text" data-act="lanManName" ' +
    'placeholder="' + h(t('lan.manualName')) + '" value="' + h(m.name) + '"><button class="btn secondary" type="submit">' +
    ic('plus', 18) + '<span>' + h(t('lan.manualAdd')) + '</span></button></div><p class="muted">' +
    h(t('lan.manualHint')) + '</p></form>';
}

export function viewLan() {
  if (!UI.lanTried && UI.lan === null && !UI.lanBusy && location.search.includes('autoscan')) {
    UI.lanTried = true;
    setTimeout(scanLan, 0);
  }
  let o = '<div class="intro-row"><p class="muted">' + h(t('lan.intro')) + '</p>' + lanScanBtn('primary') + '</div>';
  if (UI.lanErr) o += '<div class="banner warn" role="alert">' + ic('info', 18) + '<span>' + h(errText({ code: UI.lanErr })) + '</span></div>';
  if (UI.lan) {
    o += lanFernholds(UI.lan.filter(d => d.kind === 'fernhold')) + lanOthers(UI.lan.filter(d => d.kind !== 'fernhold'));
  } else if (!UI.lanBusy) {
    o += '<div class="card empty"><span class="lan-icon pulse">' + ic('radar', 28) + '</span><p class="muted">' +
      h(t('lan.notYet')) + '</p></div>';
  }
  return head(t('nav.devices'), t('lan.sub')) + devTabs('lan') + '<div class="lan-page">' + o + lanManual() + techBlock([
    [t('lan.techMethods'), LAN_METHODS],
    [t('lan.techWhen'), t('lan.techWhenV')],
    [t('lan.techAdvert'), t(S.advertising ? 'lan.advertOn' : 'lan.advertOff')],
  ]) + '</div>';
}

on.input.lanManIp = el => { UI.lanManual.ip = el.value; };
on.input.lanManName = el => { UI.lanManual.name = el.value; };

// The onboarding's device step: the scan button and the shareable devices found.
export function viewOnbScan() {
  let o = '<div class="intro-row">' + lanScanBtn('tonal') + '<p class="muted">' + h(t('onb.scanHint')) + '</p></div>';
  if (UI.lan) {
    const list = UI.lan.filter(d => d.shareable && d.kind !== 'fernhold');
    if (!list.length) return o + '<p class="muted">' + h(t('lan.noneOnb')) + '</p>';
    o += '<div class="card dev-list onb-found">';
    for (const d of list) {
      o += lanRow(lanIcon(d.kind), d.name, [d.brand || kindText(d.kind), d.ip].filter(Boolean).join(' · '), lanDevAction(d));
    }
    return o + '</div>';
  }
  if (!UI.lanBusy) o += '<p class="muted">' + h(t(UI.lanErr ? 'lan.scanFailed' : 'lan.notScanned')) + '</p>';
  return o;
}

export function onbScanStart() {
  if (!UI.lan && !UI.lanBusy) scanLan();
}

// ---- The add-device dialog and the device fields ---------------------------

function guessWeb(brand, ports) {
  if (String(brand == null ? '' : brand).toLowerCase().includes('home assistant') &&
      (!ports.length || ports.includes(8123))) {
    return { web: 8123, tls: false };
  }
  for (const [port, tls] of WEB_GUESS) if (ports.includes(port)) return { web: port, tls };
  return { web: ports.length ? 0 : 80, tls: false };
}

function ctlGuess(brand, ports, subtype) {
  const b = String(brand == null ? '' : brand).toLowerCase();
  let ctl = '';
  if (b.includes('mhi') || ports.includes(51443)) ctl = 'mhi';
  else if (b.includes('shelly')) ctl = 'shelly';
  else if (b.includes('tasmota')) ctl = 'tasmota';
  else if (b.includes('hue')) ctl = 'hue';
  else if (b.includes('sonoff') || b.includes('ewelink')) ctl = '';
  else if (b.includes('home assistant')) ctl = 'ha';
  return !ctl && subtype === 'camera' ? 'camera' : ctl;
}

// The add-device record from what is known of a device: its address, name,
// kind, brand, the found ports ("80,8123") and the web value of lanWeb.
function devModal(ip, name, kind, brand, portsText, webValue) {
  const found = String(portsText == null ? '' : portsText).split(',').map(p => Number(p.trim()))
    .filter(n => Number.isInteger(n) && n > 0);
  let web;
  let tls;
  const wv = String(webValue == null ? '' : webValue);
  if (wv !== '' && wv !== '?') {
    web = parseInt(wv, 10) || 0;
    tls = wv.endsWith('s');
  } else {
    ({ web, tls } = guessWeb(brand, found));
  }
  const subtype = kind === 'camera' ? 'camera' : web ? 'web' : 'other';
  const allowed = found.filter(p => LAN_SHARE_PORTS.includes(p) || (p === 554 && kind === 'camera'));
  if (web && !allowed.includes(web)) allowed.unshift(web);
  const grants = {};
  for (const d of stateList('devices')) if (d) grants[d.id] = 'r';
  return {
    type: 'addDev', ctl: ctlGuess(brand, found, subtype), ip: String(ip == null ? '' : ip), fixedIp: !!ip,
    name: String(name == null ? '' : name), subtype, web, tls, ports: allowed.join(', '), found: found.join(', '),
    snap: '', rtsp: '', grants, busy: false,
  };
}

on.click.addDev = el => {
  const d = el.dataset;
  const name = d.name && !IPV4_LIKE.test(d.name) ? d.name : d.brand || kindText(d.kind);
  openModal(devModal(d.ip, name, d.kind, d.brand, d.ports, d.web));
};

on.submit.manualCam = () => {
  const ip = UI.lanManual.ip.trim();
  if (!ip) return;
  const m = devModal('', UI.lanManual.name.trim() || ip, 'other', '', '', '');
  m.ip = ip;
  m.subtype = 'web';
  openModal(m);
};

function devTextField(label, act, value, placeholder, hint) {
  return '<label class="label">' + h(t(label)) + '</label><input class="input mono" type="text" spellcheck="false" ' +
    'autocomplete="off" data-act="' + act + '" placeholder="' + h(placeholder) + '" value="' + h(value) + '">' +
    (hint ? '<p class="muted hint">' + h(hint) + '</p>' : '');
}

const DEV_TYPES = [['web', 'radar'], ['camera', 'camera'], ['other', 'code']];

// The fields of a device share, for the add-device and the edit-share dialogs.
export function devFields(m, fixed) {
  let o = '<div class="label">' + h(t('share.deviceAddr')) + '</div>';
  if (fixed || m.fixedIp) {
    o += '<div class="dev-addr">' + ic('globe', 18) + '<span class="mono">' + h(m.ip) + '</span></div>';
  } else {
    o += '<input class="input mono" type="text" spellcheck="false" autocomplete="off" data-act="mIp" ' +
      'placeholder="192.168.1.60" value="' + h(m.ip) + '">';
  }
  o += '<div class="label">' + h(t('dev.type')) + '</div><div class="dev-types" role="radiogroup">';
  for (const [type, icon] of DEV_TYPES) {
    const on = m.subtype === type;
    o += '<button type="button" role="radio" class="dev-type' + (on ? ' on' : '') + '" aria-checked="' + on +
      '" data-act="mType" data-type="' + type + '">' + ic(icon, 20) + '<b>' + h(t('dev.type.' + type)) +
      '</b><span class="muted">' + h(t('dev.type.' + type + 'Hint')) + '</span></button>';
  }
  o += '</div><label class="label">' + h(t('dev.webPort')) + '</label><div class="dev-web"><input class="input" ' +
    'type="text" inputmode="numeric" data-act="mWeb" placeholder="' + h(t('dev.webNone')) + '" value="' +
    (Number(m.web) ? h(m.web) : '') + '"><label class="check"><input type="checkbox" data-act="mTls"' +
    (m.tls ? ' checked' : '') + '><span>' + h(t('dev.https')) + '</span></label></div>';
  o += devTextField('dev.ports', 'mPorts', m.ports, '80, 554',
    t('dev.portsHint') + (m.found ? ' ' + t('dev.found', { list: m.found }) : ''));
  if (m.subtype === 'camera') {
    o += devTextField('dev.snap', 'mSnap', m.snap, '/snapshot.jpg', t('dev.snapHint')) +
      devTextField('dev.rtsp', 'mRtsp', m.rtsp, '/stream1', t('dev.rtspHint'));
  }
  const drivers = CTL_DRIVERS.includes(m.ctl || '') ? CTL_DRIVERS : CTL_DRIVERS.concat([m.ctl]);
  o += '<label class="label">' + h(t('ctl.driver')) + '</label><select class="input" data-act="mCtl">';
  for (const v of drivers) {
    o += '<option value="' + h(v) + '"' + ((m.ctl || '') === v ? ' selected' : '') + '>' +
      h(t(v ? 'ctl.drv.' + v : 'ctl.drv.none')) + '</option>';
  }
  return o + '</select><p class="muted hint">' + h(t('ctl.driverHint')) + '</p><div class="banner ok">' +
    ic('shield', 18) + '<span>' + h(t('dev.secure')) + '</span></div>';
}

function devRecord() {
  const m = UI.modal;
  return m && (m.type === 'addDev' || m.type === 'editShare') ? m : null;
}

on.click.mType = el => {
  const m = devRecord();
  if (!m) return;
  m.subtype = el.dataset.type;
  if (m.subtype === 'other') m.web = 0;
  else if (!Number(m.web)) m.web = 80;
  render(true);
};
on.input.mIp = el => { const m = devRecord(); if (m) m.ip = el.value; };
on.input.mWeb = el => {
  const m = devRecord();
  const digits = el.value.replace(/\D/g, '');
  if (digits !== el.value) el.value = digits;
  if (m) m.web = Number(digits) || 0;
};
on.input.mPorts = el => { const m = devRecord(); if (m) m.ports = el.value; };
on.input.mSnap = el => { const m = devRecord(); if (m) m.snap = el.value; };
on.input.mRtsp = el => { const m = devRecord(); if (m) m.rtsp = el.value; };
on.change.mTls = el => { const m = devRecord(); if (m) m.tls = el.checked; };
on.change.mCtl = el => { const m = devRecord(); if (m) m.ctl = el.value; };

on.dialog.addDev = m => {
  const cam = m.subtype === 'camera';
  const body = '<p class="muted">' + h(t(cam ? 'cam.text' : 'dev.addText')) + '</p>' + nameField(m.name) +
    devFields(m) + whoRows(m.grants, 'mPerm');
  return modalShell(640, cam ? 'camera' : 'radar', t(cam ? 'cam.title' : 'dev.addTitle'), body,
    btn('secondary', 'closeModal', t('common.cancel')) +
    btn('primary', 'devCreate', t('dev.save'), 'plus', null, m.busy ? ' disabled' : ''));
};

// The new share's id stays in the dialog, so saving again after a failed grant
// only sets the grants still missing and never adds the device twice.
on.click.devCreate = async () => {
  const m = UI.modal;
  if (!m || m.type !== 'addDev' || m.busy) return;
  const web = Number.isInteger(Number(m.web)) ? Number(m.web) : 0;
  const ports = parsePorts(m.ports);
  if (web && !ports.includes(web)) ports.unshift(web);
  m.busy = true;
  render(true);
  try {
    if (!m.added) {
      const r = await api('/api/shares/device', { name: m.name.trim(), ip: m.ip.trim(), subtype: m.subtype, web,
        tls: !!m.tls, ports, snap: m.snap, rtsp: m.rtsp, ctl: m.ctl });
      if (!r.added) throw { code: 'err.unknown' };
      m.added = r.added;
      m.granted = {};
    }
    await applyGrants(m, m.added, m.granted);
  } catch (e) {
    m.busy = false;
    fail(e);
    render(true);
    return;
  }
  m.busy = false;
  if (UI.modal === m) UI.modal = null;
  toast(t('share.added'));
  render(true);
};

// ---- Opening devices ---------------------------------------------------------

// The address of a device of this home in its own network.
export function ownUrl(s) {
  const addr = String(s.addr == null ? '' : s.addr);
  const host = addr.includes(':') ? '[' + addr + ']' : addr;
  const tls = !!s.tls;
  const port = Number(s.web) || 0;
  const bare = (tls && port === 443) || (!tls && port === 80);
  return (tls ? 'https://' : 'http://') + host + (bare ? '' : ':' + port) + '/';
}

export function ownDevActs(s) {
  let o = '';
  if (s.subtype === 'camera' && s.snap) {
    o += btn('ghost small', 'devLive', t('dev.live'), 'eye', { h: '', s: s.id, name: s.name });
  }
  if (Number(s.web) > 0) {
    o += '<a class="btn ghost small" href="' + h(ownUrl(s)) + '" target="_blank" rel="noopener" title="' +
      h(t('dev.direct')) + '">' + ic('ext', 18) + '<span>' + h(t('dev.open')) + '</span></a>';
  }
  return o;
}

// The buttons of a device shared by home `x`, opened through that home.
export function devActs(x, sh) {
  const data = { h: x.id, s: sh.id, name: sh.name };
  const live = sh.subtype === 'camera' && !!sh.snap;
  let o = live ? btn('tonal small', 'devLive', t('dev.live'), 'eye', data) : '';
  if (Number(sh.web) > 0) {
    o += live ? btn('secondary small', 'devOpen', t('dev.openPage'), 'ext', data)
      : btn('tonal small', 'devOpen', t('dev.open'), 'ext', data);
  }
  if (Array.isArray(sh.ports) && sh.ports.map(Number).includes(554)) {
    o += btn('ghost small', 'devRtsp', t('dev.rtspOpen'), 'film', data);
  }
  return o;
}

on.click.devOpen = async el => {
  toast(t('dev.opening'));
  try {
    await api('/api/dev/open', { h: el.dataset.h || '', s: el.dataset.s || '', mode: 'web', open: true });
  } catch (e) {
    fail(e);
    return;
  }
  toast(t('dev.opened'));
};

on.click.devRtsp = async el => {
  let r;
  try {
    r = await api('/api/dev/open', { h: el.dataset.h || '', s: el.dataset.s || '', mode: 'rtsp' });
  } catch (e) {
    fail(e);
    return;
  }
  openModal({ type: 'rtsp', url: String(r.url == null ? '' : r.url) });
};

on.dialog.rtsp = m => modalShell(560, 'film', t('dev.rtspTitle'), '<p class="muted">' + h(t('dev.rtspText')) +
  '</p><div class="path-row"><input class="input mono" id="rtspUrl" type="text" readonly value="' + h(m.url) + '">' +
  btn('secondary', 'rtspCopy', t('dev.copy')) + '</div>', btn('primary', 'closeModal', t('common.close')));

on.click.rtspCopy = async () => {
  const field = byId('rtspUrl');
  if (!field) return;
  field.select();
  try {
    await navigator.clipboard.writeText(field.value);
  } catch {
    document.execCommand('copy');
  }
  toast(t('dev.copied'));
};

// The live view lives outside the render regions, so polls never restart its picture.
let liveView = null;

export function liveOpen() { return liveView !== null; }

export function liveClose() {
  const v = liveView;
  if (!v) return;
  liveView = null;
  clearInterval(v.timer);
  v.img.onload = null;
  v.img.onerror = null;
  v.img.removeAttribute('src');
  v.root.remove();
}

async function openLive(hid, sid, name) {
  liveClose();
  const root = document.createElement('div');
  root.className = 'scrim live';
  root.dataset.act = 'liveScrim';
  root.innerHTML = '<div class="dlg live-dlg" role="dialog" aria-modal="true"><div class="dlg-head"><span class="dlg-icon">' +
    ic('camera') + '</span><h2 class="dlg-title">' + h(t('dev.liveTitle', { name })) + '</h2><button class="icon-btn" ' +
    'type="button" data-act="liveClose" title="' + h(t('common.close')) + '" aria-label="' + h(t('common.close')) + '">' +
    ic('x') + '</button></div><div class="live-box"><span class="live-msg">' + h(t('dev.opening')) + '</span>' +
    '<img class="live-img" alt="" hidden></div><div class="dlg-foot"><span class="live-note muted"></span>' +
    '<span class="spacer"></span>' + btn('secondary', 'devOpen', t('dev.openPage'), 'ext', { h: hid, s: sid }) +
    btn('primary', 'liveClose', t('common.close')) + '</div></div>';
  document.body.appendChild(root);
  const v = { root, img: root.querySelector('.live-img'), msg: root.querySelector('.live-msg'), timer: 0,
    pending: false, shown: false };
  liveView = v;
  let r;
  try {
    r = await api('/api/dev/open', { h: hid, s: sid, mode: 'snap' });
  } catch (e) {
    if (liveView === v) v.msg.textContent = errText(e);
    return;
  }
  if (liveView !== v) return;
  if (r.kind === 'auth') v.msg.textContent = t('dev.liveAuth');
  v.img.onload = () => {
    v.pending = false;
    v.shown = true;
    v.img.hidden = false;
    v.msg.hidden = true;
  };
  v.img.onerror = () => {
    v.pending = false;
    if (!v.shown) v.msg.textContent = t('dev.liveFail');
  };
  const url = String(r.url == null ? '' : r.url);
  if (r.kind === 'mjpeg') {
    v.img.src = url;
    return;
  }
  const still = () => {
    v.pending = true;
    v.img.src = url + '&__t=' + Date.now();
  };
  still();
  v.timer = setInterval(() => {
    if (!v.pending && document.visibilityState === 'visible') still();
  }, 1000);
}

on.click.devLive = el => openLive(el.dataset.h || '', el.dataset.s || '', el.dataset.name || '');
on.click.liveClose = () => liveClose();
on.click.liveScrim = (el, ev) => {
  if (ev.target === el) liveClose();
};

