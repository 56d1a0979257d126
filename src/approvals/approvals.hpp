#pragma once
// The approval broker: where every action that needs a human's consent waits for it, with
// the approval mode, trusted scopes and remembered allowances of each running session; and
// its Gate, through which a built-in tool's CheckTool ends here.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "brelm/brelm.hpp"
#include "brelm/scopes/scopes.hpp"

namespace tovrani::approvals {

using Json = base::json::Json;
using Duration = std::chrono::steady_clock::duration;

// ---- File-change previews -------------------------------------------------------------

struct FileChange {
  std::string Path;         // "path"
  std::string Kind;         // "kind", omitted when empty
  std::string Diff;         // "diff"
  int64_t Added = 0;        // "added": "+" lines that are not "+++"
  int64_t Removed = 0;      // "removed": "-" lines that are not "---"
  int64_t ElidedChars = 0;  // "elided_chars", omitted when 0: bytes cut away by bounding

  Json ToJson() const;
  // Lenient read of the JSON form; nullopt when v is not an object.
  static std::optional<FileChange> FromJson(const Json& v);
  bool operator==(const FileChange&) const = default;
};

// A preview from a path, a kind and a diff (blank path → "Changed files"; counts taken).
FileChange MakeFileChange(std::string_view path, std::string_view kind, std::string diff);
// Previews of the files a call would change, from the argument shapes of the file tools.
std::vector<FileChange> ExtractFileChanges(std::string_view tool, const Json& args);
// Drops blank and duplicate previews and cuts them to fit an event and a chat message.
std::vector<FileChange> BoundFileChanges(std::vector<FileChange> changes);

inline constexpr std::size_t kPreviewBudget = 120000;
inline constexpr std::size_t kPreviewCap = 40000;

// ---- Broker ----------------------------------------------------------------------------

// "auto", "full" or "sandbox" when the trimmed, lower-cased text is one of them; else "ask".
std::string NormalizeMode(std::string_view mode);

inline constexpr std::size_t kMaxArgsBytes = 16384;

struct Request {
  std::string ID;                   // "id": "appr-" + 16 hex digits unless the caller gave one
  std::string Label;                // "label"
  std::string Tool;                 // "tool"
  Json Args;                        // "args" (after bounding)
  std::vector<FileChange> Changes;  // "changes", omitted when empty
  std::string Origin;               // "origin"
  std::string Session;              // "session"
  base::SysTime Created{};          // "created", RFC 3339
  bool NeedsPassword = false;       // "needs_password", omitted when false

  Json ToJson() const;
};

struct Outcome {
  bool Allow = false;
  std::string Reason;
};

struct PasswordOutcome {
  std::string Password;
  bool Ok = false;
};

// Reason texts of the outcomes.
inline constexpr std::string_view kApprovedByUser = "approved by user";
inline constexpr std::string_view kDeniedByUser = "denied by user";
inline constexpr std::string_view kTimedOut = "timed out waiting for approval";
inline constexpr std::string_view kNoSurface = "no surface could reach you to ask";
inline constexpr std::string_view kNoSurfaceAttached = "no approval surface is attached to this run";
inline constexpr std::string_view kTurnCancelled = "turn cancelled";
inline constexpr std::string_view kAllowedByMode = "allowed by the approval mode";
inline constexpr std::string_view kSandboxForbids = "sandbox mode forbids this action";
inline constexpr std::string_view kRemembered = "remembered for this session";
inline constexpr std::string_view kElevated = "elevated by user";
inline constexpr std::string_view kNoPassword = "no password provided";
inline constexpr std::string_view kPasswordTimedOut = "timed out waiting for password";

class Broker {
 public:
  using PublishFunc = std::function<void(const std::string& topic, const Json& data)>;

  // Fields the engine host fills before the first request. Zero or less means the default:
  // Timeout 300 s (120 s for a password), ReachTimeout 900 s, UnattendedGrace 8 s.
  PublishFunc Publish;  // does nothing when empty
  Duration Timeout{};
  Duration ReachTimeout{};
  Duration UnattendedGrace{};
  std::function<bool(const Request&)> CanReach;  // can any surface show this request now?

  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  void SetSessionMode(std::string_view session, std::string_view mode);
  std::string ModeFor(std::string_view session) const;
  void SetSessionScopes(std::string_view session, const brelm::scopes::Set& set);
  brelm::scopes::Set ScopesFor(std::string_view session) const;

  // Publishes the request and blocks until a surface decides, it times out, nobody can be
  // reached or ctx ends.
  Outcome AskWithReason(const base::Context& ctx, Request req);
  // Decides by mode (empty means "ask") and remembered labels first, else asks.
  Outcome ResolveWithReason(const base::Context& ctx, std::string_view mode, Request req);
  // A request for a password; no reach phase and no previews.
  PasswordOutcome AskPassword(const base::Context& ctx, Request req);

  // True when the request was still pending.
  bool DecideScoped(std::string_view id, bool allow, bool remember);
  bool Decide(std::string_view id, bool allow) { return DecideScoped(id, allow, false); }
  bool DecidePassword(std::string_view id, std::string_view password);

  // A surface has shown the request to a human; only the first call counts.
  void MarkDelivered(std::string_view id);
  // Ends every pending request of the session as "turn cancelled" and forgets its
  // remembered allowances; returns how many it ended.
  int CancelSession(std::string_view session);

  // Copies of the pending requests, oldest first.
  std::vector<Request> Pending() const;
  // A copy of the request when it is pending.
  std::optional<Request> PendingRequest(std::string_view id) const;

  // Whether label is remembered for session.
  bool Remembered(std::string_view session, std::string_view label) const;

 private:
  struct Waiter;
  enum class Phase { kReach, kDecision };
  Outcome Wait(const base::Context& ctx, const std::shared_ptr<Waiter>& w, bool password);
  std::shared_ptr<Waiter> Enqueue(Request& req);
  bool Take(const std::string& id);
  void Emit(const std::string& topic, const Json& data) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> pending_;
  uint64_t seq_ = 0;  // keeps equal creation times in arrival order
  std::map<std::string, std::string, std::less<>> modes_;
  std::map<std::string, brelm::scopes::Set, std::less<>> scopes_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> remembered_;
};

// The scope look-up the file, shell and web tools get: an empty set without a broker.
brelm::scopes::Lookup ScopeLookup(std::shared_ptr<const Broker> b);

// The broker seen as the tool framework's detailed gate.
class Gate final : public brelm::DetailedGate {
 public:
  Gate() = default;
  Gate(std::shared_ptr<Broker> b, std::string default_mode, std::string origin)
      : B(std::move(b)), Default(std::move(default_mode)), Origin(std::move(origin)) {}

  std::shared_ptr<Broker> B;  // may be absent: gated actions then bubble up for approval
  std::string Default;        // mode when neither the call nor the session names one
  std::string Origin;         // put into every request

  brelm::Decision Check(std::string_view label, std::string_view session, std::string_view mode) const override;
  brelm::Decision CheckRequest(std::string_view label, std::string_view tool, std::string_view session,
                               std::string_view mode, const Json& args) const override;
};

}  // namespace tovrani::approvals
