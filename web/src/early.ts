// The engine socket the entry opens before the rest of the application has loaded, so the
// connection is made meanwhile. The chat's socket takes it, with the frames that came before; one
// nobody takes within EARLY_MS is closed, and so is one that holds more than EARLY_FRAMES frames
// (the consumer then opens its own). Loaded with the entry: it holds no more than that.
import { wsURL } from "./page";

const EARLY_MS = 10000;
const EARLY_FRAMES = 1000;
let early: { ws: WebSocket; frames: string[]; timer: number } | null = null;

export function openEarlySocket(): void {
  if (early) return;
  const ws = new WebSocket(wsURL("/engine/ws"));
  const held = { ws, frames: [] as string[], timer: window.setTimeout(() => dropEarly(), EARLY_MS) };
  ws.onmessage = (m) => {
    held.frames.push(String(m.data));
    if (held.frames.length > EARLY_FRAMES) dropEarly();
  };
  early = held;
}

export function dropEarly(): void {
  if (!early) return;
  window.clearTimeout(early.timer);
  early.ws.close();
  early = null;
}

export function takeEarly(): { ws: WebSocket; frames: string[] } | null {
  const e = early;
  if (!e) return null;
  if (e.ws.readyState !== WebSocket.CONNECTING && e.ws.readyState !== WebSocket.OPEN) {
    dropEarly();
    return null;
  }
  window.clearTimeout(e.timer);
  early = null;
  return e;
}

