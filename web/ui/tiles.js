// Control tiles: the devices with a control driver, read and commanded in place.
import { badge, channelState, codeErr, dataAttrs, deviceErr, errHtml, h, hasOwn, hasText, ic, lang, numberFormat,
  permBadge, t, toggle, uiLang } from './display.js';
import { handlers } from './actions.js';
import { UI, api, errText, render } from './core.js';
import { fail, toast } from './dialogs.js';
import { btn, iconBtn } from './home.js';
import { ownUrl } from './lan.js';
import { labelBtn } from './remote.js';

// The handlers of these screens by kind and name; the entry installs them.
const on = handlers();
export { on as actions };

// Tiles keep their own entries in UI.ctl (key: home id, "|", share id; the home's own
// devices have an empty home id) and their own timers beside the state poll. Their
// markup changes only with what they show, so a read that brings the same state leaves
// the tile's nodes alone; camera stills go into their images without a render.

// The maker's help page; each driver has a section of it.
const CTL_HELP_PAGE = 'https://kitebarrow.app/ohjeet/';

function ctlTable(pairs) {
  return Object.freeze(Object.assign(Object.create(null), pairs));
}

const CTL_TYPE = ctlTable({ mhi: 'thermostat', shelly: 'switch', tasmota: 'switch', hue: 'light', ha: 'switch', camera: 'camera' });
const CTL_ICON = ctlTable({ thermostat: 'thermo', switch: 'power', light: 'bulb', meter: 'gauge', camera: 'camera' });
const HELP_ANCHOR = ctlTable({ mhi: 'mhi', shelly: 'shelly', tasmota: 'shelly', hue: 'hue', ha: 'home-assistant', camera: 'kamera' });

function ctlKey(hid, sid) {
  return (hid || '') + '|' + (sid || '');
}

function ctlEntry(key) {
  if (!hasOwn(UI.ctl, key)) {
    UI.ctl[key] = {
      at: 0, st: null, err: null, loading: false, busy: false, pend: null, timer: 0,
      snap: '', snapAt: 0, camBusy: false, cfgOpen: false, ents: '',
      loginBusy: false, loginErr: null, loginUser: '', mfa: false, flow: '',
      runs: 0, cmds: 0,
    };
  }
  return UI.ctl[key];
}

// The entry of the tile an action element belongs to (its data-h and data-s).
function ctlOf(el) {
  return ctlEntry(ctlKey(el.dataset.h, el.dataset.s));
}

function ctlList(v) {
  return Array.isArray(v) ? v.filter(x => x && typeof x === 'object') : [];
}

function ctlNum(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

// A translated text when the key has one, else the raw value (device words).
function ctlWord(prefix, value) {
  const v = String(value == null ? '' : value);
  return hasText(prefix + v) ? t(prefix + v) : v;
}

function helpUrl(driver) {
  const section = hasOwn(HELP_ANCHOR, driver) ? HELP_ANCHOR[driver] : 'ohjeet';
  const code = uiLang();
  return CTL_HELP_PAGE + (lang && code !== 'fi' ? '?lang=' + encodeURIComponent(code) : '') + '#' + section;
}

// Number formats of the tiles.

const degFormats = new Map();

function fmtDeg(v) {
  const n = ctlNum(v);
  if (n === null) return '\u2013';
  let f = degFormats.get(uiLang());
  if (!f) {
    f = new Intl.NumberFormat(uiLang(), { minimumFractionDigits: 1, maximumFractionDigits: 1 });
    degFormats.set(uiLang(), f);
  }
  return f.format(n) + '°';
}

function fmtW(v) {
  const n = ctlNum(v);
  if (n === null) return '';
  return n >= 1000 ? numberFormat(2).format(n / 1000) + ' kW' : numberFormat(0).format(Math.round(n)) + ' W';
}

function fmtKWh(v) {
  const n = ctlNum(v);
  return n === null ? '' : numberFormat(n >= 100 ? 0 : 2).format(n) + ' kWh';
}

// ---- Reading and commanding ----------------------------------------------------

// Reads the device (cmd null) or sends it a command; the answer is the tile's state.
async function ctlLoad(hid, sid, cmd) {
  const e = ctlEntry(ctlKey(hid, sid));
  const isCmd = cmd != null;
  if (e.loading && !isCmd) return;
  e.loading = true;
  e.runs++;
  if (isCmd) {
    e.busy = true;
    e.cmds++;
  }
  render(false);
  const waitedLink = !!(e.st && e.st.need === 'link');
  try {
    let st = await api('/api/ctl', { h: hid || '', s: sid, cmd: isCmd ? cmd : null });
    if (Array.isArray(st)) st = {};
    e.st = st;
    if (waitedLink && !st.need) toast(t('ctl.linked'));
    const parts = !!st.thermo || ctlList(st.channels).length > 0 || ctlList(st.meters).length > 0;
    e.err = parts || !st.err ? null : deviceErr(st.err);
    if (isCmd && st.err) toast(t('ctl.failed'), true);
  } catch (err) {
    e.err = err;
    if (isCmd) fail(err);
  }
  e.runs--;
  e.loading = e.runs > 0;
  if (isCmd) e.busy = --e.cmds > 0;
  e.at = Date.now();
  render(false);
}

// Every 2 s while the page is visible: the tiles on screen whose last read is old
// enough for what they show read again.
function ctlPoll() {
  if (document.hidden) return;
  const now = Date.now();
  for (const el of document.querySelectorAll('.ctl-tile[data-key]')) {
    const e = ctlEntry(el.dataset.key);
    if (e.loading || e.pend !== null) continue;
    const st = e.st;
    let every = 12000;
    if (st && st.net === 'other') every = 10000;
    else if (e.err) every = 30000;
    else if (st && Number(st.linking) > 0) every = 1800;
    if (now - e.at > every) ctlLoad(el.dataset.h || '', el.dataset.s || '');
  }
}

// Camera stills, every 2.5 s while visible: one request at a time over all cameras.
let camRound = false;

async function camTick() {
  if (document.hidden || camRound) return;
  camRound = true;
  try {
    const imgs = Array.from(document.querySelectorAll('img.ctl-snap[data-key]'));
    const keys = [...new Set(imgs.map(img => img.dataset.key))];
    for (const key of keys) {
      const img = document.querySelector('img.ctl-snap[data-key="' + CSS.escape(key) + '"]');
      const e = UI.ctl[key];
      if (!img || !e || e.camBusy || e.loading) continue;
      e.camBusy = true;
      try {
        const st = await api('/api/ctl', { h: img.dataset.h || '', s: img.dataset.s || '', cmd: { snap: true } });
        const snap = st && st.cam && typeof st.cam.snap === 'string' ? st.cam.snap : '';
        if (st.need || st.net === 'other') {
          e.st = st;
          e.snap = '';
          render(false);
        } else if (snap) {
          e.snap = snap;
          e.snapAt = Date.now();
          camApply();
        } else if (st.err) {
          if (e.st) e.st.err = String(st.err);
          render(false);
        }
      } catch {
        // the next round asks again
      } finally {
        e.camBusy = false;
      }
    }
  } finally {
    camRound = false;
  }
}

const kBase64 = /^[A-Za-z0-9+/]*={0,2}$/;

// Shows each camera image's last still as an inline JPEG (also after every render).
export function camApply() {
  for (const img of document.querySelectorAll('img.ctl-snap[data-key]')) {
    const e = UI.ctl[img.dataset.key];
    if (!e || !e.snap || !kBase64.test(e.snap)) continue;
    if (img.dataset.at !== String(e.snapAt)) {
      img.src = 'data:image/jpeg;base64,' + e.snap;
      img.dataset.at = String(e.snapAt);
    }
    img.hidden = false;
    const wait = img.parentNode && img.parentNode.querySelector('.ctl-wait');
    if (wait) wait.remove();
  }
}

export function startDeviceTimers() {
  setInterval(ctlPoll, 2000);
  setInterval(camTick, 2500);
}

// ---- Drawing -----------------------------------------------------------------

function ctlNote(text, tone) {
  return '<div class="ctl-note' + (tone ? ' ' + tone : '') + '">' + ic('info', 17) + '<span>' + h(text) +
    '</span></div>';
}

// An error in place of the tile's body: its message, the device's own text beneath.
function ctlErrNote(err) {
  return '<div class="ctl-note warn">' + ic('info', 17) + errHtml(err) + '</div>';
}

function ctlMuted(text) {
  return '<p class="ctl-muted muted">' + h(text) + '</p>';
}

// The banner and the grid of tiles of a home (the empty id: this computer's own).
export function ctlGrid(hid, shares) {
  let o = '';
  const other = shares.some(s => {
    const e = UI.ctl[ctlKey(hid, s.id)];
    return e && e.st && e.st.net === 'other';
  });
  if (!hid && other) o += ctlBanner();
  return o + '<div class="ctl-grid">' + shares.map(s => ctlTile(hid, s)).join('') + '</div>';
}

function ctlBanner() {
  const busy = UI.ctlRescanning;
  return '<div class="banner warn ctl-banner">' + ic('info', 18) + '<div class="ctl-banner-text"><b>' +
    h(t('ctl.net.otherTitle')) + '</b><span>' + h(t('ctl.net.otherHost')) + '</span>' +
    (UI.ctlRescanMsg ? '<span class="muted">' + h(UI.ctlRescanMsg) + '</span>' : '') + '</div>' +
    labelBtn('secondary small', 'refresh', t(busy ? 'ctl.net.rescanning' : 'ctl.net.rescan'), 'ctlRescan', null, busy) +
    '</div>';
}

function ctlTile(hid, sh) {
  const key = ctlKey(hid, sh.id);
  const e = ctlEntry(key);
  const st = e.st;
  const driver = String(sh.ctl || '');
  const type = (st && st.type) || (hasOwn(CTL_TYPE, driver) ? CTL_TYPE[driver] : '') || 'switch';
  const own = !hid;
  // A home's device granted for reading only: its state without controls (the home
  // refuses every command of such a grant).
  const ro = !own && sh.perm !== 'rw';
  const need = st && st.need ? String(st.need) : '';
  const d = { h: hid || '', s: sh.id };

  let right = '';
  if (own && !need && ((type === 'camera' && st && st.cam) || driver === 'ha')) {
    right += iconBtn('ctlCfgOpen', 'sliders', t(driver === 'ha' ? 'ctl.ha.settings' : 'ctl.cam.settings'), d);
  }
  if (type === 'thermostat' && st && st.thermo) {
    const on = !!st.thermo.on;
    right += ro ? badge(t(on ? 'ctl.on' : 'ctl.off'), on ? 'ok' : 'off') : toggle(on, 'ctlPower', t('ctl.power'), d);
  }
  if (ro) right += permBadge('r');
  let o = '<div class="ctl-head"><span class="icon-box ctl-icon">' +
    ic(hasOwn(CTL_ICON, type) ? CTL_ICON[type] : 'radar', 22) + '</span><div class="ctl-title"><b><bdi>' +
    h(sh.name) + '</bdi></b><span class="muted">' + h(st && st.model ? st.model : t('ctl.type.' + type)) +
    '</span></div>' + (right ? '<div class="ctl-head-right">' + right + '</div>' : '') + '</div>';

  o += '<div class="ctl-body">';
  if (!st) o += e.err ? ctlErrNote(e.err) : ctlMuted(t('ctl.loading'));
  else if (st.net === 'other') o += ctlNote(t('ctl.net.other'));
  else if (need) o += ctlNeed(hid, sh, e, st, type, ro);
  else if (type === 'camera') o += ctlCamBody(own, ro, key, d, e, st);
  else if (e.err) o += ctlErrNote(e.err);
  else if (st.thermo) o += ctlThermo(d, e, st.thermo, ro);
  if (st && st.net !== 'other' && type !== 'camera' && !need && !e.err &&
      (!st.thermo || ctlList(st.channels).length || ctlList(st.meters).length)) {
    o += ctlMeters(sh, d, st, ro);
  }
  if (own && driver === 'ha' && st && !need && e.cfgOpen) o += haCfgForm(d, e);
  o += '</div>';

  let foot = '';
  if (hasOwn(HELP_ANCHOR, driver)) {
    foot += '<a class="btn ghost small" href="' + h(helpUrl(driver)) + '" target="_blank" rel="noopener">' +
      ic('info', 18) + '<span>' + h(t('ctl.help')) + '</span></a>';
  }
  if (Number(sh.web) > 0) {
    foot += own
      ? '<a class="btn ghost small" href="' + h(ownUrl(sh)) + '" target="_blank" rel="noopener">' + ic('ext', 18) +
        '<span>' + h(t('dev.openPage')) + '</span></a>'
      : btn('ghost small', 'devOpen', t('dev.openPage'), 'ext', { h: hid, s: sh.id, name: sh.name });
  }
  if (foot) o += '<div class="ctl-foot">' + foot + '</div>';
  return '<div class="card ctl-tile' + (e.busy ? ' busy' : '') + '"' + dataAttrs({ key, h: d.h, s: d.s }) + '>' + o +
    '</div>';
}

function ctlThermo(d, e, th, ro) {
  const set = e.pend !== null ? e.pend : th.set;
  const half = numberFormat(1).format(0.5) + '°';
  const step = (dir, icon, label) => (ro ? '' : iconBtn('ctlStep', icon, label, Object.assign({ dir }, d)));
  let o = '<div class="ctl-thermo"><div class="ctl-room"><span class="ctl-big">' + h(fmtDeg(th.room)) +
    '</span><span class="muted">' + h(t('ctl.room')) + '</span></div><div class="ctl-set' + (th.on ? '' : ' dim') +
    '">' + step('-1', 'minus', '\u2212' + half) +
    '<div class="ctl-setv"><span class="ctl-big">' + h(fmtDeg(set)) + '</span><span class="muted">' +
    h(t('ctl.target')) + '</span></div>' + step('1', 'plus', '+' + half) + '</div></div>';
  o += ctlChips('ctl.mode', ro ? '' : 'ctlMode', th.modes, th.mode, d) +
    ctlChips('ctl.fan', ro ? '' : 'ctlFan', th.fans, th.fan, d);
  const foot = [];
  if (ctlNum(th.out) !== null) foot.push(t('ctl.out') + ' ' + fmtDeg(th.out));
  if (ctlNum(th.kwh) !== null) foot.push(fmtKWh(th.kwh));
  if (th.on && th.running) foot.push(t('ctl.running'));
  if (th.defrost) foot.push(t('ctl.defrost'));
  if (th.error && String(th.error) !== '00') foot.push(t('ctl.unitErr', { code: th.error }));
  if (foot.length) o += '<p class="ctl-muted muted">' + h(foot.join(' · ')) + '</p>';
  return o;
}

// "ctl.mode" or "ctl.fan" with a chip per offered value, the current one marked; without
// an action only the current value, as text.
function ctlChips(label, act, values, cur, d) {
  let list = Array.isArray(values) ? values.filter(v => typeof v === 'string') : [];
  if (!act) list = list.filter(v => v === cur);
  if (!list.length) return '';
  let o = '<div class="ctl-chips"><span class="ctl-chips-label muted">' + h(t(label)) + '</span>';
  for (const v of list) {
    const on = v === cur;
    const text = h(ctlWord(label + '.', v));
    o += act
      ? '<button type="button" class="ctl-chip' + (on ? ' on' : '') + '" aria-pressed="' + on + '" data-act="' + act +
        '"' + dataAttrs(Object.assign({ v }, d)) + '>' + text + '</button>'
      : '<span class="ctl-chip on">' + text + '</span>';
  }
  return o + '</div>';
}

function ctlMeters(sh, d, st, ro) {
  const meters = ctlList(st.meters);
  const chans = ctlList(st.channels);
  let o = '';
  const total = meters.find(m => m.total);
  if (total) {
    o += '<div class="ctl-total"><div class="ctl-room"><span class="ctl-big">' + h(fmtW(total.w) || '\u2013') +
      '</span><span class="muted">' + h(t('ctl.power.now')) + '</span></div>' +
      (ctlNum(total.kwh) !== null ? '<div class="ctl-room end"><span class="ctl-mid">' + h(fmtKWh(total.kwh)) +
        '</span><span class="muted">' + h(t('ctl.energy')) + '</span></div>' : '') + '</div>';
  }
  for (const m of meters) {
    if (m === total || (ctlNum(m.w) === null && ctlNum(m.kwh) === null)) continue;
    const v = ctlNum(m.v);
    o += '<div class="ctl-line"><bdi>' + h(m.name) + '</bdi><span class="ctl-val">' + h(fmtW(m.w) || '\u2013') +
      (v !== null ? ' · ' + h(numberFormat(0).format(Math.round(v)) + ' V') : '') + '</span></div>';
  }
  for (const m of meters) {
    if (m.value == null || m.value === '') continue;
    const raw = String(m.value);
    const n = raw.trim() === '' ? NaN : Number(raw);
    const value = Number.isFinite(n) ? numberFormat(3).format(n) : raw;
    o += '<div class="ctl-line"><bdi>' + h(m.name) + '</bdi><span class="ctl-val">' +
      h(value + (m.unit ? ' ' + m.unit : '')) + '</span></div>';
  }
  chans.forEach((c, i) => { o += ctlChannel(sh, d, c, i, chans.length, ro); });
  return o || ctlMuted(t('ctl.empty'));
}

function ctlChannel(sh, d, c, i, count, ro) {
  const name = c.name ? String(c.name) : count > 1 ? t('ctl.ch', { n: i + 1 }) : String(sh.name == null ? '' : sh.name);
  const on = !!c.on;
  const state = channelState(c);
  const sub = [t(state === 'unreachable' ? 'ctl.unreachable' : on ? 'ctl.on' : 'ctl.off')];
  if (ctlNum(c.w) > 0) sub.push(fmtW(c.w));
  if (ctlNum(c.kwh) > 0) sub.push(fmtKWh(c.kwh));
  const data = Object.assign({ ch: c.id == null ? '' : String(c.id) }, d);
  let o = '<div class="ctl-chan"><div class="ctl-chan-text"><bdi>' + h(name) + '</bdi><span class="muted">' +
    h(sub.join(' · ')) + '</span></div>' +
    (state === 'unreachable' ? badge(t('ctl.unreachable'), 'warn')
      : c.ro || ro ? badge(t(on ? 'ctl.on' : 'ctl.off'), on ? 'ok' : 'off') : toggle(on, 'ctlOn', name, data)) + '</div>';
  if (state === 'unreachable') return o;
  if (ro && c.kind === 'light' && ctlNum(c.bri) !== null) {
    o += '<div class="ctl-line"><span class="muted">' + h(t('ctl.bri')) + '</span><span class="ctl-val">' +
      h(numberFormat(0).format(Math.round(c.bri)) + ' %') + '</span></div>';
  } else if (c.kind === 'light' && ctlNum(c.bri) !== null) {
    o += '<div class="ctl-bri"><span class="muted">' + h(t('ctl.bri')) + '</span><input type="range" min="1" max="100"' +
      ' value="' + h(Math.round(c.bri)) + '" aria-label="' + h(t('ctl.bri')) + '" data-act="ctlBri"' + dataAttrs(data) + '>';
    if (c.has_color) {
      const color = /^#[0-9a-fA-F]{6}$/.test(String(c.color)) ? String(c.color).toLowerCase() : '#ffffff';
      o += '<input type="color" value="' + h(color) + '" aria-label="' + h(t('ctl.color')) + '" data-act="ctlColor"' +
        dataAttrs(data) + '>';
    }
    o += '</div>';
  }
  return o;
}

function ctlNeed(hid, sh, e, st, type, ro) {
  const own = !hid;
  const need = String(st.need);
  const err = String(st.err || '');
  if (need === 'link' && ro) return ctlNote(t('ctl.linkNotYet'));
  if (need === 'link') {
    const linking = Number(st.linking) > 0;
    let o = ctlNote(t('ctl.need.link'));
    if (linking) o += '<p class="ctl-status">' + h(t('ctl.link.wait', { s: Number(st.linking) })) + '</p>';
    else if (err === 'link_timeout') o += '<p class="warn-text">' + h(t('ctl.link.timeout')) + '</p>';
    else if (err && err !== 'link_button') o += errHtml(deviceErr(err), 'warn-text');
    return o + labelBtn('tonal small', 'link', t(linking ? 'ctl.link.waiting' : 'ctl.link'), 'ctlLink',
      { h: hid || '', s: sh.id }, linking);
  }
  if (need === 'login' || need === 'token') {
    if (!own) return ctlNote(t('ctl.need.loginRemote'));
    return ctlNote(t(err === 'auth' ? 'ctl.ha.reauth' : 'ctl.need.login')) + haLoginForm(sh.id, e);
  }
  if (need === 'auth' && type === 'camera') {
    if (!own) return ctlNote(t('ctl.need.camRemote'));
    return ctlNote(t('ctl.need.cam')) + camForm(sh.id, err === 'badauth', false);
  }
  return ctlNote(t('ctl.need.' + need));
}

// A still is a command ({"snap": true}), so a camera granted for reading only shows none.
function ctlCamBody(own, ro, key, d, e, st) {
  const err = String(st.err || '');
  if (err === 'not_onvif') return ctlNote(t('ctl.cam.notOnvif'));
  const cam = st.cam && typeof st.cam === 'object' ? st.cam : {};
  let o = '';
  if (cam.has_snap && !ro) {
    o += '<div class="ctl-pic"><img class="ctl-snap" alt=""' + dataAttrs({ key, h: d.h, s: d.s }) +
      ' hidden><span class="ctl-wait">' + h(t('ctl.loading')) + '</span></div>';
    if (err === 'snap_failed') o += '<p class="warn-text">' + h(t('ctl.cam.snapFail')) + '</p>';
    o += ctlMuted(t('ctl.cam.live'));
  } else if (!ro) {
    o += ctlNote(t('ctl.cam.noSnap'));
  }
  if (cam.rtsp) {
    o += '<p class="ctl-rtsp"><span class="muted">' + h(t('ctl.cam.rtsp')) + '</span> <code class="mono">' +
      h(cam.rtsp) + '</code></p>';
  }
  if (own && e.cfgOpen) o += camForm(d.s, err === 'badauth', true);
  return o;
}

// The sign-in to Home Assistant (home only): user and password, or the second factor.
function haLoginForm(sid, e) {
  let o = '<form class="ctl-form" data-form="haLogin"' + dataAttrs({ s: sid }) + '>';
  if (e.mfa) {
    o += '<label class="label">' + h(t('ctl.ha.code')) + '<input class="input" name="code" type="text" ' +
      'inputmode="numeric" autocomplete="one-time-code"></label>';
  } else {
    o += '<label class="label">' + h(t('ctl.ha.user')) + '<input class="input" name="user" type="text" ' +
      'autocomplete="username" value="' + h(e.loginUser) + '"></label><label class="label">' + h(t('ctl.ha.pass')) +
      '<input class="input" name="pass" type="password" autocomplete="current-password"></label>';
  }
  if (e.loginErr) o += errHtml(e.loginErr, 'warn-text');
  o += ctlMuted(t('ctl.ha.note')) + '<button class="btn primary" type="submit"' + (e.loginBusy ? ' disabled' : '') +
    '>' + h(t(e.loginBusy ? 'ctl.ha.signing' : 'ctl.ha.login')) + '</button></form>';
  return o + '<details class="ctl-adv"><summary>' + h(t('ctl.ha.adv')) + '</summary><form class="ctl-form" ' +
    'data-form="ctlCfg"' + dataAttrs({ s: sid }) + '>' + haTokenField() + '<input type="hidden" name="entities" value="' +
    h(e.ents) + '">' + '<button class="btn tonal" type="submit">' + h(t('common.save')) + '</button></form></details>';
}

function haTokenField() {
  return '<label class="label">' + h(t('ctl.ha.token')) + '<input class="input" name="token" type="password" ' +
    'autocomplete="off"></label>';
}

// The settings of the home's own Home Assistant tile: its entity list and token.
function haCfgForm(d, e) {
  return '<form class="ctl-form" data-form="ctlCfg"' + dataAttrs({ s: d.s }) + '><label class="label">' +
    h(t('ctl.ha.entities')) + '<input class="input" name="entities" type="text" value="' + h(e.ents) +
    '" placeholder="light.kitchen, switch.heater"></label>' + ctlMuted(t('ctl.ha.hint')) +
    '<details class="ctl-adv"><summary>' + h(t('ctl.ha.adv')) + '</summary>' + haTokenField() + '</details>' +
    '<div class="ctl-actions"><button class="btn primary" type="submit">' + h(t('common.save')) + '</button>' +
    btn('secondary', 'ctlHaLogout', t('ctl.ha.logout'), '', { s: d.s }) + '</div></form>';
}

// The login of the home's own camera; "forget" only from the settings button.
function camForm(sid, rejected, fromSettings) {
  let o = '<form class="ctl-form" data-form="camCfg"' + dataAttrs({ s: sid }) + '><label class="label">' +
    h(t('ctl.cam.user')) + '<input class="input" name="user" type="text" autocomplete="username"></label>' +
    '<label class="label">' + h(t('ctl.cam.pass')) + '<input class="input" name="pass" type="password" ' +
    'autocomplete="new-password"></label>';
  if (rejected) o += '<p class="warn-text">' + h(t('ctl.cam.bad')) + '</p>';
  o += ctlMuted(t('ctl.cam.hint')) + '<div class="ctl-actions"><button class="btn primary" type="submit">' +
    h(t('ctl.cam.save')) + '</button>';
  if (fromSettings && !rejected) o += btn('secondary', 'ctlCamForget', t('ctl.cam.forget'), '', { s: sid });
  return o + '</div></form>';
}

// ---- Actions -------------------------------------------------------------------

function ctlCmd(el, cmd) {
  return ctlLoad(el.dataset.h || '', el.dataset.s || '', cmd);
}

on.click.ctlPower = el => {
  const st = ctlOf(el).st;
  if (st && st.thermo) ctlCmd(el, { power: !st.thermo.on });
};

function ctlChip(el, field) {
  const st = ctlOf(el).st;
  if (!st || !st.thermo) return;
  const v = el.dataset.v || '';
  st.thermo[field] = v;
  ctlCmd(el, { [field]: v });
}
on.click.ctlMode = el => ctlChip(el, 'mode');
on.click.ctlFan = el => ctlChip(el, 'fan');

// Taps add up: each restarts the pause, after which one set-point goes out.
on.click.ctlStep = el => {
  const e = ctlOf(el);
  const th = e.st && e.st.thermo;
  if (!th) return;
  const hid = el.dataset.h || '';
  const sid = el.dataset.s || '';
  const cur = e.pend !== null ? e.pend : Number(th.set) || 0;
  const step = Number(th.step) > 0 ? Number(th.step) : 0.5;
  const min = Number(th.min) || 16;
  const max = Number(th.max) || 31;
  const next = Math.round((cur + Number(el.dataset.dir) * step) * 1000) / 1000;
  e.pend = Math.min(max, Math.max(min, next));
  render(false);
  clearTimeout(e.timer);
  e.timer = setTimeout(async () => {
    e.timer = 0;
    const sent = e.pend;
    if (sent === null) return;
    await ctlLoad(hid, sid, { set: sent });
    if (e.pend === sent) e.pend = null;
    render(false);
  }, 1200);
};

on.click.ctlOn = el => {
  const st = ctlOf(el).st;
  const c = st && ctlList(st.channels).find(x => String(x.id) === el.dataset.ch);
  if (!c) return;
  c.on = !c.on;
  ctlCmd(el, { ch: el.dataset.ch, on: c.on });
};
on.change.ctlBri = el => ctlCmd(el, { ch: el.dataset.ch || '', bri: Number(el.value), on: true });
on.change.ctlColor = el => ctlCmd(el, { ch: el.dataset.ch || '', color: el.value, on: true });
on.click.ctlLink = el => ctlCmd(el, { link: true });

on.click.ctlCfgOpen = el => {
  const e = ctlOf(el);
  e.cfgOpen = !e.cfgOpen;
  render(true);
};

on.click.ctlRescan = async () => {
  if (UI.ctlRescanning) return;
  UI.ctlRescanning = true;
  render(false);
  try {
    const r = await api('/api/ctl/rescan', {});
    const n = r.moved && typeof r.moved === 'object' ? Object.keys(r.moved).length : 0;
    UI.ctlRescanMsg = r.other ? t('ctl.net.stillOther') : n > 0 ? t('ctl.net.moved', { n }) : t('ctl.net.checked');
  } catch (err) {
    UI.ctlRescanMsg = errText(err);
  }
  UI.ctlRescanning = false;
  render(false);
  for (const key of Object.keys(UI.ctl)) {
    if (!key.startsWith('|')) continue;
    UI.ctl[key].at = 0;
    ctlLoad('', key.slice(1));
  }
};

on.submit.haLogin = async form => {
  const sid = form.dataset.s || '';
  const e = ctlEntry(ctlKey('', sid));
  if (e.loginBusy) return;
  const f = form.elements;
  const user = e.mfa ? e.loginUser : String(f.user ? f.user.value : '').trim();
  const pass = e.mfa || !f.pass ? '' : String(f.pass.value);
  const code = e.mfa && f.code ? String(f.code.value).trim() : '';
  if (!e.mfa && (!user || !pass)) return;
  e.loginBusy = true;
  e.loginErr = null;
  e.loginUser = user;
  render(true);
  try {
    const r = await api('/api/ctl/login', { s: sid, user, pass, flow: e.mfa ? e.flow : '', code });
    if (r.ok) {
      e.mfa = false;
      e.flow = '';
      e.loginUser = '';
      toast(t('ctl.ha.signedIn'));
    } else if (r.mfa) {
      e.mfa = true;
      e.flow = String(r.flow == null ? '' : r.flow);
      e.loginErr = r.err ? codeErr('ctl.ha.err.', r.err) : null;
    } else {
      e.mfa = false;
      e.flow = '';
      e.loginErr = codeErr('ctl.ha.err.', r.err || 'invalid_auth');
    }
  } catch (err) {
    e.loginErr = err;
  }
  e.loginBusy = false;
  render(true);
  if (e.mfa) {
    const code = document.querySelector('form[data-form="haLogin"][data-s="' + CSS.escape(sid) + '"] input[name="code"]');
    if (code) code.focus();
  }
  if (!e.loginErr) ctlLoad('', sid);
};

on.submit.ctlCfg = async form => {
  const sid = form.dataset.s || '';
  const e = ctlEntry(ctlKey('', sid));
  const f = form.elements;
  const ents = String(f.entities ? f.entities.value : '').trim();
  const token = String(f.token ? f.token.value : '').trim();
  const cfg = { entities: ents };
  if (token) cfg.token = token;
  try {
    await api('/api/ctl/cfg', { s: sid, cfg });
  } catch (err) {
    fail(err);
    return;
  }
  e.ents = ents;
  e.cfgOpen = false;
  toast(t('ctl.ha.saved'));
  render(true);
  ctlLoad('', sid);
};

on.click.ctlHaLogout = async el => {
  const sid = el.dataset.s || '';
  const e = ctlEntry(ctlKey('', sid));
  try {
    await api('/api/ctl/logout', { s: sid });
  } catch (err) {
    fail(err);
    return;
  }
  e.cfgOpen = false;
  e.st = null;
  render(true);
  ctlLoad('', sid);
};

async function camLogin(sid, user, pass) {
  const e = ctlEntry(ctlKey('', sid));
  try {
    await api('/api/ctl/cfg', { s: sid, cfg: { user, pass } });
  } catch (err) {
    fail(err);
    return;
  }
  e.cfgOpen = false;
  e.snap = '';
  render(true);
  ctlLoad('', sid);
}

on.submit.camCfg = form => {
  const user = String(form.elements.user.value);
  const pass = String(form.elements.pass.value);
  if (user && pass) camLogin(form.dataset.s || '', user, pass);
};
on.click.ctlCamForget = el => camLogin(el.dataset.s || '', '', '');

