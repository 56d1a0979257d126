// The shell: view bar, resizable sidebar (a drawer on narrow screens), main area, status bar.
import { K, emit, getItem, on, removeItem, setItem } from "./api";
import { mountBell } from "./bell";
import { mountDialogs } from "./dialogs";
import { loadMarkdown } from "./markdown";
import { modelDialogs } from "./models";
import { mountStatus } from "./status";
import { FRAME_HTML, VIEWS } from "./frame";
import { afterFirstPaint } from "./frames";
import { toggleTheme } from "./theme";
import type { View } from "./view";
import { createView, fetchViews, whenFilled } from "./views";

const KNOWN = new Set([...VIEWS.map((v) => v.id), "settings"]);
const KEPT = new Set(["chat", "agents"]);

// The view a fragment names: its first "/" piece, with the aliases the address accepts.
export function viewFromHash(hash: string): { view: string; sub: string } {
  const raw = hash.replace(/^#/, "");
  const [first, ...rest] = raw.split("/");
  let view = first || "chat";
  let sub = "";
  if (view === "vaulets") view = "agents";
  if (view === "zezizi") {
    view = "viruri";
    sub = "zezizi";
  }
  if (!KNOWN.has(view)) view = "chat";
  if (view === "agents" && rest.length) {
    // #agents/<agent>/chat/<session>
    const agent = decodeURIComponent(rest[0] || "");
    const session = rest[1] === "chat" ? decodeURIComponent(rest[2] || "") : "";
    if (agent) emit("tovrani:open-agent", { agent, section: "chat", session, fromHash: true });
  }
  return { view, sub };
}

export function buildShell(app: HTMLElement): void {
  let current = "";
  let drawerOpen = false;
  const kept = new Map<string, View>();
  let active: View | null = null;
  let shows = 0;

  // The frame came with the page; a page without it (the development server) gets it here.
  if (!app.querySelector(".shell")) app.innerHTML = FRAME_HTML;
  app.querySelector(".drawer-btn")!.addEventListener("click", () => setDrawer(!drawerOpen));
  app.querySelector(".scrim")!.addEventListener("click", () => setDrawer(false));
  app.querySelector("[data-testid=theme-toggle]")!.addEventListener("click", toggleTheme);
  for (const b of app.querySelectorAll<HTMLElement>(".vbtn")) b.addEventListener("click", () => show(b.dataset.view || "chat"));
  const side = app.querySelector<HTMLElement>(".sidebar")!;
  const sideContent = app.querySelector<HTMLElement>(".side-content")!;
  const main = app.querySelector<HTMLElement>(".main")!;
  const shellEl = app.querySelector<HTMLElement>(".shell")!;
  // On a narrow screen a pick in the drawer shows its content: the drawer gets out of the way.
  // Entries that only unfold more of the sidebar (a folder) say so and keep it.
  sideContent.addEventListener(
    "click",
    (e) => {
      const pick = (e.target as Element | null)?.closest?.(".side-item, .session-open, [data-testid=new-chat]");
      if (drawerOpen && pick && !pick.hasAttribute("data-keeps-drawer")) setDrawer(false);
    },
    true,
  );

  // Sidebar width: stored, 200..620; a double-click on the handle forgets it.
  const applyWidth = () => {
    const w = Number(getItem(K.sideW));
    side.style.width = w >= 200 && w <= 620 ? w + "px" : "";
  };
  applyWidth();
  const resizer = app.querySelector<HTMLElement>(".resizer")!;
  resizer.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    resizer.setPointerCapture(e.pointerId);
    const startX = e.clientX;
    const startW = side.getBoundingClientRect().width;
    const move = (m: PointerEvent) => {
      const w = Math.max(200, Math.min(620, Math.round(startW + m.clientX - startX)));
      side.style.width = w + "px";
      setItem(K.sideW, String(w));
    };
    const up = () => {
      resizer.removeEventListener("pointermove", move);
      resizer.removeEventListener("pointerup", up);
    };
    resizer.addEventListener("pointermove", move);
    resizer.addEventListener("pointerup", up);
  });
  resizer.addEventListener("dblclick", () => {
    removeItem(K.sideW);
    applyWidth();
  });

  // The drawer keeps focus inside while it is open.
  function setDrawer(open: boolean) {
    drawerOpen = open;
    shellEl.classList.toggle("drawer-open", open);
    if (open) side.querySelector<HTMLElement>("button, input, a, [tabindex]")?.focus();
  }
  side.addEventListener("keydown", (e) => {
    if (!drawerOpen) return;
    if (e.key === "Escape") return setDrawer(false);
    if (e.key !== "Tab") return;
    const items = [...side.querySelectorAll<HTMLElement>("button, input, select, textarea, a[href], [tabindex]")].filter(
      (el) => !el.hasAttribute("disabled") && el.offsetParent !== null,
    );
    if (!items.length) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  });

  function show(id: string, sub = ""): View {
    if (id === current && !sub && active) return active;
    if (active && !KEPT.has(current)) active.dispose?.();
    for (const v of kept.values()) {
      v.el.hidden = true;
      v.side.hidden = true;
    }
    if (active && !KEPT.has(current)) {
      active.el.remove();
      active.side.remove();
    }
    current = id;
    let v = kept.get(id);
    if (!v) {
      v = createView(id, sub);
      main.appendChild(v.el);
      sideContent.appendChild(v.side);
      if (KEPT.has(id)) kept.set(id, v);
    }
    v.el.hidden = false;
    v.side.hidden = false;
    active = v;
    for (const b of app.querySelectorAll<HTMLElement>(".vbtn")) b.classList.toggle("on", b.dataset.view === id);
    const named = viewFromHashQuiet(location.hash);
    if (named !== id) history.replaceState(history.state, "", "#" + id);
    setDrawer(false);
    // A view whose module is still coming hears that it is shown once it is filled, if it still is.
    const nth = ++shows;
    const shown = v;
    whenFilled(shown, () => {
      if (nth !== shows) return;
      emit("tovrani:view-activated", { view: id });
      if (id === "chat") emit("tovrani:chat-shown");
      shown.shown?.();
    });
    return v;
  }

  window.addEventListener("hashchange", () => {
    const { view, sub } = viewFromHash(location.hash);
    show(view, sub);
  });
  const first = viewFromHash(location.hash);
  const opened = show(first.view, first.sub);
  // The other views' modules, and the model dialogs', come while the browser is idle, once the
  // application is usable: the chat connected, or the view opened first filled.
  const fetchRest = () => {
    fetchViews();
    modelDialogs().catch(() => undefined);
  };
  if (first.view === "chat") {
    const off = on("tovrani:chat-connected", () => {
      off();
      whenIdle(fetchRest);
    });
  } else whenFilled(opened, () => whenIdle(fetchRest));
  // The status bar, the bell and the dialogs come once the page has first painted, and the Markdown
  // chunk when the browser is idle after that (a transcript that needs it sooner asks for it): the
  // first view, the chat's socket it takes over and the first paint are not kept waiting for their
  // renders, sockets, requests and code. The dialogs read what is pending when their sockets open,
  // so nothing asked meanwhile is missed.
  afterFirstPaint(() => {
    mountStatus(app.querySelector<HTMLElement>(".statusbar")!);
    mountBell(app.querySelector<HTMLElement>(".bell-host")!, (agent: string) => {
      whenFilled(show("agents"), () => emit("tovrani:open-agent", { agent, section: "chat", session: "", fromHash: false }));
    }, () => show("channels"));
    mountDialogs();
    whenIdle(() => void loadMarkdown());
  });
}

function whenIdle(fn: () => void): void {
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(() => fn(), { timeout: 5000 });
  else window.setTimeout(fn, 1000);
}

function viewFromHashQuiet(hash: string): string {
  let v = hash.replace(/^#/, "").split("/")[0] || "";
  if (v === "vaulets") v = "agents";
  if (v === "zezizi") v = "viruri";
  return v;
}
