// The Settings view: cards by section, each reading and saving through its own route.
import { html, render, nothing } from "lit-html";
import { K, emit, engine, enginePost, errText, getItem, getJSON, postJSON, removeItem, setItem, webFetch } from "./api";
import { confirmDialog } from "./confirm";
import { toggleTheme } from "./theme";
import type { View } from "./view";
import { box, field as fieldOf, sideList } from "./viewparts";
import { networkCards, networkLoaders, type Card } from "./settings_network";

const LLAMA_SOURCES: Record<string, string> = {
  environment: "set by TOVRANI_LLAMA_SERVER_BIN", legacy_environment: "set by TOVRANI_LLAMA_BIN",
  "tovrani.json": "your setting", auto_detected: "found on this computer",
};

// The embedder LumaWeb resolved ({mode, url, model}) as a sentence.
export function servingWords(r: any): string {
  if (!r) return "";
  if (typeof r !== "object") return "Serving " + String(r);
  const model = String(r.model || "").trim();
  const mode = String(r.mode || "");
  if (!model || mode.startsWith("none")) return "No embedder is serving — code search uses keywords only.";
  if (mode === "ollama") return `Serving ${model} via Ollama`;
  if (mode === "tovrani-managed") return `Serving ${model} via Tovrani's built-in runtime (llama.cpp)`;
  if (mode === "user-endpoint") return `Serving ${model} from ${r.url || "your endpoint"}`;
  return `Serving ${model}`;
}

// The Ollama card's state line. The card's own report is about the system service; chat may use
// an Ollama at the configured address all the same, and then that is what is true.
function ollamaWords(o: any, setup: any, models: number): string {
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

const SECTIONS = ["General", "Model Handling", "Runtimes", "Network Access"];
const SECTION_IDS: Record<string, string> = { General: "general", "Model Handling": "models", Runtimes: "runtimes", "Network Access": "network" };

export function settingsView(): View {
  const v = box("view-settings");
  let section = "General";
  let gone = false;
  const cards = new Map<string, Card>();
  const card = (k: string): Card => {
    let c = cards.get(k);
    if (!c) cards.set(k, (c = { data: null, msg: "", busy: false }));
    return c;
  };
  const draw = () => {
    if (gone) return;
    render(sideList("Settings", SECTIONS, pick, section), v.side);
    render(html`<h2>${section}</h2>${body()}`, v.el);
  };
  // Runs a request for a card; a reply to a left view is dropped.
  const run = async (k: string, fn: () => Promise<void>) => {
    const c = card(k);
    c.busy = true;
    draw();
    try {
      await fn();
    } catch (e) {
      c.msg = errText(e);
    }
    c.busy = false;
    draw();
  };
  // A path under "engine:" is the engine's, reached through the web server's proxy.
  const load = (k: string, path: string) =>
    run(k, async () => {
      card(k).data = path.startsWith("engine:") ? await engine(path.slice(7)) : await getJSON(path);
    });
  const loaders: Record<string, [string, string][]> = {
    General: [["project", "/api/project"]],
    "Model Handling": [["models", "/api/models"], ["config", "engine:/api/config"], ["compaction", "engine:/api/compaction"],
      ["embedder", "engine:/api/lumaweb/embedder"], ["pool", "/api/runtime/agent-pool"]],
    Runtimes: [["ollama", "engine:/api/system/elevated"], ["ollamaUrl", "/api/setup/embedder"], ["shell", "engine:/api/system/shell"], ["llama", "/api/runtime/llama-server"], ["toolchain", "/api/runtime/toolchain-paths"],
      ["models", "/api/models"], ["custom", "/api/models/custom"]],
    "Network Access": [...networkLoaders, ["access", "/api/access-log"]],
  };
  const pick = (s: string) => {
    section = s;
    emit("tovrani:settings-section", { section: SECTION_IDS[s] });
    draw();
    for (const [k, p] of loaders[s] || []) void load(k, p);
  };

  const msg = (k: string) => {
    const m = card(k).msg;
    return m ? html`<p class="muted" data-testid="settings-${k}-msg">${m}</p>` : nothing;
  };
  const field = (id: string): string => fieldOf(v.el, id);
  const net = networkCards({ el: v.el, card, run, load, draw, msg, alive: () => !gone });

  // General.
  const projectCard = () => {
    const p = card("project").data || {};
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
        const got = await getJSON("/api/version");
        card("update").data = got;
        card("update").msg = "";
      });
    const now = async () => {
      card("update").msg = "downloading and verifying…";
      await run("update", async () => {
        const r: any = await postJSON("/api/update", {});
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

  // Model Handling.
  const modelsCard = () => {
    const list: any[] = Array.isArray(card("models").data?.models) ? card("models").data.models : [];
    const names = list.map((m) => String(typeof m === "string" ? m : m?.name || "")).filter(Boolean);
    const groups = new Map<string, string[]>();
    for (const n of names) {
      const i = n.indexOf(":") > 0 && /^[a-z-]+:/.test(n) && !/^[^/]*:\d/.test(n) ? n.indexOf(":") : -1;
      const g = i > 0 ? n.slice(0, i) : "local";
      groups.set(g, [...(groups.get(g) || []), n]);
    }
    return html`<div class="card" data-testid="settings-models"><h4>Models</h4>
      ${names.length
        ? [...groups].map(([g, ns]) => html`<p><b>${g}</b>: ${ns.join(", ")}</p>`)
        : html`<p class="muted">No models yet — open the model dropdown in Chat and pick “＋ Add a model…”.</p>`}
      ${msg("models")}</div>`;
  };
  // Vision tool: the model the vision tool asks, its thinking and its answer budgets (0 = the
  // tool's own default, shown as the placeholder).
  const names = (): string[] => {
    const list: any[] = Array.isArray(card("models").data?.models) ? card("models").data.models : [];
    return list.map((m) => String(typeof m === "string" ? m : m?.name || "")).filter(Boolean);
  };
  const VISION_LISTS: [string, string][] = [["vision", ""], ["vision_unknown", " — may not see images"],
    ["vision_cli", " — through its command-line agent"], ["vision_node_stale", " — its computer does not say"]];
  const configSave = (k: string, body: Record<string, unknown>) =>
    run(k, async () => {
      card("config").data = await enginePost("/api/config", body);
      card(k).msg = "Saved.";
    });
  const visionCard = () => {
    const m = card("models").data || {};
    const c = card("config").data || {};
    // Until the saved values arrive a choice would be overwritten by them: the fields wait.
    const loaded = !!card("config").data;
    const choices = new Map<string, string>([["", "Automatic — the chat model when it sees images"]]);
    for (const [key, note] of VISION_LISTS) {
      for (const n of Array.isArray(m[key]) ? m[key].map(String) : []) if (!choices.has(n)) choices.set(n, n + note);
    }
    const cur = String(c.vision_model || "");
    if (!choices.has(cur)) choices.set(cur, cur + " — saved");
    const think = String(c.vision_thinking || "auto");
    const budget = (n: unknown) => (Number(n) > 0 ? String(n) : "");
    const num = (id: string) => (field(id).trim() ? Math.trunc(Number(field(id))) : 0);
    const save = () =>
      configSave("vision", {
        vision_model: field("settings-vision-model"), vision_thinking: field("settings-vision-thinking"),
        vision_max_tokens: num("settings-vision-max"), vision_thinking_max_tokens: num("settings-vision-think-max"),
      });
    return html`<div class="card" data-testid="settings-vision"><h4>Vision tool</h4>
      <label>Vision model <select data-testid="settings-vision-model" ?disabled=${!loaded}>
        ${[...choices].map(([n, label]) => html`<option value=${n} ?selected=${n === cur}>${label}</option>`)}</select></label>
      <label>Thinking <select data-testid="settings-vision-thinking" ?disabled=${!loaded}>
        ${["auto", "off", "on"].map((t) => html`<option value=${t} ?selected=${t === think}>${t}</option>`)}</select></label>
      <label>Answer budget, tokens (empty: 1000) <input data-testid="settings-vision-max" type="number" min="0" max="4000" placeholder="1000"
        ?disabled=${!loaded} .value=${budget(c.vision_max_tokens)} /></label>
      <label>Answer budget with thinking (empty: 2500) <input data-testid="settings-vision-think-max" type="number" min="0" max="8000" placeholder="2500"
        ?disabled=${!loaded} .value=${budget(c.vision_thinking_max_tokens)} /></label>
      <button data-testid="settings-vision-save" @click=${save} ?disabled=${card("vision").busy}>Save</button>${msg("vision")}${msg("config")}</div>`;
  };
  const delegationCard = () => {
    const cur = String(card("config").data?.delegate_model || "");
    const have = new Set(names());
    const list = [...new Set([cur, ...have].filter(Boolean))];
    const save = () => configSave("delegate", { delegate_model: field("settings-delegate-model") });
    return html`<div class="card" data-testid="settings-delegation"><h4>Delegation</h4>
      <p class="muted">The worker model that delegated tasks run on.</p>
      <label>Worker model <select data-testid="settings-delegate-model" ?disabled=${!card("config").data}>
        ${list.map((n) => html`<option value=${n} ?selected=${n === cur}>${n}${have.has(n) || !card("models").data ? "" : " — not installed"}</option>`)}</select></label>
      ${cur && card("models").data && !have.has(cur) ? html`<p class="warn" data-testid="settings-delegate-missing">${cur} is not installed: delegated tasks fail until it is, or another model is saved.</p>` : nothing}
      <button data-testid="settings-delegate-save" @click=${save} ?disabled=${card("delegate").busy || !list.length}>Save</button>${msg("delegate")}</div>`;
  };

  const poolCard = () => {
    const p = card("pool").data || {};
    const save = () =>
      run("pool", async () => {
        const n = Number(field("settings-pool-n"));
        if (!field("settings-pool-n").trim() || !Number.isInteger(n) || n < 0 || n > 16) {
          card("pool").msg = "Type a whole number from 0 (automatic) to 16.";
          return;
        }
        card("pool").data = await postJSON("/api/runtime/agent-pool", { local_models_in_flight: n });
        card("pool").msg = "Saved.";
      });
    return html`<div class="card" data-testid="settings-pool"><h4>Scheduled Agents & Local Models</h4>
      <p class="muted">How many distinct local models may run agent jobs at once (0 = automatic; now ${p.effective ?? "?"}).</p>
      <input data-testid="settings-pool-n" type="number" min="0" max="16" step="1" .value=${String(p.local_models_in_flight ?? 0)} />
      <button data-testid="settings-pool-save" @click=${save} ?disabled=${card("pool").busy}>Save</button>${msg("pool")}</div>`;
  };

  const compactionCard = () => {
    const c = card("compaction").data || {};
    const author = String(c.handoff_author || "source");
    // An empty number field is left out, so the engine keeps what it has.
    const num = (id: string) => (field(id).trim() ? Math.trunc(Number(field(id))) : undefined);
    const save = () =>
      run("compaction", async () => {
        const summarizer = field("settings-cmp-model").trim();
        const by = field("settings-cmp-author");
        card("compaction").data = await enginePost("/api/compaction", {
          summary_model: summarizer, handoff_author: by, handoff_author_model: by === "auto" ? summarizer : "",
          threshold_messages: num("settings-cmp-threshold"), keep_verbatim_messages: num("settings-cmp-keep"),
          summary_budget_words: num("settings-cmp-budget"),
          mid_turn_compaction: (v.el.querySelector('[data-testid="settings-cmp-mid"]') as HTMLInputElement).checked,
        });
        card("compaction").msg = "Saved.";
      });
    const compactNow = () =>
      run("compaction", async () => {
        const sid = String((await engine("/api/sessions"))?.active || "");
        if (!sid) {
          card("compaction").msg = "Open a chat first — compaction runs on a conversation.";
          return;
        }
        const r: any = await enginePost("/api/compaction/run", { session_id: sid });
        card("compaction").msg = r?.ok ? "Compacted." : String(r?.error || "Compaction failed");
      });
    return html`<div class="card" data-testid="settings-compaction"><h4>Context & Compaction</h4>
      <label>Summarizer <input data-testid="settings-cmp-model" placeholder="the delegate model" .value=${String(c.model || "")} /></label>
      <label>Handoff written by <select data-testid="settings-cmp-author">
        ${[...new Set(["source", "auto", author])].map((a) => html`<option value=${a} ?selected=${a === author}>${a}</option>`)}</select></label>
      <label>Compact after <input data-testid="settings-cmp-threshold" type="number" min="2" .value=${String(c.threshold_messages ?? "")} /> messages</label>
      <label>Always keep verbatim <input data-testid="settings-cmp-keep" type="number" min="1" .value=${String(c.keep_verbatim_messages ?? "")} /></label>
      <label>Summary size <input data-testid="settings-cmp-budget" type="number" min="100" max="8000" .value=${String(c.summary_budget_words ?? "")} /> words</label>
      <label><input data-testid="settings-cmp-mid" type="checkbox" .checked=${!!c.mid_turn_compaction} /> Compact inside long turns</label>
      <label><input type="checkbox" .checked=${getItem(K.ctxDetailed) === "1"}
        @change=${(e: Event) => setItem(K.ctxDetailed, (e.target as HTMLInputElement).checked ? "1" : "0")} /> Show detailed context events</label>
      <button data-testid="settings-cmp-save" @click=${save} ?disabled=${card("compaction").busy}>Save</button>
      <button data-testid="settings-cmp-now" @click=${compactNow} ?disabled=${card("compaction").busy}>Compact this chat now</button>
      ${msg("compaction")}</div>`;
  };
  const embedderCard = () => {
    const e = card("embedder").data || {};
    const setAndIndex = () =>
      run("embedder", async () => {
        card("embedder").data = await enginePost("/api/lumaweb/embedder", {
          url: field("settings-emb-url").trim(), model: field("settings-emb-model").trim(),
          auto: (v.el.querySelector('[data-testid="settings-emb-auto"]') as HTMLInputElement).checked ? "on" : "off",
        });
        card("embedder").msg = "Saved; indexing…";
        draw();
        await postJSON("/api/zez-izi/index", {});
        card("embedder").msg = "Saved and indexed.";
      });
    const serving = servingWords(e.resolved);
    return html`<div class="card" data-testid="settings-embedder"><h4>LumaWeb Embedder</h4>
      ${serving ? html`<p class="muted" data-testid="settings-emb-serving">${serving}</p>` : nothing}
      <label>Endpoint <input data-testid="settings-emb-url" placeholder="automatic" .value=${String(e.url || "")} /></label>
      <label>Model <input data-testid="settings-emb-model" placeholder="automatic" .value=${String(e.model || "")} /></label>
      <label><input data-testid="settings-emb-auto" type="checkbox" .checked=${e.auto !== "off"} /> Automatic mode</label>
      <button data-testid="settings-emb-save" @click=${setAndIndex} ?disabled=${card("embedder").busy}>Set & Index</button>
      ${msg("embedder")}</div>`;
  };

  // Runtimes.
  let shellTimer = 0;
  // Shown only where the engine runs on Windows; an install is followed until it settles.
  const shellCard = () => {
    const sh = card("shell").data;
    if (sh?.os !== "windows") return nothing;
    const post = (body: unknown) =>
      run("shell", async () => {
        card("shell").data = await enginePost("/api/system/shell", body);
        card("shell").msg = "";
        follow();
      });
    const follow = () => {
      window.clearTimeout(shellTimer);
      if (gone || !card("shell").data?.portable?.installing) return;
      shellTimer = window.setTimeout(() => void load("shell", "engine:/api/system/shell").then(follow), 2000);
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
  let sudoFor = "";
  const ollamaCard = () => {
    const o = card("ollama").data?.ollama || {};
    const actions: Record<string, any> = o.actions || {};
    // The password goes out with this one request and is dropped from the page at once.
    const act = (name: string) =>
      run("ollama", async () => {
        const pw = v.el.querySelector<HTMLInputElement>('[data-testid="settings-ollama-password"]');
        const password = sudoFor === name && pw ? pw.value : "";
        if (pw) pw.value = "";
        sudoFor = "";
        const r: any = await enginePost("/api/system/elevated", { action: name, password });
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
    return html`<div class="card" data-testid="settings-ollama"><h4>Ollama Runtime</h4>
      <p data-testid="settings-ollama-state">${ollamaWords(o, card("ollamaUrl").data, localModels())}</p>
      ${["start", "stop", "gpu", "update"].filter((n) => actions[n]).map((n) => html`<button data-testid="settings-ollama-${n}"
        ?disabled=${!actions[n].enabled || card("ollama").busy} title=${actions[n].reason || actions[n].desc || ""}
        @click=${() => press(n)}>${actions[n].label || n}</button>`)}
      ${sudoFor
        ? html`<p>${actions[sudoFor]?.label || sudoFor} needs administrator rights. Password (leave empty to use the system's own dialog):
            <input data-testid="settings-ollama-password" type="password" autocomplete="off" />
            <button data-testid="settings-ollama-run" @click=${() => act(sudoFor)}>Run</button>
            <button @click=${() => ((sudoFor = ""), draw())}>Cancel</button></p>`
        : nothing}
      ${msg("ollama")}</div>`;
  };
  // A GGUF model (kept in the browser) is started and stopped through the engine; its state is read
  // again a few times after a start, while llama-server loads it.
  let llamaTimers: number[] = [];
  const llamaState = async () => {
    try {
      const r: any = await engine("/api/models/state");
      const list = r?.states || {};
      const next: Record<string, any> = {};
      if (Array.isArray(list)) for (const x of list) next[x.model || x.name] = x;
      else Object.assign(next, list);
      card("llamaState").data = next;
    } catch (e) {
      card("llamaState").msg = errText(e);
    }
    draw();
  };
  const llamaCard = () => {
    const l = card("llama").data || {};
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
        const r: any = await enginePost("/api/model/ready", { model: chosen });
        card("llama").msg = r?.status === "loading" ? `Starting llama-server with ${chosen}…` : String(r?.status || "");
        llamaTimers.forEach((t) => window.clearTimeout(t));
        llamaTimers = [800, 2500, 6000].map((ms) => window.setTimeout(() => void llamaState(), ms));
      });
    const stop = () =>
      run("llama", async () => {
        await enginePost("/api/model/stop", { model: chosen });
        card("llama").msg = "✓ llama-server stopped";
        void llamaState();
      });
    return html`<div class="card" data-testid="settings-llama"><h4>llama.cpp Runtime</h4>
      <p data-testid="settings-llama-state">${l.effective_path || "llama-server not found"}${l.effective_path && LLAMA_SOURCES[l.source] ? html` <span class="muted">(${LLAMA_SOURCES[l.source]})</span>` : nothing}</p>
      <input data-testid="settings-llama-path" placeholder="/path/to/llama-server" .value=${l.configured_path || ""} />
      <button @click=${() => set(field("settings-llama-path").trim())}>Save path</button>
      <button @click=${() => set("")}>Use auto-detect</button>
      ${ggufs.length
        ? html`<p><label>GGUF model <select data-testid="settings-llama-model" @change=${(e: Event) => (setItem(K.gguf, (e.target as HTMLSelectElement).value), draw())}>
              ${ggufs.map((n) => html`<option value=${n} ?selected=${n === chosen}>${n.slice(5)}</option>`)}</select></label>
            ${stateText ? html`<span class="muted" data-testid="settings-llama-model-state">${stateText}</span>` : nothing}</p>
            <button data-testid="settings-llama-start" ?disabled=${card("llama").busy || !l.effective_path} @click=${start}>Start server</button>
            <button data-testid="settings-llama-stop" ?disabled=${card("llama").busy} @click=${stop}>Stop server</button>`
        : html`<p class="muted">No GGUF models yet — add one from Chat's model picker (“＋ Add a model…” → Local GGUF).</p>`}
      ${msg("llama")}</div>`;
  };
  const toolchainCard = () => {
    const t = card("toolchain").data || {};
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

  // Providers & keys: what the model list shows is available, and the saved cloud models, whose
  // keys can be replaced. A blank field keeps that model's saved key; typed keys live only in
  // their fields and are cleared once sent.
  let keysOpen = false;
  const localModels = () => names().filter((n) => !/^(cloud|gguf|node):/.test(n) && !n.endsWith("-cli") && !n.includes("/")).length;
  const providersCard = () => {
    const ns = names();
    const count = (f: (n: string) => boolean) => ns.filter(f).length;
    const local = localModels();
    const rows: [string, string][] = [
      ["Claude Code (command-line agent)", ns.includes("claude-cli") ? "available" : "not installed"],
      ["Codex (command-line agent)", ns.includes("codex-cli") ? "available" : "not installed"],
      ["Ollama", local ? `${local} model${local === 1 ? "" : "s"}` : "no models"],
      ["Cloud providers", `${count((n) => n.startsWith("cloud:"))} saved model(s)`],
      ["GGUF files (llama.cpp)", `${count((n) => n.startsWith("gguf:"))} found`],
    ];
    const saved: any[] = Array.isArray(card("custom").data?.models) ? card("custom").data.models : [];
    const inputs = () => [...v.el.querySelectorAll<HTMLInputElement>("[data-testid=settings-key]")];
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
        const r: any = await postJSON("/api/models/custom/keys", { keys });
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

  // Network Access.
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
  const accessCard = () => {
    const entries: any[] = Array.isArray(card("access").data?.entries) ? card("access").data.entries.slice(0, 200) : [];
    return html`<div class="card" data-testid="settings-access-log"><h4>Access log</h4>
      ${entries.length
        ? html`<ul class="access-log">${entries.map(
            (e) => html`<li data-testid="access-entry">${e.ts || ""} ${e.ip || ""} ${e.method || ""} ${e.path || ""} ${e.status ?? ""}
              ${e.authed ? nothing : html`<span class="warn">·unauth</span>`}</li>`,
          )}</ul>`
        : html`<p class="muted">No requests logged yet.</p>`}
      ${msg("access")}</div>`;
  };

  const body = () => {
    switch (section) {
      case "General":
        return html`${projectCard()}
          <div class="card"><h4>Appearance</h4><button @click=${toggleTheme}>Toggle light / dark</button></div>
          ${updateCard()}`;
      case "Model Handling":
        return html`${modelsCard()}${visionCard()}${delegationCard()}${compactionCard()}${embedderCard()}${poolCard()}`;
      case "Runtimes":
        return html`${ollamaCard()}${llamaCard()}${toolchainCard()}${shellCard()}${providersCard()}`;
      default:
        return html`${net.connectionCard()}${net.networkCard()}<div class="card"><h4>Sign out of this device</h4>
            <button data-testid="logout" @click=${logout}>Log out</button></div>
          ${accessCard()}`;
    }
  };
  pick(section);
  v.dispose = () => {
    gone = true;
    net.dispose();
    window.clearTimeout(shellTimer);
    llamaTimers.forEach((t) => window.clearTimeout(t));
  };
  return v;
}
