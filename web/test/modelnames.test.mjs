// The picker's grouping of model names, the pop-over's window sources and agent levels, and the
// model jobs' outcome and percentage.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { unit } from "./units.mjs";

const names = await unit("modelnames");
const jobs = await unit("jobs");

describe("model groups", () => {
  it("takes only node: names for peers, named as their node", () => {
    const groups = names.groupModels(
      ["qwen3:8b", "hf.co/unsloth/Qwen3-GGUF:Q4", "node:10.0.0.5/llama3", "node:lab/qwen3:4b", "cloud:gpt", "gguf:m.gguf", "codex-cli"],
      [
        { host: "10.0.0.5", name: "desk", models: ["node:10.0.0.5/llama3"], reachable: true },
        { host: "lab", name: "lab", models: ["node:lab/qwen3:4b"] },
        { host: "gone", name: "attic", models: [], reachable: false },
      ],
    );
    const shown = Object.fromEntries(groups.map((g) => [g.label, g.models.map((m) => `${m.text}=${m.value}`)]));
    assert.deepEqual(shown, {
      "Ollama · local": ["qwen3:8b=qwen3:8b", "hf.co/unsloth/Qwen3-GGUF:Q4=hf.co/unsloth/Qwen3-GGUF:Q4"],
      "⇢ desk": ["llama3=node:10.0.0.5/llama3"],
      "⇢ lab": ["qwen3:4b=node:lab/qwen3:4b"],
      "Cloud API": ["cloud:gpt=cloud:gpt"],
      "GGUF · llama-server": ["gguf:m.gguf=gguf:m.gguf"],
      "CLI harness": ["codex-cli=codex-cli"],
      "⇢ attic · unreachable": [],
    });
    assert.equal(groups.find((g) => g.label.endsWith("unreachable")).disabled, true);
  });

  it("splits a peer's name and reads its node's name once noted", () => {
    assert.deepEqual(names.splitPeer("node:box/hf.co/x/y"), { host: "box", model: "hf.co/x/y" });
    for (const n of ["hf.co/x/y", "node:", "node:/m", "cloud:a/b"]) assert.equal(names.splitPeer(n), null, n);
    names.notePeers([{ host: "192.168.1.4", name: "studio" }]);
    assert.equal(names.peerName("192.168.1.4"), "studio");
    assert.equal(names.peerName("unknown-host"), "unknown-host");
  });
});

describe("model pop-over", () => {
  it("words each window source", () => {
    const cases = [
      ["llama_server_props", false, "set at model launch"],
      ["gguf_metadata_estimate", false, "estimate — server not started yet"],
      ["ollama_show", false, "read from the model"],
      ["cloud_declared", false, "declared by the provider"],
      ["cloud_declared+user_num_ctx", false, "your setting"],
      ["cli_managed", false, "managed by the CLI"],
      ["node_declared", false, "declared by the node"],
      ["node_undeclared", false, "node build too old to declare — fallback"],
      ["node_unknown_model", false, "not in the node's list — fallback"],
      ["node_undetermined", false, "node could not determine — fallback"],
      ["unknown", false, "fallback"],
      ["", false, "model default"],
      [undefined, false, "model default"],
      ["ollama_show", true, "your setting"],
    ];
    for (const [src, user, want] of cases) assert.equal(names.sourceLabel(src, user), want, String(src));
  });

  it("reads an agent's models as records and its levels per model", () => {
    const models = names.agentModels([
      { id: "gpt-5", label: "GPT-5", thinking_levels: ["low", "high"] },
      { id: "gpt-5-mini", thinking_levels: ["minimal", "low"] },
      "older-name",
      { label: "no id" },
    ]);
    assert.deepEqual(models.map((m) => `${m.id}|${m.label}`), ["gpt-5|GPT-5", "gpt-5-mini|gpt-5-mini", "older-name|older-name"]);
    assert.deepEqual(names.agentLevels(models, "gpt-5"), ["low", "high"]);
    assert.deepEqual(names.agentLevels(models, ""), ["low", "high", "minimal"]);
    assert.deepEqual(names.agentModels(undefined), []);
  });
});

describe("model jobs", () => {
  it("fail on the server's word and show progress as a percentage", () => {
    assert.equal(jobs.jobFailed({ id: "a", status: "error" }), true);
    assert.equal(jobs.jobFailed({ id: "a", status: "failed" }), true);
    assert.equal(jobs.jobFailed({ id: "a", status: "done" }), false);
    assert.equal(jobs.jobFailed(undefined), false);
    const cases = [[0, "0%"], [0.5, "50%"], [0.999, "100%"], [1, "100%"], [-1, ""], [undefined, ""], ["x", ""]];
    for (const [p, want] of cases) assert.equal(jobs.jobPercent(p), want, String(p));
  });
});
