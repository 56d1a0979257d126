// What Vezi shows of a turn, read from either source: a record of the web server's trace ring
// (`/api/zez-izi/traces`: msg_preview, wire, tokens) or a stored run of the engine's
// session trace (`/api/zez-izi/session-trace`: events chat.start, chat.context,
// chat.tool_call, chat.tool_result and chat.done).

export interface TraceCall {
  tool: string;
  args: unknown;
  result: string;
  ms?: number;
  refused?: string;
  // A clipped result the engine keeps whole: where "Load more" finds it.
  runId?: string;
  seq?: number;
  clipped: boolean;
}

export interface TraceTurn {
  key: string;
  when: string;
  model: string;
  message: string;
  context: Record<string, unknown> | null;
  sent: { role: string; text: string }[];
  calls: TraceCall[];
  reply: string;
  prompt: number;
  completion: number;
  status: string;
  error: string;
}

type Rec = Record<string, unknown>;
const obj = (v: unknown): Rec => (v && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const str = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : JSON.stringify(v));
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// A time as the user reads it: local date and time to the second; "" for none.
export function localTime(v: unknown): string {
  let d: Date | null = null;
  if (typeof v === "number" && v > 0) d = new Date(v < 1e12 ? v * 1000 : v);
  else if (typeof v === "string" && v) d = new Date(v);
  if (!d || Number.isNaN(d.getTime())) return typeof v === "string" ? v : "";
  return d.toLocaleString(undefined, { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

// The manifest's counts and names, without the stored copies of everything sent.
function contextOf(p: Rec): Rec {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(p)) {
    if (k === "chat_id" || k === "session_id" || k === "stream_seq" || k.endsWith("_full")) continue;
    out[k] = v;
  }
  return out;
}

function sentOf(p: Rec): { role: string; text: string }[] {
  return list(p.messages_full).map((m) => {
    const o = obj(m);
    let text = o.content_stored ? "(a stored message of this session)" + (o.content_tail ? " " + str(o.content_tail).trim() : "") : str(o.content);
    const calls = list(o.tool_calls).map(obj);
    if (calls.length) text += (text ? "\n" : "") + calls.map((c) => `→ ${str(c.name)} ${str(c.args)}`).join("\n");
    return { role: str(o.role) + (o.tool_name ? " · " + str(o.tool_name) : ""), text };
  });
}

function tokensOf(t: unknown): { prompt: number; completion: number } {
  const o = obj(t);
  return { prompt: num(o.prompt ?? o.prompt_tokens ?? o.input), completion: num(o.completion ?? o.completion_tokens ?? o.output) };
}

// A record of the trace ring.
export function fromRecord(r: unknown, i: number): TraceTurn {
  const rec = obj(r);
  const wire = list(rec.wire);
  const manifest = obj(wire.find((w) => obj(w).system !== undefined || obj(w).tool_count !== undefined));
  const done = obj(wire.find((w) => obj(w).answer !== undefined));
  const calls: TraceCall[] = wire
    .filter((w) => obj(w).tool !== undefined && obj(w).result !== undefined)
    .map((w) => {
      const o = obj(w);
      return { tool: str(o.tool), args: undefined, result: str(o.result), ms: num(o.ms), refused: o.refused ? str(o.refused) : undefined, clipped: num(o.elided_chars) > 0 };
    });
  const tok = tokensOf(rec.tokens);
  return {
    key: `r${i}-${str(rec.ts)}`,
    when: localTime(rec.ts || rec.stored_unix),
    model: str(manifest.model),
    message: str(rec.msg_preview),
    context: Object.keys(manifest).length ? contextOf(manifest) : null,
    sent: [],
    calls,
    reply: str(done.answer),
    ...tok,
    status: "",
    error: str(done.error),
  };
}

// A stored run of the session trace.
export function fromRun(t: unknown): TraceTurn {
  const run = obj(t);
  const runId = str(run.run_id);
  const events = list(run.events);
  const turn: TraceTurn = {
    key: runId,
    when: localTime(run.created_at),
    model: "",
    message: "",
    context: null,
    sent: [],
    calls: [],
    reply: "",
    prompt: 0,
    completion: 0,
    status: str(run.status),
    error: str(run.error),
  };
  for (const e of events) {
    const ev = obj(e);
    const p = obj(typeof ev.payload === "string" ? safeParse(ev.payload) : ev.payload);
    switch (ev.type) {
      case "chat.start":
        // The message as the model read it: with attachments, their text comes first.
        turn.message = turn.message || str(p.message);
        turn.model = turn.model || str(p.model);
        break;
      case "user_message":
        // What the person typed, beside the files: the turn is titled by it.
        turn.message = str(p.text) || turn.message;
        break;
      case "chat.context":
        turn.context = contextOf(p);
        turn.sent = sentOf(p);
        turn.model = turn.model || str(p.model);
        break;
      case "chat.tool_call":
        turn.calls.push({ tool: str(p.tool), args: p.args, result: "", clipped: false, runId });
        break;
      case "chat.tool_result": {
        const tool = str(p.tool);
        let c = turn.calls.find((x) => x.tool === tool && x.seq === undefined && !x.result);
        if (!c) turn.calls.push((c = { tool, args: undefined, result: "", clipped: false, runId }));
        c.result = str(p.result);
        c.ms = num(p.ms);
        c.refused = p.refused ? str(p.refused) : undefined;
        c.seq = num(ev.seq);
        c.clipped = p.has_full === true || num(p.elided_chars) > 0;
        break;
      }
      case "chat.done": {
        turn.reply = str(p.answer);
        const tok = tokensOf(p.tokens);
        turn.prompt = tok.prompt;
        turn.completion = tok.completion;
        if (p.error && !turn.error) turn.error = str(p.error);
        break;
      }
    }
  }
  return turn;
}

function safeParse(s: string): unknown {
  try {
    return JSON.parse(s);
  } catch {
    return {};
  }
}

export function pretty(v: unknown): string {
  if (typeof v === "string") {
    const parsed = safeParse(v);
    return parsed && typeof parsed === "object" && Object.keys(parsed as object).length ? JSON.stringify(parsed, null, 2) : v;
  }
  return JSON.stringify(v ?? {}, null, 2);
}
