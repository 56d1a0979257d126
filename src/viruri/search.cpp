// Full-text search of a folder: rg when it is on the search path, else a walk of our own.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/strings.hpp"
#include "procgroup/process.hpp"
#include "procgroup/procgroup.hpp"
#include "viruri/internal.hpp"

namespace tovrani::viruri {

namespace {

// The folders a search never enters.
constexpr std::string_view kSkipped[] = {".git", "node_modules", ".lumaweb", ".codegraph", "__pycache__", ".venv", "dist"};

bool Skipped(std::string_view name) {
  return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

// One line of rg's output ("<folder>/<path>:<line>:<text>") as a hit; false when it is none.
bool ParseRgLine(std::string_view line, std::string_view prefix, SearchHit& hit) {
  if (base::HasPrefix(line, prefix)) line.remove_prefix(prefix.size());
  std::size_t a = line.find(':');
  if (a == std::string_view::npos) return false;
  std::size_t b = line.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  std::string_view num = line.substr(a + 1, b - a - 1);
  int n = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (ec != std::errc() || p != num.data() + num.size()) return false;
  hit.path = base::ReplaceAll(std::string(line.substr(0, a)), "\\", "/");
  hit.line = n;
  hit.text = clipHit(line.substr(b + 1));
  return true;
}

// Searches the lines of one file's text; false once the total reaches kMaxHits. The text is
// lowered once and scanned for the query, so only matching lines are looked at.
bool SearchText(std::string_view data, std::string_view lower_query, const std::string& rel,
                std::vector<SearchHit>& hits) {
  if (lower_query.empty()) return true;
  std::string lower(data);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  int in_file = 0, line_no = 1;
  std::size_t counted = 0;  // line feeds before this offset are in line_no
  std::size_t pos = 0;
  while (pos <= lower.size()) {
    const void* m = ::memmem(lower.data() + pos, lower.size() - pos, lower_query.data(), lower_query.size());
    if (m == nullptr) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(m) - lower.data());
    std::size_t start = lower.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    for (; counted < start; ++counted) {
      if (lower[counted] == '\n') ++line_no;
    }
    std::size_t end = lower.find('\n', at);
    if (end == std::string::npos) end = lower.size();
    hits.push_back(SearchHit{rel, line_no, clipHit(data.substr(start, end - start))});
    if (hits.size() >= kMaxHits) return false;
    if (++in_file >= kHitsPerFile) break;
    pos = end + 1;
  }
  return true;
}

// Searches one regular file (never a link); false once the total reaches kMaxHits.
bool SearchFile(const fs::path& file, const std::string& rel, std::string_view lower_query,
                std::vector<SearchHit>& hits) {
  auto info = detail::Lstat(file);
  if (!info || !info->reg || info->size > kMaxSearchFileBytes) return true;
  auto data = detail::ReadBounded(file, kMaxSearchFileBytes);
  if (!data || LooksBinary(*data)) return true;
  return SearchText(*data, lower_query, rel, hits);
}

// Walks dir in lexical order; false once the walk is to stop.
bool Walk(const base::Context& ctx, const fs::path& dir, const std::string& rel_dir, std::string_view lower_query,
          std::vector<SearchHit>& hits) {
  std::vector<std::pair<std::string, bool>> names;  // name, is a folder (links are neither)
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    auto st = it->symlink_status(tec);
    if (tec || fs::is_symlink(st)) continue;
    names.emplace_back(it->path().filename().string(), fs::is_directory(st));
  }
  std::sort(names.begin(), names.end());
  for (const auto& [name, is_dir] : names) {
    if (ctx.Done()) return false;
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    if (is_dir) {
      if (Skipped(name)) continue;
      if (!Walk(ctx, dir / name, rel, lower_query, hits)) return false;
    } else if (!SearchFile(dir / name, rel, lower_query, hits)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Object SearchHit::ToObject() const {
  Object o;
  o.Add("path", path).Add("line", line).Add("text", text);
  return o;
}

std::string clipHit(std::string_view line) {
  return base::TruncateUTF8(base::Join(base::Fields(line), " "), 200);
}

std::vector<SearchHit> walkSearch(const base::Context& ctx, const fs::path& dir, std::string_view query) {
  std::vector<SearchHit> hits;
  std::string lower = base::ToLower(query);
  auto info = detail::Lstat(dir);
  if (info && info->reg) {
    SearchFile(dir, dir.filename().string(), lower, hits);
  } else {
    Walk(ctx, dir, "", lower, hits);
  }
  return hits;
}

std::vector<SearchHit> rgSearch(const base::Context& ctx, const std::string& rg, const fs::path& dir,
                                std::string_view query) {
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = rg;
  cmd.args = {"-n", "--no-heading", "-F", "-i", "--max-count", "8", "--max-filesize", "2097152"};
  for (std::string_view name : kSkipped) {
    cmd.args.emplace_back("-g");
    cmd.args.push_back("!" + std::string(name));
  }
  cmd.args.insert(cmd.args.end(), {"--", std::string(query), dir.string()});
  cmd.out = procgroup::Stdio::Pipe();
  procgroup::ConfigureCancel(&cmd);
  cmd.wait_delay = std::chrono::milliseconds(500);
  std::vector<SearchHit> hits;
  auto proc = procgroup::Start(std::move(cmd));
  if (!proc) return hits;
  std::string prefix = dir.string();
  if (!base::HasSuffix(prefix, "/")) prefix += "/";
  std::string pending;
  bool done = false;
  // Read as rg writes, and stop it once the hits are complete: a common word in a large tree
  // would otherwise print far more than is kept.
  while (!done) {
    auto chunk = procgroup::ReadSome(ctx, proc->Stdout());
    if (!chunk || chunk->empty()) break;
    pending += *chunk;
    std::size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      std::string_view line(pending.data() + start, nl - start);
      start = nl + 1;
      if (line.empty()) {
        done = true;
        break;
      }
      SearchHit hit;
      if (ParseRgLine(line, prefix, hit)) hits.push_back(std::move(hit));
      if (hits.size() >= kMaxHits) {
        done = true;
        break;
      }
    }
    pending.erase(0, start);
    // rg skips files over 2 MiB, so no sound line is longer than that.
    if (pending.size() > (4u << 20)) break;
  }
  (void)proc->KillTree();
  (void)proc->Wait();
  return hits;
}

Result<std::vector<SearchHit>> Search(const base::Context& ctx, const RootResolver& r, std::string_view root,
                                      std::string_view path, std::string_view query) {
  std::string_view q = base::TrimSpace(query);
  if (q.empty()) return base::Fail("query is required");
  auto t = r.Resolve(root, path);
  if (!t) return std::unexpected(t.error());
  // One file is searched by the walk: rg would leave the file name out of its lines.
  auto info = detail::Stat(t->abs);
  if (info && info->reg) return walkSearch(ctx, t->resolved, q);
  if (auto rg = procgroup::LookPath("rg")) return rgSearch(ctx, *rg, t->abs, q);
  return walkSearch(ctx, t->abs, q);
}

}  // namespace tovrani::viruri
