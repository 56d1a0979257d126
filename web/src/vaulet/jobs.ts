// A vaulet's jobs: the run in progress live from the socket, its scheduled runs (a failed one
// explains itself), the messages of its scheduled-run session, its swarm boards and its workers.
import { html, render, nothing, type TemplateResult } from "lit-html";
import { engine, errText, getJSON, postJSON } from "../api";
import { confirmDialog } from "../confirm";
import type { EventData } from "../events";
import type { Answer, Changed } from "../routes";
import { explainFailure, formatElapsed, type RunEvent } from "./logic";

export interface VauletJobs {
  open(name: string): Promise<void>;
  reload(): Promise<void>;
  onSchedule(topic: string, d: EventData): void;
  onEvent(topic: string, d: EventData): void;
  dispose(): void;
}

interface Live {
  id: string;
  started: number;
  answer: string;
  reasoning: string;
  steps: string[];
}

const TRACE = 8;
const runSession = (name: string) => "s-agent-sched-" + name;

function stamp(sec: unknown): string {
  const n = Number(sec);
  return n > 0 ? new Date(n * 1000).toLocaleString() : "";
}

// One stored event as a line of the trace.
function traceLine(e: RunEvent): string {
  const p = e.payload || {};
  const what = p.tool || p.note || p.error || p.model || p.path || "";
  return e.type + (what ? " — " + String(what).slice(0, 200) : "");
}

// The parts of the jobs fold, drawn from what the view holds.
type Events = Map<string, RunEvent[] | string>;
type Run = NonNullable<Changed<"/engine/api/agents/runs?name=">["runs"]>[number];
type Worker = NonNullable<Changed<"/api/vaulets/library?ns=">["agents"]>[number];
type Card = NonNullable<Changed<"/api/vaulets/board?session=">["cards"]>[number];
type Board = Answer<"/api/vaulets/boards">["boards"][number];
const failed = (r: Run) => r.status === "error" || !!r.error;

export const liveCard = (l: Live) => html`<div class="card live-run" data-testid="vaulet-live-run">
  <b>Running · ${formatElapsed(Date.now() - l.started)}</b>
  ${l.reasoning ? html`<details><summary>Reasoning</summary><div class="reasoning-text">${l.reasoning}</div></details>` : nothing}
  ${l.steps.length ? html`<ol class="steps">${l.steps.map((s) => html`<li>${s}</li>`)}</ol>` : nothing}
  <div class="answer-text" data-testid="vaulet-live-answer">${l.answer}</div></div>`;

function failure(r: Run, events: Events): TemplateResult {
  const got = events.get(r.id);
  const list = Array.isArray(got) ? got : [];
  const why = explainFailure(String(r.error || ""), list);
  return html`<div class="failure" data-testid="vaulet-failure">
    <p class="err">${r.error || "failed"}</p>
    <p data-testid="vaulet-explain">${why.text}</p>
    ${typeof got === "string" ? html`<p class="muted">${got}</p>` : nothing}
    ${why.showTrace && list.length ? html`<ol class="trace" data-testid="vaulet-trace">${list.slice(-TRACE).map((e) => html`<li>${traceLine(e)}</li>`)}</ol>` : nothing}
    ${r.answer ? html`<details open><summary>What it had written before it stopped</summary><div class="answer-text">${r.answer}</div></details>` : nothing}
  </div>`;
}

const runRow = (r: Run, events: Events) => html`<li class="run" data-testid="vaulet-run-row" data-status=${r.status || ""}>
  <div><b>${r.status || "?"}</b> · ${r.origin === "interactive" ? "Run now" : "scheduled"} · ${stamp(r.started_at)}${r.model ? " · " + r.model : ""}${r.tokens ? ` · ${r.tokens} tokens` : ""}</div>
  ${failed(r) ? failure(r, events) : r.answer ? html`<details><summary>Answer</summary><div class="answer-text">${r.answer}</div></details>` : nothing}
  ${Array.isArray(r.blocked) && r.blocked.length ? html`<p class="warn">Could not finish: ${r.blocked.join("; ")}</p>` : nothing}</li>`;

function boardCard(b: Board, list: Card[] | undefined, toggleBoard: (id: string) => Promise<void>, deleteBoard: (id: string) => Promise<void>) {
  return html`<li data-testid="vaulet-board" data-session=${b.session_id}>
    <b>${b.lead || b.session_id}</b> <span class="muted">${b.done}/${b.total} done${b.failed ? ` · ${b.failed} failed` : ""}${b.running ? ` · ${b.running} running` : ""}</span>
    <button @click=${() => void toggleBoard(b.session_id)}>${list ? "Hide cards" : "Show cards"}</button>
    <button class="danger" data-testid="vaulet-board-delete" @click=${() => void deleteBoard(b.session_id)}>Delete board</button>
    ${list ? html`<ol>${list.map((c) => html`<li data-testid="vaulet-card">${c.title || c.id} <span class="badge">${c.status}</span>${c.role ? html` <span class="muted">${c.role}</span>` : nothing}
      ${c.result ? html`<div class="muted answer-text">${c.result}</div>` : nothing}</li>`)}</ol>` : nothing}</li>`;
}

const workerRow = (w: Worker, deleteWorker: (id: string) => Promise<void>) => html`<li data-testid="vaulet-worker" data-id=${w.id}>
  <b>${w.role || w.signature}</b> <span class="muted">${w.signature} · ${w.success_count ?? 0} successes${Array.isArray(w.tools) && w.tools.length ? " · " + w.tools.join(", ") : ""}</span>
  <button class="danger" data-testid="vaulet-worker-delete" @click=${() => void deleteWorker(w.id)}>Delete</button>
  ${w.persona ? html`<details><summary>Persona</summary><div class="answer-text">${w.persona}</div></details>` : nothing}</li>`;

export function mountVauletJobs(host: HTMLElement): VauletJobs {
  let agent = "";
  let runs: Run[] = [];
  let runsErr = "";
  let journal: NonNullable<Changed<"/engine/api/agents/dm?name=">["messages"]> = [];
  let boards: Answer<"/api/vaulets/boards">["boards"] = [];
  let boardsErr = "";
  let cards = new Map<string, Card[]>();
  let workers: Worker[] = [];
  let workersErr = "";
  let msg = "";
  const events = new Map<string, RunEvent[] | string>();
  const live = new Map<string, Live>();
  let timer = 0;
  let gone = false;

  const draw = () => {
    if (gone || !agent) return;
    render(html`${msg ? html`<p class="muted" data-testid="vaulet-jobs-msg">${msg}</p>` : nothing}
      <div class="card"><h4>Scheduled runs</h4>
        ${[...live.values()].map(liveCard)}
        ${runsErr ? html`<p class="err">${runsErr}</p>` : nothing}
        ${runs.length ? html`<ul class="runs">${runs.map((r) => runRow(r, events))}</ul>` : runsErr ? nothing : html`<p class="muted">No runs yet.</p>`}
        ${journal.length ? html`<details><summary>Scheduled-run session (${journal.length} messages)</summary>
          ${journal.map((m) => html`<div class="msg msg-${m.role}"><div class="msg-label">${String(m.role).toUpperCase()} ${stamp(m.created_at)}</div><div class="answer-text">${m.content}</div></div>`)}</details>` : nothing}
      </div>
      <div class="card"><h4>Swarm jobs</h4>
        ${boardsErr ? html`<p class="err">${boardsErr}</p>` : nothing}
        ${boards.length ? html`<ul>${boards.map((b) => boardCard(b, cards.get(b.session_id), toggleBoard, deleteBoard))}</ul>` : boardsErr ? nothing : html`<p class="muted">No swarm boards.</p>`}</div>
      <div class="card"><h4>Workers</h4>
        ${workersErr ? html`<p class="err">${workersErr}</p>` : nothing}
        ${workers.length ? html`<ul>${workers.map((w) => workerRow(w, deleteWorker))}</ul>` : workersErr ? nothing : html`<p class="muted">No learned workers.</p>`}</div>`, host);
  };

  // Failed runs read their stored events, once each, to explain themselves.
  const loadEvents = async (name: string) => {
    for (const r of runs.filter(failed).slice(0, 5)) {
      if (events.has(r.id)) continue;
      try {
        const got = await engine<Changed<"/engine/api/sessions/run-events?id=">>(`/api/sessions/run-events?id=${encodeURIComponent(runSession(name))}&run_id=${encodeURIComponent(r.id)}&defer_results=1`);
        events.set(r.id, Array.isArray(got?.run?.events) ? got.run.events : []);
      } catch (e) {
        events.set(r.id, "No trace was kept for this run (" + errText(e) + ").");
      }
      if (name !== agent) return;
      draw();
    }
  };

  const reload = async () => {
    const name = agent;
    const q = encodeURIComponent(name);
    const [r, b, w] = await Promise.allSettled([
      engine<Changed<"/engine/api/agents/runs?name=">>(`/api/agents/runs?name=${q}`),
      getJSON<Answer<"/api/vaulets/boards">>("/api/vaulets/boards"),
      getJSON<Changed<"/api/vaulets/library?ns=">>(`/api/vaulets/library?ns=${q}`),
    ]);
    if (gone || name !== agent) return;
    // The run journal exists once the agent has run: a new agent's would answer 404.
    const ran = r.status === "fulfilled" && Array.isArray(r.value?.runs) && r.value.runs.length > 0;
    const [j] = ran ? await Promise.allSettled([engine<Changed<"/engine/api/agents/dm?name=">>(`/api/agents/dm?name=${q}&session_id=${encodeURIComponent(runSession(name))}`)]) : [null];
    if (gone || name !== agent) return;
    runs = r.status === "fulfilled" && Array.isArray(r.value?.runs) ? r.value.runs : [];
    runsErr = r.status === "rejected" ? errText(r.reason) : "";
    journal = j?.status === "fulfilled" && Array.isArray(j.value?.messages) ? j.value.messages.slice(-20) : [];
    boards = b.status === "fulfilled" && Array.isArray(b.value?.boards) ? b.value.boards.filter((x) => x.namespace === name) : [];
    boardsErr = b.status === "rejected" ? errText(b.reason) : "";
    workers = w.status === "fulfilled" && Array.isArray(w.value?.agents) ? w.value.agents : [];
    workersErr = w.status === "rejected" ? errText(w.reason) : "";
    draw();
    void loadEvents(name);
  };

  const toggleBoard = async (session: string) => {
    if (cards.has(session)) {
      cards.delete(session);
      return draw();
    }
    try {
      const r = await getJSON<Changed<"/api/vaulets/board?session=">>(`/api/vaulets/board?session=${encodeURIComponent(session)}`);
      cards.set(session, Array.isArray(r?.cards) ? r.cards : []);
    } catch (e) {
      msg = errText(e);
    }
    draw();
  };

  const deleteBoard = async (session: string) => {
    if (!(await confirmDialog("Delete this swarm board?", "Its cards and their results are removed.", "Delete board"))) return;
    try {
      await postJSON("/api/vaulets/board/delete", { session_id: session });
      cards.delete(session);
      msg = "Board deleted.";
    } catch (e) {
      msg = errText(e);
    }
    await reload();
  };

  const deleteWorker = async (id: string) => {
    if (!(await confirmDialog("Delete this worker?", "The vaulet forgets this learned persona.", "Delete"))) return;
    try {
      await postJSON("/api/vaulets/library/delete", { id });
      msg = "Worker deleted.";
    } catch (e) {
      msg = errText(e);
    }
    await reload();
  };

  const tick = () => {
    window.clearInterval(timer);
    timer = live.size ? window.setInterval(draw, 1000) : 0;
  };

  return {
    async open(name: string) {
      agent = name;
      runs = [];
      journal = [];
      boards = [];
      workers = [];
      cards = new Map();
      events.clear();
      live.clear();
      msg = "";
      tick();
      draw();
      await reload();
    },
    reload,
    onSchedule(topic, d) {
      if (String(d.agent || "") !== agent) return;
      const id = String(d.run_id || "");
      if (topic === "agent.scheduled_run" && id) live.set(id, { id, started: Date.now(), answer: "", reasoning: "", steps: [] });
      else if (topic === "agent.scheduled_done") {
        live.delete(id);
        void reload();
      }
      tick();
      draw();
    },
    // The live run's own events: its chat id is the run's id.
    onEvent(topic, d) {
      const l = live.get(String(d?.chat_id || ""));
      if (!l) return;
      if (topic === "model.token") l.answer += String(d.text || "");
      else if (topic === "model.thinking") l.reasoning += String(d.text || "");
      else if (topic === "chat.answer_reset") l.answer = "";
      else if (topic === "chat.tool_call") l.steps.push("tool " + String(d.tool || ""));
      else if (topic === "chat.tool_result") l.steps.push(`${d.tool || "tool"} finished${typeof d.ms === "number" ? ` in ${d.ms} ms` : ""}`);
      else return;
      draw();
    },
    dispose() {
      gone = true;
      window.clearInterval(timer);
    },
  };
}
