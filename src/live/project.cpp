// The project folder the web server works in and the code graph it keeps of it.
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <system_error>

#include "auth/guard.hpp"
#include "base/env.hpp"
#include "base/strings.hpp"
#include "live/routes.hpp"
#include "live/setup.hpp"
#include "net/http_client.hpp"

namespace tovrani::live {

namespace fs = std::filesystem;
namespace lumaweb = brelm::tools::lumaweb;
using Json = base::json::Json;

namespace {

// A variable of the record, else of the environment now; white space trimmed.
std::string Setting(const Deps& d, const std::optional<std::string>& field, std::string_view name) {
  // A field that is set wins even when it is blank: a record holding "" hides the environment
  // variable instead of falling through to it, and the result is "".
  return std::string(base::TrimSpace(field ? *field : d.env.GetOr(name)));
}

void Log(const Server& s, std::string_view level, std::string_view message) {
  Logf(*s.activity, "project", level, message);
}

// A non-object, an absent key and a value of another type all come back as "", so callers can't
// tell these cases from an empty text.
std::string TextOf(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool TrueAt(const Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A value as a log line prints it: text plain, a missing value as "<nil>", others as JSON.
std::string Plain(const Json& j, const char* key) {
  // The presence test has to come first: j is const, so j[key] can't add a missing key and needs
  // one that exists.
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return "<nil>";
  return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

// One index pass of the shared store. With confirm (a re-index), a pass of the same store that
// runs already is waited for and the pass made again, so the newest root is always indexed.
Json IndexOnce(Server& s, bool confirm) {
  for (;;) {
    // Fetched again on each turn because zezIziStore() also points the store at the root of the
    // moment; a folder chosen during the wait below is then what the next pass indexes.
    auto store = s.zezIziStore();
    Json args{{"wait", true}};
    if (confirm) args["confirm"] = true;
    Json res = store->Handle("lumaweb_index", args);
    // Without confirm the "already_running" reply goes back to the caller, and freshnessTick takes
    // it as nothing to do.
    if (!confirm || TextOf(res, "status") != "already_running") return res;
    store->waitIndex();
  }
}

// The period of the freshness loop in seconds: a whole number, else 120.
int64_t ReindexSeconds(const std::string& text) {
  std::string_view v = text;
  // from_chars takes a minus but no plus, so one plus is dropped here. The whole text must then be
  // used up: "+45" gives 45 and "-3" gives -3, while "90s", "" and a number too large for 64 bits
  // give 120.
  if (v.starts_with('+')) v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return 120;
  return n;
}

}  // namespace

std::string Server::projectRoot() {
  if (std::string dir = ProjectDir(); !dir.empty()) return dir;
  if (std::string launch = Setting(deps, deps.launch_cwd, "TOVRANI_LAUNCH_CWD"); !launch.empty()) return launch;
  // The error_code overload keeps an unreadable working folder from throwing; the root is then "",
  // which GetProject reports as not existing.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? "" : cwd.string();
}

std::string Server::zezIziRoot() {
  // This setting pins the code graph: while it is set, a new project folder leaves the graph's
  // root where it is.
  if (std::string root = Setting(deps, deps.zez_izi_root, "TOVRANI_ZEZ_IZI_ROOT"); !root.empty()) return root;
  return projectRoot();
}

std::shared_ptr<lumaweb::Store> Server::zezIziStore() {
  const std::string root = zezIziRoot();
  // The embedding settings and the data folder are read on the first call and stay as they are for
  // this server's life. The root is the one value that later calls refresh, below.
  std::call_once(code_graph_once_, [&] {
    auto store = std::make_shared<lumaweb::Store>();
    store->Root = root;
    store->OllamaURL = base::TrimSpace(deps.env.GetOr("OLLAMA_HOST"));
    store->EmbedModel = base::TrimSpace(deps.env.GetOr("TOVRANI_LUMAWEB_EMBED_MODEL"));
    store->RuntimePref = base::TrimSpace(settings().lumaweb_embed_runtime);
    store->DataDir = deps.data_dir;
    code_graph_ = std::move(store);
  });
  code_graph_->SetRoot(root);
  return code_graph_;
}

void Server::reindexProject(const std::string& path) {
  (void)zezIziStore();  // points the store at the new root now, so a pass for the old one stops
  {
    // Testing the flag and queueing the path happen under one lock, the same one reindexLoop holds
    // when it decides to stop. Otherwise a path could be queued just after that decision and never
    // be indexed.
    std::lock_guard lk(reindex_mu_);
    if (reindex_running_) {
      // One slot, overwritten by later requests: with a running, b and then c leave just c to do.
      reindex_queued_ = path;
      return;
    }
    reindex_running_ = true;
  }
  // When the task can't be started the flag must go back to false, or later requests would queue
  // for a loop that isn't there.
  if (!tasks.Go([this, path](const base::Context&) { reindexLoop(path); })) {
    std::lock_guard lk(reindex_mu_);
    reindex_running_ = false;
  }
}

void Server::reindexLoop(std::string path) {
  Json last;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    Log(*this, "info", "LumaWeb indexing " + path);
    // confirm lets a folder the user chose explicitly be indexed even where the store would refuse
    // it unconfirmed, as it does for "/".
    Json res = IndexOnce(*this, true);
    // A reply that isn't an object becomes {} so the two keys below can be added; lacking "ok", it
    // is then logged as a failure.
    last = res.is_object() ? res : Json::object();
    last["root"] = path;
    last["duration_ms"] = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    std::string next;
    {
      std::lock_guard lk(reindex_mu_);
      // The swap takes the queued path and empties the slot. Storing the result under the same
      // lock as the flag means indexState() never pairs "idle" with the result of an earlier pass.
      next.swap(reindex_queued_);
      reindex_last_ = last;
      // A request for the folder just indexed ends the loop too, without a second pass.
      if (next.empty() || next == path) {
        reindex_running_ = false;
        break;
      }
    }
    Log(*this, "info", "LumaWeb pass for " + path + " superseded — re-indexing " + next);
    path = std::move(next);
  }
  if (TrueAt(last, "ok")) {
    Log(*this, "info", "LumaWeb index ready for " + path);
  } else {
    Log(*this, "error", "LumaWeb index failed for " + path + ": " + TextOf(last, "error"));
  }
}

std::pair<bool, Json> Server::indexState() {
  std::lock_guard lk(reindex_mu_);
  return {reindex_running_, reindex_last_};
}

void Server::startLumawebFreshness() {
  const int64_t secs = ReindexSeconds(Setting(deps, deps.lw_reindex_seconds, "TOVRANI_LW_REINDEX_SECONDS"));
  if (secs <= 0) {
    Log(*this, "info", "LumaWeb freshness loop disabled (TOVRANI_LW_REINDEX_SECONDS<=0)");
    return;
  }
  // The cap keeps the product in range: with a unit of one second, even counted in nanoseconds,
  // 2^31 comes to about 2.1e18, below the 64-bit limit of about 9.2e18.
  const auto period = deps.lw_reindex_unit * std::min<int64_t>(secs, int64_t(1) << 31);
  tasks.Go([this, period](const base::Context& ctx) {
    // The last error lives in the task, so it needs no lock. The loop sleeps before its first
    // tick, so starting the server doesn't by itself begin a pass.
    std::string remembered;
    while (base::SleepFor(ctx, period)) freshnessTick(remembered);
  });
}

void Server::freshnessTick(std::string& remembered) {
  if (indexState().first) return;
  Json res = IndexOnce(*this, false);
  // A pass begun elsewhere says nothing about success or failure, so the remembered error stays as
  // it is.
  if (TextOf(res, "status") == "already_running") return;
  if (!TrueAt(res, "ok")) {
    const std::string err = TextOf(res, "error");
    // The same error in a row is logged once, and a success clears the memory: failing, failing,
    // passing and failing with one text gives two error lines.
    if (err == remembered) return;
    Log(*this, "error", "LumaWeb freshness pass failed: " + err);
    remembered = err;
    return;
  }
  remembered.clear();
  if (TrueAt(res, "unchanged")) return;
  Log(*this, "info",
      "LumaWeb freshness: re-indexed (changed=" + Plain(res, "changed_files") +
          " deleted=" + Plain(res, "deleted_files") + ")");
}

// Failures come back as text under "tools" rather than as an error, so the caller's request still
// succeeds. "rerooted" and "reroot" are added just when the engine accepted the path and its reply
// could be parsed.
Json Server::rerootEngineTools(const std::string& path) {
  std::string addr(base::TrimSpace(Engine().addr));
  while (addr.ends_with('/')) addr.pop_back();
  if (addr.empty()) {
    return Json{{"tools", "the engine is not running — its tools use the new project directory as soon as it starts"}};
  }
  net::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + addr + "/api/project/root";
  req.body = Json{{"path", path}}.dump();
  req.header.Set("Content-Type", "application/json");
  auth::AttachEngineToken(req, settings().api_token);
  auto resp = net::Client{.timeout = std::chrono::seconds(60)}.Do(base::Context::Background(), req);
  if (!resp) return Json{{"tools", "could not reach the engine: " + resp.error().Message()}};
  // Closes the response on each of the returns below.
  struct Closer {
    const net::ClientResponse& r;
    ~Closer() { r.Close(); }
  } closer{*resp};
  if (resp->status >= 400) return Json{{"tools", std::string(base::TrimSpace(resp->ReadUpTo(400)))}};
  auto raw = resp->ReadAll(64000);
  if (!raw) return Json{{"tools", "re-rooted (engine reply unreadable: " + raw.error().Message() + ")"}};
  auto parsed = base::json::ParseObject(*raw);
  if (!parsed) {
    return Json{
        {"tools", "re-rooted (engine reply unreadable: the reply is not one JSON object of at most 64000 bytes)"}};
  }
  const Json& reply = *parsed;
  std::string msg = "file, shell, skills, vision, delegate and LumaWeb tools now use " + path;
  std::vector<std::string> respawned;
  if (auto it = reply.find("services_respawned"); it != reply.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_string()) respawned.push_back(id.get<std::string>());
    }
  }
  if (!respawned.empty()) msg += "; restarted in the new directory: " + base::Join(respawned, ", ");
  Log(*this, "info", "live re-root complete — " + msg);
  return Json{{"tools", msg}, {"rerooted", true}, {"reroot", reply}};
}

namespace {

bool NotExist(const base::Error& e) {
  const auto* code = base::As<std::error_code>(e);
  return code && *code == std::errc::no_such_file_or_directory;
}

void GetProject(Server& s, net::ResponseWriter& w) {
  auto [running, last] = s.indexState();
  const std::string root = s.projectRoot();
  struct stat st {};
  const bool exists = !root.empty() && ::stat(root.c_str(), &st) == 0;
  Json out{{"ok", true},
           {"project_dir", root},
           {"source", s.ProjectDir().empty() ? "cwd" : "config"},
           {"exists", exists},
           {"indexing", running},
           {"last_index", last},
           {"lumaweb", s.zezIziStore()->Handle("lumaweb_status", Json::object())}};
  net::WriteJSON(w, 200, out, net::Cache::kNoStore);
}

void PostProject(Server& s, net::ResponseWriter& w, net::Request& r) {
  auto raw = r.ReadAll();
  // An unreadable body and broken JSON both become null, so the one test below answers them along
  // with a wrong shape.
  Json body = raw ? base::json::Parse(*raw).value_or(Json()) : Json();
  if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
    return net::Error(w, "bad request", net::kStatusBadRequest);
  }
  auto dir = normalizeProjectPath(body["path"].get<std::string>(), s.deps.env);
  if (!dir) {
    return net::Error(w, dir.error().Message(), NotExist(dir.error()) ? net::kStatusNotFound : net::kStatusBadRequest);
  }
  // Saving comes before the re-index because zezIziStore() reads the folder back through
  // ProjectDir(); the other way round, the pass would take the old root.
  if (auto st = s.SetProjectDir(*dir); !st) {
    return net::Error(w, "could not persist project_dir: " + st.error().Message(), net::kStatusInternalServerError);
  }
  Log(s, "info", "project directory set to " + *dir);
  Json out{{"ok", true}, {"project_dir", *dir}, {"indexing", true}};
  const Json reroot = s.rerootEngineTools(*dir);
  for (const auto& [k, v] : reroot.items()) out[k] = v;
  s.reindexProject(*dir);
  net::WriteJSON(w, 200, out, net::Cache::kNoStore);
}

}  // namespace

net::Handler ProjectHandler(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    // Methods other than GET land in PostProject; the ones the route doesn't take, such as PUT,
    // are answered 405 before this handler runs.
    if (r.method == "GET") return GetProject(*s, w);
    PostProject(*s, w, r);
  };
}

}  // namespace tovrani::live
