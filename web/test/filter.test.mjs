// Which bus events reach the transcript on screen, and which names count as embedding models.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { unit } from "./units.mjs";

const { TranscriptFilter, isEmbeddingModel } = await unit("filter");

describe("transcript filter", () => {
  it("passes global topics, bound chats and the shown session; drops the rest", () => {
    const f = new TranscriptFilter(true);
    f.reset("s1");
    const cases = [
      ["model.ready", { model: "m" }, "pass"],
      ["approval.request", { chat_id: "other", session_id: "s9" }, "pass"],
      ["chat.start", { chat_id: "dm-agent-1", session_id: "s1" }, "drop"],
      ["chat.start", { chat_id: "c9", session_id: "s9" }, "drop"],
      ["chat.note", { note: "no chat, no session" }, "pass"],
      // The shown session binds its chat; later events of that chat carry no session.
      ["chat.start", { chat_id: "c1", session_id: "s1" }, "pass"],
      ["chat.tool_call", { chat_id: "c1" }, "pass"],
      // A chat first seen with another session stays another session's.
      ["chat.tool_call", { chat_id: "c9" }, "drop"],
    ];
    for (const [topic, data, want] of cases) assert.equal(f.check(topic, data), want, `${topic} ${JSON.stringify(data)}`);
  });

  it("shows each streamed piece once, from the snapshot's sequence on", () => {
    const f = new TranscriptFilter(true);
    f.reset("s1");
    f.bind("c1");
    f.setSeq("c1", 5);
    const seqs = [3, 5, 6, 6, 8, 7];
    const got = seqs.map((n) => f.check("model.token", { chat_id: "c1", text: "x", stream_seq: n }));
    assert.deepEqual(got, ["drop", "drop", "pass", "drop", "pass", "drop"]);
    // Pieces without a sequence are not ordered and pass.
    assert.equal(f.check("model.token", { chat_id: "c1", text: "y" }), "pass");
    // A new session forgets the bound chats and their sequences.
    f.reset("s2");
    assert.equal(f.check("model.token", { chat_id: "c1", stream_seq: 1 }), "drop");
  });

  it("keeps an agent's direct chat only where it is not refused", () => {
    const f = new TranscriptFilter(false);
    f.reset("s1");
    assert.equal(f.check("chat.start", { chat_id: "dm-a", session_id: "s1" }), "pass");
  });
});

describe("embedding models", () => {
  it("are told by name, a peer's by its model part", () => {
    const cases = [
      ["nomic-embed-text", true],
      ["hf.co/BAAI/bge-m3:latest", true],
      ["node:box/mxbai-embed-large", true],
      ["intfloat/e5", true],
      ["qwen3:8b", false],
      ["hf.co/unsloth/Qwen3-8B-GGUF:Q4_K_M", false],
      ["node:bge-box/llama3", false],
    ];
    for (const [name, want] of cases) assert.equal(isEmbeddingModel(name), want, name);
  });
});
