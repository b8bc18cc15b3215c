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
MODAL_CLOSE.notice = m => {
  UI.modal = null;
  post('/api/devices/ack', { id: m.id });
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

// A saved home's status; a home without one counts as an empty status.
function homeStat(id) {
  const homes = S.homes;
  const st = Array.isArray(homes) ? homes.find(x => x && x.id === id)
    : (homes && typeof homes === 'object' ? homes[id] : null);
  return st && typeof st === 'object' ? st : {};
}

function savedHomes() {
  return Array.isArray(S.hosts) ? S.hosts.filter(x => x && typeof x === 'object') : [];
}

function savedHome(id) {
  return savedHomes().find(x => x.id === id) || null;
}

function transferList() {
  return Array.isArray(S.transfers) ? S.transfers.filter(j => j && typeof j === 'object') : [];
}

function xferActive(j) {
  return j.state === 'running' || j.state === 'queued';
}

// Progress of a transfer in whole percent.
function pct(j) {
  const size = Number(j.size) || 0;
  if (size > 0) return Math.min(100, Math.round((Number(j.done) || 0) * 100 / size));
  return j.state === 'done' ? 100 : 0;
}

function xferBar(p) {
  return '<div class="bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="' + p +
    '"><span style="width:' + p + '%"></span></div>';
}

function xferSizes(j) {
  return fmtSize(Number(j.done) || 0) + ' / ' + fmtSize(Number(j.size) || 0);
}

function toolBtn(icon, title, act, data) {
  return '<button class="icon-btn" type="button" data-act="' + act + '"' + dataAttrs(data) + ' title="' +
    h(title) + '" aria-label="' + h(title) + '">' + ic(icon, 18) + '</button>';
}

function labelBtn(cls, icon, label, act, data, disabled) {
  return '<button class="btn ' + cls + '" type="button" data-act="' + act + '"' + dataAttrs(data) +
    (disabled ? ' disabled' : '') + '>' + (icon ? ic(icon, 18) : '') + '<span>' + h(label) + '</span></button>';
}

// ---- Addresses of the folder browser --------------------------------------

function browseHref(hid, sid, path) {
  const segs = String(path || '/').split('/').filter(Boolean).map(encodeURIComponent);
  return '#browse/' + encodeURIComponent(hid) + '/' + encodeURIComponent(sid) + '/' + segs.join('/');
}

function routePart(s) {
  try { return decodeURIComponent(s); } catch (e) { return null; }
}

// The route's home, share and path. Empty, "." and ".." segments are dropped;
// a segment that does not decode sends the whole path to the share's root.
function parseBrowse(route) {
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

function childPath(path, name) {
  return path === '/' ? '/' + name : path + '/' + name;
}

function lastSegment(path) {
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

function recentRecord(entry) {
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

// Slots of the device pages: the buttons of a device share and the grid of
// control tiles.
function shareDevButtons() { return ''; }
function ctlTiles() { return ''; }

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
  const buttons = shareDevButtons(x, sh);
  return '<div class="share-item">' + ic(sh.subtype === 'camera' ? 'camera' : 'radar') +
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
  if (ctl.length) out += '<div class="ctl-grid">' + ctlTiles(x, ctl) + '</div>';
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

function viewHome() {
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

ACT.homesRefresh = () => post('/api/homes/refresh', {});
ACT.homeRetry = el => post('/api/homes/refresh', { id: el.dataset.id || '' });

ACT.homeMenu = el => {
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

ACT.msgDlg = el => openModal({ type: 'homeMsg', id: el.dataset.id || '', text: '', busy: false });

ACT.msgSend = async () => {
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

FORMS.quickMsg = async form => {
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

CHANGE.msgTo = el => {
  UI.msgTo = el.value;
  render(true);
};

INPUT.mText = el => { if (UI.modal) UI.modal.text = el.value; };
INPUT.mName = el => { if (UI.modal) UI.modal.name = el.value; };
INPUT.mLink = el => { if (UI.modal) UI.modal.link = el.value; };

function dlgCancelBtn() {
  return '<button class="btn secondary" type="button" data-act="closeModal">' + h(t('common.cancel')) + '</button>';
}

MODALS.homeMsg = m => {
  const x = savedHome(m.id);
  const name = x ? x.name : '';
  return modalShell(520, 'message', t('msg.toTitle', { name }),
    '<p class="muted">' + h(t('msg.hint', { name })) + '</p><textarea class="input" data-act="mText" rows="5" ' +
    'maxlength="2000" placeholder="' + h(t('msg.ph')) + '" aria-label="' + h(t('msg.ph')) + '">' + h(m.text) +
    '</textarea>',
    dlgCancelBtn() + labelBtn('primary', 'arrow-up', t('msg.send'), 'msgSend', null, m.busy));
};

MODALS.homeRename = m => modalShell(460, 'edit', t('home.rename'),
  '<input class="input" data-act="mName" maxlength="64" value="' + h(m.name) + '" aria-label="' +
  h(t('home.rename')) + '">',
  dlgCancelBtn() + labelBtn('primary', '', t('common.save'), 'renameGo'));

ACT.renameGo = () => {
  const m = UI.modal;
  if (!m || m.type !== 'homeRename') return;
  UI.modal = null;
  post('/api/homes/rename', { id: m.id, name: m.name });
};

// Files to a home too old for folder browsing go one by one to its inbox.
ACT.sendOld = el => {
  UI.oldHome = el.dataset.id || '';
  const pick = byId('filePick');
  if (!pick) return;
  pick.dataset.mode = 'old';
  pick.value = '';
  pick.click();
};

PICK.old = async files => {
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

MODALS.addHome = m => modalShell(600, 'qr', t('home.add'),
  '<ol class="steps"><li><span class="step-n">1</span><span>' + th('addHome.s1') + '</span></li>' +
  '<li><span class="step-n">2</span><span>' + th('addHome.s2') + '</span></li></ol>' +
  '<textarea class="input mono" data-act="mLink" rows="3" placeholder="fernhold://pair?…" aria-label="' +
  h(t('home.add')) + '">' + h(m.link || '') + '</textarea><p class="muted">' + h(t('addHome.hint')) + '</p>',
  dlgCancelBtn() + labelBtn('primary', '', t('onb.continue'), 'addHomeGo', null, m.busy));

ACT.addHome = () => openModal({ type: 'addHome', link: '' });

ACT.addHomeGo = async () => {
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
MODALS.link = m => {
  const p = S.pending;
  if (!p || !p.link) return MODALS.addHome(m);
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

MODAL_CLOSE.link = () => {
  UI.modal = null;
  UI.linkShown = '';
  api('/api/pair/dismiss', {}).catch(() => {});
  render(true);
};
ACT.linkCancel = () => MODAL_CLOSE.link();

ACT.linkConfirm = async () => {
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

// ---- Folder browser -------------------------------------------------------

let brGen = 0;
let brSearchTimer = 0;

function openBrowse(hid, sid, path) {
  const b = UI.B;
  if (b && b.h === hid && b.s === sid && b.path === path) return;
  UI.sel.clear();
  brGen++;
  UI.B = { h: hid, s: sid, path, entries: [], next: '', total: 0, loading: true, err: '', q: '', typed: '', gen: brGen };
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
    b.err = '';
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
    b.err = e && typeof e.code === 'string' && e.code ? e.code : 'err.unknown';
    if (b.err === 'err.s.forbidden' || b.err === 'err.s.not_paired') {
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
    return '<div class="card br-err">' + ic('info', 20, 1.8, 'warn') + '<span>' + h(errText({ code: b.err })) +
      '</span>' + labelBtn('secondary', 'refresh', t('common.retry'), 'brReload') + '</div>';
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

function viewBrowse(rest) {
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

// The running uploads to the open home, written in place at every render.
function uploadBoxHtml() {
  const b = UI.B;
  if (!b) return '';
  return transferList().filter(j => j.dir === 'up' && j.home === b.h && xferActive(j)).slice(0, 3).map(j => {
    const p = pct(j);
    return '<div class="up-row">' + ic('upload', 18) + '<span class="up-text"><bdi>' +
      h(t('br.sending', { name: j.name })) + '</bdi>' + xferBar(p) + '<span class="muted">' +
      h(p + ' % · ' + xferSizes(j)) + '</span></span>' + labelBtn('secondary', '', t('common.cancel'), 'xferCancel',
        { id: j.id }) + '</div>';
  }).join('');
}

function refreshUploadBox(mainChanged) {
  const box = byId('upBox');
  if (box) {
    const html = uploadBoxHtml();
    if (mainChanged || box.dataset.html !== html) {
      box.innerHTML = html;
      box.dataset.html = html;
    }
  }
  return mainChanged;
}

INPUT.brSearch = el => {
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

CHANGE.brSort = async el => {
  if (await setSetting({ sort: el.value })) loadBrowse(false);
};

ACT.brView = el => setSetting({ view: el.dataset.v || 'grid' });
ACT.brReload = () => loadBrowse(false);
ACT.brMore = () => {
  if (UI.B && UI.B.next && !UI.B.loading) loadBrowse(true);
};

function brEntry(name) {
  return UI.B ? UI.B.entries.find(e => e.n === name && e.t !== 'd') || null : null;
}

ACT.toggleSel = el => {
  const n = el.dataset.n || '';
  if (UI.sel.has(n)) UI.sel.delete(n);
  else if (brEntry(n)) UI.sel.add(n);
  render(true);
};

const OPEN_IN_TAB = new Set(['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'application/pdf', 'text/plain']);

ACT.openFile = el => {
  const b = UI.B;
  const e = brEntry(el.dataset.n || '');
  if (!b || !e) return;
  if (UI.sel.size) {
    ACT.toggleSel(el);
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

ACT.dlOne = el => downloadNames([el.dataset.n || '']);
ACT.dlSel = () => downloadNames(Array.from(UI.sel));
ACT.selAll = () => {
  if (!UI.B) return;
  for (const e of UI.B.entries) if (e.t !== 'd') UI.sel.add(e.n);
  render(true);
};
ACT.selNone = () => {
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

ACT.uploadPick = () => {
  const pick = byId('filePick');
  if (!pick) return;
  pick.dataset.mode = 'up';
  pick.value = '';
  pick.click();
};
PICK.up = files => uploadFiles(files);

ACT.mkdirDlg = () => openModal({ type: 'mkdir', name: t('br.newFolderDefault') });

MODALS.mkdir = m => modalShell(460, 'folder-plus', t('br.newFolder'),
  '<label class="field"><span>' + h(t('br.folderName')) + '</span><input class="input" data-act="mName" ' +
  'maxlength="120" value="' + h(m.name) + '"></label>',
  dlgCancelBtn() + labelBtn('primary', '', t('common.create'), 'mkdirGo'));

ACT.mkdirGo = async () => {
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

// Thumbnails that fail to load leave the file-type icon alone.
document.addEventListener('error', ev => {
  const el = ev.target;
  if (el && el.tagName === 'IMG' && el.classList.contains('thumb')) el.remove();
}, true);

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

// ---- Transfers screen -----------------------------------------------------

function xferState(j) {
  if (j.state === 'running') {
    const p = pct(j);
    return xferBar(p) + '<span class="muted">' + h(p + ' % · ' + fmtSize(Number(j.speed) || 0) + '/s') +
      '</span>';
  }
  if (j.state === 'failed') {
    return '<span class="danger-text">' + h(t('xfer.failed', { why: errText({ code: j.err }) })) + '</span>';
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

function viewTransfers() {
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

ACT.xferCancel = el => post('/api/transfers/cancel', { id: el.dataset.id || '' });
ACT.xferRetry = el => post('/api/transfers/retry', { id: el.dataset.id || '' });
ACT.xferReveal = el => post('/api/transfers/reveal', { id: el.dataset.id || '' });
ACT.xferClear = () => post('/api/transfers/clear', {});
ACT.dlOpen = () => post('/api/downloads/open', {});
ACT.dlBrowse = () => post('/api/downloads/browse', {});

// (end of remote pages)
