#include "ctxwin/settings.hpp"


#include "base/files.hpp"
#include "base/json_record.hpp"
#include "ctxwin/gguf.hpp"

namespace tovrani::ctxwin {
namespace {

using Json = base::json::Json;

void GetOpt(const Json& j, std::string_view key, std::optional<bool>& out) { base::json::Get(j, key, out); }

// The plain members that lead an entry. The optional flags and max_output, which sits between
// them, are written and read by hand after these.
const auto kHeadFields = std::tuple{
    base::json::RecordField{"model", &Settings::Model},
    base::json::RecordField{"runtime", &Settings::Runtime},
    base::json::RecordField{"source", &Settings::Source},
    base::json::RecordField{"advertised_context", &Settings::Advertised},
    base::json::RecordField{"context_window", &Settings::ContextWindow},
    base::json::RecordField{"budget_chars", &Settings::BudgetChars},
    base::json::RecordField{"managed_by_harness", &Settings::ManagedByHarness},
};

std::map<std::string, Settings> Load(const std::filesystem::path& path) {
  std::map<std::string, Settings> out;
  auto text = base::ReadRegularFile(path, 64u << 20);
  if (!text) return out;
  auto doc = base::json::ParseObject(*text);
  if (!doc) return out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it->is_object()) out[it.key()] = SettingsFromJSON(*it);
  }
  return out;
}

bool HasFlag(const Settings& s) { return s.ToolTemplate || s.SupportsSchema || s.SupportsThinking; }

}  // namespace

base::json::Object ToJSON(const Settings& s) {
  base::json::Object j = base::json::WriteFields(s, kHeadFields);
  if (s.ToolTemplate) j.Add("tool_template", *s.ToolTemplate);
  if (s.MaxOutput != 0) j.Add("max_output", s.MaxOutput);
  if (s.SupportsSchema) j.Add("supports_schema", *s.SupportsSchema);
  if (s.SupportsThinking) j.Add("supports_thinking", *s.SupportsThinking);
  return j;
}

Settings SettingsFromJSON(const Json& j) {
  Settings s;
  if (!j.is_object()) return s;
  base::json::ReadFields(j, s, kHeadFields);
  GetOpt(j, "tool_template", s.ToolTemplate);
  base::json::Get(j, "max_output", s.MaxOutput);
  GetOpt(j, "supports_schema", s.SupportsSchema);
  GetOpt(j, "supports_thinking", s.SupportsThinking);
  return s;
}

int64_t EffectiveBudgetChars(int64_t window, int64_t max_output) {
  int64_t w = window > 0 ? window : DefaultSizing().FallbackCtx;
  int64_t reserve = w / 4;
  if (max_output > 0 && max_output <= reserve) reserve = max_output;
  int64_t usable = w - reserve - 1500;
  if (usable < w / 2) usable = w / 2;
  return usable * 4;
}

void SaveSettings(const std::filesystem::path& data_dir, const Settings& s) {
  if (data_dir.empty() || s.Model.empty()) return;
  if (!base::MakeOwnerDir(data_dir)) return;
  auto path = data_dir / kSettingsFileName;
  // The read-modify-write is serialised by a lock beside the file, across threads and processes
  // (each resolver of the engine, the web server and the MCP server writes here).
  auto lock = base::FileLock::Acquire(path.string() + ".lock");
  if (!lock) return;
  auto table = Load(path);
  if (auto it = table.find(s.Model); it != table.end() && it->second == s && !HasFlag(s)) return;
  table[s.Model] = s;
  // Model names in sorted order (the table is a sorted map), each record in field order.
  base::json::Object doc;
  for (const auto& [name, entry] : table) doc.Add(name, ToJSON(entry));
  (void)base::WriteFileAtomic(path, doc.MarshalIndent(), static_cast<std::filesystem::perms>(0600));
}

std::map<std::string, Settings> LoadAllSettings(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return {};
  return Load(data_dir / kSettingsFileName);
}

}  // namespace tovrani::ctxwin
