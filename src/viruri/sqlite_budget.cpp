// What SQLite may hold for one viewer call. A typed query can make SQLite build any number of
// large values inside one row (500 columns of a megabyte each, or printf with a huge width),
// and SQLite checks neither a time limit nor anything else between the columns of a row; only
// its allocator sees every byte. So SQLite's allocator is wrapped once, before its first use,
// and the allocations of a thread running a viewer call count against that call's budget.
#include "viruri/sqlite_budget.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <string_view>

namespace tovrani::viruri::detail {

namespace {

sqlite3_mem_methods g_sqlite{};  // SQLite's own allocator, which the wrapper calls
thread_local SqliteBudget* t_budget = nullptr;

void* BudgetMalloc(int n) {
  SqliteBudget* b = t_budget;
  if (b && !b->Admit(static_cast<std::size_t>(n))) return nullptr;
  void* p = g_sqlite.xMalloc(n);
  if (b && p) b->Took(static_cast<std::size_t>(g_sqlite.xSize(p)));
  return p;
}

void BudgetFree(void* p) {
  if (SqliteBudget* b = t_budget; b && p) b->Gave(static_cast<std::size_t>(g_sqlite.xSize(p)));
  g_sqlite.xFree(p);
}

void* BudgetRealloc(void* p, int n) {
  SqliteBudget* b = t_budget;
  if (!b || !p) return g_sqlite.xRealloc(p, n);
  const auto old = static_cast<std::size_t>(g_sqlite.xSize(p));
  if (static_cast<std::size_t>(n) > old && !b->Admit(static_cast<std::size_t>(n) - old)) return nullptr;
  void* q = g_sqlite.xRealloc(p, n);
  if (q) {
    b->Gave(old);
    b->Took(static_cast<std::size_t>(g_sqlite.xSize(q)));
  }
  return q;
}

// SQLite takes another allocator only before its first use: this runs while the program's
// static data is set up, before main and so before any database is opened.
bool WrapSqliteAllocator() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqlite) != SQLITE_OK || !g_sqlite.xMalloc) return false;
  sqlite3_mem_methods m = g_sqlite;
  m.xMalloc = BudgetMalloc;
  m.xFree = BudgetFree;
  m.xRealloc = BudgetRealloc;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &m) == SQLITE_OK;
}

const bool g_wrapped = WrapSqliteAllocator();

int64_t Ticks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

SqliteBudget::SqliteBudget(std::size_t bytes) : limit_(bytes), outer_(t_budget) { t_budget = this; }

SqliteBudget::~SqliteBudget() { t_budget = outer_; }

bool SqliteBudget::Enforced() { return g_wrapped; }

void SqliteBudget::Arm(std::chrono::steady_clock::time_point until) { deadline_.store(Ticks(until)); }

void SqliteBudget::Disarm() { deadline_.store(0); }

bool SqliteBudget::Expired() const {
  const int64_t d = deadline_.load();
  return d != 0 && Ticks(std::chrono::steady_clock::now()) >= d;
}

bool SqliteBudget::Admit(std::size_t n) {
  if (Expired()) {
    over_time_ = true;
    return false;
  }
  if (n > limit_ || used_ > limit_ - n) {
    over_bytes_ = true;
    return false;
  }
  return true;
}

void SqliteBudget::Took(std::size_t n) {
  used_ += n;
  if (used_ > peak_) peak_ = used_;
}

// Memory SQLite had before the budget began may be given back under it: nothing below zero.
void SqliteBudget::Gave(std::size_t n) { used_ = n < used_ ? used_ - n : 0; }

namespace {

// Whether no width or precision of a printf format asks for more than limit bytes. SQLite's
// printf spends time in proportion to them (a precision of %c is a loop), also when its result
// is refused, and nothing can interrupt it there. A precision that only cuts a text short
// (%s, %z, %q, %Q, %w) asks for nothing.
bool SizesWithin(std::string_view f, sqlite3_value** args, int nargs, int64_t limit) {
  int next = 0;
  auto take = [&]() -> int64_t { return next < nargs ? sqlite3_value_int64(args[next++]) : 0; };
  auto number = [&](std::size_t& i) {
    int64_t n = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) n = std::min<int64_t>(n * 10 + (f[i] - '0'), limit + 1);
    return n;
  };
  auto over = [&](int64_t n) { return n > limit || n < -limit; };
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    ++i;
    while (i < f.size() && std::string_view("-+ #!0,").find(f[i]) != std::string_view::npos) ++i;
    int64_t width = 0, precision = 0;
    if (i < f.size() && f[i] == '*') {
      width = take();
      ++i;
    } else {
      width = number(i);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        precision = take();
        ++i;
      } else {
        precision = number(i);
      }
    }
    while (i < f.size() && f[i] == 'l') ++i;
    if (i >= f.size()) break;
    const char conv = f[i];
    if (over(width)) return false;
    if (precision > limit && std::string_view("szqQw").find(conv) == std::string_view::npos) return false;
    if (conv != '%' && conv != 'n') take();
  }
  return true;
}

// printf and format of a viewer connection. SQLite's own answers null, not an error, when its
// result would pass the length limit; here SQLite's own runs on a private in-memory connection
// with the same limit, and a null from a format that is not null is the error it should be.
// A width or precision past the budget is refused before SQLite's printf sees it.
class Printf {
 public:
  Printf(int max_length, int64_t budget) : max_length_(max_length), budget_(budget) {}
  ~Printf() {
    for (auto& [argc, s] : stmts_) sqlite3_finalize(s);
    if (side_) sqlite3_close(side_);
  }
  Printf(const Printf&) = delete;
  Printf& operator=(const Printf&) = delete;

  static void Call(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    static_cast<Printf*>(sqlite3_user_data(ctx))->Run(ctx, argc, argv);
  }
  static void Destroy(void* p) { delete static_cast<Printf*>(p); }

 private:
  sqlite3_stmt* StatementFor(int argc) {
    if (auto it = stmts_.find(argc); it != stmts_.end()) return it->second;
    if (!side_) {
      if (sqlite3_open_v2(":memory:", &side_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        return nullptr;
      }
      sqlite3_limit(side_, SQLITE_LIMIT_LENGTH, max_length_);
    }
    std::string sql = "SELECT printf(";
    for (int i = 1; i <= argc; ++i) sql += (i > 1 ? ",?" : "?") + std::to_string(i);
    sql += ")";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(side_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return nullptr;
    stmts_[argc] = s;
    return s;
  }

  void Run(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc == 0 || sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const auto* format = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!format) return sqlite3_result_error_nomem(ctx);
    if (!SizesWithin(format, argv + 1, argc - 1, budget_)) return sqlite3_result_error_toobig(ctx);
    sqlite3_stmt* s = StatementFor(argc);
    if (!s) return sqlite3_result_error_nomem(ctx);
    for (int i = 0; i < argc; ++i) sqlite3_bind_value(s, i + 1, argv[i]);
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) {
      sqlite3_result_error(ctx, sqlite3_errmsg(side_), -1);
      sqlite3_result_error_code(ctx, rc);
    } else if (sqlite3_column_type(s, 0) == SQLITE_NULL) {
      sqlite3_result_error_toobig(ctx);
    } else {
      sqlite3_result_value(ctx, sqlite3_column_value(s, 0));
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }

  const int max_length_;
  const int64_t budget_;
  sqlite3* side_ = nullptr;
  std::map<int, sqlite3_stmt*> stmts_;
};

}  // namespace

base::Status ConfigureViewerConnection(sqlite3* db, std::size_t budget_bytes) {
  // SQLite's own length limit stays out of the way while the budget holds every value (it
  // comes first, so a value past it is an error rather than printf's null); without the
  // budget, it is the budget.
  const int max_length =
      SqliteBudget::Enforced() ? INT_MAX : static_cast<int>(std::min<std::size_t>(budget_bytes, INT_MAX));
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, max_length);
  const int max = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
  // Widths past INT_MAX mean nothing to printf, whose widths are ints.
  auto* p = new Printf(max, static_cast<int64_t>(std::min<std::size_t>(budget_bytes, INT_MAX)));
  // On failure SQLite has already called Destroy.
  if (sqlite3_create_function_v2(db, "printf", -1, SQLITE_UTF8, p, Printf::Call, nullptr, nullptr, Printf::Destroy) !=
          SQLITE_OK ||
      sqlite3_create_function_v2(db, "format", -1, SQLITE_UTF8, p, Printf::Call, nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    return base::Fail(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
  return base::Ok();
}

}  // namespace tovrani::viruri::detail
