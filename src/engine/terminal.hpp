#pragma once
// The terminal chat: a small private engine (an event bus without an event log, an empty tool
// registry, a supervisor, a model resolver, the built-in tools on the project folder and a chat
// engine, no stores) that runs one turn per line read from standard input and renders the
// turn's events on standard output.
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "brelm/brelm.hpp"
#include "brelm/tools/ask/ask.hpp"
#include "bus/bus.hpp"
#include "engine/host.hpp"

namespace tovrani::engine {

inline constexpr std::string_view kNoModel = "no model — pass one, e.g. `tovrani chat qwen3.5:9b --tools`";

// Lines of a file descriptor split at line feeds (a carriage return before one is dropped), up
// to 1 MiB each. Shared by the prompt loop, the question asker and the tool gate; one reader at
// a time.
class LineScanner {
 public:
  explicit LineScanner(int fd, std::size_t max_line = 1 << 20) : fd_(fd), max_(max_line) {}
  // The next line; nullopt once the input has ended, failed or sent a line that is too long
  // (the end is sticky).
  std::optional<std::string> Next();
  std::mutex& Mutex() { return use_mu_; }

 private:
  int fd_;
  std::size_t max_;
  std::string buf_;
  bool ended_ = false;
  std::mutex use_mu_;  // held across a prompt and its answer
};

// The ask tool's questions, put on the terminal and answered from the same input.
class ttyAsker : public brelm::tools::ask::Asker {
 public:
  ttyAsker(std::shared_ptr<LineScanner> sc, std::FILE* out = stdout) : sc(std::move(sc)), out_(out) {}
  base::Result<std::vector<brelm::tools::ask::Answer>> Ask(
      const base::Context& ctx, std::string_view session,
      const std::vector<brelm::tools::ask::Question>& questions) override;

  std::shared_ptr<LineScanner> sc;

 private:
  std::FILE* out_;
};

// The gate of the terminal's tools: an action that changes something is asked about on the
// terminal ("Allow <label>? [y/N] "); "y" or "yes" runs it, anything else denies it, and ended
// input leaves it unattended. Read-only tools never reach a gate.
class ttyGate : public brelm::Gate {
 public:
  ttyGate(std::shared_ptr<LineScanner> sc, std::FILE* out = stdout) : sc_(std::move(sc)), out_(out) {}
  brelm::Decision Check(std::string_view label, std::string_view session, std::string_view mode) const override;

 private:
  std::shared_ptr<LineScanner> sc_;
  std::FILE* out_;
};

// One reply line read against a question.
brelm::tools::ask::Answer parseTTYReply(std::string_view reply, const brelm::tools::ask::Question& q);

// What one bus event shows on the terminal ("" for topics that show nothing).
std::string FormatTTY(const bus::Event& e);
// Writes FormatTTY of the event on out and flushes it.
void printTTY(const bus::Event& e, std::FILE* out = stdout);
// A value in its plain form: numbers in decimal, texts as they are, maps as "map[k:v …]" with
// sorted keys, lists as "[a b]".
std::string PlainValue(const base::json::Json& v);

// Runs the terminal chat until standard input ends. Fails only when no model is given.
base::Status Terminal(Options opts, const Deps& deps, bool tools);

}  // namespace tovrani::engine
