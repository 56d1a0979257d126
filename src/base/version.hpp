#pragma once
// The program's version text, set once at the start of every run and read by every package
// that reports it (update checks, server banners, migration reports).
#include <string>

namespace tovrani::base {

// This build's version string.
inline constexpr const char* kBuildVersion = "R4_beta_v0.0.8";

// The build's version unless a test or the executable sets another.
std::string AppVersion();
void SetAppVersion(std::string version);

}  // namespace tovrani::base
