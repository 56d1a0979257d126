// Markdown of messages to HTML: markdown-it with raw HTML off and this application's rules for
// links, images, fences, task lists and math. Its output still passes the sanitizer of
// mdcore.ts before it is inserted. Pure: no DOM here.
import MarkdownIt from "markdown-it";
import type StateBlock from "markdown-it/lib/rules_block/state_block.mjs";
import type StateInline from "markdown-it/lib/rules_inline/state_inline.mjs";
import { ATTACHMENT_RE } from "./attachment";

const WEB_RE = /^https?:\/\//i;

function esc(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// Math. Inline "$…$" only when the content is not empty, has no blank at either edge and no line
// break, is not followed by a digit and holds a letter or a backslash; also "\(…\)". Blocks
// between "$$" and "$$" or "\[" and "\]".
function inlineMath(state: StateInline, silent: boolean): boolean {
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

function blockMath(state: StateBlock, startLine: number, endLine: number, silent: boolean): boolean {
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

// The renderer is made on first use: its link finder compiles large patterns, which a page need
// not pay for before it shows its first message.
let made: MarkdownIt | null = null;
function renderer(): MarkdownIt {
  if (made) return made;
  const md = new MarkdownIt({ html: false, linkify: true, breaks: true });
  md.linkify.set({ fuzzyEmail: false });
  md.validateLink = (url: string) => WEB_RE.test(url.trim()) || ATTACHMENT_RE.test(url.trim());
  linkRules(md);
  blockRules(md);
  mathRules(md);
  made = md;
  return md;
}

function linkRules(md: MarkdownIt): void {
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
}

function blockRules(md: MarkdownIt): void {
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
}

function mathRules(md: MarkdownIt): void {
  md.inline.ruler.before("escape", "math_inline", inlineMath);
  md.block.ruler.before("fence", "math_block", blockMath, { alt: ["paragraph", "reference", "blockquote", "list"] });
  md.renderer.rules.math_inline = (t, i) => `<span class="math" data-tex="${esc(t[i].content)}">${esc(t[i].content)}</span>`;
  md.renderer.rules.math_block = (t, i) =>
    `<div class="math math-block" data-display="1" data-tex="${esc(t[i].content)}">${esc(t[i].content)}</div>`;
}

// The HTML of one Markdown text, before sanitizing.
export function markdownSource(text: string): string {
  return renderer().render(text, {});
}
