// The vaulet page's one state object and the names its parts share.
import type { Answer } from "../routes";
import type { Phase } from "./logic";

export type Section = "Chat" | "Jobs" | "Settings";
export const SECTIONS: Section[] = ["Chat", "Jobs", "Settings"];
export const thinkKey = (name: string) => "tovrani.agent.think." + name;

export type Agent = Answer<"/engine/api/agents">["agents"][number];
export type Board = Answer<"/api/vaulets/boards">["boards"][number];

export interface VauletsState {
  gone: boolean;
  agents: Agent[];
  boards: Board[];
  // Each agent's last-run health, by name.
  health: Record<string, string>;
  err: string;
  // The open agent's name; null on the overview.
  page: string | null;
  section: Section;
  status: string;
  warnings: string[];
  msg: string;
  creating: boolean;
  // The running model that answers instead of the agent's own ("" for its own).
  override: string;
  running: string[];
  newModels: string[];
  newTools: string[];
}

export const sessionKey = (name: string) => "tovrani.agent.session." + name;

// A vaulet chat's own state, beside the chat parts' one.
export interface VauletChatState {
  agent: string;
  sessions: Answer<"/engine/api/sessions">["sessions"];
  listErr: string;
  phase: Phase | "";
  // The turn the strip follows: the last one sent, until the next (its late events still count).
  phaseChat: string;
  steps: string[];
  gone: boolean;
  // Messages typed while the agent answered, sent as its next turns.
  queued: { message: string; row: HTMLElement }[];
}
