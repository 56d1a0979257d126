// The permission and question dialogs. Each lives as long as the page, over any view, and keeps
// its own engine socket that reconnects every 2 seconds and reloads on open and on its topics.
import { html, render, nothing } from "lit-html";
import { engine, enginePost, errText } from "./api";
import { EngineSocket, RULES } from "./socket";
import type { Answer } from "./routes";
import { cut } from "./transcript";

function originLabel(o: string): string {
  if (!o || o === "native") return "Tovrani model";
  if (o === "claude" || o === "claude_code" || o === "claude-code") return "Claude Code";
  if (o === "codex") return "Codex";
  if (o === "gemini" || o === "gemini-cli") return "Gemini CLI";
  return o.replace(/-/g, " ");
}

function mountPermission(): void {
  const host = document.createElement("div");
  document.body.appendChild(host);
  let pending: Answer<"/engine/api/approvals">["pending"] = [];
  let password = "";
  let busy = false;
  let shownId = "";

  const reload = async () => {
    try {
      const r = await engine<Answer<"/engine/api/approvals">>("/api/approvals");
      pending = (r.pending || []).slice().sort((a, b) => String(a.created).localeCompare(String(b.created)));
    } catch {
      pending = [];
    }
    draw();
  };
  const decide = async (allow: boolean) => {
    const req = pending[0];
    if (!req || busy) return;
    busy = true;
    try {
      if (req.needs_password && allow) await enginePost("/api/approvals/password", { id: req.id, password });
      else await enginePost("/api/approvals/decide", { id: req.id, allow });
      pending = pending.filter((p) => p.id !== req.id);
    } catch (e) {
      console.warn(errText(e));
      await reload();
    } finally {
      password = "";
      busy = false;
    }
    draw();
  };
  // Escape denies wherever focus is while the dialog shows.
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && pending.length && !e.defaultPrevented) {
      e.preventDefault();
      void decide(false);
    }
  });
  const keys = (e: KeyboardEvent) => {
    if (e.key === "Tab") {
      // Focus stays on the two buttons (and the password field when there is one).
      const items = [...host.querySelectorAll<HTMLElement>("input[type=password], .decide")];
      const i = items.indexOf(document.activeElement as HTMLElement);
      e.preventDefault();
      items[(i + (e.shiftKey ? items.length - 1 : 1)) % items.length]?.focus();
    }
  };
  const draw = () => {
    const req = pending[0];
    if (!req) {
      render(nothing, host);
      shownId = "";
      return;
    }
    const input = req.args === undefined ? "" : JSON.stringify(req.args, null, 2);
    const clipped = input.length > 12000 ? input.slice(0, 12000) + "\n… input clipped for display" : input;
    render(
      html`<div class="overlay" @keydown=${keys}>
        <div class="card dialog" role="dialog" aria-modal="true" data-testid="permission-dialog">
          <h3>Permission required${pending.length > 1 ? html` <span class="muted">1 of ${pending.length}</span>` : nothing}</h3>
          <p class="muted">Tovrani is paused until you decide.</p>
          <div class="badge">${originLabel(String(req.origin || ""))}</div>
          <div><b>${req.tool}</b></div>
          <p data-testid="permission-label">${req.label && req.label !== req.tool ? req.label : `Allow ${req.tool}?`}</p>
          ${(req.changes || []).map(
            (c) => html`<details class="step">
              <summary>${c.path || ""} <span class="add">+${c.added ?? 0}</span> <span class="del">−${c.removed ?? 0}</span></summary>
              <pre class="diff">${cut(String(c.diff || ""))}</pre>
              ${c.elided_chars || c.omitted ? html`<div class="muted">${c.elided_chars || c.omitted} additional characters omitted</div>` : nothing}
            </details>`,
          )}
          <details><summary>Review tool input</summary><pre>${clipped}</pre></details>
          <p class="muted">${req.session ? "Session " + req.session : "This permission applies to this action only."}</p>
          ${req.needs_password
            ? html`<label>Administrator (sudo) password — used once, never stored
                <input type="password" data-testid="permission-password" .value=${password}
                  @input=${(e: Event) => (password = (e.target as HTMLInputElement).value)}
                  @keydown=${(e: KeyboardEvent) => e.key === "Enter" && void decide(true)} /></label>`
            : nothing}
          <div class="row end">
            <button class="decide" data-testid="permission-deny" @click=${() => decide(false)}>${req.needs_password ? "Cancel" : "Deny"}</button>
            <button class="decide primary" data-testid="permission-allow" @click=${() => decide(true)}>
              ${req.needs_password ? "Run with password" : "Allow once"}</button>
          </div>
        </div>
      </div>`,
      host,
    );
    if (shownId !== req.id) {
      shownId = req.id;
      (host.querySelector<HTMLElement>("[data-testid=permission-password]") || host.querySelector<HTMLElement>("[data-testid=permission-allow]"))?.focus();
    }
  };
  new EngineSocket(RULES.permission, { open: () => void reload(), event: () => void reload() });
}

function mountQuestions(): void {
  const host = document.createElement("div");
  document.body.appendChild(host);
  let pending: Answer<"/engine/api/questions">["pending"] = [];
  let shownId = "";
  let state: { selected: Set<string>; text: string }[] = [];

  const reload = async () => {
    try {
      const r = await engine<Answer<"/engine/api/questions">>("/api/questions");
      pending = (r.pending || []).slice().sort((a, b) => String(a.created).localeCompare(String(b.created)));
    } catch {
      pending = [];
    }
    draw();
  };
  const answer = async (skip: boolean) => {
    const req = pending[0];
    if (!req) return;
    const answers = skip
      ? []
      : (req.questions || []).map((q, i: number) => {
          const s = state[i];
          if (s.text.trim()) return { text: s.text.trim() };
          if (q.options && q.options.length) return { selected: [...s.selected] };
          return {};
        });
    try {
      await enginePost("/api/questions/answer", { id: req.id, answers });
    } catch (e) {
      console.warn(errText(e));
    }
    pending = pending.filter((p) => p.id !== req.id);
    draw();
    void reload();
  };
  const draw = () => {
    const req = pending[0];
    if (!req) {
      shownId = "";
      render(nothing, host);
      return;
    }
    const qs = req.questions || [];
    if (shownId !== req.id) {
      shownId = req.id;
      state = qs.map((q) => ({
        selected: new Set(!q.multi_select && q.options && q.options.length ? [q.options[0].label] : []),
        text: "",
      }));
    }
    render(
      html`<div class="overlay">
        <div class="card dialog" role="dialog" aria-modal="true" data-testid="question-dialog">
          <h3>Tovrani needs a decision</h3>
          <p class="muted">The turn is paused until you answer.</p>
          ${qs.map((q, i) => {
            const opts = q.options || [];
            return html`<div class="question" data-testid="question">
              <span class="badge">${q.header}</span>
              <p>${q.question}</p>
              ${opts.map(
                (o) => html`<label class="choice">
                  <input type=${q.multi_select ? "checkbox" : "radio"} name="q${i}" data-testid="question-option"
                    .checked=${state[i].selected.has(o.label)}
                    @change=${(e: Event) => {
                      const on = (e.target as HTMLInputElement).checked;
                      if (!q.multi_select) state[i].selected.clear();
                      if (on) state[i].selected.add(o.label);
                      else state[i].selected.delete(o.label);
                    }} />
                  ${o.label} ${o.description ? html`<span class="muted">${o.description}</span>` : nothing}
                </label>`,
              )}
              <textarea rows="2" data-testid="question-text" placeholder=${opts.length ? "Other / add a note" : "Your answer"}
                @input=${(e: Event) => (state[i].text = (e.target as HTMLTextAreaElement).value)}
                @keydown=${(e: KeyboardEvent) => e.key === "Enter" && (e.ctrlKey || e.metaKey) && void answer(false)}></textarea>
            </div>`;
          })}
          <div class="row end">
            <button data-testid="question-skip" @click=${() => answer(true)}>Skip — you decide</button>
            <button class="primary" data-testid="question-send" @click=${() => answer(false)}>Send answer</button>
          </div>
        </div>
      </div>`,
      host,
    );
  };
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && pending.length && !e.defaultPrevented) {
      e.preventDefault();
      void answer(true);
    }
  });
  new EngineSocket(RULES.question, { open: () => void reload(), event: () => void reload() });
}

export function mountDialogs(): void {
  mountPermission();
  mountQuestions();
}
