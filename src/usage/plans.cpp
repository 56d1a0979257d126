// Plan limits: the Claude CLI's /usage probe, Codex's reported windows, the summary the
// browser shows and the background worker that keeps the Claude limits fresh.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <regex>
#include <thread>

#include <date/tz.h>

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "procgroup/process.hpp"
#include "shellx/shellx.hpp"
#include "usage/usage.hpp"

namespace tovrani::usage {
namespace fs = std::filesystem;
using base::json::Json;
using base::json::Object;
using namespace std::chrono_literals;

namespace {

// A limit's JSON form, the same in replies and in the stored snapshot.
const auto kPlanLimitFields = std::tuple{
    base::json::RecordField{"label", &PlanLimit::label},
    base::json::RecordField{"usedPct", &PlanLimit::used_pct},
    base::json::RecordField{"resets", &PlanLimit::resets},
    base::json::RecordField{"resetsAt", &PlanLimit::resets_at},
};

// Keeps the order of the limits and gives an empty list for none; each caller decides how an empty
// list is written.
std::vector<Object> LimitRecords(const std::vector<PlanLimit>& limits) {
  std::vector<Object> list;
  list.reserve(limits.size());
  for (const auto& l : limits) list.push_back(l.ToJson());
  return list;
}

// A list member written as null when empty, as the browser expects for these lists.
void AddListOrNull(Object& o, std::string key, std::vector<Object> list) {
  if (list.empty()) {
    o.Add(std::move(key), Json());
  } else {
    o.Add(std::move(key), std::move(list));
  }
}

// Used twice: as the limit on the CLI process in ReadClaudeUsage and as the longest time RunProbe
// waits for an answer.
constexpr auto kProbeDeadline = 45s;
// 4 MiB of output are kept; what the CLI prints beyond that is dropped.
constexpr std::size_t kProbeOutputCap = 4u << 20;

// The latest Claude limits for the whole process, shared by every Worker and by the summary. The
// mutex guards both other fields, which must change together. While fetched is unset nothing has
// been read or loaded yet; a failed probe that was stored does set it.
struct PlanState {
  std::mutex mu;
  Limits limits;
  Time fetched;
};
// Created on first use and never deleted, so a thread still running while static objects are
// destroyed finds it valid.
PlanState& State() {
  static auto* s = new PlanState();
  return *s;
}

// The probe's private folder: made 0700 and used only while it is a folder of this user.
std::string ProbeDir() {
  // The user id in the name keeps users who share one temp folder apart.
  const fs::path dir = fs::temp_directory_path() / ("tovrani-usage-probe-" + std::to_string(::getuid()));
  std::error_code ec;
  // Errors here and from mkdir are ignored, since mkdir fails on every run after the first because
  // the folder exists. The lstat below decides whether the folder can be used.
  fs::create_directories(dir.parent_path(), ec);
  (void)::mkdir(dir.c_str(), 0700);
  struct stat sb {};
  // lstat does not follow links, so a symbolic link under this name fails the folder test, and a
  // folder owned by another user is refused too. The caller then gets an empty string. Only after
  // these checks does chmod narrow an existing folder to 0700.
  if (::lstat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != ::getuid()) return "";
  (void)::chmod(dir.c_str(), 0700);
  return dir.string();
}

// regex_match needs the whole string to fit 8-4-4-4-12 hex digits, so nothing can precede or
// follow the id, a slash or dot included.
bool UUIDShaped(const std::string& s) {
  static const std::regex kUUID("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return std::regex_match(s, kUUID);
}

}  // namespace

Object PlanLimit::ToJson() const { return base::json::WriteFields(*this, kPlanLimitFields); }

// An empty list becomes the text null, not [], in line with AddListOrNull and LimitsTree.
std::string LimitsText(const std::vector<PlanLimit>& limits) {
  if (limits.empty()) return "null";
  return base::json::Marshal(LimitRecords(limits));
}

Json LimitsTree(const std::vector<PlanLimit>& limits) {
  if (limits.empty()) return nullptr;
  return base::json::ToJson(LimitRecords(limits));
}

// Keys appear in the order they are added. An empty planType, note or warnings is left out
// altogether, while empty plans, models and limits stay present as null.
std::string Summary::Marshal() const {
  std::vector<Object> plan_list;
  for (const auto& p : plans) {
    Object o;
    o.Add("provider", p.provider).Add("label", p.label);
    if (!p.plan_type.empty()) o.Add("planType", p.plan_type);
    o.Add("active", p.active);
    AddListOrNull(o, "limits", LimitRecords(p.limits));
    Object t;
    t.Add("session", p.tokens.session).Add("weekly", p.tokens.weekly).Add("total", p.tokens.total);
    o.Add("tokens", std::move(t));
    if (!p.note.empty()) o.Add("note", p.note);
    plan_list.push_back(std::move(o));
  }
  std::vector<Object> model_list;
  for (const auto& m : models) {
    Object o;
    o.Add("provider", m.provider).Add("model", m.model).Add("active", m.active).Add("today", m.today);
    o.Add("week", m.week).Add("month", m.month).Add("total", m.total).Add("calls", m.calls);
    model_list.push_back(std::move(o));
  }
  Object out;
  AddListOrNull(out, "plans", std::move(plan_list));
  AddListOrNull(out, "models", std::move(model_list));
  if (!warnings.empty()) out.Add("warnings", Json(warnings));
  out.Add("updatedAt", updated_at.RFC3339());
  return out.Marshal();
}

// Returns a copy made under the lock, so the caller can use it freely while the worker stores new
// limits. A stored failure comes back with its own note; the text here is only for the time before
// the first Store or Load.
Limits ClaudePlanLimits() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  if (s.fetched.set) return s.limits;
  return {{}, "plan limits not read yet — Tovrani refreshes them in the background"};
}

// "5pm (Europe/Berlin)" gives "5pm". The last " (" is the one cut at, and only when the text ends
// in ")"; otherwise the text is returned whole.
std::string DropTimezone(std::string_view text) {
  const auto pos = text.rfind(" (");
  if (pos != std::string_view::npos && pos > 0 && text.ends_with(")")) return std::string(text.substr(0, pos));
  return std::string(text);
}

// Picks the limit lines out of free text and skips all others. "Current session: 42.5% used ·
// resets 5pm (Europe/Berlin)" gives the label "Session", 42.5 and "5pm". An empty result means no
// line was recognised, which ReadClaudeUsage reports as a failure.
std::vector<PlanLimit> ParseClaudeUsage(std::string_view text) {
  // The groups are label, number and reset time, the last one optional as a whole. The two hex
  // escapes are the UTF-8 bytes of the middle dot. The label runs up to the first colon, and the
  // lazy third group leaves trailing white space to the end of the pattern.
  static const std::regex kLine(R"(^\s*Current ([^:]+):\s*([0-9.]+)%\s+used(?:\s*\xC2\xB7\s*resets\s+(.+?))?\s*$)");
  std::vector<PlanLimit> out;
  std::size_t start = 0;
  // With <= a last line without a line break is still read; start then becomes size + 1 and ends
  // the loop.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line(text.substr(start, nl - start));
    start = nl + 1;
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    const std::string num = m[2].str();
    char* end = nullptr;
    const double pct = std::strtod(num.c_str(), &end);
    // The pattern accepts any run of digits and dots, so strtod must use up the whole number: for
    // "1.2.3" it stops at the second dot and the line is skipped.
    if (num.empty() || end != num.c_str() + num.size()) continue;
    PlanLimit l;
    l.label = std::string(base::TrimSpace(m[1].str()));
    // The cast matters because toupper is undefined for negative char values, which bytes of
    // non-ASCII text can be.
    if (!l.label.empty()) l.label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(l.label[0])));
    l.used_pct = pct;
    l.resets = DropTimezone(base::TrimSpace(m[3].matched ? m[3].str() : ""));
    out.push_back(std::move(l));
  }
  return out;
}

// Deletes the transcript the CLI leaves behind for a probe, so that background probes do not pile
// up as sessions. The file lies in the home folder under .claude/projects, in a folder named after
// the working folder, as the session id plus .jsonl.
void RemoveProbeSession(const fs::path& home, const std::string& folder, const std::string& session_id) {
  // Only an id of the CLI's own form names a file here, so no id can reach outside the folder.
  if (!UUIDShaped(session_id)) return;
  // With an empty home the path would be relative and point into the current folder.
  if (home.empty()) return;
  // The working folder is flattened into one name: "/tmp/a.b" becomes "-tmp-a-b".
  std::string name = folder;
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '.') c = '-';
  // A transcript that is missing or cannot be deleted is ignored, as the limits themselves do not
  // depend on it.
  std::error_code ec;
  fs::remove(home / ".claude" / "projects" / name / (session_id + ".jsonl"), ec);
}

// Runs the CLI once and turns its JSON reply into limits. Each failure returns empty limits with a
// note for the user, and success returns limits with an empty note; Loop counts failures by the
// empty limits. It blocks until the process ends or the deadline passes, and it leaves the shared
// state alone.
Limits ReadClaudeUsage(const base::Context& parent, toolpath::Search& path, const base::env::Vars& env) {
  auto bin = path.LookPath("claude");
  if (!bin) return {{}, "Claude CLI is not on PATH — plan limits unavailable"};
  auto [ctx, cancel] = base::WithTimeout(parent, kProbeDeadline);
  procgroup::Command cmd = shellx::CLICommand(ctx, *bin, {"-p", "/usage", "--output-format", "json"}, path);
  const std::string dir = ProbeDir();
  cmd.dir = dir;
  std::string out;
  // Chunks past the cap are taken and thrown away, and the chunk that crosses it is cut to fit.
  // The lambda refers to the local out, which has to stay alive until Run returns.
  cmd.out = procgroup::Stdio::Writer([&out](std::string_view chunk) {
    if (out.size() < kProbeOutputCap) out.append(chunk.substr(0, kProbeOutputCap - out.size()));
  });
  const auto st = procgroup::Run(std::move(cmd));
  cancel();
  if (!st) return {{}, "Claude CLI could not report plan limits: " + st.error().Message()};
  const auto obj = base::json::ParseObject(base::TrimSpace(out));
  if (!obj || base::json::GetBool(*obj, "is_error")) return {{}, "Claude CLI returned no readable plan limits"};
  // Done before the result is parsed, so the transcript goes even when the reply holds no limits.
  // An empty dir means the private folder was refused, and then nothing is deleted.
  if (!dir.empty()) RemoveProbeSession(base::HomeDir(env), dir, base::json::GetString(*obj, "session_id"));
  auto limits = ParseClaudeUsage(base::json::GetString(*obj, "result"));
  if (limits.empty()) return {{}, "Claude CLI reported no plan limits (format may have changed)"};
  return {std::move(limits), ""};
}

// The two named windows come first, since 300 and 10080 would otherwise read "5-hour window" and
// "7-day window". Days are tried before hours because whole days are whole hours too: 2880 gives
// "2-day window", 120 "2-hour window", 90 "90-minute window". def must be positive, as 0 would
// give "0-day window".
std::string WindowLabel(int64_t minutes, int64_t def) {
  if (minutes <= 0) minutes = def;
  if (minutes == 300) return "Session (5h)";
  if (minutes == 10080) return "Week";
  if (minutes % 1440 == 0) return fmt::format("{}-day window", minutes / 1440);
  if (minutes % 60 == 0) return fmt::format("{}-hour window", minutes / 60);
  return fmt::format("{}-minute window", minutes);
}

// A window counts as reported when its length or its use is above zero, so one at 0% with a known
// length is still listed. A use without a length is labelled by the default: five hours for the
// primary window, a week for the secondary.
std::vector<PlanLimit> CodexPlanLimits(const std::optional<RateLimits>& rl) {
  std::vector<PlanLimit> out;
  if (!rl) return out;
  if (rl->primary_window_min > 0 || rl->primary_used_pct > 0)
    out.push_back({WindowLabel(rl->primary_window_min, 300), rl->primary_used_pct, "", rl->primary_resets_at});
  if (rl->secondary_window_min > 0 || rl->secondary_used_pct > 0)
    out.push_back({WindowLabel(rl->secondary_window_min, 10080), rl->secondary_used_pct, "", rl->secondary_resets_at});
  return out;
}

namespace {

// Finds midnight of today and of the first of the month in the machine's time zone and converts
// both to system time. choose::earliest settles a midnight that occurs twice when clocks change;
// without it to_sys would throw.
std::pair<base::SysTime, base::SysTime> DayAndMonthStart(base::SysTime now) {
  const auto* zone = date::current_zone();
  const auto today = date::floor<date::days>(zone->to_local(now));
  const date::year_month_day ymd{today};
  const date::local_days month{ymd.year() / ymd.month() / 1};
  return {zone->to_sys(today, date::choose::earliest), zone->to_sys(month, date::choose::earliest)};
}

// The total comes from the session's own sums, but the weekly and five-hour figures are added turn
// by turn. A long session therefore counts only its recent turns there, and a turn without a
// timestamp counts in neither.
void AddCLISession(Plan& p, const Session& s, base::SysTime week_ago, base::SysTime five_hours_ago) {
  p.active = p.active || s.is_active;
  p.tokens.total += s.totals.TotalProcessed();
  for (const auto& t : s.turns) {
    // cache_read is left out for codex: a turn with 1050 tokens in and out and 800 read from cache
    // counts 1050 there and 1850 for claude.
    const int64_t n = t.in + t.cache_write + t.out + (s.provider == "codex" ? 0 : t.cache_read);
    if (t.timestamp.set && t.timestamp.at > week_ago) p.tokens.weekly += n;
    if (t.timestamp.set && t.timestamp.at > five_hours_ago) p.tokens.session += n;
  }
}

}  // namespace

// Sorts sessions in one pass into two kinds of output: claude and codex sessions add to one plan
// card each, every other provider gets a row per provider and model. The time is a parameter, so
// that all windows are measured from the same instant.
Summary Summarize(const std::vector<Session>& sessions, const std::vector<std::string>& warnings, base::SysTime now) {
  const auto [today, month] = DayAndMonthStart(now);
  const auto week_ago = now - std::chrono::hours(24 * 7), five_hours_ago = now - 5h;
  std::optional<Plan> claude, codex;
  const Session* chosen = nullptr;
  std::vector<ModelUsage> rows;
  for (const auto& s : sessions) {
    if (s.provider == "claude" || s.provider == "codex") {
      auto& p = s.provider == "claude" ? claude : codex;
      if (!p) p = Plan{s.provider, s.provider == "claude" ? "Claude Code" : "Codex"};
      AddCLISession(*p, s, week_ago, five_hours_ago);
      // Keeps the codex session with rate limits that was active last. The pointer stays valid
      // because sessions is not changed here.
      if (s.provider == "codex" && s.rate_limits && (!chosen || s.last_activity_at.After(chosen->last_activity_at)))
        chosen = &s;
      continue;
    }
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const ModelUsage& m) { return m.provider == s.provider && m.model == s.model; });
    // insert may move the rows in memory, so the iterator it returns replaces the old one.
    if (it == rows.end()) it = rows.insert(rows.end(), ModelUsage{s.provider, s.model});
    const int64_t processed = s.totals.TotalProcessed();
    const auto last = s.last_activity_at;
    it->active = it->active || s.is_active;
    it->total += processed;
    it->calls += s.totals.calls;
    // The whole session is booked to the time of its last activity, unlike the turn-by-turn count
    // for plans. Today and month start at local midnights, while week is the last 168 hours, so
    // early in a month week can exceed month.
    if (last.set && last.at >= today) it->today += processed;
    if (last.set && last.at > week_ago) it->week += processed;
    if (last.set && last.at >= month) it->month += processed;
  }
  Summary out;
  if (claude) {
    auto l = ClaudePlanLimits();
    claude->limits = std::move(l.limits);
    claude->note = std::move(l.note);
    out.plans.push_back(std::move(*claude));
  }
  if (codex) {
    if (chosen) {
      codex->plan_type = chosen->rate_limits->plan_type;
      codex->limits = CodexPlanLimits(chosen->rate_limits);
    }
    if (codex->limits.empty())
      codex->note = "Codex has not reported a rate-limit window yet — run a turn to populate it";
    out.plans.push_back(std::move(*codex));
  }
  // Active rows first, then the larger total, then the model name. Rows equal in all three, such
  // as one model from two providers, keep the order in which they first appeared.
  std::stable_sort(rows.begin(), rows.end(), [](const ModelUsage& a, const ModelUsage& b) {
    if (a.active != b.active) return a.active;
    if (a.total != b.total) return a.total > b.total;
    return a.model < b.model;
  });
  out.models = std::move(rows);
  out.warnings = warnings;
  out.updated_at = Time::Local(now);
  return out;
}

Summary BuildSummary(const Sources& src) {
  auto [sessions, warnings] = RecentSessions(20, src);
  return Summarize(sessions, warnings, std::chrono::system_clock::now());
}

// ---- worker ----

WorkerClock WorkerClock::Real() {
  WorkerClock c;
  c.now = [] { return std::chrono::system_clock::now(); };
  // Waits for d, for a kick if a channel is given, or for the end of ctx, whichever comes first.
  // Without a channel, kicks do not shorten the wait.
  c.wait = [](const base::Context& ctx, std::chrono::milliseconds d, base::Chan<int>* kick) {
    auto [wctx, cancel] = base::WithTimeout(ctx, d);
    Woke woke = Woke::kTimer;
    if (kick) {
      if (kick->Recv(wctx)) woke = Woke::kKick;
    } else {
      wctx.Wait();
    }
    cancel();
    // The inner context ends both on the timeout and when ctx ends, so only ctx itself tells the
    // two apart. A kick that was received wins; the next wait then notices the end.
    if (woke != Woke::kKick && ctx.Done()) woke = Woke::kDone;
    return woke;
  };
  // Both bounds are inclusive, so the pause after a success is 300 to 344.999 seconds. Each thread
  // has its own generator, so no lock is needed.
  c.jitter_ms = [] {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return static_cast<int64_t>(std::uniform_int_distribution<int64_t>(0, 44999)(rng));
  };
  return c;
}

// Made on first use and exactly once, so TurnCompleted may be called before Start or from another
// thread. The channel holds one kick.
base::Chan<int>& Worker::Kick() {
  std::call_once(once_, [this] { kick_ = std::make_unique<base::Chan<int>>(1); });
  return *kick_;
}

void Worker::Start(const base::Context& ctx) {
  (void)Kick();
  // Loading comes before the loop starts, so the loop's later Store cannot be overwritten by the
  // older snapshot.
  Load();
  // The loop ends with ctx, or when the worker goes (its group cancels and joins it).
  loop_ = std::make_unique<base::TaskGroup>(1, ctx);
  loop_->Go([this](const base::Context& run) { Loop(run); });
}

// While a kick is queued a further one is dropped, so a burst of turns leads to a single wake-up.
void Worker::TurnCompleted() { (void)Kick().TrySend(1); }

// Probes at once on the caller's thread, without asking Fresh. Apart from cancellation a failure
// is stored too and replaces earlier limits with its note. The cancelled case is recognised by its
// text, which must stay the same here, in Loop and in RunProbe.
Limits Worker::RefreshNow(const base::Context& ctx) {
  Limits l = RunProbe(ctx);
  // A caller that went away gets its note alone: the stored limits and the file stay.
  if (l.note == "usage probe cancelled") return l;
  Store(l, Clock.now());
  if (OnUpdate) OnUpdate(l.limits, l.note);
  return l;
}

// Waits, probes if the stored limits are old, then picks the next pause. The first wait is 50
// seconds.
void Worker::Loop(const base::Context& ctx) {
  int failures = 0;
  std::chrono::milliseconds delay = 50s;
  for (;;) {
    auto woke = Clock.wait(ctx, delay, &Kick());
    // After a kick it waits 25 seconds more without listening, so turns ending close together
    // share one probe; a kick arriving meanwhile stays queued for the next round.
    if (woke == WorkerClock::Woke::kKick) woke = Clock.wait(ctx, 25s, nullptr);
    if (woke == WorkerClock::Woke::kDone) return;
    if (!Fresh()) {
      Limits l = RunProbe(ctx);
      if (l.note == "usage probe cancelled") return;  // the engine is stopping
      Store(l, Clock.now());
      if (OnUpdate) OnUpdate(l.limits, l.note);
      failures = l.limits.empty() ? failures + 1 : 0;
    }
    static constexpr std::chrono::minutes kBackoff[] = {15min, 30min, 60min};
    // Failures 1, 2 and 3 pause 15, 30 and 60 minutes, and further ones stay at 60. A kick still
    // cuts these pauses short. When the limits were fresh, the failure count is unchanged.
    delay = failures == 0 ? std::chrono::milliseconds(300s) + std::chrono::milliseconds(Clock.jitter_ms())
                          : std::chrono::milliseconds(kBackoff[std::min(failures, 3) - 1]);
  }
}

// Runs the probe as a task and waits for it on a channel, so the caller can leave early when ctx
// ends. The task shares ownership of the channel and holds copies of Probe, Path and Env, so a
// late answer still has somewhere to go after the caller has left.
Limits Worker::RunProbe(const base::Context& ctx) {
  auto result = std::make_shared<base::Chan<Limits>>(1);
  probes_.Go(
      [result, probe = Probe, path = Path, env = Env](const base::Context& group) {
        (void)result->TrySend(probe ? probe() : ReadClaudeUsage(group, toolpath::OrProcess(path), env));
      },
      base::TaskGroup::WhenFull::kRefuse);
  auto [wctx, cancel] = base::WithTimeout(ctx, kProbeDeadline);
  auto got = result->Recv(wctx);
  cancel();
  if (got) return std::move(*got);
  // An answer that arrived is returned even if ctx has ended since. Without one, ctx separates a
  // cancelled wait from one that ran out of time.
  if (ctx.Done()) return {{}, "usage probe cancelled"};
  return {{}, "the Claude CLI did not report plan limits in time"};
}

// Limits count as fresh for less than 120 seconds. This includes stored failures and a snapshot
// loaded from disk, so a restart shortly after a probe does not cause another.
bool Worker::Fresh() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  return s.fetched.set && Clock.now() - s.fetched.at < 120s;
}

// Memory is updated first and the lock released before the file is written, so readers never wait
// for the disk. With an empty DataDir the limits live in memory only.
void Worker::Store(const Limits& l, base::SysTime at) {
  const Time fetched = Time::Local(at);
  {
    auto& s = State();
    std::lock_guard lk(s.mu);
    s.limits = l;
    s.fetched = fetched;
  }
  if (DataDir.empty()) return;
  Object body;
  AddListOrNull(body, "limits", LimitRecords(l.limits));
  body.Add("note", l.note).Add("fetched", fetched.RFC3339());
  (void)base::WriteFileAtomic(fs::path(DataDir) / "usage_plans.json", body.Marshal());
}

// Takes over the snapshot written by Store. Any problem on the way returns before the shared state
// is touched.
void Worker::Load() {
  if (DataDir.empty()) return;
  const fs::path p = fs::path(DataDir) / "usage_plans.json";
  struct stat sb {};
  // Only a regular file of at most 1 MiB is read; lstat makes a symbolic link fail the test.
  if (::lstat(p.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > (1 << 20)) return;
  auto text = base::ReadFile(p);
  if (!text) return;
  const auto obj = base::json::ParseObject(*text);
  if (!obj) return;
  const Time fetched = ParseTime(base::json::GetString(*obj, "fetched"));
  // Without a readable time the age is unknown and Fresh could not judge the limits, so the
  // snapshot is ignored.
  if (!fetched.set) return;
  Limits l;
  l.note = base::json::GetString(*obj, "note");
  // Store writes an empty list as null, which is no array, so the limits then stay empty and only
  // the note is restored.
  if (auto it = obj->find("limits"); it != obj->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      base::json::ReadFields(e, l.limits.emplace_back(), kPlanLimitFields);
    }
  }
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.limits = std::move(l);
  s.fetched = fetched;
}

// Returns the process to the state before any read: ClaudePlanLimits gives its first note again
// and Fresh is false.
void ResetPlanState() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.limits = {};
  s.fetched = {};
}

}  // namespace tovrani::usage
