// The JSON form of the records, the program's own runs from the session store, the listings
// and the watcher.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <date/tz.h>

#include "auth/auth.hpp"
#include "base/json_record.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "usage/usage.hpp"

namespace tovrani::usage {
namespace fs = std::filesystem;
using base::json::Json;
using base::json::Object;

// ---- JSON ----

int64_t Totals::TotalProcessed() const {
  // Codex input already contains the cached tokens, so adding cache_read would count them twice.
  // Input 1000, cache_read 800 and output 50 give 1050 for codex, but 1850 for another provider.
  return input + cache_create + output + (provider == "codex" ? 0 : cache_read);
}

Object Totals::ToJson() const {
  Object o;
  o.Add("provider", provider).Add("sessionId", session_id).Add("project", project).Add("calls", calls);
  o.Add("input", input).Add("cacheCreate", cache_create).Add("cacheRead", cache_read).Add("output", output);
  // An unset time is still written, as the year-one text from RFC3339(), so the key is present in
  // each record.
  o.Add("updated", updated.RFC3339());
  return o;
}

Object PerTurn::ToJson() const {
  Object o;
  o.Add("timestamp", timestamp.RFC3339()).Add("model", model).Add("in", in).Add("out", out);
  o.Add("cacheRead", cache_read).Add("cacheWrite", cache_write).Add("isSidechain", is_sidechain);
  // Zero for sidechain turns and for the program's own runs, which carry no context size.
  o.Add("contextAfterTurn", context_after_turn);
  return o;
}

Object RateLimits::ToJson() const {
  Object o;
  o.Add("primaryUsedPct", primary_used_pct).Add("secondaryUsedPct", secondary_used_pct);
  o.Add("primaryWindowMin", primary_window_min).Add("secondaryWindowMin", secondary_window_min);
  o.Add("primaryResetsAt", primary_resets_at).Add("secondaryResetsAt", secondary_resets_at);
  o.Add("planType", plan_type);
  return o;
}

Object Session::ToJson() const {
  Object o;
  o.Add("provider", provider).Add("sessionId", session_id).Add("project", project).Add("model", model);
  o.Add("cwd", cwd).Add("gitBranch", git_branch).Add("startedAt", started_at.RFC3339());
  o.Add("lastActivityAt", last_activity_at.RFC3339()).Add("isActive", is_active);
  o.Add("contextWindow", context_window).Add("contextWindowSource", context_window_source);
  o.Add("currentContextTokens", current_context_tokens).Add("contextPctUsed", context_pct_used);
  o.Add("contextPctLeft", context_pct_left).Add("totals", totals.ToJson());
  o.Add("sidechainTotals", sidechain_totals.ToJson());
  // AttachPeriods fills periods for the program's own runs. Sessions parsed from transcripts leave
  // it empty, and the key is then omitted.
  if (periods) {
    Object p;
    p.Add("daily", periods->daily.ToJson()).Add("monthly", periods->monthly.ToJson());
    o.Add("periods", std::move(p));
  }
  if (turns.empty()) {
    // No turns are written as null, not as an empty array, so the key stays present, unlike
    // rateLimits below.
    o.Add("turns", Json());
  } else {
    std::vector<Object> list;
    for (const auto& t : turns) list.push_back(t.ToJson());
    o.Add("turns", std::move(list));
  }
  if (rate_limits) o.Add("rateLimits", rate_limits->ToJson());
  return o;
}

std::vector<Object> SessionRecords(const std::vector<Session>& sessions) {
  std::vector<Object> list;
  list.reserve(sessions.size());
  for (const auto& s : sessions) list.push_back(s.ToJson());
  return list;
}

std::string MarshalSessions(const std::vector<Session>& sessions) {
  return base::json::Marshal(SessionRecords(sessions));
}

// ---- own runs ----

std::string OwnRunProvider(const std::string& model_ref) {
  // Lower case first, so the prefixes match in any spelling: "GGUF:x" gives "llama-server". The
  // "-cli" suffix is tested before the prefixes and wins over them. An empty result makes Local
  // drop the run.
  const std::string ref = base::ToLower(model_ref);
  if (ref.empty() || ref.ends_with("-cli")) return "";
  if (ref.starts_with("gguf:")) return "llama-server";
  if (ref.starts_with("cloud:")) return "cloud";
  return "ollama";
}

namespace {

Time FromStore(double secs) {
  // The bound keeps secs * 1e9 at or below 9.0e18, which fits int64_t (about 9.22e18). NaN,
  // infinity and larger values become an unset time.
  if (!std::isfinite(secs) || std::fabs(secs) > 9.0e9) return {};
  const auto ns = std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9));
  return Time::Local(base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(ns)));
}

// What ReadRow gathers for one chat run over several rows, before FromRun turns it into a Session.
struct Run {
  std::string session_id, model, cwd;
  Time started, last;
  Totals totals;
  // Set once a row with token counts has been added. Local skips runs where it stays false.
  bool counted = false;
};

// ReadRow reads these seven columns by position, so their order must match it. Sorting by run
// start and then event sequence makes a run's last row its latest event. The inner joins leave out
// runs that have neither event type.
constexpr std::string_view kRunsQuery = R"sql(
SELECT r.id, r.session_id, r.created_at, COALESCE(s.model_ref, ''), e.type, e.payload_json, e.created_at
FROM chat_runs r JOIN sessions s ON s.id = r.session_id JOIN chat_run_events e ON e.run_id = r.id
WHERE e.type IN (?, ?) ORDER BY r.created_at, e.seq)sql";

void ReadRow(const base::sqlite::Cursor& row, std::map<std::string, Run>& runs, std::vector<std::string>& order) {
  const std::string id = row.Text(0);
  // The first row of a run creates its entry. The map sorts by id, so order keeps the sequence in
  // which the query delivered the runs.
  auto [it, fresh] = runs.try_emplace(id);
  Run& r = it->second;
  if (fresh) {
    r.session_id = row.Text(1);
    r.model = row.Text(3);
    r.started = FromStore(row.Real(2));
    order.push_back(id);
  }
  // Set before the payload is parsed, so a row with an unreadable payload still moves the run's
  // last activity.
  r.last = FromStore(row.Real(6));
  const auto payload = base::json::ParseObject(row.Text(5));
  if (!payload) return;
  const std::string type = row.Text(4);
  if (type == "chat.context") {
    // The model recorded in the run's context replaces the session's model_ref taken from the
    // first row, and so also decides the provider.
    if (auto m = base::json::GetString(*payload, "model"); !m.empty()) r.model = m;
    if (auto c = base::json::GetString(*payload, "cwd"); !c.empty()) r.cwd = c;
    return;
  }
  // Missing, non-numeric, non-finite or too large counts read as 0. The 9e18 limit keeps the cast
  // to int64_t within range.
  auto num = [](const Json* tokens, const char* k) -> int64_t {
    if (!tokens || !tokens->is_object() || !tokens->contains(k) || !(*tokens)[k].is_number()) return 0;
    const double d = (*tokens)[k].get<double>();
    return std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<int64_t>(std::trunc(d)) : 0;
  };
  const Json* tokens = payload->contains("tokens") ? &(*payload)["tokens"] : nullptr;
  const int64_t prompt = num(tokens, "prompt"), completion = num(tokens, "completion");
  // An event without usage is no call. It leaves counted as it was.
  if (prompt == 0 && completion == 0) return;
  r.totals.calls++;
  r.totals.input += prompt;
  r.totals.output += completion;
  r.totals.updated = r.last;
  r.counted = true;
}

Session FromRun(const Run& r, const std::string& provider, base::SysTime now) {
  Session s;
  s.provider = provider;
  s.session_id = r.session_id;
  s.project = "tovrani";
  s.model = r.model;
  s.cwd = r.cwd;
  s.started_at = r.started;
  s.last_activity_at = r.last;
  // Active means the last event is at most 120 seconds old: 119 seconds ago counts, 121 does not.
  // A run without a known last time is inactive.
  s.is_active = r.last.set && now - r.last.at <= std::chrono::seconds(120);
  s.totals = r.totals;
  // The totals repeat the identity because All hands them out without the session around them.
  s.totals.provider = provider;
  s.totals.session_id = r.session_id;
  // A run gives exactly one turn with zero cache and context figures; OnePerSession later joins
  // these turns into the session's list.
  s.turns.push_back({r.last, r.model, r.totals.input, r.totals.output, 0, 0, false, 0});
  return s;
}

bool NewerFirst(const Session& a, const Session& b) { return a.last_activity_at.After(b.last_activity_at); }

// Midnight of today and of the month's first day, in the local zone.
std::pair<Time, Time> PeriodStarts(base::SysTime now) {
  const auto* zone = date::current_zone();
  const auto local = zone->to_local(now);
  const auto today = date::floor<date::days>(local);
  const date::year_month_day ymd{today};
  const date::local_days month{ymd.year() / ymd.month() / 1};
  // Around a clock change, midnight can occur twice or not at all. Without choose::earliest the
  // conversion would throw in those cases.
  auto sys = [&](date::local_days d) { return Time::Local(zone->to_sys(d, date::choose::earliest)); };
  return {sys(today), sys(month)};
}

// Sums the runs per provider and model, then gives each run a copy of its group's sums. Two runs
// of one model today with 100 and 50 input tokens both show a daily input of 150. It has to run
// before OnePerSession, which keeps only the latest model of a session.
void AttachPeriods(std::vector<Session>& sessions, base::SysTime now) {
  const auto [today, month] = PeriodStarts(now);
  std::map<std::pair<std::string, std::string>, Periods> groups;
  for (const auto& s : sessions) {
    Periods& g = groups[{s.provider, s.model}];
    // Today never starts before the month does, so a run older than the month belongs to neither
    // sum.
    if (s.last_activity_at.Before(month)) continue;
    MergeTotals(g.monthly, s.totals);
    if (!s.last_activity_at.Before(today)) MergeTotals(g.daily, s.totals);
  }
  for (auto& s : sessions) {
    Periods p = groups[{s.provider, s.model}];
    for (auto [t, label] : {std::pair{&p.daily, "daily"}, std::pair{&p.monthly, "monthly"}}) {
      t->provider = s.provider;
      // In period totals, session_id holds the model and project holds the label "daily" or
      // "monthly".
      t->session_id = s.model;
      t->project = label;
    }
    s.periods = p;
  }
}

// Each turn of a chat is a run of its own; the lists show what each session used, so the runs
// of one session and provider become one record: summed totals, every run's turn (oldest
// first), the first start, and the model and activity of its latest run. runs: newest first.
std::vector<Session> OnePerSession(std::vector<Session> runs) {
  std::vector<Session> out;
  // Holds positions in out, not pointers, because push_back may move the elements.
  std::map<std::pair<std::string, std::string>, std::size_t> at;
  for (auto& r : runs) {
    auto [it, first] = at.try_emplace({r.provider, r.session_id}, out.size());
    if (first) {
      // The first run met is the newest, so its model, last activity and periods stand for the
      // whole session.
      out.push_back(std::move(r));
      continue;
    }
    Session& s = out[it->second];
    MergeTotals(s.totals, r.totals);
    if (r.started_at.Before(s.started_at)) s.started_at = r.started_at;
    // The working directory comes from the newest run that has one.
    if (s.cwd.empty()) s.cwd = r.cwd;
    s.is_active = s.is_active || r.is_active;
    // Runs arrive newest first, so inserting at the front turns the arrival order 3, 2, 1 into 1,
    // 2, 3.
    s.turns.insert(s.turns.begin(), r.turns.begin(), r.turns.end());
  }
  return out;
}

fs::path StorePath(const Sources& src) { return fs::path(src.data_dir) / "sessions.db"; }

}  // namespace

// Adds the counters only. Provider, session and project of the target stay as they are, so callers
// set them themselves.
void MergeTotals(Totals& into, const Totals& add) {
  into.calls += add.calls;
  into.input += add.input;
  into.cache_create += add.cache_create;
  into.cache_read += add.cache_read;
  into.output += add.output;
  if (add.updated.After(into.updated)) into.updated = add.updated;
}

Sources SourcesOf(const auth::Store& store, const base::env::Vars& env) {
  // The settings function holds its own copy of the store and loads afresh on each call, so it
  // sees later changes to the settings.
  return Sources{.data_dir = store.DataDir(), .settings = [store] { return store.Load(); }, .env = env};
}

// Reads the rows into runs, turns the counted ones into sessions, attaches the period sums and
// merges by session. A missing store, a failed open and a failed query all give an empty list.
std::vector<Session> Local(const Sources& src) {
  const fs::path path = StorePath(src);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  base::sqlite::OpenOptions opts;
  // Usage is only read here. The connection is opened so that it cannot change the session store.
  opts.read_only = true;
  opts.readers = 0;
  opts.query_only = true;
  auto db = base::sqlite::Db::Open(path, opts);
  if (!db) return {};
  std::map<std::string, Run> runs;
  std::vector<std::string> order;
  const auto st = (*db)->EachArgs(kRunsQuery, {std::string("chat.context"), std::string("chat.done")},
                                  [&](const base::sqlite::Cursor& row) {
                                    // A row of another width is skipped, and the OK status lets
                                    // the query go on.
                                    if (row.Size() == 7) ReadRow(row, runs, order);
                                    return base::Status{};
                                  });
  (void)(*db)->Close();
  // Runs gathered before a failure are dropped too, so partial sums are not shown as complete.
  if (!st) return {};
  const auto now = std::chrono::system_clock::now();
  std::vector<Session> out;
  for (const auto& id : order) {
    const Run& r = runs[id];
    // Worked out only after all rows are read, since a later context event can still change the
    // model.
    const std::string provider = OwnRunProvider(r.model);
    if (r.counted && !provider.empty()) out.push_back(FromRun(r, provider, now));
  }
  // OnePerSession relies on this newest-first order.
  std::stable_sort(out.begin(), out.end(), NewerFirst);
  AttachPeriods(out, now);
  return OnePerSession(std::move(out));
}

StoreStamp LocalStoreStamp(const Sources& src) {
  StoreStamp st;
  const std::string base = StorePath(src).string();
  // In WAL mode SQLite writes changes to the -wal file first, so the main file alone may look
  // unchanged after a new run.
  for (const std::string& p : {base, base + "-wal"}) {
    struct stat sb {};
    if (::stat(p.c_str(), &sb) != 0) continue;
    const auto mt = base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
        std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
    // The later time of the two files and the sum of their sizes: 4096 and 8192 bytes give 12288.
    st.mod_time = st.found ? std::max(st.mod_time, mt) : mt;
    st.size += sb.st_size;
    st.found = true;
  }
  return st;
}

std::vector<Session> LocalCached(const Sources& src) {
  // Process-lifetime: the last reading of each session store, kept until the store changes.
  struct Cached {
    StoreStamp stamp;
    std::vector<Session> sessions;
  };
  static std::mutex mu;
  // Allocated once and not freed, so no destructor runs at exit while another thread may still use
  // it.
  static auto* cache = new std::map<std::string, Cached>();
  // Taken before the store is read. If the store changes during the reading, the saved stamp is
  // already old and the next call reads again.
  const StoreStamp now = LocalStoreStamp(src);
  if (!now.found) return Local(src);
  // Held during the reading as well, so callers arriving together wait for one reading instead of
  // each doing their own.
  std::lock_guard lk(mu);
  const std::string key = StorePath(src).string();
  if (auto it = cache->find(key);
      it != cache->end() && it->second.stamp.mod_time == now.mod_time && it->second.stamp.size == now.size) {
    return it->second.sessions;
  }
  auto& entry = (*cache)[key];
  entry = Cached{now, Local(src)};
  return entry.sessions;
}

// ---- listings ----

namespace {
std::vector<Totals> TranscriptTotals(const std::vector<std::string>& dirs, const std::string& provider,
                                     const Windows& windows) {
  std::vector<Totals> out;
  for (const auto& d : dirs)
    for (const auto& f : ListTranscriptFiles(d, provider)) {
      Session s = ParseTranscript(f.path, provider, windows);
      // Files without a counted call, including ones that could not be opened, are left out.
      if (s.totals.calls > 0) out.push_back(s.totals);
    }
  std::stable_sort(out.begin(), out.end(), [](const Totals& a, const Totals& b) { return a.updated.After(b.updated); });
  return out;
}
}  // namespace

std::vector<Totals> Claude(const Sources& src) {
  auto d = ClaudeDir(src);
  return d ? TranscriptTotals({*d}, "claude", src.Settings().model_context_windows) : std::vector<Totals>{};
}

// No windows are passed because ParseTranscript uses them for Claude only.
std::vector<Totals> Codex(const Sources& src) { return TranscriptTotals(CodexDirs(src), "codex", {}); }

std::vector<Totals> All(const Sources& src) {
  std::vector<Totals> out = Claude(src);
  for (auto& t : Codex(src)) out.push_back(std::move(t));
  for (auto& s : Local(src)) out.push_back(std::move(s.totals));
  // Each part is sorted only within itself, so the joined list needs its own sort.
  std::stable_sort(out.begin(), out.end(), [](const Totals& a, const Totals& b) { return a.updated.After(b.updated); });
  return out;
}

Totals Grand(const std::string& provider, const Sources& src) {
  Totals g;
  g.provider = provider;
  for (const auto& t : All(src)) {
    // An empty provider sums up everything.
    if (!provider.empty() && t.provider != provider) continue;
    MergeTotals(g, t);
  }
  // The sum has no single time of its own. GrandSessions, in contrast, keeps the latest one.
  g.updated = {};
  return g;
}

std::pair<std::vector<Session>, std::vector<std::string>> Sessions(const Sources& src) {
  auto [files, warnings] = TranscriptFiles(src);
  const Windows windows = src.Settings().model_context_windows;
  std::vector<Session> out;
  for (const auto& f : files) {
    // Parses each transcript anew; RecentSessions is the variant that goes through the cache.
    Session s = ParseTranscript(f.path, f.provider, windows);
    if (s.totals.calls > 0) out.push_back(std::move(s));
  }
  for (auto& s : Local(src)) out.push_back(std::move(s));
  std::stable_sort(out.begin(), out.end(), NewerFirst);
  return {std::move(out), std::move(warnings)};
}

std::pair<std::vector<Session>, std::vector<std::string>> RecentSessions(int limit, const Sources& src) {
  const int per = limit > 0 ? limit : 20;
  auto [files, warnings] = TranscriptFiles(src);
  const Windows windows = src.Settings().model_context_windows;
  std::stable_sort(files.begin(), files.end(),
                   [](const TranscriptFile& a, const TranscriptFile& b) { return a.mod_time > b.mod_time; });
  // Needs the full list, before the limit below applies. Otherwise cached files beyond the limit
  // would be thrown out and parsed again.
  ForgetMissing(files);
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::seconds(604800);
  std::map<std::string, int> taken;
  std::vector<Session> out;
  for (const auto& f : files) {
    int& n = taken[f.provider];
    // Files of the last 7 days (604800 seconds) are all taken; older ones only fill up to the
    // limit per provider. With a limit of 20, 30 recent files give 30, while 5 recent ones are
    // joined by up to 15 older. This depends on the newest-first order.
    if (f.mod_time < cutoff && n >= per) continue;
    // Counted before parsing, so a file without calls uses up a place as well.
    n++;
    Session s = ParseCached(f, windows);
    if (s.totals.calls > 0) out.push_back(std::move(s));
  }
  // The program's own sessions are added in full; the limit applies to transcripts.
  for (auto& s : LocalCached(src)) out.push_back(std::move(s));
  std::stable_sort(out.begin(), out.end(), NewerFirst);
  return {std::move(out), std::move(warnings)};
}

Totals GrandSessions(const std::vector<Session>& sessions, const std::string& provider) {
  Totals g;
  g.provider = provider;
  for (const auto& s : sessions)
    if (provider.empty() || s.provider == provider) MergeTotals(g, s.totals);
  return g;
}

// ---- watcher ----

void Watcher::Start(const base::Context& ctx, Sources where) {
  std::lock_guard lk(mu_);
  // A second start changes nothing, and its sources are ignored.
  if (poll_) return;
  // Set before the task exists, because PublishChanges reads it without the lock.
  Where = std::move(where);
  // The task ends with ctx, or when the watcher goes (its group cancels and joins it).
  poll_ = std::make_unique<base::TaskGroup>(1, ctx);
  // The first round runs at once; the following ones come after a wait of 2 seconds each.
  poll_->Go([this](const base::Context& run) {
    do {
      PublishChanges();
    } while (!run.WaitFor(std::chrono::seconds(2)));
  });
}

std::pair<std::shared_ptr<Watcher::Queue>, std::function<void()>> Watcher::Subscribe() {
  auto q = std::make_shared<Queue>(16);
  {
    std::lock_guard lk(mu_);
    subs_.insert(q);
  }
  // The returned function keeps the queue alive but holds a plain pointer to the watcher, so it
  // must not be called once the watcher is gone. Calling it twice is harmless, as only the call
  // that removes the queue closes it.
  return {q, [this, q] {
            std::lock_guard lk(mu_);
            if (subs_.erase(q) > 0) q->Close();
          }};
}

// Compares stamps under the lock, parses the changed files without it, then takes it again to
// publish. Slow parsing therefore does not hold up Subscribe.
void Watcher::PublishChanges() {
  auto files = TranscriptFiles(Where).first;
  const Windows windows = Where.Settings().model_context_windows;
  std::stable_sort(files.begin(), files.end(),
                   [](const TranscriptFile& a, const TranscriptFile& b) { return a.mod_time > b.mod_time; });
  std::vector<TranscriptFile> candidates;
  bool own_changed = false;
  {
    std::lock_guard lk(mu_);
    // Read before the loop fills files_, so it holds for the whole round.
    const bool first = files_.empty();
    std::set<std::string> first_of;
    for (const auto& f : files) {
      const FileStamp now{f.mod_time, f.size};
      auto it = files_.find(f.path);
      const bool changed = it == files_.end() || !(it->second == now);
      // Each file's stamp is stored, also in the first round, so older files that were not picked
      // count as unchanged later.
      files_[f.path] = now;
      // The first round picks only the newest file of each provider; later rounds pick each new or
      // changed one. With 50 Claude and 10 Codex files at the start, two are parsed.
      if (first ? first_of.insert(f.provider).second : changed) candidates.push_back(f);
    }
    const StoreStamp st = LocalStoreStamp(Where);
    if (st.found) {
      const FileStamp now{st.mod_time, st.size};
      // The session store shares files_ with the transcripts, under its own path as key.
      const std::string key = StorePath(Where).string();
      auto it = files_.find(key);
      own_changed = first || it == files_.end() || !(it->second == now);
      files_[key] = now;
    }
  }
  std::vector<Session> sessions;
  for (const auto& f : candidates) {
    Session s = ParseCached(f, windows);
    if (s.totals.calls > 0) sessions.push_back(std::move(s));
  }
  if (own_changed)
    for (auto& s : LocalCached(Where)) sessions.push_back(std::move(s));
  std::lock_guard lk(mu_);
  for (const auto& s : sessions) {
    const std::string key = s.provider + ":" + s.session_id;
    auto it = known_.find(key);
    // A changed file is not enough: the session is sent only when its last activity is later than
    // the one sent before.
    if (it != known_.end() && !s.last_activity_at.After(it->second)) continue;
    known_[key] = s.last_activity_at;
    for (const auto& q : subs_) (void)q->TrySend(s);
  }
}

Watcher& DefaultWatcher() {
  // Never destroyed, so its polling task is not torn down during static destruction at exit.
  static auto* w = new Watcher();
  return *w;
}

}  // namespace tovrani::usage
