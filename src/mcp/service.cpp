// The in-process tool service of the MCP server: project root, approval gate, trusted scopes,
// question asker, and the model access, bus, supervisor and chat engine the delegate tool runs
// on. Also the two model tools.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "auth/auth.hpp"
#include "base/chan.hpp"
#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "brelm/tools/delegate/delegate.hpp"
#include "bus/bus.hpp"
#include "chat/chat.hpp"
#include "chat/scoped_run.hpp"
#include "ctxwin/discover.hpp"
#include "durnels/durnels.hpp"
#include "inproc/inproc.hpp"
#include "mcp/internal.hpp"
#include "mcp/mcp.hpp"
#include "net/http.hpp"
#include "provider/endpoints.hpp"
#include "provider/ollama.hpp"
#include "registry/registry.hpp"
#include "runtime/local/spawn.hpp"
#include "runtime/runtime.hpp"
#include "runtimes/runtimes.hpp"
#include "supervisor/supervisor.hpp"
#include "system/storage/models.hpp"

namespace tovrani::mcp {

namespace fs = std::filesystem;
namespace ask = brelm::tools::ask;
using namespace std::chrono_literals;

// Compares names exactly, case included, by walking the list, so a tool counts as present only
// under its registered spelling.
bool ToolService::Has(std::string_view name) const {
  for (const auto& t : Tools) {
    if (t.Name == name) return true;
  }
  return false;
}

std::string configuredOllamaURL(const Env& env) {
  std::string url(base::TrimSpace(env.Vars.GetOr("TOVRANI_MODEL_URL")));
  if (url.empty()) url = std::string(base::TrimSpace(env.Settings().Load().ollama_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? std::string("http://127.0.0.1:11434") : url;
}

// Takes the first value that is not blank after trimming, in this order: environment,
// delegate_model, tovrani_delegate_model, then the built-in name. A variable set to spaces
// therefore does not hide the stored setting.
std::string configuredDelegateModel(const Env& env) {
  auto creds = env.Settings().Load();
  for (std::string v : {env.Vars.GetOr("TOVRANI_DELEGATE_MODEL"), creds.delegate_model, creds.tovrani_delegate_model}) {
    std::string t(base::TrimSpace(v));
    if (!t.empty()) return t;
  }
  return "qwen3.5:4b";
}

std::string childRoot(const Env& env) {
  const std::string want(base::TrimSpace(env.Vars.GetOr("TOVRANI_MCP_ROOT")));
  if (!want.empty()) {
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing; either case reads
    // as "not a directory" and takes the fallback below.
    if (fs::is_directory(want, ec)) return want;
    std::fprintf(stderr,
                 "[tovrani mcp] TOVRANI_MCP_ROOT %s is not a directory — falling back to the configured project root\n",
                 base::QuoteGo(want).c_str());
  }
  return auth::ProjectRoot(env.Settings(), env.Vars);
}

namespace {

// Asks the engine before an in-process tool acts, as the permission prompt asks for a client
// tool; anything but a clear yes refuses.
class EngineApprovalGate final : public brelm::DetailedGate {
 public:
  explicit EngineApprovalGate(Env env) : env_(std::move(env)) {}
  // The short form has no tool name or arguments to show, so it goes through CheckRequest with an
  // empty tool, which is presented to the engine as "tool".
  brelm::Decision Check(std::string_view label, std::string_view session, std::string_view mode) const override {
    return CheckRequest(label, "", session, mode, Json::object());
  }
  brelm::Decision CheckRequest(std::string_view, std::string_view tool, std::string_view, std::string_view,
                               const Json& args) const override {
    // Arguments that are not an object are replaced by an empty one, because the lookup and erase
    // below need an object to work on.
    Json input = args.is_object() ? args : Json::object();
    Json changes;
    if (auto it = input.find("changes"); it != input.end()) {
      // The value is copied before its entry is erased, since erasing invalidates the iterator.
      // The engine then gets the changes as a separate argument and not a second time inside the
      // input; without such an entry, changes stays null.
      changes = *it;
      input.erase(it);
    }
    auto allowed = requestApproval(env_, tool.empty() ? std::string_view("tool") : tool, input, &changes);
    // A failed request and an explicit refusal both end in kDeny; the result has to hold a value
    // and that value has to be true.
    return allowed && *allowed ? brelm::Decision(brelm::kRun) : brelm::Decision(brelm::kDeny);
  }

 private:
  Env env_;
};

}  // namespace

// Picks the gate from the approval mode. "ask" prompts through the engine, except for the provider
// "claude", where it falls through to AllowAll along with "auto" and "full". An empty or unknown
// mode gets DenyAll, so a new mode must be added here before its tools can run.
std::shared_ptr<const brelm::Gate> mcpGate(const Env& env) {
  if (env.Approval == "ask" && env.Provider != "claude") return std::make_shared<EngineApprovalGate>(env);
  if (env.Approval == "ask" || env.Approval == "auto" || env.Approval == "full") {
    return std::make_shared<brelm::AllowAll>();
  }
  return std::make_shared<brelm::DenyAll>();
}

// Each line is judged alone, so one bad line does not discard its neighbours. With three lines,
// one blank and one malformed, Usable gets one entry and Unusable gets one, with the error text in
// parentheses after the line.
ScopeLines mcpTrustedScopes(std::string_view text) {
  ScopeLines out;
  for (const auto& line : base::Split(base::TrimSpace(text), "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    auto parsed = brelm::scopes::Parse(line, "vaulet");
    if (parsed) {
      // A line that parses can still be refused when a set is built from it. Building a set of one
      // finds that out per line, and the form the set holds is what gets kept.
      auto set = brelm::scopes::New({*parsed});
      if (set) {
        out.Usable.push_back(set->List().front());
        continue;
      }
      out.Unusable.push_back(line + " (" + set.error().Message() + ")");
      continue;
    }
    out.Unusable.push_back(line + " (" + parsed.error().Message() + ")");
  }
  return out;
}

// ---------------------------------------------------------------- questions

base::Result<std::vector<ask::Answer>> httpAsker::Ask(const base::Context& ctx, std::string_view session,
                                                      const std::vector<ask::Question>& questions) {
  // Turns the questions into one JSON request, posts it to the bridge and converts the reply back.
  // Optional parts are sent only when they carry something: a description if it is not empty,
  // multi_select if it is true.
  Json list = Json::array();
  for (const auto& q : questions) {
    Json opts = Json::array();
    for (const auto& o : q.Options) {
      Json v{{"label", o.Label}};
      if (!o.Description.empty()) v["description"] = o.Description;
      opts.push_back(std::move(v));
    }
    Json v{{"header", q.Header}, {"question", q.Question}, {"options", std::move(opts)}};
    if (q.MultiSelect) v["multi_select"] = true;
    list.push_back(std::move(v));
  }
  Json body{{"session", std::string(session)}, {"origin", "brelm-mcp"}, {"questions", std::move(list)}};
  std::string text = base::json::Marshal(body);
  auto reply = internal::EngineDo(ctx, "POST", url_, &text, 0ms, 4u << 20);
  if (!reply) return base::Fail(reply.error());
  if (reply->status != 200) {
    return base::Fail(base::Errorf("question bridge unavailable: {} {}", reply->status, reply->reason));
  }
  auto doc = base::json::Parse(reply->body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("question bridge: reply is not an object");
  // A well-formed reply may still say that nobody answered. That is reported as a failure, with
  // the bridge's own reason when it gives one, so that callers don't take it for an empty answer.
  if (!base::json::GetBool(*doc, "answered")) {
    std::string reason = base::json::GetString(*doc, "reason");
    return base::Fail(reason.empty() ? std::string("no answer from user") : reason);
  }
  std::vector<ask::Answer> answers;
  if (const Json* a = base::json::Field(*doc, "answers"); a && a->is_array()) {
    for (const auto& v : *a) {
      // An entry that is not an object still adds a blank Answer, which keeps each later answer at
      // its position in the reply's list.
      ask::Answer ans;
      if (v.is_object()) {
        base::json::Get(v, "selected", ans.Selected);
        ans.Text = base::json::GetString(v, "text");
      }
      answers.push_back(std::move(ans));
    }
  }
  return answers;
}

// Returns null when no question URL is configured; the service is then built without an asker.
std::shared_ptr<ask::Asker> newAsker(const Env& env) {
  if (env.QuestionURL.empty()) return nullptr;
  return std::make_shared<httpAsker>(env.QuestionURL);
}

// ---------------------------------------------------------------- model tools

std::string ModelsText(const base::Context& ctx, const Env& env) {
  auto client = runtime::NewWithKey(configuredOllamaURL(env), "");
  auto names = client.Models(ctx);
  // An empty list becomes a readable hint instead of an error, so the caller of the tool always
  // gets text.
  if (names.empty()) return "(no models found — is ollama / llama-server running?)";
  return base::Join(names, "\n");
}

std::string chatOnce(const base::Context& ctx, const Env& env, const Json& args) {
  std::string model = args.is_object() ? base::json::GetString(args, "model") : "";
  std::string prompt = args.is_object() ? base::json::GetString(args, "prompt") : "";
  auto client = runtime::NewWithKey(configuredOllamaURL(env), "");
  auto ch = std::make_shared<base::Chan<runtime::Event>>(64);
  // The thread works on its own copies and shares only the queue. It is declared after the queue
  // and joins in its destructor, so every return from this function waits for Chat to finish. That
  // is why the queue has to be emptied first: a producer stuck on a full queue of 64 events would
  // make the join hang.
  std::jthread stream([client, ctx, model, prompt, ch] {
    runtime::Message m;
    m.Role = "user";
    m.Content = prompt;
    client.Chat(ctx, model, {m}, *ch);
  });
  std::string answer;
  // Collects the token pieces in order until the queue is closed. Events of kinds other than
  // "token" and "error" are skipped.
  while (auto ev = ch->Recv()) {
    if (ev->Kind == "token") {
      answer += ev->Delta;
    } else if (ev->Kind == "error") {
      // The stream ends with this event; drain the rest so the task can close the queue.
      std::string detail = ev->Detail;
      while (ch->Recv()) {
      }
      return "error: " + detail;
    }
  }
  return answer;
}

// ---------------------------------------------------------------- the service

namespace {

// Everything the service keeps alive for the life of the process.
struct Built {
  std::shared_ptr<ToolService> tools;
  std::shared_ptr<inproc::Service> svc;
  std::shared_ptr<bus::Bus> bus;
  std::shared_ptr<registry::Registry> reg;
  std::shared_ptr<supervisor::Supervisor> sup;
  std::shared_ptr<runtimes::Resolver> resolver;
  std::shared_ptr<chat::Engine> engine;
};

// Wires the parts in order of dependence: settings and URLs, the resolver, the bus with registry
// and supervisor, the engine on top of them, the delegate on the engine, and last the service that
// offers the tools. The supervisor then gets that service mounted, which closes the circle.
Built buildBrelm(const Env& env) {
  Built b;
  const auto settings = std::make_shared<const auth::Store>(env.Settings());
  auto creds = settings->Load();
  const std::string model_url = configuredOllamaURL(env);
  const std::string root = childRoot(env);
  const std::string delegate_model = configuredDelegateModel(env);
  const auto cloud_url = env.Vars.Get("TOVRANI_CLOUD_URL");
  const auto cloud_key = env.Vars.Get("TOVRANI_CLOUD_KEY");

  // Makes a separate HTTP client for each provider below, identified and with a 30 minute limit,
  // which leaves room for long model replies.
  auto client = [] {
    net::Client http = provider::Identifying(net::Client{});
    http.timeout = std::chrono::minutes(30);
    return http;
  };
  auto timers = std::make_shared<base::Timers>();  // the service's one timer thread
  auto resolver_prov = provider::NewOllama(model_url, client(), timers);
  auto chat_prov = provider::NewOllama(model_url, client(), timers);

  b.resolver =
      runtimes::New(model_url, cloud_url.value_or(""), cloud_key.value_or(""), timers, env.Vars, settings->KeyFile());
  b.resolver->ollama = resolver_prov;
  const fs::path data = env.Data;
  b.resolver->DataDir = data;
  // These two values come from the settings loaded once above, whereas CLISettings below calls
  // Load each time it is asked.
  b.resolver->Local = std::make_shared<const runtime::local::Configured>(creds.llama_server_bin, creds.llama_model);
  b.resolver->CLIDataDir = env.Vars.GetOr("TOVRANI_DATA_DIR");
  b.resolver->CLISettings = [settings] { return settings->Load(); };
  b.resolver->CLIAgents =
      std::make_shared<runtime::cli::Agents>(runtime::cli::HostHooks{.Files = inproc::CLIFileViews()});
  b.resolver->Ctx = ctxwin::Cache::Open(data);
  // Captures the path and key file by value, because the resolver outlives this function's locals.
  b.resolver->CloudFor = [data, key = settings->KeyFile()](const std::string& m) {
    return system::storage::CloudCreds(data, m, key);
  };

  b.bus = bus::Bus::New("");
  b.reg = std::make_shared<registry::Registry>();
  b.sup = std::make_shared<supervisor::Supervisor>();
  // The supervisor and the engine must share one registry and one bus, so the same pointers are
  // given to the engine further down.
  b.sup->Reg = b.reg;
  b.sup->Bus = b.bus;
  b.sup->Env = env.Vars;

  b.engine = std::make_shared<chat::Engine>(inproc::Hints(), timers);
  b.engine->Shell = env.Vars.GetOr("SHELL");
  b.engine->Env = chat::ReadEnv(env.Vars);
  b.engine->Prov = chat_prov;
  // Adapts the resolver's result to the provider and model pair the engine expects. The lambda
  // holds its own shared pointer to the resolver, and the delegate reuses this same function, so
  // both resolve a model name alike.
  b.engine->Resolve = [resolver = b.resolver](const base::Context& ctx, const std::string& model)
      -> base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> {
    auto r = resolver->Resolve(ctx, model);
    if (!r) return base::Fail(r.error());
    return std::pair{r->provider, r->model};
  };
  b.engine->Reg = b.reg;
  b.engine->Sup = b.sup;
  b.engine->Bus = b.bus;
  b.engine->Model = delegate_model;

  // The delegate handler; a call that names tools runs as a scoped turn on the private engine.
  auto delegate = std::make_shared<brelm::tools::delegate::Handler>();
  delegate->Prov = provider::NewOllama(model_url, client(), timers);
  delegate->Resolve = b.engine->Resolve;
  delegate->Model = delegate_model;
  delegate->Root = root;
  delegate->Scoped = chat::ScopedRunOn(b.engine);

  auto cards = durnels::OpenForTool(settings->DataDir(), nullptr);
  auto lines = mcpTrustedScopes(env.Vars.GetOr("TOVRANI_MCP_SCOPES"));
  for (const auto& bad : lines.Unusable) {
    std::fprintf(stderr, "tovrani mcp: ignoring an unusable trusted scope: %s\n", bad.c_str());
  }
  brelm::scopes::Lookup scopes;
  // Any line that was given, even an unusable one, installs a lookup. With a single malformed line
  // Usable is empty, and the lookup returns an empty set; with a blank setting no lookup is
  // installed at all. The two cases must stay distinct, or a typing mistake would look like no
  // setting.
  if (!lines.Usable.empty() || !lines.Unusable.empty()) {
    // Lines that are fine one by one may still be refused together; the result is then the empty
    // set. The lookup ignores its argument and gives each caller the same set.
    auto set = brelm::scopes::New(lines.Usable).value_or(brelm::scopes::Set{});
    scopes = [set](std::string_view) { return set; };
    delegate->Scopes = scopes;
  }

  b.svc = inproc::Brelm(inproc::Deps{.root = root,
                                     .model_url = model_url,
                                     .settings = settings,
                                     .env = env.Vars,
                                     .local_models = b.resolver->Local,
                                     .peers = b.resolver->PeerCatalogs,
                                     .servers = b.resolver->Servers,
                                     .gate = mcpGate(env),
                                     .scopes = scopes,
                                     .delegate = delegate,
                                     .asker = newAsker(env),
                                     .cards = cards});

  // Mounts the handler on the supervisor that the private engine uses, under the service's ID. The
  // lambda keeps a copy of the handler, so it does not depend on the local variable b.
  b.sup->MountInproc(b.svc->ID, "brelm", b.svc->Tools,
                     [h = b.svc->Handler](const base::Context& ctx, const std::string& tool, const Json& args) {
                       return h(ctx, tool, args);
                     });

  b.tools = std::make_shared<ToolService>();
  b.tools->Tools = b.svc->Tools;
  b.tools->Handler = b.svc->Handler;
  return b;
}

}  // namespace

// The first call decides the environment for the whole process; an env passed later is ignored.
// Concurrent first callers wait until the build is done, and if it throws, the next call tries
// again.
std::shared_ptr<const ToolService> service(const Env& env) {
  // Built once and kept until the process ends: the chat engine and the supervisor hold tasks
  // that must not be torn down while calls may still run.
  static std::once_flag once;
  // A plain pointer that is never deleted, so no static destructor takes the service down at exit.
  static Built* built = nullptr;
  std::call_once(once, [&env] { built = new Built(buildBrelm(env)); });
  return built->tools;
}

}  // namespace tovrani::mcp
