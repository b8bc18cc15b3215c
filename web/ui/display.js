// Display functions, icons and small elements: what every screen draws its markup with.
// Nothing here touches the document, so these run outside a browser too.

// Texts and escaping. `L` holds the translations of the loaded language, `lang` its code
// ('' until the first load); the client core loads them and hands them over with useTexts.
export let L = {};
export let lang = '';

export function useTexts(texts, code) {
  L = texts;
  lang = code;
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Escapes a value for markup; null and undefined become the empty text.
export function h(v) {
  return v == null ? '' : String(v).replace(/[&<>"']/g, c => HTML_ESCAPES[c]);
}

export function hasOwn(obj, key) {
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
export function t(key, vars) {
  return fillVars(textOf(key), vars, String);
}

// Markup of a key: the text is cut at "**" first, then each piece is escaped
// and filled with escaped values, so bold can only come from the text itself.
export function th(key, vars) {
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

export const ICONS = Object.freeze(Object.assign(Object.create(null), {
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
export function ic(name, size, stroke, cls) {
  if (!hasOwn(ICONS, name)) return '';
  const px = size || 20;
  return '<svg class="ic' + (cls ? ' ' + h(cls) : '') + '" width="' + px + '" height="' + px +
    '" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="' + (stroke || 1.8) +
    '" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' +
    ICONS[name] + '</svg>';
}

// Numbers, sizes and times in the UI language.

export function uiLang() {
  return (typeof lang === 'string' && lang) || 'en';
}

const numberFormats = new Map();

export function numberFormat(maxFraction) {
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

export function fmtNum(n) {
  const v = Number(n);
  return n == null || n === '' || !Number.isFinite(v) ? '' : numberFormat(3).format(v);
}

const SIZE_UNITS = ['unit.b', 'unit.kb', 'unit.mb', 'unit.gb', 'unit.tb'];

export function fmtSize(bytes) {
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

export function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// A moment (Unix milliseconds) relative to now: today and yesterday by name
// with the time, older ones as day and month (and the year when not this one).
export function fmtTime(ms, now) {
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

export function fmtDate(ms) {
  const d = new Date(ms);
  return ms && !Number.isNaN(d.getTime()) ? dateFormat({}).format(d) : '';
}

export function shortId(id) {
  return id ? '\u2026' + String(id).slice(-8) : '';
}

// Seconds as minutes, a colon and two-digit seconds.
export function mmss(secs) {
  const s = Math.max(0, Math.floor(Number(secs) || 0));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// Icons of devices and files.

const TABLET_WORDS = /tablet|tabletti|tahvel|surfplatta|ipad|tab(?![\p{L}\p{N}])/u;
const PHONE_WORDS = /phone|puhelin|telefon|mobiil|pixel|galaxy|iphone|android/;

// The icon a device's name suggests: "tablet", "phone" or "laptop".
export function devIcon(name) {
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

export function ext(name) {
  return extOf(name).toUpperCase().slice(0, 5);
}

const MIME_BY_EXT = Object.freeze(Object.assign(Object.create(null), {
  jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp',
  heic: 'image/heic', mp4: 'video/mp4', mov: 'video/quicktime', mp3: 'audio/mpeg', pdf: 'application/pdf',
}));

// The media type of a file name by its extension, empty when not known.
export function guessMime(name) {
  const e = extOf(name).toLowerCase();
  return hasOwn(MIME_BY_EXT, e) ? MIME_BY_EXT[e] : '';
}

export function fileIcon(name, mime) {
  const m = String(mime || guessMime(name)).toLowerCase();
  if (m.startsWith('image/')) return 'image';
  if (m.startsWith('video/')) return 'film';
  if (m.startsWith('audio/')) return 'music';
  if (m === 'application/pdf') return 'pdf';
  return 'file';
}

// Small elements. Texts are given translated; everything is escaped here.

// Data attributes from a record: {id: 'x'} gives ' data-id="x"'.
export function dataAttrs(data) {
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
export function badge(text, tone, icon) {
  return '<span class="badge' + (BADGE_TONES.has(tone) ? ' ' + tone : '') + '">' + (icon ? ic(icon, 13) : '') + '<span>' + h(text) + '</span></span>';
}

// A device's access to a share: "rw", "r" or none.
export function permBadge(perm) {
  if (perm === 'rw') return badge(t('perm.rw'), 'brand', 'upload');
  if (perm === 'r') return badge(t('perm.r'), 'info', 'eye');
  return badge(t('perm.none'), 'off', 'lock');
}

// The three-way permission choice as a radio group; every choice carries the
// action, the given data attributes and its value in "data-perm".
export function permSeg(cur, act, data, short) {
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
export function toggle(on, act, label, data, disabled) {
  return '<button type="button" role="switch" class="switch' + (on ? ' on' : '') + '" aria-checked="' + !!on +
    '" aria-label="' + h(label) + '" data-act="' + h(act) + '"' + dataAttrs(data) +
    (disabled ? ' disabled' : '') + '></button>';
}

// A collapsible block of technical details: rows of [label, value].
export function techBlock(rows) {
  let out = '<details class="tech"><summary>' + ic('code', 16) + '<span>' + h(t('tech.title')) +
    '</span></summary><dl>';
  for (const [label, value] of rows || []) {
    out += '<dt>' + h(label) + '</dt><dd class="mono">' + h(value) + '</dd>';
  }
  return out + '</dl></details>';
}


// Errors as the page shows them. An error is a record {code, detail}: the code's text is
// the message ("err.unknown" for a code without one); the detail is the raw text that came
// with it (from a device, the firewall helper or the network), shown only beneath the
// message and never in its place.

// Whether the loaded translations hold a text for the key.
export function hasText(key) {
  return hasOwn(L, key) && typeof L[key] === 'string';
}

export function errParts(e) {
  const code = e && typeof e.code === 'string' && e.code ? e.code : 'err.unknown';
  const text = t(hasText(code) ? code : 'err.unknown');
  const raw = e && e.detail != null ? String(e.detail).trim() : '';
  // A detail that only repeats the code ("no_space" of "err.s.no_space") tells nothing more.
  const repeats = raw === text || raw === code || raw === code.slice(code.lastIndexOf('.') + 1);
  return { text, detail: repeats ? '' : raw };
}

// The message with its detail beneath, in an element of the given class.
export function errHtml(e, cls) {
  const p = errParts(e);
  return '<div class="err-msg' + (cls ? ' ' + h(cls) : '') + '" role="alert"><span>' + h(p.text) + '</span>' +
    (p.detail ? '<small class="err-detail">' + h(p.detail) + '</small>' : '') + '</div>';
}

// A value that names a text by a prefix ("ctl.ha.err." and "invalid_auth"): its text when
// the files hold one, else "err.unknown" with the value as the detail.
export function codeErr(prefix, value) {
  const v = String(value == null ? '' : value);
  return hasText(prefix + v) ? { code: prefix + v } : { code: 'err.unknown', detail: v };
}

// Words that mean the device could not be reached, in the error texts of the drivers.
const UNREACHED = /connection refused|no route to host|network is unreachable|no such host|i\/o timeout|timed out|connection reset|\beof\b|host is down|unreachable/i;

// The error a device reported in its state (a driver's own text) as the page shows it.
export function deviceErr(raw) {
  const text = String(raw == null ? '' : raw);
  if (/device needs a password/i.test(text)) return { code: 'ctl.need.auth', detail: text };
  return { code: UNREACHED.test(text) ? 'err.dev.unreached' : 'ctl.devError', detail: text };
}

// Why a transfer failed, as text and detail: an upload over the home's size limit names the
// limit (the refusal carries it, else the home's status does).
export function transferWhy(j, maxUpload) {
  const msg = String(j && j.errMsg != null ? j.errMsg : '');
  if (j && j.err === 'err.s.too_large') {
    const m = /too_large:\s*(\d+)/.exec(msg);
    const limit = m ? Number(m[1]) : Number(maxUpload) || 0;
    if (limit > 0) return { text: t('br.sizeLimit', { size: fmtSize(limit) }), detail: '' };
  }
  return errParts({ code: j && j.err, detail: msg });
}

// Shares and control channels as they are.

const DRIVER_ICON = Object.freeze(Object.assign(Object.create(null), {
  mhi: 'thermo', hue: 'bulb', shelly: 'power', tasmota: 'power', ha: 'power', camera: 'camera',
}));

// The icon of a share: the folder, the camera, a device with a control driver by what the
// driver drives, any other device the radar.
export function shareIcon(s) {
  if (!s || s.kind !== 'device') return 'folder';
  if (s.subtype === 'camera') return 'camera';
  return hasOwn(DRIVER_ICON, s.ctl) ? DRIVER_ICON[s.ctl] : 'radar';
}

// "on", "off" or "unreachable": a light is read-only only while it cannot be reached (the
// drivers then report it off), so such a light is not merely off.
export function channelState(c) {
  if (c && c.ro && c.kind === 'light' && !c.on) return 'unreachable';
  return c && c.on ? 'on' : 'off';
}
