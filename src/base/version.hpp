#pragma once
// The program's version text, set once at the start of every run and read by every package
// that reports it (update checks, server banners, migration reports).
#include <string>

namespace tovrani::base {

// "dev" until the executable sets the build's version.
std::string AppVersion();
void SetAppVersion(std::string version);

}  // namespace tovrani::base
