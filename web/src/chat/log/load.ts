// Loading the transcript: a session's latest page with its running turn reopened, earlier pages
// as the user scrolls up, and the follow-ups queued behind the running turn.
import { engine, enginePost, errText } from "../../api";
import { renderMarkdown } from "../../markdown";
import type { ActivityRun, Changed, StoredMessage } from "../../routes";
import { Run, deferredLine, fillUserBody, makeRow, modelLabel, roleLabel } from "../../transcript";
import { applyToRun } from "../topics";
import { onEvent } from "./events";
import { clear, emptyState, errorRow, newRun, toBottom, userRow } from "./rows";
import type { LogState } from "./state";

const PAGE = 50;

type SessionPage = Changed<"/engine/api/sessions/messages?id=">;
type Typed = { text: string; attachments?: unknown };

// Builds rows of stored messages; a run's stored events replay after its assistant message.
function messageRows(msgs: StoredMessage[], activity: ActivityRun[], sid: string): DocumentFragment {
  const frag = document.createDocumentFragment();
  const byMsg = new Map<string, ActivityRun>();
  const typed = new Map<string, Typed>();
  for (const r of activity || []) {
    if (r.assistant_message_id) byMsg.set(r.assistant_message_id, r);
    // What the person typed beside a message stored with its files' text.
    const um = (r.events || []).find((e) => e.type === "user_message")?.payload;
    if (r.user_message_id && um && typeof um.text === "string") typed.set(r.user_message_id, um as Typed);
  }
  for (const m of msgs) {
    if (m.role === "assistant") {
      const row = makeRow("assistant", m.model ? "TOVRANI · " + modelLabel(m.model) : "TOVRANI");
      const run = new Run(m.run_id || m.id!, "", () => undefined, row);
      frag.appendChild(run.row);
      const act = byMsg.get(m.id!);
      if (act) {
        if (act.events_deferred) {
          run.row.insertBefore(
            deferredLine(act, sid, (events) => events.forEach((ev) => applyToRun(run, ev.type, ev.payload || {}))),
            run.body,
          );
        } else for (const ev of act.events || []) applyToRun(run, ev.type, ev.payload || {});
      }
      // A turn that was stopped or failed says so again, as it did live.
      const done = (act?.events || []).find((e) => e.type === "chat.done")?.payload;
      const error = typeof done?.error === "string" ? done.error : act?.status === "aborted" ? "cancelled" : "";
      run.finish({ answer: m.content, thinking: m.thinking, error }, false);
      if (!m.content) run.body.textContent = "(no output)";
    } else {
      const r = makeRow(m.role, roleLabel(m.role));
      const um = m.role === "user" ? typed.get(m.id!) : undefined;
      const files = (um?.attachments || []) as { filename?: unknown; id?: unknown }[];
      if (um) fillUserBody(r.body, um.text, files.map((a) => String(a?.filename || a?.id || "")));
      else if (m.role === "user") fillUserBody(r.body, m.content || "", []);
      else renderMarkdown(r.body, m.content || "");
      frag.appendChild(r.row);
    }
  }
  return frag;
}

function olderButton(ls: LogState): void {
  const { st } = ls.ctx;
  ls.transcript.querySelector(".older")?.remove();
  if (st.olderCount <= 0) return;
  const b = document.createElement("button");
  b.className = "older";
  b.setAttribute("data-testid", "show-earlier");
  b.textContent = st.olderCount === 1 ? "Show 1 earlier message" : `Show earlier messages (${st.olderCount})`;
  b.onclick = () => void loadOlder(ls);
  ls.transcript.prepend(b);
}

// Passes the events held during a load on, against the loaded snapshot.
function release(ls: LogState): void {
  const list = ls.held || [];
  ls.held = null;
  for (const [t, d] of list) onEvent(ls, t, d);
}

// Opens a session; a message sent meanwhile waits for it (opened).
export function loadSession(ls: LogState, id: string): Promise<void> {
  const p: Promise<void> = openSession(ls, id).finally(() => {
    if (ls.loading === p) ls.loading = null;
  });
  ls.loading = p;
  return p;
}

// Makes a new session and opens it empty. A file attached or a message sent meanwhile waits for
// it (opened): taken at once, it would go to the session shown before, which then disappears.
export function newSession(ls: LogState): Promise<void> {
  const p: Promise<void> = (async () => {
    const r = await enginePost<Changed<"/engine/api/sessions/new">>("/api/sessions/new", { title: "" });
    ++ls.loadSeq; // a load begun before the answer came draws nothing over the new chat
    clear(ls, r.id);
    emptyState(ls);
  })().finally(() => {
    if (ls.loading === p) ls.loading = null;
  });
  ls.loading = p;
  return p;
}

// Settles once no session is being opened.
export async function opened(ls: LogState): Promise<void> {
  while (ls.loading) await ls.loading.catch(() => undefined);
}

// The rows are drawn without waiting for the Markdown chunk: until it is in they show their
// text as it is, so a slow link holds neither the transcript nor a message sent meanwhile.
async function openSession(ls: LogState, id: string): Promise<void> {
  const { ctx, transcript } = ls;
  const { st } = ctx;
  const mine = ++ls.loadSeq;
  ls.held = ls.held || [];
  let r: SessionPage;
  try {
    r = ctx.hooks
      ? await ctx.hooks.load(id)
      : await engine<SessionPage>(`/api/sessions/messages?id=${encodeURIComponent(id)}&limit=${PAGE}&defer_results=1`);
  } catch (e) {
    if (mine === ls.loadSeq) {
      errorRow(ls, errText(e));
      release(ls);
    }
    return;
  }
  if (mine !== ls.loadSeq) return;
  clear(ls, r.id || id);
  st.olderCount = r.older_count || 0;
  const msgs = r.messages || [];
  ls.finished = new Set(msgs.filter((m) => m.role === "assistant" && m.run_id).map((m) => String(m.run_id)));
  st.oldestSeq = msgs.length ? msgs[0].seq! : 0;
  st.sessionModel = r.model_ref || "";
  if (r.model_ref && st.models.names.includes(r.model_ref)) ctx.bar.pick(r.model_ref, true);
  transcript.appendChild(messageRows(msgs, r.activity_runs || [], st.session));
  olderButton(ls);
  // The st.running turn reopens with what it has said so far; later pieces continue from its seq.
  // A run still listed as active whose answer is already stored is ending: it does not reopen.
  const ar = r.active_run;
  if (ar && ar.chat_id && !ls.finished.has(String(ar.chat_id))) {
    ctx.filter.bind(ar.chat_id);
    ctx.filter.setSeq(ar.chat_id, Number(ar.seq));
    const run = newRun(ls, ar.chat_id, ar.model || "");
    if (ar.thinking_so_far) run.think(ar.thinking_so_far);
    if (ar.answer_so_far) run.token(ar.answer_so_far);
    run.start();
    ctx.composer.setRunning(true, ar.chat_id);
  }
  for (const d of r.live_delegates || []) {
    if (d.session_id && d.session_id !== st.session) continue;
    const run = newRun(ls, "delegate:" + d.id, "");
    run.head.textContent = "DELEGATE · " + (d.model || "");
    if (d.text_so_far) run.token(d.text_so_far);
    run.start();
  }
  release(ls);
  await loadQueued(ls);
  if (!transcript.querySelector(".msg")) emptyState(ls);
  ctx.sessions.draw();
  toBottom(ls);
}

export async function loadOlder(ls: LogState): Promise<void> {
  const { transcript } = ls;
  const { st } = ls.ctx;
  if (!st.session || st.olderCount <= 0 || st.loadingOlder) return;
  st.loadingOlder = true;
  try {
    const r = await engine<SessionPage>(
      `/api/sessions/messages?id=${encodeURIComponent(st.session)}&limit=${PAGE}&before_seq=${st.oldestSeq}&defer_results=1`,
    );
    const msgs = r.messages || [];
    if (msgs.length) st.oldestSeq = msgs[0].seq!;
    st.olderCount = msgs.length ? r.older_count || 0 : 0;
    const h = transcript.scrollHeight;
    transcript.querySelector(".older")?.remove();
    transcript.prepend(messageRows(msgs, r.activity_runs || [], st.session));
    olderButton(ls);
    transcript.scrollTop += transcript.scrollHeight - h;
  } catch (e) {
    errorRow(ls, errText(e));
  } finally {
    st.loadingOlder = false;
  }
}

async function loadQueued(ls: LogState): Promise<void> {
  const { st } = ls.ctx;
  for (const q of ls.transcript.querySelectorAll(".queued")) q.remove();
  if (!st.session) return;
  try {
    const r = await engine<Changed<"/engine/api/chat/followups?session_id=">>(
      `/api/chat/followups?session_id=${encodeURIComponent(st.session)}`,
    );
    for (const f of r.pending || []) userRow(ls, f.message || "", " · QUEUED — runs when this turn ends").classList.add("queued");
  } catch {
    /* the queue shows again on the next load */
  }
}
