// Model names as the picker and the model pop-over read them: peers, groups, window sources and
// a command-line agent's models. Pure: no DOM here.

export interface ModelGroup {
  label: string;
  models: { value: string; text: string }[];
  disabled?: boolean;
  note?: string;
}
// A peer's model is "node:" + host + "/" + model; nothing else counts as a peer, so model names
// that hold a "/" of their own (hf.co/…) stay local.
export function splitPeer(name: string): { host: string; model: string } | null {
  if (!name.startsWith("node:")) return null;
  const rest = name.slice(5);
  const i = rest.indexOf("/");
  if (i <= 0) return null;
  return { host: rest.slice(0, i), model: rest.slice(i + 1) };
}

export interface PeerNode {
  host?: string;
  name?: string;
  models?: string[];
  reachable?: boolean;
}

// Peer host -> the name its node gives itself, as the last model list read said.
const peerNames = new Map<string, string>();

export function notePeers(nodes: PeerNode[]): void {
  for (const n of nodes) if (n.host && n.name) peerNames.set(n.host, n.name);
}

export function peerName(host: string): string {
  return peerNames.get(host) || host;
}

// The picker's groups of a model list answer.
export function groupModels(names: string[], nodes: PeerNode[]): ModelGroup[] {
  const groups = new Map<string, ModelGroup>();
  const add = (label: string, value: string, text: string) => {
    if (!groups.has(label)) groups.set(label, { label, models: [] });
    groups.get(label)!.models.push({ value, text });
  };
  for (const n of names) {
    const peer = splitPeer(n);
    if (peer) {
      const node = nodes.find((x) => x.host === peer.host || x.name === peer.host);
      add("⇢ " + (node?.name || peer.host), n, peer.model);
    } else if (n.startsWith("gguf:")) add("GGUF · llama-server", n, n);
    else if (n.startsWith("cloud:")) add("Cloud API", n, n);
    else if (n.endsWith("-cli")) add("CLI harness", n, n);
    else add("Ollama · local", n, n);
  }
  const out = [...groups.values()];
  for (const node of nodes) {
    if (node.reachable === false && !(node.models || []).length) {
      out.push({ label: "⇢ " + (node.name || node.host) + " · unreachable", models: [], disabled: true, note: "can't reach this node right now" });
    }
  }
  return out;
}

// Where a model's context window came from, as the pop-over words it.
const SOURCE_LABELS: [string, string][] = [
  ["llama_server_props", "set at model launch"],
  ["gguf_metadata", "estimate — server not started yet"],
  ["ollama_show", "read from the model"],
  ["cloud_declared", "declared by the provider"],
  ["cli_managed", "managed by the CLI"],
  ["node_declared", "declared by the node"],
  ["node_undeclared", "node build too old to declare — fallback"],
  ["node_unknown_model", "not in the node's list — fallback"],
  ["node_undetermined", "node could not determine — fallback"],
  ["node_ref_invalid", "fallback"],
  ["unknown", "fallback"],
];

export function sourceLabel(source: unknown, userSet: boolean): string {
  const s = typeof source === "string" ? source : "";
  if (userSet || s.includes("user_num_ctx")) return "your setting";
  for (const [key, label] of SOURCE_LABELS) if (s.startsWith(key)) return label;
  return "model default";
}

// A command-line agent's underlying models, as records; older answers list bare names.
export interface AgentModel {
  id: string;
  label: string;
  thinking_levels: string[];
}
export function agentModels(list: unknown): AgentModel[] {
  if (!Array.isArray(list)) return [];
  return list
    .map((m: string | { id?: unknown; label?: unknown; thinking_levels?: unknown } | null) =>
      typeof m === "string"
        ? { id: m, label: m, thinking_levels: [] }
        : {
            id: String(m?.id ?? ""),
            label: String(m?.label || m?.id || ""),
            thinking_levels: Array.isArray(m?.thinking_levels) ? m.thinking_levels.map(String) : [],
          },
    )
    .filter((m) => m.id);
}

// Reasoning levels of a command-line agent: the chosen model's, else the union over its models.
export function agentLevels(models: AgentModel[], chosen: string): string[] {
  const m = models.find((x) => x.id === chosen);
  if (m) return m.thinking_levels;
  const out: string[] = [];
  for (const x of models) for (const l of x.thinking_levels) if (!out.includes(l)) out.push(l);
  return out;
}

