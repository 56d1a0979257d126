// Frames of the engine socket and each consumer's reconnect delays.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { unit } from "./units.mjs";

const { decodeFrame, nextDelay, RULES } = await unit("socket");

const frame = (topic, extra = {}) => JSON.stringify({ op: "event", event: { topic, data: { chat_id: "c" } }, ...extra });

describe("socket frames", () => {
  it("passes live events the rule wants and skips replays unless it reads them", () => {
    const cases = [
      ["chat live", RULES.chat, frame("chat.start"), "chat.start"],
      ["chat replay", RULES.chat, frame("chat.start", { replay: true }), null],
      ["permission topic", RULES.permission, frame("approval.request"), "approval.request"],
      ["permission other topic", RULES.permission, frame("chat.start"), null],
      // A topic named inside another event's text is no match.
      ["permission topic in a payload", RULES.permission,
        JSON.stringify({ op: "event", event: { topic: "model.token", data: { text: "approval.request" } } }), null],
      ["bell replay", RULES.bell, frame("notification.new", { replay: true }), "notification.new"],
      ["not an event", RULES.chat, JSON.stringify({ op: "hello" }), null],
      ["broken", RULES.chat, "{not json", null],
      ["no event object", RULES.chat, JSON.stringify({ op: "event", event: "x" }), null],
    ];
    for (const [name, rule, raw, want] of cases) {
      const got = decodeFrame(raw, rule);
      assert.equal(got ? got.ev.topic : null, want, name);
    }
  });

  it("gives every event a data object", () => {
    const got = decodeFrame(JSON.stringify({ op: "event", event: { topic: "engine.ready" } }), RULES.chat);
    assert.deepEqual(got.ev.data, {});
    assert.equal(got.replay, false);
  });
});

describe("reconnect delays", () => {
  it("follow each consumer's row", () => {
    const delays = (rule, n) => Array.from({ length: n }, (_, i) => nextDelay(rule, i + 1));
    assert.deepEqual(delays(RULES.chat, 7), [2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    assert.deepEqual(delays(RULES.vaulet, 6), [2000, 4000, 8000, 16000, 30000, 30000]);
    assert.deepEqual(delays(RULES.permission, 3), [2000, 2000, 2000]);
    assert.deepEqual(delays(RULES.question, 3), [2000, 2000, 2000]);
    assert.deepEqual(delays(RULES.bell, 2), [0, 0]);
    assert.equal(RULES.chat.probeAfter, 3);
  });
});
