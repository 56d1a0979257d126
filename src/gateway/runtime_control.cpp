// The Ollama and llama.cpp cards: how the local runtimes are installed and running, and the
// start, stop, acceleration and update actions. A system service is driven as the
// administrator (sudo with the password on its standard input, or pkexec); the Ollama child this
// process started is driven in-process.
#include "gateway/runtime_control.hpp"

#include <string.h>

#include <thread>

#include "base/strings.hpp"
#include "gateway/request_util.hpp"
#include "net/http_client.hpp"
#include "procgroup/process.hpp"
#include "runtime/local/detect.hpp"
#include "runtime/local/servers.hpp"
#include "runtime/local/spawn.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::gateway {

namespace fs = std::filesystem;
using base::json::Object;

// The steps stay out of the JSON, so a client sees what an action does and whether it needs the
// password but not the commands. The reason key appears just when there is one, which leaves an
// enabled action from On with label, desc, enabled and requires_sudo.
Object ToJson(const RuntimeAction& a) {
  Object j{{"label", a.label}, {"desc", a.desc}, {"enabled", a.enabled}};
  if (!a.reason.empty()) j.Add("reason", a.reason);
  j.Add("requires_sudo", a.requires_sudo);
  return j;
}

namespace {

// A refused action with no description, so the reason is the text the card has to show. The two
// refusals that also describe the current state build the struct directly instead.
RuntimeAction Off(std::string label, std::string reason) {
  return {std::move(label), "", false, std::move(reason), false, {}};
}

// With sudo true the steps are run by RunPrivileged. With sudo false they stay empty, and
// RunInProcess picks the work from the action's name.
RuntimeAction On(std::string label, std::string desc, bool sudo, std::vector<std::vector<std::string>> steps = {}) {
  return {std::move(label), std::move(desc), true, "", sudo, std::move(steps)};
}

}  // namespace

// The order of the tests is the rule: a reachable server wins over everything, then a service
// unit, then a bare program. An unreachable server with unit ollama.service gives systemctl start
// ollama.service under sudo, even when no ollama program was found on the path.
RuntimeAction DecideStart(const RuntimeFacts& f) {
  if (f.reachable) return {"Start", "Ollama is already reachable", false, "Already running", false, {}};
  if (!f.unit.empty()) return On("Start", "Start " + f.unit, true, {{"systemctl", "start", f.unit}});
  if (f.installed) return On("Start", "Start a Tovrani-owned ollama serve process", false);
  return Off("Start", "Ollama is not installed");
}

RuntimeAction DecideStop(const RuntimeFacts& f) {
  if (!f.reachable) return Off("Stop", "Already stopped");
  if (f.owner == "system") return On("Stop", "Stop " + f.unit, true, {{"systemctl", "stop", f.unit}});
  if (f.owner == "tovrani") return On("Stop", "Stop the Ollama child owned by Tovrani", false);
  return Off("Stop", "Running outside Tovrani with no recognized service; refusing to kill an unknown process");
}

// Refusals that need no change come first: no GPU, then a model already on the GPU. After that a
// unit is preferred over the owned child, so the last two lines are reached just when f.unit is
// empty.
RuntimeAction DecideGPU(const RuntimeFacts& f) {
  if (!f.gpu_available) return Off("GPU auto", "No supported GPU was detected");
  if (f.active == "gpu") return {"GPU auto", "A loaded model is using GPU", false, "GPU verified in use", false, {}};
  if (!f.unit.empty() && f.vendor == "vulkan") {
    // The unit name goes unquoted into the shell text below, so it must hold no spaces or shell
    // characters; GatherRuntime fills it from the two fixed names in FoundUnits.
    const std::string dir = "/etc/systemd/system/" + f.unit + ".d";
    // The four steps depend on their order. The folder must exist before the redirect writes into
    // it, systemd must reload to see the new drop-in, and the restart then picks up the variable.
    // The write goes through sh because argument vectors are started without a shell and the
    // redirect has to happen with the administrator's rights. The redirect replaces the file, so
    // repeating the action adds no second copy.
    return On("GPU auto", "Enable Ollama's experimental Vulkan backend and restart " + f.unit, true,
              {{"mkdir", "-p", dir},
               {"sh", "-c", "printf '[Service]\\nEnvironment=OLLAMA_VULKAN=1\\n' > " + dir + "/tovrani-gpu.conf"},
               {"systemctl", "daemon-reload"},
               {"systemctl", "restart", f.unit}});
  }
  if (!f.unit.empty()) {
    return On("GPU auto", "Restart with Ollama's automatic " + f.vendor + " acceleration", true,
              {{"systemctl", "restart", f.unit}});
  }
  if (f.owner == "tovrani") return On("GPU auto", "Restart the Tovrani-owned daemon with detected acceleration", false);
  return Off("GPU auto", "Start Ollama before applying acceleration");
}

// A Snap install is the one kind with an enabled update, and it needs the administrator.
RuntimeAction DecideUpdate(const RuntimeFacts& f) {
  if (f.install_kind == "snap")
    return On("Update", "Update the active Snap installation", true, {{"snap", "refresh", "ollama"}});
  return Off(
      "Update",
      "This is a native Ollama install. Tovrani will not execute a downloaded installer as root; update it with the "
      "official Linux installer.");
}

// The keys are the action names a POST may send, and RunInProcess compares against the same words.
// The decisions depend on the facts alone, so the table can be tested without a server or a
// service manager.
std::map<std::string, RuntimeAction> DecideRuntimeActions(const RuntimeFacts& f) {
  return {{"start", DecideStart(f)}, {"stop", DecideStop(f)}, {"gpu", DecideGPU(f)}, {"update", DecideUpdate(f)}};
}

namespace {

// explicit_bzero is used because a plain memset on a buffer about to be freed may be optimised
// away. The length stays as it was, so a wiped string is full of zero bytes rather than empty.
void Wipe(std::string& secret) { ::explicit_bzero(secret.data(), secret.size()); }

// Wipes a secret when it goes out of scope, on every way out.
struct Wiped {
  // Held by reference, so the guard must be declared after the string it wipes: destructors run in
  // reverse order, and the bytes are cleared while the string still exists.
  std::string& secret;
  ~Wiped() { Wipe(secret); }
};

// Runs a program found on the search path under ctx, with the path's environment; its standard
// output and error together, trimmed. stdin_text, when given, is written to its standard input
// and the copy made for that is wiped afterwards.
std::pair<std::string, base::Status> RunCommand(const base::Context& ctx, toolpath::Search& path,
                                                const std::vector<std::string>& argv,
                                                std::string* stdin_text = nullptr) {
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.env = path.Environ();
  cmd.path = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.ensure_attr().hide_window = true;
  // Shared with the writer below, so the buffer lives as long as either side needs it.
  auto buf = std::make_shared<std::string>();
  // The cap is tested before each append, so the last chunk accepted may pass it: with 1048575
  // bytes held, a 4096 byte chunk still goes in and the next is dropped. Output past the cap is
  // discarded rather than treated as an error.
  cmd.out = procgroup::Stdio::Writer([buf](std::string_view chunk) {
    if (buf->size() < (1u << 20)) buf->append(chunk);
  });
  cmd.err = procgroup::Stdio::SameAsStdout();
  if (stdin_text) cmd.in = procgroup::Stdio::Pipe();
  auto proc = procgroup::Start(std::move(cmd));
  if (!proc) return {"", base::Fail(proc.error())};
  if (stdin_text) {
    // A program that never reads its input (sudo with cached credentials) may close the pipe
    // first; its exit status says whether the step worked.
    (void)procgroup::WriteAll(ctx, proc->Stdin(), *stdin_text);
    // Closing the pipe gives the program its end of input; one that reads to the end would
    // otherwise keep Wait waiting.
    proc->CloseStdin();
  }
  // Two different failures end up in st: the wait itself failing, and a program that ran but did
  // not succeed. In both cases the output gathered so far is returned with it, which is how sudo's
  // own words reach the client.
  auto exit = proc->Wait(ctx);
  base::Status st = base::Ok();
  if (!exit) {
    st = base::Fail(exit.error());
  } else if (!exit->Success()) {
    st = exit->Err();
  }
  return {std::string(base::TrimSpace(*buf)), st};
}

// Drops the status on purpose of use: systemctl is-active exits non-zero for an inactive unit yet
// still prints its state. A program that could not be started gives an empty string.
std::string Trimmed(const base::Context& ctx, toolpath::Search& path, const std::vector<std::string>& argv) {
  return RunCommand(ctx, path, argv).first;
}

// The state is the word printed by systemctl is-active, or inactive when it printed nothing.
struct Unit {
  std::string name, state;
};

// The known service units that exist here, in the order looked for.
std::vector<Unit> FoundUnits(const base::Context& ctx, toolpath::Search& path) {
  std::vector<Unit> found;
  if (!path.LookPath("systemctl")) return found;  // no service manager
  // The order matters when no unit is active, since GatherRuntime then takes the first one found.
  for (const char* unit : {"ollama.service", "snap.ollama.listener.service"}) {
    std::string active = Trimmed(ctx, path, {"systemctl", "is-active", unit});
    std::string load = Trimmed(ctx, path, {"systemctl", "show", unit, "--property=LoadState", "--value"});
    // Either sign is enough. A unit that answers inactive but loaded is kept as inactive, while
    // one that is neither active nor loaded is left out, so a unit systemd does not know never
    // reaches the card.
    if (active == "active" || load == "loaded") found.push_back({unit, active.empty() ? "inactive" : active});
  }
  return found;
}

// The reply of a GET on the Ollama server, or nullopt when it did not answer.
std::optional<std::pair<int, std::string>> Probe(const base::Context& ctx, const std::string& url,
                                                 std::chrono::milliseconds timeout) {
  // The probe has its own short limit inside the caller's context, so a silent server cannot use
  // up the whole status deadline.
  auto [pctx, cancel] = base::WithTimeout(ctx, timeout);
  net::Client c;
  auto resp = c.Get(pctx, url);
  if (!resp) {
    cancel();
    return std::nullopt;
  }
  // The body is read before cancel, because the request's context covers the reading too. If the
  // reading fails, the status is still returned with an empty body: the server did answer, and the
  // callers judge the two parts separately.
  auto body = resp->ReadAll(1u << 20);
  cancel();
  return std::pair{resp->status, body ? *body : std::string()};
}

// Unreachable and no loaded model both mean idle, while an answer that cannot be understood means
// unknown. One model with size_vram above 0 is enough for gpu: sizes 0 and 4000000 give gpu, 0 and
// 0 give cpu. DecideGPU treats just the word gpu as proof that nothing needs changing.
std::string ActiveProcessor(const base::Context& ctx, const RuntimeProbes& p, bool reachable) {
  if (!reachable) return "idle";
  auto reply = Probe(ctx, p.OllamaURL + "/api/ps", p.ProbeTimeout);
  if (!reply || reply->first >= 400) return "unknown";
  auto doc = base::json::ParseObject(reply->second);
  if (!doc || !doc->contains("models") || !(*doc)["models"].is_array()) return "unknown";
  const auto& models = (*doc)["models"];
  if (models.empty()) return "idle";
  for (const auto& m : models) {
    if (m.is_object() && base::json::GetInt(m, "size_vram") > 0) return "gpu";
  }
  return "cpu";
}

// Snap is tested first and can be told from the unit alone, so snap.ollama.listener.service with
// no program on the path is still snap. A path such as /usr/local/bin/ollama matches no marker and
// is native.
std::string InstallKind(const std::string& binary, const std::string& unit) {
  if (base::Contains(binary, "/snap/") || base::HasPrefix(unit, "snap.")) return "snap";
  if (base::Contains(binary, "/Cellar/") || base::Contains(binary, "/homebrew/")) return "homebrew";
  return binary.empty() ? "none" : "native";
}

Object Acceleration(const runtime::local::GPU& gpu, const std::string& active) {
  return Object{{"available", gpu.GPULayers > 0},
                {"vendor", gpu.Vendor},
                {"name", gpu.Name},
                {"policy", "auto"},
                {"active", active}};
}

// The facts, the decisions made from them and the JSON built from both, kept together so a POST is
// judged on the same snapshot the view was made from.
struct RuntimeState {
  RuntimeFacts facts;
  std::map<std::string, RuntimeAction> actions;
  Object view;
};

// Facts first, then decisions, then the view. The caller's path is used for each lookup, and the
// same one later runs the action.
RuntimeState GatherRuntime(const base::Context& ctx, const RuntimeProbes& p, toolpath::Search& path,
                           const base::env::Vars& env, runtime::local::Servers& servers) {
  RuntimeState s;
  RuntimeFacts& f = s.facts;
  std::string binary;
  if (auto found = path.LookPath("ollama")) binary = *found;
  f.installed = !binary.empty();
  auto units = FoundUnits(ctx, path);
  std::optional<Unit> chosen;
  // The first active unit wins, even behind an inactive one; with none active, the first found is
  // taken. Given ollama.service inactive and the snap unit active, the snap unit is chosen and the
  // other is listed in other_units.
  for (const auto& u : units) {
    if (!chosen && u.state == "active") chosen = u;
  }
  if (!chosen && !units.empty()) chosen = units.front();
  std::vector<std::string> others;
  for (const auto& u : units) {
    // Reading chosen here needs no test: the loop has a body to run just when units is not empty,
    // and then a unit was chosen above.
    if (u.name != chosen->name) others.push_back(u.name + " (" + u.state + ")");
  }
  f.unit = chosen ? chosen->name : "";
  auto tags = Probe(ctx, p.OllamaURL + "/api/tags", p.ProbeTimeout);
  // Any status below 500 counts as reachable, a 404 included, since it shows a server is
  // listening.
  f.reachable = tags && tags->first < 500;
  // An active unit outranks an owned child, so the stop action goes to systemctl. Without either,
  // a server that answers belongs to somebody else.
  if (chosen && chosen->state == "active") {
    f.owner = "system";
  } else if (servers.OllamaOwned()) {
    f.owner = "tovrani";
  } else {
    f.owner = f.reachable ? "external" : "none";
  }
  auto gpu = runtime::local::DetectGPU();
  f.gpu_available = gpu.GPULayers > 0;
  f.vendor = gpu.Vendor;
  f.active = ActiveProcessor(ctx, p, f.reachable);
  std::string version = f.installed ? Trimmed(ctx, path, {binary, "--version"}) : "";
  f.install_kind = InstallKind(binary, f.unit);
  // Must follow the last fact set above; a field filled later would not influence the decisions.
  s.actions = DecideRuntimeActions(f);

  Object service;
  if (chosen) service.Add("unit", chosen->name);
  service.Add("status", chosen ? chosen->state : "not installed").Add("owner", f.owner);
  if (!others.empty()) service.Add("other_units", others);
  Object actions;
  // Walks the fixed name list because the map would yield gpu, start, stop, update, and the card's
  // order is start, stop, gpu, update.
  for (const char* name : kRuntimeActionNames) actions.Add(name, ToJson(s.actions[name]));
  Object ollama{{"installed", f.installed}};
  if (!binary.empty()) ollama.Add("binary", binary);
  if (!version.empty()) ollama.Add("version", version);
  ollama.Add("install", f.install_kind).Add("reachable", f.reachable).Add("service", std::move(service));
  ollama.Add("acceleration", Acceleration(gpu, f.active)).Add("actions", std::move(actions));

  std::string llama = runtime::local::LlamaBinPath(env, p.Local ? p.Local->LlamaBin() : "");
  Object llama_view{{"installed", !llama.empty()}};
  if (!llama.empty()) llama_view.Add("binary", llama);
  // The llama.cpp card shares the detected GPU but is not probed for loaded models, so its
  // activity is given as idle.
  llama_view.Add("acceleration", Acceleration(gpu, "idle"));
  llama_view.Add("update", ToJson(Off("Update",
                                      "No universal safe updater exists for this llama.cpp binary; update its "
                                      "package or source checkout outside Tovrani.")));
  s.view = Object{{"ollama", std::move(ollama)}, {"llama_cpp", std::move(llama_view)}};
  return s;
}

// Runs the steps as the administrator; the output of every step, and the first failure.
std::pair<std::string, base::Status> RunPrivileged(const base::Context& ctx, toolpath::Search& path,
                                                   const RuntimeAction& a, std::string& password) {
  std::vector<std::string> prefix;
  // A password selects sudo, which -S makes read it from standard input, keeping it out of the
  // argument vector. Without one, pkexec asks for it by its own means. With neither, nothing is
  // run.
  if (!password.empty()) {
    prefix = {"sudo", "-S", "-p", "", "--"};
  } else if (path.LookPath("pkexec")) {
    prefix = {"pkexec"};
  } else {
    return {"", base::Fail("pkexec is unavailable — enter the sudo password in Tovrani")};
  }
  std::string line = password.empty() ? "" : password + "\n";
  Wiped wipe_line{line};
  std::string output;
  base::Status result = base::Ok();
  for (const auto& step : a.steps) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), step.begin(), step.end());
    // Each step is a separate sudo process, so the same line is offered to each one. Without a
    // password no pipe is opened.
    auto [out, st] = RunCommand(ctx, path, argv, line.empty() ? nullptr : &line);
    if (!out.empty()) output += (output.empty() ? "" : "\n") + out;
    if (!st) {
      // The message names the step's own program, not sudo or pkexec, as in systemctl failed.
      // Later steps are skipped because they build on earlier ones, while the output already
      // collected is kept.
      result =
          base::Fail(base::Errorf("{} failed: {}", fs::path(step.front()).filename().string(), st.error().Message()));
      break;
    }
  }
  return {output, result};
}

// Covers the actions that need no administrator. StopOwnedOllama returns false when the child is
// no longer this process's, which can happen between gathering the facts and acting. For gpu that
// result must end the action, or EnsureOllama would run without the old child having been stopped.
base::Status RunInProcess(runtime::local::Servers& servers, const std::string& action, const std::string& ollama_url) {
  if (action == "start") return servers.EnsureOllama(ollama_url);
  if (action == "stop") {
    return servers.StopOwnedOllama() ? base::Ok() : base::Fail("Ollama is no longer owned by Tovrani");
  }
  if (action == "gpu") {
    if (!servers.StopOwnedOllama()) return base::Fail("Ollama is no longer owned by Tovrani");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return servers.EnsureOllama(ollama_url);
  }
  return base::Fail("unsupported action");
}

// The card finds systemctl, ollama and pkexec on the engine's variables' PATH, in its order, unless
// a search path is given: the scanned tool path puts a login shell's folders first, which would
// pick the system's service manager over one the user put ahead of it.
std::shared_ptr<toolpath::Search> CardPath(const Common& c) { return c.ToolPath ? c.ToolPath : toolpath::Over(c.Env); }

}  // namespace

std::vector<net::Route> RuntimeFeature::Routes() {
  using F = RuntimeFeature;
  return {
      Row("/api/system/elevated", {"GET", "POST"}, *this, &F::handleSystemElevated),
  };
}

void RuntimeFeature::handleSystemElevated(net::ResponseWriter& w, net::Request& r) {
  // The state is gathered afresh for each request, a POST too, so an action is checked against the
  // machine as it is now and not as the client last saw it.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, Probes.StatusDeadline);
  const auto path = CardPath(c_);
  RuntimeState state = GatherRuntime(ctx, Probes, *path, c_.Env, *c_.Servers);
  cancel();
  if (r.method == "GET") return net::WriteJSON(w, net::kStatusOK, state.view);
  auto body = ReadObject(r);
  std::string action, password;
  // In place before the password is decoded, so each return below wipes it.
  Wiped wipe_password{password};
  const bool decoded =
      body && base::json::GetOptional(*body, "action", action) && base::json::GetOptional(*body, "password", password);
  // The parsed body holds its own copy of the password, wiped here even when decoding failed and
  // before the first error reply.
  if (body) {
    if (auto it = body->find("password"); it != body->end() && it->is_string()) Wipe(it->get_ref<std::string&>());
  }
  if (!decoded || action.empty()) return net::Error(w, "body must be {action, password}", net::kStatusBadRequest);
  // An unknown name and a disabled action both answer 409; the unknown one has no reason to add,
  // so its message ends after the colon.
  auto it = state.actions.find(action);
  if (it == state.actions.end() || !it->second.enabled) {
    return net::Error(w, "action unavailable: " + (it == state.actions.end() ? "" : it->second.reason),
                      net::kStatusConflict);
  }
  // Checked after availability and before any step runs, so no action can cut off a turn that is
  // using the server.
  if (c_.Chat && c_.Chat->RuntimeBusy("ollama")) {
    return net::Error(w, "an Ollama model is loading or generating — stop the active turn first", net::kStatusConflict);
  }
  // A new deadline from the request's context, so time spent on probing is not taken from the
  // action.
  auto [actx, acancel] = base::WithTimeout(r.ctx, Probes.ActionDeadline);
  const RuntimeAction& a = it->second;
  std::string output;
  base::Status st = base::Ok();
  if (a.requires_sudo) {
    std::tie(output, st) = RunPrivileged(actx, *path, a, password);
  } else {
    st = RunInProcess(*c_.Servers, action, Probes.OllamaURL);
  }
  acancel();
  // An action that was tried and failed still answers 200, with ok false and the error; the 4xx
  // replies above mean nothing was attempted. Output stays empty for in-process actions.
  Object out{{"ok", st.has_value()}, {"action", action}, {"label", a.label}, {"output", output}};
  if (!st) out.Add("error", st.error().Message());
  net::WriteJSON(w, net::kStatusOK, out);
}

}  // namespace tovrani::gateway
