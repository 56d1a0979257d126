// The chat's sidebar: "New chat" and the saved sessions, each opened, or deleted after asking.
import type { Answer } from "../routes";
import { html, render } from "lit-html";
import { EngineOffline, emit, engine, enginePost, errText } from "../api";
import { confirmDialog } from "../confirm";
import type { ChatCtx, SessionsPart } from "./state";

export function mountSessions(ctx: ChatCtx): SessionsPart {
  const { st } = ctx;

  const draw = () => {
    render(
      html`<h4>Sessions</h4>
        <button class="primary wide" data-testid="new-chat" @click=${() => emit("tovrani:chat-new-request")}>New chat</button>
        ${st.sessionsErr
          ? html`<p class="muted" data-testid="sessions-error">Session store unavailable.</p>`
          : st.sessions.map((s) => {
              const when = s.last_active_at ? new Date(s.last_active_at * 1000).toLocaleString() : "";
              const meta = [when, s.model_ref || "", `${s.message_count ?? 0} messages`].filter(Boolean).join(" · ");
              return html`<div class="session ${s.id === st.session ? "on" : ""}" data-testid="session-item" data-id=${s.id}>
                <button class="session-open" @click=${() => activate(s.id)}>
                  <span class="title">${s.title || "Untitled session"}</span><span class="muted small">${meta}</span>
                </button>
                <button class="session-del" title="Delete" aria-label="Delete chat" data-testid="session-delete"
                  @click=${() => remove(s.id)}>×</button>
              </div>`;
            })}`,
      ctx.el.side,
    );
  };

  const reload = async () => {
    try {
      const r = await engine<Answer<"/engine/api/sessions">>("/api/sessions");
      st.sessions = r.sessions || [];
      st.sessionsErr = "";
      if (!st.session && r.active) await ctx.log.loadSession(r.active);
    } catch (e) {
      st.sessionsErr = errText(e);
      if (e instanceof EngineOffline && !ctx.el.transcript.querySelector("[data-testid=error-row]")) ctx.log.errorRow(errText(e));
    }
    draw();
  };

  const activate = async (id: string) => {
    try {
      await enginePost("/api/sessions/activate", { id });
    } catch (e) {
      return ctx.log.errorRow(errText(e));
    }
    emit("tovrani:session-activate", { id });
  };

  const remove = async (id: string) => {
    if (!(await confirmDialog("Delete this chat?", "Its messages and their traces are removed for good.", "Delete chat"))) return;
    try {
      await enginePost("/api/sessions/delete", { id });
    } catch (e) {
      return ctx.log.errorRow(errText(e));
    }
    if (id === st.session) ctx.log.clear("");
    emit("tovrani:sessions-changed", {});
  };

  return { draw, reload };
}
