// Brain Logs: the newest rows of the brain log, read again every two seconds, under a filter.
import { html, render, nothing } from "lit-html";
import { errText, getJSON } from "./api";
import type { Answer } from "./routes";
import type { View } from "./view";
import { box, sideList } from "./viewparts";
import { addSheet } from "./sheet";
import rules from "./logs.css?inline";

addSheet(rules);

type LogRow = Answer<"/api/brain-log">["logs"][number];

// Fills the view's box, made before this module loaded.
export function brainLogsView(v: View = box("view-logs")): View {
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
