// The Chat view: sessions sidebar, model bar, transcript, composer; its own engine socket.
import { html, render, nothing } from "lit-html";
import { EngineOffline, K, emit, engine, enginePost, errText, getItem, on, setItem, webFetch } from "./api";
import { EngineSocket, RULES } from "./socket";
import { TranscriptFilter } from "./filter";
import { loadModels, openAddModel, openModelSettings, type ModelList } from "./models";
import { renderMarkdown } from "./markdown";
import { statusModel, statusTiming, statusTokens } from "./status";
import { brand } from "./theme";
import { Run, deferredLine, fillUserBody, makeRow, modelLabel, roleLabel, showTip, stopChat } from "./transcript";
import { confirmDialog } from "./confirm";
import { clipIcon } from "./icons";
import type { View } from "./view";

const PAGE = 50;
const ADD_MODEL = "__tovrani_add_model__";
const COMMANDS = [
  { name: "new", hint: "Start a new chat", kind: "cmd" },
  { name: "compact", hint: "Summarize this chat's older messages now", kind: "cmd" },
  { name: "stop", hint: "Stop the running turn", kind: "cmd" },
];

interface Upload {
  key: number;
  file: File;
  name: string;
  state: "uploading" | "ready" | "failed";
  id?: string;
  done?: Promise<void>;
}

// A model's state as the engine reports it ("status", or "state" in older shapes).
function stateOf(s: any): string {
  if (!s) return "";
  if (typeof s === "string") return s;
  return String(s.status ?? s.state ?? "");
}

export function createChatView(): View {
  const el = document.createElement("section");
  el.className = "view chat-view";
  el.setAttribute("data-testid", "view-chat");
  const side = document.createElement("div");
  side.className = "side-view";

  const filter = new TranscriptFilter(true);
  const runs = new Map<string, Run>();
  let session = "";
  let sessions: any[] = [];
  let sessionsErr = "";
  let models: ModelList = { groups: [], names: [], selected: "", error: "" };
  let picked = "";
  let states: Record<string, any> = {};
  let chip = "connecting…";
  let tools = getItem(K.tools) === "1";
  let delegate = getItem(K.delegate) === "1";
  let running = false;
  let activeChat = "";
  let olderCount = 0;
  let oldestSeq = 0;
  let loadingOlder = false;
  let uploads: Upload[] = [];
  let uploadKey = 0;
  let skill = "";
  let palette: { name: string; hint: string; kind: string }[] = [];
  let paletteIdx = 0;
  const skillCache = new Map<string, { name: string; hint: string; kind: string }[]>();
  let loadSeq = 0;
  let sessionModel = "";

  // ---- layout ----
  render(
    html`<div class="chat-bar" data-testid="chat-bar"></div>
      <div class="transcript" data-testid="transcript"></div>
      <div class="composer">
        <div class="palette" data-testid="slash-palette" hidden></div>
        <div class="tray" data-testid="attach-tray"></div>
        <div class="compose-row">
          <span class="skill-chip" data-testid="skill-chip" hidden></span>
          <textarea data-testid="composer" rows="1" placeholder="Message Tovrani…"></textarea>
          <input type="file" multiple hidden data-testid="attach-input" />
          <button data-testid="attach" title="Attach files" aria-label="Attach files">${clipIcon}</button>
          <button class="primary" data-testid="send">Send</button>
        </div>
      </div>`,
    el,
  );
  const bar = el.querySelector<HTMLElement>(".chat-bar")!;
  const transcript = el.querySelector<HTMLElement>(".transcript")!;
  const ta = el.querySelector<HTMLTextAreaElement>("textarea")!;
  const sendBtn = el.querySelector<HTMLButtonElement>("[data-testid=send]")!;
  const fileInput = el.querySelector<HTMLInputElement>("[data-testid=attach-input]")!;
  const trayEl = el.querySelector<HTMLElement>(".tray")!;
  const paletteEl = el.querySelector<HTMLElement>(".palette")!;
  const skillChip = el.querySelector<HTMLElement>(".skill-chip")!;

  const nearBottom = () => transcript.scrollHeight - transcript.scrollTop - transcript.clientHeight < 60;
  let following = true;
  transcript.addEventListener("scroll", () => {
    following = nearBottom();
    if (transcript.scrollTop < 240 && olderCount > 0 && !loadingOlder) void loadOlder();
  });
  const follow = () => {
    if (following) transcript.scrollTop = transcript.scrollHeight;
  };
  const toBottom = () => {
    following = true;
    transcript.scrollTop = transcript.scrollHeight;
  };

  // ---- top bar ----
  const drawBar = () => {
    const others = Object.entries(states).filter(
      ([m, s]) => m !== picked && ["busy", "loading", "ready", "error"].includes(stateOf(s)),
    );
    const pickedState = states[picked];
    const pstate = stateOf(pickedState);
    const modelChip =
      pstate === "ready" ? "ready" : pstate === "busy" ? "working…" : pstate === "loading" ? `loading ${picked}…` : pstate === "error" ? "load failed: " + (pickedState?.error || "") : "";
    render(
      html`<select data-testid="model-picker" @change=${onPick}>
          ${models.error
            ? html`<option value="">${models.error}</option>`
            : models.names.length
              ? nothing
              : html`<option value="">no models yet</option>`}
          ${models.groups.map(
            (g) => html`<optgroup label=${g.label} ?disabled=${!!g.disabled}>
              ${g.models.map((m) => html`<option value=${m.value} ?selected=${m.value === picked}>${m.text}</option>`)}
              ${g.note ? html`<option disabled>${g.note}</option>` : nothing}
            </optgroup>`,
          )}
          <option value=${ADD_MODEL}>＋ Add a model…</option>
        </select>
        <label class="switch"><input type="checkbox" data-testid="tools-switch" .checked=${tools} @change=${(e: Event) => {
          tools = (e.target as HTMLInputElement).checked;
          setItem(K.tools, tools ? "1" : "0");
        }} /> Tools</label>
        <label class="switch"><input type="checkbox" data-testid="delegate-switch" .checked=${delegate} @change=${(e: Event) => {
          delegate = (e.target as HTMLInputElement).checked;
          setItem(K.delegate, delegate ? "1" : "0");
        }} /> Delegate</label>
        <button data-testid="model-settings-open" title="Model settings" ?disabled=${!picked}
          @click=${(e: Event) => picked && openModelSettings(e.currentTarget as HTMLElement, picked)}>⚙</button>
        <span class="chip" data-testid="conn-chip">${chip}</span>
        ${modelChip ? html`<span class="chip" data-testid="model-chip">${modelChip}</span>` : nothing}
        ${others.map(([m, s]) => {
          const st = stateOf(s);
          return html`<span class="chip small ${st}" title=${st} @click=${() => {
            if (st === "error") {
              delete states[m];
              drawBar();
            }
          }}>${m} · ${st}</span>`;
        })}`,
      bar,
    );
  };

  const onPick = (e: Event) => {
    const sel = e.target as HTMLSelectElement;
    if (sel.value === ADD_MODEL) {
      sel.value = picked;
      openAddModel(() => void reloadModels(picked));
      return;
    }
    pick(sel.value, true);
  };

  const pick = (name: string, warm: boolean) => {
    picked = name;
    if (name) setItem(K.model, name);
    statusModel(name);
    drawBar();
    void readThinking();
    if (warm && name) void warmUp(name);
  };

  const warmUp = async (name: string) => {
    const s = stateOf(states[name]);
    if (["ready", "busy", "loading"].includes(s)) return;
    try {
      await enginePost("/api/model/ready", { model: name });
    } catch {
      /* warming up is best effort */
    }
  };

  const reloadModels = async (want = "") => {
    models = await loadModels();
    const stored = getItem(K.model) || "";
    // With none of those in the list, the first listed model stands, as the picker shows it.
    const choice = [want, sessionModel, stored, models.selected].find((m) => m && models.names.includes(m)) || models.names[0] || "";
    pick(choice, !!choice);
  };

  const reloadStates = async () => {
    try {
      const r = await engine("/api/models/state");
      const next: Record<string, any> = {};
      const list = r.states || {};
      if (Array.isArray(list)) for (const s of list) next[s.model || s.name] = s;
      else Object.assign(next, list);
      states = next;
    } catch {
      /* chips stay as they were */
    }
    drawBar();
  };

  // ---- sidebar ----
  const drawSide = () => {
    render(
      html`<h4>Sessions</h4>
        <button class="primary wide" data-testid="new-chat" @click=${() => emit("tovrani:chat-new-request")}>New chat</button>
        ${sessionsErr
          ? html`<p class="muted" data-testid="sessions-error">Session store unavailable.</p>`
          : sessions.map((s) => {
              const when = s.last_active_at ? new Date(s.last_active_at * 1000).toLocaleString() : "";
              const meta = [when, s.model_ref || "", `${s.message_count ?? 0} messages`].filter(Boolean).join(" · ");
              return html`<div class="session ${s.id === session ? "on" : ""}" data-testid="session-item" data-id=${s.id}>
                <button class="session-open" @click=${() => activate(s.id)}>
                  <span class="title">${s.title || "Untitled session"}</span><span class="muted small">${meta}</span>
                </button>
                <button class="session-del" title="Delete" data-testid="session-delete" @click=${() => remove(s.id)}>×</button>
              </div>`;
            })}`,
      side,
    );
  };

  const reloadSessions = async () => {
    try {
      const r = await engine("/api/sessions");
      sessions = r.sessions || [];
      sessionsErr = "";
      if (!session && r.active) await loadSession(r.active);
    } catch (e) {
      sessionsErr = errText(e);
      if (e instanceof EngineOffline && !transcript.querySelector("[data-testid=error-row]")) errorRow(errText(e));
    }
    drawSide();
  };

  const activate = async (id: string) => {
    try {
      await enginePost("/api/sessions/activate", { id });
    } catch (e) {
      return errorRow(errText(e));
    }
    emit("tovrani:session-activate", { id });
  };

  const remove = async (id: string) => {
    if (!(await confirmDialog("Delete this chat?", "Its messages and their traces are removed for good.", "Delete chat"))) return;
    try {
      await enginePost("/api/sessions/delete", { id });
    } catch (e) {
      return errorRow(errText(e));
    }
    if (id === session) clearTranscript("");
    emit("tovrani:sessions-changed", {});
  };

  // ---- transcript ----
  const clearTranscript = (id: string) => {
    for (const r of runs.values()) if (r.running) r.finish({}, true);
    runs.clear();
    transcript.textContent = "";
    session = id;
    filter.reset(id);
    olderCount = 0;
    oldestSeq = 0;
    setRunning(false, "");
    drawSide();
  };

  const emptyState = () => {
    if (transcript.querySelector(".msg")) return;
    const e = document.createElement("div");
    e.className = "empty";
    render(brand(), e);
    transcript.appendChild(e);
  };

  const errorRow = (text: string) => {
    const r = makeRow("error", "ERROR");
    r.row.querySelector(".msg-body")!.textContent = text;
    r.row.setAttribute("data-testid", "error-row");
    transcript.appendChild(r.row);
    r.row.scrollIntoView({ block: "nearest" });
  };

  const userRow = (text: string, suffix = "", files: string[] = []) => {
    const r = makeRow("user", "YOU" + suffix);
    fillUserBody(r.body, text, files);
    transcript.querySelector(".empty")?.remove();
    transcript.appendChild(r.row);
    return r.row;
  };

  const newRun = (chatId: string, model: string): Run => {
    let run = runs.get(chatId);
    if (run) return run;
    run = new Run(chatId, model, follow);
    runs.set(chatId, run);
    transcript.querySelector(".empty")?.remove();
    transcript.appendChild(run.row);
    return run;
  };

  // Builds rows of stored messages; a run's stored events replay after its assistant message.
  const messageRows = (msgs: any[], activity: any[], sid: string): DocumentFragment => {
    const frag = document.createDocumentFragment();
    const byMsg = new Map<string, any>();
    const typed = new Map<string, any>();
    for (const r of activity || []) {
      if (r.assistant_message_id) byMsg.set(r.assistant_message_id, r);
      // What the person typed beside a message stored with its files' text.
      const um = (r.events || []).find((e: any) => e.type === "user_message")?.payload;
      if (r.user_message_id && um && typeof um.text === "string") typed.set(r.user_message_id, um);
    }
    for (const m of msgs) {
      if (m.role === "assistant") {
        const row = makeRow("assistant", m.model ? "TOVRANI · " + modelLabel(m.model) : "TOVRANI");
        const run = new Run(m.run_id || m.id, "", () => undefined, row);
        frag.appendChild(run.row);
        const act = byMsg.get(m.id);
        if (act) {
          if (act.events_deferred) {
            run.row.insertBefore(
              deferredLine(act, sid, (events) => events.forEach((ev) => applyToRun(run, ev.type, ev.payload || {}))),
              run.body,
            );
          } else for (const ev of act.events || []) applyToRun(run, ev.type, ev.payload || {});
        }
        // A turn that was stopped or failed says so again, as it did live.
        const done = (act?.events || []).find((e: any) => e.type === "chat.done")?.payload;
        const error = typeof done?.error === "string" ? done.error : act?.status === "aborted" ? "cancelled" : "";
        run.finish({ answer: m.content, thinking: m.thinking, error }, false);
        if (!m.content) run.body.textContent = "(no output)";
      } else {
        const r = makeRow(m.role, roleLabel(m.role));
        const um = m.role === "user" ? typed.get(m.id) : undefined;
        if (um) fillUserBody(r.body, um.text, (um.attachments || []).map((a: any) => String(a?.filename || a?.id || "")));
        else if (m.role === "user") fillUserBody(r.body, m.content || "", []);
        else renderMarkdown(r.body, m.content || "");
        frag.appendChild(r.row);
      }
    }
    return frag;
  };

  const olderButton = () => {
    transcript.querySelector(".older")?.remove();
    if (olderCount <= 0) return;
    const b = document.createElement("button");
    b.className = "older";
    b.setAttribute("data-testid", "show-earlier");
    b.textContent = olderCount === 1 ? "Show 1 earlier message" : `Show earlier messages (${olderCount})`;
    b.onclick = () => void loadOlder();
    transcript.prepend(b);
  };

  // Events that arrive while a session loads wait for it, then pass the filter against the
  // loaded snapshot, so nothing streamed in between is lost or shown twice.
  let held: [string, any][] | null = null;
  const loadSession = async (id: string) => {
    const mine = ++loadSeq;
    held = held || [];
    let r: any;
    try {
      r = await engine(`/api/sessions/messages?id=${encodeURIComponent(id)}&limit=${PAGE}&defer_results=1`);
    } catch (e) {
      if (mine === loadSeq) {
        errorRow(errText(e));
        release();
      }
      return;
    }
    if (mine !== loadSeq) return;
    clearTranscript(r.id || id);
    olderCount = r.older_count || 0;
    const msgs: any[] = r.messages || [];
    oldestSeq = msgs.length ? msgs[0].seq : 0;
    sessionModel = r.model_ref || "";
    if (r.model_ref && models.names.includes(r.model_ref)) pick(r.model_ref, true);
    transcript.appendChild(messageRows(msgs, r.activity_runs || [], session));
    olderButton();
    // The running turn reopens with what it has said so far; later pieces continue from its seq.
    const ar = r.active_run;
    if (ar && ar.chat_id) {
      filter.bind(ar.chat_id);
      filter.setSeq(ar.chat_id, Number(ar.seq));
      const run = newRun(ar.chat_id, ar.model || "");
      if (ar.thinking_so_far) run.think(ar.thinking_so_far);
      if (ar.answer_so_far) run.token(ar.answer_so_far);
      run.start();
      setRunning(true, ar.chat_id);
    }
    for (const d of r.live_delegates || []) {
      if (d.session_id && d.session_id !== session) continue;
      const run = newRun("delegate:" + d.id, "");
      run.head.textContent = "DELEGATE · " + (d.model || "");
      if (d.text_so_far) run.token(d.text_so_far);
      run.start();
    }
    release();
    await loadQueued();
    if (!transcript.querySelector(".msg")) emptyState();
    drawSide();
    toBottom();
  };
  const release = () => {
    const list = held || [];
    held = null;
    for (const [t, d] of list) onEvent(t, d);
  };

  const loadOlder = async () => {
    if (!session || olderCount <= 0 || loadingOlder) return;
    loadingOlder = true;
    try {
      const r = await engine(
        `/api/sessions/messages?id=${encodeURIComponent(session)}&limit=${PAGE}&before_seq=${oldestSeq}&defer_results=1`,
      );
      const msgs: any[] = r.messages || [];
      if (msgs.length) oldestSeq = msgs[0].seq;
      olderCount = msgs.length ? r.older_count || 0 : 0;
      const h = transcript.scrollHeight;
      transcript.querySelector(".older")?.remove();
      transcript.prepend(messageRows(msgs, r.activity_runs || [], session));
      olderButton();
      transcript.scrollTop += transcript.scrollHeight - h;
    } catch (e) {
      errorRow(errText(e));
    } finally {
      loadingOlder = false;
    }
  };

  const loadQueued = async () => {
    for (const q of transcript.querySelectorAll(".queued")) q.remove();
    if (!session) return;
    try {
      const r = await engine(`/api/chat/followups?session_id=${encodeURIComponent(session)}`);
      for (const f of r.pending || []) userRow(f.message || "", " · QUEUED — runs when this turn ends").classList.add("queued");
    } catch {
      /* the queue shows again on the next load */
    }
  };

  // ---- running state ----
  const setRunning = (on: boolean, chatId: string) => {
    running = on;
    activeChat = on ? chatId : "";
    sendBtn.textContent = on ? "Stop" : "Send";
    sendBtn.classList.toggle("stop", on);
    sendBtn.setAttribute("data-state", on ? "stop" : "send");
  };

  const stop = async () => {
    const id = activeChat;
    const run = runs.get(id);
    run?.stopNow();
    setRunning(false, "");
    if (!id) return;
    const problem = await stopChat(id);
    if (problem) (run ? run.step("ERROR", problem, undefined, true) : errorRow(problem));
  };

  // ---- sending ----
  const waitUploads = async () => {
    while (uploads.some((u) => u.state === "uploading")) await Promise.all(uploads.map((u) => u.done));
  };

  const send = async () => {
    if (running && !ta.value.trim() && !uploads.length) return stop();
    const text = ta.value.trim();
    if (!text && !uploads.some((u) => u.state === "ready") && !skill) return;
    await waitUploads();
    const ready = uploads.filter((u) => u.state === "ready");
    const ids = ready.map((u) => u.id!);
    const shown = (skill ? "/" + skill + (text ? " " : "") : "") + text;
    const message = text || (ids.length ? "Review the attached file(s)." : "");
    ta.value = "";
    grow();
    uploads = uploads.filter((u) => u.state === "failed");
    drawTray();
    const usedSkill = skill;
    setSkill("");
    if (!session) {
      try {
        const n = await enginePost("/api/sessions/new", { title: "" });
        clearTranscript(n.id);
      } catch (e) {
        return errorRow(errText(e));
      }
    }
    if (running) {
      const row = userRow(shown, "", ready.map((u) => u.name));
      try {
        const r = await enginePost("/api/chat/followup", {
          message,
          model: picked,
          session_id: session,
          attachment_ids: ids,
        });
        const label = row.querySelector(".msg-label")!;
        if (r.status === "steered") label.textContent = "YOU · STEERED INTO THE RUNNING TURN";
        else if (r.status === "queued") {
          label.textContent = "YOU · QUEUED — runs when this turn ends";
          row.classList.add("queued");
        } else if (r.status === "started" && r.chat_id) {
          filter.bind(r.chat_id);
          newRun(r.chat_id, picked).start();
          setRunning(true, r.chat_id);
        }
      } catch (e) {
        errorRow(errText(e));
      }
      toBottom();
      return;
    }
    userRow(shown, "", ready.map((u) => u.name));
    toBottom();
    const body: any = { message, tools, think: thinkingOn(), session_id: session };
    if (delegate && tools) body.delegate = true;
    if (usedSkill) body.skill = usedSkill;
    if (picked) body.model = picked;
    if (ids.length) body.attachment_ids = ids;
    try {
      const r = await enginePost("/api/chat", body);
      if (r.session_id && r.session_id !== session) {
        session = r.session_id;
        filter.session = session;
      }
      filter.bind(r.chat_id);
      const run = newRun(r.chat_id, picked);
      if (!run.done) {
        if (!run.running) run.start();
        setRunning(true, r.chat_id);
      }
    } catch (e) {
      errorRow(errText(e));
    }
  };

  // The Thinking setting lives in the model's stored settings; the view reads it with them.
  let thinking = false;
  const thinkingOn = () => thinking;

  // ---- composer ----
  const grow = () => {
    ta.style.height = "auto";
    ta.style.height = Math.min(ta.scrollHeight, 160) + "px";
  };
  const setSkill = (name: string) => {
    skill = name;
    skillChip.hidden = !name;
    skillChip.textContent = name ? "/" + name : "";
    ta.placeholder = name ? `Anything to add for /${name}? Enter runs it` : "Message Tovrani…";
  };

  const harness = () => {
    const m = /^(claude|codex|gemini)-cli/.exec(picked);
    return m ? m[1] : "";
  };
  const skillsFor = async (h: string) => {
    if (skillCache.has(h)) return skillCache.get(h)!;
    try {
      const r = await engine("/api/skills" + (h ? "?harness=" + h : ""));
      const list = (Array.isArray(r) ? r : r.skills || []).map((s: any) => ({
        name: String(s.name || ""),
        hint: String(s.description || ""),
        kind: "skill",
      }));
      skillCache.set(h, list);
      return list;
    } catch {
      return [];
    }
  };
  const updatePalette = async () => {
    const v = ta.value;
    if (!v.startsWith("/") || v.includes("\n") || v.includes(" ")) {
      palette = [];
      return drawPalette();
    }
    const q = v.slice(1).toLowerCase();
    const skills = await skillsFor(harness());
    if (ta.value !== v) return;
    palette = [...COMMANDS, ...skills].filter((e) => e.name.toLowerCase().includes(q) || e.hint.toLowerCase().includes(q));
    paletteIdx = 0;
    drawPalette();
  };
  const drawPalette = () => {
    paletteEl.hidden = !palette.length;
    render(
      html`${palette.map(
        (p, i) => html`<div class="pal-item ${i === paletteIdx ? "on" : ""}" data-testid="palette-item" @mousedown=${(e: Event) => {
          e.preventDefault();
          runPalette(p);
        }}><b>/${p.name}</b> <span class="muted">${p.hint}</span></div>`,
      )}`,
      paletteEl,
    );
  };
  const runPalette = async (p: { name: string; kind: string }) => {
    palette = [];
    drawPalette();
    ta.value = "";
    if (p.kind === "skill") return setSkill(p.name);
    if (p.name === "new") return emit("tovrani:chat-new-request");
    if (p.name === "stop") return stop();
    if (p.name === "compact") {
      try {
        const r = await enginePost("/api/compaction/run", { session_id: session });
        if (r && r.ok === false) errorRow(r.error || "compaction failed");
      } catch (e) {
        errorRow(errText(e));
      }
    }
  };

  ta.addEventListener("input", () => {
    grow();
    void updatePalette();
  });
  ta.addEventListener("keydown", (e) => {
    if (palette.length) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        paletteIdx = (paletteIdx + (e.key === "ArrowDown" ? 1 : palette.length - 1)) % palette.length;
        return drawPalette();
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        return void runPalette(palette[e.key === "Tab" ? 0 : paletteIdx]);
      }
      if (e.key === "Escape") {
        palette = [];
        return drawPalette();
      }
    }
    if (e.key === "Backspace" && !ta.value && skill) return setSkill("");
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      if (running && !ta.value.trim() && !uploads.length) return;
      void send();
    }
  });
  sendBtn.addEventListener("click", () => {
    if (running) void stop();
    else void send();
  });

  // ---- attachments ----
  const drawTray = () => {
    render(
      html`${uploads.map(
        (u) => html`<span class="tray-item ${u.state}" data-testid="tray-item" data-state=${u.state}>
          ${u.name} · ${u.state}
          ${u.state === "failed" ? html`<button data-testid="tray-retry" @click=${() => startUpload(u)}>retry</button>` : nothing}
          <button title="Remove" @click=${() => {
            uploads = uploads.filter((x) => x !== u);
            drawTray();
          }}>×</button>
        </span>`,
      )}`,
      trayEl,
    );
  };
  const startUpload = (u: Upload) => {
    u.state = "uploading";
    drawTray();
    u.done = (async () => {
      try {
        if (!session) {
          const n = await enginePost("/api/sessions/new", { title: "" });
          clearTranscript(n.id);
          emptyState();
        }
        const fd = new FormData();
        fd.append("file", u.file, u.name);
        fd.append("session_id", session);
        const res = await webFetch("/engine/api/attachments", { method: "POST", body: fd });
        if (!res.ok) throw new Error("HTTP " + res.status);
        const j = await res.json();
        const id = j?.attachment?.id;
        if (typeof id !== "string" || !id) throw new Error("no id");
        u.id = id;
        u.state = "ready";
      } catch {
        u.state = "failed";
      }
      drawTray();
    })();
  };
  const addFiles = (files: File[]) => {
    for (const f of files) {
      const u: Upload = { key: ++uploadKey, file: f, name: f.name, state: "uploading" };
      uploads.push(u);
      startUpload(u);
    }
  };
  el.querySelector<HTMLButtonElement>("[data-testid=attach]")!.onclick = () => fileInput.click();
  fileInput.addEventListener("change", () => {
    addFiles([...(fileInput.files || [])]);
    fileInput.value = "";
  });
  ta.addEventListener("paste", (e) => {
    const items = [...(e.clipboardData?.items || [])].filter((i) => i.kind === "file" && i.type.startsWith("image/"));
    if (!items.length) return;
    e.preventDefault();
    const stamp = new Date().toISOString().replace(/[:T]/g, "-").replace(/\..*$/, "");
    addFiles(
      items.map((i) => {
        const f = i.getAsFile()!;
        const ext = (f.type.split("/")[1] || "png").replace("jpeg", "jpg");
        return new File([f], `pasted-${stamp}.${ext}`, { type: f.type });
      }),
    );
  });

  // ---- topics ----
  const runFor = (d: any): Run | undefined => runs.get(String(d?.chat_id || ""));

  function applyToRun(run: Run, topic: string, d: any): void {
    switch (topic) {
      case "chat.tool_call":
        return run.toolCall(String(d.tool || ""), d.args);
      case "chat.tool_result":
        return run.toolResult(d);
      case "file.diff":
        return run.diff(d);
      case "chat.note":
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

  const onEvent = (topic: string, d: any) => {
    if (held) {
      held.push([topic, d]);
      return;
    }
    if (filter.check(topic, d) === "drop") {
      if (topic === "chat.done" || topic === "chat.error") {
        const run = runFor(d);
        if (run?.running) run.finish(d, false);
        if (String(d?.chat_id) === activeChat) setRunning(false, "");
        if (topic === "chat.done") emit("tovrani:sessions-changed", {});
      }
      return;
    }
    switch (topic) {
      case "chat.start": {
        const run = newRun(String(d.chat_id), String(d.model || ""));
        run.head.textContent = "TOVRANI" + (d.model ? " · " + modelLabel(String(d.model)) : "");
        if (!run.running && !run.done) run.start();
        if (!run.done) setRunning(true, String(d.chat_id));
        for (const q of transcript.querySelectorAll(".queued")) {
          q.classList.remove("queued");
          q.querySelector(".msg-label")!.textContent = "YOU";
          transcript.appendChild(run.row);
          break;
        }
        return;
      }
      case "model.token": {
        const run = runFor(d) || (d.chat_id ? newRun(String(d.chat_id), "") : undefined);
        if (run && !run.stopped) run.token(String(d.text || ""));
        return;
      }
      case "model.thinking": {
        const run = runFor(d);
        if (run && !run.stopped) run.think(String(d.text || ""));
        return;
      }
      case "chat.answer_reset":
        runFor(d)?.reset();
        return;
      case "chat.tip":
        return showTip(String(d.text || ""), Number(d.ttl_ms) || 120000);
      case "chat.interim":
      case "chat.review":
        return;
      case "chat.followup": {
        if (d.status === "started" && d.chat_id) {
          filter.bind(String(d.chat_id));
          setRunning(true, String(d.chat_id));
        } else if (d.status === "cancelled") {
          for (const q of transcript.querySelectorAll(".queued")) q.remove();
          errorRowQuiet(`${d.count ?? 0} queued message(s) cancelled by Stop.`);
        }
        return;
      }
      case "chat.done":
      case "chat.error": {
        const run = runFor(d);
        if (run && (run.running || !run.stopped)) run.finish(d, run.stopped);
        else if (run?.stopped && !run.row.querySelector("[data-kind=STOPPED]")) run.step("STOPPED", "turn cancelled");
        const t = d.tokens || {};
        if (topic === "chat.done") statusTokens(Number(t.prompt || 0), Number(t.completion || 0));
        if (String(d.chat_id) === activeChat) setRunning(false, "");
        emit("tovrani:sessions-changed", {});
        return;
      }
      case "model.state":
      case "model.loading":
      case "model.ready":
      case "model.offloaded":
      case "model.evicted": {
        const m = String(d.model || "");
        if (m) {
          const st = topic === "model.loading" ? "loading" : topic === "model.ready" ? "ready" : topic === "model.state" ? stateOf(d) : "offloaded";
          states[m] = { state: st, error: d.error };
          if (st === "offloaded" || st === "idle" || st === "") delete states[m];
        }
        if (topic === "model.offloaded") {
          const run = runs.get(activeChat);
          if (run) run.step(d.error ? "MODEL OFFLOAD FAILED" : "model offloaded", `${m}${d.idle_min ? ` after ${d.idle_min} min idle` : ""}${d.error ? ": " + d.error : ""}`);
        }
        drawBar();
        return;
      }
      case "model.timing":
        return statusTiming(d.ttft_ms, d.gen_tok_per_sec);
      case "delegate.start":
      case "delegate.token":
      case "delegate.done":
      case "delegate.error":
        return delegateEvent(topic, d);
      case "agent.schedule_error":
        errorRowQuiet("SCHEDULER ERROR: scheduled agents may not fire — " + (d.error || ""));
        return;
    }
    const run = runFor(d) || runs.get(activeChat);
    if (run) applyToRun(run, topic, d);
  };

  // A delegated worker streams into a row of its own.
  const delegates = new Map<string, { run: Run; seq: number }>();
  const delegateEvent = (topic: string, d: any) => {
    const id = String(d.id || "local");
    let dl = delegates.get(id);
    if (!dl) {
      const run = newRun("delegate:" + id, "");
      dl = { run, seq: -1 };
      delegates.set(id, dl);
      run.start();
    }
    if (d.model) dl.run.head.textContent = "DELEGATE · " + d.model;
    else if (!dl.run.head.textContent!.startsWith("DELEGATE")) dl.run.head.textContent = "DELEGATE · local";
    if (topic === "delegate.token") {
      const seq = Number(d.tok_seq);
      if (Number.isFinite(seq)) {
        if (seq <= dl.seq) return;
        dl.seq = seq;
      }
      if (typeof d.text === "string") dl.run.token(d.text);
    } else if (topic === "delegate.done") {
      const st = d.stats || {};
      dl.run.finish({}, false);
      dl.run.step("DELEGATE STATS", `${st.completion_tokens ?? st.tokens ?? 0} tok · ${Number(st.tok_per_sec ?? st.rate ?? 0).toFixed(1)} tok/s`);
      delegates.delete(id);
    } else if (topic === "delegate.error") {
      dl.run.finish({}, false);
      dl.run.step("DELEGATE FAILED", String(d.error || "")).classList.add("error");
      delegates.delete(id);
    }
  };

  const errorRowQuiet = (text: string) => {
    const r = makeRow("note", "NOTE");
    r.body.textContent = text;
    transcript.appendChild(r.row);
    follow();
  };

  // ---- the socket ----
  let disposed = false;
  const socket = new EngineSocket(RULES.chat, {
    open: (nth) => {
      chip = "connected";
      drawBar();
      void reloadStates();
      if (nth > 1 && session) void loadSession(session);
    },
    event: (ev) => onEvent(ev.topic, ev.data),
    closed: () => {
      if (disposed) return;
      chip = "reconnecting…";
      drawBar();
    },
    probe: () => void probe(),
  });
  // After repeated failures, a 401 from the engine means the browser's session ended.
  const probe = async () => {
    try {
      const res = await fetch("/engine/api/sessions", { credentials: "include" });
      if (res.status === 401) {
        chip = "session expired — pair again";
        drawBar();
        disposed = true;
        socket.close();
        window.setTimeout(() => location.reload(), 1500);
      }
    } catch {
      /* still unreachable */
    }
  };

  // ---- window events ----
  on("tovrani:session-new", (d: any) => {
    clearTranscript(d?.id || "");
    emptyState();
    void reloadSessions();
  });
  on("tovrani:session-activate", (d: any) => void loadSession(d?.id || ""));
  on("tovrani:sessions-changed", () => void reloadSessions());
  on("tovrani:chat-shown", () => {
    if (running) toBottom();
  });

  // Reads the picked model's Thinking setting so a send carries it.
  const readThinking = async () => {
    if (!picked) return;
    try {
      const j = await (await webFetch("/api/model/config?id=" + encodeURIComponent(picked))).json();
      thinking = j?.config?.thinking === "on";
    } catch {
      thinking = false;
    }
  };

  drawBar();
  drawSide();
  void (async () => {
    await Promise.all([reloadModels(), reloadSessions()]);
    if (!session) emptyState();
  })();
  return {
    el,
    side,
    shown: () => {
      if (running) toBottom();
      void readThinking();
    },
    dispose: () => {
      disposed = true;
      socket.close();
    },
  };
}
