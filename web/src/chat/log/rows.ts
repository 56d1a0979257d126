// The transcript's rows: the person's messages, notes, errors, a turn's live row, the empty
// state, and keeping to the bottom.
import { render } from "lit-html";
import { brand } from "../../theme";
import { Run, fillUserBody, makeRow } from "../../transcript";
import type { LogState } from "./state";

export const nearBottom = (t: HTMLElement) => t.scrollHeight - t.scrollTop - t.clientHeight < 60;

export function follow(ls: LogState): void {
  if (ls.following) ls.transcript.scrollTop = ls.transcript.scrollHeight;
}

export function toBottom(ls: LogState): void {
  ls.following = true;
  ls.transcript.scrollTop = ls.transcript.scrollHeight;
}

export function clear(ls: LogState, id: string): void {
  const { ctx, transcript } = ls;
  const { st } = ctx;
  for (const r of ctx.runs.values()) if (r.running) r.finish({}, true);
  ctx.runs.clear();
  transcript.textContent = "";
  st.session = id;
  ctx.filter.reset(id);
  st.olderCount = 0;
  st.oldestSeq = 0;
  ctx.composer.setRunning(false, "");
  ctx.sessions.draw();
}

export function emptyState(ls: LogState): void {
  if (ls.transcript.querySelector(".msg")) return;
  const e = document.createElement("div");
  e.className = "empty";
  render(brand(), e);
  ls.transcript.appendChild(e);
}

export function errorRow(ls: LogState, text: string): void {
  const r = makeRow("error", "ERROR");
  r.row.querySelector(".msg-body")!.textContent = text;
  r.row.setAttribute("data-testid", "error-row");
  ls.transcript.appendChild(r.row);
  r.row.scrollIntoView({ block: "nearest" });
}

export function noteRow(ls: LogState, text: string): void {
  const r = makeRow("note", "NOTE");
  r.body.textContent = text;
  ls.transcript.appendChild(r.row);
  follow(ls);
}

export function userRow(ls: LogState, text: string, suffix = "", files: string[] = []): HTMLElement {
  const r = makeRow("user", "YOU" + suffix);
  fillUserBody(r.body, text, files);
  ls.transcript.querySelector(".empty")?.remove();
  ls.transcript.appendChild(r.row);
  return r.row;
}

export function newRun(ls: LogState, chatId: string, model: string): Run {
  let run = ls.ctx.runs.get(chatId);
  if (run) return run;
  run = new Run(chatId, model, () => follow(ls));
  ls.ctx.runs.set(chatId, run);
  ls.transcript.querySelector(".empty")?.remove();
  ls.transcript.appendChild(run.row);
  return run;
}
