#pragma once
// SQLite behind a small wrapper: one writer connection guarded by a mutex and, under WAL, a
// few read-only connections opened on demand, so a read outside a transaction never waits
// for a running write transaction. Every connection gets the pragmas of OpenOptions (WAL,
// busy timeout 5000 ms) and keeps its prepared statements, keyed by SQL text, until it
// closes. Bound parameters only.
//
// SQLite's locks are POSIX advisory locks, which belong to the process: closing any descriptor
// of a database file (or of its -wal or -shm) drops every lock this process holds on it, and the
// next client that opens and closes the database elsewhere then deletes the -wal and -shm under
// the open connections. So the layer keeps the set of files this process has open as databases,
// and every reader of user files asks it (with stat, never open) before it opens a file.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/named_file_watch.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tovrani::base::sqlite {

struct Blob {
  std::string bytes;
};
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

// Conversions for bound parameters.
inline Value Arg(std::nullptr_t) { return nullptr; }
inline Value Arg(bool v) { return int64_t(v ? 1 : 0); }
inline Value Arg(int v) { return int64_t(v); }
inline Value Arg(long v) { return int64_t(v); }
inline Value Arg(long long v) { return int64_t(v); }
inline Value Arg(unsigned v) { return int64_t(v); }
inline Value Arg(unsigned long v) { return int64_t(v); }
inline Value Arg(double v) { return v; }
inline Value Arg(const char* v) { return std::string(v); }
inline Value Arg(std::string v) { return v; }
inline Value Arg(std::string_view v) { return std::string(v); }
inline Value Arg(Blob v) { return v; }
inline Value Arg(Value v) { return v; }
template <class T>
Value Arg(const std::optional<T>& v) {
  return v ? Arg(*v) : Value(nullptr);
}

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> cols, std::vector<Value> vals)
      : cols_(std::move(cols)), vals_(std::move(vals)) {}
  std::size_t Size() const { return vals_.size(); }
  const Value& At(std::size_t i) const { return vals_.at(i); }
  bool IsNull(std::size_t i) const;
  int64_t Int(std::size_t i) const;       // NULL → 0; REAL truncated; TEXT parsed
  double Real(std::size_t i) const;       // NULL → 0
  std::string Text(std::size_t i) const;  // NULL → ""; numbers as text
  // By column name (as the query names it); unknown names read as NULL.
  int Index(std::string_view name) const;
  bool IsNull(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  double Real(std::string_view name) const;
  std::string Text(std::string_view name) const;

 private:
  std::shared_ptr<const std::vector<std::string>> cols_;
  std::vector<Value> vals_;
};

using Rows = std::vector<Row>;

struct ExecResult {
  int64_t changes = 0;
  int64_t last_insert_id = 0;
};

namespace detail {
struct Conn;  // one SQLite connection with its statement cache
}

// The current row of a running statement, read in place. Valid only inside the callback
// that receives it; views point into the statement and end with the row.
class Cursor {
 public:
  enum class Kind { kNull, kInt, kReal, kText, kBlob };
  int Size() const;
  // The column's name as the statement gives it, and the storage class of its value.
  std::string Name(int i) const;
  Kind Type(int i) const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;            // NULL → 0; REAL truncated; TEXT parsed
  double Real(int i) const;            // NULL → 0
  std::string_view View(int i) const;  // TEXT/BLOB bytes; NULL → ""; numbers in SQLite's text form
  std::string Text(int i) const { return std::string(View(i)); }
  // As View for a column that holds text, without asking the value's type first (one call less
  // per value on a long read): a BLOB comes out as text too.
  std::string_view Str(int i) const;

 private:
  friend struct detail::Conn;
  explicit Cursor(sqlite3_stmt* s) : s_(s) {}
  sqlite3_stmt* s_;
};

// Called once per result row; a failure stops the query and is returned.
using RowFn = std::function<Status(const Cursor&)>;

// Statements run through one of these: the Db itself (each call takes a connection) or a Tx.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<ExecResult> ExecArgs(std::string_view sql, const std::vector<Value>& args) = 0;
  virtual Result<Rows> QueryArgs(std::string_view sql, const std::vector<Value>& args) = 0;
  // Streams the result rows to fn without copying them into Rows.
  virtual Status EachArgs(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) = 0;

  template <class... A>
  Result<ExecResult> Exec(std::string_view sql, A&&... a) {
    return ExecArgs(sql, std::vector<Value>{Arg(std::forward<A>(a))...});
  }
  template <class... A>
  Result<Rows> Query(std::string_view sql, A&&... a) {
    return QueryArgs(sql, std::vector<Value>{Arg(std::forward<A>(a))...});
  }
  // The first row, or nullopt when the query returns none.
  template <class... A>
  Result<std::optional<Row>> QueryRow(std::string_view sql, A&&... a) {
    auto rows = QueryArgs(sql, std::vector<Value>{Arg(std::forward<A>(a))...});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Row>{};
    return std::optional<Row>{std::move(rows->front())};
  }
  // Runs several statements separated by ";" with no parameters (schemas).
  virtual Status ExecScript(std::string_view sql) = 0;
};

class Tx;

struct OpenOptions {
  bool wal = true;
  int busy_timeout_ms = 5000;
  bool synchronous_normal = false;
  bool foreign_keys = false;
  bool read_only = false;
  // Read-only connections for reads outside a transaction, opened on first need (WAL only).
  // 0 runs every read on the writer connection, as a handle that lives for one call wants.
  int readers = 4;
  // Page cache of each reader in KiB; 0 keeps SQLite's default (2 MiB).
  int reader_cache_kib = 0;
  // Page cache of the writer connection in KiB; 0 keeps SQLite's default (2 MiB).
  int writer_cache_kib = 0;
  // The path is a SQLite URI filename ("file:/a%3Fb.db?mode=ro"), for query parameters.
  bool uri = false;
  // PRAGMA query_only=ON on every connection.
  bool query_only = false;
  // An authorizer that allows reading only: SELECT, reads of columns, functions, recursive
  // common table expressions and PRAGMA table_info; every other action is refused.
  bool reads_only = false;
  // Asked about every thousand steps of a running statement; true interrupts it (a time
  // limit). Must not block.
  std::function<bool()> interrupt;
  // Called with every new connection after the settings above, for what only its owner
  // knows (limits, functions of its own); a failure fails the open.
  std::function<Status(sqlite3*)> configure;
  // When set, the handle watches its file's folder and, once the path no longer names the file
  // it opened (moved, deleted or replaced while open), refuses every write with this text:
  // writes would go to a file no one opens again. A write only reads the watch's flag.
  std::string moved_error;
};

// What the statement caches of the connections at rest hold and have done.
struct CacheStats {
  uint64_t prepared = 0;  // statements compiled
  uint64_t reused = 0;    // statements taken from a cache
  std::size_t cached = 0;
  std::size_t connections = 0;
};

// A file by device and inode.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

class Db : public Querier {
 public:
  static Result<std::shared_ptr<Db>> Open(const std::filesystem::path& path, OpenOptions opts = {});
  ~Db() override;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Writes and scripts run on the writer connection.
  Result<ExecResult> ExecArgs(std::string_view sql, const std::vector<Value>& args) override;
  // A read outside a transaction runs on the writer (its warm cache) when no thread holds it, else on a
  // reader; a statement that writes (UPDATE … RETURNING), or one of the writer's thread, on the writer.
  Result<Rows> QueryArgs(std::string_view sql, const std::vector<Value>& args) override;
  Status EachArgs(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) override;
  Status ExecScript(std::string_view sql) override;
  // As EachArgs, with the statement's column names handed to columns before the first row
  // (also when there is none). The statement is compiled for this call only.
  Status EachWithColumns(std::string_view sql, const std::vector<Value>& args,
                         const std::function<void(const std::vector<std::string>&)>& columns, const RowFn& fn);

  // Runs fn inside BEGIN IMMEDIATE … COMMIT on the writer; rolls back when fn fails. The
  // writer is held for the whole transaction: other writers wait, readers do not.
  Status WithTx(const std::function<Status(Tx&)>& fn);
  // A read-only snapshot: a deferred transaction on a reader (on the writer without readers).
  Status WithReadTx(const std::function<Status(Tx&)>& fn);
  // As WithReadTx, for a short group of reads that runs no other code (no waits, no use of
  // another database): on the writer when no thread holds it, since the writer's page cache
  // survives its own commits where a reader's is dropped by each, else on a reader. Other
  // threads' writes wait for the group meanwhile. A write this thread makes inside the group
  // goes to a second connection, and the group's reads do not see it (as on a reader).
  Status WithShortReadTx(const std::function<Status(Tx&)>& fn);

  // Columns of a table from PRAGMA table_info (empty when the table is absent).
  Result<std::vector<std::string>> Columns(std::string_view table);
  // ALTER TABLE ADD COLUMN unless the column exists.
  Status AddColumnIfMissing(std::string_view table, std::string_view column, std::string_view decl);

  const std::filesystem::path& Path() const { return path_; }
  // The file the handle opened; none for a database that lives in memory.
  const std::optional<FileId>& File() const { return file_; }
  // Finalises every cached statement and closes every connection; waits for reads in
  // progress. Returns the first close error. Later calls do nothing.
  Status Close();
  bool Closed();
  CacheStats Stats();

 private:
  class WriterLock;
  struct Reader;
  Db() = default;
  Result<std::unique_ptr<detail::Conn>> OpenConn(bool reader);
  // A reader for this thread, or null when reads should use the writer.
  Result<detail::Conn*> AcquireReader(bool& owned);
  void ReleaseReader(detail::Conn* c);
  bool ReadOnWriter() const;
  template <class F>
  auto OnWriter(F&& f) -> decltype(f(std::declval<detail::Conn&>()));
  template <class F>
  auto OnReader(std::string_view sql, F&& f) -> decltype(f(std::declval<detail::Conn&>()));
  Status TxImpl(detail::Conn& c, const char* begin, const std::function<Status(Tx&)>& fn);
  // The refusal of a write once the path no longer names the open file.
  Status Writable() const;

  std::filesystem::path path_;
  OpenOptions opts_;
  std::optional<FileId> file_;
  std::unique_ptr<NamedFileWatch> moved_;  // set when opts_.moved_error is
  bool live_ = false;                      // counted among the open databases until Close; guarded by mu_
  // The writer: recursive, so a thread inside WithTx may use the Db directly.
  std::recursive_mutex mu_;
  std::unique_ptr<detail::Conn> writer_;
  int writer_depth_ = 0;  // guarded by mu_
  // Guarded by mu_: whether a short read group holds the writer in its read transaction, and the
  // connection that takes that thread's writes meanwhile (opened at the first one).
  bool writer_grouped_ = false;
  std::unique_ptr<detail::Conn> side_;
  std::atomic<std::thread::id> writer_thread_{};
  // The reader pool.
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::vector<std::unique_ptr<detail::Conn>> idle_;
  int readers_open_ = 0;
  bool closed_ = false;  // guarded by pool_mu_ (and set under mu_)
  std::atomic<bool> use_readers_{false};
};

class Tx : public Querier {
 public:
  Result<ExecResult> ExecArgs(std::string_view sql, const std::vector<Value>& args) override;
  Result<Rows> QueryArgs(std::string_view sql, const std::vector<Value>& args) override;
  Status EachArgs(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) override;
  Status ExecScript(std::string_view sql) override;

 private:
  friend class Db;
  explicit Tx(detail::Conn* c) : c_(c) {}
  detail::Conn* c_;
};

// The process's one handle on the database file at path, opened on first use and kept open.
// Each call checks (one stat) that the path still names the file the handle has open; a file
// replaced or removed since is opened afresh. init runs once on each newly opened handle (a
// schema's bootstrap); when it fails the handle is not kept. Several owners share one file
// (tables of their own in one database): an init given a name runs once on each handle under
// that name, also on a handle another caller opened, and its failure fails only this call.
// Handles of removed files are let go on the next open of another file. A handle someone
// closed is replaced by a new one.
Result<std::shared_ptr<Db>> OpenShared(const std::filesystem::path& path, const OpenOptions& opts,
                                       const std::function<Status(Db&)>& init = {}, std::string_view init_name = {});

// ---- The databases this process has open ----

enum class Live {
  kNo,
  kDatabase,   // a database file a handle of this process has open
  kCompanion,  // that database's -wal, -shm or -journal
};
// What path is, looked at with stat (links followed, as an open would follow them).
Live LiveFile(const std::filesystem::path& path);
// The same for a caller that has stat'ed the path already (st as its open would see the file):
// no further call unless the name is a companion's.
Live LiveFile(const std::filesystem::path& path, const struct stat& st);
// The same for the entry name of the folder dir, for walks over many files: no path is built
// unless the name is a companion's.
Live LiveEntry(std::string_view dir, std::string_view name, const struct stat& st);
inline bool IsLiveDatabase(const std::filesystem::path& path) { return LiveFile(path) != Live::kNo; }
// A first look for walks over many files, by name only: false unless some open database, or
// one of its companions, has this file name. A hard link under another name is not seen.
bool MayBeLiveDatabase(std::string_view file_name);
// What a reader answers instead of the bytes of such a file.
inline constexpr std::string_view kLiveDatabase =
    "is a database Tovrani has open: its bytes are read only through SQLite (open it in the database viewer, or "
    "download it for a consistent copy)";
// A consistent copy of the database at from, taken through SQLite's backup into a new file in
// the system's temporary folder that is removed at once: the returned descriptor, open for
// reading at the start, is all that is left of it. The copy keeps its journal in the file
// (no -wal to go with it). The caller closes the descriptor.
Result<int> CopyToScratch(const std::filesystem::path& from);

// True for SQLite's "duplicate column name" error (a widening that already happened).
bool IsDuplicateColumn(const Error& err);

}  // namespace tovrani::base::sqlite
