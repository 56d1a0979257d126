#include "runtime/cli/cli.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "procgroup/process.hpp"
#include "runtime/cli/claude.hpp"
#include "runtime/cli/codex.hpp"
#include "runtime/cli/transport.hpp"

namespace tovrani::runtime::cli {
namespace {

const Runtimes& Impl(const Config& cfg) {
  static const Runtimes none;
  return cfg.Agents ? cfg.Agents->impl : none;
}

// Why the agent cannot run when no runtime package has installed itself: the program is not on
// the search path, or it is but this build carries no runtime that drives it.
base::Error NotFound(const std::string& program) {
  auto found = procgroup::LookPath(program);
  if (!found)
    return base::WrapWith(fmt::format("{} CLI not found: {}", program, found.error().Message()), found.error());
  return base::Errorf("{} CLI not found: this build has no {} runtime", program, program);
}

void DefaultRun(const std::string& program, base::Chan<runtime::Event>& ch) {
  runtime::Event ev;
  ev.Kind = "error";
  ev.Detail = NotFound(program).Message();
  ch.TrySend(std::move(ev));
  ch.Close();
}

}  // namespace

Agents::Agents(HostHooks host, Runtimes impl, std::shared_ptr<MCPHealthBook> health)
    : host(std::move(host)),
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
  runCodex(ctx, messages, ch, std::move(cfg));
}

base::Result<std::string> ExportHandoff(const base::Context& ctx, const std::string& program,
                                        const std::string& native_thread_id,
                                        const std::vector<runtime::Message>& messages, Config cfg) {
  if (const auto& h = Impl(cfg); h.Export) return h.Export(ctx, program, native_thread_id, messages, std::move(cfg));
  return exportHandoff(ctx, program, native_thread_id, messages, cfg);
}

bool ClaudeAvailable() { return procgroup::LookPath("claude").has_value(); }

bool CodexAvailable() { return procgroup::LookPath("codex").has_value(); }

}  // namespace tovrani::runtime::cli
