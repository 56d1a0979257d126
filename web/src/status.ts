// The status bar: engine, picked model, GPU, token counts and timing.
import { html, render } from "lit-html";
import { K, getItem, getJSON } from "./api";
import { loadModels } from "./models";
import type { Answer } from "./routes";

const st = {
  engine: "Engine ready",
  model: "",
  gpu: "",
  tokens: "0 in / 0 out",
  timing: "",
};
let host: HTMLElement | null = null;

function draw(): void {
  if (!host) return;
  render(
    html`<span class="seg" data-testid="status-engine">${st.engine}</span>
      <span class="seg" data-testid="status-model">${st.model || "no model"}</span>
      ${st.gpu ? html`<span class="seg" data-testid="status-gpu">${st.gpu}</span>` : null}
      <span class="seg" data-testid="status-tokens">${st.tokens}</span>
      ${st.timing ? html`<span class="seg" data-testid="status-timing">${st.timing}</span>` : null}
      <span class="spacer"></span>
      <span class="note">Tovrani is an AI-based tool and can make mistakes — check its work.</span>`,
    host,
  );
}

export function mountStatus(el: HTMLElement): void {
  host = el;
  // The picked model is stored: every view names it, not only Chat once it has loaded. A browser
  // that has picked none yet names the server's, as the picker will.
  st.model = st.model || getItem(K.model) || "";
  draw();
  if (!st.model) void serverModel();
  getJSON<Answer<"/api/state">>("/api/state")
    .then((s) => {
      const g = s && s.gpu;
      if (g && g.vendor) st.gpu = g.vendor + (g.gpuLayers !== undefined ? " · -ngl " + g.gpuLayers : "");
      draw();
    })
    .catch(() => undefined);
}

async function serverModel(): Promise<void> {
  const list = await loadModels();
  if (st.model) return; // the picker answered first
  st.model = (list.selected && list.names.includes(list.selected) ? list.selected : list.names[0]) || "";
  if (st.model) draw();
}

export function statusModel(name: string): void {
  st.model = name;
  draw();
}
export function statusTokens(inTok: number, outTok: number): void {
  st.tokens = `tokens ${inTok} in / ${outTok} out`;
  draw();
}
export function statusTiming(ttft: number | undefined, rate: number | undefined): void {
  const parts: string[] = [];
  if (typeof ttft === "number") parts.push("ttft " + Math.round(ttft) + " ms");
  if (typeof rate === "number") parts.push(rate.toFixed(1) + " tok/s");
  st.timing = parts.join(" · ");
  draw();
}
export function statusEngine(text: string): void {
  st.engine = text;
  draw();
}
