// Markdown of messages. markdown-it with raw HTML off; its output, KaTeX's and Mermaid's are the
// only markup the application inserts, each through DOMPurify first. Math, diagrams and code
// highlighting are filled in after insertion from chunks loaded on first use.
import DOMPurify from "dompurify";
import MarkdownIt from "markdown-it";

export const ATTACHMENT_RE = /^\/engine\/api\/attachments\/att_[0-9a-f]{24}$/;
const WEB_RE = /^https?:\/\//i;

const md = new MarkdownIt({ html: false, linkify: true, breaks: true });
md.linkify.set({ fuzzyEmail: false });
md.validateLink = (url: string) => WEB_RE.test(url.trim()) || ATTACHMENT_RE.test(url.trim());

function esc(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// Links: only http and https open (in a new tab); any other target shows as its text.
md.renderer.rules.link_open = (tokens, idx, _opts, env) => {
  const href = tokens[idx].attrGet("href") || "";
  const stack: boolean[] = (env.linkStack ||= []);
  if (!WEB_RE.test(href)) {
    stack.push(false);
    return "";
  }
  stack.push(true);
  return `<a href="${esc(href)}" target="_blank" rel="noopener noreferrer">`;
};
md.renderer.rules.link_close = (_t, _i, _o, env) => ((env.linkStack || []).pop() ? "</a>" : "");

// Images load only from the attachment store; a web image becomes a link with its alt text, so
// an address planted in an answer cannot carry the conversation anywhere.
md.renderer.rules.image = (tokens, idx) => {
  const t = tokens[idx];
  const src = (t.attrGet("src") || "").trim();
  const alt = t.children ? t.children.map((c) => c.content).join("") : t.content;
  if (ATTACHMENT_RE.test(src)) return `<img class="md-img" src="${esc(src)}" alt="${esc(alt)}" loading="lazy">`;
  if (WEB_RE.test(src)) return `<a href="${esc(src)}" target="_blank" rel="noopener noreferrer">${esc(alt || src)}</a>`;
  return esc(alt);
};

md.renderer.rules.table_open = () => '<div class="table-wrap"><table>';
md.renderer.rules.table_close = () => "</table></div>";

md.renderer.rules.fence = (tokens, idx) => {
  const t = tokens[idx];
  const lang = (t.info || "").trim().split(/\s+/)[0].toLowerCase();
  if (lang === "mermaid") return `<div class="mermaid-src" data-testid="mermaid">${esc(t.content)}</div>`;
  const cls = lang ? ` class="language-${esc(lang)}" data-lang="${esc(lang)}"` : "";
  return `<pre class="code"><code${cls}>${esc(t.content)}</code></pre>`;
};

// Task-list items: "[ ]" and "[x]" at an item's start become disabled check boxes.
md.core.ruler.after("inline", "tasks", (state) => {
  const toks = state.tokens;
  for (let i = 2; i < toks.length; i++) {
    if (toks[i].type !== "inline" || toks[i - 2].type !== "list_item_open") continue;
    const first = toks[i].children?.[0];
    if (!first || first.type !== "text") continue;
    const m = /^\[([ xX])\]\s/.exec(first.content);
    if (!m) continue;
    first.content = first.content.slice(m[0].length);
    const box = new state.Token("html_inline", "", 0);
    box.content = `<input type="checkbox" disabled${m[1] === " " ? "" : " checked"}> `;
    toks[i].children!.unshift(box);
  }
});

// Math. Inline "$…$" only when the content is not empty, has no blank at either edge and no line
// break, is not followed by a digit and holds a letter or a backslash; also "\(…\)". Blocks
// between "$$" and "$$" or "\[" and "\]".
function inlineMath(state: any, silent: boolean): boolean {
  const src: string = state.src;
  const pos: number = state.pos;
  let open = "";
  let close = "";
  if (src.startsWith("\\(", pos)) {
    open = "\\(";
    close = "\\)";
  } else if (src[pos] === "$" && src[pos + 1] !== "$") {
    open = close = "$";
  } else return false;
  const start = pos + open.length;
  const end = src.indexOf(close, start);
  if (end < 0) return false;
  const tex = src.slice(start, end);
  if (!tex || /\n/.test(tex)) return false;
  if (open === "$") {
    if (/^\s|\s$/.test(tex)) return false;
    if (/[0-9]/.test(src[end + 1] || "")) return false;
    if (!/[A-Za-z\\]/.test(tex)) return false;
  }
  if (!silent) {
    const t = state.push("math_inline", "", 0);
    t.content = tex;
  }
  state.pos = end + close.length;
  return true;
}
md.inline.ruler.before("escape", "math_inline", inlineMath);

function blockMath(state: any, startLine: number, endLine: number, silent: boolean): boolean {
  const lineText = (n: number) => state.src.slice(state.bMarks[n] + state.tShift[n], state.eMarks[n]);
  const first = lineText(startLine);
  let close = "";
  if (first.startsWith("$$")) close = "$$";
  else if (first.startsWith("\\[")) close = "\\]";
  else return false;
  let body = first.slice(2);
  let line = startLine;
  let found = false;
  if (body.trimEnd().endsWith(close)) {
    body = body.trimEnd().slice(0, -close.length);
    found = true;
  }
  while (!found && ++line < endLine) {
    const t = lineText(line);
    if (t.trimEnd().endsWith(close)) {
      body += "\n" + t.trimEnd().slice(0, -close.length);
      found = true;
    } else body += "\n" + t;
  }
  if (!found || !body.trim()) return false;
  if (silent) return true;
  const tok = state.push("math_block", "", 0);
  tok.content = body.trim();
  tok.map = [startLine, line + 1];
  state.line = line + 1;
  return true;
}
md.block.ruler.before("fence", "math_block", blockMath, { alt: ["paragraph", "reference", "blockquote", "list"] });
md.renderer.rules.math_inline = (t, i) => `<span class="math" data-tex="${esc(t[i].content)}">${esc(t[i].content)}</span>`;
md.renderer.rules.math_block = (t, i) =>
  `<div class="math math-block" data-display="1" data-tex="${esc(t[i].content)}">${esc(t[i].content)}</div>`;

DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.tagName === "A" && node.getAttribute("target") === "_blank") node.setAttribute("rel", "noopener noreferrer");
});

export function markdownHTML(text: string): string {
  return DOMPurify.sanitize(md.render(text, {}), { ADD_ATTR: ["target"] });
}

// Renders text as Markdown into el and starts the lazy enhancements.
export function renderMarkdown(el: HTMLElement, text: string): void {
  el.innerHTML = markdownHTML(text);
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
  const pieces = splitMarkdown(text);
  const token = {};
  (el as any).__mdRender = token;
  // Streamed blocks (".chunk") give way as the rendered pieces covering their text arrive, so
  // each step lays out one piece and the answer never shows twice.
  for (const n of [...el.childNodes]) if (!(n instanceof HTMLElement && n.classList.contains("chunk"))) n.remove();
  let i = 0;
  let rendered = 0;
  let dropped = 0;
  const step = () => {
    if ((el as any).__mdRender !== token) return;
    const part = document.createElement("div");
    part.className = "md-part";
    part.innerHTML = markdownHTML(pieces[i]);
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
  const { default: katex } = await import("./lazy/katex");
  for (const n of nodes) {
    const tex = n.dataset.tex || "";
    try {
      const out = katex.renderToString(tex, { throwOnError: true, trust: false, displayMode: n.dataset.display === "1" });
      n.innerHTML = DOMPurify.sanitize(out);
      n.removeAttribute("data-tex");
      n.classList.add("math-done");
    } catch {
      n.textContent = n.dataset.display === "1" ? "$$" + tex + "$$" : "$" + tex + "$";
    }
  }
}

let diagramSeq = 0;
async function renderDiagrams(nodes: NodeListOf<HTMLElement>): Promise<void> {
  const { default: mermaid } = await import("./lazy/mermaid");
  for (const n of nodes) {
    const src = n.textContent || "";
    try {
      const { svg } = await mermaid.render("tovrani-mmd-" + ++diagramSeq, src);
      n.innerHTML = DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true } });
      n.classList.add("mermaid-done");
    } catch {
      n.classList.add("mermaid-failed");
    }
  }
}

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
