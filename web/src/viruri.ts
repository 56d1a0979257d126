// Views, Viruri: the project tree with its entry operations and search, tabs of open files that
// persist, the editor with saves that notice changes on disk, and previews; the parts live in
// viruri/, over one state object.
import { html, render, nothing } from "lit-html";
import { errText, getJSON, setItem } from "./api";
import type { View } from "./view";
import { box } from "./viewparts";
import { mountFiles } from "./viruri/files";
import { STAT_EVERY, TABS_KEY, baseName, keyOf, type ViruriCtx, type ViruriState } from "./viruri/state";
import { mountTree } from "./viruri/tree";
import type { Answer } from "./routes";
import { addSheet } from "./sheet";
import rules from "./viruri.css?inline";

addSheet(rules);

export function viruriView(): View {
  const v = box("viruri-files");
  const st: ViruriState = {
    gone: false, roots: [], root: "", dir: "", entries: [], err: "", treeMsg: "", menu: "", renaming: false, creating: "",
    tabs: [], active: null, statTimer: 0, statLast: "", searchTimer: 0, searchSeq: 0, hits: [], searchMsg: "",
  };
  const draw = () => {
    if (st.gone) return;
    render(c.tree.side(), v.side);
    render(html`<h2>Viruri</h2>
      ${st.err ? html`<p class="err">${st.err}</p>` : nothing}
      <div class="tabs">${st.tabs.map((t) => html`<span class="tab ${t === st.active ? "on" : ""}" data-testid="viruri-tab" data-path=${t.path}>
        <button @click=${() => ((st.active = t), c.persist(), draw())}>${baseName(t.path)}${t.dirty ? " •" : ""}</button>
        <button title="Close" @click=${() => c.files.close(t)}>×</button></span>`)}</div>
      ${st.active ? c.files.tabBody(st.active) : html`<p class="muted">Open a file from the tree.</p>`}`, v.el);
    const place = (slot: string, el: HTMLElement | undefined) => {
      const s = v.el.querySelector<HTMLElement>(`[data-slot=${slot}]`);
      if (s && el && s.firstChild !== el) s.replaceChildren(el);
    };
    place("editor", st.active?.host);
    place("preview", st.active?.pv);
  };
  // The parts call each other only once the view has started.
  const c = { v, st, draw } as Omit<ViruriCtx, "tree" | "files"> as ViruriCtx;
  c.persist = () =>
    setItem(TABS_KEY, JSON.stringify({ tabs: st.tabs.map((t) => ({ root: t.root, path: t.path, kind: t.kind })), activeKey: st.active ? keyOf(st.active) : "" }));
  c.tree = mountTree(c);
  c.files = mountFiles(c);

  const start = async () => {
    try {
      const got = await getJSON<Answer<"/api/viruri/roots">>("/api/viruri/roots");
      st.roots = Array.isArray(got?.roots) ? got.roots : [];
      st.root = String(st.roots[0]?.id || "");
    } catch (e) {
      st.err = errText(e);
    }
    if (st.gone) return;
    await c.tree.list("");
    await c.files.restore();
    if (!st.gone) st.statTimer = window.setTimeout(c.files.statCheck, STAT_EVERY);
  };
  void start();

  v.dispose = () => {
    st.gone = true;
    window.clearTimeout(st.statTimer);
    window.clearTimeout(st.searchTimer);
    for (const t of st.tabs) t.editor?.destroy();
  };
  return v;
}
