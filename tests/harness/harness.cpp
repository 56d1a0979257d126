/*
 * Builds a whole chat engine over one data folder for test programs, with model requests going to
 * the address the caller gives and tools answering from a JSON script. Wire opens the stores, sets
 * up the supervisor and resolver, mounts the tools, has the engine built from these shared parts
 * and then wraps some of its hooks. ApplyConfig comes after that, so that a test's config has the
 * last word over the fields and hooks set before. The tool handler and the recording hooks keep
 * their state in shared pointers, because they go on running after Wire has returned.
 */
#include "harness/harness.hpp"

#include <cstdlib>
#include <thread>

#include "approvals/approvals.hpp"
#include "auth/auth.hpp"
#include "authz/authz.hpp"
#include "base/crypto.hpp"
#include "base/defer.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/secret.hpp"
#include "base/strings.hpp"
#include "brelm/tools/todo/todo.hpp"
#include "chat/scaffold/scaffold.hpp"
#include "ctxwin/settings.hpp"
#include "engine/host.hpp"
#include "questions/questions.hpp"
#include "runtime/cli/cli.hpp"
#include "system/storage/models.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::harness {

namespace fs = std::filesystem;

fs::path SourceDir() {
  // The environment variable wins over the path compiled in; an empty value counts as unset.
  if (const char* d = std::getenv("TOVRANI_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return fs::path(TOVRANI_HARNESS_SOURCE_DIR);
}

Harness::~Harness() {
  // Background work ends before the services it may still be using are stopped. Either pointer can
  // be null here: when Wire fails halfway, the half-built harness is destroyed too, for example
  // with a supervisor but no engine.
  if (Engine) Engine->DrainBackground();
  if (Sup) Sup->StopAll();
}

namespace {

template <class T>
base::Status Want(const Json& v, const std::string& name, const char* kind) {
  // Always a failure, so callers return it as it is, for example "config MaxRounds: want a whole
  // number".
  return base::Fail(base::Errorf("config {}: want {}", name, kind));
}

// A file name that stays inside its folder.
std::string SafeName(std::string name) {
  // Keeps only the last path component: "a/../b.txt" gives "b.txt", and "dir/" gives an empty
  // name, which becomes "file" below.
  name = fs::path(name).filename().string();
  std::string out;
  for (char c : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, compare as
    // below 0x20, and turn every UTF-8 letter into underscores.
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || c == '/' || c == '\\' ? '_' : c);
  }
  // "." and ".." would name the folder itself or its parent instead of a file in it.
  if (out.empty() || out == "." || out == "..") out = "file";
  return out;
}

// The compaction entries: "CompactionPolicy" (an object with the policy's field names) and
// "SummaryTimeout" (a duration text). False for any other name.
bool ApplyCompactionConfig(chat::Engine& e, const std::string& name, const Json& v) {
  // A right name with a value of the wrong kind also ends in false; ApplyConfig then finds it in
  // none of its tables and reports an unknown field.
  if (name == "CompactionPolicy" && v.is_object()) {
    e.CompactionPolicy = [v] { return v; };
    return true;
  }
  if (name == "SummaryTimeout" && v.is_string()) {
    if (auto d = base::ParseDuration(v.get<std::string>())) {
      chat::Duration limit = *d;
      // The hook's argument is ignored: every summary gets the same limit.
      e.SummaryTimeoutOverride = [limit](int64_t) { return limit; };
      return true;
    }
  }
  return false;
}

}  // namespace

// Stops at the first bad entry. Entries handled before it stay applied to the engine, except the
// preferences, which are installed only after the whole loop has passed.
base::Status ApplyConfig(chat::Engine& e, const Json& config) {
  if (!config.is_object()) return base::Fail("config: want an object");
  // Each table maps a config name to a member pointer, so one more field of the same type needs
  // only a new row; the loop writes through e.*(it->second).
  static const std::map<std::string, int chat::Engine::*> ints = {
      {"MaxRounds", &chat::Engine::MaxRounds},
      {"RepeatWarnAt", &chat::Engine::RepeatWarnAt},
      {"RepeatFinalAt", &chat::Engine::RepeatFinalAt},
      {"RetryMaxAttempts", &chat::Engine::RetryMaxAttempts},
      {"StagnantFinalRounds", &chat::Engine::StagnantFinalRounds},
      {"ClaimMaxNudges", &chat::Engine::ClaimMaxNudges},
      {"ReviewMaxRetries", &chat::Engine::ReviewMaxRetries},
      {"ScaffoldFileCap", &chat::Engine::ScaffoldFileCap},
      {"MaxParallelTools", &chat::Engine::MaxParallelTools},
      {"VerifyMaxNudges", &chat::Engine::VerifyMaxNudges},
  };
  static const std::map<std::string, bool chat::Engine::*> flags = {{"SteerNative", &chat::Engine::SteerNative},
                                                                    {"VerifyGate", &chat::Engine::VerifyGate}};
  static const std::map<std::string, std::function<bool()> chat::Engine::*> flag_hooks = {
      {"AgentMemoryOn", &chat::Engine::AgentMemoryOn},     {"AgentScaffold", &chat::Engine::AgentScaffold},
      {"ClaimCheckOn", &chat::Engine::ClaimCheckOn},       {"ReviewOn", &chat::Engine::ReviewOn},
      {"HarnessReviewOn", &chat::Engine::HarnessReviewOn}, {"AttendedReviewOn", &chat::Engine::AttendedReviewOn},
      {"ScaffoldOn", &chat::Engine::ScaffoldOn},           {"MidTurnCompactionOn", &chat::Engine::MidTurnCompactionOn},
      {"AwarenessOn", &chat::Engine::AwarenessOn},
  };
  static const std::map<std::string, std::function<std::string()> chat::Engine::*> text_hooks = {
      {"ScaffoldStyle", &chat::Engine::ScaffoldStyle}, {"ReviewModel", &chat::Engine::ReviewModel},
      {"ProjectRoot", &chat::Engine::ProjectRoot},     {"SkillsIndex", &chat::Engine::SkillsIndex},
      {"SummaryModel", &chat::Engine::SummaryModel},   {"WorkspaceRoot", &chat::Engine::WorkspaceRoot},
  };
  // These hooks take an argument, but a configured text is returned whatever the argument is.
  static const std::map<std::string, std::function<std::string(const std::string&)> chat::Engine::*> model_hooks = {
      {"Ledger", &chat::Engine::Ledger},
      {"SkillContent", &chat::Engine::SkillContent},
  };
  // A preference named here answers the same for every model; the others stay as stored.
  static const std::map<std::string, std::string chat::ModelPrefs::*> pref_fields = {
      {"ThinkPref", &chat::ModelPrefs::Thinking},
      {"EffortPref", &chat::ModelPrefs::Effort},
      {"StreamPref", &chat::ModelPrefs::Streaming},
      {"RolePref", &chat::ModelPrefs::Role},
      {"ApprovalMode", &chat::ModelPrefs::ApprovalMode},
      {"ToolMode", &chat::ModelPrefs::ToolMode},
      {"SchemaSupport", &chat::ModelPrefs::StructuredOutput},
  };
  // Gathered first and installed together, so that the Prefs hook is wrapped once and not once per
  // entry.
  std::vector<std::pair<std::string chat::ModelPrefs::*, std::string>> pref_overrides;
  for (const auto& [name, v] : config.items()) {
    // Wire and InstallFakeExport read these keys themselves; without the skip they would fail
    // below as unknown names.
    if (name == "settings" || name == "skills" || name == "cli_export" || name == "cli_export_block") continue;
    if (ApplyCompactionConfig(e, name, v)) continue;
    if (auto it = ints.find(name); it != ints.end()) {
      if (!v.is_number_integer()) return Want<int>(v, name, "a whole number");
      e.*(it->second) = v.get<int>();
    } else if (auto it = flags.find(name); it != flags.end()) {
      if (!v.is_boolean()) return Want<bool>(v, name, "true or false");
      e.*(it->second) = v.get<bool>();
    } else if (auto it = flag_hooks.find(name); it != flag_hooks.end()) {
      if (!v.is_boolean()) return Want<bool>(v, name, "true or false");
      // Copied out of the config, because the hook is called long after this loop's reference to v
      // is gone.
      bool b = v.get<bool>();
      e.*(it->second) = [b] { return b; };
    } else if (auto it = text_hooks.find(name); it != text_hooks.end()) {
      if (!v.is_string()) return Want<std::string>(v, name, "a text");
      std::string s = v.get<std::string>();
      e.*(it->second) = [s] { return s; };
    } else if (auto it = pref_fields.find(name); it != pref_fields.end()) {
      if (!v.is_string()) return Want<std::string>(v, name, "a text");
      pref_overrides.emplace_back(it->second, v.get<std::string>());
    } else if (auto it = model_hooks.find(name); it != model_hooks.end()) {
      if (!v.is_string()) return Want<std::string>(v, name, "a text");
      std::string s = v.get<std::string>();
      e.*(it->second) = [s](const std::string&) { return s; };
    } else if (name == "AgentMemoryMaxChars") {
      if (!v.is_number_integer()) return Want<int>(v, name, "a whole number");
      int n = v.get<int>();
      e.AgentMemoryMaxChars = [n] { return n; };
    } else if (name == "RetryBase" || name == "ScaffoldGitTimeout") {
      if (!v.is_string()) return Want<std::string>(v, name, "a duration text");
      auto d = base::ParseDuration(v.get<std::string>());
      if (!d) return base::Fail(base::Wrap("config " + name, d.error()));
      (name == "RetryBase" ? e.RetryBase : e.ScaffoldGitTimeout) = *d;
    } else if (name == "Model" || name == "SpillDir") {
      if (!v.is_string()) return Want<std::string>(v, name, "a text");
      (name == "Model" ? e.Model : e.SpillDir) = v.get<std::string>();
    } else {
      // A misspelt name fails the wiring instead of quietly leaving the default in force.
      return base::Fail(base::Errorf("config: unknown engine field or hook {}", base::QuoteGo(name)));
    }
  }
  if (!pref_overrides.empty()) {
    // The capture copies the old hook before the assignment replaces it, so the new hook calls the
    // old one and not itself. With {"ThinkPref":"off"}, a model stored with Effort "high" keeps
    // that effort and gets Thinking "off". Without an old hook the overrides go onto blank
    // preferences.
    e.Prefs = [stored = e.Prefs, pref_overrides](const std::string& m) {
      chat::ModelPrefs p = stored ? stored(m) : chat::ModelPrefs{};
      for (const auto& [field, value] : pref_overrides) p.*field = value;
      return p;
    };
  }
  return base::Ok();
}

namespace {

// A command-line agent's export of its native session, as the config says: "cli_export" is the
// text it returns; with "cli_export_block" it waits for the cancellation instead. It goes into
// the resolver's agents, which every agent turn of this harness carries.
void InstallFakeExport(const Json& config, runtimes::Resolver& resolver) {
  // The presence of either key counts, not its value: "cli_export_block": false alone still
  // installs the fake, which then returns an empty text. With neither key the resolver keeps the
  // agents it has.
  if (!config.is_object() || (!config.contains("cli_export") && !config.contains("cli_export_block"))) return;
  const std::string text = base::json::GetString(config, "cli_export");
  const bool block = base::json::GetBool(config, "cli_export_block");
  runtime::cli::Runtimes hooks;
  hooks.Export = [text, block](const base::Context& ctx, const std::string& program, const std::string& thread,
                               const std::vector<runtime::Message>&,
                               runtime::cli::Config) -> base::Result<std::string> {
    // Checked before both modes, so a blank thread id fails at once even when the export is set to
    // block.
    if (base::TrimSpace(thread).empty()) return base::Failf("{} has no native thread id to export", program);
    if (block) {
      // Holds the calling thread until the context ends; the context's own error then becomes the
      // export's result.
      ctx.Wait();
      return base::Fail(*ctx.Err());
    }
    return text;
  };
  resolver.CLIAgents = std::make_shared<runtime::cli::Agents>(runtime::cli::HostHooks{}, std::move(hooks));
}

}  // namespace

base::Result<std::unique_ptr<Harness>> Wire(const Options& opts) {
  auto h = std::make_unique<Harness>();
  const fs::path dir = opts.DataDir;
  // Comes first because the bus and both stores are opened on this folder.
  if (auto st = base::MakeDirs(dir, static_cast<fs::perms>(0700)); !st) return base::Fail(st.error());
  h->Bus = bus::Bus::New(dir);
  auto store = session::Store::Open(dir);
  if (!store) return base::Fail(base::Wrap("open sessions", store.error()));
  h->Store = *store;
  h->Traces = trace::Store::Open(dir, std::make_shared<trace::Bus>());
  h->Reg = std::make_shared<registry::Registry>();
  // The state gets a bare pointer and no share of the registry, so the registry has to stay alive
  // for as long as the policy is used.
  auto policy = std::make_shared<authz::Policy>(std::make_shared<authz::RegistryState>(h->Reg.get()));
  h->Sup = std::make_shared<supervisor::Supervisor>();
  h->Sup->Reg = h->Reg;
  h->Sup->Bus = h->Bus;
  h->Sup->Policy = policy;
  h->Resolver =
      runtimes::New(opts.FakeURL, opts.FakeURL + "/v1", "", h->Timers, opts.Env, base::secret::KeyPath(opts.Env));
  h->Resolver->DataDir = dir;
  // Comes from the environment, not from DataDir, so the two agree only when the caller's
  // TOVRANI_DATA_DIR names the same folder.
  h->Resolver->CLIDataDir = opts.Env.GetOr("TOVRANI_DATA_DIR");
  h->Rec = std::make_shared<Recorder>();

  // The test tools, one in-process service.
  if (opts.ToolScript.is_object() && !opts.ToolScript.empty()) {
    // Each key of the script becomes a tool of that name; its value is read only when the tool is
    // called.
    std::vector<mcpclient::ToolSchema> tools;
    for (const auto& [name, spec] : opts.ToolScript.items()) {
      mcpclient::ToolSchema t;
      t.Name = name;
      t.Description = "test tool " + name;
      t.InputSchema = R"({"type":"object","properties":{}})";
      tools.push_back(std::move(t));
    }
    // The handler outlives this block and may run on several threads at once, so its calls share
    // one read-only script, one locked map of counts and one atomic number of running calls.
    auto script = std::make_shared<const Json>(opts.ToolScript);
    auto counts = std::make_shared<std::pair<std::mutex, std::map<std::string, int>>>();
    auto running = std::make_shared<std::atomic<int>>(0);
    h->Sup->MountInproc("testtools", "", std::move(tools),
                        [script, counts, running, peak = h->ToolsAtOnce](
                            const base::Context& ctx, const std::string& tool, const Json& args) -> Json {
                          const int now = ++*running;
                          // Raises the peak to now unless it is already as high. A failed exchange
                          // reloads seen: with now 3 and seen 2, another call storing 4 first
                          // makes seen 4, and the loop ends without lowering the peak.
                          for (int seen = peak->load(); now > seen && !peak->compare_exchange_weak(seen, now);) {
                          }
                          // Runs on every way out, the cancelled ones included; a missed decrement
                          // would make later calls that run alone look as if they ran together.
                          base::Defer leave{[&] { --*running; }};
                          int n;
                          {
                            std::lock_guard lk(counts->first);
                            // Counted per tool from 1 and before any delay, so calls that overlap
                            // are numbered as they arrive, not as they finish.
                            n = ++counts->second[tool];
                          }
                          auto found = script->find(tool);
                          if (found == script->end()) return Json{{"error", "unknown test tool " + tool}};
                          const Json& spec = *found;
                          const int64_t together = base::json::GetInt(spec, "until_running");
                          if (int64_t ms = base::json::GetInt(spec, "delay_ms"); ms > 0 && together > 0) {
                            // Calls that run together meet here (once n have run at once), however
                            // late the scheduler starts the last of them; calls run one by one wait
                            // out the limit.
                            const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                            // Watches the peak and not the present number, so a call that looks
                            // only after its partners have left still sees that they met. The peak
                            // spans all test tools and never falls here: once two have run
                            // together, a later call with until_running 2 goes straight on.
                            while (peak->load() < together && std::chrono::steady_clock::now() < limit) {
                              if (!base::SleepFor(ctx, std::chrono::milliseconds(1)))
                                return Json{{"error", "cancelled"}};
                            }
                          } else if (ms > 0) {
                            if (!base::SleepFor(ctx, std::chrono::milliseconds(ms))) {
                              return Json{{"error", "cancelled"}};
                            }
                          }
                          // The first match decides: "error", then "echo", then a non-empty
                          // "results", then "result", else an empty text. Even a scripted error
                          // comes after the delay and uses up a call number.
                          if (auto e = base::json::GetString(spec, "error"); !e.empty()) return Json{{"error", e}};
                          if (base::json::GetBool(spec, "echo")) return Json{{"args", args}};
                          Json r = Json("");
                          if (spec.contains("results") && spec["results"].is_array() && !spec["results"].empty()) {
                            const auto& rs = spec["results"];
                            // The last entry repeats once the list runs out: with ["a","b"], calls
                            // 1, 2 and 3 get "a", "b" and "b".
                            r = rs[std::min<std::size_t>(static_cast<std::size_t>(n - 1), rs.size() - 1)];
                          } else if (spec.contains("result")) {
                            r = spec["result"];
                          }
                          const std::string count = std::to_string(n);
                          // A text is wrapped: "call {n}" on the second call answers
                          // {"result":"call 2"}. Any other JSON value is the whole answer by
                          // itself.
                          if (r.is_string())
                            return Json{{"result", base::ReplaceAll(r.get<std::string>(), "{n}", count)}};
                          // Replacing in the serialised form reaches texts at any depth, so
                          // {"id":"x{n}"} becomes {"id":"x2"}. If the outcome no longer parses,
                          // the value goes out unreplaced.
                          if (auto back = base::json::Parse(base::ReplaceAll(base::json::Marshal(r), "{n}", count))) {
                            return *back;
                          }
                          return r;
                        });
  }
  if (opts.MCPEverything) {
    // Without the installed module node exits at once, and the supervisor would restart it
    // for minutes before giving up: say so at once instead.
    const auto script =
        SourceDir() / "tests/fakes/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    if (std::error_code ec; !fs::is_regular_file(script, ec)) {
      return base::Failf("the MCP reference server is not installed ({}): run npm ci in tests/fakes/npm",
                         script.string());
    }
    registry::ServiceSpec s;
    s.ID = "everything";
    s.Kind = "mcp_stdio";
    s.Command = {"node", script.string(), "stdio"};
    s.Enabled = true;
    s.Env = {{"HOME", base::HomeDir(opts.Env).string()}};
    h->Reg->Register(s);
    // Turns offer only running services' tools: wait until it runs or the supervisor gives up
    // on it. Node can take long to start on a busy machine; a turn wired before then would
    // quietly run without the server's tools.
    auto events = h->Bus->Subscribe("service.");
    // Started only after the subscription exists; otherwise a quick "service.running" could pass
    // unseen and the loop would wait for it in vain.
    h->Sup->Start("everything");
    for (;;) {
      auto ev = events.Ch->Recv(base::Context::Background());
      if (!ev) return base::Fail("the MCP reference server's events ended before it ran");
      // The subscription is by topic, so events of other services could arrive here too.
      if (ev->Service != "everything") continue;
      if (ev->Topic == "service.running") break;
      const std::string error = ev->Data ? base::json::GetString(*ev->Data, "error") : "";
      // A start that failed outright is not tried again; a failed handshake is, until the supervisor gives up.
      if (ev->Topic == "service.gave_up" || (ev->Topic == "service.error" && base::HasPrefix(error, "start: "))) {
        return base::Failf("the MCP reference server did not start: {}", h->Reg->Get("everything")->Error);
      }
    }
    events.Cancel();
  }

  // The engine is built as the engine host builds it, from the harness's parts and the
  // settings' defaults; the harness then records what the approval hooks were asked.
  auto resolver = h->Resolver;
  // The engine gets the same objects the harness holds, so a test that looks at h->Store or h->Bus
  // sees what the engine does.
  engine::ChatParts parts;
  parts.Resolver = resolver;
  parts.Sup = h->Sup;
  parts.Reg = h->Reg;
  parts.Bus = h->Bus;
  parts.Policy = policy;
  parts.Sessions = h->Store;
  parts.Data = dir.string();
  // Only a default: a "SpillDir" in the config replaces the engine's value later.
  parts.SpillDir = (dir / "toolspill").string();
  if (!opts.Root.empty()) parts.LiveRoot = [root = opts.Root] { return root; };
  parts.Broker = std::make_shared<approvals::Broker>();
  parts.Questions = std::make_shared<questions::Broker>();
  parts.Todos = brelm::tools::todo::NewStore();
  parts.Settings = opts.Settings ? opts.Settings : [] { return auth::Creds{}; };
  parts.Shell = opts.Env.GetOr("SHELL");
  auto e = engine::BuildChatEngine(parts, h->Timers);
  e->Traces = h->Traces;
  e->ExtraImageDirs = [home = base::HomeDir(opts.Env)] {
    return std::vector<std::string>{(home / ".codex" / "generated_images").string()};
  };

  // The approval hooks record what they were asked.
  auto rec = h->Rec;
  // The real hook is captured before it is replaced and runs first, outside the lock, so an entry
  // in the recorder means that the real call has returned. The same holds for the two hooks below.
  e->RegisterApprovalMode = [rec, real = e->RegisterApprovalMode](const std::string& s, const std::string& m) {
    real(s, m);
    std::lock_guard lk(rec->mu);
    rec->modes.emplace_back(s, m);
  };
  e->RegisterScopes = [rec, real = e->RegisterScopes](const std::string& s, const std::vector<std::string>& sc) {
    real(s, sc);
    std::lock_guard lk(rec->mu);
    rec->scopes.emplace_back(s, sc);
  };
  e->CancelPending = [rec, real = e->CancelPending](const std::string& s) {
    real(s);
    std::lock_guard lk(rec->mu);
    rec->cancels.push_back(s);
  };

  // Artifacts under DIR/attachments/<id>/<name>.
  e->SaveArtifact = [dir](const std::string& bytes, const std::string& name,
                          const std::string& mime) -> base::Result<std::string> {
    // Exactly 50 MiB (52428800 bytes) still passes; one byte more is refused.
    if (bytes.size() > 50u * 1024 * 1024) return base::Fail("attachment too large");
    // A new id gives each save its own folder, so two artifacts with the same name don't overwrite
    // each other.
    std::string id = base::RandomHex(16);
    fs::path folder = dir / "attachments" / id;
    if (auto st = base::MakeDirs(folder, static_cast<fs::perms>(0700)); !st) return base::Fail(st.error());
    std::string file = SafeName(name);
    // The content is written before meta.json, so a description is never there ahead of the file
    // it describes.
    if (auto st = base::WriteFileAtomic(folder / file, bytes, static_cast<fs::perms>(0600)); !st) {
      return base::Fail(st.error());
    }
    // Records the cleaned file name, not the one asked for, so that "filename" and "path" agree
    // with what is on disk.
    Json meta{{"id", id},
              {"filename", file},
              {"mime", mime.empty() ? "application/octet-stream" : mime},
              {"size", bytes.size()},
              {"sha256", base::Sha256Hex(bytes)},
              {"path", (folder / file).string()},
              {"created_at", base::FormatRFC3339(std::chrono::system_clock::now())},
              {"status", "ready"}};
    (void)base::WriteFileAtomic(folder / "meta.json", base::json::Marshal(meta), static_cast<fs::perms>(0600));
    return id;
  };

  // Window settings: the config's "settings" first, else the resolver's.
  Json fixed = opts.Config.is_object() && opts.Config.contains("settings") ? opts.Config["settings"] : Json::object();
  e->ModelSettings = [resolver, fixed](const base::Context& ctx, const std::string& model) {
    // A model listed in the config is answered from there alone, with nothing merged in from the
    // resolver; an entry without a model name gets the one asked for.
    if (fixed.is_object() && fixed.contains(model)) {
      auto s = ctxwin::SettingsFromJSON(fixed[model]);
      if (s.Model.empty()) s.Model = model;
      return s;
    }
    return resolver->ModelSettings(ctx, model);
  };
  e->Offload = [resolver](const base::Context& ctx, const std::string& model) { return resolver->Offload(ctx, model); };

  // Installed skills: the config's "skills" (name → content).
  if (opts.Config.is_object() && opts.Config.contains("skills") && opts.Config["skills"].is_object()) {
    // A copy of its own, shared by the hooks, since opts belongs to the caller and may be gone
    // when a turn asks for a skill.
    auto skills = std::make_shared<const Json>(opts.Config["skills"]);
    std::vector<std::string> names;
    for (const auto& [name, v] : skills->items()) names.push_back(name);
    std::string index = base::Join(names, ", ");
    e->SkillsIndex = [index] { return index; };
    e->SkillContent = [skills](const std::string& name) {
      auto it = skills->find(name);
      // An unknown skill and one whose content is not a text both give an empty string.
      return it != skills->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Bound to the hook as it is now: a "SkillContent" entry applied by ApplyConfig below changes
    // only that hook, and this one goes on answering from "skills".
    e->SkillContentFor = [content = e->SkillContent](const std::string& name, const std::string&) {
      return content(name);
    };
  }

  // Has to follow the engine's construction and the hooks above, which would otherwise overwrite
  // the config's values; the preference overrides also need the engine's own Prefs hook in place
  // to wrap it.
  if (auto st = ApplyConfig(*e, opts.Config); !st) return base::Fail(st.error());
  InstallFakeExport(opts.Config, *h->Resolver);
  h->Engine = e;
  return h;
}

}  // namespace tovrani::harness
