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

  // Skills.
  const removeSkill = async (name: string) => {
    if (await confirmDialog(`Remove the skill ${name}?`, "", "Remove")) void act("skill:" + name, "/api/skills/delete", { name });
  };
  const skillList = () => html`${skills.length ? nothing : html`<p class="muted">No skills yet.</p>`}
    ${skills.map((s) => html`<div class="card" data-testid="brelm-skill"><h4>${s.name} <span class="badge">${s.source || ""}</span></h4>
      <p>${s.description || "(no description)"}</p>
      <p class="muted">${s.size !== undefined ? s.size + " bytes" : ""}${Array.isArray(s.agents) && s.agents.length ? " · " + s.agents.join(", ") : ""}</p>
      ${s.editable ? html`<button @click=${() => removeSkill(String(s.name))}>Remove</button>` : nothing}</div>`)}`;

  pick(category);
  v.reload = () => void load();
  v.dispose = () => {
    gone = true;
  };
  return v;
}
