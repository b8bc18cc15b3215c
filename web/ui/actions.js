// One registry of the page's handlers, by kind and name: what a click, a change or an input
// runs (the element's "data-act"), what a form's submit runs ("data-form"), how a dialog of
// a type is drawn and what closing it does, and what the hidden file input does with the
// files chosen (by the mode stored on it). Each screen module fills a record of its own from
// handlers(); the entry installs them all once, before the start. The tables have no
// prototype, so names such as "constructor" or "toString" find nothing.

const KINDS = ['click', 'change', 'input', 'submit', 'dialog', 'dialogClose', 'pick'];

export function handlers() {
  const tables = Object.create(null);
  for (const kind of KINDS) tables[kind] = Object.create(null);
  return tables;
}

const registry = handlers();

// Every name is one handler's: a second one of a kind is a mistake of the page.
export function install(groups) {
  for (const group of groups) {
    for (const kind of KINDS) {
      for (const name of Object.keys(group[kind])) {
        if (registry[kind][name]) throw new Error('two ' + kind + ' handlers named ' + name);
        registry[kind][name] = group[kind][name];
      }
    }
  }
}

export function handler(kind, name) {
  return typeof name === 'string' && KINDS.includes(kind) ? registry[kind][name] : undefined;
}

// The table of one kind itself, for the test hook (core.js).
export function handlerTable(kind) {
  return registry[kind];
}
