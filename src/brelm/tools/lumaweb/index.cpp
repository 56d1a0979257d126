// The indexer: a stat-only freshness check, then one walk that hashes every readable file,
// re-extracts the changed ones and commits every 200 of them, then removals and the call-edge
// rebuild. Links are neither entered nor read, so no file outside the root reaches a model.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"

namespace tovrani::brelm::tools::lumaweb {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kOversize = 2097152;
constexpr int kBatch = 200;
const char* const kCancelled = "index cancelled: project root changed mid-walk";

enum class Walk { kDone, kMismatch, kCancel, kShard, kError };

struct FileEntry {
  std::string rel;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds
  bool gone = false;  // its metadata could not be read, or it is no longer a regular file
};

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }


std::string extOf(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : base::ToLower(name.substr(dot));
}

std::string textKind(const std::string& ext) {
  static const std::map<std::string, std::string> t = {
      {".md", "markdown"}, {".mdx", "markdown"}, {".json", "json"},  {".yaml", "yaml"}, {".yml", "yaml"},
      {".toml", "toml"},   {".html", "html"},    {".htm", "html"},   {".css", "css"},   {".scss", "css"},
      {".sql", "sql"},     {".sh", "shell"},     {".bash", "shell"}, {".xml", "xml"},   {".ini", "config"},
      {".cfg", "config"},  {".env", "config"},   {".txt", "text"}};
  auto it = t.find(ext);
  return it == t.end() ? "text" : it->second;
}

}  // namespace

bool skippedFolder(const std::string& name) {
  static const std::set<std::string> skip = {".git",  "node_modules", ".venv",  "venv",   "__pycache__", "dist",
                                             "build", ".tovrani",     "vendor", ".cache", "bin"};
  return skip.contains(name) || (name.size() > 1 && name[0] == '.');
}

bool liveDatabase(const std::string& full, std::string_view name) {
  return base::sqlite::MayBeLiveDatabase(name) && base::sqlite::IsLiveDatabase(full);
}

bool Store::isDataDir(const std::string& full, std::string_view name) const {
  if (DataDir.empty()) return false;
  fs::path data = fs::path(DataDir).lexically_normal();
  if (!data.has_filename()) data = data.parent_path();
  // Only a folder of the same name is looked at further.
  if (name != data.filename().string()) return false;
  struct stat a {
  }, b{};
  return ::stat(full.c_str(), &a) == 0 && ::stat(DataDir.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

namespace {

// One folder entry and its type as the folder reports it (DT_UNKNOWN when it does not).
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

base::Result<std::vector<DirEntry>> readDirEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Failf("open {}: {}", dir, std::strerror(errno));
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back({std::move(n), e->d_type});
  }
  ::closedir(d);
  return out;
}

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// One file's bytes at a time per thread, for the whole pass: a fresh buffer per file keeps the
// heap growing and shrinking. The workers' go with them; the pass's own thread lets its go
// when the pass ends (ReleaseFileBuffer).
thread_local std::string fileBuffer;

struct ReleaseFileBuffer {
  ~ReleaseFileBuffer() { std::string().swap(fileBuffer); }
};

// One call a file makes: its line and the callee's number in a CallNames list.
struct CallTok {
  uint32_t line;
  uint32_t name;
};

// The node names of the database as a walk starts. The walk keeps each source file's calls of
// these names, so that the edge phase need not read the file again when no name is new.
struct CallNames {
  std::string text;                                      // the names, one after another
  std::vector<std::pair<uint32_t, uint32_t>> at;         // each name's offset and length in text
  std::unordered_map<std::string_view, uint32_t> index;  // views into text

  std::string_view name(uint32_t i) const { return std::string_view(text).substr(at[i].first, at[i].second); }
  bool empty() const { return at.empty(); }
};

// The calls the walk kept, by file; invalid once they grow past their budget.
// All of them in one list, each file's a range of it: a list per file was an allocation each.
struct KeptCalls {
  static constexpr std::size_t kMaxToks = std::size_t(1) << 24;  // 128 MiB of calls
  std::vector<CallTok> toks;
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> files;  // views into the walk's paths
  bool valid = true;

  // rel must outlive this record.
  void keep(std::string_view rel, const std::vector<CallTok>& calls) {
    if (!valid) return;
    if (toks.size() + calls.size() > kMaxToks) {
      valid = false;
      files.clear();
      std::vector<CallTok>().swap(toks);
      return;
    }
    files[rel] = {toks.size(), calls.size()};
    toks.insert(toks.end(), calls.begin(), calls.end());
  }
  // Absent for a file the walk did not keep.
  std::optional<std::span<const CallTok>> of(std::string_view rel) const {
    auto it = files.find(rel);
    if (it == files.end()) return std::nullopt;
    return std::span<const CallTok>(toks).subspan(it->second.first, it->second.second);
  }
};

// What a worker learns of one file; the writer applies these in walk order.
struct FileResult {
  bool gone = false;       // its metadata could not be read: passed over, as if never walked
  bool unchanged = false;  // its size and time are the inventory's and it has a stored hash: not read
  std::string reason;      // "oversize", "unreadable", "binary", or "" for a read text or source file
  std::string lang;
  std::string hash;
  bool source = false;
  int64_t size = 0, mtime = 0;
  std::vector<Symbol> syms;
  std::vector<CallTok> calls;  // with a name list to keep calls of (source files only)
};

// One open, one fstat and at most one read; the metadata comes from the open file. A file the
// listing did not type is looked at first, so a link is never taken for a file.
FileResult analyze(const std::string& abs, const FileEntry& f, std::string_view stored, const CallNames* names) {
  FileResult r;
  const std::string full = abs + "/" + f.rel;
  struct stat st {};
  std::string& content = fileBuffer;
  ReadOutcome got = readRegular(full, kOversize, st, content);
  if (got == ReadOutcome::kNoOpen) {
    // Unreadable, or gone: the inventory still records a file that is there.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      r.gone = true;
      return r;
    }
  } else if (got == ReadOutcome::kNotRegular) {
    r.gone = true;
    return r;
  }
  r.size = static_cast<int64_t>(st.st_size);
  r.mtime = mtimeNanos(st);
  if (got == ReadOutcome::kTooBig) {
    r.reason = "oversize";
    return r;
  }
  if (got != ReadOutcome::kOk) {
    r.reason = "unreadable";
    return r;
  }
  r.lang = langOfPath(f.rel);
  r.source = !r.lang.empty();
  if (!r.source) {
    if (looksBinary(content)) {
      r.lang.clear();
      r.reason = "binary";
      return r;
    }
    auto slash = f.rel.rfind('/');
    r.lang = textKind(extOf(slash == std::string::npos ? f.rel : f.rel.substr(slash + 1)));
  }
  r.hash = hashText(content);
  // An unchanged file is not extracted again.
  if (r.source && (stored.empty() || stored != r.hash)) r.syms = extract(content, f.rel, r.lang);
  if (r.source && names) {
    forEachCall(content, r.lang, [&](int64_t line, std::string_view callee) {
      if (auto it = names->index.find(callee); it != names->index.end()) {
        r.calls.push_back({static_cast<uint32_t>(line), it->second});
      }
    });
  }
  return r;
}

// The CPUs this process may run on (taskset and cgroups narrow it).
std::size_t usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// The workers of one pass, shared by the hash walk and the edge phase (and by every shard of a
// sharded pass): a window of files is handed to them as a whole, and the calling thread works
// along. They start with the first window that has work for more than one thread, so a pass
// that looks at one folder's files starts none.
class WorkPool {
 public:
  explicit WorkPool(std::size_t threads) : want_(threads) {}
  ~WorkPool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake_.notify_all();
  }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs fn(0..n-1) on the pool; fn must not throw.
  void run(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (want_ < 2 || n < 2) {
      for (std::size_t i = 0; i < n; ++i) fn(i);
      return;
    }
    // A new worker waits for the next round, not one that ended before it started.
    while (threads_.size() + 1 < want_) threads_.emplace_back([this, seen = round_] { loop(seen); });
    {
      std::lock_guard lk(mu_);
      fn_ = &fn;
      n_ = n;
      next_ = 0;
      busy_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
    work();
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return busy_ == 0; });
    fn_ = nullptr;
  }

 private:
  void work() {
    for (std::size_t i; (i = next_++) < n_;) (*fn_)(i);
  }
  void loop(uint64_t seen) {
    for (;;) {
      {
        std::unique_lock lk(mu_);
        wake_.wait(lk, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
      }
      work();
      std::lock_guard lk(mu_);
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  const std::size_t want_;  // threads at work, the caller's included
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t n_ = 0, busy_ = 0;
  std::atomic<std::size_t> next_{0};
  uint64_t round_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // declared last: joined before the rest goes
};

std::shared_ptr<WorkPool> newWorkPool() { return std::make_shared<WorkPool>(usableCPUs()); }

namespace {

// Files handed to the workers at once: every window ends in a wait for its slowest file, so
// fewer, larger windows keep the workers busier; a window's results are small (an unchanged
// file keeps only its hash and calls).
constexpr std::size_t kWindow = 2048;
// Node rows per statement: each statement ends in a flush of the full-text index's new terms,
// so fewer, longer statements write fewer segments for it to merge.
constexpr std::size_t kRowsPerInsert = 512;
constexpr const char* kNodeInsert =
    "INSERT INTO nodes(id, kind, name, qualified_name, file_path, language, start_line, end_line, signature, "
    "updated_at) VALUES ";
constexpr const char* kNodeRow = "(?,?,?,?,?,?,?,?,?,?)";
constexpr std::size_t kNodeCols = 10;

// The argument slots of one full node statement: texts, and numbers in columns 6, 7 and 9.
std::vector<base::sqlite::Value> nodeArgs() {
  std::vector<base::sqlite::Value> args(kNodeCols * kRowsPerInsert, std::string());
  for (std::size_t i = 0; i < args.size(); i += kNodeCols) args[i + 6] = args[i + 7] = args[i + 9] = int64_t(0);
  return args;
}

// One statement inserting rows rows; at most kRowsPerInsert texts per head, so the statement
// cache stays small.
std::string insertSQL(const char* head, const char* row, std::size_t rows) {
  std::string sql = head;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) sql += ',';
    sql += row;
  }
  return sql;
}

// What the database holds of each path as a pass starts: its inventory entry and its stored
// hash, and whether the pass walked it. The paths and hashes sit in two buffers, read once, and
// one table keys them: a map entry and a string or two per file cost more than the rest of an
// unchanged file's work.
class StoredFiles {
 public:
  struct Facts {
    manifestStat stat;
    std::string_view hash;
    bool listed = false;  // has an inventory entry
    bool hashed = false;  // has a files row
    bool seen = false;    // walked by this pass
  };

  // The inventory (loadManifest's rows).
  base::Status loadManifest(base::sqlite::Querier& db) {
    std::vector<std::pair<std::size_t, std::size_t>> at;
    std::vector<manifestStat> stats;
    auto st =
        db.EachArgs("SELECT path, size, modified_at FROM project_entries", {}, [&](const base::sqlite::Cursor& c) {
          const std::string_view path = c.View(0);
          at.emplace_back(paths_.size(), path.size());
          stats.push_back(manifestStat{c.Int(1), c.Int(2)});
          paths_.append(path);
          return base::Status{};
        });
    if (!st) return st;
    byPath_.reserve(at.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
      Facts& f = byPath_[std::string_view(paths_).substr(at[i].first, at[i].second)];
      if (!f.listed) ++listed_;
      f.listed = true;
      f.stat = stats[i];
    }
    return {};
  }

  // The stored hashes: every path and content hash of files.
  base::Status loadHashes(Db& db) {
    std::vector<std::array<std::size_t, 3>> at;  // path offset, path length, hash length
    auto st = db.EachArgs("SELECT path, content_hash FROM files", {}, [&](const base::sqlite::Cursor& c) {
      const std::string_view path = c.View(0), hash = c.View(1);
      at.push_back({hashes_.size(), path.size(), hash.size()});
      hashes_.append(path).append(hash);
      return base::Status{};
    });
    if (!st) return st;
    byPath_.reserve(byPath_.size() + at.size());
    const std::string_view text(hashes_);
    for (const auto& [off, len, hashLen] : at) {
      Facts& f = byPath_[text.substr(off, len)];
      f.hashed = true;
      f.hash = text.substr(off + len, hashLen);
    }
    hashedAny_ = hashedAny_ || !at.empty();
    return {};
  }

  const Facts* find(std::string_view rel) const {
    auto it = byPath_.find(rel);
    return it == byPath_.end() ? nullptr : &it->second;
  }
  Facts* find(std::string_view rel) {
    auto it = byPath_.find(rel);
    return it == byPath_.end() ? nullptr : &it->second;
  }
  // The inventory differs from a file's size and time, or has no entry for it.
  bool differs(std::string_view rel, int64_t size, int64_t mtime) const {
    const Facts* f = find(rel);
    return !f || !f->listed || f->stat.size != size || f->stat.mtime != mtime;
  }
  std::size_t listed() const { return listed_; }
  bool hashedAny() const { return hashedAny_; }
  // Frees the table once the walk is written; the edge phase then reuses the memory.
  void release() {
    std::unordered_map<std::string_view, Facts>().swap(byPath_);
    std::string().swap(paths_);
    std::string().swap(hashes_);
  }
  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (const auto& [path, f] : byPath_) fn(path, f);
  }

 private:
  std::string paths_, hashes_;
  std::unordered_map<std::string_view, Facts> byPath_;
  std::size_t listed_ = 0;
  bool hashedAny_ = false;
};

bool edgesDirty(Db& db) {
  auto r = db.QueryRow("SELECT value FROM project_metadata WHERE key = 'edges_dirty'");
  return r && *r && (*r)->Text(0) == "1";
}

base::Status touchIndexedAt(base::sqlite::Querier& q, const std::string& value, int64_t secs) {
  auto r = q.Exec("INSERT OR REPLACE INTO project_metadata(key, value, updated_at) VALUES ('indexed_at', ?, ?)", value,
                  secs);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

bool dangerousRoot(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  if (ec) return false;
  auto s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return true;
  auto home = base::HomeDir().lexically_normal().string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return !home.empty() && s == home;
}

bool looksBinary(std::string_view content) { return content.substr(0, 4096).find('\0') != std::string_view::npos; }

base::Result<std::vector<std::string>> Store::listDir(const std::string& dir) const {
  if (ListDir) return ListDir(dir);
  auto entries = readDirEntries(dir);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

// One pass over one root.
class Pass {
 public:
  Pass(Store& s, std::string root, bool confirm) : s_(s), root_(std::move(root)), confirm_(confirm) {}

  // Progress check: true cancels.
  bool progress(int64_t count) {
    {
      std::lock_guard lk(s_.mu);
      s_.buildFiles = count;
    }
    if (!confirm_ && count > s_.MaxEntries) return true;
    if (s_.cancelHook && s_.cancelHook()) return true;
    return s_.root() != root_;
  }

  // Depth first, names in lexical order; fileFn sees every regular file. Links are skipped. With
  // withStat a file comes with its size and time; without, the folder's own entry types decide
  // and the reader of each file takes its metadata from the open file.
  Walk walk(const std::string& abs, bool withShard, bool withStat, const std::function<Walk(const FileEntry&)>& fileFn,
            std::string& err) {
    count_ = 0;
    abs_ = abs;
    withStat_ = withStat;
    auto top = list(abs);
    if (!top) {
      err = top.error().Message();
      return Walk::kError;
    }
    if (Walk w = counted(withShard); w != Walk::kDone) return w;
    return walkDir(abs, "", std::move(*top), withShard, fileFn);
  }

  // Whether the last walk, had it been asked to, might have moved the tree into shards.
  bool mayShard() const { return confirm_ && s_.DBPath.empty() && !s_.walkSkipSubdirs && count_ > s_.ShardEntries; }

  Json cancelResult() {
    if (s_.root() == root_ && !confirm_) {
      return Json{{"error", fmt::format("root {} exceeds {} files — pass confirm:true to index a tree this large "
                                        "deliberately, or point Tovrani at the actual project directory",
                                        root_, s_.MaxEntries)}};
    }
    return Json{{"error", kCancelled}};
  }

  Store& s_;
  std::string root_;
  bool confirm_;

 private:
  Walk counted(bool withShard) {
    ++count_;
    if (count_ % 64 != 0) return Walk::kDone;
    if (progress(count_)) return Walk::kCancel;
    if (withShard && confirm_ && s_.DBPath.empty() && !s_.walkSkipSubdirs && count_ > s_.ShardEntries) {
      return Walk::kShard;
    }
    return Walk::kDone;
  }

  base::Result<std::vector<DirEntry>> list(const std::string& dir) const {
    if (!s_.ListDir) return readDirEntries(dir);
    auto names = s_.ListDir(dir);
    if (!names) return base::Fail(names.error());
    std::vector<DirEntry> out;
    for (auto& n : *names) out.push_back({std::move(n), DT_UNKNOWN});
    return out;
  }

  Walk walkDir(const std::string& abs, const std::string& rel, std::vector<DirEntry> entries, bool withShard,
               const std::function<Walk(const FileEntry&)>& fileFn) {
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const auto& [name, type] : entries) {
      const std::string full = (abs == "/" ? std::string() : abs) + "/" + name;
      const std::string r = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      mode_t mode = DTTOIF(type);
      if (type == DT_UNKNOWN || (type == DT_REG && withStat_)) {
        if (::lstat(full.c_str(), &st) != 0) continue;
        mode = st.st_mode;
      }
      if (S_ISLNK(mode)) continue;
      if (S_ISDIR(mode)) {
        if (Walk w = counted(withShard); w != Walk::kDone) return w;
        if (s_.walkSkipSubdirs || skippedFolder(name) || s_.isDataDir(full, name)) continue;
        if (abs_ == "/" && rel.empty() &&
            (name == "proc" || name == "sys" || name == "dev" || name == "run" || name == "lost+found")) {
          continue;
        }
        auto kids = list(full);
        if (!kids) continue;
        if (Walk w = walkDir(full, r, std::move(*kids), withShard, fileFn); w != Walk::kDone) return w;
        continue;
      }
      if (Walk w = counted(withShard); w != Walk::kDone) return w;
      if (!S_ISREG(mode) || liveDatabase(full, name)) continue;
      FileEntry fe{r, withStat_ ? static_cast<int64_t>(st.st_size) : 0, withStat_ ? mtimeNanos(st) : 0};
      if (Walk w = fileFn(fe); w != Walk::kDone) return w;
    }
    return Walk::kDone;
  }

  int64_t count_ = 0;
  std::string abs_;
  bool withStat_ = true;
};

namespace {

Json resultMap(Db& db, const std::string& root, const std::string& indexedAt) {
  auto c = graphCounts(db);
  return Json{{"ok", true},
              {"root", root},
              {"files", c[0]},
              {"symbols", c[1]},
              {"call_edges", c[2]},
              {"indexed_at", indexedAt},
              {"store", "sqlite+fts5"}};
}

// The edge phase's view of the nodes: each file's symbols in start-line order (the callers) and
// the nodes of each name in table order (the targets). Paths, ids and names share one buffer
// and the lists are flat: a large project has hundreds of thousands of nodes, and a string or a
// list each was that many allocations. The table is read in its own order and sorted here,
// which costs less than an ordered read through the file index.
struct EdgeNodes {
  struct Node {
    std::size_t at = 0;  // the id's offset in text: the path is before it, the name after it
    uint32_t idLen = 0, nameLen = 0, fileLen = 0;
    int64_t line = 0, rowid = 0;
  };
  std::string text;
  std::vector<Node> nodes;                               // by file, start line, then table order
  std::vector<std::string_view> files;                   // ascending, views into text
  std::vector<std::pair<std::size_t, std::size_t>> of;   // each file's range of nodes
  std::unordered_map<std::string_view, uint32_t> group;  // name → its number
  std::vector<uint32_t> byName;                          // node numbers, each name's in table order
  std::vector<uint32_t> groupAt;                         // each group's start in byName, and the end

  std::string_view fileOf(const Node& n) const { return std::string_view(text).substr(n.at - n.fileLen, n.fileLen); }
  std::string_view id(uint32_t i) const { return std::string_view(text).substr(nodes[i].at, nodes[i].idLen); }
  std::string_view name(uint32_t i) const {
    return std::string_view(text).substr(nodes[i].at + nodes[i].idLen, nodes[i].nameLen);
  }
  std::span<const uint32_t> targets(uint32_t g) const {
    return std::span<const uint32_t>(byName).subspan(groupAt[g], groupAt[g + 1] - groupAt[g]);
  }

  base::Status load(base::sqlite::Querier& q) {
    auto st =
        q.EachArgs("SELECT file_path, id, name, start_line, rowid FROM nodes", {}, [&](const base::sqlite::Cursor& c) {
          const std::string_view file = c.View(0), id = c.View(1), name = c.View(2);
          nodes.push_back({text.size() + file.size(), static_cast<uint32_t>(id.size()),
                           static_cast<uint32_t>(name.size()), static_cast<uint32_t>(file.size()), c.Int(3), c.Int(4)});
          text.append(file).append(id).append(name);
          return base::Status{};
        });
    if (!st) return st;
    std::sort(nodes.begin(), nodes.end(), [&](const Node& a, const Node& b) {
      if (int c = fileOf(a).compare(fileOf(b)); c != 0) return c < 0;
      if (a.line != b.line) return a.line < b.line;
      return a.rowid < b.rowid;
    });
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (files.empty() || files.back() != fileOf(nodes[i])) {
        files.push_back(fileOf(nodes[i]));
        of.emplace_back(i, i);
      }
      ++of.back().second;
    }
    // Names shorter than three bytes are never called (the pattern asks for three word bytes).
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].nameLen >= 3) byName.push_back(i);
    }
    std::sort(byName.begin(), byName.end(), [&](uint32_t a, uint32_t b) {
      if (int c = name(a).compare(name(b)); c != 0) return c < 0;
      return nodes[a].rowid < nodes[b].rowid;
    });
    for (uint32_t k = 0; k < byName.size(); ++k) {
      if (k == 0 || name(byName[k]) != name(byName[k - 1])) {
        group.emplace(name(byName[k]), static_cast<uint32_t>(groupAt.size()));
        groupAt.push_back(k);
      }
    }
    groupAt.push_back(static_cast<uint32_t>(byName.size()));
    return {};
  }
};

// One (caller, callee name) pair of a file: the caller's node and the callee's target group.
struct CallPair {
  uint32_t caller, group;
};

// The pairs of one file, each once, in the order they occur. calls is fed the file's calls in
// line order (the kept ones, or the file read again).
std::vector<CallPair> callPairs(
    const EdgeNodes& en, std::size_t file,
    const std::function<void(const std::function<void(int64_t, std::string_view)>&)>& calls) {
  std::vector<CallPair> out;
  std::unordered_set<uint64_t> done;
  const auto [first, last] = en.of[file];
  std::size_t at = first;  // nodes[first..at) start at or before the current line
  calls([&](int64_t lineNo, std::string_view callee) {
    while (at < last && en.nodes[at].line <= lineNo) ++at;
    if (at == first) return;
    const uint32_t caller = static_cast<uint32_t>(at - 1);
    auto it = en.group.find(callee);
    if (it == en.group.end() || en.name(caller) == callee) return;
    if (done.insert(uint64_t(caller) << 32 | it->second).second) out.push_back({caller, it->second});
  });
  return out;
}

// Foreign keys are checked per row, and their checks make every statement that writes edges
// keep a copy of the pages it touches; the edge phase, whole or incremental, writes only ids it
// read from nodes inside its own write transaction, so it turns them off around that
// transaction (they cannot change inside one) and back on after.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(Db& db) : db_(db) { (void)db_.Exec("PRAGMA foreign_keys = OFF"); }
  ~ForeignKeysOff() { (void)db_.Exec("PRAGMA foreign_keys = ON"); }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  Db& db_;
};

// The edge phase writes the whole table and its indexes in one transaction, tens of megabytes
// that it reads again only in the index builds' scans: a small page cache inside it lets the
// pages go to the log as they fill, and spares the memory they would take, whose first touch
// costs more than reading a page back. The index builds' sorts size their memory by it too.
// The connection's own cache is set again at the end.
class SmallerCache {
 public:
  SmallerCache(base::sqlite::Querier& q, int64_t kib) : q_(q) {
    if (auto r = q_.QueryRow("PRAGMA cache_size"); r && *r) was_ = (*r)->Int(0);
    if (was_ < 0 && -was_ > kib) (void)q_.Exec(fmt::format("PRAGMA cache_size = {}", -kib));
  }
  ~SmallerCache() {
    if (was_ != 0) (void)q_.Exec(fmt::format("PRAGMA cache_size = {}", was_));
  }
  SmallerCache(const SmallerCache&) = delete;
  SmallerCache& operator=(const SmallerCache&) = delete;

 private:
  base::sqlite::Querier& q_;
  int64_t was_ = 0;
};

// Edges in statements of 512: each row is two short ids, and a longer statement spends less
// per row on running and resetting it; the ids keep their order, the table its row ids. A
// failing row fails the whole transaction, so no statement needs to be undone alone: OR FAIL
// spares each statement the copy of every page it touches that undoing it would take.
constexpr std::size_t kEdgeRows = 512;
constexpr const char* kEdgeInsert = "INSERT OR FAIL INTO edges(source, target, kind) VALUES ";
// The one edge index kept through the inserts: every row the phase writes has the kind 'calls'
// and a larger id than the last, so each goes at the index's end, which costs less than a sort
// of keys that all tie.
constexpr const char* kKindIndex = "idx_edges_kind";
constexpr const char* kEdgeRow = "(?,?,'calls')";

base::Status rebuildEdges(Db& db, const std::string& root, Pass& pass, WorkPool& pool, bool& cancelled,
                          const CallNames* names, const KeptCalls* kept) {
  ForeignKeysOff fkOff(db);
  return db.WithTx([&](base::sqlite::Tx& tx) -> base::Status {
    SmallerCache cache(tx, 4096);
    // The other edge indexes are dropped for the inserts and built again, from the same
    // statements, before the commit: one sort each instead of an index update per row. Inside
    // the transaction, so a failed or cancelled phase leaves the schema as it was.
    std::vector<std::pair<std::string, std::string>> indexes;  // name, statement
    auto ix = tx.EachArgs(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'edges' AND "
        "sql IS NOT NULL AND name <> ? ORDER BY name",
        {std::string(kKindIndex)}, [&](const base::sqlite::Cursor& c) {
          indexes.emplace_back(c.Text(0), c.Text(1));
          return base::Status{};
        });
    if (!ix) return ix;
    for (const auto& [name, sql] : indexes) {
      if (auto r = tx.Exec("DROP INDEX \"" + base::ReplaceAll(name, "\"", "\"\"") + "\""); !r)
        return base::Fail(r.error());
    }
    if (auto r = tx.Exec("DELETE FROM edges"); !r) return base::Fail(r.error());
    EdgeNodes en;
    if (auto st = en.load(tx); !st) return st;
    // The kept calls are whole when every name now in the graph was known as the walk ran.
    bool useKept = names && kept && kept->valid;
    for (auto it = en.group.begin(); useKept && it != en.group.end(); ++it) useKept = names->index.contains(it->first);

    // The arguments of one full statement, reused: their strings keep their buffers from one
    // statement to the next instead of a copy of two ids for every edge.
    std::vector<base::sqlite::Value> args(2 * kEdgeRows, std::string());
    static const std::string fullInsert = insertSQL(kEdgeInsert, kEdgeRow, kEdgeRows);
    std::size_t rows = 0;
    auto flush = [&]() -> base::Status {
      if (rows == 0) return {};
      auto r = rows == kEdgeRows ? tx.ExecArgs(fullInsert, args)
                                 : tx.ExecArgs(insertSQL(kEdgeInsert, kEdgeRow, rows),
                                               std::vector<base::sqlite::Value>(args.begin(), args.begin() + 2 * rows));
      if (!r) return base::Fail(r.error());
      rows = 0;
      return {};
    };
    std::vector<std::vector<CallPair>> window;
    std::size_t winStart = 0;
    for (std::size_t i = 0; i < en.files.size(); ++i) {
      if (i % 16 == 0 && pass.progress(static_cast<int64_t>(i))) {
        cancelled = true;
        return base::Fail(kCancelled);
      }
      if (i >= winStart + window.size()) {
        winStart = i;
        window.assign(std::min(kWindow, en.files.size() - i), {});
        pool.run(window.size(), [&](std::size_t k) {
          const std::string_view path = en.files[winStart + k];
          std::optional<std::span<const CallTok>> toks;
          if (useKept) {
            toks = kept->of(path);
          }
          window[k] = callPairs(en, winStart + k, [&](const std::function<void(int64_t, std::string_view)>& fn) {
            if (toks) {
              for (const CallTok& t : *toks) fn(t.line, names->name(t.name));
              return;
            }
            // A file that cannot be read adds no edges.
            std::string& data = fileBuffer;
            struct stat st {};
            if (readRegular(root + "/" + std::string(path), kOversize, st, data) != ReadOutcome::kOk) return;
            forEachCall(data, langOfPath(path), fn);
          });
        });
      }
      // Each caller links to every namesake of the callee but itself, pair by pair in order,
      // the namesakes in table order.
      for (const CallPair& p : window[i - winStart]) {
        for (uint32_t t : en.targets(p.group)) {
          if (t == p.caller) continue;
          std::get<std::string>(args[2 * rows]).assign(en.id(p.caller));
          std::get<std::string>(args[2 * rows + 1]).assign(en.id(t));
          if (++rows == kEdgeRows) {
            if (auto st = flush(); !st) return st;
          }
        }
      }
    }
    if (auto st = flush(); !st) return st;
    // The sorts of the index builds may use a worker thread each.
    (void)tx.QueryRow(fmt::format("PRAGMA threads = {}", std::min<std::size_t>(usableCPUs(), 4)));
    for (const auto& [name, sql] : indexes) {
      if (auto r = tx.Exec(sql); !r) {
        (void)tx.QueryRow("PRAGMA threads = 0");
        return base::Fail(r.error());
      }
    }
    (void)tx.QueryRow("PRAGMA threads = 0");
    if (auto r = tx.Exec("DELETE FROM project_metadata WHERE key = 'edges_dirty'"); !r) return base::Fail(r.error());
    return base::Status{};
  });
}

// What the edge phase needs of the nodes a walk replaces or removes, read before they go (their
// edges go with them, by the schema's cascade): the files whose nodes changed, the names those
// nodes had, and for each name the files whose symbols called it. Off when the edges were not
// exact as the pass began; switched off past kMaxFiles files, where rebuilding every edge costs
// less than following each file.
struct EdgeLog {
  static constexpr std::size_t kMaxFiles = 2048;
  bool on = false;
  std::set<std::string, std::less<>> files;
  std::set<std::string, std::less<>> names;
  std::map<std::string, std::set<std::string>, std::less<>> callers;

  base::Status note(base::sqlite::Querier& q, const std::string& path) {
    if (!on) return {};
    if (files.size() >= kMaxFiles) {
      *this = EdgeLog{};
      return {};
    }
    files.insert(path);
    auto st =
        q.EachArgs("SELECT DISTINCT name FROM nodes WHERE file_path = ?", {path}, [&](const base::sqlite::Cursor& c) {
          names.emplace(c.View(0));
          return base::Status{};
        });
    if (!st) return st;
    return q.EachArgs(
        "SELECT DISTINCT t.name, s.file_path FROM nodes t JOIN edges e ON e.target = t.id JOIN nodes s ON s.id = e.source "
        "WHERE t.file_path = ?",
        {path}, [&](const base::sqlite::Cursor& c) {
          callers[std::string(c.View(0))].emplace(c.View(1));
          return base::Status{};
        });
  }
};

// A file's calls as the edge phase reads them, in order; none when it cannot be read.
std::vector<std::pair<int64_t, std::string>> readCalls(const std::string& root, std::string_view path) {
  std::vector<std::pair<int64_t, std::string>> out;
  std::string& data = fileBuffer;
  struct stat st {};
  if (readRegular(root + "/" + std::string(path), kOversize, st, data) != ReadOutcome::kOk) return out;
  forEachCall(data, langOfPath(path), [&](int64_t line, std::string_view callee) { out.emplace_back(line, callee); });
  return out;
}

// One file's edges written anew: its symbols' edges deleted, then one statement per new
// (caller, callee name) pair in the order of its calls, as rebuildEdges takes them, inserting an
// edge to every namesake of the callee but the caller, in table order.
base::Status relinkFile(base::sqlite::Tx& tx, const std::string& path,
                        const std::vector<std::pair<int64_t, std::string>>& calls) {
  if (auto r = tx.Exec("DELETE FROM edges WHERE source IN (SELECT id FROM nodes WHERE file_path = ?)", path); !r) {
    return base::Fail(r.error());
  }
  struct Sym {
    std::string id, name;
    int64_t line;
  };
  std::vector<Sym> syms;
  auto st = tx.EachArgs("SELECT id, name, start_line FROM nodes WHERE file_path = ? ORDER BY start_line, rowid", {path},
                        [&](const base::sqlite::Cursor& c) {
                          syms.push_back({c.Text(0), c.Text(1), c.Int(2)});
                          return base::Status{};
                        });
  if (!st) return st;
  std::set<std::pair<std::size_t, std::string_view>> done;
  // OR FAIL, as in rebuildEdges: a failure fails the whole transaction, so no statement keeps
  // a copy of the pages it touches to be undone alone.
  std::size_t at = 0;  // syms[0..at) start at or before the current line
  for (const auto& [line, callee] : calls) {
    while (at < syms.size() && syms[at].line <= line) ++at;
    if (at == 0 || syms[at - 1].name == callee || !done.emplace(at - 1, callee).second) continue;
    const std::string& caller = syms[at - 1].id;
    auto r = tx.Exec(
        "INSERT OR FAIL INTO edges(source, target, kind) SELECT ?, id, 'calls' FROM nodes WHERE name = ? AND id <> ? "
        "ORDER BY rowid",
        caller, callee, caller);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

// The edges after a walk whose replaced and removed nodes log followed, the rest of the table
// exact as the pass began: a file's edges are written anew when its calls may now reach another
// set of nodes. Those are the changed files, the files that called a name their new nodes have
// (read from the edges, of the changed files' old nodes as log kept them and of the namesakes
// elsewhere), and, for a name no node had before, every file that calls it. When they are more
// than half the files with symbols, rebuilding every edge costs less: *rebuild is set and
// nothing is written.
base::Status updateEdges(Db& db, const std::string& root, Pass& pass, WorkPool& pool, bool& cancelled,
                         const EdgeLog& log, bool& rebuild) {
  ForeignKeysOff fkOff(db);
  return db.WithTx([&](base::sqlite::Tx& tx) -> base::Status {
    std::set<std::string> again;                // files whose edges are written anew
    std::set<std::string, std::less<>> fresh;   // names no node had before the walk
    std::set<std::string, std::less<>> looked;  // names already followed
    auto each = [&](const char* sql, const std::string& arg, const std::function<void(std::string_view)>& fn) {
      return tx.EachArgs(sql, {arg}, [&](const base::sqlite::Cursor& c) {
        fn(c.View(0));
        return base::Status{};
      });
    };
    for (const std::string& path : log.files) {
      std::vector<std::string> names;
      auto st = each("SELECT DISTINCT name FROM nodes WHERE file_path = ?", path,
                     [&](std::string_view n) { names.emplace_back(n); });
      if (!st) return st;
      if (!names.empty()) again.insert(path);
      for (const std::string& name : names) {
        // Shorter names are never called (the pattern asks for three word bytes).
        if (name.size() < 3 || !looked.insert(name).second) continue;
        if (auto it = log.callers.find(name); it != log.callers.end())
          again.insert(it->second.begin(), it->second.end());
        st = each(
            "SELECT DISTINCT s.file_path FROM nodes t JOIN edges e ON e.target = t.id JOIN nodes s ON s.id = e.source "
            "WHERE t.name = ?",
            name, [&](std::string_view f) { again.emplace(f); });
        if (!st) return st;
        bool known = log.names.contains(name);
        if (!known) {
          st = each("SELECT file_path FROM nodes WHERE name = ?", name,
                    [&](std::string_view f) { known = known || !log.files.contains(f); });
          if (!st) return st;
        }
        if (!known) fresh.insert(name);
      }
    }
    std::size_t withNodes = 0;
    if (!fresh.empty() || again.size() > 8) {
      std::vector<std::string> all;
      auto st = tx.EachArgs("SELECT DISTINCT file_path FROM nodes", {}, [&](const base::sqlite::Cursor& c) {
        all.emplace_back(c.View(0));
        return base::Status{};
      });
      if (!st) return st;
      withNodes = all.size();
      // A name new to the graph: every file is read for its calls.
      std::vector<char> calls(all.size(), 0);
      for (std::size_t start = 0; !fresh.empty() && start < all.size(); start += kWindow) {
        if (pass.progress(static_cast<int64_t>(start))) {
          cancelled = true;
          return base::Fail(kCancelled);
        }
        pool.run(std::min(kWindow, all.size() - start), [&](std::size_t k) {
          const std::string& path = all[start + k];
          if (again.contains(path)) return;
          std::string& data = fileBuffer;
          struct stat st {};
          if (readRegular(root + "/" + path, kOversize, st, data) != ReadOutcome::kOk) return;
          forEachCall(data, langOfPath(path), [&](int64_t, std::string_view callee) {
            if (fresh.contains(callee)) calls[start + k] = 1;
          });
        });
      }
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (calls[i]) again.insert(all[i]);
      }
    }
    if (withNodes > 0 && again.size() * 2 > withNodes) {
      rebuild = true;
      return base::Status{};
    }
    const std::vector<std::string> files(again.begin(), again.end());
    std::vector<std::vector<std::pair<int64_t, std::string>>> window;
    std::size_t winStart = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i % 16 == 0 && pass.progress(static_cast<int64_t>(i))) {
        cancelled = true;
        return base::Fail(kCancelled);
      }
      if (i >= winStart + window.size()) {
        winStart = i;
        window.assign(std::min(kWindow, files.size() - i), {});
        pool.run(window.size(), [&](std::size_t k) { window[k] = readCalls(root, files[winStart + k]); });
      }
      if (auto st = relinkFile(tx, files[i], window[i - winStart]); !st) return st;
    }
    if (auto r = tx.Exec("DELETE FROM project_metadata WHERE key = 'edges_dirty'"); !r) return base::Fail(r.error());
    return base::Status{};
  });
}

// Writes of one walk, inside the current transaction.
struct Writer {
  base::sqlite::Querier* tx = nullptr;
  int64_t startSecs = 0;

  base::Status manifest(const FileEntry& f, const std::string& lang, bool indexed, const std::string& reason) {
    auto slash = f.rel.rfind('/');
    std::string parent = slash == std::string::npos ? "." : f.rel.substr(0, slash);
    std::string name = slash == std::string::npos ? f.rel : f.rel.substr(slash + 1);
    auto r = tx->Exec(
        "INSERT OR REPLACE INTO project_entries(path, parent_path, name, kind, entry_group, suffix, language, size, "
        "modified_at, indexed_at, is_indexed_code, eligibility, skip_reason) VALUES (?,?,?,'file','other',?,?,?,?,?,?,?,?)",
        f.rel, parent, name, extOf(name), lang, f.size, f.mtime, startSecs, indexed ? 1 : 0,
        indexed ? "indexed" : "inventory-only", reason);
    if (!r) return base::Fail(r.error());
    return {};
  }
};

// The writer of a streaming pass: applies the workers' results in walk order, committing every
// kBatch changed files, and closes the last transaction with the removals and the time stamp.
class Apply {
 public:
  // statted: entries carry each file's size and time, and a file whose inventory entry has them
  // and whose hash is stored is taken as unchanged without being read.
  Apply(Db& db, WorkPool& pool, const std::string& abs, const std::vector<FileEntry>& entries, bool statted,
        StoredFiles& stored, int64_t start, const std::string& indexedAt, const CallNames* names, KeptCalls* kept,
        EdgeLog& log)
      : db_(db),
        pool_(pool),
        abs_(abs),
        entries_(entries),
        statted_(statted),
        stored_(stored),
        start_(start),
        indexedAt_(indexedAt),
        names_(names),
        kept_(kept),
        log_(log) {}

  int64_t changed = 0, deleted = 0;

  // Null when every batch committed; else the error result. rootMoved is asked between batches.
  Json run(const std::function<bool()>& rootMoved) {
    while (!finished_) {
      auto st = db_.WithTx([&](base::sqlite::Tx& tx) { return batch(tx); });
      if (!st) return Json{{"error", failure_ + st.error().Message()}};
      if (!finished_ && rootMoved()) return Json{{"error", kCancelled}};
    }
    return nullptr;
  }

 private:
  bool differs(const FileEntry& f) const { return stored_.differs(f.rel, f.size, f.mtime); }

  base::Status markDirty(base::sqlite::Tx& tx) {
    if (dirtyWritten_) return {};
    auto r = tx.Exec("INSERT OR REPLACE INTO project_metadata(key, value, updated_at) VALUES ('edges_dirty', '1', ?)",
                     start_);
    if (!r) return base::Fail(r.error());
    dirtyWritten_ = true;
    return {};
  }

  FileResult& resultAt(std::size_t i) {
    if (i >= winStart_ + window_.size()) {
      winStart_ = i;
      window_.assign(std::min(kWindow, entries_.size() - i), FileResult{});
      pool_.run(window_.size(), [&](std::size_t k) {
        const FileEntry& f = entries_[winStart_ + k];
        const StoredFiles::Facts* known = stored_.find(f.rel);
        if (statted_ && (f.gone || (known && !known->hash.empty() && !stored_.differs(f.rel, f.size, f.mtime)))) {
          window_[k].gone = f.gone;
          window_[k].unchanged = !f.gone;
          window_[k].size = f.size;
          window_[k].mtime = f.mtime;
          return;
        }
        window_[k] = analyze(abs_, f, known ? known->hash : std::string_view(), names_);
      });
    }
    return window_[i - winStart_];
  }

  base::Status batch(base::sqlite::Tx& tx) {
    Writer wr{&tx, start_};
    int inTx = 0;
    failure_ = "index failed: ";
    for (; next_ < entries_.size(); ++next_) {
      FileResult& fr = resultAt(next_);
      if (fr.gone) continue;
      // The size and time of the file as it was read.
      const FileEntry f{entries_[next_].rel, fr.size, fr.mtime};
      StoredFiles::Facts* known = stored_.find(f.rel);
      if (known) known->seen = true;
      if (fr.unchanged) continue;
      if (kept_ && fr.source && fr.reason.empty()) kept_->keep(entries_[next_].rel, fr.calls);
      if (!fr.reason.empty()) {
        if (differs(f)) {
          if (auto s = wr.manifest(f, "", false, fr.reason); !s) return s;
        }
        continue;
      }
      if (known && !known->hash.empty() && known->hash == fr.hash) {
        if (differs(f)) {
          if (auto s = wr.manifest(f, fr.lang, true, ""); !s) return s;
        }
        continue;
      }
      if (auto s = writeChanged(tx, wr, f, fr); !s) return s;
      if (++inTx >= kBatch) {
        ++next_;
        return flushNodes(tx);
      }
    }
    if (auto s = flushNodes(tx); !s) return s;
    failure_ = "persist: ";
    if (auto s = removals(tx); !s) return s;
    if (auto s = touchIndexedAt(tx, indexedAt_, start_); !s) return s;
    finished_ = true;
    return {};
  }

  base::Status writeChanged(base::sqlite::Tx& tx, Writer& wr, const FileEntry& f, const FileResult& fr) {
    if (auto s = markDirty(tx); !s) return s;
    ++changed;
    if (auto st = log_.note(tx, f.rel); !st) return st;
    if (auto r = tx.Exec("DELETE FROM nodes WHERE file_path = ?", f.rel); !r) {
      return base::Failf("clear nodes of {}: {}", f.rel, r.error().Message());
    }
    // Rows go in chunks of one statement each, across files: a pass writes hundreds of thousands
    // of nodes, and every statement that writes them makes the full-text index flush a segment.
    std::unordered_set<std::string> ids;
    for (const auto& sym : fr.syms) {
      std::string id = fmt::format("{}:{}:{}", f.rel, sym.Line, sym.Name);
      // One id twice (a Java "if (…) {" or a record that is also a method) keeps the first.
      if (!ids.insert(id).second) continue;
      if (rows_ == 0) firstNode_ = id;
      auto* row = &nodeArgs_[kNodeCols * rows_];
      auto text = [&](int col) -> std::string& { return std::get<std::string>(row[col]); };
      text(0) = id;
      text(1) = sym.Kind;
      text(2) = sym.Name;
      if (sym.Parent.empty()) {
        text(3) = sym.Name;
      } else {
        text(3).assign(sym.Parent).append(".").append(sym.Name);
      }
      text(4) = f.rel;
      text(5) = fr.lang;
      row[6] = int64_t(sym.Line);
      row[7] = int64_t(sym.Line);
      text(8) = sym.Sig;
      row[9] = int64_t(start_);
      if (++rows_ == kRowsPerInsert) {
        if (auto s = flushNodes(tx); !s) return s;
      }
    }
    auto r = tx.Exec(
        "INSERT OR REPLACE INTO files(path, content_hash, language, size, modified_at, indexed_at, node_count) "
        "VALUES (?,?,?,?,?,?,0)",
        f.rel, fr.hash, fr.lang, f.size, f.mtime / 1000000000, start_);
    if (!r) return base::Fail(r.error());
    return wr.manifest(f, fr.lang, true, "");
  }

  // The node rows not written yet; each transaction writes its own before it commits.
  base::Status flushNodes(base::sqlite::Tx& tx) {
    if (rows_ == 0) return {};
    static const std::string fullInsert = insertSQL(kNodeInsert, kNodeRow, kRowsPerInsert);
    auto r =
        rows_ == kRowsPerInsert
            ? tx.ExecArgs(fullInsert, nodeArgs_)
            : tx.ExecArgs(insertSQL(kNodeInsert, kNodeRow, rows_),
                          std::vector<base::sqlite::Value>(nodeArgs_.begin(), nodeArgs_.begin() + kNodeCols * rows_));
    rows_ = 0;
    if (!r) return base::Failf("node {}: {}", firstNode_, r.error().Message());
    return {};
  }

  base::Status removals(base::sqlite::Tx& tx) {
    // In path order, as the inventory is listed.
    std::vector<std::pair<std::string_view, bool>> gone;  // path, has a files row
    stored_.forEach([&](std::string_view path, const StoredFiles::Facts& f) {
      if (f.listed && !f.seen) gone.emplace_back(path, f.hashed);
    });
    std::sort(gone.begin(), gone.end());
    for (const auto& [view, hashed] : gone) {
      const std::string path(view);
      if (hashed) {
        if (auto s = markDirty(tx); !s) return s;
        if (auto s = log_.note(tx, path); !s) return s;
        if (auto r = tx.Exec("DELETE FROM nodes WHERE file_path = ?", path); !r) return base::Fail(r.error());
        if (auto r = tx.Exec("DELETE FROM files WHERE path = ?", path); !r) return base::Fail(r.error());
        ++deleted;
      }
      if (auto r = tx.Exec("DELETE FROM project_entries WHERE path = ?", path); !r) return base::Fail(r.error());
    }
    return {};
  }

  Db& db_;
  WorkPool& pool_;
  const std::string& abs_;
  const std::vector<FileEntry>& entries_;
  const bool statted_;
  StoredFiles& stored_;
  const int64_t start_;
  const std::string& indexedAt_;
  const CallNames* names_;
  KeptCalls* kept_;
  EdgeLog& log_;
  std::size_t next_ = 0, winStart_ = 0;
  std::vector<FileResult> window_;
  // The arguments of one full node statement, reused so that their strings keep their buffers.
  std::vector<base::sqlite::Value> nodeArgs_ = nodeArgs();
  std::size_t rows_ = 0;   // rows of nodeArgs_ filled and not written
  std::string firstNode_;  // the id of the first of them, for an error
  bool dirtyWritten_ = false, finished_ = false;
  std::string failure_;
};

}  // namespace

namespace {

// The node names of the database (three bytes or more: shorter ones are never called).
base::Status loadCallNames(Db& db, CallNames& names) {
  auto st = db.EachArgs("SELECT DISTINCT name FROM nodes", {}, [&](const base::sqlite::Cursor& c) {
    if (const std::string_view n = c.View(0); n.size() >= 3) {
      names.at.emplace_back(static_cast<uint32_t>(names.text.size()), static_cast<uint32_t>(n.size()));
      names.text.append(n);
    }
    return base::Status{};
  });
  if (!st) return st;
  names.index.reserve(names.at.size());
  for (uint32_t i = 0; i < names.at.size(); ++i) names.index.emplace(names.name(i), i);
  return {};
}

// Each listed file's size and time, looked at on the workers; a file that is gone or no longer
// a regular file is marked so. The walk lists a folder's files together, so each run of them is
// looked at from its folder's handle: the kernel then resolves one name per file, not its path.
void statAll(WorkPool& pool, const std::string& abs, std::vector<FileEntry>& entries) {
  auto folderOf = [](const std::string& rel) {
    const auto slash = rel.rfind('/');
    return std::string_view(rel).substr(0, slash == std::string::npos ? 0 : slash);
  };
  std::vector<std::size_t> runs;  // where each run of one folder's files starts
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || folderOf(entries[i].rel) != folderOf(entries[i - 1].rel)) runs.push_back(i);
  }
  runs.push_back(entries.size());
  pool.run(runs.size() - 1, [&](std::size_t r) {
    const std::string_view folder = folderOf(entries[runs[r]].rel);
    const std::string dir = folder.empty() ? abs : abs + "/" + std::string(folder);
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (std::size_t i = runs[r]; i < runs[r + 1]; ++i) {
      FileEntry& f = entries[i];
      const char* name = f.rel.c_str() + (folder.empty() ? 0 : folder.size() + 1);
      struct stat st {};
      f.gone = fd < 0 || ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode);
      f.size = f.gone ? 0 : static_cast<int64_t>(st.st_size);
      f.mtime = f.gone ? 0 : mtimeNanos(st);
    }
    if (fd >= 0) ::close(fd);
  });
}

// Whether the listed files are the inventory's, each with its entry's size and time.
bool statsMatch(const std::vector<FileEntry>& entries, const StoredFiles& stored) {
  return entries.size() == stored.listed() && std::none_of(entries.begin(), entries.end(), [&](const FileEntry& f) {
           return f.gone || stored.differs(f.rel, f.size, f.mtime);
         });
}

}  // namespace

namespace {

// One file of a listing digest: the text both digests hash, so that they compare. The path goes
// after its length, so that no file name can make two listings read alike.
void stampLine(std::string& text, std::string_view path, int64_t size, int64_t mtime) {
  text += fmt::format("{}:{} {} {}\n", path.size(), path, size, mtime);
}

// The root as the walks take it: absolute, without a trailing separator.
base::Result<std::string> walkRoot(const std::string& root) {
  std::error_code ec;
  std::string abs = fs::absolute(root, ec).lexically_normal().string();
  if (ec) return base::Failf("{}", ec.message());
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
}

}  // namespace

std::string Store::listingDigest(WorkPool& pool) {
  const std::string r = root();
  Pass pass(*this, r, true);
  const auto at = walkRoot(r);
  if (!at) return "";
  const std::string& abs = *at;
  std::vector<FileEntry> entries;
  std::string err;
  const Walk w = pass.walk(
      abs, false, false,
      [&](const FileEntry& f) {
        entries.push_back(f);
        return Walk::kDone;
      },
      err);
  if (w != Walk::kDone) return "";
  statAll(pool, abs, entries);
  std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) { return a.rel < b.rel; });
  std::string text;
  for (const auto& f : entries) {
    if (f.gone) return "";
    stampLine(text, f.rel, f.size, f.mtime);
  }
  return base::HexEncode(base::Sha1(text));
}

std::string inventoryDigest(Db& db) {
  if (edgesDirty(db)) return "";
  std::string text;
  auto st = db.WithShortReadTx([&](base::sqlite::Tx& tx) {
    return tx.EachArgs("SELECT path, size, modified_at FROM project_entries ORDER BY path", {},
                       [&](const base::sqlite::Cursor& c) {
                         stampLine(text, c.View(0), c.Int(1), c.Int(2));
                         return base::Status{};
                       });
  });
  return st ? base::HexEncode(base::Sha1(text)) : "";
}

Json Store::runIndex(const std::string& rootIn, bool confirm, const std::string& scan) {
  return runIndex(rootIn, confirm, scan, nullptr);
}

Json Store::runIndex(const std::string& rootIn, bool confirm, const std::string& scan, WorkPool* lent) {
  if (DBPath.empty() && shardedRoot(rootIn)) return shardedIndex(rootIn, scan);
  auto d = open();
  if (!d) return Json{{"error", "open db: " + d.error().Message()}};
  Db& db = **d;
  Pass pass(*this, rootIn, confirm);
  auto at = walkRoot(rootIn);
  if (!at) return Json{{"error", "index failed: " + at.error().Message()}};
  const std::string abs = std::move(*at);

  // One set of workers for the whole pass: the stat check, the hash walk and the edge phase.
  std::optional<WorkPool> own;
  WorkPool& pool = lent ? *lent : own.emplace(usableCPUs());
  std::vector<FileEntry> entries;
  std::string err;
  auto collect = [&](const FileEntry& f) {
    entries.push_back(f);
    return Walk::kDone;
  };
  // 1. The stat-only check: the tree listed, then the files' sizes and times looked at
  // together. The inventory it loads is the walk's too: nothing writes between.
  StoredFiles stored;
  std::optional<base::Status> loaded;
  bool listed = false;  // entries hold the tree for the walk, each file's size and time with it
  const bool dirtyAtStart = edgesDirty(db);
  if (scan != "hash") {
    // On the writer, which the pass opened anyway: a shard with nothing changed opens no reader.
    loaded = db.WithShortReadTx([&](base::sqlite::Tx& tx) { return stored.loadManifest(tx); });
    if (*loaded && stored.listed() > 0) {
      Walk w = pass.walk(abs, false, false, collect, err);
      if (w == Walk::kCancel) return pass.cancelResult();
      if (w == Walk::kDone) statAll(pool, abs, entries);
      if (w == Walk::kDone && !dirtyAtStart && statsMatch(entries, stored)) {
        std::string at = base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kLocal);
        // A shard's pass time is kept in its atlas row: an unchanged shard writes nothing, so
        // it costs its database no write-ahead log and no flush.
        if (!shardChild) (void)touchIndexedAt(db, at, unixNow());
        Json out = resultMap(db, rootIn, at);
        out["unchanged"] = true;
        out["scan"] = "stat";
        out["vector_warm"] = warmVectors();
        return out;
      }
      // The listing serves the walk unless that walk could have chosen shards.
      listed = w == Walk::kDone && !pass.mayShard();
      if (!listed) entries.clear();
    }
  }

  // 2. The walk: list the tree, then hash and write in batches of changed files. Past a stat
  // check only the files whose inventory entry differs, or that have no stored hash, are read.
  setPhase("walk");
  const std::time_t start = std::time(nullptr);
  const std::string indexedAt =
      base::FormatRFC3339(std::chrono::system_clock::from_time_t(start), base::TimeZone::kLocal);
  if (!loaded || !*loaded) {
    // A failed load keeps nothing in the table.
    if (auto st = stored.loadManifest(db); !st) return Json{{"error", "index failed: " + st.error().Message()}};
  }
  const bool statted = scan != "hash" && stored.listed() > 0;
  // The tree is listed while the stored hashes and names are read: the two wait on different
  // things (folders, the database).
  Walk w = Walk::kDone;
  std::jthread lister;
  if (!listed) lister = std::jthread([&] { w = pass.walk(abs, true, false, collect, err); });
  if (auto st = stored.loadHashes(db); !st) return Json{{"error", "index failed: " + st.error().Message()}};
  // The names the walk keeps calls of, when it reads every file of a graph whose edges may all
  // be rebuilt; a first pass's edge phase reads the files.
  CallNames names;
  if (stored.hashedAny() && !statted) {
    if (auto st = loadCallNames(db, names); !st) return Json{{"error", "index failed: " + st.error().Message()}};
  }
  const CallNames* callNames = names.empty() ? nullptr : &names;
  KeptCalls kept;  // views into entries
  if (lister.joinable()) lister.join();
  if (w == Walk::kCancel) return pass.cancelResult();
  if (w == Walk::kShard) {
    if (auto st = activateShards(rootIn); !st) return Json{{"error", "shard activation: " + st.error().Message()}};
    return shardedIndex(rootIn, scan);
  }
  if (w == Walk::kError) return Json{{"error", "index failed: " + err}};
  if (statted && !listed) statAll(pool, abs, entries);

  ReleaseFileBuffer release;
  // The edges can follow the walk's changes when they were exact as it began.
  EdgeLog log;
  log.on = !dirtyAtStart && stored.hashedAny();
  Apply apply{db,
              pool,
              abs,
              entries,
              statted,
              stored,
              static_cast<int64_t>(start),
              indexedAt,
              callNames,
              callNames ? &kept : nullptr,
              log};
  auto moved = [&] { return root() != rootIn || (cancelHook && cancelHook()); };
  if (Json failed = apply.run(moved); !failed.is_null()) return failed;
  const int64_t changed = apply.changed, deleted = apply.deleted;
  stored.release();

  if (changed == 0 && deleted == 0 && !edgesDirty(db)) {
    Json out = resultMap(db, abs, indexedAt);
    out["unchanged"] = true;
    out["scan"] = "hash";
    out["vector_warm"] = warmVectors();
    return out;
  }
  if (moved()) return Json{{"error", kCancelled}};
  setPhase("edges");
  bool cancelled = false, rebuild = !log.on;
  auto st = log.on ? updateEdges(db, abs, pass, pool, cancelled, log, rebuild) : base::Status{};
  if (st && rebuild) st = rebuildEdges(db, abs, pass, pool, cancelled, callNames, callNames ? &kept : nullptr);
  if (!st) {
    if (cancelled) return pass.cancelResult();
    return Json{{"error", "edges: " + st.error().Message()}};
  }
  Json out = resultMap(db, abs, indexedAt);
  out["changed_files"] = changed;
  out["deleted_files"] = deleted;
  out["vector_warm"] = warmVectors();
  return out;
}

Json Store::progressLocked() const {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - buildStart).count();
  return Json{{"ok", true},
              {"indexing", true},
              {"phase", buildPhase},
              {"files_walked", buildFiles},
              {"elapsed_ms", static_cast<int64_t>(ms)}};
}

void Store::setPhase(const std::string& phase) {
  std::lock_guard lk(mu);
  buildPhase = phase;
}

void Store::finishBuild(Json result, const std::shared_ptr<BuildSignal>& done) {
  std::lock_guard lk(mu);
  if (buildDone != done) return;
  building = false;
  lastIndex = result;
  done->result = std::move(result);
  done->fired = true;
  buildDone.reset();
  buildCv.notify_all();
}

void Store::waitIndex() {
  std::unique_lock lk(mu);
  buildCv.wait(lk, [&] { return !building; });
}

Json Store::indexTool(const Json& args) {
  const std::string r = root();
  auto flag = [&](const char* k) {
    return args.is_object() && args.contains(k) && args[k].is_boolean() && args[k].get<bool>();
  };
  const bool confirm = flag("confirm");
  const bool wait = flag("wait");
  const std::string scan =
      args.is_object() && args.contains("scan") && args["scan"].is_string() ? args["scan"].get<std::string>() : "";
  if (!confirm && dangerousRoot(r)) {
    return Json{
        {"error", "refusing to index " + r +
                      " without confirm:true — it looks like a whole home directory or filesystem root. "
                      "Set the project directory to the actual project (Tovrani settings or POST /api/project), "
                      "or pass confirm:true to index it all deliberately."}};
  }
  std::shared_ptr<BuildSignal> sig;
  {
    std::lock_guard lk(mu);
    if (building) {
      Json p = progressLocked();
      p["status"] = "already_running";
      return p;
    }
    building = true;
    buildPhase = "stat";
    buildFiles = 0;
    buildStart = std::chrono::steady_clock::now();
    sig = std::make_shared<BuildSignal>();
    buildDone = sig;
  }
  bool started = tasks.Go([this, r, confirm, scan, sig](const base::Context&) {
    Json res;
    try {
      res = runIndex(r, confirm, scan);
    } catch (const std::exception& e) {
      res = Json{{"error", fmt::format("index panicked: {}", e.what())}};
    }
    // A pass leaves a write-ahead log as large as what it rewrote, which every later opening
    // process would replay and copy back: fold it in once, here.
    if (DBPath.empty() && shardedRoot(r)) {
      // The shards fold their own logs in; opening the single database would make it again.
    } else if (auto d = open()) {
      (void)(*d)->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    finishBuild(std::move(res), sig);
    if (ReleaseAfterPass) ::malloc_trim(0);
  });
  if (!started) finishBuild(Json{{"error", "index failed: the store is closing"}}, sig);
  if (!wait) {
    return Json{{"ok", true},
                {"status", "started"},
                {"root", r},
                {"note", "indexing in the background — poll lumaweb_status for progress"}};
  }
  std::unique_lock lk(mu);
  buildCv.wait(lk, [&] { return sig->fired; });
  return sig->result;
}

}  // namespace tovrani::brelm::tools::lumaweb
