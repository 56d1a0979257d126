// What each stored or streamed topic of a turn adds to that turn's row: tool steps, diffs, notes,
// artifacts, context and compaction steps, delegate and agent steps.
import type { EventData } from "../events";
import type { Run } from "../transcript";

export function delegateStats(d: EventData): string {
  const s = d.stats || {};
  return `${s.completion_tokens ?? s.tokens ?? 0} tok · ${Number(s.tok_per_sec ?? s.rate ?? 0).toFixed(1)} tok/s`;
}

export function applyToRun(run: Run, topic: string, d: EventData): void {
  switch (topic) {
    case "chat.tool_call":
      return run.toolCall(String(d.tool || ""), d.args);
    case "chat.tool_result":
      return run.toolResult(d);
    case "file.diff":
      return run.diff(d);
    case "chat.note":
      if (d.retry_attempt !== undefined) return run.retry(String(d.note || ""));
      run.step("NOTE", String(d.note || ""));
      return;
    case "chat.artifact":
      return run.artifact(d);
    case "chat.context":
      return run.contextCard(d);
    case "compaction.progress":
      return run.progress(String(d.job_id || run.chatId), Number(d.gen_chars || 0), Number(d.cap_tokens || 512));
    case "chat.waiting_on_context":
    case "compaction.running":
    case "compaction.committed":
    case "compaction.failed":
    case "compaction.superseded":
    case "chat.context_ready": {
      const titles: Record<string, string> = {
        "chat.waiting_on_context": "waiting for context — reply is paused",
        "compaction.running": "summarizing earlier conversation…",
        "compaction.committed": "conversation compacted — through message " + (d.through ?? d.covers_through_seq ?? d.message ?? ""),
        "compaction.failed": "summarization failed",
        "compaction.superseded": "summary superseded",
        "chat.context_ready": "context ready",
      };
      run.jobStep(String(d.job_id || run.chatId), titles[topic], d.error ? String(d.error) : undefined, topic === "compaction.failed");
      return;
    }
    case "delegate.start":
      run.step("DELEGATE · " + (d.model || ""), "started");
      return;
    case "delegate.done": {
      const s = d.stats || {};
      run.step("DELEGATE STATS", `${s.completion_tokens ?? s.tokens ?? 0} tok · ${Number(s.tok_per_sec ?? s.rate ?? 0).toFixed(1)} tok/s`);
      return;
    }
    case "delegate.error":
      run.step("DELEGATE FAILED", String(d.error || "")).classList.add("error");
      return;
    case "agent.invoke.started":
      run.step("AGENT", `${d.agent || ""} is working`);
      return;
    case "agent.invoke.finished":
      run.step("AGENT", d.error ? `${d.agent || ""} failed: ${d.error}` : `${d.agent || ""} finished · ${d.rounds ?? 0} rounds · ${d.tool_calls ?? 0} tool calls`);
      return;
    case "agent.brain_error":
      run.step("AGENT MEMORY ERROR", "the agent runs without memory", String(d.error || ""));
      return;
  }
  if (topic.startsWith("cli.compaction.")) {
    run.step("CLI CONTEXT", `the command-line agent compacted its own context (${topic.slice(15)}); no summarizer of Tovrani ran`);
  } else if (topic.startsWith("cli.handoff.")) {
    const s = topic.slice(12);
    run.step("CLI HANDOFF", s === "requested" ? "export requested" : s === "ready" ? "summary ready" : "failed — The receiving model was not called.");
  }
}

