/*
 * Exercises the channel store against a real database file, using a clock that the tests move by
 * hand. The fixture opens a store in a temporary directory and points its Now hook at now_, so
 * expiry, history windows and purging can be checked to the second without waiting. Each test then
 * follows one area through a sequence of calls in which later expectations build on rows left by
 * earlier ones, so the order of the steps matters. Where the public methods don't show enough, a
 * test reads the tables directly through DB().
 */
#include "channels/store.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::channels {
namespace {

using tovrani::testing::TempDir;

// A store on a real channels.db with a clock the test moves.
class StoreTest : public ::testing::Test {
 protected:
  // The clock is replaced after Open has returned, so the schema work inside Open does not run on
  // the test's clock. The lambda reads now_ at the moment of the call, so a change to now_ takes
  // effect from the next store call on.
  void SetUp() override {
    auto s = Store::Open(dir_.path());
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    store_->Now = [this] { return now_; };
  }
  void TearDown() override { (void)store_->Close(); }

  // The defaults give a direct chat in which the user id and the chat id are both 42. The event id
  // has no default, because the store recognises a repeat by it and a test has to choose between a
  // new and a repeated one.
  Inbound Message(const std::string& event, const std::string& user = "42", const std::string& chat = "42",
                  const std::string& text = "hi") {
    Inbound in;
    in.Target = {"telegram", "default", chat, "direct", ""};
    in.From = {user, "@" + user};
    in.EventID = event;
    in.Text = text;
    return in;
  }
  // Uses EXPECT, since ASSERT returns without a value and would not compile in a function that
  // returns an id. A refused message yields 0 and the test goes on.
  int64_t Receive(const Inbound& in) {
    auto id = store_->Receive(MarshalInbound(in), in);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // Declared before store_, so it is destroyed after it and the directory object outlives the open
  // database.
  TempDir dir_;
  std::shared_ptr<Store> store_;
  double now_ = 1'700'000'000;
};

TEST_F(StoreTest, SchemaHasItsTablesAndTheWidenedPrefs) {
  auto cols = store_->DB().Columns("channel_conv_prefs");
  ASSERT_TRUE(cols);
  // The comparison includes the order: five original columns, then the four that were added later.
  EXPECT_EQ(*cols, (std::vector<std::string>{"channel", "account_id", "chat_id", "model", "updated_at", "tools",
                                             "delegate", "think", "history_window"}));
  for (const char* t : {"channel_inbox", "channel_groups", "channel_pairing"}) {
    EXPECT_FALSE(store_->DB().Columns(t)->empty()) << t;
  }
  // A database from before the four later columns gains them; a second open is quiet.
  TempDir old;
  {
    // Builds the older layout by hand with five columns and closes it, so that Store::Open below
    // meets an existing file.
    auto db = base::sqlite::Db::Open(std::filesystem::path(old.path()) / "channels.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->ExecScript(
        "CREATE TABLE channel_conv_prefs (channel TEXT NOT NULL, account_id TEXT NOT NULL, chat_id TEXT NOT NULL, "
        "model TEXT NOT NULL DEFAULT '', updated_at REAL NOT NULL, PRIMARY KEY (channel, account_id, chat_id))"));
    (void)(*db)->Close();
  }
  // The first pass adds the four columns, 5 + 4 = 9. The second meets a table that already has
  // them, where adding a column again would be an error in SQLite, so Open has to notice that
  // there is nothing to add.
  for (int i = 0; i < 2; ++i) {
    auto s = Store::Open(old.path());
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->DB().Columns("channel_conv_prefs")->size(), 9u);
    (void)(*s)->Close();
  }
}

TEST_F(StoreTest, InboxDropsRepeatsAndReadsHistory) {
  auto in = Message("e1");
  // A blank account is stored as "default", which the row read below confirms.
  in.Target.AccountID = "  ";
  int64_t first = Receive(in);
  auto again = store_->Receive(MarshalInbound(in), in);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyHandled));
  EXPECT_EQ(again.error().Message(), "channels: event already handled");
  auto row = store_->DB().QueryRow("SELECT account_id, status FROM channel_inbox WHERE id = ?", first);
  EXPECT_EQ((*row)->Text(0), "default");
  EXPECT_EQ((*row)->Text(1), "received");
  in.Target.AccountID = "ops";
  EXPECT_TRUE(store_->Receive(MarshalInbound(in), in));  // another account: stored again
  auto no_event = Message("");
  EXPECT_EQ(store_->Receive("{}", no_event).error().Message(),
            "channels: an inbound message needs a platform event id");

  ASSERT_TRUE(store_->Advance(first, "failed", "boom", "r1"));
  // The second Advance clears the error text with its empty value but keeps reply id r1, so an
  // empty reply id means no change while an empty error means no error.
  ASSERT_TRUE(store_->Advance(first, "delivered", "", ""));
  row = store_->DB().QueryRow("SELECT status, error_text, reply_id FROM channel_inbox WHERE id = ?", first);
  EXPECT_EQ((*row)->Text(0), "delivered");
  EXPECT_EQ((*row)->Text(1), "");
  EXPECT_EQ((*row)->Text(2), "r1");

  // History: the five newest other messages since the time given, oldest first; blank texts
  // are dropped after the limit.
  std::vector<int64_t> ids;
  for (int i = 0; i < 8; ++i) {
    now_ += 10;
    ids.push_back(Receive(Message("h" + std::to_string(i), "7", "chat", i == 6 ? "  " : "m" + std::to_string(i))));
  }
  // The messages are stored 10 to 80 seconds after the start and the clock now stands at 80, so
  // the window opens at 15 and h0 falls out. h7 is excluded by id, and the limit of five takes h6
  // down to h2, which pushes out h1. h6 is blank and is dropped without a replacement, leaving
  // four texts. The empty account finds rows stored under "default".
  auto hist = store_->InboxHistory("telegram", "", "chat", 5, ids[7], now_ - 65);
  ASSERT_TRUE(hist);
  std::vector<std::string> texts;
  for (const auto& h : *hist) texts.push_back(h.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"m2", "m3", "m4", "m5"}));
  EXPECT_TRUE(store_->InboxHistory("telegram", "", "chat", 0, 0, 0)->empty());

  // Purge.
  EXPECT_EQ(store_->PurgeInboxOlderThan(0).error().Message(), "purge cap must be positive, got 0");
  now_ += 2 * 86400;
  // Ten rows are the two copies of e1, one per account, and the eight history messages. The
  // message without an event id was refused and left no row.
  EXPECT_EQ(*store_->PurgeInboxOlderThan(1), 10);
}

TEST_F(StoreTest, PairingLifecycleOnTheClock) {
  // The alphabet leaves out I, O, 0 and 1, which are easily confused when a code is typed by hand.
  const std::regex code_form("[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}");
  auto c1 = store_->Challenge("telegram", "", "42", "@alice");
  ASSERT_TRUE(c1) << c1.error().Message();
  EXPECT_TRUE(std::regex_match(*c1, code_form)) << *c1;
  auto stored = store_->DB().QueryRow("SELECT code FROM channel_pairing WHERE user_id = '42'");
  // The database holds a salt of 16 hex digits and a SHA-256 digest of 64, not the code that was
  // handed out.
  EXPECT_TRUE(std::regex_match((*stored)->Text(0), std::regex("[0-9a-f]{16}\\$[0-9a-f]{64}")));
  EXPECT_EQ(store_->PairingState("telegram", "default", "42"), "pending");

  // A second message within the lifetime: a new code; the first stops working.
  now_ += 60;
  auto c2 = store_->Challenge("telegram", "", "42", "@alice");
  ASSERT_TRUE(c2);
  EXPECT_NE(*c1, *c2);
  EXPECT_FALSE(store_->Approve("telegram", *c1));

  // 20 minutes after the first request: a renewal that lives 15 minutes from now.
  now_ += 19 * 60;
  EXPECT_EQ(store_->ExpiredPairings()->size(), 1u);
  auto c3 = store_->Challenge("telegram", "", "42", "@alice");
  ASSERT_TRUE(c3);
  EXPECT_EQ(store_->PendingPairings()->size(), 1u);
  // c3 is now 901 seconds old against a lifetime of 900. Going back two seconds makes it 899, and
  // the same code is accepted, so the refused attempt did not use up the request.
  now_ += 15 * 60 + 1;
  EXPECT_EQ(store_->Approve("telegram", *c3).error().Message(),
            "no pending request for that code on telegram — codes expire after 15m0s; ask them to message the bot "
            "again");
  now_ -= 2;
  // Spaces around the code and lower case letters are accepted, as a person may type it that way.
  auto ok = store_->Approve("telegram", "  " + base::ToLower(*c3) + " ");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->State, "approved");
  EXPECT_EQ(ok->AccountID, "default");
  EXPECT_EQ(ok->Code, "");
  EXPECT_EQ(*store_->Challenge("telegram", "", "42", "@alice"), "");
  auto approved = store_->ApprovedIdentities();
  ASSERT_EQ(approved->size(), 1u);
  // This test stores no inbox messages, so the approved person has no count and no last-seen time.
  EXPECT_EQ((*approved)[0].Messages, 0);
  EXPECT_EQ((*approved)[0].LastSeen, 0);
  ASSERT_TRUE(store_->Revoke("telegram", "default", "42"));
  EXPECT_EQ(store_->PairingState("telegram", "default", "42"), "");
  // Revoking somebody who was never paired succeeds, so callers need not check first.
  EXPECT_TRUE(store_->Revoke("telegram", "default", "never"));
  EXPECT_FALSE(store_->Challenge("telegram", "", "42", "@alice")->empty());

  EXPECT_TRUE(CodeMatches("PLAINCODE", "PLAINCODE"));
  // A stored value with an empty salt is not accepted as a match for the text after the dollar
  // sign.
  EXPECT_FALSE(CodeMatches("$abc", "abc"));
}

TEST_F(StoreTest, ThreeLiveCodesPerAccountAndOldRequestsGo) {
  for (const char* u : {"1", "2", "3"}) ASSERT_TRUE(store_->Challenge("telegram", "ops", u, u));
  auto full = store_->Challenge("telegram", "ops", "4", "4");
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrPairingQueueFull));
  EXPECT_TRUE(store_->Challenge("telegram", "default", "4", "4"));  // another account has room
  // A renewal of one of the three is no new request.
  EXPECT_TRUE(store_->Challenge("telegram", "ops", "1", "1"));
  now_ += 15 * 60 + 1;
  // The three codes from the start have expired and no longer count towards the limit, although
  // their rows still exist.
  EXPECT_TRUE(store_->Challenge("telegram", "ops", "4", "4"));
  // Eight days on, the next new request deletes the old pending rows; none is listed.
  now_ += 8 * 86400;
  EXPECT_TRUE(store_->Challenge("telegram", "ops", "5", "5"));
  auto left = store_->DB().QueryRow("SELECT COUNT(*) FROM channel_pairing");
  // Five pending rows, four under ops and one under default, are past the seven days of
  // kPendingKeepSeconds. The request of user 5 removes them and is the one row left.
  EXPECT_EQ((*left)->Int(0), 1);
  EXPECT_TRUE(store_->ExpiredPairings()->empty());
}

TEST_F(StoreTest, GroupsImportAndDecisions) {
  Target g{"telegram", "ops", "-100", "group", ""};
  EXPECT_TRUE(*store_->GroupSeen(g, " Team "));
  // The second sighting has no title. It counts as a message but must not wipe the title stored by
  // the first.
  EXPECT_FALSE(*store_->GroupSeen(g, ""));
  auto groups = store_->Groups("telegram", "ops");
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].Title, "Team");
  EXPECT_EQ((*groups)[0].Messages, 2);
  EXPECT_FALSE(store_->GroupAllowed("telegram", "ops", "-100"));

  EXPECT_EQ(store_->SetGroupAllowed("telegram", "ops", "  ", true).error().Message(), "a group needs a chat id");
  ASSERT_TRUE(store_->SetGroupAllowed("telegram", "ops", "-200", false));
  // The import allows new and undecided groups and leaves a blocked one blocked.
  ASSERT_TRUE(store_->ImportAllowedGroups("telegram", "ops", {"-100", " -200 ", "-300", " "}));
  EXPECT_TRUE(store_->GroupAllowed("telegram", "ops", "-100"));
  EXPECT_FALSE(store_->GroupAllowed("telegram", "ops", "-200"));
  EXPECT_TRUE(store_->GroupAllowed("telegram", "ops", "-300"));
  // A group made by a decision reports its first real message as first.
  EXPECT_TRUE(*store_->GroupSeen({"telegram", "ops", "-300", "group", ""}, ""));
  ASSERT_TRUE(store_->ForgetGroup("telegram", "ops", "-100"));
  EXPECT_FALSE(store_->GroupAllowed("telegram", "ops", "-100"));
}

TEST_F(StoreTest, PerChatPreferences) {
  ASSERT_TRUE(store_->SetConvToggle("telegram", "", "42", "tools", "off"));
  ASSERT_TRUE(store_->SetConvWindow("telegram", "", "42", "7d"));
  // The toggle and the window have already created the row, so a row without a model must read as
  // no model.
  EXPECT_EQ(store_->ConvModel("telegram", "", "42"), "");
  ASSERT_TRUE(store_->SetConvModel("telegram", "", "42", " qwen3 big "));
  EXPECT_EQ(store_->ConvModel("telegram", "default", "42"), "qwen3 big");
  auto tg = store_->ConvTogglesFor("telegram", "", "42");
  EXPECT_EQ(tg.Tools, "off");
  EXPECT_EQ(tg.Window, "7d");
  // Toggle values are compared exactly, so "On" is refused and the stored "off" stays.
  EXPECT_EQ(store_->SetConvToggle("telegram", "", "42", "tools", "On").error().Message(),
            "toggle value must be on or off");
  EXPECT_EQ(store_->SetConvToggle("telegram", "", "42", "verbose", "on").error().Message(),
            "unknown toggle \"verbose\"");
  // An empty model removes the whole row, switches and window included.
  ASSERT_TRUE(store_->SetConvModel("telegram", "", "42", "  "));
  tg = store_->ConvTogglesFor("telegram", "", "42");
  EXPECT_EQ(tg.Tools, "");
  EXPECT_EQ(tg.Window, "");
}

}  // namespace
}  // namespace tovrani::channels
