#pragma once
// The path of the running executable.
#include <string>

#include "base/error.hpp"

namespace tovrani::base {

// The target of /proc/self/exe; the error carries the system's reason alone, so each caller
// says in its own words what it could not find.
Result<std::string> SelfExecutable();

}  // namespace tovrani::base
