#pragma once
// SQLite behind a small wrapper: one connection guarded by a mutex, pragmas set at open
// (WAL, busy timeout 5000 ms), prepared statements with bound parameters only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

struct sqlite3;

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
Value Arg(const std::optional<T>& v) { return v ? Arg(*v) : Value(nullptr); }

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

class Conn;  // the connection as seen inside a transaction

// Statements run through one of these: the Db itself (each call locks) or a Tx.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<ExecResult> ExecArgs(std::string_view sql, const std::vector<Value>& args) = 0;
  virtual Result<Rows> QueryArgs(std::string_view sql, const std::vector<Value>& args) = 0;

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
};

class Db : public Querier {
 public:
  static Result<std::shared_ptr<Db>> Open(const std::filesystem::path& path, OpenOptions opts = {});
  ~Db() override;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Result<ExecResult> ExecArgs(std::string_view sql, const std::vector<Value>& args) override;
  Result<Rows> QueryArgs(std::string_view sql, const std::vector<Value>& args) override;
  Status ExecScript(std::string_view sql) override;

  // Runs fn inside BEGIN IMMEDIATE … COMMIT; rolls back when fn fails. The connection is
  // held for the whole transaction, so other threads wait.
  Status WithTx(const std::function<Status(Tx&)>& fn);
  // A deferred transaction for read-only snapshots.
  Status WithReadTx(const std::function<Status(Tx&)>& fn);

  // Columns of a table from PRAGMA table_info (empty when the table is absent).
  Result<std::vector<std::string>> Columns(std::string_view table);
  // ALTER TABLE ADD COLUMN unless the column exists.
  Status AddColumnIfMissing(std::string_view table, std::string_view column, std::string_view decl);

  const std::filesystem::path& Path() const { return path_; }
  void Close();

 private:
  Db() = default;
  Status TxImpl(const char* begin, const std::function<Status(Tx&)>& fn);
  friend class Tx;
  std::recursive_mutex mu_;
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
};

class Tx : public Querier {
 public:
  Result<ExecResult> ExecArgs(std::string_view sql, const std::vector<Value>& args) override;
  Result<Rows> QueryArgs(std::string_view sql, const std::vector<Value>& args) override;
  Status ExecScript(std::string_view sql) override;

 private:
  friend class Db;
  explicit Tx(Db* db) : db_(db) {}
  Db* db_;
};

// True for SQLite's "duplicate column name" error (a widening that already happened).
bool IsDuplicateColumn(const Error& err);

}  // namespace tovrani::base::sqlite
