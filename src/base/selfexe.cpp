/*
 * Finds the running binary through Linux's procfs.
 */
#include "base/selfexe.hpp"

#include <filesystem>
#include <system_error>

namespace tovrani::base {

Result<std::string> SelfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(ec.message());
  // The path ends in " (deleted)" once the binary is unlinked.
  return p.string();
}

}  // namespace tovrani::base
