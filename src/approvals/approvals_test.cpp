/*
 * Drives the broker and the gate through a real bus and checks both what callers get back and what
 * is published. A question blocks its caller, so the helpers ask on a second thread while the test
 * thread plays the surface: it reads "approval.request", takes the id from it, decides, cancels or
 * waits, then collects the future and reads "approval.resolved". All events arrive through one
 * subscription in order, so a test has to consume the events of one question before it can check
 * the next. Time limits are shortened only where the limit itself is under test.
 */
#include "approvals/approvals.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "bus/bus.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::approvals {
namespace {

using namespace std::chrono_literals;

// The broker wired as the engine wires it: every event on a real bus under "approvals".
// Time limits default far beyond any test and are shortened where a test needs them.
class BrokerTest : public ::testing::Test {
 protected:
  // The subscription exists before Publish is wired, so no event can be missed. The callback holds
  // its own shared pointer to the bus, which keeps the bus alive for as long as the broker may
  // publish.
  void SetUp() override {
    bus_ = bus::Bus::New("");
    sub_ = bus_->Subscribe("approval.");
    broker_ = std::make_shared<Broker>();
    broker_->Publish = [b = bus_](const std::string& topic, const Json& data) { b->Publish(topic, "approvals", data); };
    broker_->Timeout = 60s;
    broker_->ReachTimeout = 60s;
    broker_->UnattendedGrace = 60s;
  }
  void TearDown() override { sub_.Cancel(); }

  // Takes the next event whatever its topic and then compares, so an unexpected event fails here
  // instead of being skipped. After ten seconds without one it records a failure and returns an
  // empty event, because a fatal assertion cannot be used in a function that returns a value.
  bus::Event Next(std::string_view topic) {
    auto e = sub_.Ch->RecvFor(10s);
    if (!e) {
      ADD_FAILURE() << "no event " << topic;
      return {};
    }
    EXPECT_EQ(e->Topic, topic);
    EXPECT_EQ(e->Service, "approvals");
    return *e;
  }
  // Does not wait: it sees only what has already arrived, and it consumes an event if it finds
  // one.
  bool Quiet() { return !sub_.Ch->TryRecv().has_value(); }
  // A missing key and a value that is not a string both read as "", so a comparison with "" cannot
  // tell them apart.
  static std::string Str(const bus::Event& e, const char* key) {
    const Json* v = e.Get(key);
    return v && v->is_string() ? v->get<std::string>() : "";
  }

  // The request and the context are copied into the thread. A future from std::async waits in its
  // destructor, so a test that leaves its question undecided hangs there until one of the broker's
  // time limits ends it.
  std::future<Outcome> Ask(Request r, base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, r, ctx] { return broker_->AskWithReason(ctx, r); });
  }
  // The gate is captured by reference and must outlive the returned future; the other arguments
  // are copied.
  std::future<brelm::Decision> GateAsk(const Gate& g, std::string label, std::string session, std::string mode,
                                       Json args = Json::object()) {
    return std::async(std::launch::async, [&g, label, session, mode, args] {
      return g.CheckRequest(label, "file_edit", session, mode, args);
    });
  }
  // The ID stays unset here; a test that needs a fixed one fills it in before asking.
  static Request Req(std::string label, std::string session = "s1") {
    Request r;
    r.Label = std::move(label);
    r.Tool = "cli_exec";
    r.Args = Json{{"command", "ls"}};
    r.Origin = "native";
    r.Session = std::move(session);
    return r;
  }

  std::shared_ptr<bus::Bus> bus_;
  bus::Subscription sub_;
  std::shared_ptr<Broker> broker_;
};

// Every case is settled by a mode or by the lack of a broker, so the calls can run on the test
// thread without anyone to answer them.
TEST_F(BrokerTest, GateAnswersByModeWithoutPublishing) {
  Gate with{broker_, "ask", "native"};
  Gate without{nullptr, "ask", "native"};
  broker_->SetSessionMode("s-full", " FULL ");
  broker_->SetSessionMode("s-sand", "sandbox");
  struct Case {
    const Gate* gate;
    std::string session, mode, want;
  };
  // The call's own mode is tried in mixed case too: "Auto" runs like "auto". Without a broker
  // there is nobody to put the question to, and the gate hands "approve" back to its caller.
  const Case cases[] = {
      {&with, "s1", "full", "run"},        {&with, "s1", "Auto", "run"},       {&with, "s1", "sandbox", "deny"},
      {&with, "s-full", "", "run"},  // the session's stored mode
      {&with, "s-sand", "", "deny"},       {&without, "s1", "ask", "approve"}, {&without, "s1", "full", "run"},
      {&without, "s-full", "", "approve"},  // no broker, no stored modes: the default "ask"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.gate->CheckRequest("Edit a", "file_edit", c.session, c.mode, Json::object()), c.want)
        << c.session << " " << c.mode;
  }
  // Neither the call nor session s1 names a mode here, so the gate's own default decides.
  Gate full_default{broker_, "full", "native"};
  EXPECT_EQ(full_default.Check("Edit a", "s1", ""), "run");
  // The mode was stored as " FULL " and reads back trimmed and in lower case; storing an empty
  // mode takes it away again.
  EXPECT_EQ(broker_->ModeFor("s-full"), "full");
  broker_->SetSessionMode("s-full", "");
  EXPECT_EQ(broker_->ModeFor("s-full"), "");
  EXPECT_TRUE(Quiet());
}

// All cases share one label and session. A plain Decide must therefore leave nothing remembered,
// or the following case would be answered at once and no request would arrive.
TEST_F(BrokerTest, GateAsksAndMapsEveryOutcome) {
  Gate gate{broker_, "ask", "mcp"};
  struct Case {
    std::string name;
    Duration timeout;
    // Plays the surface once the request has been published; id is the one carried by that event.
    std::function<void(Broker&, const std::string& id)> act;
    std::string want, reason;
  };
  // A refusal and a cancellation both come back as "deny", and only the published reason tells
  // them apart. The 1ms of the last case starts to matter at delivery, which is why its action
  // only marks the request delivered.
  const std::vector<Case> cases = {
      {"allowed", 60s, [](Broker& b, const std::string& id) { b.Decide(id, true); }, "run", "approved by user"},
      {"denied", 60s, [](Broker& b, const std::string& id) { b.Decide(id, false); }, "deny", "denied by user"},
      {"cancelled", 60s, [](Broker& b, const std::string&) { b.CancelSession("s1"); }, "deny", "turn cancelled"},
      {"expired", 1ms, [](Broker& b, const std::string& id) { b.MarkDelivered(id); }, "expired",
       "timed out waiting for approval"},
  };
  for (const auto& c : cases) {
    // Changed while no question is waiting, so the write cannot race with the asking thread.
    broker_->Timeout = c.timeout;
    auto f = GateAsk(gate, "Edit a", "s1", "", Json{{"path", "a"}, {"session_id", "s1"}, {"approval_mode", ""}});
    auto req = Next("approval.request");
    EXPECT_EQ(Str(req, "origin"), "mcp");
    EXPECT_EQ(Str(req, "tool"), "file_edit");
    EXPECT_EQ(*req.Get("args"), (Json{{"path", "a"}})) << c.name;  // reserved arguments are not shown
    c.act(*broker_, Str(req, "id"));
    EXPECT_EQ(f.get(), c.want) << c.name;
    auto res = Next("approval.resolved");
    EXPECT_EQ(Str(res, "reason"), c.reason) << c.name;
    EXPECT_EQ(Str(res, "id"), Str(req, "id"));
  }
}

// Walks through the limits that can end a question. The limits not under test stay at 60 seconds,
// so the reason in the resolved event shows which one fired.
TEST_F(BrokerTest, ReachAndDecisionPhases) {
  // Never shown and never judged unreachable: the reach time-out.
  broker_->ReachTimeout = 20ms;
  Gate gate{broker_, "ask", "native"};
  EXPECT_EQ(gate.Check("Run ls", "s1", ""), "unattended");
  EXPECT_EQ(Str(Next("approval.request"), "tool"), "Run ls");  // Check uses the label as tool
  EXPECT_EQ(Str(Next("approval.resolved"), "reason"), "no surface could reach you to ask");

  // Nobody can be reached: the short grace.
  broker_->ReachTimeout = 60s;
  broker_->UnattendedGrace = 20ms;
  // Atomic, so the count holds whichever thread calls CanReach. The check after the question shows
  // that reachability is judged once for it, and the lambda shows that the id is already assigned
  // by then.
  std::atomic<int> asked{0};
  broker_->CanReach = [&](const Request& r) {
    ++asked;
    EXPECT_FALSE(r.ID.empty());
    return false;
  };
  EXPECT_EQ(gate.Check("Run ls", "s1", ""), "unattended");
  Next("approval.request");
  EXPECT_EQ(Str(Next("approval.resolved"), "reason"), "no approval surface is attached to this run");
  EXPECT_EQ(asked.load(), 1);

  // Shown within the grace: the whole decision time-out runs from the delivery.
  broker_->UnattendedGrace = 50ms;
  // CanReach still answers false from the step above, so only the 50ms grace applies until
  // delivery. Had the delivery not ended it, the wait would stop after about 50ms with another
  // reason.
  broker_->Timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto f = Ask(Req("Run ls"));
  auto id = Str(Next("approval.request"), "id");
  broker_->MarkDelivered(id);
  broker_->MarkDelivered(id);  // only the first counts
  auto out = f.get();
  // The clock was started before the question, so the elapsed time covers the whole decision
  // limit. Only a lower bound is checked, since an upper one would depend on the load of the
  // machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(out.Allow);
  EXPECT_EQ(out.Reason, "timed out waiting for approval");
  Next("approval.resolved");
  EXPECT_FALSE(broker_->Decide(id, true));  // no longer pending
  broker_->MarkDelivered(id);               // unknown ids are ignored
}

TEST_F(BrokerTest, RememberedAllowancesBelongToTheirSession) {
  Gate gate{broker_, "ask", "native"};
  // Runs one full question and consumes both of its events, so the next call starts with an empty
  // channel. The mode is empty, which lets a remembered label or a question decide.
  auto ask_and = [&](std::string session, std::function<void(const std::string&)> act) {
    auto f = GateAsk(gate, "Edit a", session, "");
    auto id = Str(Next("approval.request"), "id");
    act(id);
    auto d = f.get();
    Next("approval.resolved");
    return d;
  };
  // Remember with a refusal remembers nothing.
  EXPECT_EQ(ask_and("s1", [&](const std::string& id) { broker_->DecideScoped(id, false, true); }), "deny");
  EXPECT_FALSE(broker_->Remembered("s1", "Edit a"));
  EXPECT_EQ(ask_and("s1", [&](const std::string& id) { broker_->DecideScoped(id, true, true); }), "run");
  // Called directly on the test thread: if the label were not remembered, this would block with
  // nobody to answer.
  EXPECT_EQ(gate.CheckRequest("Edit a", "file_edit", "s1", "", Json::object()), "run");
  EXPECT_TRUE(Quiet());
  // Goes past the gate to the broker, whose reason shows that the memory gave the answer and not a
  // mode.
  auto r = broker_->ResolveWithReason(base::Context::Background(), "", Req("Edit a", "s1"));
  EXPECT_EQ(r.Reason, "remembered for this session");
  // Another session, and another label, are still asked.
  EXPECT_EQ(ask_and("s2", [&](const std::string& id) { broker_->Decide(id, true); }), "run");
  EXPECT_FALSE(broker_->Remembered("s1", "Edit b"));
  // Nothing is pending, so the count is 0, yet the cancellation still forgets what the session had
  // allowed.
  EXPECT_EQ(broker_->CancelSession("s1"), 0);
  EXPECT_FALSE(broker_->Remembered("s1", "Edit a"));
  // No session: nothing to remember it for.
  EXPECT_EQ(ask_and("", [&](const std::string& id) { broker_->DecideScoped(id, true, true); }), "run");
  EXPECT_FALSE(broker_->Remembered("", "Edit a"));
}

TEST_F(BrokerTest, ResolveWithReasonTreatsAnEmptyModeAsAsk) {
  broker_->SetSessionMode("s-auto", "auto");
  struct Case {
    std::string mode, session;
    bool allow;
    std::string reason;
  };
  // The session's stored mode steps in only for the row with an empty mode; " Sandbox" shows that
  // the mode passed in is trimmed and lowered as well.
  const Case cases[] = {
      {"full", "s1", true, "allowed by the approval mode"},
      {"", "s-auto", true, "allowed by the approval mode"},
      {" Sandbox", "s1", false, "sandbox mode forbids this action"},
  };
  for (const auto& c : cases) {
    auto out = broker_->ResolveWithReason(base::Context::Background(), c.mode, Req("x", c.session));
    EXPECT_EQ(out.Allow, c.allow);
    EXPECT_EQ(out.Reason, c.reason);
  }
  EXPECT_TRUE(Quiet());
  // An empty mode without a stored one asks, and a context that ends cancels the wait.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto f =
      std::async(std::launch::async, [&, ctx = ctx] { return broker_->ResolveWithReason(ctx, "", Req("x", "s1")); });
  Next("approval.request");
  // Cancelled only after the request has been seen, so it ends a wait in progress and not a
  // question that was never put.
  cancel();
  auto out = f.get();
  EXPECT_FALSE(out.Allow);
  EXPECT_EQ(out.Reason, "turn cancelled");
  auto res = Next("approval.resolved");
  EXPECT_EQ(*res.Get("allow"), false);
}

TEST_F(BrokerTest, CancelSessionEndsOnlyThatSession) {
  // Each request is awaited before the next is asked. Without that the three threads could
  // register in any order and the oldest-first check on Pending would be a matter of luck.
  auto a = Ask(Req("a", "s1"));
  auto id_a = Str(Next("approval.request"), "id");
  auto b = Ask(Req("b", "s1"));
  auto id_b = Str(Next("approval.request"), "id");
  auto c = Ask(Req("c", "s2"));
  auto id_c = Str(Next("approval.request"), "id");

  auto pending = broker_->Pending();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].Label, "a");  // oldest first
  EXPECT_EQ(pending[2].Label, "c");
  ASSERT_TRUE(broker_->PendingRequest(id_c));
  EXPECT_EQ(broker_->PendingRequest(id_c)->Session, "s2");
  EXPECT_EQ(broker_->PendingRequest(id_c)->Label, "c");
  // An empty session name cancels nothing, even with three questions waiting.
  EXPECT_EQ(broker_->CancelSession(""), 0);

  EXPECT_EQ(broker_->CancelSession("s1"), 2);
  for (auto* f : {&a, &b}) {
    auto out = f->get();
    EXPECT_FALSE(out.Allow);
    EXPECT_EQ(out.Reason, "turn cancelled");
  }
  // Collected in a set because the order in which the two cancelled questions report is not part
  // of what is checked.
  std::set<std::string> resolved;
  for (int i = 0; i < 2; ++i) {
    auto e = Next("approval.resolved");
    EXPECT_EQ(*e.Get("allow"), false);
    EXPECT_EQ(Str(e, "reason"), "turn cancelled");
    EXPECT_EQ(Str(e, "session"), "s1");
    resolved.insert(Str(e, "id"));
  }
  EXPECT_EQ(resolved, (std::set<std::string>{id_a, id_b}));
  // A cancelled id takes no late decision, while the question of the other session can still be
  // allowed.
  EXPECT_FALSE(broker_->Decide(id_a, true));
  EXPECT_FALSE(broker_->PendingRequest(id_a).has_value());
  EXPECT_TRUE(broker_->PendingRequest(id_c).has_value());
  EXPECT_TRUE(broker_->Decide(id_c, true));
  EXPECT_EQ(c.get().Reason, "approved by user");
}

TEST_F(BrokerTest, RequestShapeIdsAndArgumentBounds) {
  // A "command" of n bytes makes {"command":"…"} exactly n + 14 bytes.
  struct Case {
    size_t json_bytes;
    bool truncated;
  };
  // The two sizes sit on either side of the limit: 16370 letters make 16384 bytes and pass whole,
  // 16371 make 16385 and are cut.
  for (const Case c : {Case{16384, false}, Case{16385, true}}) {
    Request r = Req("big");
    r.Args = Json{{"command", std::string(c.json_bytes - 14, 'a')}};
    // Guards the arithmetic above: if the serialiser added so much as a space, both cases would
    // miss the limit they aim at.
    ASSERT_EQ(base::json::Marshal(r.Args).size(), c.json_bytes);
    auto f = Ask(r);
    auto e = Next("approval.request");
    const Json& args = *e.Get("args");
    EXPECT_EQ(args.contains("truncated"), c.truncated);
    if (c.truncated) {
      // The cut is made in the serialised text, not in the value of "command". One byte over the
      // limit therefore costs only the closing brace, and the ellipsis comes on top of the 16384
      // bytes.
      EXPECT_EQ(args["input_preview"].get<std::string>(), base::json::Marshal(r.Args).substr(0, 16384) + "…");
    } else {
      EXPECT_EQ(args, r.Args);
    }
    broker_->Decide(Str(e, "id"), false);
    f.get();
    Next("approval.resolved");
  }

  // A caller's id is kept, unless it is already pending.
  Request r = Req("dup");
  r.ID = "appr-mine";
  // The first request must be pending before the second is asked with the same id, or there would
  // be no clash to resolve.
  auto first = Ask(r);
  auto e1 = Next("approval.request");
  auto second = Ask(r);
  auto e2 = Next("approval.request");
  EXPECT_EQ(Str(e1, "id"), "appr-mine");
  EXPECT_NE(Str(e2, "id"), "appr-mine");
  EXPECT_TRUE(Str(e2, "id").starts_with("appr-"));
  EXPECT_EQ(Str(e2, "id").size(), 5u + 16u);
  EXPECT_TRUE(base::ParseRFC3339(Str(e1, "created")).has_value());
  // Keys that do not apply are left out altogether, not sent as an empty list or false.
  EXPECT_EQ(e1.Get("changes"), nullptr);
  EXPECT_EQ(e1.Get("needs_password"), nullptr);
  broker_->Decide("appr-mine", true);
  // Both questions are decided, each by its own id, before either future is read; the opposite
  // answers show that the two were kept apart.
  broker_->Decide(Str(e2, "id"), false);
  EXPECT_TRUE(first.get().Allow);
  EXPECT_FALSE(second.get().Allow);
}

TEST_F(BrokerTest, PreviewsReplaceTheContentInTheArguments) {
  Request r = Req("Write a.txt");
  r.Tool = "file_write";
  // The content is replaced by its size and a note and the diff is dropped, since both would
  // repeat what the preview shows; the unrelated "mode" passes through.
  r.Args = Json{{"path", "a.txt"}, {"content", std::string(5000, 'x')}, {"diff", "dropped"}, {"mode", 1}};
  auto f = Ask(r);
  auto e = Next("approval.request");
  EXPECT_EQ(*e.Get("args"), (Json{{"path", "a.txt"},
                                  {"content_bytes", 5000},
                                  {"content_note", "Content is shown in the change preview"},
                                  {"mode", 1}}));
  const Json& changes = *e.Get("changes");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["path"], "a.txt");
  EXPECT_EQ(changes[0]["kind"], "patch");  // the call's own "diff" wins over its content
  broker_->Decide(Str(e, "id"), true);
  f.get();
  Next("approval.resolved");

  // The preview derived from the content itself.
  r.Args = Json{{"path", "a.txt"}, {"content", std::string(5000, 'x')}};
  f = Ask(r);
  e = Next("approval.request");
  EXPECT_EQ((*e.Get("args"))["content_bytes"], 5000);
  EXPECT_EQ((*e.Get("changes"))[0]["kind"], "add");
  // 5000 letters without a newline are a single added line.
  EXPECT_EQ((*e.Get("changes"))[0]["added"], 1);
  broker_->Decide(Str(e, "id"), true);
  f.get();
}

TEST_F(BrokerTest, PasswordOutcomes) {
  // The arguments hold both a command and content so that the checks can show the content staying
  // in place: no preview is made here that could stand in for it.
  auto ask = [&](base::Context ctx = base::Context::Background()) {
    Request r = Req("sudo: apt update");
    r.Tool = "file_write";  // would give previews on an approval; never on a password request
    r.Args = Json{{"command", "apt update"}, {"content", "x"}};
    return std::async(std::launch::async, [this, r, ctx] { return broker_->AskPassword(ctx, r); });
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> act;
    bool ok;
    std::string password, reason;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A result is Ok only with a password that is not empty. Sending an empty one and plainly
  // allowing the request end alike, as a refusal.
  const std::vector<Case> cases = {
      {"given", [&](const std::string& id) { EXPECT_TRUE(broker_->DecidePassword(id, "hunter2")); }, true, "hunter2",
       "elevated by user"},
      {"empty", [&](const std::string& id) { broker_->DecidePassword(id, ""); }, false, "", "no password provided"},
      {"allowed without one", [&](const std::string& id) { broker_->Decide(id, true); }, false, "",
       "no password provided"},
      {"cancelled", [&](const std::string&) { broker_->CancelSession("s1"); }, false, "", "turn cancelled"},
      {"timed out",
       [&](const std::string& id) {
         broker_->MarkDelivered(id);  // no reach phase: delivery does not restart the clock
       },
       false, "", "timed out waiting for password"},
  };
  for (const auto& c : cases) {
    broker_->Timeout = c.name == "timed out" ? 30ms : 60s;
    auto f = ask();
    auto e = Next("approval.request");
    EXPECT_EQ(*e.Get("needs_password"), true);
    EXPECT_EQ(e.Get("changes"), nullptr);
    EXPECT_TRUE(e.Get("args")->contains("content"));
    c.act(Str(e, "id"));
    auto out = f.get();
    EXPECT_EQ(out.Ok, c.ok) << c.name;
    EXPECT_EQ(out.Password, c.password) << c.name;
    auto res = Next("approval.resolved");
    EXPECT_EQ(Str(res, "reason"), c.reason) << c.name;
    EXPECT_EQ(*res.Get("allow"), c.ok) << c.name;
  }
  // Nobody reachable: the grace instead of the time-out.
  broker_->Timeout = 60s;
  broker_->UnattendedGrace = 20ms;
  // Answers false only for password requests, so it also shows that the flag is set before
  // reachability is judged.
  broker_->CanReach = [](const Request& r) { return !r.NeedsPassword; };
  auto f = ask(ctx);
  Next("approval.request");
  EXPECT_FALSE(f.get().Ok);
  // The grace ends a password request with the same reason as the full time-out; an approval has a
  // reason of its own for that.
  EXPECT_EQ(Str(Next("approval.resolved"), "reason"), "timed out waiting for password");
}

TEST_F(BrokerTest, DecidersRacingTheTimeoutGiveOneOutcome) {
  // Many surfaces decide while the time-out and a cancellation fire: exactly one wins,
  // and exactly one outcome is published.
  for (int round = 0; round < 40; ++round) {
    // Moves the time-out between 200 and 400 microseconds, for example 350 in round 3, so that it
    // falls at different points among the deciders.
    broker_->ReachTimeout = std::chrono::microseconds(200 + 50 * (round % 5));
    auto f = Ask(Req("race", "s-race"));
    auto id = Str(Next("approval.request"), "id");
    std::atomic<int> wins{0};
    std::vector<std::thread> deciders;
    for (int i = 0; i < 6; ++i) {
      // Threads 0, 2 and 4 decide with remember and only 0 allows; 1 and 3 mark delivery and then
      // refuse; 5 cancels the session.
      deciders.emplace_back([&, i] {
        if (i == 5) {
          wins += broker_->CancelSession("s-race");
        } else if (i % 2 == 0) {
          wins += broker_->DecideScoped(id, i == 0, true) ? 1 : 0;
        } else {
          broker_->MarkDelivered(id);
          wins += broker_->Decide(id, false) ? 1 : 0;
        }
      });
    }
    // Joined before the count is read, so no decider can still add to it.
    for (auto& t : deciders) t.join();
    auto out = f.get();
    auto res = Next("approval.resolved");
    EXPECT_EQ(Str(res, "reason"), out.Reason);
    EXPECT_EQ(*res.Get("allow"), out.Allow);
    const bool timed_out =
        out.Reason == "no surface could reach you to ask" || out.Reason == "timed out waiting for approval";
    // If a decider wins, the count is 1 and the time-out adds 0; if the time-out wins, every
    // decider must have been told it came too late, giving 0 + 1. A sum of 2 would mean two
    // outcomes were accepted.
    EXPECT_EQ(wins.load() + (timed_out ? 1 : 0), 1) << out.Reason;
    EXPECT_TRUE(Quiet()) << "round " << round;
    EXPECT_TRUE(broker_->Pending().empty());
  }
}

TEST_F(BrokerTest, SessionScopesAndTheLookup) {
  auto set = brelm::scopes::New({brelm::scopes::Scope{"host", "example.com", "ro", ""}});
  broker_->SetSessionScopes("s1", *set);
  // Scopes stored without a session are not kept, as the empty lookup below shows.
  broker_->SetSessionScopes("", *set);
  auto lookup = ScopeLookup(broker_);
  // A scope for a host also covers its subdomains.
  EXPECT_TRUE(lookup("s1").Clear("ask", "host", "api.example.com", false).has_value());
  EXPECT_TRUE(lookup("s2").Empty());
  EXPECT_TRUE(lookup("").Empty());
  // Storing an empty set is how a session's scopes are taken away.
  broker_->SetSessionScopes("s1", brelm::scopes::Set{});
  EXPECT_TRUE(lookup("s1").Empty());
  // Without a broker the lookup can still be called and gives an empty set.
  EXPECT_TRUE(ScopeLookup(nullptr)("s1").Empty());
}

// A word that is not a known mode, like "off", becomes "ask", so a mistyped mode leads to a
// question and never to a run.
TEST(NormalizeMode, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "ask"}, {" AUTO ", "auto"}, {"full", "full"}, {"Sandbox", "sandbox"}, {"off", "ask"}, {"ask", "ask"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeMode(in), want) << in;
}

}  // namespace
}  // namespace tovrani::approvals
