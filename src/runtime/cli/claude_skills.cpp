// Claude Code's skills: a short-lived cache per harness, fed by warm sidecars and by one probe
// run of the sidecar when nothing fresh is there.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "net/line_reader.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/cli/claude.hpp"

namespace tovrani::runtime::cli {
namespace {

// An entry exactly 900 seconds old still counts as fresh; only a greater age makes it stale.
constexpr auto kFreshFor = std::chrono::seconds(900);
constexpr auto kProbeLimit = std::chrono::seconds(35);

std::string harnessName(const std::string& h) { return base::ToLower(base::TrimSpace(h)); }


// Runs the probe and reads its answer. The process is killed and waited for on every way out.
base::Result<std::vector<std::string>> runProbe(const base::Context& ctx, Agents& agents, const std::string& sidecar,
                                                const std::string& claude, const std::string& root,
                                                bool harness_settings) {
  // The deadline hangs off the caller's context, so the probe ends at whichever comes first, the
  // caller's cancel or this limit.
  auto [pctx, cancel] = base::WithTimeout(ctx, kProbeLimit);
  // The probe's child sees the agents' world (not owned here: the agents outlive the call).
  Config only_root{.Root = root, .Agents = std::shared_ptr<Agents>(std::shared_ptr<Agents>(), &agents)};
  auto cmd = sidecarCommand(pctx, sidecar, only_root);
  if (!cmd) {
    cancel();
    return base::Fail(cmd.error());
  }
  procgroup::ConfigureCancel(&*cmd);
  cmd->env = only_root.processEnv();
  cmd->dir = root;
  cmd->in = procgroup::Stdio::Pipe();
  cmd->out = procgroup::Stdio::Pipe();
  auto proc = procgroup::Start(std::move(*cmd));
  if (!proc) {
    cancel();
    return base::Fail(
        base::WrapWith(fmt::format("start claude sidecar probe: {}", proc.error().Message()), proc.error()));
  }
  // Declared after proc and cancel, so it runs while both still exist. The kill comes before the
  // wait, since waiting on a sidecar that is still running could block; the context is released
  // last.
  struct Reap {
    procgroup::Process& p;
    base::CancelFunc& c;
    ~Reap() {
      (void)procgroup::KillTreeOf(&p);
      (void)p.Wait();
      c();
    }
  } reap{*proc, cancel};

  base::json::Json op = {{"op", "probe"}, {"cwd", root}, {"claudeBin", claude}};
  if (harness_settings) op["settingSources"] = std::vector<std::string>{"user", "project"};
  (void)procgroup::WriteAll(pctx, proc->Stdin(), op.dump() + "\n");

  net::LineReader lines(fdBody(proc->Stdout()), 64u << 10, 4u << 20);
  // Events other than an error or a skill list are passed over. The loop ends without an answer
  // when the output closes or cannot be read.
  while (auto ev = nextSidecarEvent(lines)) {
    if (ev->ev == "error") return base::Failf("claude engine probe: {}", ev->error);
    if (ev->ev == "skills") {
      // Filling the cache here lets callers queued on probe_mu_ return this answer without a run
      // of their own.
      agents.RecordHarnessSkills("claude", ev->skills, ev->slash_commands);
      return dedupeSorted(ev->skills);
    }
  }
  if (pctx.Done()) return base::Failf("claude engine probe timed out after {}", base::FormatDuration(kProbeLimit));
  return base::Fail("claude engine probe ended without a skill list");
}

}  // namespace

// Names are trimmed, blanks dropped, and repeats matched without regard to case, keeping the first
// spelling. The sort is case-sensitive, capitals first: {"review", " Zip", "zip", ""} gives
// {"Zip", "review"}.
std::vector<std::string> dedupeSorted(const std::vector<std::string>& list) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& item : list) {
    std::string t(base::TrimSpace(item));
    if (t.empty() || !seen.insert(base::ToLower(t)).second) continue;
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces the harness's whole entry and restarts its age. Warm sidecars' read loops call this as
// well as the probe, hence the lock. An empty skill list is stored too and counts as an answer.
void Agents::RecordHarnessSkills(const std::string& harness, const std::vector<std::string>& skills,
                                 const std::vector<std::string>& commands) {
  std::string name = harnessName(harness);
  if (name.empty()) return;
  // Built before the lock is taken, so readers don't wait for the sorting.
  harnessSkillEntry e{dedupeSorted(skills), dedupeSorted(commands), std::chrono::steady_clock::now()};
  std::lock_guard lk(skills_mu_);
  skills_[name] = std::move(e);
}

void Agents::InvalidateHarnessSkills(const std::string& harness) {
  std::lock_guard lk(skills_mu_);
  skills_.erase(harnessName(harness));
}

// nullopt means missing or stale, while an empty list is a valid fresh answer. A stale entry stays
// in the map until it is replaced or invalidated.
std::optional<std::vector<std::string>> Agents::harnessSkillsFresh(const std::string& harness) const {
  std::lock_guard lk(skills_mu_);
  auto it = skills_.find(harnessName(harness));
  if (it == skills_.end() || std::chrono::steady_clock::now() - it->second.at > kFreshFor) return std::nullopt;
  return it->second.skills;
}

base::Result<std::vector<std::string>> Agents::ProbeClaudeSkills(const base::Context& ctx, const std::string& root,
                                                                 bool harness_settings) {
  if (auto fresh = harnessSkillsFresh("claude")) return *fresh;
  // One probe runs at a time. skills_mu_ is taken while this is held, so code holding skills_mu_
  // must not call in here.
  std::lock_guard probe(probe_mu_);
  // Another caller may have finished a probe while this one waited. Failures are not cached, so
  // after one the next waiter probes again.
  if (auto fresh = harnessSkillsFresh("claude")) return *fresh;
  std::string sidecar = claudeSidecarPath(world.env);
  if (sidecar.empty()) return base::Fail("claude SDK sidecar unavailable in this build");
  auto claude = lookPathOn(world.env, "claude");
  if (!claude) return base::Fail("claude CLI not found on PATH");
  return runProbe(ctx, *this, sidecar, *claude, root, harness_settings);
}

}  // namespace tovrani::runtime::cli
