#include "base/version.hpp"

#include <mutex>

namespace tovrani::base {

namespace {
std::mutex& VersionMutex() {
  static std::mutex mu;
  return mu;
}
std::string& VersionValue() {
  static std::string v = kBuildVersion;
  return v;
}
}  // namespace

std::string AppVersion() {
  std::lock_guard<std::mutex> lk(VersionMutex());
  return VersionValue();
}

void SetAppVersion(std::string version) {
  std::lock_guard<std::mutex> lk(VersionMutex());
  VersionValue() = std::move(version);
}

}  // namespace tovrani::base
