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

// Date formatters by language and options: making one is far dearer than using it.
const dateFormats = new Map();

function dateFormat(opts) {
  const key = uiLang() + '/' + JSON.stringify(opts);
  let f = dateFormats.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(uiLang(), opts);
    dateFormats.set(key, f);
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
  if (Number.isNaN(d.getTime())) return '';
  const today = new Date(now == null ? Date.now() : now);
  const time = dateFormat({ hour: '2-digit', minute: '2-digit' }).format(d);
  if (sameDay(d, today)) return t('time.today', { time });
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(d, yesterday)) return t('time.yesterday');
  const opts = { day: 'numeric', month: 'numeric' };
  if (d.getFullYear() !== today.getFullYear()) opts.year = 'numeric';
  return dateFormat(opts).format(d);
}

function fmtDate(ms) {
  const d = new Date(ms);
  return ms && !Number.isNaN(d.getTime()) ? dateFormat({}).format(d) : '';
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
let actionStates = 0; // state answers of actions (POST) taken so far; see api()

// Last markup written per region, countdown blocks removed.
const lastHtml = Object.create(null);
// The device cards of the devices screen as last built, by device id (viewDevices).
let devCards = new Map();

const UI = {
  route: '', lastRoute: null, face: '',
  onbStep: 1, onbRole: '', onbName: '', onbLink: '', onbBusy: false, onbPath: '',
  relayDraft: undefined, fwBusy: false, fwSkip: false, updHide: '', updMore: '', msgDraft: '',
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

// The state in an answer replaces S, except the state a read (the poll) brings when an
// action's state was taken while the read was under way: the read may have been answered
// before the action took effect, and would undo it until the next poll.
async function api(path, body) {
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
  if (!keys || keys.includes('main')) devCards = new Map();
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

// A pointer pressed inside a region: a rewrite before its release would swap the
// element under it, and the browser would then give no click at all.
let pressedIn = null;
document.addEventListener('pointerdown', ev => { pressedIn = ev.target; }, true);
// The release, or whatever ends the press without one (a drag, a context menu, the
// window losing focus).
for (const type of ['pointerup', 'pointercancel', 'dragstart', 'contextmenu']) {
  document.addEventListener(type, () => { setTimeout(() => { pressedIn = null; }); }, true);
}
window.addEventListener('blur', () => { pressedIn = null; });

// Writes a region only when its markup (without countdowns) changed, and
// never, unless forced, while the user is typing in a field inside it or
// holds the pointer down on it.
function setRegion(el, key, html, force) {
  if (!el) return false;
  const bare = html.replace(CD_BLOCK, '<!--cd--><!--/cd-->');
  if (!force && lastHtml[key] === bare) return false;
  if (!force && pressedIn && el.contains(pressedIn)) return false;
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

// Pairing: the QR image is asked again only when the link changes, and the
// countdown lives inside countdown blocks, so polls leave its nodes alone.
// The QR image of the open pairing link at the given size.
function pairQr(size) {
  if (S.pairUri !== UI.qrUri) {
    UI.qrUri = S.pairUri;
    UI.qrV++;
  }
  return '<img class="qr" src="/api/pairing/qr.png' + h(q({ v: UI.qrV })) + '" alt="" width="' + size +
    '" height="' + size + '">';
}

// The countdown ring of the open pairing code, inside a countdown block.
function pairTimer() {
  const left = Math.max(0, Math.round((Number(S.pairSecs) || 0) - (Date.now() - stateAt) / 1000));
  const off = (138.2 * (1 - left / Math.max(300, left))).toFixed(1);
  return '<div class="pair-timer"><!--cd--><svg class="ring" viewBox="0 0 48 48"' +
    ' width="48" height="48"><circle class="ring-bg" cx="24" cy="24" r="22" fill="none"/>' +
    '<circle class="ring-prog" cx="24" cy="24" r="22" fill="none" stroke-dasharray="138.2" stroke-dashoffset="' +
    off + '"/></svg><span class="cd">' + h(mmss(left)) + '</span><span class="cd-text"></span><!--/cd--></div>';
}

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

// The token leaves the address; the tab keeps it in its session storage (of this origin
// only), where the page that a reload gets without it finds it again.
(function dropTokenFromAddress() {
  try {
    if (TOKEN) sessionStorage.setItem('kb-token', TOKEN);
  } catch {
    // no session storage: a reload needs the link with the token again
  }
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
// Screens: onboarding, settings, messages, firewall and updates
// ---------------------------------------------------------------------------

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

function viewOnboarding() {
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
  o += '</div>' + langSelect('Language') + '</div>' + onbStepHtml() + '</div></div>';
  return o;
}

function onbHead(title, text) {
  const n = UI.onbStep;
  const m = onbSteps();
  return '<div class="onb-head"><div class="muted">' + h(t('onb.stepOf', { n, m })) + '</div>' +
    '<div class="onb-bar"><span style="width:' + Math.round(n / m * 100) + '%"></span></div>' +
    '<h2 class="onb-title">' + h(title) + '</h2>' + (text ? '<p class="muted">' + h(text) + '</p>' : '') + '</div>';
}

function onbRoleCard(role, icon, title, desc) {
  const on = onbRoleNow() === role;
  return '<div class="role-card' + (on ? ' on' : '') + '" role="radio" tabindex="0" aria-checked="' + on +
    '" data-act="onbRole" data-role="' + role + '">' + ic(icon, 28) + '<b>' + h(t(title)) + '</b><span class="muted">' +
    h(t(desc)) + '</span></div>';
}

// The overview of the four home steps: the current one marked, earlier ones checked.
function onbOverview() {
  const cur = UI.onbStep - 1;
  let o = '<ol class="onb-steps">';
  for (let i = 1; i <= 4; i++) {
    const state = i === cur ? ' class="cur" aria-current="step"' : i < cur ? ' class="done"' : '';
    o += '<li' + state + '><span class="onb-num">' + (i < cur ? ic('check', 14) : i) + '</span><span>' +
      h(t('onb.h.s' + i)) + '</span>' + (i === 2 || i === 3 ? '<small class="muted">' + h(t('onb.optional')) + '</small>' : '') +
      '</li>';
  }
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
      o += onbShareCard(devs, x => (x.subtype === 'camera' ? 'camera' : 'radar'), x => [x.subtype, x.addr].filter(Boolean).join(' · '));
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

ACT.onbRole = el => {
  UI.onbRole = el.dataset.role;
  render(true);
  const again = document.querySelector('.role-card[data-role="' + UI.onbRole + '"]');
  if (again) again.focus();
};
ACT.onbBack = () => {
  UI.onbStep = Math.max(1, UI.onbStep - 1);
  render(true);
};
ACT.onbNext = async () => {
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
};
ACT.onbFolder = async () => {
  try {
    const r = await api('/api/shares/pick', {});
    if (r.path) await api('/api/shares/add', { path: r.path, name: r.name || '' });
  } catch (e) {
    fail(e);
  }
  render(true);
};
ACT.onbPathUse = async () => {
  const path = UI.onbPath.trim();
  if (!path) return;
  if (await post('/api/shares/add', { path, name: '' })) {
    UI.onbPath = '';
    render(true);
  }
};
ACT.onbPair = () => post('/api/pairing/start');
ACT.onbDone = async () => {
  const host = onbRoleNow() === 'host';
  if (await setSetting({ setupDone: true })) location.hash = host ? '#share' : '#home';
};
INPUT.onbName = el => { UI.onbName = el.value; };
INPUT.onbPath = el => {
  UI.onbPath = el.value;
  const use = document.querySelector('[data-act="onbPathUse"]');
  if (use) use.disabled = !el.value.trim();
};
INPUT.onbLink = el => {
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

function viewSettings(section) {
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
    seg += '<button type="button" role="radio" aria-checked="' + on + '" data-act="themeSet" data-theme="' + v + '">' +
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

ACT.setJump = el => {
  const id = el.dataset.id;
  const card = byId('set-' + id);
  if (card) card.scrollIntoView({ behavior: 'smooth' });
  UI.route = UI.lastRoute = 'settings/' + id;
  history.replaceState(history.state, '', '#settings/' + id);
  for (const b of document.querySelectorAll('.settings-nav [data-act="setJump"]')) b.classList.toggle('active', b === el);
};
ACT.roleSet = el => {
  const role = el.dataset.role;
  if (role === S.role) return;
  confirmDlg(role === 'host' ? 'server' : 'home', t('set.roleChangeTitle'), t(role === 'host' ? 'set.roleToHost' : 'set.roleToRemote'),
    t('set.roleChangeYes'), false, async () => {
      if (await setSetting({ role })) location.hash = role === 'host' ? '#share' : '#home';
    });
};
ACT.themeSet = el => setSetting({ theme: el.dataset.theme || '' });
ACT.quit = () => {
  confirmDlg('power', t('set.quit'), t(isHost() ? 'set.quitHintHost' : 'set.quitHint'), t('set.quitBtn'), true, async () => {
    try {
      await api('/api/quit', {});
    } catch (e) {
      // the program may be gone before it answers
    }
    showQuit();
  });
};
ACT.relaySave = async () => {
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
ACT.setFolderPick = el => post(el.dataset.kind === 'recv' ? '/api/recv/browse' : '/api/downloads/browse', {});
CHANGE.devName = async el => {
  const name = el.value.trim();
  if (!name || name === S.deviceName) return;
  if (await setSetting({ deviceName: name })) toast(t('common.saved'));
};
CHANGE.maxFile = el => setSetting({ maxFileMB: Number(el.value) });
CHANGE.updEvery = el => setSetting({ updateEvery: el.value });
CHANGE.setFolder = el => {
  const path = el.value.trim();
  if (path) post(el.dataset.kind === 'recv' ? '/api/recv/set' : '/api/downloads/set', { path }, t('folder.saved'));
};
INPUT.relayDraft = el => { UI.relayDraft = el.value; };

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

function viewUpdateBanner() {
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
    o += '<div class="muted upd-notes" style="white-space:pre-line;' + (open ? 'max-height:40vh;overflow-y:auto' :
      'display:-webkit-box;-webkit-box-orient:vertical;-webkit-line-clamp:3;overflow:hidden') + '">' + h(notes) + '</div>';
    if (notes.length > 180 || notes.split('\n').length > 3) o += btnHtml('ghost sm', 'updMore', '', t(open ? 'upd.less' : 'upd.more'));
  }
  if (u.err) o += '<div style="color:#DD3333">' + h(t('upd.failed')) + '</div>';
  o += '</div><div class="upd-actions">' + (u.manual
    ? '<a class="btn primary" href="' + h(UPDATE_PAGE) + '" target="_blank" rel="noopener">' + h(t('upd.download')) + '</a>'
    : btnHtml('primary', 'updApply', 'download', t('upd.now'))) + btnHtml('ghost', 'updHide', '', t('upd.later')) + '</div></div>';
  return o;
}

ACT.updApply = () => post('/api/update/apply');
ACT.updCheck = () => post('/api/update/check');
ACT.updHide = () => {
  UI.updHide = (S.update || {}).version || '';
  render(true);
};
ACT.updMore = () => {
  const v = (S.update || {}).version || '';
  UI.updMore = UI.updMore === v ? '' : v;
  render(true);
};

// ---- Firewall -------------------------------------------------------------

function fwBusyNow() { return !!((S.firewall && S.firewall.busy) || UI.fwBusy); }

// The outcome of the last firewall change; the card shows a declined one muted.
function fwNote(fw, onPage) {
  if (fwBusyNow()) return '<p class="fw-note" style="color:#F7931A">' + h(t('fw.waiting')) + '</p>';
  if (fw.declined) {
    return onPage
      ? '<p class="fw-note" style="background:rgba(247,147,26,0.12);padding:8px 12px;border-radius:8px">' + h(t('fw.declined')) + '</p>'
      : '<p class="fw-note muted">' + h(t('fw.declined')) + '</p>';
  }
  if (fw.error) return '<p class="fw-note" style="color:#DD3333">' + h(t('fw.failed', { error: fw.error })) + '</p>';
  return '';
}

function viewFirewall() {
  const fw = S.firewall || {};
  const busy = fwBusyNow() ? ' disabled' : '';
  const path = fw.status === 'wrongpath';
  const intro = path ? t('fw.pathIntro', { old: fw.ruleExe }) : t(fw.status === 'blocked' ? 'fw.blockedIntro' : 'fw.intro');
  const option = (mode, icon, title, text, style) => '<button type="button" class="fw-opt card" data-act="fwApply" data-mode="' +
    mode + '"' + (style ? ' style="' + style + '"' : '') + busy + '>' + ic(icon, 24) + '<span><b>' + h(t(title)) + '</b><span class="muted">' +
    h(t(text)) + '</span></span></button>';
  return '<div class="fw-page" style="max-width:640px;margin:0 auto;padding:48px 16px"><div class="fw-brand"><img src="logo.svg" alt=""' +
    ' width="40" height="40"><span>Kitebarrow</span></div><h1>' + h(t(path ? 'fw.pathTitle' : 'fw.title')) + '</h1><p>' + h(intro) +
    '</p><div class="fw-opts">' + option('private', 'home', 'fw.privTitle', 'fw.privText', 'border:2px solid #F7931A') +
    option('public', 'globe', 'fw.pubTitle', 'fw.pubText', '') + '</div>' + fwNote(fw, true) + '<p class="muted">' +
    h(t('fw.scope', { exe: fw.exe || 'Kitebarrow.exe' })) + '</p>' + btnHtml('ghost', 'fwSkip', '', t('fw.skip'), busy) + '</div>';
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

ACT.fwApply = async el => {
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
ACT.fwSkip = () => {
  UI.fwSkip = true;
  render(true);
  api('/api/firewall/skip', {}).catch(() => {});
};
ACT.fwCheck = () => post('/api/firewall/check');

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

function viewMessages() {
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
function msgAfterMain(wrote, route) {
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

ACT.msgOpen = el => {
  const peer = el.dataset.peer || '';
  if (UI.msgPeer !== peer) UI.msgDraft = '';
  UI.msgPeer = peer;
  api('/api/messages/read', { peer }).then(() => render(false), () => {});
  render(true);
  setTimeout(msgScrollEnd, 30);
};
INPUT.msgDraft = el => { UI.msgDraft = el.value; };
FORMS.msgReply = async form => {
  const field = form.querySelector('input[name="text"]');
  const btn = form.querySelector('button[type="submit"]');
  const text = field ? field.value.trim() : '';
  if (!text || !btn || btn.disabled) return;
  btn.disabled = true;
  try {
    const r = await api('/api/messages/reply', { peer: form.dataset.peer, text });
    if (r.state && typeof r.state === 'object') S = r.state;
    UI.msgDraft = '';
    field.value = '';
  } catch (e) {
    fail(e);
  }
  btn.disabled = false;
  render(true);
};

// (end of screens)

// ---------------------------------------------------------------------------
// Home pages: sharing, devices, received files, pairing and their dialogs
// ---------------------------------------------------------------------------

UI.mail = { to: '', busy: false, msg: '', kind: '' };
UI.folderDraft = {};
// Notices whose dialog was closed without Done: the poll leaves them alone.
UI.noticeSkip = Object.create(null);

function stateList(key) {
  return S && Array.isArray(S[key]) ? S[key] : [];
}

function deviceName(id) {
  const d = stateList('devices').find(x => x && x.id === id);
  return d ? d.name : shortId(id);
}

function grantsOf(x) {
  return x && x.grants && typeof x.grants === 'object' ? x.grants : {};
}

function isDeviceShare(s) {
  return !!s && s.kind === 'device';
}

function shareIcon(s) {
  if (!isDeviceShare(s)) return 'folder';
  return s.subtype === 'camera' ? 'camera' : 'radar';
}

function btn(cls, act, label, icon, data, extra) {
  return '<button class="btn ' + cls + '" type="button" data-act="' + h(act) + '"' + dataAttrs(data) +
    (extra || '') + '>' + (icon ? ic(icon, 18) : '') + '<span>' + h(label) + '</span></button>';
}

function iconBtn(act, icon, tip, data, cls) {
  return '<button class="icon-btn' + (cls ? ' ' + cls : '') + '" type="button" data-act="' + h(act) + '"' +
    dataAttrs(data) + ' title="' + h(tip) + '" aria-label="' + h(tip) + '">' + ic(icon, 18) + '</button>';
}

function sectionHead(title, right) {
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

function viewShare() {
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
  let o = '<section class="card sec-card"><h2 class="section-title">' + h(t('sec.title')) + '</h2><ul class="checks">';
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

ACT.shareMenu = el => {
  const s = shareById(el.dataset.id);
  if (!s) return;
  const items = [{ icon: 'edit', label: t('common.edit'), action: () => ACT.editShare(el) }];
  if (!isDeviceShare(s)) {
    items.push({ icon: 'folder', label: t('share.openFolder'), action: () => ACT.shareOpen(el) });
  }
  items.push({ icon: 'trash', label: t('share.stop'), danger: true, action: () => askStopShare(s) });
  openMenu(el, items);
};
ACT.shareOpen = el => post('/api/shares/open', { id: el.dataset.id });
ACT.shareRemove = el => {
  const s = shareById(el.dataset.id);
  if (s) askStopShare(s);
};

ACT.grantAll = async el => {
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

ACT.hostToggle = () => {
  if (S.running) {
    confirmDlg('power', t('hero.stopTitle'), t('hero.stopText'), t('hero.stopYes'), true,
      () => post('/api/host/stop'));
  } else {
    post('/api/host/start');
  }
};

ACT.addDeviceNav = () => { location.hash = '#lan'; };
ACT.lanGo = () => {
  location.hash = '#lan';
  scanLan();
};

// ---- Paired devices screen --------------------------------------------------

// The two tabs of the devices screen, the current one marked.
function devTabs(cur) {
  const tab = (route, label) => '<a class="tab' + (route === cur ? ' on' : '') + '" href="#' + route + '"' +
    (route === cur ? ' aria-current="page"' : '') + '>' + h(label) + '</a>';
  return '<nav class="tabs" role="tablist">' + tab('devices', t('dev.tabPaired', { n: stateList('devices').length })) +
    tab('lan', t('dev.tabLan')) + '</nav>';
}

function viewDevices() {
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
    o += '<div class="matrix-row" data-share="' + h(s.id) + '">' + ic(isDeviceShare(s) ? 'camera' : 'folder', 20) +
      '<b><bdi>' + h(s.name) + '</bdi></b>' + permSeg(grants[s.id], 'grant', { peer: d.id, share: s.id }, true) + '</div>';
  }
  const inboxOn = d.inbox !== false;
  o += '<div class="matrix-row inbox-row">' + ic('inbox', 20) + '<span class="dev-info"><b>' + h(t('dev.inbox')) +
    '</b><span class="muted">' + h(t('dev.inboxHint')) + '</span></span>' +
    toggle(inboxOn, 'inbox', t('dev.inbox'), { id: d.id, on: inboxOn ? '1' : '' }) + '</div>';
  return o + '</div></section>';
}

// From a link (data-open) the matrix always opens; the button toggles it.
ACT.expandDev = el => {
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
ACT.grant = el => post('/api/grants', { peer: el.dataset.peer, share: el.dataset.share, perm: el.dataset.perm });
ACT.inbox = el => post('/api/devices/inbox', { id: el.dataset.id, allow: !el.dataset.on });
ACT.removeDev = el => {
  const id = el.dataset.id;
  confirmDlg('trash', t('dev.remove'), t('dev.removeText', { name: deviceName(id) }), t('dev.removeYes'), true,
    () => post('/api/devices/remove', { id }, t('dev.removed')));
};

// ---- Received files screen --------------------------------------------------

function loadRecv() {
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

INPUT.folderDraft = el => {
  const kind = el.dataset.kind;
  UI.folderDraft[kind] = el.value;
  const b = el.parentNode.querySelector('[data-act="folderUse"]');
  if (b) b.disabled = !folderUsable(kind, el.value);
};
ACT.folderUse = async el => {
  const kind = el.dataset.kind;
  const field = el.parentNode.querySelector('[data-act="folderDraft"]');
  const path = String(field ? field.value : UI.folderDraft[kind] || '').trim();
  if (!path || !hasOwn(FOLDER_SET, kind)) return;
  if (await post(FOLDER_SET[kind], { path }, t('folder.saved'))) {
    delete UI.folderDraft[kind];
    render(true);
  }
};

function viewReceived() {
  const items = UI.recv && Array.isArray(UI.recv.items) ? UI.recv.items : [];
  let o = head(t('nav.received'), t('recv.sub')) + '<section class="card folder-card">' + ic('folder', 24) +
    '<div class="folder-main"><b>' + h(t('recv.folder')) + '</b>' + folderEdit('recv') + '</div>' +
    btn('secondary', 'recvOpen', t('common.open')) + btn('secondary', 'recvBrowse', t('common.change')) +
    '</section><section class="card">';
  if (!items.length) {
    o += '<div class="empty">' + ic('inbox', 32) + '<p class="muted">' + h(t('recv.none')) + '</p></div>';
  } else {
    o += '<table class="table recv-table"><colgroup><col style="width:36px"><col><col style="width:170px">' +
      '<col style="width:100px"><col style="width:130px"><col style="width:110px"></colgroup><thead><tr><th></th><th>' +
      h(t('br.colName')) + '</th><th>' + h(t('recv.from')) + '</th><th>' + h(t('br.colSize')) + '</th><th>' +
      h(t('recv.time')) + '</th><th></th></tr></thead><tbody>';
    for (const e of items) {
      if (!e) continue;
      const shared = e.kind === 'share';
      o += '<tr class="recv-item"><td>' + ic(fileIcon(e.name), 20) + '</td><td><b class="recv-name"><bdi>' + h(e.name) +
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

ACT.recvReveal = el => post('/api/received/reveal', { name: el.dataset.name });
ACT.recvOpen = () => post('/api/recv/open');
ACT.recvBrowse = async () => {
  if (await post('/api/recv/browse')) {
    delete UI.folderDraft.recv;
    render(true);
  }
};

// ---- Pairing ----------------------------------------------------------------

async function pairStart(dialog) {
  try {
    await api('/api/pairing/start', {});
    stateAt = Date.now();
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

ACT.pairStart = () => pairStart(true);
ACT.pairNew = () => pairStart(true);
ACT.pairStartInline = () => pairStart(false);
ACT.pairOpen = () => openModal({ type: 'pair' });
ACT.pairEnd = () => {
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

MODALS.pair = () => {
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

ACT.copyLink = async () => {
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

ACT.sendLink = async () => {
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

INPUT.pairMail = el => { UI.mail.to = el.value; };
ACT.pairMailSend = async () => {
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
      S = r.state;
      stateAt = Date.now();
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

MODALS.notice = m => {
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
MODAL_CLOSE.notice = noticeClose;

ACT.noticePerm = el => {
  const m = UI.modal;
  if (!m || m.type !== 'notice') return;
  m.grants[el.dataset.share] = el.dataset.perm;
  render(true);
};
ACT.noticeDone = async () => {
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
ACT.noticeRemove = () => {
  const m = UI.modal;
  if (!m || m.type !== 'notice') return;
  noticeClose(m);
  post('/api/devices/remove', { id: m.id }, t('dev.removed'));
};

// ---- Add folder and edit share dialogs --------------------------------------

function whoRows(grants, act) {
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

function nameField(value) {
  return '<label class="label" for="shareName">' + h(t('share.nameLabel')) + '</label><input class="input" ' +
    'id="shareName" type="text" maxlength="64" data-act="mName" value="' + h(value) + '">';
}

ACT.addFolder = () => {
  openModal({ type: 'addFolder', path: '', name: '', grants: {}, added: '' });
  ACT.pickFolder();
};

ACT.pickFolder = async () => {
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

MODALS.addFolder = m => {
  const body = '<label class="label" for="sharePath">' + h(t('share.folderLabel')) + '</label><div class="path-row">' +
    '<div class="input-icon">' + ic('folder', 18) + '<input class="input mono" id="sharePath" type="text" ' +
    'spellcheck="false" autocomplete="off" data-act="mPath" placeholder="' + h(t('folder.pathPlaceholder')) +
    '" value="' + h(m.path) + '"' + (m.added ? ' readonly' : '') + '></div>' +
    btn('secondary', 'pickFolder', t('share.browse'), '', null, m.added ? ' disabled' : '') + '</div>' +
    nameField(m.name) + whoRows(m.grants, 'mPerm');
  return modalShell(700, 'folder-plus', t('share.addTitle'), body, btn('secondary', 'closeModal', t('common.cancel')) +
    btn('primary', 'shareCreate', t('share.create'), 'check', null, m.path.trim() ? '' : ' disabled'));
};

INPUT.mPath = el => {
  const m = UI.modal;
  if (!m || m.type !== 'addFolder') return;
  m.path = el.value;
  const b = document.querySelector('#modal [data-act="shareCreate"]');
  if (b) b.disabled = !m.path.trim();
};
INPUT.mName = el => {
  if (UI.modal) UI.modal.name = el.value;
};
ACT.mPerm = el => {
  const m = UI.modal;
  if (!m || !m.grants) return;
  m.grants[el.dataset.peer] = el.dataset.perm;
  render(true);
};

// Posts the grants of `m` that differ from `base`, one device at a time; the
// first failure ends it. Granted ones are noted in `base`, so a retry sends
// only what is still missing.
async function applyGrants(m, share, base) {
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
ACT.shareCreate = () => {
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

ACT.editShare = el => {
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

MODALS.editShare = m => {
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
function parsePorts(text) {
  const out = [];
  for (const part of String(text == null ? '' : text).split(/[\s,;]+/)) {
    const n = Number(part);
    if (part && Number.isInteger(n) && n >= 1 && n <= 65535) out.push(n);
  }
  return out;
}

ACT.shareSave = () => {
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

// (end of home pages)

// ---------------------------------------------------------------------------
// Local network page, device shares and the live view
// ---------------------------------------------------------------------------

UI.lanTried = false;
UI.lanManual = { ip: '', name: '' };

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

function lanIcon(kind) {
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

async function scanLan() {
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

ACT.lanScan = () => scanLan();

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

function viewLan() {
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

INPUT.lanManIp = el => { UI.lanManual.ip = el.value; };
INPUT.lanManName = el => { UI.lanManual.name = el.value; };

// The onboarding's device step: the scan button and the shareable devices found.
function viewOnbScan() {
  let o = '<div class="onb-scan intro-row">' + lanScanBtn('tonal') + '<p class="muted">' + h(t('onb.scanHint')) + '</p></div>';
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

function onbScanStart() {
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

ACT.addDev = el => {
  const d = el.dataset;
  const name = d.name && !IPV4_LIKE.test(d.name) ? d.name : d.brand || kindText(d.kind);
  openModal(devModal(d.ip, name, d.kind, d.brand, d.ports, d.web));
};

FORMS.manualCam = () => {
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
function devFields(m, fixed) {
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

ACT.mType = el => {
  const m = devRecord();
  if (!m) return;
  m.subtype = el.dataset.type;
  if (m.subtype === 'other') m.web = 0;
  else if (!Number(m.web)) m.web = 80;
  render(true);
};
INPUT.mIp = el => { const m = devRecord(); if (m) m.ip = el.value; };
INPUT.mWeb = el => {
  const m = devRecord();
  const digits = el.value.replace(/\D/g, '');
  if (digits !== el.value) el.value = digits;
  if (m) m.web = Number(digits) || 0;
};
INPUT.mPorts = el => { const m = devRecord(); if (m) m.ports = el.value; };
INPUT.mSnap = el => { const m = devRecord(); if (m) m.snap = el.value; };
INPUT.mRtsp = el => { const m = devRecord(); if (m) m.rtsp = el.value; };
CHANGE.mTls = el => { const m = devRecord(); if (m) m.tls = el.checked; };
CHANGE.mCtl = el => { const m = devRecord(); if (m) m.ctl = el.value; };

MODALS.addDev = m => {
  const cam = m.subtype === 'camera';
  const body = '<p class="muted">' + h(t(cam ? 'cam.text' : 'dev.addText')) + '</p>' + nameField(m.name) +
    devFields(m) + whoRows(m.grants, 'mPerm');
  return modalShell(640, cam ? 'camera' : 'radar', t(cam ? 'cam.title' : 'dev.addTitle'), body,
    btn('secondary', 'closeModal', t('common.cancel')) +
    btn('primary', 'devCreate', t('dev.save'), 'plus', null, m.busy ? ' disabled' : ''));
};

// The new share's id stays in the dialog, so saving again after a failed grant
// only sets the grants still missing and never adds the device twice.
ACT.devCreate = async () => {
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
function ownUrl(s) {
  const addr = String(s.addr == null ? '' : s.addr);
  const host = addr.includes(':') ? '[' + addr + ']' : addr;
  const tls = !!s.tls;
  const port = Number(s.web) || 0;
  const bare = (tls && port === 443) || (!tls && port === 80);
  return (tls ? 'https://' : 'http://') + host + (bare ? '' : ':' + port) + '/';
}

function ownDevActs(s) {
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
function devActs(x, sh) {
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

ACT.devOpen = async el => {
  toast(t('dev.opening'));
  try {
    await api('/api/dev/open', { h: el.dataset.h || '', s: el.dataset.s || '', mode: 'web', open: true });
  } catch (e) {
    fail(e);
    return;
  }
  toast(t('dev.opened'));
};

ACT.devRtsp = async el => {
  let r;
  try {
    r = await api('/api/dev/open', { h: el.dataset.h || '', s: el.dataset.s || '', mode: 'rtsp' });
  } catch (e) {
    fail(e);
    return;
  }
  openModal({ type: 'rtsp', url: String(r.url == null ? '' : r.url) });
};

MODALS.rtsp = m => modalShell(560, 'film', t('dev.rtspTitle'), '<p class="muted">' + h(t('dev.rtspText')) +
  '</p><div class="path-row"><input class="input mono" id="rtspUrl" type="text" readonly value="' + h(m.url) + '">' +
  btn('secondary', 'rtspCopy', t('dev.copy')) + '</div>', btn('primary', 'closeModal', t('common.close')));

ACT.rtspCopy = async () => {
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

function liveOpen() { return liveView !== null; }

function liveClose() {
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

ACT.devLive = el => openLive(el.dataset.h || '', el.dataset.s || '', el.dataset.name || '');
ACT.liveClose = () => liveClose();
ACT.liveScrim = (el, ev) => {
  if (ev.target === el) liveClose();
};

// (end of the local network page)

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

// A poll answered before the program dropped the link still holds it: the link counts as
// shown until the answer of the dismissal, so that such a poll does not open it again.
MODAL_CLOSE.link = () => {
  UI.modal = null;
  const dropped = UI.linkShown;
  api('/api/pair/dismiss', {}).catch(() => {}).then(() => {
    if (UI.linkShown === dropped) UI.linkShown = '';
  });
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

// ---------------------------------------------------------------------------
// Control tiles: the devices with a control driver, read and commanded in place
// ---------------------------------------------------------------------------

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

UI.ctlRescanning = false;
UI.ctlRescanMsg = '';

function ctlKey(hid, sid) {
  return (hid || '') + '|' + (sid || '');
}

function ctlEntry(key) {
  if (!hasOwn(UI.ctl, key)) {
    UI.ctl[key] = {
      at: 0, st: null, err: '', loading: false, busy: false, pend: null, timer: 0,
      snap: '', snapAt: 0, camBusy: false, cfgOpen: false, ents: '',
      loginBusy: false, loginErr: '', loginUser: '', mfa: false, flow: '',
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

function ctlHasText(key) {
  return hasOwn(L, key) && typeof L[key] === 'string';
}

// A translated text when the key has one, else the raw value (device words).
function ctlWord(prefix, value) {
  const v = String(value == null ? '' : value);
  return ctlHasText(prefix + v) ? t(prefix + v) : v;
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
    e.err = parts || !st.err ? '' : String(st.err);
    if (isCmd && st.err) toast(t('ctl.failed'), true);
  } catch (err) {
    e.err = errText(err);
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
function camApply() {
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

function startDeviceTimers() {
  setInterval(ctlPoll, 2000);
  setInterval(camTick, 2500);
}

// ---- Drawing -----------------------------------------------------------------

function ctlNote(text, tone) {
  return '<div class="ctl-note' + (tone ? ' ' + tone : '') + '">' + ic('info', 17) + '<span>' + h(text) +
    '</span></div>';
}

function ctlMuted(text) {
  return '<p class="ctl-muted muted">' + h(text) + '</p>';
}

// The banner and the grid of tiles of a home (the empty id: this computer's own).
function ctlGrid(hid, shares) {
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
  if (!st) o += e.err ? ctlNote(e.err, 'warn') : ctlMuted(t('ctl.loading'));
  else if (st.net === 'other') o += ctlNote(t('ctl.net.other'));
  else if (need) o += ctlNeed(hid, sh, e, st, type, ro);
  else if (type === 'camera') o += ctlCamBody(own, ro, key, d, e, st);
  else if (e.err) o += ctlNote(e.err, 'warn');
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
  const sub = [t(on ? 'ctl.on' : 'ctl.off')];
  if (ctlNum(c.w) > 0) sub.push(fmtW(c.w));
  if (ctlNum(c.kwh) > 0) sub.push(fmtKWh(c.kwh));
  const data = Object.assign({ ch: c.id == null ? '' : String(c.id) }, d);
  let o = '<div class="ctl-chan"><div class="ctl-chan-text"><bdi>' + h(name) + '</bdi><span class="muted">' +
    h(sub.join(' · ')) + '</span></div>' +
    (c.ro || ro ? badge(t(on ? 'ctl.on' : 'ctl.off'), on ? 'ok' : 'off') : toggle(on, 'ctlOn', name, data)) + '</div>';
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
    else if (err && err !== 'link_button') o += '<p class="warn-text">' + h(err) + '</p>';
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
  if (e.loginErr) o += '<p class="warn-text">' + h(ctlWord('ctl.ha.err.', e.loginErr)) + '</p>';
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

ACT.ctlPower = el => {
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
ACT.ctlMode = el => ctlChip(el, 'mode');
ACT.ctlFan = el => ctlChip(el, 'fan');

// Taps add up: each restarts the pause, after which one set-point goes out.
ACT.ctlStep = el => {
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

ACT.ctlOn = el => {
  const st = ctlOf(el).st;
  const c = st && ctlList(st.channels).find(x => String(x.id) === el.dataset.ch);
  if (!c) return;
  c.on = !c.on;
  ctlCmd(el, { ch: el.dataset.ch, on: c.on });
};
CHANGE.ctlBri = el => ctlCmd(el, { ch: el.dataset.ch || '', bri: Number(el.value), on: true });
CHANGE.ctlColor = el => ctlCmd(el, { ch: el.dataset.ch || '', color: el.value, on: true });
ACT.ctlLink = el => ctlCmd(el, { link: true });

ACT.ctlCfgOpen = el => {
  const e = ctlOf(el);
  e.cfgOpen = !e.cfgOpen;
  render(true);
};

ACT.ctlRescan = async () => {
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

FORMS.haLogin = async form => {
  const sid = form.dataset.s || '';
  const e = ctlEntry(ctlKey('', sid));
  if (e.loginBusy) return;
  const f = form.elements;
  const user = e.mfa ? e.loginUser : String(f.user ? f.user.value : '').trim();
  const pass = e.mfa || !f.pass ? '' : String(f.pass.value);
  const code = e.mfa && f.code ? String(f.code.value).trim() : '';
  if (!e.mfa && (!user || !pass)) return;
  e.loginBusy = true;
  e.loginErr = '';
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
      e.loginErr = r.err ? String(r.err) : '';
    } else {
      e.mfa = false;
      e.flow = '';
      e.loginErr = r.err ? String(r.err) : 'invalid_auth';
    }
  } catch (err) {
    e.loginErr = errText(err);
  }
  e.loginBusy = false;
  render(true);
  if (e.mfa) {
    const code = document.querySelector('form[data-form="haLogin"][data-s="' + CSS.escape(sid) + '"] input[name="code"]');
    if (code) code.focus();
  }
  if (!e.loginErr) ctlLoad('', sid);
};

FORMS.ctlCfg = async form => {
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

ACT.ctlHaLogout = async el => {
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

FORMS.camCfg = form => {
  const user = String(form.elements.user.value);
  const pass = String(form.elements.pass.value);
  if (user && pass) camLogin(form.dataset.s || '', user, pass);
};
ACT.ctlCamForget = el => camLogin(el.dataset.s || '', '', '');

// (end of control tiles)
