// Vaulets: the overview of the agents, a page per agent (status, answering model, Thinking and
// "Run now") with its Chat, Jobs and Settings sections, and "+ New vaulet". The view keeps one
// socket of its own; the sections are in vaulet_chat, vaulet_jobs and vaulet_settings.
import { html, render, nothing } from "lit-html";
import { engine, enginePost, errText, getItem, getJSON, on, setItem } from "../api";
import type { EventData } from "../events";
import { EngineSocket, RULES } from "../socket";
import { mountVauletChat } from "./chat";
import { mountVauletJobs } from "./jobs";
import { newVauletForm } from "./new";
import { loadModels } from "../models";
import { mountVauletSettings } from "./settings";
import type { View } from "../view";
import { box } from "../viewparts";
import { healthWords, scheduleWords } from "./logic";

type Section = "Chat" | "Jobs" | "Settings";
const SECTIONS: Section[] = ["Chat", "Jobs", "Settings"];
const SCHEDULE_TOPICS = new Set(["agent.scheduled_run", "agent.scheduled_done", "agent.schedule_error"]);
const thinkKey = (name: string) => "tovrani.agent.think." + name;

function agentList(got: any): any[] {
  if (Array.isArray(got)) return got;
  if (Array.isArray(got?.agents)) return got.agents;
  return [];
}

export function vauletsView(): View {
  const v = box("view-agents");
  v.el.classList.add("vaulets-view");
  render(html`<div class="vaulet-top"></div>
    <section class="vaulet-sec" data-testid="vaulet-chat" hidden></section>
    <section class="vaulet-sec" data-testid="vaulet-jobs" hidden></section>
    <section class="vaulet-sec" data-testid="vaulet-settings" hidden></section>`, v.el);
  const topEl = v.el.querySelector<HTMLElement>(".vaulet-top")!;
  const secEl = (s: Section) => v.el.querySelector<HTMLElement>(`[data-testid=vaulet-${s.toLowerCase()}]`)!;

  let gone = false;
  let agents: any[] = [];
  let boards: any[] = [];
  let health: Record<string, string> = {};
  let err = "";
  let page: string | null = null;
  let section: Section = "Chat";
  let status = "Idle";
  let warnings: string[] = [];
  let msg = "";
  let creating = false;
  let override = "";
  let running: string[] = [];
  let newModels: string[] = [];
  let newTools: string[] = [];

  const agent = () => agents.find((a) => a.name === page);
  const setStatus = (s: string) => {
    status = s;
    draw();
  };

  const chat = mountVauletChat(secEl("Chat"), {
    name: () => page || "",
    modelOverride: () => override,
    think: () => getItem(thinkKey(page || "")) !== "0",
    setStatus,
  });
  const jobs = mountVauletJobs(secEl("Jobs"));
  const settings = mountVauletSettings(secEl("Settings"), {
    agent,
    reload: () => load(),
    deleted: () => {
      page = null;
      msg = "Vaulet deleted.";
      void load();
    },
  });

  const sectionButtons = (cls: string) => SECTIONS.map((s) => html`<button class="${cls} ${s === section ? "on" : ""}" data-testid="vaulet-section"
    data-section=${s} @click=${() => showSection(s)}>${s}</button>`);

  const draw = () => {
    if (gone) return;
    render(html`<h4>Vaulets</h4>
      <button class="side-item ${page ? "" : "on"}" @click=${() => ((page = null), draw())}>Overview</button>
      ${agents.map((a) => html`<button class="side-item ${a.name === page ? "on" : ""}" @click=${() => void openAgent(a.name)}>${a.name}</button>`)}
      ${page ? html`<h4>${page}</h4>${sectionButtons("side-item")}` : nothing}`, v.side);
    render(page ? header() : overview(), topEl);
    for (const s of SECTIONS) secEl(s).hidden = !page || s !== section;
  };

  const overview = () => html`<h2>Vaulets</h2>
    ${err ? html`<p class="err" data-testid="vaulets-error"><b>Engine offline</b> · ${err}</p>` : nothing}
    ${msg ? html`<p class="muted">${msg}</p>` : nothing}
    <button data-testid="vaulet-new" @click=${() => void openNew()}>+ New vaulet</button>
    ${creating ? creator.form(newModels, newTools) : nothing}
    ${agents.length
      ? html`<div class="table-wrap"><table data-testid="vaulet-table"><tr><th>Vaulet</th><th>Model</th><th>Schedule</th><th>Last run</th><th>Swarm</th></tr>
          ${agents.map((a) => {
            const n = boards.filter((b) => b.namespace === a.name).length;
            return html`<tr data-testid="vaulet-row"><td><button class="link" @click=${() => void openAgent(a.name)}>${a.name}</button>
              ${a.enabled === false ? html`<span class="badge">disabled</span>` : nothing}${a.swarm ? html`<span class="badge">swarm</span>` : nothing}</td>
              <td>${a.model || "engine default"}</td><td>${scheduleWords(String(a.schedule || ""))}</td><td>${health[a.name] !== undefined ? healthWords(health[a.name]) : "Health unavailable"}</td>
              <td>${a.swarm ? "on" : "off"} · ${n}</td></tr>`;
          })}</table></div>`
      : err ? nothing : html`<p class="muted">No vaulets yet</p>`}`;

  const header = () => {
    const a = agent() || { name: page };
    const own = a.model || "engine default";
    return html`<div class="vaulet-head"><h2>${a.name} <span class="badge" data-testid="vaulet-status">${status}</span></h2>
      <div class="row">
        <label>Answering model <select data-testid="vaulet-model" @change=${(e: Event) => (override = (e.target as HTMLSelectElement).value)}>
          <option value="" ?selected=${!override}>${own} (its own)</option>
          ${running.filter((m) => m !== a.model).map((m) => html`<option value=${m} ?selected=${m === override}>${m} (running)</option>`)}</select></label>
        <label class="check"><input type="checkbox" data-testid="vaulet-thinking" .checked=${getItem(thinkKey(a.name)) !== "0"}
          @change=${(e: Event) => setItem(thinkKey(a.name), (e.target as HTMLInputElement).checked ? "1" : "0")} /> Thinking</label>
        <button data-testid="vaulet-run" @click=${runNow}>Run now</button></div>
      ${warnings.length ? html`<div class="warn-strip" data-testid="vaulet-warning">${warnings.map((w) => html`<div>${w}</div>`)}</div>` : nothing}
      ${msg ? html`<p class="muted" data-testid="vaulet-msg">${msg}</p>` : nothing}
      <div class="vaulet-tabs" data-testid="vaulet-tabs">${sectionButtons("tab")}</div></div>`;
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
    if (page && !agent()) page = null;
    draw();
  };

  // The models already in memory can answer instead of the agent's own.
  const loadRunning = async () => {
    try {
      const r = await engine("/api/models/state");
      const list = r?.states || {};
      const entries: [string, any][] = Array.isArray(list) ? list.map((s: any) => [String(s.model || s.name || ""), s]) : Object.entries(list);
      running = entries.filter(([, s]) => ["ready", "busy", "loading"].includes(String(s?.status ?? s?.state ?? s))).map(([m]) => m).filter(Boolean);
    } catch {
      running = [];
    }
    draw();
  };

  const showSection = (s: Section) => {
    section = s;
    if (s === "Settings") settings.draw();
    draw();
  };

  const openAgent = async (name: string, want: Section = "Chat", session = "") => {
    if (!agents.some((a) => a.name === name)) await load();
    if (!agents.some((a) => a.name === name)) return;
    page = name;
    section = want;
    history.replaceState(history.state, "", "#agents/" + encodeURIComponent(name));
    status = health[name] === "running" ? "Running scheduled task" : "Idle";
    msg = "";
    override = "";
    warnings = [];
    settings.open();
    draw();
    void loadRunning();
    void settings.loadChoices();
    await Promise.all([chat.open(name, session), jobs.open(name)]);
  };

  // Without a standing task nothing is sent: the Settings section opens instead.
  const runNow = async () => {
    const a = agent();
    const task = String(a?.task || "").trim();
    if (!task) {
      status = "No standing task — set one in Settings → Instructions";
      return showSection("Settings");
    }
    setStatus("Running (Run now)");
    try {
      await enginePost("/api/schedules/run", { agent: a.name, task });
    } catch (e) {
      status = "Failed";
      msg = errText(e);
    }
    draw();
  };

  const openNew = async () => {
    creating = true;
    msg = "";
    creator.reset();
    draw();
    const [m, t] = await Promise.allSettled([loadModels(), engine<any[]>("/api/tools")]);
    newModels = m.status === "fulfilled" ? m.value.names : [];
    newTools = t.status === "fulfilled" && Array.isArray(t.value) ? t.value.map((x) => String(x?.name || "")).filter(Boolean) : [];
    draw();
  };
  const creator = newVauletForm(() => draw(), async (warning) => {
    creating = false;
    msg = warning ? "created — " + warning : "";
    await load();
  });

  // The shown agent's runs move its status; its warnings stand in the strip; everything else
  // reaches the live run card and the chat's transcript filter.
  const onEvent = (topic: string, d: EventData) => {
    const mine = !!page && String(d?.agent || "") === page;
    if (SCHEDULE_TOPICS.has(topic)) {
      jobs.onSchedule(topic, d);
      if (!mine) return;
      if (topic === "agent.scheduled_run") status = d.origin === "interactive" ? "Running (Run now)" : "Running scheduled task";
      else if (topic === "agent.scheduled_done") {
        status = d.status === "error" ? "Failed" : "Done";
        msg = "Run finished — result under Jobs and in the bell";
      } else {
        status = "Failed";
        msg = String(d.error || "");
      }
      return draw();
    }
    if (topic === "agent.config_warning") {
      if (mine && d.warning && !warnings.includes(String(d.warning))) warnings = [...warnings, String(d.warning)];
      return draw();
    }
    jobs.onEvent(topic, d);
    chat.onEvent(topic, d);
  };
  // The socket's state shows on the view for whoever needs to know events can arrive.
  const socket = new EngineSocket(RULES.vaulet, {
    event: (ev) => onEvent(ev.topic, ev.data),
    open: () => (v.el.dataset.socket = "open"),
    closed: () => (v.el.dataset.socket = "closed"),
  });

  const offs = [
    on("tovrani:open-agent", (d: any) => {
      const want = SECTIONS.find((s) => s.toLowerCase() === String(d?.section || "chat")) || "Chat";
      void openAgent(String(d?.agent || ""), want, String(d?.session || ""));
    }),
    on("tovrani:view-activated", (d: any) => {
      if (d?.view !== "agents") return;
      void load();
      if (page) void jobs.reload();
    }),
  ];

  // An address naming an agent ("#agents/<agent>/chat/<session>") was read before this view
  // existed: it opens that agent now.
  const named = /^#(?:agents|vaulets)\/([^/]+)(?:\/chat\/([^/]*))?/.exec(location.hash);
  draw();
  if (named) void openAgent(decodeURIComponent(named[1]), "Chat", decodeURIComponent(named[2] || ""));
  v.dispose = () => {
    gone = true;
    socket.close();
    chat.dispose();
    jobs.dispose();
    offs.forEach((off) => off());
  };
  return v;
}
