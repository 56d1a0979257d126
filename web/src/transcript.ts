// Rows of the chat transcript and the effect of each consumed topic on them. Streamed text is
// flushed once per animation frame and shown as Markdown as it arrives (finished parts once, the
// open tail anew); the whole answer is rendered again when the run ends.
import type { EventData, StoredEvent } from "./events";
import type { Changed, FinishedRun } from "./routes";
import { html, render } from "lit-html";
import { K, enginePost, engine, errText, getItem } from "./api";
import { activityLabel, looksLikeImageGen, toolFamily } from "./filter";
import { ATTACHMENT_RE, enhance, loadMarkdown, markdownLoaded, markdownNodes, renderMarkdownLarge } from "./markdown";
import { nextCut, partSource, type StreamCut } from "./mdstream";
import { peerName, splitPeer } from "./modelnames";

const PHRASES = [
  "Navigating", "Charting a course", "Plotting", "Tovraniing", "Setting sail", "Reading the currents",
  "Trimming the sails", "Taking soundings", "Checking the stars", "Mapping the shoals", "Weighing anchor",
  "Holding the tiller", "Scanning the horizon", "Finding the channel", "Riding the swell", "Tacking upwind",
  "Logging the bearings", "Hauling the lines", "Sounding the depths", "Squaring the yards", "Rounding the cape",
  "Making way",
];
const CUT = 16000;
// The longest open tail rendered again on each frame: a frame renders, sanitizes and lays out
// this much text again, which on a slow machine is most of its budget.
const TAIL = 2048;

export function cut(s: string, n = CUT): string {
  return s.length > n ? s.slice(0, n) + "…" : s;
}

export function roleLabel(role: string): string {
  if (role === "user") return "YOU";
  if (role === "assistant") return "TOVRANI";
  return role.toUpperCase();
}

// A peer's model reads as the peer's name, " ⇢ " and the model; every other name as it is.
export function modelLabel(model: string): string {
  const peer = splitPeer(model);
  return peer ? peerName(peer.host) + " ⇢ " + peer.model : model;
}

export function makeRow(role: string, label: string): { row: HTMLElement; head: HTMLElement; body: HTMLElement } {
  const row = document.createElement("div");
  row.className = "msg msg-" + role;
  row.setAttribute("data-testid", "msg");
  row.setAttribute("data-role", role);
  const head = document.createElement("div");
  head.className = "msg-label";
  head.setAttribute("data-testid", "msg-label");
  head.textContent = label;
  const body = document.createElement("div");
  body.className = "msg-body md";
  body.setAttribute("data-testid", "msg-body");
  row.append(head, body);
  return { row, head, body };
}

// A user's message as typed, with the names of the files sent with it as chips.
export function fillUserBody(body: HTMLElement, text: string, files: string[]): void {
  body.classList.remove("md");
  body.textContent = text;
  if (!files.length) return;
  const line = document.createElement("div");
  line.className = "att-line";
  line.append(document.createTextNode((text ? "\n" : "") + "Attachments: "));
  files.forEach((name, i) => {
    const chip = document.createElement("span");
    chip.className = "att-chip";
    chip.setAttribute("data-testid", "msg-attachment");
    chip.textContent = name;
    line.append(chip);
    if (i < files.length - 1) line.append(document.createTextNode(", "));
  });
  body.append(line);
}

export function stepEl(kind: string, title: string, detail?: string, open = false, family = ""): HTMLElement {
  const d = document.createElement("details");
  d.className = "step step-" + kind.toLowerCase().replace(/[^a-z]+/g, "-") + (family ? " fam-" + family : "");
  d.setAttribute("data-testid", "step");
  d.setAttribute("data-kind", kind);
  d.open = open;
  const s = document.createElement("summary");
  const k = document.createElement("b");
  k.textContent = kind;
  s.append(k, document.createTextNode(" " + title));
  d.appendChild(s);
  if (detail !== undefined && detail !== "") {
    const pre = document.createElement("pre");
    pre.textContent = detail;
    d.appendChild(pre);
  }
  return d;
}

interface ToolCall {
  tool: string;
  started: number;
  ms?: number;
  step: HTMLElement;
  clock?: HTMLElement;
  timer?: number;
  done: boolean;
  refused?: string;
}

// Why a tool call did not run, in words: a malformed call, or an approval denied, expired or
// left without anyone to ask ({"ok":false,"approval":…} in the result); "" when it ran.
export function refusalOf(d: EventData): string {
  if (d?.refused) return "refused";
  const text = typeof d?.result === "string" ? d.result : typeof d?.preview === "string" ? d.preview : "";
  if (!text.startsWith("{") || !text.includes('"approval"')) return "";
  try {
    const r = JSON.parse(text);
    if (r?.ok !== false) return "";
    if (r.approval === "deny") return "denied";
    if (r.approval === "expired") return "not approved in time";
    if (r.approval === "unattended") return "not approved — nobody to ask";
  } catch {
    /* a result, not a refusal */
  }
  return "";
}

let pendingFlush = new Set<Run>();
let frame = 0;
function scheduleFlush(run: Run): void {
  pendingFlush.add(run);
  if (!frame) {
    frame = requestAnimationFrame(() => {
      frame = 0;
      const runs = pendingFlush;
      pendingFlush = new Set();
      for (const r of runs) r.flush();
    });
  }
}

// One assistant turn on screen: live while it streams, or a finished one that replayed its steps.
export class Run {
  readonly row: HTMLElement;
  readonly head: HTMLElement;
  readonly body: HTMLElement;
  private work: HTMLElement;
  private thinkBox: HTMLDetailsElement;
  private thinkText: Text;
  private toolsBox: HTMLElement;
  private toolsHead: HTMLElement;
  private toolsList: HTMLElement;
  private stepsBox: HTMLElement;
  private settledBox: HTMLElement | null = null;
  private tailBox: HTMLElement | null = null;
  private settled: StreamCut = { end: 0, fence: "" };
  private pending = "";
  private pendingThink = "";
  private calls: ToolCall[] = [];
  private filesChanged = 0;
  private phrase = 0;
  private phraseTimer = 0;
  private toolNow = "";
  private imagePlaceholder: HTMLElement | null = null;
  private jobs = new Map<string, HTMLElement>();
  private retrying: { step: HTMLElement; why: string } | null = null;
  raw = "";
  thinking = "";
  running = false;
  stopped = false;
  done = false;

  constructor(
    readonly chatId: string,
    model: string,
    private follow: () => void,
    existing?: { row: HTMLElement; head: HTMLElement; body: HTMLElement },
  ) {
    const r = existing || makeRow("assistant", "TOVRANI" + (model ? " · " + modelLabel(model) : ""));
    this.row = r.row;
    this.head = r.head;
    this.body = r.body;
    this.row.dataset.chatId = chatId;
    this.work = document.createElement("div");
    this.work.className = "working";
    this.work.setAttribute("data-testid", "working-line");
    this.work.hidden = true;
    this.thinkBox = document.createElement("details");
    this.thinkBox.className = "reasoning";
    this.thinkBox.hidden = true;
    const sum = document.createElement("summary");
    sum.textContent = "Reasoning";
    const pre = document.createElement("div");
    pre.className = "reasoning-text";
    this.thinkText = document.createTextNode("");
    pre.appendChild(this.thinkText);
    this.thinkBox.append(sum, pre);
    this.toolsBox = document.createElement("details");
    this.toolsBox.className = "tool-group";
    this.toolsBox.setAttribute("data-testid", "tool-group");
    this.toolsBox.hidden = true;
    this.toolsHead = document.createElement("summary");
    this.toolsList = document.createElement("div");
    this.toolsBox.append(this.toolsHead, this.toolsList);
    this.stepsBox = document.createElement("div");
    this.stepsBox.className = "steps";
    this.row.insertBefore(this.work, this.body);
    this.row.insertBefore(this.thinkBox, this.body);
    this.row.insertBefore(this.toolsBox, this.body);
    this.row.appendChild(this.stepsBox);
  }

  start(): void {
    if (this.done) return;
    this.running = true;
    this.row.classList.add("running");
    this.work.hidden = false;
    this.drawWork();
    window.clearInterval(this.phraseTimer);
    this.phraseTimer = window.setInterval(() => {
      this.phrase = (this.phrase + 1) % PHRASES.length;
      this.drawWork();
    }, 2400);
  }

  private drawWork(): void {
    this.work.textContent = (this.toolNow ? activityLabel(this.toolNow) : PHRASES[this.phrase]) + "…";
  }

  // Streamed pieces wait for the next frame, so a fast stream costs one DOM write per frame.
  token(text: string): void {
    if (this.done) return;
    this.raw += text;
    this.pending += text;
    scheduleFlush(this);
  }
  think(text: string): void {
    if (this.done) return;
    this.thinking += text;
    this.pendingThink += text;
    scheduleFlush(this);
  }

  flush(): void {
    if (this.pendingThink) {
      this.thinkBox.hidden = false;
      this.thinkText.appendData(this.pendingThink);
      this.pendingThink = "";
    }
    if (!this.pending) return;
    // The first pieces can come before the parser: they show as they are until it is in.
    if (!markdownLoaded()) {
      this.body.textContent = this.raw;
      void loadMarkdown().then(
        () => scheduleFlush(this),
        () => undefined,
      );
      return;
    }
    this.pending = "";
    if (!this.body.classList.contains("streaming")) {
      this.body.classList.add("streaming");
      this.body.textContent = "";
      this.settledBox = document.createElement("div");
      this.tailBox = document.createElement("div");
      this.body.append(this.settledBox, this.tailBox);
      this.settled = { end: 0, fence: "" };
    }
    // Finished parts render once; only the open tail is rendered again, each through the sanitizer.
    const cut = nextCut(this.raw, this.settled.end, this.settled.fence, TAIL);
    if (cut.end > this.settled.end) {
      const part = document.createElement("div");
      part.className = "md-part";
      // Cut inside a paragraph or a code block (the tail outgrew TAIL): drawn flush with what follows.
      const joined = !/\n[ \t]*\n$/.test(this.raw.slice(Math.max(this.settled.end, cut.end - 256), cut.end));
      part.classList.toggle("md-joined", joined);
      this.tailBox!.classList.toggle("md-after-joined", joined);
      part.replaceChildren(markdownNodes(partSource(this.raw.slice(this.settled.end, cut.end), this.settled.fence)));
      this.settledBox!.appendChild(part);
      enhance(part);
      this.settled = cut;
    }
    this.tailBox!.replaceChildren(markdownNodes(partSource(this.raw.slice(this.settled.end), this.settled.fence)));
    this.follow();
  }

  reset(): void {
    this.raw = "";
    this.pending = "";
    this.body.textContent = "";
    this.settledBox = this.tailBox = null;
    this.body.classList.remove("streaming");
  }

  private drawToolsHead(): void {
    const names: string[] = [];
    const counts = new Map<string, number>();
    for (const c of this.calls) {
      if (!counts.has(c.tool)) names.push(c.tool);
      counts.set(c.tool, (counts.get(c.tool) || 0) + 1);
    }
    const total = this.calls.reduce((s, c) => s + (c.ms || (c.done ? 0 : Date.now() - c.started)), 0);
    const shown = names.slice(0, 4).map((n) => (counts.get(n)! > 1 ? `${n} ×${counts.get(n)}` : n));
    let text = `tools → ${this.calls.length} call${this.calls.length === 1 ? "" : "s"} · ${(total / 1000).toFixed(1)}s · ${shown.join(", ")}`;
    const refused = this.calls.filter((c) => c.refused);
    if (refused.length) {
      const kinds = [...new Set(refused.map((c) => c.refused))];
      text += ` · ${refused.length === this.calls.length ? "" : refused.length + " "}${kinds.join(", ")}`;
    }
    this.toolsBox.classList.toggle("refused", refused.length > 0);
    if (this.filesChanged) text += ` · ${this.filesChanged} file${this.filesChanged === 1 ? "" : "s"} changed`;
    this.toolsHead.textContent = text;
  }

  toolCall(tool: string, args: unknown): void {
    this.toolsBox.hidden = false;
    const argText = cut(typeof args === "string" ? args : JSON.stringify(args ?? {}, null, 2));
    const step = stepEl("TOOL -> ", tool, argText, false, toolFamily(tool));
    step.setAttribute("data-tool", tool);
    const call: ToolCall = { tool, started: Date.now(), step, done: false };
    if (this.running) {
      const clock = document.createElement("div");
      clock.className = "tool-clock";
      clock.textContent = "running 0s";
      step.appendChild(clock);
      call.clock = clock;
      call.timer = window.setInterval(() => {
        clock.textContent = `running ${Math.round((Date.now() - call.started) / 1000)}s`;
      }, 1000);
      this.toolNow = tool;
      this.drawWork();
    }
    this.calls.push(call);
    this.toolsList.appendChild(step);
    if (looksLikeImageGen(tool) && !this.imagePlaceholder) {
      this.imagePlaceholder = stepEl("IMAGE", "generating image… it appears here when it lands");
      this.toolsList.appendChild(this.imagePlaceholder);
    }
    this.drawToolsHead();
  }

  toolResult(d: EventData): void {
    const tool = String(d.tool || "");
    const call = this.calls.find((c) => !c.done && c.tool === tool) || this.calls.find((c) => !c.done);
    if (!call) return;
    call.done = true;
    call.ms = typeof d.ms === "number" ? d.ms : Date.now() - call.started;
    window.clearInterval(call.timer);
    call.clock?.remove();
    const sum = call.step.querySelector("summary")!;
    call.refused = refusalOf(d) || undefined;
    sum.lastChild!.textContent = ` ${tool} · ${call.ms} ms${call.refused ? " · " + call.refused : ""}`;
    if (call.refused) call.step.classList.add("error");
    const text = typeof d.result === "string" ? d.result : typeof d.preview === "string" ? d.preview : "";
    const res = document.createElement("details");
    res.className = "tool-result";
    const rs = document.createElement("summary");
    rs.textContent = "Show result";
    const pre = document.createElement("pre");
    pre.textContent = text ? cut(text) : "No response body";
    res.append(rs, pre);
    if (d.result_deferred && d.result_seq !== undefined) {
      const runId = d.result_run_id || this.chatId;
      let loaded = false;
      res.addEventListener("toggle", async () => {
        if (!res.open || loaded) return;
        loaded = true;
        try {
          const full = await engine<Changed<"/engine/api/zez-izi/session-trace/result?run_id="> & { text?: string }>(
            `/api/zez-izi/session-trace/result?run_id=${encodeURIComponent(runId)}&seq=${encodeURIComponent(String(d.result_seq))}`,
          );
          const t = typeof full === "string" ? full : full.result ?? full.text ?? JSON.stringify(full, null, 2);
          pre.textContent = cut(String(t)) || "No response body";
        } catch (e) {
          pre.textContent = text + "\n\n" + errText(e);
        }
      });
    }
    call.step.appendChild(res);
    if (this.toolNow === tool) {
      this.toolNow = this.calls.find((c) => !c.done)?.tool || "";
      this.drawWork();
    }
    this.drawToolsHead();
  }

  diff(d: EventData): void {
    this.toolsBox.hidden = false;
    this.filesChanged++;
    const lines = String(d.diff || "").split("\n");
    const step = stepEl("DIFF", `+${d.added ?? 0} −${d.removed ?? 0} ${d.path || ""}`, undefined, lines.length <= 24);
    if (d.matched_by) {
      const w = document.createElement("div");
      w.className = "warn";
      w.textContent = `matched by ${d.matched_by} — check this`;
      step.appendChild(w);
    }
    const pre = document.createElement("pre");
    pre.className = "diff";
    for (const l of lines) {
      const span = document.createElement("span");
      span.className = l.startsWith("+") ? "add" : l.startsWith("-") ? "del" : l.startsWith("@@") ? "hunk" : "";
      span.textContent = l + "\n";
      pre.appendChild(span);
    }
    step.appendChild(pre);
    if (d.elided_chars) {
      const n = document.createElement("div");
      n.className = "muted";
      n.textContent = `${d.elided_chars} characters not shown`;
      step.appendChild(n);
    }
    this.toolsList.appendChild(step);
    this.drawToolsHead();
  }

  artifact(d: EventData): void {
    const id = String(d.id || "");
    if (!/^att_[0-9a-f]{24}$/.test(id) || !String(d.mime || "").startsWith("image/")) return;
    const src = "/engine/api/attachments/" + id;
    if (!ATTACHMENT_RE.test(src)) return;
    const fig = document.createElement("figure");
    fig.className = "artifact";
    fig.setAttribute("data-testid", "artifact");
    const img = document.createElement("img");
    img.src = src;
    img.alt = String(d.alt || d.filename || "image");
    img.onerror = () => {
      const a = document.createElement("a");
      a.href = src;
      a.download = String(d.filename || id);
      a.textContent = "Download " + (d.filename || id);
      fig.replaceChildren(a);
    };
    fig.appendChild(img);
    // The person's own attached image belongs on their message, the row before this turn's.
    if (d.role === "user") {
      let prev = this.row.previousElementSibling;
      while (prev && !(prev.classList.contains("msg") && prev.getAttribute("data-role") === "user")) prev = prev.previousElementSibling;
      if (prev) {
        if (!prev.querySelector(`img[src="${src}"]`)) (prev.querySelector(".msg-body") || prev).appendChild(fig);
        return;
      }
    }
    this.imagePlaceholder?.remove();
    this.imagePlaceholder = null;
    this.row.insertBefore(fig, this.stepsBox);
  }

  step(kind: string, title: string, detail?: string, open = false): HTMLElement {
    const s = stepEl(kind, title, detail, open);
    this.stepsBox.appendChild(s);
    // A failure is shown where the reader is looking, whether or not the view follows the stream.
    if (kind === "ERROR" && s.isConnected) s.scrollIntoView({ block: "nearest" });
    return s;
  }

  // A round's retries are one step, updated in place: the failure is said once, when it first
  // happens, and the attempts count on beside it.
  retry(note: string): void {
    const cut = note.indexOf("): ");
    const title = cut >= 0 ? note.slice(0, cut + 1) : note;
    const why = cut >= 0 ? note.slice(cut + 3) : "";
    if (!this.retrying) {
      const step = stepEl("RETRY", title, why, true);
      this.stepsBox.appendChild(step);
      this.retrying = { step, why };
      return;
    }
    this.retrying.step.querySelector("summary")!.lastChild!.textContent = " " + title;
    if (why !== this.retrying.why) {
      let pre = this.retrying.step.querySelector("pre");
      if (!pre) this.retrying.step.appendChild((pre = document.createElement("pre")));
      pre.textContent = this.retrying.why = why;
    }
  }

  // One step per compaction job, updated in place as the job moves on.
  jobStep(key: string, title: string, detail?: string, failed = false): HTMLElement {
    let s = this.jobs.get(key);
    if (!s) {
      s = stepEl("CONTEXT", title);
      this.jobs.set(key, s);
      this.stepsBox.appendChild(s);
    }
    s.querySelector("summary")!.lastChild!.textContent = " " + title;
    if (detail) {
      let pre = s.querySelector("pre");
      if (!pre) s.appendChild((pre = document.createElement("pre")));
      pre.textContent = detail;
    }
    if (failed) {
      (s as HTMLDetailsElement).open = true;
      s.classList.add("error");
    }
    return s;
  }

  progress(key: string, gen: number, cap: number): void {
    const s = this.jobStep(key, "summarizing earlier conversation…");
    let bar = s.querySelector("progress");
    if (!bar) s.appendChild((bar = document.createElement("progress")));
    bar.max = cap || 512;
    bar.value = Math.min(gen / 4, bar.max);
  }

  contextCard(d: EventData): void {
    const managed = !!d.managed_by_harness;
    const msgs = Array.isArray(d.messages) ? d.messages.length : (d.history_messages ?? d.messages ?? 0);
    const tools = d.tool_count ?? (Array.isArray(d.tools) ? d.tools.length : 0);
    const head = [d.model || "", managed || !d.runtime_ctx_tokens ? "" : `window ${d.runtime_ctx_tokens}`, `${msgs} messages`, `${tools} tools`]
      .filter(Boolean)
      .join(" · ");
    const lines: string[] = [];
    for (const [k, v] of Object.entries(d || {})) {
      if (managed && /ctx|window|budget/.test(k)) continue;
      if (k === "messages" && Array.isArray(v)) continue;
      lines.push(`${k}: ${typeof v === "string" ? v : JSON.stringify(v)}`);
    }
    this.step("CONTEXT", head, cut(lines.join("\n")), getItem(K.ctxDetailed) === "1");
  }

  // The end of the run: the answer is rendered as Markdown, the working line goes.
  finish(d: EventData, stoppedLocally: boolean): void {
    // Streamed text still waiting for its frame is drawn with the whole answer below.
    this.pending = "";
    this.flush();
    this.done = true;
    this.running = false;
    this.row.classList.remove("running");
    window.clearInterval(this.phraseTimer);
    this.work.hidden = true;
    for (const c of this.calls) {
      window.clearInterval(c.timer);
      c.clock?.remove();
    }
    const answer = typeof d?.answer === "string" && d.answer ? d.answer : this.raw;
    const thinking = typeof d?.thinking === "string" && d.thinking ? d.thinking : this.thinking;
    if (thinking) {
      this.thinkBox.hidden = false;
      this.thinkText.data = thinking;
    }
    this.body.classList.remove("streaming");
    const err = typeof d?.error === "string" ? d.error : "";
    if (answer) renderMarkdownLarge(this.body, answer);
    else this.body.textContent = stoppedLocally || this.stopped ? "(stopped)" : err ? "" : "(no output)";
    if (err) {
      if (this.stopped || stoppedLocally || /cancel/i.test(err)) {
        if (!this.row.querySelector("[data-kind=STOPPED]")) this.step("STOPPED", "turn cancelled");
      } else {
        // The failure the retries already showed is said by the error alone.
        const r = this.retrying;
        if (r && r.why && err.startsWith(r.why.replace(/…$/, ""))) {
          r.step.querySelector("pre")?.remove();
          (r.step as HTMLDetailsElement).open = false;
        }
        this.step("ERROR", err, undefined, true).classList.add("error");
      }
    }
  }

  stopNow(): void {
    this.stopped = true;
    if (!this.row.querySelector("[data-kind=STOPPED]")) this.step("STOPPED", "turn cancelled");
    this.finish({}, true);
  }
}

// The folded line of a finished turn whose steps were not sent with the page.
export function deferredLine(run: FinishedRun, sessionId: string, onEvents: (events: StoredEvent[]) => void): HTMLElement {
  const ed = run.events_deferred || {};
  const names: string[] = (ed.tool_names || []).slice(0, 4);
  const d = document.createElement("details");
  d.className = "step deferred";
  d.setAttribute("data-testid", "deferred-steps");
  const s = document.createElement("summary");
  s.textContent = `${ed.tool_calls ?? 0} tool calls · ${names.join(", ")}${ed.has_diffs ? " · edits" : ""} · ${((ed.event_bytes || 0) / 1024).toFixed(1)} kB — open to load`;
  d.appendChild(s);
  let loaded = false;
  d.addEventListener("toggle", async () => {
    if (!d.open || loaded) return;
    loaded = true;
    try {
      const r = await engine<Changed<"/engine/api/sessions/run-events?id=">>(
        `/api/sessions/run-events?id=${encodeURIComponent(sessionId)}&run_id=${encodeURIComponent(run.run_id)}&defer_results=1`,
      );
      d.remove();
      onEvents((r.run && r.run.events) || []);
    } catch (e) {
      s.textContent = errText(e);
    }
  });
  return d;
}

// A dismissible tip at the page's edge.
export function showTip(text: string, ttl: number): void {
  let host = document.querySelector<HTMLElement>(".tips");
  if (!host) {
    host = document.createElement("div");
    host.className = "tips";
    document.body.appendChild(host);
  }
  const tip = document.createElement("div");
  tip.className = "tip";
  tip.setAttribute("data-testid", "tip");
  const close = () => tip.remove();
  render(html`<span>${text}</span><button aria-label="Dismiss" @click=${close}>×</button>`, tip);
  host.appendChild(tip);
  window.setTimeout(close, ttl > 0 ? ttl : 120000);
}

export async function stopChat(chatId: string): Promise<string> {
  try {
    const r = await enginePost<Changed<"/engine/api/chat/stop">>("/api/chat/stop", { chat_id: chatId });
    if (r && r.stopped === false) return "Stop did not reach the turn — " + (r.error || "it is running but not cancellable from here");
  } catch (e) {
    return "Stop did not reach the turn — " + errText(e);
  }
  return "";
}

