// The chat's model bar: the picker, the Tools and Delegate switches, the settings gear, the
// connection chip and the chips of the other resident models.
import { html, render, nothing } from "lit-html";
import { K, engine, enginePost, getItem, setItem, webFetch } from "../api";
import { openLater } from "../later";
import { loadModels, modelDialogs } from "../models";
import { statusModel } from "../status";
import type { BarPart, ChatCtx } from "./state";
import type { Answer, ModelState } from "../routes";

const ADD_MODEL = "__tovrani_add_model__";
const RETRY_FIRST = 2000;
const RETRY_MAX = 30000;

// A model's state as the engine reports it ("status", or "state" in older shapes).
function stateOf(s: ModelState | string | undefined): string {
  if (!s) return "";
  if (typeof s === "string") return s;
  return String(s.status ?? s.state ?? "");
}

export function mountBar(ctx: ChatCtx): BarPart {
  const { st } = ctx;

  const draw = () => {
    const others = Object.entries(st.states).filter(
      ([m, s]) => m !== st.picked && ["busy", "loading", "ready", "error"].includes(stateOf(s)),
    );
    const pickedState = st.states[st.picked];
    const pstate = stateOf(pickedState);
    const modelChip =
      pstate === "ready"
        ? "ready"
        : pstate === "busy"
          ? "working…"
          : pstate === "loading"
            ? `loading ${st.picked}…`
            : pstate === "error"
              ? "load failed: " + (pickedState?.error || "")
              : "";
    const models = st.models;
    render(
      html`<select data-testid="model-picker" @change=${onPick}>
          ${models.error
            ? html`<option value="">${models.error}</option>`
            : models.names.length
              ? nothing
              : html`<option value="">no models yet</option>`}
          ${models.groups.map(
            (g) => html`<optgroup label=${g.label} ?disabled=${!!g.disabled}>
              ${g.models.map((m) => html`<option value=${m.value} ?selected=${m.value === st.picked}>${m.text}</option>`)}
              ${g.note ? html`<option disabled>${g.note}</option>` : nothing}
            </optgroup>`,
          )}
          <option value=${ADD_MODEL}>+ Add a model…</option>
        </select>
        <label class="switch"><input type="checkbox" data-testid="tools-switch" .checked=${st.tools} @change=${(e: Event) => {
          st.tools = (e.target as HTMLInputElement).checked;
          setItem(K.tools, st.tools ? "1" : "0");
        }} /> Tools</label>
        <label class="switch"><input type="checkbox" data-testid="delegate-switch" .checked=${st.delegate} @change=${(e: Event) => {
          st.delegate = (e.target as HTMLInputElement).checked;
          setItem(K.delegate, st.delegate ? "1" : "0");
        }} /> Delegate</label>
        <button data-testid="model-settings-open" title="Model settings" aria-label="Model settings" ?disabled=${!st.picked}
          @click=${openSettings}>⚙</button>
        <span class="chip" data-testid="conn-chip">${st.chip}</span>
        ${modelChip ? html`<span class="chip model-chip" data-testid="model-chip" title=${modelChip}>${modelChip}</span>` : nothing}
        ${others.map(([m, s]) => {
          const state = stateOf(s);
          return html`<span class="chip small ${state}" title=${state} @click=${() => {
            if (state === "error") {
              delete st.states[m];
              draw();
            }
          }}>${m} · ${state}</span>`;
        })}`,
      ctx.el.bar,
    );
    // The options change under the select as the list comes and goes; the one shown is always the
    // picked model ("no models yet" when none), never the entry that happened to keep the place.
    const sel = ctx.el.bar.querySelector<HTMLSelectElement>("[data-testid=model-picker]");
    if (sel && sel.value !== st.picked && [...sel.options].some((o) => o.value === st.picked)) sel.value = st.picked;
  };

  const onPick = (e: Event) => {
    const sel = e.target as HTMLSelectElement;
    if (sel.value === ADD_MODEL) {
      sel.value = st.picked;
      openLater(modelDialogs, (d) => d.openAddModel(() => void reloadModels(st.picked)));
      return;
    }
    pick(sel.value, true);
  };

  const openSettings = (e: Event) => {
    const anchor = e.currentTarget as HTMLElement;
    const id = st.picked;
    if (id) openLater(modelDialogs, (d) => d.openModelSettings(anchor, id));
  };

  const pick = (name: string, warm: boolean) => {
    st.picked = name;
    if (name) setItem(K.model, name);
    statusModel(name);
    draw();
    void readThinking();
    if (warm && name) void warmUp(name);
  };

  const warmUp = async (name: string) => {
    if (["ready", "busy", "loading"].includes(stateOf(st.states[name]))) return;
    try {
      await enginePost("/api/model/ready", { model: name });
    } catch {
      /* warming up is best effort */
    }
  };

  // With no model listed (the model server down, or none installed yet) the list is asked again,
  // 2 s later and then doubling up to 30 s, so the picker and the status bar come back by
  // themselves once the server answers.
  let retry = 0;
  let retryDelay = RETRY_FIRST;
  const reloadModels = async (want = "") => {
    window.clearTimeout(retry);
    st.models = await loadModels();
    const names = st.models.names;
    const stored = getItem(K.model) || "";
    // With none of those in the list, the first listed model stands, as the picker shows it.
    const choice = [want, st.sessionModel, stored, st.models.selected].find((m) => m && names.includes(m)) || names[0] || "";
    pick(choice, !!choice);
    if (names.length) retryDelay = RETRY_FIRST;
    else {
      retry = window.setTimeout(() => void reloadModels(want), retryDelay);
      retryDelay = Math.min(retryDelay * 2, RETRY_MAX);
    }
  };

  const reloadStates = async () => {
    try {
      const r = await engine<Answer<"/engine/api/models/state">>("/api/models/state");
      const next: Record<string, ModelState> = {};
      const list = r.states || {};
      if (Array.isArray(list)) for (const s of list) next[s.model || s.name || ""] = s;
      else Object.assign(next, list);
      st.states = next;
    } catch {
      /* chips stay as they were */
    }
    draw();
  };

  // The Thinking setting lives in the model's stored settings; a send carries it.
  const readThinking = async () => {
    if (!st.picked) return;
    try {
      const j = await (await webFetch("/api/model/config?id=" + encodeURIComponent(st.picked))).json();
      st.thinking = j?.config?.thinking === "on";
    } catch {
      st.thinking = false;
    }
  };

  return { draw, pick, reloadModels, reloadStates, readThinking };
}
