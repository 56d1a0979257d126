// The Claude sidecar: holds one Claude Code conversation for the Tovrani runtime and speaks JSON
// lines with it — ops arrive on standard input, events leave on standard output (and nothing else
// is written there). It also answers a one-off probe for Claude Code's skills.
import readline from "node:readline";
import { pathToFileURL } from "node:url";

const TOOL_RESULT_LIMIT = 200000; // UTF-16 code units, as String.prototype.slice counts them
const PROBE_TIMEOUT_MS = 30000;
const SHUTDOWN_DELAY_MS = 250;
const DENIED = "The user denied this action in Tovrani.";
const END = Symbol("end");

// The options of the SDK's query for an init op.
export function conversationOptions(op, canUseTool) {
  const opts = {
    cwd: op.cwd || process.cwd(),
    permissionMode: op.permissionMode || "default",
    includePartialMessages: true,
    canUseTool,
  };
  if (op.claudeBin) opts.pathToClaudeCodeExecutable = op.claudeBin;
  if (op.model) opts.model = op.model;
  if (op.effort) opts.effort = op.effort;
  if (op.resume) opts.resume = op.resume;
  const allowed = Array.isArray(op.allowedTools) && op.allowedTools.length > 0 ? [...op.allowedTools] : null;
  if (allowed) opts.allowedTools = allowed;
  if (Array.isArray(op.settingSources) && op.settingSources.length > 0) {
    opts.settingSources = [...op.settingSources];
    // Skills run through the Skill tool; with an allow list it has to be on it.
    if (allowed && !allowed.includes("Skill")) allowed.push("Skill");
  }
  if (op.systemAppend) opts.systemPrompt = { type: "preset", preset: "claude_code", append: op.systemAppend };
  const servers = mcpServers(op.mcp);
  if (servers) opts.mcpServers = servers;
  return opts;
}

// The program's MCP server, plus a muted copy under each other name the user registered it as,
// so Claude Code sees its tools once.
export function mcpServers(mcp) {
  if (!mcp || typeof mcp !== "object" || !mcp.command) return null;
  const name = mcp.name || "tovrani-engine";
  const args = Array.isArray(mcp.args) ? mcp.args : ["mcp"];
  const env = mcp.env && typeof mcp.env === "object" ? mcp.env : {};
  const servers = { [name]: { type: "stdio", command: mcp.command, args, env } };
  for (const muted of Array.isArray(mcp.mute) ? mcp.mute : []) {
    if (typeof muted !== "string" || muted === "" || muted === name) continue;
    servers[muted] = { type: "stdio", command: mcp.command, args, env: { ...env, TOVRANI_MCP_MUTED: "1" } };
  }
  return servers;
}

function textOf(v) {
  if (v === undefined || v === null) return "";
  return typeof v === "string" ? v : JSON.stringify(v);
}

function toolResultText(content) {
  let text;
  if (Array.isArray(content)) {
    text = content.filter((b) => b && b.type === "text" && typeof b.text === "string").map((b) => b.text).join("");
  } else {
    text = textOf(content);
  }
  return text.length > TOOL_RESULT_LIMIT ? text.slice(0, TOOL_RESULT_LIMIT) : text;
}

function skillsEvent(msg) {
  return {
    ev: "skills",
    skills: Array.isArray(msg.skills) ? msg.skills : [],
    slash_commands: Array.isArray(msg.slash_commands) ? msg.slash_commands : [],
    model: typeof msg.model === "string" ? msg.model : "",
  };
}

const wholeOr0 = (v) => (Number.isInteger(v) ? v : 0);

// The events one message of Claude Code's stream gives. state.announced tracks the session event.
export function eventsFor(msg, state) {
  const out = [];
  const announce = () => {
    if (!state.announced && typeof msg.session_id === "string" && msg.session_id !== "") {
      state.announced = true;
      out.push({ ev: "session", session_id: msg.session_id });
    }
  };
  if (!msg || typeof msg !== "object") return out;
  switch (msg.type) {
    case "stream_event": {
      const e = msg.event;
      if (!e || e.type !== "content_block_delta" || !e.delta) break;
      if (e.delta.type === "text_delta" && e.delta.text) out.push({ ev: "token", text: e.delta.text });
      if (e.delta.type === "thinking_delta" && e.delta.thinking) out.push({ ev: "thinking", text: e.delta.thinking });
      break;
    }
    case "assistant": {
      const blocks = Array.isArray(msg.message?.content) ? msg.message.content : [];
      if (msg.error !== undefined && msg.error !== null) {
        const text = blocks.filter((b) => b && b.type === "text").map((b) => textOf(b.text)).join("").trim();
        out.push({ ev: "api_error", kind: textOf(msg.error), error: text });
        break;
      }
      for (const b of blocks) {
        if (b && b.type === "tool_use") out.push({ ev: "tool_call", id: textOf(b.id), tool: textOf(b.name), input: b.input ?? {} });
      }
      announce();
      break;
    }
    case "system":
      if (msg.subtype === "api_retry") {
        out.push({
          ev: "retry",
          kind: msg.error === undefined || msg.error === null ? "unknown" : textOf(msg.error),
          attempt: wholeOr0(msg.attempt),
          max_retries: wholeOr0(msg.max_retries),
          delay_ms: wholeOr0(msg.retry_delay_ms),
          status: wholeOr0(msg.error_status),
        });
      } else if (msg.subtype === "init") {
        const servers = Array.isArray(msg.mcp_servers) ? msg.mcp_servers : [];
        out.push({ ev: "mcp", servers: servers.map((s) => ({ name: textOf(s?.name), status: textOf(s?.status) })) });
        out.push(skillsEvent(msg));
        announce();
      }
      break;
    case "user": {
      const blocks = Array.isArray(msg.message?.content) ? msg.message.content : [];
      for (const b of blocks) {
        if (b && b.type === "tool_result") out.push({ ev: "tool_result", id: textOf(b.tool_use_id), content: toolResultText(b.content) });
      }
      break;
    }
    case "result": {
      // Claude Code pairs is_error:true with subtype "success" (a logged-out run), and a failed
      // resume carries its reason only in `errors`: either marks the turn failed, and the reason
      // travels as the text so the user reads it.
      const failed = msg.is_error === true || msg.subtype !== "success";
      const errors = Array.isArray(msg.errors) ? msg.errors.map(textOf).filter((e) => e !== "").join("\n") : "";
      out.push({
        ev: "turn_done",
        text: failed && errors !== "" ? errors : textOf(msg.result),
        session_id: textOf(msg.session_id),
        cost_usd: typeof msg.total_cost_usd === "number" ? msg.total_cost_usd : 0,
        turns: wholeOr0(msg.num_turns),
        is_error: failed,
        subtype: textOf(msg.subtype),
      });
      break;
    }
  }
  return out;
}

function errorText(err) {
  return err instanceof Error ? err.message : String(err);
}

// Runs the sidecar on the given streams. deps: { query, input, output, exit, setTimeout, clearTimeout }.
export function runSidecar(deps) {
  const { query, input, output } = deps;
  const exit = deps.exit ?? ((code) => process.exit(code));
  const later = deps.setTimeout ?? setTimeout;
  const cancel = deps.clearTimeout ?? clearTimeout;
  const emit = (ev) => output.write(JSON.stringify(ev) + "\n");

  const inbox = [];
  let wake = null;
  let conversation = null;
  let nextPermission = 0;
  const pending = new Map();
  const state = { announced: false };

  const push = (item) => {
    inbox.push(item);
    if (wake) {
      const w = wake;
      wake = null;
      w();
    }
  };

  async function* prompt() {
    for (;;) {
      while (inbox.length === 0) await new Promise((resolve) => (wake = resolve));
      const item = inbox.shift();
      if (item === END) return;
      yield { type: "user", message: { role: "user", content: [{ type: "text", text: item }] }, parent_tool_use_id: null, session_id: "" };
    }
  }

  function canUseTool(tool, toolInput) {
    const id = ++nextPermission;
    emit({ ev: "permission", id, tool, input: toolInput ?? {} });
    return new Promise((resolve) => {
      pending.set(id, (allow) =>
        resolve(allow ? { behavior: "allow", updatedInput: toolInput } : { behavior: "deny", message: DENIED }),
      );
    });
  }

  async function converse(op) {
    try {
      conversation = query({ prompt: prompt(), options: conversationOptions(op, canUseTool) });
      for await (const msg of conversation) for (const ev of eventsFor(msg, state)) emit(ev);
    } catch (err) {
      emit({ ev: "error", error: errorText(err) });
    }
    exit(0);
  }

  async function probe(op) {
    let finished = false;
    const finish = (code) => {
      if (finished) return;
      finished = true;
      cancel(timer);
      exit(code);
    };
    const timer = later(() => {
      if (finished) return;
      emit({ ev: "error", error: "probe: no init frame within 30s" });
      finish(2);
    }, PROBE_TIMEOUT_MS);
    const options = { cwd: op.cwd || process.cwd(), maxTurns: 1, includePartialMessages: false, mcpServers: {} };
    if (op.claudeBin) options.pathToClaudeCodeExecutable = op.claudeBin;
    if (Array.isArray(op.settingSources) && op.settingSources.length > 0) options.settingSources = [...op.settingSources];
    try {
      const q = query({ prompt: "Reply with the single word OK.", options });
      for await (const msg of q) {
        if (finished) return;
        if (msg && msg.type === "system" && msg.subtype === "init") {
          emit(skillsEvent(msg));
          emit({ ev: "probe_done" });
          Promise.resolve().then(() => q.interrupt()).catch(() => {});
          finish(0);
          return;
        }
      }
      if (!finished) emit({ ev: "error", error: "probe: engine ended before its init frame" });
    } catch (err) {
      if (!finished) emit({ ev: "error", error: errorText(err) });
    }
    finish(1);
  }

  function handle(line) {
    let op;
    try {
      op = JSON.parse(line);
    } catch {
      return;
    }
    if (!op || typeof op !== "object") return;
    switch (op.op) {
      case "probe":
        probe(op);
        break;
      case "init":
        if (!conversation) converse(op);
        break;
      case "send":
        push(typeof op.text === "string" ? op.text : "");
        break;
      case "interrupt":
        if (conversation) Promise.resolve().then(() => conversation.interrupt()).catch((err) => emit({ ev: "error", error: errorText(err) }));
        break;
      case "permission_result": {
        // Ids are numbers; a text "1" is another id and matches nothing.
        const answer = pending.get(op.id);
        if (answer) {
          pending.delete(op.id);
          answer(op.allow === true);
        }
        break;
      }
      case "shutdown":
        push(END);
        later(() => exit(0), SHUTDOWN_DELAY_MS);
        break;
    }
  }

  const rl = readline.createInterface({ input, crlfDelay: Infinity });
  rl.on("line", handle);
  emit({ ev: "ready" });
  return { rl };
}

async function main() {
  const { query } = await import("@anthropic-ai/claude-agent-sdk");
  runSidecar({ query, input: process.stdin, output: process.stdout });
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  main().catch((err) => {
    process.stderr.write(`${errorText(err)}\n`);
    process.exit(1);
  });
}
