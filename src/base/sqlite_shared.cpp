// The process's kept-open handles, one per database file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "base/sqlite.hpp"

namespace tovrani::base::sqlite {

namespace {

// A handle and a descriptor of the file it has open. While the descriptor is held the file's
// inode cannot be reused, so "the path's inode equals the pinned one" means "the same file".
struct Kept {
  std::shared_ptr<Db> db;
  int pin = -1;
  dev_t dev = 0;
  ino_t ino = 0;

  bool Names(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
  bool Removed() const {
    struct stat st {};
    return ::fstat(pin, &st) != 0 || st.st_nlink == 0;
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

void Release(Kept& k) {
  if (k.pin >= 0) ::close(k.pin);
  k.pin = -1;
  k.db.reset();
}

// Drops the handles of files that were deleted (a test's temporary folder, a reset data folder).
void SweepRemoved(Registry& r, std::vector<Kept>& out) {
  for (auto it = r.kept.begin(); it != r.kept.end();) {
    if (it->second.Removed()) {
      out.push_back(std::move(it->second));
      it = r.kept.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

Result<std::shared_ptr<Db>> OpenShared(const std::filesystem::path& path, const OpenOptions& opts,
                                       const std::function<Status(Db&)>& init) {
  Registry& r = Handles();
  const std::string key = path.string();
  {
    struct stat st {};
    std::lock_guard lk(r.mu);
    auto it = r.kept.find(key);
    if (it != r.kept.end() && ::stat(key.c_str(), &st) == 0 && it->second.Names(st) && !it->second.db->Closed())
      return it->second.db;
  }
  auto db = Db::Open(path, opts);
  if (!db) return db;
  if (init) {
    if (auto st = init(**db); !st) return std::unexpected(st.error());
  }
  Kept fresh;
  fresh.db = *db;
  fresh.pin = ::open(key.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fresh.pin < 0 || ::fstat(fresh.pin, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Not a file this process can keep watching: serve this call only.
    Release(fresh);
    return db;
  }
  fresh.dev = st.st_dev;
  fresh.ino = st.st_ino;
  std::vector<Kept> dropped;  // closed outside the registry's lock
  std::shared_ptr<Db> out;
  {
    std::lock_guard lk(r.mu);
    auto it = r.kept.find(key);
    if (it != r.kept.end() && it->second.Names(st) && !it->second.db->Closed()) {
      // Another thread opened the same file meanwhile: everyone shares its handle.
      out = it->second.db;
      dropped.push_back(std::move(fresh));
    } else {
      if (it != r.kept.end()) {
        dropped.push_back(std::move(it->second));
        r.kept.erase(it);
      }
      SweepRemoved(r, dropped);
      out = fresh.db;
      r.kept.emplace(key, std::move(fresh));
    }
  }
  for (auto& k : dropped) Release(k);
  return out;
}

}  // namespace tovrani::base::sqlite
