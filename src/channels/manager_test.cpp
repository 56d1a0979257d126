/*
 * Runs the channel manager against scripted adapters, a real store and clocks that the tests move
 * by hand, and checks replies, inbox records, notices, logs and waits. Most tests call the
 * pipeline directly through Entry on a message they built; the others start an account, whose
 * supervising task then runs the adapter's next script. What the adapters did collects in one
 * World per channel id, what the manager called back collects in the fixture, and both have a
 * mutex because those calls can come from other threads. World is static and outlives a test, so
 * it must be reset before a manager uses it. At the end accounts are cancelled, then joined, then
 * the store is closed.
 */
#include "channels/manager.hpp"

#include <atomic>
#include <latch>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "fakes/test_support.hpp"
#include "untrusted/untrusted.hpp"

namespace tovrani::channels {
namespace {

using namespace std::chrono_literals;
using tovrani::testing::TempDir;

// What the fake adapters of one channel id did, shared by every instance the factory makes.
struct World {
  // Taken by every adapter method that touches the World, since the manager calls them from
  // supervising tasks while the test's thread reads. It is not recursive: code holding it must not
  // call Reset, Texts or Send.
  std::mutex mu;
  // Successful sends only, in order. A send that fails returns before it is recorded, so two
  // failures and one success leave a single entry.
  std::vector<std::pair<Target, Outbound>> sent;
  std::vector<std::string> edits;
  int deletes = 0;
  int typing = 0;
  int failSends = 0;                      // the next this many sends fail
  std::chrono::nanoseconds retryAfter{};  // the wait a failed send asks for, when set
  // Numbers the receipts: the first successful send after a Reset returns "m1", the next "m2".
  // Failed sends use up no number.
  int sendNo = 0;
  // One script per connection attempt; past the last, an attempt blocks until cancelled.
  std::vector<std::function<base::Status(const base::Context&, const Deps&)>> starts;
  // Counts calls of Start and is also the index of the next script, so it goes on growing after
  // the scripts have run out.
  int attempts = 0;
  Deps deps;

  // Empties the counters, records and scripts. SetUp needs it because the World survives from the
  // test before; tests also call it midway, so that what they count next starts from zero.
  void Reset() {
    std::lock_guard lk(mu);
    sent.clear();
    edits.clear();
    deletes = typing = failSends = sendNo = attempts = 0;
    retryAfter = {};
    starts.clear();
  }
  // Copies the texts under the lock, so that the caller can compare them while tasks go on
  // sending. The caller must not hold mu itself, or this call deadlocks.
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [t, o] : sent) out.push_back(o.Text);
    return out;
  }
};

// Creates the World of an id on first use and returns the same one afterwards. A std::map keeps
// references valid when it grows, so a World& held by an adapter stays good. SetUp asks for both
// ids before any task runs, so later calls find an entry instead of inserting one.
World& W(const std::string& id) {
  static std::map<std::string, World> worlds;
  return worlds[id];
}

// Keeps nothing but its settings; whatever it observes goes to W(id_), because a reconnect gets a
// new instance and the test must still see what the earlier one did. It implements Typing and
// Editor as well, so that the typing indicator and the edits and removal of the progress line can
// be counted.
class FakeAdapter : public Adapter, public Typing, public Editor {
 public:
  FakeAdapter(std::string id, bool personal, int limit) : id_(std::move(id)), personal_(personal), limit_(limit) {}
  // The type needs its namespace here: inside the class the plain name Manifest finds this method.
  // The two capabilities set the behaviour under test: TextLimit decides how an answer is cut,
  // PersonalAccount makes assistant the mode of an account that names none.
  channels::Manifest Manifest() const override {
    channels::Manifest m;
    m.ID = id_;
    m.Label = "Fake " + id_;
    m.Caps.TextLimit = limit_;
    m.Caps.PersonalAccount = personal_;
    return m;
  }
  base::Result<Receipt> Send(const base::Context&, const Target& t, const Outbound& out) override {
    World& w = W(id_);
    std::lock_guard lk(w.mu);
    // A planned failure is used up before anything is recorded. With failSends at 2, the first two
    // calls fail and the third goes through as if it were the first.
    if (w.failSends > 0) {
      --w.failSends;
      // The wait travels as a detail of the error, and only when a test set one. Without it the
      // manager has to fall back on its own waits of 2 s and 4 s.
      if (w.retryAfter > std::chrono::nanoseconds::zero()) {
        return base::Fail(base::Error("rate limited").WithDetail(RetryAfter{w.retryAfter}));
      }
      return base::Fail("platform said no");
    }
    w.sent.emplace_back(t, out);
    return Receipt{"m" + std::to_string(++w.sendNo), {}};
  }
  base::Status Start(const base::Context& ctx, const std::string&, const Deps& deps) override {
    World& w = W(id_);
    // Copied out under the lock and called after it is released. A script may block for long, as
    // the linking one does on its latch, and a second run's Start and the test's own reads need
    // the mutex meanwhile.
    std::function<base::Status(const base::Context&, const Deps&)> script;
    {
      std::lock_guard lk(w.mu);
      w.deps = deps;
      // Reads the index before counting the attempt: with two scripts, attempts 0 and 1 run them
      // and the third finds none, so it stays connected.
      if (w.attempts < static_cast<int>(w.starts.size())) script = w.starts[w.attempts];
      ++w.attempts;
    }
    if (script) return script(ctx, deps);
    // Stands for a healthy connection. This is the real SleepFor, not the manager's replaced
    // Sleep, so it truly blocks; it returns false once ctx has ended, which ends the loop and the
    // attempt without an error.
    while (base::SleepFor(ctx, 1h)) {
    }
    return base::Ok();
  }
  base::Status SendTyping(const base::Context&, const Target&) override {
    std::lock_guard lk(W(id_).mu);
    ++W(id_).typing;
    return base::Ok();
  }
  base::Status DeleteMessage(const base::Context&, const Target&, const std::string&) override {
    std::lock_guard lk(W(id_).mu);
    ++W(id_).deletes;
    return base::Ok();
  }
  base::Status EditMessage(const base::Context&, const Target&, const std::string&, const std::string& text) override {
    std::lock_guard lk(W(id_).mu);
    W(id_).edits.push_back(text);
    return base::Ok();
  }

 private:
  std::string id_;
  bool personal_;
  int limit_;
};

// The manager's adapters: a bot account and a personal one.
std::shared_ptr<const Registry> Fakes() {
  Registry r;
  // A limit of 30 makes an answer of a few short lines need several sends, so cutting can be
  // tested with little text. The personal adapter's 4096 leaves the assistant tests' long prompts
  // out of that.
  r.Add("fakebot", [] { return std::make_shared<FakeAdapter>("fakebot", false, 30); });
  r.Add("fakeme", [] { return std::make_shared<FakeAdapter>("fakeme", true, 4096); });
  return std::make_shared<const Registry>(std::move(r));
}

// A manager over a real channels.db, with clocks the test moves and a turn that records.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before the manager exists: scripts or planned failures left by the previous test would
    // otherwise be picked up by this one's first attempt or send.
    W("fakebot").Reset();
    W("fakeme").Reset();
    auto s = Store::Open(dir_.path());
    ASSERT_TRUE(s) << s.error().Message();
    // Manager derives from enable_shared_from_this, which works only for an object that a
    // shared_ptr owns; one on the stack or held by value would fail when it asks for its own
    // pointer.
    m_ = std::make_shared<Manager>(adapters_);
    m_->store = *s;
    m_->dataDir = dir_.path();
    // Log lines come from supervising tasks too, hence the lock. It also means that a test must
    // not hold mu_ while it calls into the manager, or the line it causes deadlocks.
    m_->logf = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      logs_.push_back(line);
    };
    m_->Notify = [this](const Notice& n) {
      std::lock_guard lk(mu_);
      notices_.push_back(n);
    };
    m_->turn = [this](const base::Context&, const Inbound& in, const std::string& key,
                      const ProgressFunc& progress) -> base::Result<Outbound> {
      {
        // The message and its key are noted before the turn runs, so a turn that fails or blocks
        // is counted as well. The block ends the lock before onTurn_ is called, because that may
        // wait on a latch while other threads record.
        std::lock_guard lk(mu_);
        turns_.push_back(in);
        keys_.push_back(key);
      }
      if (onTurn_) return onTurn_(in, progress);
      return Outbound{"answer to " + in.Text, {}, "", ""};
    };
    m_->Mono = [this] { return std::chrono::steady_clock::time_point(mono_.load()); };
    // Never waits: it notes the wait asked for and moves the monotonic clock on by it, so minutes
    // of back-off pass at once and the clock still agrees with them. As the header asks of it, it
    // returns false when ctx has ended, so cancelled retries stop.
    m_->Sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      {
        std::lock_guard lk(mu_);
        sleeps_.push_back(d);
      }
      mono_ = mono_.load() + d;
      return !ctx.Done();
    };
    cfg_.Channel = "fakebot";
    // Taken straight from the factory and never started. The pipeline needs an adapter to show
    // typing and progress on, not a running account, so most tests do without Start.
    adapter_ = adapters_->Lookup("fakebot")();
  }
  void TearDown() override {
    // StopAll only cancels, so Wait must follow it: the tasks use the store and the callbacks
    // above, which capture this fixture. Closing the store or leaving the fixture earlier would
    // pull both away from a task still ending.
    m_->StopAll();
    m_->Wait();
    (void)m_->store->Close();
  }

  Inbound Direct(const std::string& event, const std::string& user, const std::string& text) {
    Inbound in;
    // Channel and account are deliberately wrong, so a test fails if the pipeline trusts them in
    // place of the account's configuration. In a direct chat the chat id is the other person's id,
    // so user fills both.
    in.Target = {"ignored", "ignored", user, "direct", ""};
    in.From = {user, "@" + user};
    in.EventID = event;
    in.Text = text;
    return in;
  }
  Inbound InGroup(const std::string& event, const std::string& user, const std::string& chat, bool mentioned) {
    // Starts from a direct message and changes only the conversation, so the sender stays the same
    // person whose pairing a direct message would use.
    Inbound in = Direct(event, user, "hello group");
    in.Target.ChatID = chat;
    in.Target.ChatType = "group";
    in.Mentioned = mentioned;
    return in;
  }
  base::Result<Outbound> Entry(const Inbound& in) { return m_->entry(base::Context::Background(), adapter_, cfg_, in); }
  void Approve(const std::string& user) {
    // Goes the way a real stranger goes: a code is issued, then accepted. The blank account id
    // means the default account, the one Entry's messages end up on. A failed ASSERT leaves this
    // helper only; the calling test carries on.
    auto code = m_->store->Challenge("fakebot", "", user, "@" + user);
    ASSERT_TRUE(code);
    ASSERT_TRUE(m_->store->Approve("fakebot", *code));
  }
  std::string Status(int64_t id) {
    auto row = m_->store->DB().QueryRow("SELECT status FROM channel_inbox WHERE id = ?", id);
    // A failed query and a missing row both give "", which no expected status equals, so either
    // shows up as a failed comparison.
    return row && *row ? (*row)->Text(0) : "";
  }
  int64_t LastRecord() {
    // Takes the highest id as the newest record, so it must be read right after the Entry call it
    // is meant for; a later message moves it.
    auto row = m_->store->DB().QueryRow("SELECT MAX(id) FROM channel_inbox");
    return (*row)->Int(0);
  }
  std::size_t Turns() {
    std::lock_guard lk(mu_);
    return turns_.size();
  }

  // First among the members and therefore destroyed last, after the manager and the store that
  // keep files in it.
  TempDir dir_;
  std::shared_ptr<const Registry> adapters_ = Fakes();
  std::shared_ptr<Manager> m_;
  std::shared_ptr<Adapter> adapter_;
  AccountConfig cfg_;
  // Guards logs_, notices_, turns_, keys_ and sleeps_, which the callbacks fill from whichever
  // thread the manager calls them on.
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<Notice> notices_;
  std::vector<Inbound> turns_;
  std::vector<std::string> keys_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  // Time since the clock's epoch, starting at zero. It is atomic because a supervising task reads
  // and advances it while the test's thread may do the same.
  std::atomic<std::chrono::steady_clock::duration> mono_{std::chrono::steady_clock::duration::zero()};
  // Replaces the default "answer to …" when set; null brings that back. The message is recorded in
  // both cases.
  std::function<base::Result<Outbound>(const Inbound&, const ProgressFunc&)> onTurn_;
};

TEST_F(ManagerTest, ApprovedSendersGetTurnsOnceAndGroupsNeedAnAddress) {
  Approve("7");
  auto first = Entry(Direct("e1", "7", "hi"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "answer to hi");
  // Entry only hands the answer back, so the record stops at "answered". It becomes "delivered" or
  // "failed" when deliver is called for that conversation with its answer flag set.
  EXPECT_EQ(Status(LastRecord()), "answered");
  // The account is stamped on the message; the key names the conversation.
  EXPECT_EQ(turns_.back().Target.Channel, "fakebot");
  EXPECT_EQ(keys_.back(), "fakebot:default:direct:7");
  // The platform hands the same event over again: no second turn, no answer.
  auto repeat = Entry(Direct("e1", "7", "hi"));
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->Text, "");
  EXPECT_EQ(Turns(), 1u);

  // In an allowed group: only a message addressed to the account runs a turn.
  ASSERT_TRUE(m_->store->SetGroupAllowed("fakebot", "", "-5", true));
  EXPECT_EQ(Entry(InGroup("g1", "7", "-5", false))->Text, "");
  // With no answer to send, the record goes to "delivered" at once; left open, it would look like
  // a message still waiting for its reply.
  EXPECT_EQ(Status(LastRecord()), "delivered");
  EXPECT_EQ(Turns(), 1u);
  EXPECT_EQ(Entry(InGroup("g2", "7", "-5", true))->Text, "answer to hello group");
  EXPECT_EQ(Turns(), 2u);
  // The typing indicator went out for every message, the unanswered one included.
  EXPECT_GE(W("fakebot").typing, 4);
}

TEST_F(ManagerTest, GroupsNotAllowedAndStrangers) {
  // A group nobody allowed: no answer, one notice on its first message only.
  auto g1 = InGroup("g1", "9", "-77", true);
  EXPECT_EQ(Entry(g1)->Text, "");
  EXPECT_EQ(Status(LastRecord()), "delivered");
  EXPECT_EQ(Entry(InGroup("g2", "9", "-77", true))->Text, "");
  ASSERT_EQ(notices_.size(), 1u);
  // The two dashes are the separator and the minus sign of chat id -77. The id is built from
  // channel, account and chat, so it stays the same for later messages from that group.
  EXPECT_EQ(notices_[0].ID, "chgroup-fakebot-default--77");
  EXPECT_EQ(notices_[0].Title, "Tovrani was messaged in a group it isn't allowed in");
  EXPECT_EQ(notices_[0].Preview, "group -77 on fakebot — allow or ignore it under Channels.");

  // A stranger in a direct chat: a code in reply on every message, the owner told once.
  auto r1 = Entry(Direct("d1", "55", "hello"));
  ASSERT_TRUE(r1);
  EXPECT_TRUE(base::HasPrefix(r1->Text, "This Tovrani is private.\n\nYour pairing code is: ")) << r1->Text;
  // The first ": " in the text is the one before the code, and the code is 8 characters long. It
  // is cut out here so that the next check can require the same code in the command line.
  const std::string code = r1->Text.substr(r1->Text.find(": ") + 2, 8);
  EXPECT_TRUE(base::HasSuffix(r1->Text,
                              "\n\nAsk its owner to approve it — in Tovrani under Channels, or with `tovrani "
                              "channels approve fakebot " +
                                  code + "`."));
  EXPECT_EQ(Status(LastRecord()), "delivered");
  auto r2 = Entry(Direct("d2", "55", "hello?"));
  EXPECT_TRUE(base::HasPrefix(r2->Text, "This Tovrani is private."));
  // One for the group and one for this stranger: the second message repeated the pairing reply but
  // raised no further notice.
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[1].ID, "chpair-fakebot-default-55");
  EXPECT_EQ(notices_[1].Title, "Someone wants to talk to Tovrani on fakebot");
  EXPECT_EQ(notices_[1].Preview,
            "@55 is waiting for your approval under Channels — the code is in their pairing message.");
  EXPECT_EQ(Turns(), 0u);

  // An unpaired member's unaddressed message in an allowed group gets no code.
  ASSERT_TRUE(m_->store->SetGroupAllowed("fakebot", "", "-5", true));
  EXPECT_EQ(Entry(InGroup("g3", "66", "-5", false))->Text, "");
  // An empty state means that no challenge was stored. Otherwise everyone who chats in an allowed
  // group would use up one of the account's few live codes.
  EXPECT_EQ(m_->store->PairingState("fakebot", "", "66"), "");

  // On a personal-account channel run as a bot the stranger gets no reply; the owner is told.
  AccountConfig me;
  me.Channel = "fakeme";
  me.Mode = "bot";
  // Calls entry itself, because Entry would pass the fakebot adapter and settings. Mode "bot" is
  // needed: left empty, this channel would run in assistant mode and never reach pairing.
  auto personal = m_->entry(base::Context::Background(), adapters_->Lookup("fakeme")(), me, Direct("p1", "88", "hey"));
  ASSERT_TRUE(personal);
  EXPECT_EQ(personal->Text, "");
  EXPECT_EQ(notices_.back().ID, "chpair-fakeme-default-88");

  // A fourth live code on the account is refused; the log names the person, escaped.
  for (const char* u : {"a", "b"}) Entry(Direct(std::string("q") + u, u, "x"));
  auto full = Entry(Direct("q4", "z\n", "x"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Text, "");
  // The newline in the user's id is written as \x0a in both places, so a name chosen by a stranger
  // cannot start a log line of its own.
  EXPECT_EQ(logs_.back(), "[channels] fakebot:default pairing queue full — @z\\x0a (z\\x0a) was not offered a code");
}

TEST_F(ManagerTest, FailuresAnswerOnlyThoseWhoPassedTheGates) {
  // A message the store refuses (no event id) from a stranger: logged, nobody answered.
  auto refused = Entry(Direct("", "55", "hello"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Text, "");
  EXPECT_EQ(logs_.back(),
            "[channels] fakebot:default turn failed: channels: an inbound message needs a platform event id");
  // An approved sender whose turn fails gets the apology; the record shows the failure.
  Approve("7");
  onTurn_ = [](const Inbound&, const ProgressFunc&) -> base::Result<Outbound> { return base::Fail("model away"); };
  auto failed = Entry(Direct("e1", "7", "hi"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Text, "Something went wrong running that — model away\n\nTry again, or check the Tovrani UI.");
  auto row = m_->store->DB().QueryRow("SELECT status, error_text FROM channel_inbox WHERE id = ?", LastRecord());
  // The record keeps the bare error text for the owner, while the chat gets it wrapped in the
  // apology.
  EXPECT_EQ((*row)->Text(0), "failed");
  EXPECT_EQ((*row)->Text(1), "model away");
  // The account stopping: the error goes back to the adapter, nothing is answered.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(m_->entry(ctx, adapter_, cfg_, Direct("e2", "7", "hi")));
  // A pairing step that fails: the stranger is told nothing.
  ASSERT_TRUE(m_->store->DB().ExecScript("DROP TABLE channel_pairing"));
  auto pairing = Entry(Direct("e3", "56", "hello"));
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->Text, "");
  EXPECT_TRUE(base::HasPrefix(logs_.back(), "[channels] fakebot:default turn failed: ")) << logs_.back();
}

TEST_F(ManagerTest, ProgressLineIsThrottledAndRemoved) {
  Approve("7");
  onTurn_ = [this](const Inbound&, const ProgressFunc& progress) -> base::Result<Outbound> {
    // Five reports at the same instant of the test's clock: the first is sent as a new message,
    // the other four fall within EditEvery (1.5 s) and are dropped, not queued.
    for (int i = 0; i < 5; ++i) progress("step " + std::to_string(i));
    // 2 s is more than the 1.5 s between edits, so the next report goes through, as an edit of the
    // first message. Once the turn is over that message is deleted, which the count of one delete
    // shows.
    mono_ = mono_.load() + 2s;
    progress("later");
    return Outbound{"done", {}, "", ""};
  };
  ASSERT_TRUE(Entry(Direct("e1", "7", "hi")));
  EXPECT_EQ(W("fakebot").Texts(), std::vector<std::string>{"step 0"});
  EXPECT_EQ(W("fakebot").edits, std::vector<std::string>{"later"});
  EXPECT_EQ(W("fakebot").deletes, 1);
  // A slash command shows no progress line and answers from the table.
  W("fakebot").Reset();
  EXPECT_EQ(Entry(Direct("e2", "7", "/tools ON"))->Text, "Done — tools is on for this chat.");
  EXPECT_TRUE(W("fakebot").Texts().empty());
  EXPECT_EQ(m_->store->ConvTogglesFor("fakebot", "", "7").Tools, "on");
  // The chat's switches fill the next turn's selection.
  cfg_.DefaultThink = "off";
  onTurn_ = nullptr;
  ASSERT_TRUE(Entry(Direct("e3", "7", "go")));
  EXPECT_EQ(turns_.back().Selection.Tools, "on");
  EXPECT_EQ(turns_.back().Selection.Think, "off");
}

TEST_F(ManagerTest, DeliveryCutsRetriesAndMarksOnlyAnswers) {
  Approve("7");
  auto answer = Entry(Direct("e1", "7", "hi"));
  const int64_t rec = LastRecord();
  ASSERT_EQ(Status(rec), "answered");
  Target t{"fakebot", "default", "7", "direct", ""};

  // A push (a card, a notice) leaves the answer's record alone.
  ASSERT_TRUE(m_->deliver(base::Context::Background(), *adapter_, t, Outbound{"notice", {}, "", ""}, false));
  EXPECT_EQ(Status(rec), "answered");

  // The answer: two failed sends, then one that goes through after 2 s and 4 s of waiting.
  W("fakebot").Reset();
  // Both failures hit the first piece, which is retried until it goes through before the second is
  // tried. That keeps the pieces in order and gives the waits 2 s and 4 s.
  W("fakebot").failSends = 2;
  Outbound long_answer{"line one is here\nline two is here\nline three\n", {{"a", "f.txt", "text/plain", "x"}}, "", ""};
  ASSERT_TRUE(m_->deliver(base::Context::Background(), *adapter_, t, long_answer, true));
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{2s, 4s}));
  EXPECT_EQ(Status(rec), "delivered");
  // Held to the end of the test because sent is a reference into the World. Calling Texts or Send
  // from here on would deadlock.
  std::lock_guard lk(W("fakebot").mu);
  auto& sent = W("fakebot").sent;
  ASSERT_EQ(sent.size(), 3u);  // cut to the 30-byte limit
  EXPECT_EQ(sent[0].second.Text, "line one is here\n");
  EXPECT_TRUE(sent[1].second.Attachments.empty());
  EXPECT_EQ(sent[2].second.Text, "line three\n");
  EXPECT_EQ(sent[2].second.Attachments.size(), 1u);  // the attachments ride on the last piece
}

TEST_F(ManagerTest, ARateLimitsWaitIsWaitedOutBeforeTheNextTry) {
  Target t{"fakebot", "default", "7", "direct", ""};
  // Asked to wait 7 s twice: the tries come after 7 s each, not after 2 and 4.
  W("fakebot").Reset();
  W("fakebot").failSends = 2;
  W("fakebot").retryAfter = 7s;
  ASSERT_TRUE(m_->deliver(base::Context::Background(), *adapter_, t, Outbound{"x", {}, "", ""}, false));
  {
    // The block limits the lock to these lines: the next deliver calls the replaced Sleep, which
    // takes mu_ too. Clearing sleeps_ makes the last check see one wait instead of three.
    std::lock_guard lk(mu_);
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{7s, 7s}));
    sleeps_.clear();
  }
  // A wait past the bound is cut to it.
  W("fakebot").Reset();
  W("fakebot").failSends = 1;
  W("fakebot").retryAfter = 1h;
  ASSERT_TRUE(m_->deliver(base::Context::Background(), *adapter_, t, Outbound{"x", {}, "", ""}, false));
  std::lock_guard lk(mu_);
  // The platform asked for an hour; RetryAfterCap is 60 s, so one wait of 60 s is made and the
  // second try succeeds.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{60s}));
}

TEST_F(ManagerTest, AFailedDeliveryMarksTheRecordAndPushNeedsALiveAccount) {
  Approve("7");
  ASSERT_TRUE(Entry(Direct("e1", "7", "hi")));
  const int64_t rec = LastRecord();
  // A send is tried three times with two waits between, so the third failure is final. With 2 here
  // the last try would go through and the record would read "delivered".
  W("fakebot").failSends = 3;
  Target t{"fakebot", "default", "7", "direct", ""};
  auto st = m_->deliver(base::Context::Background(), *adapter_, t, Outbound{"x", {}, "", ""}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "platform said no");
  EXPECT_EQ(Status(rec), "failed");
  // Nothing called Start, so there is no connected adapter. Push has to report that; it does not
  // fall back on the unstarted adapter that deliver was given above.
  EXPECT_EQ(m_->Push(base::Context::Background(), t, Outbound{"x", {}, "", ""}).error().Message(),
            "channel fakebot:default is not running");
}

TEST_F(ManagerTest, SlashCommandReplies) {
  Approve("7");
  // Returns a reply and whether the command was handled. The "  " for other names checks that a
  // blank reply counts as none: "/models" is answered as unknown although the hook claims to have
  // handled it.
  m_->Command = [](const std::string& name, const Inbound& in) {
    if (name == "status") return std::pair<std::string, bool>{"up, model " + in.Selection.Model, true};
    return std::pair<std::string, bool>{"  ", true};
  };
  // The rows run in order in one chat and build on each other: "/status" shows the model that
  // "/model Qwen3 Big" set just before, and the second "/history" shows the window of the "7D"
  // row. That one is stored as "7d" and shown as 7 × 24 = 168 hours. Moving a row changes what
  // later ones must expect.
  struct Case {
    std::string text, reply;
  } cases[] = {
      {"/model", "This chat uses: the owner's default\nSwitch with /model NAME (see /models) · /model default resets."},
      {"/tools off", "Done — tools is off for this chat."},
      {"/model Qwen3 Big", "Done — this chat now runs on Qwen3 Big. /model default to reset."},
      {"/status", "up, model Qwen3 Big"},
      {"/model DEFAULT", "Reset — this chat uses the owner's default model again."},
      {"/tools", "tools is default for this chat. Use /tools on|off (or /tools default)."},
      {"/think maybe", "Use /think on|off."},
      {"/delegate default", "Reset — delegate uses the default again."},
      {"/history", "Context reach here is the channel default (retention setting). Use /history 1h|24h|7d."},
      {"/history 7D",
       "Done — context in this chat reaches back 168h0m0s (still capped by the channel's retention "
       "setting)."},
      {"/history", "Context reach here is 7d. /history default resets."},
      {"/history 4m", "\"4m\" is under the 5-minute minimum. Try /history 1h, /history 24h, or /history 7d."},
      {"/history off", "Reset — context reach follows the channel's retention setting again."},
      {"/models", "Unknown command /models — try /help."},
      {"/start",
       "You're paired with this Tovrani. Just type — every message runs a full Tovrani turn (tools, code "
       "index, files) on its owner's machine.\n\nCommands: /help /status /models /model"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new event id for each row, c0, c1 and so on; with a repeated one the store would treat the
    // command as already seen and the reply would be empty.
    auto r = Entry(Direct("c" + std::to_string(n++), "7", c.text));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Text, c.reply);
    EXPECT_EQ(Status(LastRecord()), "answered");
  }
  m_->Command = nullptr;
  EXPECT_EQ(Entry(Direct("c-last", "7", "/status"))->Text, "Unknown command /status — try /help.");
  EXPECT_EQ(Turns(), 0u);
}

TEST_F(ManagerTest, BackoffDoublesToItsCapAndResetsAfterALongRun) {
  // Runs of 10 s that fail: waits of 1, 2, 4 … 128 and 128; a run over 300 s resets the wait;
  // a permanent failure ends the account.
  auto fail_after = [this](std::chrono::seconds lasted) {
    // Moving the clock makes the attempt seem to have lasted that long, which is what decides
    // whether the back-off starts over. The call itself returns at once.
    return [this, lasted](const base::Context&, const Deps&) -> base::Status {
      mono_ = mono_.load() + lasted;
      return base::Fail("connection lost");
    };
  };
  for (int i = 0; i < 10; ++i) W("fakebot").starts.push_back(fail_after(10s));
  W("fakebot").starts.push_back(fail_after(400s));
  W("fakebot").starts.push_back([](const base::Context&, const Deps&) -> base::Status {
    return base::Fail(Permanent(base::Error("bot token rejected")));
  });
  ASSERT_TRUE(m_->Start(cfg_));
  ASSERT_TRUE(tovrani::testing::Eventually([&] {
    auto s = m_->States();
    // The status is "error" between attempts as well, with a text that ends in "reconnecting".
    // Waiting for an error without that ending waits for the permanent one, after which the logs
    // and waits no longer grow.
    return !s.empty() && s[0].Status == "error" && !base::HasSuffix(s[0].Error, "reconnecting");
  }));
  // Eleven waits for twelve attempts: ten short runs give 1 s up to 128 s three times, the 400 s
  // run starts again at 1 s, and the permanent failure is followed by no wait.
  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 128s, 128s, 1s};
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(sleeps_, want);
    EXPECT_EQ(logs_.front(), "[channels] fakebot:default down (connection lost); reconnecting in 1s");
    EXPECT_EQ(logs_.back(),
              "[channels] fakebot:default stopped for good: permanent channel failure: bot token rejected");
  }
  EXPECT_EQ(m_->States()[0].Error, "bot token rejected");
  // A later Start does nothing until Stop.
  ASSERT_TRUE(m_->Start(cfg_));
  EXPECT_EQ(W("fakebot").attempts, 12);
}

TEST_F(ManagerTest, AccountStatesLinkingPanicsAndRestarts) {
  EXPECT_EQ(m_->Start(AccountConfig{.Channel = "nosuch"}).error().Message(), "no channel named \"nosuch\"");
  // Shared ownership, because the script holding them lives in the World and may still be running
  // when this test's locals are gone; TearDown joins it only afterwards.
  auto linked = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  // An exception must not end the supervising task. It is treated like any failed attempt, logged
  // with its text and tried again after 1 s, which leads to the linking script below.
  W("fakebot").starts.push_back(
      [](const base::Context&, const Deps&) -> base::Status { throw std::runtime_error("nil map"); });
  W("fakebot").starts.push_back([linked, release](const base::Context&, const Deps& d) -> base::Status {
    d.Link("sgnl://link");
    linked->count_down();
    release->wait();  // ignores its cancellation for a while, as a slow adapter may
    return base::Fail("late");
  });
  cfg_.AccountID = "  ";
  ASSERT_TRUE(m_->Start(cfg_));
  // The script counts down after Link has returned, so the state already holds the link address
  // when the test goes on; no polling is needed.
  linked->wait();
  auto s = m_->States();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].AccountID, "default");
  EXPECT_EQ(s[0].Status, "linking");
  EXPECT_EQ(s[0].LinkURI, "sgnl://link");
  EXPECT_EQ(logs_.front(), "[channels] fakebot:default down (channel panicked: nil map); reconnecting in 1s");
  EXPECT_TRUE(m_->LiveAdapter("fakebot", ""));

  // Stop and start again while the old attempt still runs: the new run's state and adapter
  // survive the old task's end.
  m_->Stop("fakebot", "");
  EXPECT_EQ(m_->States()[0].Status, "stopped");
  ASSERT_TRUE(m_->Start(cfg_));
  // Three attempts: the one that threw, the linking one still held by the latch, and the new
  // run's, which finds no script and stays up.
  ASSERT_TRUE(tovrani::testing::Eventually([&] { return W("fakebot").attempts == 3; }));
  // Only now does the old attempt return its failure "late". It belongs to an older run, so its
  // end must neither set the account to "error" nor remove the new adapter, which the checks after
  // this confirm.
  release->count_down();
  ASSERT_TRUE(tovrani::testing::Eventually([&] { return m_->States()[0].Status == "running"; }));
  auto live = m_->LiveAdapter("fakebot", "default");
  ASSERT_TRUE(live);
  // The empty error and link address are left out of the JSON. Their absence also shows that the
  // new run did not inherit the link of the old one.
  EXPECT_EQ(ToJSON(m_->States()[0]),
            (Json{{"channel", "fakebot"}, {"account_id", "default"}, {"status", "running"}, {"configured", true}}));
  // Push goes through the connected adapter.
  Target t{"fakebot", "", "7", "direct", ""};
  ASSERT_TRUE(m_->Push(base::Context::Background(), t, Outbound{"card", {}, "", ""}));
  EXPECT_EQ(W("fakebot").Texts(), std::vector<std::string>{"card"});
}

TEST_F(ManagerTest, ASealedCredentialThatCannotBeOpenedStopsTheAccount) {
  cfg_.Values = {{"token", "tvsec1:AAAA"}, {"api_base", "https://api.example"}};
  // Start succeeds although the account cannot run: the problem shows in its state and in the log.
  // The adapter is never started, as the zero attempts show, so the sealed text is never used as
  // if it were the token.
  ASSERT_TRUE(m_->Start(cfg_));
  m_->Wait();
  EXPECT_EQ(W("fakebot").attempts, 0);
  auto s = m_->States();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Status, "error");
  EXPECT_EQ(s[0].Error, "the saved token of fakebot:default cannot be unsealed — enter it again");
  EXPECT_EQ(logs_.back(),
            "[channels] fakebot account default: credential token cannot be unsealed (is the secret key file lost?); "
            "not started");
}

// The tail every adapter runs on a message it accepted: turn, delivery of a non-empty answer, and
// one log line for the step that failed.
TEST(RunTurn, DeliversAnswersAndLogsTheStepThatFailed) {
  // answer and delivered are what the hooks return; sent and logs are what must come of it. The
  // Deliver hook notes the text before it returns, so a failed delivery appears in sent as well.
  struct Case {
    std::string name;
    base::Result<Outbound> answer;
    base::Status delivered;
    std::vector<std::string> sent, logs;
  };
  const std::vector<Case> cases = {
      {"answered", Outbound{"hi", {}, "", ""}, base::Ok(), {"hi"}, {}},
      {"empty answer", Outbound{}, base::Ok(), {}, {}},
      {"turn failed", base::Fail("no\nmodel"), base::Ok(), {}, {"[fakebot] turn failed: no\\x0amodel"}},
      {"deliver failed", Outbound{"hi", {}, "", ""}, base::Fail("gone"), {"hi"}, {"[fakebot] deliver failed: gone"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent, logs;
    Deps d;
    d.Turn = [&](const base::Context&, const Inbound& in) {
      EXPECT_EQ(in.Text, "q");
      return c.answer;
    };
    d.Deliver = [&](const base::Context&, const Target& t, const Outbound& out) {
      EXPECT_EQ(t.ChatID, "7");
      sent.push_back(out.Text);
      return c.delivered;
    };
    d.Log = [&](const std::string& line) { logs.push_back(line); };
    Inbound in;
    in.Target.ChatID = "7";
    in.Text = "q";
    RunTurn(base::Context::Background(), d, "fakebot", in);
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(logs, c.logs) << c.name;
    // Without hooks to log, run or deliver nothing happens and nothing breaks.
    d.Log = nullptr;
    RunTurn(base::Context::Background(), d, "fakebot", in);
    // Hooks go in the order log, deliver, turn, so each call still reaches the one just removed.
    // Taking Turn away first would end the call early and leave the missing Deliver untried.
    d.Deliver = nullptr;
    RunTurn(base::Context::Background(), d, "fakebot", in);
    d.Turn = nullptr;
    RunTurn(base::Context::Background(), d, "fakebot", in);
  }
}

TEST_F(ManagerTest, AssistantSessionsFollowTheAccountsMode) {
  // No account is running yet, so the channel's default decides: personal accounts are assistants,
  // bots are not. A session id that names no chat is never one.
  EXPECT_TRUE(m_->AssistantSession("s-ch-fakeme:default:group:G1"));
  EXPECT_FALSE(m_->AssistantSession("s-ch-fakebot:default:group:G1"));
  EXPECT_FALSE(m_->AssistantSession("s-browser-1"));
  AccountConfig bot;
  bot.Channel = "fakeme";
  bot.AccountID = "work";
  bot.Mode = "bot";
  ASSERT_TRUE(m_->Start(bot));
  EXPECT_FALSE(m_->AssistantSession("s-ch-fakeme:work:direct:7"));
  // The running "work" account is a bot, which says nothing about "default" on the same channel;
  // that one still follows the channel's default.
  EXPECT_TRUE(m_->AssistantSession("s-ch-fakeme:default:direct:7"));
}

TEST_F(ManagerTest, ModeOfAnAccount) {
  // The mode must match exactly. "Bot" is not recognised, so the personal channel's default
  // applies; " assistant" with its leading space is not either, and an unknown channel falls back
  // to "bot".
  struct Case {
    std::string channel, mode, want;
  } cases[] = {
      {"fakeme", "", "assistant"}, {"fakeme", "Bot", "assistant"},        {"fakeme", "bot", "bot"},
      {"fakebot", "", "bot"},      {"fakebot", "assistant", "assistant"}, {"nosuch", " assistant", "bot"},
  };
  for (const auto& c : cases) {
    AccountConfig a;
    a.Channel = c.channel;
    a.Mode = c.mode;
    EXPECT_EQ(EffectiveMode(*adapters_, a), c.want) << c.channel << " " << c.mode;
  }
}

// ---------------------------------------------------------------- assistant mode

TEST(Assistant, TriggerTable) {
  const std::string summoned = "You were summoned in this conversation. Respond helpfully to the recent messages.";
  // A trigger of the account's own is trimmed and replaces "@tovrani" instead of adding to it. It
  // is matched in any case and removed where it stands, with only the ends trimmed: "ok jarvis go"
  // becomes "ok  go" with two spaces. In the note-to-self chat any text that is not empty counts,
  // even blanks, which give an empty prompt.
  struct Case {
    std::string trigger, text;
    bool note;
    std::string prompt;
    bool triggered;
  } cases[] = {
      {"", "@Tovrani summarize", false, "summarize", true},
      {"", "hey @TOVRANI, what now ", false, "hey , what now", true},
      {"", "mail@tovrani.example", false, "mail.example", true},  // inside a word too
      {"", "@tovrani", false, summoned, true},
      {"", "/help", false, "", false},
      {"  Jarvis ", "ok jarvis go", false, "ok  go", true},
      {"  Jarvis ", "@tovrani go", false, "", false},
      {"", "  what time is it ", true, "what time is it", true},
      {"", "   ", true, "", true},
      {"", "", true, "", false},
  };
  for (const auto& c : cases) {
    AccountConfig cfg;
    cfg.AssistantTrigger = c.trigger;
    Inbound in;
    in.Text = c.text;
    in.NoteToSelf = c.note;
    EXPECT_EQ(assistantTriggered(cfg, in), std::make_pair(c.prompt, c.triggered)) << c.text;
  }
  EXPECT_EQ(chatOrigin("signal", "G1"), "signal:chat-" + base::HexEncode(base::Sha256("G1").substr(0, 4)));
}

class AssistantTest : public ManagerTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the manager and sets the channel and adapter to fakebot, which
    // the lines after it replace.
    ManagerTest::SetUp();
    cfg_.Channel = "fakeme";
    adapter_ = adapters_->Lookup("fakeme")();
    // The store and the manager read the same now_, one as seconds and one as a time point. Were
    // only one moved, records would be stamped by one clock and history windows measured by the
    // other.
    m_->store->Now = [this] { return now_.load(); };
    m_->Now = [this] {
      return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::duration<double>(now_.load())));
    };
  }
  // self marks a message the owner wrote from their own account, note one written in the chat with
  // themselves. In the other chats self decides who may summon, whatever the name says.
  Inbound Msg(const std::string& chat, const std::string& type, const std::string& user, const std::string& name,
              const std::string& event, const std::string& text, bool self = false, bool note = false) {
    Inbound in;
    in.Target = {"fakeme", "", chat, type, ""};
    in.From = {user, name};
    in.EventID = event;
    in.Text = text;
    in.FromSelf = self;
    in.NoteToSelf = note;
    return in;
  }
  // The context part of the last turn's prompt, "" when it had none.
  std::string LastPrompt() {
    std::lock_guard lk(mu_);
    return turns_.empty() ? "" : turns_.back().Text;
  }
  std::atomic<double> now_{1.7e9};
};

TEST_F(AssistantTest, OnlyTheOwnerActsAndEverythingIsRecorded) {
  // Bob's message is recorded and gets no reply.
  EXPECT_EQ(Entry(Msg("G1", "group", "u-bob", "Bob", "u-bob:5", "lunch at 1?"))->Text, "");
  EXPECT_EQ(Status(LastRecord()), "delivered");
  // Another person's summons gets nothing either.
  EXPECT_EQ(Entry(Msg("G1", "group", "u-eve", "Eve", "u-eve:7", "@tovrani do it"))->Text, "");
  EXPECT_EQ(Status(LastRecord()), "delivered");
  // The owner's "/" in an ordinary chat is no command, and without the trigger no summons.
  EXPECT_EQ(Entry(Msg("G1", "group", "+1555", "Tovrani-Owner", "sync:3", "/help", true))->Text, "");
  EXPECT_EQ(Turns(), 0u);

  auto out = Entry(Msg("G1", "group", "+1555", "Tovrani-Owner", "sync:6", "@Tovrani summarize", true));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Text, "answer to " + LastPrompt());
  // The three earlier messages appear in order, those that got no reply included, since they were
  // recorded all the same. The summons itself is left out of the context because it follows as the
  // question.
  const std::string context = untrusted::Wrap("channel", chatOrigin("fakeme", "G1"),
                                              "Bob: lunch at 1?\nEve: @tovrani do it\nTovrani-Owner: /help");
  EXPECT_EQ(LastPrompt(), "Recent conversation:\n" + context + "\n\nTovrani-Owner asks:\nsummarize");
  EXPECT_EQ(keys_.back(), "fakeme:default:group:G1");
  auto row =
      m_->store->DB().QueryRow("SELECT status, user_id FROM channel_inbox WHERE event_id = 'tovrani-reply:sync:6'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Text(0), "delivered");
  EXPECT_EQ((*row)->Text(1), "tovrani");
  // The same summons again: no second turn, no second reply record.
  EXPECT_EQ(Entry(Msg("G1", "group", "+1555", "Tovrani-Owner", "sync:6", "@Tovrani summarize", true))->Text, "");
  EXPECT_EQ(Turns(), 1u);
  // The next summons sees the recorded answer, under the bot's name.
  now_ = now_ + 1;
  ASSERT_TRUE(Entry(Msg("G1", "group", "+1555", "Tovrani-Owner", "sync:8", "@tovrani", true)));
  EXPECT_NE(LastPrompt().find("Tovrani: answer to Recent conversation:"), std::string::npos);
  EXPECT_NE(LastPrompt().find("Tovrani-Owner asks:\nYou were summoned"), std::string::npos);
}

TEST_F(AssistantTest, NoteToSelfCommandsAndTurns) {
  auto help = Entry(Msg("+1555", "direct", "+1555", "Tovrani-Owner", "sync:1", " /help", true, true));
  EXPECT_EQ(help->Text, glossary());
  EXPECT_EQ(Status(LastRecord()), "answered");
  // A lone slash is a command without a name, so the reply names none. It must not go to a turn as
  // ordinary text.
  EXPECT_EQ(Entry(Msg("+1555", "direct", "+1555", "Tovrani-Owner", "sync:2", "/", true, true))->Text,
            "Unknown command — try /help.");
  // A model set in the note-to-self chat is the owner's default in other chats.
  EXPECT_EQ(
      Entry(Msg("+1555", "direct", "+1555", "Tovrani-Owner", "sync:3", "/model m1", true, true))->Text.substr(0, 4),
      "Done");
  auto r = Entry(Msg("+1555", "direct", "+1555", "Tovrani-Owner", "sync:4", "what time is it", true, true));
  EXPECT_EQ(r->Text, "answer to what time is it");
  EXPECT_EQ(LastPrompt(), "what time is it");  // never wrapped in context
  EXPECT_EQ(turns_.back().Selection.Model, "m1");
  auto count = m_->store->DB().QueryRow("SELECT COUNT(*) FROM channel_inbox WHERE event_id LIKE 'tovrani-reply:%'");
  // The turn in the note-to-self chat left no reply record: its prompts carry no context, so there
  // is none to collect. The summons in Ann's chat comes after this count.
  EXPECT_EQ((*count)->Int(0), 0);
  ASSERT_TRUE(Entry(Msg("+1777", "direct", "+1555", "Ann", "sync:5", "@tovrani hi", true)));
  EXPECT_EQ(turns_.back().Selection.Model, "m1");

  // A failed turn marks the record and the owner gets the apology.
  onTurn_ = [](const Inbound&, const ProgressFunc&) -> base::Result<Outbound> { return base::Fail("model down"); };
  auto failed = Entry(Msg("+1555", "direct", "+1555", "Tovrani-Owner", "sync:9", "again", true, true));
  EXPECT_EQ(failed->Text, failureMessage(base::Error("model down")));
  EXPECT_EQ(Status(LastRecord()), "failed");
}

TEST_F(AssistantTest, ContextLimitsWindowsAndLabels) {
  const double day = 86400;
  const double start = now_;
  // 60 messages in a group and in a direct chat, an hour apart, the newest an hour old.
  for (int i = 0; i < 60; ++i) {
    // Message 0 is 60 hours old and message 59 one hour. None is the owner's, so all are recorded
    // without a turn. The odd ones in the group have no name.
    now_ = start - (60 - i) * 3600.0;
    const std::string n = std::to_string(i);
    ASSERT_TRUE(Entry(Msg("G", "group", "u" + n, i % 2 ? "" : "N" + n, "g" + n, "m" + n)));
    ASSERT_TRUE(Entry(Msg("D", "direct", "u" + n, "N" + n, "d" + n, "m" + n)));
  }
  now_ = start;
  auto lines = [&](const std::string& ctx) {
    // n lines hold n − 1 line breaks and the wrapping adds three, so 50 lines count as 52 and 2 is
    // taken off. An empty context has no wrapping and counts as 0.
    return ctx.empty() ? 0 : static_cast<int>(std::count(ctx.begin(), ctx.end(), '\n')) - 2;
  };
  const Target g{"fakeme", "", "G", "group", ""}, d{"fakeme", "", "D", "direct", ""};
  AccountConfig c = cfg_;
  EXPECT_EQ(lines(m_->assistantContext("", c, g, 0)), 50);
  EXPECT_EQ(lines(m_->assistantContext("", c, d, 0)), 20);
  // A negative limit switches the context off, while 0 means the default of 50 for groups and 20
  // for direct chats. The two kinds have separate limits, so the direct chat still gives 5.
  c.HistoryLimit = -1;
  c.DMHistoryLimit = 5;
  EXPECT_EQ(m_->assistantContext("", c, g, 0), "");
  EXPECT_EQ(lines(m_->assistantContext("", c, d, 0)), 5);
  c.HistoryLimit = 0;
  // A window narrows the reach; the retention caps a wider one.
  c.HistoryWindow = "2h";
  // Messages 59 and 58 are one and two hours old; the one exactly as old as the window still
  // counts.
  EXPECT_EQ(lines(m_->assistantContext("", c, g, 0)), 2);
  // A chat's own window takes the account's place, and the retention caps a wider one: seven
  // days back from here reaches the newest 30 messages.
  ASSERT_TRUE(m_->store->SetConvWindow("fakeme", "", "G", "90d"));
  // Seven days back from this moment is 30 hours before start, and messages 30 to 59 are that old
  // or newer. The chat's own 90 days would reach all 60 and give the limit of 50, so 30 shows the
  // retention at work.
  now_ = start + 7 * day - 30 * 3600.0;
  c.RetentionDays = 7;
  EXPECT_EQ(lines(m_->assistantContext("", c, g, 0)), 30);
  c.RetentionDays = 0;  // 30 days
  // The oldest message is now 198 hours old, well within 30 days, so the limit of 50 decides
  // again. At 31 days past start even the newest is too old and the context is empty.
  EXPECT_EQ(lines(m_->assistantContext("", c, g, 0)), 50);
  now_ = start + 31 * day;
  EXPECT_EQ(m_->assistantContext("", c, g, 0), "");
  // An unreadable window is ignored.
  ASSERT_TRUE(m_->store->SetConvWindow("fakeme", "", "G", "soon"));
  now_ = start;
  // Cleared so that ignoring "soon" leaves no window at all; with the account's "2h" still set,
  // the result could not tell the two cases apart.
  c.HistoryWindow = "";
  EXPECT_EQ(lines(m_->assistantContext("", c, g, 0)), 50);

  // Labels: the owner's lines carry the summoner's name, others their name or id.
  now_ = start;
  ASSERT_TRUE(Entry(Msg("L", "group", "+1555", "Whatever", "l1", "mine", true)));
  ASSERT_TRUE(Entry(Msg("L", "group", "u9", "", "l2", "theirs")));
  // A message of blanks is recorded but adds no line to the context, so the expected text ends
  // with "theirs".
  ASSERT_TRUE(Entry(Msg("L", "group", "u8", "Bo", "l3", "  ")));
  const Target l{"fakeme", "", "L", "group", ""};
  // The summoner's name goes in brackets after the owner's label, and is dropped when it is empty
  // or the same. The recorded name "Whatever" is never shown for the owner's own lines.
  for (const auto& [owner, label] : std::vector<std::pair<std::string, std::string>>{
           {"Ann", "Tovrani-Owner (Ann)"}, {"Tovrani-Owner", "Tovrani-Owner"}, {"", "Tovrani-Owner"}}) {
    EXPECT_EQ(m_->assistantContext(owner, cfg_, l, 0),
              untrusted::Wrap("channel", chatOrigin("fakeme", "L"), label + ": mine\nu9: theirs"));
  }
}

// ---------------------------------------------------------------- approvals over chat

TEST(ApprovalCards, ModesSummariesAndDetails) {
  EXPECT_EQ(ParseApprovalMode(" Decide "), "decide");
  EXPECT_EQ(ParseApprovalMode("OFF"), "off");
  EXPECT_EQ(ParseApprovalMode(""), "notify");
  EXPECT_EQ(ParseApprovalMode("yes"), "notify");
  EXPECT_EQ(plural(1, "file", "files"), "1 file");
  EXPECT_EQ(plural(0, "file", "files"), "0 files");

  // The whole action, every line, while it fits; beyond that a cut and no decision from a chat.
  std::string lines31;
  // The numbers 0 to 30 without a final line break, so 31 lines. Cutting at the last break leaves
  // 30, the most a card shows.
  for (int i = 0; i < 31; ++i) lines31 += (i ? "\n" : "") + std::to_string(i);
  const std::string first30 = lines31.substr(0, lines31.rfind('\n'));
  const std::string cut = " …\n(too long to show here in full)";
  // Either bound cuts: 30 lines or 1500 characters. Characters count, not bytes: 1499 x and two é
  // are 1501, so one é stays and the text ends on a whole character. A blank label falls back to
  // the tool, then to "an action"; \r\n and \r become \n, while empty lines inside stay.
  struct Case {
    std::string label, tool, want;
    bool fits;
  } cases[] = {
      {" ", "\t", "an action", true},
      {"", " file_write ", "file_write", true},
      {"echo hi\n\n\n\ntouch marker", "t", "echo hi\n\n\n\ntouch marker", true},
      {" a\r\nb\rc", "t", "a\nb\nc", true},
      {std::string(1500, 'x'), "t", std::string(1500, 'x'), true},
      {std::string(1499, 'x') + "éé", "t", std::string(1499, 'x') + "é" + cut, false},
      {first30, "t", first30, true},
      {lines31, "t", first30 + cut, false},
  };
  for (const auto& c : cases) {
    auto card = BuildApprovalCard("a1", c.label, c.tool, {}, "decide");
    EXPECT_EQ(card.Summary, c.want);
    EXPECT_EQ(card.Mode, c.fits ? "decide" : "tovrani") << c.label;
  }

  auto one = BuildApprovalCard("a1", "Edit", "", {{"src/util.c", "", 3, 1, true}}, "notify");
  // The action comes first, then the totals over all files; with two files, 2 + 0 added and 0 + 5
  // removed. A change that names no kind is listed as "change".
  EXPECT_EQ(one.Summary, "Edit\n1 file \u00B7 +3 / \u22121");
  EXPECT_EQ(one.Detail, std::vector<std::string>{"change src/util.c (+3 / \u22121)"});
  EXPECT_TRUE(one.HasDiff);
  EXPECT_EQ(one.Mode, "notify");
  auto two = BuildApprovalCard("a2", "Edit", "", {{"a", "create", 2, 0, false}, {"b", "delete", 0, 5, false}}, "");
  EXPECT_EQ(two.Summary, "Edit\n2 files \u00B7 +2 / \u22125");
  EXPECT_EQ(two.Detail, (std::vector<std::string>{"create a (+2 / \u22120)", "delete b (+0 / \u22125)"}));
  EXPECT_FALSE(two.HasDiff);
}

// Pending approvals by id, with the decisions the manager made.
class Decider : public ApprovalDecider {
 public:
  std::map<std::string, std::string> pending;  // id → session
  std::vector<std::pair<std::string, bool>> decided;
  bool settleFirst = false;  // settled elsewhere between lookup and decision
  bool Decide(const std::string& id, bool allow) override {
    // With settleFirst the approval stays in pending, so Pending still finds it and Decide says
    // no: the state a press meets when someone else answers in between.
    if (settleFirst || !pending.contains(id)) return false;
    // Removed once decided, so a second press on the same card finds nothing pending and cannot
    // decide again.
    pending.erase(id);
    decided.emplace_back(id, allow);
    return true;
  }
  std::optional<PendingApproval> Pending(const std::string& id) override {
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    return PendingApproval{it->second, labels.contains(id) ? labels.at(id) : "", "", passwords.contains(id)};
  }
  std::map<std::string, std::string> labels;  // id → the action, when a case gives one
  std::set<std::string> passwords;            // ids of password requests
};

class ApprovalTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    decider_ = std::make_shared<Decider>();
    m_->Approvals = decider_;
    cfg_.Enabled = true;
  }
  void Run() {
    ASSERT_TRUE(m_->Start(cfg_));
    // The adapter is connected by the supervising task some time after Start returns, and a card
    // needs a connected one. Without a script it then stays up until TearDown.
    ASSERT_TRUE(tovrani::testing::Eventually([&] { return m_->LiveAdapter("fakebot", "") != nullptr; }));
  }
  std::vector<std::pair<Target, Outbound>> Sent() {
    std::lock_guard lk(W("fakebot").mu);
    return W("fakebot").sent;
  }
  std::shared_ptr<Decider> decider_;
};

TEST_F(ApprovalTest, DeliveryAndNotices) {
  const std::string chat = "s-ch-fakebot:default:direct:42";
  m_->ApprovalMode = "off";
  Run();
  auto card = BuildApprovalCard("a1", "Write notes.txt", "", {}, "decide");
  EXPECT_EQ(m_->DeliverApproval(base::Context::Background(), chat, card).error().Message(),
            "channel approval delivery is off");
  m_->NoticeApprovalResolved(base::Context::Background(), chat, "a1", "denied by user", false);
  EXPECT_TRUE(Sent().empty());

  m_->ApprovalMode = "notify";
  // A session that is no chat has nowhere to send its card until an approval inbox is set, so the
  // caller gets an error it can act on. The notice above simply does nothing in such a case.
  EXPECT_EQ(m_->DeliverApproval(base::Context::Background(), "s-9", card).error().Message(),
            "s-9 is not a channel conversation");
  m_->ApprovalInbox = chat;
  ASSERT_TRUE(m_->DeliverApproval(base::Context::Background(), "s-9", card));
  // This fake's pieces are short, but a card is never cut: its adapter renders it whole.
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(base::Join(W("fakebot").Texts(), ""),
            "🔐 *Tovrani needs permission*\nWrite notes.txt\n\nOpen Tovrani to approve or deny.");
  const auto [to, out] = Sent().back();
  EXPECT_EQ(to, (Target{"fakebot", "default", "42", "direct", ""}));
  ASSERT_TRUE(out.Approval);
  EXPECT_EQ(out.Approval->Mode, "notify");  // the manager's mode wins over the card's

  // Hides the manager's own Notice type within this test. The rows show that the reason picks the
  // text when the request was not allowed: both timeouts read as expired, and a reason without a
  // text of its own reads as denied.
  struct Notice {
    std::string reason;
    bool allowed;
    std::string want;
  } notices[] = {
      {"", true, "✅ Approved — Tovrani is continuing."},
      {"timed out waiting for approval", false, "⌛ Request expired — denied. Tovrani did not run it."},
      {"timed out waiting for password", false, "⌛ Request expired — denied. Tovrani did not run it."},
      {"no surface could reach you to ask", false,
       "⚠️ Tovrani could not reach you in time — the action was not run."},
      {"turn cancelled", false, "Turn cancelled — the request is gone."},
      {"denied by user", false, "🚫 Denied — Tovrani did not run it."},
      {"no approval surface is attached to this run", false, "🚫 Denied — Tovrani did not run it."},
      {"no password provided", false, "🚫 Denied — Tovrani did not run it."},
  };
  for (const auto& n : notices) {
    {
      std::lock_guard lk(W("fakebot").mu);
      W("fakebot").sent.clear();
    }
    m_->NoticeApprovalResolved(base::Context::Background(), "s-9", "a1", n.reason, n.allowed);
    // Joined because, unlike a card, a notice may be cut at this fake's 30-byte limit. The last
    // piece carries the approval's id, by which an adapter can tell which card has ended.
    EXPECT_EQ(base::Join(W("fakebot").Texts(), ""), n.want) << n.reason;
    EXPECT_EQ(Sent().back().second.ResolvedApproval, "a1");
  }
}

TEST_F(ApprovalTest, ASessionResolvesToTheExactConversationOfTheInbox) {
  // "+" and "." fold into "-" in a session id; the inbox remembers which chat it was.
  Approve("u1");
  Inbound in = Direct("e1", "u1", "hi");
  in.Target.ChatID = "+49.151";
  // Must run before the lookup: the inbox record it writes is the only place that keeps the "+"
  // and the "." which the session id has lost. Chat 77 has no record, so it is read from the id
  // itself.
  ASSERT_TRUE(Entry(in));
  const std::string session = SessionID({"fakebot", "default", "+49.151", "direct", ""});
  EXPECT_EQ(session, "s-ch-fakebot:default:direct:-49-151");
  EXPECT_EQ(m_->ResolveSession(session)->ChatID, "+49.151");
  EXPECT_EQ(m_->ResolveSession("s-ch-fakebot:default:direct:77")->ChatID, "77");
  EXPECT_FALSE(m_->ResolveSession("s-other"));
}

TEST_F(ApprovalTest, PressesAreDecidedOnlyByTheRightPersonInTheRightChat) {
  const std::string dm42 = "s-ch-fakebot:default:direct:42";
  const std::string group = "s-ch-fakebot:default:group:-5";
  Approve("42");
  Approve("43");
  const Target dm{"fakebot", "default", "42", "direct", ""};
  const Target grp{"fakebot", "default", "-5", "group", ""};
  const std::string finished = "That request has already finished — it expired or was answered elsewhere.";
  // pending is the session that asked, where and who describe the press. done is true when the
  // card has no further use: decided, finished or invalid. A refusal leaves it false, so the
  // buttons stay for the person who may press them.
  struct Case {
    std::string name, mode, inbox, pending, runner;  // runner: the sender of the group's running turn
    Target where;
    std::string who, data, reply;
    bool done, decided;
    bool password = false;  // a password request (an elevation)
  } cases[] = {
      {"unknown prefix", "decide", "", dm42, "", dm, "42", "xx:a", "", false, false},
      {"empty id", "decide", "", dm42, "", dm, "42", "ap:", "That request is no longer valid.", true, false},
      {"not pending", "decide", "", "", "", dm, "42", "ap:zz", finished, true, false},
      {"own chat, approved", "decide", "", dm42, "", dm, "42", "ap:a", "Approved — Tovrani is continuing.", true, true},
      {"deny", "decide", "", dm42, "", dm, "42", "dn:a", "Denied — Tovrani will not run it.", true, true},
      {"not approved", "decide", "", dm42, "", dm, "99", "ap:a", "Not for you.", false, false},
      {"other chat", "decide", "", group, "42", dm, "42", "ap:a", "Not for you.", false, false},
      {"notify mode", "notify", "", dm42, "", dm, "42", "ap:a",
       "Deciding from chat is turned off — open Tovrani to approve.", false, false},
      {"details own chat", "decide", "", dm42, "", dm, "42", "dt:a", "", false, false},
      {"details elsewhere", "decide", "", group, "", dm, "42", "dt:a", "Not for you.", false, false},
      {"inbox, browser session", "decide", dm42, "s-web-1", "", dm, "42", "ap:a", "Approved — Tovrani is continuing.",
       true, true},
      {"inbox, another chat's", "decide", dm42, group, "", dm, "42", "ap:a", "Not for you.", false, false},
      {"group: the turn's sender", "decide", "", group, "42", grp, "42", "ap:a", "Approved — Tovrani is continuing.",
       true, true},
      {"group: another approved member", "decide", "", group, "42", grp, "43", "ap:a", "Not for you.", false, false},
      {"group: no running turn", "decide", "", group, "", grp, "42", "ap:a", "Not for you.", false, false},
      {"group as inbox", "decide", group, "s-web-1", "", grp, "42", "ap:a", "Not for you.", false, false},
      {"forum topic", "decide", "", group + ":7", "42", grp, "42", "ap:a", "Not for you.", false, false},
      // A press carries no password: approving would hand the action an empty one.
      {"password request, approve", "decide", "", dm42, "", dm, "42", "ap:a",
       "This request needs your password — type it in Tovrani; a button cannot approve it.", false, false, true},
      {"password request, deny", "decide", "", dm42, "", dm, "42", "dn:a", "Denied — Tovrani will not run it.", true,
       true, true},
      {"password request, stranger", "decide", "", dm42, "", dm, "99", "ap:a", "Not for you.", false, false, true},
  };
  for (const auto& c : cases) {
    m_->ApprovalMode = c.mode;
    m_->ApprovalInbox = c.inbox;
    decider_->pending.clear();
    decider_->decided.clear();
    decider_->passwords.clear();
    if (!c.pending.empty()) decider_->pending["a"] = c.pending;
    if (c.password) decider_->passwords.insert("a");
    // Declared before the thread, so they are destroyed after it has been joined; the turn running
    // on that thread uses both until it returns.
    std::latch entered(1), release(1);
    std::jthread turn;
    if (!c.runner.empty()) {
      ASSERT_TRUE(m_->store->SetGroupAllowed("fakebot", "", "-5", true));
      onTurn_ = [&](const Inbound&, const ProgressFunc&) -> base::Result<Outbound> {
        entered.count_down();
        release.wait();
        return Outbound{};
      };
      // The case's name makes the event id unique, since a repeated one would run no turn and
      // entered would never count down. The turn runs on its own thread so that the press can
      // arrive while it is under way.
      turn = std::jthread([&] { (void)Entry(InGroup("t-" + c.name, c.runner, "-5", true)); });
      // Makes sure that the turn is running and its sender known before the press; earlier, the
      // right person would be refused as well.
      entered.wait();
    }
    auto [reply, done] = m_->HandleApprovalCallback(cfg_, c.where, Identity{c.who, ""}, c.data);
    EXPECT_EQ(reply, c.reply) << c.name;
    EXPECT_EQ(done, c.done) << c.name;
    EXPECT_EQ(decider_->decided.size(), c.decided ? 1u : 0u) << c.name;
    // Lets the turn end. The thread is joined when this round of the loop ends, and that would
    // block for good if the latch stayed closed.
    if (!c.runner.empty()) release.count_down();
  }
  // A request too long for its card had no buttons; a press made by hand decides nothing, from
  // the chat that would otherwise decide it.
  m_->ApprovalMode = "decide";
  m_->ApprovalInbox = "";
  decider_->pending = {{"long", dm42}, {"wide", dm42}};
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "echo " + std::to_string(i) + "\n";
  // 41 lines go over the bound of 30, and 1600 characters over the bound of 1500, so each request
  // breaks one of them. Denying is refused too, since the chat never showed the whole action.
  decider_->labels = {{"long", lines + "touch hidden"}, {"wide", std::string(1600, 'x')}};
  decider_->decided.clear();
  for (const std::string data : {"ap:long", "dn:long", "ap:wide"}) {
    EXPECT_EQ(m_->HandleApprovalCallback(cfg_, dm, Identity{"42", ""}, data),
              (std::pair<std::string, bool>{
                  "This request is too long to show in a chat — open Tovrani to approve or deny.", false}))
        << data;
  }
  EXPECT_TRUE(decider_->decided.empty());
  EXPECT_EQ(decider_->pending.size(), 2u);
  decider_->labels.clear();

  // Settled elsewhere between the lookup and the decision.
  decider_->pending["b"] = dm42;
  // Pending still returns "b" but Decide answers false. The reply must not claim an approval then,
  // and done is true so that the stale card loses its buttons.
  decider_->settleFirst = true;
  EXPECT_EQ(m_->HandleApprovalCallback(cfg_, dm, Identity{"42", ""}, "ap:b"),
            (std::pair<std::string, bool>{"That request has already finished.", true}));
  // Without a decider nothing is decided.
  m_->Approvals = nullptr;
  EXPECT_EQ(m_->HandleApprovalCallback(cfg_, dm, Identity{"42", ""}, "ap:b"),
            (std::pair<std::string, bool>{"Approvals are not available.", false}));
}

}  // namespace
}  // namespace tovrani::channels
