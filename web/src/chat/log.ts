// The chat's transcript: stored pages of a session, the running turn reopened, and the effect
// of each live event that passes the transcript filter. Its modules (chat/log/) share one state.
import type { ChatCtx, LogPart } from "./state";
import { onEvent } from "./log/events";
import { loadOlder, loadSession, newSession, opened } from "./log/load";
import { clear, emptyState, errorRow, nearBottom, newRun, noteRow, toBottom, userRow } from "./log/rows";
import { newLogState } from "./log/state";

export function mountLog(ctx: ChatCtx): LogPart {
  const ls = newLogState(ctx);
  const { st } = ctx;
  ls.transcript.addEventListener("scroll", () => {
    ls.following = nearBottom(ls.transcript);
    if (ls.transcript.scrollTop < 240 && st.olderCount > 0 && !st.loadingOlder) void loadOlder(ls);
  });
  return {
    clear: (id) => clear(ls, id),
    emptyState: () => emptyState(ls),
    errorRow: (text) => errorRow(ls, text),
    noteRow: (text) => noteRow(ls, text),
    userRow: (text, suffix, files) => userRow(ls, text, suffix, files),
    newRun: (chatId, model) => newRun(ls, chatId, model),
    loadSession: (id) => loadSession(ls, id),
    newSession: () => newSession(ls),
    opened: () => opened(ls),
    onEvent: (topic, d) => onEvent(ls, topic, d),
    toBottom: () => toBottom(ls),
  };
}
