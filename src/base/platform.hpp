#pragma once

#include <string>

namespace tovrani::base {

// The platform this executable was built for, as "<os>/<arch>" in the Go spelling the release
// manifests and the model's awareness text use ("linux/amd64", "windows/arm64").
inline std::string BuildPlatform() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "/amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "/arm64";
#elif defined(__i386__)
  return os + "/386";
#else
  return os + "/unknown";
#endif
}

}  // namespace tovrani::base
