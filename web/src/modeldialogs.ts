// The model settings pop-over and the Add Model dialog of the chat's model bar, in a module of
// their own: the chat loads without them, and the bar fetches them when one is first opened.
import { html, render, nothing, type TemplateResult } from "lit-html";
import { errText, getJSON, postJSON } from "./api";
import { jobFailed, jobPercent, type ModelJob } from "./jobs";
import { agentLevels, agentModels, sourceLabel, splitPeer } from "./modelnames";
import type { Answer, Changed } from "./routes";

// ---- the model settings pop-over ----

function isPeer(id: string): boolean {
  return splitPeer(id) !== null;
}
function isCLI(id: string): boolean {
  return /^(claude|codex|gemini)-cli/.test(id);
}

export function openModelSettings(anchor: HTMLElement, id: string): void {
  document.querySelector(".popover")?.remove();
  const host = document.createElement("div");
  host.className = "popover card";
  host.setAttribute("data-testid", "model-settings");
  const r = anchor.getBoundingClientRect();
  host.style.top = r.bottom + 6 + "px";
  host.style.left = Math.max(8, r.left - 200) + "px";
  document.body.appendChild(host);
  let info: Partial<Answer<"/api/model/config">> | null = null;
  let cfg: Record<string, unknown> = {};
  let msg = "";
  // What the agent's tool registration reports, shown as it comes.
  let mcp: unknown = null;
  let install: unknown = null;
  // It closes as the other pop-overs do: on Escape, and on a press anywhere but itself and its gear.
  const outside = (e: Event) => {
    const t = e.target as Node;
    if (!host.isConnected || (!host.contains(t) && !anchor.contains(t))) close();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    e.preventDefault();
    close();
  };
  const close = () => {
    host.remove();
    document.removeEventListener("pointerdown", outside, true);
    document.removeEventListener("keydown", onKey, true);
  };
  document.addEventListener("pointerdown", outside, true);
  document.addEventListener("keydown", onKey, true);

  const save = async (patch?: Record<string, unknown>) => {
    const num = (v: unknown) => {
      const n = Number(v);
      return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
    };
    const body = patch
      ? { id, ...patch }
      : {
          id,
          thinking: cfg.thinking === "on" ? "on" : "off",
          streaming: cfg.streaming === "off" ? "off" : "on",
          num_ctx: num(cfg.num_ctx),
          max_output: num(cfg.max_output),
          approval_mode: cfg.approval_mode || "",
          tool_mode: cfg.tool_mode || "",
          reasoning_effort: cfg.reasoning_effort || "",
          active_model: cfg.active_model || "",
        };
    try {
      const res = await postJSON<Changed<"/api/model/config">>("/api/model/config", body);
      cfg = { ...(res.config || {}) };
      msg = "saved" + (res.restart ? " — " + res.restart : "");
    } catch (e) {
      msg = errText(e);
    }
    draw();
  };
  const revert = async () => {
    try {
      await postJSON("/api/model/config", { id });
      cfg = {};
      msg = "reverted to default";
    } catch (e) {
      msg = errText(e);
    }
    draw();
  };
  const sel = (label: string, key: string, choices: [string, string][], after?: () => void) =>
    html`<label>${label}
      <select data-testid=${"model-settings-" + key} @change=${(e: Event) => {
        cfg[key] = (e.target as HTMLSelectElement).value;
        after?.();
      }}>
        ${choices.map(([v, t]) => html`<option value=${v} ?selected=${(cfg[key] || "") === v}>${t}</option>`)}
      </select></label>`;

  const draw = () => {
    let body: TemplateResult;
    if (!info) body = html`<p class="muted">loading…</p>`;
    else if (isPeer(id)) {
      body = html`<p>This model runs on another computer; its owner sets thinking, window and approval there.</p>
        <p class="muted">Context window: ${info.defaults?.default_num_ctx ?? "unknown"}</p>`;
    } else {
      const d = info.defaults || {};
      const src = sourceLabel(d.source, !!Number(cfg.num_ctx));
      const cliModels = agentModels(info.available_models);
      const levels: string[] = isCLI(id) ? agentLevels(cliModels, String(cfg.active_model || "")) : info.thinking_levels || [];
      body = html`
        <label class="switch"><input type="checkbox" .checked=${cfg.thinking === "on"}
          @change=${(e: Event) => save({ thinking: (e.target as HTMLInputElement).checked ? "on" : "off" })} /> Thinking</label>
        <label class="switch"><input type="checkbox" .checked=${cfg.streaming !== "off"}
          @change=${(e: Event) => (cfg.streaming = (e.target as HTMLInputElement).checked ? "on" : "off")} /> Stream tokens live</label>
        <label>Context window (num_ctx)
          <input type="number" min="0" .value=${cfg.num_ctx ? String(cfg.num_ctx) : ""}
            @input=${(e: Event) => (cfg.num_ctx = (e.target as HTMLInputElement).value)} />
          <span class="muted" data-testid="model-settings-window">default: ${d.default_num_ctx ?? "?"}${d.advertised_num_ctx ? " · max " + d.advertised_num_ctx : ""} · ${src}</span>
        </label>
        <label>Max output (tokens)
          <input type="number" min="0" .value=${cfg.max_output ? String(cfg.max_output) : ""}
            @input=${(e: Event) => (cfg.max_output = (e.target as HTMLInputElement).value)} /></label>
        ${sel("Tool approval", "approval_mode", [
          ["", "Ask (default)"], ["ask", "Ask before risky actions"], ["sandbox", "Read-only"],
          ["auto", "Auto-approve in workspace"], ["full", "Full access (unrestricted)"],
        ])}
        ${sel("Tool calls", "tool_mode", [
          ["", "Auto — probe, then learn from behaviour"], ["native", "Native — always send tool schemas"],
          ["text", "Text protocol — Tovrani teaches the call format"],
        ])}
        ${isCLI(id)
          ? sel("Model", "active_model", [["", "CLI default"], ...cliModels.map((m): [string, string] => [m.id, m.label])], draw)
          : nothing}
        ${levels.length
          ? sel("Reasoning effort", "reasoning_effort", [[
              "", isCLI(id) ? "CLI default" : "Provider default"], ...levels.map((l): [string, string] => [l, l])])
          : nothing}
        ${isCLI(id) ? cliPart() : nothing}
        <div class="row">
          <button class="primary" data-testid="model-settings-save" @click=${() => save()}>Save</button>
          <button @click=${revert}>Revert to default</button>
        </div>`;
    }
    render(html`<h4>${id}</h4>${body}<div class="muted" data-testid="model-settings-msg">${msg}</div>`, host);
  };
  const provider = id.split("-cli")[0];
  const cliPart = () => html`<div class="card">
      <h4>Tovrani tools in this agent</h4>
      <pre class="probe">${mcp ? JSON.stringify(mcp, null, 2) : "…"}</pre>
      <button @click=${loadCLI}>Refresh</button>
      <button @click=${async () => {
        try {
          mcp = await postJSON("/api/cli/mcp/repair", { model: id });
        } catch (e) {
          mcp = { error: errText(e) };
        }
        draw();
      }}>Repair · 1 CLI turn</button>
      <pre class="probe">${install ? JSON.stringify(install, null, 2) : ""}</pre>
      <button @click=${() => postJSON("/api/cli/mcp/register", { provider }).then(loadCLI, (e) => ((msg = errText(e)), draw()))}>Register standalone</button>
      <button @click=${() => postJSON("/api/cli/mcp/unregister", { provider }).then(loadCLI, (e) => ((msg = errText(e)), draw()))}>Unregister</button>
    </div>`;
  const loadCLI = async () => {
    try {
      mcp = await getJSON("/api/cli/mcp/status?model=" + encodeURIComponent(id));
    } catch (e) {
      mcp = { error: errText(e) };
    }
    try {
      install = await getJSON("/api/cli/mcp/install-status?provider=" + encodeURIComponent(provider));
    } catch (e) {
      install = { error: errText(e) };
    }
    draw();
  };
  draw();
  getJSON<Answer<"/api/model/config">>("/api/model/config?id=" + encodeURIComponent(id))
    .then((j) => {
      info = j;
      cfg = { ...(j.config || {}) };
      draw();
      if (isCLI(id)) void loadCLI();
    })
    .catch((e) => {
      info = {};
      msg = errText(e);
      draw();
    });
}

// ---- the Add Model dialog ----

export function openAddModel(onAdded: () => void): void {
  const host = document.createElement("div");
  host.className = "overlay";
  document.body.appendChild(host);
  let tab: "cloud" | "ollama" | "gguf" = "cloud";
  let presets: { id: string; label: string; url: string }[] = [
    { id: "openai", label: "OpenAI", url: "https://api.openai.com" },
    { id: "custom", label: "Custom (OpenAI-compatible)", url: "" },
  ];
  // The form's fields by name: typed text, and the capability switches.
  const f: Record<string, string | boolean | undefined> = { provider: "openai", base_url: "https://api.openai.com", context_window: "128000", max_output: "4096", tier: "" };
  const caps: [string, string][] = [
    ["supports_thinking", "reasoning"], ["supports_vision", "vision"], ["supports_prompt_cache", "prompt cache"],
    ["supports_parallel_tools", "parallel tool calls"], ["supports_json_mode", "JSON mode"],
    ["supports_structured_output", "structured output"], ["supports_prefill", "assistant prefill"],
  ];
  let cloud: Answer<"/api/models/custom">["models"] = [];
  let msg = "";
  let pollTimer = 0;
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && !e.defaultPrevented) close();
  };
  const close = () => {
    window.clearTimeout(pollTimer);
    document.removeEventListener("keydown", onKey);
    host.remove();
  };
  document.addEventListener("keydown", onKey);
  const loadCloud = async () => {
    try {
      cloud = (await getJSON<Answer<"/api/models/custom">>("/api/models/custom")).models || [];
    } catch {
      cloud = [];
    }
    draw();
  };
  const poll = async (ids: string[], projector: boolean) => {
    try {
      const jobs: ModelJob[] = (await getJSON<Answer<"/api/models/jobs">>("/api/models/jobs")).jobs || [];
      const mine = ids.map((id) => jobs.find((j) => j.id === id));
      const waiting = mine.some((j) => !j || j.status === "running");
      if (waiting) {
        msg = mine.filter((j): j is ModelJob => !!j).map((j) => `${j.target}: ${j.detail || ""} ${jobPercent(j.progress)}`.trim()).join("\n") || "starting…";
        draw();
        pollTimer = window.setTimeout(() => poll(ids, projector), 1000);
        return;
      }
      const failed = mine.find(jobFailed);
      msg = failed
        ? `failed: ${failed.target} ${failed.detail || ""}`.trim()
        : `${mine[0]!.target} is ready in the model picker${projector ? " (with its vision projector)" : ""}.`;
      draw();
      if (!failed) onAdded();
    } catch (e) {
      msg = errText(e);
      draw();
    }
  };
  const add = async () => {
    if (!String(f.model_id || "").trim()) return ((msg = "Model ID is required"), draw());
    const body: Record<string, unknown> = {
      id: String(f.model_id).trim(),
      label: f.label || "",
      provider: f.provider,
      base_url: f.base_url || "",
      api_key: f.api_key || "",
      tier: f.tier || "",
      context_window: Number(f.context_window) || 128000,
      max_output: Number(f.max_output) || 4096,
    };
    for (const [k] of caps) body[k] = !!f[k];
    try {
      const r = await postJSON<Changed<"/api/models/custom/add">>("/api/models/custom/add", body);
      msg = "added cloud:" + (r.model?.id || body.id);
      void loadCloud();
      onAdded();
    } catch (e) {
      msg = errText(e);
    }
    draw();
  };
  const pull = async () => {
    const name = String(f.ollama || "").trim();
    if (!name) return ((msg = "Model name is required"), draw());
    try {
      const r = await postJSON<Changed<"/api/models/pull">>("/api/models/pull", { name, model: name });
      void poll([r.job], false);
    } catch (e) {
      msg = errText(e);
      draw();
    }
  };
  const download = async () => {
    const url = String(f.gguf_url || "").trim();
    if (!url) return ((msg = "Download URL is required"), draw());
    try {
      const r = await postJSON<Changed<"/api/models/gguf/download">>("/api/models/gguf/download", { url, filename: f.gguf_name || "" });
      const ids = [r.job];
      if (r.projector?.job) ids.push(r.projector.job);
      msg = r.projector ? `downloading with its vision projector ${r.projector.file}` : r.projector_note || "downloading…";
      draw();
      void poll(ids, ids.length > 1);
    } catch (e) {
      msg = errText(e);
      draw();
    }
  };
  const scan = async () => {
    try {
      const r = await postJSON<Changed<"/api/models/scan">>("/api/models/scan", {});
      msg = `found ${r.count ?? 0} GGUF file${r.count === 1 ? "" : "s"}`;
      onAdded();
    } catch (e) {
      msg = errText(e);
    }
    draw();
  };
  const input = (label: string, key: string, extra: Partial<{ placeholder: string; type: string }> = {}) =>
    html`<label>${label}<input type=${extra.type || "text"} placeholder=${extra.placeholder || ""} .value=${f[key] ?? ""}
      @input=${(e: Event) => (f[key] = (e.target as HTMLInputElement).value)} /></label>`;
  const draw = () => {
    const body =
      tab === "cloud"
        ? html`<label>Provider
              <select @change=${(e: Event) => {
                f.provider = (e.target as HTMLSelectElement).value;
                f.base_url = presets.find((p) => p.id === f.provider)?.url || "";
                draw();
              }}>
                ${presets.map((p) => html`<option value=${p.id} ?selected=${p.id === f.provider}>${p.label}</option>`)}
              </select></label>
            ${input("Base URL", "base_url")} ${input("API key", "api_key", { type: "password", placeholder: "blank keeps a saved key" })}
            ${input("Model ID", "model_id")} ${input("Display name", "label")}
            <label>Model size<select @change=${(e: Event) => (f.tier = (e.target as HTMLSelectElement).value)}>
              ${[["", "Auto (infer from name)"], ["tiny", "Tiny — ≤3B params"], ["small", "Small — 4B–12B params"],
                ["medium", "Medium — 13B–50B params, or mid-tier cloud"], ["large", "Large — flagship / 70B+"]].map(
                ([v, t]) => html`<option value=${v} ?selected=${f.tier === v}>${t}</option>`)}
            </select></label>
            <div class="caps">${caps.map(([k, t]) => html`<label class="switch"><input type="checkbox" .checked=${!!f[k]}
              @change=${(e: Event) => (f[k] = (e.target as HTMLInputElement).checked)} /> ${t}</label>`)}</div>
            ${input("Context window", "context_window", { type: "number" })} ${input("Max output", "max_output", { type: "number" })}
            <button class="primary" @click=${add}>Add Model</button>
            <div class="cloud-list">${cloud.map(
              (m) => html`<div class="row">${m.id} <span class="muted">${m.provider} · ${m.tier || "auto"}${m.has_key ? " · key saved" : " · no key"}</span>
                <button title="Remove" @click=${async () => {
                  try {
                    await postJSON("/api/models/custom/remove", { id: m.id });
                    void loadCloud();
                    onAdded();
                  } catch (e) {
                    msg = errText(e);
                    draw();
                  }
                }}>×</button></div>`)}</div>`
        : tab === "ollama"
          ? html`${input("Model name", "ollama", { placeholder: "llama3.2:3b" })}<button class="primary" @click=${pull}>Pull</button>`
          : html`${input("Download URL", "gguf_url")} ${input("File name (optional)", "gguf_name")}
              <button class="primary" @click=${download}>Download</button>
              <button @click=${scan}>Scan system for GGUF files</button>`;
    render(
      html`<div class="card dialog" role="dialog" aria-modal="true" data-testid="add-model-dialog">
        <h3>Add a model</h3>
        <div class="tabs">
          ${([["cloud", "Cloud API"], ["ollama", "Ollama"], ["gguf", "Local GGUF"]] as const).map(
            ([k, t]) => html`<button class=${tab === k ? "on" : ""} @click=${() => ((tab = k), (msg = ""), draw())}>${t}</button>`,
          )}
        </div>
        ${body}
        <pre class="msg-line" data-testid="add-model-msg">${msg}</pre>
        <div class="row end"><button @click=${close}>Close</button></div>
      </div>`,
      host,
    );
  };
  draw();
  void loadCloud();
  getJSON<Answer<"/api/models/provider-presets">>("/api/models/provider-presets")
    .then((j) => {
      if (Array.isArray(j.presets) && j.presets.length) presets = j.presets;
      draw();
    })
    .catch(() => undefined);
}
