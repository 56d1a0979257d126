/*
 * Checks the plan reader on its own and then the whole flow against a fake model server. The flow
 * tests compare the events in order and the requests the server saw, which pins both what a
 * listener is told and what each model is asked. A last test runs without a reachable server to
 * show that the event sequence still completes.
 */
#include "delegate/delegate.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_model_server.hpp"

namespace tovrani::delegate {
namespace {

using Json = nlohmann::json;

std::vector<Event> RunAll(const std::string& addr, const std::string& brain, const std::string& worker,
                          const std::string& task) {
  base::Chan<Event> ch(64);
  // Run works on a second thread while this one drains the channel, since more than 64 events
  // could otherwise block it. The thread is declared after the channel it refers to, so it is
  // joined before the channel goes away.
  std::jthread t([&] { Run(base::Context::Background(), ch, addr, brain, worker, task); });
  std::vector<Event> out;
  while (auto e = ch.Recv()) out.push_back(*e);
  return out;
}

std::string Trace(const std::vector<Event>& evs) {
  std::string s;
  for (const auto& e : evs) s += ToJSON(e).Marshal() + "\n";
  return s;
}

TEST(BrainWorker, ParseTasks) {
  struct Case {
    std::string plan;
    std::vector<std::string> want;
  } cases[] = {
      {R"(Sure: ["a", " b ", "", "c", "d", "e", "f"] done)", {"a", "b", "c", "d", "e", "f"}},
      {"1. Write the parser\n2) Tst\n- <b>tag</b>\n* 3D model the logo\n- Add docs\n- Ship it\n- Celebrate\n",
       {"Write the parser", "D model the logo", "Add docs", "Ship it"}},
      {"[1, 2]\n- first real line", {"[1, 2]", "first real line"}},
      {"[]\n- only line here", {"only line here"}},
      {"", {}},
  };
  // The array is not cut at four, so six texts come through. In the list, "Tst" is too short, the
  // tag line is skipped, "3D" loses its digit as a marker, and "Celebrate" would be the fifth.
  // "[1, 2]" holds no strings, so it is read as a plain line.
  for (const auto& c : cases) EXPECT_EQ(parseTasks(c.plan), c.want) << c.plan;
}

TEST(BrainWorker, PlansWorksAndCombines) {
  auto server = fakes::FakeModelServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& s = **server;
  // The plan's JSON is split over two events, so it parses just when the tokens are joined first.
  ASSERT_TRUE(s.AddReplies(Json::array({
      {{"match", {{"model", "brain"}}}, {"events", {{{"text", "[\"write a\","}}, {{"text", " \"write b\"]"}}}}},
      {{"match", {{"model", "worker"}}}, {"events", {{{"text", "A1"}}, {{"text", "A2"}}}}},
      {{"match", {{"model", "worker"}}}, {"events", {{{"text", "B"}}}}},
      {{"match", {{"model", "brain"}}}, {"events", {{{"text", "final"}}}}},
  })));
  auto evs = RunAll(s.URL(), "brain", "worker", "the task");
  EXPECT_EQ(Trace(evs),
            R"({"kind":"status","detail":"planning with brain","index":-1}
{"kind":"plan","tasks":["write a","write b"],"index":-1}
{"kind":"task","detail":"write a","index":0}
{"kind":"token","delta":"A1","index":0}
{"kind":"token","delta":"A2","index":0}
{"kind":"task","detail":"write b","index":1}
{"kind":"token","delta":"B","index":1}
{"kind":"status","detail":"synthesizing final answer","index":-1}
{"kind":"token","delta":"final","index":-1}
{"kind":"done","index":-1}
)");
  auto reqs = s.RequestsTo("/v1/chat/completions").value();
  // One planning chat, two subtasks and one synthesis.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1]["json"]["messages"], Json::parse(R"([{"role":"user","content":"write a"}])"));
  EXPECT_EQ(reqs[3]["json"]["messages"][0]["content"],
            "You are the BRAIN model. Combine these subtask results into ONE final answer.\n\nTASK: the task\n\n"
            "SUBTASK 1 (write a):\nA1A2\n\nSUBTASK 2 (write b):\nB\n\n");

  // Without a worker the brain does the subtasks; an unusable plan makes the task the only one.
  ASSERT_TRUE(s.ResetRequests());
  // "no" is too short to count as a list line, so planning yields nothing.
  ASSERT_TRUE(s.SetScript(Json{{"default_reply", {{"events", {{{"text", "no"}}}}}}}));
  auto solo = RunAll(s.URL(), "brain", "", "solo task");
  EXPECT_EQ(solo[1].Tasks, std::vector<std::string>{"solo task"});
  auto solo_reqs = s.RequestsTo("/v1/chat/completions").value();
  EXPECT_EQ(solo_reqs.size(), 3u);
  for (const auto& r : solo_reqs) EXPECT_EQ(r["json"]["model"], "brain");
}

TEST(BrainWorker, UnreachableServerStillEndsWithDone) {
  auto evs = RunAll("http://127.0.0.1:9", "brain", "worker", "the task");
  // All three chats fail, but just the subtask's failure becomes an event, which gives six in all.
  ASSERT_EQ(evs.size(), 6u) << Trace(evs);
  std::vector<std::string> kinds;
  for (const auto& e : evs) kinds.push_back(e.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"status", "plan", "task", "error", "status", "done"}));
  EXPECT_EQ(evs[1].Tasks, std::vector<std::string>{"the task"});
  EXPECT_EQ(evs[3].Index, 0);
  // rfind with position 0 tests the prefix, leaving the rest of the message free.
  EXPECT_EQ(evs[3].Detail.rfind("cannot reach model at http://127.0.0.1:9", 0), 0u) << evs[3].Detail;
}

}  // namespace
}  // namespace tovrani::delegate
