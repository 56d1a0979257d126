#pragma once
// The ask_user tool: a model puts up to four multiple-choice questions to the user. The
// handler reads the questions from whatever loose shape the model produced, hands them to an
// Asker (the seam through which a question reaches a human) and renders the answers, or
// tells the model how to carry on when nobody answered.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"

namespace tovrani::brelm::tools::ask {

using Json = base::json::Json;

struct Option {
  std::string Label;        // "label"
  std::string Description;  // "description", omitted when empty
  bool operator==(const Option&) const = default;
};

struct Question {
  std::string Header;           // "header"
  std::string Question;         // "question"
  std::vector<Option> Options;  // "options"
  bool MultiSelect = false;     // "multi_select", omitted when false
  bool operator==(const struct Question&) const = default;
};

struct Answer {
  std::vector<std::string> Selected;  // "selected", omitted when empty
  std::string Text;                   // "text", omitted when empty
};

class Asker {
 public:
  virtual ~Asker() = default;
  // One answer per question, by position, or an error when nobody answered.
  virtual base::Result<std::vector<Answer>> Ask(const base::Context& ctx, std::string_view session,
                                                const std::vector<Question>& questions) = 0;
};

inline constexpr std::string_view kToolName = "ask_user";
// The tool names this package handles.
const std::vector<std::string>& ToolNames();
bool Handles(std::string_view tool);

inline constexpr std::string_view kUnavailable =
    "ask_user is unavailable in this run (no interactive surface attached) — decide using your own "
    "judgement and state the assumption you made";
inline constexpr std::string_view kGuidance =
    "The user did not answer. Do not ask again. Choose the most reasonable option yourself, say which one "
    "you chose and why, and continue.";

// The questions of a call's arguments, read leniently.
base::Result<std::vector<Question>> ParseQuestions(const Json& args);

struct Handler {
  std::shared_ptr<Asker> asker;  // may be absent

  // A result map; never fails its caller.
  Json Handle(const base::Context& ctx, std::string_view tool, const Json& args) const;
};

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<Handler> kAskUser;
// The package's handler, made from the tool tier's record.
std::shared_ptr<Handler> Make(const brelm::Deps& d);

}  // namespace tovrani::brelm::tools::ask
