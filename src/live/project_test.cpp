/*
 * Runs the project endpoint, the re-index task and the freshness loop against a real server, real
 * folders and a real code graph store, and judges them by replies, saved settings and log lines.
 * Dependencies are set before the server starts, and a restart makes changed ones take effect.
 * Indexing runs in the background, so the tests poll for an idle state or an expected log line
 * instead of assuming an order. Where a test needs a request to arrive in the middle of a pass, a
 * gate in the store's folder listing holds that pass until the request has been answered.
 */
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "live/routes.hpp"
#include "live/test_util.hpp"

namespace tovrani::live {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class ProjectTest : public testing::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    // Set but empty, not unset: the variables of the machine running the tests are then ignored,
    // and the root falls through to the working folder.
    deps_.launch_cwd = "";
    deps_.zez_izi_root = "";
  }
  Server& server() { return *web_.server; }
  // Each folder holds one file with one function, which is where the later counts of one symbol
  // and one changed file come from.
  std::string Folder(const std::string& name) {
    fs::path p = fs::path(dir_.path()) / "projects" / name;
    fs::create_directories(p);
    std::ofstream(p / "main.py") << "def helper():\n    return 1\n";
    return p.string();
  }
  testing::Reply Post(const std::string& path) { return Do("POST", "/api/project", Json{{"path", path}}.dump()); }
  // The project's log lines so far, oldest first.
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    // A database that can't be opened gives an empty list, so a polling caller just tries again.
    auto db = base::sqlite::Db::Open(fs::path(dir_.path()) / "brain.db");
    if (!db) return out;
    (void)(*db)->EachArgs("SELECT level || ' ' || message FROM brain_log WHERE source = 'project' ORDER BY id", {},
                          [&](const base::sqlite::Cursor& c) {
                            out.push_back(c.Text(0));
                            return base::Status{};
                          });
    (void)(*db)->Close();
    return out;
  }
  // Polls GET /api/project until the re-index task is idle; its last reply.
  Json Idle() {
    for (int i = 0; i < 2000; ++i) {
      Json j = Do("GET", "/api/project").Json();
      // Both conditions are needed: before the first pass the server is idle too, but its
      // last_index is still null.
      if (j["indexing"] == false && !j["last_index"].is_null()) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the re-index never ended";
    return {};
  }
  // Waits until line is logged: the task logs its outcome after it reports itself idle.
  void WaitLog(const std::string& line) {
    WaitFor([&] {
      auto logs = Logs();
      return std::find(logs.begin(), logs.end(), line) != logs.end();
    });
  }
  template <class Pred>
  void WaitFor(Pred pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // pred runs once more here, so it must be repeatable. A failed ASSERT leaves this helper
    // alone; the calling test goes on after it.
    ASSERT_TRUE(pred());
  }
};

TEST_F(ProjectTest, RootIsTheConfiguredFolderElseTheLaunchFolderElseTheWorkingFolder) {
  Start();
  EXPECT_EQ(server().projectRoot(), fs::current_path().string());
  EXPECT_EQ(server().zezIziRoot(), fs::current_path().string());

  // The blanks and the newline check the trimming; the folder doesn't need to exist to be reported
  // as the root.
  deps_.launch_cwd = "  /launch/here \n";
  Restart();
  EXPECT_EQ(server().projectRoot(), "/launch/here");
  auto get = Do("GET", "/api/project").Json();
  EXPECT_EQ(get["project_dir"], "/launch/here");
  EXPECT_EQ(get["source"], "cwd");
  EXPECT_EQ(get["exists"], false);

  const std::string chosen = Folder("chosen");
  ASSERT_TRUE(server().SetProjectDir(chosen));
  EXPECT_EQ(server().projectRoot(), chosen);
  EXPECT_EQ(server().zezIziRoot(), chosen);

  deps_.zez_izi_root = " /graph/root ";
  Restart();  // a new server reads the saved folder from the settings file
  EXPECT_EQ(server().projectRoot(), chosen);
  // The two roots part here: the graph's own setting outranks the saved project folder, which
  // still decides projectRoot().
  EXPECT_EQ(server().zezIziRoot(), "/graph/root");
}

TEST_F(ProjectTest, OneCodeGraphStoreFollowsTheProjectFolder) {
  settings_->lumaweb_embed_runtime = " cpu ";
  const std::string first = Folder("first");
  deps_.launch_cwd = first;
  Start();

  // Concurrent first callers get the same store.
  std::vector<std::shared_ptr<brelm::tools::lumaweb::Store>> got(4);
  std::vector<std::thread> callers;
  // Each thread writes its own slot of a vector that already has its full size, so the references
  // stay valid and the writes don't collide.
  for (auto& g : got) callers.emplace_back([&] { g = server().zezIziStore(); });
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  auto store = got[0];
  EXPECT_EQ(store->root(), first);
  EXPECT_EQ(store->RuntimePref, "cpu");

  const std::string second = Folder("second");
  ASSERT_TRUE(server().SetProjectDir(second));
  // This call is also what moves the root: SetProjectDir() alone doesn't touch the store, so the
  // check of root() has to follow it.
  EXPECT_EQ(server().zezIziStore(), store);
  EXPECT_EQ(store->root(), second);

  // The store's database follows the root: an index pass writes under the new folder.
  auto result = store->Handle("lumaweb_index", {{"wait", true}});
  EXPECT_EQ(result.value("ok", false), true) << result.dump();
  EXPECT_TRUE(fs::exists(fs::path(second) / ".lumaweb" / "lumaweb.db"));
  // Having been the store's root isn't enough to leave a database behind; no pass ran while this
  // folder was the root.
  EXPECT_FALSE(fs::exists(fs::path(first) / ".lumaweb"));
}

TEST_F(ProjectTest, RefusedPathsAnswerWithTheirReason) {
  Start();
  const std::string folder = Folder("p");
  const std::string file = folder + "/main.py";
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"{", 400, "bad request\n"},
      {R"({"path":7})", 400, "bad request\n"},
      {R"({"path":"  "})", 400, "path is required\n"},
      {Json{{"path", file}}.dump(), 400, file + " is not a directory\n"},
      {Json{{"path", folder + "/missing"}}.dump(), 404, "stat " + folder + "/missing: No such file or directory\n"},
  };
  // The cases follow the handler's checks in order: unparsable body, wrong type, blank path, a
  // file in place of a folder, and a missing folder, the one that gives 404.
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/project", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  auto put = Do("PUT", "/api/project");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "GET or POST only\n");
  EXPECT_TRUE(Settings().Load().project_dir.empty());
  // The handler logs after it has saved the folder, so a refusal leaves neither a setting nor a
  // log line.
  EXPECT_TRUE(Logs().empty());
}

TEST_F(ProjectTest, ANewFolderIsSavedAndIndexedWhileTheEngineIsDown) {
  Start();
  const std::string folder = Folder("p");
  // The trailing slash must be gone from the reply, the settings and the log lines below.
  auto r = Post(folder + "/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  Json j = r.Json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["project_dir"], folder);
  EXPECT_EQ(j["indexing"], true);
  EXPECT_EQ(j["tools"], "the engine is not running — its tools use the new project directory as soon as it starts");
  // Text under "tools" alone is no sign of success; this key is, and no engine took the path here.
  EXPECT_FALSE(j.contains("rerooted"));
  EXPECT_EQ(Settings().Load().project_dir, folder);

  Json got = Idle();
  EXPECT_EQ(got["project_dir"], folder);
  EXPECT_EQ(got["source"], "config");
  EXPECT_EQ(got["exists"], true);
  EXPECT_EQ(got["last_index"]["ok"], true);
  EXPECT_EQ(got["last_index"]["root"], folder);
  EXPECT_TRUE(got["last_index"]["duration_ms"].is_number_integer());
  EXPECT_EQ(got["lumaweb"]["index_status"], "ready");
  // The one symbol is helper() from main.py.
  EXPECT_EQ(got["lumaweb"]["symbols"], 1);
  WaitLog("info LumaWeb index ready for " + folder);
  EXPECT_EQ(Logs(),
            (std::vector<std::string>{"info project directory set to " + folder, "info LumaWeb indexing " + folder,
                                      "info LumaWeb index ready for " + folder}));
}

TEST_F(ProjectTest, AnUnreachableEngineLeavesTheFolderSavedAndIndexed) {
  deps_.engine_addr = "127.0.0.1:1/";  // nothing listens on port 1
  Start();
  const std::string folder = Folder("p");
  auto r = Post(folder);
  ASSERT_EQ(r.status, 200) << r.body;
  // The rest of the text comes from the network layer, so just the prefix is compared.
  EXPECT_TRUE(r.Json()["tools"].get<std::string>().starts_with("could not reach the engine: ")) << r.body;
  EXPECT_EQ(Idle()["last_index"]["ok"], true);
}

// Holds every pass at the top of the given root until released.
struct Gate {
  // mu guards the two flags, and the one condition variable carries both signals: the pass telling
  // the test it has arrived, and the test letting the pass go on.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  // Has to be set before a pass starts, since the hook compares each listed folder with it.
  std::string root;
  void Install(brelm::tools::lumaweb::Store& store) {
    // The hook keeps a pointer to this gate, so the gate must outlive any pass that may still list
    // folders.
    store.ListDir = [this](const std::string& dir) -> base::Result<std::vector<std::string>> {
      std::unique_lock lk(mu);
      if (dir == root) {
        entered = true;
        cv.notify_all();
        // Waiting releases mu, which lets WaitEntered() and Open() take it. Once open, the gate
        // stays open, so later passes of the same root go straight through.
        cv.wait(lk, [&] { return open; });
      }
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
      return names;
    };
  }
  void WaitEntered() {
    std::unique_lock lk(mu);
    // entered is never reset, so this returns at once when the pass got here first.
    cv.wait(lk, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(ProjectTest, FoldersChosenDuringAPassLeaveOnlyTheNewestQueued) {
  Start();
  const std::string a = Folder("a"), b = Folder("b"), c = Folder("c");
  Gate gate;
  gate.root = a;
  // Installed before the first request; a pass started earlier could be through the folder before
  // there was a gate.
  gate.Install(*server().zezIziStore());
  ASSERT_EQ(Post(a).status, 200);
  // From here on the pass for a is surely running, so the next two requests can't start a task and
  // must go to the queue.
  gate.WaitEntered();
  ASSERT_EQ(Post(b).status, 200);
  ASSERT_EQ(Post(c).status, 200);
  gate.Open();
  // The loop stays marked as running between its passes, so this can't return with the result for
  // a.
  Json got = Idle();
  EXPECT_EQ(got["last_index"]["root"], c);
  EXPECT_EQ(got["last_index"]["ok"], true);
  WaitLog("info LumaWeb index ready for " + c);
  std::vector<std::string> passes;
  for (const auto& line : Logs()) {
    if (line.starts_with("info LumaWeb")) passes.push_back(line);
  }
  // b is missing because c replaced it in the queue, and a has no "ready" line because a
  // superseded pass logs just that it was superseded.
  EXPECT_EQ(passes, (std::vector<std::string>{"info LumaWeb indexing " + a,
                                              "info LumaWeb pass for " + a + " superseded — re-indexing " + c,
                                              "info LumaWeb indexing " + c, "info LumaWeb index ready for " + c}));
}

TEST_F(ProjectTest, TheFolderBeingIndexedIsNotIndexedTwice) {
  Start();
  const std::string a = Folder("a");
  Gate gate;
  gate.root = a;
  gate.Install(*server().zezIziStore());
  ASSERT_EQ(Post(a).status, 200);
  gate.WaitEntered();
  // Queues a while a is being indexed; the loop then finds the queued path equal to its own and
  // stops, which leaves the count at 1.
  ASSERT_EQ(Post(a).status, 200);
  gate.Open();
  EXPECT_EQ(Idle()["last_index"]["ok"], true);
  int passes = 0;
  // Adds 1 for each line equal to the start line. That line is written before its pass begins, so
  // once the task is idle none can still be due.
  for (const auto& line : Logs()) passes += line == "info LumaWeb indexing " + a;
  EXPECT_EQ(passes, 1);
}

TEST_F(ProjectTest, AReindexWaitsForAPassStartedElsewhereThenMakesItsOwn) {
  const std::string a = Folder("a");
  deps_.launch_cwd = a;
  Start();
  auto store = server().zezIziStore();
  Gate gate;
  gate.root = a;
  gate.Install(*store);
  // Without "wait" the call returns while the pass is still going, and the gate then holds that
  // pass open.
  ASSERT_EQ(store->Handle("lumaweb_index", Json::object())["status"], "started");  // as the code-graph view starts one
  gate.WaitEntered();
  ASSERT_EQ(Post(a).status, 200);
  gate.Open();
  Json got = Idle();
  EXPECT_EQ(got["last_index"]["ok"], true);
  EXPECT_FALSE(got["last_index"].contains("status")) << got.dump();  // its own pass, not the other's progress
  EXPECT_EQ(got["last_index"]["unchanged"], true);                   // the other pass indexed the tree already
  WaitLog("info LumaWeb index ready for " + a);
}

TEST_F(ProjectTest, TheFreshnessLoopLogsChangesOnce) {
  deps_.lw_reindex_seconds = " 1 ";
  // With the setting of 1 this makes a period of 10 ms, so the loop ticks many times within the
  // test.
  deps_.lw_reindex_unit = std::chrono::milliseconds(10);
  const std::string folder = Folder("p");
  deps_.launch_cwd = folder;
  {
    brelm::tools::lumaweb::Store indexed;  // built before the loop starts, so its first passes find nothing new
    indexed.Root = folder;
    ASSERT_EQ(indexed.Handle("lumaweb_index", {{"wait", true}})["ok"], true);
  }
  Start();
  // An unchanged result shows that the loop has made a pass over the original file, so the change
  // logged later can come from the append alone.
  WaitFor([&] {
    return server().zezIziStore()->Handle("lumaweb_status", Json::object())["last_index"]["unchanged"] == true;
  });
  std::ofstream(folder + "/main.py", std::ios::app) << "def other():\n    return helper()\n";
  const std::string line = "info LumaWeb freshness: re-indexed (changed=1 deleted=0)";
  auto count = [&] {
    int n = 0;
    for (const auto& l : Logs()) n += l == line;
    return n;
  };
  WaitFor([&] { return count() == 1; });
  // Later passes find nothing changed and stay silent.
  WaitFor([&] {
    return server().zezIziStore()->Handle("lumaweb_status", Json::object())["last_index"]["unchanged"] == true;
  });
  // Comparing the whole log also catches a start-up pass or a quiet pass that logged something.
  EXPECT_EQ(Logs(), std::vector<std::string>{line});
}

TEST_F(ProjectTest, ARepeatedFreshnessFailureIsLoggedOnce) {
  deps_.lw_reindex_seconds = "1";
  deps_.lw_reindex_unit = std::chrono::milliseconds(5);
  deps_.zez_izi_root = "/";  // refused without confirmation, pass after pass
  Start();
  const std::string line =
      "error LumaWeb freshness pass failed: refusing to index / without confirm:true — it looks like a whole home "
      "directory or filesystem root. Set the project directory to the actual project (Tovrani settings or POST "
      "/api/project), or pass confirm:true to index it all deliberately.";
  // Waits for the first failure, so that the pause after it covers repeats of an error already
  // logged.
  WaitFor([&] { return !Logs().empty(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // twenty more ticks
  EXPECT_EQ(Logs(), std::vector<std::string>{line});
}

TEST_F(ProjectTest, AZeroOrNegativePeriodSwitchesTheLoopOff) {
  for (const char* period : {"0", "-3"}) {
    deps_.lw_reindex_seconds = period;
    // The first turn has no server yet and must start one; the second restarts it so that the new
    // period is read.
    if (server_) {
      Restart();
    } else {
      Start();
    }
  }
  // One line per start, both in the same log. Zero and negative numbers are valid input that turns
  // the loop off; they don't fall back to the default of 120.
  EXPECT_EQ(Logs(), (std::vector<std::string>{"info LumaWeb freshness loop disabled (TOVRANI_LW_REINDEX_SECONDS<=0)",
                                              "info LumaWeb freshness loop disabled (TOVRANI_LW_REINDEX_SECONDS<=0)"}));
}

}  // namespace
}  // namespace tovrani::live
