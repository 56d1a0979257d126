// The vaulet page's one state object and the names its parts share.
import type { Answer } from "../routes";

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
