// Toasts, dialogs and menus: the frame every dialog is drawn in, opening and closing one,
// the confirmation and quit dialogs, the pairing code's QR image and countdown ring, and
// the pop-up menu.
import { errParts, h, ic, mmss, t } from './display.js';
import { handler, handlers } from './actions.js';
import { S, UI, byId, q, render, stateAt } from './core.js';

const on = handlers();
export { on as actions };

// ---- Toasts ---------------------------------------------------------------

// A message, and for an error the raw text that came with it as a detail beneath.
export function toast(msg, isErr, detail) {
  const box = byId('toasts');
  if (!box) return;
  const el = document.createElement('div');
  el.className = 'toast' + (isErr ? ' err' : '');
  el.setAttribute('role', isErr ? 'alert' : 'status');
  el.innerHTML = ic(isErr ? 'info' : 'check', 18) + '<span class="toast-text"><span>' + h(msg) + '</span>' +
    (detail ? '<small class="err-detail">' + h(detail) + '</small>' : '') + '</span>';
  box.appendChild(el);
  setTimeout(() => el.remove(), isErr ? 7000 : 3500);
}

export function fail(e) {
  const p = errParts(e);
  toast(p.text, true, p.detail);
}

// ---- Dialogs --------------------------------------------------------------

export function modalShell(width, icon, title, body, foot, noHead) {
  return '<div class="scrim" data-act="scrim"><div class="dlg" role="dialog" aria-modal="true" data-w="' +
    Number(width) + '">' +
    (noHead ? '' : '<div class="dlg-head"><span class="dlg-icon">' + ic(icon) + '</span><h2 class="dlg-title">' +
      h(title) + '</h2><button class="icon-btn" type="button" data-act="closeModal" title="' +
      h(t('common.close')) + '" aria-label="' + h(t('common.close')) + '">' + ic('x') + '</button></div>') +
    '<div class="dlg-body">' + body + '</div>' +
    (foot ? '<div class="dlg-foot">' + foot + '</div>' : '') + '</div></div>';
}

export function viewModal() {
  const m = UI.modal;
  const draw = m && handler('dialog', m.type);
  return draw ? draw(m) : '';
}

export function openModal(m) {
  closeMenu();
  UI.modal = m;
  render(true);
}

export function closeModal() {
  const m = UI.modal;
  const close = m && handler('dialogClose', m.type);
  if (close) {
    close(m);
    return;
  }
  UI.modal = null;
  render(true);
}

export function confirmDlg(icon, title, text, yes, danger, action) {
  openModal({ type: 'confirm', icon, title, text, yes, danger: !!danger, action });
}

on.dialog.confirm = m => modalShell(480, m.icon, m.title, '<p>' + h(m.text) + '</p>',
  '<button class="btn secondary" type="button" data-act="closeModal">' + h(t('common.cancel')) + '</button>' +
  '<button class="btn ' + (m.danger ? 'danger' : 'primary') + '" type="button" data-act="confirmYes">' +
  h(m.yes) + '</button>');

on.dialog.quit = () => modalShell(480, 'power', t('set.quit'), '<p>' + h(t('quit.done')) + '</p>');

// After the user quit the program the dialog stays for good.
export function showQuit() {
  UI.quit = 'user';
  openModal({ type: 'quit' });
}

// Pairing: the QR image is asked again only when the link changes, and the
// countdown lives inside countdown blocks, so polls leave its nodes alone.
// The QR image of the open pairing link at the given size.
export function pairQr(size) {
  if (S.pairUri !== UI.qrUri) {
    UI.qrUri = S.pairUri;
    UI.qrV++;
  }
  return '<img class="qr" src="/api/pairing/qr.png' + h(q({ v: UI.qrV })) + '" alt="" width="' + size +
    '" height="' + size + '">';
}

// The countdown ring of the open pairing code, inside a countdown block.
export function pairTimer() {
  const left = Math.max(0, Math.round((Number(S.pairSecs) || 0) - (Date.now() - stateAt) / 1000));
  const off = (138.2 * (1 - left / Math.max(300, left))).toFixed(1);
  return '<div class="pair-timer"><!--cd--><svg class="ring" viewBox="0 0 48 48"' +
    ' width="48" height="48"><circle class="ring-bg" cx="24" cy="24" r="22" fill="none"/>' +
    '<circle class="ring-prog" cx="24" cy="24" r="22" fill="none" stroke-dasharray="138.2" stroke-dashoffset="' +
    off + '"/></svg><span class="cd">' + h(mmss(left)) + '</span><span class="cd-text"></span><!--/cd--></div>';
}

on.click.closeModal = () => closeModal();
on.click.scrim = (el, ev) => {
  if (ev.target !== el) return;
  const type = UI.modal && UI.modal.type;
  if (type === 'notice' || type === 'quit') return;
  closeModal();
};
on.click.confirmYes = () => {
  const m = UI.modal;
  UI.modal = null;
  render(true);
  if (m && typeof m.action === 'function') m.action();
};

// ---- Menus ----------------------------------------------------------------

export function closeMenu() {
  if (UI.menu) UI.menu.remove();
  UI.menu = null;
}

// Items: {icon, label, danger, action}; the action is a function or the name
// of a click action, which then gets the menu's button.
export function openMenu(btn, items) {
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
      const named = typeof it.action === 'string' ? handler('click', it.action) : null;
      if (typeof it.action === 'function') it.action();
      else if (named) named(btn, ev);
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
