// Vezi: the turns of this session or of all sessions, and model usage, reloaded when the
// streams say something changed.
import { html, render, nothing } from "lit-html";
import { emit, engine, errText, getJSON } from "./api";
import type { View } from "./view";
import { box, sideList } from "./viewparts";

const COUNTS = [10, 20, 50, 100];
const USAGE_EVERY = 12000;

export function veziView(): View {
  const v = box("view-traces");
  let gone = false;
  let mode: "Session turns" | "Model usage" = "Session turns";
  let scope: "This session" | "All sessions" = "All sessions";
  let n = 20;
  let turns: any[] = [];
  let err = "";
  let usage: any = null;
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
      ? turns.map((t, i) => html`<details class="card" data-testid="vezi-turn"><summary>${t.model || ""} · ${t.ts || t.time || t.started || ""} · ${String(t.user || t.prompt || t.message || "turn " + (i + 1)).slice(0, 200)}</summary>
          ${t.context ? html`<h4>Context</h4><pre>${typeof t.context === "string" ? t.context : JSON.stringify(t.context, null, 2)}</pre>` : nothing}
          ${(Array.isArray(t.tools) ? t.tools : Array.isArray(t.calls) ? t.calls : []).map((c: any) => toolCall(t, c))}
          ${t.reply || t.answer ? html`<h4>Reply</h4><pre>${t.reply || t.answer}</pre>` : nothing}</details>`)
      : html`<p class="muted" data-testid="vezi-empty">${scope === "This session" ? "Send a message to see Vezi." : "No traces in the ring yet."}</p>`}`;

  const toolCall = (t: any, c: any) => {
    const key = `${t.run_id || c.run_id || ""}#${c.seq ?? ""}`;
    const clipped = c.elided_chars || c.clipped || c.truncated;
    return html`<div class="tool-call"><b>${c.name || c.tool || "tool"}</b>
      <pre>${typeof c.request === "string" ? c.request : JSON.stringify(c.request ?? c.args ?? {}, null, 2)}</pre>
      <pre>${full.get(key) ?? (typeof c.response === "string" ? c.response : c.result ?? "")}</pre>
      ${clipped && !full.has(key) ? html`<button @click=${() => more(String(t.run_id || c.run_id || ""), Number(c.seq), key)}>Load more</button>` : nothing}</div>`;
  };

  const usagePage = () => html`<h2>Model usage</h2>
    ${usageOffline ? html`<p class="muted" data-testid="vezi-offline">offline — showing last reading</p>` : nothing}
    ${usage
      ? html`<table><tr><th>Model</th><th>Calls</th><th>In</th><th>Out</th></tr>
          ${(Array.isArray(usage.models) ? usage.models : []).map((m: any) => html`<tr><td>${m.model || m.name}</td><td>${m.calls ?? ""}</td><td>${m.input ?? m.in ?? ""}</td><td>${m.output ?? m.out ?? ""}</td></tr>`)}</table>
          <p class="muted">${usage.updatedAt || ""}</p>`
      : html`<p class="muted">loading…</p>`}`;

  const load = async () => {
    const mine = ++asked;
    try {
      let got: any;
      if (scope === "This session") {
        const s: any = await engine("/api/sessions");
        const sid = String(s?.active || "");
        got = sid ? await engine(`/api/zez-izi/session-trace?session_id=${encodeURIComponent(sid)}&n=${n}`) : { turns: [] };
        if (mine === asked) turns = Array.isArray(got?.turns) ? got.turns : [];
      } else {
        got = await getJSON(`/api/zez-izi/traces?n=${n}`);
        if (mine === asked) turns = Array.isArray(got?.traces) ? got.traces : [];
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
      usage = await getJSON("/api/usage/summary");
      usageOffline = false;
    } catch {
      usageOffline = usage !== null;
    }
    draw();
    if (!gone && mode === "Model usage") usageTimer = window.setTimeout(loadUsage, USAGE_EVERY);
  };
  const more = async (run: string, seq: number, key: string) => {
    try {
      const got: any = await engine(`/api/zez-izi/session-trace/result?run_id=${encodeURIComponent(run)}&seq=${seq}`);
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
