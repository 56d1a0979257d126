// What the page needs before it is signed in, loaded with the entry: the browser-storage keys, an
// access code that arrived in the address, the sign-in handler, the plain requests of the wizard
// and the pairing screen, and how the served page says it starts.

export const K = {
  accessCode: "tovrani.accessCode",
  theme: "tovrani.theme",
  model: "tovrani.model",
  tools: "tovrani.tools",
  delegate: "tovrani.delegate",
  ctxDetailed: "tovrani.ctxEventsDetailed",
  gguf: "tovrani.settings.gguf",
  sideW: "tovrani.ui.side-w",
  treeW: "tovrani.ui.dv-tree-w",
} as const;

export function getItem(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
export function setItem(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* storage may be off; the app works without it */
  }
}
export function removeItem(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    /* ignore */
  }
}

// Takes an access code that arrived in the address: stored, and the parameter removed without a
// reload so the code does not stay in the history or get copied with the link.
export function takeAccessCode(): string {
  const url = new URL(window.location.href);
  const token = url.searchParams.get("token");
  if (token !== null) {
    if (token) setItem(K.accessCode, token);
    url.searchParams.delete("token");
    history.replaceState(history.state, "", url.pathname + url.search + url.hash);
  }
  return getItem(K.accessCode) || "";
}

let signInHandler: (() => void) | null = null;
export function setSignInHandler(fn: () => void): void {
  signInHandler = fn;
}
export function signIn(): void {
  signInHandler?.();
}

// What a plain request answers: the route's JSON, whose fields may all be missing when the
// request failed, with the failure's mark and message.
export type Plain<T> = Partial<T> & { ok?: boolean; message?: string };

// Plain requests of the wizard and the pairing screen: no sign-in handler, no access code.
export async function plain<T extends object = Record<string, never>>(path: string, body?: unknown): Promise<Plain<T>> {
  try {
    const res = await fetch(path, {
      method: body === undefined ? "GET" : "POST",
      credentials: "include",
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    try {
      return (text ? JSON.parse(text) : { ok: res.ok }) as Plain<T>;
    } catch {
      return { ok: false, message: text.trim() || "HTTP " + res.status } as Plain<T>;
    }
  } catch (e) {
    return { ok: false, message: "Connection error: " + (e instanceof Error ? e.message : String(e)) } as Plain<T>;
  }
}

export function wsURL(path: string): string {
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  return scheme + location.host + path;
}

// How the served page starts: "app" (signed in and set up), "pair" (a code is needed) or "setup"
// (the first-run wizard); "" when the page does not say (the development server).
export function servedStart(): "app" | "pair" | "setup" | "" {
  const s = document.documentElement.dataset.start;
  return s === "app" || s === "pair" || s === "setup" ? s : "";
}
