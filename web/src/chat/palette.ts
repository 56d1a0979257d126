// The slash palette: "/new", "/compact", "/stop" and the skills (a command-line agent's own,
// cached per harness), matched on name or hint; arrows move, Enter runs, Tab takes the first.
import { html, render } from "lit-html";
import { emit, engine, enginePost, errText } from "../api";
import type { ChatCtx, PalettePart } from "./state";
import type { Answer, Changed } from "../routes";

interface Entry {
  name: string;
  hint: string;
  kind: string;
}

const COMMANDS: Entry[] = [
  { name: "new", hint: "Start a new chat", kind: "cmd" },
  { name: "compact", hint: "Summarize this chat's older messages now", kind: "cmd" },
  { name: "stop", hint: "Stop the running turn", kind: "cmd" },
];

export function mountPalette(ctx: ChatCtx): PalettePart {
  const { st, el } = ctx;
  let entries: Entry[] = [];
  let idx = 0;
  const cache = new Map<string, Entry[]>();

  const harness = () => {
    const m = /^(claude|codex|gemini)-cli/.exec(st.picked);
    return m ? m[1] : "";
  };
  const skillsFor = async (h: string): Promise<Entry[]> => {
    if (cache.has(h)) return cache.get(h)!;
    try {
      // The list may come bare as well as under "skills".
      const r = await engine<Answer<"/engine/api/skills"> | Answer<"/engine/api/skills">["skills"]>("/api/skills" + (h ? "?harness=" + h : ""));
      const list = (Array.isArray(r) ? r : r.skills || []).map((s) => ({
        name: String(s.name || ""),
        hint: String(s.description || ""),
        kind: "skill",
      }));
      cache.set(h, list);
      return list;
    } catch {
      return [];
    }
  };

  const draw = () => {
    el.palette.hidden = !entries.length;
    render(
      html`${entries.map(
        (p, i) => html`<div class="pal-item ${i === idx ? "on" : ""}" data-testid="palette-item" @mousedown=${(e: Event) => {
          e.preventDefault();
          void run(p);
        }}><b>/${p.name}</b> <span class="muted">${p.hint}</span></div>`,
      )}`,
      el.palette,
    );
  };

  const update = async () => {
    const v = el.ta.value;
    if (!v.startsWith("/") || v.includes("\n") || v.includes(" ")) {
      entries = [];
      return draw();
    }
    const q = v.slice(1).toLowerCase();
    const skills = await skillsFor(harness());
    if (el.ta.value !== v) return;
    entries = [...COMMANDS, ...skills].filter((e) => e.name.toLowerCase().includes(q) || e.hint.toLowerCase().includes(q));
    idx = 0;
    draw();
  };

  const run = async (p: Entry) => {
    entries = [];
    draw();
    el.ta.value = "";
    if (p.kind === "skill") return ctx.composer.setSkill(p.name);
    if (p.name === "new") return ctx.hooks ? ctx.hooks.newChat() : emit("tovrani:chat-new-request");
    if (p.name === "stop") return ctx.composer.stop();
    if (p.name === "compact") {
      try {
        const r = await enginePost<Changed<"/engine/api/compaction/run">>("/api/compaction/run", { session_id: st.session });
        if (r && r.ok === false) ctx.log.errorRow(r.error || "compaction failed");
      } catch (e) {
        ctx.log.errorRow(errText(e));
      }
    }
  };

  const key = (e: KeyboardEvent): boolean => {
    if (!entries.length) return false;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      idx = (idx + (e.key === "ArrowDown" ? 1 : entries.length - 1)) % entries.length;
      draw();
      return true;
    }
    if (e.key === "Enter" || e.key === "Tab") {
      e.preventDefault();
      void run(entries[e.key === "Tab" ? 0 : idx]);
      return true;
    }
    if (e.key === "Escape") {
      entries = [];
      draw();
      return true;
    }
    return false;
  };

  return { update, key };
}
