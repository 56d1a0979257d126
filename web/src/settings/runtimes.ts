// The Settings view's Runtimes cards: Ollama, llama.cpp, toolchain paths, the Windows agent shell,
// and providers with their keys.
import { html, nothing } from "lit-html";
import { K, engine, enginePost, errText, getItem, getJSON, postJSON, setItem } from "../api";
import { confirmDialog } from "../confirm";
import type { Answer, Changed } from "../routes";
import { localModels, type CardData, type SettingsCtx } from "./state";

const LLAMA_SOURCES: Record<string, string> = {
  environment: "set by TOVRANI_LLAMA_SERVER_BIN", legacy_environment: "set by TOVRANI_LLAMA_BIN",
  "tovrani.json": "your setting", auto_detected: "found on this computer",
};

// The Ollama card's state line. The card's own report is about the system service; chat may use
// an Ollama at the configured address all the same, and then that is what is true.
type Ollama = NonNullable<Answer<"/engine/api/system/elevated">["ollama"]>;
function ollamaWords(o: Ollama, setup: Answer<"/api/setup/embedder"> | null, models: number): string {
  const url = String(setup?.ollama_url || "");
  const present = setup?.ollama_present === true;
  const counted = models ? ` · ${models} model${models === 1 ? "" : "s"}` : "";
  if (o.installed) {
    const svc = o.service?.status ? ` · service ${String(o.service.status).replace(/_/g, " ")}` : "";
    return `Installed${o.version ? " " + o.version : ""} · ${o.reachable ? "reachable" : "not reachable"}${svc}${o.acceleration?.active ? " · " + o.acceleration.active : ""}${counted}`;
  }
  if (present) return `No system service — using ${url}${counted}`;
  return `Not installed${url ? ` · nothing answers at ${url}` : ""}`;
}

// A timer the view clears when it is left.
interface Later {
  later: (ms: number, fn: () => void) => number;
  cancel: (t: number) => void;
}
function viewTimers(x: SettingsCtx): Later {
  const later = (ms: number, fn: () => void) => {
    const t = window.setTimeout(() => (x.timers.delete(t), fn()), ms);
    x.timers.add(t);
    return t;
  };
  const cancel = (t: number) => (window.clearTimeout(t), x.timers.delete(t));
  return { later, cancel };
}

// The Windows agent shell.
function shellCard(x: SettingsCtx, { later, cancel }: Later) {
  const { card, run, msg, field, load } = x;
  let shellTimer = 0;
  // Shown only where the engine runs on Windows; an install is followed until it settles.
  return () => {
    const sh = card("shell").data;
    if (sh?.os !== "windows") return nothing;
    const post = (body: unknown) =>
      run("shell", async () => {
        card("shell").data = await enginePost("/api/system/shell", body);
        card("shell").msg = "";
        follow();
      });
    const follow = () => {
      cancel(shellTimer);
      if (!x.alive() || !card("shell").data?.portable?.installing) return;
      shellTimer = later(2000, () => void load("shell").then(follow));
    };
    const p = sh.portable || {};
    return html`<div class="card" data-testid="settings-shell"><h4>Agent Shell (Windows)</h4>
      <p>${sh.kind} · ${sh.path}${sh.degraded ? html` <span class="warn">degraded — no POSIX shell found</span>` : nothing}</p>
      <p>Portable Git Bash ${p.pinned_version || ""}: ${p.installed ? "installed" : p.installing ? "installing…" : "not installed"}
        ${p.error ? html`<span class="err">${p.error}</span>` : nothing}</p>
      ${p.installed ? nothing : html`<button ?disabled=${p.installing || card("shell").busy} @click=${() => post({ action: "install" })}>Install portable Git Bash</button>`}
      <label>Bash path <input data-testid="settings-shell-path" .value=${String(sh.configured_path || "")} /></label>
      <button @click=${() => post({ bash_path: field("settings-shell-path").trim(), action: "" })}>Save</button>${msg("shell")}</div>`;
  };
}

// The Ollama runtime and its system-service actions.
function ollamaCard(x: SettingsCtx) {
  const { card, run, msg, draw } = x;
  let sudoFor = "";
  return () => {
    const o = card("ollama").data?.ollama || {};
    const actions = o.actions ?? {};
    // The password goes out with this one request and is dropped from the page at once.
    const act = (name: string) =>
      run("ollama", async () => {
        const pw = x.el.querySelector<HTMLInputElement>('[data-testid="settings-ollama-password"]');
        const password = sudoFor === name && pw ? pw.value : "";
        if (pw) pw.value = "";
        sudoFor = "";
        const r = await enginePost<Changed<"/engine/api/system/elevated">>("/api/system/elevated", { action: name, password });
        card("ollama").msg = r?.ok ? `✓ ${r.label || name}` + (r.output ? ` — ${r.output}` : "") : `${r?.label || name} failed — ${r?.error || ""}`;
        card("ollama").data = await engine("/api/system/elevated");
      });
    const press = (name: string) => {
      if (actions[name]?.requires_sudo && sudoFor !== name) {
        sudoFor = name;
        return draw();
      }
      void act(name);
    };
    // The words need both the engine's report and the address check: until both have answered
    // (or failed, which the message lines say) the card is still checking.
    const answered = (k: "ollama" | "ollamaUrl") => !!card(k).data || !!card(k).msg;
    const state = () =>
      !answered("ollama") || !answered("ollamaUrl")
        ? "checking…"
        : card("ollama").data
          ? ollamaWords(o, card("ollamaUrl").data, localModels(x))
          : "";
    return html`<div class="card" data-testid="settings-ollama"><h4>Ollama Runtime</h4>
      <p data-testid="settings-ollama-state">${state()}</p>
      ${["start", "stop", "gpu", "update"].filter((n) => actions[n]).map((n) => html`<button data-testid="settings-ollama-${n}"
        ?disabled=${!actions[n].enabled || card("ollama").busy} title=${actions[n].reason || actions[n].desc || ""}
        @click=${() => press(n)}>${actions[n].label || n}</button>`)}
      ${sudoFor
        ? html`<p>${actions[sudoFor]?.label || sudoFor} needs administrator rights. Password (leave empty to use the system's own dialog):
            <input data-testid="settings-ollama-password" type="password" autocomplete="off" />
            <button data-testid="settings-ollama-run" @click=${() => act(sudoFor)}>Run</button>
            <button @click=${() => ((sudoFor = ""), draw())}>Cancel</button></p>`
        : nothing}
      ${msg("ollama")}${msg("ollamaUrl")}</div>`;
  };
}

// The llama.cpp runtime: its path and the GGUF model it serves.
function llamaCard(x: SettingsCtx, { later, cancel }: Later) {
  const { card, run, msg, field, draw, names } = x;
  // A GGUF model (kept in the browser) is started and stopped through the engine; its state is read
  // again a few times after a start, while llama-server loads it.
  let llamaTimers: number[] = [];
  const llamaState = async () => {
    try {
      const r = await engine<Answer<"/engine/api/models/state">>("/api/models/state");
      const list = r?.states || {};
      const next: NonNullable<CardData["llamaState"]> = {};
      if (Array.isArray(list)) for (const x of list) next[x.model || x.name || ""] = x;
      else Object.assign(next, list);
      card("llamaState").data = next;
    } catch (e) {
      card("llamaState").msg = errText(e);
    }
    draw();
  };
  // A large model loads for longer than the reads after a start: while the chosen one still
  // loads after the last of them, its state is read again every few seconds until it settles.
  const LLAMA_READS = [800, 2500, 6000];
  const LLAMA_SETTLE = 3000;
  const llamaRead = (model: string, last: boolean) => async () => {
    await llamaState();
    const s = card("llamaState").data?.[model];
    if (last && x.alive() && String(s?.state || s?.status || "") === "loading") {
      llamaTimers.push(later(LLAMA_SETTLE, () => void llamaRead(model, true)()));
    }
  };
  return () => {
    const l = x.got("llama");
    const ggufs = names().filter((n) => n.startsWith("gguf:"));
    const stored = getItem(K.gguf) || "";
    const chosen = ggufs.includes(stored) ? stored : ggufs[0] || "";
    const state = chosen ? card("llamaState").data?.[chosen] : null;
    const stateText = state ? String(state.state || state.status || "").replace(/_/g, " ") : "";
    const set = (path: string) =>
      run("llama", async () => {
        card("llama").data = await postJSON("/api/runtime/llama-server", { path });
        card("llama").msg = "Saved.";
      });
    const start = () =>
      run("llama", async () => {
        const r = await enginePost<Changed<"/engine/api/model/ready">>("/api/model/ready", { model: chosen });
        card("llama").msg = r?.status === "loading" ? `Starting llama-server with ${chosen}…` : String(r?.status || "");
        llamaTimers.forEach(cancel);
        llamaTimers = LLAMA_READS.map((ms, i) => later(ms, () => void llamaRead(chosen, i === LLAMA_READS.length - 1)()));
      });
    const stop = () =>
      run("llama", async () => {
        await enginePost("/api/model/stop", { model: chosen });
        card("llama").msg = "✓ llama-server stopped";
        void llamaState();
      });
    return html`<div class="card" data-testid="settings-llama"><h4>llama.cpp Runtime</h4>
      <p data-testid="settings-llama-state">${l.effective_path || "llama-server not found"}${l.effective_path && LLAMA_SOURCES[l.source ?? ""] ? html` <span class="muted">(${LLAMA_SOURCES[l.source ?? ""]})</span>` : nothing}</p>
      <input data-testid="settings-llama-path" placeholder="/path/to/llama-server" .value=${l.configured_path || ""} />
      <button @click=${() => set(field("settings-llama-path").trim())}>Save path</button>
      <button @click=${() => set("")}>Use auto-detect</button>
      ${ggufs.length
        ? html`<p><label>GGUF model <select data-testid="settings-llama-model" @change=${(e: Event) => (setItem(K.gguf, (e.target as HTMLSelectElement).value), draw())}>
              ${ggufs.map((n) => html`<option value=${n} ?selected=${n === chosen}>${n.slice(5)}</option>`)}</select></label>
            ${stateText ? html`<span class="muted" data-testid="settings-llama-model-state">${stateText}</span>` : nothing}</p>
            <button data-testid="settings-llama-start" ?disabled=${card("llama").busy || !l.effective_path} @click=${start}>Start server</button>
            <button data-testid="settings-llama-stop" ?disabled=${card("llama").busy} @click=${stop}>Stop server</button>`
        : html`<p class="muted">No GGUF models yet — add one from Chat's model picker (“+ Add a model…” → Local GGUF).</p>`}
      ${msg("llama")}</div>`;
  };
}

// Extra folders searched for programs.
function toolchainCard(x: SettingsCtx) {
  const { run, msg, field, card } = x;
  return () => {
    const t = x.got("toolchain");
    const paths: string[] = Array.isArray(t.paths) ? t.paths : [];
    const save = () =>
      run("toolchain", async () => {
        const lines = field("settings-toolchain-paths").split("\n").map((s) => s.trim()).filter(Boolean);
        card("toolchain").data = await postJSON("/api/runtime/toolchain-paths", { paths: lines, rescan: true });
        card("toolchain").msg = "Saved.";
      });
    return html`<div class="card" data-testid="settings-toolchain"><h4>Toolchain Paths</h4>
      <p class="muted">Extra folders searched for programs, one per line.</p>
      <textarea data-testid="settings-toolchain-paths" rows="4" .value=${paths.join("\n")}></textarea>
      <button @click=${save}>Rescan</button>${msg("toolchain")}</div>`;
  };
}

function providersCard(x: SettingsCtx) {
  const { card, run, msg, draw, names } = x;
  // Providers & keys: what the model list shows is available, and the saved cloud models, whose
  // keys can be replaced. A blank field keeps that model's saved key; typed keys live only in
  // their fields and are cleared once sent.
  let keysOpen = false;
  return () => {
    const ns = names();
    const count = (f: (n: string) => boolean) => ns.filter(f).length;
    const local = localModels(x);
    const rows: [string, string][] = [
      ["Claude Code (command-line agent)", ns.includes("claude-cli") ? "available" : "not installed"],
      ["Codex (command-line agent)", ns.includes("codex-cli") ? "available" : "not installed"],
      ["Ollama", local ? `${local} model${local === 1 ? "" : "s"}` : "no models"],
      ["Cloud providers", `${count((n) => n.startsWith("cloud:"))} saved model(s)`],
      ["GGUF files (llama.cpp)", `${count((n) => n.startsWith("gguf:"))} found`],
    ];
    const saved = card("custom").data?.models ?? [];
    const inputs = () => [...x.el.querySelectorAll<HTMLInputElement>("[data-testid=settings-key]")];
    const update = async () => {
      const keys: Record<string, string> = {};
      for (const i of inputs()) if (i.value.trim()) keys[i.dataset.model || ""] = i.value.trim();
      if (!Object.keys(keys).length) {
        card("custom").msg = "Nothing to update — every field was left blank, saved keys are unchanged.";
        return draw();
      }
      const n = Object.keys(keys).length;
      if (!(await confirmDialog("Overwrite saved keys?", `The saved key of ${n} model${n === 1 ? "" : "s"} is replaced.`, "Overwrite"))) return;
      for (const i of inputs()) i.value = "";
      await run("custom", async () => {
        const r = await postJSON<Changed<"/api/models/custom/keys">>("/api/models/custom/keys", { keys });
        card("custom").msg = "Updated: " + (Array.isArray(r?.updated) ? r.updated.join(", ") : "");
        keysOpen = false;
        card("custom").data = await getJSON("/api/models/custom");
      });
    };
    return html`<div class="card" data-testid="settings-providers"><h4>Providers & keys</h4>
      <ul>${rows.map(([p, st]) => html`<li>${p}: <span class="muted">${st}</span></li>`)}</ul>
      ${saved.length
        ? html`<ul data-testid="settings-cloud-models">${saved.map((m) => html`<li data-testid="settings-cloud-model">${m.label || m.id}
            <span class="muted">${m.id} · ${m.provider || ""}</span> · ${m.has_key ? "key saved" : html`<span class="warn">no key</span>`}
            ${keysOpen ? html`<input data-testid="settings-key" data-model=${String(m.id)} type="password" autocomplete="new-password"
              placeholder="new key (blank keeps the saved one)" />` : nothing}</li>`)}</ul>
          ${keysOpen
            ? html`<button data-testid="settings-keys-save" @click=${update} ?disabled=${card("custom").busy}>Save keys</button>
                <button @click=${() => ((keysOpen = false), draw())}>Cancel</button>`
            : html`<button data-testid="settings-keys-open" @click=${() => ((keysOpen = true), (card("custom").msg = ""), draw())}>Update keys</button>`}`
        : html`<p class="muted">No cloud models saved.</p>`}
      ${msg("custom")}${msg("models")}</div>`;
  };
}

export function runtimeCards(x: SettingsCtx) {
  const t = viewTimers(x);
  return {
    ollamaCard: ollamaCard(x),
    llamaCard: llamaCard(x, t),
    toolchainCard: toolchainCard(x),
    shellCard: shellCard(x, t),
    providersCard: providersCard(x),
  };
}
