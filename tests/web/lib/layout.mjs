// Layout as a person sees it: nothing makes the page scroll sideways or sticks out of the
// window, no element's content runs out of its box (unless the box scrolls, or cuts its text
// with an ellipsis on purpose), and no element lies over one of its siblings.

// Runs in the page; gives one line per fault found.
function layout_faults_in_page() {
  const vw = document.documentElement.clientWidth;
  const faults = [];
  const describe = (el) => {
    const cls = typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).join('.') : '';
    const text = (el.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 40);
    return el.tagName.toLowerCase() + cls + (text ? ` "${text}"` : '');
  };
  const shown = (el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const scrolls = (v) => v === 'auto' || v === 'scroll';
  const clips = (v) => v === 'hidden' || v === 'clip';
  // Whether something inside `el` may leave the window: not when an ancestor cuts it off,
  // nor inside a box that is meant to scroll sideways (one that does not scroll up and down).
  const contained = (el) => {
    for (let n = el.parentElement; n && n !== document.body; n = n.parentElement) {
      const cs = getComputedStyle(n);
      if (clips(cs.overflowX)) return true;
      if (scrolls(cs.overflowX) && !scrolls(cs.overflowY)) return true;
    }
    return false;
  };
  const skip = new Set(['SCRIPT', 'STYLE', 'OPTION', 'INPUT', 'TEXTAREA', 'SELECT', 'IMG', 'CANVAS', 'VIDEO', 'BR']);
  const elements = [...document.querySelectorAll('body *')].filter((el) =>
    !skip.has(el.tagName) && !(el instanceof SVGElement && el.tagName !== 'svg') && shown(el));

  const page_width = document.documentElement.scrollWidth;
  if (page_width > vw) faults.push(`the page is ${page_width} px wide in a window of ${vw} px`);

  const out_of_window = new Set();
  for (const el of elements) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    if (r.right <= vw + 1 && r.left >= -1) continue;
    if (contained(el)) continue;
    out_of_window.add(el);
    // The outermost one tells where it starts.
    if (!out_of_window.has(el.parentElement)) {
      faults.push(`${describe(el)}: ${Math.round(r.left)}..${Math.round(r.right)} px, outside the window of ${vw} px`);
    }
  }

  const overflowing = [];
  for (const el of elements) {
    if (el.tagName === 'svg') continue;
    const cs = getComputedStyle(el);
    if (cs.display === 'inline' || cs.display === 'contents' || el.clientWidth === 0) continue;
    if (scrolls(cs.overflowX)) continue;
    if (clips(cs.overflowX) && cs.textOverflow === 'ellipsis') continue;
    if (el.scrollWidth > el.clientWidth + 1) overflowing.push(el);
  }
  // An ancestor that only carries an inner one out is left out; one that cuts it off is not.
  const carries = (el) => !clips(getComputedStyle(el).overflowX) &&
    overflowing.some((o) => o !== el && el.contains(o));
  for (const el of overflowing) {
    if (carries(el)) continue;
    faults.push(`${describe(el)}: its content is ${el.scrollWidth} px wide in a box of ${el.clientWidth} px`);
  }

  // Siblings in the flow that overlap by more than a pixel each way; a sticky one is meant
  // to lie over what scrolls under it.
  const in_flow = (el) => {
    const cs = getComputedStyle(el);
    return ['static', 'relative'].includes(cs.position) && cs.display !== 'inline' && cs.display !== 'contents';
  };
  const listed = new Set(elements);
  const parents = new Set(elements.map((el) => el.parentElement));
  for (const parent of parents) {
    const kids = [...parent.children].filter((k) => listed.has(k) && in_flow(k))
      .map((k) => [k, k.getBoundingClientRect()]).filter(([, r]) => r.width > 0 && r.height > 0);
    for (let i = 0; i < kids.length; i++) {
      for (let j = i + 1; j < kids.length; j++) {
        const [a, ra] = kids[i];
        const [b, rb] = kids[j];
        const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
        const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
        if (w > 1 && h > 1) faults.push(`${describe(a)} and ${describe(b)} overlap by ${Math.round(w)}×${Math.round(h)} px`);
      }
    }
  }
  return faults;
}

// The layout faults of the page, one line each.
export function layout_faults(page) {
  return page.evaluate(layout_faults_in_page);
}
