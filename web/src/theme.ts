import { html } from "lit-html";
import { K, getItem, setItem } from "./api";

export function currentTheme(): "light" | "dark" {
  return document.documentElement.getAttribute("data-theme") === "light" ? "light" : "dark";
}

export function applyStoredTheme(): void {
  const stored = getItem(K.theme);
  let theme: "light" | "dark";
  if (stored === "light" || stored === "dark") theme = stored;
  else theme = window.matchMedia && window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
  document.documentElement.setAttribute("data-theme", theme);
  document.documentElement.setAttribute("data-theme-chosen", "1");
}

export function toggleTheme(): void {
  const next = currentTheme() === "dark" ? "light" : "dark";
  document.documentElement.setAttribute("data-theme", next);
  setItem(K.theme, next);
}

// Light ink on the dark theme, dark ink on the light one.
function ink(): string {
  return currentTheme() === "dark" ? "light" : "dark";
}

export function brand(withTagline = true) {
  const i = ink();
  return html`<div class="brand">
    <img class="mark" src="/brand/mark-${i}.svg" alt="" width="48" height="48" />
    <img class="wordmark" src="/brand/wordmark-${i}.svg" alt="Tovrani" height="32" />
    ${withTagline ? html`<img class="tagline" src="/brand/tagline-${i}.svg" alt="" height="18" />` : null}
  </div>`;
}
