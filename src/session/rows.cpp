// A session's rows as shared read-only runs.
#include <algorithm>
#include <iterator>

#include "session/session.hpp"

namespace tovrani::session {

namespace {

// A cut run keeps up to this many unused rows before it is copied down: below it the copy
// would cost more than the memory it gives back.
constexpr std::size_t kSlackRows = 64;

std::size_t TextBytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0; }

std::size_t RunBytes(const std::vector<Message>& rows) {
  std::size_t n = rows.capacity() * sizeof(Message);
  for (const auto& m : rows) {
    n += TextBytes(m.ID) + TextBytes(m.SessionID) + TextBytes(m.Role) + TextBytes(m.Content) + TextBytes(m.Thinking) +
         TextBytes(m.Model) + TextBytes(m.Provider) + TextBytes(m.Harness) + TextBytes(m.NativeSessionID) +
         TextBytes(m.RunID);
  }
  return n;
}

}  // namespace

void Rows::Iterator::locate() {
  const auto& ends = rows_->ends_;
  if (i_ >= rows_->size()) {
    lo_ = hi_ = rows_->size();
    at_ = nullptr;
    return;
  }
  const auto run = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), i_) - ends.begin());
  lo_ = run == 0 ? 0 : ends[run - 1];
  hi_ = ends[run];
  const Run& r = rows_->runs_[run];
  at_ = r.rows->data() + r.first + (i_ - lo_);
}

void Rows::DropBefore(int64_t from) {
  auto first = std::lower_bound(begin(), end(), from, [](const Message& m, int64_t s) { return m.Seq < s; });
  const auto n = static_cast<std::size_t>(first - begin());
  if (n == 0) return;
  // Whole runs before the cut go; the run it falls in starts later.
  std::size_t whole = 0;
  while (whole < runs_.size() && ends_[whole] <= n) ++whole;
  const std::size_t before = whole == 0 ? 0 : ends_[whole - 1];
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(whole));
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(whole));
  for (auto& e : ends_) e -= n;
  if (runs_.empty()) return;
  Run& head = runs_.front();
  head.first += n - before;
  // Copied down once the unused head outgrows the rows still in use, so every row is copied a
  // bounded number of times however the start moves, and the run holds at most twice its rows.
  const std::size_t used = head.last - head.first;
  if (head.first > kSlackRows && head.first > used) {
    auto rows = std::make_shared<std::vector<Message>>(head.rows->begin() + static_cast<std::ptrdiff_t>(head.first),
                                                       head.rows->begin() + static_cast<std::ptrdiff_t>(head.last));
    head.bytes = RunBytes(*rows);
    head.rows = std::move(rows);
    head.first = 0;
    head.last = used;
  }
}

void Rows::Append(std::vector<Message> rows) {
  if (rows.empty()) return;
  // Runs at the end no more than twice as long as the new rows are joined with them, so each
  // run is more than twice the next and a list of n rows holds about log2(n) runs.
  while (!runs_.empty() && runs_.back().last - runs_.back().first <= 2 * rows.size()) {
    const Run& r = runs_.back();
    std::vector<Message> joined;
    joined.reserve(r.last - r.first + rows.size());
    joined.insert(joined.end(), r.rows->begin() + static_cast<std::ptrdiff_t>(r.first),
                  r.rows->begin() + static_cast<std::ptrdiff_t>(r.last));
    joined.insert(joined.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    rows = std::move(joined);
    runs_.pop_back();
    ends_.pop_back();
  }
  const std::size_t n = rows.size();
  const std::size_t bytes = RunBytes(rows);
  runs_.push_back(Run{std::make_shared<const std::vector<Message>>(std::move(rows)), 0, n, bytes});
  ends_.push_back(size() + n);
}

std::size_t Rows::HeapBytes() const {
  std::size_t n = runs_.capacity() * sizeof(Run) + ends_.capacity() * sizeof(std::size_t);
  for (const auto& r : runs_) n += r.bytes;
  return n;
}

}  // namespace tovrani::session
