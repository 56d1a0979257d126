// Views other than Chat, each built from its own module; Brain Logs lives here.
import { html, render, nothing } from "lit-html";
import { errText, getJSON } from "./api";
import type { Answer } from "./routes";
import { createChatView } from "./chat";
import type { View } from "./view";
import { brelmView } from "./brelm";
import { channelsView } from "./channels";
import { vauletsView } from "./vaulet/view";
import { veziView } from "./vezi";
import { viruriView } from "./viruri";
import { zezIziView } from "./zezizi";
import { box, sideList } from "./viewparts";


type LogRow = Answer<"/api/brain-log">["logs"][number];

function brainLogs(): View {
  const v = box("view-logs");
  const filters = ["all", "errors", "brain", "local", "tools"];
  let filter = "all";
  let rows: LogRow[] = [];
  let err = "";
  let timer = 0;
  let gone = false;
  const has = (s: string, words: string[]) => words.some((w) => s.includes(w));
  const keep = (r: LogRow) => {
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
      const got = await getJSON<Answer<"/api/brain-log">>("/api/brain-log?n=200");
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

// A view whose module loads when the view is first opened (Settings, the largest that few visits
// often): its box is in place at once and the module fills it; one left before then is not built.
function later(testid: string, load: () => Promise<(v: View) => View>): View {
  const v = box(testid);
  let gone = false;
  v.dispose = () => {
    gone = true;
  };
  load().then(
    (fill) => {
      if (!gone) fill(v);
    },
    (e: unknown) => render(html`<p class="err">This view could not be loaded: ${errText(e)}</p>`, v.el),
  );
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
      return veziView();
    case "logs":
      return brainLogs();
    default:
      return later("view-settings", async () => (await import("./settings")).settingsView);
  }
}
