// The four request operations every screen uses and the window events the parts of the
// application announce changes through; the storage keys and plain requests live with the entry.
import { signIn, takeAccessCode } from "./page";

export { K, getItem, setItem, removeItem, plain, type Plain } from "./page";

export function emit(name: string, detail?: unknown): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}
export function on<T = unknown>(name: string, fn: (detail: T) => void): () => void {
  const h = (e: Event) => fn((e as CustomEvent).detail as T);
  window.addEventListener(name, h);
  return () => window.removeEventListener(name, h);
}

// 1. Web-server call.
export async function webFetch(path: string, opts: RequestInit = {}): Promise<Response> {
  const code = takeAccessCode();
  const headers = new Headers(opts.headers || {});
  if (code) headers.set("Authorization", "Bearer " + code);
  const res = await fetch(path, { ...opts, headers, credentials: "include" });
  if (res.status === 401) signIn();
  return res;
}

// A route this build answers with its 501 stand-in: screens say so briefly.
export class NotAvailable extends Error {
  constructor() {
    super("not available yet");
  }
}

// 2. JSON read.
export async function getJSON<T = unknown>(path: string): Promise<T> {
  const res = await webFetch(path);
  if (res.status === 501) throw new NotAvailable();
  if (res.status < 200 || res.status > 299) throw new Error(path + ": HTTP " + res.status);
  return (await res.json()) as T;
}

export class EngineOffline extends Error {
  hint: string;
  constructor(hint: string) {
    super("engine not running");
    this.hint = hint || "start it with: tovrani engine start";
  }
}

// The line screens show for a failure: the engine-offline form, else the message.
export function errText(e: unknown): string {
  if (e instanceof EngineOffline) return "engine offline — " + e.hint;
  if (e instanceof Error) return e.message;
  return String(e);
}

// 3. Engine call.
export async function engine<T = unknown>(path: string, opts: RequestInit = {}): Promise<T> {
  const res = await webFetch("/engine" + path, opts);
  if (res.status === 502) {
    let hint = "";
    try {
      const j = await res.json();
      if (j && typeof j.hint === "string") hint = j.hint;
    } catch {
      /* not JSON */
    }
    throw new EngineOffline(hint);
  }
  if (res.status === 501) throw new NotAvailable();
  if (res.status < 200 || res.status > 299) {
    let msg = path + ": HTTP " + res.status;
    const text = (await res.text().catch(() => "")).trim();
    if (text) msg += ": " + text.slice(0, 400);
    throw new Error(msg);
  }
  const text = await res.text();
  return (text ? JSON.parse(text) : {}) as T;
}

export function enginePost<T = unknown>(path: string, body: unknown): Promise<T> {
  return engine<T>(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}

// 4. JSON post of the model dialogs.
export async function postJSON<T = unknown>(path: string, body: unknown): Promise<T> {
  const res = await webFetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  if (res.status < 200 || res.status > 299) throw new Error(text.trim() || "HTTP " + res.status);
  return (text ? JSON.parse(text) : {}) as T;
}

