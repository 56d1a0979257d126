// The Settings view: cards by section, each reading and saving through its own route; the cards
// live in settings/, over one context of card states.
import { html, render, nothing } from "lit-html";
import { emit, engine, errText, getJSON } from "./api";
import { toggleTheme } from "./theme";
import type { View } from "./view";
import { box, field as fieldOf, sideList } from "./viewparts";
import { generalCards } from "./settings/general";
import { modelCards } from "./settings/models";
import { networkCards } from "./settings/network";
import { runtimeCards } from "./settings/runtimes";
import { CARD_ROUTES, type Card, type CardData, type CardKey, type SettingsCtx } from "./settings/state";

const SECTIONS = ["General", "Model Handling", "Runtimes", "Network Access"];
const SECTION_IDS: Record<string, string> = { General: "general", "Model Handling": "models", Runtimes: "runtimes", "Network Access": "network" };
// The cards each section loads as it is opened.
const LOADERS: Record<string, (keyof typeof CARD_ROUTES)[]> = {
  General: ["project"],
  "Model Handling": ["models", "config", "compaction", "embedder", "pool"],
  Runtimes: ["ollama", "ollamaUrl", "shell", "llama", "toolchain", "models", "custom"],
  "Network Access": ["engine", "services", "webstate", "network", "node", "peers", "links", "grants", "access"],
};

// Fills the view's box, made before this module loaded.
export function settingsView(v: View = box("view-settings")): View {
  let section = "General";
  const x = settingsCtx(v.el, () => draw());
  const general = generalCards(x);
  const models = modelCards(x);
  const runtimes = runtimeCards(x);
  const net = networkCards(x);
  const draw = () => {
    if (!x.alive()) return;
    render(sideList("Settings", SECTIONS, pick, section), v.side);
    render(html`<h2>${section}</h2>${body()}`, v.el);
  };
  const pick = (s: string) => {
    section = s;
    emit("tovrani:settings-section", { section: SECTION_IDS[s] });
    draw();
    for (const k of LOADERS[s] || []) void x.load(k);
  };
  const body = () => {
    switch (section) {
      case "General":
        return html`${general.projectCard()}
          <div class="card"><h4>Appearance</h4><button @click=${toggleTheme}>Toggle light / dark</button></div>
          ${general.updateCard()}`;
      case "Model Handling":
        return html`${models.modelsCard()}${models.visionCard()}${models.delegationCard()}${models.compactionCard()}${models.embedderCard()}${models.poolCard()}`;
      case "Runtimes":
        return html`${runtimes.ollamaCard()}${runtimes.llamaCard()}${runtimes.toolchainCard()}${runtimes.shellCard()}${runtimes.providersCard()}`;
      default:
        return html`${net.connectionCard()}${net.networkCard()}<div class="card"><h4>Sign out of this device</h4>
            <button data-testid="logout" @click=${general.logout}>Log out</button></div>
          ${general.accessCard()}`;
    }
  };
  pick(section);
  v.dispose = () => {
    x.leave();
    net.dispose();
  };
  return v;
}

// The context the sections share: card states, requests that redraw, and the view's lifetime.
function settingsCtx(el: HTMLElement, draw: () => void): SettingsCtx & { leave(): void } {
  let gone = false;
  const cards = new Map<CardKey, Card<unknown>>();
  const card = <K extends CardKey>(k: K): Card<CardData[K]> => {
    let c = cards.get(k);
    if (!c) cards.set(k, (c = { data: null, msg: "", busy: false }));
    return c as Card<CardData[K]>;
  };
  const run = async (k: CardKey, fn: () => Promise<void>) => {
    const c = card(k);
    c.busy = true;
    draw();
    try {
      await fn();
    } catch (e) {
      c.msg = errText(e);
    }
    c.busy = false;
    draw();
  };
  const timers = new Set<number>();
  const x: SettingsCtx & { leave(): void } = {
    el,
    card,
    got: (k) => card(k).data ?? {},
    run,
    // A path under "/engine" is the engine's, reached through the web server's proxy.
    load: <K extends keyof typeof CARD_ROUTES>(k: K) =>
      run(k, async () => {
        const path: string = CARD_ROUTES[k];
        card(k).data = (path.startsWith("/engine/") ? await engine(path.slice(7)) : await getJSON(path)) as CardData[K];
      }),
    draw: () => (gone ? undefined : draw()),
    msg: (k) => {
      const m = card(k).msg;
      return m ? html`<p class="muted" data-testid="settings-${k}-msg">${m}</p>` : nothing;
    },
    waiting: (k) => (card(k).data || card(k).msg ? nothing : html`<p class="muted" data-testid="settings-${k}-waiting">Loading…</p>`),
    field: (id) => fieldOf(el, id),
    alive: () => !gone,
    timers,
    names: () =>
      (card("models").data?.models ?? []).map((m) => String(typeof m === "string" ? m : m?.name || "")).filter(Boolean),
    leave: () => {
      gone = true;
      timers.forEach((t) => window.clearTimeout(t));
    },
  };
  return x;
}
