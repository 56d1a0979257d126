#include "base/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/files.hpp"
#include "base/sqlite_vfs.hpp"
#include "base/strings.hpp"

namespace tovrani::base::sqlite {

namespace {

Error DbError(sqlite3* db, std::string_view what) {
  return Error(fmt::format("sqlite: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

// Statements kept per connection; beyond this the least needed idle one is dropped. The
// store's statement texts are constants, so the cache stays far below it in practice.
constexpr std::size_t kMaxCached = 256;

// A statement taken from a connection: reset on return to the cache (which also ends the
// read it may hold open), or finalised when it was compiled for this one use.
class Lease {
 public:
  Lease(sqlite3_stmt* s, bool once) : s_(s), once_(once) {}
  Lease(Lease&& o) noexcept : s_(std::exchange(o.s_, nullptr)), once_(o.once_) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (!s_) return;
    if (once_) {
      sqlite3_finalize(s_);
    } else {
      sqlite3_reset(s_);
    }
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
  bool once_;
};

Status Bind(sqlite3* db, sqlite3_stmt* s, const std::vector<Value>& args) {
  int expected = sqlite3_bind_parameter_count(s);
  if (static_cast<std::size_t>(expected) != args.size()) {
    return Fail(fmt::format("sqlite: expected {} arguments, got {}", expected, args.size()));
  }
  // Every parameter is bound on every use, and the arguments outlive the statement's run,
  // so SQLite need not copy them.
  for (std::size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i + 1), rc = SQLITE_OK;
    const Value& v = args[i];
    if (std::holds_alternative<std::nullptr_t>(v))
      rc = sqlite3_bind_null(s, idx);
    else if (auto* x = std::get_if<int64_t>(&v))
      rc = sqlite3_bind_int64(s, idx, *x);
    else if (auto* d = std::get_if<double>(&v))
      rc = sqlite3_bind_double(s, idx, *d);
    else if (auto* t = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text64(s, idx, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
    else if (auto* b = std::get_if<Blob>(&v))
      rc = sqlite3_bind_blob64(s, idx, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
    if (rc != SQLITE_OK) return std::unexpected(DbError(db, "bind"));
  }
  return Ok();
}

Status DoScript(sqlite3* db, std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    return Fail("sqlite: exec: " + msg);
  }
  return Ok();
}

bool IsBusy(int rc) {
  rc &= 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// Sets journal_mode=WAL and answers whether the file is in WAL now. Changing the journal
// mode does not wait on the busy handler, so a second process opening a new file at the same
// moment would fail at once; the switch is retried until the busy timeout ends.
Result<bool> SwitchToWal(sqlite3* db, int busy_timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &s, nullptr);
    std::string mode;
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        if (auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) mode = p;
        rc = SQLITE_OK;
      }
    }
    Error err = DbError(db, "journal_mode");
    sqlite3_finalize(s);
    if (rc == SQLITE_OK || rc == SQLITE_DONE) return mode == "wal";
    if (!IsBusy(rc) || std::chrono::steady_clock::now() >= deadline) return std::unexpected(err);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

int ReadsOnly(void*, int action, const char* a1, const char* a2, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_FUNCTION:
      // fts3_tokenizer answers with a pointer into this process (and with two arguments
      // installs one).
      return a2 != nullptr && EqualFold(a2, "fts3_tokenizer") ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA: return a1 != nullptr && std::string_view(a1) == "table_info" ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_UPDATE:
      // SQLite reading its own schema on first use reports itself so.
      return a1 != nullptr && (std::string_view(a1) == "sqlite_master" || std::string_view(a1) == "sqlite_temp_master")
                 ? SQLITE_OK
                 : SQLITE_DENY;
    default: return SQLITE_DENY;
  }
}

int AskInterrupt(void* fn) { return (*static_cast<std::function<bool()>*>(fn))() ? 1 : 0; }

// The readers this thread holds, so a nested read of the same Db reuses its connection
// (and sees the same snapshot) instead of waiting for another.
thread_local std::vector<std::pair<const void*, detail::Conn*>> t_readers;

// The reader this thread's read transaction on db holds, or null.
detail::Conn* HeldReader(const void* db) {
  for (auto& [d, c] : t_readers) {
    if (d == db) return c;
  }
  return nullptr;
}

}  // namespace

namespace detail {

struct StrHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Conn {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*, StrHash, std::equal_to<>> cache;
  uint64_t prepared = 0;
  uint64_t reused = 0;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { (void)Close(); }

  Status Close() {
    if (!db) return Ok();
    for (auto& [sql, s] : cache) sqlite3_finalize(s);
    cache.clear();
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
      Error e = DbError(db, "close");
      sqlite3_close_v2(db);  // closes once the statements still open elsewhere are finalised
      db = nullptr;
      return std::unexpected(e);
    }
    db = nullptr;
    return Ok();
  }

  Result<sqlite3_stmt*> Compile(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
      return std::unexpected(DbError(db, "prepare"));
    }
    ++prepared;
    return s;
  }

  Result<Lease> Get(std::string_view sql) {
    if (auto it = cache.find(sql); it != cache.end()) {
      if (!sqlite3_stmt_busy(it->second)) {
        ++reused;
        return Lease(it->second, false);
      }
      // Still running further up this thread's stack (a query nested in its own rows).
      auto s = Compile(sql);
      if (!s) return std::unexpected(s.error());
      return Lease(*s, true);
    }
    auto s = Compile(sql);
    if (!s) return std::unexpected(s.error());
    if (*s == nullptr) return Lease(nullptr, true);  // only white space or comments
    if (cache.size() >= kMaxCached) {
      for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (!sqlite3_stmt_busy(it->second)) {
          sqlite3_finalize(it->second);
          cache.erase(it);
          break;
        }
      }
    }
    cache.emplace(std::string(sql), *s);
    return Lease(*s, false);
  }

  Result<bool> ReadOnly(std::string_view sql) {
    auto l = Get(sql);
    if (!l) return std::unexpected(l.error());
    return l->get() == nullptr || sqlite3_stmt_readonly(l->get()) != 0;
  }

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) {
    auto l = Get(sql);
    if (!l) return std::unexpected(l.error());
    sqlite3_stmt* s = l->get();
    if (!s) return ExecResult{0, sqlite3_last_insert_rowid(db)};
    if (auto b = Bind(db, s, args); !b) return std::unexpected(b.error());
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(DbError(db, "exec"));
    return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
  }

  // A statement compiled for one run, with its column names handed over first.
  Status EachOnce(std::string_view sql, const std::vector<Value>& args,
                  const std::function<void(const std::vector<std::string>&)>& columns, const RowFn& fn) {
    auto s = Compile(sql);
    if (!s) return std::unexpected(s.error());
    Lease l(*s, true);
    if (!*s) return Ok();
    if (auto b = Bind(db, *s, args); !b) return std::unexpected(b.error());
    std::vector<std::string> names;
    for (int i = 0; i < sqlite3_column_count(*s); ++i) {
      const char* n = sqlite3_column_name(*s, i);
      names.emplace_back(n ? n : "");
    }
    if (columns) columns(names);
    Cursor cur(*s);
    int rc;
    while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
      if (auto st = fn(cur); !st) return st;
    }
    if (rc != SQLITE_DONE) return std::unexpected(DbError(db, "query"));
    return Ok();
  }

  Status Each(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) {
    auto l = Get(sql);
    if (!l) return std::unexpected(l.error());
    sqlite3_stmt* s = l->get();
    if (!s) return Ok();
    if (auto b = Bind(db, s, args); !b) return std::unexpected(b.error());
    Cursor cur(s);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (auto st = fn(cur); !st) return st;
    }
    if (rc != SQLITE_DONE) return std::unexpected(DbError(db, "query"));
    return Ok();
  }

  Result<Rows> Query(std::string_view sql, const std::vector<Value>& args) {
    auto l = Get(sql);
    if (!l) return std::unexpected(l.error());
    sqlite3_stmt* s = l->get();
    if (!s) return Rows{};
    if (auto b = Bind(db, s, args); !b) return std::unexpected(b.error());
    int ncol = sqlite3_column_count(s);
    auto cols = std::make_shared<std::vector<std::string>>();
    cols->reserve(static_cast<std::size_t>(ncol));
    for (int i = 0; i < ncol; ++i) cols->emplace_back(sqlite3_column_name(s, i));
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::vector<Value> vals;
      vals.reserve(static_cast<std::size_t>(ncol));
      for (int i = 0; i < ncol; ++i) {
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_INTEGER: vals.emplace_back(static_cast<int64_t>(sqlite3_column_int64(s, i))); break;
          case SQLITE_FLOAT: vals.emplace_back(sqlite3_column_double(s, i)); break;
          case SQLITE_TEXT: {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            vals.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
            break;
          }
          case SQLITE_BLOB: {
            auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
            vals.emplace_back(Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)))});
            break;
          }
          default: vals.emplace_back(nullptr);
        }
      }
      rows.emplace_back(cols, std::move(vals));
    }
    if (rc != SQLITE_DONE) return std::unexpected(DbError(db, "query"));
    return rows;
  }
};

}  // namespace detail

int Cursor::Size() const { return sqlite3_column_count(s_); }
std::string Cursor::Name(int i) const {
  const char* n = sqlite3_column_name(s_, i);
  return n ? n : "";
}
Cursor::Kind Cursor::Type(int i) const {
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_INTEGER: return Kind::kInt;
    case SQLITE_FLOAT: return Kind::kReal;
    case SQLITE_TEXT: return Kind::kText;
    case SQLITE_BLOB: return Kind::kBlob;
    default: return Kind::kNull;
  }
}
bool Cursor::IsNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
int64_t Cursor::Int(int i) const {
  if (sqlite3_column_type(s_, i) == SQLITE_TEXT) {
    // As Row::Int: the leading digits of the text, 0 when there are none.
    int64_t out = 0;
    std::string_view t = View(i);
    std::from_chars(t.data(), t.data() + t.size(), out);
    return out;
  }
  return sqlite3_column_int64(s_, i);
}
double Cursor::Real(int i) const { return sqlite3_column_double(s_, i); }
std::string_view Cursor::View(int i) const {
  const void* p = sqlite3_column_type(s_, i) == SQLITE_BLOB ? sqlite3_column_blob(s_, i)
                                                            : static_cast<const void*>(sqlite3_column_text(s_, i));
  if (!p) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, i))};
}
std::string_view Cursor::Str(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i))};
}

bool Row::IsNull(std::size_t i) const { return std::holds_alternative<std::nullptr_t>(vals_.at(i)); }

int64_t Row::Int(std::size_t i) const {
  const Value& v = vals_.at(i);
  if (auto* x = std::get_if<int64_t>(&v)) return *x;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* t = std::get_if<std::string>(&v)) {
    int64_t out = 0;
    std::from_chars(t->data(), t->data() + t->size(), out);
    return out;
  }
  return 0;
}

double Row::Real(std::size_t i) const {
  const Value& v = vals_.at(i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* x = std::get_if<int64_t>(&v)) return static_cast<double>(*x);
  if (auto* t = std::get_if<std::string>(&v)) {
    try {
      return std::stod(*t);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

std::string Row::Text(std::size_t i) const {
  const Value& v = vals_.at(i);
  if (auto* t = std::get_if<std::string>(&v)) return *t;
  if (auto* b = std::get_if<Blob>(&v)) return b->bytes;
  if (auto* x = std::get_if<int64_t>(&v)) return std::to_string(*x);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return "";
}

int Row::Index(std::string_view name) const {
  for (std::size_t i = 0; i < cols_->size(); ++i) {
    if ((*cols_)[i] == name) return static_cast<int>(i);
  }
  return -1;
}
bool Row::IsNull(std::string_view name) const {
  int i = Index(name);
  return i < 0 || IsNull(static_cast<std::size_t>(i));
}
int64_t Row::Int(std::string_view name) const {
  int i = Index(name);
  return i < 0 ? 0 : Int(static_cast<std::size_t>(i));
}
double Row::Real(std::string_view name) const {
  int i = Index(name);
  return i < 0 ? 0 : Real(static_cast<std::size_t>(i));
}
std::string Row::Text(std::string_view name) const {
  int i = Index(name);
  return i < 0 ? "" : Text(static_cast<std::size_t>(i));
}

class Db::WriterLock {
 public:
  explicit WriterLock(Db& db) : db_(db) {
    db_.mu_.lock();
    Enter();
  }
  // Holds the writer only when no other thread does.
  WriterLock(Db& db, std::try_to_lock_t) : db_(db), owns_(db_.mu_.try_lock()) {
    if (owns_) Enter();
  }
  ~WriterLock() {
    if (!owns_) return;
    if (--db_.writer_depth_ == 0) db_.writer_thread_.store(std::thread::id());
    db_.mu_.unlock();
  }
  bool Owns() const { return owns_; }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  void Enter() {
    if (db_.writer_depth_++ == 0) db_.writer_thread_.store(std::this_thread::get_id());
  }

  Db& db_;
  bool owns_ = true;
};

Result<std::unique_ptr<detail::Conn>> Db::OpenConn(bool reader) {
  auto c = std::make_unique<detail::Conn>();
  int flags = SQLITE_OPEN_NOMUTEX;  // each connection is used by one thread at a time
  flags |= (opts_.read_only || reader) ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (opts_.uri) flags |= SQLITE_OPEN_URI;
  if (sqlite3_open_v2(path_.c_str(), &c->db, flags, detail::GatheringVfs()) != SQLITE_OK) {
    Error e = DbError(c->db, "open " + path_.string());
    sqlite3_close(c->db);
    c->db = nullptr;
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, opts_.busy_timeout_ms);
  if (opts_.wal && !opts_.read_only) {
    auto wal = SwitchToWal(c->db, opts_.busy_timeout_ms);
    if (!wal) return std::unexpected(Wrap("open " + path_.string(), wal.error()));
    if (reader && !*wal) return Fail("sqlite: open " + path_.string() + ": not in WAL mode");
    if (!reader) use_readers_.store(*wal && opts_.readers > 0);
  }
  if (opts_.wal) {
    // The -wal and -shm files stay when the last connection closes: removing and re-creating
    // them (and unmapping the shared memory) on every open/close pair costs more than the query.
    int persist = 1;
    sqlite3_file_control(c->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  std::string pragmas;
  if (const int kib = reader ? opts_.reader_cache_kib : opts_.writer_cache_kib; kib > 0) {
    pragmas += "PRAGMA cache_size=-" + std::to_string(kib) + ";";
  }
  if (opts_.synchronous_normal && !reader) pragmas += "PRAGMA synchronous=NORMAL;";
  if (opts_.foreign_keys) pragmas += "PRAGMA foreign_keys=ON;";
  if (opts_.query_only) pragmas += "PRAGMA query_only=ON;";
  if (!pragmas.empty()) {
    if (auto st = DoScript(c->db, pragmas); !st) return std::unexpected(Wrap("open " + path_.string(), st.error()));
  }
  // After the connection's own pragmas, which the authorizer would refuse.
  if (opts_.reads_only) sqlite3_set_authorizer(c->db, ReadsOnly, nullptr);
  if (opts_.interrupt) sqlite3_progress_handler(c->db, 1000, AskInterrupt, &opts_.interrupt);
  if (opts_.configure) {
    if (auto st = opts_.configure(c->db); !st) return std::unexpected(Wrap("open " + path_.string(), st.error()));
  }
  return c;
}

namespace {

// The files SQLite keeps beside a database while it is open.
constexpr std::string_view kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// The files this process has open as databases: each with the number of handles on it, and its
// name, which lets a walk pass over every other file without a call.
struct OpenFile {
  FileId id;
  std::string name;
  int handles = 0;
};

class LiveSet {
 public:
  void Add(const FileId& id, std::string name) {
    std::lock_guard lk(mu_);
    for (auto& f : files_) {
      if (f.id == id) {
        ++f.handles;
        return;
      }
    }
    files_.push_back(OpenFile{id, std::move(name), 1});
    count_.store(files_.size());
  }
  void Remove(const FileId& id) {
    std::lock_guard lk(mu_);
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      if (it->id == id && --it->handles == 0) {
        files_.erase(it);
        break;
      }
    }
    count_.store(files_.size());
  }
  bool Empty() const { return count_.load() == 0; }
  bool Holds(const FileId& id) {
    std::lock_guard lk(mu_);
    return std::any_of(files_.begin(), files_.end(), [&](const OpenFile& f) { return f.id == id; });
  }
  bool Named(std::string_view name) {
    std::lock_guard lk(mu_);
    for (const auto& f : files_) {
      if (name == f.name || (HasPrefix(name, f.name) && CompanionSuffix(name.substr(f.name.size())))) return true;
    }
    return false;
  }
  static bool CompanionSuffix(std::string_view s) {
    return std::find(std::begin(kCompanionSuffixes), std::end(kCompanionSuffixes), s) != std::end(kCompanionSuffixes);
  }

 private:
  std::mutex mu_;
  std::vector<OpenFile> files_;
  std::atomic<std::size_t> count_{0};
};

LiveSet& OpenFiles() {
  static LiveSet* s = new LiveSet();  // never destroyed: handles may close during static teardown
  return *s;
}

FileId IdOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The file a connection has open, by the name SQLite resolved for it.
std::optional<std::pair<FileId, std::string>> OpenedFile(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  struct stat st {};
  if (name == nullptr || *name == '\0' || ::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(IdOf(st), std::filesystem::path(name).filename().string());
}

}  // namespace

Live LiveFile(const std::filesystem::path& path) {
  if (OpenFiles().Empty()) return Live::kNo;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Live::kNo;
  return LiveFile(path, st);
}

Live LiveFile(const std::filesystem::path& path, const struct stat& st) {
  return LiveEntry(path.parent_path().native(), path.filename().native(), st);
}

Live LiveEntry(std::string_view dir, std::string_view name, const struct stat& st) {
  LiveSet& set = OpenFiles();
  if (set.Empty()) return Live::kNo;
  if (set.Holds(IdOf(st))) return Live::kDatabase;
  for (std::string_view suffix : kCompanionSuffixes) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    struct stat db {};
    const auto main = std::filesystem::path(dir) / name.substr(0, name.size() - suffix.size());
    if (::stat(main.c_str(), &db) == 0 && set.Holds(IdOf(db))) return Live::kCompanion;
  }
  return Live::kNo;
}

bool MayBeLiveDatabase(std::string_view file_name) {
  LiveSet& set = OpenFiles();
  return !set.Empty() && set.Named(file_name);
}

namespace {
// A database holds the user's chats: the file is made 0600 before SQLite opens it, since SQLite
// gives the -wal and -shm files the database's mode; files an older version left open to others
// are tightened.
Status OwnerOnlyFiles(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return Fail(SysError("create " + path.string(), errno));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto st = TightenFile(path.string() + suffix); !st) return st;
  }
  return Ok();
}
}  // namespace

Result<std::shared_ptr<Db>> Db::Open(const std::filesystem::path& path, OpenOptions opts) {
  if (!opts.read_only) {
    if (auto st = OwnerOnlyFiles(path); !st) return std::unexpected(st.error());
  }
  std::shared_ptr<Db> db(new Db());
  db->path_ = path;
  db->opts_ = opts;
  auto c = db->OpenConn(false);
  if (!c) return std::unexpected(c.error());
  db->writer_ = std::move(*c);
  if (auto opened = OpenedFile(db->writer_->db)) {
    db->file_ = opened->first;
    db->live_ = true;
    OpenFiles().Add(opened->first, std::move(opened->second));
  }
  if (!opts.moved_error.empty() && db->file_) db->moved_ = NamedFileWatch::Start(path, db->file_->dev, db->file_->ino);
  return db;
}

Status Db::Writable() const {
  if (moved_ && moved_->Gone()) return Fail(opts_.moved_error);
  return Ok();
}

Db::~Db() { (void)Close(); }

Status Db::Close() {
  Status first = Ok();
  {
    // Readers first: no new read starts, and reads in progress end on their own.
    std::unique_lock pl(pool_mu_);
    closed_ = true;
    pool_cv_.notify_all();
    pool_cv_.wait(pl, [&] { return static_cast<int>(idle_.size()) == readers_open_; });
    for (auto& c : idle_) {
      if (auto st = c->Close(); !st && first) first = st;
    }
    idle_.clear();
    readers_open_ = 0;
  }
  WriterLock lk(*this);
  for (auto* c : {&side_, &writer_}) {
    if (!*c) continue;
    if (auto st = (*c)->Close(); !st && first) first = st;
    c->reset();
  }
  if (live_) {
    live_ = false;
    OpenFiles().Remove(*file_);
  }
  return first;
}

bool Db::Closed() {
  std::lock_guard pl(pool_mu_);
  return closed_;
}

CacheStats Db::Stats() {
  CacheStats out;
  auto add = [&](const detail::Conn& c) {
    out.prepared += c.prepared;
    out.reused += c.reused;
    out.cached += c.cache.size();
    ++out.connections;
  };
  WriterLock lk(*this);
  if (writer_) add(*writer_);
  if (side_) add(*side_);
  std::lock_guard pl(pool_mu_);
  for (const auto& c : idle_) add(*c);
  return out;
}

bool Db::ReadOnWriter() const { return !use_readers_.load() || writer_thread_.load() == std::this_thread::get_id(); }

Result<detail::Conn*> Db::AcquireReader(bool& owned) {
  owned = false;
  if (detail::Conn* held = HeldReader(this)) return held;
  std::unique_lock lk(pool_mu_);
  detail::Conn* conn = nullptr;
  for (;;) {
    if (closed_) return Fail("sqlite: database is closed");
    if (!idle_.empty()) {
      conn = idle_.back().release();
      idle_.pop_back();
      break;
    }
    if (readers_open_ < opts_.readers) {
      ++readers_open_;
      lk.unlock();
      auto c = OpenConn(true);
      if (!c) {
        // Reads go on on the writer; a file that cannot be read this way will not start to.
        lk.lock();
        --readers_open_;
        use_readers_.store(false);
        pool_cv_.notify_all();
        return static_cast<detail::Conn*>(nullptr);
      }
      conn = c->release();
      break;
    }
    pool_cv_.wait(lk);
  }
  t_readers.emplace_back(this, conn);
  owned = true;
  return conn;
}

void Db::ReleaseReader(detail::Conn* c) {
  for (auto it = t_readers.rbegin(); it != t_readers.rend(); ++it) {
    if (it->second == c) {
      t_readers.erase(std::next(it).base());
      break;
    }
  }
  std::lock_guard lk(pool_mu_);
  idle_.emplace_back(c);
  pool_cv_.notify_all();
}

template <class F>
auto Db::OnWriter(F&& f) -> decltype(f(std::declval<detail::Conn&>())) {
  WriterLock lk(*this);
  if (!writer_) return Fail("sqlite: database is closed");
  if (!writer_grouped_) return f(*writer_);
  // Only the thread of the short read group holds mu_ now, and the writer is inside its read
  // transaction: its write goes to the side connection.
  if (!side_) {
    auto c = OpenConn(false);
    if (!c) return std::unexpected(c.error());
    side_ = std::move(*c);
  }
  return f(*side_);
}

template <class F>
auto Db::OnReader(std::string_view sql, F&& f) -> decltype(f(std::declval<detail::Conn&>())) {
  if (!ReadOnWriter()) {
    bool owned = false;
    auto r = AcquireReader(owned);
    if (!r) return std::unexpected(r.error());
    if (*r) {
      struct Release {
        Db* db;
        detail::Conn* c;
        bool owned;
        ~Release() {
          if (owned) db->ReleaseReader(c);
        }
      } release{this, *r, owned};
      auto ro = (*r)->ReadOnly(sql);
      if (!ro) return std::unexpected(ro.error());
      if (*ro) return f(**r);
    }
  }
  return OnWriter(std::forward<F>(f));
}

Result<ExecResult> Db::ExecArgs(std::string_view sql, const std::vector<Value>& args) {
  if (auto st = Writable(); !st) return std::unexpected(st.error());
  return OnWriter([&](detail::Conn& c) { return c.Exec(sql, args); });
}

Result<Rows> Db::QueryArgs(std::string_view sql, const std::vector<Value>& args) {
  // The writer's page cache is warm with what it wrote, where a reader's is dropped after every
  // commit of the writer; so a read takes the writer when no write holds it. A read inside this
  // thread's snapshot stays on its reader.
  if (!ReadOnWriter() && HeldReader(this) == nullptr) {
    WriterLock lk(*this, std::try_to_lock);
    if (lk.Owns() && writer_) return writer_->Query(sql, args);
  }
  return OnReader(sql, [&](detail::Conn& c) { return c.Query(sql, args); });
}

Status Db::EachArgs(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) {
  // Not on the writer: fn is the caller's code, and holding the writer while it runs would make
  // writes wait on it, let the callbacks of two stores that write to each other deadlock, and let
  // a write of fn change the rows being walked.
  return OnReader(sql, [&](detail::Conn& c) { return c.Each(sql, args, fn); });
}

Status Db::EachWithColumns(std::string_view sql, const std::vector<Value>& args,
                           const std::function<void(const std::vector<std::string>&)>& columns, const RowFn& fn) {
  return OnWriter([&](detail::Conn& c) { return c.EachOnce(sql, args, columns, fn); });
}

Status Db::ExecScript(std::string_view sql) {
  if (auto st = Writable(); !st) return st;
  return OnWriter([&](detail::Conn& c) { return DoScript(c.db, sql); });
}

Status Db::TxImpl(detail::Conn& c, const char* begin, const std::function<Status(Tx&)>& fn) {
  if (auto b = c.Exec(begin, {}); !b) return std::unexpected(b.error());
  Tx tx(&c);
  Status st = fn(tx);
  if (st) {
    if (auto cm = c.Exec("COMMIT", {}); !cm) {
      (void)c.Exec("ROLLBACK", {});
      return std::unexpected(cm.error());
    }
    return st;
  }
  (void)c.Exec("ROLLBACK", {});
  return st;
}

Status Db::WithTx(const std::function<Status(Tx&)>& fn) {
  if (auto st = Writable(); !st) return st;
  return OnWriter([&](detail::Conn& c) { return TxImpl(c, "BEGIN IMMEDIATE", fn); });
}

Status Db::WithReadTx(const std::function<Status(Tx&)>& fn) {
  return OnReader("BEGIN", [&](detail::Conn& c) -> Status {
    // Inside a transaction this thread already has on the connection, fn runs as a part of it:
    // callers may group reads that take their own snapshot.
    if (sqlite3_get_autocommit(c.db) == 0) {
      Tx tx(&c);
      return fn(tx);
    }
    return TxImpl(c, "BEGIN", fn);
  });
}

Status Db::WithShortReadTx(const std::function<Status(Tx&)>& fn) {
  if (!ReadOnWriter() && HeldReader(this) == nullptr) {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (lk.owns_lock() && writer_ && !writer_grouped_) {
      // The writer stands in for this thread's reader: nested reads find it, writes go beside it.
      struct Group {
        Db& db;
        explicit Group(Db& d) : db(d) {
          db.writer_grouped_ = true;
          t_readers.emplace_back(&db, db.writer_.get());
        }
        ~Group() {
          std::erase(t_readers, std::pair<const void*, detail::Conn*>(&db, db.writer_.get()));
          db.writer_grouped_ = false;
        }
      } group(*this);
      return TxImpl(*writer_, "BEGIN", fn);
    }
  }
  return WithReadTx(fn);
}

Result<std::vector<std::string>> Db::Columns(std::string_view table) {
  // Table names cannot be bound; the pragma function form takes it as a parameter.
  std::vector<std::string> out;
  auto st = EachArgs("SELECT name FROM pragma_table_info(?)", {Arg(table)}, [&](const Cursor& r) -> Status {
    out.push_back(r.Text(0));
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status Db::AddColumnIfMissing(std::string_view table, std::string_view column, std::string_view decl) {
  auto cols = Columns(table);
  if (!cols) return std::unexpected(cols.error());
  for (const auto& c : *cols) {
    if (c == column) return Ok();
  }
  // Identifiers here come from our own schema code, never from input.
  auto r = ExecScript(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, decl));
  if (!r && IsDuplicateColumn(r.error())) return Ok();
  return r;
}

Result<ExecResult> Tx::ExecArgs(std::string_view sql, const std::vector<Value>& args) { return c_->Exec(sql, args); }
Result<Rows> Tx::QueryArgs(std::string_view sql, const std::vector<Value>& args) { return c_->Query(sql, args); }
Status Tx::EachArgs(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) {
  return c_->Each(sql, args, fn);
}
Status Tx::ExecScript(std::string_view sql) { return DoScript(c_->db, sql); }

namespace {

// The whole database at from copied into the empty file at to, in one read transaction of the
// source; the copy then keeps its journal in itself.
Status Backup(const std::filesystem::path& from, const std::string& to) {
  struct Handle {
    sqlite3* db = nullptr;
    ~Handle() { sqlite3_close_v2(db); }
  } src, dst;
  if (sqlite3_open_v2(from.c_str(), &src.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return Fail(DbError(src.db, "open " + from.string()));
  }
  sqlite3_busy_timeout(src.db, 5000);
  if (sqlite3_open_v2(to.c_str(), &dst.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return Fail(DbError(dst.db, "open " + to));
  }
  sqlite3_backup* b = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (b == nullptr) return Fail(DbError(dst.db, "backup " + from.string()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int rc;
  while (IsBusy(rc = sqlite3_backup_step(b, -1)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return Failf("sqlite: backup {}: {}", from.string(), sqlite3_errstr(rc));
  if (auto st = DoScript(dst.db, "PRAGMA journal_mode=DELETE"); !st) return st;
  if (sqlite3_close(dst.db) != SQLITE_OK) return Fail(DbError(dst.db, "close " + to));
  dst.db = nullptr;
  return Ok();
}

}  // namespace

Result<int> CopyToScratch(const std::filesystem::path& from) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(SysError("temporary folder", ec.value()));
  std::string name = (dir / "tovrani-db-copy-XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SysError("create " + name, errno));
  // SQLite writes the copy by its name; this descriptor reads it once the name is gone.
  Status st = Backup(from, name);
  ::unlink(name.c_str());
  for (std::string_view suffix : kCompanionSuffixes) ::unlink((name + std::string(suffix)).c_str());
  if (!st) {
    ::close(fd);
    return std::unexpected(st.error());
  }
  return fd;
}

bool IsDuplicateColumn(const Error& err) { return err.Message().find("duplicate column name") != std::string::npos; }

}  // namespace tovrani::base::sqlite
