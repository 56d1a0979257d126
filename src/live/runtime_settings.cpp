/*
 * Answers the settings requests about the agents' MCP link, the llama-server program, the
 * toolchain folders and the agent pool, and turns the results into JSON. WithDefaults fills the
 * hooks an AgentServices record lacks, so the code after it calls them without checking first. The
 * MCP handlers work on that record, while the runtime handlers work on the Server: a POST checks
 * its input, saves it to the store and only then touches running state. The runtime replies are
 * built by reading the state back, so a GET and a successful POST have the same shape.
 * RuntimeRoutes at the end binds both kinds of handler to their paths.
 */
#include "live/runtime_settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/selfexe.hpp"
#include "base/strings.hpp"
#include "live/live.hpp"
#include "live/routes.hpp"
#include "procgroup/process.hpp"
#include "runtime/local/spawn.hpp"
#include "system/storage/storage.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::live {

namespace fs = std::filesystem;
using base::json::Json;
using base::json::Object;

namespace {

constexpr std::string_view kNoSignal =
    "no live signal yet — the first chat turn reports MCP health automatically (free), or run Repair for a "
    "deep test (spends one real CLI turn)";
constexpr std::string_view kNotCLIModel = "not a CLI model id (expected *-cli)";

// Returns a string of its own, so the result may outlive the text it was cut from.
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string Lower(std::string s) {
  // std::tolower is undefined for a negative value other than EOF, which a byte above 127 becomes
  // where char is signed; hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Where the agents' programs are looked for: the search path that spawned tools get.
base::Result<std::string> FindAgent(toolpath::Search& path, const std::string& agent) {
  // The path value is asked for on each look-up and not kept here.
  return procgroup::LookPath(agent, path.PathValue());
}

// Stands in for the EffortLookup hook. A missing program yields both a record with source
// "unsupported" and a failed status, and EffortOverlay tests the status before it uses the record.
std::pair<Effort, base::Status> DefaultEffortLookup(toolpath::Search& path, const std::string& agent,
                                                    const std::string& model) {
  Effort e;
  e.provider = agent;
  e.model = model;
  auto found = FindAgent(path, agent);
  if (!found) {
    e.source = "unsupported";
    return {e, base::Fail(fmt::format("{} CLI not found: {}", agent, found.error().Message()))};
  }
  // Without a prober in this build only the shipped defaults are known, which carry no levels.
  e.source = "shipped_default";
  // The look-up succeeds, but Discovered rejects this source, so EffortOverlay reports it in the
  // summary and leaves the models' levels alone.
  return {e, base::Ok()};
}

// Runs no turn and only looks the program up. An unknown agent leaves kind unset, a missing
// program has kind but not available, and a found one has available together with an error.
ProbeResult DefaultProbe(toolpath::Search& path, const std::string& agent) {
  ProbeResult p;
  if (agent != "claude" && agent != "codex" && agent != "gemini") {
    p.detail = "unknown CLI kind: " + agent;
    return p;
  }
  p.kind = agent;
  auto found = FindAgent(path, agent);
  if (!found) {
    p.detail = agent + " CLI not found";
    p.error = found.error().Message();
    return p;
  }
  // This says no more than that the program was found; called and succeeded keep their defaults
  // because nothing was run.
  p.available = true;
  p.detail = agent + " CLI found, but this build has no runtime to run a probe turn";
  p.error = "the deep probe is not in this build";
  return p;
}

// Shared by the Register, Unregister and Status defaults. HandleInstall sends this result with
// status 200, so a client has to read the status field to see the failure.
InstallResult NotInBuild(const std::string& provider) {
  InstallResult r;
  r.provider = provider;
  r.status = "error";
  r.detail = "MCP registration is not in this build";
  // The text goes into both fields because ToJSON writes detail in any case but error only when it
  // is not empty.
  r.error = r.detail;
  return r;
}

// Names the failed step in front of the reason. ServerHealth stops on this error and shows it,
// while ProbeCLIModel carries on without the path.
base::Result<std::string> DefaultSelfExe() {
  auto p = base::SelfExecutable();
  if (!p) return base::Fail("readlink /proc/self/exe: " + p.error().Message());
  return p;
}

}  // namespace

// Works on its own copy of the record and replaces only empty hooks, so a hook the caller has set
// is kept. The defaults that search for programs share ownership of path and keep it alive as long
// as they exist.
AgentServices WithDefaults(AgentServices s, std::shared_ptr<toolpath::Search> path) {
  // The process-wide search is not owned here, so the pointer gets a deleter that does nothing;
  // the usual one would try to delete an object that does not belong to it.
  if (!path) path = std::shared_ptr<toolpath::Search>(&toolpath::Process(), [](toolpath::Search*) {});
  if (!s.LastMCPHealth) {
    // The hook holds its own copy of cli_agents, so replacing that field in the record later does
    // not reach it. Without agents it returns an empty optional, which PassiveCLIMCPStatus reports
    // as unknown.
    s.LastMCPHealth = [agents = s.cli_agents](const std::string& agent) {
      return agents ? agents->health->Last(agent) : std::optional<runtime::cli::MCPHealth>();
    };
  }
  if (!s.Probe) {
    s.Probe = [path](const base::Context&, const std::string& agent, const runtime::cli::Config&,
                     std::chrono::milliseconds) { return DefaultProbe(*path, agent); };
  }
  if (!s.Health) {
    s.Health = [](const base::Context&, const std::string&) {
      HealthResult h;
      h.sample_tool = "tovrani_models";
      h.detail = "the MCP self-test is not in this build";
      h.error = h.detail;
      return h;
    };
  }
  if (!s.Register) s.Register = [](const base::Context&, const std::string& p) { return NotInBuild(p); };
  if (!s.Unregister) s.Unregister = [](const base::Context&, const std::string& p) { return NotInBuild(p); };
  if (!s.Status) s.Status = [](const base::Context&, const std::string& p) { return NotInBuild(p); };
  if (!s.EffortLookup) {
    s.EffortLookup = [path](const base::Context&, const std::string& agent, const std::string& model) {
      return DefaultEffortLookup(*path, agent, model);
    };
  }
  // An empty list makes EffortOverlay return at once, with no look-up and no summary.
  if (!s.Available) s.Available = [](const std::string&) { return std::vector<CLIModel>{}; };
  if (!s.SelfExe) s.SelfExe = DefaultSelfExe;
  // The clock is a hook too; PassiveCLIMCPStatus measures the age of a signal against it.
  if (!s.now) s.now = [] { return std::chrono::system_clock::now(); };
  return s;
}

namespace {

using base::json::StringsOrNull;

// "~" and "~/rest" as the home folder.
base::Result<std::string> ExpandHome(const std::string& p, const base::env::Vars& env) {
  // Only the caller's own home is expanded. A form such as "~other/bin" comes back unchanged, and
  // Absolute then treats it as an ordinary relative name below the working directory.
  if (p != "~" && p.rfind("~/", 0) != 0) return p;
  const std::string home = env.GetOr("HOME");
  if (home.empty()) return base::Fail("$HOME is not defined");
  if (p == "~") return home;
  // Both characters of "~/" are cut, since joining a path that starts with a slash would replace
  // the home folder. With HOME "/home/u", "~/bin" leaves "bin" and gives "/home/u/bin".
  return (fs::path(home) / p.substr(2)).string();
}

// A relative path is completed from the working directory. The clean-up works on the text alone,
// so "/opt/x/../bin" becomes "/opt/bin" whether or not "x" exists or is a link; callers check the
// result with StatFollow.
base::Result<std::string> Absolute(const std::string& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  if (ec) return base::Fail(ec.message());
  return abs.lexically_normal().string();
}

// The text of a failed stat as the look-up reports it: "stat <path>: <reason>".
base::Status StatFollow(const std::string& path, struct stat& st) {
  // stat follows symbolic links, so a link is judged by what it points to, and a dangling link
  // fails here.
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(fmt::format("stat {}: {}", path, std::error_code(errno, std::generic_category()).message()));
  }
  return base::Ok();
}

// At most limit bytes of the body; what follows is left unread.
std::string ReadPrefix(net::Request& r, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // The second bound keeps the last read within the limit: with 1048576 allowed and 1040000
    // already held, at most 8576 bytes are asked for and not 16384.
    auto n = r.ReadBody(buf, std::min(sizeof buf, limit - out.size()));
    // A failed read ends the loop just as the end of the body does; the caller gets what arrived
    // before it and lets the JSON parser judge that.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// ---- MCP link ----

void HandleStatus(const AgentServices& svc, net::ResponseWriter& w, net::Request& r) {
  const std::string model = Trim(r.QueryValue("model"));
  if (model.empty()) return net::Error(w, "model query param required", net::kStatusBadRequest);
  // Reports the last recorded signal without calling the Probe hook. An id that is not a CLI model
  // is also answered with 200, with the reason in detail.
  net::WriteJSON(w, net::kStatusOK, ToJSON(PassiveCLIMCPStatus(svc, model)), net::Cache::kNoStore);
}

void HandleRepair(const AgentServices& svc, const ProbeSite& site, net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadAll(1 << 20);
  auto obj = body ? base::json::ParseObject(*body) : std::nullopt;
  const base::json::Json* m = obj ? base::json::Field(*obj, "model") : nullptr;
  // The tests depend on their order: m is null when the body cannot be read, is not an object or
  // has no model, and the text may be taken only once it is known to be a string.
  if (!m || !m->is_string() || base::TrimSpace(m->get<std::string>()).empty()) {
    return net::Error(w, "body must be {model}", net::kStatusBadRequest);
  }
  // The two checks run one after the other and a failed self-test does not stop the probe. The
  // reply's "repaired" is a constant, so the outcome has to be read from server_health and probe.
  const HealthResult health = ServerHealth(svc, r.ctx);
  const ProbeResult probe = ProbeCLIModel(svc, r.ctx, Trim(m->get<std::string>()), site);
  net::WriteJSON(w, net::kStatusOK,
                 Object{{"repaired", true}, {"server_health", ToJSON(health)}, {"probe", ToJSON(probe)}},
                 net::Cache::kNoStore);
}

void HandleHealth(const AgentServices& svc, net::ResponseWriter& w, net::Request& r) {
  net::WriteJSON(w, net::kStatusOK, ToJSON(ServerHealth(svc, r.ctx)), net::Cache::kNoStore);
}

// The provider is checked before the method: a request naming none is refused as such whatever
// its method.
void HandleInstall(const AgentServices& s, net::ResponseWriter& w, net::Request& r) {
  std::string provider = Trim(r.QueryValue("provider"));
  if (r.method == "POST") {
    auto body = r.ReadAll(1 << 20);
    auto obj = body ? base::json::ParseObject(*body) : std::nullopt;
    const base::json::Json* p = obj ? base::json::Field(*obj, "provider") : nullptr;
    // A provider in the body wins over the one in the query. If the body is unreadable or its
    // provider is blank, the query's value stands, so a POST may name the provider in either
    // place.
    if (p && p->is_string() && !base::TrimSpace(p->get<std::string>()).empty()) provider = Trim(p->get<std::string>());
  }
  if (provider.empty()) return net::Error(w, "provider required (claude|codex|gemini)", net::kStatusBadRequest);
  if (r.method != "GET" && r.method != "POST") return net::Error(w, "GET or POST only", net::kStatusMethodNotAllowed);
  // One limit covers whichever hook is called below, inside the request's own context.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, s.install_limit);
  InstallResult res;
  // The three registration routes share this handler. A GET asks for the status on any of them;
  // for a POST the end of the path tells removal from registration.
  if (r.method == "GET") {
    res = s.Status(ctx, provider);
  } else if (r.path.ends_with("/unregister")) {
    res = s.Unregister(ctx, provider);
  } else {
    res = s.Register(ctx, provider);
  }
  cancel();
  net::WriteJSON(w, net::kStatusOK, ToJSON(res), net::Cache::kNoStore);
}

// ---- llama-server ----

Object LlamaRuntimeState(const Deps& d) {
  // Read from local_models and not from the store, so a newly saved path shows here only after
  // HandleLlamaServer has passed it to UseLlamaBin.
  const std::string configured = Trim(d.local_models->LlamaBin());
  const std::string effective = Trim(runtime::local::LlamaBinPath(d.env, configured));
  std::string source = "not_found";
  // The first setting that is present names the source: with TOVRANI_LLAMA_BIN and a configured
  // path both set, and TOVRANI_LLAMA_SERVER_BIN empty, it is "legacy_environment". The source does
  // not promise a usable program; "ready" depends only on the effective path.
  if (!Trim(d.env.GetOr("TOVRANI_LLAMA_SERVER_BIN")).empty()) {
    source = "environment";
  } else if (!Trim(d.env.GetOr("TOVRANI_LLAMA_BIN")).empty()) {
    source = "legacy_environment";
  } else if (!configured.empty()) {
    source = "tovrani.json";
  } else if (!effective.empty()) {
    source = "auto_detected";
  }
  return Object{{"configured_path", configured},
                {"effective_path", effective},
                {"source", source},
                {"ready", !effective.empty()}};
}

Object ToolchainPathsState(const Server& s) {
  // Stays null when nothing is saved or the saved value is not an array, which a client can tell
  // from a saved empty list. Entries that are not strings are skipped.
  Json paths = nullptr;
  if (auto raw = s.store.LoadRawField("toolchain_paths")) {
    auto v = base::json::Parse(*raw);
    if (v && v->is_array()) {
      paths = Json::array();
      for (const auto& e : *v) {
        if (e.is_string()) paths.push_back(e.get<std::string>());
      }
    }
  }
  toolpath::Search& search = *s.deps.tool_path;
  // "paths" is what the settings file holds, while "path" and "probe" come from the live search.
  return Object{{"paths", std::move(paths)}, {"path", search.PathValue()}, {"probe", search.Status()}};
}

void HandleLlamaServer(Server& s, net::ResponseWriter& w, net::Request& r) {
  if (r.method == "POST") {
    auto body = r.ReadAll(1 << 20);
    auto obj = body ? base::json::ParseObject(*body) : std::nullopt;
    const base::json::Json* p = obj ? base::json::Field(*obj, "path") : nullptr;
    // A missing or null path is allowed and counts as empty, so a body of {} clears the setting;
    // another type is refused.
    if (!obj || (p && !p->is_null() && !p->is_string()))
      return net::Error(w, "body must be {path}", net::kStatusBadRequest);
    auto path = NormalizeExecutablePath(p && p->is_string() ? p->get<std::string>() : "", s.deps.env);
    if (!path) return net::Error(w, path.error().Message(), net::kStatusBadRequest);
    // The save comes before the switch, so when it fails the running server keeps the program it
    // had.
    if (auto st = s.store.SaveFields({{"llama_server_bin", *path}}); !st) {
      return net::Error(w, "could not persist llama_server_bin: " + st.error().Message(),
                        net::kStatusInternalServerError);
    }
    s.deps.local_models->UseLlamaBin(*path);
  }
  net::WriteJSON(w, net::kStatusOK, LlamaRuntimeState(s.deps), net::Cache::kNoStore);
}

// ---- toolchain folders ----

// Saved folders count at once: in front of the web server's PATH (a layer of the command's
// variables; the process's own environment is never written) and in its tools' search path.
void UseToolchainPaths(Server& s, const std::vector<std::string>& folders) {
  if (s.deps.env.Keeps("PATH")) {
    std::string value = auth::ToolchainPathValue(s.deps.env.GetOr("PATH"), folders, s.deps.env);
    // An empty value is not written, so PATH is never blanked here.
    if (!value.empty()) s.deps.env.Set("PATH", value);
  }
  auto inherit = s.store.Load().tool_path_inherit_login_shell;
  // A setting that was never saved counts as true, so the login shell's path is inherited unless
  // the user has turned that off.
  s.deps.tool_path->Configure(folders, inherit.value_or(true));
}

void HandleToolchainPaths(Server& s, net::ResponseWriter& w, net::Request& r) {
  if (r.method == "POST") {
    constexpr std::string_view kShape = "body must be {paths:[...]}";
    // Only the first 1 MiB counts; a longer body is cut there and then fails to decode.
    const std::string bytes = ReadPrefix(r, 1 << 20);
    auto obj = base::json::ParseObject(bytes);
    const base::json::Json* rescan = obj ? base::json::Field(*obj, "rescan") : nullptr;
    // A rescan is handled before the folders: with {"rescan":true,"paths":[...]} the paths are
    // ignored and nothing is saved.
    if (rescan && rescan->is_boolean() && rescan->get<bool>()) {
      s.deps.tool_path->Rescan(r.ctx);
      return net::WriteJSON(w, net::kStatusOK, ToolchainPathsState(s), net::Cache::kNoStore);
    }
    const base::json::Json* paths = obj ? base::json::Field(*obj, "paths") : nullptr;
    if (!obj || (paths && !paths->is_null() && !paths->is_array()))
      return net::Error(w, kShape, net::kStatusBadRequest);
    // Collects the folders in the order given. Nothing is saved until the whole list has passed,
    // so one bad entry leaves the earlier setting in force; a missing or null list ends up empty
    // and clears it.
    std::vector<std::string> accepted;
    if (paths && paths->is_array()) {
      // The types are checked in a pass of their own, so the loop below can take each entry as a
      // string, and a malformed list is refused before the disk is touched.
      for (const auto& e : *paths) {
        if (!e.is_string()) return net::Error(w, kShape, net::kStatusBadRequest);
      }
      for (const auto& e : *paths) {
        const std::string entry = Trim(e.get<std::string>());
        if (entry.empty()) continue;
        auto expanded = ExpandHome(entry, s.deps.env);
        if (!expanded) return net::Error(w, "cannot resolve ~: " + expanded.error().Message(), net::kStatusBadRequest);
        // With HOME "/home/u", the entry "~/tools/../bin" is expanded to "/home/u/tools/../bin",
        // then cleaned to "/home/u/bin", and that form is checked and saved.
        auto abs = Absolute(*expanded);
        if (!abs) return net::Error(w, entry + ": " + abs.error().Message(), net::kStatusBadRequest);
        struct stat st {};
        if (auto ok = StatFollow(*abs, st); !ok)
          return net::Error(w, *abs + ": " + ok.error().Message(), net::kStatusBadRequest);
        if (!S_ISDIR(st.st_mode)) return net::Error(w, *abs + " is not a directory", net::kStatusBadRequest);
        accepted.push_back(*abs);
      }
    }
    if (auto st = s.store.SaveFields({{"toolchain_paths", base::json::Json(accepted)}}); !st) {
      return net::Error(w, "could not persist toolchain_paths: " + st.error().Message(),
                        net::kStatusInternalServerError);
    }
    UseToolchainPaths(s, accepted);
  }
  net::WriteJSON(w, net::kStatusOK, ToolchainPathsState(s), net::Cache::kNoStore);
}

// ---- agent pool ----

void HandleAgentPool(Server& s, net::ResponseWriter& w, net::Request& r) {
  if (r.method == "POST") {
    constexpr std::string_view kShape = "body must be {local_models_in_flight: 0..16}";
    auto body = r.ReadAll(1 << 20);
    auto obj = body ? base::json::ParseObject(*body) : std::nullopt;
    const base::json::Json* v = obj ? base::json::Field(*obj, "local_models_in_flight") : nullptr;
    int64_t n = 0;
    // A missing or null value keeps n at 0, but a number such as 1.5 is refused and not rounded.
    if (!obj || (v && !v->is_null() && !v->is_number_integer())) return net::Error(w, kShape, net::kStatusBadRequest);
    if (v && v->is_number_integer()) n = v->get<int64_t>();
    // Both ends are included: 0 and 16 pass, -1 and 17 do not.
    if (n < 0 || n > 16) return net::Error(w, kShape, net::kStatusBadRequest);
    if (auto st = s.store.SaveFields({{"schedule_local_models_in_flight", n}}); !st) {
      return net::Error(w, "save failed: " + st.error().Message(), net::kStatusInternalServerError);
    }
  }
  // Read back from the store for GET and POST alike. A saved 0 is reported as it is but with an
  // effective value of 1; a saved 5 gives 5 for both.
  const int64_t saved = s.store.Load().schedule_local_models_in_flight;
  net::WriteJSON(w, net::kStatusOK, Object{{"local_models_in_flight", saved}, {"effective", saved > 0 ? saved : 1}},
                 net::Cache::kNoStore);
}

std::vector<std::string> LevelNames(const Effort& e) {
  std::vector<std::string> names;
  for (const auto& l : e.levels) names.push_back(l.name);
  return names;
}

Object EffortSummary(const Effort& e) {
  Object out{{"source", e.source},
             {"version", e.version},
             {"discovered", Discovered(e)},
             {"levels", StringsOrNull(LevelNames(e))}};
  if (!e.probe_error.empty()) out.Add("probe_error", e.probe_error);
  return out;
}

}  // namespace

// The error and server_status keys are left out when empty, and "unknown" appears only when true,
// so a client must take a missing key as empty or false.
Object ToJSON(const ProbeResult& p) {
  Object out{{"kind", p.kind},
             {"available", p.available},
             {"called", p.called},
             {"succeeded", p.succeeded},
             {"tools_seen", StringsOrNull(p.tools_seen)},
             {"detail", p.detail}};
  if (!p.error.empty()) out.Add("error", p.error);
  if (!p.server_status.empty()) out.Add("server_status", p.server_status);
  if (p.unknown) out.Add("unknown", true);
  out.Add("tools_listed", p.tools_listed);
  return out;
}

Object ToJSON(const HealthResult& h) {
  Object out{{"ok", h.ok},
             {"server", h.server},
             {"version", h.version},
             {"tool_count", h.tool_count},
             {"sample_tool", h.sample_tool},
             {"sample_ok", h.sample_ok},
             {"tools", h.tools ? Json(*h.tools) : Json(nullptr)},
             {"detail", h.detail}};
  if (!h.error.empty()) out.Add("error", h.error);
  return out;
}

Object ToJSON(const InstallResult& r) {
  Object out{{"provider", r.provider}, {"status", r.status}};
  if (!r.method.empty()) out.Add("method", r.method);
  if (!r.path.empty()) out.Add("path", r.path);
  if (!r.docs_url.empty()) out.Add("docs_url", r.docs_url);
  out.Add("detail", r.detail);
  if (!r.error.empty()) out.Add("error", r.error);
  return out;
}

Object ToJSON(const CLIModel& m) {
  Object out{{"id", m.id}, {"label", m.label}};
  if (!m.thinking_levels.empty()) out.Add("thinking_levels", m.thinking_levels);
  return out;
}

// Decides whether levels may replace a model's own. The sources set by DefaultEffortLookup,
// "shipped_default" and "unsupported", do not qualify.
bool Discovered(const Effort& e) { return e.source == "cli_probe" || e.source == "model_list_rpc"; }

// Compares the start of the id, case included, so "codex-cli" and any longer id beginning with it
// give "codex". An empty result means the id is not a CLI model's; the callers here test for that.
std::string AgentOf(const std::string& model_id) {
  if (model_id.rfind("claude-cli", 0) == 0) return "claude";
  if (model_id.rfind("codex-cli", 0) == 0) return "codex";
  if (model_id.rfind("gemini-cli", 0) == 0) return "gemini";
  return "";
}

std::pair<std::vector<CLIModel>, std::optional<Object>> EffortOverlay(const AgentServices& s, const std::string& agent,
                                                                      std::vector<CLIModel> models) {
  if (models.empty()) return {std::move(models), std::nullopt};
  // One limit for every look-up, on a context of its own: the browser going away must not
  // leave a half-written probe cache behind.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), s.effort_limit);
  // An empty model name asks about the agent as a whole. The answer supplies the summary and the
  // fallback levels for models without usable ones of their own.
  auto [whole, whole_st] = s.EffortLookup(ctx, agent, "");
  std::optional<Object> summary;
  // The summary needs only a successful look-up, whereas the fallback below also needs discovered,
  // non-empty levels.
  if (whole_st) summary = EffortSummary(whole);
  const bool whole_usable = whole_st && Discovered(whole) && !whole.levels.empty();
  for (auto& m : models) {
    // Three models mean four look-ups under the one limit. If the agent offers low and high and
    // one model reports low, medium and high, that model gets its three and the others get the
    // agent's two; with neither answer usable, a model keeps the levels it came with.
    auto [one, st] = s.EffortLookup(ctx, agent, m.id);
    if (st && Discovered(one) && !one.levels.empty()) {
      m.thinking_levels = LevelNames(one);
    } else if (whole_usable) {
      m.thinking_levels = LevelNames(whole);
    }
  }
  cancel();
  return {std::move(models), std::move(summary)};
}

std::pair<std::vector<CLIModel>, std::optional<Object>> AgentModels(const AgentServices& s, const std::string& agent) {
  return EffortOverlay(s, agent, s.Available(agent));
}

ProbeResult PassiveCLIMCPStatus(const AgentServices& s, const std::string& model_id) {
  ProbeResult p;
  const std::string agent = AgentOf(model_id);
  if (agent.empty()) {
    p.detail = std::string(kNotCLIModel);
    return p;
  }
  p.kind = agent;
  auto h = s.LastMCPHealth(agent);
  if (!h) {
    // Marks the lack of a signal, so that it is not read as a failed link.
    p.unknown = true;
    p.detail = std::string(kNoSignal);
    return p;
  }
  p.called = true;
  p.server_status = h->status;
  // Rounds to the nearest second, so an age of 89.6 s is shown as 90 s.
  const auto age = std::chrono::round<std::chrono::seconds>(s.now() - h->at);
  const std::string ago = base::FormatDuration(age);
  // Lower case is used for the comparisons only; server_status and the texts keep the reported
  // spelling.
  const std::string st = Lower(h->status);
  if (st == "ok" || st == "ready" || st == "running" || st == "started" || st == "connected") {
    p.succeeded = true;
    p.detail =
        h->server + ": accessible — reported by the running " + agent + " session " + ago + " ago (zero-cost signal)";
  } else if (st == "pending" || st == "starting" || st == "connecting") {
    // The server was still starting when it reported, so this is neither a success nor a failure.
    // A status in neither group goes to the last branch, which sets neither flag.
    p.unknown = true;
    p.detail = h->server + ": " + h->status + " at session start " + ago +
               " ago — a tool call will confirm it (free), or run Repair for a deep test (spends one real CLI turn)";
  } else {
    p.detail = h->server + ": " + h->status + " — reported by the " + agent + " session " + ago +
               " ago; run Repair for a deep test (spends one real CLI turn)";
  }
  return p;
}

HealthResult ServerHealth(const AgentServices& s, const base::Context& ctx) {
  auto exe = s.SelfExe();
  // Without the program's path the self-test cannot be started, so the hook is not called and the
  // reason goes out as the result.
  if (!exe) {
    HealthResult h;
    h.detail = "cannot resolve tovrani binary: " + exe.error().Message();
    h.error = exe.error().Message();
    return h;
  }
  auto [c, cancel] = base::WithTimeout(ctx, s.health_limit);
  HealthResult h = s.Health(c, *exe);
  cancel();
  return h;
}

ProbeResult ProbeCLIModel(const AgentServices& s, const base::Context& ctx, const std::string& model_id,
                          const ProbeSite& site) {
  const std::string agent = AgentOf(model_id);
  if (agent.empty()) {
    ProbeResult p;
    p.detail = std::string(kNotCLIModel);
    return p;
  }
  runtime::cli::Config cfg;
  cfg.Root = site.root;
  // A failed look-up is not fatal here: SelfExec keeps its default and the probe still runs.
  if (auto exe = s.SelfExe()) cfg.SelfExec = *exe;
  cfg.EnableMCP = true;
  // The approval mode is looked up by the full model id, while the provider is only the agent's
  // name.
  cfg.ApprovalMode = system::storage::GetModelConfig(site.data_dir, model_id).ApprovalMode;
  cfg.Provider = agent;
  cfg.Agents = s.cli_agents;
  for (const char* k : {"TOVRANI_MODEL_URL", "TOVRANI_CLOUD_URL", "TOVRANI_CLOUD_KEY", "TOVRANI_DELEGATE_MODEL"}) {
    cfg.MCPEnv[k] = site.env.GetOr(k);
  }
  std::string approval = Trim(site.engine_addr);
  if (!approval.empty()) {
    if (approval.find("://") == std::string::npos) approval = "http://" + approval;
    while (!approval.empty() && approval.back() == '/') approval.pop_back();
    approval += "/api/approvals/request";
  }
  // The variable is set even when there is no engine address; its value is then empty.
  cfg.MCPEnv["TOVRANI_APPROVAL_URL"] = approval;
  return s.Probe(ctx, agent, cfg, ProbeLimit(site.env, s.probe_limit));
}

std::chrono::milliseconds ProbeLimit(const base::env::Vars& env, std::chrono::milliseconds fallback) {
  auto d = base::ParseDuration(Trim(env.GetOr("TOVRANI_CLI_PROBE_TIMEOUT")));
  // An unset, unreadable, negative or zero setting, or one below a millisecond, gives the
  // fallback, so the probe never gets a zero limit from the variable.
  if (!d || *d < std::chrono::milliseconds(1)) return fallback;
  // The cast cuts towards zero: 1500 microseconds become 1 millisecond.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

base::Result<std::string> NormalizeExecutablePath(std::string_view path, const base::env::Vars& env) {
  const std::string p = Trim(path);
  // Empty input is a success with an empty result, which HandleLlamaServer saves to clear the
  // setting.
  if (p.empty()) return std::string();
  auto expanded = ExpandHome(p, env);
  if (!expanded) return expanded;
  auto abs = Absolute(*expanded);
  if (!abs) return abs;
  struct stat st {};
  if (auto s = StatFollow(*abs, st); !s) return base::Fail(s.error().Message());
  // Folders and devices are refused; a link to a regular file passes, because StatFollow looked at
  // its target.
  if (!S_ISREG(st.st_mode)) return base::Fail(*abs + " is not a file");
  return *abs;
}


std::vector<Route> RuntimeRoutes(const ServerPtr& s) {
  using L = LimiterKind;
  using G = Gate;
  // The server's one copy of the services, made once the engine's agents are known.
  auto with = [s](void (*h)(const AgentServices&, net::ResponseWriter&, net::Request&)) -> net::Handler {
    // Agents() is called per request and not while the table is built, because making the services
    // needs the engine's agents. The captured pointer keeps the server alive as long as the
    // handler.
    return [s, h](net::ResponseWriter& w, net::Request& r) { h(s->Agents(), w, r); };
  };
  auto on = [s](void (*h)(Server&, net::ResponseWriter&, net::Request&)) -> net::Handler {
    return [s, h](net::ResponseWriter& w, net::Request& r) { h(*s, w, r); };
  };
  auto repair = [s](net::ResponseWriter& w, net::Request& r) {
    // The site is put together for each request, so a changed project folder is picked up by the
    // next probe. Engine() waits until the engine's start has ended.
    HandleRepair(s->Agents(),
                 ProbeSite{auth::ProjectRoot(s->store, s->deps.env), s->deps.data_dir, s->deps.env, s->Engine().addr},
                 w, r);
  };
  return {
      {"/api/cli/mcp/status", L::kGeneral, G::kGuard, Only({"GET"}), with(HandleStatus)},
      {"/api/cli/mcp/repair", L::kGeneral, G::kGuard, Only({"POST"}), repair},
      {"/api/mcp/health", L::kGeneral, G::kGuard, Only({"GET"}), with(HandleHealth)},
      // The registration routes refuse a request naming no provider before its method.
      {"/api/cli/mcp/register", L::kGeneral, G::kGuard, AnyMethod(), with(HandleInstall)},
      {"/api/cli/mcp/unregister", L::kGeneral, G::kGuard, AnyMethod(), with(HandleInstall)},
      {"/api/cli/mcp/install-status", L::kGeneral, G::kGuard, AnyMethod(), with(HandleInstall)},
      {"/api/runtime/llama-server", L::kGeneral, G::kGuard, Only({"GET", "POST"}, "GET or POST only"),
       on(HandleLlamaServer)},
      {"/api/runtime/toolchain-paths", L::kGeneral, G::kGuard, Only({"GET", "POST"}, "GET or POST only"),
       on(HandleToolchainPaths)},
      {"/api/runtime/agent-pool", L::kGeneral, G::kGuard, Only({"GET", "POST"}), on(HandleAgentPool)},
  };
}

}  // namespace tovrani::live
