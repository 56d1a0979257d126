/*
 * Runs the card store and its tool adapter against a real SQLite file in a temporary directory,
 * with a new fixture, directory and database for each fixture test. The fixture opens the store,
 * gives it a stepping clock and attaches a change signal; the tests then propose cards, claim or
 * complete them, and check readiness, learned personas and listings. Stored columns are read, and
 * some states set up, through further connections to the same file, which see a change once the
 * store's call has committed it. The order of calls within a test therefore matters.
 */
#include "durnels/durnels.hpp"

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/test_support.hpp"

namespace tovrani::durnels {
namespace {

using testing::TempDir;

// A clock that moves one second per reading, so every write has its own time.
std::function<std::chrono::system_clock::time_point()> Ticking() {
  // The counter is held by pointer because std::function copies its callable and an atomic cannot
  // be copied; copies of the clock thus share one sequence. fetch_add returns the old value, so
  // the first reading is 1'700'000'000 itself.
  auto n = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  return [n] { return std::chrono::system_clock::time_point(std::chrono::seconds(n->fetch_add(1))); };
}

class Durnels : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir.path());
    ASSERT_TRUE(s) << s.error().Message();
    store = *s;
    // Set after Open, so the first proposal of a test gets the first tick. The id and created_at
    // checks below count on that.
    store->Now = Ticking();
    store->Changes = changes;
  }
  // Calls fn after each change the store tells of.
  void OnChange(std::function<void()> fn) { changes->Listen(std::move(fn)); }
  // One signal serves the whole test: OnChange replaces its listener and leaves the store's
  // pointer alone, so a test may start listening halfway through.
  std::shared_ptr<ChangeSignal> changes = std::make_shared<ChangeSignal>();
  std::vector<Card> Propose(const std::vector<CardSpec>& specs, const std::vector<std::string>& caller = {},
                            const std::string& ns = "session", const std::string& session = "s1") {
    auto c = store->Propose(session, ns, caller, specs);
    // An ASSERT macro returns void and cannot be used in a function with a result, so a failed
    // proposal is recorded here and yields an empty list.
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : std::vector<Card>{};
  }
  // Opens a new connection at each call, apart from the store's own, so it sees committed rows
  // rather than anything the store holds in memory.
  std::shared_ptr<base::sqlite::Db> Raw() { return *base::sqlite::Db::Open(dir.path() + "/vaulets.db"); }

  // Declared before the store because members are destroyed in reverse order: the fixture lets go
  // of the store before the directory object goes.
  TempDir dir;
  std::shared_ptr<Store> store;
};

// Tools are sorted but neither trimmed nor made unique: " x" keeps its space and b counts twice. A
// role with no letter or digit, such as "--", falls back to "worker" just as an empty one does.
TEST(DurnelsText, SignatureAndClipWords) {
  EXPECT_EQ(Signature("Senior Writer!", {"web_search", "file_write"}), "senior-writer|file_write+web_search");
  EXPECT_EQ(Signature("", {}), "worker|");
  EXPECT_EQ(Signature("--", {"b", "a", "b"}), "worker|a+b+b");
  EXPECT_EQ(Signature("  R&D  lead ", {" x"}), "r-d-lead| x");
  // With n = 12 a cut needs a space beyond byte 6. "alpha beta gamma" has one at 10 and is cut
  // there; "ab cdefghijklmnop" has its only space at 2, so it is cut at byte 12 inside the word.
  // The last text is 10 bytes after trimming and stays whole.
  const std::tuple<std::string, std::size_t, std::string> clips[] = {
      {"alpha beta gamma", 12, "alpha beta…"},
      {"abcdefghij klm", 12, "abcdefghij…"},
      {"ab cdefghijklmnop", 12, "ab cdefghijk…"},
      {"  short\ntext  ", 12, "short text"},
  };
  for (const auto& [in, n, want] : clips) EXPECT_EQ(clipWords(in, n), want) << in;
}

TEST_F(Durnels, OpenCreatesBothTablesWithVerifiesAndReopens) {
  auto cols = Raw()->Columns("cards");
  ASSERT_TRUE(cols);
  EXPECT_NE(std::find(cols->begin(), cols->end(), "verifies"), cols->end());
  EXPECT_FALSE(Raw()->Columns("library")->empty());
  // The fixture's store is still open here, so this covers both a second store on the file and a
  // migration that finds its tables in place.
  auto again = Store::Open(dir.path());
  ASSERT_TRUE(again) << again.error().Message();
}

// Indexes count from 0 within the batch. In a batch of two, parent 1 on card 1 is the card itself,
// and verifies = 2 is one past the end.
TEST_F(Durnels, ProposalErrorsRollTheBatchBack) {
  CardSpec ok{.title = "t", .body = "b"};
  const std::tuple<std::string, std::vector<CardSpec>, std::string> cases[] = {
      {"", {ok}, "session and namespace are required"},
      {"s1",
       {ok, CardSpec{.title = "t", .body = "   "}},
       "card 1: body is required — a fresh worker reads only the card"},
      {"s1", {ok, CardSpec{.body = "b", .parents = {1}}}, "card 1: parent index 1 is not another card in this batch"},
      {"s1", {ok, CardSpec{.body = "b", .parents = {-1}}}, "card 1: parent index -1 is not another card in this batch"},
      {"s1", {CardSpec{.body = "b", .verifies = 2}, ok}, "verifies index 2 is outside this batch of 2 cards"},
      {"s1",
       {CardSpec{.body = "b", .verifies = 0}},
       "a card cannot verify itself — promotion needs an INDEPENDENT check, so point `verifies` at a different card"},
  };
  int hooked = 0;
  OnChange([&] { ++hooked; });
  for (const auto& [session, specs, want] : cases) {
    auto r = store->Propose(session, "session", {}, specs);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
  EXPECT_EQ(hooked, 0);
  // Several cases put a valid card before the bad one, so an empty board shows that the valid card
  // was not kept either.
  EXPECT_TRUE(store->BoardCards("s1")->empty());
}

TEST_F(Durnels, ProposalIdsParentsToolsAndStoredLists) {
  int hooked = 0;
  OnChange([&] { ++hooked; });
  auto cards =
      Propose({CardSpec{.title = "", .body = "research", .role = "Researcher", .tools = {"web_search", "file_read"}},
               CardSpec{.title = "w", .body = "write", .parents = {0}, .verifies = 0}},
              {"web_search"});
  ASSERT_EQ(cards.size(), 2u);
  // One signal for the batch, not one for each of its two cards.
  EXPECT_EQ(hooked, 1);
  // The id holds the session, then the clock in nanoseconds (1'700'000'000 s with nine more
  // zeros), and ends with the card's index in the batch.
  EXPECT_TRUE(cards[0].id.starts_with("durnel-s1-1700000000000000000-")) << cards[0].id;
  EXPECT_TRUE(cards[1].id.ends_with("-1"));
  EXPECT_EQ(cards[0].assignee_kind, "inline");
  // The caller holds web_search alone, so file_read is dropped from the card's tools. The
  // signature checked below still names both.
  EXPECT_EQ(cards[0].tools, std::vector<std::string>{"web_search"});
  EXPECT_EQ(cards[1].parents, std::vector<std::string>{cards[0].id});
  auto row = Raw()->QueryRow("SELECT signature, tools, title FROM cards WHERE id = ?", cards[0].id);
  EXPECT_EQ((*row)->Text("signature"), "researcher|file_read+web_search");  // the full requested list
  EXPECT_EQ((*row)->Text("title"), "");
  auto second = Raw()->QueryRow("SELECT tools, parents, verifies, created_at FROM cards WHERE id = ?", cards[1].id);
  // An empty tool list is stored as the JSON text null, not as [], so a reader of this column has
  // to accept both forms.
  EXPECT_EQ((*second)->Text("tools"), "null");
  EXPECT_EQ((*second)->Text("verifies"), cards[0].id);
  EXPECT_DOUBLE_EQ((*second)->Real("created_at"), 1'700'000'000 + 1e-6);
  // Only the first is ready until it is done.
  auto ready = store->Ready("s1");
  ASSERT_EQ(ready->size(), 1u);
  EXPECT_EQ((*ready)[0].id, cards[0].id);

  auto agent =
      Propose({CardSpec{.body = "b", .role = "r", .tools = {"web_search"}, .tovrani_agent = "helper"}}, {"web_search"});
  // Naming an agent decides the assignee, and the card comes back without the role and tools that
  // the same spec gave.
  EXPECT_EQ(agent[0].assignee_kind, "tovrani");
  EXPECT_EQ(agent[0].assignee, "helper");
  EXPECT_TRUE(agent[0].tools.empty() && agent[0].role.empty());
}

// The inserted signature must match what Propose derives from the role and the sorted tools, and
// the namespace must match too. The persona then replaces the spec's "mine", and its stored tools
// win although the caller holds file_read as well.
TEST_F(Durnels, LibraryReuseKeepsTheFrozenToolbelt) {
  ASSERT_TRUE(
      Raw()->Exec("INSERT INTO library (id, namespace, signature, role, persona, tools, last_used_at, created_at) "
                  "VALUES ('lib-x', 'session', 'researcher|file_read+web_search', 'Researcher', 'You dig.', "
                  "'[\"web_search\"]', 1, 1)"));
  auto cards =
      Propose({CardSpec{.body = "b", .role = "Researcher", .persona = "mine", .tools = {"web_search", "file_read"}}},
              {"web_search", "file_read"});
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].assignee_kind, "library");
  EXPECT_EQ(cards[0].assignee, "lib-x");
  EXPECT_TRUE(cards[0].reused);
  EXPECT_EQ(cards[0].persona, "You dig.");
  EXPECT_EQ(cards[0].tools, std::vector<std::string>{"web_search"});
  EXPECT_GT((*Raw()->QueryRow("SELECT last_used_at FROM library WHERE id = 'lib-x'"))->Real(0), 1.0);
  // A library success bumps the persona without evidence.
  ASSERT_TRUE(store->Complete(cards[0].id, true, "r", ""));
  EXPECT_EQ((*Raw()->QueryRow("SELECT success_count FROM library WHERE id = 'lib-x'"))->Int(0), 2);
}

// Both Writer cards are proposed before either is completed, so neither finds a persona to reuse.
// The first success creates the row under the first card's id; the second has the same signature
// and updates that row: the count, template and evidence change, the id and persona "p1" stay.
TEST_F(Durnels, CompleteLearnsBumpsAndEvictsOverTheCap) {
  auto a = Propose({CardSpec{.body = "first", .role = "Writer", .persona = "p1"}});
  auto b = Propose({CardSpec{.body = "second", .role = "Writer", .persona = "p2"}});
  ASSERT_TRUE(store->Complete(a[0].id, true, "ok", "verify:ok"));
  auto lib = store->LibraryList("session", 0);
  ASSERT_EQ(lib->size(), 1u);
  EXPECT_EQ((*lib)[0].id, "lib-" + a[0].id);
  EXPECT_EQ((*lib)[0].success_count, 1);
  // The second card was proposed before the persona existed, so it is inline and teaches again.
  ASSERT_TRUE(store->Complete(b[0].id, true, "ok", "review:pass"));
  lib = store->LibraryList("session", 0);
  ASSERT_EQ(lib->size(), 1u);
  EXPECT_EQ((*lib)[0].success_count, 2);
  EXPECT_EQ((*lib)[0].task_template, "second");
  EXPECT_EQ((*lib)[0].persona, "p1");
  EXPECT_EQ((*Raw()->QueryRow("SELECT evidence FROM library"))->Text(0), "review:pass");
  // Failures, unverified successes and agent cards teach nothing.
  auto c = Propose({CardSpec{.body = "x", .role = "Other"}, CardSpec{.body = "y", .role = "Third"}});
  ASSERT_TRUE(store->Complete(c[0].id, false, "boom", "verify:ok"));
  ASSERT_TRUE(store->Complete(c[1].id, true, "fine", "  "));
  EXPECT_EQ(store->LibraryList("session", 0)->size(), 1u);
  EXPECT_EQ(*store->CardStatus(c[0].id), "failed");
  EXPECT_EQ(store->Complete("nope", true, "", "").error().Message(), "unknown card \"nope\"");

  // 64 more personas in another namespace: the least recently used "auto" one goes.
  std::vector<std::string> first_ids;
  // The 65 roles give 65 signatures, one above the cap of 64. The ticking clock gives them
  // distinct times, so the persona of role 0 is the oldest.
  for (int i = 0; i < 65; ++i) {
    auto card = Propose({CardSpec{.body = "b", .role = "role " + std::to_string(i)}}, {}, "crowd");
    ASSERT_TRUE(store->Complete(card[0].id, true, "ok", "verify:ok"));
    first_ids.push_back("lib-" + card[0].id);
  }
  // The limit must be given: a limit of 0 lists at most 50 and would hide whether 64 were kept.
  auto crowd = store->LibraryList("crowd", 200);
  ASSERT_EQ(crowd->size(), 64u);
  for (const auto& p : *crowd) EXPECT_NE(p.id, first_ids[0]);
  // The cap is counted by namespace: this persona is older than the whole crowd and still stays.
  EXPECT_EQ(store->LibraryList("session", 0)->size(), 1u);
}

// The draft succeeds without evidence and teaches nothing at first. When its verifier succeeds,
// the draft receives "peer:" plus the verifier's role as evidence, keeps its own result, and only
// then becomes a persona.
TEST_F(Durnels, PeerEvidenceSettlesTheVerifiedCard) {
  auto cards = Propose(
      {CardSpec{.body = "draft", .role = "Drafter"}, CardSpec{.body = "check", .role = "Reviewer", .verifies = 0}});
  ASSERT_TRUE(store->Complete(cards[0].id, true, "the draft", ""));
  EXPECT_TRUE(store->LibraryList("session", 0)->empty());
  ASSERT_TRUE(store->Complete(cards[1].id, true, "looks right", "review:pass"));
  auto row = Raw()->QueryRow("SELECT result, evidence FROM cards WHERE id = ?", cards[0].id);
  EXPECT_EQ((*row)->Text("result"), "the draft");
  EXPECT_EQ((*row)->Text("evidence"), "peer:Reviewer");
  // Looked up by id, since the reviewer's own verified success can add a persona too.
  EXPECT_EQ(Raw()->QueryRow("SELECT COUNT(*) FROM library WHERE id = ?", "lib-" + cards[0].id).value()->Int(0), 1);
}

TEST_F(Durnels, ReadinessFollowsParentsDeletedOrArchived) {
  auto cards = Propose({CardSpec{.body = "a"}, CardSpec{.body = "b"}, CardSpec{.body = "c", .parents = {0, 1}}});
  // The store has no call that archives a card, so the row is changed directly. An archived parent
  // counts as finished.
  ASSERT_TRUE(Raw()->Exec("UPDATE cards SET status = 'archived' WHERE id = ?", cards[0].id));
  EXPECT_EQ(store->Ready("s1")->size(), 1u);  // b only
  ASSERT_TRUE(store->Complete(cards[1].id, true, "", ""));
  ASSERT_EQ(store->Ready("s1")->size(), 1u);
  EXPECT_EQ((*store->Ready("s1"))[0].id, cards[2].id);
  EXPECT_EQ(*store->RunnableBoards(), std::vector<std::string>{"s1"});
  ASSERT_TRUE(Raw()->Exec("DELETE FROM cards WHERE id = ?", cards[1].id));
  // Card c was ready a moment ago, but a parent whose row is gone counts as unfinished and blocks
  // it again. RunnableBoards has to agree with Ready on this.
  EXPECT_TRUE(store->Ready("s1")->empty());
  EXPECT_TRUE(store->RunnableBoards()->empty());
}

TEST_F(Durnels, ClaimRequeueAndStrandedCards) {
  auto cards = Propose({CardSpec{.body = "a"}, CardSpec{.body = "b"}});
  EXPECT_TRUE(*store->Claim(cards[0].id));
  // Losing a claim is a normal answer of false, while a blank id is an error. A dispatcher must
  // tell the two apart.
  EXPECT_FALSE(*store->Claim(cards[0].id));
  EXPECT_EQ(store->Claim(" ").error().Message(), "Claim requires a card id");
  EXPECT_EQ(store->Requeue("").error().Message(), "Requeue requires a card id");
  ASSERT_TRUE(store->Requeue(cards[0].id));
  EXPECT_EQ(*store->CardStatus(cards[0].id), "todo");
  ASSERT_TRUE(*store->Claim(cards[0].id) && *store->Claim(cards[1].id));
  // Both cards are running at this point, so both are put back; the second call finds none left
  // and returns 0.
  EXPECT_EQ(*store->RequeueStranded(), 2);
  EXPECT_EQ(*store->RequeueStranded(), 0);
}

// Each thread has its own store and connection and walks the cards in the same order, so that both
// often want the same card at once.
TEST_F(Durnels, TwoStoresRacingClaimsEachCardOnce) {
  std::vector<CardSpec> specs(200, CardSpec{.body = "b"});
  auto cards = Propose(specs);
  auto other = Store::Open(dir.path());
  ASSERT_TRUE(other);
  std::atomic<int> wins[2] = {0, 0};
  std::vector<std::atomic<int>> per_card(cards.size());
  auto claimer = [&](Store* s, int who) {
    for (std::size_t i = 0; i < cards.size(); ++i) {
      auto won = s->Claim(cards[i].id);
      ASSERT_TRUE(won) << won.error().Message();
      if (*won) {
        ++wins[who];
        ++per_card[i];
      }
    }
  };
  std::thread a(claimer, store.get(), 0), b(claimer, other->get(), 1);
  a.join();
  b.join();
  EXPECT_EQ(wins[0] + wins[1], 200);
  // The sum alone could hide a card won twice and another never won, so each card is checked as
  // well.
  for (const auto& n : per_card) EXPECT_EQ(n.load(), 1);
}

TEST_F(Durnels, DigestListingsAndDeletes) {
  std::vector<CardSpec> specs;
  for (int i = 0; i < 15; ++i)
    specs.push_back(CardSpec{.title = "card " + std::to_string(i), .body = "b", .role = i == 0 ? "Lead" : ""});
  auto cards = Propose(specs);
  ASSERT_TRUE(store->Complete(cards[0].id, true, "line one\nline two", ""));
  // An n of 0 means the default of 12 lines: of 15 cards, 3 are counted as omitted. A card without
  // role or result shows just its status and title.
  auto d = store->BoardDigest("s1", 0);
  ASSERT_EQ(d->lines.size(), 12u);
  EXPECT_EQ(d->total, 15);
  EXPECT_EQ(d->omitted, 3);
  EXPECT_EQ(d->lines[0], "[done] card 0 — Lead: line one line two");
  EXPECT_EQ(d->lines[1], "[todo] card 1");

  for (int i = 0; i < 35; ++i) Propose({CardSpec{.body = "b"}}, {}, "session", "board-" + std::to_string(i));
  auto boards = store->RecentBoards(0);
  ASSERT_EQ(boards->size(), 30u);
  // 36 boards exist by now. A limit of 500 is out of range and falls back to the default of 30
  // instead of being clamped; 100 is accepted and reaches s1.
  EXPECT_EQ(store->RecentBoards(500)->size(), 30u);
  auto s1 = store->RecentBoards(100);
  auto it = std::find_if(s1->begin(), s1->end(), [](const BoardSummary& b) { return b.session_id == "s1"; });
  ASSERT_NE(it, s1->end());
  EXPECT_EQ(it->total, 15);
  EXPECT_EQ(it->done, 1);
  EXPECT_EQ(it->lead, "card 0");

  // 55 personas stay under the cap of 64, so nothing is evicted and the 50 below comes from the
  // listing's own default.
  for (int i = 0; i < 55; ++i) {
    auto c = Propose({CardSpec{.body = "b", .role = "r" + std::to_string(i)}}, {}, "many", "m");
    ASSERT_TRUE(store->Complete(c[0].id, true, "", "verify:ok"));
  }
  EXPECT_EQ(store->LibraryList("many", 0)->size(), 50u);
  EXPECT_EQ(store->LibraryList("many", 500)->size(), 50u);
  EXPECT_EQ(store->LibraryList("many", 7)->size(), 7u);
  EXPECT_EQ(store->DeleteLibraryAgent("lib-none").error().Message(), "unknown library agent \"lib-none\"");
  ASSERT_TRUE(store->DeleteLibraryAgent((*store->LibraryList("many", 1))[0].id));
  EXPECT_EQ(*store->DeleteBoard("s1"), 15);
  EXPECT_EQ(store->DeleteBoard(" ").error().Message(), "DeleteBoard requires a session id");
}

TEST_F(Durnels, ToolAdapterShapesAndRefusesARunningCard) {
  ToolAdapter tool(store);
  auto cards = tool.Propose(
      "s1", "session", {"web_search"},
      {brelm::tools::durnelstool::CardSpecJSON{.title = "t", .body = "b", .role = "R", .tools = {"web_search"}}});
  ASSERT_TRUE(cards);
  const auto& c = (*cards)[0];
  for (const char* key : {"id", "title", "body", "role", "assignee_kind", "assignee", "reused", "persona", "tools",
                          "model", "parents", "status"}) {
    EXPECT_TRUE(c.contains(key)) << key;
  }
  // Together with the loop this fixes the exact set of keys, so a new field in the tool's reply
  // fails here until it is added on purpose.
  EXPECT_EQ(c.size(), 12u);
  const std::string id = c["id"];
  ASSERT_TRUE(*store->Claim(id));
  // The refusal belongs to the adapter, not to the store. Once the card is requeued, the same call
  // goes through.
  EXPECT_EQ(tool.Complete(id, true, "r", "e").error().Message(),
            "that card is being run by its own agent right now — you do not need to do its work or report it; use "
            "action=ready or the board to follow progress");
  ASSERT_TRUE(store->Requeue(id));
  ASSERT_TRUE(tool.Complete(id, true, "r", "verify:ok"));
  auto lib = tool.LibraryList("session", 0);
  ASSERT_EQ(lib->size(), 1u);
  EXPECT_EQ((*lib)[0].size(), 8u);
  EXPECT_EQ((*lib)[0]["signature"], "r|web_search");
}

TEST_F(Durnels, ChangeHookRunsAfterOutcomesAndSwallowsExceptions) {
  // Proposed before the listener is set, so the signal of the proposal itself is not counted.
  auto cards = Propose({CardSpec{.body = "a"}});
  int calls = 0;
  OnChange([&] {
    ++calls;
    throw std::runtime_error("hook failed");
  });
  // A failed outcome signals as well, and the exception thrown by the listener does not reach the
  // caller or undo the completion.
  EXPECT_TRUE(store->Complete(cards[0].id, false, "x", ""));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(*store->DeleteBoard("s1") == 1);
  // Still 1: deleting a board sends no signal.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tovrani::durnels
