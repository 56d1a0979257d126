#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "live/routes.hpp"
#include "live/test_web.hpp"

namespace tovrani::live {
namespace {

namespace fs = std::filesystem;

class ProjectTest : public testweb::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    deps_.launch_cwd = "";
    deps_.zez_izi_root = "";
  }
  Server& server() { return *web_.server; }
  std::string Folder(const std::string& name) {
    fs::path p = fs::path(dir_.path()) / name;
    fs::create_directories(p);
    return p.string();
  }
};

TEST_F(ProjectTest, RootIsTheConfiguredFolderElseTheLaunchFolderElseTheWorkingFolder) {
  Start();
  EXPECT_EQ(server().projectRoot(), fs::current_path().string());
  EXPECT_EQ(server().zezIziRoot(), fs::current_path().string());

  deps_.launch_cwd = "  /launch/here \n";
  Restart();
  EXPECT_EQ(server().projectRoot(), "/launch/here");

  const std::string chosen = Folder("chosen");
  ASSERT_TRUE(server().SetProjectDir(chosen));
  EXPECT_EQ(server().projectRoot(), chosen);
  EXPECT_EQ(server().zezIziRoot(), chosen);

  deps_.zez_izi_root = " /graph/root ";
  Restart();  // a new server reads the saved folder from the settings file
  EXPECT_EQ(server().projectRoot(), chosen);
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
  for (auto& g : got) callers.emplace_back([&] { g = server().zezIziStore(); });
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  auto store = got[0];
  EXPECT_EQ(store->root(), first);
  EXPECT_EQ(store->RuntimePref, "cpu");

  const std::string second = Folder("second");
  ASSERT_TRUE(server().SetProjectDir(second));
  EXPECT_EQ(server().zezIziStore(), store);
  EXPECT_EQ(store->root(), second);

  // The store's database follows the root: an index pass writes under the new folder.
  auto result = store->Handle("lumaweb_index", {{"wait", true}});
  EXPECT_EQ(result.value("ok", false), true) << result.dump();
  EXPECT_TRUE(fs::exists(fs::path(second) / ".lumaweb" / "lumaweb.db"));
  EXPECT_FALSE(fs::exists(fs::path(first) / ".lumaweb"));
}

}  // namespace
}  // namespace tovrani::live
