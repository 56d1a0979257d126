/*
 * Builds one flat list of selectable model names by asking each source in turn and appending what
 * it returns. A source that fails or is empty is skipped, so the order of the blocks below is the
 * order the caller sees. Only the cloud names are checked for duplicates.
 */
#include "runtimes/catalogue.hpp"

#include <cstdlib>
#include <set>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "runtime/cli/cli.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/runtime.hpp"
#include "system/storage/models.hpp"

namespace tovrani::runtimes {

std::vector<std::string> Catalogue(const base::Context& ctx, const std::filesystem::path& data_dir,
                                   const std::string& base_url, const base::env::Vars& vars,
                                   const std::vector<std::string>& model_files, const std::filesystem::path& key_file,
                                   const std::function<bool(std::string_view program)>& installed) {
  std::vector<std::string> out;
  if (installed ? installed("claude") : runtime::cli::ClaudeAvailable(vars)) out.push_back("claude-cli");
  if (installed ? installed("codex") : runtime::cli::CodexAvailable(vars)) out.push_back("codex-cli");

  // The three cloud sources share one set of ids, so each model is listed once, at its first source.
  std::set<std::string> seen;
  // Puts an id into one form before comparing it: "cloud:env-x" and "env-x" both become "env-x"
  // and are listed once as "cloud:env-x". Blank ids, such as those between the commas of "a,,b",
  // are dropped.
  auto add_cloud = [&](std::string_view raw) {
    std::string_view id = raw;
    if (base::HasPrefix(id, "cloud:")) id.remove_prefix(6);
    std::string clean(base::TrimSpace(id));
    if (clean.empty() || !seen.insert(clean).second) return;
    out.push_back("cloud:" + clean);
  };
  if (auto registered = system::storage::ListCloudModels(data_dir)) {
    for (const auto& m : *registered) add_cloud(m.ID);
  }
  if (auto legacy = system::storage::ReadCloudConfig(data_dir, key_file)) {
    for (const auto& id : legacy->Models) add_cloud(id);
  }
  if (auto env = vars.Get("TOVRANI_CLOUD_MODELS")) {
    for (const auto& id : base::Split(*env, ",")) add_cloud(id);
  }

  // Only the file name is kept, so /a/x.gguf and /b/x.gguf give two equal entries, "gguf:x.gguf".
  for (const auto& path : runtime::local::DiscoverGGUF(vars, model_files)) {
    out.push_back("gguf:" + std::filesystem::path(path).filename().string());
  }

  auto client = runtime::New(base_url.empty() ? std::string(runtime::kDefaultBaseURL) : base_url);
  // Server names are added without a prefix and do not pass through the seen set, so "both" can
  // follow an earlier "cloud:both".
  for (auto& name : client.Models(ctx)) out.push_back(std::move(name));
  return out;
}

}  // namespace tovrani::runtimes
