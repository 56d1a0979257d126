#pragma once
// Which tools a chat session may see, and whether it may call one now. The policy reads the
// service registry and judges a Subject against the tool list, the user's switches and each
// service's status; every refusal carries a reason code and a message for the model and the
// user. The session table maps session ids to their subjects for callers that only know an id.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "registry/registry.hpp"

namespace tovrani::authz {

// What the policy reads of the registry.
class State {
 public:
  virtual ~State() = default;
  virtual std::string FindTool(std::string_view name) const = 0;
  virtual std::optional<registry::ServiceState> Get(std::string_view id) const = 0;
  virtual std::vector<registry::ServiceState> List() const = 0;
  virtual bool ToolEnabled(std::string_view name) const = 0;
};

// The registry seen as the policy's State.
class RegistryState final : public State {
 public:
  explicit RegistryState(const registry::Registry* reg) : reg_(reg) {}
  std::string FindTool(std::string_view name) const override { return reg_->FindTool(name); }
  std::optional<registry::ServiceState> Get(std::string_view id) const override { return reg_->Get(id); }
  std::vector<registry::ServiceState> List() const override { return reg_->List(); }
  bool ToolEnabled(std::string_view name) const override { return reg_->ToolEnabled(name); }

 private:
  const registry::Registry* reg_;
};

// Who is calling.
struct Subject {
  std::string Session;
  std::string Origin;
  // Absent: no allowlist. Present (even empty): exactly the names mapped to true.
  std::optional<std::map<std::string, bool>> Allow;
  std::string ApprovalMode;
  // The message being answered, handed to in-process tools as "current_message_id". It travels
  // here rather than in the arguments, which are the model's and never carry reserved names.
  std::string CurrentMessageID;
  bool HideAgentTools = false;
  bool HideDelegateTools = false;
  // The chat turn offered no tools: Allow is present and empty, and a refusal says tools are off
  // for the chat rather than naming an allowlist.
  bool ToolsOff = false;

  bool Granted(std::string_view tool) const;
};

// The subject of a turn that may run no tool at all.
Subject ToolsOffSubject(Subject s);

// Reason codes.
using Reason = std::string;
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kUnknownTool = "unknown_tool";
inline constexpr std::string_view kNotGranted = "not_granted";
inline constexpr std::string_view kToolOff = "tool_off";
inline constexpr std::string_view kAgentToolsHidden = "agent_tools_hidden";
inline constexpr std::string_view kDelegateToolsHidden = "delegate_tools_hidden";
inline constexpr std::string_view kServiceNeedsAuth = "service_needs_auth";
inline constexpr std::string_view kServiceDown = "service_down";
inline constexpr std::string_view kNoSubject = "no_subject";

struct Decision {
  bool OK = false;
  std::string Reason;
  std::string Tool;
  std::string Service;
  std::string Message;

  // Nothing when OK, else a DeniedError carrying a copy of the decision.
  std::optional<base::Error> Err() const;
};

// The error of a refused call; its text is the decision's message. Recover it from any
// wrapping with AsDenied (or base::As<DeniedError>).
struct DeniedError {
  authz::Decision Decision;
};
base::Error MakeDenied(const Decision& d);
const DeniedError* AsDenied(const base::Error& err);

// A tool as offered to a session.
struct Offered {
  std::string Name;
  std::string Service;
  std::string Description;
  std::string InputSchema;  // raw JSON
  bool ReadOnly = false;
  bool Destructive = true;
};

class Policy {
 public:
  explicit Policy(std::shared_ptr<const authz::State> state) : State(std::move(state)) {}

  Decision Decide(std::string_view tool, const Subject& subject) const;
  // Sorted by name.
  std::vector<Offered> Offer(const Subject& subject) const;
  // Names from Offer that are read-only or not destructive.
  std::vector<std::string> PreAllow(const Subject& subject) const;
  // Tool name to the decision refusing it, the server's own tools included.
  std::map<std::string, Decision> Explain(const Subject& subject) const;

  std::shared_ptr<const authz::State> State;
};

Decision NoSubject(std::string_view tool);

// The MCP server's own tools (its model list and one-shot chat, and the agent tools), which no
// registry service serves. The subject alone judges them: a turn with tools off, or an allowlist
// that leaves one out, gets none of them, and a run without agents no invoke_agent.
inline constexpr std::array<std::string_view, 4> kServerTools = {"tovrani_models", "tovrani_chat", "agent_list",
                                                                 "invoke_agent"};
bool IsServerTool(std::string_view name);
// The subject's decision on one of the server's own tools (OK for any other name).
Decision JudgeServerTool(std::string_view tool, const Subject& subject);

// Session id to subject, with a time-to-live.
class SessionTable {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  explicit SessionTable(std::chrono::nanoseconds ttl = std::chrono::hours(24),
                        std::function<TimePoint()> clock = nullptr)
      : ttl_(ttl), clock_(std::move(clock)) {}

  void Set(std::string_view session, Subject subject);
  std::optional<Subject> Get(std::string_view session) const;
  void Clear(std::string_view session);

 private:
  TimePoint Now() const;
  struct Entry {
    Subject subject;
    TimePoint set_at;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  // Each entry by the time it was set, the oldest first: a Set deletes the entries past their
  // time-to-live from the front instead of walking every session of the last day each turn.
  std::set<std::pair<TimePoint, std::string>> by_time_;
  std::chrono::nanoseconds ttl_;
  std::function<TimePoint()> clock_;
};

}  // namespace tovrani::authz
