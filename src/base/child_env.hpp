#pragma once
// The environment handed to children that are not the program itself.
#include <string>
#include <string_view>
#include <vector>

namespace tovrani::base::env {

// Whether a variable holds one of the program's own secrets: a TOVRANI_ name ending in _KEY,
// _TOKEN, _SECRET or _PASSWORD (TOVRANI_CLOUD_KEY).
bool IsOwnSecret(std::string_view name);
// Environ() without the program's own secrets, for children that are not the program (the
// user's MCP servers) or need none (the watchdog).
std::vector<std::string> EnvironForOthers();

}  // namespace tovrani::base::env
