/*
 * Hands out the build's version constant as an owned string.
 */
#include "base/version.hpp"

namespace tovrani::base {

std::string AppVersion() { return kBuildVersion; }

}  // namespace tovrani::base
