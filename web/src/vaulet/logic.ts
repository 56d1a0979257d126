// The vaulet page's rules that need no screen: schedule encodings, trusted-scope lines, the tool
// search, the chat's phases, running times, and why a failed run failed.
import type { EventData, StoredEvent } from "../events";

export type ScheduleKind = "" | "daily" | "hours" | "minutes" | "keep";
export interface Schedule {
  kind: ScheduleKind;
  n: number;
  time: string;
  raw: string;
}

// Reads a stored schedule; a value this page does not know is kept as it is.
export function parseSchedule(raw: string): Schedule {
  const s = raw.trim();
  let m: RegExpMatchArray | null;
  if (!s) return { kind: "", n: 0, time: "", raw };
  if ((m = s.match(/^daily@(\d\d:\d\d)$/))) return { kind: "daily", n: 0, time: m[1], raw };
  if ((m = s.match(/^every (\d+)h@(\d\d:\d\d)$/))) return { kind: "hours", n: Number(m[1]), time: m[2], raw };
  if ((m = s.match(/^(\d+)m$/))) return { kind: "minutes", n: Number(m[1]), time: "", raw };
  return { kind: "keep", n: 0, time: "", raw };
}

export function encodeSchedule(s: Schedule): string {
  const time = (t: string, d: string) => (/^\d\d:\d\d$/.test(t) ? t : d);
  const n = (d: number) => (Number.isInteger(s.n) && s.n >= 1 ? s.n : d);
  switch (s.kind) {
    case "daily":
      return "daily@" + time(s.time, "09:00");
    case "hours":
      return `every ${n(6)}h@${time(s.time, "00:00")}`;
    case "minutes":
      return `${n(30)}m`;
    case "keep":
      return s.raw;
    default:
      return "";
  }
}

// A stored schedule as the user reads it: "Daily at 10:00", "Every 6 hours from 08:30",
// "Every 30 minutes"; an unknown value as it is, none as "on demand".
export function scheduleWords(raw: string): string {
  const s = parseSchedule(raw || "");
  switch (s.kind) {
    case "daily":
      return "Daily at " + s.time;
    case "hours":
      return `Every ${s.n === 1 ? "hour" : s.n + " hours"} from ${s.time}`;
    case "minutes":
      return `Every ${s.n === 1 ? "minute" : s.n + " minutes"}`;
    case "keep":
      return s.raw.trim();
    default:
      return "on demand";
  }
}

// An agent's health state in words ("never_run" → "never run").
export function healthWords(state: string): string {
  const words: Record<string, string> = { never_run: "never run", ok: "last run ok", failing: "last run failed", running: "running" };
  return words[state] ?? state.replace(/_/g, " ");
}

// One trusted scope per line; blank lines go, repeats count once. The engine checks each.
export function parseScopes(text: string): string[] {
  const out: string[] = [];
  for (const line of text.split(/\r?\n/)) {
    const s = line.trim();
    if (s && !out.includes(s)) out.push(s);
  }
  return out;
}

export interface ToolGroup {
  name: string;
  tools: string[];
}

// The tool search: a group whose name matches shows whole, else only its matching tools.
export function filterToolGroups(groups: ToolGroup[], query: string): ToolGroup[] {
  const q = query.trim().toLowerCase();
  if (!q) return groups;
  const out: ToolGroup[] = [];
  for (const g of groups) {
    if (g.name.toLowerCase().includes(q)) out.push(g);
    else {
      const tools = g.tools.filter((t) => t.toLowerCase().includes(q));
      if (tools.length) out.push({ name: g.name, tools });
    }
  }
  return out;
}

export type Phase = "prompt" | "reasoning" | "tools" | "answer";
export const PHASES: Phase[] = ["prompt", "reasoning", "tools", "answer"];

// The phase of a turn an event shows; null for events that do not move it.
export function phaseOf(topic: string): Phase | null {
  switch (topic) {
    case "chat.start":
    case "chat.context":
    case "chat.waiting_on_context":
      return "prompt";
    case "model.thinking":
      return "reasoning";
    case "chat.tool_call":
    case "chat.tool_result":
    case "file.diff":
      return "tools";
    case "model.token":
      return "answer";
  }
  return null;
}

// "m:ss", or "h:mm:ss" past an hour.
export function formatElapsed(ms: number): string {
  const t = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = String(t % 60).padStart(2, "0");
  return h ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// A readable span: "45 s", "3 min 20 s", "2 h 5 min".
export function formatSpan(seconds: number): string {
  const t = Math.max(0, Math.round(seconds));
  if (t < 60) return `${t} s`;
  if (t < 3600) return `${Math.floor(t / 60)} min${t % 60 ? ` ${t % 60} s` : ""}`;
  const m = Math.floor((t % 3600) / 60);
  return `${Math.floor(t / 3600)} h${m ? ` ${m} min` : ""}`;
}

const UNIT: Record<string, number> = { h: 3600, m: 60, s: 1, ms: 1e-3, us: 1e-6, "µs": 1e-6, ns: 1e-9 };

// The engine's durations ("2s", "5m0s", "1h0m0s", "1.5s", "300ms") in seconds; null when unreadable.
export function parseDuration(text: string): number | null {
  const s = text.trim();
  if (!/^(\d+(\.\d+)?(h|ms|m|s|us|µs|ns))+$/.test(s)) return null;
  let total = 0;
  for (const m of s.matchAll(/(\d+(?:\.\d+)?)(h|ms|m|s|us|µs|ns)/g)) total += Number(m[1]) * UNIT[m[2]];
  return total;
}

export type RunEvent = StoredEvent;

function timings(events: RunEvent[]): EventData[] {
  return events.flatMap((e) => (e.type === "model.timing" && e.payload && typeof e.payload === "object" ? [e.payload] : []));
}

// The slowest prompt-reading speed the run measured, in tokens a second; null without one.
export function slowestPromptRate(events: RunEvent[]): number | null {
  let slowest: number | null = null;
  for (const t of timings(events)) {
    const tokens = Number(t.prompt_tokens);
    const ms = Number(t.prompt_eval_ms);
    if (!(tokens > 0) || !(ms > 0)) continue;
    const rate = tokens / (ms / 1000);
    if (slowest === null || rate < slowest) slowest = rate;
  }
  return slowest;
}

// The size of the last prompt the run sent, in tokens (0 when none was measured).
export function lastPromptTokens(events: RunEvent[]): number {
  const list = timings(events).filter((t) => Number(t.prompt_tokens) > 0);
  return list.length ? Number(list[list.length - 1].prompt_tokens) : 0;
}

export type FailureKind = "stall" | "cancelled" | "orphaned" | "other";
export interface Explanation {
  kind: FailureKind;
  text: string;
  // The run's last steps help only where the error itself does not say what happened.
  showTrace: boolean;
}

export const TRACE_NOTE = "The trace below shows the last steps before the error.";
const STALL = /no model output or tool progress for (\S+?):/;

// Why a failed run failed, in words, from its error and its stored events.
export function explainFailure(error: string, events: RunEvent[]): Explanation {
  const stall = STALL.exec(error);
  if (stall) return { kind: "stall", text: explainStall(parseDuration(stall[1]), events), showTrace: true };
  if (/orphaned by engine restart/i.test(error)) {
    return {
      kind: "orphaned",
      text: "The engine stopped while this run was in progress, so nothing tracked it to the end. Run it again.",
      showTrace: false,
    };
  }
  if (/cancel/i.test(error)) {
    return { kind: "cancelled", text: "The run was cancelled: it was stopped, or the engine was shutting down.", showTrace: false };
  }
  return { kind: "other", text: TRACE_NOTE, showTrace: true };
}

function explainStall(limit: number | null, events: RunEvent[]): string {
  const limitText = limit === null ? "the silence limit" : `the silence limit of ${formatSpan(limit)}`;
  const rate = slowestPromptRate(events);
  const tokens = lastPromptTokens(events);
  if (rate === null || !tokens) {
    return `The model sent nothing and no tool made progress for ${limitText}. No prompt-reading speed was measured in this run to compare with it.`;
  }
  const reread = tokens / rate;
  const head = `The model sent nothing and no tool made progress for ${limitText}. Re-reading the last prompt (${tokens} tokens) at the slowest prompt-reading speed measured in this run (${rate.toFixed(0)} tokens/s) takes about ${formatSpan(reread)}`;
  if (limit !== null && reread >= limit) {
    return `${head} — longer than the limit, so the model was most likely still reading its prompt when the run was stopped. A longer silence limit (TOVRANI_STALL_TIMEOUT) or a smaller context lets it finish.`;
  }
  return `${head} — within the limit, so reading the prompt does not explain it: the model or its server went quiet for another reason.`;
}

// The schedules "+ New vaulet" offers, and what each sends.
export type NewScheduleKind = "" | "daily" | "1h" | "6h" | "24h" | "custom";
export function newSchedule(kind: NewScheduleKind, time: string, custom: string): string {
  if (kind === "daily") return "daily@" + (/^\d\d:\d\d$/.test(time) ? time : "10:00");
  if (kind === "custom") return custom.trim();
  return kind;
}

// Why a new vaulet cannot be created yet; "" when it can.
export function newVauletProblem(v: { name: string; persona: string; schedule: string; task: string }): string {
  if (!v.name.trim()) return "Name is required";
  if (!v.persona.trim()) return "Persona is required — write one or generate it from a purpose";
  if (v.schedule && !v.task.trim()) return "A scheduled vaulet needs a standing task";
  return "";
}
