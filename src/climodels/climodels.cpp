/*
 * Builds the list of models for a CLI name and maps a model id back to its CLI. For Codex the
 * sources are tried in turn, and the first that yields a model wins: the cache file, the caller's
 * lister, then the fixed list. Trouble with the cache is turned into an empty list, which is what
 * moves the search on to the next source. Nothing is kept between calls, so a changed cache file
 * shows at the next call.
 */
#include "climodels/climodels.hpp"

#include <filesystem>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"

namespace tovrani::climodels {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

// Codex's model cache is a short list; a much larger file is not read.
constexpr std::size_t kCacheLimit = 8u << 20;

std::vector<CLIModel> builtinClaude() {
  const std::vector<std::string> levels = {"low", "medium", "high", "xhigh", "max"};
  return {{"fable", "Fable (latest)", levels},
          {"opus", "Opus (latest)", levels},
          {"sonnet", "Sonnet (latest)", levels},
          {"haiku", "Haiku (latest)", levels}};
}

std::vector<CLIModel> builtinCodex() {
  // The empty level lists mean that ToJSON leaves "thinking_levels" out for these models.
  return {{"gpt-5-codex", "GPT-5-codex", {}}, {"gpt-5", "GPT-5", {}}, {"o4-mini", "o4-mini", {}}};
}

fs::path codexHome(const base::env::Vars& vars) {
  // A value of blanks only counts as unset, so the home folder is used.
  std::string dir(base::TrimSpace(vars.GetOr("CODEX_HOME")));
  if (!dir.empty()) return dir;
  fs::path home = base::HomeDir(vars);
  return home.empty() ? fs::path() : home / ".codex";
}

// The models Codex wrote to its own cache, in the file's order.
std::vector<CLIModel> codexFromCache(const base::env::Vars& vars) {
  fs::path home = codexHome(vars);
  // An empty path means that neither variable nor home folder is known. Going on would look for
  // the cache relative to the working directory.
  if (home.empty()) return {};
  auto raw = base::ReadRegularFile(home / "models_cache.json", kCacheLimit);
  if (!raw) return {};
  auto doc = base::json::ParseObject(*raw);
  if (!doc) return {};
  const Json* models = base::json::Field(*doc, "models");
  if (!models || !models->is_array()) return {};
  std::vector<CLIModel> out;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    std::string slug = base::json::GetString(m, "slug");
    // A model without a slug has no id to pass to the CLI, so the entry is skipped and the rest
    // still count.
    if (base::TrimSpace(slug).empty()) continue;
    CLIModel c{slug, std::string(base::TrimSpace(base::json::GetString(m, "display_name"))), {}};
    // A blank display name is already trimmed to nothing here, so the slug stands in and the label
    // is not blank.
    if (c.Label.empty()) c.Label = slug;
    if (const Json* levels = base::json::Field(m, "supported_reasoning_levels"); levels && levels->is_array()) {
      for (const auto& l : *levels) {
        if (!l.is_object()) continue;
        std::string effort(base::TrimSpace(base::json::GetString(l, "effort")));
        if (!effort.empty()) c.ThinkingLevels.push_back(effort);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

base::json::Object CLIModel::ToJSON() const {
  base::json::Object o;
  o.Add("id", ID).Add("label", Label);
  if (!ThinkingLevels.empty()) o.Add("thinking_levels", Json(ThinkingLevels));
  return o;
}

std::vector<CLIModel> Available(const base::env::Vars& vars, std::string_view name, const CodexLister& listed) {
  if (name == "codex") {
    if (auto cached = codexFromCache(vars); !cached.empty()) return cached;
    // The default lister is an empty function, and calling that would throw.
    if (listed) {
      if (auto rows = listed(); !rows.empty()) return rows;
    }
    return builtinCodex();
  }
  if (name == "claude") return builtinClaude();
  return {};
}

std::string ProviderOf(std::string_view model_id) {
  // Only the beginning is compared, so "claude-cli:opus" gives "claude", while plain "claude"
  // gives "".
  if (base::HasPrefix(model_id, "claude-cli")) return "claude";
  if (base::HasPrefix(model_id, "codex-cli")) return "codex";
  if (base::HasPrefix(model_id, "gemini-cli")) return "gemini";
  return "";
}

}  // namespace tovrani::climodels
