#pragma once
// The program's version text, read by every package that reports it (update checks, server
// banners, migration reports).
#include <string>

namespace tovrani::base {

// This build's version string.
inline constexpr const char* kBuildVersion = "R4_beta_v0.0.8";

// This build's version (kBuildVersion).
std::string AppVersion();

}  // namespace tovrani::base
