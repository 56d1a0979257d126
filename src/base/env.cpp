/*
 * Guards the process environment with one mutex and builds Vars on top of it. A Vars without a set
 * hands its calls to the free functions; one with a set answers from its map under that set's own
 * mutex, going on to the process only when over_process is true. Set, Unset and Environ may then
 * hold both locks, the set's first and the process's second. The free functions touch no set, so
 * that order cannot be reversed here.
 */
#include "base/env.hpp"

#include <cstdlib>
#include <mutex>

#include "base/child_env.hpp"

extern char** environ;

namespace tovrani::base::env {
namespace {

// Built on first call, so code running during static initialisation can already take the lock.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

bool ValidName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> Get(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  // getenv needs a terminating NUL, which a string_view does not promise.
  std::string key(name);
  std::lock_guard lock(Mu());
  const char* v = ::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied before the lock is released, since a later setenv or unsetenv may invalidate the
  // pointer.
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

// Prefix and ending may share an underscore: TOVRANI_KEY matches, TOVRANI_KEY_ID does not. Case
// matters.
bool IsOwnSecret(std::string_view name) {
  if (!name.starts_with("TOVRANI_")) return false;
  for (std::string_view end : {"_KEY", "_TOKEN", "_SECRET", "_PASSWORD"}) {
    if (name.ends_with(end)) return true;
  }
  return false;
}

std::vector<std::string> EnvironForOthers() {
  std::vector<std::string> out = Environ();
  std::erase_if(out, [](const std::string& e) { return IsOwnSecret(std::string_view(e).substr(0, e.find('='))); });
  return out;
}

Vars Vars::Fixed(std::map<std::string, std::string, std::less<>> vars) {
  Vars v;
  v.fixed_ = std::make_shared<Set_>();
  v.fixed_->vars = std::move(vars);
  return v;
}

Vars Vars::Over(std::map<std::string, std::string, std::less<>> layer) {
  Vars v = Fixed(std::move(layer));
  // Needs no lock, as no copy of v exists yet.
  v.fixed_->over_process = true;
  return v;
}

std::optional<std::string> Vars::Get(std::string_view name) const {
  if (!fixed_) return env::Get(name);
  {
    // The block ends the set's lock before the process is asked.
    std::lock_guard lock(fixed_->mu);
    auto it = fixed_->vars.find(name);
    if (it != fixed_->vars.end()) return it->second;
    if (!fixed_->over_process) return std::nullopt;
  }
  return env::Get(name);
}

std::string Vars::GetOr(std::string_view name, std::string_view def) const {
  auto v = Get(name);
  return v ? std::move(*v) : std::string(def);
}

void Vars::Set(std::string_view name, std::string_view value) const {
  if (!fixed_) return env::Set(name, value);
  if (!ValidName(name) || value.find('\0') != std::string_view::npos) return;
  std::lock_guard lock(fixed_->mu);
  // Checked and written under the set's lock, so no other Set or Unset on this set can come
  // between.
  if (fixed_->over_process && !fixed_->vars.contains(name)) return env::Set(name, value);
  fixed_->vars.insert_or_assign(std::string(name), std::string(value));
}

void Vars::Unset(std::string_view name) const {
  if (!fixed_) return env::Unset(name);
  std::lock_guard lock(fixed_->mu);
  auto it = fixed_->vars.find(name);
  if (it != fixed_->vars.end()) {
    // In a layer this uncovers the process's value: with X=1 here and X=2 there, Get then gives 2,
    // and a later Set of X writes to the process.
    fixed_->vars.erase(it);
  } else if (fixed_->over_process) {
    env::Unset(name);
  }
}

bool Vars::Keeps(std::string_view name) const {
  if (!fixed_) return false;
  std::lock_guard lock(fixed_->mu);
  return !fixed_->over_process || fixed_->vars.contains(name);
}

std::vector<std::string> Vars::Environ() const {
  if (!fixed_) return env::Environ();
  std::lock_guard lock(fixed_->mu);
  std::vector<std::string> out;
  if (fixed_->over_process) {
    for (auto& e : env::Environ()) {
      // Drops process entries the layer also names, so each such name appears once, with the
      // layer's value.
      if (!fixed_->vars.contains(std::string_view(e).substr(0, e.find('=')))) out.push_back(std::move(e));
    }
  }
  for (const auto& [name, value] : fixed_->vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace tovrani::base::env
