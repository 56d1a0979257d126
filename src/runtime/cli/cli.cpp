#include "runtime/cli/cli.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "procgroup/process.hpp"
#include "runtime/cli/claude.hpp"
#include "runtime/cli/codex.hpp"
#include "runtime/cli/transport.hpp"

namespace tovrani::runtime::cli {
namespace {

std::mutex g_mu;
Runtimes g_hooks;

Runtimes Hooks() {
  std::lock_guard lk(g_mu);
  return g_hooks;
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

Runtimes Register(Runtimes hooks) {
  std::lock_guard lk(g_mu);
  return std::exchange(g_hooks, std::move(hooks));
}

void RunClaude(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
               Config cfg) {
  if (auto h = Hooks(); h.Claude) return h.Claude(ctx, messages, ch, std::move(cfg));
  runClaude(ctx, messages, ch, std::move(cfg));
}

void RunCodex(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
              Config cfg) {
  if (auto h = Hooks(); h.Codex) return h.Codex(ctx, messages, ch, std::move(cfg));
  runCodex(ctx, messages, ch, std::move(cfg));
}

base::Result<std::string> ExportHandoff(const base::Context& ctx, const std::string& program,
                                        const std::string& native_thread_id,
                                        const std::vector<runtime::Message>& messages, Config cfg) {
  if (auto h = Hooks(); h.Export) return h.Export(ctx, program, native_thread_id, messages, std::move(cfg));
  return exportHandoff(ctx, program, native_thread_id, messages, cfg);
}

bool ClaudeAvailable() {
  if (auto h = Hooks(); h.ClaudeAvailable) return h.ClaudeAvailable();
  return procgroup::LookPath("claude").has_value();
}

bool CodexAvailable() {
  if (auto h = Hooks(); h.CodexAvailable) return h.CodexAvailable();
  return procgroup::LookPath("codex").has_value();
}

}  // namespace tovrani::runtime::cli
