#pragma once
// The one write loop over a file descriptor: all of data, or the errno of the write that failed
// ("write <path>: …"). Kept out of files.hpp so its few users do not rebuild every package.
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace tovrani::base {

Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path);

}  // namespace tovrani::base
