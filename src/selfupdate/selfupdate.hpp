#pragma once
// Self-update of the running program: the release check and the install over the running
// executable. This build carries no release channel, so Check reports that in its error field
// and Apply fails with the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tovrani::selfupdate {

inline constexpr std::string_view kNotInBuild = "self-update is not in this build";

// The answer of a release check.
struct Status {
  std::string current;
  std::string latest;
  bool update_available = false;
  std::string asset;
  std::string manifest_url;
  std::string built_at;  // omitted when empty
  std::string error;     // omitted when empty
};
// {"current","latest","update_available","asset","manifest_url"[,"built_at"][,"error"]}
nlohmann::ordered_json ToJSON(const Status& s);

// The outcome of an install.
struct Result {
  bool ok = false;
  std::string from;
  std::string to;
  std::string asset;
  std::string path;
  std::string backup;  // omitted when empty
  std::string sha256;  // omitted when empty
  int64_t bytes = 0;   // omitted when 0
  bool need_restart = false;
  std::string message;  // omitted when empty
};
// {"ok","from","to","asset","path"[,"backup"][,"sha256"][,"bytes"],"need_restart"[,"message"]}
nlohmann::ordered_json ToJSON(const Result& r);

// Never fails: a failure is the Status's error.
Status Check(const base::Context& ctx, std::string_view current);
// Installs the published build; on failure out may already name the chosen asset.
base::Status Apply(const base::Context& ctx, std::string_view current, bool force, Result& out);

}  // namespace tovrani::selfupdate
