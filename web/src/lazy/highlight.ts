// The highlighter of fenced code, loaded on first use; each grammar is a chunk of its own.
import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/core";
import type { LanguageFn } from "highlight.js";
import { addSheet } from "../sheet";
import rules from "./highlight.css?inline";

addSheet(rules);

type Grammar = () => Promise<{ default: LanguageFn }>;
const GRAMMARS: Record<string, Grammar> = {
  bash: () => import("highlight.js/lib/languages/bash"),
  c: () => import("highlight.js/lib/languages/c"),
  cpp: () => import("highlight.js/lib/languages/cpp"),
  csharp: () => import("highlight.js/lib/languages/csharp"),
  css: () => import("highlight.js/lib/languages/css"),
  diff: () => import("highlight.js/lib/languages/diff"),
  go: () => import("highlight.js/lib/languages/go"),
  java: () => import("highlight.js/lib/languages/java"),
  javascript: () => import("highlight.js/lib/languages/javascript"),
  json: () => import("highlight.js/lib/languages/json"),
  kotlin: () => import("highlight.js/lib/languages/kotlin"),
  markdown: () => import("highlight.js/lib/languages/markdown"),
  python: () => import("highlight.js/lib/languages/python"),
  rust: () => import("highlight.js/lib/languages/rust"),
  sql: () => import("highlight.js/lib/languages/sql"),
  typescript: () => import("highlight.js/lib/languages/typescript"),
  xml: () => import("highlight.js/lib/languages/xml"),
  yaml: () => import("highlight.js/lib/languages/yaml"),
  ini: () => import("highlight.js/lib/languages/ini"),
  dockerfile: () => import("highlight.js/lib/languages/dockerfile"),
  makefile: () => import("highlight.js/lib/languages/makefile"),
  cmake: () => import("highlight.js/lib/languages/cmake"),
  php: () => import("highlight.js/lib/languages/php"),
  ruby: () => import("highlight.js/lib/languages/ruby"),
  swift: () => import("highlight.js/lib/languages/swift"),
};
const ALIASES: Record<string, string> = {
  sh: "bash", shell: "bash", zsh: "bash", console: "bash", "c++": "cpp", h: "c", hpp: "cpp", cs: "csharp",
  js: "javascript", jsx: "javascript", mjs: "javascript", ts: "typescript", tsx: "typescript", py: "python",
  rs: "rust", html: "xml", svg: "xml", yml: "yaml", toml: "ini", md: "markdown", golang: "go", kt: "kotlin",
  docker: "dockerfile", make: "makefile", rb: "ruby", patch: "diff",
};

export async function highlightInto(el: HTMLElement, lang: string): Promise<void> {
  const name = ALIASES[lang] || lang;
  const load = GRAMMARS[name];
  if (!load) return;
  if (!hljs.getLanguage(name)) hljs.registerLanguage(name, (await load()).default);
  const out = hljs.highlight(el.textContent || "", { language: name, ignoreIllegals: true }).value;
  el.innerHTML = DOMPurify.sanitize(out);
  el.classList.add("hljs");
}
