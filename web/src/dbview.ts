// Viruri's SQLite browser: a .db file's tables and views with Data (100 rows a page), Schema and
// one read-only Query. The server opens the file read-only; every value is drawn as text.
import { html, nothing } from "lit-html";
import { errText, getJSON, postJSON } from "./api";
import { field } from "./viewparts";
import type { Answer, Changed } from "./routes";

const PAGE = 100;
const MODES = ["Data", "Schema", "Query"] as const;

export interface DbState {
  root: string;
  path: string;
  meta: Answer<"/api/viruri/database"> | null;
  object: string;
  mode: (typeof MODES)[number];
  result: Answer<"/api/viruri/database/rows"> | null;
  offset: number;
  sql: string;
  msg: string;
}

const q = (s: DbState) => `root=${encodeURIComponent(s.root)}&path=${encodeURIComponent(s.path)}`;
const objects = (s: DbState) => [...(s.meta?.tables || []), ...(s.meta?.views || [])];
const cell = (x: unknown) => (x === null ? "NULL" : typeof x === "object" ? JSON.stringify(x) : String(x));

export async function openDb(root: string, path: string): Promise<DbState> {
  const s: DbState = { root, path, meta: null, object: "", mode: "Data", result: null, offset: 0, sql: "", msg: "" };
  s.meta = await getJSON<Answer<"/api/viruri/database">>(`/api/viruri/database?${q(s)}`);
  s.object = String(objects(s)[0]?.name || "");
  if (s.object) await loadRows(s, 0);
  return s;
}

async function loadRows(s: DbState, offset: number): Promise<void> {
  try {
    s.result = await getJSON<Answer<"/api/viruri/database/rows">>(`/api/viruri/database/rows?${q(s)}&object=${encodeURIComponent(s.object)}&offset=${offset}&limit=${PAGE}`);
    s.offset = offset;
    s.msg = "";
  } catch (e) {
    s.msg = errText(e);
  }
}

async function runQuery(s: DbState, offset: number): Promise<void> {
  try {
    s.result = await postJSON<Changed<"/api/viruri/database/query?root=">>(`/api/viruri/database/query?${q(s)}`, { sql: s.sql, offset, limit: PAGE });
    s.offset = offset;
    s.msg = "";
  } catch (e) {
    s.result = null;
    s.msg = errText(e);
  }
}

const table = (r: DbState["result"]) => html`<table data-testid="db-rows"><tr>${(r?.columns || []).map((c: string) => html`<th>${c}</th>`)}</tr>
  ${(r?.rows || []).map((row: unknown[]) => html`<tr>${row.map((x) => html`<td>${cell(x)}</td>`)}</tr>`)}</table>`;

// The browser's body; `redraw` is called after every answer.
export function dbBody(s: DbState, host: HTMLElement, redraw: () => void) {
  const pick = async (name: string) => {
    s.object = name;
    if (s.mode === "Query") s.mode = "Data";
    await loadRows(s, 0);
    redraw();
  };
  const pager = (go: (offset: number) => Promise<void>) => html`<p class="muted">
    ${s.offset > 0 ? html`<button @click=${async () => (await go(Math.max(0, s.offset - PAGE)), redraw())}>Previous</button>` : nothing}
    rows ${s.offset + 1}–${s.offset + (s.result?.rows?.length || 0)}
    ${s.result?.has_more ? html`<button data-testid="db-next" @click=${async () => (await go(s.offset + PAGE), redraw())}>Next</button>` : nothing}</p>`;
  const obj = objects(s).find((o) => o.name === s.object);
  return html`<div class="toolbar">
      <select data-testid="db-object" @change=${(e: Event) => void pick((e.target as HTMLSelectElement).value)}>
        ${objects(s).map((o) => html`<option value=${o.name} ?selected=${o.name === s.object}>${o.name} (${o.type})</option>`)}</select>
      ${MODES.map((m) => html`<button class=${m === s.mode ? "on" : ""} data-testid="db-mode-${m}"
        @click=${async () => ((s.mode = m), m === "Data" ? await loadRows(s, 0) : (s.result = null), redraw())}>${m}</button>`)}
    </div>
    ${s.msg ? html`<p class="err" data-testid="db-msg">${s.msg}</p>` : nothing}
    ${s.mode === "Data" ? html`${table(s.result)}${pager((o) => loadRows(s, o))}` : nothing}
    ${s.mode === "Schema"
      ? html`<table data-testid="db-schema"><tr><th>Column</th><th>Type</th><th>Not null</th><th>Default</th><th>Key</th></tr>
          ${(obj?.columns || []).map((c) => html`<tr><td>${c.name}</td><td>${c.type}</td><td>${c.notnull ? "yes" : ""}</td>
            <td>${cell(c.default ?? "")}</td><td>${c.pk ? "PK" : ""}</td></tr>`)}</table>`
      : nothing}
    ${s.mode === "Query"
      ? html`<textarea data-testid="db-sql" rows="4" placeholder="SELECT …" .value=${s.sql}></textarea>
          <button data-testid="db-run" @click=${async () => ((s.sql = field(host, "db-sql")), await runQuery(s, 0), redraw())}>Run</button>
          ${s.result ? html`${table(s.result)}${pager((o) => runQuery(s, o))}` : nothing}`
      : nothing}`;
}
