// The Settings view's Model Handling cards: the model list, the vision tool, delegation,
// compaction, the LumaWeb embedder and the agent pool.
import { html, nothing } from "lit-html";
import { K, engine, enginePost, getItem, postJSON, setItem } from "../api";
import type { Answer, Changed } from "../routes";
import type { CardKey, SettingsCtx } from "./state";

// The embedder LumaWeb resolved ({mode, url, model}) as a sentence.
export function servingWords(r: Answer<"/engine/api/lumaweb/embedder">["resolved"] | string): string {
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

// What to do about a summarizer model that is not among this computer's models.
function missingWords(model: string): string {
  return `The summarizer model ${model} is not installed: pick one of your models as Summarizer and press Save, or add ${model} from the model picker in Chat (“+ Add a model…”).`;
}

type VisionList = "vision" | "vision_unknown" | "vision_cli" | "vision_node_stale";

export function modelCards(x: SettingsCtx) {
  const { card, run, msg, field, draw, names } = x;
  const modelsCard = () => {
    const list = names();
    const groups = new Map<string, string[]>();
    for (const n of list) {
      const i = n.indexOf(":") > 0 && /^[a-z-]+:/.test(n) && !/^[^/]*:\d/.test(n) ? n.indexOf(":") : -1;
      const g = i > 0 ? n.slice(0, i) : "local";
      groups.set(g, [...(groups.get(g) || []), n]);
    }
    return html`<div class="card" data-testid="settings-models"><h4>Models</h4>
      ${!card("models").data
        ? x.waiting("models")
        : list.length
        ? [...groups].map(([g, ns]) => html`<p data-testid="settings-models-group"><b>${g}</b>: ${ns.join(", ")}</p>`)
        : html`<p class="muted">No models yet — open the model dropdown in Chat and pick “+ Add a model…”.</p>`}
      ${msg("models")}</div>`;
  };
  // Vision tool: the model the vision tool asks, its thinking and its answer budgets (0 = the
  // tool's own default, shown as the placeholder).
  const VISION_LISTS: [VisionList, string][] = [["vision", ""], ["vision_unknown", " — may not see images"],
    ["vision_cli", " — through its command-line agent"], ["vision_node_stale", " — its computer does not say"]];
  const configSave = (k: CardKey, body: Record<string, unknown>) =>
    run(k, async () => {
      card("config").data = await enginePost("/api/config", body);
      card(k).msg = "Saved.";
    });
  const visionCard = () => {
    const m = x.got("models");
    const c = x.got("config");
    // Until the saved values arrive a choice would be overwritten by them: the fields wait.
    const loaded = !!card("config").data;
    const choices = new Map<string, string>([["", "Automatic — the chat model when it sees images"]]);
    for (const [key, note] of VISION_LISTS) {
      for (const n of m[key] ?? []) if (!choices.has(n)) choices.set(n, n + note);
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
    const p = x.got("pool");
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
    const c = x.got("compaction");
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
          mid_turn_compaction: (x.el.querySelector('[data-testid="settings-cmp-mid"]') as HTMLInputElement).checked,
        });
        card("compaction").msg = "Saved.";
      });
    const compactNow = () =>
      run("compaction", async () => {
        const sid = String((await engine<Answer<"/engine/api/sessions">>("/api/sessions"))?.active || "");
        if (!sid) {
          card("compaction").msg = "Open a chat first — compaction runs on a conversation.";
          return;
        }
        const r = await enginePost<Changed<"/engine/api/compaction/run">>("/api/compaction/run", { session_id: sid });
        const why = String(r?.error || "Compaction failed");
        card("compaction").msg = r?.ok ? "Compacted." : missing ? `${why} — ${missingWords(summarizer)}` : why;
      });
    // The summarizer is a model like any other: one this computer does not have makes every
    // compaction fail, so the card says so before anyone presses the button.
    const summarizer = String(c.model || "").trim();
    const missing = !!summarizer && !!card("models").data && !names().includes(summarizer);
    return html`<div class="card" data-testid="settings-compaction"><h4>Context & Compaction</h4>
      <label>Summarizer <input data-testid="settings-cmp-model" list="settings-cmp-models" placeholder="the delegate model" .value=${String(c.model || "")} /></label>
      <datalist id="settings-cmp-models">${names().map((n) => html`<option value=${n}></option>`)}</datalist>
      <label>Handoff written by <select data-testid="settings-cmp-author">
        ${[...new Set(["source", "auto", author])].map((a) => html`<option value=${a} ?selected=${a === author}>${a}</option>`)}</select></label>
      <label>Compact after <input data-testid="settings-cmp-threshold" type="number" min="2" .value=${String(c.threshold_messages ?? "")} /> messages</label>
      <label>Always keep verbatim <input data-testid="settings-cmp-keep" type="number" min="1" .value=${String(c.keep_verbatim_messages ?? "")} /></label>
      <label>Summary size <input data-testid="settings-cmp-budget" type="number" min="100" max="8000" .value=${String(c.summary_budget_words ?? "")} /> words</label>
      <label><input data-testid="settings-cmp-mid" type="checkbox" .checked=${!!c.mid_turn_compaction} /> Compact inside long turns</label>
      <label><input type="checkbox" .checked=${getItem(K.ctxDetailed) === "1"}
        @change=${(e: Event) => setItem(K.ctxDetailed, (e.target as HTMLInputElement).checked ? "1" : "0")} /> Show detailed context events</label>
      ${missing ? html`<p class="warn" data-testid="settings-cmp-missing">${missingWords(summarizer)}</p>` : nothing}
      <button data-testid="settings-cmp-save" @click=${save} ?disabled=${card("compaction").busy}>Save</button>
      <button data-testid="settings-cmp-now" @click=${compactNow} ?disabled=${card("compaction").busy}>Compact this chat now</button>
      ${msg("compaction")}</div>`;
  };
  const embedderCard = () => {
    const e = x.got("embedder");
    const setAndIndex = () =>
      run("embedder", async () => {
        card("embedder").data = await enginePost("/api/lumaweb/embedder", {
          url: field("settings-emb-url").trim(), model: field("settings-emb-model").trim(),
          auto: (x.el.querySelector('[data-testid="settings-emb-auto"]') as HTMLInputElement).checked ? "on" : "off",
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

  return { modelsCard, visionCard, delegationCard, compactionCard, embedderCard, poolCard };
}
