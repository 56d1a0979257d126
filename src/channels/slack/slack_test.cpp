#include "channels/slack/slack.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "fakes/adapter_run.hpp"
#include "fakes/fake_chat_apps.hpp"
#include "fakes/stop_turns.hpp"

namespace tovrani::channels::slack {
namespace {

using namespace std::chrono_literals;
using fakes::Filter;
using nlohmann::json;

constexpr const char* kApp = "xapp-1-A1-secret-app";
constexpr const char* kBot = "xoxb-1-secret-bot";

struct SlackAdapter : ::testing::Test {
  std::unique_ptr<fakes::FakeChatApps> fake;
  std::shared_ptr<Adapter> adapter = std::make_shared<Adapter>();
  std::mutex waits_mu;
  std::vector<std::chrono::nanoseconds> waits;

  void SetUp() override {
    auto f = fakes::FakeChatApps::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fake = std::move(*f);
    NewAdapter();
  }
  void NewAdapter() {
    adapter = std::make_shared<Adapter>();
    adapter->Sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> lock(waits_mu);
      waits.push_back(d);
      return !ctx.Done();
    };
  }
  std::unique_ptr<fakes::AdapterRun> Run(std::string app = kApp, std::string bot = kBot) {
    return std::make_unique<fakes::AdapterRun>(
        adapter, std::map<std::string, std::string>{{"app_token", app}, {"bot_token", bot}, {"api_base", fake->URL()}});
  }
  static json Envelope(std::string id, json event, std::string event_id = "Ev1") {
    json payload = {{"event", event}};
    if (!event_id.empty()) payload["event_id"] = event_id;
    return {{"type", "events_api"}, {"envelope_id", id}, {"payload", payload}};
  }
  static json Event(std::string text, json extra = json::object()) {
    json e = {{"type", "message"}, {"user", "U1"},         {"text", text},
              {"channel", "D1"},   {"channel_type", "im"}, {"ts", "1700.01"}};
    e.update(extra);
    return e;
  }
  static json Posts(const json& events) {
    json out = json::array();
    for (const auto& h : Filter(events, "http")) {
      if (h["path"] == "/api/chat.postMessage") out.push_back(h);
    }
    return out;
  }
};

TEST(SlackManifest, SecretCredentialsAreTheSealedOnes) {
  const auto m = Adapter().Manifest();
  // What the settings seal at rest (the table test in src/cmd proves they do).
  std::vector<std::string> secret;
  for (const auto& c : m.Credentials) {
    if (c.Secret) secret.push_back(c.Key);
  }
  EXPECT_EQ(secret, (std::vector<std::string>{"app_token", "bot_token"}));
  EXPECT_EQ(m.Credentials[0].Label, "App-level token (xapp-…)");
  EXPECT_EQ(m.Setup[0].Detail, "api.slack.com/apps → Create New App → From scratch. Pick your workspace.");
}

TEST(SlackInbound, Table) {
  const SysTime now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    json event;
    std::string event_id;
    bool accepted;
    std::string chat_type;
    bool mentioned;
    std::string want_event_id;
  };
  auto ev = [](json patch) {
    json e = {{"type", "message"}, {"user", "U1"}, {"text", "hi"}, {"channel", "C1"}, {"ts", "17.5"}};
    e.update(patch);
    return e;
  };
  const std::vector<Case> cases = {
      {"im", ev({{"channel_type", "im"}}), "Ev1", true, "direct", true, "Ev1"},
      {"channel with mention", ev({{"channel_type", "channel"}, {"text", "hey <@UBOT> there"}}), "Ev1", true, "channel",
       true, "Ev1"},
      {"channel without mention", ev({{"channel_type", "channel"}}), "Ev1", true, "channel", false, "Ev1"},
      {"app_mention", ev({{"type", "app_mention"}, {"channel_type", "channel"}}), "Ev2", true, "channel", true, "Ev2"},
      {"mpim", ev({{"channel_type", "mpim"}}), "Ev1", true, "group", false, "Ev1"},
      {"no channel type, no event id", ev(json::object()), "", true, "group", false, "C1:17.5"},
      {"subtype", ev({{"subtype", "message_changed"}}), "Ev1", false, "", false, ""},
      {"bot", ev({{"bot_id", "B1"}}), "Ev1", false, "", false, ""},
      {"no user", ev({{"user", ""}}), "Ev1", false, "", false, ""},
      {"the bot itself", ev({{"user", "UBOT"}}), "Ev1", false, "", false, ""},
      {"blank text", ev({{"text", "  "}}), "Ev1", false, "", false, ""},
      {"reaction", ev({{"type", "reaction_added"}}), "Ev1", false, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json payload = {{"event", c.event}};
    if (!c.event_id.empty()) payload["event_id"] = c.event_id;
    auto in = toInbound(payload, "acct", "UBOT", now);
    ASSERT_EQ(in.has_value(), c.accepted);
    if (!in) continue;
    EXPECT_EQ(in->Target.ChatType, c.chat_type);
    EXPECT_EQ(in->Mentioned, c.mentioned);
    EXPECT_EQ(in->EventID, c.want_event_id);
    EXPECT_EQ(in->Target.Channel, "slack");
    EXPECT_EQ(in->From.UserID, "U1");
  }
  EXPECT_EQ(toInbound({{"event", ev({{"thread_ts", "16.1"}})}}, "a", "", now)->Target.ThreadID, "16.1");
  EXPECT_FALSE(toInbound(json("x"), "a", "", now));
}

TEST_F(SlackAdapter, TokenAndWebAPIErrors) {
  struct Case {
    std::string name;
    std::string app, bot;
    json answer;  // of auth.test, when given
    std::string want;
  };
  const std::string html = "<!DOCTYPE html><html><head><title>Slack</title></head><body>" + std::string(200, 'x');
  const std::vector<Case> cases = {
      {"no app token", "", kBot, nullptr,
       "slack: both an app-level token (xapp-…) and a bot token (xoxb-…) are required"},
      {"app token is a bot token", "xoxb-2", kBot, nullptr,
       "slack: the tokens look swapped — the app-level token starts with xapp- and the bot token with xoxb-"},
      {"bot token is an app token", kApp, "xapp-2", nullptr,
       "slack: the tokens look swapped — the app-level token starts with xapp- and the bot token with xoxb-"},
      {"invalid_auth",
       kApp,
       kBot,
       {{"body", {{"ok", false}, {"error", "invalid_auth"}}}},
       "slack rejected the bot token: slack auth.test failed: invalid_auth — the token was rejected. Check you pasted "
       "the right one in the right field (xapp- opens the socket, xoxb- sends messages)."},
      {"unlisted error",
       kApp,
       kBot,
       {{"body", {{"ok", false}, {"error", "team_gone"}}}},
       "slack rejected the bot token: slack auth.test failed: team_gone"},
      {"html",
       kApp,
       kBot,
       {{"body", html}, {"content_type", "text/html"}},
       "slack rejected the bot token: slack returned something that is not JSON: " + html.substr(0, 120)},
      {"status",
       kApp,
       kBot,
       {{"status", 503}, {"body", " down \n"}},
       "slack rejected the bot token: slack HTTP 503: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        fake->Script({{"rest", c.answer.is_null() ? json::object() : json{{"POST /api/auth.test", c.answer}}}}));
    NewAdapter();
    const std::size_t before = Filter(*fake->Events(), "http").size();
    auto run = Run(c.app, c.bot);
    run->Start();
    auto r = run->Finished();
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().Message(), c.want);
    if (c.answer.is_null()) {
      EXPECT_EQ(Filter(*fake->Events(), "http").size(), before);
    }
  }
}

TEST_F(SlackAdapter, AcknowledgesFirstAndRepliesInTheThread) {
  auto run = Run();
  run->turn = [](const base::Context&, const Inbound& in) -> base::Result<Outbound> {
    return Outbound{"reply to <" + in.Text + "> & co", {}, "", ""};
  };
  run->Start();
  EXPECT_TRUE(run->WaitLog("[slack] socket open"));
  ASSERT_TRUE(fake->Push("slack", Envelope("E1", Event("hello"))));
  auto ev = fake->WaitFor([](const json& e) { return Posts(e).size() == 1; });
  int ack_at = -1, post_at = -1;
  for (std::size_t i = 0; i < ev.size(); ++i) {
    if (ev[i]["type"] == "ws_in" && ev[i]["text"] == R"({"envelope_id":"E1"})") ack_at = static_cast<int>(i);
    if (ev[i]["type"] == "http" && ev[i]["path"] == "/api/chat.postMessage") post_at = static_cast<int>(i);
  }
  ASSERT_GE(ack_at, 0);
  ASSERT_GE(post_at, 0);
  EXPECT_LT(ack_at, post_at);
  json post = Posts(ev)[0];
  EXPECT_EQ(post["headers"]["Authorization"], std::string("Bearer ") + kBot);
  EXPECT_EQ(post["json"], (json{{"channel", "D1"}, {"text", "reply to <hello> & co"}}));

  // Threaded; then one channel mention delivered twice; then an edit (acked, no inbound); then an
  // envelope without id (handled, not acked).
  ASSERT_TRUE(
      fake->Push("slack", Envelope("E2", Event("in thread", {{"ts", "1700.02"}, {"thread_ts", "1700.00"}}), "Ev2")));
  json mention = Event("<@UBOT> hi", {{"channel", "C1"}, {"channel_type", "channel"}, {"ts", "1700.03"}});
  ASSERT_TRUE(fake->Push("slack", Envelope("E3", mention, "Ev3")));
  mention["type"] = "app_mention";
  ASSERT_TRUE(fake->Push("slack", Envelope("E4", mention, "Ev4")));
  ASSERT_TRUE(
      fake->Push("slack", Envelope("E5", Event("edited", {{"subtype", "message_changed"}, {"ts", "1700.05"}}), "Ev5")));
  ASSERT_TRUE(fake->Push("slack", Envelope("", Event("no envelope id", {{"ts", "1700.06"}}), "Ev6")));
  ev = fake->WaitFor([](const json& e) { return Posts(e).size() == 4; });
  std::set<std::string> acks;
  for (const auto& f : Filter(ev, "ws_in", "slack")) acks.insert(f["text"].get<std::string>());
  EXPECT_EQ(acks,
            (std::set<std::string>{R"({"envelope_id":"E1"})", R"({"envelope_id":"E2"})", R"({"envelope_id":"E3"})",
                                   R"({"envelope_id":"E4"})", R"({"envelope_id":"E5"})"}));
  auto posts = Posts(ev);
  ASSERT_EQ(posts.size(), 4u);
  int threaded = 0, to_c1 = 0;
  for (const auto& p : posts) {
    if (p["json"].contains("thread_ts")) {
      ++threaded;
      EXPECT_EQ(p["json"]["thread_ts"], "1700.00");
    }
    to_c1 += p["json"]["channel"] == "C1";
  }
  EXPECT_EQ(threaded, 1);
  EXPECT_EQ(to_c1, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Posts(*fake->Events()).size(), 4u);
  EXPECT_TRUE(run->Stop());
  for (const auto& l : run->Logs()) {
    EXPECT_EQ(l.find(kApp), std::string::npos) << l;
    EXPECT_EQ(l.find(kBot), std::string::npos) << l;
  }
}

// A /stop sent while a turn runs reaches the chat then, and ends that turn.
TEST_F(SlackAdapter, StopDuringATurn) {
  auto stops = std::make_shared<fakes::StopTurns>();
  auto run = Run();
  run->turn = [stops](const base::Context& c, const Inbound& in) { return (*stops)(c, in); };
  run->Start();
  EXPECT_TRUE(run->WaitLog("[slack] socket open"));
  ASSERT_TRUE(fake->Push("slack", Envelope("E1", Event("a long job"), "Ev1")));
  ASSERT_TRUE(stops->WaitRunning());
  ASSERT_TRUE(fake->Push("slack", Envelope("E2", Event("/stop", {{"ts", "1700.02"}}), "Ev2")));
  fake->WaitFor([](const json& e) { return !Posts(e).empty(); });
  EXPECT_TRUE(run->Stop());
  auto posts = Posts(*fake->Events());
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["json"]["text"], "Stopped.");
}

// Slack's markup cannot escape "*", "_" or "`": a card goes with the markup off, its links and
// mentions escaped, so the command shows as it runs.
TEST_F(SlackAdapter, ApprovalCardsShowTheCommandAsItRuns) {
  auto run = Run();
  run->turn = [](const base::Context&, const Inbound& in) -> base::Result<Outbound> {
    Outbound out{"the Markdown form", {}, "", ""};
    out.Approval = ApprovalCard{"a1", in.Text, {}, "notify", false};
    return out;
  };
  run->Start();
  EXPECT_TRUE(run->WaitLog("[slack] socket open"));
  ASSERT_TRUE(fake->Push("slack", Envelope("E1", Event("rm -f -- *.keep* my_notes `x` <!channel> & y"))));
  auto ev = fake->WaitFor([](const json& e) { return Posts(e).size() == 1; });
  EXPECT_EQ(Posts(ev)[0]["json"],
            (json{{"channel", "D1"},
                  {"text",
                   "\U0001F510 Tovrani needs permission\nrm -f -- *.keep* my_notes `x` &lt;!channel&gt; &amp; y\n\n"
                   "Open Tovrani to approve or deny."},
                  {"mrkdwn", false}}));
  EXPECT_TRUE(run->Stop());
}

TEST_F(SlackAdapter, DisconnectAndSilenceReconnectWithAFreshSocket) {
  auto run = Run();
  run->timers.SocketQuiet = 300ms;
  run->Start();
  EXPECT_TRUE(run->WaitLog("[slack] socket open"));
  ASSERT_TRUE(fake->Push("slack", {{"type", "disconnect"}, {"reason", "refresh_requested"}}));
  EXPECT_TRUE(
      run->WaitLog("[slack] session ended: slack asked us to reconnect (refresh_requested) — reconnecting in 1s"));
  EXPECT_TRUE(run->WaitLog("i/o timeout — reconnecting in 2s")) << ::testing::PrintToString(run->Logs());
  auto ev = fake->WaitFor([](const json& e) { return Filter(e, "ws_open", "slack").size() >= 3; });
  std::set<std::string> paths;
  for (const auto& o : Filter(ev, "ws_open", "slack")) paths.insert(o["path"].get<std::string>());
  EXPECT_GE(paths.size(), 3u);  // each connection dialled a fresh address
  EXPECT_TRUE(run->Stop());
}

TEST_F(SlackAdapter, FailedConnectionsWaitLonger) {
  ASSERT_TRUE(fake->Script({{"rest", {{"POST /api/apps.connections.open", {{"body", {{"ok", true}, {"url", ""}}}}}}}}));
  auto run = Run();
  run->Start();
  EXPECT_TRUE(run->Wait([](const auto& logs, const auto&, bool) {
    int n = 0;
    for (const auto& l : logs) n += l == "[slack] session ended: slack: no socket url returned — reconnecting in 1m4s";
    return n >= 2;
  }));
  EXPECT_TRUE(run->Stop());
  std::lock_guard<std::mutex> lock(waits_mu);
  ASSERT_GE(waits.size(), 8u);
  std::vector<int64_t> secs;
  for (std::size_t i = 0; i < 8; ++i)
    secs.push_back(std::chrono::duration_cast<std::chrono::seconds>(waits[i]).count());
  EXPECT_EQ(secs, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 64}));
}

TEST_F(SlackAdapter, CancellationEndsAPendingReadAtOnce) {
  auto run = Run();
  run->Start();
  EXPECT_TRUE(run->WaitLog("[slack] socket open"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(run->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto ev = fake->WaitFor([](const json& e) { return !Filter(e, "ws_closed", "slack").empty(); });
  EXPECT_EQ(Filter(ev, "ws_closed", "slack").size(), 1u);
  std::lock_guard<std::mutex> lock(waits_mu);
  EXPECT_TRUE(waits.empty());
}

TEST_F(SlackAdapter, PingsKeepAQuietSocketAlive) {
  // Slack's pings every 100 ms, nothing else: one connection for many times the quiet limit.
  ASSERT_TRUE(fake->Script({{"slack", {{"ping_every", 0.1}}}}));
  auto run = Run();
  run->timers.SocketQuiet = 400ms;
  run->Start();
  EXPECT_TRUE(run->WaitLog("[slack] socket open"));
  auto ev = fake->WaitFor([](const json& e) { return Filter(e, "ws_pong", "slack").size() >= 15; });
  EXPECT_GE(Filter(ev, "ws_pong", "slack").size(), 15u);  // 1.5 s, each ping answered
  EXPECT_EQ(Filter(ev, "ws_open", "slack").size(), 1u);
  for (const auto& l : run->Logs()) EXPECT_EQ(l.find("session ended"), std::string::npos) << l;
  // With the pings stopped, the silence ends the connection.
  ASSERT_TRUE(fake->Script({{"slack", {{"ping_every", nullptr}}}}));
  EXPECT_TRUE(run->WaitLog("[slack] session ended: ")) << ::testing::PrintToString(run->Logs());
  EXPECT_TRUE(run->WaitLog("i/o timeout — reconnecting in 1s")) << ::testing::PrintToString(run->Logs());
  EXPECT_TRUE(run->Stop());
}

TEST_F(SlackAdapter, TheWaitIsShortAgainAfterAConnectionThatLasted) {
  auto run = Run();
  const auto reset = run->timers.ReconnectReset;
  run->Start();
  // The n-th connection lasts the given time on the adapter's clock, then Slack asks for a reconnect.
  auto disconnect = [&](std::size_t n, std::chrono::nanoseconds lasted) {
    auto ev = fake->WaitFor([&](const json& e) { return Filter(e, "ws_open", "slack").size() >= n; });
    ASSERT_EQ(Filter(ev, "ws_open", "slack").size(), n);
    run->clock.Advance(lasted);
    ASSERT_TRUE(fake->Push("slack", {{"type", "disconnect"}, {"reason", "refresh_requested"}}));
    ASSERT_TRUE(run->WaitLogs("reconnecting in", n));
  };
  disconnect(1, 0s);
  disconnect(2, reset);  // just the reset time is not yet a healthy connection
  disconnect(3, reset + 1s);
  disconnect(4, 0s);
  EXPECT_TRUE(run->Stop());
  EXPECT_EQ(run->Waits(), (std::vector<std::string>{"1s", "2s", "1s", "2s"}));
}

}  // namespace
}  // namespace tovrani::channels::slack
