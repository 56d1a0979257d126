#include "base/attachment_dir.hpp"

#include <cstdlib>
#include <filesystem>

namespace tovrani::base {

std::string DefaultAttachmentDir() {
  namespace fs = std::filesystem;
  std::string cache;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
    cache = x;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    cache = std::string(home) + "/.cache";
  }
  // A relative cache folder would move with the working directory: use none.
  if (cache.empty() || !fs::path(cache).is_absolute()) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec || tmp.empty()) tmp = "/tmp";
    return (tmp / "tovrani" / "attachments").string();
  }
  return (fs::path(cache) / "tovrani" / "attachments").string();
}

}  // namespace tovrani::base
