#pragma once
// The question broker: normalises a model's questions, publishes them, blocks the asking
// task until an answer, a stop, a time-out or the absence of anyone to ask, and publishes
// how it ended. Unlike approvals there is no delivery phase.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "brelm/tools/ask/ask.hpp"

namespace tovrani::questions {

using Json = base::json::Json;
using Duration = std::chrono::steady_clock::duration;

struct Option {
  std::string Label;        // "label"
  std::string Description;  // "description", omitted when empty
  Json ToJson() const;
};

struct Question {
  std::string Header;           // "header"
  std::string Question;         // "question"
  std::vector<Option> Options;  // "options", null when there are none
  bool MultiSelect = false;     // "multi_select", omitted when false
  Json ToJson() const;
};

struct Answer {
  std::vector<std::string> Selected;  // "selected", omitted when empty
  std::string Text;                   // "text", omitted when empty
  Json ToJson() const;
};

struct Request {
  std::string ID;                          // "id": "ask-" + 16 hex digits unless the caller gave one
  std::vector<struct Question> Questions;  // "questions", normalised
  std::string Origin;                      // "origin"
  std::string Session;                     // "session"
  base::SysTime Created{};                 // "created", RFC 3339
  Json ToJson() const;
};

inline constexpr std::string_view kNoAnswer = "no answer from user";
inline constexpr std::string_view kAnswered = "answered";
inline constexpr std::string_view kTurnCancelled = "turn cancelled";
inline constexpr std::string_view kTurnStopped = "turn stopped";
inline constexpr std::string_view kTimedOut = "timed out waiting for an answer";
inline constexpr std::string_view kUnattended =
    "unattended: no surface is connected that could show this question to a human";

inline constexpr size_t kMaxQuestions = 4;
inline constexpr size_t kMaxOptions = 8;
inline constexpr size_t kMaxHeaderBytes = 24;
inline constexpr size_t kMaxLabelBytes = 200;
inline constexpr size_t kMaxDescriptionBytes = 800;

// Trims, defaults and bounds the questions; an error when none is answerable.
base::Result<std::vector<Question>> Normalize(std::vector<Question> questions);

class Broker {
 public:
  using PublishFunc = std::function<void(const std::string& topic, const Json& data)>;

  // Filled by the engine host before the first question. Zero or less means the default:
  // Timeout 600 s, UnattendedGrace 10 s.
  PublishFunc Publish;  // does nothing when empty
  Duration Timeout{};
  Duration UnattendedGrace{};
  std::function<bool()> CanReach;  // is any surface connected that could show a question?

  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The answers, or kNoAnswer for every unanswered outcome (the reason goes to the event).
  base::Result<std::vector<questions::Answer>> Ask(const base::Context& ctx, Request req);
  // True when the request was still pending. Answers are not checked against the options.
  bool Answer(std::string_view id, std::vector<questions::Answer> answers);
  // Stops every pending request of the session; returns how many.
  int CancelSession(std::string_view session);
  // Copies of the pending requests, oldest first.
  std::vector<Request> Pending() const;

 private:
  struct Waiter;
  bool Take(const std::string& id);
  void Emit(const std::string& topic, const Json& data) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> pending_;
  uint64_t seq_ = 0;
};

// The broker as the ask_user tool's Asker.
class Adapter final : public brelm::tools::ask::Asker {
 public:
  Adapter() = default;
  Adapter(std::shared_ptr<Broker> b, std::string origin) : B(std::move(b)), Origin(std::move(origin)) {}

  std::shared_ptr<Broker> B;
  std::string Origin;  // "native" when empty

  base::Result<std::vector<brelm::tools::ask::Answer>> Ask(
      const base::Context& ctx, std::string_view session,
      const std::vector<brelm::tools::ask::Question>& questions) override;
};

}  // namespace tovrani::questions
