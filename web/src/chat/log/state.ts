// The transcript's one state object, shared by its modules (rows, load, events): where it scrolls,
// which load is the latest, the events held while a session loads and the turns it showed finished.
import type { EventData } from "../../events";
import type { Run } from "../../transcript";
import type { ChatCtx } from "../state";

export interface LogState {
  ctx: ChatCtx;
  transcript: HTMLElement;
  // Bumped by each session load; an answer to an earlier one is dropped.
  loadSeq: number;
  // The session load under way, if any.
  loading: Promise<void> | null;
  // The view keeps to the bottom while the user has not scrolled up.
  following: boolean;
  // Events that arrive while a session loads wait for it, then pass the filter against the
  // loaded snapshot, so nothing streamed in between is lost or shown twice.
  held: [string, EventData][] | null;
  // Turns whose answer the loaded snapshot already holds (a stored answer carries its turn's id):
  // their events, held during the load or late on the socket, would draw the answer again.
  finished: Set<string>;
  // A delegated worker streams into a row of its own.
  delegates: Map<string, { run: Run; seq: number }>;
}

export function newLogState(ctx: ChatCtx): LogState {
  return {
    ctx,
    transcript: ctx.el.transcript,
    loadSeq: 0,
    loading: null,
    following: true,
    held: null,
    finished: new Set<string>(),
    delegates: new Map(),
  };
}
