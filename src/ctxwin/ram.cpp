/*
 * Finds the memory available to new work and the size of a file, and answers 0 when either cannot
 * be learned, so callers have no errors to handle.
 */
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>

#include "base/strings.hpp"
#include "ctxwin/gguf.hpp"

namespace tovrani::ctxwin {

int64_t AvailableRAMBytes() { return AvailableRAMBytesFrom("/proc/meminfo"); }

int64_t AvailableRAMBytesFrom(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo);
  if (!in) return 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 65535) return 0;  // an overlong line ends the scan
    if (!base::HasPrefix(line, "MemAvailable:")) continue;
    auto fields = base::Fields(line);
    if (fields.size() < 2) return 0;
    const std::string& f = fields[1];
    int64_t kb = 0;
    auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), kb);
    // The whole field must be a number: "12x" stops at the x and gives 0, not 12.
    if (ec != std::errc() || ptr != f.data() + f.size()) return 0;
    return kb * 1024;
  }
  return 0;
}

int64_t FileSize(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // A missing path can come back without an error code, so existence is checked as well.
  if (ec || !std::filesystem::exists(st)) return 0;
  auto n = std::filesystem::file_size(path, ec);
  if (ec) return 0;
  return static_cast<int64_t>(n);
}

}  // namespace tovrani::ctxwin
