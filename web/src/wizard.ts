// The first-run wizard. It covers the page and talks through plain requests only, because no
// access code exists before its last step. Its screens live in wizard/, over one state object.
import { render, nothing } from "lit-html";
import { plain } from "./api";
import type { Answer, Changed } from "./routes";
import type { WizardCtx, WizardState } from "./wizard/state";
import { wizardView } from "./wizard/steps";
import { addSheet } from "./sheet";
import rules from "./wizard.css?inline";

addSheet(rules);

// Resolves with the access code the setup created ("" when none was made).
export function runWizard(root: HTMLElement): Promise<string> {
  return new Promise((resolve) => wizard(root, resolve));
}

function wizard(root: HTMLElement, resolve: (code: string) => void): void {
  const st: WizardState = {
    step: 0, msg: "", detect: null, pick: "", jobs: [], pollTimer: 0, projectDir: "", embed: null, embedChoice: "",
    network: null, netChoice: "localhost", done: null, runtimeMsg: "", runtimeJob: null,
  };
  const models = new Set<string>();
  const draw = (): void => void render(wizardView(x), root);

  const go = async (n: number) => {
    st.step = n;
    st.msg = "";
    draw();
    if (n === 0 && !st.detect) {
      st.detect = await plain<Answer<"/api/setup/detect">>("/api/setup/detect");
      draw();
    } else if (n === 1) {
      poll();
    } else if (n === 2 && !st.embed) {
      // The folder `serve` was started in (or named with --root) is the likely answer.
      const [e, p] = await Promise.all([plain<Answer<"/api/setup/embedder">>("/api/setup/embedder"), plain<Answer<"/api/project">>("/api/project")]);
      if (!st.projectDir && typeof p?.project_dir === "string") st.projectDir = p.project_dir;
      st.embed = e && e.ok !== false ? e : { failed: true };
      st.embedChoice = st.embed.failed ? "auto" : st.embed.recommended || "managed";
      draw();
    } else if (n === 3 && !st.network) {
      st.network = await plain<Answer<"/api/setup/network">>("/api/setup/network");
      draw();
    }
  };

  const poll = async () => {
    const s = await plain<Answer<"/api/setup/install/status">>("/api/setup/install/status");
    if (Array.isArray(s?.jobs)) st.jobs = s.jobs;
    draw();
    if (st.step === 1 && st.jobs.some((j) => j.status === "running")) st.pollTimer = window.setTimeout(poll, 2000);
  };

  const installContinue = async () => {
    const r = await plain<Changed<"/api/setup/install">>("/api/setup/install", {
      ollama_models: [...models],
      enable_claude: st.pick === "claude",
      enable_codex: st.pick === "codex",
    });
    if (r.ok === false) {
      st.msg = r.message || "Could not start the installs.";
      return draw();
    }
    if (Array.isArray(r.jobs) && r.jobs.length) {
      st.jobs = r.jobs.map((j) => ({ id: j.job_id, target: j.model_id, status: "running", detail: "" }));
      void go(1);
    } else void go(2);
  };

  const projectContinue = async () => {
    const p = st.projectDir.trim();
    if (!p) {
      st.msg = "Type the full path of the folder Tovrani should work in.";
      return draw();
    }
    const r = await plain<Changed<"/api/setup/project">>("/api/setup/project", { project_dir: p });
    if (!r || r.ok !== true) {
      st.msg = (r && r.message) || "That folder can't be used.";
      return draw();
    }
    void go(3);
  };

  const finish = async () => {
    const none = st.embedChoice === "none";
    const rt = st.embedChoice === "ollama" ? "ollama" : st.embedChoice === "managed" ? "managed" : "auto";
    const r = await plain<Changed<"/api/setup/complete">>("/api/setup/complete", {
      network_mode: st.netChoice,
      lumaweb_embed_auto: none ? "off" : "on",
      lumaweb_embed_runtime: rt,
    });
    if (!r || r.ok !== true) {
      st.msg = (r && r.message) || "Could not finish setup.";
      return draw();
    }
    st.done = r;
    void go(4);
  };

  // The build runs as a job of the job list, read every 2 seconds until it has ended; once it
  // has installed llama-server the detection is read again.
  let runtimeTimer = 0;
  const installRuntime = async () => {
    st.runtimeMsg = "starting…";
    st.runtimeJob = null;
    draw();
    const r = await plain<Changed<"/api/setup/install/runtime">>("/api/setup/install/runtime", { runtime: "llamacpp" });
    if (!r.ok || !r.job_id) {
      st.runtimeMsg = r.message || "Failed";
      return draw();
    }
    st.runtimeJob = { id: r.job_id, status: "running", detail: "" };
    draw();
    followRuntime(r.job_id);
  };
  const followRuntime = async (id: string) => {
    const s = await plain<Answer<"/api/setup/install/status">>("/api/setup/install/status");
    const job = Array.isArray(s?.jobs) ? s.jobs.find((j) => j.id === id) : undefined;
    if (job) st.runtimeJob = job;
    else if (s?.ok === false) st.runtimeMsg = s.message || "";
    if (st.runtimeJob?.status === "running") runtimeTimer = window.setTimeout(() => void followRuntime(id), 2000);
    else if (st.runtimeJob?.status === "done") st.detect = await plain<Answer<"/api/setup/detect">>("/api/setup/detect");
    draw();
  };

  const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => undefined);

  const x: WizardCtx = {
    st, models, draw, go, installContinue, projectContinue, finish, installRuntime, copy,
    resolve: (code) => {
      window.clearTimeout(st.pollTimer);
      window.clearTimeout(runtimeTimer);
      render(nothing, root);
      resolve(code);
    },
  };
  void go(0);
}
