// The Settings view's General cards (project folder, updates) and the sign-out and access-log
// cards of Network Access.
import { html, nothing } from "lit-html";
import { K, getJSON, postJSON, removeItem, webFetch } from "../api";
import { confirmDialog } from "../confirm";
import type { Answer, Changed } from "../routes";
import type { SettingsCtx } from "./state";

export function generalCards(x: SettingsCtx) {
  const { card, run, msg, field } = x;
  const projectCard = () => {
    const p = x.got("project");
    const save = () =>
      run("project", async () => {
        card("project").data = await postJSON("/api/project", { path: field("settings-project-path").trim() });
        card("project").msg = "Saved.";
      });
    return html`<div class="card" data-testid="settings-project"><h4>Project Directory</h4>
      <p>${p.project_dir || "(not set)"} ${p.source ? html`<span class="muted">(${p.source})</span>` : nothing}
        ${p.exists === false ? html`<span class="err">— folder missing</span>` : nothing}</p>
      <input data-testid="settings-project-path" placeholder="/path/to/project" .value=${p.project_dir || ""} />
      <button @click=${save} ?disabled=${card("project").busy}>Set folder</button>${msg("project")}</div>`;
  };
  const updateCard = () => {
    const u = card("update").data;
    const check = () =>
      run("update", async () => {
        const got = await getJSON<Answer<"/api/version">>("/api/version");
        card("update").data = got;
        card("update").msg = "";
      });
    const now = async () => {
      card("update").msg = "downloading and verifying…";
      await run("update", async () => {
        const r = await postJSON<Changed<"/api/update">>("/api/update", {});
        card("update").msg = (r?.ok === false ? "Failed — " + (r?.error || "") : "Updated" + (r?.to ? " to " + r.to : "")) +
          (r?.need_restart ? " — restart Tovrani to run it" : "");
      });
    };
    return html`<div class="card" data-testid="settings-update"><h4>Update Tovrani</h4>
      ${u
        ? html`<p data-testid="settings-update-versions">${u.error
            ? `${u.current || "?"} — ${/no published build/i.test(String(u.error)) ? "no build for this platform" : "could not check: " + u.error}`
            : `${u.current || "?"} → ${u.latest || u.current || "?"}${u.update_available ? "" : " (up to date)"}`}</p>`
        : nothing}
      <button data-testid="settings-update-check" @click=${check} ?disabled=${card("update").busy}>Check for updates</button>
      ${u?.update_available ? html`<button data-testid="settings-update-now" @click=${now}>Update now</button>` : nothing}
      ${msg("update")}</div>`;
  };

  const logout = async () => {
    if (!(await confirmDialog("Log out of this device? You'll need an access code to sign back in.", "", "Log out"))) return;
    try {
      await webFetch("/api/browser-session/logout", { method: "POST" });
    } catch {
      /* ignored: the page reloads either way */
    }
    removeItem(K.accessCode);
    location.reload();
  };
  // The newest entries first: time, status, address, method, path and how long it took.
  const accessCard = () => {
    const entries = (card("access").data?.entries ?? []).slice(0, 200);
    return html`<div class="card" data-testid="settings-access-log"><h4>Access log</h4>
      <button data-testid="settings-access-refresh" @click=${() => x.load("access")} ?disabled=${card("access").busy}>Refresh</button>
      ${!card("access").data
        ? x.waiting("access")
        : entries.length
        ? html`<ul class="access-log">${entries.map(
            (e) => html`<li data-testid="access-entry">${e.ts || ""} ${e.status ?? ""} ${e.ip || ""}${e.authed ? nothing : html`<span class="warn">·unauth</span>`}
              ${e.method || ""} ${e.path || ""} <span data-testid="access-ms">${e.ms ?? 0} ms</span></li>`,
          )}</ul>`
        : html`<p class="muted">No requests logged yet.</p>`}
      ${msg("access")}</div>`;
  };

  return { projectCard, updateCard, logout, accessCard };
}
