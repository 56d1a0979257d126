// The chat view's one state object, and the context its parts share: each part (bar, sessions,
// transcript, composer, palette, uploads) reads and writes the state and calls the others
// through the context, filled in as the view is put together.
import { K, getItem } from "../api";
import type { ModelList } from "../models";
import type { TranscriptFilter } from "../filter";
import type { Run } from "../transcript";
import type { Answer, Changed, ModelState } from "../routes";
import type { EventData } from "../events";

export interface Upload {
  key: number;
  file: File;
  name: string;
  state: "uploading" | "ready" | "failed";
  id?: string;
  done?: Promise<void>;
}

export interface ChatState {
  session: string;
  sessionModel: string;
  sessions: Answer<"/engine/api/sessions">["sessions"];
  sessionsErr: string;
  models: ModelList;
  picked: string;
  states: Record<string, ModelState>;
  chip: string;
  tools: boolean;
  delegate: boolean;
  thinking: boolean;
  running: boolean;
  activeChat: string;
  olderCount: number;
  oldestSeq: number;
  loadingOlder: boolean;
  uploads: Upload[];
  skill: string;
}

export function newChatState(): ChatState {
  return {
    session: "",
    sessionModel: "",
    sessions: [],
    sessionsErr: "",
    models: { groups: [], names: [], selected: "", error: "" },
    picked: "",
    states: {},
    chip: "connecting…",
    tools: getItem(K.tools) === "1",
    delegate: getItem(K.delegate) === "1",
    thinking: false,
    running: false,
    activeChat: "",
    olderCount: 0,
    oldestSeq: 0,
    loadingOlder: false,
    uploads: [],
    skill: "",
  };
}

export interface BarPart {
  draw(): void;
  pick(name: string, warm: boolean): void;
  reloadModels(want?: string): Promise<void>;
  reloadStates(): Promise<void>;
  readThinking(): Promise<void>;
}
export interface SessionsPart {
  draw(): void;
  reload(): Promise<void>;
}
export interface LogPart {
  clear(id: string): void;
  emptyState(): void;
  errorRow(text: string): void;
  noteRow(text: string): void;
  userRow(text: string, suffix?: string, files?: string[]): HTMLElement;
  newRun(chatId: string, model: string): Run;
  loadSession(id: string): Promise<void>;
  // Makes a new session and opens it; rejects when the engine refuses.
  newSession(): Promise<void>;
  // Settles once no session is being opened.
  opened(): Promise<void>;
  onEvent(topic: string, d: EventData): void;
  toBottom(): void;
}
export interface ComposerPart {
  setRunning(on: boolean, chatId: string): void;
  send(): Promise<void>;
  stop(): Promise<void>;
  setSkill(name: string): void;
}
export interface PalettePart {
  update(): Promise<void>;
  // Handles a key while the palette is open; true when it took the key.
  key(e: KeyboardEvent): boolean;
}
export interface UploadsPart {
  draw(): void;
  waitAll(): Promise<void>;
}

// What a chat other than the main one does its own way (each vaulet's chat): where a session's
// page loads from, how a new turn is sent, and what "/new" starts.
export interface TalkHooks {
  load(id: string): Promise<Changed<"/engine/api/sessions/messages?id=">>;
  send(turn: { message: string; skill: string }): Promise<void>;
  newChat(): void;
  // A follow-up the engine could not join to the running turn ("ended"): it runs after it.
  queue(message: string, row: HTMLElement): void;
}

export interface ChatCtx {
  st: ChatState;
  hooks?: TalkHooks;
  filter: TranscriptFilter;
  runs: Map<string, Run>;
  el: {
    bar: HTMLElement;
    transcript: HTMLElement;
    ta: HTMLTextAreaElement;
    send: HTMLButtonElement;
    fileInput: HTMLInputElement;
    attach: HTMLButtonElement;
    tray: HTMLElement;
    palette: HTMLElement;
    skillChip: HTMLElement;
    side: HTMLElement;
  };
  bar: BarPart;
  sessions: SessionsPart;
  log: LogPart;
  composer: ComposerPart;
  palette: PalettePart;
  uploads: UploadsPart;
}
