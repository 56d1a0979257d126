/*
 * Builds the list of local model files and looks names up in it. DiscoverGGUF feeds the configured
 * paths, then each existing search root through Walk, into one Collector that filters, makes paths
 * absolute and drops repeats, so the order of feeding is the order of the result. ResolveGGUF
 * searches that list by base name. Nothing is cached: each discovery reads the folders again.
 */
#include "runtime/local/gguf_discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"

namespace tovrani::runtime::local {

namespace fs = std::filesystem;

namespace {

// The last element of a "/"-separated path, trailing separators ignored.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// Vocab files and projectors share the .gguf ending but are kept out of the model list, so
// tokenizer-vocab.gguf is refused.
bool IsModelFileName(std::string_view base) {
  std::string low = base::ToLower(base);
  return base::HasSuffix(low, ".gguf") && !base::Contains(low, "vocab") && !IsProjectorName(low);
}

// Links stay unresolved, so a file and a link to it count as two paths. When the working folder
// cannot be determined, the cleaned path stays relative.
std::string Absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return base::CleanPath(p);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return base::CleanPath(p);
  return base::CleanPath(cwd.string() + "/" + p);
}

bool IsRegularFollowingLinks(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirFollowingLinks(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Collector {
  std::vector<std::string> out;
  std::set<std::string> seen;

  void Add(const std::string& path) {
    // The name is checked first because that needs no disk access; a folder named x.gguf passes
    // here and fails the stat below.
    if (!IsModelFileName(BaseName(path))) return;
    if (!IsRegularFollowingLinks(path)) return;
    std::string abs = Absolute(path);
    if (!seen.insert(abs).second) return;
    out.push_back(std::move(abs));
  }
};

struct DirEntry {
  std::string name;
  bool is_dir;  // a real folder; links to folders are not followed
};

// Entries of one folder in byte order of their names; false when it cannot be read.
bool ListDir(const std::string& dir, std::vector<DirEntry>& out) {
  out.clear();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    // symlink_status looks at the link itself, so a link to a folder is not descended into and a
    // loop of links cannot trap the walk.
    bool is_dir = it->symlink_status(tec).type() == fs::file_type::directory;
    out.push_back({it->path().filename().string(), is_dir});
  }
  // The iterator's order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

// Depth-first walk in name order, without recursion so that deep trees cannot exhaust
// the stack.
void Walk(const std::string& root, Collector& c) {
  struct Frame {
    std::string dir;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  Frame top{root, {}, 0};
  if (!ListDir(root, top.entries)) return;
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.entries.size()) {
      stack.pop_back();
      continue;
    }
    // next advances before any descent, so the walk resumes after this entry once the subfolder's
    // frame is popped. The push below may relocate the frames, so f must not be used after it.
    const DirEntry& e = f.entries[f.next++];
    std::string path = f.dir == "/" ? "/" + e.name : f.dir + "/" + e.name;
    if (e.is_dir) {
      Frame sub{path, {}, 0};
      if (ListDir(path, sub.entries)) stack.push_back(std::move(sub));  // unreadable: skipped
      continue;
    }
    if (IsModelFileName(e.name)) c.Add(path);
  }
}

// The folders DiscoverGGUF walks, in order.
std::vector<std::string> GGUFSearchRoots(const base::env::Vars& vars) {
  std::vector<std::string> roots;
  for (const char* name : {"TOVRANI_MODELS_DIR", "OLLAMA_MODELS", "LLAMA_MODELS_DIR"}) {
    std::string v(base::TrimSpace(vars.GetOr(name)));
    if (!v.empty()) roots.push_back(v);
  }
  std::string home = base::HomeDir(vars).string();
  // Without a home folder these roots are relative to the working folder.
  auto under_home = [&](std::string_view rel) {
    return home.empty() ? std::string(rel) : base::CleanPath(home + "/" + std::string(rel));
  };
  for (std::string_view rel : {"models", "llama", "gguf", ".local/share/tovrani/models", ".cache/huggingface/hub"})
    roots.push_back(under_home(rel));
  roots.push_back("/opt/models");
  return roots;
}

}  // namespace

Configured::Configured(std::string_view llama_bin, const std::vector<std::string>& model_files)
    : llama_bin_(base::TrimSpace(llama_bin)) {
  for (const auto& p : model_files) {
    auto t = base::TrimSpace(p);
    if (!t.empty()) model_files_.emplace_back(t);
  }
}

std::string Configured::LlamaBin() const {
  std::shared_lock lk(mu_);
  return llama_bin_;
}

// Affects later LlamaBin calls only; strings already handed out are copies and do not change.
void Configured::UseLlamaBin(std::string_view path) {
  std::unique_lock lk(mu_);
  llama_bin_ = std::string(base::TrimSpace(path));
}

std::vector<std::string> Configured::ModelFiles() const {
  std::shared_lock lk(mu_);
  return model_files_;
}

std::vector<std::string> DiscoverGGUF(const base::env::Vars& vars, const std::vector<std::string>& configured) {
  Collector c;
  for (const auto& p : configured) {
    if (auto t = base::TrimSpace(p); !t.empty()) c.Add(std::string(t));
  }
  for (const auto& root : GGUFSearchRoots(vars)) {
    // Unlike links met during the walk, a root that is itself a link to a folder is followed.
    if (IsDirFollowingLinks(root)) Walk(root, c);
  }
  // A member is not moved implicitly on return; without std::move the list would be copied.
  return std::move(c.out);
}

std::string ResolveGGUF(std::string_view name, const base::env::Vars& vars,
                        const std::vector<std::string>& configured) {
  std::string n(base::TrimSpace(name));
  if (n.empty()) return "";
  // An existing .gguf path is returned as given, only trimmed, and skips the vocab and projector
  // filter. Otherwise just the base name counts, so /elsewhere/m.gguf can match m.gguf in a search
  // root, and the first one discovered wins.
  if (base::HasSuffix(base::ToLower(n), ".gguf") && base::FileExists(n)) return n;
  std::string want = base::ToLower(BaseName(n));
  for (const auto& p : DiscoverGGUF(vars, configured)) {
    if (base::ToLower(BaseName(p)) == want) return p;
  }
  return "";
}

bool IsProjectorName(std::string_view name) { return base::Contains(base::ToLower(name), "mmproj"); }

}  // namespace tovrani::runtime::local
