/*
 * Builds the route table that turns the state of one web server into JSON replies, and holds the
 * handlers behind it. ProductRoutes copies the data directory and usage sources and opens the card
 * store while the table is built, whereas the access token, storage manifest and plan worker are
 * read per request. The state and storage routes both go through ManifestOrBootstrap, which may
 * replace the manifest kept on the server. The update routes share the job in s.update under its
 * mutex: HandleUpdate claims it, installs with the lock released and records the end, so
 * HandleUpdateStatus can answer meanwhile.
 */
#include "live/product.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/json_record.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "base/version.hpp"
#include "live/live.hpp"
#include "live/routes.hpp"
#include "procgroup/process.hpp"
#include "provider/ollama.hpp"
#include "runtime/local/detect.hpp"
#include "system/storage/bootstrap.hpp"
#include "usage/usage.hpp"

namespace tovrani::live {

using base::json::Json;
using base::json::Object;

namespace {

// Wall-clock seconds, so a clock change during an install can make finished_at smaller than
// started_at.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fills the gaps in a copy of the configured updater, leaving deps untouched. check and apply are
// defaulted separately, so a caller may replace just one of them. The default apply captures its
// own copy of deps.env instead of a reference to s.
SelfUpdater Updater(const Server& s) {
  SelfUpdater u = s.deps.updater;
  if (!u.check) u.check = selfupdate::Check;
  if (!u.apply) {
    u.apply = [env = s.deps.env](const base::Context& ctx, std::string_view current, bool force,
                                 selfupdate::Result& out) {
      selfupdate::Options opts;
      opts.env = env;
      return selfupdate::ApplyWith(ctx, current, force, opts, out);
    };
  }
  return u;
}

// needs_setup is the one value that varies between calls; the rest is fixed at build time. Clients
// see the keys in the order written here.
Object Capabilities(bool needs_setup) {
  // Gives every listed key the same flag. A section with an exception adds it afterwards, as chat
  // does with team_chat set to false.
  auto all = [](std::initializer_list<const char*> keys, bool v) {
    Object o;
    for (const char* k : keys) o.Add(k, v);
    return o;
  };
  return Object{
      {"tovrani_version", base::kBuildVersion},
      {"product_api_version", 1},
      {"engine_api_version", 1},
      {"needs_setup", needs_setup},
      {"auth", Object{{"methods", std::vector<std::string>{"bearer", "browser_session"}}, {"mfa_local", true}}},
      {"streams", all({"product_events", "engine_events", "engine_ws"}, true)},
      {"chat", all({"sessions", "streaming", "stop", "attachments", "delegate", "approvals", "approval_diff_preview",
                    "file_diff_cards", "activity_replay", "compaction"},
                   true)
                   .Add("team_chat", false)},
      {"agents",
       all({"list", "settings", "dm", "direct_chat", "draft_persona", "create", "vaulet_reload", "schedule"}, true)},
      {"views", all({"viruri", "zez_izi", "vezi_traces", "usage", "brain_log"}, true).Add("brain_memory", false)},
      {"models", all({"custom_cloud", "ollama_pull", "gguf_download", "scan", "jobs", "cli_mcp", "cli_model_catalog",
                      "per_model_settings", "runtime_config"},
                     true)},
      {"mcp", all({"brelm_server", "cli_injection", "standalone_registration", "health", "external_hub",
                   "external_server_add_api", "external_server_oauth", "external_transports"},
                  true)},
      {"automation", all({"notification_inbox", "durable_agent_schedules", "run_scheduled_agent_now"}, true)
                         .Add("general_task_scheduler", false)},
      {"network", Object{{"config", true}, {"access_log", false}}},
      {"updates", all({"server_self_update", "verified_download"}, true)},
      {"legacy_parity", all({"tasks", "scheduler_general", "mailbox", "reporter_scans", "notification_webhooks",
                             "auto_loop", "pause_resume", "team_chat", "brain_memory_rich"},
                            false)},
  };
}

// A manifest with no databases and no files counts as ready, since nothing in it is unready.
bool AllReady(const system::storage::Manifest& m) {
  for (const auto& d : m.DBs) {
    if (!d.Ready) return false;
  }
  for (const auto& f : m.Files) {
    if (!f.Ready) return false;
  }
  return true;
}

// The storage manifest kept at start, or the one a fresh bootstrap gives. A kept manifest with an
// entry not ready is taken again: at first start the engine may have held brain.db while the web
// server's bootstrap ran, and that passing lock must not stay reported for the process's life.
std::optional<system::storage::Manifest> ManifestOrBootstrap(Server& s) {
  if (auto m = s.Manifest(); m && AllReady(*m)) return m;
  auto m = system::storage::Bootstrap(s.deps.data_dir);
  // A failed bootstrap gives nullopt even when an unready manifest is kept. The kept one is left
  // in place, so the next request tries the bootstrap again.
  if (!m) return std::nullopt;
  s.SetManifest(*m);
  return s.Manifest();
}

// Rows of the activity log, newest first; nullopt when the database or table cannot be read.
std::optional<std::vector<Object>> ReadBrainLog(const std::string& data_dir, int n, const std::string& level,
                                                const std::string& source) {
  const auto path = std::filesystem::path(data_dir) / "brain.db";
  std::error_code ec;
  // The error_code overload keeps a missing or unreachable path from throwing. A directory named
  // brain.db is turned away here too, before SQLite is asked to open it.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  base::sqlite::OpenOptions opts;
  // Read-only access, so that serving the log cannot change the database the engine writes.
  opts.read_only = true;
  opts.wal = false;
  opts.readers = 0;
  auto db = base::sqlite::Db::Open(path, opts);
  if (!db) return std::nullopt;
  // The always-true condition lets each filter append its own AND clause. Filter values travel as
  // bound arguments, so quotes in them are compared as plain text. With level "warn" and n 5 the
  // clauses end in "WHERE 1=1 AND level = ? ORDER BY id DESC LIMIT ?" and args holds "warn", 5;
  // args must be filled in the order of the placeholders.
  std::string sql = "SELECT id, ts, level, source, message, payload FROM brain_log WHERE 1=1";
  std::vector<base::sqlite::Value> args;
  if (!level.empty()) {
    sql += " AND level = ?";
    args.emplace_back(level);
  }
  if (!source.empty()) {
    sql += " AND source = ?";
    args.emplace_back(source);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(int64_t(n));
  std::vector<Object> rows;
  auto st = (*db)->EachArgs(sql, args, [&](const base::sqlite::Cursor& c) -> base::Status {
    // Columns 1 to 5 are the texts; a row with NULL in one of them is passed over and the scan
    // goes on. Such a row has already used up a place under LIMIT, so fewer than n rows can come
    // back even when older ones exist.
    for (int i = 1; i < 6; ++i) {
      if (c.IsNull(i)) return {};
    }
    rows.push_back(Object{{"id", c.Int(0)},
                          {"ts", c.Text(1)},
                          {"level", c.Text(2)},
                          {"source", c.Text(3)},
                          {"message", c.Text(4)},
                          {"payload", c.Text(5)}});
    return {};
  });
  // An error midway discards the rows gathered so far, so callers get a full answer or nullopt,
  // not a partial list.
  if (!st) return std::nullopt;
  return rows;
}

// The brain-log filter value: trimmed, with "" and "all" meaning none.
std::string Filter(const net::Values& q, std::string_view key) {
  // The match on "all" is case-sensitive: " warn " becomes "warn" and "all" becomes "", but "ALL"
  // stays a real filter. An empty result makes ReadBrainLog leave the condition out.
  std::string v(base::TrimSpace(q.Get(key)));
  return v == "all" ? "" : v;
}

// Accepts 1 to 500 and answers 200 for anything else instead of clamping, so "501", "0", "-3" and
// "x" all give 200. Leading zeros pass: "0042" gives 42. The four-character cap keeps n at 9999 or
// below, so the sum cannot overflow.
int RowLimit(const std::string& text) {
  if (text.empty() || text.size() > 4) return 200;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 200;
    n = n * 10 + (c - '0');
  }
  return (n >= 1 && n <= 500) ? n : 200;
}

// Answers only when the install has ended, so the request stays open for its whole length;
// progress is visible through HandleUpdateStatus.
void HandleUpdate(Server& s, net::ResponseWriter& w, net::Request& r) {
  // The body is optional. If it cannot be read or is not a JSON object, force stays false and the
  // update goes ahead.
  bool force = false;
  if (auto body = r.ReadAll(1 << 20)) {
    if (auto obj = base::json::ParseObject(*body)) base::json::Get(*obj, "force", force);
  }
  auto& job = s.update;
  {
    std::lock_guard lk(job.mu);
    // The test and the claim happen under one lock, so of two requests arriving together one gets
    // the job and the other a 409.
    if (job.running) {
      return net::WriteJSON(w, net::kStatusConflict,
                            Object{{"ok", false}, {"error", "An update is already in progress."}},
                            net::Cache::kNoStore);
    }
    job.running = true;
    job.started_at = UnixNow();
    // Only the error is reset. During a run last still shows the previous success and finished_at
    // the previous end, so running, not the times, tells whether an install is under way.
    job.last_error.clear();
  }
  // The browser may go away; the install must not stop half-way.
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(r.ctx), std::chrono::minutes(30));
  selfupdate::Result res;
  // Runs without job.mu, since holding it would block status requests until the install ended. The
  // running flag keeps other updates out meanwhile.
  const auto st = Updater(s).apply(ctx, base::kBuildVersion, force, res);
  cancel();
  {
    std::lock_guard lk(job.mu);
    job.running = false;
    job.finished_at = UnixNow();
    // A failure leaves last alone, so the record of the latest success survives it. On success
    // last_error is still empty from the start of the run.
    if (st) {
      job.last = res;
    } else {
      job.last_error = st.error().Message();
    }
  }
  // apply may have filled res partly before failing, which is how the 502 reply can name the
  // asset.
  if (!st) {
    return net::WriteJSON(
        w, net::kStatusBadGateway,
        Object{{"ok", false}, {"error", st.error().Message()}, {"current", base::kBuildVersion}, {"asset", res.asset}},
        net::Cache::kNoStore);
  }
  net::WriteJSONText(w, net::kStatusOK, selfupdate::ToJSON(res).Marshal(), net::Cache::kNoStore);
}

void HandleUpdateStatus(Server& s, net::ResponseWriter& w, net::Request& r) {
  auto& job = s.update;
  Object out;
  {
    // Copies all job fields under one lock, so they describe the same moment. The reply is written
    // after the lock is released, so a slow client cannot hold up an update.
    std::lock_guard lk(job.mu);
    out.Add("running", job.running)
        .Add("started_at", job.started_at)
        .Add("finished_at", job.finished_at)
        .Add("last", job.last ? selfupdate::ToJSON(*job.last) : Object::Value(nullptr))
        .Add("last_error", job.last_error);
  }
  out.Add("current", base::kBuildVersion);
  net::WriteJSON(w, net::kStatusOK, out, net::Cache::kNoStore);
}

}  // namespace

net::Handler StateHandler(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    const auto gpu = runtime::local::DetectGPU();
    provider::Ollama client{nullptr};  // lists models only: it never chats, so it needs no timers
    client.BaseURL = s->model_url;
    auto models = client.ListModels(r.ctx);
    // A failed listing and an empty one both report false: a running Ollama without models does
    // not count as a provider.
    const bool ollama = models && !models->empty();
    // Finding the program is enough; it is not run here.
    const bool claude = s->LookPath("claude").has_value();
    const auto manifest = ManifestOrBootstrap(*s);
    base::json::Object providers;
    providers.Add("ollama", ollama).Add("claude", claude);
    base::json::Object out;
    // status and version are constants. ToJSON already yields JSON text, so storage goes in
    // through AddEncoded, and a failed bootstrap becomes a literal null.
    out.Add("status", "ready")
        .Add("version", "poc")
        .Add("gpu", runtime::local::ToRecord(gpu))
        .AddEncoded("storage", manifest ? system::storage::ToJSON(*manifest) : std::string("null"))
        .Add("providers", std::move(providers));
    net::WriteJSONText(w, net::kStatusOK, out.Marshal(), net::Cache::kNoStore);
  };
}

std::vector<Route> ProductRoutes(const ServerPtr& s) {
  using L = LimiterKind;
  using G = Gate;
  const std::string data_dir = s->deps.data_dir;
  const usage::Sources usage_sources = usage::SourcesOf(s->store, s->deps.env);
  // The opener runs once, while the table is built. A failure does not stop the other routes: the
  // error is handed to VauletsAPI inside the Result, and a missing opener takes the same path with
  // a fixed message.
  base::Result<std::shared_ptr<CardStore>> store =
      s->deps.open_cards ? s->deps.open_cards(data_dir)
                         : base::Result<std::shared_ptr<CardStore>>(base::Fail("the card store is not in this build"));
  return {
      {"/api/capabilities", L::kGeneral, G::kNone, OnlyBare({"GET"}),
       [load_settings = s->settings](net::ResponseWriter& w, net::Request&) {
         // The one route in this table with G::kNone. Settings are loaded on every call, so
         // needs_setup turns false as soon as a token is set.
         net::WriteJSON(w, net::kStatusOK, Capabilities(load_settings().api_token.empty()), net::Cache::kNoStore);
       }},

      {"/api/state", L::kGeneral, G::kGuard, OnlyBare({"GET"}), StateHandler(s)},

      {"/api/tovrani/storage", L::kGeneral, G::kGuard, OnlyBare({"GET"}),
       [s](net::ResponseWriter& w, net::Request&) {
         // When the bootstrap fails the reply is still a 200, with null as its whole body.
         const auto manifest = ManifestOrBootstrap(*s);
         net::WriteJSONText(w, net::kStatusOK, manifest ? system::storage::ToJSON(*manifest) : "null",
                            net::Cache::kNoStore);
       }},

      {"/api/brain-log", L::kGeneral, G::kGuard, OnlyBare({"GET"}),
       [data_dir](net::ResponseWriter& w, net::Request& r) {
         const auto q = r.Query();
         auto logs = ReadBrainLog(data_dir, RowLimit(q.Get("n")), Filter(q, "level"), Filter(q, "source"));
         // Must be taken before logs is moved into the reply. An unreadable log gives null and a
         // log without matches gives an empty list, though count is 0 for both.
         const std::size_t count = logs ? logs->size() : 0;
         Object out;
         if (logs) {
           out.Add("logs", std::move(*logs));
         } else {
           out.Add("logs", nullptr);
         }
         out.Add("count", count);
         net::WriteJSON(w, net::kStatusOK, out, net::Cache::kNoStore);
       }},

      {"/api/usage", L::kGeneral, G::kGuard, OnlyBare({"GET"}),
       [usage_sources](net::ResponseWriter& w, net::Request&) {
         // The totals below are computed from this same list, so they cover the sessions shown in
         // the reply and nothing else.
         auto [sessions, warnings] = usage::RecentSessions(20, usage_sources);
         auto totals = [&](const std::string& provider) { return usage::GrandSessions(sessions, provider).ToJson(); };
         Object out{{"total", totals("")}};
         // Pairs the JSON key with the provider name; they differ only for llamaServer and
         // "llama-server". The vector fixes the key order of the reply.
         for (const auto& [key, provider] :
              std::vector<std::pair<std::string, std::string>>{{"claude", "claude"},
                                                               {"codex", "codex"},
                                                               {"ollama", "ollama"},
                                                               {"llamaServer", "llama-server"},
                                                               {"cloud", "cloud"}}) {
           out.Add(key, totals(provider));
         }
         out.Add("sessions", usage::SessionRecords(sessions)).Add("warnings", warnings);
         net::WriteJSON(w, net::kStatusOK, out, net::Cache::kNoStore);
       }},

      {"/api/usage/summary", L::kGeneral, G::kGuard, OnlyBare({"GET"}),
       [usage_sources](net::ResponseWriter& w, net::Request&) {
         net::WriteJSONText(w, net::kStatusOK, usage::BuildSummary(usage_sources).Marshal(), net::Cache::kNoStore);
       }},

      {"/api/usage/refresh", L::kGeneral, G::kGuard, Only({"POST"}),
       [s](net::ResponseWriter& w, net::Request& r) {
         const auto& worker = s->Engine().plans;
         // The plan-limit worker belongs to the engine host; a web server without one has no probe.
         if (!worker) {
           // Sent with status 200, so a caller has to look at ok to notice that nothing was
           // refreshed.
           return net::WriteJSON(w, net::kStatusOK, Object{{"ok", false}, {"note", "usage worker is not running"}},
                                 net::Cache::kNoStore);
         }
         const usage::Limits l = worker->RefreshNow(r.ctx);
         Object out{{"ok", true}};
         out.AddEncoded("limits", usage::LimitsText(l.limits)).Add("note", l.note);
         net::WriteJSON(w, net::kStatusOK, out, net::Cache::kNoStore);
       }},

      {"/api/version", L::kGeneral, G::kGuard, OnlyBare({"GET"}),
       [s](net::ResponseWriter& w, net::Request& r) {
         // Unlike the install, the check keeps the request's own cancellation and adds a 20-second
         // limit.
         auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(20));
         const auto status = Updater(*s).check(ctx, base::kBuildVersion);
         cancel();
         net::WriteJSONText(w, net::kStatusOK, selfupdate::ToJSON(status).Marshal(), net::Cache::kNoStore);
       }},

      {"/api/update", L::kGeneral, G::kGuard, OnlyBare({"POST"}),
       [s](net::ResponseWriter& w, net::Request& r) { HandleUpdate(*s, w, r); }},
      {"/api/update/status", L::kGeneral, G::kGuard, OnlyBare({"GET"}),
       [s](net::ResponseWriter& w, net::Request& r) { HandleUpdateStatus(*s, w, r); }},
      // The card API tells its routes apart by path and method; another pair is an unknown route.
      {"/api/vaulets/", L::kGeneral, G::kGuard, AnyMethod(), VauletsAPI(std::move(store))},
  };
}

}  // namespace tovrani::live
