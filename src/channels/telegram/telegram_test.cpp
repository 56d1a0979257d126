/*
 * Tests the Telegram channel adapter from its plain text and offset functions up to whole
 * conversations. The first tests call rendering, redaction, card and polling helpers directly. The
 * AdapterTest fixture then runs an adapter against a fake Bot API: updates pushed into the fake
 * come back through getUpdates, turn into Inbounds handed to the scripted Turn, and answers return
 * through Deliver and Send as calls the fake records. Start runs on its own thread, so a test
 * waits on the fake or the log before it checks, and StopAdapter must have joined that thread
 * before the result of Start is read. One test puts a Manager, a store and a Decider in front of
 * the adapter to follow an approval from card to button press.
 */
#include "channels/telegram/telegram.hpp"

#include <condition_variable>
#include <latch>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/defer.hpp"
#include "base/strings.hpp"
#include "channels/manager.hpp"
#include "fakes/fake_telegram.hpp"
#include "fakes/manual_clock.hpp"
#include "fakes/stop_turns.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::channels::telegram {
namespace {

using fakes::FakeTelegram;
using namespace std::chrono_literals;
using tovrani::testing::Eventually;

TEST(Render, MarkdownBecomesTelegramHTML) {
  // The indexes run from 0 to 14, so the line holds both one-digit and two-digit code spans, and a
  // span put back in the wrong place or order shows as a mismatch.
  std::string fifteen, fifteen_want;
  for (int i = 0; i < 15; ++i) {
    fifteen += "`c" + std::to_string(i) + "` ";
    fifteen_want += "<code>c" + std::to_string(i) + "</code> ";
  }
  // Marks that are not rendered must come out as typed: stars inside a word ("2*3*4"), a link
  // whose scheme is ftp, underscores and double tildes. Inside code and pre only the HTML escapes
  // apply, so "**not bold**" keeps its stars there, and the blank line before a closing fence is
  // dropped.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a < b & c", "a &lt; b &amp; c"},
      {"say \"hi\"", "say \"hi\""},
      {"**ok**", "<b>ok</b>"},
      {"an *em* word", "an <i>em</i> word"},
      {"*start*", "<i>start</i>"},
      {"2*3*4", "2*3*4"},
      {"[site](ftp://x.y)", "[site](ftp://x.y)"},
      {"[q](https://a.b/?x=1&y=2)", "<a href=\"https://a.b/?x=1&amp;y=2\">q</a>"},
      // A quote in the address stays inside the attribute.
      {"[click](https://evil.example/\"onmouseover=\"x)",
       "<a href=\"https://evil.example/&quot;onmouseover=&quot;x\">click</a>"},
      {"## Title", "<b>Title</b>"},
      {"  - item", "  • item"},
      {"* one\n* two", "• one\n• two"},
      {"---", "---"},
      {"```sh\nx < 1\n\n```", "<pre>x &lt; 1</pre>"},
      {"```\n**not bold**\n```", "<pre>**not bold**</pre>"},
      {"`a*b*c`", "<code>a*b*c</code>"},
      {fifteen, fifteen_want},
      {"_under_ ~~strike~~", "_under_ ~~strike~~"},
  };
  for (const auto& c : cases) EXPECT_EQ(mdToTelegramHTML(c.in), c.want) << c.in;
}

TEST(Render, TokensAreRedactedAndAddressesBuilt) {
  // What is hidden starts after "/bot" and needs digits, a colon and a secret.
  // "/bot123:AA-b_c/getMe" keeps its method name because the match ends at the slash, two tokens
  // in one text are both replaced, and "/bot/x" has no digits and stays as it is.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Post \"https://h/bot123:AA-b_c/getMe\": refused", "Post \"https://h/bot<redacted>/getMe\": refused"},
      {"/bot1:x and /bot22:y", "/bot<redacted> and /bot<redacted>"},
      {"no token here /bot/x", "no token here /bot/x"},
  };
  for (const auto& c : cases) {
    // The string form and the error form must agree, since log lines and returned errors both
    // leave the adapter.
    EXPECT_EQ(redactText(c.in), c.want);
    EXPECT_EQ(scrub(base::Error(c.in)).Message(), c.want);
  }
  // A token only in a cause is still kept out.
  auto wrapped = base::Wrap("send", base::Error("GET /bot9:abc/x"));
  // The text of the cause ends up in the wrapped message, so scrub has to work on the joined
  // message and not on the outermost error alone.
  EXPECT_EQ(scrub(wrapped).Message(), "send: GET /bot<redacted>/x");

  adapter a;
  // Blanks around the token are trimmed and an empty base selects the public API. There the
  // adapter adds the token to the path itself, and file downloads put "/file" in front of the
  // "bot9:tok" part.
  a.configure(" 9:tok ", "");
  EXPECT_EQ(a.endpoint("getMe"), "https://api.telegram.org/bot9:tok/getMe");
  EXPECT_EQ(a.fileURL("photos/a.jpg"), "https://api.telegram.org/file/bot9:tok/photos/a.jpg");
  a.configure("9:tok", " http://127.0.0.1:1/x/// ");
  EXPECT_EQ(a.endpoint("getMe"), "http://127.0.0.1:1/x/getMe");
  EXPECT_EQ(a.fileURL("photos/a.jpg"), "http://127.0.0.1:1/x/file/photos/a.jpg");
}

TEST(Manifest, SecretCredentialsAreTheSealedOnes) {
  auto m = adapter().Manifest();
  EXPECT_EQ(m.ID, "telegram");
  EXPECT_EQ(m.Setup.size(), 7u);
  EXPECT_EQ(m.Caps.TextLimit, 4096);
  // What the settings seal at rest (the table test in src/cmd proves they do).
  std::vector<std::string> secret;
  for (const auto& c : m.Credentials) {
    if (c.Secret) secret.push_back(c.Key);
  }
  // The whole list is compared, so a second credential marked secret fails here just as the token
  // losing its mark would.
  EXPECT_EQ(secret, std::vector<std::string>{"token"});
}

// What the Bot API shows of a card is the command exactly: in HTML only "<", ">" and "&" are
// marks, and they are escaped.
TEST(Cards, TheActionIsEscapedInPre) {
  struct Case {
    std::string summary, mode, want;
  } cases[] = {
      {"rm -f -- *.keep*", "decide", "🔐 <b>Tovrani needs permission</b>\n<pre>rm -f -- *.keep*</pre>"},
      {"mv a_b `c` [d](e) </pre><b>x", "decide",
       "🔐 <b>Tovrani needs permission</b>\n<pre>mv a_b `c` [d](e) &lt;/pre&gt;&lt;b&gt;x</pre>"},
      {"Write notes.txt\n1 file · +3 / −1", "notify",
       "🔐 <b>Tovrani needs permission</b>\n<pre>Write notes.txt\n1 file · +3 / −1</pre>\n\nOpen Tovrani to approve "
       "or deny."},
  };
  for (const auto& c : cases) {
    // The decide card ends after the command because its buttons answer it; the notify card adds a
    // sentence that sends the reader to the app. Line breaks in the summary are kept inside the
    // pre block.
    const std::string html = cardHTML(ApprovalCard{"a1", c.summary, {}, c.mode, false});
    EXPECT_EQ(html, c.want);
    // An empty string means the fake's entity parser accepts the HTML, so the wanted strings are
    // checked for being parseable as well as equal.
    EXPECT_EQ(fakes::EntityError(html, "HTML"), "") << html;
  }
}

// The offset moves one past the highest update seen, in 64 bits, and never overflows; an update
// no offset can confirm is known as such.
TEST(Polling, OffsetsStayIn64Bits) {
  // The largest id that can still be confirmed is kMax - 1, whose offset is kMax itself. An update
  // numbered kMax would need kMax + 1, so the offset stays at 7 and the update is not passable. It
  // is listed as signed and as unsigned because the JSON type stores the two differently.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t offset;
    Json update;
    int64_t want;
    bool passable;
  } cases[] = {
      {0, {{"update_id", 5}}, 6, true},
      {6, {{"update_id", 3}}, 6, true},
      {0, {{"update_id", int64_t{9007199254740993}}}, int64_t{9007199254740994}, true},
      {0, {{"update_id", kMax - 1}}, kMax, true},
      {7, {{"update_id", kMax}}, 7, false},
      {7, {{"update_id", uint64_t{kMax}}}, 7, false},
      {7, {{"update_id", std::numeric_limits<uint64_t>::max()}}, 7, false},
      {7, {{"update_id", -4}}, 7, true},
      {7, {{"update_id", 1.5}}, 7, false},
      {7, {{"update_id", "9"}}, 7, false},
      {7, Json::object(), 7, false},
  };
  // Three more rules show in the table. 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so a detour through floating point would give a wrong offset. The id -4 is passable but leaves
  // the offset at 7, since -3 is lower. A fraction, a string or a missing id is not passable and
  // moves nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(nextOffset(c.offset, c.update), c.want) << c.update.dump();
    EXPECT_EQ(passable(c.update), c.passable) << c.update.dump();
  }
}

TEST(Cards, KeyboardsByMode) {
  auto kb = [](const std::string& mode, bool detail, bool diff) {
    ApprovalCard c{"a1", "s", {}, mode, diff};
    // The Details button depends on the card having detail lines, so they are added only for the
    // cases that expect it.
    if (detail) c.Detail = {"change x (+1 / −0)"};
    return approvalKeyboard(c);
  };
  EXPECT_EQ(kb("decide", false, false),
            Json::parse(R"({"inline_keyboard":[[{"text":"✅ Approve","callback_data":"ap:a1"},)"
                        R"({"text":"🚫 Deny","callback_data":"dn:a1"}]]})"));
  // Index 2 puts Details after Approve and Deny in the same row, so the first two buttons do not
  // move when it appears.
  EXPECT_EQ(kb("decide", true, false)["inline_keyboard"][0][2],
            Json::parse(R"({"text":"🔍 Details","callback_data":"dt:a1"})"));
  // A null keyboard stands for a card without buttons: in notify mode the chat cannot decide, and
  // with no diff there is nothing else to offer.
  EXPECT_TRUE(kb("notify", false, false).is_null());
  // With a diff, notify mode still gets one button, but neither Approve nor Deny beside it.
  EXPECT_EQ(kb("notify", false, true)["inline_keyboard"][0].size(), 1u);
  EXPECT_EQ(chatType("supergroup"), "group");
  EXPECT_EQ(chatType("channel"), "channel");
  EXPECT_EQ(chatType("private"), "direct");
  // The name is compared without regard to case and needs the "@" in front. It is found anywhere
  // in the text, even as the start of a longer name, so "@mybotty" counts for "mybot".
  EXPECT_TRUE(mentions("hey @MyBot!", "mybot"));
  EXPECT_TRUE(mentions("x@mybotty", "mybot"));
  EXPECT_FALSE(mentions("mybot", "mybot"));
  // An empty bot name must match nothing; otherwise a bare "@" in a message would count as
  // addressing the bot.
  EXPECT_FALSE(mentions("@x", ""));
}

// One adapter against the fake Bot API, with the Deps a test scripts.
class AdapterTest : public ::testing::Test {
 protected:
  // Builds the fake and an adapter that is not yet started, and wires the Deps so that a test can
  // change values_ and onTurn_ before it calls StartAdapter. If the fake cannot start, the fatal
  // assertion keeps the test body from running.
  void SetUp() override {
    auto f = FakeTelegram::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f);
    // A getUpdates with nothing to deliver is held for 200 ms instead of the long poll the adapter
    // asks for, and the two pauses shrink to 10 ms, so idle loops end quickly without spinning.
    fake_->SetHold(200ms);
    a_ = std::make_shared<adapter>();
    a_->pollPause = 10ms;
    a_->quietPoll = 10ms;
    values_ = {{"token", FakeTelegram::kToken}, {"api_base", fake_->Base()}};
    // Reads values_ at the time of the call, so a test can change the settings between two Starts;
    // an unknown key gives an empty string.
    deps_.Config = [this](const std::string& k) { return values_.contains(k) ? values_[k] : ""; };
    deps_.Log = [this](const std::string& line) { Log(line); };
    deps_.Turn = [this](const base::Context& ctx, const Inbound& in) -> base::Result<Outbound> {
      {
        // The inbound is recorded before the turn runs, so Turns() counts turns that have begun,
        // not those that have finished. The inner scope frees mu_ before onTurn_, which may block
        // for a long time while other threads still need to log.
        std::lock_guard lk(mu_);
        turns_.push_back(in);
      }
      if (onTurn_) return onTurn_(ctx, in);
      return Outbound{"**ok**", {}, "", "", {}};
    };
    // Answers go out through the same adapter. The sent message's id is dropped here, and a failed
    // send is passed on as a bare error.
    deps_.Deliver = [this](const base::Context& ctx, const Target& t, const Outbound& out) -> base::Status {
      auto r = a_->Send(ctx, t, out);
      if (!r) return base::Fail(r.error());
      return base::Ok();
    };
  }
  void TearDown() override {
    // The adapter has to stop first, so that lines logged on its way out are also searched for the
    // token.
    StopAdapter();
    std::lock_guard lk(mu_);
    for (const auto& line : logs_) EXPECT_FALSE(base::Contains(line, FakeTelegram::kToken)) << line;
  }
  void Log(const std::string& line) {
    std::lock_guard lk(mu_);
    logs_.push_back(line);
  }
  // Matches a whole line, not a part of it, so the tests pin the exact wording, prefix included.
  bool Logged(const std::string& line) {
    std::lock_guard lk(mu_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }
  std::size_t Turns() {
    std::lock_guard lk(mu_);
    return turns_.size();
  }
  // Start does not return until the context is cancelled or it fails, hence the thread. The first
  // getUpdates shows that the token check and the command menu are done, so on return the adapter
  // is polling and can send.
  void StartAdapter() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx] { started_ = a_->Start(ctx, "default", deps_); });
    ASSERT_TRUE(fake_->WaitFor("getUpdates", 1));
  }
  // May be called twice: a test stops the adapter to read started_, and TearDown calls it again,
  // when the thread is no longer joinable. It also does no harm when the adapter was never
  // started.
  void StopAdapter() {
    cancel_();  // a default CancelFunc does nothing
    if (runner_.joinable()) runner_.join();
  }
  // Builds a text update whose other ids follow from the arguments: update 5 from user 42 gets
  // message_id 50 and the user name "u42". A chat of 0 means the private chat, which has the
  // user's own id.
  static Json Message(int64_t update, int64_t user, const std::string& text, int64_t chat = 0,
                      const std::string& type = "private") {
    return {{"update_id", update},
            {"message",
             {{"message_id", update * 10},
              {"from", {{"id", user}, {"is_bot", false}, {"username", "u" + std::to_string(user)}}},
              {"chat", {{"id", chat != 0 ? chat : user}, {"type", type}, {"title", " Team "}}},
              {"text", text}}}};
  }
  // Builds a button press. The callback id is "cb" plus the update number, so an answer can be
  // traced to its press, and a negative chat id makes the chat a supergroup. The message_id is 5
  // whatever number the card really got.
  static Json Press(int64_t update, int64_t user, int64_t chat, const std::string& data) {
    return {
        {"update_id", update},
        {"callback_query",
         {{"id", "cb" + std::to_string(update)},
          {"data", data},
          {"from", {{"id", user}, {"username", "u" + std::to_string(user)}}},
          {"message", {{"message_id", 5}, {"chat", {{"id", chat}, {"type", chat < 0 ? "supergroup" : "private"}}}}}}}};
  }

  std::unique_ptr<FakeTelegram> fake_;
  std::shared_ptr<adapter> a_;
  std::map<std::string, std::string> values_;
  Deps deps_;
  // Guards logs_ and turns_, which the adapter's threads fill while the test reads them; some
  // tests also use it for lists of their own.
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<Inbound> turns_;
  // Read without a lock by the thread that runs a turn, so it must be set before StartAdapter.
  // Left empty, a turn answers "**ok**".
  std::function<base::Result<Outbound>(const base::Context&, const Inbound&)> onTurn_;
  base::CancelFunc cancel_;
  std::jthread runner_;
  // Written by the runner thread when Start returns, so it has a meaning only after StopAdapter
  // has joined that thread.
  base::Status started_;
};

TEST_F(AdapterTest, StartsPollsAndAnswersInHTML) {
  StartAdapter();
  auto calls = fake_->Calls();
  // Guards the indexes below. The order is part of the contract: the token is checked with a
  // bodiless getMe, then the menu is set, then polling begins at offset 0.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "getMe");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[0].content_type, "");
  EXPECT_EQ(calls[1].method, "setMyCommands");
  std::vector<std::string> menu;
  for (const auto& c : calls[1].params["commands"]) menu.push_back(c["command"]);
  // Order counts as well as content, since this is the order in which the commands are sent for
  // the menu.
  EXPECT_EQ(menu, (std::vector<std::string>{"start", "help", "stop", "status", "models"}));
  EXPECT_EQ(calls[2].params, Json::parse(R"({"offset":0,"timeout":50,)"
                                         R"("allowed_updates":["message","my_chat_member","callback_query"]})"));
  EXPECT_TRUE(Logged("[telegram] connected as @tbot"));

  // Update 5, then an older 3: the offset never goes back.
  fake_->PushUpdates(Json::array({Message(5, 42, "hello"), Message(3, 42, "   ")}));
  ASSERT_TRUE(fake_->WaitFor("sendMessage", 1));
  auto sent = fake_->CallsTo("sendMessage").front().params;
  // The default answer "**ok**" arrives rendered. No message_thread_id is sent because the inbound
  // had no thread.
  EXPECT_EQ(sent, Json::parse(R"({"chat_id":"42","text":"<b>ok</b>","parse_mode":"HTML"})"));
  // The confirming offset travels with the next poll, which may come after the answer, so this has
  // to wait. Update 5 gives 5 + 1 = 6; the older update 3 would give 4 and is ignored.
  ASSERT_TRUE(Eventually([&] {
    auto polls = fake_->CallsTo("getUpdates");
    return polls.back().params["offset"] == 6;
  }));
  EXPECT_EQ(Turns(), 1u);  // the blank message gave no inbound

  // Membership changes are logged and go no further.
  auto member = [](int64_t id, const std::string& status) {
    return Json{{"update_id", id},
                {"my_chat_member",
                 {{"from", {{"id", 77}, {"first_name", " Ann "}}},
                  {"chat", {{"id", 77}}},
                  {"new_chat_member", {{"status", status}}}}}};
  };
  fake_->PushUpdates(Json::array({member(7, "kicked"), member(8, "member")}));
  // The line for update 8 is awaited first; updates are handled in order, so the line for update 7
  // must then be there without another wait. The name " Ann " is trimmed, and the first name
  // serves because there is no user name.
  ASSERT_TRUE(
      Eventually([&] { return Logged("[telegram] Ann (id 77) restarted this bot — messages will flow again."); }));
  EXPECT_TRUE(
      Logged("[telegram] Ann (id 77) STOPPED this bot — Telegram will deliver none of their messages until "
             "they open the chat and press /start. Tovrani is fine; the conversation is muted on Telegram's "
             "side."));
  EXPECT_EQ(Turns(), 1u);

  // A failed poll is logged and polled again.
  fake_->Fail("getUpdates", 409, "Conflict: terminated by other getUpdates request");
  ASSERT_TRUE(Eventually([&] {
    return Logged("[telegram] poll error: telegram HTTP 409: Conflict: terminated by other getUpdates request");
  }));
  // The count is taken after the error was logged, so one more call proves that the loop went on
  // and did not merely finish the failed poll.
  const auto polls = fake_->CallsTo("getUpdates").size();
  ASSERT_TRUE(fake_->WaitFor("getUpdates", polls + 1));
  StopAdapter();
  // Being cancelled is the normal end of Start and is reported as success, even after a failed
  // poll.
  EXPECT_TRUE(started_);
}

// A 200 answer that is not ok is waited out like a failed poll, not polled again at once; and a
// large update id moves the offset exactly.
TEST_F(AdapterTest, AnOddAnswerIsWaitedOutAndOffsetsAreExact) {
  std::mutex m;
  std::condition_variable cv;
  int pauses = 0, allowed = 0;
  // Replaces the pause with a gate. The nth pause blocks until the test raises allowed to n, which
  // freezes the loop at a known point. It wakes every 5 ms because neither allow nor a cancelled
  // context notifies the condition variable, and it returns false once cancelled.
  a_->sleep = [&](const base::Context& ctx, std::chrono::nanoseconds d) {
    EXPECT_EQ(d, a_->pollPause);
    std::unique_lock lk(m);
    const int mine = ++pauses;
    cv.notify_all();
    while (allowed < mine && !ctx.Done()) cv.wait_for(lk, 5ms);
    return !ctx.Done();
  };
  auto pausedAt = [&](int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 20s, [&] { return pauses == n; });
  };
  auto allow = [&](int n) {
    std::lock_guard lk(m);
    allowed = n;
  };
  // Two answers in a row with status 200 but no list of updates, one for each round of the loop
  // below.
  fake_->Fail("getUpdates", 200, "odd", 2);
  StartAdapter();
  for (int n = 1; n <= 2; ++n) {
    // At the nth pause exactly n polls have been made; a loop that polled again at once would show
    // a higher count here.
    ASSERT_TRUE(pausedAt(n));
    // While the loop waits, nothing is polled.
    EXPECT_EQ(fake_->CallsTo("getUpdates").size(), static_cast<std::size_t>(n));
    allow(n);
  }
  EXPECT_TRUE(Logged("[telegram] poll error: getUpdates answered without a list of updates"));
  // The id is 2^53 + 1 and the offset wanted is one more. Had the id passed through a double it
  // would have been rounded, and the comparison below would fail.
  fake_->PushUpdates(Json::array({Message(int64_t{9007199254740993}, 42, "big")}));
  ASSERT_TRUE(Eventually([&] {
    auto polls = fake_->CallsTo("getUpdates");
    return polls.back().params["offset"] == int64_t{9007199254740994};
  }));
  // Opens the gate for later pauses, so the loop is not stuck in the hook while the test ends.
  allow(1000);
  StopAdapter();
  EXPECT_TRUE(started_);
}

// A Bot API that answers at once is polled about once a second, timed by the adapters' clock,
// and an update no offset can confirm never reaches a turn; a poll that confirmed something, or
// that the Bot API held for a second, is followed by the next at once.
TEST_F(AdapterTest, QuickPollsWaitAndUnconfirmableUpdatesAreDropped) {
  tovrani::testing::ManualClock clock;
  // Two readings of the clock around a poll lie one step apart, so this value is the length a poll
  // seems to have. It is atomic because the test changes it while the adapter reads the clock.
  std::atomic<int64_t> step_ms{400};  // how far each reading moves the clock
  deps_.Mono = [&] {
    clock.Advance(std::chrono::milliseconds(step_ms.load()));
    return clock.Now();
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::chrono::nanoseconds> pauses;
  std::size_t allowed = 0;
  a_->quietPoll = 1s;
  // The same kind of gate as in the test before, but it keeps the length of each pause, which is
  // what this test checks.
  a_->sleep = [&](const base::Context& ctx, std::chrono::nanoseconds d) {
    std::unique_lock lk(m);
    pauses.push_back(d);
    const std::size_t mine = pauses.size();
    cv.notify_all();
    while (allowed < mine && !ctx.Done()) cv.wait_for(lk, 5ms);
    return !ctx.Done();
  };
  // The hooks above refer to locals of this test, so the adapter has to stop before they are
  // destroyed, also when an assertion ends the test early. Declared after them, this runs before
  // they go.
  base::Defer stop{[this] { StopAdapter(); }};
  // Waits for the nth pause and returns its length; -1 ns after a timeout equals none of the
  // expected values, so the comparison fails instead of the test hanging.
  auto pause = [&](std::size_t n) {
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, 20s, [&] { return pauses.size() >= n; })) return std::chrono::nanoseconds(-1);
    return pauses[n - 1];
  };
  auto allow = [&](std::size_t n) {
    std::lock_guard lk(m);
    allowed = n;
  };
  // The fake now answers at once, so the pauses can come only from the adapter's own timing.
  fake_->SetHold(0ms);
  StartAdapter();
  // An empty answer after 400 ms waits out the other 600, and nothing is polled meanwhile.
  EXPECT_EQ(pause(1), 600ms);
  EXPECT_EQ(fake_->CallsTo("getUpdates").size(), 1u);

  // Changed while the loop still sits in its first pause, so the next polls seem to take no time
  // and a wait after them must be the full second.
  step_ms = 0;
  fake_->PushUpdates(Json::array({Message(std::numeric_limits<int64_t>::max(), 42, "stuck"), Message(5, 42, "hello")}));
  allow(1);
  // The poll that confirmed update 5 is followed at once; the next brings only the stuck one.
  EXPECT_EQ(pause(2), 1s);
  // Three polls by now: the empty one, the one that brought both updates, and the one at offset 6
  // that brought only the unconfirmable update again. Only the last was followed by a pause,
  // because the second had moved the offset.
  auto polls = fake_->CallsTo("getUpdates");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls.back().params["offset"], 6);
  ASSERT_TRUE(fake_->WaitFor("sendMessage", 1));
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(turns_.size(), 1u);
    EXPECT_EQ(turns_[0].Text, "hello");
  }

  // Each poll now seems to last a full second, so nothing of quietPoll is left to wait out. Polls
  // 4 to 6 must follow without a new pause, although the same update keeps coming back and
  // confirms nothing.
  step_ms = 1000;
  allow(2);
  ASSERT_TRUE(fake_->WaitFor("getUpdates", 6));
  // Declared after the deferred stop, so this lock is released first and the sleep hook can still
  // take the mutex while the adapter ends.
  std::lock_guard lk(m);
  EXPECT_EQ(pauses.size(), 2u);
}

TEST_F(AdapterTest, StartFailures) {
  tovrani::testing::RefusedPort refused;
  // The first three cases are permanent: no token, 401 and 404 will not improve by trying again. A
  // 500 may pass, so it is not marked, and the IPv4 probe only chooses the wording: if it
  // connects, the message blames IPv6, otherwise the service is simply unreachable.
  struct Case {
    std::string name, token, base;
    std::function<void()> arrange;
    std::string probe_host;
    int probe_port;
    std::string want;
    bool permanent;
  } cases[] = {
      {"blank token", " \t", fake_->Base(), nullptr, "", 0,
       "permanent channel failure: telegram: no bot token configured", true},
      {"rejected", "987:other", "http://127.0.0.1:" + std::to_string(fake_->Port()) + "/bot987:other/", nullptr, "", 0,
       "permanent channel failure: telegram rejected this bot token: telegram HTTP 401: Unauthorized", true},
      {"not found", FakeTelegram::kToken, fake_->Base(), [&] { fake_->Fail("getMe", 404, "Not Found"); }, "", 0,
       "permanent channel failure: telegram rejected this bot token: telegram HTTP 404: Not Found", true},
      {"only IPv4 answers", FakeTelegram::kToken, fake_->Base(),
       [&] { fake_->Fail("getMe", 500, "Internal Server Error"); }, "127.0.0.1", fake_->Port(),
       "telegram unreachable over IPv6 (this network's IPv6 route to api.telegram.org is not carrying traffic; IPv4 "
       "works): telegram HTTP 500: Internal Server Error",
       false},
      {"nothing answers", FakeTelegram::kToken, fake_->Base(),
       [&] { fake_->Fail("getMe", 500, "Internal Server Error"); }, "127.0.0.1", refused.port(),
       "telegram unreachable: telegram HTTP 500: Internal Server Error", false},
  };
  for (const auto& c : cases) {
    // The cases share one fake, and a scripted failure is meant for the getMe of the Start just
    // below, so it must be set immediately before it.
    if (c.arrange) c.arrange();
    adapter a;
    // A case without a probe address gets the refused port on this machine, so the probe fails
    // quickly and does not depend on the network the test runs in.
    a.probeHost = c.probe_host.empty() ? "127.0.0.1" : c.probe_host;
    a.probePort = c.probe_port != 0 ? c.probe_port : refused.port();
    values_ = {{"token", c.token}, {"api_base", c.base}};
    // Called directly and not on a thread, because in these cases Start fails before it begins to
    // poll.
    auto st = a.Start(base::Context::Background(), "default", deps_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_EQ(base::Is(st.error(), ErrPermanent), c.permanent) << c.name;
  }
  // A transport failure names the address; the token in it never reaches the error.
  adapter a;
  a.probePort = refused.port();
  a.probeHost = "127.0.0.1";
  // The token sits in the base address here, and a refused connection produces an error that
  // quotes that address, which is the path by which it could reach a log.
  values_ = {{"token", FakeTelegram::kToken}, {"api_base", refused.URL() + "/bot" + FakeTelegram::kToken}};
  auto st = a.Start(base::Context::Background(), "default", deps_);
  ASSERT_FALSE(st);
  EXPECT_FALSE(base::Contains(st.error().Message(), FakeTelegram::kToken)) << st.error().Message();
  EXPECT_TRUE(base::Contains(st.error().Message(), "/bot<redacted>")) << st.error().Message();
}

TEST_F(AdapterTest, ReceivedMessagesBecomeInbounds) {
  // Configured without Start, so toInbound can fetch files from the fake while no poll loop adds
  // calls or log lines.
  a_->configure(FakeTelegram::kToken, fake_->Base());
  fake_->SetFile("PHOTOBIG123", "photos/big.jpg", "JPEGBYTES");
  fake_->SetFile("abc", "photos/abc.jpg", "SMALL");
  fake_->SetFile("DOC0123456789", "documents/d.bin", "DOCBYTES");
  // Starts from a valid group message and lays the given fields over it; update works on top-level
  // keys, so a passed "from" or "chat" would replace the whole object.
  auto msg = [](Json extra) {
    Json m = {{"from", {{"id", 42}, {"is_bot", false}, {"first_name", " Ann "}}},
              {"chat", {{"id", -100}, {"type", "supergroup"}, {"title", " Team "}}}};
    m.update(extra);
    return m;
  };
  // The second entry must win although its file_size is smaller, 9 against 10, so it is the
  // position in the list that decides and not the stated size.
  const Json photos =
      Json::array({{{"file_id", "tiny"}, {"file_size", 10}}, {{"file_id", "PHOTOBIG123"}, {"file_size", 9}}});
  auto in = a_->toInbound(base::Context::Background(), 9,
                          msg({{"caption", "look"}, {"photo", photos}, {"message_thread_id", 0}}), "default", deps_);
  ASSERT_TRUE(in);
  // The message_thread_id of 0 becomes an empty thread, so answers do not name a thread that is
  // not there.
  EXPECT_EQ(in->Target, (Target{"telegram", "default", "-100", "group", ""}));
  EXPECT_EQ(in->ChatTitle, "Team");
  EXPECT_EQ(in->From, (Identity{"42", "Ann"}));
  EXPECT_EQ(in->EventID, "9");
  EXPECT_EQ(in->Text, "look");
  EXPECT_FALSE(in->Mentioned);
  ASSERT_EQ(in->Attachments.size(), 1u);
  // The file name is built from the first eight characters of the file id: "PHOTOBIG123" gives
  // "photo_PHOTOBIG.jpg".
  EXPECT_EQ(in->Attachments[0], (Attachment{"", "photo_PHOTOBIG.jpg", "image/jpeg", "JPEGBYTES"}));

  // A short file id is used whole; a nameless document; a thread.
  in = a_->toInbound(base::Context::Background(), 10,
                     msg({{"text", "hi @TBot"},
                          {"message_thread_id", 7},
                          {"photo", Json::array({{{"file_id", "abc"}}})},
                          {"document", {{"file_id", "DOC0123456789"}}}}),
                     "default", deps_);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Target.ThreadID, "7");
  ASSERT_EQ(in->Attachments.size(), 2u);
  EXPECT_EQ(in->Attachments[0].Filename, "photo_abc.jpg");
  // Without a file name or type the document gets "document_" plus eight characters of its id, no
  // extension, and the general binary type.
  EXPECT_EQ(in->Attachments[1], (Attachment{"", "document_DOC01234", "application/octet-stream", "DOCBYTES"}));

  // A direct chat with a user name: no title, always addressed.
  in = a_->toInbound(base::Context::Background(), 11,
                     {{"text", "x"},
                      {"from", {{"id", 5}, {"is_bot", false}, {"username", "ann"}, {"first_name", "Ann"}}},
                      {"chat", {{"id", 5}, {"type", "private"}, {"title", "t"}}}},
                     "default", deps_);
  ASSERT_TRUE(in);
  // A user name wins over the first name and gets an "@" in front; only without one is the trimmed
  // first name used, as for Ann above.
  EXPECT_EQ(in->From.UserName, "@ann");
  EXPECT_EQ(in->ChatTitle, "");
  EXPECT_TRUE(in->Mentioned);

  // Too large to fetch: nothing is asked of getFile, the text still arrives.
  const auto getfiles = fake_->CallsTo("getFile").size();
  in = a_->toInbound(base::Context::Background(), 12,
                     msg({{"text", "big"}, {"document", {{"file_id", "DOC0123456789"}, {"file_size", 10485761}}}}),
                     "default", deps_);
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->Attachments.empty());
  EXPECT_EQ(fake_->CallsTo("getFile").size(), getfiles);
  EXPECT_TRUE(Logged("[telegram] document fetch failed: file too large (10485761 bytes)"));

  // No inbound: a bot, no sender, no chat, only white space.
  Json bot = msg({{"text", "x"}});
  bot["from"]["is_bot"] = true;
  Json nofrom = msg({{"text", "x"}});
  nofrom.erase("from");
  Json nochat = msg({{"text", "x"}});
  nochat.erase("chat");
  // Ids that are not integers name nobody: a string, a fraction, none.
  Json strfrom = msg({{"text", "x"}});
  strfrom["from"]["id"] = "42";
  Json strchat = msg({{"text", "x"}});
  strchat["chat"]["id"] = "-100";
  Json fraction = msg({{"text", "x"}});
  fraction["from"]["id"] = 4.5;
  Json noid = msg({{"text", "x"}});
  noid["chat"].erase("id");
  // Each message differs from a valid one in a single point, so an inbound made from it would show
  // that this one check is gone.
  for (const Json& m : {bot, nofrom, nochat, msg({{"text", " \n "}}), strfrom, strchat, fraction, noid}) {
    EXPECT_FALSE(a_->toInbound(base::Context::Background(), 13, m, "default", deps_)) << m.dump();
  }
}

TEST_F(AdapterTest, SendingTextFilesEditsAndCards) {
  // Before Start has set the token nothing is sent.
  EXPECT_EQ(
      a_->Send(base::Context::Background(), Target{"telegram", "", "1", "direct", ""}, Outbound{"x"}).error().Message(),
      "telegram: not connected yet");
  // The refusal must come before any request, so the fake has recorded nothing at all.
  EXPECT_TRUE(fake_->Calls().empty());
  a_->configure(FakeTelegram::kToken, fake_->Base());
  const auto ctx = base::Context::Background();
  const Target t{"telegram", "default", "-100", "group", "12"};
  auto r = a_->Send(ctx, t, Outbound{"a *b*", {}, "", "", {}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MessageID, "100");
  EXPECT_EQ(fake_->CallsTo("sendMessage").back().params,
            Json::parse(R"({"chat_id":"-100","text":"a <i>b</i>","parse_mode":"HTML","message_thread_id":12})"));

  // HTML refused: sent once more, plain; a thread id that is no number is left out.
  fake_->Fail("sendMessage", 400, "Bad Request: can't parse entities: Unsupported start tag");
  r = a_->Send(ctx, Target{"telegram", "default", "5", "direct", "t1"}, Outbound{"x < y", {}, "", "", {}});
  ASSERT_TRUE(r);
  // The second try carries the original text, not the rendered one: "x < y" without escapes and
  // without parse_mode. Sending the HTML version as plain text would show "&lt;" to the reader.
  EXPECT_EQ(fake_->CallsTo("sendMessage").back().params, Json::parse(R"({"chat_id":"5","text":"x < y"})"));

  // Files only: a photo and a document, no text message.
  const auto texts = fake_->CallsTo("sendMessage").size();
  // The text is only a blank, so no sendMessage is made and the id returned is "0". The type
  // decides the method without regard to case, so "IMAGE/PNG" goes as a photo, and the third file
  // has no bytes and is left out.
  r = a_->Send(ctx, t,
               Outbound{" ",
                        {{"", "p.png", "IMAGE/PNG", "PNG"}, {"", "r.pdf", "application/pdf", "PDF"}, {"", "e", "", ""}},
                        "",
                        "",
                        {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MessageID, "0");
  EXPECT_EQ(fake_->CallsTo("sendMessage").size(), texts);
  auto photo = fake_->CallsTo("sendPhoto").at(0);
  EXPECT_EQ(photo.fields, (std::map<std::string, std::string>{{"chat_id", "-100"}}));
  EXPECT_EQ(std::tie(photo.file_field, photo.file_name, photo.file_bytes),
            std::make_tuple(std::string("photo"), std::string("p.png"), std::string("PNG")));
  EXPECT_EQ(fake_->CallsTo("sendDocument").at(0).file_field, "document");
  fake_->Fail("sendDocument", 413, "Request Entity Too Large");
  r = a_->Send(ctx, t, Outbound{"", {{"", "r.pdf", "application/pdf", "PDF"}}, "", "", {}});
  ASSERT_FALSE(r);
  // An upload error keeps the method name and the raw reply, unlike the "telegram HTTP" form that
  // other calls give.
  EXPECT_EQ(r.error().Message(),
            R"(sendDocument: HTTP 413: {"description":"Request Entity Too Large","error_code":413,"ok":false})");

  // The progress line: typing, edits (plain again when refused) and deletion.
  ASSERT_TRUE(a_->SendTyping(ctx, t));
  EXPECT_EQ(fake_->CallsTo("sendChatAction").back().params, Json::parse(R"({"chat_id":"-100","action":"typing"})"));
  fake_->Fail("editMessageText", 400, "Bad Request: can't parse entities");
  ASSERT_TRUE(a_->EditMessage(ctx, t, "100", "**x**"));
  auto edits = fake_->CallsTo("editMessageText");
  // The refused HTML edit and its plain repeat are both recorded. The repeat goes back to the
  // Markdown source "**x**" and has no parse_mode.
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].params["text"], "<b>x</b>");
  EXPECT_EQ(edits[1].params, Json::parse(R"({"chat_id":"-100","message_id":100,"text":"**x**"})"));
  // A message id that is no number goes out as 0.
  ASSERT_TRUE(a_->DeleteMessage(ctx, t, "nan"));
  EXPECT_EQ(fake_->CallsTo("deleteMessage").back().params, Json::parse(R"({"chat_id":"-100","message_id":0})"));

  // A card goes as HTML with its keyboard, the command escaped in <pre> so that its stars,
  // underscores, backticks and brackets show as they run; its end retires the buttons once.
  Outbound card{
      "🔐 *Tovrani needs permission*\nrm -f -- *.keep* my_notes `x` <y> & z", {{"", "ignored", "", "x"}}, "", "", {}};
  card.Approval = ApprovalCard{"ap1", "rm -f -- *.keep* my_notes `x` <y> & z", {}, "decide", false};
  ASSERT_TRUE(a_->Send(ctx, t, card));
  auto sent = fake_->CallsTo("sendMessage").back().params;
  EXPECT_EQ(sent["parse_mode"], "HTML");
  EXPECT_EQ(sent["text"],
            "🔐 <b>Tovrani needs permission</b>\n<pre>rm -f -- *.keep* my_notes `x` &lt;y&gt; &amp; z</pre>");
  EXPECT_EQ(sent["message_thread_id"], "12");
  EXPECT_EQ(sent["reply_markup"]["inline_keyboard"][0][0]["callback_data"], "ap:ap1");
  EXPECT_EQ(fake_->CallsTo("sendDocument").size(), 2u);  // a card's attachments are not sent
  // Refused calls take no number, so the count runs 100 for the first text, 101 for the plain
  // repeat, 102 for the photo, 103 for the document and 104 for this card.
  const int64_t card_id = 104;  // the fake numbers every message it accepted: three before, two files
  // The third field names the approval that has ended. The adapter remembered which message
  // carried "ap1" when it sent the card, and it forgets that on the first end, so the second
  // message is sent without another edit.
  ASSERT_TRUE(a_->Send(ctx, t, Outbound{"✅ Approved — Tovrani is continuing.", {}, "ap1", "", {}}));
  ASSERT_TRUE(a_->Send(ctx, t, Outbound{"again", {}, "ap1", "", {}}));
  auto retired = fake_->CallsTo("editMessageReplyMarkup");
  ASSERT_EQ(retired.size(), 1u);
  // An empty list of button rows is what removes the keyboard; the card's text is left alone.
  EXPECT_EQ(
      retired[0].params,
      (Json{{"chat_id", "-100"}, {"message_id", card_id}, {"reply_markup", {{"inline_keyboard", Json::array()}}}}));
  // Refused as HTML all the same, a card still reaches the chat, as plain text; one the chat
  // does not decide says where to.
  card.Approval = ApprovalCard{"ap2", "Write my_notes", {}, "notify", false};
  fake_->Fail("sendMessage", 400, "Bad Request: can't parse entities: Unsupported start tag");
  ASSERT_TRUE(a_->Send(ctx, t, card));
  sent = fake_->CallsTo("sendMessage").back().params;
  EXPECT_FALSE(sent.contains("parse_mode"));
  // The text comes from the Approval and not from the Outbound's own text, which here still holds
  // the earlier rm command. The plain form drops the tags and escapes but keeps the notify
  // sentence.
  EXPECT_EQ(sent["text"], "🔐 Tovrani needs permission\nWrite my_notes\n\nOpen Tovrani to approve or deny.");
}

TEST_F(AdapterTest, PressesAreAnsweredWhileATurnRuns) {
  // One latch tells the test that the turn is running, the other keeps it there until the test
  // lets go, so the order below does not hang on timing.
  std::latch entered(1), release(1);
  onTurn_ = [&](const base::Context&, const Inbound& in) -> base::Result<Outbound> {
    if (in.Text == "work") {
      entered.count_down();
      release.wait();
    }
    return Outbound{"done " + in.Text, {}, "", "", {}};
  };
  std::vector<std::tuple<Target, Identity, std::string>> presses;
  // The text is shown to whoever pressed; the flag says whether the press settled the approval,
  // and only then are the card's buttons removed.
  deps_.Callback = [&](const base::Context&, const Target& t, const Identity& who, const std::string& data) {
    {
      std::lock_guard lk(mu_);
      presses.emplace_back(t, who, data);
    }
    return data == "ap:k1" ? std::pair<std::string, bool>{"Approved — Tovrani is continuing.", true}
                           : std::pair<std::string, bool>{"Not for you.", false};
  };
  StartAdapter();
  // A card to retire.
  Outbound card{"🔐 *Tovrani needs permission*\nx", {}, "", "", ApprovalCard{"k1", "x", {}, "decide", false}};
  // Sent after StartAdapter because the token is set by Start, and before the press so that the
  // adapter knows which message belongs to "k1".
  ASSERT_TRUE(a_->Send(base::Context::Background(), Target{"telegram", "default", "42", "direct", ""}, card));

  fake_->PushUpdates(Json::array({Message(20, 42, "work")}));
  entered.wait();
  // The turn holds the worker; polling goes on: a press, a slash command, a later message.
  fake_->PushUpdates(Json::array({Press(21, 42, 42, "ap:k1"), Press(22, 43, 42, "ap:zz"),
                                  Message(23, 42, "/status@tbot"), Message(24, 42, "later")}));
  ASSERT_TRUE(fake_->WaitFor("answerCallbackQuery", 2));
  // Two turns have begun: "work", still held, and the slash command. "later" is not counted, since
  // it waits behind the running turn.
  ASSERT_TRUE(Eventually([&] { return Turns() == 2; }));  // the command ran beside the turn
  auto answers = fake_->CallsTo("answerCallbackQuery");
  EXPECT_EQ(
      answers[0].params,
      Json::parse(R"({"callback_query_id":"cb21","text":"Approved — Tovrani is continuing.","show_alert":false})"));
  EXPECT_EQ(answers[1].params["text"], "Not for you.");
  // Caused by the first press, whose callback returned true; the check at the end shows that the
  // refused one added no second edit.
  ASSERT_TRUE(fake_->WaitFor("editMessageReplyMarkup", 1));
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(std::get<0>(presses[0]), (Target{"telegram", "default", "42", "direct", ""}));
    EXPECT_EQ(std::get<1>(presses[1]), (Identity{"43", "u43"}));
    EXPECT_EQ(turns_[1].Text, "/status@tbot");
  }
  // The later message waits for the running turn: one turn at a time per account.
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return Turns() == 3; }));
  std::lock_guard lk(mu_);
  EXPECT_EQ(turns_[2].Text, "later");
  EXPECT_EQ(fake_->CallsTo("editMessageReplyMarkup").size(), 1u);  // "Not for you." kept the buttons
}

// A /stop sent while a turn runs reaches the chat then, and ends that turn.
TEST_F(AdapterTest, StopDuringATurn) {
  // Shared with the adapter's turn function, which holds its own reference, so the object does not
  // depend on this scope.
  auto stops = std::make_shared<fakes::StopTurns>();
  onTurn_ = [stops](const base::Context& c, const Inbound& in) { return (*stops)(c, in); };
  StartAdapter();
  fake_->PushUpdates(Json::array({Message(30, 42, "a long job")}));
  // The stop must find a turn to end, so it is sent only when the long job is known to be running.
  ASSERT_TRUE(stops->WaitRunning());
  fake_->PushUpdates(Json::array({Message(31, 42, "/stop")}));
  ASSERT_TRUE(fake_->WaitFor("sendMessage", 1));
  ASSERT_TRUE(Eventually([&] { return Turns() == 2; }));
  StopAdapter();
  // Taken after the adapter has stopped. The single message is the reply "Stopped."; the turn that
  // was ended must not send an answer of its own.
  auto sent = fake_->CallsTo("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params["text"], "Stopped.");
}

// ---------------------------------------------------------------- with the manager

// Pending approvals a test turn waits on.
class Decider : public ApprovalDecider {
 public:
  // Guards both maps. Decide is called from the adapter's side while the turn waits on cv with the
  // same mutex.
  std::mutex mu;
  std::condition_variable cv;
  // Maps an approval id to the session that asked. An entry is here only while the question is
  // open.
  std::map<std::string, std::string> pending;
  std::map<std::string, bool> decided;
  bool Decide(const std::string& id, bool allow) override {
    std::lock_guard lk(mu);
    // Erasing is also the check: an unknown id or a second press finds nothing and returns false,
    // so an approval is decided at most once and the first answer stands.
    if (!pending.erase(id)) return false;
    decided[id] = allow;
    cv.notify_all();
    return true;
  }
  std::optional<PendingApproval> Pending(const std::string& id) override {
    std::lock_guard lk(mu);
    auto it = pending.find(id);
    // An approval that is unknown or already decided looks the same to the caller: there is
    // nothing pending.
    if (it == pending.end()) return std::nullopt;
    return PendingApproval{it->second, "Write notes", ""};
  }
};

TEST_F(AdapterTest, InAGroupOnlyTheTurnsSenderDecidesItsApproval) {
  tovrani::testing::TempDir dir;
  auto store = Store::Open(dir.path());
  ASSERT_TRUE(store);
  auto adapters = std::make_shared<Registry>();
  // The manager builds its adapter through this factory, so the fixture's a_ plays no part in this
  // test; only the fake and the log are shared.
  adapters->Add(std::string(kID), NewAdapter);
  auto m = std::make_shared<Manager>(adapters);
  m->store = *store;
  m->ApprovalMode = "decide";
  // Uses the fixture's log, so the search for the token in TearDown covers the manager's lines
  // too.
  m->logf = [this](const std::string& line) { Log(line); };
  auto decider = std::make_shared<Decider>();
  m->Approvals = decider;
  // Both users are approved. The refusal of user 2 further down can therefore not come from being
  // unknown, only from not being the one who started the turn.
  for (const char* user : {"1", "2"}) {
    auto code = m->store->Challenge("telegram", "", user, user);
    ASSERT_TRUE(code && m->store->Approve("telegram", *code));
  }
  ASSERT_TRUE(m->store->SetGroupAllowed("telegram", "", "-100", true));
  m->turn = [&](const base::Context& ctx, const Inbound& in, const std::string&,
                const ProgressFunc&) -> base::Result<Outbound> {
    const std::string session = SessionID(in.Target);
    {
      std::lock_guard lk(decider->mu);
      // Entered before the card is delivered, because a press can arrive while the delivery is
      // still under way and Decide must then find the entry.
      decider->pending["g1"] = session;
    }
    if (auto st = m->DeliverApproval(ctx, session, BuildApprovalCard("g1", "Write notes", "", {}, "decide")); !st) {
      return base::Fail(st.error());
    }
    std::unique_lock lk(decider->mu);
    // The condition is tested before waiting, so a decision made during the delivery is not
    // missed. After 30 seconds without one the turn fails instead of hanging.
    if (!decider->cv.wait_for(lk, 30s, [&] { return decider->decided.contains("g1"); }))
      return base::Fail("no decision");
    return Outbound{decider->decided["g1"] ? "wrote it" : "did not", {}, "", "", {}};
  };
  AccountConfig cfg;
  cfg.Channel = "telegram";
  cfg.Enabled = true;
  cfg.Values = {{"token", FakeTelegram::kToken}, {"api_base", fake_->Base()}};
  ASSERT_TRUE(m->Start(cfg));
  ASSERT_TRUE(fake_->WaitFor("getUpdates", 1));

  // The card's send stays unanswered while both presses come in: a press the poll thread reads
  // before the sender has the card's id still clears its buttons.
  fake_->HoldReplies("sendMessage");
  fake_->PushUpdates(Json::array({Message(30, 1, "@tbot write notes", -100, "supergroup")}));
  // Waits for the message with a keyboard, because other messages may be sent to the chat as well.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : fake_->CallsTo("sendMessage")) {
      if (c.params.contains("reply_markup")) return true;  // the card
    }
    return false;
  }));
  fake_->PushUpdates(Json::array({Press(31, 2, -100, "ap:g1")}));
  ASSERT_TRUE(fake_->WaitFor("answerCallbackQuery", 1));
  EXPECT_EQ(fake_->CallsTo("answerCallbackQuery")[0].params["text"], "Not for you.");
  // A press by the wrong person must leave the buttons in place for the one who may decide.
  EXPECT_TRUE(fake_->CallsTo("editMessageReplyMarkup").empty());
  fake_->PushUpdates(Json::array({Press(32, 1, -100, "ap:g1")}));
  ASSERT_TRUE(fake_->WaitFor("answerCallbackQuery", 2));
  EXPECT_EQ(fake_->CallsTo("answerCallbackQuery")[1].params["text"], "Approved — Tovrani is continuing.");
  // Only now does the send return and the adapter learn the card's id. The approval was settled
  // before that, so the buttons must be cleared at this point or not at all.
  fake_->Release("sendMessage");
  ASSERT_TRUE(fake_->WaitFor("editMessageReplyMarkup", 1));
  ASSERT_TRUE(Eventually([&] {
    auto sends = fake_->CallsTo("sendMessage");
    return sends.back().params["text"] == "wrote it" && sends.back().params["chat_id"] == "-100";
  }));
  // The turn function refers to this test's locals and the manager uses the store, so the manager
  // has to be stopped and waited for before the store is closed.
  m->StopAll();
  m->Wait();
  (void)(*store)->Close();
}

// The fake refuses what the Bot API refuses, so that the adapter's tests mean something.
TEST_F(AdapterTest, TheFakeRefusesWhatTheBotAPIRefuses) {
  a_->configure(FakeTelegram::kToken, fake_->Base());
  const auto ctx = base::Context::Background();
  // Goes through call and not Send, which would render the text and repeat a refused message as
  // plain text; here the first refusal itself is wanted.
  auto send = [&](const std::string& text, const std::string& mode) -> base::Status {
    Json params = {{"chat_id", "5"}, {"text", text}};
    if (!mode.empty()) params["parse_mode"] = mode;
    return a_->call(ctx, "sendMessage", &params, nullptr);
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 code units
  std::string wide;
  for (int i = 0; i < 2048; ++i) wide += emoji;
  // Length is counted in UTF-16 units after tags and entities are resolved, up to 4096. 4095
  // letters and "&lt;" make 4096 and pass, 4096 letters and "&amp;" make 4097 and fail, and 2048
  // emoji of two units each fill the limit exactly.
  struct Case {
    std::string label, text, mode, refusal;  // refusal empty: accepted
  } cases[] = {
      {"4096 characters", std::string(4096, 'a'), "", ""},
      {"4097 characters", std::string(4097, 'a'), "", "telegram HTTP 400: Bad Request: message is too long"},
      {"tags are not counted", "<b>" + std::string(4096, 'a') + "</b>", "HTML", ""},
      {"an entity is one character", std::string(4095, 'a') + "&lt;", "HTML", ""},
      {"escaped, one too many", std::string(4096, 'a') + "&amp;", "HTML",
       "telegram HTTP 400: Bad Request: message is too long"},
      {"2048 emoji", wide, "", ""},
      {"2048 emoji and one more character", wide + "a", "", "telegram HTTP 400: Bad Request: message is too long"},
      {"a link", "<a href=\"https://a.b/?q=&quot;\">x</a>", "HTML", ""},
      {"a quote that ends the address", "<a href=\"https://a.b/\"onmouseover=\"x\">x</a>", "HTML",
       "telegram HTTP 400: Bad Request: can't parse entities: Tag \"a\" must have exactly one attribute, a "
       "well-formed href, at byte offset 0"},
      {"a link without href", "<a title=\"t\">x</a>", "HTML",
       "telegram HTTP 400: Bad Request: can't parse entities: Tag \"a\" must have exactly one attribute, a "
       "well-formed href, at byte offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto st = send(c.text, c.mode);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.refusal);
    }
  }

  // A scripted rate limit names its wait, and the client hands it on with the error.
  fake_->Fail("sendMessage", 429, "Too Many Requests: retry after 7", 1, 7);
  auto st = send("x", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "telegram HTTP 429: Too Many Requests: retry after 7");
  // The wait is attached to the error as a typed value, so a caller need not read the number out
  // of the message.
  const auto* after = base::As<RetryAfter>(st.error());
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->wait, 7s);
  // Inside the wait every try is refused again.
  st = send("x", "");
  ASSERT_FALSE(st);
  // Only the start of the message is compared, and the wait only has an upper bound, because time
  // has passed since the limit was set and fewer seconds may be left.
  EXPECT_TRUE(st.error().Message().starts_with("telegram HTTP 429: Too Many Requests: retry after "))
      << st.error().Message();
  ASSERT_NE(base::As<RetryAfter>(st.error()), nullptr);
  EXPECT_LE(base::As<RetryAfter>(st.error())->wait, 7s);

  // Something that is no update is dropped, and polling goes on.
  fake_->PushUpdates(Json::array({7, "x", Message(40, 1, "after")}));
  // A timeout of 0 asks for an answer at once, and offset 0 confirms nothing.
  const Json params = {{"offset", 0}, {"timeout", 0}};
  Json reply;
  ASSERT_TRUE(a_->call(ctx, "getUpdates", &params, &reply));
  EXPECT_EQ(reply["result"], Json::array({Message(40, 1, "after")}));
}

// Long answers, cut as the manager cuts them, reach the Bot API in pieces it accepts.
TEST_F(AdapterTest, LongAnswersArriveInPiecesTheBotAPIAccepts) {
  a_->configure(FakeTelegram::kToken, fake_->Base());
  // Taken from the manifest, so the test cuts at the limit the adapter itself declares.
  const int limit = a_->Manifest().Caps.TextLimit;
  std::string plain, markup, line, wide;
  for (int i = 0; i < 900; ++i) plain += "line " + std::to_string(i) + " of a plain answer\n";
  for (int i = 0; i < 700; ++i) markup += "- **bold** <tag> & [l](https://a.b/" + std::to_string(i) + ") `c`\n";
  // A single line without a break, more than twice the limit, so it has to be cut inside the line.
  line = std::string(10000, 'x');
  // 5000 emoji are 10000 UTF-16 units. A cut after 4096 characters instead of units would make a
  // piece of 8192 units, which the fake refuses.
  for (int i = 0; i < 5000; ++i) wide += "\xF0\x9F\x98\x80";
  for (const auto& [label, text] : {std::pair{"plain", plain}, std::pair{"markup", markup}, std::pair{"one line", line},
                                    std::pair{"outside the BMP", wide}}) {
    SCOPED_TRACE(label);
    const auto pieces = Chunk(text, limit);
    // Makes sure the text was really cut; with a single piece the checks below would prove little.
    EXPECT_GT(pieces.size(), 1u);
    std::string joined;
    for (const auto& p : pieces) {
      auto r = a_->Send(base::Context::Background(), Target{"telegram", "default", "5", "direct", ""},
                        Outbound{p, {}, "", "", {}});
      EXPECT_TRUE(r) << r.error().Message();
      joined += p;
    }
    // The pieces must join to the exact input, so a cut may not drop or add a line break or split
    // an emoji's bytes away.
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
}  // namespace tovrani::channels::telegram
