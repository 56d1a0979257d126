// Viruri's tree: the entries of a folder with their operations (rename, delete, download, new
// file or folder) and the project search.
import { html, nothing } from "lit-html";
import { errText, getJSON } from "../api";
import { confirmDialog } from "../confirm";
import { field } from "../viewparts";
import type { Answer } from "../routes";
import { SEARCH_WAIT, postJSONText, q, within, type Entry, type TreePart, type ViruriCtx } from "./state";

export function mountTree(c: ViruriCtx): TreePart {
  const { st } = c;
  const entryRow = (e: Entry) => html`<div class="vr-entry">
      <button class="side-item" data-testid="viruri-entry" data-path=${e.path} ?data-keeps-drawer=${e.type === "dir"}
        @click=${() => (e.type === "dir" ? list(e.path) : c.files.open(st.root, e.path))}>${e.type === "dir" ? "▸ " : ""}${e.name}</button>
      <button class="vr-more" data-testid="viruri-entry-menu" data-path=${e.path} title="Rename, delete or download"
        @click=${() => ((st.menu = st.menu === e.path ? "" : e.path), (st.renaming = false), (st.treeMsg = ""), c.draw())}>⋯</button>
    </div>
    ${st.menu === e.path
      ? html`<div class="vr-actions row" data-testid="viruri-actions">
          ${st.renaming
            ? html`<input data-testid="viruri-rename-to" .value=${e.path}
                @keydown=${(k: KeyboardEvent) => (k.key === "Enter" ? rename(e.path) : k.key === "Escape" ? ((st.renaming = false), c.draw()) : 0)} />
                <button data-testid="viruri-rename-ok" @click=${() => rename(e.path)}>Rename</button>
                <button @click=${() => ((st.renaming = false), c.draw())}>Cancel</button>`
            : html`<button data-testid="viruri-rename" @click=${() => ((st.renaming = true), c.draw(), focusField("viruri-rename-to"))}>Rename</button>
                <button data-testid="viruri-delete" @click=${() => remove(e)}>Delete</button>
                <a class="button" data-testid="viruri-download" href=${download(e.path)} download=${e.type === "dir" ? e.name + ".zip" : e.name}>Download</a>`}
        </div>`
      : nothing}`;
  const focusField = (id: string) => c.v.side.querySelector<HTMLInputElement>(`[data-testid="${id}"]`)?.focus();
  const list = async (path: string) => {
    try {
      const got = await getJSON<Answer<"/api/viruri/list">>(`/api/viruri/list?${q(st.root, path)}`);
      if (st.gone) return;
      st.entries = Array.isArray(got?.entries) ? got.entries : [];
      st.dir = String(got?.path ?? path);
      st.err = "";
    } catch (e) {
      st.err = errText(e);
    }
    c.draw();
  };
  // Entry operations. A renamed entry's open tabs follow it; a deleted one's close.
  const entryOp = (op: string, path: string, to = "") => postJSONText("/api/viruri/entry", { op, root: st.root, path, to });
  const rename = async (from: string) => {
    const to = field(c.v.side, "viruri-rename-to").trim();
    if (!to || to === from) return ((st.renaming = false), c.draw());
    try {
      const got = await entryOp("rename", from, to);
      const dest = String(got?.to || to);
      for (const t of st.tabs) if (t.root === st.root && within(t.path, from)) t.path = dest + t.path.slice(from.length);
      st.menu = "";
      st.renaming = false;
      st.treeMsg = "";
      c.persist();
    } catch (e) {
      st.treeMsg = errText(e);
    }
    await list(st.dir);
  };
  const remove = async (e: Entry) => {
    const folder = e.type === "dir";
    const ok = await confirmDialog(`Delete ${e.name}?`,
      folder ? "The folder and everything in it are removed from disk for good." : "It is removed from disk for good.", "Delete");
    if (!ok || st.gone) return;
    try {
      await entryOp("delete", e.path);
      for (const t of st.tabs.filter((x) => x.root === st.root && within(x.path, e.path))) c.files.close(t);
      st.menu = "";
      st.treeMsg = "";
    } catch (x) {
      st.treeMsg = errText(x);
    }
    await list(st.dir);
  };
  const create = async () => {
    const name = field(c.v.side, "viruri-new-name").trim().replace(/^\/+/, "");
    const op = st.creating;
    if (!name || !op) return;
    const path = st.dir ? st.dir + "/" + name : name;
    try {
      await entryOp(op, path);
      st.creating = "";
      st.treeMsg = "";
    } catch (e) {
      st.treeMsg = errText(e);
      return c.draw();
    }
    await list(st.dir);
    if (op === "create_file") await c.files.open(st.root, path);
  };
  // The project search runs once typing pauses; an answer to an older query is dropped.
  const searchSoon = (text: string) => {
    window.clearTimeout(st.searchTimer);
    const query = text.trim();
    const seq = ++st.searchSeq;
    if (!query) {
      st.hits = [];
      st.searchMsg = "";
      return c.draw();
    }
    st.searchTimer = window.setTimeout(async () => {
      try {
        const got = await getJSON<Answer<"/api/viruri/search">>(`/api/viruri/search?root=project&path=&q=${encodeURIComponent(query)}`);
        if (st.gone || seq !== st.searchSeq) return;
        st.hits = Array.isArray(got?.hits) ? got.hits : [];
        st.searchMsg = st.hits.length ? (got?.capped ? `first ${st.hits.length} matches` : "") : "No matches.";
      } catch (e) {
        if (st.gone || seq !== st.searchSeq) return;
        st.hits = [];
        st.searchMsg = errText(e);
      }
      c.draw();
    }, SEARCH_WAIT);
  };
  const download = (path: string) => `/api/viruri/download?${q(st.root, path)}`;
  const side = () => html`<h4>Files</h4>
    ${st.roots.length > 1
      ? html`<select @change=${(e: Event) => ((st.root = (e.target as HTMLSelectElement).value), void list(""))}>
          ${st.roots.map((r) => html`<option value=${r.id} ?selected=${r.id === st.root}>${r.label || r.path}</option>`)}</select>`
      : nothing}
    <div class="row vr-new">
      <button data-testid="viruri-new-file" @click=${() => ((st.creating = "create_file"), c.draw(), focusField("viruri-new-name"))}>+ File</button>
      <button data-testid="viruri-new-dir" @click=${() => ((st.creating = "create_dir"), c.draw(), focusField("viruri-new-name"))}>+ Folder</button>
    </div>
    ${st.creating
      ? html`<div class="vr-actions row"><input data-testid="viruri-new-name" placeholder=${st.creating === "create_file" ? "new file name" : "new folder name"}
            @keydown=${(k: KeyboardEvent) => (k.key === "Enter" ? create() : k.key === "Escape" ? ((st.creating = ""), c.draw()) : 0)} />
          <button data-testid="viruri-new-ok" @click=${create}>Create</button><button @click=${() => ((st.creating = ""), c.draw())}>Cancel</button></div>`
      : nothing}
    <input type="search" data-testid="viruri-search" placeholder="Search project" @input=${(e: Event) => searchSoon((e.target as HTMLInputElement).value)} />
    ${st.searchMsg ? html`<p class="muted" data-testid="viruri-search-msg">${st.searchMsg}</p>` : nothing}
    ${st.hits.map((h) => html`<button class="side-item vr-hit" data-testid="viruri-hit" data-path=${h.path} @click=${() => c.files.open("project", String(h.path))}>
      <span>${h.path}:${h.line}</span> <span class="muted">${h.text}</span></button>`)}
    ${st.treeMsg ? html`<p class="err" data-testid="viruri-tree-msg">${st.treeMsg}</p>` : nothing}
    ${st.dir ? html`<button class="side-item" @click=${() => list(st.dir.split("/").slice(0, -1).join("/"))}>..</button>` : nothing}
    ${st.entries.map(entryRow)}`;
  return { list, side };
}
