#include "engine/cli_hooks.hpp"

#include <utility>

namespace tovrani::engine {

runtime::cli::HostHooks CLIHostHooks(std::weak_ptr<const authz::Policy> policy,
                                     std::function<std::shared_ptr<session::Store>()> store) {
  (void)store;
  runtime::cli::HostHooks h;
  // The names the policy lets the session use on the surface "cli" without asking (read-only or
  // not destructive), then the MCP server's own read-only tools.
  h.PreAllow = [policy = std::move(policy)](const std::string& session) {
    std::vector<std::string> out;
    if (auto p = policy.lock()) {
      authz::Subject subject;
      if (!session.empty()) {
        if (auto found = authz::Sessions().Get(session)) subject = *found;
      }
      subject.Session = session;
      subject.Origin = "cli";
      out = p->PreAllow(subject);
    }
    for (auto& name : runtime::cli::NativeReadOnlyTools()) out.push_back(std::move(name));
    return out;
  };
  return h;
}

}  // namespace tovrani::engine
