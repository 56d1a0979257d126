#pragma once
// Per-agent overrides kept in <dir>/models.db (table agents): a switch to turn an agent off and
// a model that replaces its manifest's, both changed without editing vaulet.json.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tovrani::agents {

// One stored row; Found is false when the agent has none.
struct Override {
  std::string Model;
  bool Enabled = true;
  bool Found = false;
};

// A column as the table describes it.
struct colInfo {
  std::string name;
  std::string ctype;
  bool notNull = false;
  std::optional<std::string> dflt;
};

// The stored override of id (looked up exactly as given).
base::Result<Override> Get(const std::string& dir, const std::string& id);
// Every stored override, by id: one read for a list of agents.
base::Result<std::map<std::string, Override, std::less<>>> All(const std::string& dir);
// Stores the override under the trimmed id, with the local time of the change.
base::Status Set(const std::string& dir, const std::string& id, const std::string& model, bool enabled);
// The stored model when there is a non-empty one, else fallback (also when the read fails).
std::string ResolveModel(const std::string& dir, const std::string& id, const std::string& fallback);
// The stored switch; true when there is no row or the read fails.
bool IsEnabled(const std::string& dir, const std::string& id);
// The stored switch; true when there is no row; a read failure is returned.
base::Result<bool> EnabledChecked(const std::string& dir, const std::string& id);

// The statements that rebuild the table so that foreign columns become nullable.
std::vector<std::string> rebuildStatements(const std::vector<colInfo>& cols);

}  // namespace tovrani::agents
