/*
 * Checks the dispatcher against an in-memory store, pool and event log, then the prompt and answer
 * helpers as plain functions. Calling Wave without Start runs the cards inline and in order, which
 * lets the first test compare exact event lists. The other dispatcher tests start the real loop
 * and steer it through the executor or by holding the store, with a poll interval too long to add
 * waves of its own.
 */
#include "swarm/swarm.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "fakes/test_support.hpp"

namespace tovrani::swarm {
namespace {

using testing::Eventually;

// One board in memory; Claim can be told to lose, RunnableBoards can be held.
struct FakeStore final : Store {
  // The fixed line lets an executor check that the digest reached its job.
  base::Result<durnels::Digest> BoardDigest(const std::string&, int n) override {
    return durnels::Digest{{"[running] a"}, 1, 0};
  }
  base::Result<bool> Claim(const std::string& id) override {
    std::lock_guard lk(mu);
    // Logged before the outcome is known, so a test can prove that a card was never even offered
    // for claiming.
    claims.push_back(id);
    if (lose.contains(id) || status[id] != "todo") return false;
    status[id] = "running";
    return true;
  }
  base::Status Complete(const std::string& id, bool ok, const std::string& result, const std::string& ev) override {
    std::lock_guard lk(mu);
    status[id] = ok ? "done" : "failed";
    // Result and evidence are joined with a bar, so a failure "boom" with no evidence reads
    // "boom|".
    results[id] = result + "|" + ev;
    return base::Ok();
  }
  base::Result<std::vector<durnels::ParentResult>> ParentResults(const std::string&) override {
    return std::vector<durnels::ParentResult>{};
  }
  // Cards come back in the order they were added, which fixes the order of claims and events in an
  // inline wave.
  base::Result<std::vector<durnels::Card>> Ready(const std::string&) override {
    std::lock_guard lk(mu);
    std::vector<durnels::Card> out;
    for (const auto& c : cards) {
      if (status[c.id] == "todo") out.push_back(c);
    }
    return out;
  }
  base::Status Requeue(const std::string& id) override {
    std::lock_guard lk(mu);
    // Only a running card goes back, so a stray requeue cannot reopen one that is done or failed.
    if (status[id] == "running") status[id] = "todo";
    return base::Ok();
  }
  // Each wave calls this once, so waves counts waves begun. The count rises before the wait, which
  // lets a test see that a wave has started and is now parked here.
  base::Result<std::vector<std::string>> RunnableBoards() override {
    {
      std::unique_lock lk(mu);
      ++waves;
      cv.notify_all();
      // The wait gives up mu, so the test can still read waves and clear hold. One condition
      // variable serves both directions, hence notify_all on each side.
      cv.wait(lk, [&] { return !hold; });
    }
    return std::vector<std::string>{"s1"};
  }
  void Add(durnels::Card c) {
    std::lock_guard lk(mu);
    // Must match the one board RunnableBoards reports.
    c.session_id = "s1";
    status[c.id] = "todo";
    cards.push_back(std::move(c));
  }
  std::string Status(const std::string& id) {
    std::lock_guard lk(mu);
    return status[id];
  }

  // Guards the members below. Tests read results and claims without it only after an inline wave,
  // when no other thread is running.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<durnels::Card> cards;
  std::map<std::string, std::string> status, results;
  std::set<std::string> lose;
  std::vector<std::string> claims;
  int waves = 0;
  bool hold = false;
};

// Admits only cloud models and the model "a".
struct FakePool final : Pool {
  // A refusal carries a null release and is not counted, so admitted and released must be equal
  // once every admitted card has ended.
  std::pair<std::function<void()>, bool> Admit(const std::string& model, bool local) override {
    if (local && model != "a") return {nullptr, false};
    ++admitted;
    return {[this] { ++released; }, true};
  }
  // Atomic because a release runs on a worker thread once the dispatcher has been started.
  std::atomic<int> admitted{0}, released{0};
};

// Locked because the dispatcher publishes from its loop and from its workers; Of() returns copies
// in the order of publication.
struct Events {
  void Add(const std::string& topic, const Json& data) {
    std::lock_guard lk(mu);
    list.emplace_back(topic, data);
  }
  std::vector<Json> Of(const std::string& topic) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (const auto& [t, d] : list) {
      if (t == topic) out.push_back(d);
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> list;
};

// The dispatcher is the last member and so is destroyed first: its destructor joins the threads
// while the store, pool and events they use still exist.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    d.Store = store;
    d.Pool = pool;
    // A model without the "cloud:" prefix is local, so "a" and "b" go through the fake pool's
    // limit while "cloud:x" passes it.
    d.Classify = [](const std::string& m) { return std::pair{m, !m.starts_with("cloud:")}; };
    d.Publish = [this](const std::string& t, const Json& j) { events.Add(t, j); };
    // With an hour between polls, waves come only from Start and Wake.
    d.Poll = std::chrono::hours(1);
  }
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
  Events events;
  Dispatcher d;
};

// Five cards take five paths: refused by the pool, lost at the claim, done, failed by outcome and
// failed by exception. Start is not called, so everything has settled when Wave returns.
TEST_F(Dispatch, AWaveQueuesClaimsRunsAndRecords) {
  store->Add({.id = "local", .title = "L", .model = "b"});
  store->Add({.id = "lost", .title = "X", .model = "a"});
  store->Add({.id = "ok", .title = "OK", .role = "Writer", .tools = {"t"}, .model = "a"});
  store->Add({.id = "bad", .title = "B", .model = "cloud:x"});
  store->Add({.id = "panic", .title = "P", .model = "cloud:y"});
  store->lose.insert("lost");
  d.Exec = [](const base::Context&, const Job& job) -> Outcome {
    if (job.Card.id == "bad") return Outcome{.Err = base::Error("boom")};
    if (job.Card.id == "panic") throw std::runtime_error("oops");
    EXPECT_EQ(job.Board.lines, std::vector<std::string>{"[running] a"});
    return Outcome{.Result = std::string(300, 'r'), .Evidence = "review:pass verify:ok"};
  };
  d.Wave(base::Context::Background());
  EXPECT_EQ(store->Status("local"), "todo");
  EXPECT_EQ(store->Status("lost"), "todo");
  EXPECT_EQ(store->Status("ok"), "done");
  EXPECT_EQ(store->Status("bad"), "failed");
  EXPECT_EQ(store->results["bad"], "boom|");
  EXPECT_EQ(store->results["panic"], "the worker panicked: oops|");
  EXPECT_EQ(store->results["ok"], std::string(300, 'r') + "|review:pass verify:ok");
  // The refused card must not reach Claim, which shows that admission comes first.
  EXPECT_EQ(std::count(store->claims.begin(), store->claims.end(), "local"), 0);
  // Four each: "lost" gives its slot back without running, and "ok", "bad" and "panic" give theirs
  // back after running.
  EXPECT_EQ(pool->admitted, pool->released);

  auto queued = events.Of("vaulet.card_queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["card"], "local");
  EXPECT_EQ(queued[0]["model"], "b");
  auto claimed = events.Of("vaulet.card_claimed");
  // Three, since "local" was never claimed and "lost" did not win; "ok" is therefore the first.
  ASSERT_EQ(claimed.size(), 3u);
  EXPECT_EQ(claimed[0], (Json{{"session", "s1"},
                              {"card", "ok"},
                              {"title", "OK"},
                              {"role", "Writer"},
                              {"assignee_kind", ""},
                              {"tools", {"t"}},
                              {"model", "a"}}));
  auto done = events.Of("vaulet.card_done");
  ASSERT_EQ(done.size(), 1u);
  // The event carries 240 of the 300 characters, while the store, checked above, holds all of
  // them.
  EXPECT_EQ(done[0]["result"], std::string(240, 'r') + "…");
  EXPECT_EQ(done[0]["verified"], true);
  auto failed = events.Of("vaulet.card_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], (Json{{"session", "s1"}, {"card", "bad"}, {"title", "B"}, {"error", "boom"}}));
}

// The executor returns a success, but only after cancellation, so the test shows that a late
// result is dropped and the card requeued instead of completed.
TEST_F(Dispatch, StoppingRequeuesARunningCard) {
  store->Add({.id = "c", .title = "T", .model = "a"});
  std::atomic<bool> started{false};
  d.Exec = [&](const base::Context& ctx, const Job&) {
    started = true;
    ctx.Wait();
    return Outcome{.Result = "finished anyway"};
  };
  d.Start(base::Context::Background());
  // Stop must find the card inside Exec; stopping earlier could end the loop before the card was
  // claimed.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  d.Stop();
  // Stop has joined the loop and the workers, so the checks need no further waiting.
  EXPECT_EQ(store->Status("c"), "todo");
  auto requeued = events.Of("vaulet.card_requeued");
  ASSERT_EQ(requeued.size(), 1u);
  EXPECT_EQ(requeued[0]["note"], "shutdown interrupted this card — it returns to the queue");
  EXPECT_TRUE(events.Of("vaulet.card_done").empty());
  EXPECT_EQ(pool->released, 1);
}

// Holding the first wave inside the store makes all ten wakes fall within it. They set one flag,
// so exactly one more wave must follow.
TEST_F(Dispatch, TenWakesDuringAWaveGiveOneMoreWave) {
  d.Exec = [](const base::Context&, const Job&) { return Outcome{.Result = "x"}; };
  {
    std::lock_guard lk(store->mu);
    store->hold = true;
  }
  d.Start(base::Context::Background());
  {
    std::unique_lock lk(store->mu);
    // The 30 s only bound a failing run; a passing one goes on as soon as the wave arrives.
    ASSERT_TRUE(store->cv.wait_for(lk, std::chrono::seconds(30), [&] { return store->waves == 1; }));
  }
  // Wake takes the dispatcher's own mutex and not the store's, so it returns although the wave is
  // parked.
  for (int i = 0; i < 10; ++i) d.Wake();
  {
    std::lock_guard lk(store->mu);
    store->hold = false;
    store->cv.notify_all();
  }
  {
    std::unique_lock lk(store->mu);
    ASSERT_TRUE(store->cv.wait_for(lk, std::chrono::seconds(30), [&] { return store->waves == 2; }));
  }
  // No third wave follows without a new wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Stopped before the last count, so no wave can begin between the pause and the check.
  d.Stop();
  std::lock_guard lk(store->mu);
  EXPECT_EQ(store->waves, 2);
}

// The first job fills every optional section and uses padded text to show the trimming; the second
// has only a persona.
TEST(WorkerPrompt, SystemAndTask) {
  Job job;
  job.Card = {.title = "Write", .body = "Write", .role = " Writer ", .tools = {"agent_cards", "invoke_agent"}};
  job.Parents = {{"research", "Researcher", " found it \n"}, {"other", "", "x"}};
  // Two lines are listed, with 15 cards in total and 3 omitted, the numbers the "…and 3 more" line
  // must repeat.
  job.Board = {{"[done] research", "[running] Write"}, 15, 3};
  const std::string s = WorkerSystem(job);
  EXPECT_TRUE(
      s.starts_with("You are a focused worker agent.\n\nYou are ONE worker in a swarm of agents working a shared "
                    "board. Do exactly your own card and nothing else — another agent owns each of the "
                    "others.\n\nYour role on this board: Writer\n"))
      << s;
  for (
      const char* part :
      {"\n## Work handed to you by the agents before you\nThis is their ACTUAL output. Build on it; do not redo it.\n"
       "\n### research — Researcher\nfound it\n\n### other — an earlier agent\nx\n",
       "\n## The rest of the board\n- [done] research\n- [running] Write\n- …and 3 more card(s) not listed (15 on the "
       "board in total)\nDo not take on a card that is already done or owned by someone else.\n",
       "Use `agent_cards` with action \"propose\" to add a card for it",
       "\nYou may also call an existing Tovrani agent with `invoke_agent` when one already does what this card needs.\n"}) {
    EXPECT_NE(s.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(s.ends_with("than an honest gap, because the next agent builds on what you say.\n"));
  Job bare{.Card = {.persona = " You audit. "}};
  EXPECT_TRUE(WorkerSystem(bare).starts_with("You audit.\n\nYou are ONE worker"));
  // The first heading is already the finishing one, so no empty section was written for missing
  // parents, board or tools.
  EXPECT_EQ(WorkerSystem(bare).find("##"), WorkerSystem(bare).find("## Finishing"));

  // Title, body and expected brief: equal texts appear once, an empty body falls back to the
  // title, different texts are stacked, and an empty title adds no heading.
  const std::tuple<std::string, std::string, std::string> tasks[] = {
      {"Write digest", "Write digest", "Write digest"},
      {"Write digest", "", "Write digest"},
      {"T", "Say hi", "T\n\nSay hi"},
      {"", " body ", "body"},
  };
  for (const auto& [title, body, want] : tasks) {
    EXPECT_EQ(WorkerTask({.title = title, .body = body}), want) << title << "/" << body;
  }
  EXPECT_EQ(Evidence("pass", true, false), "review:pass verify:ok");
  EXPECT_EQ(Evidence("fail", false, true), "");
  EXPECT_EQ(Evidence("pass", false, false), "review:pass");
}

// The table pairs each answer with the tools on offer, so the same text can match under one list
// and not under another.
TEST(Checks, TextToolCallsAndFailedCalls) {
  const std::vector<std::string> both = {"web_search", "file_read"};
  const std::tuple<std::string, std::vector<std::string>, std::optional<std::string>> cases[] = {
      {"I will search.\n  web_search(query=x)", both, "web_search"},
      {"I will search.\n  web_search(query=x)", {"file_read"}, std::nullopt},
      {R"({"tool": "file_read", "args": {}})", {"file_read"}, "file_read"},
      {R"({"name":"other","action":"web_search"})", both, "web_search"},
      {"say web_search(x) inline", both, std::nullopt},
      {"   ", both, std::nullopt},
      {"web_search()", {}, std::nullopt},
  };
  for (const auto& [answer, tools, want] : cases) EXPECT_EQ(TextToolCall(answer, tools), want) << answer;

  EXPECT_TRUE(isErrorEnvelope(R"( {"error":"denied"} )"));
  EXPECT_TRUE(isErrorEnvelope(R"({"error":{"code":1}})"));
  // This does not parse as JSON and passes only through the search for the quoted key.
  EXPECT_TRUE(isErrorEnvelope(R"({"error":"denied", truncated)"));
  EXPECT_FALSE(isErrorEnvelope(R"({"error":"  "})"));
  EXPECT_FALSE(isErrorEnvelope(R"({"ok":true})"));
  // Contains the quoted key but does not open with a brace, so it stays plain text.
  EXPECT_FALSE(isErrorEnvelope(R"(error: "error")"));

  auto call = [](std::string tool, std::string preview) { return Json{{"tool", tool}, {"result_preview", preview}}; };
  EXPECT_EQ(AllToolCallsFailed(std::nullopt), std::pair(0, false));
  EXPECT_EQ(AllToolCallsFailed(std::vector<Json>{}), std::pair(0, false));
  EXPECT_EQ(AllToolCallsFailed(std::vector<Json>{call("a", R"({"error":"denied"})"), call("b", R"({"error":""})")}),
            std::pair(2, false));
  // The third preview is a number and is read as empty. It spoils "all failed" for the full list,
  // and LastToolError has to step over it to reach "b".
  std::vector<Json> denied = {call("a", R"({"error":"denied"})"), call("b", R"( {"error":"denied b"} )"),
                              Json{{"tool", "c"}, {"result_preview", 5}}};
  EXPECT_EQ(AllToolCallsFailed(std::vector<Json>(denied.begin(), denied.begin() + 2)), std::pair(2, true));
  EXPECT_EQ(AllToolCallsFailed(denied), std::pair(3, false));
  EXPECT_EQ(LastToolError(denied), R"(b: {"error":"denied b"})");
  // Without a tool name the preview stands alone, with no leading colon.
  EXPECT_EQ(LastToolError(std::vector<Json>{Json{{"result_preview", R"({"error":"x"})"}}}), R"({"error":"x"})");
  EXPECT_EQ(LastToolError(std::vector<Json>{call("a", "fine")}), "");
}

}  // namespace
}  // namespace tovrani::swarm
