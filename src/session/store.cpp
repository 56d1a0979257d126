// Opening sessions.db: the schema script, the in-place migration of older files and the
// direct-message backfill.
#include <string>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/stdlog.hpp"
#include "session/session.hpp"

namespace tovrani::session {

namespace sql = base::sqlite;

double Now() { return static_cast<double>(base::NowUnixNano()) / 1e9; }

const base::Error& ErrNoRows() {
  static const base::Error err = base::Error::Sentinel("sql: no rows in result set");
  return err;
}

const base::Error& ErrRunExists() {
  static const base::Error err = base::Error::Sentinel("a run with this id exists");
  return err;
}

const base::Error& ErrSummaryHeadChanged() {
  static const base::Error err = base::Error::Sentinel("active summary head changed");
  return err;
}

namespace {

// Everything up to the run-event journal's table. The journal's index on (run_id, seq) is
// created only after an older journal layout (without seq) has been brought up to date.
constexpr std::string_view kSchemaHead = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  title TEXT DEFAULT '',
  started_at REAL NOT NULL,
  last_active_at REAL NOT NULL,
  model_ref TEXT DEFAULT '',
  message_count INTEGER DEFAULT 0,
  summary_model TEXT DEFAULT '',
  history_summary TEXT DEFAULT '',
  history_pair_count INTEGER DEFAULT 0,
  history_summary_model TEXT DEFAULT '',
  agent_id TEXT DEFAULT '',
  origin_session_id TEXT DEFAULT '',
  origin_message_id TEXT DEFAULT '',
  history_covered_through TEXT DEFAULT '',
  history_summary_version_id TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_sess_active ON sessions(last_active_at DESC);
CREATE TABLE IF NOT EXISTS session_messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  thinking TEXT DEFAULT '',
  tab TEXT DEFAULT 'tovrani',
  created_at REAL NOT NULL,
  model TEXT DEFAULT '',
  provider TEXT DEFAULT '',
  harness TEXT DEFAULT '',
  native_session_id TEXT DEFAULT '',
  run_id TEXT DEFAULT '',
  seq INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_smsg_session ON session_messages(session_id, created_at);
CREATE TABLE IF NOT EXISTS chat_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'running',
  user_message_id TEXT,
  assistant_message_id TEXT,
  error_text TEXT DEFAULT '',
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  completed_at REAL,
  client_source TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_chat_runs_session ON chat_runs(session_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_chat_runs_status ON chat_runs(status, updated_at DESC);
CREATE TABLE IF NOT EXISTS active_session (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  session_id TEXT
);
CREATE TABLE IF NOT EXISTS chat_run_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL REFERENCES chat_runs(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at REAL NOT NULL,
  UNIQUE(run_id, seq)
);
)sql";

constexpr std::string_view kRunEventsIndex =
    "CREATE INDEX IF NOT EXISTS idx_chat_run_events_run ON chat_run_events(run_id, seq)";

constexpr std::string_view kSchemaTail = R"sql(
CREATE TABLE IF NOT EXISTS summary_versions (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  parent_id TEXT DEFAULT '',
  covers_from_seq INTEGER NOT NULL,
  covers_through_seq INTEGER NOT NULL,
  covered_through_message_id TEXT NOT NULL,
  pair_count INTEGER NOT NULL DEFAULT 0,
  summary_text TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  model TEXT NOT NULL,
  mode TEXT NOT NULL DEFAULT 'incremental',
  policy_json TEXT NOT NULL DEFAULT '{}',
  duration_ms INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL,
  UNIQUE(session_id, version)
);
CREATE INDEX IF NOT EXISTS idx_summary_versions_session ON summary_versions(session_id, version DESC);
CREATE TABLE IF NOT EXISTS compaction_jobs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  run_id TEXT DEFAULT '',
  base_summary_id TEXT DEFAULT '',
  delta_from_seq INTEGER NOT NULL,
  delta_through_seq INTEGER NOT NULL,
  target_message_id TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  status TEXT NOT NULL,
  model TEXT NOT NULL,
  policy_json TEXT NOT NULL DEFAULT '{}',
  error_text TEXT DEFAULT '',
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  started_at REAL,
  completed_at REAL,
  UNIQUE(session_id, delta_through_seq, source_hash)
);
CREATE INDEX IF NOT EXISTS idx_compaction_jobs_session ON compaction_jobs(session_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS cli_native_events (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  run_id TEXT DEFAULT '',
  harness TEXT NOT NULL,
  model TEXT DEFAULT '',
  native_thread_id TEXT DEFAULT '',
  provider_event_id TEXT DEFAULT '',
  state TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cli_native_events_session ON cli_native_events(session_id, created_at);
CREATE TABLE IF NOT EXISTS cli_handoff_snapshots (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  source_model TEXT NOT NULL,
  harness TEXT NOT NULL,
  native_thread_id TEXT NOT NULL,
  covers_from_seq INTEGER NOT NULL,
  covers_through_seq INTEGER NOT NULL,
  source_high_water_seq INTEGER NOT NULL,
  source_hash TEXT NOT NULL,
  excluded_tail_ids_json TEXT NOT NULL DEFAULT '[]',
  summary_text TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  error_text TEXT DEFAULT '',
  export_run_id TEXT DEFAULT '',
  author TEXT NOT NULL DEFAULT 'source_cli',
  coverage TEXT NOT NULL DEFAULT 'source_native',
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cli_handoff_session
  ON cli_handoff_snapshots(session_id, source_high_water_seq DESC, updated_at DESC);
-- Walked backwards it gives the newest snapshot first with the row id as the last tie-break,
-- so a turn's look-ups of the snapshot in effect build no sort of their own.
CREATE INDEX IF NOT EXISTS idx_cli_handoff_session_asc
  ON cli_handoff_snapshots(session_id, source_high_water_seq, updated_at);
CREATE TABLE IF NOT EXISTS chat_followups (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  message TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  created_at REAL NOT NULL,
  claimed_at REAL,
  run_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_followups_session ON chat_followups(session_id, status, created_at);
CREATE TABLE IF NOT EXISTS dm_threads (
  agent_id TEXT PRIMARY KEY,
  title TEXT DEFAULT '',
  updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS dm_messages (
  id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES dm_threads(agent_id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at REAL NOT NULL,
  origin TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_dm_messages_agent ON dm_messages(agent_id, created_at);
CREATE TABLE IF NOT EXISTS dm_migrations (
  agent_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  migrated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS cli_sessions (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  harness TEXT NOT NULL,
  cli_session_id TEXT NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL,
  last_seen_message_id TEXT DEFAULT '',
  PRIMARY KEY (session_id, harness)
);
CREATE TABLE IF NOT EXISTS cli_bindings (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  harness TEXT NOT NULL,
  cli_session_id TEXT NOT NULL,
  last_seen_message_id TEXT DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1,
  stale INTEGER NOT NULL DEFAULT 0,
  last_success_at REAL NOT NULL DEFAULT 0,
  created_at REAL NOT NULL,
  PRIMARY KEY (session_id, harness, cli_session_id)
);
CREATE INDEX IF NOT EXISTS idx_cli_bindings_active
  ON cli_bindings(session_id, harness, active DESC, last_success_at DESC);
)sql";

struct ColumnAdd {
  std::string_view table, column, decl;
};

// Columns that older files lack; each is added when missing.
constexpr ColumnAdd kColumnAdds[] = {
    {"sessions", "summary_model", "TEXT DEFAULT ''"},
    {"sessions", "history_summary", "TEXT DEFAULT ''"},
    {"sessions", "history_pair_count", "INTEGER DEFAULT 0"},
    {"sessions", "history_summary_model", "TEXT DEFAULT ''"},
    {"sessions", "history_covered_through", "TEXT DEFAULT ''"},
    {"sessions", "history_summary_version_id", "TEXT DEFAULT ''"},
    {"sessions", "agent_id", "TEXT DEFAULT ''"},
    {"sessions", "origin_session_id", "TEXT DEFAULT ''"},
    {"sessions", "origin_message_id", "TEXT DEFAULT ''"},
    {"session_messages", "model", "TEXT DEFAULT ''"},
    {"session_messages", "provider", "TEXT DEFAULT ''"},
    {"session_messages", "harness", "TEXT DEFAULT ''"},
    {"session_messages", "native_session_id", "TEXT DEFAULT ''"},
    {"session_messages", "run_id", "TEXT DEFAULT ''"},
    {"session_messages", "seq", "INTEGER DEFAULT 0"},
    {"cli_sessions", "last_seen_message_id", "TEXT DEFAULT ''"},
    {"dm_messages", "origin", "TEXT DEFAULT ''"},
    {"cli_handoff_snapshots", "author", "TEXT NOT NULL DEFAULT 'source_cli'"},
    {"cli_handoff_snapshots", "coverage", "TEXT NOT NULL DEFAULT 'source_native'"},
};

// Tables of an abandoned tiered summary design.
constexpr std::string_view kDropObsolete[] = {
    "DROP TABLE IF EXISTS compaction_summaries",
    "DROP TABLE IF EXISTS compaction_leaves",
};

struct Required {
  std::string_view table;
  std::vector<std::string_view> columns;
};

const std::vector<Required>& RequiredColumns() {
  static const std::vector<Required> req = {
      {"sessions",
       {"summary_model", "history_summary", "history_pair_count", "history_summary_model", "history_covered_through",
        "history_summary_version_id", "agent_id", "origin_session_id", "origin_message_id"}},
      {"session_messages", {"model", "provider", "harness", "native_session_id", "run_id", "seq"}},
      {"cli_sessions", {"last_seen_message_id"}},
      {"cli_handoff_snapshots", {"author", "coverage"}},
  };
  return req;
}

bool Has(const std::vector<std::string>& cols, std::string_view name) {
  for (const auto& c : cols) {
    if (c == name) return true;
  }
  return false;
}

bool NeedsRunEventUpgrade(const std::vector<std::string>& cols) {
  return !cols.empty() && !(Has(cols, "seq") && Has(cols, "type") && Has(cols, "payload_json"));
}

// Brings a run-event journal of the older layout (topic/data, no seq) up to date, keeping its
// rows. Does nothing when the table is absent or already has the current columns. The layout
// is checked again inside the write transaction: another process opening the same file at
// this moment may have upgraded it since the first look.
Status UpgradeRunEventLayout(sql::Db& db) {
  auto first = db.Columns("chat_run_events");
  if (!first) return base::Fail(first.error());
  if (!NeedsRunEventUpgrade(*first)) return base::Ok();
  return db.WithTx([&](sql::Tx& tx) -> Status {
    std::vector<std::string> cols;
    auto read = tx.EachArgs("SELECT name FROM pragma_table_info(?)", {sql::Arg("chat_run_events")},
                            [&](const sql::Cursor& r) -> Status {
                              cols.push_back(r.Text(0));
                              return base::Ok();
                            });
    if (!read) return read;
    if (!NeedsRunEventUpgrade(cols)) return base::Ok();
    const bool copy = Has(cols, "topic") && Has(cols, "data");
    // An index keeps its name when its table is renamed; drop it so that the new table
    // gets its own index under that name.
    if (auto st = tx.ExecScript(R"sql(
ALTER TABLE chat_run_events RENAME TO chat_run_events_old;
DROP INDEX IF EXISTS idx_chat_run_events_run;
CREATE TABLE chat_run_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL REFERENCES chat_runs(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at REAL NOT NULL,
  UNIQUE(run_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_chat_run_events_run ON chat_run_events(run_id, seq);
)sql");
        !st) {
      return st;
    }
    if (copy) {
      auto r = tx.Exec(R"sql(
INSERT INTO chat_run_events (run_id, seq, type, payload_json, created_at)
SELECT run_id,
       ROW_NUMBER() OVER (PARTITION BY run_id ORDER BY id),
       topic,
       CASE WHEN data IS NULL OR data = '' THEN '{}' ELSE data END,
       created_at
FROM chat_run_events_old
ORDER BY run_id, id)sql");
      if (!r) return base::Fail(r.error());
    }
    return tx.ExecScript("DROP TABLE chat_run_events_old");
  });
}

Status Migrate(sql::Db& db) {
  // 1. Widen older tables; a failure shows up in the required-column check below.
  for (const auto& add : kColumnAdds) (void)db.AddColumnIfMissing(add.table, add.column, add.decl);
  for (auto stmt : kDropObsolete) (void)db.Exec(stmt);

  // 2. Every column the store reads must now exist.
  for (const auto& req : RequiredColumns()) {
    auto cols = db.Columns(req.table);
    if (!cols) return base::Fail(cols.error());
    for (auto c : req.columns) {
      if (!Has(*cols, c)) return base::Failf("{} missing required column {}", req.table, c);
    }
  }

  // 3. Number the messages of older files: position in (created_at, id) order, from 1, which
  // is the count of the session's rows up to and including the row. One pass of a window
  // function over the sessions that have unnumbered rows, so a long chat is numbered in
  // linear time instead of one count per row.
  if (auto r = db.Exec(R"sql(
UPDATE session_messages SET seq = numbered.n
FROM (SELECT id,
             ROW_NUMBER() OVER (PARTITION BY session_id ORDER BY created_at, id) AS n
      FROM session_messages
      WHERE session_id IN (SELECT session_id FROM session_messages WHERE COALESCE(seq, 0) = 0)
     ) AS numbered
WHERE session_messages.id = numbered.id AND COALESCE(session_messages.seq, 0) = 0)sql");
      !r) {
    return base::Fail(base::Wrap("backfill session_messages.seq", r.error()));
  }

  // 4.
  if (auto r = db.Exec("CREATE INDEX IF NOT EXISTS idx_smsg_seq ON session_messages(session_id, seq)"); !r) {
    return base::Fail(r.error());
  }

  // 5. Harness threads of older files become active bindings once; existing ones stay as they are.
  if (auto r = db.Exec(R"sql(
INSERT OR IGNORE INTO cli_bindings
  (session_id, harness, cli_session_id, last_seen_message_id, active, stale, last_success_at, created_at)
SELECT session_id, harness, cli_session_id, COALESCE(last_seen_message_id, ''), 1, 0, updated_at, updated_at
FROM cli_sessions
WHERE cli_session_id IS NOT NULL AND cli_session_id <> '')sql");
      !r) {
    return base::Fail(base::Wrap("migrate cli_sessions -> cli_bindings", r.error()));
  }

  // 6. Normally already done before the schema's journal index was created.
  return UpgradeRunEventLayout(db);
}

Status BackfillDMMigrations(sql::Db& db) {
  auto r = db.Exec(R"sql(
INSERT OR IGNORE INTO dm_migrations (agent_id, session_id, migrated_at)
SELECT agent_id, MIN(id), MIN(started_at) FROM sessions
WHERE agent_id IS NOT NULL AND agent_id <> ''
  AND substr(id, 1, 14) <> 's-agent-sched-'
  AND substr(id, 1, 12) <> 's-agent-inv-'
GROUP BY agent_id)sql");
  if (!r) return base::Fail(base::Wrap("dm_migrations backfill", r.error()));
  return base::Ok();
}

Status Prepare(sql::Db& db) {
  // Each script runs in one write transaction: a second process opening the file at the same
  // moment waits once for the whole script instead of once for every statement.
  auto script = [&](std::string_view text) { return db.WithTx([&](sql::Tx& tx) { return tx.ExecScript(text); }); };
  if (auto st = script(kSchemaHead); !st) return st;
  if (auto st = UpgradeRunEventLayout(db); !st) return base::Fail(base::Wrap("migrate", st.error()));
  if (auto r = db.Exec(kRunEventsIndex); !r) return base::Fail(r.error());
  if (auto st = script(kSchemaTail); !st) return st;
  if (auto st = Migrate(db); !st) return base::Fail(base::Wrap("migrate", st.error()));
  return BackfillDMMigrations(db);
}

// A write-ahead log without its database (the file was moved or deleted while a process had
// it open) is set aside under a name of its own: a new database made beside it would take its
// pages as its own, and what it holds would be lost or mixed into the new file.
Status KeepOrphanLogAside(const std::filesystem::path& db) {
  std::error_code ec;
  const std::filesystem::path wal = db.string() + "-wal";
  if (std::filesystem::symlink_status(db, ec).type() != std::filesystem::file_type::not_found) return base::Ok();
  if (std::filesystem::symlink_status(wal, ec).type() != std::filesystem::file_type::regular) return base::Ok();
  const std::string suffix = ".orphan-" + std::to_string(base::NowUnixNano() / 1000000000);
  std::filesystem::rename(wal, wal.string() + suffix, ec);
  if (ec) return base::Failf("keep the orphan {} aside: {}", wal.string(), ec.message());
  // The index of that log describes no file any more.
  const std::filesystem::path shm = db.string() + "-shm";
  if (std::filesystem::symlink_status(shm, ec).type() == std::filesystem::file_type::regular) {
    std::filesystem::rename(shm, shm.string() + suffix, ec);
  }
  base::Stderr().Line(fmt::format("tovrani: {} had no database beside it; it was kept aside as {}", wal.string(),
                                  wal.filename().string() + suffix));
  return base::Ok();
}

}  // namespace

constexpr std::string_view kStoreMoved = "the session store was moved or deleted";

Result<std::shared_ptr<Store>> Store::Open(const std::filesystem::path& dir) {
  if (auto st = base::MakeOwnerDir(dir); !st) {
    return base::Fail(st.error());
  }
  if (auto st = KeepOrphanLogAside(dir / "sessions.db"); !st) return base::Fail(st.error());

  sql::OpenOptions opts;
  opts.wal = true;
  opts.busy_timeout_ms = 5000;
  opts.foreign_keys = true;
  // Under WAL a commit is on disk in the log once it returns, so it survives a crash or a
  // kill of the program without a sync per commit; only a power cut can lose the newest.
  opts.synchronous_normal = true;
  // Two readers with 2 MiB of page cache each: a bigger cache gains little on a long
  // conversation read cold (the OS keeps the file's pages) and would grow the engine's memory
  // with its database for good.
  opts.readers = 2;
  opts.reader_cache_kib = 2 * 1024;
  // The writer appends (messages, run events) at the right edge of a few B-trees and reads
  // little: 512 KiB holds those pages, where the default 2 MiB fills with pages written once
  // and lets a long-running engine's memory creep for its first thousands of turns.
  opts.writer_cache_kib = 512;
  // Turns acknowledged into a file that was moved or deleted would be in neither file later.
  opts.moved_error = std::string(kStoreMoved);
  auto db = sql::Db::Open(dir / "sessions.db", opts);
  if (!db) return base::Fail(db.error());
  if (auto st = Prepare(**db); !st) {
    (void)(*db)->Close();
    return base::Fail(st.error());
  }
  return std::make_shared<Store>(std::move(*db));
}

// fn holds a connection throughout (the writer, or one of the few readers): it must not wait for
// another thread's use of the store (History's claim on a list, say), which may need it.
void Store::ReadTogether(const std::function<void()>& fn) {
  bool ran = false;
  if (db_) {
    (void)db_->WithShortReadTx([&](sql::Tx&) -> Status {
      ran = true;
      fn();
      return base::Ok();
    });
  }
  if (!ran) fn();  // no transaction could be had: each read takes its own
}

Status Store::Close() {
  if (!db_) return base::Ok();
  return db_->Close();
}

}  // namespace tovrani::session
