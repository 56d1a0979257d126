// Full-text search of a folder: rg when it is on the search path, else a walk of our own whose
// files are read and scanned on several threads.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "base/files.hpp"
#include "base/sqlite.hpp"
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

char LowerASCII(char c) {
  const auto u = static_cast<unsigned char>(c);
  return static_cast<char>(u + (static_cast<unsigned char>(u - 'A') < 26 ? 32 : 0));
}

bool EqualsLowered(const char* at, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (LowerASCII(at[i]) != lower[i]) return false;
  }
  return true;
}

using Bytes16 = unsigned char __attribute__((vector_size(16)));

Bytes16 Splat(unsigned char c) {
  Bytes16 v;
  for (int i = 0; i < 16; ++i) v[i] = c;
  return v;
}

// Where the lowered query first occurs in text at or after pos without regard to ASCII case;
// npos when nowhere. Sixteen starts are tried a step: only where the first and the last byte
// both match with the 0x20 bit set on each side (a fold that can only add candidates) is the
// whole query compared. The text is neither copied nor lowered.
std::size_t FindLowered(std::string_view text, std::string_view lower, std::size_t pos) {
  const std::size_t m = lower.size();
  if (m == 0 || text.size() < m || pos > text.size() - m) return std::string_view::npos;
  const std::size_t starts = text.size() - m + 1;  // the first start past the last one
  const unsigned char first = static_cast<unsigned char>(lower.front()) | 0x20;
  const unsigned char last = static_cast<unsigned char>(lower.back()) | 0x20;
  const Bytes16 fold = Splat(0x20), want_first = Splat(first), want_last = Splat(last);
  const char* p = text.data();
  std::size_t i = pos;
  for (; i + 16 <= starts; i += 16) {
    Bytes16 a, b;
    std::memcpy(&a, p + i, 16);
    std::memcpy(&b, p + i + m - 1, 16);
    auto hit = ((a | fold) == want_first) & ((b | fold) == want_last);
    std::uint64_t words[2];
    std::memcpy(words, &hit, sizeof words);
    if ((words[0] | words[1]) == 0) continue;
    for (std::size_t k = 0; k < 16; ++k) {
      if (hit[k] != 0 && EqualsLowered(p + i + k, lower)) return i + k;
    }
  }
  for (; i < starts; ++i) {
    if ((static_cast<unsigned char>(p[i]) | 0x20) == first && EqualsLowered(p + i, lower)) return i;
  }
  return std::string_view::npos;
}

// Searches the lines of one file's text for at most kHitsPerFile hits: only the lines that hold
// the query are looked at.
void SearchText(std::string_view data, std::string_view lower_query, const std::string& rel,
                std::vector<SearchHit>& hits) {
  if (lower_query.empty()) return;
  int in_file = 0, line_no = 1;
  std::size_t counted = 0;  // line feeds before this offset are in line_no
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = FindLowered(data, lower_query, pos);
    if (at == std::string_view::npos) break;
    std::size_t start = data.rfind('\n', at);
    start = start == std::string_view::npos ? 0 : start + 1;
    line_no += static_cast<int>(std::count(data.begin() + counted, data.begin() + start, '\n'));
    counted = start;
    std::size_t end = data.find('\n', at);
    if (end == std::string_view::npos) end = data.size();
    hits.push_back(SearchHit{rel, line_no, clipHit(data.substr(start, end - start))});
    if (++in_file >= kHitsPerFile || end == data.size()) break;
    pos = end + 1;
  }
}

// An open folder of the walk. Its entries are looked at and opened relative to it, so an entry
// costs no lookup of the folders above it, and a link swapped in above it meanwhile leads nowhere.
class Folder {
 public:
  // The folder at path (a link to one only where follow); nullptr when it cannot be opened.
  static std::shared_ptr<const Folder> Open(std::string path, bool follow) {
    const int fd = ::open(path.c_str(), kFlags | (follow ? 0 : O_NOFOLLOW));
    return Adopt(fd, std::move(path));
  }
  // The folder name in this one, never through a link.
  std::shared_ptr<const Folder> Child(std::string_view name) const {
    std::string path = path_;
    if (!path.ends_with('/')) path += '/';
    path += name;
    const int child = ::openat(fd(), path.c_str() + path.size() - name.size(), kFlags | O_NOFOLLOW);
    return Adopt(child, std::move(path));
  }
  Folder(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() { ::closedir(dir_); }

  int fd() const { return ::dirfd(dir_); }
  const std::string& path() const { return path_; }

  // The names worth a look, in byte order, each with whether it is a folder: folders and regular
  // files, as the folder itself reports their types; an entry of a type it does not report is
  // looked at without following a link. Links are neither, so none is followed. Read once.
  std::vector<std::pair<std::string, bool>> Names() const {
    std::vector<std::pair<std::string, bool>> names;
    while (const dirent* e = ::readdir(dir_)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR || type == DT_REG) names.emplace_back(name, type == DT_DIR);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  static constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

  static std::shared_ptr<const Folder> Adopt(int fd, std::string path) {
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return nullptr;
    }
    return std::make_shared<const Folder>(dir, std::move(path));
  }

  DIR* dir_;
  std::string path_;
};

// Reads the files of a search into one buffer it keeps (a fresh string per file kept the heap
// busy). One lstat gives the type, the size and what the live-database check needs, and one
// read takes the size it gave, so a file costs four calls (an empty one, one).
class FileReader {
 public:
  // The bytes of the file name in folder, valid until the next Read; nullopt for a link,
  // anything not a regular file, a file over kMaxSearchFileBytes, one that cannot be read, and a
  // database this process has open (opening and closing it would drop the process's locks on it).
  std::optional<std::string_view> Read(const Folder& folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > kMaxSearchFileBytes) {
      return std::nullopt;
    }
    if (base::sqlite::LiveEntry(folder.path(), name, st) != base::sqlite::Live::kNo) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return std::string_view();
    // Not following a link, nor waiting on a pipe swapped in since the lstat; what is read is
    // bounded by the size the lstat gave.
    int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kMaxSearchFileBytes);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, buf_.get() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return std::string_view(buf_.get(), got);
  }

 private:
  std::unique_ptr<char[]> buf_;
};

// A file of the walk: its folder, its name and its path relative to the searched folder.
struct WalkFile {
  std::shared_ptr<const Folder> folder;
  std::string name;
  std::string rel;
};

// Searches one regular file.
std::vector<SearchHit> SearchFile(FileReader& reader, const WalkFile& file, std::string_view lower_query) {
  std::vector<SearchHit> hits;
  auto data = reader.Read(*file.folder, file.name);
  if (data && !LooksBinary(*data)) SearchText(*data, lower_query, file.rel, hits);
  return hits;
}

// The files of a walk searched on several threads. The walk hands files over in its order; each
// file's hits are merged in that order once every file before it is done, so the first kMaxHits
// are the ones a one-thread walk finds. The walk runs at most about kAhead files ahead of the
// merge. Files change hands in runs (the walk's a folder's run at a time, a worker's up to
// kTake), so the threads meet about once per run rather than once per file. At most kRuns of
// the walk's runs wait, so at most as many folders are held open for them.
class ParallelSearch {
 public:
  ParallelSearch(const base::Context& ctx, std::string lower_query, std::size_t threads)
      : query_(std::move(lower_query)), threads_(threads), workers_(threads, ctx) {
    for (std::size_t t = 0; t < threads; ++t) workers_.Go([this](const base::Context&) { Work(); });
  }

  // Queues files and empties files; false once the hits are complete.
  bool Add(std::vector<WalkFile>& files) {
    if (files.empty()) return true;
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return stop_ || (items_.size() < kAhead && runs_ < kRuns); });
    if (stop_) return false;
    for (auto& f : files) items_.push_back(Item{std::move(f), {}, false, false});
    items_.back().ends_run = true;
    ++runs_;
    queued_ += files.size();
    files.clear();
    ready_.notify_all();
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
  static constexpr std::size_t kTake = 8;
  static constexpr std::size_t kRuns = 64;
  struct Item {
    WalkFile file;
    std::vector<SearchHit> hits;  // written by the worker that took the item, read once done
    bool done;
    bool ends_run;
  };

  void Work() {
    FileReader reader;
    std::array<Item*, kTake> taken{};
    std::unique_lock lk(mu_);
    for (;;) {
      ready_.wait(lk, [&] { return stop_ || taken_ < queued_ || walked_; });
      if (stop_ || taken_ == queued_) return;
      // An even share of what waits, so no thread idles while another holds a run.
      const std::size_t n = std::min(kTake, (queued_ - taken_ + threads_ - 1) / threads_);
      // Items before the merge point are gone; deque keeps the others where they are.
      for (std::size_t k = 0; k < n; ++k) taken[k] = &items_[taken_++ - merged_];
      lk.unlock();
      for (std::size_t k = 0; k < n; ++k) {
        taken[k]->hits = SearchFile(reader, taken[k]->file, query_);
      }
      lk.lock();
      for (std::size_t k = 0; k < n; ++k) taken[k]->done = true;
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
      if (items_.front().ends_run) --runs_;
      items_.pop_front();
      ++merged_;
    }
    // The walk waits for room, and Finish for the last item: woken once half the room is free.
    if (stop_ || (items_.size() <= kAhead / 2 && runs_ <= kRuns / 2)) room_.notify_all();
    if (stop_) ready_.notify_all();
  }

  const std::string query_;
  const std::size_t threads_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Item> items_;  // from the merge point on
  std::size_t queued_ = 0, taken_ = 0, merged_ = 0, runs_ = 0;
  bool walked_ = false, stop_ = false;
  std::vector<SearchHit> hits_;
  base::TaskGroup workers_;  // last: its destructor joins before the rest goes
};

// Walks folder in lexical order, handing its files over in runs; false once the walk is to stop.
// top: the folder the walk starts from, which may be a link.
bool Walk(const base::Context& ctx, std::shared_ptr<const Folder> folder, const std::string& rel_dir, bool top,
          ParallelSearch& search) {
  constexpr std::size_t kRun = 64;
  const std::string path = folder->path();
  std::vector<WalkFile> run;
  for (auto& [name, is_dir] : folder->Names()) {
    if (ctx.Done()) return false;
    if (is_dir && Skipped(name)) continue;
    // After a folder below, this one is opened again: the walk holds one folder, not one a level.
    if (!folder && !(folder = Folder::Open(path, top))) break;
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    if (is_dir) {
      // The files before the folder go first, to keep the walk's order.
      if (!search.Add(run)) return false;
      auto child = folder->Child(name);
      folder.reset();
      if (child && !Walk(ctx, std::move(child), rel, false, search)) return false;
      continue;
    }
    run.push_back(WalkFile{folder, std::move(name), std::move(rel)});
    if (run.size() >= kRun && !search.Add(run)) return false;
  }
  return !ctx.Done() && search.Add(run);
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
    auto parent = Folder::Open(dir.has_parent_path() ? dir.parent_path().string() : ".", true);
    if (!parent) return {};
    FileReader reader;
    const std::string name = dir.filename().string();
    return SearchFile(reader, WalkFile{std::move(parent), name, name}, lower);
  }
  auto top = Folder::Open(dir.string(), true);
  if (!top) return {};
  ParallelSearch search(ctx, std::move(lower), SearchThreads());
  Walk(ctx, std::move(top), "", true, search);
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
