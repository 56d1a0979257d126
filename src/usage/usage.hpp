#pragma once
// Token usage: the coding-agent CLIs' transcripts and the program's own model runs, as one
// kind of Session record; listings of them and a watcher that follows changes live.
// Everything here only reads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/taskgroup.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::usage {

// A point in time with the zone offset it is written with; unset is the zero time
// ("0001-01-01T00:00:00Z"), earlier than every set time.
struct Time {
  base::SysTime at{};
  int offset_sec = 0;
  bool set = false;

  static Time Local(base::SysTime t);  // the local zone's offset at t
  bool After(const Time& o) const { return set && (!o.set || at > o.at); }
  bool Before(const Time& o) const { return o.After(*this); }
  std::string RFC3339() const;
};
// RFC 3339 text keeping its offset; unset when it does not parse.
Time ParseTime(std::string_view s);

struct Totals {
  std::string provider, session_id, project;
  int64_t calls = 0, input = 0, cache_create = 0, cache_read = 0, output = 0;
  Time updated;
  // Input + CacheCreate + Output, plus CacheRead unless the provider is "codex" (whose input
  // already holds its cache reads).
  int64_t TotalProcessed() const;
  base::json::Object ToJson() const;
};

struct PerTurn {
  Time timestamp;
  std::string model;
  int64_t in = 0, out = 0, cache_read = 0, cache_write = 0;
  bool is_sidechain = false;
  int64_t context_after_turn = 0;
  base::json::Object ToJson() const;
};

struct RateLimits {
  double primary_used_pct = 0, secondary_used_pct = 0;
  int64_t primary_window_min = 0, secondary_window_min = 0;
  int64_t primary_resets_at = 0, secondary_resets_at = 0;
  std::string plan_type;
  base::json::Object ToJson() const;
};

struct Periods {
  Totals daily, monthly;
};

struct Session {
  std::string provider, session_id, project, model, cwd, git_branch;
  Time started_at, last_activity_at;
  bool is_active = false;
  int64_t context_window = 0;
  std::string context_window_source;
  int64_t current_context_tokens = 0;
  double context_pct_used = 0, context_pct_left = 0;
  Totals totals, sidechain_totals;
  std::optional<Periods> periods;
  std::vector<PerTurn> turns;
  std::optional<RateLimits> rate_limits;
  base::json::Object ToJson() const;
};
std::string MarshalSessions(const std::vector<Session>& sessions);
// The same list as records, for replies assembled as one.
std::vector<base::json::Object> SessionRecords(const std::vector<Session>& sessions);

// ---- transcripts ----
struct FileStamp {
  base::SysTime mod_time{};
  int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
struct TranscriptFile {
  std::string path, provider;
  base::SysTime mod_time{};
  int64_t size = 0;
};

// Where the figures come from, handed in by whoever reads them: the user's data folder (the
// program's own runs are in its session store), the settings (the agents' transcript folders and
// the configured context windows, read at each use) and the variables (HOME, CLAUDE_CONFIG_DIR,
// CODEX_HOME).
struct Sources {
  std::string data_dir;
  std::function<auth::Creds()> settings;  // null: the zero record
  base::env::Vars env;
  auth::Creds Settings() const { return settings ? settings() : auth::Creds{}; }
};
// The sources of a settings file and variables.
Sources SourcesOf(const auth::Store& store, const base::env::Vars& env);

// Context windows by model name, as the settings give them.
using Windows = std::map<std::string, int64_t>;

std::optional<std::string> ClaudeDir(const Sources& src);
std::vector<std::string> CodexDirs(const Sources& src);
std::pair<std::vector<TranscriptFile>, std::vector<std::string>> TranscriptFiles(const Sources& src);
std::vector<TranscriptFile> ListTranscriptFiles(const std::string& root, const std::string& provider);
Session ParseClaude(const std::string& path, const Windows& windows = {});
Session ParseCodex(const std::string& path);
Session ParseTranscript(const std::string& path, const std::string& provider, const Windows& windows = {});
Session ParseCached(const TranscriptFile& f, const Windows& windows = {});
void ForgetMissing(const std::vector<TranscriptFile>& files);
std::pair<int64_t, bool> LookupContextWindow(const std::string& model, const std::map<std::string, int64_t>& table);
void FinishSession(Session& s, const std::string& path);

// ---- own runs and listings ----
// The own-run provider of a model reference, or empty when it is not an own run.
std::string OwnRunProvider(const std::string& model_ref);
// The program's own runs from the session store, one record per chat session and provider (its
// runs summed), newest first.
std::vector<Session> Local(const Sources& src);
std::vector<Session> LocalCached(const Sources& src);
struct StoreStamp {
  base::SysTime mod_time{};
  int64_t size = 0;
  bool found = false;
};
StoreStamp LocalStoreStamp(const Sources& src);
std::vector<Totals> Claude(const Sources& src);
std::vector<Totals> Codex(const Sources& src);
std::vector<Totals> All(const Sources& src);
Totals Grand(const std::string& provider, const Sources& src);
std::pair<std::vector<Session>, std::vector<std::string>> Sessions(const Sources& src);
std::pair<std::vector<Session>, std::vector<std::string>> RecentSessions(int limit, const Sources& src);
Totals GrandSessions(const std::vector<Session>& sessions, const std::string& provider);
void MergeTotals(Totals& into, const Totals& add);

// Looks at the transcripts and the session store every 2 s and offers each changed session to
// its subscribers without waiting: a subscriber whose queue (16) is full misses it.
class Watcher {
 public:
  using Queue = base::Chan<Session>;
  // Where the passes look; Start sets it (a watcher that runs keeps its own).
  Sources Where;
  void Start(const base::Context& ctx, Sources where);
  std::pair<std::shared_ptr<Queue>, std::function<void()>> Subscribe();
  // One pass; the polling task runs it at start and on every tick.
  void PublishChanges();

 private:
  std::mutex mu_;
  std::map<std::string, Time> known_;
  std::map<std::string, FileStamp> files_;
  std::set<std::shared_ptr<Queue>> subs_;
  // Last, so the polling task is stopped and joined before the state it reads goes.
  std::unique_ptr<base::TaskGroup> poll_;
};
Watcher& DefaultWatcher();

}  // namespace tovrani::usage

namespace tovrani::usage {

// ---- plan limits, summary and worker ----
struct PlanLimit {
  std::string label;
  double used_pct = 0;
  std::string resets;
  int64_t resets_at = 0;
  base::json::Object ToJson() const;
  bool operator==(const PlanLimit&) const = default;
};
// The JSON text of a list of limits; "null" when none.
std::string LimitsText(const std::vector<PlanLimit>& limits);
// The same as the reader's tree (null when none), for an event.
base::json::Json LimitsTree(const std::vector<PlanLimit>& limits);

struct PlanTokens {
  int64_t session = 0, weekly = 0, total = 0;
};
struct Plan {
  std::string provider, label, plan_type;
  bool active = false;
  std::vector<PlanLimit> limits;
  PlanTokens tokens;
  std::string note;
};
struct ModelUsage {
  std::string provider, model;
  bool active = false;
  int64_t today = 0, week = 0, month = 0, total = 0, calls = 0;
};
struct Summary {
  std::vector<Plan> plans;
  std::vector<ModelUsage> models;
  std::vector<std::string> warnings;
  Time updated_at;
  std::string Marshal() const;
};

struct Limits {
  std::vector<PlanLimit> limits;
  std::string note;
};
Limits ClaudePlanLimits();
// The Claude CLI's plan limits: the CLI found on path and run with its environment, its probe
// session's transcript then removed from the home folder of env. Ended early when parent ends
// (the worker's group, when the worker goes).
Limits ReadClaudeUsage(const base::Context& parent, toolpath::Search& path, const base::env::Vars& env);
std::vector<PlanLimit> ParseClaudeUsage(std::string_view text);
std::string DropTimezone(std::string_view text);
// Removes the transcript the Claude CLI wrote below home for a probe run in folder.
void RemoveProbeSession(const std::filesystem::path& home, const std::string& folder, const std::string& session_id);
std::vector<PlanLimit> CodexPlanLimits(const std::optional<RateLimits>& rl);
std::string WindowLabel(int64_t minutes, int64_t def);
Summary Summarize(const std::vector<Session>& sessions, const std::vector<std::string>& warnings, base::SysTime now);
Summary BuildSummary(const Sources& src);

// What the worker's loop waits on; tests give one that answers at once and records the waits.
struct WorkerClock {
  enum class Woke { kTimer, kKick, kDone };
  std::function<base::SysTime()> now;
  // Waits d, or (when kick is given) until a nudge arrives, or until ctx ends.
  std::function<Woke(const base::Context& ctx, std::chrono::milliseconds d, base::Chan<int>* kick)> wait;
  std::function<int64_t()> jitter_ms;  // uniform in [0, 45000)
  static WorkerClock Real();
};

class Worker {
 public:
  std::string DataDir;
  std::function<Limits()> Probe;  // empty: the Claude CLI probe over Path and Env
  // Where the Claude CLI is found and what it is given; null: the program's own.
  std::shared_ptr<toolpath::Search> Path;
  base::env::Vars Env;  // the home folder of its transcripts
  std::function<void(const std::vector<PlanLimit>&, const std::string&)> OnUpdate;
  WorkerClock Clock = WorkerClock::Real();

  void Start(const base::Context& ctx);
  void TurnCompleted();
  Limits RefreshNow(const base::Context& ctx);
  // The loop; Start runs it on a task of its own.
  void Loop(const base::Context& ctx);

 private:
  Limits RunProbe(const base::Context& ctx);
  void Store(const Limits& l, base::SysTime at);
  void Load();
  bool Fresh();
  base::Chan<int>& Kick();
  std::once_flag once_;
  std::unique_ptr<base::Chan<int>> kick_;
  // Last, so both are stopped and joined before the rest of the worker goes. A probe that
  // outlives its caller's wait finishes by its own deadline and is joined here.
  base::TaskGroup probes_;
  std::unique_ptr<base::TaskGroup> loop_;
};
// Forgets the stored plan limits (tests).
void ResetPlanState();

}  // namespace tovrani::usage
