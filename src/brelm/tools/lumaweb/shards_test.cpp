/*
 * Builds small Python trees in temporary folders and checks how a store indexes and queries them
 * once the root is split into shards. Most tests start from one fixture, run an index pass through
 * Handle, and then read the result three ways: the returned JSON, the rows of the atlas database
 * and the files under .lumaweb/shards. The pass has to come before the queries, because the atlas
 * it leaves behind is what makes a root count as sharded. Later tests change the tree, the clock,
 * the root or the stored centroids between passes to check reuse, cancellation and ranking.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::brelm::tools::lumaweb {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Parent folders are made on demand and an existing file is overwritten, which is how a test edits
// a source between passes.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Each row becomes one string, so a whole atlas compares in a single assertion. A shard without an
// error ends in a bare '|', as in "a|a-86f7e437|2|". An atlas that cannot be opened gives an empty
// list, which fails the comparison instead of crashing.
std::vector<std::string> atlasRows(const std::string& root) {
  std::vector<std::string> out;
  auto db = base::sqlite::Db::Open(fs::path(root) / ".lumaweb" / "atlas.db");
  if (!db) return out;
  (void)(*db)->EachArgs("SELECT rel || '|' || slug || '|' || symbols || '|' || last_error FROM shards ORDER BY rel", {},
                        [&](const base::sqlite::Cursor& c) {
                          out.push_back(c.Text(0));
                          return base::Status{};
                        });
  (void)(*db)->Close();
  return out;
}

// A root past a small shard threshold: loose files, two folders and a skipped one.
struct ShardedTree {
  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the store must finish its work while the folder still exists.
  TempDir dir;
  Store store;
  std::string root() const { return dir.path(); }
  ShardedTree() {
    store.Root = root();
    // The 70 empty text files in b alone exceed this threshold, so the first pass already shards
    // the root.
    store.ShardEntries = 10;
    write(fs::path(root()) / "top.py", "def top():\n    return foo()\n");
    write(fs::path(root()) / "a" / "x.py", "def foo():\n    return 1\n\ndef caller_a():\n    return foo()\n");
    write(fs::path(root()) / "b" / "y.py", "def bar():\n    return foo()\n");
    write(fs::path(root()) / "node_modules" / "z.py", "def foo():\n    pass\n");
    for (int i = 0; i < 70; ++i) write(fs::path(root()) / "b" / fmt::format("e{}.txt", i), "");
  }
  // With wait set, the tests can read counts straight from the returned JSON instead of polling
  // the status.
  Json index() { return store.Handle("lumaweb_index", {{"wait", true}, {"confirm", true}}); }
};

TEST(Shards, SlugsAndTheShardList) {
  // A slug is a readable part plus eight hex digits. The root's "." gets a fixed word, and the
  // space and plus of "a b+c" both become underscores.
  EXPECT_EQ(shardSlug("."), "__root__-3a52ce78");
  EXPECT_EQ(shardSlug("src"), "src-f27fede2");
  EXPECT_EQ(shardSlug("a b+c"), "a_b_c-fcdd97a3");
  ShardedTree t;
  // The lister returns bare names of files and folders alike; telling them apart is left to
  // shardRels.
  auto rels = shardRels(t.root(), [](const std::string& d) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    return names;
  });
  ASSERT_TRUE(rels);
  // The loose files of the root form the shard ".", and node_modules is left out although it holds
  // a Python file.
  EXPECT_EQ(*rels, (std::vector<std::string>{".", "a", "b"}));
}

TEST(Shards, APassPastTheThresholdShardsTheRootAndAnswersAcrossShards) {
  ShardedTree t;
  Json res = t.index();
  ASSERT_EQ(res.value("ok", false), true) << res.dump();
  EXPECT_EQ(res["sharded"], true);
  EXPECT_EQ(res["shards"], 3);
  EXPECT_EQ(res["store"], "sqlite+fts5 (sharded)");
  // top, foo, caller_a and bar: one symbol in ".", two in a and one in b. The second foo, under
  // node_modules, is not counted.
  EXPECT_EQ(res["symbols"], 4);
  // A sharded root keeps its symbols in the shard databases, so the single database of an
  // unsharded root must not appear.
  EXPECT_FALSE(fs::exists(fs::path(t.root()) / ".lumaweb" / "lumaweb.db"));
  EXPECT_EQ(atlasRows(t.root()),
            (std::vector<std::string>{".|__root__-3a52ce78|1|", "a|a-86f7e437|2|", "b|b-e9d71f5e|1|"}));

  // The loose-files shard holds only top.py; a's shard stores x.py relative to "a".
  auto files = t.store.Handle("lumaweb_files", {{"limit", 100}});
  std::vector<std::string> paths;
  for (const auto& f : files["files"]) {
    // The limit of 100 leaves room for all 73 files outside node_modules; the filter then drops
    // the empty text files, so what is compared is the shard order and the folder prefix put back
    // on each path.
    if (f["path"].get<std::string>().ends_with(".py")) paths.push_back(f["path"]);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"top.py", "a/x.py", "b/y.py"}));

  auto search = t.store.Handle("lumaweb_search", {{"query", "foo"}});
  ASSERT_EQ(search["ok"], true) << search.dump();
  EXPECT_EQ(search["sharded"], true);
  // One definition of foo is indexed. The calls in top.py and b/y.py are references, not symbols,
  // and do not count as hits.
  ASSERT_EQ(search["count"], 1);
  EXPECT_EQ(search["results"][0]["file"], "a/x.py");

  // Stopping early: the first shard with a hit fills a limit of 1.
  auto callers = t.store.Handle("lumaweb_callers", {{"symbol", "foo"}, {"limit", 1}});
  EXPECT_EQ(callers["count"], 1);
  EXPECT_EQ(callers["symbol"], "foo");
  auto none = t.store.Handle("lumaweb_callers", {{"symbol", "nothing_here"}});
  // No hit in any shard gives null here, not an empty array.
  EXPECT_TRUE(none["callers"].is_null());
  // A negative limit must not cut the answer to nothing. The words act as alternatives, so foo,
  // bar and top each match in their own shard.
  auto all = t.store.Handle("lumaweb_search", {{"query", "foo bar top"}, {"limit", -5}});
  EXPECT_EQ(all["count"], 3) << all.dump();

  auto impact = t.store.Handle("lumaweb_impact", {{"symbol", "foo"}});
  EXPECT_EQ(impact["impacted"], 1);  // caller_a in a's shard; callers in other shards are not linked
  EXPECT_EQ(impact["levels"], Json::parse(R"([{"level":1,"symbols":["caller_a"]}])"));

  auto status = t.store.Handle("lumaweb_status", Json::object());
  EXPECT_EQ(status["index_status"], "ready");
  EXPECT_EQ(status["shards"], 3);
  EXPECT_EQ(status["shards_with_centroid"], 0);
  // These are the default tier settings; the next test overrides all three.
  EXPECT_EQ(status["tiering"], Json::parse(R"({"tier_size":5,"rounds":3,"found_score":0.55})"));
  EXPECT_EQ(status["last_index"]["sharded"], true);
}

TEST(Shards, TieredToolsSearchInRankOrderAndStopByTheirLimits) {
  ShardedTree t;
  ASSERT_EQ(t.index()["sharded"], true);
  // One shard per round and two rounds allow at most 1 x 2 = 2 shards, so b stays unsearched.
  t.store.TierSize = 1;
  t.store.TierRounds = 2;
  t.store.FoundScore = 2.0;  // never reached: the tier limit ends the search
  auto ctx = t.store.Handle("lumaweb_context", {{"query", "foo"}, {"budget_tokens", 0}});
  ASSERT_EQ(ctx["ok"], true) << ctx.dump();
  // A budget of zero is replaced by the default of 2000.
  EXPECT_EQ(ctx["budget_tokens"], 2000);
  EXPECT_EQ(ctx["retrieval"], "sharded bm25 + hash-BoW");
  EXPECT_EQ(ctx["shards_searched"], 2);  // "." then "a": without centroids the order is by folder
  EXPECT_EQ(ctx["rounds"], 2);
  ASSERT_GE(ctx["count"].get<int>(), 1);
  EXPECT_EQ(ctx["chunks"][0]["file"], "a/x.py");
  EXPECT_FALSE(ctx.contains("degraded"));

  // A threshold of zero is met even by a round without hits, so the search ends after "." and does
  // not reach the definition in a.
  t.store.FoundScore = 0.0;  // the first tier is good enough
  auto ex = t.store.Handle("lumaweb_explore", {{"query", "foo"}});
  ASSERT_EQ(ex["ok"], true) << ex.dump();
  EXPECT_EQ(ex["rounds"], 1);
  EXPECT_EQ(ex["shards_searched"], 1);
  EXPECT_TRUE(ex["files"].is_null());  // "." holds no match
  EXPECT_EQ(ex["retrieval"], "sharded bm25 + hash-BoW + graph expansion");
  EXPECT_EQ(t.store.Handle("lumaweb_explore", {{"query", " "}})["error"], "query is required");
}

TEST(Shards, AnEmptyAtlasHasNoShardsToExplore) {
  TempDir dir;
  // Creating the atlas is enough to make the root count as sharded, even with no rows in it.
  ASSERT_TRUE(openAtlas(dir.path()));
  Store s;
  s.Root = dir.path();
  auto ex = s.Handle("lumaweb_explore", {{"query", "foo"}});
  EXPECT_EQ(ex, Json::parse(R"({"ok":true,"query":"foo","sharded":true,"files":[],
                                "note":"no shards indexed yet — run lumaweb_index"})"));
  // Null arguments are accepted: the argument readers treat anything but an object as having no
  // keys.
  EXPECT_EQ(s.Handle("lumaweb_status", nullptr)["index_status"], "not_built");
}

TEST(Shards, AVanishedFolderLosesItsRowAndDatabase) {
  ShardedTree t;
  t.store.MaxShardKids = 2;  // three shards through two child stores
  ASSERT_EQ(t.index()["shards"], 3);
  const auto slugDir = fs::path(t.root()) / ".lumaweb" / "shards" / shardSlug("b");
  ASSERT_TRUE(fs::exists(slugDir / "lumaweb.db"));
  fs::remove_all(fs::path(t.root()) / "b");
  Json res = t.index();
  EXPECT_EQ(res["shards"], 2);
  // The folder held 71 files, but dropping a whole shard is not reported as file deletions.
  EXPECT_EQ(res["deleted_files"], 0);
  EXPECT_EQ(atlasRows(t.root()), (std::vector<std::string>{".|__root__-3a52ce78|1|", "a|a-86f7e437|2|"}));
  EXPECT_FALSE(fs::exists(slugDir));
  // A second pass over an unchanged tree says so.
  EXPECT_EQ(t.index()["unchanged"], true);
}

// Every file under the shards' folder with its size and modification time.
std::map<std::string, std::pair<uintmax_t, int64_t>> shardFiles(const std::string& root) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> out;
  // The iterator throws when the shards folder is missing, so a pass has to come first.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(root) / ".lumaweb" / "shards")) {
    if (!e.is_regular_file()) continue;
    // Write-ahead logs are included with the databases, so a write that has not yet been folded in
    // shows up too.
    out[e.path().string()] = {e.file_size(), e.last_write_time().time_since_epoch().count()};
  }
  return out;
}

TEST(Shards, AnUnchangedPassWritesNoShardAndAsksTheModelServerOnce) {
  // A model server with no embedding model: every probe finds none, and is retried after a minute.
  auto srv = fakes::FakeModelServer::Start(Json{{"models", Json::array()}});
  ASSERT_TRUE(srv);
  ShardedTree t;
  t.store.OllamaURL = (*srv)->URL();
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The lambda shares ownership of the time point, so the test can move the store's clock forward
  // without sleeping.
  t.store.Now = [clock] { return *clock; };
  ASSERT_EQ(t.index()["shards"], 3);
  const auto before = shardFiles(t.root());
  ASSERT_FALSE(before.empty());

  *clock += std::chrono::seconds(61);
  // Forgets the requests of the first pass, so the count below belongs to the second one alone.
  ASSERT_TRUE((*srv)->ResetRequests());
  Json res = t.index();
  EXPECT_EQ(res["unchanged"], true) << res.dump();
  EXPECT_EQ(shardFiles(t.root()), before);
  auto tags = (*srv)->RequestsTo("/api/tags");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->size(), 1u);  // the parent's probe, shared with its three shards

  // Another holder of the root (a new process) finds it unchanged without opening a shard.
  t.store.closeShardKids();
  {
    // The first store's children were closed just above; otherwise their open connections would
    // make the shard databases look live below.
    Store other;
    other.Root = t.root();
    other.OllamaURL = (*srv)->URL();
    Json again = other.Handle("lumaweb_index", {{"wait", true}, {"confirm", true}});
    EXPECT_EQ(again["unchanged"], true) << again.dump();
    EXPECT_EQ(again["symbols"], 4);
    for (const char* rel : {".", "a", "b"}) {
      EXPECT_FALSE(
          base::sqlite::IsLiveDatabase(fs::path(t.root()) / ".lumaweb" / "shards" / shardSlug(rel) / "lumaweb.db"))
          << rel;
    }
    EXPECT_EQ(shardFiles(t.root()), before);
  }

  // A change is still found, written and folded into its shard's database.
  write(fs::path(t.root()) / "a" / "x.py", "def foo():\n    return 2\n\ndef renamed():\n    return foo()\n");
  res = t.index();
  EXPECT_EQ(res["changed_files"], 1) << res.dump();
  EXPECT_EQ(t.store.Handle("lumaweb_search", {{"query", "renamed"}})["count"], 1);
  // The log must exist with length zero, since file_size throws on a missing file: its frames were
  // folded in and the file truncated.
  EXPECT_EQ(fs::file_size(fs::path(t.root()) / ".lumaweb" / "shards" / shardSlug("a") / "lumaweb.db-wal"), 0u);

  // So are a removed file, and a shard whose database went.
  fs::remove(fs::path(t.root()) / "b" / "e0.txt");
  res = t.index();
  EXPECT_EQ(res["deleted_files"], 1) << res.dump();
  EXPECT_EQ(t.index()["unchanged"], true);
  // Children are closed before their folder is deleted, so that no open connection goes on using
  // the removed files.
  t.store.closeShardKids();
  fs::remove_all(fs::path(t.root()) / ".lumaweb" / "shards" / shardSlug("a"));
  res = t.index();
  EXPECT_EQ(res["changed_files"], 1) << res.dump();
  // The lost shard is rebuilt from x.py alone, giving foo and renamed again beside top and bar.
  EXPECT_EQ(res["symbols"], 4);
  EXPECT_EQ(t.store.Handle("lumaweb_search", {{"query", "renamed"}})["count"], 1);
}

TEST(Shards, AReRootDuringAShardedPassCancelsIt) {
  ShardedTree t;
  ASSERT_EQ(t.index()["sharded"], true);
  TempDir other;
  // The folder reader moves the store away while the pass lists shard "a".
  t.store.closeShardKids();
  t.store.ListDir = [&](const std::string& d) -> base::Result<std::vector<std::string>> {
    // SetRoot takes rootMu exclusively and then mu, so this works because the pass holds neither
    // lock while it lists a folder.
    if (d == t.root() + "/a") t.store.SetRoot(other.path());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    return names;
  };
  write(fs::path(t.root()) / "a" / "new.py", "def fresh():\n    pass\n");
  // The old root is passed by value before the move, which lets the pass notice that the store's
  // root no longer matches it.
  Json res = t.store.runIndex(t.root(), true, "");
  EXPECT_EQ(res["error"], "index cancelled: project root changed mid-walk");
}

TEST(Shards, CentroidsAndTheRankingTheyGive) {
  TempDir dir;
  auto db = OpenDBAt(dir.path() + "/shard.db");
  ASSERT_TRUE(db);
  auto add = [&](const std::string& id, Vector v, const std::string& model) {
    // A failed ASSERT leaves just this lambda, not the test, and requires the lambda to return
    // void.
    ASSERT_TRUE((*db)->Exec("INSERT INTO vectors(node_id, embedding, model, created_at) VALUES (?,?,?,0)", id,
                            base::sqlite::Blob{blobOf(v)}, model));
  };
  add("n1", {3, 0}, "m");
  add("n2", {0, 4}, "m");
  add("n3", {9, 9}, "other");
  auto c = shardCentroid(**db, "m");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 2u);
  // The stored vectors are summed as they are and then scaled to length one: (3,0) + (0,4) =
  // (3,4), length 5, giving (0.6, 0.8). Scaling each vector first would give about 0.707 twice.
  // The vector of the other model is ignored.
  EXPECT_NEAR((*c)[0], 0.6f, 1e-6);
  EXPECT_NEAR((*c)[1], 0.8f, 1e-6);
  EXPECT_FALSE(shardCentroid(**db, "none"));
  (void)(*db)->Close();
}

TEST(Shards, AShardWhoseCentroidMatchesTheQueryIsSearchedFirst) {
  ShardedTree t;
  ASSERT_EQ(t.index()["sharded"], true);
  {
    auto atlas = openAtlas(t.root());
    ASSERT_TRUE(atlas);
    Vector away = embed("foo");
    // The negated vector points exactly away from the query, so b ranks at the far end from a.
    for (float& f : away) f = -f;
    ASSERT_TRUE(
        (*atlas)->Exec("UPDATE shards SET centroid = ? WHERE rel = 'a'", base::sqlite::Blob{blobOf(embed("foo"))}));
    ASSERT_TRUE((*atlas)->Exec("UPDATE shards SET centroid = ? WHERE rel = 'b'", base::sqlite::Blob{blobOf(away)}));
    (void)(*atlas)->Close();
  }
  // With a single shard searched, a hit from a proves the ranking: without centroids "." would
  // have used up the one round.
  t.store.TierSize = 1;
  t.store.TierRounds = 1;
  auto ctx = t.store.Handle("lumaweb_context", {{"query", "foo"}});
  EXPECT_EQ(ctx["shards_searched"], 1);
  ASSERT_TRUE(ctx["chunks"].is_array()) << ctx.dump();
  EXPECT_EQ(ctx["chunks"][0]["file"], "a/x.py");
  EXPECT_EQ(t.store.Handle("lumaweb_status", nullptr)["shards_with_centroid"], 2);
}

}  // namespace
}  // namespace tovrani::brelm::tools::lumaweb
