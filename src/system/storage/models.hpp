#pragma once
// models.db: per-model configuration and the user's cloud models, their API keys held
// protected at rest. Every operation runs the bootstrap, opens the database, works and
// closes it again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"

namespace tovrani::system::storage {

// What the user sets per model; JSON fields are left out when empty or 0.
struct PerModelConfig {
  int64_t NumCtx = 0;
  std::string Thinking;
  std::string Streaming;
  std::string ReasoningEffort;
  std::string Role;
  std::string ApprovalMode;
  std::string StructuredOutput;
  std::string ToolMode;
  std::string ActiveModel;
  int64_t MaxOutput = 0;

  bool operator==(const PerModelConfig&) const = default;
  bool Empty() const { return *this == PerModelConfig{}; }
};

// One registered cloud model (an OpenAI-compatible endpoint).
struct CloudModel {
  std::string ID;
  std::string Label;
  std::string Provider;
  std::string BaseURL;
  std::string APIKey;  // input only; never returned by a read
  bool HasKey = false;
  std::string Tier;
  bool SupportsThinking = false;
  std::vector<std::string> ThinkingLevels;
  bool SupportsVision = false;
  bool SupportsPromptCache = false;
  bool SupportsParallelTools = false;
  bool SupportsJSONMode = false;
  bool SupportsStructuredOutput = false;
  bool SupportsPrefill = false;
  int64_t ContextWindow = 0;
  int64_t MaxOutput = 0;

  bool operator==(const CloudModel&) const = default;
};

// JSON in field order, as stored and as the web pages show it.
base::json::Object ToRecord(const PerModelConfig& c);
base::json::Object ToRecord(const CloudModel& m);
std::string ToJSON(const PerModelConfig& c);
std::string ToJSON(const CloudModel& m);
// Reads a JSON object into c (keys matched exactly, else ignoring case; unknown keys
// ignored; null leaves a field). Every field of the right type is set; the first field of
// a wrong type is reported.
base::Status DecodePerModelConfig(const base::json::Json& obj, PerModelConfig& c);
// Lenient: fields of a wrong type keep their value.
void DecodeCloudModel(const base::json::Json& obj, CloudModel& m);

base::Result<std::shared_ptr<base::sqlite::Db>> openModelsDB(const std::filesystem::path& data_dir);
// The trimmed value of a model_settings key; empty when missing or the query fails.
std::string readSetting(base::sqlite::Querier& db, std::string_view key);

// A model's configuration; read again only when models.db was written since it was last read
// (settle: how old the database's last write must be for what was read to be kept).
inline constexpr std::chrono::milliseconds kConfigSettle{100};
PerModelConfig GetModelConfig(const std::filesystem::path& data_dir, std::string_view model,
                              std::chrono::nanoseconds settle = kConfigSettle);
base::Status SaveModelConfig(const std::filesystem::path& data_dir, std::string_view model, const PerModelConfig& c);
// Replaces the named JSON fields; a null, "" or 0 clears one. On failure the current
// configuration comes back with the error.
std::pair<PerModelConfig, base::Status> PatchModelConfig(const std::filesystem::path& data_dir, std::string_view model,
                                                         const std::map<std::string, base::json::Json>& patch);

struct CloudConfig {
  std::string BaseURL;
  std::string APIKey;
  std::vector<std::string> Models;
};
// The functions below that seal or unseal keys use key_file, or the process's secret key file
// when it is empty.
// The legacy global cloud configuration.
base::Result<CloudConfig> ReadCloudConfig(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& key_file = {});

base::Result<std::vector<CloudModel>> ListCloudModels(const std::filesystem::path& data_dir);
std::optional<CloudModel> CloudModelCaps(const std::filesystem::path& data_dir, std::string_view name);
base::Status SaveCloudModel(const std::filesystem::path& data_dir, CloudModel m,
                            const std::filesystem::path& key_file = {});
base::Status DeleteCloudModel(const std::filesystem::path& data_dir, std::string_view id);
// Replaces the keys of saved models, all or none; the updated ids sorted.
base::Result<std::vector<std::string>> RotateCloudKeys(const std::filesystem::path& data_dir,
                                                       const std::map<std::string, std::string>& keys,
                                                       const std::filesystem::path& key_file = {});
// (base URL, API key) for a cloud model name; the legacy global pair for an unregistered one.
std::pair<std::string, std::string> CloudCreds(const std::filesystem::path& data_dir, std::string_view name,
                                               const std::filesystem::path& key_file = {});

std::vector<std::string> splitModels(std::string_view text);
std::vector<std::string> cleanModels(const std::vector<std::string>& ids);

}  // namespace tovrani::system::storage
