// Brelm, the tools view: native tool services and their switches, the user's MCP servers, skills;
// the parts live in brelm/, over one state object.
import { html, render, nothing } from "lit-html";
import { emit, engine, enginePost, errText } from "./api";
import { mcpServers } from "./brelm/mcp";
import { nativeTools } from "./brelm/native";
import { skillsPart } from "./brelm/skills";
import type { BrelmCtx, BrelmState } from "./brelm/state";
import type { Answer, Changed } from "./routes";
import type { View } from "./view";
import { box, sideList } from "./viewparts";
import { addSheet } from "./sheet";
import rules from "./brelm.css?inline";

addSheet(rules);

const CATEGORIES = ["Native Tools", "MCP Servers", "Skills"];
const CATEGORY_IDS: Record<string, string> = { "Native Tools": "native", "MCP Servers": "mcp", Skills: "skills" };
// The states of a service between being asked to start and running, failing or waiting.
const STARTING = new Set(["starting", "spawning", "connecting"]);

// The note after an action: the engine's refusal when it answered ok false (an import names each
// server it could not add), else its warning, else what was done.
export function outcome(r: Changed<"/engine/api/tools/toggle"> & Changed<"/engine/api/mcp/servers/import"> | null, done: string): string {
  const refused = (r?.results ?? []).filter((x) => x.ok === false).map((x) => `${x.name}: ${x.error || "not added"}`);
  if (r?.ok === false) return refused.join("; ") || String(r.error || "Refused.");
  const warned = [r?.warning, ...(r?.results ?? []).map((x) => (x.warning ? `${x.name}: ${x.warning}` : ""))].filter(Boolean);
  const added = typeof r?.added === "number" ? `Added ${r.added}.` : done;
  return [added, ...refused, ...warned].filter(Boolean).join(" ");
}

// Fills the view's box, made before this module loaded.
export function brelmView(v: View = box("view-brelm")): View {
  const st: BrelmState = {
    category: "Native Tools", gone: false, services: [], tools: [], servers: [], skills: [], err: "", note: "",
    oauthSession: "", oauthServer: "", form: null, importing: false,
  };
  const busy = new Set<string>();

  const draw = () => {
    if (st.gone) return;
    render(sideList("Categories", CATEGORIES, pick, st.category), v.side);
    render(html`<h2>${st.category}</h2>
      ${st.err ? html`<p class="err" data-testid="brelm-error">${st.err} — showing the last known state</p>` : nothing}
      ${st.note ? html`<p class="muted" data-testid="brelm-note">${st.note}</p>` : nothing}
      ${st.category === "Native Tools" ? native() : st.category === "MCP Servers" ? mcp() : skillList()}`, v.el);
  };
  // A service the engine is still bringing up is read again until it settles, so its card shows
  // what the engine ends up with (running, crashed, waiting for sign-in) without a reload; one
  // that keeps starting over is left to the next visit after two minutes of reads.
  let settleTimer = 0;
  let settleReads = 0;
  const SETTLE_EVERY = 1000;
  const SETTLE_READS = 120;
  const settling = (): boolean =>
    (st.category === "MCP Servers" ? st.servers : st.services).some((s) => STARTING.has(String(s.status || "")));
  // Reads the category's routes; a failure keeps what was shown before. Only the latest read
  // counts: an earlier one answered late would hide the outcome of the one after it.
  let reads = 0;
  const load = async () => {
    const want = st.category;
    const mine = ++reads;
    const latest = () => mine === reads;
    try {
      if (want === "Native Tools") {
        const [s, t] = await Promise.all([engine<Answer<"/engine/api/services">>("/api/services"), engine<Answer<"/engine/api/tools"> | null>("/api/tools")]);
        if (!latest()) return;
        st.services = Array.isArray(s) ? s : [];
        st.tools = Array.isArray(t) ? t : [];
      } else if (want === "MCP Servers") {
        const got = await engine<Answer<"/engine/api/mcp/servers">>("/api/mcp/servers");
        if (!latest()) return;
        st.servers = Array.isArray(got?.servers) ? got.servers : [];
      } else {
        const got = await engine<Answer<"/engine/api/skills">>("/api/skills");
        if (!latest()) return;
        st.skills = Array.isArray(got?.skills) ? got.skills : [];
      }
      st.err = "";
    } catch (e) {
      if (!latest()) return;
      st.err = errText(e);
    }
    if (want !== st.category) return;
    draw();
    window.clearTimeout(settleTimer);
    settleReads = settling() ? settleReads + 1 : 0;
    if (settleReads && settleReads <= SETTLE_READS && !st.gone) settleTimer = window.setTimeout(() => void load(), SETTLE_EVERY);
  };
  const pick = (c: string) => {
    st.category = c;
    st.err = st.note = "";
    settleReads = 0;
    emit("tovrani:brelm-category", { category: CATEGORY_IDS[c] });
    draw();
    void load();
  };
  // Posts one action, then reads the category again; the reply's refusal or warning shows as the
  // note, and "done" only when the engine did what was asked.
  const act = async (key: string, path: string, body: unknown, done = "") => {
    busy.add(key);
    draw();
    try {
      st.note = outcome(await enginePost<Changed<"/engine/api/tools/toggle"> & Changed<"/engine/api/mcp/servers/import">>(path, body), done);
    } catch (e) {
      st.note = errText(e);
    }
    busy.delete(key);
    settleReads = 0;
    await load();
  };

  const c: BrelmCtx = { v, st, busy, draw: () => draw(), load: () => load(), act: (...a) => act(...a) };
  const native = () => nativeTools(c);
  const mcp = mcpServers(c);
  const skillList = skillsPart(c);

  pick(st.category);
  v.reload = () => void load();
  v.dispose = () => {
    st.gone = true;
    window.clearTimeout(settleTimer);
  };
  return v;
}
