// Shards of a very large root: one database per top-level folder and one for the loose files of
// the root, each kept by a child store, listed in an atlas with counts and a centroid vector so
// that queries visit the most relevant folders first.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/file_stamp.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"

namespace tovrani::brelm::tools::lumaweb {

namespace fs = std::filesystem;

namespace {

// shardedIndex compares a child's error with this text to tell a cancelled pass from a shard that
// merely failed, so the wording a child returns has to stay identical to it.
constexpr const char* kCancelled = "index cancelled: project root changed mid-walk";
// Runs on every openAtlas, hence IF NOT EXISTS on each table. The defaults matter: a shard whose
// first pass fails is inserted with only rel, slug, last_error and indexed_at, and then counts as
// zero files and symbols with a NULL centroid.
constexpr std::string_view kAtlasSchema = R"sql(
CREATE TABLE IF NOT EXISTS shards (rel TEXT PRIMARY KEY, slug TEXT NOT NULL, files INTEGER NOT NULL DEFAULT 0,
  symbols INTEGER NOT NULL DEFAULT 0, call_edges INTEGER NOT NULL DEFAULT 0, centroid BLOB,
  centroid_model TEXT NOT NULL DEFAULT '', indexed_at INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS atlas_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS shard_stamps (rel TEXT PRIMARY KEY, stamp TEXT NOT NULL);
)sql";

fs::path lumawebDir(const std::string& root) { return fs::path(root) / ".lumaweb"; }
fs::path shardDir(const std::string& root, const std::string& slug) { return lumawebDir(root) / "shards" / slug; }

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }


// A missing "ok", or one that is not a boolean, counts as failure, so callers can drop any
// malformed answer with this one test.
bool okAnswer(const Json& j) {
  if (!j.is_object()) return false;
  auto it = j.find("ok");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A missing key, a value of another type and an empty string all come back as "", so callers
// cannot tell them apart.
std::string textOf(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Floating numbers are cut toward zero, 3.9 giving 3; anything that is not a number gives 0.
int64_t intOf(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

double scoreOf(const Json& j) {
  if (!j.is_object()) return 0;
  auto it = j.find("score");
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

// A merged list: null when it received nothing.
Json listOrNull(Json list) { return list.empty() ? Json(nullptr) : std::move(list); }

// Keeps the first n items; a negative n keeps all.
void cutTo(Json& list, int64_t n) {
  if (n < 0 || static_cast<int64_t>(list.size()) <= n) return;
  Json kept = Json::array();
  for (int64_t i = 0; i < n; ++i) kept.push_back(std::move(list[static_cast<std::size_t>(i)]));
  list = std::move(kept);
}

// The map items of an answer's list under key.
std::vector<Json> itemsOf(Json& answer, const std::string& key) {
  // Items are moved out, so the answer must not be read for them afterwards. Entries that are not
  // objects are dropped.
  std::vector<Json> out;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_array()) return out;
  for (auto& item : *it) {
    if (item.is_object()) out.push_back(std::move(item));
  }
  return out;
}

// Cuts instead of rounding, so a best score just under a threshold is not shown as having reached
// it: 0.2999 gives 0.299, not 0.3.
double truncated3(double v) { return std::trunc(v * 1000) / 1000; }

// A log that is absent and a log of zero bytes both give 0; databaseStamp treats the two alike.
int64_t walSize(const std::string& path) {
  struct stat wal {};
  return ::lstat((path + "-wal").c_str(), &wal) == 0 ? static_cast<int64_t>(wal.st_size) : 0;
}

// The shard database as a file: which one it is and its size and time, with an empty log beside
// it (so that all of it is in the file). Empty when either is not so: a database with a log
// in use cannot be told unchanged from its file alone.
std::string databaseStamp(const std::string& path) {
  const auto db = base::RegularFileStamp(path.c_str());
  if (!db || walSize(path) != 0) return "";
  constexpr int64_t kNano = 1'000'000'000;
  return fmt::format("{}:{}:{}:{}.{}", db->dev, db->ino, db->size, db->mtime_ns / kNano, db->mtime_ns % kNano);
}

}  // namespace

// Names a shard's folder on disk: the cleaned last path component, a dash and the first four
// digest bytes in hex. It has to give the same result on every run, because child derives the
// database path from it; a changed rule would leave existing databases unfound.
std::string shardSlug(const std::string& rel) {
  std::string base;
  if (rel == ".") {
    base = "__root__";
  } else {
    const std::string name = fs::path(rel).filename().string();
    // True while inside a stretch of replaced bytes, so a whole stretch becomes one underscore:
    // "my  docs!" gives "my_docs_". A multi-byte UTF-8 letter also shrinks to a single underscore.
    bool run = false;
    for (char c : name) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
      if (keep) {
        base += c;
        run = false;
      } else if (!run) {
        base += '_';
        run = true;
      }
    }
  }
  // The digest is taken over the untouched rel, which keeps apart folders whose cleaned names are
  // equal, such as "a b" and "a_b".
  const std::string digest = base::Sha1(rel);
  return base + "-" + base::HexEncode(std::string_view(digest).substr(0, 4));
}

// Creates the folder and the tables when needed, and the atlas.db it leaves behind is what
// shardedRoot looks for. Each caller gets its own handle and has to close it.
base::Result<std::shared_ptr<Db>> openAtlas(const std::string& root) {
  if (auto st = base::MakeDirs(lumawebDir(root)); !st) return base::Fail(st.error());
  base::sqlite::OpenOptions o;
  o.synchronous_normal = true;
  o.readers = 0;
  auto db = Db::Open(lumawebDir(root) / "atlas.db", o);
  if (!db) return base::Fail(db.error());
  if (auto st = (*db)->ExecScript(kAtlasSchema); !st) {
    (void)(*db)->Close();
    return base::Failf("atlas schema: {}", st.error().Message());
  }
  return *db;
}

// The presence of atlas.db is the whole switch between a sharded root and a plain one; no flag is
// stored elsewhere.
bool shardedRoot(const std::string& root) {
  std::error_code ec;
  auto st = fs::status(lumawebDir(root) / "atlas.db", ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

base::Result<std::vector<std::string>> shardRels(const std::string& root, const ListDirFn& list) {
  auto names = list(root);
  if (!names) return base::Fail(names.error());
  // The shard for loose files is listed even when the root has no folders at all, so the result is
  // never empty on success.
  std::vector<std::string> rels{"."};
  for (const auto& name : *names) {
    if (skippedFolder(name)) continue;
    // Directly under "/" these hold kernel views, devices, runtime state or recovered fragments
    // instead of project files. The same names under any other root are ordinary folders.
    if (root == "/" && (name == "proc" || name == "sys" || name == "dev" || name == "run" || name == "lost+found")) {
      continue;
    }
    struct stat st {};
    // For root "/" the prefix is left empty, so the path becomes "/etc" and not "//etc".
    const std::string full = (root == "/" ? std::string() : root) + "/" + name;
    // lstat does not follow links, so a symbolic link to a folder is not a shard. Plain files are
    // passed over too; they belong to the "." shard.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    rels.push_back(name);
  }
  std::sort(rels.begin(), rels.end());
  return rels;
}

// Adds up all vectors of one model and normalizes the sum. Dividing by their number is
// unnecessary, since the mean points in the same direction as the sum. Gives nothing when a read
// fails or when the model has no vectors in this shard.
std::optional<Vector> shardCentroid(Db& db, const std::string& model) {
  Vector sum;
  bool any = false;
  std::string after;
  // Pages by key, 512 rows at a time, each page in its own short transaction so that no read stays
  // open over the whole table. The loop ends on an empty page: 1200 vectors take pages of 512, 512
  // and 176 and then one of 0.
  for (;;) {
    int64_t rows = 0;
    // On the writer when it is free: the atlas refresh of an unchanged shard opens no reader.
    auto st = db.WithShortReadTx([&](base::sqlite::Tx& tx) {
      return tx.EachArgs(
          "SELECT node_id, embedding FROM vectors WHERE model = ? AND node_id > ? ORDER BY node_id LIMIT 512",
          {model, after}, [&](const base::sqlite::Cursor& c) {
            ++rows;
            // The next page starts after this id. The ORDER BY in the query is what makes the last
            // id seen also the largest.
            after = c.Text(0);
            Vector v = vecOf(c.View(1));
            if (!any) {
              sum.assign(v.size(), 0.0f);
              any = true;
            }
            // The first vector fixes the length; a vector of another length adds only the part
            // that overlaps, so no index leaves either array.
            for (std::size_t i = 0; i < std::min(sum.size(), v.size()); ++i) sum[i] += v[i];
            return base::Status{};
          });
    });
    if (!st) return std::nullopt;
    if (rows == 0) break;
  }
  if (!any) return std::nullopt;
  normalize(sum);
  return sum;
}

// A child reports paths relative to its own folder; this makes them relative to the common root.
// With rel "docs", "api/x.md" becomes "docs/api/x.md". The "." shard already has the common root,
// so its paths stay. An absolute path also stays as it is, because joining with one discards the
// left side.
void prefixFiles(const std::string& rel, Json& items, const char* key) {
  if (rel == "." || !items.is_array()) return;
  for (auto& item : items) {
    if (!item.is_object()) continue;
    auto it = item.find(key);
    if (it != item.end() && it->is_string() && !it->get<std::string>().empty()) {
      *it = (fs::path(rel) / it->get<std::string>()).string();
    }
  }
}

// Turns a root into a sharded one. The atlas comes first: if it cannot be made, the single
// database is still there and still open.
base::Status Store::activateShards(const std::string& root) {
  auto atlas = openAtlas(root);
  if (!atlas) return base::Fail(atlas.error());
  (void)(*atlas)->Close();
  // The handle has to go before the files beneath it are removed.
  closeDB();
  std::error_code ec;
  // The log and the shared-memory file go along with the database they belong to. Errors are
  // ignored, so activation succeeds even if a file stays behind.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(lumawebDir(root) / (std::string("lumaweb.db") + suffix), ec);
  return {};
}

// Returns the cached store for a shard or builds one with this store's settings and a database of
// its own. Callers share ownership, so a store dropped from the cache lives on until they release
// it, though its database has been closed.
std::shared_ptr<Store> Store::child(const std::string& root, const std::string& rel) {
  std::lock_guard lk(shardMu);
  if (auto it = shardKids.find(rel); it != shardKids.end()) return it->second;
  // The second test matters when MaxShardKids is 0: an empty map would pass the first one and
  // begin() would point at nothing.
  if (shardKids.size() >= MaxShardKids && !shardKids.empty()) {
    // The victim is the first in key order, not the least recently used. With "a", "b" and "c"
    // cached and a maximum of 3, asking for "d" drops "a".
    auto first = shardKids.begin();
    first->second->closeDB();
    shardKids.erase(first);
  }
  auto kid = std::make_shared<Store>();
  kid->Root = rel == "." ? root : (fs::path(root) / rel).string();
  kid->DBPath = (shardDir(root, shardSlug(rel)) / "lumaweb.db").string();
  kid->DataDir = DataDir;
  kid->OllamaURL = OllamaURL;
  kid->EmbedModel = EmbedModel;
  kid->EndpointURL = EndpointURL;
  kid->EndpointModel = EndpointModel;
  kid->RuntimePref = RuntimePref;
  kid->Managed = Managed;
  kid->EmbedTimeout = EmbedTimeout;
  kid->Now = Now;
  kid->ListDir = ListDir;
  {
    // Taken while shardMu is held, so the order is shardMu and then mu. Code that already holds mu
    // must not call child, or two threads could wait on each other.
    std::lock_guard lk2(mu);
    kid->embedProbed = embedProbed;
    kid->probedAt = probedAt;
    kid->endpoint = endpoint;
  }
  // Keeps a plain pointer to this store and a copy of the root: it reports true once the parent
  // has moved to a root other than the one this child was made for.
  kid->cancelHook = [this, root] { return this->root() != root; };
  // The "." shard shares its root with the whole project, and the folders below it are shards
  // themselves; walking into them would index their files twice.
  kid->walkSkipSubdirs = rel == ".";
  kid->shardChild = true;
  shardKids[rel] = kid;
  return kid;
}

// Refreshes the copy of the probe state that child made when the store was created, which may be
// old by now for a cached one. The result tells shardedIndex whether a neural embedder is ready,
// which rules out skipping by stamp.
bool Store::shareProbe(Store& kid) {
  const bool ready = embedReady();
  // Both mutexes are taken together by scoped_lock, which avoids a deadlock whatever order another
  // thread uses.
  std::scoped_lock lk(mu, kid.mu);
  kid.embedProbed = embedProbed;
  kid.probedAt = probedAt;
  kid.endpoint = endpoint;
  return ready;
}

// The map is emptied under the lock but the stores are closed after it is released, so a slow
// close does not block child. A later call to child builds fresh stores.
void Store::closeShardKids() {
  std::map<std::string, std::shared_ptr<Store>> kids;
  {
    std::lock_guard lk(shardMu);
    kids.swap(shardKids);
  }
  for (auto& [rel, kid] : kids) kid->closeDB();
}

void Store::updateAtlasRow(Db& atlas, const std::string& root, const std::string& rel, Store& kid, bool changed) {
  (void)root;
  // If the shard cannot be opened its row keeps the previous figures.
  auto d = kid.open();
  if (!d) return;
  const auto c = graphCounts(**d);
  const std::string model = embedder();
  std::string storedModel;
  bool hasCentroid = false;
  if (auto row = atlas.QueryRow("SELECT centroid_model, centroid IS NOT NULL FROM shards WHERE rel = ?", rel);
      row && *row) {
    storedModel = (*row)->Text(0);
    hasCentroid = (*row)->Int(1) != 0;
  }
  std::optional<Vector> centroid;
  // Reading every vector is costly, so it is done for three reasons only: files changed under a
  // named model, the row was saved under another model, or there is no centroid yet. A row from
  // "m1" is thus redone under "m2" even with no file changed, because vectors of different models
  // cannot be compared.
  if ((!model.empty() && changed) || storedModel != model || !hasCentroid) centroid = shardCentroid(**d, model);
  const std::string slug = shardSlug(rel);
  // The other branch names neither centroid column in its update, so a stored centroid and the
  // model it belongs to stay paired while the counts move on.
  if (centroid) {
    (void)atlas.Exec(
        "INSERT INTO shards(rel, slug, files, symbols, call_edges, centroid, centroid_model, indexed_at, last_error) "
        "VALUES (?,?,?,?,?,?,?,?,'') ON CONFLICT(rel) DO UPDATE SET slug = excluded.slug, files = excluded.files, "
        "symbols = excluded.symbols, call_edges = excluded.call_edges, centroid = excluded.centroid, "
        "centroid_model = excluded.centroid_model, indexed_at = excluded.indexed_at, last_error = ''",
        rel, slug, c[0], c[1], c[2], base::sqlite::Blob{blobOf(*centroid)}, model, unixNow());
  } else {
    (void)atlas.Exec(
        "INSERT INTO shards(rel, slug, files, symbols, call_edges, indexed_at, last_error) VALUES (?,?,?,?,?,?,'') "
        "ON CONFLICT(rel) DO UPDATE SET slug = excluded.slug, files = excluded.files, symbols = excluded.symbols, "
        "call_edges = excluded.call_edges, indexed_at = excluded.indexed_at, last_error = ''",
        rel, slug, c[0], c[1], c[2], unixNow());
  }
}

// A shard whose files are those of its inventory when its stamp was taken, and whose database
// has not changed since, needs no pass: its database is not even opened. Only without a neural
// embedder, whose warm-up a pass would resume, and never for a pass that asks to read every file.
bool Store::unchangedShard(Store& kid, WorkPool& pool, const std::string& stamp, bool neural, const std::string& scan) {
  if (neural || scan == "hash" || stamp.empty()) return false;
  // The cheap check of one file comes first; the digest below has to list the shard's files.
  const std::string file = databaseStamp(kid.DBPath);
  if (file.empty()) return false;
  // The digest, the separator and the file part have to be built just as stampShard builds them,
  // since the two are compared as plain text.
  const std::string listing = kid.listingDigest(pool);
  return !listing.empty() && listing + "|" + file == stamp;
}

// Records what an unchanged shard is: its inventory's digest and its database file, once the
// pass's log is folded in.
void Store::stampShard(Db& atlas, const std::string& rel, Store& kid) {
  auto d = kid.open();
  if (!d) return;
  const std::string inventory = inventoryDigest(**d);
  const std::string file = databaseStamp(kid.DBPath);
  // No stamp is written if either half is unknown, for instance while the log still holds data.
  // The shard then simply gets a full pass next time.
  if (inventory.empty() || file.empty()) return;
  (void)atlas.Exec("INSERT OR REPLACE INTO shard_stamps(rel, stamp) VALUES (?, ?)", rel, inventory + "|" + file);
}

// Indexes the shards one after another and keeps the atlas in step. A shard that fails has its
// error stored in its row and the others go on; only a change of root ends the run early, and
// shards finished by then keep their results.
Json Store::shardedIndex(const std::string& root, const std::string& scan) {
  auto opened = openAtlas(root);
  if (!opened) return Json{{"error", "atlas: " + opened.error().Message()}};
  std::shared_ptr<Db> atlas = *opened;
  // Closes the atlas on every return below. It refers to the variable above, so it must be
  // declared after it in order to be destroyed before it.
  struct Closer {
    std::shared_ptr<Db>& db;
    ~Closer() { (void)db->Close(); }
  } closer{atlas};
  auto rels = shardRels(root, [this](const std::string& dir) { return listDir(dir); });
  if (!rels) return Json{{"error", "shards: " + rels.error().Message()}};
  // A folder taken out here is also missing from the live set, so a shard it had from an earlier
  // run is removed below.
  std::erase_if(*rels,
                [&](const std::string& rel) { return rel != "." && isDataDir((fs::path(root) / rel).string(), rel); });

  // Shards whose folder is gone: their row, their database and their child store go.
  const std::set<std::string> live(rels->begin(), rels->end());
  // Rows are gathered first and deleted afterwards, so the table is not altered while a cursor is
  // walking it. If the reading fails, nothing is removed.
  std::vector<std::pair<std::string, std::string>> rows;
  auto st = atlas->EachArgs("SELECT rel, slug FROM shards", {}, [&](const base::sqlite::Cursor& c) {
    rows.emplace_back(c.Text(0), c.Text(1));
    return base::Status{};
  });
  if (st) {
    for (const auto& [rel, slug] : rows) {
      if (live.contains(rel)) continue;
      (void)atlas->Exec("DELETE FROM shards WHERE rel = ?", rel);
      (void)atlas->Exec("DELETE FROM shard_stamps WHERE rel = ?", rel);
      {
        // The child is closed and dropped before its folder is deleted, so the cache does not keep
        // a store whose database is gone.
        std::lock_guard lk(shardMu);
        if (auto it = shardKids.find(rel); it != shardKids.end()) {
          it->second->closeDB();
          shardKids.erase(it);
        }
      }
      // The slug came from this program, but the atlas is a file on disk: only a plain name is removed.
      if (!slug.empty() && slug.find('/') == std::string::npos && slug != "." && slug != "..") {
        std::error_code ec;
        fs::remove_all(shardDir(root, slug), ec);
      }
    }
  }

  const std::size_t n = rels->size();
  int64_t changedSum = 0, deletedSum = 0;
  // Cleared by the first successful pass that does not report itself unchanged; shards skipped by
  // their stamp leave it set.
  bool allUnchanged = true;
  // One set of workers for every shard: a shard's pass starts no threads of its own.
  const auto pool = newWorkPool();
  // Loaded once before the loop. A shard without an entry here, also after a failed read, takes
  // the full pass.
  std::map<std::string, std::string> stamps;
  (void)atlas->EachArgs("SELECT rel, stamp FROM shard_stamps", {}, [&](const base::sqlite::Cursor& c) {
    stamps[c.Text(0)] = c.Text(1);
    return base::Status{};
  });
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& rel = (*rels)[i];
    // Asked again before each shard, as the root can be switched while a long run is under way.
    if (this->root() != root) return Json{{"error", kCancelled}};
    setPhase(fmt::format("shard {}/{} {}", i + 1, n, rel));
    auto kid = child(root, rel);
    const bool neural = shareProbe(*kid);
    if (auto it = stamps.find(rel); it != stamps.end()) {
      // Its counts and centroid are as the stamp left them: only the time of the pass is new.
      if (unchangedShard(*kid, *pool, it->second, neural, scan)) {
        auto r = atlas->Exec("UPDATE shards SET indexed_at = ?, last_error = '' WHERE rel = ?", unixNow(), rel);
        // The skip counts only if a shard row was really there. A stamp without its row changes 0
        // rows and falls through to the full pass, which creates the row.
        if (r && r->changes == 1) continue;
      }
      // Gone before the database may change: a pass that stops half-way leaves no stamp.
      (void)atlas->Exec("DELETE FROM shard_stamps WHERE rel = ?", rel);
    }
    Json res = kid->runIndex(kid->root(), true, scan, pool.get());
    // A pass that wrote folds its log into the database; the stat check of an unchanged shard
    // wrote nothing.
    if (textOf(res, "scan") != "stat" || walSize(kid->DBPath) > 0) {
      // TRUNCATE cuts the log to zero bytes once its pages are in the database. databaseStamp
      // gives nothing while the log has content, so without this step stampShard would store no
      // stamp.
      if (auto d = kid->open()) (void)(*d)->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    if (okAnswer(res)) {
      const int64_t changed = intOf(res, "changed_files"), deleted = intOf(res, "deleted_files");
      if (!(res.contains("unchanged") && res["unchanged"] == true)) allUnchanged = false;
      // Follows the checkpoint, and stampShard comes last, so that the stamp describes the
      // database as the pass left it.
      updateAtlasRow(*atlas, root, rel, *kid, changed > 0 || deleted > 0);
      stampShard(*atlas, rel, *kid);
      changedSum += changed;
      deletedSum += deleted;
      continue;
    }
    // On an existing row only the error and the time are replaced, so counts and centroid of the
    // last good pass go on serving queries. Its stamp was deleted above, so the next run tries the
    // shard again.
    const std::string err = textOf(res, "error");
    (void)atlas->Exec(
        "INSERT INTO shards(rel, slug, last_error, indexed_at) VALUES (?,?,?,?) "
        "ON CONFLICT(rel) DO UPDATE SET last_error = excluded.last_error, indexed_at = excluded.indexed_at",
        rel, shardSlug(rel), err, unixNow());
    if (err == kCancelled) return Json{{"error", kCancelled}};
  }
  int64_t files = 0, symbols = 0, edges = 0;
  // Totals come from the atlas and not from this run's answers, so they include skipped shards and
  // the last known counts of failed ones. SUM over no rows is NULL, hence COALESCE.
  if (auto r = atlas->QueryRow(
          "SELECT COALESCE(SUM(files),0), COALESCE(SUM(symbols),0), COALESCE(SUM(call_edges),0) FROM shards");
      r && *r) {
    files = (*r)->Int(0);
    symbols = (*r)->Int(1);
    edges = (*r)->Int(2);
  }
  Json out{{"ok", true},
           {"root", root},
           {"sharded", true},
           {"shards", static_cast<int64_t>(n)},
           {"files", files},
           {"symbols", symbols},
           {"call_edges", edges},
           {"indexed_at", base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kLocal)},
           {"store", "sqlite+fts5 (sharded)"},
           {"changed_files", changedSum},
           {"deleted_files", deletedSum}};
  if (allUnchanged && changedSum == 0 && deletedSum == 0) out["unchanged"] = true;
  return out;
}

// Orders the shards for a query vector: positive scores first, highest first, then the rest by
// rel. Scores a 0.2, b -0.1, c 0.7, d 0 give c, a, b, d. Shards without a usable centroid are thus
// searched late but not left out. An atlas that cannot be read gives an empty order.
std::vector<std::string> Store::shardRank(const std::string& root, const Vector& v) {
  auto atlas = openAtlas(root);
  if (!atlas) return {};
  struct Ranked {
    std::string rel;
    double score;
  };
  std::vector<Ranked> rows;
  auto st = (*atlas)->EachArgs(
      "SELECT rel, centroid, centroid_model FROM shards ORDER BY rel", {}, [&](const base::sqlite::Cursor& c) {
        const auto blob = c.View(1);
        // A stored float takes four bytes, so a query vector of 256 values needs a blob of 1024. A
        // centroid of another length scores 0 instead of being compared.
        const double score = !c.IsNull(1) && blob.size() == v.size() * 4 ? dot(v, vecOf(blob)) : 0;
        rows.push_back({c.Text(0), score});
        return base::Status{};
      });
  (void)(*atlas)->Close();
  if (!st) return {};
  // All scores at or below zero compare as equal, and the stable sort then keeps them in the rel
  // order of the query.
  std::stable_sort(rows.begin(), rows.end(), [](const Ranked& a, const Ranked& b) {
    const bool am = a.score > 0, bm = b.score > 0;
    if (am != bm) return am;
    return am && a.score > b.score;
  });
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(std::move(r.rel));
  return out;
}

// Asks the shards in rank order with the same arguments and joins their lists. Items keep shard
// order and are not sorted again, so the better-ranked folders survive the cut. A shard whose
// answer is not ok is passed over without a trace in the result.
Json Store::fanoutMerge(const std::string& tool, const Json& args, const std::string& key, int64_t limit,
                        bool stopEarly) {
  const std::string r = root();
  const std::string query = textOf(args, "query"), symbol = textOf(args, "symbol");
  Json merged = Json::array();
  // Tools pass a query, a symbol or both; joining them gives one ranking text for every case.
  for (const auto& rel : shardRank(r, queryVector(query + " " + symbol).v)) {
    Json ans = child(r, rel)->Handle(tool, args);
    if (!okAnswer(ans)) continue;
    Json items = Json::array();
    for (auto& item : itemsOf(ans, key)) items.push_back(std::move(item));
    prefixFiles(rel, items, "file");
    prefixFiles(rel, items, "path");
    for (auto& item : items) merged.push_back(std::move(item));
    // A negative limit cuts nothing, so it never stops the fan-out early either.
    if (stopEarly && limit >= 0 && static_cast<int64_t>(merged.size()) >= limit) break;
  }
  cutTo(merged, limit);
  // Taken after the cut and before the list is moved into the answer, where its size would be
  // lost.
  const auto count = merged.size();
  Json out{{"ok", true}, {"sharded", true}, {key, listOrNull(std::move(merged))}, {"count", count}};
  if (!symbol.empty()) out["symbol"] = symbol;
  if (!query.empty()) out["query"] = query;
  return out;
}

// Asks every ranked shard, without stopping early, and unites their symbols level by level.
Json Store::fanoutImpact(const Json& args) {
  const std::string r = root();
  const std::string symbol = textOf(args, "symbol");
  int64_t depth = 3;
  if (args.is_object() && args.contains("depth") && args["depth"].is_number()) {
    // Read as a double so that 2.9 gives 2. Infinite, NaN or huge values keep the default of 3;
    // the bound of 9e18 stays below the int64 maximum of about 9.22e18, beyond which the cast is
    // undefined.
    const double d = args["depth"].get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9e18) depth = static_cast<int64_t>(std::trunc(d));
  }
  std::map<int64_t, std::set<std::string>> byLevel;
  int64_t impacted = 0;
  for (const auto& rel : shardRank(r, embed(symbol))) {
    Json ans = child(r, rel)->Handle("lumaweb_impact", args);
    if (!okAnswer(ans)) continue;
    for (auto& level : itemsOf(ans, "levels")) {
      // A level without a whole number is filed under 0, which the filter on output leaves out.
      const int64_t at =
          level.contains("level") && level["level"].is_number_integer() ? level["level"].get<int64_t>() : 0;
      if (!level.contains("symbols") || !level["symbols"].is_array()) continue;
      for (const auto& s : level["symbols"]) {
        // A name is counted once per level however many shards report it. Found at level 1 in two
        // shards it adds 1; found at level 1 in one and level 2 in another it adds 2.
        if (s.is_string() && byLevel[at].insert(s.get<std::string>()).second) ++impacted;
      }
    }
  }
  Json levels = Json::array();
  for (const auto& [level, names] : byLevel) {
    if (level < 1 || level > depth || names.empty()) continue;
    levels.push_back(Json{{"level", level}, {"symbols", Json(std::vector<std::string>(names.begin(), names.end()))}});
  }
  return Json{{"ok", true},     {"sharded", true},      {"symbol", symbol},
              {"depth", depth}, {"impacted", impacted}, {"levels", listOrNull(std::move(levels))}};
}

namespace {

// What the tiers of a tiered tool gathered.
struct TierRun {
  std::vector<Json> items;
  // Counts every shard asked, including those whose answer failed.
  int64_t searched = 0;
  int64_t rounds = 0;
  double best = 0;
};

// Shared by the tiered tools: tiers of TierSize shards in rank order until an item scores
// FoundScore, TierRounds tiers ran or no shard is left.
TierRun runTiers(Store& s, const std::string& root, const std::vector<std::string>& order, const std::string& tool,
                 const Json& args, const std::string& key, const std::function<double(const Json&)>& score) {
  TierRun run;
  // A TierSize of 0 would never move start forward and the loop would not end, so a tier has at
  // least one shard. With size 4, ten shards form tiers of 4, 4 and 2.
  const std::size_t size = std::max<std::size_t>(1, s.TierSize);
  for (std::size_t start = 0; start < order.size(); start += size) {
    const std::size_t end = std::min(order.size(), start + size);
    for (std::size_t k = start; k < end; ++k) {
      Json ans = s.child(root, order[k])->Handle(tool, args);
      ++run.searched;
      if (!okAnswer(ans)) continue;
      Json items = Json::array();
      for (auto& item : itemsOf(ans, key)) items.push_back(std::move(item));
      prefixFiles(order[k], items, "file");
      for (auto& item : items) {
        // Starts from 0, so negative scores never count as the best.
        run.best = std::max(run.best, score(item));
        run.items.push_back(std::move(item));
      }
    }
    ++run.rounds;
    // Judged only after a complete tier: a good hit in its first shard does not spare the others,
    // whose items may score higher still.
    if (run.best >= s.FoundScore || run.rounds >= s.TierRounds) break;
  }
  return run;
}

}  // namespace

// Each shard is given the full budget, so together the tiers can return far more than was asked
// for; the chunks are sorted by score and packed into the budget a second time here.
Json Store::tieredContext(const std::string& query, int64_t budget) {
  if (base::TrimSpace(query).empty()) return Json{{"error", "query is required"}};
  // A value out of range becomes the default, not the nearest bound: 9000 gives 2000, not 8000.
  if (budget <= 0 || budget > 8000) budget = 2000;
  const std::string r = root();
  const queryVec qv = queryVector(query);
  TierRun run = runTiers(*this, r, shardRank(r, qv.v), "lumaweb_context",
                         Json{{"query", query}, {"budget_tokens", budget}}, "chunks", scoreOf);
  std::stable_sort(run.items.begin(), run.items.end(),
                   [](const Json& a, const Json& b) { return scoreOf(a) > scoreOf(b); });
  Json chunks = Json::array();
  int64_t total = 0;
  // Four bytes are reckoned per token, so a budget of 2000 allows 8000 bytes of code;
  // used_tokens_est divides by the same four.
  const int64_t cap = 4 * budget;
  for (auto& chunk : run.items) {
    const int64_t len = static_cast<int64_t>(textOf(chunk, "code").size());
    // The best chunk is taken even if it alone exceeds the cap, so a hit never yields an empty
    // answer. A later one that does not fit is skipped, not the end: with cap 8000, sizes 5000,
    // 4000 and 2000 keep the first and third, 7000 bytes or 1750 tokens.
    if (!chunks.empty() && total + len > cap) continue;
    total += len;
    chunks.push_back(std::move(chunk));
    if (total >= cap || chunks.size() >= 12) break;
  }
  const auto count = chunks.size();
  Json out{{"ok", true},
           {"query", query},
           {"sharded", true},
           {"budget_tokens", budget},
           {"used_tokens_est", total / 4},
           {"count", count},
           {"retrieval", qv.neural ? "sharded bm25 + neural (" + embedder() + ")" : "sharded bm25 + hash-BoW"},
           {"shards_searched", run.searched},
           {"rounds", run.rounds},
           {"chunks", listOrNull(std::move(chunks))},
           {"note", "pass these chunks as context instead of whole files"}};
  if (qv.degraded) out["degraded"] = true;
  return out;
}

Json Store::tieredExplore(const std::string& query, int64_t limit) {
  if (base::TrimSpace(query).empty()) return Json{{"error", "query is required"}};
  const std::string r = root();
  const queryVec qv = queryVector(query);
  const auto order = shardRank(r, qv.v);
  // Answers ok with a hint instead of an error. The order is also empty when the atlas could not
  // be read.
  if (order.empty()) {
    return Json{{"ok", true},
                {"query", query},
                {"sharded", true},
                {"files", Json::array()},
                {"note", "no shards indexed yet — run lumaweb_index"}};
  }
  // A file group is worth its best section, not the sum, so a file with many weak matches does not
  // outrank one with a single strong match.
  auto groupScore = [](const Json& group) {
    double best = 0;
    if (group.contains("sections") && group["sections"].is_array()) {
      for (const auto& s : group["sections"]) best = std::max(best, scoreOf(s));
    }
    return best;
  };
  TierRun run =
      runTiers(*this, r, order, "lumaweb_explore", Json{{"query", query}, {"limit", limit}}, "files", groupScore);
  std::stable_sort(run.items.begin(), run.items.end(),
                   [&](const Json& a, const Json& b) { return groupScore(a) > groupScore(b); });
  // Up to three times the limit in file groups is kept, 15 for a limit of 5. A limit above
  // INT64_MAX / 3 would overflow when multiplied, so it is handled as no cut.
  Json files = Json::array();
  for (auto& g : run.items) files.push_back(std::move(g));
  // A negative limit cuts nothing.
  cutTo(files, limit < 0 || limit > INT64_MAX / 3 ? -1 : 3 * limit);
  std::string retrieval = qv.neural ? "sharded bm25 + neural (" + embedder() + ") + graph expansion"
                                    : "sharded bm25 + hash-BoW + graph expansion";
  Json out{{"ok", true},
           {"query", query},
           {"sharded", true},
           {"shards_searched", run.searched},
           {"rounds", run.rounds},
           {"best_score", truncated3(run.best)},
           {"files", listOrNull(std::move(files))},
           {"note",
            "verbatim source of the matching symbols + their callers/callees, grouped by file — searched the "
            "most relevant folders first (staged tiers)"}};
  // The text may still grow here, which is why "retrieval" is put into the answer last.
  if (qv.degraded) {
    out["degraded"] = true;
    retrieval += " [DEGRADED: embedder unreachable — folder ranking fell back to keyword space]";
  }
  out["retrieval"] = retrieval;
  return out;
}

// Answers from the atlas alone and opens no shard database, so its figures are those of the last
// recorded passes.
Json Store::shardedStatus() {
  auto [running, progress, last] = buildSnapshot();
  const std::string r = root();
  auto atlas = openAtlas(r);
  if (!atlas) return Json{{"error", "atlas: " + atlas.error().Message()}};
  int64_t shards = 0, files = 0, symbols = 0, edges = 0, withCentroid = 0;
  // The IS NOT NULL test gives 0 or 1 per row, so its sum is the number of shards that have a
  // centroid.
  if (auto row = (*atlas)->QueryRow(
          "SELECT COUNT(*), COALESCE(SUM(files),0), COALESCE(SUM(symbols),0), COALESCE(SUM(call_edges),0), "
          "COALESCE(SUM(centroid IS NOT NULL),0) FROM shards");
      row && *row) {
    shards = (*row)->Int(0);
    files = (*row)->Int(1);
    symbols = (*row)->Int(2);
    edges = (*row)->Int(3);
    withCentroid = (*row)->Int(4);
  }
  (void)(*atlas)->Close();
  Json out{{"ok", true},
           {"index_status", symbols > 0 ? "ready" : "not_built"},
           {"root", r},
           {"sharded", true},
           {"shards", shards},
           {"shards_with_centroid", withCentroid},
           {"files", files},
           {"symbols", symbols},
           {"call_edges", edges},
           {"store", "sqlite+fts5 (sharded)"},
           {"embedder", EmbedderInfo()},
           {"tiering", Json{{"tier_size", TierSize}, {"rounds", TierRounds}, {"found_score", FoundScore}}}};
  // A build in progress replaces "ready" or "not_built", while the counts still show what the
  // atlas holds so far.
  if (running) {
    out["index_status"] = "building";
    out["progress"] = progress;
  }
  if (!last.is_null()) out["last_index"] = last;
  return out;
}

}  // namespace tovrani::brelm::tools::lumaweb
