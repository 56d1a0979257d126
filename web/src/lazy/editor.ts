// The file editor, loaded only when a file is opened; each language loads on first use.
import { EditorState, Compartment } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { basicSetup } from "codemirror";
import { StreamLanguage, type LanguageSupport, type StreamParser } from "@codemirror/language";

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
