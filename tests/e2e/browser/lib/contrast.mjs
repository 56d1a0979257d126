// The contrast of what a page shows, read from the computed colours: every element that draws text
// of its own (or a control's label, value, placeholder or icon) is measured against the background
// it sits on, composited from the element and its ancestors, with the opacity of each applied.
// The ratio is WCAG's: (L1 + 0.05) / (L2 + 0.05) of the relative luminances.

// Runs in the page: the elements below `root` whose text measures under `min`, each with its
// text, where it is, both colours and the ratio.
function measure({ rootSel, min, strokes }) {
  const cv = document.createElement('canvas');
  cv.width = cv.height = 1;
  const g = cv.getContext('2d', { willReadFrequently: true });
  // Any CSS colour as [r, g, b, a] (0..255, alpha 0..1), through the canvas.
  const rgba = (css) => {
    g.clearRect(0, 0, 1, 1);
    g.fillStyle = 'rgba(0,0,0,0)';
    g.fillStyle = css;
    g.fillRect(0, 0, 1, 1);
    const d = g.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2], d[3] / 255];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const lum = ([r, gr, b]) => {
    const ch = (v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * ch(r) + 0.7152 * ch(gr) + 0.0722 * ch(b);
  };
  const ratio = (a, b) => {
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  // The background under an element: its own and its ancestors' colours, painted from the page
  // up. An image or gradient on the way makes it unknown (null).
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.backgroundImage !== 'none') return null;
      const c = rgba(cs.backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let bg = [255, 255, 255, 1];
    for (const l of layers.reverse()) bg = over(l, bg);
    return bg;
  };
  const opacity = (el) => {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const where = (el) => {
    const parts = [];
    for (let e = el; e && parts.length < 4; e = e.parentElement) {
      const id = e.getAttribute('data-testid');
      parts.unshift(id ? `[${id}]` : e.tagName.toLowerCase() + (e.classList.length ? '.' + [...e.classList].join('.') : ''));
      if (id) break;
    }
    return parts.join(' > ');
  };
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    return el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  };
  const out = [];
  const check = (el, text, fgCss, what) => {
    const bg = background(el);
    if (!bg) return;
    const o = opacity(el);
    if (o <= 0) return;
    const c = rgba(fgCss);
    const fg = over([c[0], c[1], c[2], c[3] * o], bg);
    const r = ratio(fg, bg);
    if (r < min) {
      out.push({ text: text.replace(/\s+/g, ' ').trim().slice(0, 60), where: where(el), what, fg: fg.slice(0, 3).map(Math.round), bg: bg.slice(0, 3).map(Math.round), ratio: Math.round(r * 100) / 100 });
    }
  };
  const root = document.querySelector(rootSel) || document.body;
  // Lines of a drawing (a diagram's arrows): their stroke against what the drawing sits on.
  if (strokes) {
    for (const el of root.querySelectorAll(strokes)) {
      const cs = getComputedStyle(el);
      if (cs.stroke && cs.stroke !== 'none' && shown(el.closest('svg'))) check(el.closest('svg'), 'line', cs.stroke, 'stroke');
    }
    return out;
  }
  for (const el of [root, ...root.querySelectorAll('*')]) {
    if (['SCRIPT', 'STYLE', 'OPTION', 'OPTGROUP', 'TEMPLATE', 'NOSCRIPT'].includes(el.tagName)) continue;
    if (el.closest('svg') && el.tagName.toLowerCase() !== 'svg') continue;
    // An inactive control is exempt, as WCAG has it.
    if (el.closest(':disabled, [aria-disabled="true"], [inert]')) continue;
    if (!shown(el)) continue;
    const cs = getComputedStyle(el);
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('');
    if (own.trim()) check(el, own, cs.color, 'text');
    if (el.matches('input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=file]):not([type=color]), textarea, select')) {
      if (el.value) check(el, String(el.value), cs.color, 'value');
      else if (el.placeholder) check(el, el.placeholder, getComputedStyle(el, '::placeholder').color, 'placeholder');
    }
    // An icon drawn in the text colour: the control's own colour against its background.
    if (el.tagName.toLowerCase() === 'svg' && !own.trim()) {
      const host = el.closest('button, a') || el.parentElement;
      if (host && !(host.textContent || '').trim()) check(host, host.getAttribute('aria-label') || host.title || 'icon', getComputedStyle(host).color, 'icon');
    }
  }
  return out;
}

// The lines matching `strokes` under `root` whose stroke is below `min` against the drawing's
// background (WCAG's 3:1 for graphics), as readable lines; empty when all pass.
export async function lowStrokeContrast(page, strokes, { root = 'body', min = 3 } = {}) {
  const found = await page.evaluate(measure, { rootSel: root, min, strokes });
  return [...new Set(found.map((f) => `${f.ratio}:1 ${f.what} at ${f.where} (fg rgb(${f.fg}) on rgb(${f.bg}))`))];
}

// The page's texts under `root` (a selector; the whole page by default) whose contrast is below
// `min` (WCAG AA, 4.5:1), as readable lines; empty when all pass.
export async function lowContrast(page, { root = 'body', min = 4.5 } = {}) {
  const found = await page.evaluate(measure, { rootSel: root, min });
  // One line per distinct look: the same row repeated a hundred times is one finding.
  const seen = new Map();
  for (const f of found) {
    const key = `${f.where}|${f.what}|${f.fg}|${f.bg}`;
    if (!seen.has(key)) seen.set(key, `${f.ratio}:1 ${f.what} "${f.text}" at ${f.where} (fg rgb(${f.fg}) on rgb(${f.bg}))`);
  }
  return [...seen.values()];
}
