// Views other than Chat. Each reads its routes and shows what came back, or the failure line.
import { html, render, nothing } from "lit-html";
import { emit, errText, getJSON } from "./api";
import { createChatView } from "./chat";
import type { View } from "./view";
import { brelmView } from "./brelm";
import { channelsView } from "./channels";
import { settingsView } from "./settings";
import { vauletsView } from "./vaulets";
import { viruriView } from "./viruri";
import { zezIziView } from "./zezizi";
import { box, sideList } from "./viewparts";


// A view that reads a list of routes and shows each answer, or its failure line.
function probeView(
  testid: string,
  title: string,
  sections: string[],
  routes: (section: string) => { label: string; load: () => Promise<unknown> }[],
  opts: { every?: number; sectionEvent?: (s: string) => void } = {},
): View {
  const v = box(testid);
  let section = sections[0];
  let timer = 0;
  let gone = false;
  const results = new Map<string, string>();
  const draw = () => {
    render(sideList(title, sections, (s) => {
      section = s;
      opts.sectionEvent?.(s);
      void load();
    }, section), v.side);
    render(
      html`<h2>${section}</h2>
        ${routes(section).map(
          (r) => html`<div class="card">
            <h4>${r.label}</h4>
            <pre class="probe" data-testid="view-result">${results.get(r.label) ?? "loading…"}</pre>
          </div>`,
        )}`,
      v.el,
    );
  };
  const load = async () => {
    draw();
    await Promise.all(
      routes(section).map(async (r) => {
        try {
          const got = await r.load();
          results.set(r.label, JSON.stringify(got, null, 2).slice(0, 4000));
        } catch (e) {
          results.set(r.label, errText(e));
        }
      }),
    );
    if (!gone) draw();
    if (opts.every && !gone) timer = window.setTimeout(load, opts.every);
  };
  void load();
  v.reload = () => {
    window.clearTimeout(timer);
    void load();
  };
  v.dispose = () => {
    gone = true;
    window.clearTimeout(timer);
  };
  return v;
}

// Vezi: session turns or model usage, reloaded when the streams say something changed.
function traces(): View {
  let mode: "turns" | "usage" = "turns";
  let wait = 0;
  const v = probeView("view-traces", "Vezi", ["Session turns", "Model usage"], (s) =>
    s === "Session turns"
      ? [{ label: "All sessions", load: () => getJSON("/api/zez-izi/traces?n=20") }]
      : [{ label: "Usage", load: () => getJSON("/api/usage/summary") }],
    { sectionEvent: (s) => {
      mode = s === "Session turns" ? "turns" : "usage";
      emit("tovrani:vezi-view", { view: mode });
    } },
  );
  const reloadSoon = (ms: number) => {
    window.clearTimeout(wait);
    wait = window.setTimeout(() => v.reload?.(), ms);
  };
  const engineEvents = new EventSource("/engine/events", { withCredentials: true });
  engineEvents.onmessage = (m) => {
    try {
      const ev = JSON.parse(String(m.data));
      if (String(ev?.topic || "").startsWith("chat.")) reloadSoon(mode === "turns" ? 500 : 5000);
    } catch {
      /* not an event */
    }
  };
  const product = new EventSource("/events", { withCredentials: true });
  product.addEventListener("usage", () => {
    if (mode === "usage") reloadSoon(500);
  });
  const base = v.dispose;
  v.dispose = () => {
    base?.();
    window.clearTimeout(wait);
    engineEvents.close();
    product.close();
  };
  return v;
}

function brainLogs(): View {
  const v = box("view-logs");
  const filters = ["all", "errors", "brain", "local", "tools"];
  let filter = "all";
  let rows: any[] = [];
  let err = "";
  let timer = 0;
  let gone = false;
  const has = (s: string, words: string[]) => words.some((w) => s.includes(w));
  const keep = (r: any) => {
    const src = String(r.source || "tovrani").toLowerCase();
    const lvl = String(r.level || "").toLowerCase();
    switch (filter) {
      case "errors":
        return lvl === "error" || lvl === "warn";
      case "brain":
        return has(src, ["brain", "memory", "compaction"]);
      case "local":
        return has(src, ["runtime", "storage", "ollama", "model"]);
      case "tools":
        return has(src, ["tool", "brelm", "mcp"]);
      default:
        return true;
    }
  };
  const draw = () => {
    render(sideList("Filters", filters, (f) => ((filter = f), draw()), filter), v.side);
    const shown = rows.filter(keep);
    render(
      html`<h2>Brain Logs</h2>
        ${err
          ? html`<p class="err">Brain Logs unavailable: ${err}</p>`
          : shown.length
            ? shown.map((r) => {
                const payload = r.payload === undefined ? "{}" : typeof r.payload === "string" ? r.payload : JSON.stringify(r.payload);
                return html`<details class="log-row lvl-${String(r.level || "info")} src-${String(r.source || "tovrani").replace(/[^a-z0-9-]/gi, "")}"
                  data-testid="log-row" data-level=${String(r.level || "")}>
                  <summary>${r.time || r.ts || ""} · ${r.level || ""} · ${r.source || "tovrani"} · ${r.message || ""}</summary>
                  ${payload !== "{}" ? html`<pre data-testid="log-payload">${r.message || ""}\n${payload}</pre>` : nothing}
                </details>`;
              })
            : html`<p class="muted">No brain-log rows for this filter yet.</p>`}`,
      v.el,
    );
  };
  const load = async () => {
    try {
      const got: any = await getJSON("/api/brain-log?n=200");
      rows = Array.isArray(got?.logs) ? got.logs : [];
      err = "";
    } catch (e) {
      err = errText(e);
    }
    if (gone) return;
    draw();
    timer = window.setTimeout(load, 2000);
  };
  draw();
  void load();
  v.dispose = () => {
    gone = true;
    window.clearTimeout(timer);
  };
  return v;
}

// Views: Viruri and Zez Izi under one sidebar switch; the one left is disposed.
function explorer(first: string): View {
  const v = box("view-viruri");
  const head = document.createElement("div");
  v.side.appendChild(head);
  let inner: View | null = null;
  const pick = (s: string) => {
    inner?.dispose?.();
    inner?.el.remove();
    inner?.side.remove();
    inner = s === "Viruri" ? viruriView() : zezIziView();
    render(sideList("Explorer", ["Viruri", "Zez Izi"], pick, s), head);
    v.el.replaceChildren(inner.el);
    v.side.appendChild(inner.side);
  };
  pick(first);
  v.dispose = () => inner?.dispose?.();
  return v;
}

export function createView(id: string, sub: string): View {
  switch (id) {
    case "chat":
      return createChatView();
    case "viruri":
      return explorer(sub === "zezizi" ? "Zez Izi" : "Viruri");
    case "brelm":
      return brelmView();
    case "agents":
      return vauletsView();
    case "channels":
      return channelsView();
    case "traces":
      return traces();
    case "logs":
      return brainLogs();
    default:
      return settingsView();
  }
}
