// Vaulets: the overview of the agents, a page per agent (status, answering model, Thinking and
// "Run now") with its Chat, Jobs and Settings sections, and "+ New vaulet". The view keeps one
// socket of its own; the sections are in vaulet/chat, vaulet/jobs and vaulet/settings, the page's
// own parts in vaulet/page, over one state object.
import { html, render } from "lit-html";
import { engine, enginePost, errText, getItem, getJSON, on } from "../api";
import type { EventData } from "../events";
import { EngineSocket, RULES } from "../socket";
import { mountVauletChat } from "./chat";
import { mountVauletJobs } from "./jobs";
import { newVauletForm } from "./new";
import { loadModels } from "../models";
import { mountVauletSettings } from "./settings";
import type { View } from "../view";
import { box } from "../viewparts";
import { pageParts } from "./page";
import { SECTIONS, thinkKey, type Section, type VauletsState } from "./state";
import type { Answer, ModelState } from "../routes";
import { addSheet } from "../sheet";
import rules from "./vaulet.css?inline";

addSheet(rules);

const SCHEDULE_TOPICS = new Set(["agent.scheduled_run", "agent.scheduled_done", "agent.schedule_error"]);

// Fills the view's box, made before this module loaded.
export function vauletsView(v: View = box("view-agents")): View {
  v.el.classList.add("vaulets-view");
  render(html`<div class="vaulet-top"></div>
    <section class="vaulet-sec" data-testid="vaulet-chat" hidden></section>
    <section class="vaulet-sec" data-testid="vaulet-jobs" hidden></section>
    <section class="vaulet-sec" data-testid="vaulet-settings" hidden></section>`, v.el);
  const topEl = v.el.querySelector<HTMLElement>(".vaulet-top")!;
  const secEl = (s: Section) => v.el.querySelector<HTMLElement>(`[data-testid=vaulet-${s.toLowerCase()}]`)!;

  const st: VauletsState = {
    gone: false, agents: [], boards: [], health: {}, err: "", page: null, section: "Chat", status: "Idle", warnings: [], msg: "",
    creating: false, override: "", running: [], newModels: [], newTools: [],
  };

  const agent = () => st.agents.find((a) => a.name === st.page);
  const setStatus = (s: string) => {
    st.status = s;
    draw();
  };

  const chat = mountVauletChat(secEl("Chat"), {
    name: () => st.page || "",
    modelOverride: () => st.override,
    think: () => getItem(thinkKey(st.page || "")) !== "0",
    setStatus,
  });
  const jobs = mountVauletJobs(secEl("Jobs"));
  const settings = mountVauletSettings(secEl("Settings"), {
    agent,
    reload: () => load(),
    deleted: () => {
      st.page = null;
      st.msg = "Vaulet deleted.";
      void load();
    },
  });

  // The creator and the actions below are met only once the view is drawn.
  const parts = pageParts({
    st, agent, draw: () => draw(), openAgent: (n) => openAgent(n), openNew: () => openNew(), runNow: () => runNow(),
    showSection: (sec) => showSection(sec), get creator() { return creator; },
  });
  const draw = () => {
    if (st.gone) return;
    render(parts.side(), v.side);
    render(st.page ? parts.header() : parts.overview(), topEl);
    for (const s of SECTIONS) secEl(s).hidden = !st.page || s !== st.section;
  };

  const load = async () => {
    try {
      st.agents = (await engine<Answer<"/engine/api/agents">>("/api/agents"))?.agents ?? [];
      st.err = "";
      const names = st.agents.map((a) => a.name).join(",");
      const [b, h] = await Promise.all([
        getJSON<Answer<"/api/vaulets/boards">>("/api/vaulets/boards").catch(() => ({ boards: [] })),
        names ? engine<Answer<"/engine/api/agents/health">>(`/api/agents/health?names=${encodeURIComponent(names)}`).catch(() => null) : null,
      ]);
      st.boards = Array.isArray(b?.boards) ? b.boards : [];
      st.health = {};
      for (const x of Array.isArray(h?.health) ? h.health : []) st.health[x.name] = String(x.state || "");
    } catch (e) {
      st.err = errText(e);
    }
    if (st.page && !agent()) st.page = null;
    draw();
  };

  // The models already in memory can answer instead of the agent's own.
  const loadRunning = async () => {
    try {
      const r = await engine<Answer<"/engine/api/models/state">>("/api/models/state");
      const list = r?.states || {};
      const entries: [string, ModelState][] = Array.isArray(list) ? list.map((s) => [String(s.model || s.name || ""), s]) : Object.entries(list);
      st.running = entries.filter(([, s]) => ["ready", "busy", "loading"].includes(String(s?.status ?? s?.state ?? s))).map(([m]) => m).filter(Boolean);
    } catch {
      st.running = [];
    }
    draw();
  };

  const showSection = (s: Section) => {
    st.section = s;
    if (s === "Settings") settings.draw();
    draw();
  };

  const openAgent = async (name: string, want: Section = "Chat", session = "") => {
    if (!st.agents.some((a) => a.name === name)) await load();
    if (!st.agents.some((a) => a.name === name)) return;
    st.page = name;
    st.section = want;
    history.replaceState(history.state, "", "#agents/" + encodeURIComponent(name));
    st.status = st.health[name] === "running" ? "Running scheduled task" : "Idle";
    st.msg = "";
    st.override = "";
    st.warnings = [];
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
    if (!a || !task) {
      st.status = "No standing task — set one in Settings → Instructions";
      return showSection("Settings");
    }
    setStatus("Running (Run now)");
    try {
      await enginePost("/api/schedules/run", { agent: a.name, task });
    } catch (e) {
      st.status = "Failed";
      st.msg = errText(e);
    }
    draw();
  };

  const openNew = async () => {
    st.creating = true;
    st.msg = "";
    creator.reset();
    draw();
    const [m, t] = await Promise.allSettled([loadModels(), engine<Answer<"/engine/api/tools">>("/api/tools")]);
    st.newModels = m.status === "fulfilled" ? m.value.names : [];
    st.newTools = t.status === "fulfilled" && Array.isArray(t.value) ? t.value.map((x) => String(x?.name || "")).filter(Boolean) : [];
    draw();
  };
  const creator = newVauletForm(() => draw(), async (warning) => {
    st.creating = false;
    st.msg = warning ? "created — " + warning : "";
    await load();
  });

  // The shown agent's runs move its status; its warnings stand in the strip; everything else
  // reaches the live run card and the chat's transcript filter.
  const onEvent = (topic: string, d: EventData) => {
    const mine = !!st.page && String(d?.agent || "") === st.page;
    if (SCHEDULE_TOPICS.has(topic)) {
      jobs.onSchedule(topic, d);
      if (!mine) return;
      if (topic === "agent.scheduled_run") st.status = d.origin === "interactive" ? "Running (Run now)" : "Running scheduled task";
      else if (topic === "agent.scheduled_done") {
        st.status = d.status === "error" ? "Failed" : "Done";
        st.msg = "Run finished — result under Jobs and in the bell";
      } else {
        st.status = "Failed";
        st.msg = String(d.error || "");
      }
      return draw();
    }
    if (topic === "agent.config_warning") {
      if (mine && d.warning && !st.warnings.includes(String(d.warning))) st.warnings = [...st.warnings, String(d.warning)];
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
    on<{ section?: string; agent?: string; session?: string }>("tovrani:open-agent", (d) => {
      const want = SECTIONS.find((s) => s.toLowerCase() === String(d?.section || "chat")) || "Chat";
      void openAgent(String(d?.agent || ""), want, String(d?.session || ""));
    }),
    on<{ view?: string }>("tovrani:view-activated", (d) => {
      if (d?.view !== "agents") return;
      void load();
      if (st.page) void jobs.reload();
    }),
  ];

  // An address naming an agent ("#agents/<agent>/chat/<session>") was read before this view
  // existed: it opens that agent now.
  const named = /^#(?:agents|vaulets)\/([^/]+)(?:\/chat\/([^/]*))?/.exec(location.hash);
  draw();
  if (named) void openAgent(decodeURIComponent(named[1]), "Chat", decodeURIComponent(named[2] || ""));
  v.dispose = () => {
    st.gone = true;
    socket.close();
    chat.dispose();
    jobs.dispose();
    offs.forEach((off) => off());
  };
  return v;
}
