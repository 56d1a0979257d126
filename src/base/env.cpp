#include "base/env.hpp"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace tovrani::base::env {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

bool ValidName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> Get(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  std::string key(name);
  std::lock_guard lock(Mu());
  const char* v = ::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string GetOr(std::string_view name, std::string_view def) {
  auto v = Get(name);
  return v ? std::move(*v) : std::string(def);
}

void Set(std::string_view name, std::string_view value) {
  if (!ValidName(name) || value.find('\0') != std::string_view::npos) return;
  std::string key(name), val(value);
  std::lock_guard lock(Mu());
  ::setenv(key.c_str(), val.c_str(), 1);
}

void Unset(std::string_view name) {
  if (!ValidName(name)) return;
  std::string key(name);
  std::lock_guard lock(Mu());
  ::unsetenv(key.c_str());
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  std::lock_guard lock(Mu());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace tovrani::base::env
