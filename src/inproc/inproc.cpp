#include "inproc/inproc.hpp"

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "shellx/shellx.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::inproc {

namespace {

using Names = std::set<std::string, std::less<>>;

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : std::string(base::TrimSpace(v));
}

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

Json notAvailable(std::string_view tool) {
  return brelm::Err(fmt::format("{} is not available in this build", tool));
}

const Names& webTools() {
  static const Names n = {"web_search", "web_fetch", "web_fetch_raw", "web_extract"};
  return n;
}
const Names& codeGraphTools() {
  static const Names n = {"lumaweb_index",   "lumaweb_status", "lumaweb_search",  "lumaweb_node",
                          "lumaweb_callers", "lumaweb_callees", "lumaweb_impact", "lumaweb_files",
                          "lumaweb_context", "lumaweb_explore"};
  return n;
}
const Names& skillTools() {
  static const Names n = {"skill_list", "skill_load"};
  return n;
}
const Names& delegationTools() {
  static const Names n = {"delegate", "delegate_batch", "assemble", "delegate_status"};
  return n;
}

}  // namespace

std::vector<std::string> ParentToolNames(const std::vector<mcpclient::ToolSchema>& tools) {
  static const Names left_out = {"agent_cards", "delegate", "delegate_batch", "ask_user"};
  std::vector<std::string> out;
  for (const auto& t : tools) {
    if (!left_out.contains(t.Name)) out.push_back(t.Name);
  }
  return out;
}

bool Service::SetRoot(std::string_view root) {
  if (root.empty()) return false;
  if (Files) Files->SetRoot(root);
  if (CLI) CLI->SetRoot(root);
  return false;
}

std::shared_ptr<Service> Brelm(const std::string& root, const std::string& model_url,
                               std::shared_ptr<const brelm::Gate> gate, Handler delegate,
                               std::shared_ptr<brelm::tools::ask::Asker> asker,
                               std::vector<std::string> extra_skill_roots, Handler recall,
                               brelm::tools::cliexec::ElevateFunc elevate) {
  (void)extra_skill_roots;  // for the skills handler, which is not part of this build
  auto svc = std::make_shared<Service>();

  // 1. File tools.
  svc->Files = std::make_shared<brelm::tools::fileops::Handler>();
  svc->Files->Root = root;
  svc->Files->Gate = gate;

  // 4. Shell tool; the two settings are read afresh on every call.
  svc->CLI = std::make_shared<brelm::tools::cliexec::Handler>();
  svc->CLI->Root = root;
  svc->CLI->Gate = gate;
  svc->CLI->Elevate = std::move(elevate);
  svc->CLI->Mode = "ask";
  svc->CLI->AllowProjectTests = [] { return auth::Load().shell_allow_project_tests; };
  svc->CLI->ReadOnlyExtra = [] { return auth::Load().shell_readonly_extra; };

  // 5. Questions and recall, as the host gave them.
  svc->Questions = std::make_shared<brelm::tools::ask::Handler>();
  svc->Questions->asker = std::move(asker);
  svc->Recall = std::move(recall);
  svc->Delegate = std::move(delegate);

  // 6–8. The code graph's settings, kept as they are now until the next start.
  auto settings = auth::Load();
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

  // 9–10. The tool search path and the shell.
  toolpath::Configure(settings.toolchain_paths, settings.tool_path_inherit_login_shell.value_or(true));
  toolpath::Startup();
  shellx::Configure(shellx::Options{auth::DataDir(), settings.windows_bash_path, settings.windows_gitfetch_url,
                                    settings.windows_gitfetch_sha256});

  // 17–18. Schemas and the parent-tool list.
  svc->Tools = Schemas(shellx::Degraded());
  auto parents = ParentToolNames(svc->Tools);
  svc->ParentTools = [parents] { return parents; };

  // 19. The dispatcher. It holds the handlers, not the service, so the service may go first.
  auto files = svc->Files;
  auto cli = svc->CLI;
  auto ask = svc->Questions;
  Handler del = svc->Delegate, rec = svc->Recall;
  svc->Handler = [files, cli, del, ask, rec](const base::Context& ctx, const std::string& tool,
                                              const Json& args) -> Json {
    if (webTools().contains(tool)) return notAvailable(tool);
    if (tool == "cli_exec") return cli->Handle(ctx, tool, args);
    if (brelm::tools::fileops::ToolNames().contains(tool)) return files->Handle(tool, args);
    if (codeGraphTools().contains(tool)) return notAvailable(tool);
    if (skillTools().contains(tool)) return notAvailable(tool);
    if (tool == "todo") return notAvailable(tool);
    if (tool == "agent_cards") return notAvailable(tool);
    if (tool == "vision_analyze") return notAvailable(tool);
    if (delegationTools().contains(tool)) return del ? del(ctx, tool, args) : notAvailable(tool);
    if (brelm::tools::ask::Handles(tool)) return ask->Handle(ctx, tool, args);
    if (tool == "session_recall") return rec ? rec(ctx, tool, args) : notAvailable(tool);
    if (tool == "time_now") return notAvailable(tool);
    if (tool == "remember") return notAvailable(tool);
    return brelm::Err("unknown ring-0 tool " + base::QuoteGo(tool));
  };
  return svc;
}

}  // namespace tovrani::inproc
