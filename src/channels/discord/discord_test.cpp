/*
 * Checks the adapter's plain functions on hand-made values, then its whole run against a fake chat
 * service. In the fixture tests the run is given the fake's URL as its API base, so token check,
 * gateway lookup, WebSocket and replies all land in one event list, which the tests filter by kind
 * ("http", "ws_in", "ws_open", "ws_closed"). Scripted answers set how the fake behaves, and pushed
 * frames play the gateway's part. A test that pushes a frame first waits for a log line, frame or
 * message proving the adapter is ready for it, since the adapter runs beside the test body.
 */
#include "channels/discord/discord.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "fakes/adapter_run.hpp"
#include "fakes/fake_chat_apps.hpp"
#include "fakes/stop_turns.hpp"

namespace tovrani::channels::discord {
namespace {

using namespace std::chrono_literals;
using fakes::Filter;
using nlohmann::json;

// Recognisable on purpose: tests search error messages and log lines for this text and fail if it
// turns up there.
constexpr const char* kToken = "MTIz.discord-secret-token";

// Shared set-up for tests that run the adapter. The Sleep hook keeps a pointer to this fixture, so
// a run must end before the fixture goes; each test holds its run in a local variable, which does
// that.
struct DiscordAdapter : ::testing::Test {
  std::unique_ptr<fakes::FakeChatApps> fake;
  std::shared_ptr<Adapter> adapter = std::make_shared<Adapter>();
  // Guards waits, which the running adapter appends to through Sleep while the test body is at
  // work.
  std::mutex waits_mu;
  std::vector<std::chrono::nanoseconds> waits;

  void SetUp() override {
    auto f = fakes::FakeChatApps::Start();
    // A failed start must leave here, because the next line takes the value out of the result.
    ASSERT_TRUE(f) << f.error().Message();
    fake = std::move(*f);
    // No random delay before the first heartbeat, so it follows identify directly and a test can
    // expect it as the second frame.
    adapter->FirstBeat = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(0); };
    // Notes the wait and returns at once, so a backoff of 64 s costs no time. Once the context is
    // done it returns false, which tells the adapter that the wait was ended and not served.
    adapter->Sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> lock(waits_mu);
      waits.push_back(d);
      return !ctx.Done();
    };
  }
  // Uses the adapter the fixture holds at the time of the call, so a test that wants a new adapter
  // or other hooks sets them first.
  std::unique_ptr<fakes::AdapterRun> Run(std::string token = kToken) {
    return std::make_unique<fakes::AdapterRun>(
        adapter, std::map<std::string, std::string>{{"token", token}, {"api_base", fake->URL()}});
  }
  json GatewayIn() { return Filter(fake->Events().value_or(json::array()), "ws_in", "discord"); }
  // Waits for the n-th frame the gateway received and returns it.
  json WaitGateway(std::size_t n) {
    // The wait can return with fewer frames than asked for, so the count is checked again before
    // indexing.
    auto ev = fake->WaitFor([&](const json& e) { return Filter(e, "ws_in", "discord").size() >= n; });
    auto in = Filter(ev, "ws_in", "discord");
    // n counts from 1, so n = 2 reads in[1]. When the frame never came the result is a null json,
    // and calling value() on it throws, which fails the test.
    return in.size() >= n ? in[n - 1] : json();
  }
  // A MESSAGE_CREATE frame from a human author. Without a guild_id it counts as a direct message.
  // It carries no sequence number; a test that needs one sets "s" on the returned frame, beside
  // "d".
  json Message(std::string id, std::string content, json extra = json::object()) {
    json d = {{"id", id},
              {"channel_id", "C1"},
              {"content", content},
              {"author", {{"id", "U9"}, {"username", "stranger"}}},
              {"mentions", json::array()}};
    // Replaces whole top-level keys: an extra "author" drops both the id and the username given
    // above.
    d.update(extra);
    return {{"op", 0}, {"t", "MESSAGE_CREATE"}, {"d", d}};
  }
};

TEST(DiscordManifest, SecretCredentialsAreTheSealedOnes) {
  const auto m = Adapter().Manifest();
  // What the settings seal at rest (the table test in src/cmd proves they do).
  std::vector<std::string> secret;
  for (const auto& c : m.Credentials) {
    if (c.Secret) secret.push_back(c.Key);
  }
  // Compares the full list, so a second secret credential fails here just as a token no longer
  // marked secret does.
  EXPECT_EQ(secret, std::vector<std::string>{"token"});
  EXPECT_EQ(m.Caps.TextLimit, 2000);
  EXPECT_EQ(m.Setup.size(), 7u);
}

// Each row patches one accepted direct message. The bot's own id is B0T, which decides both the
// mention rows and the row where the bot reads itself.
TEST(DiscordInbound, Table) {
  const SysTime now = std::chrono::system_clock::now();
  auto base = [] {
    return json{{"id", "M1"}, {"channel_id", "C1"}, {"content", "hi"}, {"author", {{"id", "U1"}, {"username", "ann"}}}};
  };
  struct Case {
    std::string name;
    json patch;
    bool accepted;
    std::string chat_type;
    bool mentioned;
  };
  // A direct message counts as mentioning the bot though it lists no mentions. The guild mention
  // row puts X before B0T, so looking at the first entry alone would miss it. Content of two
  // spaces is blank, so that message is dropped even with an attachment.
  const std::vector<Case> cases = {
      {"direct message", json::object(), true, "direct", true},
      {"guild, no mention", {{"guild_id", "G"}}, true, "group", false},
      {"guild, mention", {{"guild_id", "G"}, {"mentions", {{{"id", "X"}}, {{"id", "B0T"}}}}}, true, "group", true},
      {"another bot", {{"author", {{"id", "U2"}, {"bot", true}}}}, false, "", false},
      {"the bot itself", {{"author", {{"id", "B0T"}}}}, false, "", false},
      {"attachments only", {{"content", "  "}, {"attachments", {{{"id", "a"}}}}}, false, "", false},
      {"not an object", json("x"), false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json d = base();
    // An object patch overrides top-level keys of the base message; any other value takes the
    // place of the whole message, as in the last row.
    if (c.patch.is_object())
      d.update(c.patch);
    else
      d = c.patch;
    auto in = toInbound(d, "acct", "B0T", now);
    ASSERT_EQ(in.has_value(), c.accepted);
    // A dropped message has no fields to compare, so the chat type and mention columns of those
    // rows are mere fillers.
    if (!in) continue;
    EXPECT_EQ(in->Target.ChatType, c.chat_type);
    EXPECT_EQ(in->Mentioned, c.mentioned);
    EXPECT_EQ(in->Target.Channel, "discord");
    EXPECT_EQ(in->Target.AccountID, "acct");
    EXPECT_EQ(in->Target.ChatID, "C1");
    EXPECT_EQ(in->EventID, "M1");
    EXPECT_EQ(in->From, (Identity{"U1", "ann"}));
    EXPECT_EQ(in->At, now);
  }
  // The thread id comes from the nested "thread" object. Here the bot's own id is empty, and the
  // message is still accepted.
  json threaded = base();
  threaded["thread"] = {{"id", "T7"}};
  EXPECT_EQ(toInbound(threaded, "a", "", now)->Target.ThreadID, "T7");
}

TEST(DiscordBackoff, WaitsDoubleUpTo64Seconds) {
  std::vector<int64_t> got;
  auto w = std::chrono::seconds(1);
  // The bound is tested on the old wait, so 32 is still below 60 and becomes 64, past the bound,
  // and 64 then stays. Eight rounds are enough to see 64 twice.
  for (int i = 0; i < 8; ++i, w = nextWait(w)) got.push_back(w.count());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 64}));
}

TEST_F(DiscordAdapter, TokenErrors) {
  {
    // A token of blanks counts as none: the run ends with an error before a single HTTP request is
    // made.
    auto run = Run("   ");
    run->Start();
    auto r = run->Finished();
    // The first half asks that the run has ended, the second that it ended with an error; only
    // then may the error be read below.
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().Message(), "discord: no bot token configured");
    EXPECT_TRUE(Filter(*fake->Events(), "http").empty());
  }
  struct Case {
    json answer;
    std::string want;
  };
  // A JSON error body contributes its "message" after the status. A plain-text body is trimmed, so
  // "  slow down \n" reads "slow down", and a 429 adds the Retry-After header's value in brackets.
  const std::vector<Case> cases = {
      {{{"status", 401}, {"body", {{"message", "401: Unauthorized"}, {"code", 0}}}},
       "discord rejected this bot token: discord HTTP 401: 401: Unauthorized"},
      {{{"status", 429}, {"body", "  slow down \n"}, {"headers", {{"Retry-After", "2"}}}},
       "discord rejected this bot token: discord rate limit: slow down (retry-after 2)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake->Script({{"rest", {{"GET /api/v10/users/@me", c.answer}}}}));
    // A new adapter for each row, so nothing of the previous run carries over. The fixture's hooks
    // are not set on it, as the run should end at the token check.
    adapter = std::make_shared<Adapter>();
    auto run = Run();
    run->Start();
    auto r = run->Finished();
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().Message(), c.want);
    EXPECT_EQ(r->error().Message().find(kToken), std::string::npos);
  }
}

TEST_F(DiscordAdapter, IdentifyHeartbeatReadyAndReply) {
  // Stops the fake from sending READY by itself, so the first two frames can be checked before the
  // test pushes its own.
  ASSERT_TRUE(fake->Script({{"discord", {{"ready", false}}}}));
  auto run = Run();
  run->Start();
  json identify = WaitGateway(1);
  // Compares the raw text and not parsed JSON, so key order and spacing are fixed too.
  EXPECT_EQ(identify.value("text", ""),
            std::string(R"({"op":2,"d":{"token":")") + kToken +
                R"(","intents":37376,"properties":{"os":"linux","browser":"tovrani","device":"tovrani"}}})");
  // The heartbeat carries the last sequence number received; none has come yet, hence null.
  EXPECT_EQ(WaitGateway(2).value("text", ""), R"({"op":1,"d":null})");

  ASSERT_TRUE(fake->Push(
      "discord",
      {{"op", 0}, {"t", "READY"}, {"d", {{"session_id", "S1"}, {"user", {{"id", "B0T"}, {"username", "tbot"}}}}}}));
  EXPECT_TRUE(run->WaitLog("[discord] connected as tbot"));
  // Set before the first message is pushed, so no turn runs without it. The last field, M5, must
  // come back as the post's message_reference.
  run->turn = [](const base::Context&, const Inbound& in) -> base::Result<Outbound> {
    return Outbound{"pair with code " + in.From.UserID, {}, "", "M5"};
  };
  ASSERT_TRUE(fake->Push("discord", Message("M5", "hello")));
  ASSERT_TRUE(run->WaitInbounds(1));
  // Looks for the path and not a count, because the token check and the gateway lookup are in the
  // same list.
  auto ev = fake->WaitFor([](const json& e) {
    for (const auto& h : Filter(e, "http")) {
      if (h["path"] == "/api/v10/channels/C1/messages") return true;
    }
    return false;
  });
  json post;
  for (const auto& h : Filter(ev, "http")) {
    if (h["path"] == "/api/v10/channels/C1/messages") post = h;
  }
  // Equality on the whole body: a field added to the post would fail here.
  EXPECT_EQ(post["json"], (json{{"content", "pair with code U9"}, {"message_reference", {{"message_id", "M5"}}}}));
  EXPECT_EQ(post["headers"]["Authorization"], std::string("Bot ") + kToken);
  EXPECT_EQ(post["headers"]["User-Agent"], "DiscordBot (https://tovrani.dev, 1.0)");
  const Inbound in = run->Inbounds().at(0);
  EXPECT_TRUE(in.Mentioned);
  EXPECT_EQ(in.Target.ChatType, "direct");

  ASSERT_TRUE(adapter->SendTyping(base::Context::Background(), in.Target));
  // The reply is already in the list, so back() has an element from the first check on.
  ev = fake->WaitFor([](const json& e) { return Filter(e, "http").back()["path"] == "/api/v10/channels/C1/typing"; });
  EXPECT_EQ(Filter(ev, "http").back()["body"], "{}");
  EXPECT_TRUE(run->Stop());
  // Read after Stop, so lines written while shutting down are searched as well.
  for (const auto& l : run->Logs()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST_F(DiscordAdapter, ReconnectResumesAndInvalidSessionIdentifies) {
  auto run = Run();
  run->Start();
  EXPECT_TRUE(run->WaitLog("[discord] connected as tbot"));
  json one = Message("M1", "one");
  // The sequence number sits on the frame, outside "d"; 41 must return in the resume below.
  one["s"] = 41;
  ASSERT_TRUE(fake->Push("discord", one));
  // The message has to be handled before the reconnect is asked for, or the resume could carry an
  // older sequence number.
  ASSERT_TRUE(run->WaitInbounds(1));
  // Op 7 asks for a reconnect while the session stays valid, so the next connection resumes with
  // op 6 and does not identify.
  ASSERT_TRUE(fake->Push("discord", {{"op", 7}, {"d", nullptr}}));
  EXPECT_TRUE(run->WaitLog("[discord] session ended: gateway asked us to reconnect — reconnecting in 1s"));
  auto ev = fake->WaitFor([](const json& e) {
    for (const auto& f : Filter(e, "ws_in", "discord")) {
      if (f["json"].value("op", 0) == 6) return true;
    }
    return false;
  });
  json resume;
  for (const auto& f : Filter(ev, "ws_in", "discord")) {
    if (f["json"].value("op", 0) == 6) resume = f["json"];
  }
  EXPECT_EQ(resume["d"], (json{{"token", kToken}, {"session_id", "S1"}, {"seq", 41}}));

  // Op 9 with false means the session cannot be resumed, so the next connection must identify
  // afresh. The wait has grown to 2s because the resumed connection was short-lived.
  ASSERT_TRUE(fake->Push("discord", {{"op", 9}, {"d", false}}));
  EXPECT_TRUE(run->WaitLog("gateway invalidated the session — reconnecting in 2s"));
  ev = fake->WaitFor([](const json& e) {
    int identifies = 0;
    for (const auto& f : Filter(e, "ws_in", "discord")) identifies += f["json"].value("op", 0) == 2;
    // One identify from the first connection and one after the invalid session; the connection
    // between them resumed, so a third would mean the resume was skipped.
    return identifies == 2;
  });
  int identifies = 0;
  for (const auto& f : Filter(ev, "ws_in", "discord")) identifies += f["json"].value("op", 0) == 2;
  EXPECT_EQ(identifies, 2);
  EXPECT_TRUE(run->Stop());
}

// Discord renders Markdown, so a card's command goes in a code block, where stars, underscores
// and backticks show as they run; a command holding a fence has every mark escaped instead.
TEST_F(DiscordAdapter, ApprovalCardsShowTheCommandAsItRuns) {
  auto run = Run();
  run->turn = [](const base::Context&, const Inbound& in) -> base::Result<Outbound> {
    Outbound out{"the Markdown form", {}, "", ""};
    // The card replaces the outbound's text: "the Markdown form" appears in no expected post. M2
    // alone is "notify", which adds the closing line sending the user to Tovrani.
    out.Approval = ApprovalCard{"a1", in.Text, {}, in.EventID == "M2" ? "notify" : "decide", false};
    return out;
  };
  run->Start();
  EXPECT_TRUE(run->WaitLog("connected as"));
  struct Case {
    std::string id, command, want;
  } cases[] = {
      {"M1", "rm -f -- *.keep* my_notes `x`",
       "\U0001F510 **Tovrani needs permission**\n```\nrm -f -- *.keep* my_notes `x`\n```"},
      {"M2", "echo **a** _b_",
       "\U0001F510 **Tovrani needs permission**\n```\necho **a** _b_\n```\n\nOpen Tovrani to approve or deny."},
      {"M3", "x ```*y*_z_``` <@1>",
       "\U0001F510 **Tovrani needs permission**\nx \\`\\`\\`\\*y\\*\\_z\\_\\`\\`\\` \\<\\@1\\>"},
  };
  // Case i is the post number i + 1, so the wait ends once more than i posts exist, and the last
  // one is then the case's own.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(fake->Push("discord", Message(cases[i].id, cases[i].command)));
    auto ev = fake->WaitFor([&](const json& e) {
      std::size_t n = 0;
      for (const auto& h : Filter(e, "http")) n += h["path"] == "/api/v10/channels/C1/messages";
      return n > i;
    });
    json post;
    for (const auto& h : Filter(ev, "http")) {
      if (h["path"] == "/api/v10/channels/C1/messages") post = h;
    }
    // With an empty reply id the body holds the content alone, without a message_reference.
    EXPECT_EQ(post["json"], (json{{"content", cases[i].want}})) << cases[i].id;
  }
  // Escaped, a command within a card's limit can outgrow Discord's: the card shows as much of it
  // as fits and is decided in Tovrani.
  ASSERT_TRUE(fake->Push("discord", Message("M4", "```" + std::string(1275, '*'))));
  // M4's command is 3 + 1275 = 1278 marks; a backslash before each makes 2556 characters, over the
  // limit of 2000, so it has to be cut.
  auto posts = [](const json& e) {
    json out = json::array();
    for (const auto& h : Filter(e, "http")) {
      if (h["path"] == "/api/v10/channels/C1/messages") out.push_back(h["json"]["content"]);
    }
    return out;
  };
  auto ev = fake->WaitFor([&](const json& e) { return posts(e).size() > std::size(cases); });
  ASSERT_GT(posts(ev).size(), std::size(cases));
  const std::string content = posts(ev).back();
  EXPECT_LE(Units(content), 2000u);
  EXPECT_TRUE(content.starts_with("\U0001F510 **Tovrani needs permission**\n\\`\\`\\`\\*\\*")) << content;
  // The cut keeps each backslash with its mark: whole pairs stand before the ellipsis. The note
  // about the length is escaped too, as its brackets show.
  EXPECT_TRUE(content.ends_with("\\*\\*\\* …\n\\(too long to show here in full\\)\n\nOpen Tovrani to approve or deny."))
      << content;
  EXPECT_TRUE(run->Stop());
}

TEST_F(DiscordAdapter, SlashCommandRunsBesideABlockedTurn) {
  std::promise<void> release;
  // Shared, because several turns wait on the one release and the lambda holding it is copied.
  std::shared_future<void> released = release.get_future().share();
  auto run = Run();
  run->turn = [released](const base::Context&, const Inbound& in) -> base::Result<Outbound> {
    if (in.Text == "/slow" || in.Text == "block") released.wait();
    return Outbound{};
  };
  run->Start();
  // Releases the turns from its destructor, so a failed ASSERT that leaves the test early frees
  // them too. It is declared after run and so destroyed before it; otherwise ending the run could
  // wait for turns that nothing releases.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  };
  std::unique_ptr<Release> releaser(new Release{release});
  EXPECT_TRUE(run->WaitLog("connected as"));
  // A slash command runs on a task of its own: the next message is read meanwhile.
  ASSERT_TRUE(fake->Push("discord", Message("M1", "/slow")));
  ASSERT_TRUE(fake->Push("discord", Message("M2", "plain")));
  EXPECT_TRUE(run->WaitInbounds(2));
  // An ordinary message's turn does not hold the reading loop either.
  ASSERT_TRUE(fake->Push("discord", Message("M3", "block")));
  // M3 now holds the ordinary turn and M1 one of the four command tasks, yet the next command
  // still has to get through.
  EXPECT_TRUE(run->WaitInbounds(3));
  ASSERT_TRUE(fake->Push("discord", Message("M4", "/cmd")));
  EXPECT_TRUE(run->WaitInbounds(4));
  // Comes before Stop, so that the two blocked turns can finish.
  releaser.reset();
  EXPECT_TRUE(run->Stop());
}

// A /stop sent while a turn runs reaches the chat then, and ends that turn.
TEST_F(DiscordAdapter, StopDuringATurn) {
  auto stops = std::make_shared<fakes::StopTurns>();
  auto run = Run();
  run->turn = [stops](const base::Context& c, const Inbound& in) { return (*stops)(c, in); };
  run->Start();
  EXPECT_TRUE(run->WaitLog("connected as"));
  ASSERT_TRUE(fake->Push("discord", Message("M1", "a long job")));
  // Without this wait /stop could arrive before the long job's turn has begun and find nothing to
  // end.
  ASSERT_TRUE(stops->WaitRunning());
  ASSERT_TRUE(fake->Push("discord", Message("M2", "/stop")));
  EXPECT_TRUE(run->WaitInbounds(2));
  // Fetches the events anew on each call, so it serves both inside the wait and after the run has
  // stopped.
  auto posts = [&] {
    json out = json::array();
    for (const auto& h : Filter(fake->Events().value_or(json::array()), "http")) {
      if (h["path"] == "/api/v10/channels/C1/messages") out.push_back(h["json"]["content"]);
    }
    return out;
  };
  fake->WaitFor([&](const json&) { return !posts().empty(); });
  EXPECT_TRUE(run->Stop());
  // Compared after Stop and as a whole list, so an extra post from the interrupted turn would show
  // up.
  EXPECT_EQ(posts(), json::array({"Stopped."}));
}

TEST_F(DiscordAdapter, SessionFailuresAreLoggedAndWaited) {
  // The first frame is not a HELLO; the error must quote it as received.
  ASSERT_TRUE(fake->Script({{"discord", {{"hello_raw", "not a hello"}}}}));
  auto run = Run();
  run->Start();
  EXPECT_TRUE(run->WaitLog("[discord] session ended: discord: expected HELLO, got not a hello — reconnecting in 1s"));
  // Changes the failure in mid-run, from a bad HELLO to an empty gateway URL. The wait must go on
  // growing across the two kinds of failure and not start again.
  ASSERT_TRUE(fake->Script({{"rest", {{"GET /api/v10/gateway/bot", {{"body", {{"url", ""}}}}}}}}));
  EXPECT_TRUE(run->Wait([](const auto& logs, const auto&, bool) {
    int n = 0;
    for (const auto& l : logs)
      n += l.find("discord: no gateway url returned — reconnecting in 1m4s") != std::string::npos;
    // The waits 1 to 32 take six failures, so a second line at 1m4s, which is 64 s, means eight
    // failures, as many as the check below needs.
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

TEST_F(DiscordAdapter, HelloWithoutIntervalBeatsEvery41250ms) {
  // With a null interval in the HELLO the adapter must fall back to 41250 ms.
  ASSERT_TRUE(fake->Script({{"discord", {{"heartbeat_interval", nullptr}}}}));
  std::promise<std::chrono::nanoseconds> got;
  // A promise takes one value and throws on a second, while FirstBeat may run again after a
  // reconnect. The flag is held by shared_ptr because std::function needs a copyable lambda and a
  // once_flag cannot be copied.
  auto once = std::make_shared<std::once_flag>();
  adapter->FirstBeat = [&got, once](std::chrono::nanoseconds interval) {
    std::call_once(*once, [&] { got.set_value(interval); });
    return interval;
  };
  auto run = Run();
  run->Start();
  // Taking the future after Start loses nothing: a value set earlier stays in the promise's shared
  // state.
  auto f = got.get_future();
  // Checked first, because get() would block for good if the hook were never called.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), 41250ms);
  EXPECT_TRUE(run->Stop());
}

TEST_F(DiscordAdapter, CancellationEndsAPendingReadAtOnce) {
  // Far above the 5 s allowed below, so a Stop that had to sit out this time would fail.
  adapter->HelloWait = 60s;
  auto run = Run();
  run->Start();
  EXPECT_TRUE(run->WaitLog("connected as"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(run->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto ev = fake->WaitFor([](const json& e) { return !Filter(e, "ws_closed", "discord").empty(); });
  EXPECT_EQ(Filter(ev, "ws_closed", "discord").size(), 1u);
}

TEST_F(DiscordAdapter, CloseCodesThatForbidReconnectingStopTheAccount) {
  // Authentication failed, invalid shard, sharding required, invalid API version, invalid
  // intents, disallowed intents: the gateway must not be dialled again.
  for (int code : {4004, 4010, 4011, 4012, 4013, 4014}) {
    SCOPED_TRACE(code);
    // Each code ends its run for good, so each gets an adapter of its own.
    adapter = std::make_shared<Adapter>();
    adapter->FirstBeat = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(0); };
    auto run = Run();
    run->Start();
    ASSERT_TRUE(run->WaitLog("[discord] connected as tbot"));
    ASSERT_TRUE(fake->PushClose("discord", code, "Disallowed intent(s)"));
    auto r = run->Finished();
    ASSERT_TRUE(r && !*r);
    // Finds ErrPermanent inside the error, the mark that tells this ending from one worth a retry.
    EXPECT_TRUE(base::Is(r->error(), ErrPermanent));
    EXPECT_EQ(r->error().Message(), "permanent channel failure: wsclient: connection closed (" + std::to_string(code) +
                                        " Disallowed intent(s))");
  }
  // Any other code is a reconnect, its status named in the log.
  adapter = std::make_shared<Adapter>();
  adapter->FirstBeat = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(0); };
  adapter->Sleep = [](const base::Context& ctx, std::chrono::nanoseconds) { return !ctx.Done(); };
  auto run = Run();
  run->Start();
  ASSERT_TRUE(run->WaitLog("[discord] connected as tbot"));
  // The fake has also seen the connections of the six runs above, so a new one is told by growth
  // over this count and not by a fixed number.
  const auto opens = Filter(*fake->Events(), "ws_open", "discord").size();
  ASSERT_TRUE(fake->PushClose("discord", 4000, "Unknown error"));
  EXPECT_TRUE(
      run->WaitLog("[discord] session ended: wsclient: connection closed (4000 Unknown error) — reconnecting in 1s"));
  auto ev = fake->WaitFor([&](const json& e) { return Filter(e, "ws_open", "discord").size() > opens; });
  EXPECT_GT(Filter(ev, "ws_open", "discord").size(), opens);
  // The run must still be going after the close, unlike in the loop above.
  EXPECT_FALSE(run->Finished(50ms));
  EXPECT_TRUE(run->Stop());
}

TEST_F(DiscordAdapter, RequestsCarryTheDocumentedUserAgent) {
  // The fake refuses what Discord refuses: any other User-Agent.
  net::Client http;
  net::ClientRequest req;
  req.method = "GET";
  req.url = fake->URL() + "/api/v10/users/@me";
  req.header.Set("User-Agent", "Tovrani (https://tovrani.dev, 1.0)");
  auto resp = http.Do(base::Context::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 403);
  resp->Close();
  // The adapter's own requests go through.
  auto run = Run();
  run->Start();
  ASSERT_TRUE(run->WaitLog("[discord] connected as tbot"));
  // The token check and the gateway lookup both come before the connected line, so the list is
  // complete by now.
  const json rest = Filter(*fake->Events(), "http");
  ASSERT_EQ(rest.size(), 3u);  // the refused request, then the adapter's two
  for (std::size_t i = 1; i < rest.size(); ++i) {
    EXPECT_EQ(rest[i]["headers"]["User-Agent"], "DiscordBot (https://tovrani.dev, 1.0)");
  }
  EXPECT_TRUE(run->Stop());
}

TEST_F(DiscordAdapter, TheWaitIsShortAgainAfterAConnectionThatLasted) {
  auto run = Run();
  const auto reset = run->timers.ReconnectReset;
  run->Start();
  // Once the n-th connection has identified or resumed, it lasts the given time on the adapter's
  // clock and the gateway asks for a reconnect.
  auto reconnect = [&](std::size_t n, std::chrono::nanoseconds lasted) {
    // A connection opens with either op 2 or op 6, so counting both counts the connections that
    // got that far.
    auto sessions = [](const json& e) {
      std::size_t k = 0;
      for (const auto& f : Filter(e, "ws_in", "discord"))
        k += f["json"].value("op", 0) == 2 || f["json"].value("op", 0) == 6;
      return k;
    };
    auto ev = fake->WaitFor([&](const json& e) { return sessions(e) >= n; });
    // A failed ASSERT leaves only this lambda, not the test; the comparison of waits at the end
    // still catches a round that broke off.
    ASSERT_EQ(sessions(ev), n);
    // Moves the clock after the connection is up and before it is told to reconnect, so the time
    // counts towards this connection.
    run->clock.Advance(lasted);
    ASSERT_TRUE(fake->Push("discord", {{"op", 7}, {"d", nullptr}}));
    ASSERT_TRUE(run->WaitLogs("reconnecting in", n));
  };
  ASSERT_TRUE(run->WaitLog("[discord] connected as tbot"));
  reconnect(1, 0s);
  reconnect(2, reset);  // just the reset time is not yet a healthy connection
  reconnect(3, reset + 1s);
  reconnect(4, 0s);
  EXPECT_TRUE(run->Stop());
  // The first two waits double because neither connection outlasted the reset time. The third did,
  // by one second, so its wait is 1s again, and the short fourth doubles it to 2s.
  EXPECT_EQ(run->Waits(), (std::vector<std::string>{"1s", "2s", "1s", "2s"}));
}

}  // namespace
}  // namespace tovrani::channels::discord
