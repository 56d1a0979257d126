/*
 * Tests the adapter against scripted in-memory clients, and the spawning code against real child
 * processes. Rig builds an adapter whose process start, sleep, clock and delivery are hooks that
 * record what passes through them; FakeProc plays signal-cli and Recorder its input. Live runs
 * Start on a thread of its own for tests that feed output lines by hand. The hooks run on the
 * adapter's threads, so the records sit behind Rig's mutex, and test bodies read them without it
 * only after Start has returned.
 */
#include "channels/signal/signal.hpp"

#include <filesystem>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "fakes/file_server.hpp"
#include "fakes/manual_clock.hpp"
#include "fakes/stop_turns.hpp"
#include "fakes/test_support.hpp"
#include "runtime/signalcli/signalcli.hpp"

namespace tovrani::channels::signal {
namespace {

using namespace std::chrono_literals;
using tovrani::testing::TempDir;

// Input lines of a fake process; a script may answer each one on the process's output.
struct Recorder : Writer {
  // Guards lines and buf, since the adapter writes on its threads while a test reads through
  // Lines().
  std::mutex mu;
  std::vector<std::string> lines;
  std::string buf;
  std::function<void(const Json& req)> answer;
  base::Status Write(std::string_view d) override {
    std::lock_guard lk(mu);
    buf += d;
    return base::Ok();
  }
  base::Status Flush() override {
    std::vector<std::string> done;
    {
      std::lock_guard lk(mu);
      // Takes complete lines only; a part without its line feed stays in buf for a later flush.
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        lines.push_back(buf.substr(0, nl));
        done.push_back(lines.back());
      }
    }
    // The script runs with the lock released, as the mutex is not recursive and a script may want
    // to call Lines().
    for (const auto& l : done) {
      if (answer) answer(Json::parse(l));
    }
    return base::Ok();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// A client without a process: the test sends its output into lines and reads its input from the
// Recorder.
struct FakeProc : proc {
  base::Chan<std::string> lines{64};
  std::shared_ptr<Recorder> in = std::make_shared<Recorder>();
  std::atomic<bool> killed{false};
  void Kill() override {
    killed = true;
    // Ends the receiver the way the end of a real process's output does.
    lines.Close();
  }
  base::Chan<std::string>& Lines() override { return lines; }
  std::shared_ptr<Writer> Stdin() override { return in; }
  base::Status Wait() override { return base::Ok(); }
};

// An adapter whose signal-cli processes are fakes the test scripts.
struct Rig {
  TempDir dir;
  std::shared_ptr<adapter> a = std::make_shared<adapter>();
  // Guards the record vectors below, which the hooks fill from the adapter's threads.
  std::mutex mu;
  std::vector<std::string> logs, links;
  std::vector<std::pair<std::string, std::string>> starts;  // (number, config)
  std::vector<std::chrono::nanoseconds> pauses;
  std::vector<Inbound> turns;
  std::vector<std::pair<Target, Outbound>> delivered;
  // Called before the adapter gets the process, so a script can set an answer or close the output
  // ahead of the first read.
  std::function<void(FakeProc&)> onStart;  // scripts each new process
  // Decides the reply; when it is unset, the rig echoes the text with "re: " in front.
  std::function<base::Result<Outbound>(const base::Context&, const Inbound&)> turn;
  // Read when Start asks for the account, so a test may change it until then.
  std::string number = "+15550001";
  tovrani::testing::ManualClock clock;  // a client runs only as long as the test moves this
  Deps deps;

  Rig() {
    // Any non-empty path will do: it keeps Start from looking for or downloading a client, and the
    // fake below never runs it.
    a->binOverride = "/fake/signal-cli";
    a->startProc = [this](const base::Context&, const std::string&, const std::string& num,
                          const std::string& config) -> base::Result<std::shared_ptr<proc>> {
      auto p = std::make_shared<FakeProc>();
      {
        std::lock_guard lk(mu);
        starts.emplace_back(num, config);
      }
      // Outside the lock, so that a script may use the rig's own records.
      if (onStart) onStart(*p);
      return std::shared_ptr<proc>(p);
    };
    // Notes the pause and returns at once, so restart tests take no real time. False after a
    // cancel ends Start's loop.
    a->sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      std::lock_guard lk(mu);
      pauses.push_back(d);
      return !ctx.Done();
    };
    // Time stands still unless a test moves it, so a client seems to have run for zero time and
    // the restart pause keeps growing.
    deps.Mono = [this] { return clock.Now(); };
    // Any other key gives an empty value, which leaves the release address at its default.
    deps.Config = [this](const std::string& k) { return k == "account" ? number : ""; };
    deps.Log = [this](const std::string& l) {
      std::lock_guard lk(mu);
      logs.push_back(l);
    };
    deps.Link = [this](const std::string& uri) {
      std::lock_guard lk(mu);
      links.push_back(uri);
    };
    deps.Turn = [this](const base::Context& ctx, const Inbound& in) -> base::Result<Outbound> {
      {
        std::lock_guard lk(mu);
        // Recorded before the reply is made, so a turn that blocks or fails is counted as well.
        turns.push_back(in);
      }
      if (turn) return turn(ctx, in);
      return Outbound{"re: " + in.Text, {}, "", ""};
    };
    deps.Deliver = [this](const base::Context&, const Target& t, const Outbound& o) {
      std::lock_guard lk(mu);
      delivered.emplace_back(t, o);
      return base::Status();
    };
    deps.DataDir = dir.path();
  }
  // Makes isRegistered true, so that Start skips linking. The other number comes first to make the
  // search go past the first entry. The file takes number as it is now, so set it beforehand.
  void Registered() {
    std::filesystem::create_directories(dir.path() + "/data");
    dir.File("data/accounts.json", R"({"accounts":[{"number":"+1999"},{"number":")" + number + R"("}]})");
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu);
    return logs;
  }
};

Json J(const std::string& s) { return Json::parse(s); }

bool runtime_signalcli_on_path() { return runtime::signalcli::lookPath("signal-cli").second; }

TEST(Signal, ManifestSecretsAreTheSealedCredentials) {
  adapter a;
  const auto m = a.Manifest();
  EXPECT_EQ(m.ID, "signal");
  EXPECT_TRUE(m.Caps.PersonalAccount);
  EXPECT_EQ(m.Caps.TextLimit, 2000);
  EXPECT_EQ(m.Setup.size(), 6u);
  // What the settings seal at rest (the table test in src/cmd proves they do).
  std::set<std::string> secret;
  // Gathers the keys of the secret credentials, so the test fails both when the account stops
  // being secret and when another secret is added.
  for (const auto& c : m.Credentials) {
    if (c.Secret) secret.insert(c.Key);
  }
  EXPECT_EQ(secret, std::set<std::string>{"account"});
  // Eight digits, so the first four are masked and the plus sign stays.
  EXPECT_EQ(MaskNumber("+15550001"), "+••••0001");
  // Two digits are fewer than the four left readable, so nothing is masked.
  EXPECT_EQ(MaskNumber("+12"), "+12");
}

TEST(Signal, NumberChecks) {
  // The first number is blank and is trimmed to nothing; the second has digits but no leading
  // plus. Both are refused before any client starts.
  for (const auto& [given, err] : std::vector<std::pair<std::string, std::string>>{
           {"  ", "signal: your Signal number is required (e.g. +14155550123)"},
           {"15550001", "signal: the number must be in full international form starting with + (got \"15550001\")"}}) {
    Rig r;
    r.number = given;
    auto st = r.a->Start(base::Context::Background(), "default", r.deps);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), err);
  }
}

TEST(Signal, ToInboundTable) {
  Rig r;
  r.a->account = r.number;
  // selfIDs come from Start; a cancelled start fills them without running anything.
  {
    // With the context already cancelled, Start stores the account and its selfIDs, finds the
    // account registered, skips its session loop and returns Ok.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    r.Registered();
    ASSERT_TRUE(r.a->Start(ctx, "default", r.deps));
  }
  // One parameters object and the message expected from it; when yields is false the remaining
  // fields are not looked at.
  struct Case {
    std::string label, params;
    bool yields;
    std::string chat, type, user, name, event;
    bool mentioned = false;
  };
  // The rows cover both envelope shapes, the choice of sender and chat key, mentions, the dropped
  // kinds and the sync transcripts. In "our own number" the sender is a UUID, so only the check on
  // the number can reject it. In "result shape" the outer envelope has no timestamp, which sends
  // the search to the nested one.
  const std::vector<Case> cases = {
      {"direct by number",
       R"({"envelope":{"sourceUuid":"u-bob","sourceNumber":"+1777","sourceName":" Bob ","timestamp":5,"dataMessage":{"message":"hi "}}})",
       true, "+1777", "direct", "u-bob", "Bob", "u-bob:5", true},
      {"direct without number", R"({"envelope":{"sourceUuid":"u-bob","timestamp":6,"dataMessage":{"message":"hi"}}})",
       true, "u-bob", "direct", "u-bob", "", "u-bob:6", true},
      {"result shape",
       R"({"envelope":{},"result":{"envelope":{"source":"+1777","sourceNumber":"+1777","timestamp":7,"dataMessage":{"message":"x"}}}})",
       true, "+1777", "direct", "+1777", "+1777", "+1777:7", true},
      {"group mention of others",
       R"({"envelope":{"sourceUuid":"u-bob","timestamp":8,"dataMessage":{"message":"x","groupInfo":{"groupId":"G1"},"mentions":[{"number":"+1888"}]}}})",
       true, "G1", "group", "u-bob", "", "u-bob:8", false},
      {"group mention of us",
       R"({"envelope":{"sourceUuid":"u-bob","timestamp":9,"dataMessage":{"message":"x","groupInfo":{"groupId":"G1"},"mentions":[{"uuid":"a"},{"number":"+15550001"}]}}})",
       true, "G1", "group", "u-bob", "", "u-bob:9", true},
      {"receipt beside data",
       R"({"envelope":{"sourceUuid":"u-bob","timestamp":10,"dataMessage":{"message":"x"},"receiptMessage":{}}})",
       false},
      {"typing", R"({"envelope":{"sourceUuid":"u-bob","timestamp":11,"typingMessage":{}}})", false},
      {"blank message", R"({"envelope":{"sourceUuid":"u-bob","timestamp":12,"dataMessage":{"message":"  "}}})", false},
      {"no sender", R"({"envelope":{"timestamp":13,"dataMessage":{"message":"x"}}})", false},
      {"our own number",
       R"({"envelope":{"sourceUuid":"u-me","sourceNumber":"+15550001","timestamp":14,"dataMessage":{"message":"x"}}})",
       false},
      {"not an object", R"([1])", false},
      {"note to self",
       R"({"envelope":{"timestamp":15,"syncMessage":{"sentMessage":{"destination":"+15550001","timestamp":15,"message":"what"}}}})",
       true, "+15550001", "direct", "+15550001", "Tovrani-Owner", "sync:15", true},
      {"sync to a person",
       R"({"envelope":{"timestamp":16,"syncMessage":{"sentMessage":{"destination":"u-bob","destinationNumber":"+1777","timestamp":16,"message":"yo"}}}})",
       true, "+1777", "direct", "+15550001", "Tovrani-Owner", "sync:16", true},
      {"sync to a uuid only",
       R"({"envelope":{"timestamp":17,"syncMessage":{"sentMessage":{"destinationUuid":"u-bob","timestamp":17,"message":"yo"}}}})",
       true, "u-bob", "direct", "+15550001", "Tovrani-Owner", "sync:17", true},
      {"sync in a group",
       R"({"envelope":{"timestamp":18,"syncMessage":{"sentMessage":{"groupInfo":{"groupId":"G1"},"timestamp":18,"message":"@tovrani x"}}}})",
       true, "G1", "group", "+15550001", "Tovrani-Owner", "sync:18", true},
      {"sync without message", R"({"envelope":{"timestamp":19,"syncMessage":{"readMessages":[]}}})", false},
      {"sync not an object", R"({"envelope":{"timestamp":20,"syncMessage":"x"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto in = r.a->toInbound(J(c.params), "default");
    ASSERT_EQ(in.has_value(), c.yields);
    if (!in) continue;
    EXPECT_EQ(in->Target.ChatID, c.chat);
    EXPECT_EQ(in->Target.ChatType, c.type);
    EXPECT_EQ(in->From.UserID, c.user);
    EXPECT_EQ(in->From.UserName, c.name);
    EXPECT_EQ(in->EventID, c.event);
    EXPECT_EQ(in->Mentioned, c.mentioned);
    // Only promoteSync builds ids with this prefix, so it tells the owner's own messages from
    // those of other people.
    const bool sync = c.event.starts_with("sync:");
    EXPECT_EQ(in->FromSelf, sync);
    EXPECT_EQ(in->NoteToSelf, c.label == "note to self");
    // toInbound fills the account id for received messages; the sync path leaves it empty.
    EXPECT_EQ(in->Target.AccountID, sync ? "" : "default");
  }
}

TEST(Signal, OwnRepliesAreNotTakenForTheOwners) {
  Rig r;
  // Set by hand, as Start does not run here. The sent cache exists already through its member
  // initializer.
  r.a->account = r.number;
  // The envelope has timestamp 1 and the message 42; the inner one is what must match the answer
  // to the send.
  const auto sync =
      R"({"envelope":{"timestamp":1,"syncMessage":{"sentMessage":{"destination":"+1777","timestamp":42,"message":"noon"}}}})";
  // The answer to a send: its timestamp 42 goes into the cache.
  r.a->handleLine(base::Context::Background(), R"({"jsonrpc":"2.0","result":{"timestamp":42},"id":1})");
  EXPECT_FALSE(r.a->toInbound(J(sync), "default"));
  EXPECT_TRUE(r.a->toInbound(J(sync), "default"));  // consumed once
  // The cache holds the newest 512.
  sentCache c;
  // One more than fits, so remembering 513 pushes out 1, while 2 becomes the oldest entry.
  for (int64_t ts = 1; ts <= 513; ++ts) c.remember(ts);
  // Zero must be ignored: if it were stored, it would push out 2 and the check on 2 below would
  // fail.
  c.remember(0);
  EXPECT_FALSE(c.consume(1));
  EXPECT_TRUE(c.consume(2));
  EXPECT_TRUE(c.consume(513));
  EXPECT_FALSE(c.consume(0));
}

// Runs the adapter on a fake client until cancelled; the client's output lines are the test's.
struct Live {
  Rig& r;
  // Points at the session's process without owning it, so it must not be used after Stop, when the
  // session has let the process go.
  std::shared_ptr<FakeProc> proc;
  // Has room for a single start, because counting a latch below zero is undefined. The first
  // client must therefore keep running until Stop.
  std::latch up{1};
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::jthread t;
  explicit Live(Rig& rig) : r(rig) {
    r.onStart = [this](FakeProc& p) {
      proc = std::shared_ptr<FakeProc>(std::shared_ptr<FakeProc>{}, &p);
      up.count_down();
    };
    // Started after onStart is set; the wait that follows makes sure proc is filled in when the
    // constructor returns.
    t = std::jthread([this] { (void)r.a->Start(ctx.first, "default", r.deps); });
    up.wait();
  }
  ~Live() { Stop(); }
  // Cancelling comes first, as Start returns only after that. Start ends its message tasks before
  // returning, so once this is done the records no longer change. Calling it again does nothing
  // harmful: the thread is no longer joinable.
  void Stop() {
    ctx.second();
    if (t.joinable()) t.join();
  }
};

// The text goes into the JSON unescaped, so it must not contain quotes, backslashes or control
// characters.
std::string Received(const std::string& text, int ts) {
  return R"({"jsonrpc":"2.0","method":"receive","params":{"envelope":{"sourceUuid":"u-bob","sourceNumber":"+1777","timestamp":)" +
         std::to_string(ts) + R"(,"dataMessage":{"message":")" + text + R"("}}}})";
}

// Polls for at least five seconds, 5000 tries with a millisecond between them, and looks once more
// at the end. It returns as soon as the condition holds.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(Signal, DispatchDeliversOnlyRepliesWithContent) {
  Rig r;
  r.Registered();
  // Atomic, since turns may run on different threads.
  std::atomic<int> n{0};
  r.turn = [&](const base::Context&, const Inbound&) -> base::Result<Outbound> {
    // The first turn gives an empty reply and the other fails; neither may lead to a delivery.
    if (n++ == 0) return Outbound{};
    return base::Fail("no model");
  };
  Live live(r);
  live.proc->lines.Send(Received("hi", 3));
  live.proc->lines.Send(Received("hi again", 4));
  // The JSON escape becomes a real line break once parsed, and the log must show it as \x0a.
  live.proc->lines.Send(R"({"jsonrpc":"2.0","error":{"message":"bad\nrequest"},"id":4})");
  // Has to be skipped without ending the session.
  live.proc->lines.Send("not json");
  const std::vector<std::string> want{"[signal] turn failed: no model", "[signal] client error: bad\\x0arequest"};
  // Both entries are looked for in any order, because the failing turn and the client error are
  // logged independently.
  EXPECT_TRUE(Eventually([&] {
    const auto logs = r.Logs();
    return std::all_of(want.begin(), want.end(),
                       [&](const auto& l) { return std::find(logs.begin(), logs.end(), l) != logs.end(); });
  })) << ::testing::PrintToString(r.Logs());
  live.Stop();
  // Exactly the two received messages became turns; the error and the broken line did not.
  EXPECT_EQ(r.turns.size(), 2u);
  EXPECT_TRUE(r.delivered.empty());
}

// A /stop sent while a turn runs reaches the chat then, and ends that turn.
TEST(Signal, StopDuringATurn) {
  Rig r;
  r.Registered();
  auto stops = std::make_shared<fakes::StopTurns>();
  // The lambda shares ownership of stops, so the object lives as long as the rig may call it.
  r.turn = [stops](const base::Context& c, const Inbound& in) { return (*stops)(c, in); };
  Live live(r);
  live.proc->lines.Send(Received("a long job", 1));
  // Without this wait the /stop could arrive before the first turn runs, and there would be
  // nothing to stop.
  ASSERT_TRUE(stops->WaitRunning());
  live.proc->lines.Send(Received("/stop", 2));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(r.mu);
    return !r.delivered.empty();
  }));
  // Waits for the second turn's record too, so the stop below does not cut it off.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(r.mu);
    return r.turns.size() == 2;
  }));
  live.Stop();
  // The stopped job must add no reply of its own to the answer to /stop.
  ASSERT_EQ(r.delivered.size(), 1u);
  EXPECT_EQ(r.delivered[0].second.Text, "Stopped.");
}

TEST(Signal, SendShapes) {
  // This adapter was never started, so it has no client input and must say so.
  auto none = Rig().a->Send(base::Context::Background(), {"signal", "", "+1", "direct", ""}, {"x", {}, "", ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "signal: the client is not running");
  Rig r;
  r.Registered();
  std::shared_ptr<FakeProc> live;
  std::latch up(1);
  r.onStart = [&](FakeProc& p) {
    // A plain pointer in shared_ptr form that does not keep the process alive; it is valid while
    // the session runs.
    live = std::shared_ptr<FakeProc>(std::shared_ptr<FakeProc>{}, &p);
    up.count_down();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread t([&] { (void)r.a->Start(ctx, "default", r.deps); });
  up.wait();
  // Stdin is set once the session runs.
  base::Result<Receipt> first = base::Fail("unset");
  // The latch opens inside the start hook, a little before runSession stores the input, so the
  // first tries may fail. They are repeated up to 1000 times, a millisecond apart.
  for (int i = 0; i < 1000 && !(first = r.a->Send(ctx, {"signal", "", "+1777", "direct", ""}, {"noon", {}, "", ""}));
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(first);
  ASSERT_TRUE(r.a->Send(ctx, {"signal", "", "G1==", "group", ""}, {"a<b", {}, "", ""}));
  // Signal shows no markup: a card goes as plain text, the command exactly as it runs.
  Outbound card{"the Markdown form", {}, "", ""};
  // With an approval set, the card's text is sent and the Markdown form in Text is not.
  card.Approval = ApprovalCard{"a1", "rm -f -- *.keep* my_notes `x`", {}, "decide", false};
  ASSERT_TRUE(r.a->Send(ctx, {"signal", "", "+1777", "direct", ""}, card));
  // A try made before the session's input was set may have taken a number: the sends are numbered
  // in turn from the one the first receipt names.
  const int id = std::stoi(first->MessageID);
  // Compares whole lines, so the order of the members counts too: a group request starts with
  // groupId, a direct one with message.
  EXPECT_EQ(
      live->in->Lines(),
      (std::vector<std::string>{
          fmt::format(
              R"({{"id":{},"jsonrpc":"2.0","method":"send","params":{{"message":"noon","recipient":["+1777"]}}}})", id),
          fmt::format(
              R"({{"id":{},"jsonrpc":"2.0","method":"send","params":{{"groupId":"G1==","message":"a\u003cb"}}}})",
              id + 1),
          fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"send","params":{{"message":")"
                      "\U0001F510"
                      R"( Tovrani needs permission\nrm -f -- *.keep* my_notes `x`","recipient":["+1777"]}}}})",
                      id + 2)}));
  cancel();
  t.join();
  // The client is started with the account's number and with the data folder as its config folder.
  EXPECT_EQ(r.starts.front(), std::make_pair(r.number, r.dir.path()));
  // The first entry is the session's, which shows that a registered account is not linked again;
  // the number is masked.
  EXPECT_EQ(r.Logs().front(), "[signal] client running for +••••0001");
}

TEST(Signal, LinkingAnswersAndLimit) {
  struct Case {
    std::string label;
    std::function<void(FakeProc&)> script;
    std::string err;  // "" when linking succeeds
  };
  // Scripts the replies of a linking client. With finish false the second request gets no answer,
  // like a QR code nobody scans.
  auto answer = [](FakeProc& p, bool finish, const std::string& start_answer) {
    p.in->answer = [&p, finish, start_answer](const Json& req) {
      if (req["method"] == "startLink") p.lines.TrySend(start_answer);
      if (req["method"] == "finishLink" && finish)
        p.lines.TrySend(R"({"jsonrpc":"2.0","result":{},"id":"finishLink"})");
    };
  };
  const std::string uri = R"({"jsonrpc":"2.0","result":{"deviceLinkUri":"sgnl://x"},"id":"startLink"})";
  // Each row breaks the exchange at a different point: no second answer, an error answer, a blank
  // address, and an output that ends before any answer.
  const std::vector<Case> cases = {
      {"linked", [&](FakeProc& p) { answer(p, true, uri); }, ""},
      {"qr expired", [&](FakeProc& p) { answer(p, false, uri); },
       "signal: device linking failed: timed out waiting for finishLink (did the QR expire?)"},
      {"startLink error", [&](FakeProc& p) { answer(p, true, R"({"id":"startLink","error":{"message":"boom"}})"); },
       "signal: device linking failed: startLink: boom"},
      {"no address", [&](FakeProc& p) { answer(p, true, R"({"id":"startLink","result":{"deviceLinkUri":" "}})"); },
       "signal: device linking failed: signal-cli startLink returned no deviceLinkUri"},
      {"exited", [](FakeProc& p) { p.lines.Close(); },
       "signal: device linking failed: signal-cli exited during startLink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    // Short, so the row without a finishLink answer reaches its limit quickly; the other rows
    // answer or end at once.
    r.a->linkLimit = 100ms;
    // The first process of a row is the linking one and gets the script; after a successful
    // linking the next is the session.
    bool linking = true;
    r.onStart = [&](FakeProc& p) {
      if (linking) {
        linking = false;
        c.script(p);
      } else {
        p.lines.Close();  // a session: ends at once
      }
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The session ends at once and Start goes to pause; cancelling there makes it return Ok
    // instead of restarting for ever.
    r.a->sleep = [&](const base::Context&, std::chrono::nanoseconds) {
      cancel();
      return false;
    };
    auto st = r.a->Start(ctx, "default", r.deps);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      // The address is shown and then withdrawn by the empty one once linking is over.
      EXPECT_EQ(r.links, (std::vector<std::string>{"sgnl://x", ""}));
      // Linking runs without a number, because the account is not on this device yet; the session
      // that follows has it.
      EXPECT_EQ(r.starts[0], std::make_pair(std::string(), r.dir.path()));
      EXPECT_EQ(r.starts[1], std::make_pair(r.number, r.dir.path()));
      auto logs = r.Logs();
      ASSERT_GE(logs.size(), 3u);
      EXPECT_EQ(logs[0], "[signal] linking a new device for +••••0001 — requesting a QR");
      EXPECT_EQ(logs[1], "[signal] QR ready — scan it in Signal → Settings → Linked devices → Link new device");
      EXPECT_EQ(logs[2], "[signal] device linked for +••••0001");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
      ASSERT_FALSE(r.links.empty());
      // A failed linking must withdraw the code too, even when none was ever shown.
      EXPECT_EQ(r.links.back(), "");
    }
  }
}

TEST(Signal, LinkingRequestsAndRegisteredAccounts) {
  Rig r;
  std::shared_ptr<Recorder> rec;
  int n = 0;
  r.onStart = [&](FakeProc& p) {
    if (n++ == 0) {
      // Kept past the linking process, so its input can still be compared after Start has
      // returned.
      rec = p.in;
      p.in->answer = [&p](const Json& req) {
        if (req["method"] == "startLink")
          p.lines.TrySend(R"({"id":"startLink","result":{"deviceLinkUri":"sgnl://q"}})");
        if (req["method"] == "finishLink") p.lines.TrySend(R"({"id":"finishLink","result":{}})");
      };
    } else {
      // Later processes are sessions; they end at once, which takes Start to the sleep hook that
      // cancels it.
      p.lines.Close();
    }
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  r.a->sleep = [&](const base::Context&, std::chrono::nanoseconds) {
    cancel();
    return false;
  };
  ASSERT_TRUE(r.a->Start(ctx, "default", r.deps));
  // The first request has no parameters and so no "params" member at all; the second returns the
  // address it was given.
  EXPECT_EQ(
      rec->Lines(),
      (std::vector<std::string>{
          R"({"id":"startLink","jsonrpc":"2.0","method":"startLink"})",
          R"({"id":"finishLink","jsonrpc":"2.0","method":"finishLink","params":{"deviceLinkUri":"sgnl://q","deviceName":"Tovrani"}})"}));
  // accounts.json that lists only other numbers, or is broken, still links; the number itself does not.
  for (const auto& [text, links] :
       std::vector<std::pair<std::string, bool>>{{R"({"accounts":[{"number":"+1999"}]})", true},
                                                 {"{", true},
                                                 {R"({"accounts":[{"number":"+15550001"}]})", false}}) {
    // A separate rig for each file content. isRegistered is called directly, so the two fields it
    // reads are set by hand.
    Rig q;
    std::filesystem::create_directories(q.dir.path() + "/data");
    q.dir.File("data/accounts.json", text);
    q.a->account = q.number;
    q.a->dataDir = q.dir.path();
    // True means linking is needed, so it is compared with the opposite of isRegistered.
    EXPECT_EQ(q.a->isRegistered(), !links) << text;
  }
}

TEST(Signal, RestartPausesDoubleToAMinuteAndAHalf) {
  Rig r;
  r.Registered();
  r.onStart = [](FakeProc& p) { p.lines.Close(); };  // signal-cli keeps exiting
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Replaces the rig's sleep. The ninth pause cancels and returns false, which ends the loop after
  // nine stops.
  r.a->sleep = [&](const base::Context&, std::chrono::nanoseconds d) {
    r.pauses.push_back(d);
    if (r.pauses.size() == 9) cancel();
    return r.pauses.size() < 9;
  };
  ASSERT_TRUE(r.a->Start(ctx, "default", r.deps));
  std::vector<std::chrono::nanoseconds> want;
  // 32 is below the 60 s mark and is doubled to 64; 64 is above it and stays. The clock never
  // moves, so no client counts as healthy.
  for (int s : {1, 2, 4, 8, 16, 32, 64, 64, 64}) want.push_back(std::chrono::seconds(s));
  EXPECT_EQ(r.pauses, want);
  std::vector<std::string> stops;
  for (const auto& l : r.Logs()) {
    if (l.starts_with("[signal] client stopped")) stops.push_back(l);
  }
  ASSERT_EQ(stops.size(), 9u);
  EXPECT_EQ(stops[0], "[signal] client stopped: signal-cli exited — restarting in 1s");
  // The seventh pause is 64 seconds, written as minutes and seconds.
  EXPECT_EQ(stops[6], "[signal] client stopped: signal-cli exited — restarting in 1m4s");
}

TEST(Signal, ThePauseIsShortAgainAfterAClientThatRanLong) {
  // Two clients that exit at once, one that runs just the reset time (not yet a healthy one),
  // then one that runs past it.
  Rig r;
  r.Registered();
  const auto reset = r.deps.Times.ReconnectReset;
  int started = 0;
  r.onStart = [&](FakeProc& p) {
    // The start hook runs after Start has noted the time, so moving the clock here counts as
    // running time. The third client gets exactly the limit, which does not reset the pause.
    if (++started == 3) r.clock.Advance(reset);
    // One second past the limit, so the pause returns to one second.
    if (started == 4) r.clock.Advance(reset + 1s);
    p.lines.Close();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  r.a->sleep = [&](const base::Context&, std::chrono::nanoseconds d) {
    std::lock_guard lk(r.mu);
    r.pauses.push_back(d);
    // Four pauses are enough to see the reset, so the run is stopped here.
    if (r.pauses.size() == 4) cancel();
    return r.pauses.size() < 4;
  };
  ASSERT_TRUE(r.a->Start(ctx, "default", r.deps));
  std::vector<std::chrono::nanoseconds> want;
  // The third pause still doubles to 4; the fourth starts again from 1.
  for (int s : {1, 2, 4, 1}) want.push_back(std::chrono::seconds(s));
  EXPECT_EQ(r.pauses, want);
}

TEST(Signal, CommandsRunBesideTheLoop) {
  Rig r;
  r.Registered();
  std::shared_ptr<FakeProc> live;
  std::latch up(1);
  r.onStart = [&](FakeProc& p) {
    live = std::shared_ptr<FakeProc>(std::shared_ptr<FakeProc>{}, &p);
    up.count_down();
  };
  std::latch release(1);
  // Opened by the turn for "after", which proves that this turn ran while the first was held.
  std::latch second(1);
  r.turn = [&](const base::Context&, const Inbound& in) -> base::Result<Outbound> {
    if (in.Text == "/help") release.wait();  // the command's turn holds until the next message is handled
    if (in.Text == "after") second.count_down();
    return Outbound{"re: " + in.Text, {}, "", ""};
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread t([&] { (void)r.a->Start(ctx, "default", r.deps); });
  up.wait();
  auto msg = [](const std::string& text, int ts) {
    return R"({"jsonrpc":"2.0","method":"receive","params":{"envelope":{"sourceUuid":"u-bob","sourceNumber":"+1777","timestamp":)" +
           std::to_string(ts) + R"(,"dataMessage":{"message":")" + text + R"("}}}})";
  };
  live->lines.Send(msg("/help", 1));
  live->lines.Send(msg("after", 2));
  // If the loop waited for the command's turn, this would hang, since release is opened further
  // down.
  second.wait();  // handled although /help's turn still runs
  // Waits until n replies are out. After about five seconds it returns anyway, leaving the failure
  // to the size check below.
  auto delivered = [&](std::size_t n) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lk(r.mu);
        if (r.delivered.size() >= n) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  // Makes the order certain: "re: after" is recorded first, because the command is still held.
  delivered(1);  // its answer is out before the command's turn may end
  release.count_down();
  delivered(2);
  cancel();
  t.join();
  ASSERT_EQ(r.delivered.size(), 2u);
  EXPECT_EQ(r.delivered[0].second.Text, "re: after");
  EXPECT_EQ(r.delivered[1].second.Text, "re: /help");
  EXPECT_EQ(r.delivered[0].first.ChatID, "+1777");
}

// The real process path with the fake signal-cli of tests/fakes.
TEST(Signal, SpawnsSignalCliOverPipes) {
  const char* src = std::getenv("TOVRANI_SOURCE_DIR");
  // The fake client is found through the source folder, so without that variable there is nothing
  // to run.
  if (src == nullptr || *src == '\0') GTEST_SKIP() << "TOVRANI_SOURCE_DIR is not set";
  TempDir dir;
  const std::string exe = std::string(src) + "/tests/fakes/fake_signal_cli.py";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto p = spawnSignalCLI(ctx, exe, "+15550001", dir.path());
  ASSERT_TRUE(p) << p.error().Message();
  auto in = (*p)->Stdin();
  // The line feed is needed to complete the request; the text is still in the writer's buffer
  // until the flush.
  ASSERT_TRUE(in->Write(R"({"id":"finishLink","jsonrpc":"2.0","method":"finishLink","params":{}})"
                        "\n"));
  ASSERT_TRUE(in->Flush());
  auto line = (*p)->Lines().Recv(ctx);
  ASSERT_TRUE(line);
  // The reply names the number that was passed on the command line.
  EXPECT_EQ(*line, R"({"jsonrpc": "2.0", "result": {"number": "+15550001"}, "id": "finishLink"})");
  // The account file appears under the folder given as the config folder.
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/accounts.json"));
  (*p)->Kill();
  (*p)->Kill();                           // once only
  // The context is still live, so Recv gives nothing here because the reader closed the channel.
  EXPECT_FALSE((*p)->Lines().Recv(ctx));  // the output ended
  // Writing to an ended process fails instead of blocking or raising SIGPIPE.
  EXPECT_TRUE(!in->Write("x\n") || !in->Flush());
  cancel();
}

// Output lines: a carriage return before the line feed is dropped, a last line without one
// counts, and a line over 8 MiB ends the reader (and with it the session).
TEST(Signal, OutputLinesAndTheirBound) {
  TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Covers the three line endings at once: with a carriage return, with a line feed alone, and
  // with none at the end.
  const std::string ok = dir.Script("ok", "printf 'one\\r\\ntwo\\nthree'\n");
  auto p = spawnSignalCLI(ctx, ok, "", "");
  ASSERT_TRUE(p) << p.error().Message();
  std::vector<std::string> got;
  while (auto l = (*p)->Lines().Recv(ctx)) got.push_back(*l);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  // Nine million bytes without a line feed exceed the 8,388,608 allowed, so the reader stops
  // before the "{}" line that follows.
  const std::string big = dir.Script("big", "head -c 9000000 /dev/zero | tr '\\0' a; echo; echo '{}'\n");
  auto q = spawnSignalCLI(ctx, big, "", "");
  ASSERT_TRUE(q) << q.error().Message();
  // Neither a part of the long line nor the one after it is delivered; the channel is just closed.
  EXPECT_FALSE((*q)->Lines().Recv(ctx));
  cancel();
}

// Without signal-cli on the search path and no pinned copy, the card promises the download, and
// connecting fetches the pinned archive from the release downloads: offline the account's error
// names the archive asked for; an archive that is not the published one is refused and deleted.
// Neither stops the account for good: the next connect tries again.
TEST(Signal, WithoutSignalCliConnectingDownloadsThePinnedBuild) {
  // The expected messages name the native build, and a client on the search path would make the
  // download unnecessary, so the test is skipped in both cases.
  if (runtime_signalcli_on_path() || runtime::signalcli::CurrentArch() != "amd64")
    GTEST_SKIP() << "not the native build";
  const std::string asset = "/v0.14.7/signal-cli-0.14.7-Linux-native.tar.gz";
  TempDir dir;
  Readiness r = adapter().Preflight(dir.path());
  EXPECT_FALSE(r.Ready);
  EXPECT_EQ(r.Detail, "signal-cli v0.14.7 is not installed yet.");
  EXPECT_EQ(r.Fix, "Tovrani downloads it when you connect — nothing for you to install.");
  EXPECT_EQ(r.DownloadMB, 110);
  EXPECT_EQ(adapter().Manifest().Setup.front().Title, "Nothing to install");

  // Uses an adapter with no fakes, so Start really goes through the download. Deps has only what
  // is read before the first session, as these starts must fail earlier.
  auto connect = [&](const std::string& release_base) {
    adapter a;
    Deps d;
    d.DataDir = dir.path();
    d.Config = [release_base](const std::string& k) {
      if (k == "account") return std::string("+15550001");
      return k == "release_base" ? release_base : std::string();
    };
    return a.Start(base::Context::Background(), "default", d);
  };
  // An address that refuses connections stands for being offline, so the test needs no network.
  tovrani::testing::RefusedPort offline;
  auto st = connect(offline.URL());
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Message().starts_with("signal: downloading signal-cli: Get \"" + offline.URL() + asset + "\": "))
      << st.error().Message();
  EXPECT_FALSE(base::Is(st.error(), ErrPermanent));

  tovrani::testing::FileServer mirror;
  // Served under the right path with the wrong content, so only the digest check can refuse it.
  mirror.Put(asset, {"not the published archive"});
  // The slash at the end must not change the path asked for; the hit count below confirms it.
  st = connect(mirror.URL() + "/");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "signal: downloading signal-cli: SHA-256 mismatch for signal-cli-0.14.7-Linux-native.tar.gz: got "))
      << st.error().Message();
  EXPECT_FALSE(base::Is(st.error(), ErrPermanent));
  // One request: a digest mismatch is not followed by another download within the same connect.
  EXPECT_EQ(mirror.Hits(asset), 1);
  EXPECT_FALSE(std::filesystem::exists(runtime::signalcli::Dir(dir.path()) + "/download.tar.gz"));
}

}  // namespace
}  // namespace tovrani::channels::signal
