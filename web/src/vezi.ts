// Vezi: the turns of this session or of all sessions, and model usage, reloaded when the
// streams say something changed.
import { html, render, nothing } from "lit-html";
import { emit, engine, errText, getJSON } from "./api";
import type { Answer, Changed } from "./routes";
import type { View } from "./view";
import { box, sideList } from "./viewparts";
import { fromRecord, fromRun, localTime, pretty, type TraceCall, type TraceTurn } from "./vezi_shape";
import { addSheet } from "./sheet";
import rules from "./vezi.css?inline";

addSheet(rules);

const COUNTS = [10, 20, 50, 100];
const USAGE_EVERY = 12000;
const count = (v: unknown) => (Number(v) || 0).toLocaleString();

type Usage = Answer<"/api/usage/summary">;

// Fills the view's box, made before this module loaded.
export function veziView(v: View = box("view-traces")): View {
  let gone = false;
  let mode: "Session turns" | "Model usage" = "Session turns";
  let scope: "This session" | "All sessions" = "All sessions";
  let n = 20;
  let turns: TraceTurn[] = [];
  let err = "";
  let usage: Usage | null = null;
  let usageOffline = false;
  let usageTimer = 0;
  let wait = 0;
  let asked = 0;
  const full = new Map<string, string>();

  const draw = () => {
    if (gone) return;
    render(sideList("Vezi", ["Session turns", "Model usage"], pickMode, mode), v.side);
    render(mode === "Session turns" ? turnsPage() : usagePage(), v.el);
  };

  const turnsPage = () => html`<h2>Session turns</h2>
    <div class="toolbar">
      ${(["This session", "All sessions"] as const).map((s) => html`<button class=${s === scope ? "on" : ""} @click=${() => ((scope = s), void load())}>${s}</button>`)}
      <select data-testid="vezi-n" @change=${(e: Event) => ((n = Number((e.target as HTMLSelectElement).value)), void load())}>
        ${COUNTS.map((c) => html`<option value=${c} ?selected=${c === n}>${c}</option>`)}</select>
    </div>
    ${err ? html`<p class="err">${err}</p>` : nothing}
    ${turns.length
      ? turns.map((t) => turnCard(t))
      : html`<p class="muted" data-testid="vezi-empty">${scope === "This session" ? "Send a message to see Vezi." : "No traces in the ring yet."}</p>`}`;

  const turnCard = (t: TraceTurn) => html`<details class="card vezi-turn" data-testid="vezi-turn"><summary>
      <span data-testid="vezi-turn-message">${t.message.slice(0, 200) || "(no message)"}</span>
      <span class="muted"> · ${[t.when, t.model, t.calls.length ? `${t.calls.length} tool call${t.calls.length === 1 ? "" : "s"}` : "", tokenLine(t), t.status && t.status !== "complete" ? t.status : ""].filter(Boolean).join(" · ")}</span></summary>
    ${t.error ? html`<p class="err">${t.error}</p>` : nothing}
    ${t.context ? html`<h4>Context sent</h4><pre data-testid="vezi-context">${pretty(t.context)}</pre>` : nothing}
    ${t.sent.length ? html`<h4>Messages sent</h4>${t.sent.map((m) => html`<div class="vezi-sent"><b>${m.role}</b><pre>${m.text}</pre></div>`)}` : nothing}
    ${t.calls.map((c, i) => toolCall(t, c, i))}
    <h4>Reply</h4><pre data-testid="vezi-reply">${t.reply || "(no reply)"}</pre>
    <p class="muted" data-testid="vezi-tokens">${tokenLine(t) || "no token counts"}</p></details>`;

  const tokenLine = (t: TraceTurn) => (t.prompt || t.completion ? `${t.prompt} in / ${t.completion} out tokens` : "");

  const toolCall = (t: TraceTurn, c: TraceCall, i: number) => {
    const key = `${t.key}#${c.seq ?? i}`;
    return html`<div class="tool-call" data-testid="vezi-call"><h4>Tool call: ${c.tool}${c.refused ? html` <span class="err">refused (${c.refused})</span>` : nothing}${c.ms ? html` <span class="muted">${c.ms} ms</span>` : nothing}</h4>
      <b>Request</b><pre data-testid="vezi-call-request">${c.args === undefined ? "(the arguments are kept with the session: see This session)" : pretty(c.args)}</pre>
      <b>Response</b><pre data-testid="vezi-call-result">${full.get(key) ?? c.result}</pre>
      ${c.clipped && c.runId && c.seq !== undefined && !full.has(key) ? html`<button data-testid="vezi-more" @click=${() => more(c.runId!, c.seq!, key)}>Load more</button>` : nothing}</div>`;
  };

  const usagePage = () => html`<h2>Model usage</h2>
    ${usageOffline ? html`<p class="muted" data-testid="vezi-offline">offline — showing last reading</p>` : nothing}
    ${usage ? usageCards(usage) : html`<p class="muted">loading…</p>`}`;

  const usageCards = (u: Usage) => {
    const plans = u.plans ?? [];
    const models = u.models ?? [];
    const warnings = u.warnings ?? [];
    return html`<h3>Plan limits</h3>
      ${plans.length ? plans.map(planCard) : html`<p class="muted">No plan limits — they appear once a command-line agent with a plan has run.</p>`}
      <h3>Models</h3>
      ${models.length ? models.map(modelCard) : html`<p class="muted" data-testid="vezi-no-models">No model calls recorded yet.</p>`}
      ${warnings.map((w) => html`<p class="muted">${w}</p>`)}
      <p class="muted" data-testid="vezi-updated">${u.updatedAt ? "Updated " + localTime(u.updatedAt) : ""}</p>`;
  };
  const planCard = (p: NonNullable<Usage["plans"]>[number]) => html`<div class="card" data-testid="vezi-plan"><h4>${p.label || p.provider}${p.planType ? " · " + p.planType : ""}${p.active ? " · active" : ""}</h4>
    ${(p.limits ?? []).map((l) => html`<p>${l.label}: ${Math.round(Number(l.usedPct) || 0)}% used${l.resetsAt ? " · resets " + localTime(Number(l.resetsAt)) : l.resets ? " · resets " + l.resets : ""}</p>`)}
    <p class="muted">tokens: ${count(p.tokens?.session)} this session · ${count(p.tokens?.weekly)} this week</p>
    ${p.note ? html`<p class="muted">${p.note}</p>` : nothing}</div>`;
  const modelCard = (m: NonNullable<Usage["models"]>[number]) => html`<div class="card usage-model" data-testid="vezi-model" data-model=${String(m.model || "")}>
    <h4>${m.model || "(unnamed model)"} <span class="muted">${m.provider || ""}${m.active ? " · in use" : ""}</span></h4>
    <div class="usage-grid">
      <span>Today</span><b data-testid="vezi-model-today">${count(m.today)}</b>
      <span>Last 7 days</span><b data-testid="vezi-model-week">${count(m.week)}</b>
      <span>This month</span><b data-testid="vezi-model-month">${count(m.month)}</b>
      <span>Total</span><b data-testid="vezi-model-total">${count(m.total)}</b>
    </div>
    <p class="muted">tokens · ${count(m.calls)} call${Number(m.calls) === 1 ? "" : "s"}</p></div>`;

  const load = async () => {
    const mine = ++asked;
    try {
      if (scope === "This session") {
        const s = await engine<Answer<"/engine/api/sessions">>("/api/sessions");
        const sid = String(s?.active || "");
        const got = sid
          ? await engine<Changed<"/engine/api/zez-izi/session-trace?session_id=">>(`/api/zez-izi/session-trace?session_id=${encodeURIComponent(sid)}&n=${n}`)
          : { turns: [] };
        if (mine === asked) turns = (Array.isArray(got?.turns) ? got.turns : []).map(fromRun);
      } else {
        const got = await getJSON<Answer<"/api/zez-izi/traces">>(`/api/zez-izi/traces?n=${n}`);
        // The ring lists oldest first; the newest turn leads, as in This session.
        if (mine === asked) turns = (Array.isArray(got?.traces) ? got.traces : []).map(fromRecord).reverse();
      }
      err = "";
    } catch (e) {
      if (mine === asked) err = errText(e);
    }
    if (mine === asked) draw();
  };
  const loadUsage = async () => {
    window.clearTimeout(usageTimer);
    try {
      usage = await getJSON<Usage>("/api/usage/summary");
      usageOffline = false;
    } catch {
      usageOffline = usage !== null;
    }
    draw();
    if (!gone && mode === "Model usage") usageTimer = window.setTimeout(loadUsage, USAGE_EVERY);
  };
  const more = async (run: string, seq: number, key: string) => {
    try {
      const got = await engine<Changed<"/engine/api/zez-izi/session-trace/result?run_id=">>(`/api/zez-izi/session-trace/result?run_id=${encodeURIComponent(run)}&seq=${seq}`);
      full.set(key, String(got?.result_full || got?.result || ""));
    } catch (e) {
      err = errText(e);
    }
    draw();
  };
  const pickMode = (m: string) => {
    mode = m as typeof mode;
    emit("tovrani:vezi-view", { view: mode === "Session turns" ? "turns" : "usage" });
    window.clearTimeout(usageTimer);
    draw();
    if (mode === "Model usage") void loadUsage();
    else void load();
  };

  const reloadSoon = (ms: number) => {
    window.clearTimeout(wait);
    wait = window.setTimeout(() => (mode === "Model usage" ? loadUsage() : load()), ms);
  };
  const engineEvents = new EventSource("/engine/events", { withCredentials: true });
  engineEvents.onmessage = (m) => {
    try {
      const ev = JSON.parse(String(m.data));
      if (String(ev?.topic || "").startsWith("chat.")) reloadSoon(mode === "Session turns" ? 500 : 5000);
    } catch {
      /* not an event */
    }
  };
  const product = new EventSource("/events", { withCredentials: true });
  product.addEventListener("usage", () => {
    if (mode === "Model usage") reloadSoon(500);
  });

  pickMode(mode);
  v.dispose = () => {
    gone = true;
    window.clearTimeout(wait);
    window.clearTimeout(usageTimer);
    engineEvents.close();
    product.close();
  };
  return v;
}
