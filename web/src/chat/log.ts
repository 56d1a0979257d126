// The chat's transcript: stored pages of a session, the running turn reopened, and the effect
// of each live event that passes the transcript filter.
import { render } from "lit-html";
import { emit, engine, errText } from "../api";
import type { EventData } from "../events";
import { renderMarkdown } from "../markdown";
import { statusTiming, statusTokens } from "../status";
import { brand } from "../theme";
import { Run, deferredLine, fillUserBody, makeRow, modelLabel, roleLabel, showTip } from "../transcript";
import type { ChatCtx, LogPart } from "./state";
import { applyToRun, delegateStats } from "./topics";

const PAGE = 50;

// A model's state as the engine reports it ("status", or "state" in older shapes).
function stateOf(s: any): string {
  if (!s) return "";
  if (typeof s === "string") return s;
  return String(s.status ?? s.state ?? "");
}

export function mountLog(ctx: ChatCtx): LogPart {
  const { st } = ctx;
  const transcript = ctx.el.transcript;
  let loadSeq = 0;

  const nearBottom = () => transcript.scrollHeight - transcript.scrollTop - transcript.clientHeight < 60;
  let following = true;
  transcript.addEventListener("scroll", () => {
    following = nearBottom();
    if (transcript.scrollTop < 240 && st.olderCount > 0 && !st.loadingOlder) void loadOlder();
  });
  const follow = () => {
    if (following) transcript.scrollTop = transcript.scrollHeight;
  };
  const toBottom = () => {
    following = true;
    transcript.scrollTop = transcript.scrollHeight;
  };

  const clear = (id: string) => {
    for (const r of ctx.runs.values()) if (r.running) r.finish({}, true);
    ctx.runs.clear();
    transcript.textContent = "";
    st.session = id;
    ctx.filter.reset(id);
    st.olderCount = 0;
    st.oldestSeq = 0;
    ctx.composer.setRunning(false, "");
    ctx.sessions.draw();
  };

  const emptyState = () => {
    if (transcript.querySelector(".msg")) return;
    const e = document.createElement("div");
    e.className = "empty";
    render(brand(), e);
    transcript.appendChild(e);
  };

  const errorRow = (text: string) => {
    const r = makeRow("error", "ERROR");
    r.row.querySelector(".msg-body")!.textContent = text;
    r.row.setAttribute("data-testid", "error-row");
    transcript.appendChild(r.row);
    r.row.scrollIntoView({ block: "nearest" });
  };

  const userRow = (text: string, suffix = "", files: string[] = []) => {
    const r = makeRow("user", "YOU" + suffix);
    fillUserBody(r.body, text, files);
    transcript.querySelector(".empty")?.remove();
    transcript.appendChild(r.row);
    return r.row;
  };

  const newRun = (chatId: string, model: string): Run => {
    let run = ctx.runs.get(chatId);
    if (run) return run;
    run = new Run(chatId, model, follow);
    ctx.runs.set(chatId, run);
    transcript.querySelector(".empty")?.remove();
    transcript.appendChild(run.row);
    return run;
  };

  // Builds rows of stored messages; a run's stored events replay after its assistant message.
  const messageRows = (msgs: any[], activity: any[], sid: string): DocumentFragment => {
    const frag = document.createDocumentFragment();
    const byMsg = new Map<string, any>();
    const typed = new Map<string, any>();
    for (const r of activity || []) {
      if (r.assistant_message_id) byMsg.set(r.assistant_message_id, r);
      // What the person typed beside a message stored with its files' text.
      const um = (r.events || []).find((e: any) => e.type === "user_message")?.payload;
      if (r.user_message_id && um && typeof um.text === "string") typed.set(r.user_message_id, um);
    }
    for (const m of msgs) {
      if (m.role === "assistant") {
        const row = makeRow("assistant", m.model ? "TOVRANI · " + modelLabel(m.model) : "TOVRANI");
        const run = new Run(m.run_id || m.id, "", () => undefined, row);
        frag.appendChild(run.row);
        const act = byMsg.get(m.id);
        if (act) {
          if (act.events_deferred) {
            run.row.insertBefore(
              deferredLine(act, sid, (events) => events.forEach((ev) => applyToRun(run, ev.type, ev.payload || {}))),
              run.body,
            );
          } else for (const ev of act.events || []) applyToRun(run, ev.type, ev.payload || {});
        }
        // A turn that was stopped or failed says so again, as it did live.
        const done = (act?.events || []).find((e: any) => e.type === "chat.done")?.payload;
        const error = typeof done?.error === "string" ? done.error : act?.status === "aborted" ? "cancelled" : "";
        run.finish({ answer: m.content, thinking: m.thinking, error }, false);
        if (!m.content) run.body.textContent = "(no output)";
      } else {
        const r = makeRow(m.role, roleLabel(m.role));
        const um = m.role === "user" ? typed.get(m.id) : undefined;
        if (um) fillUserBody(r.body, um.text, (um.attachments || []).map((a: any) => String(a?.filename || a?.id || "")));
        else if (m.role === "user") fillUserBody(r.body, m.content || "", []);
        else renderMarkdown(r.body, m.content || "");
        frag.appendChild(r.row);
      }
    }
    return frag;
  };

  const olderButton = () => {
    transcript.querySelector(".older")?.remove();
    if (st.olderCount <= 0) return;
    const b = document.createElement("button");
    b.className = "older";
    b.setAttribute("data-testid", "show-earlier");
    b.textContent = st.olderCount === 1 ? "Show 1 earlier message" : `Show earlier messages (${st.olderCount})`;
    b.onclick = () => void loadOlder();
    transcript.prepend(b);
  };

  // Events that arrive while a st.session loads wait for it, then pass the filter against the
  // loaded snapshot, so nothing streamed in between is lost or shown twice.
  let held: [string, EventData][] | null = null;
  // Turns whose answer the loaded snapshot already holds (a stored answer carries its turn's id):
  // their events, held during the load or late on the socket, would draw the answer again.
  let finished = new Set<string>();
  const loadSession = async (id: string) => {
    const mine = ++loadSeq;
    held = held || [];
    let r: any;
    try {
      r = ctx.hooks
        ? await ctx.hooks.load(id)
        : await engine(`/api/sessions/messages?id=${encodeURIComponent(id)}&limit=${PAGE}&defer_results=1`);
    } catch (e) {
      if (mine === loadSeq) {
        errorRow(errText(e));
        release();
      }
      return;
    }
    if (mine !== loadSeq) return;
    clear(r.id || id);
    st.olderCount = r.older_count || 0;
    const msgs: any[] = r.messages || [];
    finished = new Set(msgs.filter((m) => m.role === "assistant" && m.run_id).map((m) => String(m.run_id)));
    st.oldestSeq = msgs.length ? msgs[0].seq : 0;
    st.sessionModel = r.model_ref || "";
    if (r.model_ref && st.models.names.includes(r.model_ref)) ctx.bar.pick(r.model_ref, true);
    transcript.appendChild(messageRows(msgs, r.activity_runs || [], st.session));
    olderButton();
    // The st.running turn reopens with what it has said so far; later pieces continue from its seq.
    // A run still listed as active whose answer is already stored is ending: it does not reopen.
    const ar = r.active_run;
    if (ar && ar.chat_id && !finished.has(String(ar.chat_id))) {
      ctx.filter.bind(ar.chat_id);
      ctx.filter.setSeq(ar.chat_id, Number(ar.seq));
      const run = newRun(ar.chat_id, ar.model || "");
      if (ar.thinking_so_far) run.think(ar.thinking_so_far);
      if (ar.answer_so_far) run.token(ar.answer_so_far);
      run.start();
      ctx.composer.setRunning(true, ar.chat_id);
    }
    for (const d of r.live_delegates || []) {
      if (d.session_id && d.session_id !== st.session) continue;
      const run = newRun("delegate:" + d.id, "");
      run.head.textContent = "DELEGATE · " + (d.model || "");
      if (d.text_so_far) run.token(d.text_so_far);
      run.start();
    }
    release();
    await loadQueued();
    if (!transcript.querySelector(".msg")) emptyState();
    ctx.sessions.draw();
    toBottom();
  };
  const release = () => {
    const list = held || [];
    held = null;
    for (const [t, d] of list) onEvent(t, d);
  };

  const loadOlder = async () => {
    if (!st.session || st.olderCount <= 0 || st.loadingOlder) return;
    st.loadingOlder = true;
    try {
      const r = await engine(
        `/api/sessions/messages?id=${encodeURIComponent(st.session)}&limit=${PAGE}&before_seq=${st.oldestSeq}&defer_results=1`,
      );
      const msgs: any[] = r.messages || [];
      if (msgs.length) st.oldestSeq = msgs[0].seq;
      st.olderCount = msgs.length ? r.older_count || 0 : 0;
      const h = transcript.scrollHeight;
      transcript.querySelector(".older")?.remove();
      transcript.prepend(messageRows(msgs, r.activity_runs || [], st.session));
      olderButton();
      transcript.scrollTop += transcript.scrollHeight - h;
    } catch (e) {
      errorRow(errText(e));
    } finally {
      st.loadingOlder = false;
    }
  };

  const loadQueued = async () => {
    for (const q of transcript.querySelectorAll(".queued")) q.remove();
    if (!st.session) return;
    try {
      const r = await engine(`/api/chat/followups?session_id=${encodeURIComponent(st.session)}`);
      for (const f of r.pending || []) userRow(f.message || "", " · QUEUED — runs when this turn ends").classList.add("queued");
    } catch {
      /* the queue shows again on the next load */
    }
  };

  const runFor = (d: EventData): Run | undefined => ctx.runs.get(String(d?.chat_id || ""));

  const onEvent = (topic: string, d: EventData) => {
    if (held) {
      held.push([topic, d]);
      return;
    }
    // The end of a finished turn still passes: it only settles the composer and the status bar.
    if (finished.has(String(d?.chat_id || "")) && topic !== "chat.done" && topic !== "chat.error") return;
    if (ctx.filter.check(topic, d) === "drop") {
      if (topic === "chat.done" || topic === "chat.error") {
        const run = runFor(d);
        if (run?.running) run.finish(d, false);
        if (String(d?.chat_id) === st.activeChat) ctx.composer.setRunning(false, "");
        if (topic === "chat.done") emit("tovrani:sessions-changed", {});
      }
      return;
    }
    switch (topic) {
      case "chat.start": {
        const run = newRun(String(d.chat_id), String(d.model || ""));
        run.head.textContent = "TOVRANI" + (d.model ? " · " + modelLabel(String(d.model)) : "");
        if (!run.running && !run.done) run.start();
        if (!run.done) ctx.composer.setRunning(true, String(d.chat_id));
        for (const q of transcript.querySelectorAll(".queued")) {
          q.classList.remove("queued");
          q.querySelector(".msg-label")!.textContent = "YOU";
          transcript.appendChild(run.row);
          break;
        }
        return;
      }
      case "model.token": {
        const run = runFor(d) || (d.chat_id ? newRun(String(d.chat_id), "") : undefined);
        if (run && !run.stopped) run.token(String(d.text || ""));
        return;
      }
      case "model.thinking": {
        const run = runFor(d);
        if (run && !run.stopped) run.think(String(d.text || ""));
        return;
      }
      case "chat.answer_reset":
        runFor(d)?.reset();
        return;
      case "chat.tip":
        return showTip(String(d.text || ""), Number(d.ttl_ms) || 120000);
      case "chat.interim":
      case "chat.review":
        return;
      case "chat.followup": {
        if (d.status === "started" && d.chat_id) {
          ctx.filter.bind(String(d.chat_id));
          ctx.composer.setRunning(true, String(d.chat_id));
        } else if (d.status === "cancelled") {
          for (const q of transcript.querySelectorAll(".queued")) q.remove();
          noteRow(`${d.count ?? 0} queued message(s) cancelled by Stop.`);
        }
        return;
      }
      case "chat.done":
      case "chat.error": {
        const run = runFor(d);
        if (run && (run.running || !run.stopped)) run.finish(d, run.stopped);
        else if (run?.stopped && !run.row.querySelector("[data-kind=STOPPED]")) run.step("STOPPED", "turn cancelled");
        const t = d.tokens || {};
        if (topic === "chat.done") statusTokens(Number(t.prompt || 0), Number(t.completion || 0));
        if (String(d.chat_id) === st.activeChat) ctx.composer.setRunning(false, "");
        emit("tovrani:sessions-changed", {});
        return;
      }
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
        return;
      }
      case "model.timing":
        return statusTiming(d.ttft_ms, d.gen_tok_per_sec);
      case "delegate.start":
      case "delegate.token":
      case "delegate.done":
      case "delegate.error":
        return delegateEvent(topic, d);
      case "agent.schedule_error":
        noteRow("SCHEDULER ERROR: scheduled agents may not fire — " + (d.error || ""));
        return;
    }
    const run = runFor(d) || ctx.runs.get(st.activeChat);
    if (run) applyToRun(run, topic, d);
  };

  // A delegated worker streams into a row of its own.
  const delegates = new Map<string, { run: Run; seq: number }>();
  const delegateEvent = (topic: string, d: EventData) => {
    const id = String(d.id || "local");
    let dl = delegates.get(id);
    if (!dl) {
      const run = newRun("delegate:" + id, "");
      dl = { run, seq: -1 };
      delegates.set(id, dl);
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
      delegates.delete(id);
    } else if (topic === "delegate.error") {
      dl.run.finish({}, false);
      dl.run.step("DELEGATE FAILED", String(d.error || "")).classList.add("error");
      delegates.delete(id);
    }
  };

  const noteRow = (text: string) => {
    const r = makeRow("note", "NOTE");
    r.body.textContent = text;
    transcript.appendChild(r.row);
    follow();
  };

  return { clear, emptyState, errorRow, noteRow, userRow, newRun, loadSession, onEvent, toBottom };
}
