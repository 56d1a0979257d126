/*
 * Turns registry state and a subject's flags into a Decision for a tool. Decide, Offer and Explain
 * share Judge for tools that services provide, so the order of its tests fixes which reason a
 * caller sees. The server's own tools take a second path that never asks a service's status.
 * SessionTable is separate: it keeps two indexes of the same sessions under one mutex, and they
 * must change together.
 */
#include "authz/authz.hpp"

#include <algorithm>
#include <set>

#include "base/gofmt.hpp"
#include "base/strings.hpp"

namespace tovrani::authz {
namespace {

using registry::ServiceState;

Decision Refuse(std::string_view reason, std::string_view tool, std::string_view service, std::string message) {
  return Decision{false, std::string(reason), std::string(tool), std::string(service), std::move(message)};
}

// invoke_agent is how a coding agent reaches the same agents through the MCP server.
bool AgentToolHidden(std::string_view name) {
  // The underscore is part of the prefix: "agent_bob" is hidden, while "agentx" is not. The two
  // listing names are exempt.
  return (base::HasPrefix(name, "agent_") && name != "agent_list" && name != "agent_cards") || name == "invoke_agent";
}

// "delegate_batch" matches by prefix and "delegate" exactly, so "delegates" stays visible.
bool DelegateToolHidden(std::string_view name) {
  return name == "delegate" || base::HasPrefix(name, "delegate_") || name == "assemble";
}

// The refusal of a tool its subject's allow-set leaves out.
std::optional<Decision> NotGranted(std::string_view tool, std::string_view service, const Subject& subject) {
  // ToolsOff only picks the wording. With Allow absent this returns before reading it, so the flag
  // alone refuses nothing.
  if (!subject.Allow || subject.Granted(tool)) return std::nullopt;
  if (subject.ToolsOff) {
    return Refuse(kNotGranted, tool, service,
                  fmt::format("tools are off for this chat, so {} cannot run", base::QuoteGo(tool)));
  }
  return Refuse(kNotGranted, tool, service,
                fmt::format("tool {} is not in this vaulet's allowlist", base::QuoteGo(tool)));
}

// Shared by Judge and JudgeServerTool so both word the refusal alike; the latter passes an empty
// service.
Decision AgentsHidden(std::string_view tool, std::string_view service) {
  return Refuse(
      kAgentToolsHidden, tool, service,
      fmt::format("agent-to-agent tool {} is not available to this run (delegation is off)", base::QuoteGo(tool)));
}

// Judges one tool of one service for a subject; the first failing test decides.
Decision Judge(const State& state, std::string_view tool, std::string_view service, std::string_view status,
               const Subject& subject) {
  // The allow-set comes first, so a tool it leaves out reports not_granted whatever its switch or
  // its service's status.
  if (auto refused = NotGranted(tool, service, subject)) return *refused;
  bool explicitly_granted = subject.Allow.has_value();  // present and (by the test above) granting it
  // An explicit grant overrides the user's switch: with {"off_tool": true} a switched-off off_tool
  // still passes, while a subject without an allow-set gets tool_off.
  if (!explicitly_granted && !state.ToolEnabled(tool)) {
    return Refuse(kToolOff, tool, service, fmt::format("tool {} is turned off on the Brelm page", base::QuoteGo(tool)));
  }
  // The hide flags are tested only for a running service, so a hidden agent tool of a crashed one
  // is refused as service_down.
  if (status == "running") {
    if (subject.HideAgentTools && AgentToolHidden(tool)) return AgentsHidden(tool, service);
    if (subject.HideDelegateTools && DelegateToolHidden(tool)) {
      return Refuse(kDelegateToolsHidden, tool, service,
                    fmt::format("{} is only offered when Delegate is on", base::QuoteGo(tool)));
    }
    return Decision{true, std::string(kOK), std::string(tool), std::string(service), ""};
  }
  if (status == "needs_auth") {
    return Refuse(kServiceNeedsAuth, tool, service,
                  fmt::format("{} needs authorization: open Settings → MCP and sign in to {}", tool, service));
  }
  // Every other status ends here, including the empty one Decide passes when the registry has no
  // state for the service.
  return Refuse(kServiceDown, tool, service,
                fmt::format("{} is not running, so {} is unavailable", base::QuoteGo(service), base::QuoteGo(tool)));
}

Offered MakeOffered(const mcpclient::ToolSchema& t, const std::string& service) {
  Offered o;
  o.Name = t.Name;
  o.Service = service;
  o.Description = t.Description;
  o.InputSchema = t.InputSchema;
  if (t.Annotations) {
    o.ReadOnly = t.Annotations->ReadOnlyHint;
    // Annotations without a destructive hint count as destructive, the same as a tool with no
    // annotations, which keeps the default of Offered.
    o.Destructive = t.Annotations->DestructiveHint.value_or(true);
  }
  return o;
}

}  // namespace

// Sets both fields because the empty allow-set does the refusing and the flag only changes the
// message. The other fields of the subject are kept.
Subject ToolsOffSubject(Subject s) {
  s.Allow = std::map<std::string, bool>{};
  s.ToolsOff = true;
  return s;
}

// A name mapped to false is refused just like a missing one.
bool Subject::Granted(std::string_view tool) const {
  if (!Allow) return true;
  auto it = Allow->find(std::string(tool));
  return it != Allow->end() && it->second;
}

std::optional<base::Error> Decision::Err() const {
  if (OK) return std::nullopt;
  return MakeDenied(*this);
}

base::Error MakeDenied(const Decision& d) { return base::Error(d.Message).WithDetail(DeniedError{d}); }

const DeniedError* AsDenied(const base::Error& err) { return base::As<DeniedError>(err); }

Decision NoSubject(std::string_view tool) {
  return Refuse(kNoSubject, tool, "",
                fmt::format("this call carries no Tovrani session, so {} cannot run here", base::QuoteGo(tool)));
}

bool IsServerTool(std::string_view name) {
  return std::find(kServerTools.begin(), kServerTools.end(), name) != kServerTools.end();
}

// OK for a name outside kServerTools means only that nothing here refuses it, not that such a tool
// exists.
Decision JudgeServerTool(std::string_view tool, const Subject& subject) {
  if (IsServerTool(tool)) {
    if (auto refused = NotGranted(tool, "", subject)) return *refused;
    if (subject.HideAgentTools && AgentToolHidden(tool)) return AgentsHidden(tool, "");
  }
  return Decision{true, std::string(kOK), std::string(tool), "", ""};
}

Decision Policy::Decide(std::string_view tool_in, const Subject& subject) const {
  // The trimmed name is used for the lookup and is also the one the decision carries.
  std::string_view tool = base::TrimSpace(tool_in);
  std::string service = State->FindTool(tool);
  if (service.empty()) {
    return Refuse(kUnknownTool, tool, "", fmt::format("no tool named {} exists", base::QuoteGo(tool)));
  }
  auto st = State->Get(service);
  std::string status = st ? st->Status : "";
  return Judge(*State, tool, service, status, subject);
}

std::vector<Offered> Policy::Offer(const Subject& subject) const {
  std::vector<Offered> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& st : State->List()) {
    for (const auto& t : st.ToolsView()) {
      // The name is marked before it is judged, so the first service listing it decides. If that
      // one is stopped, a running second owner's tool is not offered.
      if (!seen.insert(t.Name).second) continue;
      if (Judge(*State, t.Name, st.Spec.ID, st.Status, subject).OK) out.push_back(MakeOffered(t, st.Spec.ID));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Offered& a, const Offered& b) { return a.Name < b.Name; });
  return out;
}

std::vector<std::string> Policy::PreAllow(const Subject& subject) const {
  std::vector<std::string> names;
  for (const auto& o : Offer(subject)) {
    // Both tests are needed: a read-only tool without a destructive hint still has Destructive
    // set.
    if (o.ReadOnly || !o.Destructive) names.push_back(o.Name);
  }
  return names;
}

std::map<std::string, Decision> Policy::Explain(const Subject& subject) const {
  std::map<std::string, Decision> out;
  for (const auto& st : State->List()) {
    for (const auto& t : st.ToolsView()) {
      // Only refusals are stored, so a name allowed for one service is judged again for the next
      // service listing it.
      if (out.contains(t.Name)) continue;
      Decision d = Judge(*State, t.Name, st.Spec.ID, st.Status, subject);
      if (!d.OK) out.emplace(t.Name, std::move(d));
    }
  }
  for (auto name : kServerTools) {
    if (!State->FindTool(name).empty()) continue;  // a service's tool of that name is judged as one
    if (Decision d = JudgeServerTool(name, subject); !d.OK) out.emplace(std::string(name), std::move(d));
  }
  return out;
}

SessionTable::TimePoint SessionTable::Now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

// Replaces any earlier subject of the session and restarts its time-to-live. A blank id is
// ignored.
void SessionTable::Set(std::string_view session, Subject subject) {
  std::string id(base::TrimSpace(session));
  if (id.empty()) return;
  std::lock_guard lk(mu_);
  TimePoint now = Now();
  // The comparison is strict, as in Get: an entry exactly ttl_ old survives. The session is erased
  // first because its id is read from the front of by_time_.
  while (!by_time_.empty() && now - by_time_.begin()->first > ttl_) {
    entries_.erase(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
  }
  subject.Session = id;
  // The old time must go, or a later Set would find it expired and delete the refreshed entry with
  // it.
  if (auto it = entries_.find(id); it != entries_.end()) by_time_.erase({it->second.set_at, id});
  by_time_.emplace(now, id);
  entries_[id] = Entry{std::move(subject), now};
}

// Returns a copy, so the caller can use it after the lock is released. An expired entry is only
// reported as absent; a later Set deletes it.
std::optional<Subject> SessionTable::Get(std::string_view session) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(std::string(base::TrimSpace(session)));
  if (it == entries_.end()) return std::nullopt;
  if (Now() - it->second.set_at > ttl_) return std::nullopt;
  return it->second.subject;
}

void SessionTable::Clear(std::string_view session) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(std::string(base::TrimSpace(session)));
  if (it == entries_.end()) return;
  // This comes first because it reads the time and id from the entry that the next line destroys.
  by_time_.erase({it->second.set_at, it->first});
  entries_.erase(it);
}


}  // namespace tovrani::authz
