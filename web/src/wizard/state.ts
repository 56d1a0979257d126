// The first-run wizard's one state object, and the context its screens and actions share.
import type { ModelJob } from "../jobs";
import type { Answer, Changed } from "../routes";
import type { Plain } from "../api";

export const STEPS = ["Choose your models", "Installing…", "Where's your project?", "Who can reach Tovrani?", "You're all set"];

export interface WizardState {
  step: number;
  msg: string;
  detect: Plain<Answer<"/api/setup/detect">> | null;
  pick: "claude" | "codex" | "";
  jobs: ModelJob[];
  pollTimer: number;
  projectDir: string;
  // What the embedder route answered, or the mark that it could not be read.
  embed: (Plain<Answer<"/api/setup/embedder">> & { failed?: boolean }) | null;
  embedChoice: string;
  network: Plain<Answer<"/api/setup/network">> | null;
  netChoice: string;
  done: Plain<Changed<"/api/setup/complete">> | null;
  runtimeMsg: string;
  // The llama.cpp build started from step 1, as the job list reports it.
  runtimeJob: ModelJob | null;
}

export interface WizardCtx {
  st: WizardState;
  // The Ollama models ticked for download.
  models: Set<string>;
  draw(): void;
  go(n: number): Promise<void>;
  installContinue(): Promise<void>;
  projectContinue(): Promise<void>;
  finish(): Promise<void>;
  installRuntime(): Promise<void>;
  copy(text: string): void;
  // Closes the wizard with the access code the setup created.
  resolve(code: string): void;
}
