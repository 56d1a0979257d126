// One engine socket: opens "/engine/ws", decodes frames, skips the replayed history unless asked
// not to, and reconnects by the consumer's own rule. Every socket consumer opens its own.
import { takeEarly } from "./early";
import { wsURL } from "./page";
import type { BusEvent } from "./events";

export interface Frame {
  op?: string;
  replay?: boolean;
  event?: BusEvent;
}

export interface SocketRule {
  // The socket's path on the page's own host; the engine's, unless said.
  path?: string;
  // Topics the consumer acts on; empty means every topic.
  topics?: string[];
  // The bell reads replayed frames too.
  replays?: boolean;
  // First delay after a close, in ms; 0 means the socket does not reconnect.
  delay: number;
  // Each further failure multiplies the delay by this, up to max (1 keeps it fixed).
  factor?: number;
  max?: number;
  // After this many failures in a row, each further close runs probe (the chat's 401 check).
  probeAfter?: number;
  // The first connection takes the socket the entry opened early, when there is one.
  early?: boolean;
}

export interface SocketHooks {
  event: (ev: BusEvent, replay: boolean) => void;
  open?: (nth: number) => void;
  closed?: (failures: number) => void;
  probe?: () => void;
}

// Decodes one frame; null for anything that is not an event frame the rule wants.
export function decodeFrame(raw: string, rule: Pick<SocketRule, "topics" | "replays">): { ev: BusEvent; replay: boolean } | null {
  const topics = rule.topics || [];
  // Every bus event reaches every socket; most are streamed tokens a narrow consumer ignores.
  if (topics.length && !topics.some((t) => raw.includes(t))) return null;
  let f: Frame;
  try {
    f = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!f || f.op !== "event" || !f.event || typeof f.event !== "object") return null;
  const replay = f.replay === true;
  if (replay && !rule.replays) return null;
  const topic = String(f.event.topic || "");
  if (topics.length && !topics.includes(topic)) return null;
  return { ev: { ...f.event, topic, data: f.event.data ?? {} }, replay };
}

// The delay before the next attempt after `failures` closes in a row (1 = the first close).
export function nextDelay(rule: SocketRule, failures: number): number {
  if (!rule.delay) return 0;
  const f = rule.factor ?? 1;
  let d = rule.delay;
  for (let i = 1; i < failures; i++) d = Math.min(d * f, rule.max ?? d * f);
  return d;
}

export class EngineSocket {
  private ws: WebSocket | null = null;
  private failures = 0;
  private opened = 0;
  private timer = 0;
  private closed = false;

  constructor(
    private readonly rule: SocketRule,
    private readonly hooks: SocketHooks,
  ) {
    this.connect();
  }

  private connect(): void {
    if (this.closed) return;
    const taken = this.rule.early && !this.opened && !this.failures && !this.rule.path ? takeEarly() : null;
    const sock = taken ? taken.ws : new WebSocket(wsURL(this.rule.path || "/engine/ws"));
    this.ws = sock;
    sock.onopen = () => {
      this.failures = 0;
      this.hooks.open?.(++this.opened);
    };
    sock.onmessage = (m) => {
      const got = decodeFrame(String(m.data), this.rule);
      if (got) this.hooks.event(got.ev, got.replay);
    };
    // An error closes the socket; the close starts the reconnect.
    sock.onerror = () => sock.close();
    sock.onclose = () => {
      if (this.ws !== sock || this.closed) return;
      this.failures++;
      this.hooks.closed?.(this.failures);
      if (this.rule.probeAfter && this.failures >= this.rule.probeAfter) this.hooks.probe?.();
      const d = nextDelay(this.rule, this.failures);
      if (d > 0) this.timer = window.setTimeout(() => this.connect(), d);
    };
    // A socket taken already open: its open and its held frames, once the consumer is built.
    if (taken && sock.readyState === WebSocket.OPEN) {
      queueMicrotask(() => {
        if (this.ws !== sock || this.closed) return;
        sock.onopen?.(new Event("open"));
        for (const raw of taken.frames) sock.onmessage?.(new MessageEvent("message", { data: raw }));
      });
    }
  }

  close(): void {
    this.closed = true;
    window.clearTimeout(this.timer);
    this.ws?.close();
  }
}

// The rows of the reconnect table, one per consumer.
export const RULES = {
  chat: { delay: 2000, factor: 2, max: 30000, probeAfter: 3, early: true } as SocketRule,
  vaulet: { delay: 2000, factor: 2, max: 30000 } as SocketRule,
  permission: { delay: 2000, topics: ["approval.request", "approval.resolved"] } as SocketRule,
  question: { delay: 2000, topics: ["question.request", "question.resolved"] } as SocketRule,
  bell: { delay: 0, replays: true, topics: ["notification.new"] } as SocketRule,
};
