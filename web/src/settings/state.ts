// The Settings view's one state object and what its section modules share: each card keeps what
// its route answered, a message line and whether a request is out; the sections read and write
// the cards and redraw through the context.
import type { nothing, TemplateResult } from "lit-html";
import type { Answer, Changed } from "../routes";

// The route each card loads. A path under "/engine" is the engine's, through the web server.
export const CARD_ROUTES = {
  project: "/api/project",
  update: "/api/version",
  models: "/api/models",
  config: "/engine/api/config",
  compaction: "/engine/api/compaction",
  embedder: "/engine/api/lumaweb/embedder",
  pool: "/api/runtime/agent-pool",
  ollama: "/engine/api/system/elevated",
  ollamaUrl: "/api/setup/embedder",
  shell: "/engine/api/system/shell",
  llama: "/api/runtime/llama-server",
  toolchain: "/api/runtime/toolchain-paths",
  custom: "/api/models/custom",
  engine: "/engine/api/state",
  services: "/engine/api/services",
  webstate: "/api/state",
  network: "/api/network",
  node: "/api/node/status",
  peers: "/api/node/peers",
  links: "/api/node/links",
  grants: "/api/node/grants",
  access: "/api/access-log",
} as const;

// The model states by name that the llama.cpp card follows.
type ModelStates = Answer<"/engine/api/models/state">["states"];
type Loaded = { [K in keyof typeof CARD_ROUTES]: Answer<(typeof CARD_ROUTES)[K]> };
export type CardData = Loaded & {
  gpufix: Changed<"/api/setup/gpu-access/fix">;
  llamaState: Record<string, Extract<ModelStates, unknown[]>[number]>;
  // Cards that only carry a message and a busy flag.
  vision: never;
  delegate: never;
};
export type CardKey = keyof CardData;

export interface Card<T> {
  data: T | null;
  msg: string;
  busy: boolean;
}

export interface SettingsCtx {
  el: HTMLElement;
  card<K extends CardKey>(k: K): Card<CardData[K]>;
  // A card's data, or an empty object before its route has answered.
  got<K extends CardKey>(k: K): Partial<CardData[K]>;
  // Runs a request for a card; a reply to a left view is dropped.
  run(k: CardKey, fn: () => Promise<void>): Promise<void>;
  load(k: keyof typeof CARD_ROUTES): Promise<void>;
  draw(): void;
  msg(k: CardKey): TemplateResult | typeof nothing;
  // The line a card shows until its route has answered (the message line says why it did not).
  waiting(k: CardKey): TemplateResult | typeof nothing;
  field(id: string): string;
  alive(): boolean;
  // Timers the sections start, cleared when the view is left.
  timers: Set<number>;
  // The model names of the "models" card.
  names(): string[];
}

// The chat models the model list names that Ollama serves on this computer.
export function localModels(x: SettingsCtx): number {
  return x.names().filter((n) => !/^(cloud|gguf|node):/.test(n) && !n.endsWith("-cli") && !n.includes("/")).length;
}
