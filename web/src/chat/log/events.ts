// The effect of each live event on the transcript: held while a session loads, dropped for a
// turn the loaded page shows finished, then passed through the transcript filter.
import { emit } from "../../api";
import type { EventData } from "../../events";
import { statusTiming, statusTokens } from "../../status";
import type { Run } from "../../transcript";
import { modelLabel, showTip } from "../../transcript";
import { applyToRun, delegateStats } from "../topics";
import { newRun, noteRow } from "./rows";
import type { LogState } from "./state";

// A model's state as the engine reports it ("status", or "state" in older shapes).
function stateOf(s: unknown): string {
  if (!s) return "";
  if (typeof s === "string") return s;
  const o = s as { status?: unknown; state?: unknown };
  return String(o.status ?? o.state ?? "");
}

const runFor = (ls: LogState, d: EventData): Run | undefined => ls.ctx.runs.get(String(d?.chat_id || ""));

export function onEvent(ls: LogState, topic: string, d: EventData): void {
  const { ctx } = ls;
  const { st } = ctx;
  if (ls.held) {
    ls.held.push([topic, d]);
    return;
  }
  // The end of a finished turn still passes: it only settles the composer and the status bar.
  if (ls.finished.has(String(d?.chat_id || "")) && topic !== "chat.done" && topic !== "chat.error") return;
  if (ctx.filter.check(topic, d) === "drop") {
    if (topic === "chat.done" || topic === "chat.error") {
      const run = runFor(ls, d);
      if (run?.running) run.finish(d, false);
      if (String(d?.chat_id) === st.activeChat) ctx.composer.setRunning(false, "");
      if (topic === "chat.done") emit("tovrani:sessions-changed", {});
    }
    return;
  }
  if (chatEvent(ls, topic, d) || modelEvent(ls, topic, d)) return;
  const run = runFor(ls, d) || ctx.runs.get(st.activeChat);
  if (run) applyToRun(run, topic, d);
}

// The topics of a turn's own stream; true when the topic was one of them.
function chatEvent(ls: LogState, topic: string, d: EventData): boolean {
  const { ctx, transcript } = ls;
  const { st } = ctx;
  switch (topic) {
    case "chat.start": {
      const run = newRun(ls, String(d.chat_id), String(d.model || ""));
      run.head.textContent = "TOVRANI" + (d.model ? " · " + modelLabel(String(d.model)) : "");
      if (!run.running && !run.done) run.start();
      if (!run.done) ctx.composer.setRunning(true, String(d.chat_id));
      // A follow-up the engine queued starts as this run; one the page holds is not it, even
      // when this run's start arrives after the page queued it.
      for (const q of transcript.querySelectorAll(".queued:not([data-held])")) {
        q.classList.remove("queued");
        q.querySelector(".msg-label")!.textContent = "YOU";
        transcript.appendChild(run.row);
        break;
      }
      return true;
    }
    case "model.token": {
      const run = runFor(ls, d) || (d.chat_id ? newRun(ls, String(d.chat_id), "") : undefined);
      if (run && !run.stopped) run.token(String(d.text || ""));
      return true;
    }
    case "model.thinking": {
      const run = runFor(ls, d);
      if (run && !run.stopped) run.think(String(d.text || ""));
      return true;
    }
    case "chat.answer_reset":
      runFor(ls, d)?.reset();
      return true;
    case "chat.tip":
      showTip(String(d.text || ""), Number(d.ttl_ms) || 120000);
      return true;
    case "chat.interim":
    case "chat.review":
      return true;
    case "chat.followup": {
      if (d.status === "started" && d.chat_id) {
        ctx.filter.bind(String(d.chat_id));
        ctx.composer.setRunning(true, String(d.chat_id));
      } else if (d.status === "cancelled") {
        for (const q of transcript.querySelectorAll(".queued")) q.remove();
        noteRow(ls, `${d.count ?? 0} queued message(s) cancelled by Stop.`);
      }
      return true;
    }
    case "chat.done":
    case "chat.error": {
      const run = runFor(ls, d);
      if (run && (run.running || !run.stopped)) run.finish(d, run.stopped);
      else if (run?.stopped && !run.row.querySelector("[data-kind=STOPPED]")) run.step("STOPPED", "turn cancelled");
      const t = d.tokens || {};
      if (topic === "chat.done") statusTokens(Number(t.prompt || 0), Number(t.completion || 0));
      if (String(d.chat_id) === st.activeChat) ctx.composer.setRunning(false, "");
      emit("tovrani:sessions-changed", {});
      return true;
    }
    case "agent.schedule_error":
      noteRow(ls, "SCHEDULER ERROR: scheduled agents may not fire — " + (d.error || ""));
      return true;
  }
  return false;
}

// The topics of models and delegated workers; true when the topic was one of them.
function modelEvent(ls: LogState, topic: string, d: EventData): boolean {
  const { ctx } = ls;
  const { st } = ctx;
  switch (topic) {
    case "model.state":
    case "model.loading":
    case "model.ready":
    case "model.offloaded":
    case "model.evicted": {
      const m = String(d.model || "");
      if (m) {
        const now = topic === "model.loading" ? "loading" : topic === "model.ready" ? "ready" : topic === "model.state" ? stateOf(d) : "offloaded";
        st.states[m] = { state: now, error: d.error };
        if (now === "offloaded" || now === "idle" || now === "") delete st.states[m];
      }
      if (topic === "model.offloaded") {
        const run = ctx.runs.get(st.activeChat);
        if (run) run.step(d.error ? "MODEL OFFLOAD FAILED" : "model offloaded", `${m}${d.idle_min ? ` after ${d.idle_min} min idle` : ""}${d.error ? ": " + d.error : ""}`);
      }
      ctx.bar.draw();
      return true;
    }
    case "model.timing":
      statusTiming(d.ttft_ms, d.gen_tok_per_sec);
      return true;
    case "delegate.start":
    case "delegate.token":
    case "delegate.done":
    case "delegate.error":
      delegateEvent(ls, topic, d);
      return true;
  }
  return false;
}

// A delegated worker streams into a row of its own.
function delegateEvent(ls: LogState, topic: string, d: EventData): void {
  const id = String(d.id || "local");
  let dl = ls.delegates.get(id);
  if (!dl) {
    const run = newRun(ls, "delegate:" + id, "");
    dl = { run, seq: -1 };
    ls.delegates.set(id, dl);
    run.start();
  }
  if (d.model) dl.run.head.textContent = "DELEGATE · " + d.model;
  else if (!dl.run.head.textContent!.startsWith("DELEGATE")) dl.run.head.textContent = "DELEGATE · local";
  if (topic === "delegate.token") {
    const seq = Number(d.tok_seq);
    if (Number.isFinite(seq)) {
      if (seq <= dl.seq) return;
      dl.seq = seq;
    }
    if (typeof d.text === "string") dl.run.token(d.text);
  } else if (topic === "delegate.done") {
    dl.run.finish({}, false);
    dl.run.step("DELEGATE STATS", delegateStats(d));
    ls.delegates.delete(id);
  } else if (topic === "delegate.error") {
    dl.run.finish({}, false);
    dl.run.step("DELEGATE FAILED", String(d.error || "")).classList.add("error");
    ls.delegates.delete(id);
  }
}
