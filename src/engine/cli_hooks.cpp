#include "engine/cli_hooks.hpp"

#include <utility>

namespace tovrani::engine {

runtime::cli::HostHooks CLIHostHooks(std::weak_ptr<const authz::Policy> policy,
                                     std::shared_ptr<const authz::SessionTable> subjects,
                                     std::function<std::shared_ptr<session::Store>()> store) {
  runtime::cli::HostHooks h;
  // The CLI bindings of the session store; nothing while the store is not open.
  h.Lookup = [store](const std::string& session,
                     const std::string& harness) -> std::optional<runtime::cli::StoredBinding> {
    auto s = store ? store() : nullptr;
    if (!s) return std::nullopt;
    auto ref = s->CLISession(session, harness);
    if (!ref) return std::nullopt;
    runtime::cli::StoredBinding b{ref->ThreadID, ref->Sent, ""};
    if (auto cp = s->CLICheckpoint(session, harness); cp && cp->ThreadID == ref->ThreadID) {
      b.Checkpoint = cp->LastSeenMessageID;
    }
    return b;
  };
  h.Save = [store](const std::string& session, const std::string& harness, const std::string& native_id, int64_t sent) {
    if (auto s = store ? store() : nullptr) (void)s->SaveCLISession(session, harness, native_id, sent);
  };
  h.Drop = [store](const std::string& session, const std::string& harness) {
    if (auto s = store ? store() : nullptr) s->DropCLISession(session, harness);
  };
  // The names the policy lets the session use on the surface "cli" without asking (read-only or
  // not destructive), then the MCP server's own read-only tools the session may call.
  h.PreAllow = [policy = std::move(policy), subjects = std::move(subjects)](const std::string& session) {
    std::vector<std::string> out;
    authz::Subject subject;
    if (!session.empty()) {
      // A run's MCP child whose session is not known may call nothing: nothing goes unasked.
      auto found = subjects->Get(session);
      if (!found) return out;
      subject = *found;
    }
    subject.Session = session;
    subject.Origin = "cli";
    if (auto p = policy.lock()) out = p->PreAllow(subject);
    for (auto& name : runtime::cli::NativeReadOnlyTools()) {
      if (authz::JudgeServerTool(name, subject).OK) out.push_back(std::move(name));
    }
    return out;
  };
  return h;
}

}  // namespace tovrani::engine
