// The vaulet page's own parts: the sidebar, the overview table of vaulets and the header of an
// open one, drawn from the view's state.
import { html, nothing } from "lit-html";
import { getItem, setItem } from "../api";
import { healthWords, scheduleWords } from "./logic";
import type { NewVaulet } from "./new";
import { SECTIONS, thinkKey, type Agent, type Section, type VauletsState } from "./state";

export interface PageCtx {
  st: VauletsState;
  creator: NewVaulet;
  agent(): Agent | undefined;
  draw(): void;
  openAgent(name: string): Promise<void>;
  openNew(): Promise<void>;
  runNow(): Promise<void>;
  showSection(s: Section): void;
}

export function pageParts(x: PageCtx) {
  const { st } = x;
  const sectionButtons = (cls: string) => SECTIONS.map((s) => html`<button class="${cls} ${s === st.section ? "on" : ""}" data-testid="vaulet-section"
    data-section=${s} @click=${() => x.showSection(s)}>${s}</button>`);
  const side = () => html`<h4>Vaulets</h4>
      <button class="side-item ${st.page ? "" : "on"}" @click=${() => ((st.page = null), x.draw())}>Overview</button>
      ${st.agents.map((a) => html`<button class="side-item ${a.name === st.page ? "on" : ""}" @click=${() => void x.openAgent(a.name)}>${a.name}</button>`)}
      ${st.page ? html`<h4>${st.page}</h4>${sectionButtons("side-item")}` : nothing}`;
  const overview = () => html`<h2>Vaulets</h2>
    ${st.err ? html`<p class="err" data-testid="vaulets-error"><b>Engine offline</b> · ${st.err}</p>` : nothing}
    ${st.msg ? html`<p class="muted">${st.msg}</p>` : nothing}
    <button data-testid="vaulet-new" @click=${() => void x.openNew()}>+ New vaulet</button>
    ${st.creating ? x.creator.form(st.newModels, st.newTools) : nothing}
    ${st.agents.length
      ? html`<div class="table-wrap"><table data-testid="vaulet-table"><tr><th>Vaulet</th><th>Model</th><th>Schedule</th><th>Last run</th><th>Swarm</th></tr>
          ${st.agents.map((a) => {
            const n = st.boards.filter((b) => b.namespace === a.name).length;
            return html`<tr data-testid="vaulet-row"><td><button class="link" @click=${() => void x.openAgent(a.name)}>${a.name}</button>
              ${a.enabled === false ? html`<span class="badge">disabled</span>` : nothing}${a.swarm ? html`<span class="badge">swarm</span>` : nothing}</td>
              <td>${a.model || "engine default"}</td><td>${scheduleWords(String(a.schedule || ""))}</td><td>${st.health[a.name] !== undefined ? healthWords(st.health[a.name]) : "Health unavailable"}</td>
              <td>${a.swarm ? "on" : "off"} · ${n}</td></tr>`;
          })}</table></div>`
      : st.err ? nothing : html`<p class="muted">No vaulets yet</p>`}`;
  const header = () => {
    const a: Agent = x.agent() || { name: st.page || "" };
    const own = a.model || "engine default";
    return html`<div class="vaulet-head"><h2>${a.name} <span class="badge" data-testid="vaulet-status">${st.status}</span></h2>
      <div class="row">
        <label>Answering model <select data-testid="vaulet-model" @change=${(e: Event) => (st.override = (e.target as HTMLSelectElement).value)}>
          <option value="" ?selected=${!st.override}>${own} (its own)</option>
          ${st.running.filter((m) => m !== a.model).map((m) => html`<option value=${m} ?selected=${m === st.override}>${m} (running)</option>`)}</select></label>
        <label class="check"><input type="checkbox" data-testid="vaulet-thinking" .checked=${getItem(thinkKey(a.name)) !== "0"}
          @change=${(e: Event) => setItem(thinkKey(a.name), (e.target as HTMLInputElement).checked ? "1" : "0")} /> Thinking</label>
        <button data-testid="vaulet-run" @click=${x.runNow}>Run now</button></div>
      ${st.warnings.length ? html`<div class="warn-strip" data-testid="vaulet-warning">${st.warnings.map((w) => html`<div>${w}</div>`)}</div>` : nothing}
      ${st.msg ? html`<p class="muted" data-testid="vaulet-msg">${st.msg}</p>` : nothing}
      <div class="vaulet-tabs" data-testid="vaulet-tabs">${sectionButtons("tab")}</div></div>`;
  };
  return { side, overview, header };
}
