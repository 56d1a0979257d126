#include "ctxwin/settings.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/file_stamp.hpp"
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

using Stamp = base::FileStamp;

std::optional<Stamp> StampOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::StampOf(st);
}

// The record this process last found or wrote in each file for each model, with the file's
// stamp then: a model resolved again (every turn) to the same record, in a file nobody changed
// since, costs one look at the file instead of its lock, a read and a parse.
struct Saved {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::pair<Settings, Stamp>> by;
};

Saved& SavedRecords() {
  static Saved s;
  return s;
}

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
  auto path = data_dir / kSettingsFileName;
  Saved& saved = SavedRecords();
  const auto key = std::make_pair(path.string(), s.Model);
  if (!HasFlag(s)) {
    std::lock_guard lk(saved.mu);
    if (auto it = saved.by.find(key);
        it != saved.by.end() && it->second.first == s && StampOf(path) == it->second.second) {
      return;
    }
  }
  if (!base::MakeOwnerDir(data_dir)) return;
  // The read-modify-write is serialised by a lock beside the file, across threads and processes
  // (each resolver of the engine, the web server and the MCP server writes here).
  auto lock = base::FileLock::Acquire(path.string() + ".lock");
  if (!lock) return;
  auto remember = [&] {
    if (auto now = StampOf(path)) {
      std::lock_guard lk(saved.mu);
      saved.by[key] = {s, *now};
    }
  };
  auto table = Load(path);
  if (auto it = table.find(s.Model); it != table.end() && it->second == s && !HasFlag(s)) {
    remember();
    return;
  }
  table[s.Model] = s;
  // Model names in sorted order (the table is a sorted map), each record in field order.
  base::json::Object doc;
  for (const auto& [name, entry] : table) doc.Add(name, ToJSON(entry));
  if (base::WriteFileAtomic(path, doc.MarshalIndent(), static_cast<std::filesystem::perms>(0600))) remember();
}

std::map<std::string, Settings> LoadAllSettings(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return {};
  return Load(data_dir / kSettingsFileName);
}

}  // namespace tovrani::ctxwin
