// Views, Viruri: the project tree, tabs of open files, the editor with saves that notice changes
// on disk, and previews. The editor and its grammars load only when a file is opened.
import { html, render, nothing } from "lit-html";
import { errText, getJSON, webFetch } from "./api";
import { renderMarkdown } from "./markdown";
import type { View } from "./view";
import { box } from "./viewparts";
import type { Editor } from "./lazy/editor";
import { dbBody, openDb, type DbState } from "./dbview";

const STAT_EVERY = 5000;
const IMAGE = /\.(png|jpe?g|gif|webp|bmp|ico|svg)$/i;
const HTML_FILE = /\.html?$/i;
const MARKDOWN = /\.(md|markdown)$/i;
const DATABASE = /\.db$/i;

interface Tab {
  root: string;
  path: string;
  mtime: string;
  dirty: boolean;
  conflict: boolean;
  host: HTMLDivElement;
  editor?: Editor;
  preview: boolean;
  media?: string;
  db?: DbState;
  msg: string;
}

const q = (root: string, path: string) => `root=${encodeURIComponent(root)}&path=${encodeURIComponent(path)}`;

async function postFile(root: string, path: string, body: unknown): Promise<Response> {
  return webFetch(`/api/viruri/file?${q(root, path)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}

export function viruriView(): View {
  const v = box("viruri-files");
  let gone = false;
  let roots: any[] = [];
  let root = "";
  let dir = "";
  let entries: any[] = [];
  let err = "";
  const tabs: Tab[] = [];
  let active: Tab | null = null;
  let statTimer = 0;

  const draw = () => {
    if (gone) return;
    render(html`<h4>Files</h4>
      ${roots.length > 1
        ? html`<select @change=${(e: Event) => ((root = (e.target as HTMLSelectElement).value), void list(""))}>
            ${roots.map((r) => html`<option value=${r.id} ?selected=${r.id === root}>${r.label || r.path}</option>`)}</select>`
        : nothing}
      ${dir ? html`<button class="side-item" @click=${() => list(dir.split("/").slice(0, -1).join("/"))}>..</button>` : nothing}
      ${entries.map((e) => html`<button class="side-item" data-testid="viruri-entry" data-path=${e.path}
        @click=${() => (e.type === "dir" ? list(e.path) : open(e.path))}>${e.type === "dir" ? "▸ " : ""}${e.name}</button>`)}`, v.side);
    render(html`<h2>Viruri</h2>
      ${err ? html`<p class="err">${err}</p>` : nothing}
      <div class="tabs">${tabs.map((t) => html`<span class="tab ${t === active ? "on" : ""}" data-testid="viruri-tab" data-path=${t.path}>
        <button @click=${() => ((active = t), draw())}>${t.path.split("/").pop()}${t.dirty ? " •" : ""}</button>
        <button title="Close" @click=${() => close(t)}>×</button></span>`)}</div>
      ${active ? tabBody(active) : html`<p class="muted">Open a file from the tree.</p>`}`, v.el);
    const slot = v.el.querySelector<HTMLElement>("[data-slot=editor]");
    if (slot && active && slot.firstChild !== active.host) slot.replaceChildren(active.host);
  };

  const tabBody = (t: Tab) => html`
    <div class="toolbar">
      ${t.editor ? html`<button data-testid="viruri-save" @click=${() => save(t, false)}>Save</button>` : nothing}
      ${MARKDOWN.test(t.path) ? html`<button @click=${() => ((t.preview = !t.preview), draw())}>${t.preview ? "Edit" : "Preview"}</button>` : nothing}
      ${HTML_FILE.test(t.path) ? html`<button @click=${() => ((t.preview = !t.preview), draw())}>${t.preview ? "Source" : "Preview"}</button>` : nothing}
      <span class="muted" data-testid="viruri-msg">${t.msg}</span>
    </div>
    ${t.conflict
      ? html`<div class="card warn" data-testid="viruri-conflict"><p>file changed on disk — overwrite it, or load the disk version?</p>
          <button data-testid="viruri-overwrite" @click=${() => save(t, true)}>Overwrite</button>
          <button data-testid="viruri-load-disk" @click=${() => reload(t)}>Load disk version</button></div>`
      : nothing}
    ${t.media ? html`<img class="media" alt=${t.path} src=${t.media} />` : nothing}
    ${t.db ? dbBody(t.db, v.el, draw) : nothing}
    ${t.preview && HTML_FILE.test(t.path)
      ? html`<iframe class="preview" sandbox="" title="HTML preview" src=${`/api/viruri/html-preview?${q(t.root, t.path)}`}></iframe>`
      : nothing}
    ${t.preview && MARKDOWN.test(t.path) ? html`<div class="md-preview" data-testid="viruri-preview"></div>` : nothing}
    <div data-slot="editor" data-testid="viruri-editor" ?hidden=${t.preview || !!t.media || !!t.db}></div>`;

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

  const open = async (path: string) => {
    const had = tabs.find((t) => t.root === root && t.path === path);
    if (had) {
      active = had;
      return draw();
    }
    const t: Tab = { root, path, mtime: "", dirty: false, conflict: false, host: document.createElement("div"), preview: false, msg: "" };
    t.host.className = "editor";
    tabs.push(t);
    active = t;
    draw();
    try {
      if (IMAGE.test(path)) {
        const m: any = await getJSON(`/api/viruri/media?${q(root, path)}`);
        t.media = `data:${String(m.mime_type || "application/octet-stream")};base64,${String(m.data_base64 || "")}`;
      } else if (DATABASE.test(path)) {
        t.db = await openDb(root, path);
      } else {
        const f: any = await getJSON(`/api/viruri/file?${q(root, path)}`);
        t.mtime = String(f.mtime_ns || "");
        const { createEditor } = await import("./lazy/editor");
        if (gone || !tabs.includes(t)) return;
        t.editor = createEditor(t.host, path, String(f.content ?? ""), () => {
          if (!t.dirty) ((t.dirty = true), draw());
        }, () => void save(t, false));
      }
    } catch (e) {
      t.msg = errText(e);
    }
    draw();
  };

  const close = (t: Tab) => {
    t.editor?.destroy();
    tabs.splice(tabs.indexOf(t), 1);
    if (active === t) active = tabs[tabs.length - 1] || null;
    draw();
  };

  // A save names the version it was edited from; the server answers 409 when the disk moved on.
  const save = async (t: Tab, force: boolean) => {
    if (!t.editor) return;
    try {
      const res = await postFile(t.root, t.path, { content: t.editor.text(), mtime_ns: t.mtime || null, force });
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
    } catch (e) {
      t.msg = errText(e);
    }
    draw();
  };

  // Unedited open files follow the disk: a newer version on disk is loaded in place.
  const statCheck = async () => {
    for (const t of tabs.filter((x) => x.editor && !x.dirty && !x.conflict)) {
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
    statTimer = window.setTimeout(statCheck, STAT_EVERY);
  };
  void start();

  // The Markdown preview is drawn into its element after each render.
  const observer = new MutationObserver(() => {
    const el = v.el.querySelector<HTMLElement>("[data-testid=viruri-preview]");
    if (el && active?.editor && !el.dataset.done) {
      el.dataset.done = "1";
      renderMarkdown(el, active.editor.text());
    }
  });
  observer.observe(v.el, { childList: true, subtree: true });

  v.dispose = () => {
    gone = true;
    window.clearTimeout(statTimer);
    observer.disconnect();
    for (const t of tabs) t.editor?.destroy();
  };
  return v;
}
