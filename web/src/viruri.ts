// Views, Viruri: the project tree with its entry operations and search, tabs of open files that persist, the
// editor with saves that notice changes on disk, and previews. The editor, its grammars and the
// diagram renderer load only when first needed.
import { html, render, nothing } from "lit-html";
import { errText, getItem, getJSON, setItem, webFetch } from "./api";
import { confirmDialog } from "./confirm";
import { enhance, renderMarkdown } from "./markdown";
import type { View } from "./view";
import { box, field } from "./viewparts";
import type { Editor } from "./lazy/editor";
import { dbBody, openDb, type DbState } from "./dbview";

const STAT_EVERY = 5000;
const SEARCH_WAIT = 350;
const TABS_KEY = "tovrani.viruri.openTabs";
const MEDIA = /\.(png|jpe?g|gif|webp|bmp|ico|svg|avif)$/i;
const HTML_FILE = /\.html?$/i;
const MARKDOWN = /\.(md|markdown)$/i;
const DIAGRAM = /\.(mmd|mermaid)$/i;
const DATABASE = /\.db$/i;

type Kind = "text" | "media" | "db";

interface Tab {
  root: string;
  path: string;
  kind: Kind;
  mtime: string;
  dirty: boolean;
  conflict: boolean;
  host: HTMLDivElement;
  pv: HTMLDivElement;
  editor?: Editor;
  preview: boolean;
  media?: string;
  db?: DbState;
  // An HTML page's preview: the page the server returns, shown in a frame that runs no script.
  html?: string;
  msg: string;
}

const q = (root: string, path: string) => `root=${encodeURIComponent(root)}&path=${encodeURIComponent(path)}`;
const kindOf = (path: string): Kind => (MEDIA.test(path) ? "media" : DATABASE.test(path) ? "db" : "text");
const keyOf = (t: { root: string; path: string }) => t.root + ":" + t.path;
const baseName = (p: string) => p.split("/").pop() || p;
// A path equal to `p` or inside it.
const within = (path: string, p: string) => path === p || path.startsWith(p + "/");

async function postJSONText(path: string, body: unknown): Promise<any> {
  const res = await webFetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(text.trim() || "HTTP " + res.status);
  return text ? JSON.parse(text) : {};
}

function storedTabs(): { tabs: { root: string; path: string; kind: string }[]; activeKey: string } {
  try {
    const got = JSON.parse(getItem(TABS_KEY) || "{}");
    const tabs = Array.isArray(got?.tabs) ? got.tabs.filter((t: any) => typeof t?.root === "string" && typeof t?.path === "string") : [];
    return { tabs, activeKey: String(got?.activeKey || "") };
  } catch {
    return { tabs: [], activeKey: "" };
  }
}

export function viruriView(): View {
  const v = box("viruri-files");
  let gone = false;
  let roots: any[] = [];
  let root = "";
  let dir = "";
  let entries: any[] = [];
  let err = "";
  let treeMsg = "";
  let menu = "";
  let renaming = false;
  let creating: "" | "create_file" | "create_dir" = "";
  const tabs: Tab[] = [];
  let active: Tab | null = null;
  let statTimer = 0;
  let searchTimer = 0;
  let searchSeq = 0;
  let hits: any[] = [];
  let searchMsg = "";

  const persist = () =>
    setItem(TABS_KEY, JSON.stringify({ tabs: tabs.map((t) => ({ root: t.root, path: t.path, kind: t.kind })), activeKey: active ? keyOf(active) : "" }));

  const download = (path: string) => `/api/viruri/download?${q(root, path)}`;

  const entryRow = (e: any) => html`<div class="vr-entry">
      <button class="side-item" data-testid="viruri-entry" data-path=${e.path} ?data-keeps-drawer=${e.type === "dir"}
        @click=${() => (e.type === "dir" ? list(e.path) : open(root, e.path))}>${e.type === "dir" ? "▸ " : ""}${e.name}</button>
      <button class="vr-more" data-testid="viruri-entry-menu" data-path=${e.path} title="Rename, delete or download"
        @click=${() => ((menu = menu === e.path ? "" : e.path), (renaming = false), (treeMsg = ""), draw())}>⋯</button>
    </div>
    ${menu === e.path
      ? html`<div class="vr-actions row" data-testid="viruri-actions">
          ${renaming
            ? html`<input data-testid="viruri-rename-to" .value=${e.path}
                @keydown=${(k: KeyboardEvent) => (k.key === "Enter" ? rename(e.path) : k.key === "Escape" ? ((renaming = false), draw()) : 0)} />
                <button data-testid="viruri-rename-ok" @click=${() => rename(e.path)}>Rename</button>
                <button @click=${() => ((renaming = false), draw())}>Cancel</button>`
            : html`<button data-testid="viruri-rename" @click=${() => ((renaming = true), draw(), focusField("viruri-rename-to"))}>Rename</button>
                <button data-testid="viruri-delete" @click=${() => remove(e)}>Delete</button>
                <a class="button" data-testid="viruri-download" href=${download(e.path)} download=${e.type === "dir" ? e.name + ".zip" : e.name}>Download</a>`}
        </div>`
      : nothing}`;

  const draw = () => {
    if (gone) return;
    render(html`<h4>Files</h4>
      ${roots.length > 1
        ? html`<select @change=${(e: Event) => ((root = (e.target as HTMLSelectElement).value), void list(""))}>
            ${roots.map((r) => html`<option value=${r.id} ?selected=${r.id === root}>${r.label || r.path}</option>`)}</select>`
        : nothing}
      <div class="row vr-new">
        <button data-testid="viruri-new-file" @click=${() => ((creating = "create_file"), draw(), focusField("viruri-new-name"))}>+ File</button>
        <button data-testid="viruri-new-dir" @click=${() => ((creating = "create_dir"), draw(), focusField("viruri-new-name"))}>+ Folder</button>
      </div>
      ${creating
        ? html`<div class="vr-actions row"><input data-testid="viruri-new-name" placeholder=${creating === "create_file" ? "new file name" : "new folder name"}
              @keydown=${(k: KeyboardEvent) => (k.key === "Enter" ? create() : k.key === "Escape" ? ((creating = ""), draw()) : 0)} />
            <button data-testid="viruri-new-ok" @click=${create}>Create</button><button @click=${() => ((creating = ""), draw())}>Cancel</button></div>`
        : nothing}
      <input type="search" data-testid="viruri-search" placeholder="Search project" @input=${(e: Event) => searchSoon((e.target as HTMLInputElement).value)} />
      ${searchMsg ? html`<p class="muted" data-testid="viruri-search-msg">${searchMsg}</p>` : nothing}
      ${hits.map((h) => html`<button class="side-item vr-hit" data-testid="viruri-hit" data-path=${h.path} @click=${() => open("project", String(h.path))}>
        <span>${h.path}:${h.line}</span> <span class="muted">${h.text}</span></button>`)}
      ${treeMsg ? html`<p class="err" data-testid="viruri-tree-msg">${treeMsg}</p>` : nothing}
      ${dir ? html`<button class="side-item" @click=${() => list(dir.split("/").slice(0, -1).join("/"))}>..</button>` : nothing}
      ${entries.map(entryRow)}`, v.side);
    render(html`<h2>Viruri</h2>
      ${err ? html`<p class="err">${err}</p>` : nothing}
      <div class="tabs">${tabs.map((t) => html`<span class="tab ${t === active ? "on" : ""}" data-testid="viruri-tab" data-path=${t.path}>
        <button @click=${() => ((active = t), persist(), draw())}>${baseName(t.path)}${t.dirty ? " •" : ""}</button>
        <button title="Close" @click=${() => close(t)}>×</button></span>`)}</div>
      ${active ? tabBody(active) : html`<p class="muted">Open a file from the tree.</p>`}`, v.el);
    const place = (slot: string, el: HTMLElement | undefined) => {
      const s = v.el.querySelector<HTMLElement>(`[data-slot=${slot}]`);
      if (s && el && s.firstChild !== el) s.replaceChildren(el);
    };
    place("editor", active?.host);
    place("preview", active?.pv);
  };

  const focusField = (id: string) => v.side.querySelector<HTMLInputElement>(`[data-testid="${id}"]`)?.focus();

  const previewLabel = (t: Tab) => (DIAGRAM.test(t.path) ? (t.preview ? "Source" : "Diagram") : HTML_FILE.test(t.path) ? (t.preview ? "Source" : "Preview") : t.preview ? "Edit" : "Preview");
  const previewable = (t: Tab) => t.kind === "text" && (MARKDOWN.test(t.path) || DIAGRAM.test(t.path) || HTML_FILE.test(t.path));
  const drawnPreview = (t: Tab) => t.preview && (MARKDOWN.test(t.path) || DIAGRAM.test(t.path));

  const tabBody = (t: Tab) => html`
    <div class="toolbar row">
      ${t.editor ? html`<button data-testid="viruri-save" @click=${() => save(t, false)}>Save</button>` : nothing}
      ${previewable(t) ? html`<button data-testid="viruri-preview-toggle" @click=${() => togglePreview(t)}>${previewLabel(t)}</button>` : nothing}
      <a class="button" data-testid="viruri-tab-download" href=${`/api/viruri/download?${q(t.root, t.path)}`} download=${baseName(t.path)}>Download</a>
      <span class="muted" data-testid="viruri-msg">${t.msg}</span>
    </div>
    ${t.conflict
      ? html`<div class="card warn" data-testid="viruri-conflict"><p>file changed on disk — overwrite it, or load the disk version?</p>
          <button data-testid="viruri-overwrite" @click=${() => save(t, true)}>Overwrite</button>
          <button data-testid="viruri-load-disk" @click=${() => reload(t)}>Load disk version</button></div>`
      : nothing}
    ${t.media ? html`<img class="media" data-testid="viruri-media" alt=${t.path} src=${t.media} />` : nothing}
    ${t.db ? dbBody(t.db, v.el, draw) : nothing}
    ${t.preview && HTML_FILE.test(t.path)
      ? html`<iframe class="preview" data-testid="viruri-html-preview" sandbox="" title="HTML preview" srcdoc=${t.html ?? ""}></iframe>`
      : nothing}
    <div data-slot="preview" ?hidden=${!drawnPreview(t)}></div>
    <div data-slot="editor" data-testid="viruri-editor" ?hidden=${t.preview || t.kind !== "text"}></div>`;

  // Markdown and diagram previews are drawn from the editor's text each time they are shown.
  const fillPreview = (t: Tab) => {
    if (!t.editor || !drawnPreview(t)) return;
    const text = t.editor.text();
    if (MARKDOWN.test(t.path)) return renderMarkdown(t.pv, text);
    const d = document.createElement("div");
    d.className = "mermaid-src";
    d.setAttribute("data-testid", "mermaid");
    d.textContent = text;
    t.pv.replaceChildren(d);
    enhance(t.pv);
  };
  const togglePreview = (t: Tab) => {
    t.preview = !t.preview;
    fillPreview(t);
    draw();
    if (t.preview && HTML_FILE.test(t.path)) void loadHTML(t);
  };
  const loadHTML = async (t: Tab) => {
    try {
      const got: any = await getJSON(`/api/viruri/html-preview?${q(t.root, t.path)}`);
      if (got?.ok === false) throw new Error(String(got.error || "no preview"));
      t.html = String(got?.html ?? "");
      t.msg = "";
    } catch (e) {
      t.msg = errText(e);
    }
    draw();
  };

  const list = async (path: string) => {
    try {
      const got: any = await getJSON(`/api/viruri/list?${q(root, path)}`);
      if (gone) return;
      entries = Array.isArray(got?.entries) ? got.entries : [];
      dir = String(got?.path ?? path);
      err = "";
    } catch (e) {
      err = errText(e);
    }
    draw();
  };

  const newTab = (r: string, path: string): Tab => {
    const t: Tab = {
      root: r, path, kind: kindOf(path), mtime: "", dirty: false, conflict: false, host: document.createElement("div"),
      pv: document.createElement("div"), preview: DIAGRAM.test(path), msg: "",
    };
    t.host.className = "editor";
    t.pv.className = "md md-preview";
    t.pv.setAttribute("data-testid", "viruri-preview");
    return t;
  };

  // Loads a tab's content; false when it could not be read.
  const load = async (t: Tab): Promise<boolean> => {
    try {
      if (t.kind === "media") {
        const m: any = await getJSON(`/api/viruri/media?${q(t.root, t.path)}`);
        const mime = String(m.mime_type || "");
        if (!/^image\/[a-z0-9.+-]+$/i.test(mime)) throw new Error("not an image");
        t.media = `data:${mime};base64,${String(m.data_base64 || "")}`;
      } else if (t.kind === "db") {
        t.db = await openDb(t.root, t.path);
      } else {
        const f: any = await getJSON(`/api/viruri/file?${q(t.root, t.path)}`);
        t.mtime = String(f.mtime_ns || "");
        const { createEditor } = await import("./lazy/editor");
        if (gone || !tabs.includes(t)) return true;
        t.editor = createEditor(t.host, t.path, String(f.content ?? ""), () => {
          if (!t.dirty) ((t.dirty = true), draw());
        }, () => void save(t, false));
        fillPreview(t);
      }
      return true;
    } catch (e) {
      t.msg = errText(e);
      return false;
    }
  };

  const open = async (r: string, path: string) => {
    const had = tabs.find((t) => t.root === r && t.path === path);
    if (had) {
      active = had;
      persist();
      return draw();
    }
    const t = newTab(r, path);
    tabs.push(t);
    active = t;
    persist();
    draw();
    await load(t);
    draw();
  };

  const close = (t: Tab) => {
    t.editor?.destroy();
    tabs.splice(tabs.indexOf(t), 1);
    if (active === t) active = tabs[tabs.length - 1] || null;
    persist();
    draw();
  };

  // Entry operations. A renamed entry's open tabs follow it; a deleted one's close.
  const entryOp = (op: string, path: string, to = "") => postJSONText("/api/viruri/entry", { op, root, path, to });
  const rename = async (from: string) => {
    const to = field(v.side, "viruri-rename-to").trim();
    if (!to || to === from) return ((renaming = false), draw());
    try {
      const got = await entryOp("rename", from, to);
      const dest = String(got?.to || to);
      for (const t of tabs) if (t.root === root && within(t.path, from)) t.path = dest + t.path.slice(from.length);
      menu = "";
      renaming = false;
      treeMsg = "";
      persist();
    } catch (e) {
      treeMsg = errText(e);
    }
    await list(dir);
  };
  const remove = async (e: any) => {
    const folder = e.type === "dir";
    const ok = await confirmDialog(`Delete ${e.name}?`,
      folder ? "The folder and everything in it are removed from disk for good." : "It is removed from disk for good.", "Delete");
    if (!ok || gone) return;
    try {
      await entryOp("delete", e.path);
      for (const t of tabs.filter((x) => x.root === root && within(x.path, e.path))) close(t);
      menu = "";
      treeMsg = "";
    } catch (x) {
      treeMsg = errText(x);
    }
    await list(dir);
  };
  const create = async () => {
    const name = field(v.side, "viruri-new-name").trim().replace(/^\/+/, "");
    const op = creating;
    if (!name || !op) return;
    const path = dir ? dir + "/" + name : name;
    try {
      await entryOp(op, path);
      creating = "";
      treeMsg = "";
    } catch (e) {
      treeMsg = errText(e);
      return draw();
    }
    await list(dir);
    if (op === "create_file") await open(root, path);
  };

  // The project search runs once typing pauses; an answer to an older query is dropped.
  const searchSoon = (text: string) => {
    window.clearTimeout(searchTimer);
    const query = text.trim();
    const seq = ++searchSeq;
    if (!query) {
      hits = [];
      searchMsg = "";
      return draw();
    }
    searchTimer = window.setTimeout(async () => {
      try {
        const got: any = await getJSON(`/api/viruri/search?root=project&path=&q=${encodeURIComponent(query)}`);
        if (gone || seq !== searchSeq) return;
        hits = Array.isArray(got?.hits) ? got.hits : [];
        searchMsg = hits.length ? (got?.capped ? `first ${hits.length} matches` : "") : "No matches.";
      } catch (e) {
        if (gone || seq !== searchSeq) return;
        hits = [];
        searchMsg = errText(e);
      }
      draw();
    }, SEARCH_WAIT);
  };

  // A save names the version it was edited from; the server answers 409 when the disk moved on.
  const save = async (t: Tab, force: boolean) => {
    if (!t.editor) return;
    try {
      const res = await webFetch(`/api/viruri/file?${q(t.root, t.path)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ content: t.editor.text(), mtime_ns: t.mtime || null, force }),
      });
      if (res.status === 409) {
        t.conflict = true;
        t.msg = "";
      } else if (!res.ok) {
        t.msg = (await res.text()).trim() || "HTTP " + res.status;
      } else {
        const got: any = await res.json();
        t.mtime = String(got.mtime_ns || t.mtime);
        t.dirty = t.conflict = false;
        t.msg = "Saved.";
      }
    } catch (e) {
      t.msg = errText(e);
    }
    draw();
  };

  const reload = async (t: Tab) => {
    try {
      const f: any = await getJSON(`/api/viruri/file?${q(t.root, t.path)}`);
      t.mtime = String(f.mtime_ns || "");
      t.editor?.setText(String(f.content ?? ""));
      t.dirty = t.conflict = false;
      t.msg = "";
      fillPreview(t);
    } catch (e) {
      t.msg = errText(e);
    }
    draw();
  };

  // Unedited open files follow the disk: a newer version on disk is loaded in place.
  const statCheck = async () => {
    for (const t of tabs.filter((x) => x.editor && !x.dirty && !x.conflict)) {
      if (document.hidden) break;
      try {
        const res = await webFetch("/api/viruri/entry", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ op: "stat", root: t.root, path: t.path, to: "" }),
        });
        if (!res.ok || gone) continue;
        const st: any = await res.json();
        if (st.mtime_ns && String(st.mtime_ns) !== t.mtime && !t.dirty) await reload(t);
      } catch {
        /* the next check tries again */
      }
    }
    if (!gone) statTimer = window.setTimeout(statCheck, STAT_EVERY);
  };

  // The tabs of the last visit come back; one whose file is gone is dropped.
  const restore = async () => {
    const saved = storedTabs();
    for (const s of saved.tabs) {
      if (gone || !roots.some((r) => r.id === s.root) || tabs.some((t) => keyOf(t) === keyOf(s))) continue;
      const t = newTab(s.root, s.path);
      tabs.push(t);
      if (!(await load(t))) tabs.splice(tabs.indexOf(t), 1);
    }
    if (gone) return;
    active = tabs.find((t) => keyOf(t) === saved.activeKey) || tabs[tabs.length - 1] || null;
    persist();
    draw();
  };

  const start = async () => {
    try {
      const got: any = await getJSON("/api/viruri/roots");
      roots = Array.isArray(got?.roots) ? got.roots : [];
      root = String(roots[0]?.id || "");
    } catch (e) {
      err = errText(e);
    }
    if (gone) return;
    await list("");
    await restore();
    if (!gone) statTimer = window.setTimeout(statCheck, STAT_EVERY);
  };
  void start();

  v.dispose = () => {
    gone = true;
    window.clearTimeout(statTimer);
    window.clearTimeout(searchTimer);
    for (const t of tabs) t.editor?.destroy();
  };
  return v;
}
