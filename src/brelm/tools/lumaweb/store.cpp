// The store: its database, the schema, the shared row readers and the tool dispatcher.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"

namespace tovrani::brelm::tools::lumaweb {

namespace fs = std::filesystem;

namespace {

// Every statement is IF NOT EXISTS, so running it on each open is harmless, but a changed column
// does not reach an existing database. The two FTS tables read their text from nodes and
// project_entries, and the triggers keep them in step: a delete must pass the old values exactly
// as indexed, and an update is a delete followed by an insert. A new FTS column therefore has to
// be added to all three of its triggers. Edges and unresolved references go with their node by
// cascade; vectors and focus_state have no foreign key and do not.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_versions (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL, description TEXT);
CREATE TABLE IF NOT EXISTS project_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY, content_hash TEXT NOT NULL, language TEXT NOT NULL,
  size INTEGER NOT NULL, modified_at INTEGER NOT NULL, indexed_at INTEGER NOT NULL, node_count INTEGER DEFAULT 0, errors TEXT);
CREATE TABLE IF NOT EXISTS project_entries (path TEXT PRIMARY KEY, parent_path TEXT NOT NULL DEFAULT '', name TEXT NOT NULL,
  kind TEXT NOT NULL, entry_group TEXT NOT NULL DEFAULT 'other', suffix TEXT NOT NULL DEFAULT '', language TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0, modified_at INTEGER NOT NULL DEFAULT 0, indexed_at INTEGER NOT NULL, content_hash TEXT,
  summary TEXT, is_indexed_code INTEGER NOT NULL DEFAULT 0, eligibility TEXT NOT NULL DEFAULT 'inventory-only',
  skip_reason TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS nodes (id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL, qualified_name TEXT NOT NULL,
  file_path TEXT NOT NULL, language TEXT NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL,
  start_column INTEGER DEFAULT 0, end_column INTEGER DEFAULT 0, docstring TEXT, signature TEXT, visibility TEXT,
  is_exported INTEGER DEFAULT 0, is_async INTEGER DEFAULT 0, is_static INTEGER DEFAULT 0, is_abstract INTEGER DEFAULT 0,
  decorators TEXT, type_parameters TEXT, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS edges (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, target TEXT NOT NULL,
  kind TEXT NOT NULL, metadata TEXT, line INTEGER, col INTEGER, provenance TEXT,
  FOREIGN KEY (source) REFERENCES nodes(id) ON DELETE CASCADE, FOREIGN KEY (target) REFERENCES nodes(id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS unresolved_refs (id INTEGER PRIMARY KEY AUTOINCREMENT, from_node_id TEXT NOT NULL,
  reference_name TEXT NOT NULL, reference_kind TEXT NOT NULL, line INTEGER NOT NULL, col INTEGER NOT NULL, candidates TEXT,
  file_path TEXT NOT NULL DEFAULT '', language TEXT NOT NULL DEFAULT 'unknown',
  FOREIGN KEY (from_node_id) REFERENCES nodes(id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS vectors (node_id TEXT PRIMARY KEY, embedding BLOB NOT NULL, model TEXT NOT NULL,
  content_hash TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS focus_state (path TEXT NOT NULL, signal TEXT NOT NULL, weight REAL NOT NULL DEFAULT 1.0,
  source TEXT NOT NULL DEFAULT '', last_seen INTEGER NOT NULL, count INTEGER NOT NULL DEFAULT 1, metadata TEXT,
  PRIMARY KEY (path, signal, source));
CREATE VIRTUAL TABLE IF NOT EXISTS nodes_fts USING fts5(name, qualified_name, kind, file_path, signature, docstring,
  content='nodes', content_rowid='rowid');
CREATE VIRTUAL TABLE IF NOT EXISTS project_entries_fts USING fts5(path, name, kind, entry_group, suffix, language, summary,
  content='project_entries', content_rowid='rowid');
CREATE TRIGGER IF NOT EXISTS nodes_fts_ai AFTER INSERT ON nodes BEGIN
  INSERT INTO nodes_fts(rowid, name, qualified_name, kind, file_path, signature, docstring)
  VALUES (new.rowid, new.name, new.qualified_name, new.kind, new.file_path, new.signature, new.docstring);
END;
CREATE TRIGGER IF NOT EXISTS nodes_fts_ad AFTER DELETE ON nodes BEGIN
  INSERT INTO nodes_fts(nodes_fts, rowid, name, qualified_name, kind, file_path, signature, docstring)
  VALUES ('delete', old.rowid, old.name, old.qualified_name, old.kind, old.file_path, old.signature, old.docstring);
END;
CREATE TRIGGER IF NOT EXISTS nodes_fts_au AFTER UPDATE ON nodes BEGIN
  INSERT INTO nodes_fts(nodes_fts, rowid, name, qualified_name, kind, file_path, signature, docstring)
  VALUES ('delete', old.rowid, old.name, old.qualified_name, old.kind, old.file_path, old.signature, old.docstring);
  INSERT INTO nodes_fts(rowid, name, qualified_name, kind, file_path, signature, docstring)
  VALUES (new.rowid, new.name, new.qualified_name, new.kind, new.file_path, new.signature, new.docstring);
END;
CREATE TRIGGER IF NOT EXISTS project_entries_fts_ai AFTER INSERT ON project_entries BEGIN
  INSERT INTO project_entries_fts(rowid, path, name, kind, entry_group, suffix, language, summary)
  VALUES (new.rowid, new.path, new.name, new.kind, new.entry_group, new.suffix, new.language, new.summary);
END;
CREATE TRIGGER IF NOT EXISTS project_entries_fts_ad AFTER DELETE ON project_entries BEGIN
  INSERT INTO project_entries_fts(project_entries_fts, rowid, path, name, kind, entry_group, suffix, language, summary)
  VALUES ('delete', old.rowid, old.path, old.name, old.kind, old.entry_group, old.suffix, old.language, old.summary);
END;
CREATE TRIGGER IF NOT EXISTS project_entries_fts_au AFTER UPDATE ON project_entries BEGIN
  INSERT INTO project_entries_fts(project_entries_fts, rowid, path, name, kind, entry_group, suffix, language, summary)
  VALUES ('delete', old.rowid, old.path, old.name, old.kind, old.entry_group, old.suffix, old.language, old.summary);
  INSERT INTO project_entries_fts(rowid, path, name, kind, entry_group, suffix, language, summary)
  VALUES (new.rowid, new.path, new.name, new.kind, new.entry_group, new.suffix, new.language, new.summary);
END;
CREATE INDEX IF NOT EXISTS idx_nodes_file ON nodes(file_path);
CREATE INDEX IF NOT EXISTS idx_nodes_kind ON nodes(kind);
CREATE INDEX IF NOT EXISTS idx_nodes_name ON nodes(name);
CREATE INDEX IF NOT EXISTS idx_edges_src ON edges(source);
CREATE INDEX IF NOT EXISTS idx_edges_tgt ON edges(target);
CREATE INDEX IF NOT EXISTS idx_edges_kind ON edges(kind);
CREATE INDEX IF NOT EXISTS idx_project_entries_parent ON project_entries(parent_path);
CREATE INDEX IF NOT EXISTS idx_project_entries_group ON project_entries(entry_group);
CREATE INDEX IF NOT EXISTS idx_focus_state_path ON focus_state(path);
CREATE INDEX IF NOT EXISTS idx_focus_state_seen ON focus_state(last_seen);
)sql";

// A missing key, a value of another type and arguments that are not an object all give the empty
// string, so callers cannot tell them apart: a query of 5 reads as no query.
std::string textArg(const Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// Nothing but a JSON true counts; 1 and "true" both read as false.
bool flagArg(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// An integer, or a float truncated toward zero; anything else is the default.
int64_t numArg(const Json& args, const char* key, int64_t def) {
  if (!args.is_object()) return def;
  auto it = args.find(key);
  if (it == args.end()) return def;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    // 3.9 becomes 3 and -3.9 becomes -3.
    double d = std::trunc(it->get<double>());
    // Casting a double outside the int64 range is undefined behaviour. The bound of 9e18 lies a
    // little below the real limit of about 9.22e18, so 1e19, an infinity and a NaN all fall back
    // to the default.
    if (!std::isfinite(d) || d > 9e18 || d < -9e18) return def;
    return static_cast<int64_t>(d);
  }
  return def;
}

}  // namespace

// Background tasks are told to stop and then waited for before any member is destroyed, so a task
// cannot outlive the state it uses. Waiting first could last as long as the running work does.
Store::~Store() {
  tasks.Stop();
  tasks.Wait();
}

namespace {

// A new database's pages: a pass writes tens of megabytes, and pages four times the default
// size need a quarter of the log frames and of the system calls that write and fold them in,
// while an edit still rewrites only a few of them.
constexpr int kPageSize = 16384;

// The page size of a file is fixed by its first write, which the switch to the write-ahead log
// makes: a new (absent or empty) file is given its page size and that switch here first.
// Best effort: the open that follows reports any failure.
void sizeNewPages(const std::string& path) {
  struct stat st {};
  // A file with content already has its page size and is left alone.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return;
  base::sqlite::OpenOptions o;
  // Opening without the log keeps the switch to it out of Open, so that the page size is set
  // first. With no readers, this one connection is the sole one the call sets up.
  o.wal = false;
  o.readers = 0;
  auto db = Db::Open(path, o);
  if (!db) return;
  (void)(*db)->ExecScript(fmt::format("PRAGMA page_size = {}; PRAGMA journal_mode = WAL", kPageSize));
  (void)(*db)->Close();
}

}  // namespace

// Opens or creates a database in a fixed order: folder, page size, connection, schema, tuning. A
// failure in making the folder, in the main open or in the schema is returned; the other two steps
// are best effort.
base::Result<std::shared_ptr<Db>> OpenDBAt(const std::string& path) {
  auto dir = fs::path(path).parent_path();
  // A bare file name has no parent folder, and there is nothing to create.
  if (!dir.empty()) {
    if (auto st = base::MakeDirs(dir); !st) return base::Fail(st.error());
  }
  sizeNewPages(path);
  base::sqlite::OpenOptions o;
  // With a write-ahead log this setting skips the flush at each commit: a power cut may lose the
  // latest commits but does not corrupt the database.
  o.synchronous_normal = true;
  // SQLite leaves foreign keys off unless each connection asks for them, and the schema's ON
  // DELETE CASCADE clauses do nothing without this.
  o.foreign_keys = true;
  auto db = Db::Open(path, o);
  if (!db) return base::Fail(db.error());
  // One deferred transaction for the whole script: a database that has it already is looked at
  // under one read lock, not one per statement (every opening of a shard pays it), and takes no
  // write lock. A failure closes the connection, and its transaction with it.
  static const std::string schemaTx = "BEGIN;" + std::string(kSchema) + "COMMIT;";
  if (auto st = (*db)->ExecScript(schemaTx); !st) {
    (void)(*db)->Close();
    return base::Failf("schema: {}", st.error().Message());
  }
  // A pass rewrites large parts of the tables: a bigger page cache on the writer spares re-reads,
  // and fewer checkpoints spare the flushes that each one waits for.
  (void)(*db)->ExecScript("PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY; PRAGMA wal_autocheckpoint = 16384");
  // The result of the tuning is ignored because it affects speed, not content. A negative cache
  // size counts KiB, so the writer gets 64 MiB. The checkpoint limit counts pages: 16384 pages of
  // 16384 bytes let the log reach 256 MiB.
  return *db;
}

// Returns a copy made under the lock. Two calls may give different roots if SetRoot runs in
// between, so code that needs one consistent root should call this once and keep the result.
std::string Store::root() const {
  std::shared_lock lk(rootMu);
  return Root;
}

// Opens the database on first use and then hands out the same connection. The lock is held
// throughout, so two first callers cannot open it twice. It also fixes the lock order, mu before
// rootMu, because root() is called inside. On failure db stays null and the next call tries again.
base::Result<std::shared_ptr<Db>> Store::open() {
  std::lock_guard lk(mu);
  if (db) return db;
  if (DBPath.empty()) {
    // A root that does not exist is not made by a lookup: the database lives inside it.
    std::error_code ec;
    // The error_code form does not throw, so a missing or unreadable root simply counts as not
    // being a directory.
    if (!fs::is_directory(root(), ec)) return base::Failf("project root {} is not a directory", root());
  }
  // An explicit DBPath wins over the root and also skips the folder check above.
  std::string path = DBPath.empty() ? (fs::path(root()) / ".lumaweb" / "lumaweb.db").string() : DBPath;
  auto d = OpenDBAt(path);
  if (!d) return base::Fail(d.error());
  db = *d;
  return db;
}

// Returns true when the root really changes. A blank path, or one equal to the current root after
// trimming, returns false and leaves the open databases alone.
bool Store::SetRoot(std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty() || p == root()) return false;
  {
    // The block releases rootMu before closeDB takes mu. open() locks them the other way round, so
    // holding both here could deadlock.
    std::unique_lock lk(rootMu);
    Root = p;
  }
  // Closing comes after the new root is set: in the opposite order, a lookup in between could
  // reopen the old root's database and keep it.
  closeDB();
  closeShardKids();
  return true;
}

// Takes the connection out of the store under the lock and closes it outside, so a slow close does
// not block other users of mu. The next open() makes a new connection. Callers still holding the
// old pointer keep the object alive, but closed.
void Store::closeDB() {
  std::shared_ptr<Db> old;
  {
    std::lock_guard lk(mu);
    old.swap(db);
  }
  if (old) (void)old->Close();
}

// Answers one tool call for a sharded root. The list tools ask the shards and merge the array
// stored under the given key, while context and explore go through the shards in tiers. The key
// must match the one the tool's own answer uses.
Json Store::shardedQuery(const std::string& tool, const Json& args) {
  const std::string query = textArg(args, "query");
  if (tool == "lumaweb_search") return fanoutMerge(tool, args, "results", numArg(args, "limit", 20), true);
  // The cap on matches is fixed at 50 here; a limit in the arguments is not read.
  if (tool == "lumaweb_node") return fanoutMerge(tool, args, "matches", 50, false);
  // Callers and callees default to 30 across shards, against 20 for a single database.
  if (tool == "lumaweb_callers") return fanoutMerge(tool, args, "callers", numArg(args, "limit", 30), false);
  if (tool == "lumaweb_callees") return fanoutMerge(tool, args, "callees", numArg(args, "limit", 30), false);
  if (tool == "lumaweb_files") return fanoutMerge(tool, args, "files", numArg(args, "limit", 50), false);
  if (tool == "lumaweb_impact") return fanoutImpact(args);
  if (tool == "lumaweb_context") return tieredContext(query, numArg(args, "budget_tokens", 2000));
  if (tool == "lumaweb_explore") return tieredExplore(query, numArg(args, "limit", 6));
  if (tool == "lumaweb_status") return shardedStatus();
  return Json{{"error", "Unknown lumaweb tool: " + tool}};
}

// A set Now replaces the real clock, so time-based behaviour can be driven by hand.
std::chrono::steady_clock::time_point Store::now() const { return Now ? Now() : std::chrono::steady_clock::now(); }

// Routes a call by tool name. Indexing takes the same path for both layouts, and a store with an
// explicit DBPath is never treated as sharded. The sharded check runs on each call, so a root that
// a pass has just split is answered from its shards next time. An unknown name returns an error
// object in either layout.
Json Store::Handle(const std::string& tool, const Json& args) {
  if (tool != "lumaweb_index" && DBPath.empty() && shardedRoot(root())) return shardedQuery(tool, args);
  if (tool == "lumaweb_index") return indexTool(args);
  if (tool == "lumaweb_status") return statusTool();
  if (tool == "lumaweb_search")
    return searchTool(textArg(args, "query"), textArg(args, "kind"), numArg(args, "limit", 20));
  if (tool == "lumaweb_node") return nodeTool(textArg(args, "symbol"), flagArg(args, "code"));
  if (tool == "lumaweb_callers") return neighborTool(textArg(args, "symbol"), numArg(args, "limit", 20), true);
  if (tool == "lumaweb_callees") return neighborTool(textArg(args, "symbol"), numArg(args, "limit", 20), false);
  if (tool == "lumaweb_impact") return impactTool(textArg(args, "symbol"), numArg(args, "depth", 3));
  if (tool == "lumaweb_files") return filesTool(numArg(args, "limit", 50));
  if (tool == "lumaweb_context") return contextTool(textArg(args, "query"), numArg(args, "budget_tokens", 2000));
  if (tool == "lumaweb_explore") return exploreTool(textArg(args, "query"), numArg(args, "limit", 6));
  return Json{{"error", "Unknown lumaweb tool: " + tool}};
}

namespace {

// The order is files, nodes, edges, and callers rely on those positions. A count whose query fails
// stays 0, so a broken table looks like an empty one.
std::array<int64_t, 3> counts(Db& db) {
  std::array<int64_t, 3> out{0, 0, 0};
  const char* q[3] = {"SELECT COUNT(*) FROM files", "SELECT COUNT(*) FROM nodes", "SELECT COUNT(*) FROM edges"};
  for (int i = 0; i < 3; ++i) {
    auto r = db.QueryRow(q[i]);
    if (r && *r) out[i] = (*r)->Int(0);
  }
  return out;
}

}  // namespace

// Gives code outside this file access to the counter above, which has internal linkage.
std::array<int64_t, 3> graphCounts(Db& db) { return counts(db); }

// Reads the running state and the last result under one lock, so a status cannot mix the progress
// of one moment with the outcome of another. Progress stays null when no build is running.
Store::BuildSnapshot Store::buildSnapshot() {
  std::lock_guard lk(mu);
  BuildSnapshot s;
  if (building) {
    s.running = true;
    s.progress = progressLocked();
  }
  s.last = lastIndex;
  return s;
}

Json Store::statusTool() {
  // The bindings follow the field order of BuildSnapshot, so reordering its fields would silently
  // swap these values.
  auto [running, progress, last] = buildSnapshot();
  auto d = open();
  // A database that cannot be opened is reported as not built, with ok still true and a hint,
  // instead of as an error.
  if (!d) return Json{{"ok", true}, {"index_status", "not_built"}, {"root", root()}, {"hint", "call lumaweb_index"}};
  auto c = counts(**d);
  // Readiness depends on symbols, not files: three indexed files without a single node still count
  // as not built.
  Json out{{"ok", true}, {"index_status", c[1] > 0 ? "ready" : "not_built"}, {"root", root()}};
  // A running build overrides both states. Even with no symbols yet, the status then gets past the
  // early return below and reports the counts reached so far.
  if (running) {
    out["index_status"] = "building";
    out["progress"] = progress;
  }
  if (out["index_status"] == "not_built") {
    out["hint"] = "call lumaweb_index";
    return out;
  }
  out["files"] = c[0];
  out["symbols"] = c[1];
  // Counts all rows of the edges table, whatever their kind.
  out["call_edges"] = c[2];
  out["store"] = "sqlite+fts5";
  int64_t vectors = 0;
  if (auto r = (*d)->QueryRow("SELECT COUNT(*) FROM vectors"); r && *r) vectors = (*r)->Int(0);
  out["vectors"] = vectors;
  out["embedder"] = EmbedderInfo();
  if (!last.is_null()) out["last_index"] = last;
  return out;
}

// Maps each file to the start lines of its nodes in ascending order. endLineOf does a binary
// search on these lists, so the ORDER BY must stay.
std::map<std::string, std::vector<int64_t>> nextLineByFile(Db& db) {
  std::map<std::string, std::vector<int64_t>> out;
  (void)db.EachArgs("SELECT file_path, start_line FROM nodes ORDER BY file_path, start_line", {},
                    [&](const base::sqlite::Cursor& c) {
                      out[c.Text(0)].push_back(c.Int(1));
                      return base::Status{};
                    });
  return out;
}

// Does the same for the named files alone, with one indexed lookup per file instead of a scan of
// all nodes. A file without nodes still gets an entry with an empty list, which endLineOf treats
// like a missing file.
std::map<std::string, std::vector<int64_t>> nextLineByFile(Db& db, const std::set<std::string>& files) {
  std::map<std::string, std::vector<int64_t>> out;
  for (const auto& f : files) {
    auto& lines = out[f];
    (void)db.EachArgs("SELECT start_line FROM nodes WHERE file_path = ? ORDER BY start_line", {f},
                      [&](const base::sqlite::Cursor& c) {
                        lines.push_back(c.Int(0));
                        return base::Status{};
                      });
  }
  return out;
}

int64_t endLineOf(const std::map<std::string, std::vector<int64_t>>& next, const nodeRow& n) {
  auto it = next.find(n.File);
  if (it != next.end()) {
    // upper_bound skips equal values, so two nodes on the same line both end before the next later
    // one instead of before themselves.
    auto up = std::upper_bound(it->second.begin(), it->second.end(), n.Line);
    if (up != it->second.end()) return *up - 1;
  }
  // A value larger than any real line count stands for the end of the file; chunkFromLines cuts it
  // to the actual length.
  return int64_t(1) << 30;
}

// Reads a whole regular file of at most max bytes and leaves its metadata in st. The checks run on
// the open descriptor, not the path, so the file examined is the file read even if the path is
// replaced meanwhile. Use out only after kOk: a read error leaves it at full size and partly
// filled.
ReadOutcome readRegular(const std::string& path, std::size_t max, struct stat& st, std::string& out) {
  // O_NOFOLLOW: a link is never read; O_NONBLOCK: a FIFO cannot hold the pass.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  // A symbolic link as the last path component also ends here, because O_NOFOLLOW makes the open
  // fail.
  if (fd < 0) return ReadOutcome::kNoOpen;
  // Every return after the open goes through this helper, so the descriptor is closed on each
  // path.
  auto done = [&](ReadOutcome r) {
    ::close(fd);
    return r;
  };
  if (::fstat(fd, &st) != 0) return done(ReadOutcome::kNoOpen);
  if (!S_ISREG(st.st_mode)) return done(ReadOutcome::kNotRegular);
  // The size is checked before the buffer is allocated, which bounds the memory used. A file of
  // exactly max bytes is accepted.
  if (static_cast<std::uint64_t>(st.st_size) > max) return done(ReadOutcome::kTooBig);
  // The size fstat gave is what is read: one read for the whole file, and the content agrees
  // with the size and time recorded beside its hash.
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the buffer is full. An
  // interrupted call is simply retried.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done(ReadOutcome::kReadError);
    // The file has shrunk since fstat; what was read so far is kept.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the unread tail of a file that shrank, which would otherwise remain as zero bytes.
  out.resize(got);
  return done(ReadOutcome::kOk);
}

std::optional<std::vector<std::string>> fileLines(const std::string& root, const std::string& path) {
  // Only a regular file, never through a link, and never more than the indexer reads.
  struct stat st {};
  std::string data;
  // The limit is 2 MiB. Each failure gives nullopt, which chunkFromLines answers with the node's
  // signature.
  if (readRegular(root + "/" + path, 2 << 20, st, data) != ReadOutcome::kOk) return std::nullopt;
  return base::Split(data, "\n");
}

std::string chunkFromLines(const std::optional<std::vector<std::string>>& lines, int64_t end, const nodeRow& n) {
  if (!lines) return n.Sig;
  const int64_t count = static_cast<int64_t>(lines->size());
  int64_t start = n.Line - 1;
  // The file may have become shorter since it was indexed; a start outside it falls back to the
  // signature.
  if (start < 0 || start >= count) return n.Sig;
  int64_t stop = count;
  // An end past the file, such as the large value from endLineOf, or one not after the start
  // leaves the chunk running to the last line.
  if (start < end && end <= count) stop = end;
  // Caps a chunk at 200 lines, so a start index of 4 stops at 204 at the latest.
  if (stop - start > 200) stop = start + 200;
  std::string out;
  for (int64_t i = start; i < stop; ++i) {
    // Newlines go between lines, so the chunk does not gain one at its end.
    if (i > start) out += '\n';
    out += (*lines)[i];
  }
  return out;
}

}  // namespace tovrani::brelm::tools::lumaweb
