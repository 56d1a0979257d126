// A vaulet chat's session row: the agent's sessions to pick from, a new chat and deleting one.
import { html, render, nothing } from "lit-html";
import { engine, enginePost, errText, setItem } from "../api";
import type { ChatCtx } from "../chat/state";
import { confirmDialog } from "../confirm";
import { sessionKey, type VauletChatState } from "./state";
import type { Changed } from "../routes";

export interface AgentSessions {
  drawTop(): void;
  reloadSessions(): Promise<void>;
  newChat(): Promise<void>;
}

export function mountAgentSessions(vc: VauletChatState, ctx: ChatCtx, top: HTMLElement): AgentSessions {
  const { st } = ctx;
  const drawTop = () => {
    if (vc.gone) return;
    render(html`<select data-testid="vaulet-session" aria-label="Chat session" @change=${(e: Event) => pickSession((e.target as HTMLSelectElement).value)}>
        ${!vc.sessions.some((s) => s.id === st.session) ? html`<option value="" selected>${st.session ? "this chat" : "new chat"}</option>` : nothing}
        ${vc.sessions.map((s) => html`<option value=${s.id} ?selected=${s.id === st.session}>${s.title || "Untitled session"} · ${s.message_count ?? 0} messages</option>`)}
      </select>
      <button data-testid="vaulet-session-new" @click=${() => void newChat()}>+ New chat</button>
      <button data-testid="vaulet-session-delete" ?disabled=${!st.session} @click=${() => void deleteChat()}>Delete chat</button>
      ${vc.listErr ? html`<span class="err">${vc.listErr}</span>` : nothing}`, top);
  };
  const reloadSessions = async () => {
    const name = vc.agent;
    try {
      const r = await engine<Changed<"/engine/api/agents/sessions?name=">>(`/api/agents/sessions?name=${encodeURIComponent(name)}`);
      if (name !== vc.agent) return;
      vc.sessions = Array.isArray(r?.sessions) ? r.sessions : [];
      vc.listErr = "";
    } catch (e) {
      vc.listErr = errText(e);
    }
    drawTop();
  };
  const pickSession = async (id: string) => {
    if (!id) return;
    vc.queued = [];
    setItem(sessionKey(vc.agent), id);
    await ctx.log.loadSession(id);
  };
  const newChat = async () => {
    try {
      const r = await enginePost<Changed<"/engine/api/agents/sessions">>("/api/agents/sessions", { name: vc.agent, title: "" });
      vc.queued = [];
      setItem(sessionKey(vc.agent), r.id);
      ctx.log.clear(r.id);
      ctx.log.emptyState();
      await reloadSessions();
    } catch (e) {
      ctx.log.errorRow(errText(e));
    }
  };
  const deleteChat = async () => {
    const id = st.session;
    if (!id || !(await confirmDialog("Delete this chat?", "Its messages and their traces are removed for good.", "Delete chat"))) return;
    try {
      await enginePost("/api/sessions/delete", { id });
      ctx.log.clear("");
      await reloadSessions();
      const next = vc.sessions[0]?.id || "";
      if (next) await pickSession(next);
      else {
        setItem(sessionKey(vc.agent), "");
        ctx.log.emptyState();
      }
    } catch (e) {
      ctx.log.errorRow(errText(e));
    }
  };
  return { drawTop, reloadSessions, newChat };
}
