// The views: Chat is built at once; every other view comes from a module of its own, loaded when
// the view is first opened, so the code the Chat view needs is not kept waiting for theirs.
import { createChatView } from "./chat";
import { loadFailed } from "./later";
import type { View } from "./view";
import { box } from "./viewparts";

// Fills a view's box, made before the module came; `sub` is the part of the address after the view.
type Fill = (v: View, sub: string) => View;

interface Later {
  testid: string;
  load: () => Promise<Fill>;
}

const LATER: Record<string, Later> = {
  viruri: {
    testid: "view-viruri",
    load: async () => {
      const { explorerView } = await import("./explorer");
      return (v, sub) => explorerView(v, sub === "zezizi" ? "Zez Izi" : "Viruri");
    },
  },
  brelm: { testid: "view-brelm", load: async () => (await import("./brelm")).brelmView },
  agents: { testid: "view-agents", load: async () => (await import("./vaulet/view")).vauletsView },
  channels: { testid: "view-channels", load: async () => (await import("./channels")).channelsView },
  traces: { testid: "view-traces", load: async () => (await import("./vezi")).veziView },
  logs: { testid: "view-logs", load: async () => (await import("./logs")).brainLogsView },
  settings: { testid: "view-settings", load: async () => (await import("./settings")).settingsView },
};

// Modules that have arrived: a view whose module is here is built at once.
const arrived = new Map<string, Fill>();
// Views whose module is still on its way, with what waits for them to be filled.
const waiting = new WeakMap<View, (() => void)[]>();

function fetchModule(id: string): Promise<Fill> {
  const fill = arrived.get(id);
  if (fill) return Promise.resolve(fill);
  return LATER[id].load().then((f) => {
    arrived.set(id, f);
    return f;
  });
}

// Its box is in place at once and the module fills it; a view left before then is never built.
// A module that does not come says so in the view, with a button that asks for it again.
function later(id: string, sub: string): View {
  const v = box(LATER[id].testid);
  const fill = arrived.get(id);
  if (fill) return fill(v, sub);
  let gone = false;
  v.dispose = () => {
    gone = true;
  };
  waiting.set(v, []);
  const attempt = () => {
    fetchModule(id).then(
      (f) => {
        if (gone) return;
        v.el.replaceChildren();
        f(v, sub);
        const then = waiting.get(v) ?? [];
        waiting.delete(v);
        for (const fn of then) fn();
      },
      (e: unknown) => {
        if (!gone) v.el.replaceChildren(loadFailed("view", e, attempt));
      },
    );
  };
  attempt();
  return v;
}

export function createView(id: string, sub: string): View {
  if (id === "chat") return createChatView();
  return later(Object.hasOwn(LATER, id) ? id : "settings", sub);
}

// Runs `fn` once the view is filled: at once for a view that is.
export function whenFilled(v: View, fn: () => void): void {
  const list = waiting.get(v);
  if (list) list.push(fn);
  else fn();
}

// Fetches every view's module ahead of its first opening, so that opening is immediate; one that
// does not come now is asked for again when its view is opened.
export function fetchViews(): void {
  for (const id of Object.keys(LATER)) fetchModule(id).catch(() => undefined);
}
