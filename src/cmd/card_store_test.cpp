#include "cmd/card_store.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "cmd/serve.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::cmd {
namespace {

// The web server's card API reads the card store of the data directory through the adapter,
// in the shapes of the store's records.
TEST(CardStoreAdapter, OpensInTheDataDirectoryAndShapesRecords) {
  testing::TempDir data;
  auto opened = OpenCardStore(data.path());
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_TRUE(std::filesystem::exists(data.path() + "/vaulets.db"));
  auto& cards = **opened;

  auto created =
      cards.Propose("s1", "session", {"read"},
                    {live::CardSpec{.title = "a", .body = "do a", .role = "Reader", .tools = {"read", "grep"}},
                     live::CardSpec{.title = "b", .body = "do b", .parents = {0}}});
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_EQ(created->size(), 2u);
  auto board = cards.BoardCards("s1");
  ASSERT_TRUE(board);
  const auto& first = (*board)[0];
  EXPECT_EQ(first["tools"], base::json::Json::array({"read"}));
  EXPECT_EQ(first["session_id"], "s1");
  EXPECT_FALSE(first.contains("namespace") || first.contains("parents") || first.contains("result") ||
               first.contains("signature"));
  EXPECT_EQ((*board)[1]["parents"], base::json::Json::array({first["id"]}));
  ASSERT_TRUE(cards.Complete(first["id"], true, "done a", "verify:ok"));
  auto boards = cards.RecentBoards(0);
  ASSERT_EQ(boards->size(), 1u);
  EXPECT_EQ((*boards)[0]["done"], 1);
  EXPECT_EQ((*boards)[0]["lead"], "a");
  auto lib = cards.LibraryList("session", 10);
  ASSERT_EQ(lib->size(), 1u);
  EXPECT_EQ((*lib)[0]["signature"], "reader|grep+read");
  EXPECT_TRUE((*lib)[0]["last_used_at"].is_string());
  EXPECT_EQ(*cards.DeleteBoard("s1"), 2);

  // serve hands the opener to the web server's record.
  ServeDeps deps;
  deps.open_cards = [](const std::string& dir) { return OpenCardStore(dir); };
  const live::Deps web = WebDeps(deps, base::env::Vars{}, "127.0.0.1:0", "http://127.0.0.1:9");
  EXPECT_TRUE(web.open_cards);
  // The process's environment, and the data folder it names, read once.
  EXPECT_TRUE(web.env.IsProcess());
  EXPECT_EQ(web.data_dir, auth::DataDir());
}

}  // namespace
}  // namespace tovrani::cmd
