// The first-run setup wizard: status, detection, installs, project, network and embedder
// reports, completion and the GPU repair.
#include "live/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "auth/browser_session.hpp"
#include "auth/guard.hpp"
#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "configmigrate/configmigrate.hpp"
#include "live/live.hpp"
#include "live/routes.hpp"
#include "net/http_client.hpp"
#include "procgroup/process.hpp"
#include "runtime/local/embedserver.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/servers.hpp"
#include "runtime/local/spawn.hpp"
#include "runtime/runtime.hpp"
#include "security/ratelimit/ratelimit.hpp"
#include "security/tailscale/tailscale.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::live {


namespace fs = std::filesystem;
using Json = base::json::Json;
using base::json::Object;

namespace {

// The limit DecodeObject hands to ReadAll, 1,048,576 bytes. A body that cannot be read gives a 400
// in the install and project handlers, but counts as an empty object in SetupComplete.
constexpr std::size_t kMaxBody = 1 << 20;
// The tail of a build step's output kept in memory; the job shows its last 25 lines.
constexpr std::size_t kMaxStepOutput = 256 * 1024;

void Bare(net::ResponseWriter& w, int status) { w.WriteHeader(status); }

// Searches the PATH of the Deps record, as Step does when it runs a program, so what detection
// reports as installed is what a build step would find.
bool OnPath(const Deps& d, const std::string& program) {
  return procgroup::LookPath(program, d.env.GetOr("PATH")).has_value();
}

// An install hint: {method, steps, note, url (left out when empty), automatic}.
Object Hint(std::string method, std::vector<std::string> steps, std::string note, std::string url) {
  Object j{{"method", std::move(method)}, {"steps", std::move(steps)}, {"note", std::move(note)}};
  if (!url.empty()) j.Add("url", std::move(url));
  // False in every hint built here: the steps are text for the user to run, and nothing in the
  // setup handlers executes them.
  j.Add("automatic", false);
  return j;
}

#ifdef _WIN32
// A constant instead of an #ifdef at each use: both branches of `if (kWindows)` are compiled on
// every platform, so neither can stop building unnoticed.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

Object OllamaHint() {
  if (kWindows) {
    return Hint("winget", {"winget install Ollama.Ollama"},
                "Or download the installer from ollama.com/download. Restart Tovrani afterwards.",
                "https://ollama.com/download/windows");
  }
  return Hint("script", {"curl -fsSL https://ollama.com/install.sh | sh"},
              "Or follow the instructions on ollama.com/download. Restart Tovrani afterwards.",
              "https://ollama.com/download/linux");
}

Object LlamaHint() {
  const std::string page = "https://github.com/ggml-org/llama.cpp/releases";
  if (kWindows) {
    return Hint("release", {"Download llama-server.exe from " + page},
                "Add the folder to your PATH so Tovrani can find it.", page);
  }
  return Hint("release", {"Download llama-server from " + page}, "Add the folder to your PATH so Tovrani can find it.",
              page);
}

Object ClaudeHint() {
  return Hint("npm", {"npm install -g @anthropic-ai/claude-code", "claude"},
              "Run `claude` once to sign in. Tovrani spawns the real CLI, so your subscription applies.",
              "https://www.anthropic.com/claude-code");
}

Object CodexHint() {
  return Hint("npm", {"npm install -g @openai/codex", "codex"}, "Run `codex` once to sign in.",
              "https://developers.openai.com/codex/cli");
}

// A fixed offer, not compared with what is already pulled; SetupDetect lists the local models
// separately. The ids are the names SetupInstall accepts in "ollama_models", and the sizes are in
// gigabytes.
std::vector<Object> StarterModels() {
  std::vector<Object> list;
  struct M {
    const char *id, *label;
    double size;
    const char* note;
  } models[] = {{"qwen3:4b", "Qwen3 4B", 2.6, "Fastest start. Tool-capable."},
                {"qwen3:8b", "Qwen3 8B", 5.2, "Better reasoning, still laptop-friendly."},
                {"gemma3:12b", "Gemma 3 12B", 8.1, "Strongest of the small tier. Needs ~12GB RAM."},
                {"nomic-embed-text", "Nomic Embed", 0.3, "Embeddings for LumaWeb search."}};
  for (const auto& m : models)
    list.push_back(Object{{"id", m.id}, {"label", m.label}, {"size_gb", m.size}, {"note", m.note}});
  return list;
}

// A blank address falls back to the same local default that FillDefaults uses. The parameter is
// taken by value because it is trimmed and possibly replaced before the probe.
bool OllamaReachable(std::string base) {
  base = std::string(base::TrimSpace(base));
  if (base.empty()) base = "http://127.0.0.1:11434";
  return runtime::local::Healthy(base);
}

// Applies the current settings to the shells first and reads the status second, so the entry
// reflects a bash path saved since the last request. "installed" is true only for kind "posix"; a
// status without a kind gives null there, and so false.
Object ShellDetectEntry(const Deps& d, const std::function<auth::Creds()>& load) {
  const auth::Creds creds = load();
  d.shells->EnsureConfigured({.DataDir = d.data_dir,
                              .BashPath = creds.windows_bash_path,
                              .FetchURL = creds.windows_gitfetch_url,
                              .FetchSHA256 = creds.windows_gitfetch_sha256,
                              .Env = d.env,
                              .ToolPath = d.tool_path});
  const Json st = d.shells->Status();
  // A key the status lacks reads as null (a const tree's [] would not).
  auto member = [&](const char* key) { return st.is_object() && st.contains(key) ? st.at(key) : Json(); };
  Object j;
  for (const char* key : {"kind", "path", "source", "degraded", "portable"}) j.Add(key, member(key));
  j.Add("installed", member("kind") == "posix");
  return j;
}

// Decodes a JSON object body; nullopt when it is not one.
std::optional<Json> DecodeObject(net::Request& r) {
  auto raw = r.ReadAll(kMaxBody);
  if (!raw) return std::nullopt;
  return base::json::ParseObject(*raw);
}

// A missing key and a value of another type both read as "": {"runtime": 5} is treated like {}.
// Callers therefore cannot tell an absent field from an empty one.
std::string TextField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Seconds since the epoch. SetupComplete stores this in setup_completed_at, where StartFor reads 0
// as "setup not done yet".
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One build step: its label as the job's detail, the program run in the folder, output kept.
// The program is looked up on the PATH of the record's variables and runs with them.
std::optional<std::string> Step(const Deps& d, ModelJobs& jobs, const std::shared_ptr<ModelJob>& job,
                                const std::string& label, const std::string& dir, const std::string& program,
                                std::vector<std::string> args) {
  jobs.UpdateJob(job, label, -1);
  // Shared pointers, because the writer callback below keeps its own copies: the buffer and its
  // lock stay valid for as long as the process layer holds the callback.
  auto out = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  procgroup::Command cmd;
  // When the lookup finds nothing the bare name is passed on, leaving it to Run to report the
  // outcome through the same error path as a failing step.
  cmd.path = procgroup::LookPath(program, d.env.GetOr("PATH")).value_or(program);
  cmd.args = std::move(args);
  cmd.env = d.env.Environ();
  cmd.dir = dir;
  cmd.in = procgroup::Stdio::Null();
  cmd.out = procgroup::Stdio::Writer([out, mu](std::string_view s) {
    std::lock_guard lk(*mu);
    out->append(s);
    // Trims only once the buffer has passed twice the limit, so a chatty build does not shift the
    // whole buffer on every write. At 524,289 bytes the first 262,145 go and the newest 262,144
    // stay; between trims the buffer may hold up to 512 KiB.
    if (out->size() > 2 * kMaxStepOutput) out->erase(0, out->size() - kMaxStepOutput);
  });
  // Errors and ordinary output share one buffer in the order they arrive, so the tail shown after
  // a failure has the compiler's message next to the command that caused it.
  cmd.err = procgroup::Stdio::SameAsStdout();
  auto st = procgroup::Run(std::move(cmd));
  // nullopt means success, and the output is dropped. On failure the returned text is the label,
  // the error and the last lines of output; buildLlamaCpp passes it on as the job's failure.
  if (st) return std::nullopt;
  std::lock_guard lk(*mu);
  return label + " failed: " + st.error().Message() + "\n" + tailLines(base::TrimSpace(*out), 25);
}

// ---- handlers ----

// How the application starts for a request: the status route answers it and the page is marked
// with it, so the two cannot disagree.
struct Start {
  bool needs_setup;
  bool signed_in;
};
// A missing guard counts as not signed in. The settings are loaded anew on each call, so the
// answer changes as soon as SetupComplete has saved its time stamp.
Start StartFor(const std::function<auth::Creds()>& load, const std::shared_ptr<auth::Guard>& guard, net::Request& r) {
  return {load().setup_completed_at == 0, guard && guard->Admits(r)};
}

// `signed_in` lets the page ask for the access code before it makes a request that would be refused.
net::Handler SetupStatus(std::function<auth::Creds()> load, std::shared_ptr<auth::Guard> guard) {
  // The route has no gate, since the page must be able to ask before setup or sign-in; the reply
  // holds just these two flags. It is not cacheable because signed_in depends on the request's
  // session.
  return [load = std::move(load), guard = std::move(guard)](net::ResponseWriter& w, net::Request& r) {
    const Start start = StartFor(load, guard, r);
    net::WriteJSON(w, 200, Json{{"needs_setup", start.needs_setup}, {"signed_in", start.signed_in}},
                   net::Cache::kNoStore);
  };
}

}  // namespace

// Answers "/" with index.html, marked with how the application should start, and hands every other
// path or method to `files`. The mark spares the page a status request before its first paint: an
// opening tag written as html lang="en" becomes html data-start="pair" lang="en".
net::Handler AppPage(std::function<auth::Creds()> load, std::shared_ptr<auth::Guard> guard,
                     std::shared_ptr<const net::MemTree> dist, net::Handler files) {
  // Looked up once, when the handler is built. The pointer refers into the tree, so the closure
  // also captures `dist` to keep it valid for later requests. It is null without a tree or an
  // index.html, and then all requests go to `files`.
  const std::string_view* index = dist ? dist->File("index.html") : nullptr;
  return [load = std::move(load), guard = std::move(guard), dist, files = std::move(files), index](
             net::ResponseWriter& w, net::Request& r) {
    if (r.path != "/" || index == nullptr || (r.method != "GET" && r.method != "HEAD")) return files(w, r);
    const Start how = StartFor(load, guard, r);
    // Unfinished setup wins over a valid session: with needs_setup true the mark is "setup"
    // whether or not the caller is signed in. "pair" is left for a finished setup and a caller the
    // guard does not admit.
    const std::string_view start = how.needs_setup ? "setup" : how.signed_in ? "app" : "pair";
    std::string page(*index);
    // The 5 is the length of the searched text, so the attribute lands directly behind the tag's
    // name and before its existing attributes. A page without that tag is sent unmarked.
    if (const auto at = page.find("<html"); at != std::string::npos) {
      page.insert(at + 5, " data-start=\"" + std::string(start) + "\"");
    }
    // The page differs with the request's session: no cache may answer it for another.
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.Headers().Set("Cache-Control", "no-store");
    w.WriteHeader(net::kStatusOK);
    // HEAD gets the same status and headers as GET, without the page.
    if (r.method != "HEAD") (void)w.Write(page);
  };
}

namespace {

// The settings file the wizard writes is a fresh install's: it carries the schema this version
// reads, so the next command finds nothing to migrate in the file of an instance that is running.
std::map<std::string, Json> Stamped(std::map<std::string, Json> fields) {
  // Overwrites a version the caller may have put in. Stamped({}) is a valid call and gives a map
  // with the version alone, which SetupProject uses.
  fields["config_schema_version"] = configmigrate::kCurrentSchema;
  return fields;
}

// Copies the settings loader and the model address when the route is built, so both must be set on
// the server before that. Build assigns them, and strips trailing slashes from the address, before
// it calls Routes.
net::Handler SetupDetect(const ServerPtr& s) {
  return [s, load = s->settings, base = s->model_url](net::ResponseWriter& w, net::Request& r) {
    const Deps& d = s->deps;
    const runtime::local::GPU gpu = runtime::local::DetectGPU();
    // Probed once and reused for "running" and for the model list: the models are asked for only
    // when the server answered, and are null otherwise. An empty list and an unreachable server
    // thus stay distinguishable.
    const bool running = OllamaReachable(base);
    Object ollama{{"installed", OnPath(d, "ollama")},
                  {"running", running},
                  {"local_models", running ? Json(runtime::NewWithKey(base, "").Models(r.ctx)) : Json(nullptr)},
                  {"available_models", StarterModels()},
                  {"install_hint", OllamaHint()},
                  {"gpu_layers", gpu.GPULayers}};
    // Takes in the path buildLlamaCpp registered through UseLlamaBin, so a finished build shows up
    // here without a restart. An empty path means not installed.
    const std::string bin = runtime::local::LlamaBinPath(d.env, d.local_models->LlamaBin());
    const auto gguf = runtime::local::DiscoverGGUF(d.env, d.local_models->ModelFiles());
    Object llama{{"installed", !bin.empty()},
                 {"bin_path", bin},
                 {"gguf_files", gguf.empty() ? Json(nullptr) : Json(gguf)},
                 {"install_hint", LlamaHint()},
                 {"build_flags", llamacppCMakeFlags(gpu)},
                 {"gpu_layers", gpu.GPULayers}};
    // "readiness" does its own Ollama probe instead of taking `running`, so the two can differ
    // when the server starts or stops between them. Each CLI entry uses the same credential paths
    // as runtimeReadiness; a path changed in one place must be changed in the other.
    Object out{
        {"gpu", runtime::local::ToRecord(gpu)},
        {"ollama", std::move(ollama)},
        {"llamacpp", std::move(llama)},
        {"claude",
         Object{{"installed", OnPath(d, "claude")},
                {"auth_status",
                 cliAuthStatus(d, "claude", {".claude/.credentials.json", ".config/claude/.credentials.json"})},
                {"install_hint", ClaudeHint()}}},
        {"codex", Object{{"installed", OnPath(d, "codex")},
                         {"auth_status", cliAuthStatus(d, "codex", {".codex/auth.json", ".config/codex/auth.json"})},
                         {"install_hint", CodexHint()}}},
        {"bash", ShellDetectEntry(d, load)},
        {"readiness", runtimeReadiness(d, base)}};
    net::WriteJSON(w, 200, out, net::Cache::kNoStore);
  };
}

// Starts the model pulls as background jobs, saves the chosen provider and answers at once;
// progress is read from the install status route. The whole list is checked before the first job
// is created, so a request with one bad entry gets a 400 and starts nothing.
void SetupInstall(Server& s, net::ResponseWriter& w, net::Request& r) {
  auto body = DecodeObject(r);
  if (!body) return Bare(w, net::kStatusBadRequest);
  std::vector<std::string> models;
  // An absent or null list means no models and is accepted; a list of another type is refused.
  if (auto it = body->find("ollama_models"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return Bare(w, net::kStatusBadRequest);
    for (const auto& m : *it) {
      if (!m.is_string()) return Bare(w, net::kStatusBadRequest);
      models.push_back(m.get<std::string>());
    }
  }
  // Only a JSON true sets a flag. The string "true", the number 1 and a missing key all count as
  // false, without an error.
  auto flag = [&](const char* k) {
    auto it = body->find(k);
    return it != body->end() && it->is_boolean() && it->get<bool>();
  };
  Json jobs = nullptr;
  std::string first_model;
  for (const auto& m : models) {
    const std::string name(base::TrimSpace(m));
    if (name.empty()) continue;
    if (first_model.empty()) first_model = name;
    auto job = s.model_jobs.NewJob("ollama-pull", name);
    const std::string id = job->id;
    s.tasks.Go([srv = &s, job, name](const base::Context& ctx) { srv->PullModel(ctx, job, name); });
    // Becomes an array with the first job, so "jobs" is null rather than [] when nothing was
    // queued.
    if (jobs.is_null()) jobs = Json::array();
    jobs.push_back(Json{{"job_id", id}, {"model_id", name}});
  }
  // One provider is saved even when several are asked for: Claude first, then the first model,
  // then Codex. With models [" ", "qwen3:8b"] and enable_codex true, the blank is skipped,
  // qwen3:8b is pulled, and the provider saved is "local" with that model; the Codex flag has no
  // effect.
  std::map<std::string, Json> choice;
  if (flag("enable_claude")) {
    choice = {{"provider", "claude_code"}, {"model_name", "claude-cli"}, {"model_url", ""}};
  } else if (!first_model.empty()) {
    // The first named model; an all-blank list is no Ollama choice.
    choice = {{"provider", "local"}, {"model_name", first_model}, {"model_url", s.model_url + "/v1/chat/completions"}};
  } else if (flag("enable_codex")) {
    choice = {{"provider", "openai_codex"}, {"model_name", "codex-cli"}, {"model_url", ""}};
  }
  // With nothing chosen the settings file is not touched, so an earlier provider choice stays.
  if (!choice.empty()) (void)s.store.SaveFields(Stamped(std::move(choice)));
  net::WriteJSON(w, 200, Json{{"ok", true}, {"jobs", jobs}}, net::Cache::kNoStore);
}

// Picks the installer by name after trimming and lowercasing, so " Llama.cpp " matches. A name
// that cannot be installed is answered with status 200 and ok false plus an error code; status 400
// is kept for a body that is not a JSON object. A missing "runtime" reads as "" and ends as
// unknown_runtime.
void SetupInstallRuntime(Server& s, net::ResponseWriter& w, net::Request& r) {
  auto body = DecodeObject(r);
  if (!body) return Bare(w, net::kStatusBadRequest);
  const std::string rt = base::ToLower(base::TrimSpace(TextField(*body, "runtime")));
  if (rt == "llamacpp" || rt == "llama.cpp" || rt == "llama-server") {
    // While a build is running StartLlamaBuild returns that build's id, so a second click follows
    // the same job instead of starting another.
    return net::WriteJSON(w, 200, Json{{"ok", true}, {"job_id", s.StartLlamaBuild()}}, net::Cache::kNoStore);
  }
  // The portable Git Bash exists for Windows only; elsewhere the name is not an installable runtime.
  if (kWindows && (rt == "bash" || rt == "gitbash" || rt == "portable-git")) {
    const std::string status = s.deps.shells->StartInstall(s.deps.data_dir);
    // Built after StartInstall, so the shell entry in the reply shows the state once the install
    // was requested. An empty status text is what makes ok false.
    Object shell = ShellDetectEntry(s.deps, [&s] { return s.store.Load(); });
    net::WriteJSON(w, 200, Object{{"ok", !status.empty()}, {"status", status}, {"shell", std::move(shell)}},
                   net::Cache::kNoStore);
    return;
  }
  if (rt == "ollama") {
    Object out{{"ok", false},
               {"error", "manual_install_required"},
               {"install_hint", OllamaHint()},
               {"message", "Ollama installs a system service. Run the command shown, then continue."}};
    net::WriteJSON(w, 200, out, net::Cache::kNoStore);
    return;
  }
  net::WriteJSON(w, 200,
                 Json{{"ok", false}, {"error", "unknown_runtime"}, {"message", "Supported: llamacpp, gitbash."}},
                 net::Cache::kNoStore);
}

// Lists every job the server knows, model pulls and llama.cpp builds together, whichever client
// started them; the caller picks its own by job id.
void SetupInstallStatus(Server& s, net::ResponseWriter& w, net::Request& r) {
  std::vector<Object> list;
  for (const auto& j : s.model_jobs.ListJobs()) list.push_back(ToJSON(j));
  net::WriteJSON(w, 200, Object{{"jobs", std::move(list)}}, net::Cache::kNoStore);
}

// Works in the order check, save, scaffold, reindex. A folder that cannot be used or saved returns
// early, so it gets neither a .planning folder nor an index run.
void SetupProject(Server& s, net::ResponseWriter& w, net::Request& r) {
  auto body = DecodeObject(r);
  if (!body) return Bare(w, net::kStatusBadRequest);
  auto dir = normalizeProjectPath(base::TrimSpace(TextField(*body, "project_dir")), s.deps.env);
  if (!dir) {
    return net::WriteJSON(w, 400,
                          Json{{"ok", false},
                               {"message", "That folder can't be used — " + dir.error().Message() +
                                               ". Type the full path of an existing folder."}},
                          net::Cache::kNoStore);
  }
  // SetProjectDir adds project_dir to this map, so the folder and the schema version are written
  // in one save.
  if (auto st = s.SetProjectDir(*dir, Stamped({})); !st) {
    return net::WriteJSON(
        w, 500, Json{{"ok", false}, {"message", "Could not save the project folder: " + st.error().Message()}},
        net::Cache::kNoStore);
  }
  scaffoldPlanning(*dir);
  // A hook given in Deps replaces the server's own reindexing; the two are never both run.
  if (s.deps.reindex_project) {
    s.deps.reindex_project(*dir);
  } else {
    s.reindexProject(*dir);
  }
  net::WriteJSON(w, 200, Json{{"ok", true}, {"project_dir", *dir}}, net::Cache::kNoStore);
}

// Reads deps.addr on each request instead of copying it when the route is built, because Serve
// stores the bound address there after Build. With port 0 an early copy would make
// effectiveConnectPort fall back to 8810 instead of the port the kernel chose.
net::Handler SetupNetwork(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    // The access code is shown only in the completion reply that made it, so this link
    // carries none.
    Object out = security::tailscale::DetectBestHost(effectiveConnectPort(s->deps.addr), "", s->Tailnet());
    out.Add("tailscale_installed", security::tailscale::IsInstalled(s->Tailnet()));
    net::WriteJSON(w, 200, out, net::Cache::kNoStore);
  };
}

void SetupEmbedder(Server& s, net::ResponseWriter& w, net::Request& r) {
  const std::string url = s.deps.model_url.value_or("");
  net::Client client;
  // Bounds the wait of the wizard page when nothing answers at the address; a timeout then counts
  // as no Ollama.
  client.timeout = std::chrono::seconds(2);
  auto resp = client.Get(r.ctx, url + "/api/tags");
  // Any answer below 500 counts as present, a 404 included: the question is whether something
  // serves this address, not whether it has models. No answer at all gives false, and "managed" is
  // recommended.
  const bool present = resp && resp->status < 500;
  if (resp) resp->Close();
  net::WriteJSON(
      w, 200,
      Object{{"ollama_present", present},
             {"ollama_url", url},
             {"llamacpp", s.deps.servers->EmbedRuntimeStatus({s.deps.data_dir, s.deps.local_models, s.deps.env})},
             {"recommended", present ? "ollama" : "managed"},
             {"model", "all-minilm (22M, ~46MB) — CPU-fast default; swap any stronger embedder later in Settings"}},
      net::Cache::kNoStore);
}

// Finishes the wizard: creates the access code if there is none, collects the choices from the
// body, saves everything in one write and replies with the way to connect. It can be run again; an
// existing code is then kept and does not appear in the reply.
net::Handler SetupComplete(const ServerPtr& s) {
  // Uses load_settings, which reports a failed load, and not s->settings, which turns a failure
  // into default Creds and so would hide it from the check below.
  return [s, load = s->deps.load_settings](net::ResponseWriter& w, net::Request& r) {
    // An unreadable or missing body counts as {}: each field is optional, so setup can be
    // completed without any choices.
    const Json body = DecodeObject(r).value_or(Json::object());
    // Unreadable settings never count as "no access code yet": that would mint a new one.
    const auto checked = load();
    if (!checked) return auth::WriteSettingsUnreadable(w);
    const auth::Creds& creds = *checked;
    std::map<std::string, Json> save{{"setup_completed_at", NowUnix()}};
    std::string created;
    if (creds.api_token.empty()) {
      created = std::string(auth::kAccessCodePrefix) + randSetupToken();
      save["api_token"] = created;
    }
    if (security::tailscale::IsInstalled(s->Tailnet())) {
      const std::string ip = security::tailscale::GetIP(s->Tailnet());
      // Keeps an IPv4 address only: a colon marks IPv6. When there is no such address,
      // tailscale_ip is left out of the save and any stored value stays.
      if (!ip.empty() && ip.find(':') == std::string::npos) save["tailscale_ip"] = ip;
    }
    std::string mode = base::ToLower(base::TrimSpace(TextField(body, "network_mode")));
    if (!mode.empty()) {
      // An unknown mode falls back to the narrower choice: "lan" is saved as "localhost". A
      // missing mode saves nothing, and the stored one decides the reply further down.
      if (mode != "localhost" && mode != "tailscale") mode = "localhost";
      save["network_mode"] = mode;
    }
    // "on" is stored as the empty string and "off" as itself. Any other value, or none, leaves the
    // stored setting alone. The runtime below follows the same pattern: "auto" is stored as "",
    // and "llamacpp" and "llama.cpp" are stored as "managed".
    const std::string embed_auto = base::ToLower(base::TrimSpace(TextField(body, "lumaweb_embed_auto")));
    if (embed_auto == "off") save["lumaweb_embed_auto"] = "off";
    if (embed_auto == "on") save["lumaweb_embed_auto"] = "";
    const std::string embed_rt = base::ToLower(base::TrimSpace(TextField(body, "lumaweb_embed_runtime")));
    if (embed_rt == "auto") save["lumaweb_embed_runtime"] = "";
    if (embed_rt == "ollama") save["lumaweb_embed_runtime"] = "ollama";
    if (embed_rt == "managed" || embed_rt == "llamacpp" || embed_rt == "llama.cpp")
      save["lumaweb_embed_runtime"] = "managed";
    // The save comes before the reply, so a new access code is never shown to the user when
    // storing it failed.
    if (!s->store.SaveFields(Stamped(std::move(save)))) return Bare(w, net::kStatusInternalServerError);
    if (!created.empty()) {
      // The guard was built before this code existed. It is told to drop the credentials it holds
      // before the reply hands the code out, so the user's next request is judged by the new one.
      if (s->guard) s->guard->Invalidate();
    }
    // The project step is optional and may have run earlier; scaffolding again only adds what is
    // absent.
    if (const std::string project = s->ProjectDir(); !project.empty()) scaffoldPlanning(project);
    const int port = effectiveConnectPort(s->deps.addr);
    // `creds` was loaded before the save, but is still right here: an empty mode means the save
    // did not change network_mode.
    if (mode.empty()) mode = base::ToLower(base::TrimSpace(creds.network_mode));
    Object out{{"ok", true}};
    if (mode == "tailscale") {
      // The report's members are plain values; the reply lists them after "ok".
      const Object report = security::tailscale::DetectBestHost(port, created, s->Tailnet());
      for (const auto& m : report.members()) out.Add(m.key, m.Tree());
    } else {
      // Every mode other than "tailscale" gets the loopback link. `created` is empty when a code
      // already existed, so no existing code is put into the link.
      out.Add("method", "localhost")
          .Add("primary_host", "127.0.0.1")
          .Add("port", port)
          .Add("connect_url", security::tailscale::BuildConnectURL("127.0.0.1", port, created));
    }
    if (!created.empty()) out.Add("token", created);
    net::WriteJSON(w, 200, out, net::Cache::kNoStore);
  };
}

// Sends the same kind of report in both cases; the status tells them apart, 200 when the fix
// worked and 409 when it did not.
void GPUAccessFixHandler(net::ResponseWriter& w, net::Request& r) {
  const auto fix = runtime::local::FixGPUAccess(r.ctx);
  net::WriteJSON(w, fix.OK ? 200 : 409, runtime::local::ToJSON(fix));
}

}  // namespace

// The port to put into connect links, taken from a listen address: "localhost:9000" gives 9000. An
// address without a usable port gives the default 8810, as does "localhost:0", where the port is
// not known yet.
int effectiveConnectPort(std::string_view bound_addr) {
  std::string host, port;
  // At most nine digits pass, so the largest value reaching stoi is 999,999,999, which fits an
  // int. Together with the digit check below this keeps stoi from throwing.
  if (!security::ratelimit::SplitHostPort(bound_addr, &host, &port) || port.empty() || port.size() > 9) return 8810;
  for (char c : port) {
    if (c < '0' || c > '9') return 8810;
  }
  const int p = std::stoi(port);
  return p > 0 ? p : 8810;
}

std::string randSetupToken() { return base::RandomHex(24); }

// Creates the file with the given text, or does nothing if the name is taken. Failures are silent,
// since the planning files are an extra that must not stop setup. An empty text still creates an
// empty file.
void writeIfAbsent(const std::string& path, std::string_view text) {
  struct stat st {};
  // lstat looks at the name itself, so a link counts as present even when its target is gone.
  if (::lstat(path.c_str(), &st) == 0) return;
  // O_EXCL with O_NOFOLLOW: a file or link that appears meanwhile is never written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t off = 0;
  // write may take only part of the text, so the loop continues at `off`; an error ends it.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Adds a .planning folder with starter files to a project. It creates one level only, so the
// project folder must exist. Both SetupProject and SetupComplete call it for the same folder;
// files the user has edited are kept because writeIfAbsent skips names already taken.
void scaffoldPlanning(const std::string& folder) {
  const fs::path dir = fs::path(folder) / ".planning";
  std::error_code ec;
  // A link in place of the folder is not followed.
  if (fs::is_symlink(dir, ec)) return;
  // An existing folder is reused and topped up. Anything else under that name, such as a regular
  // file, ends the scaffolding without touching it.
  if (!fs::exists(dir, ec)) {
    if (::mkdir(dir.c_str(), 0755) != 0) return;
  } else if (!fs::is_directory(dir, ec)) {
    return;
  }
  writeIfAbsent(dir / "project_context.md", "# My Project\nDescribe stack here.\n");
  writeIfAbsent(dir / "trello_board.csv", "id,title,status,priority,description\n1,Example task,todo,1,Replace this\n");
  writeIfAbsent(dir / "last_done.md", "Nothing yet.\n");
  writeIfAbsent(dir / "session_log.md", "");
}

// Gives "not_installed", "not_authed" or "ok". The program is checked first, so leftover
// credentials without the program still read as not installed. Only the existence of a credentials
// file under the home folder is tested, not its content: an expired login also reads "ok".
std::string cliAuthStatus(const Deps& d, const std::string& program, const std::vector<std::string>& rel_paths) {
  if (!OnPath(d, program)) return "not_installed";
  const fs::path home = base::HomeDir(d.env);
  if (!home.empty()) {
    for (const auto& rel : rel_paths) {
      std::error_code ec;
      if (fs::exists(home / rel, ec)) return "ok";
    }
  }
  return "not_authed";
}

// Ready as soon as one of four holds: Ollama answers, a llama-server binary is found, or the
// Claude or Codex CLI has credentials. The checks stop at the first success. No check asks for a
// model, so a binary without a model file also counts.
base::json::Object runtimeReadiness(const Deps& d, const std::string& base_url) {
  const bool ready =
      OllamaReachable(base_url) || !runtime::local::LlamaBinPath(d.env, d.local_models->LlamaBin()).empty() ||
      cliAuthStatus(d, "claude", {".claude/.credentials.json", ".config/claude/.credentials.json"}) == "ok" ||
      cliAuthStatus(d, "codex", {".codex/auth.json", ".config/codex/auth.json"}) == "ok";
  std::string reason;
  if (!ready) {
    // Tells an Ollama that is installed but stopped from having no runtime at all; the text stays
    // empty when ready.
    reason = OnPath(d, "ollama")
                 ? "Ollama is installed but not running. Start it, or pick another runtime."
                 : "No model runtime is available yet. Install Ollama, build llama.cpp, or sign in to a CLI "
                   "harness before finishing setup.";
  }
  return Object{{"ready", ready}, {"reason", reason}};
}

// SetupDetect shows these flags and buildLlamaCpp builds with them. CUDA is tried first: vendor
// "vulkan" with the name "NVIDIA RTX" gives CUDA and not Vulkan. Vendor "cpu" with no name gives
// the three common flags, a build without either GPU backend.
std::vector<std::string> llamacppCMakeFlags(const runtime::local::GPU& gpu) {
  std::vector<std::string> flags = {"-DCMAKE_BUILD_TYPE=Release", "-DLLAMA_BUILD_TESTS=OFF",
                                    "-DLLAMA_BUILD_EXAMPLES=OFF"};
  if (base::Contains(gpu.Vendor, "nvidia") || base::Contains(base::ToLower(gpu.Name), "nvidia")) {
    flags.emplace_back("-DGGML_CUDA=ON");
  } else if (gpu.Vendor == "vulkan") {
    flags.emplace_back("-DGGML_VULKAN=ON");
  }
  return flags;
}

// The last n lines: "a\nb\nc" with n = 2 gives "b\nc". A trailing newline would use up one of
// them, which is why Step trims the output first.
std::string tailLines(std::string_view text, std::size_t n) {
  const auto lines = base::Split(text, "\n");
  if (lines.size() <= n) return std::string(text);
  return base::Join(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(n), lines.end()), "\n");
}

// Turns what the user typed into an absolute path without a trailing slash, and accepts it only if
// it names an existing folder. With home /home/me, "~/work/../app/" becomes "/home/me/app".
base::Result<std::string> normalizeProjectPath(std::string_view path, const base::env::Vars& env) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return base::Fail("path is required");
  // Only the caller's own home is expanded. "~bob/x" is left as it is and then resolves as a
  // relative name, against the process's working folder.
  if (p == "~" || base::HasPrefix(p, "~/")) p = base::HomeDir(env).string() + p.substr(1);
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return base::Fail(ec.message());
  // Works on the text alone: ".." removes the part before it without looking at the disk, and
  // links are not resolved.
  abs = abs.lexically_normal();
  std::string s = abs.string();
  // "/app/" and "/app" are stored as one spelling; the size check keeps the root "/" from becoming
  // empty.
  if (s.size() > 1 && base::HasSuffix(s, "/")) s.pop_back();
  struct stat st {};
  // stat follows links, so a link to a folder is accepted, and the path returned is the link's
  // own.
  if (::stat(s.c_str(), &st) != 0) {
    // Saved first, because building the message below may itself change errno.
    const int err = errno;
    return base::Fail(
        base::Error("stat " + s + ": " + std::strerror(err)).WithDetail(std::error_code(err, std::generic_category())));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(s + " is not a directory");
  return s;
}

// Returns a copy made under the lock, so the caller can use it while SetManifest replaces the
// original. It is empty until Build has bootstrapped the storage successfully.
std::optional<system::storage::Manifest> Server::Manifest() const {
  std::lock_guard lk(mu_);
  return manifest_;
}

void Server::SetManifest(system::storage::Manifest m) {
  std::lock_guard lk(mu_);
  manifest_ = std::move(m);
}

// Saves first and updates the copy in memory only on success, so ProjectDir never reports a folder
// that could not be stored. `also` carries further fields for the same write; a project_dir in it
// is overwritten.
base::Status Server::SetProjectDir(const std::string& folder, std::map<std::string, base::json::Json> also) {
  also["project_dir"] = folder;
  if (auto st = store.SaveFields(also); !st) return st;
  std::lock_guard lk(mu_);
  project_.dir = folder;
  project_.loaded = true;
  return {};
}

// Reads the folder from the settings once and answers from memory afterwards. `loaded` is kept
// apart from the folder itself, so "no project chosen" is remembered too and does not cause a read
// on every call.
std::string Server::ProjectDir() {
  {
    std::lock_guard lk(mu_);
    if (project_.loaded) return project_.dir;
  }
  const std::string dir(base::TrimSpace(store.Load().project_dir));
  std::lock_guard lk(mu_);
  // The settings were read without the lock, so SetProjectDir may have stored a newer folder
  // meanwhile. Checking again keeps that one instead of overwriting it with the older value just
  // read.
  if (!project_.loaded) {
    project_.dir = dir;
    project_.loaded = true;
  }
  return project_.dir;
}

// The first path is relative to the llama.cpp checkout, the second is the file name under
// ~/.local/bin. The system is a parameter, so either layout can be asked for on any platform.
LlamaBuildLayout LlamaLayoutFor(std::string_view goos) {
  if (goos == "windows") return {"build/bin/llama-server.exe", "llama-server.exe"};
  return {"build/bin/llama-server", "llama-server"};
}

// Clones or updates llama.cpp, builds llama-server and installs it under ~/.local/bin, reporting
// through the job. Each way out must end in FinishJob, with a text for failure or "" for success:
// StartLlamaBuild hands out the old id for as long as the job's status is "running", so a job left
// unfinished would block later builds.
void buildLlamaCpp(const Deps& d, ModelJobs& jobs, const std::shared_ptr<ModelJob>& job) {
  // A failure always carries a text, so the job never reads as done.
  auto fail = [&](const std::string& text) { jobs.FinishJob(job, text.empty() ? std::string("failed") : text); };
  const fs::path home = base::HomeDir(d.env);
  if (home.empty()) return fail("cannot resolve home directory: $HOME is not defined");
  const LlamaBuildLayout layout = LlamaLayoutFor(kWindows ? "windows" : "linux");
  const fs::path src = home / "llama" / "llama.cpp";
  const fs::path target = home / ".local" / "bin" / layout.target_name;
  // Checked before anything is written to disk, so a missing tool is reported by name instead of
  // as a failed step halfway through.
  for (const char* tool : {"git", "cmake"}) {
    if (!OnPath(d, tool)) {
      return fail(
          std::string(tool) +
          " is required to build llama.cpp and was not found on PATH. Install it and run this step again, or use "
          "Ollama instead");
    }
  }
  const std::string tag(kLlamaTag);
  std::error_code ec;
  // The checkout is kept between builds. Its presence alone decides between cloning and updating,
  // so a folder there that is not a git checkout fails at the fetch.
  if (!fs::exists(src, ec)) {
    if (auto st = base::MakeDirs(src.parent_path(), static_cast<fs::perms>(0755)); !st) {
      return fail("cannot create " + src.parent_path().string() + ": " + st.error().Message());
    }
    // A fixed release, never whatever the default branch holds today.
    if (auto e = Step(d, jobs, job, "Cloning llama.cpp…", src.parent_path(), "git",
                      {"clone", "--depth", "1", "--branch", tag, std::string(kLlamaRepo), src.string()})) {
      return fail(*e);
    }
  } else {
    const std::string label = "Updating existing llama.cpp checkout…";
    // A clone with depth 1 holds only the release it was made for, so after kLlamaTag changes the
    // new tag has to be fetched before it can be checked out.
    if (auto e = Step(d, jobs, job, label, src, "git", {"fetch", "--quiet", "--depth", "1", "origin", "tag", tag}))
      return fail(*e);
    if (auto e = Step(d, jobs, job, label, src, "git", {"checkout", "--quiet", tag})) return fail(*e);
  }
  const auto flags = llamacppCMakeFlags(runtime::local::DetectGPU());
  // "build" is relative to the checkout, where Step runs the command; the build step and built_rel
  // rely on the same folder name.
  std::vector<std::string> configure = {"-B", "build"};
  configure.insert(configure.end(), flags.begin(), flags.end());
  if (auto e = Step(d, jobs, job, "Configuring build (" + base::Join(flags, " ") + ")…", src, "cmake", configure))
    return fail(*e);
  if (auto e = Step(d, jobs, job, "Building llama-server — this takes a few minutes…", src, "cmake",
                    {"--build", "build", "-j", "--target", "llama-server"})) {
    return fail(*e);
  }
  const fs::path built = src / layout.built_rel;
  // A zero exit status does not prove that the binary is where the layout expects it, for example
  // if a release moves its output folder.
  if (!fs::is_regular_file(built, ec)) return fail("build reported success but " + built.string() + " is missing");
  if (auto st = base::MakeDirs(target.parent_path(), static_cast<fs::perms>(0755)); !st) {
    return fail("cannot create " + target.parent_path().string() + ": " + st.error().Message());
  }
  auto data = base::ReadFile(built);
  if (!data) return fail("cannot read built binary: " + data.error().Message());
  // Goes through an atomic write, so a failed install does not leave half a binary under the name
  // that gets started. Mode 0755 makes it executable.
  if (auto st = base::WriteFileAtomic(target, *data, static_cast<fs::perms>(0755)); !st) {
    return fail("cannot install to " + target.string() + ": " + st.error().Message());
  }
  // Registered only once the file is in place, so detection does not report a binary that is not
  // there yet.
  d.local_models->UseLlamaBin(target.string());
  jobs.UpdateJob(job, "Installed llama-server → " + target.string(), 1);
  jobs.FinishJob(job, "");
}

// The lock covers both the check and the creation of the job, so two requests at the same moment
// cannot start two builds in one checkout. A build that has finished or failed does not count, and
// a new job takes its place.
std::string Server::StartLlamaBuild() {
  std::lock_guard lk(mu_);
  if (!project_.build_job.empty()) {
    auto j = model_jobs.FindJob(project_.build_job);
    if (j && model_jobs.Snapshot(j).status == "running") return project_.build_job;
  }
  auto job = model_jobs.NewJob("llamacpp-build", "llama-server");
  project_.build_job = job->id;
  // The build outlives the request that started it; closing the browser does not stop it.
  tasks.Go([this, job](const base::Context&) { buildLlamaCpp(deps, model_jobs, job); });
  return project_.build_job;
}

// The setup routes with their limiter, gate and methods. The GPU repair differs from the rest: it
// sits behind the guard and the stricter auth limiter. The status route has no gate. s->guard and
// s->settings are copied here, so the server must already have both; Build sets them before it
// calls Routes.
std::vector<Route> SetupRoutes(const ServerPtr& s) {
  using L = LimiterKind;
  using G = Gate;
  // Adapts a plain function to a handler. Capturing the shared pointer keeps the server alive for
  // as long as the route exists.
  auto with = [s](void (*h)(Server&, net::ResponseWriter&, net::Request&)) -> net::Handler {
    return [s, h](net::ResponseWriter& w, net::Request& r) { h(*s, w, r); };
  };
  return {
      {"/api/setup/status", L::kGeneral, G::kNone, OnlyBare({"GET"}), SetupStatus(s->settings, s->guard)},
      {"/api/setup/detect", L::kGeneral, G::kSetupLock, OnlyBare({"GET"}), SetupDetect(s)},
      {"/api/setup/install", L::kGeneral, G::kSetupLock, OnlyBare({"POST"}), with(SetupInstall)},
      {"/api/setup/install/runtime", L::kGeneral, G::kSetupLock, OnlyBare({"POST"}), with(SetupInstallRuntime)},
      {"/api/setup/gpu-access/fix", L::kAuth, G::kGuard, Only({"POST"}), GPUAccessFixHandler},
      {"/api/setup/install/status", L::kGeneral, G::kSetupLock, OnlyBare({"GET"}), with(SetupInstallStatus)},
      {"/api/setup/project", L::kGeneral, G::kSetupLock, OnlyBare({"POST"}), with(SetupProject)},
      {"/api/setup/network", L::kGeneral, G::kSetupLock, OnlyBare({"GET"}), SetupNetwork(s)},
      {"/api/setup/embedder", L::kGeneral, G::kSetupLock, OnlyBare({"GET"}), with(SetupEmbedder)},
      {"/api/setup/complete", L::kGeneral, G::kSetupLock, OnlyBare({"POST"}), SetupComplete(s)},
  };
}

}  // namespace tovrani::live
