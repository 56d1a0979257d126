/*
 * Tests the question flow at three levels: the clean-up function alone, the whole path from the
 * tool through adapter and broker to a real bus, and the broker called directly. Asking blocks, so
 * it runs on a second thread while the test thread reads events and plays the person who answers
 * or stops. Waiting for the request event comes before each such step, because it proves that the
 * request is registered. The resolved events then show how each one ended.
 */
#include "questions/questions.hpp"

#include <future>

#include <gtest/gtest.h>

#include "bus/bus.hpp"

namespace tovrani::questions {
namespace {

using namespace std::chrono_literals;
using ask = brelm::tools::ask::Handler;

Json J(std::string_view text) { return Json::parse(text); }

TEST(Normalize, CleansAndBounds) {
  // The first entry is blank, the second mixes a duplicate, a blank and an overlong description,
  // the third has one distinct label, and the fourth is filled below to exceed the option limit.
  std::vector<Question> in = {
      {"", "  ", {}, false},  // no text: skipped
      {std::string(30, 'h'), " First? ", {{"A", ""}, {" A ", "dup"}, {"  ", ""}, {"B", std::string(900, 'd')}}, true},
      {" ", "Second?", {{"only", ""}, {"only", ""}}, false},
      {"H", "Third?", {}, false},
  };
  for (int i = 0; i < 10; ++i) in[3].Options.push_back({"o" + std::to_string(i), ""});
  // Put at the front so that it survives the limit: 11 options go in, 8 come out, and the long
  // label is among them, cut from 250 to 200 bytes.
  in[3].Options.insert(in[3].Options.begin(), {std::string(250, 'L'), ""});
  auto out = Normalize(in);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3u);
  const Question& first = (*out)[0];
  EXPECT_EQ(first.Header, std::string(24, 'h'));
  EXPECT_EQ(first.Question, "First?");
  // " A " trims to a duplicate of "A" and the blank label is dropped, which leaves A and B of the
  // four.
  ASSERT_EQ(first.Options.size(), 2u);
  EXPECT_EQ(first.Options[0].Label, "A");
  EXPECT_EQ(first.Options[1].Label, "B");
  EXPECT_EQ(first.Options[1].Description.size(), 800u);
  EXPECT_TRUE(first.MultiSelect);
  EXPECT_EQ((*out)[1].Header, "Choose");
  EXPECT_TRUE((*out)[1].Options.empty());  // a single distinct label asks for free text
  EXPECT_TRUE((*out)[1].ToJson()["options"].is_null());
  ASSERT_EQ((*out)[2].Options.size(), 8u);
  EXPECT_EQ((*out)[2].Options[0].Label.size(), 200u);

  std::vector<Question> five(5, Question{"", "Q", {}, false});
  EXPECT_EQ(Normalize(five)->size(), 4u);
  // A header cut inside a character reaches the surfaces with a replacement character.
  auto cut = Normalize({{std::string(23, 'x') + "é", "Q", {}, false}});
  // The accented letter fills bytes 24 and 25, so a cut at 24 splits it and the replacement
  // character takes its place.
  EXPECT_EQ((*cut)[0].Header, std::string(23, 'x') + "\xEF\xBF\xBD");
  auto none = Normalize({{"", " ", {}, false}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no answerable question: each needs a non-empty `question`");
}

// The broker as the engine wires it, behind the ask_user tool, on a real bus.
class QuestionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = bus::Bus::New("");
    // Subscribed before any question is asked, so no event can be missed.
    sub_ = bus_->Subscribe("question.");
    broker_ = std::make_shared<Broker>();
    broker_->Publish = [b = bus_](const std::string& topic, const Json& data) { b->Publish(topic, "questions", data); };
    // Both limits are well above the 10 seconds that Next waits, so no question times out by
    // itself in tests that keep these values.
    broker_->Timeout = 60s;
    broker_->UnattendedGrace = 60s;
    tool_.asker = std::make_shared<Adapter>(broker_, "");
  }
  void TearDown() override { sub_.Cancel(); }

  // Takes the next event in order and checks its topic, so an unexpected event in between fails
  // the test. The time limit turns a missing event into a failure instead of a hang.
  bus::Event Next(std::string_view topic) {
    auto e = sub_.Ch->RecvFor(10s);
    if (!e) {
      ADD_FAILURE() << "no event " << topic;
      return {};
    }
    EXPECT_EQ(e->Topic, topic);
    EXPECT_EQ(e->Service, "questions");
    return *e;
  }
  // The arguments and context are copied into the task because it may outlive the caller's
  // temporaries. It also uses the fixture, so a test has to collect the future before it ends.
  std::future<Json> Call(Json args, base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, args, ctx] { return tool_.Handle(ctx, "ask_user", args); });
  }

  std::shared_ptr<bus::Bus> bus_;
  bus::Subscription sub_;
  std::shared_ptr<Broker> broker_;
  ask tool_;
};

TEST_F(QuestionsTest, AnsweredThroughTheTool) {
  auto f = Call(J(R"({"questions": ["One?", "Two?", "Three?", "Four?", "Five?"], "session_id": "s1"})"));
  auto req = Next("question.request");
  const Json& qs = *req.Get("questions");
  // Five questions go in and the broker publishes four; the fifth shows up again in the tool's
  // result as skipped.
  ASSERT_EQ(qs.size(), 4u);
  EXPECT_EQ(qs[0], J(R"({"header": "Choose", "question": "One?", "options": null})"));
  EXPECT_EQ(*req.Get("origin"), "native");
  EXPECT_EQ(*req.Get("session"), "s1");
  const std::string id = req.Get("id")->get<std::string>();
  EXPECT_TRUE(id.starts_with("ask-"));
  EXPECT_EQ(id.size(), 4u + 16u);
  ASSERT_EQ(broker_->Pending().size(), 1u);

  // Three answers for four questions: the blank text and the missing fourth answer both end as
  // skipped.
  EXPECT_TRUE(broker_->Answer(id, {{{"yes"}, ""}, {{}, "because"}, {{}, " "}}));
  EXPECT_FALSE(broker_->Answer(id, {}));  // already resolved
  Json got = f.get();
  EXPECT_EQ(got, J(R"({"ok": true, "answered": true, "answers": [
      {"question": "One?", "selected": ["yes"]}, {"question": "Two?", "text": "because"},
      {"question": "Three?", "skipped": true}, {"question": "Four?", "skipped": true},
      {"question": "Five?", "skipped": true}]})"));
  auto res = Next("question.resolved");
  EXPECT_EQ(*res.Get("reason"), "answered");
  EXPECT_EQ(*res.Get("answered"), true);
  EXPECT_TRUE(broker_->Pending().empty());
}

TEST_F(QuestionsTest, UnansweredOutcomesReachOnlyTheEvent) {
  const std::string guidance(brelm::tools::ask::kGuidance);
  struct Case {
    std::string name;
    bool reachable;
    Duration timeout;
    std::string reason;
  };
  // One row for each way to end without an answer. The 60-second rows would fail by waiting too
  // long if the intended cause did not end them.
  const Case cases[] = {
      {"nobody follows the event stream", false, 60s, std::string(kUnattended)},
      {"time-out", true, 20ms, std::string(kTimedOut)},
      {"stopped", true, 60s, std::string(kTurnStopped)},
      {"cancelled", true, 60s, std::string(kTurnCancelled)},
  };
  for (const auto& c : cases) {
    broker_->Timeout = c.timeout;
    // Applies only where CanReach returns false; the other rows run on their Timeout.
    broker_->UnattendedGrace = 20ms;
    broker_->CanReach = [r = c.reachable] { return r; };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto f = Call(J(R"({"question": "Go?", "session_id": "s9"})"), ctx);
    Next("question.request");
    if (c.reason == kTurnStopped) {
      EXPECT_EQ(broker_->CancelSession("s9"), 1);
    }
    if (c.reason == kTurnCancelled) cancel();
    // The tool sees the same result in all four cases, and the precise reason appears only in the
    // event checked below.
    EXPECT_EQ(f.get(),
              (Json{{"ok", false}, {"answered", false}, {"reason", "no answer from user"}, {"guidance", guidance}}))
        << c.name;
    auto res = Next("question.resolved");
    EXPECT_EQ(*res.Get("reason"), c.reason) << c.name;
    EXPECT_EQ(*res.Get("answered"), false);
    EXPECT_EQ(*res.Get("session"), "s9");
  }
}

TEST_F(QuestionsTest, CancelSessionAndIds) {
  Request r;
  r.ID = "ask-mine";
  r.Session = "s1";
  r.Questions = {{"", "A?", {}, false}};
  auto a = std::async(std::launch::async, [&] { return broker_->Ask(base::Context::Background(), r); });
  EXPECT_EQ(Next("question.request").Get("id")->get<std::string>(), "ask-mine");
  // The same request is sent again while the first is still pending, so its id is taken and the
  // broker has to make a new one.
  auto b = std::async(std::launch::async, [&] { return broker_->Ask(base::Context::Background(), r); });
  const std::string other = Next("question.request").Get("id")->get<std::string>();
  EXPECT_NE(other, "ask-mine");  // a pending id is never reused
  Request s2 = r;
  s2.ID.clear();
  s2.Session = "s2";
  auto c = std::async(std::launch::async, [&] { return broker_->Ask(base::Context::Background(), s2); });
  Next("question.request");
  auto pending = broker_->Pending();
  ASSERT_EQ(pending.size(), 3u);
  // Surely the oldest, as its event had been received before the second request was started.
  EXPECT_EQ(pending[0].ID, "ask-mine");
  EXPECT_EQ(broker_->CancelSession(""), 0);
  // Both requests of s1 are stopped, while the one of s2 stays pending and is answered below.
  EXPECT_EQ(broker_->CancelSession("s1"), 2);
  EXPECT_FALSE(a.get().has_value());
  EXPECT_FALSE(b.get().has_value());
  EXPECT_EQ(broker_->Pending().size(), 1u);
  // An empty answer list is still an answer, so the asking call returns a value and no error.
  EXPECT_TRUE(broker_->Answer(broker_->Pending()[0].ID, {}));
  EXPECT_TRUE(c.get().has_value());

  // A request with nothing answerable fails before anything is published.
  Request empty;
  empty.Questions = {{"", "  ", {}, false}};
  EXPECT_FALSE(broker_->Ask(base::Context::Background(), empty).has_value());
  // Three requests were registered, so exactly three resolved events are due, in whatever order
  // the threads finish. Once they are read, an empty channel shows that the rejected request
  // published nothing.
  Next("question.resolved");
  Next("question.resolved");
  Next("question.resolved");
  EXPECT_FALSE(sub_.Ch->TryRecv().has_value());
}

}  // namespace
}  // namespace tovrani::questions
