// The first-run wizard. It covers the page and talks through plain requests only, because no
// access code exists before its last step.
import { html, render, nothing, type TemplateResult } from "lit-html";
import { plain } from "./api";
import { jobFailed } from "./jobs";
import { brand } from "./theme";

const STEPS = ["Choose your models", "Installing…", "Where's your project?", "Who can reach Tovrani?", "You're all set"];

// Resolves with the access code the setup created ("" when none was made).
export function runWizard(root: HTMLElement): Promise<string> {
  return new Promise((resolve) => {
    let step = 0;
    let msg = "";
    let detect: any = null;
    let pick: "claude" | "codex" | "" = "";
    const models = new Set<string>();
    let jobs: any[] = [];
    let pollTimer = 0;
    let projectDir = "";
    let embed: any = null;
    let embedChoice = "";
    let network: any = null;
    let netChoice = "localhost";
    let done: any = null;
    let runtimeMsg = "";

    const draw = () => render(view(), root);

    const go = async (n: number) => {
      step = n;
      msg = "";
      draw();
      if (n === 0 && !detect) {
        detect = await plain("/api/setup/detect");
        draw();
      } else if (n === 1) {
        poll();
      } else if (n === 2 && !embed) {
        // The folder `serve` was started in (or named with --root) is the likely answer.
        const [e, p] = await Promise.all([plain("/api/setup/embedder"), plain("/api/project")]);
        if (!projectDir && typeof p?.project_dir === "string") projectDir = p.project_dir;
        embed = e && e.ok !== false ? e : { failed: true };
        embedChoice = embed.failed ? "auto" : embed.recommended || "managed";
        draw();
      } else if (n === 3 && !network) {
        network = await plain("/api/setup/network");
        draw();
      }
    };

    const poll = async () => {
      const s = await plain("/api/setup/install/status");
      if (Array.isArray(s?.jobs)) jobs = s.jobs;
      draw();
      if (step === 1 && jobs.some((j) => j.status === "running")) pollTimer = window.setTimeout(poll, 2000);
    };

    const installContinue = async () => {
      const r = await plain("/api/setup/install", {
        ollama_models: [...models],
        enable_claude: pick === "claude",
        enable_codex: pick === "codex",
      });
      if (r.ok === false) {
        msg = r.message || "Could not start the installs.";
        return draw();
      }
      if (Array.isArray(r.jobs) && r.jobs.length) {
        jobs = r.jobs.map((j: any) => ({ id: j.job_id, target: j.model_id, status: "running", detail: "" }));
        void go(1);
      } else void go(2);
    };

    const projectContinue = async () => {
      const p = projectDir.trim();
      if (!p) {
        msg = "Type the full path of the folder Tovrani should work in.";
        return draw();
      }
      const r = await plain("/api/setup/project", { project_dir: p });
      if (!r || r.ok !== true) {
        msg = (r && r.message) || "That folder can't be used.";
        return draw();
      }
      void go(3);
    };

    const finish = async () => {
      const none = embedChoice === "none";
      const rt = embedChoice === "ollama" ? "ollama" : embedChoice === "managed" ? "managed" : "auto";
      const r = await plain("/api/setup/complete", {
        network_mode: netChoice,
        lumaweb_embed_auto: none ? "off" : "on",
        lumaweb_embed_runtime: rt,
      });
      if (!r || r.ok !== true) {
        msg = (r && r.message) || "Could not finish setup.";
        return draw();
      }
      done = r;
      void go(4);
    };

    const installRuntime = async () => {
      runtimeMsg = "starting…";
      draw();
      const r = await plain("/api/setup/install/runtime", { runtime: "llamacpp" });
      runtimeMsg = r.ok ? "Building llama.cpp in the background (job " + (r.job_id || "") + ")." : r.message || "Failed";
      draw();
    };

    const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => undefined);

    const progress = () =>
      html`<ol class="wiz-progress">
        ${STEPS.map((s, i) => html`<li class=${i === step ? "on" : i < step ? "past" : ""}>${s}</li>`)}
      </ol>`;

    const stepModels = (): TemplateResult => {
      if (!detect) return html`<p class="muted">Looking around this computer…</p>`;
      if (detect.ok === false) return html`<p class="err">${detect.message}</p>`;
      const o = detect.ollama || {};
      const l = detect.llamacpp || {};
      const cli = (name: "claude" | "codex", label: string) => {
        const ready = !!detect[name]?.installed;
        return html`<label class="choice">
          <input type="checkbox" .checked=${pick === name} @change=${(e: Event) => {
            pick = (e.target as HTMLInputElement).checked ? name : "";
            draw();
          }} />
          ${label} <span class="badge">${ready ? "Ready" : "Not installed"}</span>
        </label>`;
      };
      const installed = new Set<string>((o.local_models || []).map((m: any) => (typeof m === "string" ? m : m?.name)));
      const ggufCount = Array.isArray(l.gguf_files) ? l.gguf_files.length : 0;
      return html`
        <h3>Command-line agents</h3>
        ${cli("claude", "Claude Code")} ${cli("codex", "Codex")}
        <h3>Ollama</h3>
        <p>${o.running ? "Running" : o.installed ? "Installed (not running)" : "Not installed"}</p>
        ${o.running
          ? (o.available_models || []).map(
              (m: any) => html`<label class="choice">
                <input
                  type="checkbox"
                  .disabled=${installed.has(m.id)}
                  @change=${(e: Event) => {
                    if ((e.target as HTMLInputElement).checked) models.add(m.id);
                    else models.delete(m.id);
                  }}
                />
                ${m.label || m.id} <span class="muted">${installed.has(m.id) ? "Installed" : `${m.size_gb} GB`}</span>
              </label>`,
            )
          : html`<pre class="hint">${(o.install_hint?.steps || []).join("\n")}</pre>`}
        <h3>llama.cpp</h3>
        <p>
          ${l.installed ? "Installed" : "Not installed"}
          ${l.installed ? nothing : html`<button @click=${installRuntime}>Install llama.cpp for me</button>`}
          <span class="muted">${runtimeMsg}</span>
        </p>
        <p class="muted">${ggufCount} GGUF file${ggufCount === 1 ? "" : "s"} found</p>
        ${detect.readiness && !detect.readiness.ready ? html`<p class="warn">${detect.readiness.reason}</p>` : nothing}
        <div class="row end"><button class="primary" data-testid="wizard-continue" @click=${installContinue}>Continue</button></div>`;
    };

    const stepInstall = () => {
      const running = jobs.some((j) => j.status === "running");
      const failed = jobs.some(jobFailed);
      return html`${jobs.map(
          (j) => html`<div class="job-row" data-testid="wizard-job" data-status=${j.status}>
            <b>${j.target || j.id}</b>
            ${j.status === "running" ? "Downloading…" : jobFailed(j) ? "Failed — " + (j.error || j.detail || "") : j.status === "done" ? "Installed" : j.status}
          </div>`,
        )}
        ${failed ? html`<p class="muted">You can download a model again later from Chat: open the model picker and choose “＋ Add a model…”.</p>` : nothing}
        <div class="row end">
          <button class="primary" data-testid="wizard-continue" .disabled=${running} @click=${() => go(2)}>Continue</button>
        </div>`;
    };

    const stepProject = () => {
      const opts: [string, string][] = [];
      if (embed && !embed.failed) {
        if (embed.ollama_present) opts.push(["ollama", "Use Ollama"]);
        opts.push(["managed", "Use Tovrani's built-in runtime (llama.cpp)"]);
        opts.push(["none", "None — keyword-only search"]);
      } else {
        opts.push(["auto", "automatic"], ["none", "None"]);
      }
      // The field opens once the folder serve names has come: filled in under a person who had
      // begun typing, it joined both paths into one.
      return html`<label>Project folder
          <input data-testid="wizard-project" placeholder="/home/you/project" .value=${projectDir} ?disabled=${!embed}
            @input=${(e: Event) => (projectDir = (e.target as HTMLInputElement).value)} />
        </label>
        <h3>Semantic code search</h3>
        ${opts.map(
          ([v, label]) => html`<label class="choice"><input type="radio" name="embed" .checked=${embedChoice === v}
              @change=${() => (embedChoice = v)} /> ${label}</label>`,
        )}
        <div class="row end"><button class="primary" data-testid="wizard-continue" @click=${projectContinue}>Continue</button></div>`;
    };

    const stepNetwork = () => {
      const tsOK = !!(network && network.tailscale_installed && network.tailscale_ip);
      return html`<label class="choice"><input type="radio" name="net" data-testid="wizard-local-only"
            .checked=${netChoice === "localhost"} @change=${() => (netChoice = "localhost")} /> Local only
          <span class="badge">recommended</span></label>
        <label class="choice"><input type="radio" name="net" .disabled=${!tsOK} .checked=${netChoice === "tailscale"}
            @change=${() => (netChoice = "tailscale")} /> Remote + local — Tailscale</label>
        <div class="row end"><button class="primary" data-testid="wizard-finish" @click=${finish}>Finish setup</button></div>`;
    };

    const stepDone = () => {
      const code: string = done?.token || "";
      const link: string = done?.connect_url || "";
      return html`${code
          ? html`<h3>Your access code — save it now</h3>
              <code class="code" data-testid="wizard-code">${code}</code>
              <button @click=${() => copy(code)}>Copy code</button>`
          : nothing}
        ${link
          ? html`<h3>${done.method === "localhost" ? "This Tovrani is local-only" : "Connect another device"}</h3>
              <code class="code">${link}</code> <button @click=${() => copy(link)}>Copy link</button>`
          : nothing}
        <div class="row end">
          <button class="primary" data-testid="wizard-open" @click=${() => {
            window.clearTimeout(pollTimer);
            render(nothing, root);
            resolve(code);
          }}>Open Tovrani</button>
        </div>`;
    };

    const view = () => html`<div class="overlay wizard" data-testid="wizard">
      <div class="card wiz-card">
        ${brand(false)} ${progress()}
        <h2>${STEPS[step]}</h2>
        ${[stepModels, stepInstall, stepProject, stepNetwork, stepDone][step]()}
        <div class="err" data-testid="wizard-error">${msg}</div>
      </div>
    </div>`;

    void go(0);
  });
}
