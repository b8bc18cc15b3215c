// Text contrast as a person sees it: every visible element with text of its own, its
// computed colour over the backgrounds it sits on (colours with alpha blended, a gradient
// counted by its weakest stop, opacity of the element and its ancestors applied), measured
// against WCAG AA: 4.5:1, or 3:1 for large text (24 px, or 18.66 px bold). Disabled controls
// are left out, as WCAG does.

// Runs in the page; gives one line per text below its minimum.
function low_contrast_in_page() {
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const lum = (c) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  // The layers behind `el`, nearest first: each a list of candidate colours (a gradient's stops).
  const layers = (el) => {
    const out = [];
    for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
      const cs = getComputedStyle(n);
      const stops = [...cs.backgroundImage.matchAll(/rgba?\([^)]+\)/g)].map((m) => parse(m[0]));
      if (stops.length) out.push(stops);
      const bg = parse(cs.backgroundColor);
      if (bg && bg.a > 0) out.push([bg]);
      if (bg && bg.a >= 1) break;
    }
    return out;
  };
  const backgrounds = (el) => {
    let cands = [{ r: 255, g: 255, b: 255, a: 1 }];
    for (const layer of layers(el).reverse()) cands = cands.flatMap((under) => layer.map((c) => over(c, under)));
    return cands;
  };
  const problems = [];
  for (const el of document.querySelectorAll('body *')) {
    if (['SCRIPT', 'STYLE', 'OPTION', 'TEXTAREA', 'SELECT', 'svg'].includes(el.tagName)) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
    if (!own || !el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    if (el.closest(':disabled, [aria-disabled="true"]')) continue;
    const cs = getComputedStyle(el);
    let fg = parse(cs.color);
    let opacity = 1;
    for (let n = el; n && n.nodeType === 1; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
    fg = { ...fg, a: fg.a * opacity };
    const size = parseFloat(cs.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
    const need = large ? 3 : 4.5;
    const worst = Math.min(...backgrounds(el).map((bg) => ratio(over(fg, bg), bg)));
    if (worst < need - 0.005) {
      const where = el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
      problems.push(`${where} "${own.slice(0, 40)}": ${worst.toFixed(2)}:1, needs ${need}:1`);
    }
  }
  return problems;
}

// The texts of the page below AA contrast, one line each.
export function low_contrast(page) {
  return page.evaluate(low_contrast_in_page);
}
