// The project folder the web server works in and the code graph it keeps of it.
#include <filesystem>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "live/routes.hpp"

namespace tovrani::live {

namespace fs = std::filesystem;
namespace lumaweb = brelm::tools::lumaweb;

namespace {

// A variable of the record, else of the environment now; white space trimmed.
std::string Setting(const std::optional<std::string>& field, std::string_view name) {
  return std::string(base::TrimSpace(field ? *field : base::env::GetOr(name)));
}

}  // namespace

std::string Server::projectRoot() {
  if (std::string dir = ProjectDir(); !dir.empty()) return dir;
  if (std::string launch = Setting(deps.launch_cwd, "TOVRANI_LAUNCH_CWD"); !launch.empty()) return launch;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? "" : cwd.string();
}

std::string Server::zezIziRoot() {
  if (std::string root = Setting(deps.zez_izi_root, "TOVRANI_ZEZ_IZI_ROOT"); !root.empty()) return root;
  return projectRoot();
}

std::shared_ptr<lumaweb::Store> Server::zezIziStore() {
  const std::string root = zezIziRoot();
  std::call_once(code_graph_once_, [&] {
    auto store = std::make_shared<lumaweb::Store>();
    store->Root = root;
    store->OllamaURL = base::TrimSpace(base::env::GetOr("OLLAMA_HOST"));
    store->EmbedModel = base::TrimSpace(base::env::GetOr("TOVRANI_LUMAWEB_EMBED_MODEL"));
    store->RuntimePref = base::TrimSpace(settings().lumaweb_embed_runtime);
    code_graph_ = std::move(store);
  });
  code_graph_->SetRoot(root);
  return code_graph_;
}

}  // namespace tovrani::live
