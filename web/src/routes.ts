// What each route the views read answers, declared once: the shapes below give the views their
// types (imported as types only), and tests/e2e/browser/route_answers.test.mjs fetches every route
// of ROUTES from a real server after a real turn and checks its answer against the shape. Keys are
// paths as the browser asks for them ("/engine/…" reaches the engine through the web server);
// {name} stands for a part the view fills in, query strings are left out.
import { arr, bool, json, nullable, num, obj, oneOf, opt, rec, str, type Infer, type Shape } from "./shape";
import type { EventData, StoredEvent } from "./events";

const gpu = obj({ vendor: opt(str), name: opt(str), gpuLayers: opt(num) });
const names = arr(str);
const modelName = oneOf(str, obj({ name: opt(str) }));
// A tool call waiting for the user's approval, with the file changes it would make.
const approval = obj({
  id: str, created: opt(json), tool: opt(str), label: opt(str), origin: opt(str), session: opt(str), args: opt(json),
  needs_password: opt(bool),
  changes: opt(arr(obj({
    path: opt(str), added: opt(num), removed: opt(num), diff: opt(str), elided_chars: opt(num), omitted: opt(num),
  }))),
});
// A model's questions to the user, each with its options.
const question = obj({
  id: str, created: opt(json),
  questions: opt(arr(obj({
    header: opt(str), question: opt(str), multi_select: opt(bool),
    options: opt(arr(obj({ label: str, description: opt(str) }))),
  }))),
});
const skill = obj({
  name: str, description: opt(str), source: opt(str), path: opt(str), body: opt(str), size: opt(num), agents: opt(arr(str)),
  editable: opt(bool),
});
const modelState = obj({ model: opt(str), name: opt(str), state: opt(str), status: opt(str), error: opt(str) });
const session = obj({ id: str, title: opt(str), model_ref: opt(str), message_count: opt(num), last_active_at: opt(num) });
const tool = obj({ service: str, name: str, description: opt(str), enabled: bool });
const agent = obj({
  name: str, model: opt(str), schedule: opt(str), enabled: opt(bool), swarm: opt(bool), task: opt(str), system: opt(str),
  approval_mode: opt(str), memory: opt(bool), trusted_scopes: opt(names), tools: opt(names), skills: opt(names),
});

const credential = obj({
  key: str, label: opt(str), help: opt(str), secret: opt(bool), required: opt(bool), is_set: opt(bool),
});
const channelAccount = obj({
  account_id: opt(str), id: opt(str), enabled: opt(bool), status: opt(str), configured: opt(bool), error: opt(str),
  link_qr: opt(str), credentials: opt(arr(credential)), observe: opt(bool), retention_days: opt(num),
});
// A chat app; its fields of the default account's options are what a save sends back.
const chatApp = obj({
  id: str, label: opt(str), blurb: opt(str), docs_url: opt(str), account_id: opt(str),
  setup: opt(arr(obj({ title: opt(str), detail: opt(str), link: opt(str), copy: opt(str) }))),
  readiness: opt(obj({ ready: opt(bool), detail: opt(str), fix: opt(str) })),
  credentials: opt(arr(credential)), accounts: opt(arr(channelAccount)),
  mode: opt(str), assistant_trigger: opt(str), history_limit: opt(num), dm_history_limit: opt(num), history_window: opt(str),
  default_tools: opt(str), default_think: opt(str), default_delegate: opt(str),
});
const sender = obj({ channel: str, account_id: opt(str), user_id: opt(str), user_name: opt(str), state: opt(str) });

// A notification of the bell: a vaulet's run or a chat app's message.
const notification = obj({
  id: oneOf(str, num), title: opt(str), preview: opt(str), body: opt(str), read: opt(bool), created_at: opt(num), agent: opt(str),
  kind: opt(str), status: opt(str),
});

// A table or view of a database file, and a page of its rows.
const dbObject = obj({
  name: str, type: opt(str),
  columns: opt(arr(obj({ name: str, type: opt(str), notnull: opt(oneOf(bool, num)), default: opt(json), pk: opt(oneOf(bool, num)) }))),
});
const dbRows = obj({ columns: arr(str), rows: arr(arr(json)), has_more: opt(bool) });

// A symbol of the code graph and where it is.
const symbolAt = obj({ name: str, kind: opt(str), file: opt(str), line: opt(num) });

// A model download or build, as the web server lists it: "running", then "done" or "error".
const modelJob = obj({
  id: str, kind: opt(str), target: opt(str), status: opt(str), detail: opt(str), error: opt(str), progress: opt(num),
});

export const ROUTES = {
  // Settings: General.
  "/api/project": obj({ project_dir: opt(str), source: opt(str), exists: opt(bool) }),
  "/api/version": obj({
    current: opt(str), latest: opt(str), update_available: opt(bool), error: opt(str),
  }),
  // Settings: Model Handling, and the model lists everywhere.
  "/api/models": obj({
    models: arr(modelName), selected_model: opt(str), nodes: opt(arr(json)),
    vision: opt(names), vision_unknown: opt(names), vision_cli: opt(names), vision_node_stale: opt(names),
  }),
  "/api/model/config": obj({
    defaults: opt(obj({ default_num_ctx: opt(num), advertised_num_ctx: opt(num), source: opt(str) })),
    available_models: opt(json), thinking_levels: opt(names), config: opt(rec(json)),
  }),
  "/engine/api/config": obj({
    delegate_model: opt(str), vision_model: opt(str), vision_thinking: opt(str),
    vision_max_tokens: opt(num), vision_thinking_max_tokens: opt(num),
  }),
  "/engine/api/compaction": obj({
    model: opt(str), handoff_author: opt(str), threshold_messages: opt(num), keep_verbatim_messages: opt(num),
    summary_budget_words: opt(num), mid_turn_compaction: opt(bool),
  }),
  "/engine/api/lumaweb/embedder": obj({
    url: opt(str), model: opt(str), auto: opt(str),
    resolved: opt(obj({ mode: opt(str), model: opt(str), url: opt(str) })),
  }),
  "/api/runtime/agent-pool": obj({ local_models_in_flight: opt(num), effective: opt(num) }),
  // Settings: Runtimes.
  "/engine/api/system/elevated": obj({
    ollama: opt(obj({
      installed: opt(bool), version: opt(str), reachable: opt(bool),
      service: opt(obj({ status: opt(str) })), acceleration: opt(obj({ active: opt(str) })),
      actions: opt(rec(obj({ label: opt(str), desc: opt(str), enabled: opt(bool), reason: opt(str), requires_sudo: opt(bool) }))),
    })),
  }),
  "/api/setup/embedder": obj({ ollama_present: opt(bool), ollama_url: opt(str), recommended: opt(str) }),
  "/engine/api/system/shell": obj({
    os: opt(str), kind: opt(str), path: opt(str), degraded: opt(bool), configured_path: opt(str),
    portable: opt(obj({ pinned_version: opt(str), installed: opt(bool), installing: opt(bool), error: opt(str) })),
  }),
  "/api/runtime/llama-server": obj({ configured_path: opt(str), effective_path: opt(str), source: opt(str) }),
  "/api/runtime/toolchain-paths": obj({ paths: opt(names) }),
  "/api/models/custom": obj({
    models: arr(obj({ id: str, label: opt(str), provider: opt(str), has_key: opt(bool), tier: opt(str) })),
  }),
  "/engine/api/models/state": obj({ states: oneOf(arr(modelState), rec(modelState)) }),
  // Settings: Network Access.
  "/engine/api/state": obj({
    version: opt(str), running: opt(num), services: opt(num), tools: opt(num),
    store: opt(obj({ state: opt(str), error: opt(str) })),
  }),
  "/engine/api/services": arr(obj({
    spec: obj({ id: str, kind: opt(str), surface: opt(str), enabled: opt(bool) }), status: opt(str), error: opt(str), pid: opt(num),
    tools: opt(arr(obj({ name: str, description: opt(str) }))),
  })),
  "/api/state": obj({ gpu: opt(gpu) }),
  "/api/network": obj({
    network_mode: opt(str), tailscale_installed: opt(bool), tailscale_ip: opt(str), tailscale_device_lock: opt(bool),
    allowed_devices: opt(names),
  }),
  "/api/node/status": obj({ enabled: opt(bool), reachable: opt(bool), mode: opt(str), secret: opt(str),
    verified_peers: opt(arr(obj({ identity: opt(str), ip: opt(str) }))) }),
  "/api/node/peers": obj({
    available: opt(bool),
    peers: opt(arr(obj({
      identity: opt(str), hostname: opt(str), dns_name: opt(str), ip: opt(str), os: opt(str), online: opt(bool),
      self: opt(bool), is_caller: opt(bool),
    }))),
  }),
  "/api/node/links": obj({
    links: arr(obj({ host: str, name: opt(str), reachable: opt(bool), model_count: opt(num) })),
  }),
  "/api/node/grants": obj({
    grants: arr(obj({
      id: str, label: opt(str), tier: opt(str), status: opt(str), models: opt(names), expires_at: opt(json),
      permanent: opt(bool), use_count: opt(num),
    })),
  }),
  // With no log written yet the list is null.
  "/api/access-log": obj({
    entries: nullable(arr(obj({
      ts: opt(str), ip: opt(str), method: opt(str), path: opt(str), status: opt(num), ms: opt(num), authed: opt(bool),
    }))),
  }),
  // Chat and the views beside it.
  "/engine/api/sessions": obj({ active: opt(str), sessions: arr(session) }),
  "/engine/api/tools": arr(tool),
  "/engine/api/skills": obj({ skills: arr(skill), global_dir: opt(str) }),
  "/engine/api/mcp/servers": obj({
    servers: arr(obj({
      name: str, type: opt(str), url: opt(str), command: opt(str), status: opt(str), error: opt(str), enabled: opt(bool),
      tools: opt(oneOf(arr(json), num)), has_token: opt(bool), oauth: opt(bool),
    })),
  }),
  "/engine/api/channels": obj({ channels: arr(chatApp) }),
  "/engine/api/channels/pairing": obj({ pending: arr(sender), approved: arr(sender), expired: arr(sender) }),
  "/engine/api/channels/groups": obj({
    groups: arr(obj({ account_id: opt(str), chat_id: str, title: opt(str), allowed: opt(bool) })),
  }),
  "/engine/api/approvals": obj({ pending: arr(approval) }),
  "/engine/api/questions": obj({ pending: arr(question) }),
  "/engine/api/notifications": obj({ items: arr(notification), unread: opt(num) }),
  "/api/usage/summary": obj({
    plans: opt(arr(obj({
      label: opt(str), provider: opt(str), planType: opt(str), active: opt(bool), note: opt(str),
      limits: opt(arr(obj({ label: opt(str), usedPct: opt(num), resetsAt: opt(json), resets: opt(str) }))),
      tokens: opt(obj({ session: opt(num), weekly: opt(num) })),
    }))),
    models: opt(arr(obj({
      model: opt(str), provider: opt(str), active: opt(bool), today: opt(num), week: opt(num), month: opt(num), total: opt(num),
      calls: opt(num),
    }))),
    warnings: opt(names), updatedAt: opt(json),
  }),
  // The trace ring: each record is read field by field (vezi_shape), whatever it holds.
  "/api/zez-izi/traces": obj({ traces: arr(json) }),
  "/api/brain-log": obj({
    logs: arr(obj({
      ts: opt(str), time: opt(str), level: opt(str), source: opt(str), message: opt(str), payload: opt(json),
    })),
  }),
  "/engine/api/agents": obj({ agents: arr(agent) }),
  "/engine/api/agents/health": obj({ health: arr(obj({ name: str, state: opt(str) })) }),
  "/api/vaulets/boards": obj({
    boards: arr(obj({
      session_id: str, namespace: opt(str), lead: opt(str), done: opt(num), total: opt(num), failed: opt(num), running: opt(num),
    })),
  }),
  // Viruri and Zez Izi.
  "/api/viruri/roots": obj({ roots: arr(obj({ id: str, label: opt(str), path: opt(str), exists: opt(bool) })) }),
  "/api/viruri/list": obj({ path: opt(str), entries: arr(obj({ name: str, path: str, type: str })) }),
  "/api/viruri/file": obj({ content: str, mtime_ns: oneOf(str, num) }),
  "/api/viruri/media": obj({ mime_type: str, data_base64: str }),
  "/api/viruri/database": obj({ tables: opt(arr(dbObject)), views: opt(arr(dbObject)) }),
  "/api/viruri/database/rows": dbRows,
  "/api/viruri/search": obj({ hits: arr(obj({ path: str, line: num, text: str })), capped: opt(bool) }),
  "/api/viruri/html-preview": obj({ ok: opt(bool), error: opt(str), html: opt(str) }),
  "/api/zez-izi/status": obj({
    ok: opt(bool), index_status: opt(str), root: opt(str), hint: opt(str), files: opt(num), symbols: opt(num), call_edges: opt(num),
  }),
  "/api/zez-izi/files": obj({ files: arr(obj({ path: str, lang: opt(str), symbols: opt(num) })), count: opt(num) }),
  "/api/zez-izi/search": obj({ results: opt(arr(symbolAt)), error: opt(str) }),
  "/api/zez-izi/node": obj({
    symbol: opt(str), error: opt(str), matches: opt(arr(obj({ kind: opt(str), file: str, line: opt(num), signature: opt(str) }))),
  }),
  "/api/zez-izi/neighbors": obj({ callers: opt(arr(oneOf(str, symbolAt))), callees: opt(arr(oneOf(str, symbolAt))) }),
  "/api/zez-izi/impact": obj({
    impacted: opt(num), levels: opt(arr(obj({ level: num, symbols: opt(arr(oneOf(str, obj({ name: str })))) }))),
  }),
  // First run.
  "/api/setup/status": obj({ needs_setup: bool, signed_in: opt(bool) }),
  "/api/setup/detect": obj({
    gpu: opt(gpu),
    ollama: obj({
      installed: opt(bool), running: opt(bool), local_models: opt(arr(modelName)),
      available_models: opt(arr(obj({ id: str, label: opt(str), size_gb: opt(num), note: opt(str) }))),
      install_hint: opt(obj({ steps: opt(names) })),
    }),
    llamacpp: opt(obj({ installed: opt(bool), gguf_files: opt(arr(json)) })),
    claude: opt(obj({ installed: opt(bool) })),
    codex: opt(obj({ installed: opt(bool) })),
    readiness: opt(obj({ ready: opt(bool), reason: opt(str) })),
  }),
  "/api/setup/network": obj({
    method: opt(str), connect_url: opt(str), port: opt(num), primary_host: opt(str), tailscale_installed: opt(bool),
    tailscale_ip: opt(str),
  }),
  "/api/setup/install/status": obj({ jobs: arr(modelJob) }),
  "/api/models/jobs": obj({ jobs: arr(modelJob) }),
  "/api/models/provider-presets": obj({ presets: arr(obj({ id: str, label: str, url: str })) }),
} satisfies Record<string, Shape<unknown>>;

export type Route = keyof typeof ROUTES;

// The query a route needs to answer at all, for the routes that take one: the answers test asks
// with these, over a project that holds notes.md, page.html and dot.png.
export const ASKS: Partial<Record<Route, string>> = {
  "/api/viruri/list": "?root=project&path=",
  "/api/model/config": "?id=m",
  "/api/viruri/file": "?root=project&path=notes.md",
  "/api/viruri/search": "?root=project&path=&q=garden",
  "/api/viruri/html-preview": "?root=project&path=page.html",
  "/api/viruri/media": "?root=project&path=dot.png",
  // The server's own data folder is a root of its own, with its databases.
  "/api/viruri/database": "?root=tovrani&path=sessions.db",
  "/api/viruri/database/rows": "?root=tovrani&path=sessions.db&object=sessions&offset=0&limit=100",
  "/engine/api/channels/groups": "?channel=telegram&account_id=default",
  "/engine/api/agents/health": "?names=nobody",
  "/api/zez-izi/files": "?limit=500",
  "/api/brain-log": "?n=200",
  "/api/zez-izi/traces": "?n=20",
  "/api/zez-izi/search": "?q=main&limit=50",
  "/api/zez-izi/node": "?symbol=main&code=0",
  "/api/zez-izi/neighbors": "?symbol=main&dir=callers",
  "/api/zez-izi/impact": "?symbol=main",
};
export type Answer<R extends Route> = Infer<(typeof ROUTES)[R]>;
export type ModelState = Infer<typeof modelState>;

// A page of a session's transcript: stored messages (oldest first), the stored runs their
// answers came from, and the turn and delegated workers still streaming into it.
export interface StoredMessage {
  id?: string; role: string; content?: string; thinking?: string; model?: string; run_id?: string; seq?: number;
}
// A finished turn of a session's page, with what its steps were when they were left out.
export interface FinishedRun {
  run_id: string;
  events_deferred?: { tool_names?: string[]; tool_calls?: number; has_diffs?: boolean; event_bytes?: number };
}
export interface ActivityRun extends FinishedRun {
  assistant_message_id?: string; user_message_id?: string; status?: string; events?: StoredEvent[];
}
export interface SessionPage {
  id?: string; model_ref?: string; older_count?: number; messages?: StoredMessage[]; activity_runs?: ActivityRun[];
  active_run?: { chat_id?: string; seq?: number; model?: string; thinking_so_far?: string; answer_so_far?: string };
  live_delegates?: { id: string; session_id?: string; model?: string; text_so_far?: string }[];
}

// What the change routes answer, and the reads of one item the answers test's server does not
// hold. The test leaves them out: asking would change state, or find nothing.
export interface Changes {
  "/api/update": { ok?: boolean; error?: string; to?: string; need_restart?: boolean };
  "/engine/api/compaction/run": { ok?: boolean; error?: string };
  "/engine/api/system/elevated": { ok?: boolean; label?: string; output?: string; error?: string };
  "/engine/api/model/ready": { status?: string };
  "/api/models/custom/keys": { updated?: string[] };
  "/api/network": { restart_required?: boolean };
  "/api/node/config": Answer<"/api/node/status">;
  "/api/node/links": { link?: { host?: string; reachable?: boolean; error?: string } };
  "/api/node/grants": { id?: string; secret?: string };
  "/api/viruri/file": { mtime_ns?: string | number };
  "/api/viruri/entry": { to?: string; mtime_ns?: string | number };
  "/engine/api/mcp/oauth/begin": { authorize_url?: string; session?: string };
  "/engine/api/skills/import": { installed?: { name: string }[]; skipped?: { name: string; reason: string }[] };
  "/engine/api/notifications/get": { item?: Answer<"/engine/api/notifications">["items"][number] };
  // A vaulet's runs, learned workers and scheduled-run session, a swarm board's cards and a run's
  // events: the test's server has no vaulet to ask about.
  "/engine/api/agents/runs?name=": {
    runs?: {
      id: string; status?: string; error?: string; answer?: string; origin?: string; started_at?: number; model?: string;
      tokens?: number; blocked?: string[];
    }[];
  };
  "/api/vaulets/library?ns=": {
    agents?: { id: string; role?: string; signature?: string; success_count?: number; tools?: string[]; persona?: string }[];
  };
  "/engine/api/agents/dm?name=": {
    session_id?: string; active_run_id?: string; messages?: { role: string; content?: string; created_at?: number }[];
  };
  "/api/vaulets/board?session=": { cards?: { id: string; title?: string; status?: string; role?: string; result?: string }[] };
  "/engine/api/sessions/run-events?id=": { run?: { events?: StoredEvent[] } };
  // A page of one session, and the follow-ups waiting for its running turn.
  "/engine/api/sessions/messages?id=": SessionPage;
  "/engine/api/chat/followups?session_id=": { pending?: { message?: string }[] };
  // The stored runs of a session's trace, and one tool result whole; read field by field.
  "/engine/api/zez-izi/session-trace?session_id=": { turns?: unknown[] };
  "/engine/api/zez-izi/session-trace/result?run_id=": { result_full?: string; result?: string };
  "/api/viruri/database/query?root=": Answer<"/api/viruri/database/rows">;
  // A turn started: the chat it streams on, in its session.
  "/engine/api/chat": { chat_id: string; session_id?: string };
  // The model settings saved, and a restart they need.
  "/api/model/config": { config?: Record<string, unknown>; restart?: string };
  "/api/models/custom/add": { model?: { id?: string } };
  "/api/models/pull": { job: string };
  "/api/models/gguf/download": { job: string; projector?: { job?: string; file?: string }; projector_note?: string };
  "/api/models/scan": { count?: number };
  // A follow-up joined the running turn, waits for it, or started one of its own.
  "/engine/api/chat/followup": { status?: string; chat_id?: string };
  "/engine/api/chat/stop": { stopped?: boolean; error?: string };
  "/engine/api/sessions/new": { id: string };
  "/engine/api/agents/sessions": { id: string };
  // A vaulet's turn ended: what the chat's end event carries.
  "/engine/api/agents/chat": EventData;
  "/engine/api/agents/create": { warning?: string };
  "/engine/api/agents/memory/reset": { forgotten_messages?: number };
  "/engine/api/agents/sessions?name=": { sessions?: Answer<"/engine/api/sessions">["sessions"] };
  // One skill, asked for by name (GET); the answers test's server has none to ask for.
  "/engine/api/skills?name=": Answer<"/engine/api/skills">["skills"][number];
  // It and the other switches and actions Brelm posts, which may warn or refuse.
  "/engine/api/tools/toggle": { ok?: boolean; warning?: string; error?: string };
  // An import: each server of the pasted block added or refused with its reason.
  "/engine/api/mcp/servers/import": {
    ok?: boolean; added?: number; results?: { name: string; ok?: boolean; error?: string; warning?: string }[];
  };
  "/api/setup/install": { jobs?: { job_id: string; model_id: string }[] };
  "/api/setup/install/runtime": { job_id?: string };
  "/api/setup/project": Record<string, never>;
  "/api/setup/complete": { token?: string; connect_url?: string; method?: string };
  "/api/setup/gpu-access/fix": {
    ok?: boolean; method?: string; command?: string; error?: string; next_step?: string; gpu?: Answer<"/api/state">["gpu"];
    problem?: { driver?: string; node?: string; group?: string; user?: string };
  };
}
export type Changed<P extends keyof Changes> = Changes[P];
