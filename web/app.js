'use strict';
// Kitebarrow's web interface: one classic script, no framework, no build step.
// Everything it defines is a top-level name.

// ---------------------------------------------------------------------------
// Display functions, icons and small elements
// ---------------------------------------------------------------------------

// Texts and escaping. `L` (the loaded translations) and `lang` (its code)
// belong to the client core below; these functions only read them.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Escapes a value for markup; null and undefined become the empty text.
function h(v) {
  return v == null ? '' : String(v).replace(/[&<>"']/g, c => HTML_ESCAPES[c]);
}

function hasOwn(obj, key) {
  return obj != null && Object.prototype.hasOwnProperty.call(obj, key);
}

// The raw text of a key, or the key itself when the loaded file lacks it.
function textOf(key) {
  const m = typeof L === 'object' ? L : null;
  return hasOwn(m, key) && typeof m[key] === 'string' ? m[key] : String(key);
}

// Replaces each {word} named in vars by conv(value), in one pass: what a value
// brings in is never looked at again. Other placeholders stay as written.
function fillVars(text, vars, conv) {
  if (vars == null || typeof vars !== 'object') return text;
  return text.replace(/\{(\w+)\}/g, (whole, word) =>
    hasOwn(vars, word) ? conv(vars[word] == null ? '' : vars[word]) : whole);
}

// Plain text of a key with its placeholders filled; escape it with h before it
// goes into markup.
function t(key, vars) {
  return fillVars(textOf(key), vars, String);
}

// Markup of a key: the text is cut at "**" first, then each piece is escaped
// and filled with escaped values, so bold can only come from the text itself.
function th(key, vars) {
  const parts = textOf(key).split('**');
  let out = '';
  for (let i = 0; i < parts.length; i++) {
    const piece = fillVars(h(parts[i]), vars, h);
    if (i % 2 === 0) out += piece;
    else if (i < parts.length - 1) out += '<b>' + piece + '</b>';
    else out += '**' + piece; // an opening "**" without its closing pair
  }
  return out;
}

// Icons: line drawings on a 24 by 24 grid, stroked with the text colour.

const ICON_FILE = '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>';
const ICON_FOLDER = '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>';
const ICON_TRAY = '<path d="M4 15v3.5A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5V15"/>';
const ICON_RING = '<circle cx="12" cy="12" r="8.5"/>';

const ICONS = Object.freeze(Object.assign(Object.create(null), {
  'thermo': '<path d="M14 14.8V5a2 2 0 0 0-4 0v9.8a4 4 0 1 0 4 0z"/><path d="M12 9v7.5"/>',
  'bulb': '<path d="M9.5 18h5M10.5 21h3"/><path d="M12 3a6 6 0 0 0-3.6 10.8c.8.6 1.1 1.3 1.1 2.2h5c0-.9.3-1.6 1.1-2.2A6 6 0 0 0 12 3z"/>',
  'gauge': '<path d="M4.9 18a8.5 8.5 0 1 1 14.2 0"/><path d="M12 14l4-5"/><circle cx="12" cy="14" r="1.3"/>',
  'minus': '<path d="M5 12h14"/>',
  'home': '<path d="M3.5 11L12 4l8.5 7"/><path d="M6 9.5V20h12V9.5"/><path d="M10 20v-5h4v5"/>',
  'folder': ICON_FOLDER,
  'folder-plus': ICON_FOLDER + '<path d="M12 10v6M9 13h6"/>',
  'sliders': '<path d="M4 7h9M17 7h3M4 17h3M11 17h9"/><circle cx="15" cy="7" r="2"/><circle cx="9" cy="17" r="2"/>',
  'phone': '<rect x="7" y="2.5" width="10" height="19" rx="2.5"/><path d="M11 18.5h2"/>',
  'tablet': '<rect x="4.5" y="3" width="15" height="18" rx="2.5"/><path d="M11 18h2"/>',
  'monitor': '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>',
  'laptop': '<rect x="5" y="5" width="14" height="10" rx="1.5"/><path d="M2.5 19h19"/>',
  'camera': '<path d="M4 8h3l1.5-2.5h7L17 8h3a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V9a1 1 0 0 1 1-1z"/><circle cx="12" cy="13" r="3.5"/>',
  'tv': '<rect x="3" y="6" width="18" height="12" rx="2"/><path d="M8 2.5l4 3.5 4-3.5M8 21h8"/>',
  'server': '<rect x="4" y="4" width="16" height="7" rx="1.5"/><rect x="4" y="13" width="16" height="7" rx="1.5"/><path d="M8 7.5h.01M8 16.5h.01"/>',
  'printer': '<path d="M7 9V3.5h10V9"/><path d="M7 17H5a1.5 1.5 0 0 1-1.5-1.5v-5A1.5 1.5 0 0 1 5 9h14a1.5 1.5 0 0 1 1.5 1.5v5A1.5 1.5 0 0 1 19 17h-2"/><path d="M7 14h10v6.5H7z"/>',
  'qr': '<rect x="4" y="4" width="6" height="6" rx="1"/><rect x="14" y="4" width="6" height="6" rx="1"/><rect x="4" y="14" width="6" height="6" rx="1"/><path d="M14 14h2v2h-2zM18 14h2M14 20h2M18 18v2h2M16 16h2v2"/>',
  'search': '<circle cx="11" cy="11" r="6.5"/><path d="M20 20l-4.2-4.2"/>',
  'wifi': '<path d="M2.5 9a14 14 0 0 1 19 0M5.5 12.5a9.5 9.5 0 0 1 13 0M8.5 16a5 5 0 0 1 7 0"/><path d="M12 19.5h.01"/>',
  'radar': ICON_RING + '<circle cx="12" cy="12" r="4.5"/><path d="M12 12l6-6"/>',
  'upload': '<path d="M12 16V4M7 9l5-5 5 5"/>' + ICON_TRAY,
  'download': '<path d="M12 4v12M7 11l5 5 5-5"/>' + ICON_TRAY,
  'plus': '<path d="M12 5v14M5 12h14"/>',
  'chev-r': '<path d="M9.5 6l6 6-6 6"/>',
  'chev-l': '<path d="M14.5 6l-6 6 6 6"/>',
  'chev-d': '<path d="M6 9.5l6 6 6-6"/>',
  'check': '<path d="M4.5 12.5l5 5 10-11"/>',
  'x': '<path d="M6 6l12 12M18 6L6 18"/>',
  'lock': '<rect x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5v-3a4 4 0 0 1 8 0v3"/>',
  'shield': '<path d="M12 3l7.5 3v5.5c0 4.5-3.2 8-7.5 9.5-4.3-1.5-7.5-5-7.5-9.5V6z"/>',
  'message': '<path d="M4 5h16a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1h-9l-5 4v-4H4a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1z"/>',
  'image': '<rect x="3.5" y="4.5" width="17" height="15" rx="2"/><circle cx="9" cy="9.5" r="1.8"/><path d="M20.5 16l-5-5-9 8.5"/>',
  'file': ICON_FILE,
  'film': '<rect x="3.5" y="4" width="17" height="16" rx="2"/><path d="M7.5 4v16M16.5 4v16M3.5 9h4M3.5 15h4M16.5 9h4M16.5 15h4"/>',
  'music': '<path d="M9 18V5.5l11-2V16"/><circle cx="6.5" cy="18" r="2.5"/><circle cx="17.5" cy="16" r="2.5"/>',
  'list': '<path d="M9 6.5h11M9 12h11M9 17.5h11M4.5 6.5h.01M4.5 12h.01M4.5 17.5h.01"/>',
  'grid': '<rect x="4" y="4" width="6.5" height="6.5" rx="1.2"/><rect x="13.5" y="4" width="6.5" height="6.5" rx="1.2"/><rect x="4" y="13.5" width="6.5" height="6.5" rx="1.2"/><rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1.2"/>',
  'globe': ICON_RING + '<path d="M3.5 12h17M12 3.5c2.4 2.3 3.6 5.1 3.6 8.5s-1.2 6.2-3.6 8.5c-2.4-2.3-3.6-5.1-3.6-8.5S9.6 5.8 12 3.5z"/>',
  'info': ICON_RING + '<path d="M12 11v5.5M12 7.8h.01"/>',
  'trash': '<path d="M4.5 7h15M9.5 7V4.5h5V7M6.5 7l1 13h9l1-13M10 11v5.5M14 11v5.5"/>',
  'more': '<circle cx="5.5" cy="12" r="1.2"/><circle cx="12" cy="12" r="1.2"/><circle cx="18.5" cy="12" r="1.2"/>',
  'refresh': '<path d="M19.5 10.5A7.8 7.8 0 0 0 5.6 7.6L4 9.5"/><path d="M4 4.5v5h5"/><path d="M4.5 13.5a7.8 7.8 0 0 0 13.9 2.9l1.6-1.9"/><path d="M20 19.5v-5h-5"/>',
  'edit': '<path d="M4 20h4L19 9a2.8 2.8 0 0 0-4-4L4 16z"/><path d="M13.5 6.5l4 4"/>',
  'code': '<path d="M8.5 7l-5 5 5 5M15.5 7l5 5-5 5M13.5 4.5l-3 15"/>',
  'link': '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1.2 1.2"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1.2-1.2"/>',
  'star': '<path d="M12 3.5l2.6 5.4 5.9.8-4.3 4.1 1 5.8-5.2-2.8-5.2 2.8 1-5.8-4.3-4.1 5.9-.8z"/>',
  'clock': ICON_RING + '<path d="M12 7.5V12l3 2"/>',
  'arrow-up': '<path d="M12 19.5v-15M6 10.5l6-6 6 6"/>',
  'arrow-down': '<path d="M12 4.5v15M6 13.5l6 6 6-6"/>',
  'pdf': ICON_FILE + '<path d="M8.5 12.5h7M8.5 15.5h7M8.5 18.5h4"/>',
  'zap': '<path d="M13 2.5L4.5 13.5H12l-1 8 8.5-11H12z"/>',
  'ext': '<path d="M14 4h6v6M20 4l-9 9"/><path d="M18 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 4 18.5v-11A1.5 1.5 0 0 1 5.5 6H10"/>',
  'eye': '<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>',
  'sort': '<path d="M7 4v16M3.5 16.5L7 20l3.5-3.5M17 20V4M13.5 7.5L17 4l3.5 3.5"/>',
  'power': '<path d="M12 3v8.5"/><path d="M7 6.3a7.5 7.5 0 1 0 10 0"/>',
  'send': '<path d="M21 3L10.5 13.5M21 3l-6.5 18-4-7.5-7.5-4z"/>',
  'inbox': '<path d="M3.5 13L6 5h12l2.5 8v5.5a1.5 1.5 0 0 1-1.5 1.5H5a1.5 1.5 0 0 1-1.5-1.5z"/><path d="M3.5 13H8l1.5 2.5h5L16 13h4.5"/>',
}));

// An icon as inline markup; an unknown name draws nothing. The class "spin"
// turns it once a second (work in progress).
function ic(name, size, stroke, cls) {
  if (!hasOwn(ICONS, name)) return '';
  const px = size || 20;
  return '<svg class="ic' + (cls ? ' ' + h(cls) : '') + '" width="' + px + '" height="' + px +
    '" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="' + (stroke || 1.8) +
    '" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' +
    ICONS[name] + '</svg>';
}

// Numbers, sizes and times in the UI language.

function uiLang() {
  return (typeof lang === 'string' && lang) || 'en';
}

const numberFormats = new Map();

function numberFormat(maxFraction) {
  const key = uiLang() + '/' + maxFraction;
  let f = numberFormats.get(key);
  if (!f) {
    f = new Intl.NumberFormat(uiLang(), { maximumFractionDigits: maxFraction });
    numberFormats.set(key, f);
  }
  return f;
}

function fmtNum(n) {
  const v = Number(n);
  return n == null || n === '' || !Number.isFinite(v) ? '' : numberFormat(3).format(v);
}

const SIZE_UNITS = ['unit.b', 'unit.kb', 'unit.mb', 'unit.gb', 'unit.tb'];

function fmtSize(bytes) {
  const v = Number(bytes);
  if (bytes == null || bytes === '' || !Number.isFinite(v) || v < 0) return '';
  if (v < 1024) return String(v) + '\u00a0' + t(SIZE_UNITS[0]);
  let x = v, u = 0;
  while (x >= 1024 && u < SIZE_UNITS.length - 1) {
    x /= 1024;
    u++;
  }
  return numberFormat(x < 10 ? 1 : 0).format(x) + '\u00a0' + t(SIZE_UNITS[u]);
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// A moment (Unix milliseconds) relative to now: today and yesterday by name
// with the time, older ones as day and month (and the year when not this one).
function fmtTime(ms, now) {
  if (!ms) return '';
  const d = new Date(ms);
  const today = new Date(now == null ? Date.now() : now);
  const time = d.toLocaleTimeString(uiLang(), { hour: '2-digit', minute: '2-digit' });
  if (sameDay(d, today)) return t('time.today', { time });
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(d, yesterday)) return t('time.yesterday');
  const opts = { day: 'numeric', month: 'numeric' };
  if (d.getFullYear() !== today.getFullYear()) opts.year = 'numeric';
  return d.toLocaleDateString(uiLang(), opts);
}

function fmtDate(ms) {
  return ms ? new Date(ms).toLocaleDateString(uiLang()) : '';
}

function shortId(id) {
  return id ? '\u2026' + String(id).slice(-8) : '';
}

// Seconds as minutes, a colon and two-digit seconds.
function mmss(secs) {
  const s = Math.max(0, Math.floor(Number(secs) || 0));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// Icons of devices and files.

const TABLET_WORDS = /tablet|tabletti|tahvel|surfplatta|ipad|tab(?![\p{L}\p{N}])/u;
const PHONE_WORDS = /phone|puhelin|telefon|mobiil|pixel|galaxy|iphone|android/;

// The icon a device's name suggests: "tablet", "phone" or "laptop".
function devIcon(name) {
  const n = String(name == null ? '' : name).toLowerCase();
  if (TABLET_WORDS.test(n)) return 'tablet';
  if (PHONE_WORDS.test(n)) return 'phone';
  return 'laptop';
}

// The part of a file name after its last dot; a dot at the start does not count.
function extOf(name) {
  const s = String(name == null ? '' : name);
  const dot = s.lastIndexOf('.');
  return dot > 0 ? s.slice(dot + 1) : '';
}

function ext(name) {
  return extOf(name).toUpperCase().slice(0, 5);
}

const MIME_BY_EXT = Object.freeze(Object.assign(Object.create(null), {
  jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp',
  heic: 'image/heic', mp4: 'video/mp4', mov: 'video/quicktime', mp3: 'audio/mpeg', pdf: 'application/pdf',
}));

// The media type of a file name by its extension, empty when not known.
function guessMime(name) {
  const e = extOf(name).toLowerCase();
  return hasOwn(MIME_BY_EXT, e) ? MIME_BY_EXT[e] : '';
}

function fileIcon(name, mime) {
  const m = String(mime || guessMime(name)).toLowerCase();
  if (m.startsWith('image/')) return 'image';
  if (m.startsWith('video/')) return 'film';
  if (m.startsWith('audio/')) return 'music';
  if (m === 'application/pdf') return 'pdf';
  return 'file';
}

// Small elements. Texts are given translated; everything is escaped here.

// Data attributes from a record: {id: 'x'} gives ' data-id="x"'.
function dataAttrs(data) {
  let out = '';
  if (data) {
    for (const k of Object.keys(data)) {
      if (data[k] != null) out += ' data-' + k + '="' + h(data[k]) + '"';
    }
  }
  return out;
}

const BADGE_TONES = new Set(['ok', 'warn', 'off', 'brand', 'info', 'accent']);

// A rounded label with an optional icon and a tone.
function badge(text, tone, icon) {
  const cls = BADGE_TONES.has(tone) ? 'badge ' + tone : 'badge';
  return '<span class="' + cls + '">' + (icon ? ic(icon, 13) : '') + '<span>' + h(text) + '</span></span>';
}

// A device's access to a share: "rw", "r" or none.
function permBadge(perm) {
  if (perm === 'rw') return badge(t('perm.rw'), 'brand', 'upload');
  if (perm === 'r') return badge(t('perm.r'), 'info', 'eye');
  return badge(t('perm.none'), 'off', 'lock');
}

// The three-way permission choice as a radio group; every choice carries the
// action, the given data attributes and its value in "data-perm".
function permSeg(cur, act, data, short) {
  const value = cur === 'r' || cur === 'rw' ? cur : '';
  const choices = [['', short ? 'perm.noShort' : 'perm.none'], ['r', 'perm.rShort'], ['rw', 'perm.rw']];
  let out = '<div class="seg" role="radiogroup">';
  for (const [v, key] of choices) {
    const on = v === value;
    out += '<button type="button" role="radio" class="seg-opt' + (on ? ' on' : '') + '" aria-checked="' + on +
      '" data-act="' + h(act) + '"' + dataAttrs(data) + ' data-perm="' + v + '">' + h(t(key)) + '</button>';
  }
  return out + '</div>';
}

// An on/off switch: a button with the role "switch", its state and an
// accessible label, running the given action.
function toggle(on, act, label, data, disabled) {
  return '<button type="button" role="switch" class="switch' + (on ? ' on' : '') + '" aria-checked="' + !!on +
    '" aria-label="' + h(label) + '" data-act="' + h(act) + '"' + dataAttrs(data) +
    (disabled ? ' disabled' : '') + '></button>';
}

// A collapsible block of technical details: rows of [label, value].
function techBlock(rows) {
  let out = '<details class="tech"><summary>' + ic('code', 16) + '<span>' + h(t('tech.title')) +
    '</span></summary><dl>';
  for (const [label, value] of rows || []) {
    out += '<dt>' + h(label) + '</dt><dd class="mono">' + h(value) + '</dd>';
  }
  return out + '</dl></details>';
}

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
        const first = notices[0] || {};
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

// The received list is loaded by the home's screens; the poll and the router
// only note when and at which count it was asked for.
function loadRecv() {
  UI.recvAt = Date.now();
  UI.recvCount = S ? S.recvCount : -1;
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

function render(force) {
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
  const size = m.getBoundingClientRect();
  const w = size.width;
  const mh = size.height;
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

// ---------------------------------------------------------------------------
// Home pages: sharing, devices, received files, pairing and their dialogs
// ---------------------------------------------------------------------------

// (end of home pages)

// ---------------------------------------------------------------------------
// Remote pages: homes, folder browser, transfers and their dialogs
// ---------------------------------------------------------------------------

// (end of remote pages)
