// Brelm's MCP Servers: the user's servers with their sign-in, switches and removal, and the forms
// that add one.
import { html, nothing } from "lit-html";
import { enginePost, errText } from "../api";
import { confirmDialog } from "../confirm";
import type { Changed } from "../routes";
import { field } from "../viewparts";
import type { BrelmCtx } from "./state";

export function mcpServers(c: BrelmCtx) {
  const { st } = c;
  const signIn = async (name: string) => {
    try {
      const r = await enginePost<Changed<"/engine/api/mcp/oauth/begin">>("/api/mcp/oauth/begin", { name });
      if (r?.authorize_url && /^https?:\/\//.test(String(r.authorize_url))) window.open(String(r.authorize_url), "_blank", "noopener");
      st.note = "Finish signing in, then paste the code or the address you were sent to.";
      st.oauthSession = String(r?.session || "");
      st.oauthServer = name;
    } catch (e) {
      st.note = errText(e);
    }
    c.draw();
  };

  const complete = () => {
    const typed = field(c.v.el, "brelm-oauth-code").trim();
    const body = /^https?:\/\//.test(typed) ? { session: st.oauthSession, redirected_url: typed } : { session: st.oauthSession, code: typed };
    st.oauthSession = "";
    void c.act("oauth:" + st.oauthServer, "/api/mcp/oauth/complete", body, "Signed in.");
  };
  const remove = async (name: string) => {
    if (await confirmDialog(`Remove the MCP server ${name}?`, "", "Remove")) void c.act("rm:" + name, "/api/mcp/servers/delete", { name });
  };
  const addJSON = () => void c.act("import", "/api/mcp/servers/import", { json: field(c.v.el, "brelm-mcp-json") }, "Added.");
  const addManual = () => {
    const name = field(c.v.el, "brelm-mcp-name").trim();
    const target = field(c.v.el, "brelm-mcp-target").trim();
    const body: Record<string, unknown> = { name };
    if (/^https?:\/\//.test(target)) body.url = target;
    else {
      const parts = target.split(/\s+/).filter(Boolean);
      body.command = parts[0] || "";
      body.args = parts.slice(1);
    }
    void c.act("add", "/api/mcp/servers", body, "Added.");
  };
  const mcp = () => html`${st.servers.length ? nothing : html`<p class="muted">No MCP servers yet.</p>`}
    ${st.servers.map((s) => {
      const name = String(s.name || "");
      return html`<div class="card" data-testid="brelm-mcp" data-name=${name}>
        <h4>${name} <span class="muted">${s.type || ""} · ${s.status || ""} · ${Array.isArray(s.tools) ? s.tools.length : s.tools ?? 0} tools</span></h4>
        ${s.error ? html`<p class="err">${s.error}</p>` : nothing}
        ${s.url ? (s.has_token
          ? html`<button @click=${() => c.act("out:" + name, "/api/mcp/oauth/disconnect", { name }, "Signed out.")}>Sign out</button>`
          : html`<button @click=${() => signIn(name)}>${s.oauth ? "Sign in with OAuth" : "Sign in"}</button>`) : nothing}
        <button @click=${() => c.act("tg:" + name, "/api/mcp/servers/toggle", { name, enabled: !s.enabled })}>${s.enabled ? "Disable" : "Enable"}</button>
        <button ?disabled=${c.busy.has("rc:" + name)} @click=${() => c.act("rc:" + name, "/api/mcp/servers/reconnect", { name })}>${c.busy.has("rc:" + name) ? "reconnecting…" : "Reconnect"}</button>
        <button @click=${() => remove(name)}>Remove</button>
      </div>`;
    })}
    ${st.oauthSession ? html`<div class="card"><h4>Finish sign-in</h4><input data-testid="brelm-oauth-code" placeholder="code or redirected address" />
      <button @click=${complete}>Complete</button></div>` : nothing}
    <div class="card"><h4>+ Add from JSON</h4><textarea data-testid="brelm-mcp-json" rows="5" placeholder='{"mcpServers": {...}}'></textarea>
      <button @click=${addJSON}>Add</button></div>
    <div class="card"><h4>Add manually</h4><input data-testid="brelm-mcp-name" placeholder="name" />
      <input data-testid="brelm-mcp-target" placeholder="command with arguments, or https:// address" /><button @click=${addManual}>Add</button></div>`;

  return mcp;
}
