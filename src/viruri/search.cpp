// Full-text search of a folder: rg when it is on the search path, else a walk of our own whose
// files are read and scanned on several threads.
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/taskgroup.hpp"
#include "procgroup/process.hpp"
#include "procgroup/procgroup.hpp"
#include "viruri/internal.hpp"

namespace tovrani::viruri {

namespace {

// The folders a search never enters.
constexpr std::string_view kSkipped[] = {".git",        "node_modules", ".lumaweb", ".codegraph",
                                         "__pycache__", ".venv",        "dist"};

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

// Searches the lines of one file's text for at most kHitsPerFile hits. The text is lowered once
// and scanned for the query, so only matching lines are looked at.
void SearchText(std::string_view data, std::string_view lower_query, const std::string& rel,
                std::vector<SearchHit>& hits) {
  if (lower_query.empty()) return;
  std::string lower(data.size(), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    lower[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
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
    if (++in_file >= kHitsPerFile) break;
    pos = end + 1;
  }
}

// Searches one regular file (never a link: the read refuses one, and files over the limit).
std::vector<SearchHit> SearchFile(const fs::path& file, const std::string& rel, std::string_view lower_query) {
  std::vector<SearchHit> hits;
  auto data = base::ReadRegularFile(file, kMaxSearchFileBytes);
  if (data && !LooksBinary(*data)) SearchText(*data, lower_query, rel, hits);
  return hits;
}

// The files of a walk searched on several threads. The walk hands files over in its order; each
// file's hits are merged in that order once every file before it is done, so the first kMaxHits
// are the ones a one-thread walk finds. The walk runs at most kAhead files ahead of the merge.
class ParallelSearch {
 public:
  ParallelSearch(const base::Context& ctx, std::string lower_query, std::size_t threads)
      : query_(std::move(lower_query)), workers_(threads, ctx) {
    for (std::size_t t = 0; t < threads; ++t) workers_.Go([this](const base::Context&) { Work(); });
  }

  // Queues one file; false once the hits are complete.
  bool Add(fs::path file, std::string rel) {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return stop_ || items_.size() < kAhead; });
    if (stop_) return false;
    items_.push_back(Item{std::move(file), std::move(rel), {}, false});
    ++queued_;
    ready_.notify_one();
    return true;
  }

  std::vector<SearchHit> Finish() {
    {
      std::unique_lock lk(mu_);
      walked_ = true;
      ready_.notify_all();
      room_.wait(lk, [&] { return stop_ || items_.empty(); });
      stop_ = true;
      ready_.notify_all();
    }
    workers_.Wait();
    return std::move(hits_);
  }

 private:
  static constexpr std::size_t kAhead = 512;
  struct Item {
    fs::path file;
    std::string rel;
    std::vector<SearchHit> hits;
    bool done;
  };

  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ready_.wait(lk, [&] { return stop_ || taken_ < queued_ || walked_; });
      if (stop_ || taken_ == queued_) return;
      // Items before the merge point are gone; deque keeps the others where they are.
      Item& it = items_[taken_++ - merged_];
      lk.unlock();
      auto found = SearchFile(it.file, it.rel, query_);
      lk.lock();
      it.hits = std::move(found);
      it.done = true;
      Merge();
    }
  }

  // Called with mu_ held.
  void Merge() {
    while (!items_.empty() && items_.front().done && !stop_) {
      for (auto& h : items_.front().hits) {
        hits_.push_back(std::move(h));
        if (hits_.size() >= kMaxHits) {
          stop_ = true;
          break;
        }
      }
      items_.pop_front();
      ++merged_;
    }
    room_.notify_all();
    if (stop_) ready_.notify_all();
  }

  const std::string query_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Item> items_;  // from the merge point on
  std::size_t queued_ = 0, taken_ = 0, merged_ = 0;
  bool walked_ = false, stop_ = false;
  std::vector<SearchHit> hits_;
  base::TaskGroup workers_;  // last: its destructor joins before the rest goes
};

// Walks dir in lexical order; false once the walk is to stop.
bool Walk(const base::Context& ctx, const fs::path& dir, const std::string& rel_dir, ParallelSearch& search) {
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
      if (!Walk(ctx, dir / name, rel, search)) return false;
    } else if (!search.Add(dir / name, std::move(rel))) {
      return false;
    }
  }
  return true;
}

// Threads for the file reads and scans: the usable CPUs, at most 8.
std::size_t SearchThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<std::size_t>(std::clamp(n, 1, 8));
}

}  // namespace

Object SearchHit::ToObject() const {
  Object o;
  o.Add("path", path).Add("line", line).Add("text", text);
  return o;
}

std::string clipHit(std::string_view line) { return base::TruncateUTF8(base::Join(base::Fields(line), " "), 200); }

std::vector<SearchHit> walkSearch(const base::Context& ctx, const fs::path& dir, std::string_view query) {
  std::string lower = base::ToLower(query);
  auto info = detail::Lstat(dir);
  if (info && info->reg) {
    return SearchFile(dir, dir.filename().string(), lower);
  }
  ParallelSearch search(ctx, std::move(lower), SearchThreads());
  Walk(ctx, dir, "", search);
  return search.Finish();
}

std::vector<SearchHit> rgSearch(const base::Context& ctx, const std::string& rg, const fs::path& dir,
                                std::string_view query, std::vector<std::string> env) {
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = rg;
  cmd.env = std::move(env);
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
                                      std::string_view path, std::string_view query, toolpath::Search& tools) {
  std::string_view q = base::TrimSpace(query);
  if (q.empty()) return base::Fail("query is required");
  auto t = r.Resolve(root, path);
  if (!t) return std::unexpected(t.error());
  // One file is searched by the walk: rg would leave the file name out of its lines.
  auto info = detail::Stat(t->abs);
  if (info && info->reg) return walkSearch(ctx, t->resolved, q);
  if (auto rg = tools.LookPath("rg")) return rgSearch(ctx, *rg, t->abs, q, tools.Environ());
  return walkSearch(ctx, t->abs, q);
}

}  // namespace tovrani::viruri
