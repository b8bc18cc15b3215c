// What the browser tests of the screens share: the English texts, a program with a page
// on it that both end with the test, and leaving out expected console errors.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { root, programFor, pageFor } from './program.mjs';

const kEnglish = JSON.parse(fs.readFileSync(path.join(root, 'internal/i18n/locales/en.json'), 'utf8'));

// The English text of a key with the given placeholders filled, as the page shows it.
export function en(key, vars = {}) {
  const text = Object.hasOwn(kEnglish, key) ? kEnglish[key] : key;
  return text.replace(/\{(\w+)\}/g, (whole, word) => (Object.hasOwn(vars, word) ? String(vars[word]) : whole));
}

// Starts a program and a page on it; both end with the test, the page first.
export async function open_ui(t, page_opts = {}) {
  const program = await programFor(t);
  const ui = await pageFor(t, program, page_opts);
  return { program, ui, page: ui.page };
}

// Console lines that an expected failed request leaves behind are not problems.
export function drop_expected(problems, pattern) {
  for (let i = problems.length - 1; i >= 0; i--) if (pattern.test(problems[i])) problems.splice(i, 1);
}

// A port no one listens on now, for a program's P2P side: sharing would otherwise take
// the same fixed port in every program of the namespace.
export async function free_port() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await new Promise((resolve) => server.once('listening', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}
