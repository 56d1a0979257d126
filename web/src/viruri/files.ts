// Viruri's open files: tabs that persist, the editor with saves that notice changes on disk,
// media, databases and previews. The editor and the diagram renderer load only when first needed.
import { html, nothing } from "lit-html";
import { errText, getJSON, webFetch } from "../api";
import { dbBody, openDb } from "../dbview";
import type { Answer, Changed } from "../routes";
import { enhance, renderMarkdown } from "../markdown";
import { DIAGRAM, HTML_FILE, MARKDOWN, STAT_EVERY, baseName, drawnPreview, keyOf, kindOf, previewLabel, previewable, q, storedTabs, type FilesPart, type Tab, type ViruriCtx } from "./state";
import { pickChecks } from "./rounds";

export function mountFiles(c: ViruriCtx): FilesPart {
  const { st } = c;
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
    ${t.db ? dbBody(t.db, c.v.el, c.draw) : nothing}
    ${t.preview && HTML_FILE.test(t.path) && t.html !== undefined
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
    // An HTML page's frame is made once its page is here: a srcdoc changed while the frame still
    // loads its first, empty document can be left undrawn.
    const page = t.preview && HTML_FILE.test(t.path);
    if (page) t.html = undefined;
    fillPreview(t);
    c.draw();
    if (page) void loadHTML(t);
  };
  const loadHTML = async (t: Tab) => {
    try {
      const got = await getJSON<Answer<"/api/viruri/html-preview">>(`/api/viruri/html-preview?${q(t.root, t.path)}`);
      if (got?.ok === false) throw new Error(String(got.error || "no preview"));
      t.html = String(got?.html ?? "");
      t.msg = "";
    } catch (e) {
      t.msg = errText(e);
    }
    c.draw();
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
        const m = await getJSON<Answer<"/api/viruri/media">>(`/api/viruri/media?${q(t.root, t.path)}`);
        const mime = String(m.mime_type || "");
        if (!/^image\/[a-z0-9.+-]+$/i.test(mime)) throw new Error("not an image");
        t.media = `data:${mime};base64,${String(m.data_base64 || "")}`;
      } else if (t.kind === "db") {
        t.db = await openDb(t.root, t.path);
      } else {
        const f = await getJSON<Answer<"/api/viruri/file">>(`/api/viruri/file?${q(t.root, t.path)}`);
        t.mtime = String(f.mtime_ns || "");
        const { createEditor } = await import("../lazy/editor");
        if (st.gone || !st.tabs.includes(t)) return true;
        t.editor = createEditor(t.host, t.path, String(f.content ?? ""), () => {
          if (!t.dirty) ((t.dirty = true), c.draw());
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
    const had = st.tabs.find((t) => t.root === r && t.path === path);
    if (had) {
      st.active = had;
      c.persist();
      return c.draw();
    }
    const t = newTab(r, path);
    st.tabs.push(t);
    st.active = t;
    c.persist();
    c.draw();
    await load(t);
    c.draw();
  };
  const close = (t: Tab) => {
    t.editor?.destroy();
    st.tabs.splice(st.tabs.indexOf(t), 1);
    if (st.active === t) st.active = st.tabs[st.tabs.length - 1] || null;
    c.persist();
    c.draw();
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
        const got = (await res.json()) as Changed<"/api/viruri/file">;
        t.mtime = String(got.mtime_ns || t.mtime);
        t.dirty = t.conflict = false;
        t.msg = "Saved.";
      }
    } catch (e) {
      t.msg = errText(e);
    }
    c.draw();
  };
  const reload = async (t: Tab) => {
    try {
      const f = await getJSON<Answer<"/api/viruri/file">>(`/api/viruri/file?${q(t.root, t.path)}`);
      t.mtime = String(f.mtime_ns || "");
      t.editor?.setText(String(f.content ?? ""));
      t.dirty = t.conflict = false;
      t.msg = "";
      fillPreview(t);
    } catch (e) {
      t.msg = errText(e);
    }
    c.draw();
  };
  // Unedited open files follow the disk: a newer version on disk is loaded in place.
  const statCheck = async () => {
    const due = st.tabs.filter((x) => x.editor && !x.dirty && !x.conflict);
    const picked = pickChecks(due.map(keyOf), st.statLast);
    if (picked.length) st.statLast = picked[picked.length - 1];
    for (const key of picked) {
      const t = due.find((x) => keyOf(x) === key);
      if (!t) continue;
      if (document.hidden) break;
      try {
        const res = await webFetch("/api/viruri/entry", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ op: "stat", root: t.root, path: t.path, to: "" }),
        });
        if (!res.ok || st.gone) continue;
        const disk = (await res.json()) as Changed<"/api/viruri/entry">;
        if (disk.mtime_ns && String(disk.mtime_ns) !== t.mtime && !t.dirty) await reload(t);
      } catch {
        /* the next check tries again */
      }
    }
    if (!st.gone) st.statTimer = window.setTimeout(statCheck, STAT_EVERY);
  };
  // The tabs of the last visit come back; one whose file is gone is dropped. The last visit's
  // active tab is shown only when the user has picked none while they loaded: a file opened
  // during the restore stays in front.
  const restore = async () => {
    const saved = storedTabs();
    for (const s of saved.tabs) {
      if (st.gone || !st.roots.some((r) => r.id === s.root) || st.tabs.some((t) => keyOf(t) === keyOf(s))) continue;
      const t = newTab(s.root, s.path);
      st.tabs.push(t);
      if (!(await load(t))) st.tabs.splice(st.tabs.indexOf(t), 1);
    }
    if (st.gone) return;
    st.active ??= st.tabs.find((t) => keyOf(t) === saved.activeKey) || st.tabs[st.tabs.length - 1] || null;
    c.persist();
    c.draw();
  };
  return { open, close, tabBody, statCheck, restore };
}
