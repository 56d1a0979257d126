// The usage command: token usage of the coding-agent CLIs and of the program's own runs.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "cmd/cmd.hpp"
#include "usage/usage.hpp"

namespace tovrani::cmd {

namespace {

int CmdUsage(const Words& args) {
  bool json = false, watch = false;
  for (const auto& a : args) {
    json = json || a == "--json";
    watch = watch || a == "--watch";
  }
  const base::env::Vars vars;
  const usage::Sources src = usage::SourcesOf(auth::Store::FromVars(vars), vars);
  if (json) {
    auto [sessions, warnings] = usage::Sessions(src);
    for (const auto& w : warnings) fmt::print(stderr, "tovrani usage: {}\n", w);
    fmt::print("{}\n", usage::MarshalSessions(sessions));
    return 0;
  }
  if (watch) {
    auto& w = usage::DefaultWatcher();
    auto [queue, unsubscribe] = w.Subscribe();
    w.Start(base::Context::Background(), src);
    while (auto s = queue->Recv()) {
      fmt::print("{}\n", base::json::Marshal(s->ToJson()));
      std::fflush(stdout);
    }
    return 0;
  }
  // The grand total of every session; its processed count is the sum of the sessions' own, so
  // Codex cache reads, already inside Codex input, are not counted twice.
  const auto all = usage::All(src);
  usage::Totals g;
  int64_t processed = 0;
  for (const auto& t : all) {
    usage::MergeTotals(g, t);
    processed += t.TotalProcessed();
  }
  fmt::print("TOTAL processed: {} tokens  (in {} · cacheRead {} · out {})\n\n", processed, g.input, g.cache_read,
             g.output);
  fmt::print("{:<8} {:<38} {:>6} {:>12}\n", "PROVIDER", "SESSION", "CALLS", "PROCESSED");
  for (std::size_t i = 0; i < all.size() && i < 12; i++)
    fmt::print("{:<8} {:<38} {:>6} {:>12}\n", all[i].provider, all[i].session_id, all[i].calls,
               all[i].TotalProcessed());
  return 0;
}

}  // namespace

void RegisterUsageCommand() { RegisterCommand("usage", CmdUsage, {.flags = {"--json", "--watch"}}); }

}  // namespace tovrani::cmd
