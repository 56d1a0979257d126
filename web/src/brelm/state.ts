// Brelm's one state object and the context its parts (native tools, MCP servers, skills) share.
import type { View } from "../view";
import type { Answer } from "../routes";

export type Tool = Answer<"/engine/api/tools">[number];

export interface BrelmState {
  category: string;
  gone: boolean;
  services: Answer<"/engine/api/services">;
  tools: Tool[];
  servers: Answer<"/engine/api/mcp/servers">["servers"];
  skills: Answer<"/engine/api/skills">["skills"];
  err: string;
  note: string;
  oauthSession: string;
  oauthServer: string;
  form: { name: string; description: string; content: string; edit: boolean } | null;
  importing: boolean;
}

export interface BrelmCtx {
  v: View;
  st: BrelmState;
  // Requests out, by key, whose controls wait.
  busy: Set<string>;
  draw(): void;
  // Reads the category's routes again.
  load(): Promise<void>;
  // Posts one action, then reads the category again; the reply's warning or error shows as the note.
  act(key: string, path: string, body: unknown, done?: string): Promise<void>;
}
