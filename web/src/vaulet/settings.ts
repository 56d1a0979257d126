// A vaulet's settings: folds whose open state is stored, each saved on its own through the
// engine's agent settings route.
import { html, render, nothing, type TemplateResult } from "lit-html";
import { live } from "lit-html/directives/live.js";
import { engine, enginePost, errText, getItem, setItem } from "../api";
import { confirmDialog } from "../confirm";
import { loadModels } from "../models";
import type { Agent } from "./state";
import { encodeSchedule, filterToolGroups, parseSchedule, parseScopes, type Schedule, type ScheduleKind, type ToolGroup } from "./logic";
import type { Answer, Changed } from "../routes";

export interface SettingsPage {
  agent(): Agent | undefined;
  // Reads the agents again after a change; resolves once the page has the new values.
  reload(): Promise<void>;
  deleted(): void;
}

export interface VauletSettings {
  open(): void;
  draw(): void;
  loadChoices(): Promise<void>;
}

const KINDS: [ScheduleKind, string][] = [["", "On demand"], ["daily", "Daily at…"], ["hours", "Every N hours"], ["minutes", "Every N minutes"]];
const PERMISSIONS: [string, string][] = [
  ["", "Inherit from model"],
  ["ask", "Ask before risky actions"],
  ["sandbox", "Read-only"],
  ["auto", "Auto-approve in workspace"],
  ["full", "Full access (unrestricted)"],
];
const FOLDS: [string, string][] = [
  ["model", "Model & permissions"], ["schedule", "Schedule"], ["swarm", "Swarm"], ["paths", "Allowed paths"],
  ["tools", "Tools"], ["skills", "Skills"], ["instructions", "Instructions"], ["danger", "Danger"],
];

interface Draft {
  model: string;
  enabled: boolean;
  approval: string;
  memory: boolean;
  sched: Schedule;
  swarm: boolean;
  scopes: string;
  tools: Set<string>;
  skills: Set<string>;
  persona: string;
  task: string;
}

function draftOf(a: Agent | null | undefined): Draft {
  const list = (v: unknown) => new Set<string>(Array.isArray(v) ? v.map(String) : []);
  return {
    model: String(a?.model || ""),
    enabled: a?.enabled !== false,
    approval: String(a?.approval_mode || ""),
    memory: a?.memory === true,
    sched: parseSchedule(String(a?.schedule || "")),
    swarm: !!a?.swarm,
    scopes: (a?.trusted_scopes ?? []).join("\n"),
    tools: list(a?.tools),
    skills: list(a?.skills),
    persona: String(a?.system || ""),
    task: String(a?.task || ""),
  };
}

const foldKey = (id: string) => "tovrani.vaulet.fold." + id;
const val = (e: Event) => (e.target as HTMLInputElement).value;
const checked = (e: Event) => (e.target as HTMLInputElement).checked;

export function mountVauletSettings(host: HTMLElement, page: SettingsPage): VauletSettings {
  let d = draftOf(null);
  let models: string[] = [];
  let groups: ToolGroup[] = [];
  let skills: { name: string; description: string }[] = [];
  let search = "";
  const msgs = new Map<string, string>();

  const say = (fold: string, text: string) => {
    msgs.set(fold, text);
    draw();
  };
  // One fold's save: the body goes with the agent's name; the page then reads the agent again.
  const save = async (fold: string, body: Record<string, unknown>) => {
    const name = page.agent()?.name;
    say(fold, "saving…");
    try {
      await enginePost("/api/agents/settings", { name, ...body });
      await page.reload();
      if (page.agent()?.name !== name) return;
      const fresh = draftOf(page.agent());
      // The saved fold takes the stored values; the others keep what is being edited.
      d = { ...d, ...pick(fold, fresh) };
      say(fold, "Saved.");
    } catch (e) {
      say(fold, errText(e));
    }
  };

  const fold = (id: string, body: TemplateResult) => {
    const title = FOLDS.find((f) => f[0] === id)![1];
    const stored = getItem(foldKey(id));
    const open = stored === null ? id !== "danger" : stored === "1";
    const m = msgs.get(id);
    return html`<details class="card fold" data-testid="fold-${id}" ?open=${open}
      @toggle=${(e: Event) => setItem(foldKey(id), (e.target as HTMLDetailsElement).open ? "1" : "0")}>
      <summary>${title}</summary>${body}${m ? html`<p class="muted" data-testid="fold-msg-${id}">${m}</p>` : nothing}</details>`;
  };

  const scheduleFields = () => html`<select data-testid="schedule-kind" .value=${live(d.sched.kind)} @change=${(e: Event) => ((d.sched.kind = val(e) as ScheduleKind), draw())}>
      ${KINDS.map(([k, label]) => html`<option value=${k} ?selected=${d.sched.kind === k}>${label}</option>`)}
      ${d.sched.kind === "keep" ? html`<option value="keep" selected>${d.sched.raw}</option>` : nothing}</select>
    ${d.sched.kind === "hours" || d.sched.kind === "minutes"
      ? html`<input data-testid="schedule-n" type="number" min="1" .value=${live(String(d.sched.n || (d.sched.kind === "hours" ? 6 : 30)))}
          @input=${(e: Event) => (d.sched.n = Number(val(e)))} />`
      : nothing}
    ${d.sched.kind === "daily" || d.sched.kind === "hours"
      ? html`<input data-testid="schedule-time" type="time" .value=${live(d.sched.time || (d.sched.kind === "daily" ? "09:00" : "00:00"))}
          @input=${(e: Event) => (d.sched.time = val(e))} />`
      : nothing}`;

  const toolList = () => {
    const shown = filterToolGroups(groups, search);
    return html`<input type="search" data-testid="set-tool-search" placeholder="Search tools or a server" .value=${live(search)}
        @input=${(e: Event) => ((search = val(e)), draw())} />
      <p class="muted">${d.tools.size ? `${d.tools.size} chosen` : "None chosen: the vaulet gets the engine's default tools."}</p>
      ${shown.map((g) => html`<div class="tool-grp" data-testid="set-tool-group" data-group=${g.name}><b>${g.name}</b>
        ${g.tools.map((t) => html`<label class="check"><input type="checkbox" data-testid="set-tool" data-tool=${t} .checked=${live(d.tools.has(t))}
          @change=${(e: Event) => (checked(e) ? d.tools.add(t) : d.tools.delete(t))} /> ${t}</label>`)}</div>`)}
      ${groups.length && !shown.length ? html`<p class="muted">No tool matches.</p>` : nothing}`;
  };

  const draw = () => {
    const a = page.agent();
    if (!a) return;
    render(html`
      ${fold("model", html`<label>Model <select data-testid="set-model" .value=${live(d.model)} @change=${(e: Event) => (d.model = val(e))}>
          <option value="" ?selected=${!d.model}>(engine default)</option>
          ${[...new Set([...models, ...(d.model ? [d.model] : [])])].map((m) => html`<option value=${m} ?selected=${m === d.model}>${m}</option>`)}</select></label>
        <label class="check"><input type="checkbox" data-testid="set-enabled" .checked=${live(d.enabled)} @change=${(e: Event) => (d.enabled = checked(e))} /> Enabled</label>
        <label>Permissions <select data-testid="set-approval" .value=${live(d.approval)} @change=${(e: Event) => (d.approval = val(e))}>
          ${PERMISSIONS.map(([v, label]) => html`<option value=${v} ?selected=${v === d.approval}>${label}</option>`)}</select></label>
        <label class="check"><input type="checkbox" data-testid="set-memory" .checked=${live(d.memory)} @change=${(e: Event) => (d.memory = checked(e))} /> Remember previous runs</label>
        ${a.memory == null ? html`<span class="muted">(unset: the engine's setting applies)</span>` : nothing}
        <div class="row"><button class="primary" data-testid="set-save-model"
          @click=${() => save("model", modelBody())}>Save settings</button>
        <button data-testid="set-reset-memory" @click=${() => void resetMemory()}>Reset run memory</button></div>`)}
      ${fold("schedule", html`${scheduleFields()} <button data-testid="schedule-save" @click=${() => save("schedule", { schedule: encodeSchedule(d.sched) })}>Save schedule</button>`)}
      ${fold("swarm", html`<label class="check"><input type="checkbox" data-testid="set-swarm" .checked=${live(d.swarm)} @change=${(e: Event) => (d.swarm = checked(e))} />
          Can bring in workers</label> <button data-testid="set-save-swarm" @click=${() => save("swarm", { swarm: d.swarm })}>Save</button>`)}
      ${fold("paths", html`<p class="muted">One trusted scope per line, such as <code>path:/home/me/notes rw</code>, <code>path:/srv/data ro</code> or <code>mcp:server</code>.</p>
          <textarea data-testid="set-scopes" rows="4" .value=${live(d.scopes)} @input=${(e: Event) => (d.scopes = val(e))}></textarea>
          <button data-testid="set-save-scopes" @click=${() => save("paths", { trusted_scopes: parseScopes(d.scopes) })}>Save</button>`)}
      ${fold("tools", html`${toolList()}<button data-testid="set-save-tools" @click=${() => save("tools", { tools: [...d.tools] })}>Save</button>`)}
      ${fold("skills", html`${skills.length ? skills.map((s) => html`<label class="check" title=${s.description}><input type="checkbox" data-testid="set-skill" data-skill=${s.name}
          .checked=${live(d.skills.has(s.name))} @change=${(e: Event) => (checked(e) ? d.skills.add(s.name) : d.skills.delete(s.name))} /> ${s.name}</label>`) : html`<p class="muted">No skills installed.</p>`}
          <button data-testid="set-save-skills" @click=${() => save("skills", { skills: [...d.skills] })}>Save</button>`)}
      ${fold("instructions", html`<label>Persona<textarea data-testid="set-persona" rows="5" .value=${live(d.persona)} @input=${(e: Event) => (d.persona = val(e))}></textarea></label>
          <label>Standing task<textarea data-testid="vaulet-instructions" rows="3" .value=${live(d.task)} @input=${(e: Event) => (d.task = val(e))}></textarea></label>
          <div class="row"><button class="primary" data-testid="set-save-instructions" @click=${() => save("instructions", { system: d.persona, task: d.task })}>Save</button>
          <button data-testid="set-revert-instructions" @click=${() => ((d = { ...d, ...pick("instructions", draftOf(page.agent())) }), say("instructions", ""))}>Revert</button></div>`)}
      ${fold("danger", html`<button class="danger" data-testid="vaulet-delete" @click=${() => void remove()}>Delete vaulet</button>`)}`, host);
  };

  // An unset memory switch stays unset until it is turned on.
  const modelBody = () => {
    const body: Record<string, unknown> = { model: d.model, enabled: d.enabled, approval_mode: d.approval };
    if (page.agent()?.memory != null || d.memory) body.memory = d.memory;
    return body;
  };

  const resetMemory = async () => {
    try {
      const r = await enginePost<Changed<"/engine/api/agents/memory/reset">>("/api/agents/memory/reset", { agent: page.agent()?.name });
      say("model", `Run memory reset (${r?.forgotten_messages ?? 0} messages forgotten).`);
    } catch (e) {
      say("model", errText(e));
    }
  };

  const remove = async () => {
    const name = page.agent()?.name;
    if (!(await confirmDialog(`Delete vaulet ${name}?`, "Its folder moves to agents_deleted in the data folder; its chats stay.", "Delete vaulet"))) return;
    try {
      await enginePost("/api/agents/delete", { name });
      page.deleted();
    } catch (e) {
      say("danger", errText(e));
    }
  };

  const loadChoices = async () => {
    const [m, t, s] = await Promise.allSettled([loadModels(), engine<Answer<"/engine/api/tools">>("/api/tools"), engine<Answer<"/engine/api/skills"> | Answer<"/engine/api/skills">["skills"]>("/api/skills")]);
    if (m.status === "fulfilled") models = m.value.names;
    if (t.status === "fulfilled" && Array.isArray(t.value)) {
      const by = new Map<string, string[]>();
      for (const x of t.value) {
        const g = String(x?.service || "other");
        by.set(g, [...(by.get(g) || []), String(x?.name || "")]);
      }
      groups = [...by].map(([name, tools]) => ({ name, tools }));
    }
    if (s.status === "fulfilled") {
      const list = Array.isArray(s.value) ? s.value : (s.value?.skills ?? []);
      skills = list.map((x) => ({ name: String(x?.name || ""), description: String(x?.description || "") }));
    }
    draw();
  };

  return {
    open() {
      d = draftOf(page.agent());
      msgs.clear();
      search = "";
      draw();
    },
    draw,
    loadChoices,
  };
}

// The draft fields one fold owns.
function pick(fold: string, f: Draft): Partial<Draft> {
  switch (fold) {
    case "model":
      return { model: f.model, enabled: f.enabled, approval: f.approval, memory: f.memory };
    case "schedule":
      return { sched: f.sched };
    case "swarm":
      return { swarm: f.swarm };
    case "paths":
      return { scopes: f.scopes };
    case "tools":
      return { tools: f.tools };
    case "skills":
      return { skills: f.skills };
    case "instructions":
      return { persona: f.persona, task: f.task };
  }
  return {};
}
