/*
 * Checks how saved threads, checkpoints and stale marks decide which thread a chat resumes. Each
 * test starts from a fresh fixture with session s-1 created, writes through the store's public
 * calls, then compares what the store returns with the flags and times read straight from
 * cli_bindings. The order of the saves matters, since the last saved thread becomes the active
 * one.
 */
#include <string>

#include <gtest/gtest.h>

#include "session/session.hpp"
#include "session/test_util.hpp"

namespace tovrani::session {
namespace {

class BindingsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store_->Create("s-1", "", ""));
  }
  // Joins both flags as active/stale, so "1/0" is the thread in use and "0/1" a retired one.
  std::string Flags(const std::string& thread) {
    auto row = store_->DB()->QueryRow(
        "SELECT active || '/' || stale FROM cli_bindings WHERE session_id = 's-1' AND cli_session_id = ?", thread);
    return row && *row ? (*row)->Text(std::size_t{0}) : "none";
  }
  // A missing row gives -1, which cannot be mistaken for the 0 of a thread that has had no
  // success.
  double LastSuccess(const std::string& thread) {
    auto row = store_->DB()->QueryRow(
        "SELECT last_success_at FROM cli_bindings WHERE session_id = 's-1' AND cli_session_id = ?", thread);
    return row && *row ? (*row)->Real(std::size_t{0}) : -1;
  }
};

TEST_F(BindingsTest, SavesWithMissingIdsWriteNothing) {
  ASSERT_TRUE(store_->SaveCLISession("s-1", "", "t-1", 3));
  ASSERT_TRUE(store_->SaveCLISession("s-1", "claude", "", 3));
  ASSERT_TRUE(store_->SaveCLISession("", "claude", "t-1", 3));
  store_->SaveCLICheckpoint("s-1", "claude", "", "m-1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cli_bindings WHERE session_id = ?", "s-1"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cli_sessions WHERE session_id = ?", "s-1"), 0);
  EXPECT_FALSE(store_->CLISession("s-1", "claude"));
  // An unknown session is an error, unlike the missing ids above, which succeed without writing.
  EXPECT_FALSE(store_->SaveCLISession("s-unknown", "claude", "t-1", 1));
}

TEST_F(BindingsTest, NewestSavedThreadIsActiveAndCheckpointsOnlyMoveForward) {
  ASSERT_TRUE(store_->SaveCLISession("s-1", "claude", "t-a", 2));
  ASSERT_TRUE(store_->SaveCLISession("s-1", "claude", "t-b", 5));
  EXPECT_EQ(Flags("t-a"), "0/0");
  EXPECT_EQ(Flags("t-b"), "1/0");
  auto got = store_->CLISession("s-1", "claude");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ThreadID, "t-b");
  EXPECT_EQ(got->Sent, 5);
  EXPECT_FALSE(store_->CLISession("s-1", "codex"));

  store_->SaveCLICheckpoint("s-1", "claude", "t-b", "m-7");
  double success = LastSuccess("t-b");
  EXPECT_GT(success, 0);
  // An empty message id keeps m-7 as the checkpoint but still counts as a newer success.
  store_->SaveCLICheckpoint("s-1", "claude", "t-b", "");
  auto cp = store_->CLICheckpoint("s-1", "claude");
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->LastSeenMessageID, "m-7");
  EXPECT_GT(LastSuccess("t-b"), success);

  success = LastSuccess("t-b");
  // A plain save passes no success, so the stored time must stay exactly equal.
  ASSERT_TRUE(store_->SaveCLISession("s-1", "claude", "t-b", 6));
  EXPECT_EQ(LastSuccess("t-b"), success);
}

TEST_F(BindingsTest, StaleThreadsFallBackToOlderOnes) {
  ASSERT_TRUE(store_->SaveCLISession("s-1", "claude", "t-a", 2));
  store_->SaveCLICheckpoint("s-1", "claude", "t-a", "m-2");
  // Saving t-b next makes t-c inactive without making it stale, which the first mark below needs.
  ASSERT_TRUE(store_->SaveCLISession("s-1", "claude", "t-c", 2));
  ASSERT_TRUE(store_->SaveCLISession("s-1", "claude", "t-b", 4));

  // Marking an inactive thread stale leaves the active one in use.
  store_->MarkBindingStale("s-1", "claude", "t-c");
  EXPECT_EQ(store_->CLISession("s-1", "claude")->ThreadID, "t-b");

  // Dropping the harness state: the most recently successful older thread takes over.
  store_->DropCLISession("s-1", "claude");
  EXPECT_EQ(Flags("t-b"), "0/1");
  auto got = store_->CLISession("s-1", "claude");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ThreadID, "t-a");
  // The count of 4 saved with t-b was deleted by the drop, so t-a starts from 0.
  EXPECT_EQ(got->Sent, 0);
  EXPECT_EQ(store_->CLICheckpoint("s-1", "claude")->LastSeenMessageID, "m-2");

  // Saving a stale thread again brings it back.
  ASSERT_TRUE(store_->SaveCLISession("s-1", "claude", "t-b", 9));
  EXPECT_EQ(Flags("t-b"), "1/0");
  EXPECT_EQ(Flags("t-a"), "0/0");

  // The empty id retires the active t-b. With t-a then marked by name and t-c stale since earlier,
  // no thread is left to choose.
  store_->MarkBindingStale("s-1", "claude", "");
  store_->MarkBindingStale("s-1", "claude", "t-a");
  EXPECT_FALSE(store_->CLISession("s-1", "claude"));
  EXPECT_FALSE(store_->CLICheckpoint("s-1", "claude"));
}

}  // namespace
}  // namespace tovrani::session
