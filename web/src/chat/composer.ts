// The chat's composer: the text field that grows, Enter to send, Send turning to Stop while a turn
// runs (a message then goes in as a follow-up), and the chosen skill's chip.
import { enginePost, errText } from "../api";
import { stopChat } from "../transcript";
import type { ChatCtx, ComposerPart } from "./state";
import type { Changed } from "../routes";

export function mountComposer(ctx: ChatCtx): ComposerPart {
  const { st, el } = ctx;
  const ta = el.ta;

  const setRunning = (on: boolean, chatId: string) => {
    st.running = on;
    st.activeChat = on ? chatId : "";
    el.send.textContent = on ? "Stop" : "Send";
    el.send.classList.toggle("stop", on);
    el.send.setAttribute("data-state", on ? "stop" : "send");
  };

  const stop = async () => {
    const id = st.activeChat;
    const run = ctx.runs.get(id);
    run?.stopNow();
    setRunning(false, "");
    if (!id) return;
    const problem = await stopChat(id);
    if (problem) (run ? run.step("ERROR", problem, undefined, true) : ctx.log.errorRow(problem));
  };

  const grow = () => {
    ta.style.height = "auto";
    ta.style.height = Math.min(ta.scrollHeight, 160) + "px";
  };

  const setSkill = (name: string) => {
    st.skill = name;
    el.skillChip.hidden = !name;
    el.skillChip.textContent = name ? "/" + name : "";
    ta.placeholder = name ? `Anything to add for /${name}? Enter runs it` : "Message Tovrani…";
  };

  // A follow-up while a turn runs: the row says whether it joined the turn or waits for it.
  const followUp = async (row: HTMLElement, message: string, ids: string[]) => {
    // The turn it was sent into: that turn may end before the engine's answer arrives.
    const into = st.activeChat;
    try {
      const r = await enginePost<Changed<"/engine/api/chat/followup">>("/api/chat/followup", { message, model: st.picked, session_id: st.session, attachment_ids: ids });
      const label = row.querySelector(".msg-label")!;
      if (r.status === "steered") {
        label.textContent = "YOU · STEERED INTO THE RUNNING TURN";
        // The answer goes on with this message in it: it is drawn below the message, in the
        // order the two were sent, as the session shows them when loaded again.
        const run = ctx.runs.get(into);
        if (run && run.row.parentElement === row.parentElement) row.after(run.row);
      } else if (r.status === "queued") {
        label.textContent = "YOU · QUEUED — runs when this turn ends";
        row.classList.add("queued");
      } else if (r.status === "ended" && ctx.hooks) {
        label.textContent = "YOU · QUEUED — runs when this turn ends";
        row.classList.add("queued");
        // The page holds this one and sends it itself; no engine event starts it.
        row.dataset.held = "page";
        ctx.hooks.queue(message, row);
      } else if (r.status === "started" && r.chat_id) {
        ctx.filter.bind(r.chat_id);
        ctx.log.newRun(r.chat_id, st.picked).start();
        setRunning(true, r.chat_id);
      }
    } catch (e) {
      ctx.log.errorRow(errText(e));
    }
    ctx.log.toBottom();
  };

  const send = async () => {
    if (st.running && !ta.value.trim() && !st.uploads.length) return stop();
    const text = ta.value.trim();
    if (!text && !st.uploads.some((u) => u.state === "ready") && !st.skill) return;
    await ctx.uploads.waitAll();
    const ready = st.uploads.filter((u) => u.state === "ready");
    const ids = ready.map((u) => u.id!);
    const files = ready.map((u) => u.name);
    const shown = (st.skill ? "/" + st.skill + (text ? " " : "") : "") + text;
    const message = text || (ids.length ? "Review the attached file(s)." : "");
    ta.value = "";
    grow();
    st.uploads = st.uploads.filter((u) => u.state === "failed");
    ctx.uploads.draw();
    const usedSkill = st.skill;
    setSkill("");
    // A message sent while the page opens a session belongs to that session, below its rows: sent
    // before it is open, it would start a new session that the finishing load then hides.
    await ctx.log.opened();
    if (!st.session && !ctx.hooks) {
      try {
        await ctx.log.newSession();
      } catch (e) {
        return ctx.log.errorRow(errText(e));
      }
    }
    if (st.running) return followUp(ctx.log.userRow(shown, "", files), message, ids);
    ctx.log.userRow(shown, "", files);
    ctx.log.toBottom();
    if (ctx.hooks) return ctx.hooks.send({ message, skill: usedSkill });
    const body: Record<string, unknown> = { message, tools: st.tools, think: st.thinking, session_id: st.session };
    if (st.delegate && st.tools) body.delegate = true;
    if (usedSkill) body.skill = usedSkill;
    if (st.picked) body.model = st.picked;
    if (ids.length) body.attachment_ids = ids;
    try {
      const r = await enginePost<Changed<"/engine/api/chat">>("/api/chat", body);
      if (r.session_id && r.session_id !== st.session) {
        st.session = r.session_id;
        ctx.filter.session = st.session;
      }
      ctx.filter.bind(r.chat_id);
      const run = ctx.log.newRun(r.chat_id, st.picked);
      if (!run.done) {
        if (!run.running) run.start();
        setRunning(true, r.chat_id);
      }
    } catch (e) {
      ctx.log.errorRow(errText(e));
    }
  };

  ta.addEventListener("input", () => {
    grow();
    void ctx.palette.update();
  });
  ta.addEventListener("keydown", (e) => {
    if (ctx.palette.key(e)) return;
    if (e.key === "Backspace" && !ta.value && st.skill) return setSkill("");
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      if (st.running && !ta.value.trim() && !st.uploads.length) return;
      void send();
    }
  });
  el.send.addEventListener("click", () => {
    if (st.running) void stop();
    else void send();
  });

  return { setRunning, send, stop, setSkill };
}
