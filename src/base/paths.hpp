#pragma once
// Lexical path and environment helpers with the exact rules that stored settings rely on.
#include <string>
#include <string_view>

#include "base/env.hpp"

namespace tovrani::base {

// Lexical clean of a "/"-separated path: one separator between elements, "." elements dropped,
// ".." resolved against the element before it (kept at the start of a relative path, dropped
// at the root), no trailing separator; an empty result is ".".
std::string CleanPath(std::string_view path);

// Replaces $NAME and ${NAME} by the environment variable's value (empty when unset). "$" before
// a character that starts no name stays as it is; "${}" and an unclosed "${" are dropped.
// Single special characters ($1, $*, $# …) count as names, as in a POSIX shell.
std::string ExpandEnv(std::string_view s);
// The same with the values taken from vars.
std::string ExpandEnv(std::string_view s, const env::Vars& vars);

}  // namespace tovrani::base
