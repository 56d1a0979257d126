// The vaulet page's pure rules: schedule encodings, scope lines, the tool search, durations and
// the explanation of a failed run.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { unit } from "./units.mjs";

const L = await unit("vaulet_logic");

describe("schedule encodings", () => {
  it("reads and writes the three kinds, with their defaults, and keeps unknown values", () => {
    const cases = [
      // stored, kind, written back after the given edit
      ["", "", {}, ""],
      ["daily@07:15", "daily", {}, "daily@07:15"],
      ["every 6h@08:30", "hours", {}, "every 6h@08:30"],
      ["45m", "minutes", {}, "45m"],
      ["weekly-ish", "keep", {}, "weekly-ish"],
      ["daily@7:15", "keep", {}, "daily@7:15"],
      ["", "", { kind: "daily" }, "daily@09:00"],
      ["", "", { kind: "hours" }, "every 6h@00:00"],
      ["", "", { kind: "hours", n: 0, time: "25:99x" }, "every 6h@00:00"],
      ["", "", { kind: "minutes", n: -3 }, "30m"],
      ["", "", { kind: "minutes", n: 1.5 }, "30m"],
      ["weekly-ish", "keep", { kind: "hours", n: 2, time: "13:05" }, "every 2h@13:05"],
    ];
    for (const [stored, kind, edit, want] of cases) {
      const s = L.parseSchedule(stored);
      assert.equal(s.kind, kind, stored);
      assert.equal(L.encodeSchedule({ ...s, ...edit }), want, `${stored} ${JSON.stringify(edit)}`);
    }
  });
});

describe("scope lines and the tool search", () => {
  it("takes one scope per line, dropping blanks and repeats", () => {
    assert.deepEqual(L.parseScopes("  path:/srv/a rw\r\n\n mcp:files \npath:/srv/a rw\n   \n"), ["path:/srv/a rw", "mcp:files"]);
    assert.deepEqual(L.parseScopes(""), []);
  });

  it("shows a whole group when its name matches, else only the matching tools", () => {
    const groups = [
      { name: "files", tools: ["file_read", "file_write", "grep"] },
      { name: "web", tools: ["web_fetch", "web_search"] },
      { name: "mcp:github", tools: ["mcp__github__issues"] },
    ];
    assert.deepEqual(L.filterToolGroups(groups, ""), groups);
    assert.deepEqual(L.filterToolGroups(groups, "FILES"), [groups[0]]);
    assert.deepEqual(L.filterToolGroups(groups, "fetch"), [{ name: "web", tools: ["web_fetch"] }]);
    assert.deepEqual(L.filterToolGroups(groups, "github"), [groups[2]]);
    assert.deepEqual(L.filterToolGroups(groups, "read"), [{ name: "files", tools: ["file_read"] }]);
    assert.deepEqual(L.filterToolGroups(groups, "nothing"), []);
  });
});

describe("durations and phases", () => {
  it("reads the engine's durations and formats spans", () => {
    const cases = [["2s", 2], ["5m0s", 300], ["1h0m0s", 3600], ["1.5s", 1.5], ["300ms", 0.3], ["1h30m", 5400], ["", null], ["5 minutes", null], ["s", null]];
    for (const [text, want] of cases) assert.equal(L.parseDuration(text), want, text);
    assert.equal(L.formatSpan(45), "45 s");
    assert.equal(L.formatSpan(200), "3 min 20 s");
    assert.equal(L.formatSpan(7500), "2 h 5 min");
    assert.equal(L.formatElapsed(7000), "0:07");
    assert.equal(L.formatElapsed(3723000), "1:02:03");
  });

  it("maps the turn's events to the phase strip", () => {
    assert.deepEqual(["chat.start", "model.thinking", "chat.tool_call", "model.token", "chat.done"].map(L.phaseOf),
      ["prompt", "reasoning", "tools", "answer", null]);
  });
});

describe("a failed run's explanation", () => {
  const timing = (prompt_tokens, prompt_eval_ms) => ({ type: "model.timing", payload: { prompt_tokens, prompt_eval_ms } });
  const stall = "no model output or tool progress for 2m0s: context deadline exceeded";

  it("compares re-reading the last prompt at the slowest measured speed with the silence limit", () => {
    // 1000 tok/s and 100 tok/s measured: the slowest is 100; the last prompt is 30000 tokens.
    const slow = L.explainFailure(stall, [timing(2000, 2000), { type: "chat.tool_call", payload: {} }, timing(10000, 100000), timing(30000, 0), timing(30000, 10000)]);
    assert.equal(slow.kind, "stall");
    assert.match(slow.text, /silence limit of 2 min/);
    assert.match(slow.text, /last prompt \(30000 tokens\).*\(100 tokens\/s\) takes about 5 min — longer than the limit/);
    const fast = L.explainFailure(stall, [timing(1000, 500), timing(4000, 1000)]);
    assert.match(fast.text, /\(2000 tokens\/s\) takes about 2 s — within the limit/);
    const none = L.explainFailure(stall, [{ type: "chat.tool_call", payload: {} }, timing(0, 0)]);
    assert.match(none.text, /No prompt-reading speed was measured/);
    assert.equal(L.slowestPromptRate([]), null);
  });

  it("names the other reasons, and points at the trace for the rest", () => {
    assert.equal(L.explainFailure("orphaned by engine restart", []).kind, "orphaned");
    assert.equal(L.explainFailure("context canceled", []).kind, "cancelled");
    const other = L.explainFailure("model m: HTTP 500 boom", []);
    assert.deepEqual(other, { kind: "other", text: "The trace below shows the last steps before the error.", showTrace: true });
  });
});

describe("a new vaulet", () => {
  it("encodes the offered schedules", () => {
    const cases = [["", "", "", ""], ["daily", "", "", "daily@10:00"], ["daily", "07:45", "", "daily@07:45"], ["daily", "7:45", "", "daily@10:00"],
      ["1h", "", "", "1h"], ["6h", "", "", "6h"], ["24h", "", "", "24h"], ["custom", "", " 90m ", "90m"]];
    for (const [kind, time, custom, want] of cases) assert.equal(L.newSchedule(kind, time, custom), want, `${kind} ${time} ${custom}`);
  });

  it("asks for a name, a persona, and a standing task when scheduled", () => {
    const ok = { name: "n", persona: "p", schedule: "", task: "" };
    assert.equal(L.newVauletProblem(ok), "");
    assert.equal(L.newVauletProblem({ ...ok, name: " " }), "Name is required");
    assert.equal(L.newVauletProblem({ ...ok, persona: "" }), "Persona is required — write one or generate it from a purpose");
    assert.equal(L.newVauletProblem({ ...ok, schedule: "1h" }), "A scheduled vaulet needs a standing task");
    assert.equal(L.newVauletProblem({ ...ok, schedule: "1h", task: "t" }), "");
  });
});

describe("schedule and health in words", () => {
  it("says what a stored schedule and a health state mean", () => {
    const cases = [
      ["daily@10:00", "Daily at 10:00"],
      ["every 6h@08:30", "Every 6 hours from 08:30"],
      ["every 1h@00:00", "Every hour from 00:00"],
      ["45m", "Every 45 minutes"],
      ["", "on demand"],
      ["weekly-ish", "weekly-ish"],
    ];
    for (const [raw, want] of cases) assert.equal(L.scheduleWords(raw), want, raw);
    assert.equal(L.healthWords("never_run"), "never run");
    assert.equal(L.healthWords("some_new_state"), "some new state");
  });
});
