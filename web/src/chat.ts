// The Chat view: sessions sidebar, model bar, transcript, composer, slash palette and uploads,
// each a part in chat/ over one state object; the view owns its engine socket.
import { html, render } from "lit-html";
import { emit, on } from "./api";
import { TranscriptFilter } from "./filter";
import { clipIcon } from "./icons";
import { afterFrame } from "./frames";
import { EngineSocket, RULES } from "./socket";
import type { View } from "./view";
import { mountBar } from "./chat/bar";
import { mountComposer } from "./chat/composer";
import { mountLog } from "./chat/log";
import { mountPalette } from "./chat/palette";
import { mountSessions } from "./chat/sessions";
import { newChatState, type ChatCtx } from "./chat/state";

type PartName = "bar" | "sessions" | "log" | "composer" | "palette" | "uploads";
import { mountUploads } from "./chat/uploads";

export function createChatView(): View {
  const el = document.createElement("section");
  el.className = "view chat-view";
  el.setAttribute("data-testid", "view-chat");
  const side = document.createElement("div");
  side.className = "side-view";
  render(html`<div class="chat-bar" data-testid="chat-bar"></div>${talkTemplate()}`, el);
  // The parts fill in their entries as they are mounted; each calls the others only later.
  const ctx: Omit<ChatCtx, PartName> & Partial<Pick<ChatCtx, PartName>> = {
    st: newChatState(),
    filter: new TranscriptFilter(true),
    runs: new Map(),
    el: { ...talkElements(el), bar: el.querySelector<HTMLElement>(".chat-bar")!, side },
  };
  const full = ctx as ChatCtx;
  ctx.bar = mountBar(full);
  ctx.sessions = mountSessions(full);
  mountTalk(full);
  return assemble(full, el, side);
}

// The transcript and the composer: the Chat view's, and each vaulet's chat.
export function talkTemplate() {
  return html`<div class="transcript" data-testid="transcript"></div>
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
    </div>`;
}

export function talkElements(root: HTMLElement): Omit<ChatCtx["el"], "bar" | "side"> {
  const q = <T extends HTMLElement>(sel: string) => root.querySelector<T>(sel)!;
  return {
    transcript: q(".transcript"),
    ta: q<HTMLTextAreaElement>("textarea"),
    send: q<HTMLButtonElement>("[data-testid=send]"),
    fileInput: q<HTMLInputElement>("[data-testid=attach-input]"),
    attach: q<HTMLButtonElement>("[data-testid=attach]"),
    tray: q(".tray"),
    palette: q(".palette"),
    skillChip: q(".skill-chip"),
  };
}

// Mounts the parts of the transcript and composer over a context whose bar and sessions are set.
export function mountTalk(ctx: ChatCtx): void {
  ctx.log = mountLog(ctx);
  ctx.composer = mountComposer(ctx);
  ctx.palette = mountPalette(ctx);
  ctx.uploads = mountUploads(ctx);
}

function assemble(ctx: ChatCtx, el: HTMLElement, side: HTMLElement): View {
  const { st } = ctx;

  // The socket: its row of the reconnect table, the chip, and a catch-up load after a reconnect.
  let disposed = false;
  const socket = new EngineSocket(RULES.chat, {
    open: (nth) => {
      st.chip = "connected";
      ctx.bar.draw();
      emit("tovrani:chat-connected");
      afterFrame(() => void ctx.bar.reloadStates());
      if (nth > 1 && st.session) void ctx.log.loadSession(st.session);
    },
    event: (ev) => ctx.log.onEvent(ev.topic, ev.data),
    closed: () => {
      if (disposed) return;
      st.chip = "reconnecting…";
      ctx.bar.draw();
    },
    probe: () => void probe(),
  });
  // After repeated failures, a 401 from the engine means the browser's session ended.
  const probe = async () => {
    try {
      const res = await fetch("/engine/api/sessions", { credentials: "include" });
      if (res.status === 401) {
        st.chip = "session expired — pair again";
        ctx.bar.draw();
        disposed = true;
        socket.close();
        window.setTimeout(() => location.reload(), 1500);
      }
    } catch {
      /* still unreachable */
    }
  };

  // The session is made here, where the composer and the uploads wait for it (log.opened).
  on("tovrani:chat-new-request", () => {
    ctx.log.newSession().then(
      () => ctx.sessions.reload(),
      () => undefined, // the engine's failures show on the chat's next request
    );
  });
  on<{ id?: string }>("tovrani:session-activate", (d) => void ctx.log.loadSession(d?.id || ""));
  on("tovrani:sessions-changed", () => void ctx.sessions.reload());
  on("tovrani:chat-shown", () => {
    if (st.running) ctx.log.toBottom();
  });

  ctx.bar.draw();
  ctx.sessions.draw();
  // The model list and the sessions are asked for after the next frame, as are the model states
  // when the socket opens: the task that builds the chat makes no request, so the chat is usable
  // and drawn sooner.
  afterFrame(() => {
    void (async () => {
      await Promise.all([ctx.bar.reloadModels(), ctx.sessions.reload()]);
      if (!st.session) ctx.log.emptyState();
    })();
  });
  return {
    el,
    side,
    shown: () => {
      if (st.running) ctx.log.toBottom();
      void ctx.bar.readThinking();
    },
    dispose: () => {
      disposed = true;
      socket.close();
    },
  };
}
