// The wizard's screens, one per step, over its state; the buttons call the wizard's actions.
import { html, nothing, type TemplateResult } from "lit-html";
import { jobFailed, jobPercent } from "../jobs";
import { brand } from "../theme";
import { STEPS, type WizardCtx } from "./state";

// The llama.cpp build's line: the step it is on, then how it ended.
function runtimeWords(st: WizardCtx["st"]): string {
  const j = st.runtimeJob;
  if (!j) return st.runtimeMsg;
  if (jobFailed(j)) return "Failed — " + (j.error || j.detail || "");
  if (j.status === "done") return j.detail || "Installed";
  return `${j.detail || "Building llama.cpp…"} ${jobPercent(j.progress)}`.trim();
}

export function wizardView(x: WizardCtx): TemplateResult {
  const { st } = x;
  const progress = () =>
    html`<ol class="wiz-progress">
      ${STEPS.map((s, i) => html`<li class=${i === st.step ? "on" : i < st.step ? "past" : ""}>${s}</li>`)}
    </ol>`;

  const stepModels = (): TemplateResult => {
    if (!st.detect) return html`<p class="muted">Looking around this computer…</p>`;
    if (st.detect.ok === false) return html`<p class="err">${st.detect.message}</p>`;
    const o = st.detect.ollama || {};
    const l = st.detect.llamacpp || {};
    const cli = (name: "claude" | "codex", label: string) => {
      const ready = !!st.detect?.[name]?.installed;
      return html`<label class="choice">
        <input type="checkbox" .checked=${st.pick === name} @change=${(e: Event) => {
          st.pick = (e.target as HTMLInputElement).checked ? name : "";
          x.draw();
        }} />
        ${label} <span class="badge">${ready ? "Ready" : "Not installed"}</span>
      </label>`;
    };
    const installed = new Set<string>((o.local_models || []).map((m) => (typeof m === "string" ? m : m?.name || "")));
    const ggufCount = Array.isArray(l.gguf_files) ? l.gguf_files.length : 0;
    return html`
      <h3>Command-line agents</h3>
      ${cli("claude", "Claude Code")} ${cli("codex", "Codex")}
      <h3>Ollama</h3>
      <p>${o.running ? "Running" : o.installed ? "Installed (not running)" : "Not installed"}</p>
      ${o.running
        ? (o.available_models || []).map(
            (m) => html`<label class="choice">
              <input
                type="checkbox"
                .disabled=${installed.has(m.id)}
                @change=${(e: Event) => {
                  if ((e.target as HTMLInputElement).checked) x.models.add(m.id);
                  else x.models.delete(m.id);
                }}
              />
              ${m.label || m.id} <span class="muted">${installed.has(m.id) ? "Installed" : `${m.size_gb} GB`}</span>
            </label>`,
          )
        : html`<pre class="hint">${(o.install_hint?.steps || []).join("\n")}</pre>`}
      <h3>llama.cpp</h3>
      <p>
        ${l.installed ? "Installed" : "Not installed"}
        ${l.installed ? nothing : html`<button data-testid="wizard-install-llama" ?disabled=${st.runtimeJob?.status === "running"}
          @click=${x.installRuntime}>Install llama.cpp for me</button>`}
        <span class=${jobFailed(st.runtimeJob ?? undefined) ? "err" : "muted"} data-testid="wizard-runtime-msg">${runtimeWords(st)}</span>
      </p>
      <p class="muted">${ggufCount} GGUF file${ggufCount === 1 ? "" : "s"} found</p>
      ${st.detect.readiness && !st.detect.readiness.ready ? html`<p class="warn">${st.detect.readiness.reason}</p>` : nothing}
      <div class="row end"><button class="primary" data-testid="wizard-continue" @click=${x.installContinue}>Continue</button></div>`;
  };

  const stepInstall = () => {
    const running = st.jobs.some((j) => j.status === "running");
    const failed = st.jobs.some(jobFailed);
    return html`${st.jobs.map(
        (j) => html`<div class="job-row" data-testid="wizard-job" data-status=${j.status}>
          <b>${j.target || j.id}</b>
          ${j.status === "running" ? `Downloading… ${jobPercent(j.progress)}`.trim() : jobFailed(j) ? "Failed — " + (j.error || j.detail || "") : j.status === "done" ? "Installed" : j.status}
        </div>`,
      )}
      ${failed ? html`<p class="muted">You can download a model again later from Chat: open the model picker and choose “+ Add a model…”.</p>` : nothing}
      <div class="row end">
        <button class="primary" data-testid="wizard-continue" .disabled=${running} @click=${() => x.go(2)}>Continue</button>
      </div>`;
  };

  const stepProject = () => {
    const opts: [string, string][] = [];
    if (st.embed && !st.embed.failed) {
      if (st.embed.ollama_present) opts.push(["ollama", "Use Ollama"]);
      opts.push(["managed", "Use Tovrani's built-in runtime (llama.cpp)"]);
      opts.push(["none", "None — keyword-only search"]);
    } else {
      opts.push(["auto", "automatic"], ["none", "None"]);
    }
    // The field opens once the folder serve names has come: filled in under a person who had
    // begun typing, it joined both paths into one.
    return html`<label>Project folder
        <input data-testid="wizard-project" placeholder="/home/you/project" .value=${st.projectDir} ?disabled=${!st.embed}
          @input=${(e: Event) => (st.projectDir = (e.target as HTMLInputElement).value)} />
      </label>
      <h3>Semantic code search</h3>
      ${opts.map(
        ([v, label]) => html`<label class="choice"><input type="radio" name="embed" .checked=${st.embedChoice === v}
            @change=${() => (st.embedChoice = v)} /> ${label}</label>`,
      )}
      <div class="row end"><button class="primary" data-testid="wizard-continue" @click=${x.projectContinue}>Continue</button></div>`;
  };

  const stepNetwork = () => {
    const tsOK = !!(st.network && st.network.tailscale_installed && st.network.tailscale_ip);
    return html`<label class="choice"><input type="radio" name="net" data-testid="wizard-local-only"
          .checked=${st.netChoice === "localhost"} @change=${() => (st.netChoice = "localhost")} /> Local only
        <span class="badge">recommended</span></label>
      <label class="choice"><input type="radio" name="net" .disabled=${!tsOK} .checked=${st.netChoice === "tailscale"}
          @change=${() => (st.netChoice = "tailscale")} /> Remote + local — Tailscale</label>
      <div class="row end"><button class="primary" data-testid="wizard-finish" @click=${x.finish}>Finish setup</button></div>`;
  };

  const stepDone = () => {
    const code: string = st.done?.token || "";
    const link: string = st.done?.connect_url || "";
    return html`${code
        ? html`<h3>Your access code — save it now</h3>
            <code class="code" data-testid="wizard-code">${code}</code>
            <button @click=${() => x.copy(code)}>Copy code</button>`
        : nothing}
      ${link
        ? html`<h3>${st.done?.method === "localhost" ? "This Tovrani is local-only" : "Connect another device"}</h3>
            <code class="code">${link}</code> <button @click=${() => x.copy(link)}>Copy link</button>`
        : nothing}
      <div class="row end">
        <button class="primary" data-testid="wizard-open" @click=${() => x.resolve(code)}>Open Tovrani</button>
      </div>`;
  };

  return html`<div class="overlay wizard" data-testid="wizard">
    <div class="card wiz-card">
      ${brand(false)} ${progress()}
      <h2>${STEPS[st.step]}</h2>
      ${[stepModels, stepInstall, stepProject, stepNetwork, stepDone][st.step]()}
      <div class="err" data-testid="wizard-error">${st.msg}</div>
    </div>
  </div>`;
}
