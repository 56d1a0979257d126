// "+ New vaulet": name and purpose, a persona written or drafted from the purpose, the model, its
// tools, a schedule (a daily one carries the browser's time zone), a standing task and workers.
import { html, nothing, type TemplateResult } from "lit-html";
import { live } from "lit-html/directives/live.js";
import { enginePost, errText, webFetch } from "../api";
import { newSchedule, newVauletProblem, type NewScheduleKind } from "./logic";
import type { Changed } from "../routes";

const SCHEDULES: [NewScheduleKind, string][] = [
  ["", "On demand (chat, tool call, Run now)"],
  ["daily", "Every day at a set time"],
  ["1h", "Every hour"],
  ["6h", "Every 6 hours"],
  ["24h", "Every 24 hours"],
  ["custom", "Custom interval"],
];

export interface NewVaulet {
  form(models: string[], tools: string[]): TemplateResult;
  reset(): void;
}

// draw redraws the page; created hands back the reply's warning ("" without one).
export function newVauletForm(draw: () => void, created: (warning: string) => Promise<void>): NewVaulet {
  const blank = () => ({ name: "", purpose: "", persona: "", model: "", tools: new Set<string>(), kind: "" as NewScheduleKind,
    time: "10:00", custom: "90m", task: "", swarm: false, msg: "", busy: false });
  let f = blank();
  const val = (e: Event) => (e.target as HTMLInputElement).value;
  const say = (msg: string) => {
    f.msg = msg;
    draw();
  };

  const generate = async () => {
    if (!f.name.trim() || !f.purpose.trim()) return say("Name and purpose are required to generate a persona");
    f.busy = true;
    say("writing a persona…");
    // The route answers 502 when the model could not write: read its own reason, not "engine offline".
    try {
      const res = await webFetch("/engine/api/agents/draft", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ name: f.name.trim(), purpose: f.purpose.trim() }),
      });
      const text = (await res.text()).trim();
      let got: { persona?: string; error?: string; hint?: string } | null = null;
      try {
        got = JSON.parse(text);
      } catch {
        /* a plain-text reason */
      }
      if (res.ok) {
        f.persona = String(got?.persona || "");
        f.msg = "";
      } else f.msg = "Could not draft a persona — " + String(got?.error || got?.hint || text || "HTTP " + res.status);
    } catch (e) {
      f.msg = "Could not draft a persona — " + errText(e);
    }
    f.busy = false;
    draw();
  };

  const create = async () => {
    const schedule = newSchedule(f.kind, f.time, f.custom);
    const problem = newVauletProblem({ name: f.name, persona: f.persona, schedule, task: f.task });
    if (problem) return say(problem);
    const body: Record<string, unknown> = {
      name: f.name.trim(), persona: f.persona.trim(), model: f.model, tools: [...f.tools], schedule,
      schedule_tz: f.kind === "daily" ? Intl.DateTimeFormat().resolvedOptions().timeZone || "" : "", task: f.task.trim(), swarm: f.swarm,
    };
    try {
      const r = await enginePost<Changed<"/engine/api/agents/create">>("/api/agents/create", body);
      f = blank();
      await created(r?.warning ? String(r.warning) : "");
    } catch (e) {
      say(errText(e));
    }
  };

  return {
    reset: () => {
      f = blank();
    },
    form: (models, tools) => html`<div class="card fold" data-testid="vaulet-form"><h4>New vaulet</h4>
      <label>Name <input data-testid="vaulet-name" .value=${live(f.name)} @input=${(e: Event) => (f.name = val(e))} /></label>
      <label>Purpose <input data-testid="vaulet-purpose" placeholder="what it is for" .value=${live(f.purpose)} @input=${(e: Event) => (f.purpose = val(e))} /></label>
      <button data-testid="vaulet-generate" ?disabled=${f.busy} @click=${() => void generate()}>Generate persona</button>
      <label>Persona <textarea data-testid="vaulet-persona" rows="4" .value=${live(f.persona)} @input=${(e: Event) => (f.persona = val(e))}></textarea></label>
      <label>Model <select data-testid="vaulet-new-model" .value=${live(f.model)} @change=${(e: Event) => (f.model = val(e))}>
        <option value="">(engine default)</option>${models.map((m) => html`<option value=${m}>${m}</option>`)}</select></label>
      ${tools.length ? html`<details><summary>Tools (${f.tools.size} chosen)</summary>${tools.map((t) => html`<label class="check"><input type="checkbox"
          data-testid="vaulet-new-tool" data-tool=${t} .checked=${live(f.tools.has(t))}
          @change=${(e: Event) => ((e.target as HTMLInputElement).checked ? f.tools.add(t) : f.tools.delete(t), draw())} /> ${t}</label>`)}</details>` : nothing}
      <label>Schedule <select data-testid="vaulet-new-schedule" .value=${live(f.kind)} @change=${(e: Event) => ((f.kind = val(e) as NewScheduleKind), draw())}>
        ${SCHEDULES.map(([k, label]) => html`<option value=${k}>${label}</option>`)}</select></label>
      ${f.kind === "daily" ? html`<input type="time" data-testid="vaulet-new-time" .value=${live(f.time)} @input=${(e: Event) => (f.time = val(e))} />` : nothing}
      ${f.kind === "custom" ? html`<input data-testid="vaulet-new-custom" placeholder="90m — counted from the last run" .value=${live(f.custom)} @input=${(e: Event) => (f.custom = val(e))} />` : nothing}
      <label>Standing task <input data-testid="vaulet-task" placeholder="what each scheduled run does" .value=${live(f.task)} @input=${(e: Event) => (f.task = val(e))} /></label>
      <label class="check"><input type="checkbox" data-testid="vaulet-new-swarm" .checked=${live(f.swarm)} @change=${(e: Event) => (f.swarm = (e.target as HTMLInputElement).checked)} /> Can bring in workers</label>
      <div class="row"><button class="primary" data-testid="vaulet-create" @click=${() => void create()}>Create</button>
      <span class="muted" data-testid="vaulet-form-msg">${f.msg}</span></div></div>`,
  };
}
