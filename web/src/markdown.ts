// Markdown of messages. markdown-it with raw HTML off; its output, KaTeX's and Mermaid's are the
// only markup the application inserts, each through DOMPurify first. Math, diagrams and code
// highlighting are filled in after insertion from chunks loaded on first use.
import type * as Core from "./mdcore";

export { ATTACHMENT_RE } from "./attachment";

// The parser and the sanitizer come in their own chunk, which the shell asks for once the first
// view stands. Until it is in, text shows as it is, and each element is rendered again when it
// arrives unless a later render has taken it over.
let core: typeof Core | null = null;
let loading: Promise<typeof Core> | null = null;
export function loadMarkdown(): Promise<typeof Core> {
  // A chunk that failed to load (the server was away) is asked for again next time.
  return (loading ??= import("./mdcore").then(
    (m) => (core = m),
    (e) => {
      loading = null;
      throw e;
    },
  ));
}
export function markdownLoaded(): boolean {
  return core !== null;
}

// The sanitized nodes of text rendered as Markdown; callers check markdownLoaded first.
export function markdownNodes(text: string): DocumentFragment {
  if (!core) throw new Error("the Markdown chunk is not loaded");
  return core.markdownNodes(text);
}

// The render each element shows the latest of: an older one still stepping, or waiting for the
// parser, stops.
const renders = new WeakMap<HTMLElement, object>();

// Shows text at once and renders it when the parser is in; false when it is in already.
function deferred(el: HTMLElement, text: string, render: () => void): boolean {
  if (core) return false;
  const token = {};
  renders.set(el, token);
  el.textContent = text;
  void loadMarkdown().then(() => {
    if (renders.get(el) === token) render();
  });
  return true;
}

// Renders text as Markdown into el and starts the lazy enhancements.
export function renderMarkdown(el: HTMLElement, text: string): void {
  if (deferred(el, text, () => renderMarkdown(el, text))) return;
  renders.delete(el);
  el.replaceChildren(markdownNodes(text));
  enhance(el);
}

// Long answers render in pieces cut at blank lines outside code fences, one piece per task, so
// the page never stalls on one large parse; the result replaces el's content in one step.
const PIECE = 6000;
export function splitMarkdown(text: string): string[] {
  const out: string[] = [];
  let cur = "";
  let fence = "";
  for (const line of text.split("\n")) {
    const m = /^\s*(```+|~~~+)/.exec(line);
    if (m) {
      if (!fence) fence = m[1][0];
      else if (m[1][0] === fence) fence = "";
    }
    cur += line + "\n";
    if (!fence && line.trim() === "" && cur.length >= PIECE) {
      out.push(cur);
      cur = "";
    }
  }
  if (cur) out.push(cur);
  return out;
}

export function renderMarkdownLarge(el: HTMLElement, text: string): void {
  if (text.length <= PIECE * 2) return renderMarkdown(el, text);
  if (deferred(el, text, () => renderMarkdownLarge(el, text))) return;
  const pieces = splitMarkdown(text);
  const token = {};
  renders.set(el, token);
  // Streamed blocks (".chunk") give way as the rendered pieces covering their text arrive, so
  // each step lays out one piece and the answer never shows twice.
  for (const n of [...el.childNodes]) if (!(n instanceof HTMLElement && n.classList.contains("chunk"))) n.remove();
  let i = 0;
  let rendered = 0;
  let dropped = 0;
  const step = () => {
    if (renders.get(el) !== token) return;
    const part = document.createElement("div");
    part.className = "md-part";
    part.replaceChildren(markdownNodes(pieces[i]));
    rendered += pieces[i++].length;
    let next = el.querySelector<HTMLElement>(":scope > .chunk");
    el.insertBefore(part, next);
    while (next) {
      const len = (next.textContent || "").length;
      if (i < pieces.length && dropped + len > rendered) break;
      dropped += len;
      const after = next.nextElementSibling as HTMLElement | null;
      next.remove();
      next = after && after.classList.contains("chunk") ? after : null;
    }
    enhance(part);
    if (i < pieces.length) setTimeout(step, 0);
  };
  setTimeout(step, 0);
}

export function enhance(el: HTMLElement): void {
  const maths = el.querySelectorAll<HTMLElement>(".math[data-tex]");
  if (maths.length) void renderMath(maths);
  const diagrams = el.querySelectorAll<HTMLElement>(".mermaid-src");
  if (diagrams.length) void renderDiagrams(diagrams);
  const codes = el.querySelectorAll<HTMLElement>("pre.code code[data-lang]");
  if (codes.length) void highlight(codes);
}

async function renderMath(nodes: NodeListOf<HTMLElement>): Promise<void> {
  const [{ default: katex }, { sanitizeMath }] = await Promise.all([import("./lazy/katex"), loadMarkdown()]);
  for (const n of nodes) {
    const tex = n.dataset.tex || "";
    try {
      const out = katex.renderToString(tex, { throwOnError: true, trust: false, displayMode: n.dataset.display === "1" });
      n.innerHTML = sanitizeMath(out);
      n.removeAttribute("data-tex");
      n.classList.add("math-done");
    } catch {
      n.textContent = n.dataset.display === "1" ? "$$" + tex + "$$" : "$" + tex + "$";
    }
  }
}

let diagramSeq = 0;
async function renderDiagrams(nodes: Iterable<HTMLElement>): Promise<void> {
  const [{ forPageTheme }, { sanitizeSvg }] = await Promise.all([import("./lazy/mermaid"), loadMarkdown()]);
  const mermaid = forPageTheme();
  for (const n of nodes) {
    // The source is kept beside the drawing, so that a theme switch can draw it again.
    const src = n.dataset.src ?? (n.textContent || "");
    n.dataset.src = src;
    try {
      const { svg } = await mermaid.render("tovrani-mmd-" + ++diagramSeq, src);
      n.innerHTML = sanitizeSvg(svg);
      n.classList.add("mermaid-done");
    } catch {
      n.classList.add("mermaid-failed");
    }
  }
}

// Diagrams carry their theme's colours in the drawing itself: a switch draws the page's again.
new MutationObserver(() => {
  const drawn = document.querySelectorAll<HTMLElement>(".mermaid-src.mermaid-done[data-src]");
  if (drawn.length) void renderDiagrams(drawn);
}).observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });

async function highlight(nodes: NodeListOf<HTMLElement>): Promise<void> {
  const { highlightInto } = await import("./lazy/highlight");
  for (const n of nodes) await highlightInto(n, n.dataset.lang || "");
}

// Any image opens full size on click, with Download, Copy and Close.
export function openImage(src: string, alt: string): void {
  const host = document.createElement("div");
  host.className = "overlay lightbox";
  host.setAttribute("data-testid", "image-viewer");
  const img = document.createElement("img");
  img.src = src;
  img.alt = alt;
  const bar = document.createElement("div");
  bar.className = "row";
  const dl = document.createElement("a");
  dl.textContent = "Download";
  dl.href = src;
  dl.download = alt || "image";
  const copy = document.createElement("button");
  copy.textContent = "Copy";
  copy.onclick = async () => {
    try {
      const blob = await (await fetch(src, { credentials: "include" })).blob();
      await navigator.clipboard.write([new ClipboardItem({ [blob.type]: blob })]);
    } catch {
      /* the clipboard may refuse images */
    }
  };
  const close = document.createElement("button");
  close.textContent = "Close";
  close.onclick = () => host.remove();
  bar.append(dl, copy, close);
  host.append(img, bar);
  host.addEventListener("click", (e) => e.target === host && host.remove());
  document.body.appendChild(host);
}

document.addEventListener("click", (e) => {
  const t = e.target as HTMLElement;
  if (t instanceof HTMLImageElement && t.closest(".md, .artifact")) openImage(t.src, t.alt);
});
