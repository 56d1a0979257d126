// A vaulet's chat: its sessions, a phase strip with the turn's step log, and the Chat view's own
// transcript and composer, fed by the vaulet view's socket through the transcript filter.
import { html, render, nothing } from "lit-html";
import { engine, enginePost, errText, getItem, setItem } from "../api";
import { mountTalk, talkElements, talkTemplate } from "../chat";
import { newChatState, type ChatCtx } from "../chat/state";
import type { EventData } from "../events";
import { TranscriptFilter } from "../filter";
import { PHASES, phaseOf } from "./logic";
import { mountAgentSessions } from "./sessions";
import { sessionKey, type VauletChatState } from "./state";
import type { Changed } from "../routes";

// What the chat needs of the page it sits on.
export interface AgentPage {
  name(): string;
  modelOverride(): string;
  think(): boolean;
  setStatus(status: string): void;
}

export interface VauletChat {
  open(name: string, session?: string): Promise<void>;
  onEvent(topic: string, d: EventData): void;
  dispose(): void;
}

const STEPS = 40;

export function mountVauletChat(host: HTMLElement, page: AgentPage): VauletChat {
  render(html`<div class="vaulet-sessions"></div><div class="phase-strip" data-testid="vaulet-phases"></div>
    <div class="vaulet-talk">${talkTemplate()}</div>`, host);
  const top = host.querySelector<HTMLElement>(".vaulet-sessions")!;
  const strip = host.querySelector<HTMLElement>(".phase-strip")!;
  const talk = host.querySelector<HTMLElement>(".vaulet-talk")!;
  const vc: VauletChatState = {
    agent: "", sessions: [], listErr: "", phase: "", phaseChat: "", steps: [], gone: false, queued: [],
  };

  const ctx = {
    st: newChatState(),
    filter: new TranscriptFilter(false),
    runs: new Map(),
    el: { ...talkElements(talk), bar: document.createElement("div"), side: document.createElement("div") },
  } as unknown as ChatCtx;
  const { st } = ctx;
  // No model bar and no session sidebar here: the page header and the session row stand in.
  ctx.bar = { draw() {}, pick() {}, reloadModels: async () => {}, reloadStates: async () => {}, readThinking: async () => {} };
  const rows = mountAgentSessions(vc, ctx, top);
  const { drawTop, reloadSessions, newChat } = rows;
  ctx.sessions = { draw: drawTop, reload: reloadSessions };
  ctx.el.attach.hidden = true;

  const step = (text: string) => {
    vc.steps = [...vc.steps.slice(-(STEPS - 1)), `${new Date().toLocaleTimeString()} ${text}`];
  };
  const drawStrip = () => {
    const at = vc.phase ? PHASES.indexOf(vc.phase) : -1;
    render(html`<div class="phases">${PHASES.map((p, i) => html`<span data-testid="vaulet-phase" data-phase=${p}
        class="phase ${i === at ? "on" : i < at ? "past" : ""}">${p}</span>`)}</div>
      ${vc.steps.length ? html`<details class="steplog"><summary>steps (${vc.steps.length})</summary>
        <ol data-testid="vaulet-steplog">${vc.steps.map((s) => html`<li>${s}</li>`)}</ol></details>` : nothing}`, strip);
  };

  // The transcript of one of the agent's sessions ("" is the agent's current one).
  const load = async (id: string) => {
    const q = `name=${encodeURIComponent(vc.agent)}` + (id ? `&session_id=${encodeURIComponent(id)}` : "");
    const r = await engine<Changed<"/engine/api/agents/dm?name=">>(`/api/agents/dm?${q}`);
    const sid = String(r?.session_id || "");
    if (sid) setItem(sessionKey(vc.agent), sid);
    return {
      id: sid,
      messages: Array.isArray(r?.messages) ? r.messages : [],
      active_run: r?.active_run_id ? { chat_id: String(r.active_run_id) } : undefined,
    };
  };

  // A turn as the agent: the chat id is made here, so its streamed events are bound before the
  // answer (which comes when the turn ends) arrives.
  const send = async (turn: { message: string; skill: string }) => {
    const name = vc.agent;
    if (!st.session) {
      try {
        const r = await enginePost<Changed<"/engine/api/agents/sessions">>("/api/agents/sessions", { name, title: "" });
        st.session = r.id;
        ctx.filter.session = r.id;
        setItem(sessionKey(name), r.id);
      } catch (e) {
        return ctx.log.errorRow(errText(e));
      }
    }
    const chatId = `dm-${name}-${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}`;
    ctx.filter.bind(chatId);
    vc.phaseChat = chatId;
    const run = ctx.log.newRun(chatId, page.modelOverride());
    run.start();
    ctx.composer.setRunning(true, chatId);
    vc.phase = "prompt";
    vc.steps = [];
    step("message sent");
    drawStrip();
    page.setStatus("Thinking");
    const body: Record<string, unknown> = {
      name, message: turn.message, model_override: page.modelOverride(), think: page.think(), chat_id: chatId, session_id: st.session,
    };
    if (turn.skill) body.skill = turn.skill;
    let failed = false;
    try {
      const r = await enginePost<Changed<"/engine/api/agents/chat">>("/api/agents/chat", body);
      failed = !!r?.error;
      if (!run.done && vc.agent === name) run.finish(r, false);
    } catch (e) {
      failed = true;
      if (!run.done) run.finish({}, run.stopped);
      if (vc.agent === name) ctx.log.errorRow(errText(e));
    }
    if (vc.agent !== name) return;
    if (st.activeChat === chatId) ctx.composer.setRunning(false, "");
    step(run.stopped ? "stopped" : failed ? "failed" : "done");
    drawStrip();
    page.setStatus(failed && !run.stopped ? "Failed" : "Done");
    void reloadSessions();
    drain(run.stopped);
  };

  // After a turn the next queued message runs; Stop cancels them all.
  const drain = (stopped: boolean) => {
    if (stopped && vc.queued.length) {
      for (const q of vc.queued) q.row.remove();
      ctx.log.noteRow(`${vc.queued.length} queued message(s) cancelled by Stop.`);
      vc.queued = [];
    }
    const next = vc.queued.shift();
    if (!next) return;
    next.row.classList.remove("queued");
    next.row.querySelector(".msg-label")!.textContent = "YOU";
    void send({ message: next.message, skill: "" });
  };

  // A turn that ended while the follow-up was on its way leaves nothing to wait for.
  const queue = (message: string, row: HTMLElement) => {
    vc.queued.push({ message, row });
    if (!st.running) drain(false);
  };
  ctx.hooks = { load, send, newChat: () => void newChat(), queue };
  mountTalk(ctx);

  const open = async (name: string, session = "") => {
    vc.agent = name;
    vc.queued = [];
    vc.phaseChat = "";
    vc.sessions = [];
    vc.phase = "";
    vc.steps = [];
    drawStrip();
    ctx.log.clear("");
    drawTop();
    const chosen = session || getItem(sessionKey(name)) || "";
    await reloadSessions();
    if (vc.agent !== name) return;
    const known = vc.sessions.some((s) => s.id === chosen);
    await ctx.log.loadSession(known ? chosen : "");
  };

  // The running turn moves the strip; every event goes to the transcript through its filter.
  const onEvent = (topic: string, d: EventData) => {
    const chat = String(d?.chat_id || "");
    if (chat && chat === vc.phaseChat) {
      const p = phaseOf(topic);
      if (p && p !== vc.phase) {
        vc.phase = p;
        step(p === "reasoning" ? "reasoning…" : p === "answer" ? "answering…" : p === "tools" ? "using tools" : "reading the prompt");
      }
      if (topic === "chat.tool_call") step("tool " + String(d.tool || ""));
      else if (topic === "chat.tool_result") step(`${d.tool || "tool"} finished${typeof d.ms === "number" ? ` in ${d.ms} ms` : ""}${d.refused ? " · refused" : ""}`);
      else if (topic === "chat.done" && d.error) step("error: " + d.error);
      drawStrip();
    }
    ctx.log.onEvent(topic, d);
  };

  drawStrip();
  return {
    open,
    onEvent,
    dispose: () => {
      vc.gone = true;
    },
  };
}
