// The process's kept-open handles, one per database file.
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/sqlite.hpp"

namespace tovrani::base::sqlite {

namespace {

// The named inits that have run on one handle; mu orders them, so each runs once.
struct Inits {
  std::mutex mu;
  std::set<std::string, std::less<>> done;
};

// A handle and the file it has open. While the handle is open its file's inode cannot be
// reused, so "the path's inode equals the handle's" means "the same file". The file is looked
// at by path only: a descriptor of its own, once closed, would take the handle's locks with it.
struct Kept {
  std::shared_ptr<Db> db;
  FileId id;
  std::shared_ptr<Inits> inits = std::make_shared<Inits>();

  bool Names(const struct stat& st) const {
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == id;
  }
  // The path names another file now, or none.
  bool Gone(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || !Names(st);
  }
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Kept> kept;  // by path as given
};

Registry& Handles() {
  static Registry* r = new Registry();  // never destroyed: handles outlive static teardown order
  return *r;
}

// Drops the handles of files that were deleted or replaced (a test's temporary folder, a reset
// data folder).
void SweepGone(Registry& r, std::vector<Kept>& out) {
  for (auto it = r.kept.begin(); it != r.kept.end();) {
    if (it->second.Gone(it->first)) {
      out.push_back(std::move(it->second));
      it = r.kept.erase(it);
    } else {
      ++it;
    }
  }
}

// The handle kept for key when it still has the file open.
std::optional<Kept> Find(Registry& r, const std::string& key) {
  struct stat st {};
  std::lock_guard lk(r.mu);
  auto it = r.kept.find(key);
  if (it != r.kept.end() && ::stat(key.c_str(), &st) == 0 && it->second.Names(st) && !it->second.db->Closed())
    return it->second;
  return std::nullopt;
}

// Keeps fresh under key, or, when another thread kept a handle on the same file meanwhile, gives
// that one (fresh is let go).
Kept Keep(Registry& r, const std::string& key, Kept fresh) {
  std::vector<Kept> dropped;  // let go outside the registry's lock
  Kept out;
  {
    std::lock_guard lk(r.mu);
    auto it = r.kept.find(key);
    if (it != r.kept.end() && it->second.id == fresh.id && !it->second.db->Closed()) {
      out = it->second;
      dropped.push_back(std::move(fresh));
    } else {
      if (it != r.kept.end()) {
        dropped.push_back(std::move(it->second));
        r.kept.erase(it);
      }
      SweepGone(r, dropped);
      out = fresh;
      r.kept.emplace(key, std::move(fresh));
    }
  }
  dropped.clear();
  return out;
}

// Runs the named init on the kept handle unless it has run there.
Status RunOnce(const Kept& k, const std::function<Status(Db&)>& init, std::string_view name) {
  std::lock_guard lk(k.inits->mu);
  if (k.inits->done.contains(name)) return {};
  if (auto st = init(*k.db); !st) return st;
  k.inits->done.emplace(name);
  return {};
}

}  // namespace

Result<std::shared_ptr<Db>> OpenShared(const std::filesystem::path& path, const OpenOptions& opts,
                                       const std::function<Status(Db&)>& init, std::string_view init_name) {
  Registry& r = Handles();
  const std::string key = path.string();
  const bool named = init && !init_name.empty();
  std::optional<Kept> kept = Find(r, key);
  if (!kept) {
    auto db = Db::Open(path, opts);
    if (!db) return db;
    if (init) {
      if (auto st = init(**db); !st) return std::unexpected(st.error());
    }
    // Not a file this process can keep watching: serve this call only.
    if (!(*db)->File()) return db;
    Kept fresh{*db, *(*db)->File()};
    if (named) fresh.inits->done.emplace(init_name);
    kept = Keep(r, key, std::move(fresh));
  }
  if (named) {
    if (auto st = RunOnce(*kept, init, init_name); !st) return std::unexpected(st.error());
  }
  return kept->db;
}

}  // namespace tovrani::base::sqlite
