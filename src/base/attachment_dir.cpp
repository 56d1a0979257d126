/*
 * Builds the attachment path from the environment, or from the temporary folder, and returns it
 * without creating that folder.
 */
#include "base/attachment_dir.hpp"

#include <filesystem>

namespace tovrani::base {

std::string DefaultAttachmentDir() { return DefaultAttachmentDir(env::Vars{}); }

std::string DefaultAttachmentDir(const env::Vars& vars) {
  namespace fs = std::filesystem;
  std::string cache;
  if (std::string x = vars.GetOr("XDG_CACHE_HOME"); !x.empty()) {
    cache = x;
  } else if (std::string home = vars.GetOr("HOME"); !home.empty()) {
    cache = home + "/.cache";
  }
  // A relative cache folder would move with the working directory: use none.
  if (cache.empty() || !fs::path(cache).is_absolute()) {
    std::error_code ec;
    // The overload taking ec reports a missing temporary folder instead of throwing, which lets
    // the next line fall back to /tmp.
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec || tmp.empty()) tmp = "/tmp";
    return (tmp / "tovrani" / "attachments").string();
  }
  return (fs::path(cache) / "tovrani" / "attachments").string();
}

}  // namespace tovrani::base
