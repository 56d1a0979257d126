#pragma once
// What the engine lends the command-line agents' runtimes: the tools a session may use without
// asking and the CLI bindings of the session store.
#include <functional>
#include <memory>

#include "authz/authz.hpp"
#include "runtime/cli/cli.hpp"
#include "session/session.hpp"

namespace tovrani::engine {

// The hooks over the engine's tool policy, its sessions' tool subjects and its session store
// (absent while none is open).
runtime::cli::HostHooks CLIHostHooks(std::weak_ptr<const authz::Policy> policy,
                                     std::shared_ptr<const authz::SessionTable> subjects,
                                     std::function<std::shared_ptr<session::Store>()> store);

}  // namespace tovrani::engine
