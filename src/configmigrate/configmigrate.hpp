#pragma once
// Brings tovrani.json written by earlier versions to the current schema in one step: backup,
// legacy keys mapped (never deleted), schema stamp, report and history. Later runs only remove
// "<nil>" texts that an old writer left behind.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/error.hpp"

namespace tovrani::configmigrate {

inline constexpr int64_t kCurrentSchema = 1;
// Reports of the runs that changed the file kept in migration_state.json.
inline constexpr std::size_t kHistoryLimit = 50;

// One migration run; written as JSON with its keys in field order.
struct Report {
  bool Changed = false;
  int64_t FromSchema = 0;
  int64_t ToSchema = kCurrentSchema;
  std::string AppVersion;
  std::string BackupPath;                   // omitted when empty
  std::vector<std::string> Transforms;      // omitted when empty
  std::vector<std::string> LegacyRetained;  // "legacy_keys_retained", omitted when empty
  std::vector<std::string> Warnings;        // omitted when empty
  std::string AppliedAt;                    // RFC 3339 UTC, omitted when empty
};

// Compact JSON of the report ("<", ">" and "&" escaped), no line break.
std::string ReportJSON(const Report& r);
// Indented JSON (two spaces) of the report as it sits at the given nesting depth.
std::string ReportJSONIndent(const Report& r, int depth = 0);

// Migrates tovrani.json in data_dir, sealing the secret keys and the chat-app credentials
// channel_secrets names with the key file vars name; vars also name the home folder looked at
// for legacy files. The report is filled as far as the run got, also when an error is
// returned; a missing settings file is no error.
std::pair<Report, std::optional<base::Error>> Run(const std::string& data_dir, const std::string& app_version,
                                                  const auth::ChannelSecrets& channel_secrets,
                                                  const base::env::Vars& vars);

}  // namespace tovrani::configmigrate
