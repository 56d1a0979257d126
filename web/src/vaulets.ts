// Vaulets: the overview of the agents, a page per agent with "Run now", its jobs and its settings
// folds, and "+ New vaulet".
import { html, render, nothing } from "lit-html";
import { engine, enginePost, errText, getItem, getJSON, setItem } from "./api";
import type { View } from "./view";
import { box, field } from "./viewparts";

export type ScheduleKind = "" | "daily" | "hours" | "minutes" | "keep";
export interface Schedule {
  kind: ScheduleKind;
  n: number;
  time: string;
  raw: string;
}

// Reads a stored schedule; a value this page does not know is kept as it is.
export function parseSchedule(raw: string): Schedule {
  const s = raw.trim();
  let m: RegExpMatchArray | null;
  if (!s) return { kind: "", n: 0, time: "", raw };
  if ((m = s.match(/^daily@(\d\d:\d\d)$/))) return { kind: "daily", n: 0, time: m[1], raw };
  if ((m = s.match(/^every (\d+)h@(\d\d:\d\d)$/))) return { kind: "hours", n: Number(m[1]), time: m[2], raw };
  if ((m = s.match(/^(\d+)m$/))) return { kind: "minutes", n: Number(m[1]), time: "", raw };
  return { kind: "keep", n: 0, time: "", raw };
}

export function encodeSchedule(s: Schedule): string {
  const time = (t: string, d: string) => (/^\d\d:\d\d$/.test(t) ? t : d);
  const n = (d: number) => (Number.isInteger(s.n) && s.n >= 1 ? s.n : d);
  switch (s.kind) {
    case "daily":
      return "daily@" + time(s.time, "09:00");
    case "hours":
      return `every ${n(6)}h@${time(s.time, "00:00")}`;
    case "minutes":
      return `${n(30)}m`;
    case "keep":
      return s.raw;
    default:
      return "";
  }
}

const KINDS: [ScheduleKind, string][] = [["", "On demand"], ["daily", "Daily at…"], ["hours", "Every N hours"], ["minutes", "Every N minutes"]];

function agentList(got: any): any[] {
  if (Array.isArray(got)) return got;
  if (Array.isArray(got?.agents)) return got.agents;
  return [];
}

export function vauletsView(): View {
  const v = box("view-agents");
  let gone = false;
  let agents: any[] = [];
  let boards: any[] = [];
  let health: Record<string, string> = {};
  let err = "";
  let page: string | null = null;
  let section = "Jobs";
  let status = "Idle";
  let jobs: any[] = [];
  let msg = "";
  let creating = false;
  const sched: Schedule = { kind: "", n: 0, time: "", raw: "" };

  const agent = () => agents.find((a) => a.name === page);
  const foldKey = (name: string) => `tovrani.vaulets.fold.${name}`;
  const fold = (name: string, body: unknown) => html`<details class="card" data-testid="fold-${name}" ?open=${getItem(foldKey(name)) !== "closed"}
    @toggle=${(e: Event) => setItem(foldKey(name), (e.target as HTMLDetailsElement).open ? "open" : "closed")}><summary>${name}</summary>${body}</details>`;

  const draw = () => {
    if (gone) return;
    render(html`<h4>Vaulets</h4>
      <button class="side-item ${page ? "" : "on"}" @click=${() => ((page = null), draw())}>Overview</button>
      ${agents.map((a) => html`<button class="side-item ${a.name === page ? "on" : ""}" @click=${() => openAgent(a.name)}>${a.name}</button>`)}
      ${page ? html`<h4>${page}</h4>${["Jobs", "Settings"].map((s) => html`<button class="side-item ${s === section ? "on" : ""}" @click=${() => ((section = s), draw())}>${s}</button>`)}` : nothing}`, v.side);
    render(page ? agentPage() : overview(), v.el);
  };

  const overview = () => html`<h2>Vaulets</h2>
    ${err ? html`<p class="err">Engine offline — ${err}</p>` : nothing}
    <button data-testid="vaulet-new" @click=${() => ((creating = true), Object.assign(sched, { kind: "", n: 0, time: "", raw: "" }), draw())}>+ New vaulet</button>
    ${creating ? newForm() : nothing}
    ${agents.length
      ? html`<table data-testid="vaulet-table"><tr><th>Vaulet</th><th>Model</th><th>Schedule</th><th>Last run</th><th>Swarm</th></tr>
          ${agents.map((a) => {
            const n = boards.filter((b) => (b.agents || b.members || []).includes?.(a.name)).length;
            return html`<tr data-testid="vaulet-row"><td><button class="link" @click=${() => openAgent(a.name)}>${a.name}</button>
              ${a.enabled === false ? html`<span class="badge">disabled</span>` : nothing}${a.swarm ? html`<span class="badge">swarm</span>` : nothing}</td>
              <td>${a.model || "engine default"}</td><td>${a.schedule || "on demand"}</td><td>${health[a.name] ?? "Health unavailable"}</td>
              <td>${a.swarm ? "on" : "off"} · ${n}</td></tr>`;
          })}</table>`
      : err ? nothing : html`<p class="muted">No vaulets yet</p>`}`;

  const scheduleFields = () => html`<select data-testid="schedule-kind" @change=${(e: Event) => ((sched.kind = (e.target as HTMLSelectElement).value as ScheduleKind), draw())}>
      ${KINDS.map(([k, label]) => html`<option value=${k} ?selected=${sched.kind === k}>${label}</option>`)}
      ${sched.kind === "keep" ? html`<option value="keep" selected>${sched.raw}</option>` : nothing}</select>
    ${sched.kind === "hours" || sched.kind === "minutes"
      ? html`<input data-testid="schedule-n" type="number" min="1" .value=${String(sched.n || (sched.kind === "hours" ? 6 : 30))} @input=${(e: Event) => (sched.n = Number((e.target as HTMLInputElement).value))} />`
      : nothing}
    ${sched.kind === "daily" || sched.kind === "hours"
      ? html`<input data-testid="schedule-time" type="time" .value=${sched.time || (sched.kind === "daily" ? "09:00" : "00:00")} @input=${(e: Event) => (sched.time = (e.target as HTMLInputElement).value)} />`
      : nothing}`;

  const newForm = () => html`<div class="card" data-testid="vaulet-form"><h4>New vaulet</h4>
    <input data-testid="vaulet-name" placeholder="name" /> <input data-testid="vaulet-persona" placeholder="persona (who it is)" />
    <input data-testid="vaulet-task" placeholder="standing task (needed for a schedule)" />
    ${scheduleFields()} <button data-testid="vaulet-create" @click=${create}>Create</button> <span class="muted">${msg}</span></div>`;

  const agentPage = () => {
    const a = agent() || { name: page };
    const thinkKey = `tovrani.vaulets.think.${a.name}`;
    return html`<h2>${a.name} <span class="badge" data-testid="vaulet-status">${status}</span></h2>
      <p>Model: ${a.model || "engine default"}
        <label><input type="checkbox" data-testid="vaulet-thinking" .checked=${getItem(thinkKey) !== "off"}
          @change=${(e: Event) => setItem(thinkKey, (e.target as HTMLInputElement).checked ? "on" : "off")} /> Thinking</label>
        <button data-testid="vaulet-run" @click=${runNow}>Run now</button></p>
      ${msg ? html`<p class="muted" data-testid="vaulet-msg">${msg}</p>` : nothing}
      ${section === "Jobs"
        ? html`<div class="card"><h4>Jobs</h4>${jobs.length
            ? html`<ul>${jobs.map((j) => html`<li data-testid="vaulet-job">${j.describe || j.schedule || ""} · ${j.last_status || "not run yet"}
                ${j.error ? html`<span class="err">${j.error}</span>` : nothing}</li>`)}</ul>`
            : html`<p class="muted">No jobs yet.</p>`}</div>`
        : html`${fold("Model & permissions", html`<p>Enabled: ${a.enabled === false ? "no" : "yes"}</p>`)}
            ${fold("Schedule", html`${scheduleFields()} <button data-testid="schedule-save" @click=${saveSchedule}>Save schedule</button>`)}
            ${fold("Instructions", html`<textarea data-testid="vaulet-instructions" rows="4" .value=${String(a.task || "")}></textarea>
              <button @click=${saveTask}>Save</button>`)}`}`;
  };

  const load = async () => {
    try {
      agents = agentList(await engine("/api/agents"));
      err = "";
      const names = agents.map((a) => a.name).join(",");
      const [b, h]: any[] = await Promise.all([
        getJSON("/api/vaulets/boards").catch(() => ({ boards: [] })),
        names ? engine(`/api/agents/health?names=${encodeURIComponent(names)}`).catch(() => null) : null,
      ]);
      boards = Array.isArray(b?.boards) ? b.boards : [];
      health = {};
      for (const x of Array.isArray(h?.health) ? h.health : []) health[x.name] = String(x.state || "");
    } catch (e) {
      err = errText(e);
    }
    draw();
  };
  const openAgent = async (name: string) => {
    page = name;
    section = "Jobs";
    status = "Idle";
    msg = "";
    Object.assign(sched, parseSchedule(String(agent()?.schedule || "")));
    draw();
    try {
      const got: any = await engine("/api/schedules");
      const all = Array.isArray(got?.schedules) ? got.schedules : [];
      if (page === name) jobs = all.filter((j: any) => j.agent === name);
    } catch {
      jobs = [];
    }
    draw();
  };
  // Without a standing task nothing is sent: the Settings section opens instead.
  const runNow = async () => {
    const a = agent();
    const task = String(a?.task || "").trim();
    if (!task) {
      status = "No standing task — set one in Settings → Instructions";
      section = "Settings";
      return draw();
    }
    status = "Running (Run now)";
    draw();
    try {
      await enginePost("/api/schedules/run", { agent: a.name, task });
    } catch (e) {
      status = "Failed";
      msg = errText(e);
    }
    draw();
  };
  const saveSettings = async (body: Record<string, unknown>) => {
    try {
      await enginePost("/api/agents/settings", { name: page, ...body });
      msg = "Saved.";
      await load();
    } catch (e) {
      msg = errText(e);
      draw();
    }
  };
  const saveSchedule = () => saveSettings({ schedule: encodeSchedule(sched) });
  const saveTask = () => saveSettings({ task: field(v.el, "vaulet-instructions") });
  const create = async () => {
    const name = field(v.el, "vaulet-name").trim();
    if (!name) {
      msg = "Give the vaulet a name first.";
      return draw();
    }
    try {
      const r: any = await enginePost("/api/agents/create", {
        name, persona: field(v.el, "vaulet-persona").trim(), model: "", swarm: false,
        task: field(v.el, "vaulet-task").trim(),
        schedule: encodeSchedule(sched),
        schedule_tz: Intl.DateTimeFormat().resolvedOptions().timeZone || "",
      });
      msg = r?.warning ? String(r.warning) : "";
      creating = false;
      await load();
    } catch (e) {
      msg = errText(e);
      draw();
    }
  };

  void load();
  v.dispose = () => {
    gone = true;
  };
  return v;
}
