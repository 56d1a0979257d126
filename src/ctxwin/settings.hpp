#pragma once
// Per-model settings: the window, prompt budget and output limit worked out for a model, with
// where the window came from, kept per model in model_settings.json in the data directory.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tovrani::ctxwin {

inline constexpr std::string_view kSettingsFileName = "model_settings.json";

struct Settings {
  std::string Model;
  std::string Runtime;  // "cli", "cloud", "node", "gguf" or "ollama"
  std::string Source;   // where the window came from; empty when nothing was learned
  int64_t Advertised = 0;
  int64_t ContextWindow = 0;
  int64_t BudgetChars = 0;
  bool ManagedByHarness = false;
  std::optional<bool> ToolTemplate;
  int64_t MaxOutput = 0;
  std::optional<bool> SupportsSchema;
  std::optional<bool> SupportsThinking;

  bool operator==(const Settings&) const = default;
};

// JSON form, in this order: "model", "runtime", "source", "advertised_context",
// "context_window", "budget_chars", "managed_by_harness", then "tool_template", "max_output",
// "supports_schema", "supports_thinking", each left out when absent or 0.
base::json::Object ToJSON(const Settings& s);
// Lenient: fields of a wrong type keep their zero value.
Settings SettingsFromJSON(const base::json::Json& j);

// How many characters a prompt may fill for a window (FallbackCtx when 0 or less) and an output
// limit: a quarter of the window (or the output limit when that is smaller) and 1500 tokens are
// kept free, but never more than half the window; four characters per token.
int64_t EffectiveBudgetChars(int64_t window, int64_t max_output);

// Replaces one model's entry (the whole file is rewritten; errors are ignored). Nothing happens
// for an empty folder or model name, or when the stored entry already equals s and neither
// carries an optional flag.
void SaveSettings(const std::filesystem::path& data_dir, const Settings& s);
// Every stored entry; empty when the file is missing or unreadable.
std::map<std::string, Settings> LoadAllSettings(const std::filesystem::path& data_dir);

}  // namespace tovrani::ctxwin
