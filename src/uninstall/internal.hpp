#pragma once
// The uninstaller's pieces that its files share.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "uninstall/uninstall.hpp"

namespace tovrani::uninstall {

// The home folder (HOME of vars, else the password database).
std::string HomeFolder(const base::env::Vars& vars);
// The candidates that exist as directories.
std::vector<std::string> ExistingDataDirs(const base::env::Vars& vars);
// The installation folders, in the order they are searched: the home folder's, then the system
// folders given, then the one LOCALAPPDATA of vars names.
std::vector<std::string> InstallFolders(const std::vector<std::string>& system_folders, const base::env::Vars& vars);

struct Located {
  std::string binary;
  std::vector<std::string> source_builds;  // sorted, unique
};
// The installed executable and the copies to leave alone, searched as deps says.
Located LocateBinary(const Deps& deps);

// The sum of the sizes of every entry below path that is not a directory.
int64_t DirSize(const std::string& path);

}  // namespace tovrani::uninstall
