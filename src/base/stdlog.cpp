/*
 * Serialises text lines onto one stream, with standard error as the shared process-wide instance
 * that StdLog stamps and writes to. While a status is open, Line stores finished lines and Close
 * sends them after the tail, all under one mutex.
 */
#include "base/stdlog.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace tovrani::base {

void LineWriter::Line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  std::lock_guard lk(mu_);
  if (open_) {
    if (held_.size() < kMaxHeld) held_.push_back(std::move(whole));
    return;
  }
  // The sink runs with mu_ held, so it must not call this writer again.
  write_(whole);
}

void LineWriter::Open(std::string_view head) {
  std::lock_guard lk(mu_);
  write_(head);
  open_ = true;
}

void LineWriter::Close(std::string_view tail) {
  std::string out(tail);
  out.push_back('\n');
  std::lock_guard lk(mu_);
  for (const auto& l : held_) out += l;
  held_.clear();
  open_ = false;
  write_(out);
}

LineWriter& Stderr() {
  static LineWriter w([](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  });
  return w;
}

void StdLog(std::string_view line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  Stderr().Line(fmt::format("{} {}", stamp, line));
}

}  // namespace tovrani::base
