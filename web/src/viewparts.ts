// Pieces every non-chat view is built from: its section and sidebar, and the sidebar's list.
import { html, type TemplateResult } from "lit-html";
import type { View } from "./view";

export function box(testid: string): View {
  const el = document.createElement("section");
  el.className = "view";
  el.setAttribute("data-testid", testid);
  const side = document.createElement("div");
  side.className = "side-view";
  return { el, side };
}

export function sideList(title: string, items: string[], pick: (item: string) => void, picked: string): TemplateResult {
  return html`<h4>${title}</h4>
    ${items.map((i) => html`<button class="side-item ${i === picked ? "on" : ""}" @click=${() => pick(i)}>${i}</button>`)}`;
}

// The value of an input or text area of a view, found by its test id.
export function field(root: HTMLElement, id: string): string {
  return (root.querySelector(`[data-testid="${id}"]`) as HTMLInputElement | null)?.value ?? "";
}
