// Views, Zez Izi: the code graph's index state, a graph of its files coloured by group, search,
// and a symbol's details with its callers, callees, impact and source preview.
import { html, render, nothing, svg } from "lit-html";
import { errText, getJSON, postJSON } from "./api";
import type { Answer } from "./routes";
import type { View } from "./view";
import { box, field } from "./viewparts";

const POLL_MS = 1500;
const GROUPS = ["go", "typescript", "javascript", "python", "kotlin", "java", "cluster", "symbol", "other"];
const COLOURS: Record<string, string> = {
  go: "#00add8", typescript: "#3178c6", javascript: "#e0b000", python: "#3572a5", kotlin: "#a97bff",
  java: "#b07219", cluster: "#888", symbol: "#2a9d8f", other: "#999",
};

// The group a node is coloured by; any group not in the legend counts as other.
export function groupOf(g: unknown): string {
  const s = String(g || "").toLowerCase();
  return GROUPS.includes(s) ? s : "other";
}

export function zezIziView(): View {
  const v = box("view-zezizi");
  let gone = false;
  let status: Answer<"/api/zez-izi/status"> | null = null;
  let files: Answer<"/api/zez-izi/files">["files"] = [];
  let results: NonNullable<Answer<"/api/zez-izi/search">["results"]> = [];
  let node: Answer<"/api/zez-izi/node"> | null = null;
  let neighbours: { title: string; items: (string | { name?: string; file?: string; line?: number })[] } | null = null;
  let preview = "";
  let msg = "";
  let zoom = 1;
  let poll = 0;

  const draw = () => {
    if (gone) return;
    render(html`<h4>Zez Izi</h4><p class="muted">${status?.root || ""}</p>`, v.side);
    render(html`<h2>Zez Izi</h2>
      <div class="card" data-testid="zez-status"><h4>Index</h4>
        <p>${status ? html`${status.index_status || "?"} · ${status.files ?? 0} files · ${status.symbols ?? 0} symbols · ${status.call_edges ?? 0} calls` : "loading…"}</p>
        <button data-testid="zez-build" @click=${build}>Build index</button> <span class="muted" data-testid="zez-msg">${msg}</span></div>
      <div class="card"><h4>Graph</h4>
        <button @click=${() => ((zoom = 1), draw())}>Fit</button> <button @click=${load}>Refresh</button>
        <div class="legend">${GROUPS.map((g) => html`<span class="badge" data-testid="zez-legend" data-group=${g}><svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><circle cx="5" cy="5" r="5" fill=${COLOURS[g]}></circle></svg> ${g}</span> `)}</div>
        ${graph()}</div>
      <div class="card"><h4>Search graph</h4>
        <input data-testid="zez-query" placeholder="symbol name" @keydown=${(e: KeyboardEvent) => e.key === "Enter" && search()} />
        <button @click=${search}>Search</button>
        <ul>${results.map((r) => html`<li><button class="link" data-testid="zez-result" @click=${() => pick(String(r.name))}>${r.name}</button>
          <span class="muted">${r.kind} · ${r.file}:${r.line}</span></li>`)}</ul></div>
      ${node ? details(node) : nothing}`, v.el);
  };

  const graph = () => {
    const n = files.length;
    const cols = Math.max(1, Math.ceil(Math.sqrt(n)));
    const size = 40 * cols * zoom;
    return html`<svg data-testid="zez-graph" viewBox="0 0 ${40 * cols} ${40 * Math.max(1, Math.ceil(n / cols))}" width=${size} role="img">
      ${files.map((f, i) => svg`<circle data-group=${groupOf(f.lang)} cx=${20 + 40 * (i % cols)} cy=${20 + 40 * Math.floor(i / cols)}
        r=${Math.min(16, 5 + Math.sqrt(Number(f.symbols) || 0))} fill=${COLOURS[groupOf(f.lang)]}><title>${f.path}</title></circle>`)}
    </svg>`;
  };

  const details = (node: Answer<"/api/zez-izi/node">) => html`<div class="card" data-testid="zez-node"><h4>${node.symbol}</h4>
    ${(node.matches || []).map((m) => html`<p>${m.kind} · ${m.file}:${m.line}</p><pre>${m.signature || ""}</pre>
      <button @click=${() => showPreview(String(m.file))}>Preview</button>`)}
    ${node.error ? html`<p class="err">${node.error}</p>` : nothing}
    <button @click=${() => near("callers")}>Callers</button> <button @click=${() => near("callees")}>Callees</button>
    <button @click=${impact}>Impact</button>
    ${neighbours ? html`<h4>${neighbours.title}</h4><ul data-testid="zez-neighbours">${neighbours.items.map((x) => html`<li>${typeof x === "string" ? x : `${x.name ?? ""} ${x.file ? "· " + x.file + ":" + (x.line ?? "") : ""}`}</li>`)}</ul>` : nothing}
    ${preview ? html`<pre class="preview" data-testid="zez-preview">${preview}</pre>` : nothing}</div>`;

  const guard = async (fn: () => Promise<void>) => {
    try {
      await fn();
    } catch (e) {
      msg = errText(e);
    }
    draw();
  };
  const load = () =>
    guard(async () => {
      const [s, f] = await Promise.all([
        getJSON<Answer<"/api/zez-izi/status">>("/api/zez-izi/status"),
        getJSON<Answer<"/api/zez-izi/files">>("/api/zez-izi/files?limit=500"),
      ]);
      status = s;
      files = Array.isArray(f?.files) ? f.files : [];
    });
  // The index builds in the background: its state is read again until it has left "building".
  const build = () =>
    guard(async () => {
      msg = "Building index. This can take a moment...";
      draw();
      await postJSON("/api/zez-izi/index", {});
      await load();
      while (!gone && status?.index_status === "building") {
        await new Promise((r) => (poll = window.setTimeout(r, POLL_MS)));
        if (gone) return;
        await load();
      }
      msg = "";
    });
  const search = () =>
    guard(async () => {
      const got = await getJSON<Answer<"/api/zez-izi/search">>(`/api/zez-izi/search?q=${encodeURIComponent(field(v.el, "zez-query").trim())}&limit=50`);
      results = Array.isArray(got?.results) ? got.results : [];
      msg = got?.error ? String(got.error) : "";
    });
  const pick = (symbol: string) =>
    guard(async () => {
      node = await getJSON<Answer<"/api/zez-izi/node">>(`/api/zez-izi/node?symbol=${encodeURIComponent(symbol)}&code=0`);
      neighbours = null;
      preview = "";
    });
  const near = (dir: "callers" | "callees") =>
    guard(async () => {
      const got = await getJSON<Answer<"/api/zez-izi/neighbors">>(`/api/zez-izi/neighbors?symbol=${encodeURIComponent(String(node?.symbol ?? ""))}&dir=${dir}`);
      neighbours = { title: dir === "callers" ? "Callers" : "Callees", items: Array.isArray(got?.[dir]) ? got[dir] : [] };
    });
  const impact = () =>
    guard(async () => {
      const got = await getJSON<Answer<"/api/zez-izi/impact">>(`/api/zez-izi/impact?symbol=${encodeURIComponent(String(node?.symbol ?? ""))}`);
      const items = (got?.levels ?? []).flatMap((l) => (l.symbols || []).map((s) => `level ${l.level}: ${typeof s === "string" ? s : s.name}`));
      neighbours = { title: `Impact (${got?.impacted ?? 0})`, items };
    });
  const showPreview = (file: string) =>
    guard(async () => {
      const roots = await getJSON<Answer<"/api/viruri/roots">>("/api/viruri/roots");
      const root = String(roots?.roots?.[0]?.id || "");
      const f = await getJSON<Answer<"/api/viruri/file">>(`/api/viruri/file?root=${encodeURIComponent(root)}&path=${encodeURIComponent(file)}`);
      preview = String(f?.content ?? "").slice(0, 20000);
    });

  void load();
  v.dispose = () => {
    gone = true;
    window.clearTimeout(poll);
  };
  return v;
}
