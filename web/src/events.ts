// The bus events the browser reads, with the payload keys each topic carries. Payloads come from
// the engine, so every key is optional and read defensively.

export interface BusEvent<T = EventData> {
  topic: string;
  data: T;
  [key: string]: unknown;
}

// Keys shared by the chat topics: which turn and which session an event belongs to.
export interface ChatRef {
  chat_id?: string;
  session_id?: string;
}

export interface TokenData extends ChatRef {
  text?: string;
  stream_seq?: number;
}

export interface ChatStartData extends ChatRef {
  model?: string;
}

export interface ChatDoneData extends ChatRef {
  answer?: string;
  thinking?: string;
  error?: string;
  tokens?: { prompt?: number; completion?: number };
}

export interface ToolCallData extends ChatRef {
  tool?: string;
  args?: unknown;
}

export interface ToolResultData extends ChatRef {
  tool?: string;
  ms?: number;
  result?: string;
  preview?: string;
  refused?: boolean;
  result_deferred?: boolean;
  result_run_id?: string;
  result_seq?: number | string;
}

export interface DiffData extends ChatRef {
  path?: string;
  added?: number;
  removed?: number;
  diff?: string;
  matched_by?: string;
  elided_chars?: number;
}

export interface ArtifactData extends ChatRef {
  id?: string;
  mime?: string;
  alt?: string;
  filename?: string;
  role?: string;
}

export interface FollowupData extends ChatRef {
  status?: string;
  mode?: string;
  count?: number;
}

export interface JobData extends ChatRef {
  job_id?: string;
  gen_chars?: number;
  cap_tokens?: number;
  error?: string;
  through?: number;
  covers_through_seq?: number;
  message?: number | string;
}

export interface ModelStateData {
  model?: string;
  status?: string;
  state?: string;
  error?: string;
  idle_min?: number;
}

export interface TimingData extends ChatRef {
  ttft_ms?: number;
  gen_tok_per_sec?: number;
}

export interface DelegateData extends ChatRef {
  id?: string;
  model?: string;
  text?: string;
  tok_seq?: number;
  error?: string;
  stats?: { completion_tokens?: number; tokens?: number; tok_per_sec?: number; rate?: number };
}

export interface AgentData extends ChatRef {
  agent?: string;
  error?: string;
  rounds?: number;
  tool_calls?: number;
}

export interface TipData {
  text?: string;
  ttl_ms?: number;
}

export interface NoteData extends ChatRef {
  note?: string;
}

// Any payload: the union of the keys above plus whatever else a topic sends.
export type EventData = ChatRef &
  TokenData &
  ChatStartData &
  ChatDoneData &
  ToolCallData &
  ToolResultData &
  DiffData &
  ArtifactData &
  FollowupData &
  JobData &
  ModelStateData &
  TimingData &
  DelegateData &
  AgentData &
  TipData &
  NoteData & { [key: string]: unknown };

// One event of a turn as the store keeps it, read back with the turn's page.
export interface StoredEvent {
  type: string;
  payload?: EventData;
}
