// The sidecar against an injected SDK query: ops in, events out, over real streams.
import { test } from "node:test";
import assert from "node:assert/strict";
import { PassThrough } from "node:stream";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import path from "node:path";

import { runSidecar, conversationOptions, mcpServers, eventsFor } from "./sidecar.mjs";

const tick = () => new Promise((r) => setImmediate(r));

// A sidecar on in-memory streams. script(prompt, options, q) drives the conversation: it reads
// the prompt's user messages and yields Claude Code messages.
function harness(script) {
  const input = new PassThrough();
  const output = new PassThrough();
  const events = [];
  let buf = "";
  output.on("data", (d) => {
    buf += d.toString();
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      events.push(JSON.parse(buf.slice(0, i)));
      buf = buf.slice(i + 1);
    }
  });
  const calls = [];
  const exits = [];
  const timers = [];
  const query = ({ prompt, options }) => {
    const q = {
      interrupts: 0,
      async interrupt() {
        q.interrupts++;
        if (q.failInterrupt) throw new Error("interrupt refused");
      },
    };
    calls.push({ prompt, options, q });
    const gen = script(prompt, options, q);
    q[Symbol.asyncIterator] = () => gen;
    return q;
  };
  runSidecar({
    query,
    input,
    output,
    exit: (code) => exits.push(code),
    setTimeout: (fn, ms) => {
      const t = { fn, ms, cleared: false };
      timers.push(t);
      return t;
    },
    clearTimeout: (t) => t && (t.cleared = true),
  });
  const send = (op) => input.write((typeof op === "string" ? op : JSON.stringify(op)) + "\n");
  const waitFor = async (pred) => {
    for (let i = 0; i < 200; i++) {
      const found = events.find(pred);
      if (found) return found;
      await tick();
    }
    throw new Error("event not seen; have " + JSON.stringify(events));
  };
  return { send, events, calls, exits, timers, waitFor };
}

// A conversation that answers every prompt text with a token and a result, until the prompt ends.
async function* echo(prompt) {
  for await (const m of prompt) {
    const text = m.message.content[0].text;
    yield { type: "stream_event", event: { type: "content_block_delta", delta: { type: "text_delta", text: "re:" + text } } };
    yield { type: "result", subtype: "success", result: "re:" + text, session_id: "S1", total_cost_usd: 0.5, num_turns: 1 };
  }
}

test("ready first; sends before and after init reach Claude Code in order; a second init is ignored", async () => {
  const h = harness(echo);
  assert.deepEqual(h.events[0], { ev: "ready" });
  h.send({ op: "send", text: "one" });
  h.send("not json");
  h.send({ op: "bogus" });
  h.send({ op: "init", cwd: "/r", claudeBin: "/bin/claude", permissionMode: "", resume: "R1" });
  h.send({ op: "init", cwd: "/other", resume: "R2" });
  h.send({ op: "send", text: "two" });
  await h.waitFor((e) => e.ev === "turn_done" && e.text === "re:two");
  assert.equal(h.calls.length, 1);
  const o = h.calls[0].options;
  assert.equal(o.cwd, "/r");
  assert.equal(o.resume, "R1");
  assert.equal(o.permissionMode, "default");
  assert.equal(o.pathToClaudeCodeExecutable, "/bin/claude");
  assert.equal(o.includePartialMessages, true);
  assert.deepEqual(
    h.events.filter((e) => e.ev === "token").map((e) => e.text),
    ["re:one", "re:two"],
  );
  assert.deepEqual(h.events.find((e) => e.ev === "turn_done"), {
    ev: "turn_done", text: "re:one", session_id: "S1", cost_usd: 0.5, turns: 1, is_error: false, subtype: "success",
  });
  h.send({ op: "shutdown" });
  await h.waitFor(() => h.exits.length > 0);
  assert.deepEqual(h.exits, [0]); // the conversation ended at the end marker
  assert.equal(h.timers.find((t) => t.ms === 250) !== undefined, true);
});

test("permission ids count 1, 2, 3; answers match by the same JSON value; refusals carry the message", async () => {
  let decisions;
  const h = harness(async function* (prompt, options) {
    for await (const _ of prompt) {
      decisions = await Promise.all([
        options.canUseTool("Bash", { command: "ls" }),
        options.canUseTool("Edit", { file: "a" }),
        options.canUseTool("Write", {}),
      ]);
      yield { type: "result", subtype: "success", result: "", session_id: "S" };
    }
  });
  h.send({ op: "init", cwd: "" });
  h.send({ op: "send", text: "go" });
  await h.waitFor((e) => e.ev === "permission" && e.id === 3);
  assert.deepEqual(h.events.filter((e) => e.ev === "permission").map((e) => [e.id, e.tool]), [[1, "Bash"], [2, "Edit"], [3, "Write"]]);
  h.send({ op: "permission_result", id: "1", allow: true }); // text "1" is not the id 1
  h.send({ op: "permission_result", id: 2, allow: false });
  h.send({ op: "permission_result", id: 3, allow: true });
  h.send({ op: "send", text: "queued while waiting" });
  for (let i = 0; i < 20; i++) await tick();
  assert.equal(h.events.some((e) => e.ev === "turn_done"), false);
  h.send({ op: "permission_result", id: 1, allow: true });
  await h.waitFor((e) => e.ev === "turn_done");
  assert.deepEqual(decisions, [
    { behavior: "allow", updatedInput: { command: "ls" } },
    { behavior: "deny", message: "The user denied this action in Tovrani." },
    { behavior: "allow", updatedInput: {} },
  ]);
});

test("conversation options: settings sources, Skill, MCP servers and the muted copies", () => {
  const base = { cwd: "/r", permissionMode: "plan", model: "opus", effort: "high", systemAppend: "be brief" };
  let o = conversationOptions({ ...base, settingSources: ["user", "project"] }, null);
  assert.deepEqual(o.settingSources, ["user", "project"]);
  assert.equal(o.allowedTools, undefined);
  assert.deepEqual(o.systemPrompt, { type: "preset", preset: "claude_code", append: "be brief" });
  assert.equal(o.model, "opus");
  assert.equal(o.effort, "high");
  assert.equal(o.mcpServers, undefined);
  o = conversationOptions({ ...base, settingSources: ["user"], allowedTools: ["Read"] }, null);
  assert.deepEqual(o.allowedTools, ["Read", "Skill"]);
  o = conversationOptions({ ...base, allowedTools: ["Read"] }, null);
  assert.deepEqual(o.allowedTools, ["Read"]);
  o = conversationOptions({ cwd: "", allowedTools: [] }, null);
  assert.equal(o.allowedTools, undefined);
  assert.equal(o.systemPrompt, undefined);

  const cases = [
    [{ command: "/x/tovrani" }, { "tovrani-engine": { type: "stdio", command: "/x/tovrani", args: ["mcp"], env: {} } }],
    [{ name: "t", command: "/x", args: ["mcp", "-v"], env: { A: "1" }, mute: ["t", "", "old"] }, {
      t: { type: "stdio", command: "/x", args: ["mcp", "-v"], env: { A: "1" } },
      old: { type: "stdio", command: "/x", args: ["mcp", "-v"], env: { A: "1", TOVRANI_MCP_MUTED: "1" } },
    }],
    [{ command: "/x", mute: [] }, { "tovrani-engine": { type: "stdio", command: "/x", args: ["mcp"], env: {} } }],
    [{ name: "t" }, null],
    [null, null],
  ];
  for (const [mcp, want] of cases) assert.deepEqual(mcpServers(mcp), want, JSON.stringify(mcp));
});

test("message table: api errors, tool calls, the session once, retries, init, tool results, results", () => {
  const st = { announced: false };
  assert.deepEqual(eventsFor({ type: "assistant", error: "rate_limit", session_id: "A", message: { content: [
    { type: "text", text: " too " }, { type: "tool_use", id: "t0", name: "Bash", input: {} }, { type: "text", text: "many " },
  ] } }, st), [{ ev: "api_error", kind: "rate_limit", error: "too many" }]);
  assert.deepEqual(eventsFor({ type: "system", subtype: "init", session_id: "S1", mcp_servers: [{ name: "tovrani-engine", status: "connected" }], skills: ["Review"], slash_commands: ["/x"], model: "m" }, st), [
    { ev: "mcp", servers: [{ name: "tovrani-engine", status: "connected" }] },
    { ev: "skills", skills: ["Review"], slash_commands: ["/x"], model: "m" },
    { ev: "session", session_id: "S1" },
  ]);
  assert.deepEqual(eventsFor({ type: "system", subtype: "init" }, st), [
    { ev: "mcp", servers: [] }, { ev: "skills", skills: [], slash_commands: [], model: "" },
  ]);
  assert.deepEqual(eventsFor({ type: "assistant", session_id: "S2", message: { content: [{ type: "tool_use", id: "t1", name: "Read", input: { p: 1 } }] } }, st),
    [{ ev: "tool_call", id: "t1", tool: "Read", input: { p: 1 } }]);
  const fresh = { announced: false };
  assert.deepEqual(eventsFor({ type: "assistant", session_id: "S3", message: { content: [] } }, fresh), [{ ev: "session", session_id: "S3" }]);
  assert.deepEqual(eventsFor({ type: "system", subtype: "api_retry", attempt: 2, max_retries: 5, retry_delay_ms: 800 }, st),
    [{ ev: "retry", kind: "unknown", attempt: 2, max_retries: 5, delay_ms: 800, status: 0 }]);
  const big = "é".repeat(250000);
  const [r1, r2] = eventsFor({ type: "user", message: { content: [
    { type: "tool_result", tool_use_id: "t1", content: big },
    { type: "tool_result", tool_use_id: "t2", content: [{ type: "text", text: "a" }, { type: "image" }, { type: "text", text: "b" }] },
  ] } }, st);
  assert.equal(r1.content.length, 200000);
  assert.deepEqual(r2, { ev: "tool_result", id: "t2", content: "ab" });
  assert.deepEqual(eventsFor({ type: "result", subtype: "error_max_turns" }, st),
    [{ ev: "turn_done", text: "", session_id: "", cost_usd: 0, turns: 0, is_error: true, subtype: "error_max_turns" }]);
  // Claude Code 2.1.347: logged out, the result says is_error with subtype "success"; a stale
  // resume gives its reason only in `errors`.
  assert.deepEqual(eventsFor({ type: "result", subtype: "success", is_error: true, result: "Not logged in · Please run /login", session_id: "S4" }, st),
    [{ ev: "turn_done", text: "Not logged in · Please run /login", session_id: "S4", cost_usd: 0, turns: 0, is_error: true, subtype: "success" }]);
  assert.deepEqual(eventsFor({ type: "result", subtype: "error_during_execution", is_error: true, session_id: "gone",
    errors: ["No conversation found with session ID: gone"], startup_failure_reason: "resume_target_not_found" }, st),
    [{ ev: "turn_done", text: "No conversation found with session ID: gone", session_id: "gone", cost_usd: 0, turns: 0, is_error: true, subtype: "error_during_execution" }]);
  assert.deepEqual(eventsFor({ type: "stream_event", event: { type: "content_block_delta", delta: { type: "thinking_delta", thinking: "hm" } } }, st),
    [{ ev: "thinking", text: "hm" }]);
});

test("a failing conversation reports one error and exits 0; a failed interrupt is reported and the conversation goes on", async () => {
  const h = harness(async function* (prompt) {
    for await (const _ of prompt) throw new Error("stream broke");
  });
  h.send({ op: "interrupt" }); // no conversation yet: nothing
  h.send({ op: "init" });
  await h.waitFor(() => h.calls.length > 0);
  h.calls[0].q.failInterrupt = true;
  h.send({ op: "interrupt" });
  await h.waitFor((e) => e.ev === "error" && e.error === "interrupt refused");
  assert.deepEqual(h.exits, []);
  h.send({ op: "send", text: "x" });
  await h.waitFor((e) => e.ev === "error" && e.error === "stream broke");
  await h.waitFor(() => h.exits.length > 0);
  assert.deepEqual(h.exits, [0]);
});

test("probe: skills then probe_done and exit 0; an early end exits 1; the 30 s timer exits 2", async () => {
  let h = harness(async function* (prompt, options) {
    assert.equal(prompt, "Reply with the single word OK.");
    assert.equal(options.maxTurns, 1);
    assert.deepEqual(options.mcpServers, {});
    assert.deepEqual(options.settingSources, ["user"]);
    yield { type: "system", subtype: "init", skills: ["Review"], slash_commands: [], model: "m" };
    yield { type: "result", subtype: "success" };
  });
  h.send({ op: "probe", cwd: "/r", claudeBin: "/c", settingSources: ["user"] });
  await h.waitFor((e) => e.ev === "probe_done");
  await h.waitFor(() => h.exits.length > 0);
  assert.deepEqual(h.events.slice(1), [{ ev: "skills", skills: ["Review"], slash_commands: [], model: "m" }, { ev: "probe_done" }]);
  assert.deepEqual(h.exits, [0]);
  assert.equal(h.timers[0].ms, 30000);
  assert.equal(h.timers[0].cleared, true);

  h = harness(async function* () {
    yield { type: "assistant", message: { content: [] } };
  });
  h.send({ op: "probe" });
  await h.waitFor((e) => e.ev === "error");
  assert.equal(h.events[1].error, "probe: engine ended before its init frame");
  await h.waitFor(() => h.exits.length > 0);
  assert.deepEqual(h.exits, [1]);

  h = harness(async function* () {
    await new Promise(() => {});
  });
  h.send({ op: "probe" });
  await h.waitFor(() => h.timers.length > 0);
  h.timers[0].fn();
  assert.deepEqual(h.events[1], { ev: "error", error: "probe: no init frame within 30s" });
  assert.deepEqual(h.exits, [2]);
});

test("the script itself: a probe of a claude that does not exist prints ready, an error and exits 1", async () => {
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), "sidecar.mjs");
  const child = spawn(process.execPath, [script], { stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stdin.write(JSON.stringify({ op: "probe", cwd: ".", claudeBin: "/nonexistent/dir/claude" }) + "\n");
  const started = Date.now();
  const code = await new Promise((r) => child.on("exit", r));
  assert.ok(Date.now() - started < 20000);
  assert.equal(code, 1);
  const lines = out.trim().split("\n").map((l) => JSON.parse(l));
  assert.deepEqual(lines[0], { ev: "ready" });
  assert.equal(lines[1].ev, "error");
  assert.equal(lines.length, 2);
});
