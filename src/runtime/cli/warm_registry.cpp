/*
 * Gathers a child's standard error line by line under a lock and marks it ended once reading
 * stops, so other threads can take its tail at once or wait a bounded time for it.
 */
#include "runtime/cli/warm_registry.hpp"

#include "base/strings.hpp"
#include "net/line_reader.hpp"
#include "runtime/cli/turn.hpp"

namespace tovrani::runtime::cli {

namespace {
constexpr std::size_t kStderrKeep = 16384;
constexpr std::size_t kStderrShow = 1500;
}  // namespace

ChildStderr::ChildStderr() { std::tie(done_, mark_) = base::WithCancel(base::Context::Background()); }

void ChildStderr::Collect(int fd) {
  net::LineReader lines(fdBody(fd), 64u << 10, 1u << 20);
  for (;;) {
    auto line = lines.Next();
    if (!line || !*line) break;
    std::lock_guard lk(mu_);
    // Lines past the limit are still read, then dropped, because a child blocks once its pipe is
    // full.
    if (text_.size() < kStderrKeep) {
      text_.append(**line);
      text_.push_back('\n');
    }
  }
  mark_();
}

std::string ChildStderr::Tail() const {
  std::lock_guard lk(mu_);
  std::string t(base::TrimSpace(text_));
  if (t.size() > kStderrShow) return "…" + t.substr(t.size() - kStderrShow);
  return t;
}

std::string ChildStderr::Settled(std::chrono::milliseconds wait) const {
  done_.WaitFor(wait);
  return Tail();
}

}  // namespace tovrani::runtime::cli
