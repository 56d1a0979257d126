// The file editor, loaded only when a file is opened; each language loads on first use.
import { EditorState, Compartment } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { basicSetup } from "codemirror";
import { HighlightStyle, StreamLanguage, syntaxHighlighting, type LanguageSupport, type StreamParser } from "@codemirror/language";
import { tags as t } from "@lezer/highlight";

type Grammar = () => Promise<LanguageSupport | ReturnType<typeof StreamLanguage.define>>;

const legacy = (load: () => Promise<StreamParser<unknown>>): Grammar => async () => StreamLanguage.define(await load());

const GRAMMARS: Record<string, Grammar> = {
  js: async () => (await import("@codemirror/lang-javascript")).javascript(),
  mjs: async () => (await import("@codemirror/lang-javascript")).javascript(),
  ts: async () => (await import("@codemirror/lang-javascript")).javascript({ typescript: true }),
  tsx: async () => (await import("@codemirror/lang-javascript")).javascript({ typescript: true, jsx: true }),
  jsx: async () => (await import("@codemirror/lang-javascript")).javascript({ jsx: true }),
  py: async () => (await import("@codemirror/lang-python")).python(),
  md: async () => (await import("@codemirror/lang-markdown")).markdown(),
  json: async () => (await import("@codemirror/lang-json")).json(),
  c: async () => (await import("@codemirror/lang-cpp")).cpp(),
  h: async () => (await import("@codemirror/lang-cpp")).cpp(),
  cc: async () => (await import("@codemirror/lang-cpp")).cpp(),
  cpp: async () => (await import("@codemirror/lang-cpp")).cpp(),
  hpp: async () => (await import("@codemirror/lang-cpp")).cpp(),
  sh: legacy(async () => (await import("@codemirror/legacy-modes/mode/shell")).shell as StreamParser<unknown>),
  go: legacy(async () => (await import("@codemirror/legacy-modes/mode/go")).go as StreamParser<unknown>),
  rs: legacy(async () => (await import("@codemirror/legacy-modes/mode/rust")).rust as StreamParser<unknown>),
  toml: legacy(async () => (await import("@codemirror/legacy-modes/mode/toml")).toml as StreamParser<unknown>),
  yaml: legacy(async () => (await import("@codemirror/legacy-modes/mode/yaml")).yaml as StreamParser<unknown>),
  yml: legacy(async () => (await import("@codemirror/legacy-modes/mode/yaml")).yaml as StreamParser<unknown>),
  sql: legacy(async () => (await import("@codemirror/legacy-modes/mode/sql")).standardSQL as StreamParser<unknown>),
};

// Colours from the page's theme (style.css sets --hl-* for dark and light), so the editor follows
// a theme switch and its text keeps 4.5:1 against its background in both.
const colours = HighlightStyle.define([
  { tag: [t.keyword, t.controlKeyword, t.moduleKeyword, t.operatorKeyword, t.definitionKeyword, t.modifier], color: "var(--hl-keyword)" },
  { tag: [t.string, t.special(t.string), t.regexp, t.character], color: "var(--hl-string)" },
  { tag: [t.number, t.bool, t.null, t.atom], color: "var(--hl-number)" },
  { tag: [t.comment, t.lineComment, t.blockComment, t.docComment, t.meta], color: "var(--hl-comment)", fontStyle: "italic" },
  { tag: [t.function(t.variableName), t.function(t.definition(t.variableName)), t.definition(t.variableName), t.definition(t.propertyName)], color: "var(--hl-name)" },
  { tag: [t.typeName, t.className, t.namespace, t.standard(t.variableName), t.self], color: "var(--hl-type)" },
  { tag: [t.propertyName, t.attributeName, t.labelName], color: "var(--hl-property)" },
  { tag: [t.heading, t.strong], color: "var(--hl-keyword)", fontWeight: "bold" },
  { tag: [t.link, t.url], color: "var(--hl-name)", textDecoration: "underline" },
  { tag: t.invalid, color: "var(--err)" },
]);
const frame = EditorView.theme({
  "&": { backgroundColor: "var(--bg2)", color: "var(--fg)" },
  ".cm-content": { caretColor: "var(--fg)" },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--fg)" },
  ".cm-gutters": { backgroundColor: "var(--bg3)", color: "var(--muted)", borderRight: "1px solid var(--line)" },
  ".cm-activeLine": { backgroundColor: "var(--hl-active)" },
  ".cm-activeLineGutter": { backgroundColor: "var(--hl-active)", color: "var(--fg)" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "var(--hl-selection)" },
  ".cm-matchingBracket": { backgroundColor: "var(--hl-selection)", color: "var(--fg)" },
  ".cm-panels": { backgroundColor: "var(--bg3)", color: "var(--fg)" },
  ".cm-tooltip": { backgroundColor: "var(--bg3)", color: "var(--fg)", border: "1px solid var(--line)" },
});

export interface Editor {
  text(): string;
  setText(s: string): void;
  destroy(): void;
}

// An editor in `parent` holding `text`; `changed` runs after each edit by the user, `save` on Ctrl-S.
export function createEditor(parent: HTMLElement, path: string, text: string, changed: () => void, save: () => void): Editor {
  const lang = new Compartment();
  let quiet = false;
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: text,
      extensions: [
        keymap.of([{ key: "Mod-s", run: () => (save(), true) }]),
        basicSetup,
        frame,
        syntaxHighlighting(colours),
        lang.of([]),
        EditorView.updateListener.of((u) => {
          if (u.docChanged && !quiet) changed();
        }),
      ],
    }),
  });
  const ext = (path.split(".").pop() || "").toLowerCase();
  const grammar = GRAMMARS[ext];
  if (grammar) {
    void grammar()
      .then((l) => view.dispatch({ effects: lang.reconfigure(l) }))
      .catch(() => {
        /* plain text when a grammar fails to load */
      });
  }
  return {
    text: () => view.state.doc.toString(),
    setText: (s: string) => {
      quiet = true;
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: s } });
      quiet = false;
    },
    destroy: () => view.destroy(),
  };
}
