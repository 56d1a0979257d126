/*
 * Prepares a data directory by running fixed lists of SQL statements on three SQLite files, then
 * creating a trace file and two folders. Bootstrap makes the directory first, because the later
 * steps create their entries directly inside it. Each later step returns a status record instead
 * of stopping the run, so one broken database does not hide the state of the others. The records
 * collect in a Manifest in a fixed order, and ToJSON turns them into text through the Record
 * helpers. No state is kept between calls: a repeated run executes the same statements, so each of
 * them has to be harmless when its work is already done.
 */
#include "system/storage/bootstrap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"

namespace tovrani::system::storage {

// The header's extern declaration gives this const external linkage; without it the object would
// be private to this source, and openModelsDB in models.cpp could not return it.
const base::Error kInvalidArgument = base::Error::Sentinel("invalid argument");

namespace {

namespace sq = base::sqlite;

// One database file and the SQL run on it, in list order, at every bootstrap. CREATE TABLE IF NOT
// EXISTS skips a table that exists, whatever its columns, so a column added to a statement here
// reaches new files only; existing files need a separate statement for it.
struct DBSpec {
  const char* id;
  const char* label;
  const char* file;
  std::vector<const char*> statements;
};

// An older subset of the session store's schema; the store completes it when it opens the file.
const DBSpec kSessions{
    "sessions",
    "Sessions",
    "sessions.db",
    {
        "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT DEFAULT '', started_at REAL NOT NULL, "
        "last_active_at REAL NOT NULL, model_ref TEXT DEFAULT '', message_count INTEGER DEFAULT 0, "
        "summary_model TEXT DEFAULT '', history_summary TEXT DEFAULT '', history_pair_count INTEGER DEFAULT 0, "
        "history_summary_model TEXT DEFAULT '')",
        "CREATE INDEX IF NOT EXISTS idx_sess_active ON sessions(last_active_at DESC)",
        "CREATE TABLE IF NOT EXISTS session_messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES "
        "sessions(id) ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, thinking TEXT DEFAULT '', "
        "tab TEXT DEFAULT 'tovrani', created_at REAL NOT NULL)",
        "CREATE INDEX IF NOT EXISTS idx_smsg_session ON session_messages(session_id, created_at)",
        "CREATE TABLE IF NOT EXISTS chat_runs (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id) "
        "ON DELETE CASCADE, status TEXT NOT NULL DEFAULT 'running', user_message_id TEXT, assistant_message_id TEXT, "
        "error_text TEXT DEFAULT '', created_at REAL NOT NULL, updated_at REAL NOT NULL, completed_at REAL, "
        "client_source TEXT DEFAULT '')",
        "CREATE INDEX IF NOT EXISTS idx_chat_runs_session ON chat_runs(session_id, updated_at DESC)",
        "CREATE INDEX IF NOT EXISTS idx_chat_runs_status ON chat_runs(status, updated_at DESC)",
        "CREATE TABLE IF NOT EXISTS chat_run_events (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL "
        "REFERENCES chat_runs(id) ON DELETE CASCADE, seq INTEGER NOT NULL, type TEXT NOT NULL, payload_json TEXT NOT "
        "NULL, created_at REAL NOT NULL, UNIQUE(run_id, seq))",
        "CREATE INDEX IF NOT EXISTS idx_chat_run_events_run ON chat_run_events(run_id, seq)",
        "CREATE TABLE IF NOT EXISTS active_session (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), session_id "
        "TEXT)",
        "DROP TABLE IF EXISTS compaction_leaves",
        "DROP TABLE IF EXISTS compaction_summaries",
    }};

// AUTOINCREMENT makes SQLite add its own sqlite_sequence table to this file. The listing in
// EnsureDB filters it out, so a fresh brain.db reports just brain_log.
const DBSpec kBrain{"brain",
                    "Brain",
                    "brain.db",
                    {"CREATE TABLE IF NOT EXISTS brain_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, "
                     "level TEXT NOT NULL, source TEXT NOT NULL, message TEXT NOT NULL, payload TEXT NOT NULL DEFAULT "
                     "'{}')"}};

// The upserts in models.cpp use ON CONFLICT(key) on model_settings and ON CONFLICT(id) on models.
// SQLite rejects such a statement when no primary key or unique index matches, so both keys must
// survive a change to these tables.
const DBSpec kModels{
    "models",
    "Models, Agents, Tasks, Brelm",
    "models.db",
    {
        "CREATE TABLE IF NOT EXISTS providers (id TEXT PRIMARY KEY, kind TEXT NOT NULL, base_url TEXT NOT NULL "
        "DEFAULT '', api_key_ref TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1, updated_at TEXT NOT "
        "NULL)",
        "CREATE TABLE IF NOT EXISTS models (id TEXT PRIMARY KEY, provider TEXT NOT NULL, display_name TEXT NOT NULL "
        "DEFAULT '', path TEXT NOT NULL DEFAULT '', capabilities TEXT NOT NULL DEFAULT '{}', active INTEGER NOT NULL "
        "DEFAULT 0, updated_at TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS model_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT "
        "NULL)",
        "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, model TEXT NOT NULL DEFAULT '', enabled INTEGER NOT "
        "NULL DEFAULT 1, updated_at TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, description TEXT NOT NULL "
        "DEFAULT '', priority TEXT NOT NULL DEFAULT 'normal', status TEXT NOT NULL DEFAULT 'todo', assigned_agent "
        "TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
        "DROP TABLE IF EXISTS brelm_tools",
    }};

// Joins as plain strings, so a dir of "/data/" with the name "logs" is "/data//logs" before
// CleanPath gets it.
std::string Join(const std::filesystem::path& dir, std::string_view name) {
  return base::CleanPath(dir.string() + "/" + std::string(name));
}

// Failures end up in the returned status with Ready still false, which lets Bootstrap push the
// result without checking it.
DBStatus EnsureDB(const std::filesystem::path& dir, const DBSpec& spec) {
  DBStatus s;
  s.ID = spec.id;
  s.Label = spec.label;
  s.Path = Join(dir, spec.file);
  // No connection options: default journal mode, no busy wait, foreign keys off.
  sq::OpenOptions opts;
  opts.wal = false;
  opts.busy_timeout_ms = 0;
  auto db = sq::Db::Open(s.Path, opts);
  if (!db) {
    s.Error = db.error().Message();
    return s;
  }
  // No transaction is opened around the list: when a statement fails, those before it stay applied
  // and those after it do not run. The next bootstrap starts again from the first.
  for (const char* stmt : spec.statements) {
    if (auto r = (*db)->Exec(stmt); !r) {
      s.Error = r.error().Message();
      (*db)->Close();
      return s;
    }
  }
  auto rows =
      (*db)->Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  // A failed listing does not undo readiness: the schema is in place by now, so Tables stays
  // nullopt while Ready still becomes true.
  if (rows) {
    std::vector<std::string> names;
    for (const auto& r : *rows) {
      if (r.Size() > 0 && !r.IsNull(std::size_t{0})) names.push_back(r.Text(std::size_t{0}));
    }
    s.Tables = std::move(names);
  }
  s.Ready = true;
  (*db)->Close();
  return s;
}

FileStatus EnsureTraceFile(const std::filesystem::path& dir) {
  FileStatus s{"vezi_traces", "Vezi traces", Join(dir, "vezi_traces.jsonl"), "jsonl", false, ""};
  // Without O_TRUNC an existing trace keeps its content, and opening it writes nothing. O_NOFOLLOW
  // makes the call fail when the last path component is a symbolic link. Mode 0600 counts only
  // when the file is created; an existing file keeps its permissions.
  int fd = ::open(s.Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    s.Error = base::SysError("open " + s.Path, errno).Message();
    return s;
  }
  ::close(fd);
  s.Ready = true;
  return s;
}

// An existing folder counts as success, which repeated runs depend on. A regular file under that
// name makes MakeOwnerDir fail, and the error stays in this one status.
FileStatus EnsureFolder(const std::filesystem::path& dir, const char* id, const char* label, const char* name) {
  FileStatus s{id, label, Join(dir, name), "dir", false, ""};
  if (auto st = base::MakeOwnerDir(s.Path); !st) {
    s.Error = st.error().Message();
    return s;
  }
  s.Ready = true;
  return s;
}

// The order of the Add calls is the order of the keys in the output, which the tests compare as
// exact text.
base::json::Object Record(const DBStatus& s) {
  base::json::Object o;
  o.Add("id", s.ID).Add("label", s.Label).Add("path", s.Path).Add("kind", s.Kind).Add("ready", s.Ready);
  // The tables key is written even without a list, as null, so a reader can tell an unread
  // database from one with an empty array. The error key, in contrast, appears only when there is
  // an error.
  o.Add("tables", s.Tables ? base::json::Json(*s.Tables) : base::json::Json(nullptr));
  if (!s.Error.empty()) o.Add("error", s.Error);
  return o;
}

base::json::Object Record(const FileStatus& s) {
  base::json::Object o;
  o.Add("id", s.ID).Add("label", s.Label).Add("path", s.Path).Add("kind", s.Kind).Add("ready", s.Ready);
  if (!s.Error.empty()) o.Add("error", s.Error);
  return o;
}

}  // namespace

std::string ToJSON(const DBStatus& s) { return Record(s).Marshal(); }

std::string ToJSON(const FileStatus& s) { return Record(s).Marshal(); }

std::string ToJSON(const Manifest& m) {
  std::vector<base::json::Object> dbs, files;
  for (const auto& d : m.DBs) dbs.push_back(Record(d));
  for (const auto& f : m.Files) files.push_back(Record(f));
  base::json::Object o;
  o.Add("dataDir", m.DataDir).Add("dbs", std::move(dbs)).Add("files", std::move(files));
  return o.Marshal();
}

// Also runs as the init step of the shared models.db handle in openModelsDB, so it can be called
// while that process already has a connection to the same file.
base::Result<Manifest> Bootstrap(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return base::Fail(kInvalidArgument);
  if (auto st = base::MakeOwnerDir(data_dir); !st) return std::unexpected(st.error());
  Manifest m;
  m.DataDir = data_dir.string();
  // The list holds pointers so that the specs and their statement vectors are not copied. Its
  // order is the order of Manifest::DBs, which the tests index by position.
  for (const DBSpec* spec : {&kSessions, &kBrain, &kModels}) m.DBs.push_back(EnsureDB(data_dir, *spec));
  m.Files.push_back(EnsureTraceFile(data_dir));
  m.Files.push_back(EnsureFolder(data_dir, "logs", "Logs", "logs"));
  // The models.db record has the id "models" too, so an id is unique only within its own list.
  m.Files.push_back(EnsureFolder(data_dir, "models", "Models", "models"));
  return m;
}

}  // namespace tovrani::system::storage
