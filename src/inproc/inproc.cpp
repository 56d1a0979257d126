#include "inproc/inproc.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/attachment_dir.hpp"
#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "durnels/durnels.hpp"
#include "runtime/local/embedserver.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtimes/node.hpp"
#include "runtimes/peers.hpp"
#include "shellx/shellx.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::inproc {

namespace {


// Whole seconds; anything else, or below 1, is 0.
int embedTimeout(const std::string& text) {
  if (text.empty()) return 0;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return 0;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return 0;
  }
  if (text[0] == '-') return 0;
  if (text.size() - i > 9) return 0;
  int v = std::stoi(text.substr(i));
  return v < 1 ? 0 : v;
}

Json notAvailable(std::string_view tool) { return brelm::Err(fmt::format("{} is not available in this build", tool)); }

// Calls by tool name, each to its bound handler; the map is built once per service.
Handler dispatcher(const Handlers& h) {
  auto by_name = std::make_shared<std::map<std::string, Handler, std::less<>>>();
  for (auto& t : Registered(h)) by_name->emplace(t.info->name, std::move(t.call));
  return [by_name](const base::Context& ctx, const std::string& tool, const Json& args) -> Json {
    auto it = by_name->find(tool);
    if (it == by_name->end()) return brelm::Err("unknown ring-0 tool " + base::QuoteGo(tool));
    return it->second ? it->second(ctx, tool, args) : notAvailable(tool);
  };
}

}  // namespace

std::pair<std::string, bool> ggufVision(const std::string& name, const base::env::Vars& vars,
                                        const runtime::local::Configured& local) {
  std::string rest = name.size() >= 5 && base::HasPrefix(name, "gguf:") ? name.substr(5) : name;
  std::string path = runtime::local::ResolveGGUF(rest, vars, local.ModelFiles());
  if (path.empty()) return {"", false};
  return {runtime::local::ProjectorFor(path), true};
}

std::string ToolspillRoot(const std::string& data_dir) { return data_dir + "/toolspill"; }

std::vector<std::string> ParentToolNames() {
  std::vector<std::string> out;
  for (const auto& t : Registered({})) {
    if (!t.info->hints.hands_off) out.emplace_back(t.info->name);
  }
  return out;
}

std::shared_ptr<brelm::tools::lumaweb::Store> NewCodeGraph(const LumawebConfig& lw,
                                                           std::shared_ptr<runtime::local::Servers> servers,
                                                           const runtime::local::EmbedHome& home,
                                                           bool provision_embedder) {
  auto s = std::make_shared<brelm::tools::lumaweb::Store>();
  s->Root = lw.Root;
  s->OllamaURL = lw.OllamaURL;
  s->EmbedModel = lw.EmbedModel;
  s->EmbedTimeout = std::chrono::seconds(lw.EmbedTimeout);
  s->EndpointURL = lw.EndpointURL;
  s->EndpointModel = lw.EndpointModel;
  s->RuntimePref = lw.RuntimePref;
  s->DataDir = lw.DataDir;
  s->Managed = [servers, home, provision_embedder] { return servers->EnsureEmbedServer(home, provision_embedder); };
  s->Running = [servers, home] { return servers->EmbedServerRunning(home); };
  return s;
}

bool Service::SetRoot(std::string_view root) {
  if (root.empty()) return false;
  if (Files) Files->SetRoot(root);
  if (CLI) CLI->SetRoot(root);
  if (Skills) Skills->SetRoot(root);
  if (Vision) Vision->SetRoot(root);
  if (Delegate) Delegate->SetRoot(root);
  return CodeGraph ? CodeGraph->SetRoot(root) : false;
}

std::shared_ptr<Service> Brelm(const Deps& deps, const std::string& root, const std::string& model_url,
                               std::shared_ptr<const brelm::Gate> gate,
                               std::shared_ptr<brelm::tools::delegate::Handler> delegate,
                               std::shared_ptr<brelm::tools::ask::Asker> asker,
                               std::vector<std::string> extra_skill_roots, Handler recall,
                               brelm::tools::cliexec::ElevateFunc elevate, bool provision_embedder,
                               std::shared_ptr<durnels::ChangeSignal> card_changes) {
  auto svc = std::make_shared<Service>();
  const std::shared_ptr<const auth::Store> store = deps.settings;
  const std::string data_dir = store->DataDir();
  auto envTrimmed = [env = deps.env](const char* name) { return std::string(base::TrimSpace(env.GetOr(name))); };
  std::shared_ptr<const runtime::local::Configured> local = deps.local_models;
  if (!local) {
    const auth::Creds creds = store->Load();
    local = std::make_shared<const runtime::local::Configured>(creds.llama_server_bin, creds.llama_model);
  }
  const std::shared_ptr<shellx::Shells> shells = deps.shells ? deps.shells : std::make_shared<shellx::Shells>();
  const std::shared_ptr<runtimes::Peers> peers = deps.peers ? deps.peers : std::make_shared<runtimes::Peers>();
  const auto servers = deps.servers ? deps.servers : std::make_shared<runtime::local::Servers>();

  // 1. File tools.
  svc->Files = std::make_shared<brelm::tools::fileops::Handler>();
  svc->Files->Root = root;
  svc->Files->Gate = gate;
  svc->Files->Path = deps.tool_path;
  svc->Files->Shells = shells;

  // 4. Shell tool; the two settings are read afresh on every call.
  svc->CLI = std::make_shared<brelm::tools::cliexec::Handler>();
  svc->CLI->Root = root;
  svc->CLI->Gate = gate;
  svc->CLI->Shells = shells;
  svc->CLI->Elevate = std::move(elevate);
  svc->CLI->Mode = "ask";
  svc->CLI->AllowProjectTests = [store] { return store->Load().shell_allow_project_tests; };
  svc->CLI->ReadOnlyExtra = [store] { return store->Load().shell_readonly_extra; };

  // 5. Questions and recall, as the host gave them.
  svc->Questions = std::make_shared<brelm::tools::ask::Handler>();
  svc->Questions->asker = std::move(asker);
  svc->Recall = std::move(recall);
  svc->Delegate = std::move(delegate);
  // Delegated writes ask the same gate as file_write.
  if (svc->Delegate && !svc->Delegate->Gate) svc->Delegate->Gate = gate;
  svc->Todos = brelm::tools::todo::NewStore();
  svc->Web = std::make_shared<brelm::tools::webtools::Handler>();
  svc->Skills = std::make_shared<brelm::tools::skills::Handler>();
  svc->Skills->Root = root;
  svc->Skills->ExtraRoots = std::move(extra_skill_roots);
  svc->Skills->Where = brelm::tools::skills::Places{.data_dir = data_dir, .env = deps.env};

  // 16. The vision tool; its settings are read afresh on every call.
  namespace vision = brelm::tools::vision;
  svc->Vision = std::make_shared<vision::Handler>();
  svc->Vision->Root = root;
  svc->Vision->OllamaURL = model_url;
  svc->Vision->ExtraRoots = {base::DefaultAttachmentDir(deps.env)};
  svc->Vision->Config = vision::EndpointFromEnv(deps.env);
  if (svc->Delegate) svc->Vision->Resolve = svc->Delegate->Resolve;
  svc->Vision->ModelFn = [store] { return std::string(base::TrimSpace(store->Load().vision_model)); };
  svc->Vision->ThinkingFn = [store] { return store->Load().vision_thinking; };
  svc->Vision->BudgetFn = [store] {
    auto c = store->Load();
    auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    return std::pair{clamp(c.vision_max_tokens), clamp(c.vision_thinking_max_tokens)};
  };
  svc->Vision->ActiveModelFn = [envTrimmed] { return envTrimmed("TOVRANI_ACTIVE_MODEL"); };
  svc->Vision->NodeCapsFn = [envTrimmed, data_dir, key = store->KeyFile(), peers](
                                const base::Context& ctx,
                                const std::string& host) -> std::pair<vision::NodeCaps, bool> {
    auto [cat, found] = peers->PeerCatalogFor(ctx, data_dir, envTrimmed("TOVRANI_PORT"), host, key);
    if (!found) return {vision::NodeCaps{}, false};
    return {vision::NodeCaps{cat.Name, cat.Reachable, cat.Error, cat.VisionWire, cat.Vision, cat.VisionUnknown,
                             cat.VisionCLI},
            true};
  };
  svc->Vision->NodeVisionFn = [envTrimmed, data_dir, key = store->KeyFile()](
                                  const base::Context& ctx, const std::string& host, const std::string& body,
                                  std::chrono::milliseconds limit) -> base::Result<vision::NodeReply> {
    auto r = runtimes::NodeVision(ctx, data_dir, envTrimmed("TOVRANI_PORT"), host, limit, body, key);
    if (!r) return base::Fail(r.error());
    return vision::NodeReply{r->status, r->body};
  };
  svc->Vision->GGUFVisionFn = [env = deps.env, local](const std::string& name) {
    return ggufVision(name, env, *local);
  };

  // 6–8. The code graph's settings, kept as they are now until the next start.
  auto settings = store->Load();
  LumawebConfig& lw = svc->Lumaweb;
  lw.Root = root;
  lw.OllamaURL = model_url;
  lw.EmbedModel = envTrimmed("TOVRANI_LUMAWEB_EMBED_MODEL");
  if (lw.EmbedModel.empty()) lw.EmbedModel = "nomic-embed-text";
  lw.EmbedTimeout = embedTimeout(envTrimmed("TOVRANI_LUMAWEB_EMBED_TIMEOUT"));
  lw.EndpointURL = envTrimmed("TOVRANI_LUMAWEB_EMBED_ENDPOINT");
  if (lw.EndpointURL.empty()) lw.EndpointURL = std::string(base::TrimSpace(settings.lumaweb_embed_url));
  lw.EndpointModel = envTrimmed("TOVRANI_LUMAWEB_EMBED_ENDPOINT_MODEL");
  if (lw.EndpointModel.empty()) lw.EndpointModel = std::string(base::TrimSpace(settings.lumaweb_embed_model));
  lw.RuntimePref = std::string(base::TrimSpace(settings.lumaweb_embed_runtime));
  lw.DataDir = data_dir;

  // 11–12. The code-graph store over that configuration, with the managed embedder's hooks.
  const runtime::local::EmbedHome embedder{data_dir, local, deps.env};
  svc->CodeGraph = NewCodeGraph(lw, servers, embedder, provision_embedder);

  // 13–14. Whether an embedder is already there decides whether the managed one is provisioned.
  if (provision_embedder) {
    bool have_embedder =
        !lw.EndpointURL.empty() || !brelm::tools::lumaweb::installedEmbedder(lw.OllamaURL, lw.EmbedModel).empty();
    servers->PreprovisionEmbedder(embedder, have_embedder);
  }

  // 9–10. The tool search path and the shell.
  toolpath::Search& tool_path = toolpath::OrProcess(deps.tool_path);
  tool_path.Configure(settings.toolchain_paths, settings.tool_path_inherit_login_shell.value_or(true));
  tool_path.Startup();
  shells->Configure(shellx::Options{.DataDir = data_dir,
                                    .BashPath = settings.windows_bash_path,
                                    .FetchURL = settings.windows_gitfetch_url,
                                    .FetchSHA256 = settings.windows_gitfetch_sha256,
                                    .Env = deps.env,
                                    .ToolPath = deps.tool_path});

  // 17–18. Schemas and the parent-tool list.
  svc->Tools = Schemas(shells->Degraded());
  auto parents = ParentToolNames();
  svc->ParentTools = [parents] { return parents; };
  svc->Cards->ParentTools = svc->ParentTools;
  if (auto cards = durnels::Store::Open(data_dir); cards) {
    (*cards)->Changes = std::move(card_changes);
    svc->Cards->Store = std::make_shared<durnels::ToolAdapter>(*cards);
  } else {
    std::fprintf(stderr, "vaulets kernel unavailable: %s\n", cards.error().Message().c_str());
  }

  // 19. The dispatcher. It holds the handlers, not the service, so the service may go first.
  Handler rec = svc->Recall;
  // Without the host's searcher the recall tool says there is no session store.
  if (!rec) {
    rec = [](const base::Context&, const std::string& tool, const Json& args) {
      return brelm::tools::recall::Handler{}.Handle(tool, args);
    };
  }
  svc->Handler = dispatcher(Handlers{
      .graph = svc->CodeGraph,
      .web = svc->Web,
      .cli = svc->CLI,
      .files = svc->Files,
      .skills = svc->Skills,
      .memory = svc->Lessons,
      .clock = std::make_shared<brelm::tools::clock::Handler>(brelm::tools::clock::New()),
      .todo = std::make_shared<brelm::tools::todo::Handler>(brelm::tools::todo::Handler{svc->Todos}),
      .cards = svc->Cards,
      .vision = svc->Vision,
      .delegate = svc->Delegate,
      .recall = std::make_shared<Handler>(std::move(rec)),
      .ask = svc->Questions,
  });
  return svc;
}

}  // namespace tovrani::inproc
