// Brelm, the tools view: native tool services and their switches, the user's MCP servers, skills.
import { html, render, nothing } from "lit-html";
import { emit, engine, enginePost, errText } from "./api";
import { confirmDialog } from "./confirm";
import type { View } from "./view";
import { box, field, sideList } from "./viewparts";

const CATEGORIES = ["Native Tools", "MCP Servers", "Skills"];
const CATEGORY_IDS: Record<string, string> = { "Native Tools": "native", "MCP Servers": "mcp", Skills: "skills" };

interface Tool {
  service: string;
  name: string;
  description?: string;
  enabled: boolean;
}

export function brelmView(): View {
  const v = box("view-brelm");
  let category = "Native Tools";
  let gone = false;
  let services: any[] = [];
  let tools: Tool[] = [];
  let servers: any[] = [];
  let skills: any[] = [];
  let err = "";
  let note = "";
  const busy = new Set<string>();

  const draw = () => {
    if (gone) return;
    render(sideList("Categories", CATEGORIES, pick, category), v.side);
    render(html`<h2>${category}</h2>
      ${err ? html`<p class="err" data-testid="brelm-error">${err} — showing the last known state</p>` : nothing}
      ${note ? html`<p class="muted" data-testid="brelm-note">${note}</p>` : nothing}
      ${category === "Native Tools" ? native() : category === "MCP Servers" ? mcp() : skillList()}`, v.el);
  };
  // Reads the category's routes; a failure keeps what was shown before.
  const load = async () => {
    const want = category;
    try {
      if (want === "Native Tools") {
        const [s, t] = await Promise.all([engine<any[]>("/api/services"), engine<Tool[] | null>("/api/tools")]);
        services = Array.isArray(s) ? s : [];
        tools = Array.isArray(t) ? t : [];
      } else if (want === "MCP Servers") {
        const got: any = await engine("/api/mcp/servers");
        servers = Array.isArray(got?.servers) ? got.servers : [];
      } else {
        const got: any = await engine("/api/skills");
        skills = Array.isArray(got?.skills) ? got.skills : [];
      }
      err = "";
    } catch (e) {
      err = errText(e);
    }
    if (want === category) draw();
  };
  const pick = (c: string) => {
    category = c;
    err = note = "";
    emit("tovrani:brelm-category", { category: CATEGORY_IDS[c] });
    draw();
    void load();
  };
  // Posts one action, then reads the category again; the reply's error shows as the note.
  const act = async (key: string, path: string, body: unknown, done = "") => {
    busy.add(key);
    draw();
    try {
      const r: any = await enginePost(path, body);
      note = r?.warning ? String(r.warning) : done;
    } catch (e) {
      note = errText(e);
    }
    busy.delete(key);
    await load();
  };

  // Native Tools.
  const native = () => {
    const byService = new Map<string, Tool[]>();
    for (const t of tools) byService.set(t.service, [...(byService.get(t.service) || []), t]);
    return html`${services.map((s) => {
      const id = String(s.spec?.id || "");
      const list = byService.get(id) || [];
      const on = list.filter((t) => t.enabled).length;
      const state = !list.length ? "" : on === list.length ? "on" : on === 0 ? "off" : "mixed";
      const stoppable = s.status === "running" && s.spec?.kind !== "inprocess" && s.spec?.kind !== "in-process";
      return html`<div class="card" data-testid="brelm-service" data-service=${id}>
        <h4>${id} <span class="muted">${s.spec?.surface || ""} · ${s.status || ""}${s.pid ? " · pid " + s.pid : ""} · ${list.length} tools</span>
          ${s.error ? html`<span class="err" title=${s.error}>⚠</span>` : nothing}</h4>
        ${list.length
          ? html`<label><input type="checkbox" data-testid="brelm-group-switch" .checked=${state === "on"} .indeterminate=${state === "mixed"}
              @change=${(e: Event) => act("svc:" + id, "/api/tools/toggle", { service: id, enabled: (e.target as HTMLInputElement).checked })} />
              ${state === "mixed" ? "mixed" : state === "on" ? "all on" : "all off"}</label>`
          : nothing}
        ${stoppable ? html`<button @click=${() => act("stop:" + id, "/api/services/stop", { id })}>stop</button>` : nothing}
        ${state === "off" ? html`<p class="muted" data-testid="brelm-greyed">— these tools are not offered to any model</p>` : nothing}
        <ul class=${state === "off" ? "greyed" : ""}>${list.map((t) => html`<li data-testid="brelm-tool" data-tool=${t.name} data-enabled=${String(t.enabled)}>
          <label><input type="checkbox" data-testid="brelm-tool-switch" .checked=${t.enabled} ?disabled=${busy.has("tool:" + t.name)}
            @change=${(e: Event) => act("tool:" + t.name, "/api/tools/toggle", { tool: t.name, enabled: (e.target as HTMLInputElement).checked })} />
          ${t.name}</label> <span class="muted">${t.description || ""}</span></li>`)}</ul>
      </div>`;
    })}`;
  };

  // MCP Servers.
  const signIn = async (name: string) => {
    try {
      const r: any = await enginePost("/api/mcp/oauth/begin", { name });
      if (r?.authorize_url && /^https?:\/\//.test(String(r.authorize_url))) window.open(String(r.authorize_url), "_blank", "noopener");
      note = "Finish signing in, then paste the code or the address you were sent to.";
      oauthSession = String(r?.session || "");
      oauthServer = name;
    } catch (e) {
      note = errText(e);
    }
    draw();
  };
  let oauthSession = "";
  let oauthServer = "";
  const complete = () => {
    const typed = field(v.el, "brelm-oauth-code").trim();
    const body = /^https?:\/\//.test(typed) ? { session: oauthSession, redirected_url: typed } : { session: oauthSession, code: typed };
    oauthSession = "";
    void act("oauth:" + oauthServer, "/api/mcp/oauth/complete", body, "Signed in.");
  };
  const remove = async (name: string) => {
    if (await confirmDialog(`Remove the MCP server ${name}?`, "", "Remove")) void act("rm:" + name, "/api/mcp/servers/delete", { name });
  };
  const addJSON = () => void act("import", "/api/mcp/servers/import", { json: field(v.el, "brelm-mcp-json") }, "Added.");
  const addManual = () => {
    const name = field(v.el, "brelm-mcp-name").trim();
    const target = field(v.el, "brelm-mcp-target").trim();
    const body: Record<string, unknown> = { name };
    if (/^https?:\/\//.test(target)) body.url = target;
    else {
      const parts = target.split(/\s+/).filter(Boolean);
      body.command = parts[0] || "";
      body.args = parts.slice(1);
    }
    void act("add", "/api/mcp/servers", body, "Added.");
  };
  const mcp = () => html`${servers.length ? nothing : html`<p class="muted">No MCP servers yet.</p>`}
    ${servers.map((s) => {
      const name = String(s.name || "");
      return html`<div class="card" data-testid="brelm-mcp" data-name=${name}>
        <h4>${name} <span class="muted">${s.type || ""} · ${s.status || ""} · ${Array.isArray(s.tools) ? s.tools.length : s.tools ?? 0} tools</span></h4>
        ${s.error ? html`<p class="err">${s.error}</p>` : nothing}
        ${s.url ? (s.has_token
          ? html`<button @click=${() => act("out:" + name, "/api/mcp/oauth/disconnect", { name }, "Signed out.")}>Sign out</button>`
          : html`<button @click=${() => signIn(name)}>${s.oauth ? "Sign in with OAuth" : "Sign in"}</button>`) : nothing}
        <button @click=${() => act("tg:" + name, "/api/mcp/servers/toggle", { name, enabled: !s.enabled })}>${s.enabled ? "Disable" : "Enable"}</button>
        <button ?disabled=${busy.has("rc:" + name)} @click=${() => act("rc:" + name, "/api/mcp/servers/reconnect", { name })}>${busy.has("rc:" + name) ? "reconnecting…" : "Reconnect"}</button>
        <button @click=${() => remove(name)}>Remove</button>
      </div>`;
    })}
    ${oauthSession ? html`<div class="card"><h4>Finish sign-in</h4><input data-testid="brelm-oauth-code" placeholder="code or redirected address" />
      <button @click=${complete}>Complete</button></div>` : nothing}
    <div class="card"><h4>+ Add from JSON</h4><textarea data-testid="brelm-mcp-json" rows="5" placeholder='{"mcpServers": {...}}'></textarea>
      <button @click=${addJSON}>Add</button></div>
    <div class="card"><h4>Add manually</h4><input data-testid="brelm-mcp-name" placeholder="name" />
      <input data-testid="brelm-mcp-target" placeholder="command with arguments, or https:// address" /><button @click=${addManual}>Add</button></div>`;

  // Skills. The form adds a global skill or edits one; imports take a folder, a zip, a git
  // address or owner/repo typed as the engine's machine sees it, or an uploaded zip.
  let form: { name: string; description: string; content: string; edit: boolean } | null = null;
  let importing = false;
  const removeSkill = async (name: string) => {
    if (await confirmDialog(`Remove the skill ${name}?`, "Its folder is deleted from the skills folder.", "Remove")) {
      void act("skill:" + name, "/api/skills/delete", { name }, "Removed " + name + ".");
    }
  };
  const editSkill = async (name: string) => {
    try {
      const got: any = await engine(`/api/skills?name=${encodeURIComponent(name)}`);
      form = { name: String(got?.name || name), description: String(got?.description || ""), content: String(got?.body || ""), edit: true };
      note = "";
    } catch (e) {
      note = errText(e);
    }
    draw();
  };
  const saveSkill = async () => {
    if (!form) return;
    const body = {
      name: form.edit ? form.name : field(v.el, "skill-name").trim(),
      description: field(v.el, "skill-description"),
      content: field(v.el, "skill-content"),
      edit: form.edit,
    };
    try {
      await enginePost("/api/skills", body);
      note = (form.edit ? "Saved " : "Added ") + body.name + ".";
      form = null;
    } catch (e) {
      note = errText(e);
    }
    await load();
  };
  // What an import did: the skills installed and the ones skipped with their reason.
  const imported = (r: any) => {
    const got = Array.isArray(r?.installed) ? r.installed.map((s: any) => String(s.name)) : [];
    const skipped = Array.isArray(r?.skipped) ? r.skipped.map((s: any) => `${s.name}: ${s.reason}`) : [];
    return [got.length ? "Imported " + got.join(", ") + "." : "Nothing imported.", ...skipped.map((s: string) => "Skipped " + s)].join(" ");
  };
  const replacing = () => (v.el.querySelector("[data-testid=skill-import-replace]") as HTMLInputElement | null)?.checked || false;
  const importFrom = async () => {
    const source = field(v.el, "skill-import-source").trim();
    if (!source) return ((note = "Give a folder, a .zip, a git address or owner/repo."), draw());
    const replace = replacing();
    try {
      note = imported(await enginePost("/api/skills/import", { source, replace }));
      importing = false;
    } catch (e) {
      note = errText(e);
    }
    await load();
  };
  const upload = async (e: Event) => {
    const input = e.target as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    if (!file) return;
    const fd = new FormData();
    fd.append("file", file, file.name);
    if (replacing()) fd.append("replace", "yes");
    try {
      note = imported(await engine("/api/skills/import", { method: "POST", body: fd }));
    } catch (x) {
      note = errText(x);
    }
    await load();
  };
  const size = (n: unknown) => (typeof n !== "number" ? "" : n < 1024 ? n + " B" : (n / 1024).toFixed(1) + " kB");
  const skillForm = () => (form
    ? html`<div class="card" data-testid="skill-form"><h4>${form.edit ? "Edit " + form.name : "New skill"}</h4>
        ${form.edit ? nothing : html`<input data-testid="skill-name" placeholder="name (letters, digits, _ or -)" />`}
        <input data-testid="skill-description" placeholder="description — when to use it" .value=${form.description} />
        <textarea data-testid="skill-content" rows="10" placeholder="instructions" .value=${form.content}></textarea>
        <div class="row"><button class="primary" data-testid="skill-save" @click=${saveSkill}>Save</button>
          <button @click=${() => ((form = null), draw())}>Cancel</button></div></div>`
    : nothing);
  const skillList = () => html`<div class="row">
      <button data-testid="skill-add" @click=${() => ((form = { name: "", description: "", content: "", edit: false }), draw())}>+ Add skill</button>
      <button data-testid="skill-import" @click=${() => ((importing = !importing), draw())}>Import…</button>
      <button @click=${() => v.el.querySelector<HTMLInputElement>("[data-testid=skill-upload]")?.click()}>Upload .zip</button>
      <input type="file" accept=".zip,application/zip" hidden data-testid="skill-upload" @change=${upload} />
    </div>
    ${importing
      ? html`<div class="card" data-testid="skill-import-form"><h4>Import skills</h4>
          <input data-testid="skill-import-source" placeholder="folder, .zip, git address or owner/repo" />
          <label><input type="checkbox" data-testid="skill-import-replace" /> replace skills of the same name</label>
          <div class="row"><button class="primary" data-testid="skill-import-go" @click=${importFrom}>Import</button>
            <button @click=${() => ((importing = false), draw())}>Cancel</button></div></div>`
      : nothing}
    ${skillForm()}
    ${skills.length ? nothing : html`<p class="muted">No skills yet.</p>`}
    ${skills.map((s) => html`<div class="card" data-testid="brelm-skill" data-name=${String(s.name || "")}>
      <h4>${s.name} <span class="badge" data-testid="skill-source">${s.source || ""}</span></h4>
      <p data-testid="skill-description-text">${s.description || "(no description)"}</p>
      <p class="muted">${[size(s.size), Array.isArray(s.agents) && s.agents.length ? "carried by " + s.agents.join(", ") : ""].filter(Boolean).join(" · ")}</p>
      ${s.editable
        ? html`<div class="row"><button data-testid="skill-edit" @click=${() => editSkill(String(s.name))}>Edit</button>
            <button data-testid="skill-remove" @click=${() => removeSkill(String(s.name))}>Remove</button></div>`
        : nothing}</div>`)}`;

  pick(category);
  v.reload = () => void load();
  v.dispose = () => {
    gone = true;
  };
  return v;
}
