// The engine socket opened while the page is still being read, before the application's code has
// loaded, so the connection is made meanwhile: the page's own script (built into index.html from
// src/preopen.ts) runs `openEarlySocket` when the page starts signed in. The chat's socket takes
// it, with the frames that came before; one nobody takes within EARLY_MS is closed, and so is one
// that holds more than EARLY_FRAMES frames (the consumer then opens its own). The page's script and
// the application each carry a copy of this module, so the socket is kept on the window.
import { servedStart, wsURL } from "./page";

const EARLY_MS = 10000;
const EARLY_FRAMES = 1000;

type Held = { ws: WebSocket; frames: string[]; timer: number };
const slot = () => window as unknown as { tovraniEarly?: Held | null };

// Whether the page starts signed in and set up, with no code in the address to exchange first:
// then the chat's socket will be wanted.
export function startsSignedIn(): boolean {
  const params = new URLSearchParams(location.search);
  return servedStart() === "app" && !params.has("token") && params.get("force_setup") !== "1";
}

export function openEarlySocket(): void {
  if (slot().tovraniEarly) return;
  const ws = new WebSocket(wsURL("/engine/ws"));
  const held: Held = { ws, frames: [], timer: window.setTimeout(() => dropEarly(), EARLY_MS) };
  ws.onmessage = (m: MessageEvent) => {
    held.frames.push(String(m.data));
    if (held.frames.length > EARLY_FRAMES) dropEarly();
  };
  slot().tovraniEarly = held;
}

export function dropEarly(): void {
  const e = slot().tovraniEarly;
  if (!e) return;
  window.clearTimeout(e.timer);
  e.ws.close();
  slot().tovraniEarly = null;
}

export function takeEarly(): { ws: WebSocket; frames: string[] } | null {
  const e = slot().tovraniEarly;
  if (!e) return null;
  if (e.ws.readyState !== WebSocket.CONNECTING && e.ws.readyState !== WebSocket.OPEN) {
    dropEarly();
    return null;
  }
  window.clearTimeout(e.timer);
  slot().tovraniEarly = null;
  return e;
}
