// Brelm's Native Tools: each tool service with its tools and their switches.
import { html, nothing } from "lit-html";
import type { BrelmCtx, Tool } from "./state";

export function nativeTools(c: BrelmCtx) {
  const { st } = c;
  const byService = new Map<string, Tool[]>();
  for (const t of st.tools) byService.set(t.service, [...(byService.get(t.service) || []), t]);
  return html`${st.services.map((s) => {
    const id = String(s.spec?.id || "");
    const list = byService.get(id) || [];
    const on = list.filter((t) => t.enabled).length;
    const state = !list.length ? "" : on === list.length ? "on" : on === 0 ? "off" : "mixed";
    // A service inside the engine's own process has nothing to stop.
    const stoppable = s.status === "running" && s.spec?.kind !== "inproc";
    return html`<div class="card" data-testid="brelm-service" data-service=${id}>
      <h4>${id} <span class="muted">${s.spec?.surface || ""} · ${s.status || ""}${s.pid ? " · pid " + s.pid : ""} · ${list.length} tools</span>
        ${s.error ? html`<span class="err" title=${s.error}>⚠</span>` : nothing}</h4>
      ${list.length
        ? html`<label><input type="checkbox" data-testid="brelm-group-switch" .checked=${state === "on"} .indeterminate=${state === "mixed"}
            @change=${(e: Event) => c.act("svc:" + id, "/api/tools/toggle", { service: id, enabled: (e.target as HTMLInputElement).checked })} />
            ${state === "mixed" ? "mixed" : state === "on" ? "all on" : "all off"}</label>`
        : nothing}
      ${stoppable ? html`<button data-testid="brelm-service-stop" @click=${() => c.act("stop:" + id, "/api/services/stop", { id })}>stop</button>` : nothing}
      ${state === "off" ? html`<p class="muted" data-testid="brelm-greyed">— these tools are not offered to any model</p>` : nothing}
      <ul class=${state === "off" ? "greyed" : ""}>${list.map((t) => html`<li data-testid="brelm-tool" data-tool=${t.name} data-enabled=${String(t.enabled)}>
        <label><input type="checkbox" data-testid="brelm-tool-switch" .checked=${t.enabled} ?disabled=${c.busy.has("tool:" + t.name)}
          @change=${(e: Event) => c.act("tool:" + t.name, "/api/tools/toggle", { tool: t.name, enabled: (e.target as HTMLInputElement).checked })} />
        ${t.name}</label> <span class="muted">${t.description || ""}</span></li>`)}</ul>
    </div>`;
  })}`;
}
