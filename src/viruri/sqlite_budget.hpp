#pragma once
// What SQLite may hold for one call of the database viewer (bytes and time).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/error.hpp"

struct sqlite3;

namespace tovrani::viruri::detail {

// What SQLite may allocate on this thread for one viewer call, and until when. While a budget
// lives, an allocation of SQLite's past its bytes or its deadline fails as SQLite's own
// out-of-memory does, and the budget keeps which limit it was. The budget of one thread is
// the innermost one alive; a budget is made and ends on the same thread.
class SqliteBudget {
 public:
  explicit SqliteBudget(std::size_t bytes);
  ~SqliteBudget();
  SqliteBudget(const SqliteBudget&) = delete;
  SqliteBudget& operator=(const SqliteBudget&) = delete;

  // Whether SQLite's allocations pass through the budgets: they do unless SQLite was in use
  // before this program started its main.
  static bool Enforced();

  void Arm(std::chrono::steady_clock::time_point until);
  void Disarm();
  bool Expired() const;
  bool OverBytes() const { return over_bytes_; }
  bool OverTime() const { return over_time_; }
  std::size_t Peak() const { return peak_; }

  // The allocator's side.
  bool Admit(std::size_t n);
  void Took(std::size_t n);
  void Gave(std::size_t n);

 private:
  const std::size_t limit_;
  SqliteBudget* const outer_;
  std::atomic<int64_t> deadline_{0};  // steady clock ticks; 0 while unarmed
  std::size_t used_ = 0, peak_ = 0;
  bool over_bytes_ = false, over_time_ = false;
};

// A viewer connection's own settings: SQLite's length limit left to the budget, and printf and
// format failing, rather than answering null, when their result would pass it.
base::Status ConfigureViewerConnection(sqlite3* db, std::size_t budget_bytes);

}  // namespace tovrani::viruri::detail
