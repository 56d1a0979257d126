/*
 * Sends each Claude or Codex turn, and each handoff export, to the replacement held by the turn's
 * shared agents object, or to the built-in runtime when that slot is empty. The agents object
 * settles its variables and hooks once, at construction, and later turns only read them.
 */
#include "runtime/cli/cli.hpp"

#include <utility>

#include "runtime/cli/claude.hpp"
#include "runtime/cli/codex.hpp"
#include "runtime/cli/transport.hpp"
#include "runtime/cli/turn.hpp"

namespace tovrani::runtime::cli {
namespace {

// Returns a reference, so the fallback is static and outlives the call.
const Runtimes& Impl(const Config& cfg) {
  static const Runtimes none;
  return cfg.Agents ? cfg.Agents->impl : none;
}

// The host's hooks with the freshness switch of the agents' variables.
HostHooks WithSwitches(HostHooks host, const base::env::Vars& env) {
  // The switch can only turn trust on: a host that passed true keeps it whatever the variables
  // say.
  host.TrustMemory = host.TrustMemory || freshnessOff(env);
  return host;
}

}  // namespace

// Members initialise in declaration order, so world must stay declared before host; this->world is
// needed because the parameter of that name is already moved from.
Agents::Agents(HostHooks host, Runtimes impl, std::shared_ptr<MCPHealthBook> health, World world)
    : world(std::move(world)),
      host(WithSwitches(std::move(host), this->world.env)),
      impl(std::move(impl)),
      health(health ? std::move(health) : std::make_shared<MCPHealthBook>()) {}

void RunClaude(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
               Config cfg) {
  if (const auto& h = Impl(cfg); h.Claude) return h.Claude(ctx, messages, ch, std::move(cfg));
  runClaude(ctx, messages, ch, std::move(cfg));
}

void RunCodex(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
              Config cfg) {
  if (const auto& h = Impl(cfg); h.Codex) return h.Codex(ctx, messages, ch, std::move(cfg));
  // Read before the call: moving cfg in the same argument list could empty cfg.Agents first.
  const codexLimits limits = codexLimitsOf(varsOf(cfg.Agents));
  runCodex(ctx, messages, ch, std::move(cfg), limits);
}

base::Result<std::string> ExportHandoff(const base::Context& ctx, const std::string& program,
                                        const std::string& native_thread_id,
                                        const std::vector<runtime::Message>& messages, Config cfg) {
  if (const auto& h = Impl(cfg); h.Export) return h.Export(ctx, program, native_thread_id, messages, std::move(cfg));
  return exportHandoff(ctx, program, native_thread_id, messages, cfg);
}

// Replacement runtimes are not consulted, so a fake alone does not make this true.
bool ClaudeAvailable(const base::env::Vars& vars) { return lookPathOn(vars, "claude").has_value(); }

bool CodexAvailable(const base::env::Vars& vars) { return lookPathOn(vars, "codex").has_value(); }

}  // namespace tovrani::runtime::cli
