// Decides which bus events belong to the transcript on screen.

const GLOBAL_EXACT = new Set([
  "model.state",
  "model.ready",
  "model.loading",
  "model.offloaded",
  "model.evicted",
  "tool.toggled",
  "agent.config_warning",
  "agent.scheduled_run",
  "agent.scheduled_done",
  "agent.schedule_error",
]);
const GLOBAL_PREFIX = [
  "usage.",
  "approval.",
  "question.",
  "notification",
  "notify.",
  "vaulet.",
  "service.",
  "project.",
  "engine.",
  "brain",
  "schedule.",
];
const STREAMED = new Set(["model.token", "model.thinking", "chat.answer_reset"]);

export function isGlobalTopic(topic: string): boolean {
  return GLOBAL_EXACT.has(topic) || GLOBAL_PREFIX.some((p) => topic.startsWith(p));
}

export type Verdict = "pass" | "drop";

export class TranscriptFilter {
  session = "";
  readonly bound = new Set<string>();
  readonly chatSession = new Map<string, string>();
  readonly shownSeq = new Map<string, number>();
  constructor(private readonly refuseDM: boolean) {}

  bind(chatId: string): void {
    if (chatId) this.bound.add(chatId);
  }
  // A reconnecting client starts from the running turn's snapshot sequence.
  setSeq(chatId: string, seq: number): void {
    if (chatId && Number.isFinite(seq)) this.shownSeq.set(chatId, Math.max(seq, this.shownSeq.get(chatId) ?? -Infinity));
  }
  reset(session: string): void {
    this.session = session;
    this.bound.clear();
    this.shownSeq.clear();
  }

  check(topic: string, data: { chat_id?: unknown; session_id?: unknown; stream_seq?: unknown } | null | undefined): Verdict {
    if (isGlobalTopic(topic)) return "pass";
    const chatId: string = typeof data?.chat_id === "string" ? data.chat_id : "";
    let sid: string = typeof data?.session_id === "string" ? data.session_id : "";
    if (chatId && sid) this.chatSession.set(chatId, sid);
    if (!sid && chatId) sid = this.chatSession.get(chatId) || "";
    if (this.refuseDM && chatId.startsWith("dm-")) return "drop";
    let pass = false;
    if (chatId && this.bound.has(chatId)) pass = true;
    else if (sid && this.session && sid === this.session) {
      pass = true;
      this.bind(chatId);
    } else if (!chatId && !sid) pass = true;
    if (!pass) return "drop";
    const seq = data?.stream_seq;
    if (STREAMED.has(topic) && chatId && typeof seq === "number") {
      const seen = this.shownSeq.get(chatId);
      if (seen !== undefined && seq <= seen) return "drop";
      this.shownSeq.set(chatId, seq);
    }
    return "pass";
  }
}

// Working-line labels of the tools, and the family that colours each tool step.
const ACTIVITY: Record<string, string> = {
  read: "Reading files",
  file_read: "Reading files",
  write: "Writing",
  file_write: "Writing",
  edit: "Editing",
  file_edit: "Editing",
  patch_apply: "Editing",
  grep: "Searching code",
  file_search: "Searching code",
  glob: "Finding files",
  cli_exec: "Running a command",
  shell: "Running a command",
  bash: "Running a command",
  web_search: "Searching the web",
  web_fetch: "Reading the web",
  web_render: "Reading the web",
  lumaweb_explore: "Mapping the code",
  lumaweb_search: "Mapping the code",
  delegate_task: "Delegating work",
  invoke_agent: "Calling a vaulet",
  time_now: "Checking the clock",
};

const OWN_MCP = "mcp__tovrani-engine__";

export function activityLabel(tool: string): string {
  const name = tool.startsWith(OWN_MCP) ? tool.slice(OWN_MCP.length) : tool;
  return ACTIVITY[name] || "Running " + tool;
}

export function toolFamily(tool: string): "mcp" | "delegate" | "agent" | "tool" {
  const name = tool.startsWith(OWN_MCP) ? tool.slice(OWN_MCP.length) : tool;
  if (name.startsWith("mcp__") || name.startsWith("ext__")) return "mcp";
  if (name.startsWith("delegate")) return "delegate";
  if (name === "invoke_agent" || name.startsWith("agent")) return "agent";
  return "tool";
}

const IMAGE_GEN = ["image_gen", "generate_image", "text_to_image", "dall-e", "imagen", "sdxl", "stable_diffusion", "flux"];
export function looksLikeImageGen(tool: string): boolean {
  const segs = tool.toLowerCase().split(/__|[.:/]/);
  return segs.some((s) => IMAGE_GEN.some((k) => s === k || s.includes(k)));
}

// Embedding and reranking models never appear in the chat picker.
export function isEmbeddingModel(name: string): boolean {
  const n = (name.startsWith("node:") && name.includes("/") ? name.slice(name.indexOf("/") + 1) : name).toLowerCase();
  if (["embed", "e5-", "bge", "nomic-embed", "mxbai", "rerank", "gte-", "instructor"].some((k) => n.includes(k))) return true;
  return /(^|[^a-z0-9])e5([^a-z0-9]|$)/.test(n);
}
