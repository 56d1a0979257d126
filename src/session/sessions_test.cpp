/*
 * Runs the session store on a database made by the StoreTest fixture and checks titles, numbering,
 * deletion and the sessions of agents. Results are read back through the store's own methods and,
 * where those could hide a leftover row or a wrong counter, through Count with plain SQL. Most
 * tests build on the rows of their own earlier steps, so the order of the calls inside a test
 * matters. Two tests use a second store on the same file and four threads to check that numbering
 * and session creation hold under competing writers.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "session/session.hpp"
#include "session/test_util.hpp"

namespace tovrani::session {
namespace {

using SessionsTest = testing::StoreTest;

// No session is created beforehand: the first message has to make it, activate it, number itself 1
// and supply the title.
TEST_F(SessionsTest, FirstMessageCreatesActiveSessionTitledByCharacters) {
  // 100 two-byte characters: the title keeps 60 characters, 120 bytes.
  std::string content;
  for (int i = 0; i < 100; ++i) content += "é";
  ASSERT_TRUE(store_->AddMessage("s-new", "m-1", "user", content, ""));
  EXPECT_EQ(store_->Active(), "s-new");
  EXPECT_EQ(store_->SeqOf("s-new", "m-1"), 1);
  auto list = store_->List(10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(base::RuneCount((*list)[0].Title), 60u);
  // Characters and bytes are both checked, since a cut at 60 bytes would leave 30 characters and a
  // cut inside a character would give an odd size.
  EXPECT_EQ((*list)[0].Title.size(), 120u);
  EXPECT_EQ((*list)[0].MessageCount, 1);

  ASSERT_TRUE(store_->AddMessage("s-new", "m-2", "user", "a later question", ""));
  // The title is filled only while empty, so the second user message must leave the 60 characters
  // in place.
  ASSERT_TRUE((list = store_->List(10)));
  EXPECT_EQ(base::RuneCount((*list)[0].Title), 60u);

  // An assistant message never titles a session.
  ASSERT_TRUE(store_->AddMessage("s-other", "m-3", "assistant", "answer first", ""));
  ASSERT_TRUE(store_->AddMessage("s-other", "m-4", "user", "short", ""));
  // The session opened with an assistant message and so had an empty title until m-4, the first
  // user message, filled it. It also had the latest activity, which is why it is expected at the
  // front.
  ASSERT_TRUE((list = store_->List(10)));
  EXPECT_EQ((*list)[0].ID, "s-other");
  EXPECT_EQ((*list)[0].Title, "short");

  // A duplicate message id fails and leaves the count alone.
  EXPECT_FALSE(store_->AddMessage("s-other", "m-4", "user", "again", ""));
  // Still 2, for m-3 and m-4: the insert fails before the counter is raised, and the transaction
  // is given up.
  EXPECT_EQ(Count("SELECT message_count FROM sessions WHERE id = ?", "s-other"), 2);
  // An unknown message gives 0, which no stored message has as its number.
  EXPECT_EQ(store_->SeqOf("s-other", "missing"), 0);
}

// The attributes are given by position as model, provider, harness, native session id and run id,
// and the five values differ, so two swapped columns would show up.
TEST_F(SessionsTest, AttributesAreStoredAndReadBack) {
  ASSERT_TRUE(store_->AddMessageAttr("s-1", "m-1", "assistant", "hi", "thinking…",
                                     {"qwen", "ollama", "claude", "native-1", "chat-1"}));
  auto msgs = store_->Messages("s-1");
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  const auto& m = (*msgs)[0];
  EXPECT_EQ(m.Thinking, "thinking…");
  EXPECT_EQ(m.Model, "qwen");
  EXPECT_EQ(m.Provider, "ollama");
  EXPECT_EQ(m.Harness, "claude");
  EXPECT_EQ(m.NativeSessionID, "native-1");
  EXPECT_EQ(m.RunID, "chat-1");
  auto j = ToJson(m);
  EXPECT_EQ(j["run_id"], "chat-1");
  // Fields that are not set are left out of the JSON, not written as empty values; the default
  // message below checks the same for the model.
  EXPECT_FALSE(j.contains("summarised"));
  EXPECT_FALSE(ToJson(Message{}).contains("model"));
}

// The second Create of s-1 passes another title and model, and both must be ignored while the
// session still becomes active.
TEST_F(SessionsTest, CreateKeepsAnExistingSessionButActivatesIt) {
  ASSERT_TRUE(store_->Create("s-1", "Title one", "model-a"));
  ASSERT_TRUE(store_->Create("s-2", "Title two", "model-b"));
  auto before = store_->List(10);
  ASSERT_TRUE(before);
  ASSERT_TRUE(store_->Create("s-1", "Other", "model-c"));
  EXPECT_EQ(store_->Active(), "s-1");
  EXPECT_EQ(store_->ModelRef("s-1"), "model-a");
  auto after = store_->List(10);
  ASSERT_TRUE(after);
  // Creating s-1 again renews its last activity, so it is expected ahead of s-2, which was made
  // later.
  EXPECT_EQ((*after)[0].ID, "s-1");
  EXPECT_EQ((*after)[0].Title, "Title one");

  store_->TouchModel("s-1", "model-d");
  // TouchModel does replace the stored model, where Create left it alone.
  EXPECT_EQ(store_->ModelRef("s-1"), "model-d");
  EXPECT_EQ(store_->ModelRef("nope"), "");
  ASSERT_TRUE(store_->Rename("s-1", "Renamed"));
  // An update that matches no row counts as success, for Rename as well as for SetActive below.
  ASSERT_TRUE(store_->Rename("nope", "x"));
  ASSERT_TRUE(store_->SetActive("nope"));
  EXPECT_EQ(store_->Active(), "");  // the active id names no session
}

// The session does not exist at the start, so the threads also compete to create it, and one of
// them does so while the others find it there.
TEST_F(SessionsTest, ConcurrentAppendersGetGaplessUniqueNumbers) {
  // Four threads over two connections to the same file, as two processes would append.
  auto other = OpenAnother();
  ASSERT_TRUE(other);
  constexpr int kThreads = 4, kPerThread = 40;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Store& s = t % 2 == 0 ? *store_ : *other;
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and loop numbers make the message ids unique, so a failure here comes from the
        // competing writes and not from a duplicate id.
        auto st = s.AddMessage("s-busy", "m-" + std::to_string(t) + "-" + std::to_string(i),
                               i % 2 ? "assistant" : "user", "text", "");
        // EXPECT and not ASSERT, as ASSERT would only return from this thread's lambda and the
        // test itself would go on.
        EXPECT_TRUE(st) << st.error().Message();
      }
    });
  }
  // Destroying a jthread joins it, so all appends are finished before the messages are read.
  threads.clear();

  auto msgs = store_->Messages("s-busy");
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), size_t{kThreads * kPerThread});
  std::vector<int64_t> seqs;
  for (auto& m : *msgs) seqs.push_back(m.Seq);
  std::sort(seqs.begin(), seqs.end());
  // Once sorted, the 160 numbers must be exactly 1 to 160. A number used twice or skipped would
  // shift the rest and fail at that place.
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], int64_t(i + 1));
  // The counter is raised by one with each append, so a lost update would leave it below 160 even
  // with all the rows present.
  EXPECT_EQ(Count("SELECT message_count FROM sessions WHERE id = ?", "s-busy"), kThreads * kPerThread);
}

// Two sessions get the same set of rows and one is deleted. The kept one shows that the deletion
// is limited to its own session, and that the queries do find rows when there are some.
TEST_F(SessionsTest, DeleteRemovesEverythingTheSessionOwns) {
  for (const char* sid : {"s-doomed", "s-kept"}) {
    std::string s = sid;
    // The messages come first because they create the session, which the rows added after them
    // refer to.
    ASSERT_TRUE(store_->AddMessage(s, s + "-m1", "user", "question", ""));
    ASSERT_TRUE(store_->AddMessage(s, s + "-m2", "assistant", "answer", ""));
    ASSERT_TRUE(store_->StartRun(s + "-run", s, s + "-m1", "web"));
    store_->AppendRunEvent(s + "-run", "chat.done", "{}");
    // The job and the summary version below both cover messages 1 to 2, the two just added, and
    // share the same source hash.
    CompactionJob job{.ID = s + "-job",
                      .SessionID = s,
                      .DeltaFromSeq = 1,
                      .DeltaThroughSeq = 2,
                      .TargetMessageID = s + "-m2",
                      .SourceHash = "h",
                      .Model = "m"};
    ASSERT_TRUE(store_->CreateCompactionJob(job));
    // The job is taken through its steps in order: created, claimed, and then finished by
    // committing a summary version.
    ASSERT_TRUE(store_->ClaimCompactionJob(job.ID));
    ASSERT_TRUE(store_->CommitSummaryVersion(job, SummaryVersion{.ID = s + "-v1",
                                                                 .CoversFromSeq = 1,
                                                                 .CoversThroughSeq = 2,
                                                                 .CoveredThroughMessageID = s + "-m2",
                                                                 .Summary = "sum",
                                                                 .SourceHash = "h",
                                                                 .Model = "m"}));
    ASSERT_TRUE(store_->SaveCLINativeEvent(s + "-ev", s, s + "-run", "claude", "", "", "", "done", Json::object()));
    ASSERT_TRUE(store_->SaveCLIHandoffSnapshot(CLIHandoffSnapshot{.ID = s + "-snap",
                                                                  .SessionID = s,
                                                                  .SourceModel = "claude",
                                                                  .Harness = "claude",
                                                                  .NativeThreadID = "t",
                                                                  .SourceHash = "h",
                                                                  .Status = "ready"}));
    ASSERT_TRUE(store_->SaveCLISession(s, "claude", "thread-1", 2));
    ASSERT_TRUE(store_->EnqueueFollowup(s, "later", ""));
  }
  // Adding the first message of s-kept made that session active, so s-doomed has to be set again
  // for the deletion to meet an active session.
  ASSERT_TRUE(store_->SetActive("s-doomed"));

  ASSERT_TRUE(store_->Delete("s-doomed"));
  // The first two entries must stay in place, as the loop below picks the expected counts by
  // position. Run events are looked up by run id, which the query builds from the session id, as
  // in s-doomed-run.
  const char* owned[] = {
      "SELECT COUNT(*) FROM sessions WHERE id = ?",
      "SELECT COUNT(*) FROM session_messages WHERE session_id = ?",
      "SELECT COUNT(*) FROM chat_runs WHERE session_id = ?",
      "SELECT COUNT(*) FROM chat_run_events WHERE run_id = ? || '-run'",
      "SELECT COUNT(*) FROM summary_versions WHERE session_id = ?",
      "SELECT COUNT(*) FROM compaction_jobs WHERE session_id = ?",
      "SELECT COUNT(*) FROM cli_native_events WHERE session_id = ?",
      "SELECT COUNT(*) FROM cli_handoff_snapshots WHERE session_id = ?",
      "SELECT COUNT(*) FROM cli_sessions WHERE session_id = ?",
      "SELECT COUNT(*) FROM cli_bindings WHERE session_id = ?",
  };
  for (const char* q : owned) {
    EXPECT_EQ(Count(q, "s-doomed"), 0) << q;
    // For the kept session this expects 1 session row, 2 messages and 1 row in each of the other
    // tables. The pointers are compared, not the text, which works because q is copied from the
    // array.
    EXPECT_EQ(Count(q, "s-kept"), q == owned[0] ? 1 : (q == owned[1] ? 2 : 1)) << q;
  }
  // The follow-up queue outlives its session.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_followups WHERE session_id = ?", "s-doomed"), 1);
  EXPECT_EQ(store_->Active(), "");
  // Active alone would not prove this, as its join hides an id whose session is gone; the row
  // itself must have been removed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM active_session WHERE session_id = ?", "s-doomed"), 0);
  EXPECT_TRUE(store_->Delete("never-existed"));
}

// Each call passes an empty agent id, which has to be refused with a message naming the method
// that was called.
TEST_F(SessionsTest, AgentSessionValidation) {
  struct Case {
    std::string got, want;
  };
  // A generic lambda, as the calls return different result types that share the same error
  // interface. A call that wrongly succeeds shows up as "no error" in the comparison.
  auto err = [](auto r) { return r ? std::string("no error") : r.error().Message(); };
  std::vector<Case> cases = {
      {err(store_->CreateAgentSession("s-x", "", "", "", "", "")),
       "CreateAgentSession requires an agent id — use Create for human chats"},
      {err(store_->EnsureAgentSession("")), "EnsureAgentSession requires an agent id"},
      {err(store_->CurrentAgentSession("")), "CurrentAgentSession requires an agent id"},
      {err(store_->ListForAgent("", 1)), "ListForAgent requires an agent id"},
      {err(store_->EnsureAgentRunSession("")), "EnsureAgentRunSession requires an agent id"},
      {err(store_->PruneAgentRunSession("", 1)), "PruneAgentRunSession requires an agent id"},
      {err(store_->ResetAgentRunMemory("")), "ResetAgentRunMemory requires an agent id"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // An unknown session must be an error that callers can recognise, since an empty agent id
  // already stands for a session without an agent.
  auto agent = store_->SessionAgent("unknown");
  ASSERT_FALSE(agent);
  EXPECT_TRUE(base::Is(agent.error(), ErrNoRows()));
}

// Follows one agent from an older message thread to its first chat, then to a second chat after
// the first is deleted.
TEST_F(SessionsTest, AgentChatsCopyTheOlderThreadOnceAndListWithoutRunSessions) {
  ASSERT_TRUE(
      store_->DB()->ExecScript("INSERT INTO dm_threads VALUES ('ada', 'Ada', 1);"
                               "INSERT INTO dm_messages (id, agent_id, role, content, created_at, origin) VALUES "
                               "('d1', 'ada', 'user', 'hello ada', 1, NULL),"
                               "('d2', 'ada', 'assistant', 'scheduled report', 2, 'scheduled'),"
                               "('d3', 'ada', 'assistant', 'hi there', 3, 'chat');"));

  auto first = store_->EnsureAgentSession("ada");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(base::HasPrefix(*first, "s-agent-ada-"));
  auto msgs = store_->Messages(*first);
  ASSERT_TRUE(msgs);
  // Two of the three messages are copied: d1 has no origin and d3 comes from a chat, while d2 is
  // scheduled and is left out.
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].ID, "dm-mig-d1");
  EXPECT_EQ((*msgs)[0].Seq, 1);
  EXPECT_EQ((*msgs)[1].ID, "dm-mig-d3");
  // Number 2 and not 3, as the message that was left out took no number.
  EXPECT_EQ((*msgs)[1].Seq, 2);

  // The second call finds the chat that the first one made, so it returns the same id and copies
  // nothing.
  auto again = store_->EnsureAgentSession("ada");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  auto current = store_->CurrentAgentSession("ada");
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, *first);
  EXPECT_EQ(*store_->SessionAgent(*first), "ada");

  // Run and invocation sessions stay out of the agent's chat list and out of List.
  ASSERT_TRUE(store_->EnsureAgentRunSession("ada"));
  ASSERT_TRUE(store_->CreateAgentSession("s-agent-inv-ada-9", "ada", "call", "", "s-h", "m-h"));
  ASSERT_TRUE(store_->CreateAgentSession(*first, "ada", "changed", "", "", ""));  // no-op
  // A limit of 0 is out of range and falls back to the default of 100, so it does not ask for an
  // empty list.
  auto chats = store_->ListForAgent("ada", 0);
  ASSERT_TRUE(chats);
  // The agent now has three sessions: the chat, the run session and the invocation session. Only
  // the chat may be listed.
  ASSERT_EQ(chats->size(), 1u);
  // The title is still the agent id: neither the copied user message nor the repeated create with
  // another title has replaced it.
  EXPECT_EQ((*chats)[0].Title, "ada");
  auto humans = store_->List(100);
  ASSERT_TRUE(humans);
  EXPECT_TRUE(humans->empty());
  EXPECT_EQ(store_->Active(), "");  // agent sessions never become the active chat

  // Deleting the agent's chat does not bring the older thread back.
  ASSERT_TRUE(store_->Delete(*first));
  // The copy was recorded for the agent and that record outlives the deleted chat, so the new chat
  // starts empty.
  auto fresh = store_->EnsureAgentSession("ada");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
  ASSERT_TRUE((msgs = store_->Messages(*fresh)));
  EXPECT_TRUE(msgs->empty());
}

// Fifteen agents give the threads fifteen chances to collide, as each thread asks for them in the
// same order.
TEST_F(SessionsTest, ConcurrentEnsureGivesAnAgentOneChatSession) {
  // Threads over two connections ask at once for the chat of agents that have none yet:
  // every caller gets the same session and only one is made per agent.
  auto other = OpenAnother();
  ASSERT_TRUE(other);
  constexpr int kThreads = 4, kAgents = 15;
  // Sized before the threads start, and each thread writes only to its own row, so no lock is
  // needed.
  std::vector<std::vector<std::string>> got(kThreads, std::vector<std::string>(kAgents));
  std::atomic<int> ready{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Store& s = t % 2 == 0 ? *store_ : *other;
        // The threads wait until all four have arrived, so that they reach the first agent at
        // about the same time and not one after the other.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int a = 0; a < kAgents; ++a) {
          auto id = s.EnsureAgentSession("agent-" + std::to_string(a));
          EXPECT_TRUE(id) << id.error().Message();
          // After a failure the entry stays empty, so the comparison between threads below reports
          // it as well.
          if (id) got[t][a] = *id;
        }
      });
    }
  }
  for (int a = 0; a < kAgents; ++a) {
    auto chats = store_->ListForAgent("agent-" + std::to_string(a), 500);
    ASSERT_TRUE(chats);
    // The list is read from the database, so a second session would be counted even if no thread
    // had been given its id.
    EXPECT_EQ(chats->size(), 1u) << "agent-" << a;
    // Comparing with thread 0 is enough to show that all four were given the same id.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][a], got[0][a]) << "agent-" << a;
  }
}

TEST_F(SessionsTest, RunSessionPruneAndReset) {
  // This agent has no run session yet, so the reset has nothing to remove and must succeed with 0.
  auto none = store_->ResetAgentRunMemory("bob");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  auto sid = store_->EnsureAgentRunSession("bob");
  ASSERT_TRUE(sid);
  EXPECT_EQ(*sid, "s-agent-sched-bob");
  EXPECT_EQ(Store::AgentRunSessionID("bob"), "s-agent-sched-bob");
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(store_->AddMessage(*sid, "m-" + std::to_string(i), "assistant", "run", ""));
  }
  // Keeping 0 messages means that pruning is off, so all 50 must still be there for the next call.
  auto removed = store_->PruneAgentRunSession("bob", 0);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);
  ASSERT_TRUE((removed = store_->PruneAgentRunSession("bob", 40)));
  // 50 messages less the 40 to keep.
  EXPECT_EQ(*removed, 10);
  auto msgs = store_->Messages(*sid);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 40u);
  // The oldest ten, 1 to 10, are gone and the others are not renumbered, so the list now starts at
  // 11.
  EXPECT_EQ(msgs->front().Seq, 11);
  // The stored counter must follow the deletion and not stay at 50.
  EXPECT_EQ(Count("SELECT message_count FROM sessions WHERE id = ?", *sid), 40);

  auto reset = store_->ResetAgentRunMemory("bob");
  ASSERT_TRUE(reset);
  // The reset reports the messages that were left after pruning, not the 50 that were once added.
  EXPECT_EQ(*reset, 40);
  // The session row goes too, not just its messages.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = ?", *sid), 0);
}

}  // namespace
}  // namespace tovrani::session
