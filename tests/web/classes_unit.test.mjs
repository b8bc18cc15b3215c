// Every class the page writes has a rule in style.css, and every class the stylesheet styles
// is still written somewhere, so an element cannot lose its look unnoticed. Classes are read
// from the markup and the scripts' string literals: "class=" attributes (pieces joined by
// "+" included), className assignments, classList calls, and the class arguments of the
// small helpers that build buttons, badges and icons. A class that only marks an element
// for a script belongs in a data attribute instead.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const web = path.join(root, 'web');

// Helpers whose argument at the given index is a class (or a class piece).
const kClassArgs = { ic: 3, badge: 1, btn: 0, iconBtn: 4, labelBtn: 0, btnHtml: 0, lanScanBtn: 0 };

const kName = /^-?[_a-zA-Z][\w-]*$/;

// Classes the page writes that need no rule, with the reason.
const kNoRule = new Map([['pc', 'the page\'s body carries it as the document asks; the body itself is styled']]);

// The string literals of a script, each {text, start, end} in source order; comments and
// regular expression literals are skipped. Template literals count as one literal each,
// their ${...} parts cut out.
function literals(src) {
  const out = [];
  let i = 0;
  let prev = '';
  while (i < src.length) {
    const c = src[i];
    if (c === '/' && src[i + 1] === '/') { i = src.indexOf('\n', i); if (i < 0) break; continue; }
    if (c === '/' && src[i + 1] === '*') { i = src.indexOf('*/', i + 2) + 2; if (i < 2) break; continue; }
    if (c === '/' && (prev === '' || '(,=:[!&|?{};+-*%<>~^'.includes(prev) || /\breturn$/.test(src.slice(0, i).trimEnd()))) {
      let j = i + 1;
      let inClass = false;
      for (; j < src.length && src[j] !== '\n'; j++) {
        if (src[j] === '\\') { j++; continue; }
        if (src[j] === '[') inClass = true;
        else if (src[j] === ']') inClass = false;
        else if (src[j] === '/' && !inClass) break;
      }
      i = j + 1;
      prev = ')';
      continue;
    }
    if (c === '"' || c === "'" || c === '`') {
      let j = i + 1;
      let text = '';
      while (j < src.length && src[j] !== c) {
        if (src[j] === '\\') { text += src[j + 1]; j += 2; continue; }
        if (c === '`' && src[j] === '$' && src[j + 1] === '{') {
          let depth = 1;
          j += 2;
          while (j < src.length && depth) { if (src[j] === '{') depth++; else if (src[j] === '}') depth--; j++; }
          text += '\u0000';
          continue;
        }
        text += src[j++];
      }
      out.push({ text, start: i, end: j + 1 });
      i = j + 1;
      prev = ')';
      continue;
    }
    if (!/\s/.test(c)) prev = c;
    i++;
  }
  return out;
}

function addNames(set, text) {
  for (const w of text.split(/\s+/)) if (kName.test(w)) set.add(w);
}

// The end of the argument `index` of the call whose "(" is at `open`, as [start, end].
function argRange(src, open, index, lits) {
  let depth = 0;
  let n = 0;
  let start = open + 1;
  for (let i = open; i < src.length; i++) {
    const lit = lits.find((l) => l.start === i);
    if (lit) { i = lit.end - 1; continue; }
    const c = src[i];
    if (c === '(' || c === '[' || c === '{') depth++;
    else if (c === ')' || c === ']' || c === '}') {
      depth--;
      if (depth === 0) return n === index ? [start, i] : null;
    } else if (c === ',' && depth === 1) {
      if (n === index) return [start, i];
      n++;
      start = i + 1;
    }
  }
  return null;
}

// The classes a script writes.
function scriptClasses(src) {
  const lits = literals(src);
  const used = new Set();
  // class="..." attributes, possibly continued over several literals joined by "+".
  let open = false;
  for (const { text } of lits) {
    let rest = text;
    if (open) {
      const q = rest.indexOf('"');
      addNames(used, q < 0 ? rest : rest.slice(0, q));
      if (q < 0) continue;
      open = false;
      rest = rest.slice(q + 1);
    }
    for (const m of rest.matchAll(/class="([^"]*)("?)/g)) {
      addNames(used, m[1]);
      if (!m[2]) open = true;
    }
  }
  const inRange = (a, b) => lits.filter((l) => l.start >= a && l.end <= b);
  // el.className = '...' + (...) up to the end of the statement.
  for (const m of src.matchAll(/\.className\s*=(?!=)/g)) {
    const from = m.index + m[0].length;
    let end = from;
    for (const l of lits) if (l.start >= end && /^[\s+(?:a-zA-Z_.)!]*$/.test(src.slice(end, l.start))) end = l.end;
    for (const l of inRange(from, end)) addNames(used, l.text);
  }
  // classList.add/remove/toggle('a', ...): every literal of the call's first argument.
  for (const m of src.matchAll(/\.classList\.(?:add|remove|toggle)\s*\(/g)) {
    const r = argRange(src, m.index + m[0].length - 1, 0, lits);
    if (r) for (const l of inRange(...r)) addNames(used, l.text);
  }
  // The class arguments of the helpers.
  for (const [fn, index] of Object.entries(kClassArgs)) {
    for (const m of src.matchAll(new RegExp(`(?<![\\w.])${fn}\\s*\\(`, 'g'))) {
      if (/function\s*$/.test(src.slice(0, m.index))) continue;
      const r = argRange(src, m.index + m[0].length - 1, index, lits);
      if (r) for (const l of inRange(...r)) addNames(used, l.text);
    }
  }
  return used;
}

// The classes named in the selectors of a stylesheet.
function styledClasses(css) {
  const styled = new Set();
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const parts = text.split(/([{}])/);
  for (let i = 0; i + 1 < parts.length; i++) {
    if (parts[i + 1] !== '{' || parts[i].trim().startsWith('@')) continue;
    for (const m of parts[i].replace(/"[^"]*"|'[^']*'/g, '').matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) styled.add(m[1]);
  }
  return styled;
}

function webFiles(ext) {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith(ext)) out.push(p);
    }
  };
  walk(web);
  return out.sort();
}

function pageClasses() {
  const where = new Map();
  const note = (names, file) => {
    for (const n of names) if (!where.has(n)) where.set(n, path.relative(root, file));
  };
  for (const f of webFiles('.js')) note(scriptClasses(fs.readFileSync(f, 'utf8')), f);
  for (const f of webFiles('.html')) {
    const names = new Set();
    for (const m of fs.readFileSync(f, 'utf8').matchAll(/class="([^"]*)"/g)) addNames(names, m[1]);
    note(names, f);
  }
  return where;
}

test('the extractor finds classes in each way the scripts write them', () => {
  const cases = [
    { src: `x = '<p class="a b">' + y;`, want: ['a', 'b'] },
    { src: `x = '<div class="cell' + (on ? ' sel' : '') + '" data-n="' + n + '">';`, want: ['cell', 'sel'] },
    { src: `x = '<p class="msg ' + (out ? 'out' : 'in') + '">' + 'not-a-class';`, want: ['in', 'msg', 'out'] },
    { src: `el.className = 'toast' + (err ? ' err' : '');\nel.title = 'title';`, want: ['err', 'toast'] },
    { src: `el.classList.toggle('dark', on); el.classList.add("x", 'y');`, want: ['dark', 'x'] },
    { src: `ic('info', 20, 1.8, 'warn') + badge(t('k'), ok ? 'ok' : 'off', 'check')`, want: ['off', 'ok', 'warn'] },
    { src: "x = `<b class=\"t ${v} u\">`;", want: ['t', 'u'] },
    { src: `const r = /['"]/g; x = '<i class="after-regex">';`, want: ['after-regex'] },
    { src: `// '<p class="commented">'\nx = 1;`, want: [] },
    { src: `function btn(cls, act) { return '<button class="btn ' + cls + '">'; }`, want: ['btn'] },
  ];
  for (const { src, want } of cases) assert.deepEqual([...scriptClasses(src)].sort(), want, src);
  assert.deepEqual([...styledClasses('.a .b:hover, #c > .d-e{x:url(a.svg);opacity:.5}@media (x){.f{}}')].sort(),
    ['a', 'b', 'd-e', 'f']);
});

test('every class the page writes has a rule, and every rule\'s class is written', () => {
  const used = pageClasses();
  const styled = styledClasses(fs.readFileSync(path.join(web, 'style.css'), 'utf8'));
  assert.ok(used.size > 100, `only ${used.size} classes found in web/: the extractor is broken`);
  assert.ok(styled.size > 100, `only ${styled.size} classes found in style.css: the parser is broken`);
  const unstyled = [...used.keys()].filter((c) => !styled.has(c) && !kNoRule.has(c)).sort().map((c) => `${c} (${used.get(c)})`);
  const unused = [...styled].filter((c) => !used.has(c)).sort();
  assert.deepEqual({ unstyled, unused }, { unstyled: [], unused: [] },
    'unstyled: classes the page writes without a rule in style.css; unused: rules for classes nothing writes');
});
