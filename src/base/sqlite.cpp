#include "base/sqlite.hpp"

#include <sqlite3.h>

#include <charconv>

namespace tovrani::base::sqlite {

namespace {

Error DbError(sqlite3* db, std::string_view what) {
  return Error(fmt::format("sqlite: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Result<Stmt> Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    return std::unexpected(DbError(db, "prepare"));
  }
  return Stmt(s);
}

Status Bind(sqlite3* db, sqlite3_stmt* s, const std::vector<Value>& args) {
  int expected = sqlite3_bind_parameter_count(s);
  if (static_cast<std::size_t>(expected) != args.size()) {
    return Fail(fmt::format("sqlite: expected {} arguments, got {}", expected, args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i + 1), rc = SQLITE_OK;
    const Value& v = args[i];
    if (std::holds_alternative<std::nullptr_t>(v)) rc = sqlite3_bind_null(s, idx);
    else if (auto* x = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(s, idx, *x);
    else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(s, idx, *d);
    else if (auto* t = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text64(s, idx, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (auto* b = std::get_if<Blob>(&v))
      rc = sqlite3_bind_blob64(s, idx, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return std::unexpected(DbError(db, "bind"));
  }
  return Ok();
}

Result<ExecResult> DoExec(sqlite3* db, std::string_view sql, const std::vector<Value>& args) {
  auto st = Prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = Bind(db, st->get(), args); !b) return std::unexpected(b.error());
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(DbError(db, "exec"));
  return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

Result<Rows> DoQuery(sqlite3* db, std::string_view sql, const std::vector<Value>& args) {
  auto st = Prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  sqlite3_stmt* s = st->get();
  if (auto b = Bind(db, s, args); !b) return std::unexpected(b.error());
  int ncol = sqlite3_column_count(s);
  auto cols = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < ncol; ++i) cols->emplace_back(sqlite3_column_name(s, i));
  Rows rows;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::vector<Value> vals;
    vals.reserve(ncol);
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

}  // namespace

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

Result<std::shared_ptr<Db>> Db::Open(const std::filesystem::path& path, OpenOptions opts) {
  std::shared_ptr<Db> db(new Db());
  db->path_ = path;
  int flags = SQLITE_OPEN_FULLMUTEX | (opts.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  if (sqlite3_open_v2(path.c_str(), &db->db_, flags, nullptr) != SQLITE_OK) {
    Error e = DbError(db->db_, "open " + path.string());
    sqlite3_close(db->db_);
    db->db_ = nullptr;
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db->db_, 1);
  sqlite3_busy_timeout(db->db_, opts.busy_timeout_ms);
  std::string pragmas = fmt::format("PRAGMA busy_timeout={};", opts.busy_timeout_ms);
  if (opts.wal && !opts.read_only) pragmas += "PRAGMA journal_mode=WAL;";
  if (opts.synchronous_normal) pragmas += "PRAGMA synchronous=NORMAL;";
  if (opts.foreign_keys) pragmas += "PRAGMA foreign_keys=ON;";
  if (auto st = DoScript(db->db_, pragmas); !st) return std::unexpected(Wrap("open " + path.string(), st.error()));
  return db;
}

Db::~Db() { Close(); }

void Db::Close() {
  std::lock_guard lk(mu_);
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<ExecResult> Db::ExecArgs(std::string_view sql, const std::vector<Value>& args) {
  std::lock_guard lk(mu_);
  if (!db_) return Fail("sqlite: database is closed");
  return DoExec(db_, sql, args);
}

Result<Rows> Db::QueryArgs(std::string_view sql, const std::vector<Value>& args) {
  std::lock_guard lk(mu_);
  if (!db_) return Fail("sqlite: database is closed");
  return DoQuery(db_, sql, args);
}

Status Db::ExecScript(std::string_view sql) {
  std::lock_guard lk(mu_);
  if (!db_) return Fail("sqlite: database is closed");
  return DoScript(db_, sql);
}

Status Db::TxImpl(const char* begin, const std::function<Status(Tx&)>& fn) {
  std::lock_guard lk(mu_);
  if (!db_) return Fail("sqlite: database is closed");
  if (auto st = DoScript(db_, begin); !st) return st;
  Tx tx(this);
  Status st = fn(tx);
  if (st) {
    if (auto c = DoScript(db_, "COMMIT"); !c) {
      DoScript(db_, "ROLLBACK");
      return c;
    }
    return st;
  }
  DoScript(db_, "ROLLBACK");
  return st;
}

Status Db::WithTx(const std::function<Status(Tx&)>& fn) { return TxImpl("BEGIN IMMEDIATE", fn); }
Status Db::WithReadTx(const std::function<Status(Tx&)>& fn) { return TxImpl("BEGIN", fn); }

Result<std::vector<std::string>> Db::Columns(std::string_view table) {
  // Table names cannot be bound; the pragma function form takes it as a parameter.
  auto rows = Query("SELECT name FROM pragma_table_info(?)", table);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r.Text(std::size_t{0}));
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

Result<ExecResult> Tx::ExecArgs(std::string_view sql, const std::vector<Value>& args) {
  return DoExec(db_->db_, sql, args);
}
Result<Rows> Tx::QueryArgs(std::string_view sql, const std::vector<Value>& args) {
  return DoQuery(db_->db_, sql, args);
}
Status Tx::ExecScript(std::string_view sql) { return DoScript(db_->db_, sql); }

bool IsDuplicateColumn(const Error& err) {
  return err.Message().find("duplicate column name") != std::string::npos;
}

}  // namespace tovrani::base::sqlite
