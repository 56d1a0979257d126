#pragma once
// The framework every built-in tool shares: how a tool asks whether it may act (gates and
// their decisions), the common result shapes, and the run-time project root.
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tovrani::brelm {

using Json = base::json::Json;

// A gate's answer. A tool acts unless the decision is "approve" or one of the blocked values.
using Decision = std::string;

inline constexpr std::string_view kRun = "run";                // go ahead
inline constexpr std::string_view kApprove = "approve";        // needs approval; nobody here can ask
inline constexpr std::string_view kDeny = "deny";              // refused by the user or the sandbox mode
inline constexpr std::string_view kExpired = "expired";        // shown, but not answered in time
inline constexpr std::string_view kUnattended = "unattended";  // no surface could show it to a human

// True exactly for "deny", "expired" and "unattended".
bool Blocked(std::string_view d);
// The text a refused tool puts under "error", addressed to the model.
std::string RefusalReason(std::string_view d);

// Gates may be shared by many concurrent tool calls and may block for a long time.
class Gate {
 public:
  virtual ~Gate() = default;
  // label: the action in words; session may be empty; an empty mode means the gate's own default.
  virtual Decision Check(std::string_view label, std::string_view session, std::string_view mode) const = 0;
};

// A gate that can show the tool name and the call's arguments on an approval card.
class DetailedGate : public Gate {
 public:
  virtual Decision CheckRequest(std::string_view label, std::string_view tool, std::string_view session,
                                std::string_view mode, const Json& args) const = 0;
};

struct AllowAll final : Gate {
  Decision Check(std::string_view, std::string_view, std::string_view) const override { return Decision(kRun); }
};
struct BubbleAll final : Gate {
  Decision Check(std::string_view, std::string_view, std::string_view) const override { return Decision(kApprove); }
};
struct DenyAll final : Gate {
  Decision Check(std::string_view, std::string_view, std::string_view) const override { return Decision(kDeny); }
};

// Asks the gate: CheckRequest on a detailed gate, else Check. A null gate behaves as BubbleAll.
Decision CheckTool(const Gate* gate, std::string_view label, std::string_view tool, std::string_view session,
                   const Json& args, std::string_view mode);

// {"error": message}: how every built-in tool reports a failure.
Json Err(std::string_view message);
// The approval-needed result: ok, needs_approval, risk, tool_label, command, mode, error.
Json ApprovalBubble(std::string_view label, std::string_view risk, std::string_view mode);
// The common core of a refusal: {"ok": false, "error": RefusalReason(d), "approval": d}.
// Tools add their own identification keys ("tool_label", "command").
Json Refusal(std::string_view d);

// The reserved arguments the supervisor adds to every call: the mode for this call (the
// configured mode when "approval_mode" is not a non-empty string) and the session.
std::string CallMode(const Json& args, std::string_view configured);
std::string CallSession(const Json& args);

// A short plain reason when a tool's result text shows a blocked approval, else "".
std::string BlockedReason(std::string_view result_text);

// The run-time project root: read by many tool calls, moved rarely by the engine.
// Lives inside a tool handler and is never copied.
class RootRef {
 public:
  RootRef() = default;
  RootRef(const RootRef&) = delete;
  RootRef& operator=(const RootRef&) = delete;

  // The stored directory once set, else fallback unchanged.
  std::string Resolve(std::string_view fallback) const;
  // Stores dir; an empty path is ignored.
  void Set(std::string_view dir);

 private:
  mutable std::shared_mutex mu_;
  std::string dir_;
  bool set_ = false;
};

// Whether path lies inside root: both made absolute and cleaned, symbolic links resolved;
// for a path that does not exist yet its nearest existing parent is resolved and the rest
// appended, so a new file under a link that points out of root counts as outside.
bool Within(std::string_view root, std::string_view path);

// The path made absolute against the current directory, cleaned, and its symbolic links
// resolved up to its nearest existing parent, with the part that does not exist yet
// appended; nullopt when it cannot be made absolute. A link loop leaves the rest unresolved.
std::optional<std::string> ResolvePath(std::string_view path);

}  // namespace tovrani::brelm
