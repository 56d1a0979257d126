// Tool output spill: a result longer than the round's cap is saved whole to a file the model can
// page through, and the model sees its head and tail around a note naming the file.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "chat/tools.hpp"

namespace tovrani::chat {

namespace fs = std::filesystem;

std::string SpillSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool only_dots = !text.empty();
  for (char c : text) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    out.push_back(keep ? c : '_');
    if (c != '.') only_dots = false;
  }
  // A name of dots alone would point at the spill folder itself or above it.
  if (only_dots) std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

Spilled SpillToolResult(const std::string& spill_dir, const std::string& session_id, const std::string& chat_id,
                        const std::string& tool, int round, int index, const std::string& result, int64_t cap) {
  Spilled s;
  if (spill_dir.empty() || cap <= 0 || static_cast<int64_t>(result.size()) <= cap) return s;
  const fs::path folder = fs::path(spill_dir) / SpillSafe(session_id.empty() ? chat_id : session_id);
  if (!base::MakeDirs(folder, static_cast<fs::perms>(0700))) return s;
  const fs::path path =
      folder / fmt::format("r{:02d}-c{:02d}-{}-{}.txt", round, index, SpillSafe(tool), base::NowUnixNano() % 1000000);
  // The atomic helper writes a temporary file beside it and renames it into place.
  if (!base::WriteFileAtomic(path, result, static_cast<fs::perms>(0600))) return s;
  const std::string p = path.string();
  const int64_t lines = static_cast<int64_t>(std::count(result.begin(), result.end(), '\n')) + 1;
  const std::string quoted = base::QuoteGo(p);
  const std::string note = fmt::format(
      "\n\n[\u2026middle not shown \u2014 the COMPLETE output ({} chars, {} lines) is saved at {}. Nothing is lost: "
      "page it with file_read(path={}, offset=<line>, limit=<lines>) or query it with file_search(query=<text>, "
      "path={}).]\n\n",
      result.size(), lines, p, quoted, quoted);
  const int64_t room = std::max<int64_t>(cap - static_cast<int64_t>(note.size()), 400);
  const int64_t tail = room / 4;
  const int64_t head = room - tail;
  s.text = CutHead(result, static_cast<std::size_t>(head)) + note + CutTail(result, static_cast<std::size_t>(tail));
  s.path = p;
  s.spilled = true;
  return s;
}

void SpillGC(const std::string& folder, Duration max_age, int64_t max_total) {
  if (folder.empty()) return;
  if (max_age <= Duration::zero()) max_age = std::chrono::hours(72);
  if (max_total <= 0) max_total = 536870912;
  const auto cutoff =
      fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(max_age);
  struct SpillFile {
    fs::path path;
    fs::file_time_type mod;
    int64_t size;
  };
  std::vector<SpillFile> kept;
  std::error_code ec;
  fs::directory_iterator top(folder, ec);
  if (ec) return;
  std::vector<fs::path> sessions;
  for (const auto& e : top) {
    // Links are never followed: only real folders are session folders.
    if (e.is_directory(ec) && !e.is_symlink(ec)) sessions.push_back(e.path());
  }
  std::sort(sessions.begin(), sessions.end());
  for (const auto& dir : sessions) {
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<fs::directory_entry> entries(fs::begin(it), fs::end(it));
    for (const auto& f : entries) {
      auto st = f.symlink_status(ec);
      if (ec || fs::is_directory(st)) continue;
      auto mod = f.last_write_time(ec);
      if (ec) continue;
      const std::string name = f.path().filename().string();
      // ".tmp" files, and the atomic helper's own leftovers, are never complete spills.
      const bool temp = base::HasSuffix(name, ".tmp") || base::Contains(name, ".tmp-");
      if (temp || mod < cutoff) {
        fs::remove(f.path(), ec);
        continue;
      }
      int64_t size = fs::is_regular_file(st) ? static_cast<int64_t>(f.file_size(ec)) : 0;
      if (ec) size = 0;
      kept.push_back({f.path(), mod, size});
    }
    if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
  }
  int64_t total = 0;
  for (const auto& f : kept) total += f.size;
  if (total <= max_total) return;
  std::stable_sort(kept.begin(), kept.end(), [](const SpillFile& a, const SpillFile& b) { return a.mod < b.mod; });
  for (const auto& f : kept) {
    if (total <= max_total) break;
    if (fs::remove(f.path, ec) && !ec) total -= f.size;
  }
}

void Engine::RemoveSessionSpill(const std::string& session_id) const {
  if (SpillDir.empty() || session_id.empty()) return;
  std::error_code ec;
  fs::remove_all(fs::path(SpillDir) / SpillSafe(session_id), ec);
}

}  // namespace tovrani::chat
