#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovrani::base {

// Lines on one stream shared by many writers. Each line goes out whole in one write; while a
// status line is open (its head written, its end still to come, as "loading model… " and later
// "ready"), lines from other writers wait and follow it, so no line is ever cut in two.
class LineWriter {
 public:
  explicit LineWriter(std::function<void(std::string_view)> write) : write_(std::move(write)) {}

  // line and a line feed.
  void Line(std::string_view line);
  // head without a line feed; Close ends it.
  void Open(std::string_view head);
  // tail and a line feed, then the lines that waited.
  void Close(std::string_view tail);

 private:
  static constexpr std::size_t kMaxHeld = 256;  // lines past this while a status is open are dropped
  std::mutex mu_;
  bool open_ = false;
  std::vector<std::string> held_;
  std::function<void(std::string_view)> write_;
};

// Standard error as one LineWriter for the whole process.
LineWriter& Stderr();

// The standard log: one line on standard error with the local date and time in front.
void StdLog(std::string_view line);

}  // namespace tovrani::base
