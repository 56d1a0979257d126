/*
 * Checks the engine's bridges over parts made for each test: a bus, an approval broker, a registry
 * with its supervisor, a session store in a temporary folder. A test fills the members of a
 * Bridges record that its path needs, with lambdas standing in for the model turn, the agents and
 * the attachment store, then compares the returned values, the published events and what the
 * lambdas were handed. Recorders are made before the call they watch, because they collect from
 * their creation on. Where a bridge blocks, as on an approval card or a long turn, the call runs
 * on its own thread and its result is read after the join.
 */
#include "engine/bridges.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::engine {
namespace {

// Five strings in a row: name, model, task, schedule, time zone. Swapping two still compiles, so
// mind the order at the call sites. Fields not named here keep their defaults.
vaulet::AgentDef Def(std::string name, std::string model, std::string task, std::string schedule, std::string tz) {
  vaulet::AgentDef d;
  d.Name = std::move(name);
  d.Model = std::move(model);
  d.Task = std::move(task);
  d.Schedule = std::move(schedule);
  d.ScheduleTZ = std::move(tz);
  return d;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::TempDir;

// The environment variable wins when it is set and not empty. Otherwise three parents are taken
// from this file's own path: src/engine/bridges_test.cpp gives src/engine, then src, then the
// folder above it. If the compiler was given a relative path, the result is relative too and
// depends on the working directory.
fs::path SourceDir() {
  if (const char* d = std::getenv("TOVRANI_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// The settings folder of one test, with tovrani.json written from settings, and the settings
// file the bridges are handed.
struct Settings {
  // Must stay ahead of store: members are initialised in declaration order, and store's
  // initialiser reads the folder's path.
  TempDir dir;
  std::shared_ptr<const auth::Store> store = std::make_shared<const auth::Store>(dir.path(), dir.Path() / "secret.key");
  // The file is written in the constructor body, after store was built, so the tests rely on the
  // settings being read at Load and not when the store is constructed.
  explicit Settings(const Json& settings = Json::object()) { dir.File("tovrani.json", settings.dump()); }
};

// Collects the events of a bus from the moment it is made.
struct Recorder {
  // Holds the queue the events wait in; what was published before the constructor ran is not in
  // it.
  bus::Subscription sub;
  explicit Recorder(const std::shared_ptr<bus::Bus>& b, const std::string& prefix) : sub(b->Subscribe(prefix)) {}
  ~Recorder() { sub.Cancel(); }
  // Takes the next event, waiting for it if the queue is empty. An empty optional means none came
  // in time, so callers assert on it before they read it.
  std::optional<bus::Event> Next() {
    auto ev = sub.Ch->TryRecv();
    if (ev) return ev;
    // At most 500 waits of 10 ms, about 5 seconds in all; the loop ends as soon as an event is
    // there.
    for (int i = 0; i < 500 && !ev; ++i) {
      std::this_thread::sleep_for(10ms);
      ev = sub.Ch->TryRecv();
    }
    return ev;
  }
};

// An event without data becomes a null Json, so a comparison fails cleanly instead of
// dereferencing nothing.
Json DataOf(const bus::Event& ev) { return ev.Data ? *ev.Data : Json(); }

// A progress function that keeps every text, safe from several tasks.
struct Progress {
  std::mutex mu;
  std::vector<std::string> texts;
  channels::ProgressFunc Func() {
    // The function captures this, so the Progress object has to outlive the turn that reports to
    // it.
    return [this](const std::string& t) {
      std::lock_guard lk(mu);
      texts.push_back(t);
    };
  }
  // Returns a copy made under the lock, so a test can compare it while another task may still
  // append.
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu);
    return texts;
  }
};

// ---------------------------------------------------------------- channel turns

struct ChannelFixture : ::testing::Test {
  // Declared before store, so the folder is destroyed after the store whose database lies in it.
  TempDir data;
  std::shared_ptr<session::Store> store;
  std::shared_ptr<bus::Bus> b = bus::Bus::New("");
  std::shared_ptr<gateway::Gateway> gw = std::make_shared<gateway::Gateway>();
  Bridges br;
  struct Call {
    std::string chat_id, session_id, model, message;
    bool tools = false, think = false, delegate = false;
  };
  Call seen;

  void SetUp() override {
    auto st = session::Store::Open(data.path());
    ASSERT_TRUE(st) << st.error().Message();
    store = *st;
    br.Bus = b;
    br.Gw = gw;
    // A getter, not the store itself: the bridge asks for the store at each use, and gets whatever
    // the fixture holds then.
    br.Sessions = [this] { return store; };
  }
  void TearDown() override { (void)store->Close(); }

  // Finds the title among the first 100 sessions listed. The marker for a missing session keeps it
  // apart from a session whose title is empty.
  std::string TitleOf(const std::string& id) {
    auto list = store->List(100);
    for (const auto& s : *list) {
      if (s.ID == id) return s.Title;
    }
    return "<none>";
  }
};

TEST_F(ChannelFixture, TurnReportsProgressInOrderAndAttachesTheAssistantsArtifacts) {
  // Inbound files become prompt context; one cannot be stored and one has no bytes.
  br.IngestInboundAttachment = [](const std::string& bytes, const std::string& name,
                                  const std::string& mime) -> base::Result<std::string> {
    // This one failure must not end the turn: the file is left out of the prompt and the others
    // still go in.
    if (name == "bad.bin") return base::Fail("disk full");
    return "[Attachment: " + name + " " + mime + "] " + bytes;
  };
  br.AttachmentBytes = [](const std::string& id) -> base::Result<StoredAttachment> {
    // An artifact that cannot be read back is dropped from the reply, which is still delivered
    // with the rest.
    if (id == "att_gone") return base::Fail("no such attachment");
    return StoredAttachment{"bytes of " + id, "image/png", id + ".png"};
  };
  // Declared outside the turn's lambda because the grace function joins the thread after that
  // lambda has returned.
  std::jthread late;
  // Joining replaces the fixed 150 ms sleep used when no grace function is set. The late artifact
  // is then sure to be on the bus before the final drain, however slow the machine is.
  br.ArtifactGrace = [&] { late.join(); };
  br.RunChannel = [&](const base::Context&, const chat::TurnRequest& req) {
    // The values are assigned by position, so their order has to match the fields of Call.
    seen = {req.ChatID, req.SessionID, req.Model, req.Message, req.Tools, req.Think, req.Delegate};
    const std::string& chat_id = req.ChatID;
    // While it runs, the turn is registered where "/stop" looks.
    EXPECT_EQ(gw->Runs.sessionRuns.Load(req.SessionID), chat_id);
    // Of these three tool events one gives a progress line. The next belongs to another chat, and
    // the third has an empty tool name.
    b->Publish("chat.tool_call", "", Json{{"chat_id", chat_id}, {"tool", "read_file"}});
    b->Publish("chat.tool_call", "", Json{{"chat_id", "ch-other-1"}, {"tool", "other_chat_tool"}});
    b->Publish("chat.tool_call", "", Json{{"chat_id", chat_id}, {"tool", ""}});
    b->Publish("delegate.start", "brelm", Json{{"chat_id", chat_id}});
    // This event and the one after it have the same progress text, which is why that text stands
    // twice at the end of the expected list.
    b->Publish("compaction.running", "", Json{{"chat_id", chat_id}});
    b->Publish("chat.waiting_on_context", "", Json{{"chat_id", chat_id}});
    b->Publish("chat.artifact", "", Json{{"chat_id", chat_id}, {"role", "user"}, {"id", "att_user"}});
    // The first artifact that qualifies: this chat and the assistant's role. The one before it has
    // the role user, and the one two lines down belongs to another chat.
    b->Publish("chat.artifact", "", Json{{"chat_id", chat_id}, {"role", "assistant"}, {"id", "att_1"}});
    b->Publish("chat.artifact", "", Json{{"chat_id", chat_id}, {"role", "assistant"}, {"id", "att_gone"}});
    b->Publish("chat.artifact", "", Json{{"chat_id", "ch-other-1"}, {"role", "assistant"}, {"id", "att_other"}});
    // One artifact is announced as the turn returns; the watcher may read it only afterwards,
    // and the grace after the turn lasts until it was published.
    late = std::jthread([this, chat_id] {
      // The lambda captures chat_id by value. In the turn it is a reference into the request,
      // which may be gone by the time this thread runs.
      b->Publish("chat.artifact", "", Json{{"chat_id", chat_id}, {"role", "assistant"}, {"id", "att_late"}});
    });
    chat::Turn t;
    t.Answer = "here you go";
    return t;
  };

  channels::Inbound in;
  // The parts are channel, account, chat id, chat type and a last part that is empty here. An
  // empty account becomes "default" in the session id, giving telegram:default:direct:42.
  in.Target = {"telegram", "", "42", "direct", ""};
  in.From = {"u-7", "Ana"};
  in.Text = "look at these";
  // Four files cover four outcomes in a fixed order: stored, no bytes, storing fails, stored. The
  // order matters, since both the prompt and the progress lines follow it.
  in.Attachments = {{"", "a.txt", "text/plain", "AAA"},
                    {"", "empty.txt", "text/plain", ""},
                    {"", "bad.bin", "application/octet-stream", "XX"},
                    {"", "b.md", "text/markdown", "BBB"}};
  // Preferences are compared exactly: capitals leave the defaults.
  in.Selection.Tools = "OFF";
  // The one preference spelled exactly, so it takes effect. "OFF" does not switch the tools off
  // and "ON" does not switch delegation on, as the checks on seen show.
  in.Selection.Think = "off";
  in.Selection.Delegate = "ON";
  Progress progress;
  // The key argument is deliberately unrelated to the chat: the session id checked below comes
  // from the target's parts, not from it.
  auto out = br.ChannelTurn(base::Context::Background(), in, "ignored", progress.Func());
  ASSERT_TRUE(out) << out.error().Message();

  EXPECT_EQ(seen.session_id, "s-ch-telegram:default:direct:42");
  // The start is compared and the tail is left open, so a test cannot rely on a fixed chat id.
  EXPECT_TRUE(base::HasPrefix(seen.chat_id, "ch-telegram-")) << seen.chat_id;
  // Neither the chat nor its session nor the start options name a model here, so the request goes
  // out with an empty one.
  EXPECT_EQ(seen.model, "");
  // The text comes first, then each stored file's context after a blank line. The empty file and
  // the failed one leave no gap and no note.
  EXPECT_EQ(seen.message,
            "look at these\n\n[Attachment: a.txt text/plain] AAA\n\n[Attachment: b.md text/markdown] BBB");
  EXPECT_TRUE(seen.tools);
  EXPECT_FALSE(seen.think);
  EXPECT_FALSE(seen.delegate);
  // The session is created by the turn itself and titled from the channel and the sender's name.
  EXPECT_EQ(TitleOf(seen.session_id), "Telegram · Ana");

  // Pins the order as well as the texts. The file without bytes has no line, while bad.bin has one
  // because it is announced before storing fails.
  EXPECT_EQ(progress.Texts(),
            (std::vector<std::string>{"💭 thinking…", "🖼 receiving a.txt…", "🖼 receiving bad.bin…",
                                      "🖼 receiving b.md…", "⚙ read_file…",
                                      "🤝 delegating a lookup to the local model…",
                                      "⏳ organizing the conversation…", "⏳ organizing the conversation…"}));
  EXPECT_EQ(out->Text, "here you go");
  // Five artifacts were published: one is the user's, one is unreadable and one is another chat's,
  // which leaves att_1 and att_late.
  ASSERT_EQ(out->Attachments.size(), 2u);
  EXPECT_EQ(out->Attachments[0].ID, "att_1");
  EXPECT_EQ(out->Attachments[0].Filename, "att_1.png");
  EXPECT_EQ(out->Attachments[0].MIME, "image/png");
  EXPECT_EQ(out->Attachments[0].Data, "bytes of att_1");
  EXPECT_EQ(out->Attachments[1].ID, "att_late");
  // The turn is no longer registered.
  EXPECT_FALSE(gw->Runs.sessionRuns.Load(seen.session_id));
  // The cancel entry has to go with the turn too; a leftover would let a later stop act on a turn
  // that has ended.
  EXPECT_FALSE(gw->Runs.chatCancels.Load(seen.chat_id));
}

// The error of a turn wins over its partial answer and its artifacts. The same test checks that an
// existing session keeps its title and supplies the model when the chat has selected none.
TEST_F(ChannelFixture, FailedTurnReturnsItsErrorAndAGroupChatUsesItsStoredModel) {
  const std::string sid = "s-ch-slack:team-1:group:C-9:t.1";
  // A space and a dot each become a dash: "C 9" gives C-9 and "t.1" gives t-1. The session made
  // next must use this cleaned id, or the turn would not find it.
  ASSERT_EQ(channels::SessionID({"slack", "team-1", "C 9", "group", "t.1"}), "s-ch-slack:team-1:group:C-9:t-1");
  ASSERT_TRUE(store->Create("s-ch-slack:team-1:group:C-9:t-1", "Kept title", "qwen-stored"));
  // Stays false only if the bridge never reads an artifact back, although one is published during
  // the failed turn.
  bool attached_anything = false;
  br.AttachmentBytes = [&](const std::string&) -> base::Result<StoredAttachment> {
    attached_anything = true;
    return StoredAttachment{};
  };
  br.RunChannel = [&](const base::Context&, const chat::TurnRequest& req) {
    const std::string& chat_id = req.ChatID;
    seen.chat_id = chat_id;
    seen.session_id = req.SessionID;
    seen.model = req.Model;
    b->Publish("chat.artifact", "", Json{{"chat_id", chat_id}, {"role", "assistant"}, {"id", "att_1"}});
    chat::Turn t;
    // Set together with an error on purpose, to show that an answer does not turn a failed turn
    // into a success.
    t.Answer = "partial";
    t.Error = "model server unreachable";
    return t;
  };
  channels::Inbound in;
  in.Target = {"slack", "team-1", "C 9", "group", "t.1"};
  in.Text = "hello";
  // Without a progress function the turn has to run silently, so the bridge may not call it
  // unchecked.
  auto out = br.ChannelTurn(base::Context::Background(), in, "", nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "model server unreachable");
  EXPECT_FALSE(attached_anything);
  EXPECT_EQ(seen.model, "qwen-stored");
  EXPECT_TRUE(base::HasPrefix(seen.chat_id, "ch-slack-"));
  // The turn reuses the stored session and must not put its own generated title over the one
  // already there.
  EXPECT_EQ(TitleOf("s-ch-slack:team-1:group:C-9:t-1"), "Kept title");

  // A new group chat is titled by its chat id.
  channels::Inbound other;
  other.Target = {"matrix room", "", "!abc", "group", ""};
  EXPECT_EQ(channelSessionTitle(other), "Matrix Room · group !abc");
  other.Target.ChatType = "direct";
  // With no display name the sender's id takes its place in the title.
  other.From = {"@bob", ""};
  EXPECT_EQ(channelSessionTitle(other), "Matrix Room · @bob");
  (void)sid;
}

// Runs a turn on a second thread and stops it with the chat's own command, which has to find the
// turn through the same target and cancel its context.
TEST_F(ChannelFixture, StopInTheChatStopsTheBridgesOwnTurn) {
  // Written on the turn's thread and polled on the test's, hence atomic.
  std::atomic<bool> started{false};
  br.RunChannel = [&](const base::Context& ctx, const chat::TurnRequest&) {
    started = true;
    chat::Turn t;
    // The sleep ends early, with false, when the context is cancelled. If the stop did not reach
    // the turn, it would end after 60 seconds with an answer and the check for an error would
    // fail.
    if (base::SleepFor(ctx, 60s)) {
      t.Answer = "finished";
    } else {
      t.Error = "turn cancelled";
    }
    return t;
  };
  channels::Inbound in;
  in.Target = {"telegram", "", "7", "direct", ""};
  // Starts as a failure with its own text, so a turn that never assigned a result is told apart
  // from a cancelled one.
  base::Result<channels::Outbound> out = base::Fail("not run");
  std::jthread turn([&] { out = br.ChannelTurn(base::Context::Background(), in, "", nullptr); });
  // The stop may be sent once the turn is known to run; sent earlier, it could find nothing
  // registered and answer accordingly.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  EXPECT_EQ(br.Command("stop", in),
            std::pair(std::string("Stopped. The turn was cancelled and any queued follow-ups were dropped."), true));
  // The turn's thread writes out, so it may be read after this join and not before.
  turn.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "turn cancelled");
  // The finished turn has taken itself off the register, so a second stop is still handled but
  // finds nothing to cancel.
  EXPECT_EQ(br.Command("stop", in), std::pair(std::string("Nothing is running in this chat right now."), true));
}

// One Bridges record without bus, gateway or session store serves all replies here, so these
// commands must cope with those parts being absent.
TEST(ChannelCommands, RepliesOfModelsStatusAndUnknownWords) {
  Bridges br;
  br.Root = std::make_shared<RootCell>("/home/ana/project");
  std::vector<std::string> models;
  for (int i = 1; i <= 30; ++i) models.push_back(fmt::format("m{:02}", i));
  // Captures the list by reference: the assignments further down change what the next command
  // sees.
  br.Catalogue = [&](const base::Context&) { return models; };
  channels::Inbound in;
  in.Selection.Model = "m03";

  auto [reply, handled] = br.Command("models", in);
  EXPECT_TRUE(handled);
  auto lines = base::Split(reply, "\n");
  // One heading, 25 models and one line for the rest: 1 + 25 + 1 = 27. Of 30 models, 30 - 25 = 5
  // are counted in the last line.
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[0], "Available models (switch with /model NAME):");
  EXPECT_EQ(lines[1], "- m01");
  EXPECT_EQ(lines[3], "- m03   ← this chat");
  EXPECT_EQ(lines[25], "- m25");
  EXPECT_EQ(lines[26], "- … +5 more (see the Tovrani UI)");

  models = {"a", "b"};
  // Below the cap there is no closing line. The chat's selected m03 is not in this list, so no
  // entry carries the mark.
  EXPECT_EQ(br.Command("models", in).first, "Available models (switch with /model NAME):\n- a\n- b");
  models.clear();
  EXPECT_EQ(br.Command("models", in).first, "No models are available right now — check the Tovrani UI.");

  const std::string tail =
      "\nProject root: /home/ana/project\nEvery message runs a full Tovrani turn (tools + code index) on the owner's "
      "machine.";
  // The three status checks walk down the fallback: the chat's own selection first, then wording
  // for the owner's default when nothing is known, and the start options' model once one is set.
  EXPECT_EQ(br.Command("status", in).first, "Tovrani is up.\nModel for this chat: m03" + tail);
  in.Selection.Model.clear();
  EXPECT_EQ(br.Command("status", in).first, "Tovrani is up.\nModel for this chat: the owner's default" + tail);
  br.Model = "qwen3:8b";
  EXPECT_EQ(br.Command("status", in).first, "Tovrani is up.\nModel for this chat: qwen3:8b" + tail);

  // An unknown word gives an empty text and false, which tells the caller that the bridge did not
  // handle it.
  EXPECT_EQ(br.Command("help", in), std::pair(std::string(), false));
}

// Keeps each notification it is given and then reports a failure, so the test also shows that the
// notice's sender survives an inbox that refuses.
struct FakeInbox : NotificationInbox {
  std::vector<Notification> rows;
  base::Status Notify(const Notification& n) override {
    rows.push_back(n);
    return base::Fail("duplicate id");  // ignored by the bridge
  }
  base::Status DeleteNotification(std::string_view) override { return {}; }
  base::Status MarkRead(std::string_view) override { return {}; }
};

TEST(ChannelOwnerNotice, GoesToTheInboxWhenThereIsOne) {
  Bridges br;
  br.OwnerNotice({"pair-1", "Pairing request", "Ana wants to pair"});  // no schedule store: dropped
  auto inbox = std::make_shared<FakeInbox>();
  // The bridge asks for the inbox at each notice, so installing it after the first call is enough.
  br.ScheduleStore = [inbox] { return inbox; };
  br.OwnerNotice({"pair-1", "Pairing request", "Ana wants to pair"});
  // One row from two notices: the first had nowhere to go and was dropped, not held back for
  // later.
  ASSERT_EQ(inbox->rows.size(), 1u);
  const auto& n = inbox->rows[0];
  EXPECT_EQ(n.ID, "pair-1");
  EXPECT_EQ(n.Title, "Pairing request");
  EXPECT_EQ(n.Preview, "Ana wants to pair");
  EXPECT_EQ(n.Status, "done");
  EXPECT_EQ(n.Kind, "channel");
  // Joined into one string so a single check shows that all three fields are empty.
  EXPECT_EQ(n.Agent + n.RunID + n.Body, "");
}

// First checks the calculation alone, then the same rule through the settings file and
// PurgeInboxOnce.
TEST(ChannelInboxPurge, CapIsTheLargestOfTheSettingAndEveryAccountsRetention) {
  struct Case {
    int64_t setting;
    std::vector<int64_t> retention;
    int64_t want;
  };
  // A setting of 0 or below counts as 90 before the accounts are looked at. So -3 with a retention
  // of 10 stays 90, 0 with 120 and 30 rises to 120, and 200 with 120 stays 200: an account can
  // raise the cap but not lower it.
  for (const auto& c :
       std::vector<Case>{{0, {}, 90}, {-3, {10}, 90}, {0, {120, 30}, 120}, {30, {}, 30}, {200, {120}, 200}}) {
    std::vector<channels::AccountConfig> accounts;
    for (auto r : c.retention) accounts.push_back({.RetentionDays = r});
    EXPECT_EQ(PurgeCapDays(c.setting, accounts), c.want) << c.setting;
  }

  // Read from the settings file, the raw "channels" list included.
  Settings s(Json{{"channel_inbox_cap_days", 0},
                  {"channels", Json::array({Json{{"channel", "telegram"}, {"retention_days", 120}},
                                            Json{{"retention_days", "many"}}, 5})}});
  Bridges br;
  br.Settings = s.store;
  std::vector<int64_t> asked;
  // Returns a count of removed rows; the bridge returns nothing, so the days it asks for are what
  // can be checked.
  br.PurgeInboxOnce([&](int64_t days) -> base::Result<int64_t> {
    asked.push_back(days);
    return 3;
  });
  // A failing purge must be absorbed by the bridge, since it runs in the background with no caller
  // to take the error.
  br.PurgeInboxOnce([&](int64_t days) -> base::Result<int64_t> {
    asked.push_back(days);
    return base::Fail("database is locked");
  });
  // The setting of 0 gives 90 and the Telegram account raises it to 120. The entry whose retention
  // is a word and the entry that is a bare number are passed over without spoiling the rest.
  EXPECT_EQ(asked, (std::vector<int64_t>{120, 120}));
}

// ---------------------------------------------------------------- tool gate and passwords

struct GateFixture : ::testing::Test {
  std::shared_ptr<bus::Bus> b = bus::Bus::New("");
  std::shared_ptr<approvals::Broker> broker = std::make_shared<approvals::Broker>();
  Bridges br;
  void SetUp() override {
    br.Bus = b;
    br.Approvals = broker;
    // With this default, a call that passes an empty mode and has no matching scope ends in a
    // card.
    br.DefaultMode = "ask";
  }
  // Gives a session its trusted scopes, with the source text that a cleared call later reports.
  // The parse results are dereferenced unchecked, so the texts have to be valid scopes.
  void Trust(const std::string& session, const std::vector<std::string>& texts) {
    std::vector<brelm::scopes::Scope> list;
    for (const auto& t : texts) list.push_back(*brelm::scopes::Parse(t, "agent:librarian"));
    broker->SetSessionScopes(session, *brelm::scopes::New(list));
  }
  // Waits for a card raised on another thread and returns the first one pending. Tests therefore
  // keep one request open at a time, or they could answer the wrong card.
  std::optional<approvals::Request> PendingSoon() {
    std::optional<approvals::Request> got;
    Eventually([&] {
      auto p = broker->Pending();
      if (!p.empty()) got = p[0];
      return got.has_value();
    });
    return got;
  }
};

TEST_F(GateFixture, TrustedMCPScopeClearsWithoutAsking) {
  // Of the two scopes the second matches the service called; the host scope has no bearing on it
  // and must not be the one reported.
  Trust("s1", {"host:example.com", "mcp:docs ro"});
  Recorder rec(b, "chat.scope_cleared");
  auto st = br.ToolGate(base::Context::Background(), "docs", "search", "s1", "", Json{{"q", "x"}});
  ASSERT_TRUE(st) << st.error().Message();
  auto ev = rec.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Service, "");
  // The event names the scope text and where it came from, so that a call let through without a
  // card can still be traced.
  EXPECT_EQ(DataOf(*ev), (Json{{"session", "s1"},
                               {"tool", "search"},
                               {"target", "docs"},
                               {"scope", "mcp:docs ro"},
                               {"source", "agent:librarian"}}));
  EXPECT_TRUE(broker->Pending().empty());
}

// Goes through each way a call can be decided without a scope: by mode, by a person, by nobody
// being reachable, and by time running out. Each refusal has its own text, which the calling model
// gets to read.
TEST_F(GateFixture, DecisionsOfTheApprovalGateBecomeTheCallsErrors) {
  Recorder rec(b, "chat.scope_cleared");
  // The approval mode decides at once.
  EXPECT_TRUE(br.ToolGate(base::Context::Background(), "docs", "search", "s1", "full", Json::object()));
  auto denied = br.ToolGate(base::Context::Background(), "docs", "search", "s1", "sandbox", Json::object());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "search was not approved");

  // A human answers the card: the label names the tool and its service, the origin is "mcp".
  Trust("s2", {"mcp:other"});
  // The session trusts a different service, so both rounds have to ask; the rounds differ in the
  // answer given.
  for (bool allow : {true, false}) {
    base::Status got = base::Fail("not run");
    // ToolGate does not return until the card is decided, so it needs a thread of its own while
    // the test answers.
    std::jthread call([&] {
      got = br.ToolGate(base::Context::Background(), "docs", "write", "s2", "", Json{{"p", 1}});
    });
    auto req = PendingSoon();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Label, "Use write (docs)");
    EXPECT_EQ(req->Tool, "write");
    EXPECT_EQ(req->Origin, "mcp");
    EXPECT_EQ(req->Session, "s2");
    EXPECT_EQ(req->Args, (Json{{"p", 1}}));
    ASSERT_TRUE(broker->Decide(req->ID, allow));
    // Joined before got is read, because the other thread assigns it.
    call.join();
    if (allow) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "write was not approved");
    }
  }

  // Nobody can be reached.
  broker->CanReach = [](const approvals::Request&) { return false; };
  // Shortens the wait before the broker gives up on reaching anyone, so the call can run on this
  // thread and return by itself.
  broker->UnattendedGrace = 1ms;
  auto un = br.ToolGate(base::Context::Background(), "docs", "write", "s3", "", Json::object());
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().Message(),
            "this run is unattended, so write could not be approved by anyone — do what you can without it and say "
            "which step needs approval");

  // Shown, but not answered in time.
  broker->CanReach = [](const approvals::Request&) { return true; };
  broker->Timeout = 1ms;
  // Starts as a success, so the check for a failure below cannot pass unless the call really
  // assigned one.
  base::Status expired = {};
  std::jthread call([&] { expired = br.ToolGate(base::Context::Background(), "docs", "write", "s3", "", Json()); });
  auto req = PendingSoon();
  ASSERT_TRUE(req);
  // Records that the card was shown. That is what separates this expiry from the unattended case
  // before it, and the two have different texts.
  broker->MarkDelivered(req->ID);
  call.join();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "the approval for write expired before it was answered");

  // Looks once without waiting: the calls have all returned, and Next would spend about 5 seconds
  // on a queue expected to be empty.
  EXPECT_FALSE(rec.sub.Ch->TryRecv());  // no scope cleared any of these
}

// The password travels back through the broker's card: AskPassword blocks on its thread until
// DecidePassword supplies the text, then returns it with true.
TEST_F(GateFixture, SudoPasswordIsAskedThroughAPasswordCard) {
  std::pair<std::string, bool> got;
  std::jthread ask([&] { got = br.AskPassword(base::Context::Background(), "apt-get install jq", "s9"); });
  auto req = PendingSoon();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Label, "sudo: apt-get install jq");
  EXPECT_EQ(req->Tool, "cli_exec");
  EXPECT_EQ(req->Args, (Json{{"command", "apt-get install jq"}}));
  EXPECT_EQ(req->Origin, "native");
  EXPECT_EQ(req->Session, "s9");
  // Marks the card as one that is answered with text and not with a plain yes or no.
  EXPECT_TRUE(req->NeedsPassword);
  ASSERT_TRUE(broker->DecidePassword(req->ID, "hunter2"));
  ask.join();
  EXPECT_EQ(got, std::pair(std::string("hunter2"), true));
}

// ---------------------------------------------------------------- re-root, remount, reload

TEST(ReRoot, MovesOnlyServicesOfTheOldRootAndRemountsTheAgents) {
  // Folder a is the root before the move and b the one after it; the service logs go to a third,
  // so they lie in neither.
  TempDir a, b, logs;
  fs::create_directories(a.path() + "/sub");
  const std::string file = a.File("notes.txt", "x");
  auto bus = bus::Bus::New("");
  auto reg = std::make_shared<registry::Registry>();
  auto sup = std::make_shared<supervisor::Supervisor>();
  sup->Reg = reg;
  sup->Bus = bus;
  sup->LogDir = logs.path();
  // Registers a stub service without starting it. The folder is the part that matters, since it
  // decides whether a re-root moves the service.
  auto stub = [&](const std::string& id, const std::string& dir) {
    registry::ServiceSpec s;
    s.ID = id;
    s.Kind = "mcp_stdio";
    s.Command = {"python3", (SourceDir() / "tests/fakes/mcp/stub_server.py").string()};
    s.Dir = dir;
    s.Enabled = true;
    reg->Register(s);
  };
  stub("running", a.path());
  stub("stopped", a.path());
  // Lies inside the old root but is not equal to it, so it has to stay where it is.
  stub("deeper", a.path() + "/sub");
  sup->Start("running");
  ASSERT_TRUE(Eventually([&] { return reg->Get("running")->Status == "running"; }));
  // Kept to prove later that the process was replaced, and not just its entry in the registry.
  const int first_pid = reg->Get("running")->PID;

  Bridges br;
  br.Bus = bus;
  br.Reg = reg;
  br.Sup = sup;
  br.Root = std::make_shared<RootCell>(a.path());
  br.StartSkills = std::make_shared<brelm::tools::skills::Handler>();
  std::vector<std::string> tools_roots;
  // The false says that the code graph did not move. It ends up in lumaweb_moved, while
  // tools_rerooted is true all the same.
  br.SetToolsRoot = [&](const std::string& r) {
    tools_roots.push_back(r);
    return false;
  };
  int mounts = 0;
  br.Agents.LoadVaulets = [](const std::string&) {
    vaulet::Loaded l;
    // One good agent and one error together: a broken vaulet must be reported without keeping the
    // others from being mounted.
    l.Agents = {Def("scout", "qwen", "look around", "0 9 * * *", "Europe/Rome")};
    l.Errors = {"vaulets/broken: agent.json: unexpected end of input"};
    return l;
  };
  br.Agents.MountAgents = [&](const base::Context&, const AgentParts&, SkillsPtr skills,
                              const std::vector<vaulet::AgentDef>& defs) {
    ++mounts;
    // Depends on the order of steps: the root has to be swapped before the agents are remounted,
    // or their skills would still be read from a.
    EXPECT_EQ(skills->Root, b.path());
    EXPECT_EQ(defs.size(), 1u);
  };
  // The schedule failure joins the agent errors with "schedule: " in front, after the vaulet
  // errors, and the re-root still succeeds.
  br.SyncSchedules = [](const std::vector<schedule::Job>&) -> base::Status { return base::Fail("database is locked"); };

  Recorder rec(bus, "project.rerooted");
  // The trailing slash has to be removed before the path is stored and compared; each check below
  // expects the path without it.
  auto res = br.ReRoot(base::Context::Background(), b.path() + "/");
  ASSERT_TRUE(res) << res.error().Message();
  // Compares the text and not the parsed value, so the order of the keys is part of what is
  // checked. The stopped service is listed as well, because its folder changed.
  EXPECT_EQ(res->Marshal(), "{\"ok\":true,\"root\":" + base::json::Quote(b.path()) +
                                ",\"previous\":" + base::json::Quote(a.path()) +
                                ",\"tools_rerooted\":true,\"lumaweb_moved\":false,"
                                "\"services_respawned\":[\"running\",\"stopped\"],\"agents_remounted\":1,"
                                "\"agent_errors\":[\"vaulets/broken: agent.json: unexpected end of input\","
                                "\"schedule: database is locked\"]}");
  EXPECT_EQ(br.Root->Get(), b.path());
  EXPECT_EQ(tools_roots, std::vector<std::string>{b.path()});
  EXPECT_EQ(mounts, 1);
  // The job list is replaced although syncing it failed, so a later reader of JobSource sees the
  // new jobs.
  EXPECT_EQ(br.JobSource(), (std::vector<schedule::Job>{{"scout", "look around", "0 9 * * *", "Europe/Rome"}}));
  auto ev = rec.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(
      DataOf(*ev),
      (Json{
          {"root", b.path()}, {"previous", a.path()}, {"services", {"running", "stopped"}}, {"lumaweb_moved", false}}));

  // The running service came back in the new root; the stopped one was only re-registered.
  EXPECT_EQ(reg->Get("running")->Spec.Dir, b.path());
  EXPECT_EQ(reg->Get("stopped")->Spec.Dir, b.path());
  EXPECT_EQ(reg->Get("deeper")->Spec.Dir, a.path() + "/sub");
  // The restart may still be under way when ReRoot returns. Status alone could describe the old
  // process, so a different process id is required too.
  ASSERT_TRUE(Eventually([&] {
    auto st = reg->Get("running");
    return st->Status == "running" && st->PID != 0 && st->PID != first_pid;
  }));
  // Reads the working folder from Linux's /proc, which shows where the process really runs, beyond
  // what the registry says.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(reg->Get("running")->PID) + "/cwd").string(), b.path());
  EXPECT_EQ(reg->Get("stopped")->Status, "stopped");

  // The same root again changes nothing.
  auto same = br.ReRoot(base::Context::Background(), b.path());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Marshal(), "{\"ok\":true,\"root\":" + base::json::Quote(b.path()) + ",\"unchanged\":true}");
  // Still one mount: an unchanged root returns early, without remounting agents or restarting
  // services.
  EXPECT_EQ(mounts, 1);

  // Paths that are no folder leave the root alone.
  auto not_dir = br.ReRoot(base::Context::Background(), file);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().Message(), file + " is not a directory");
  auto missing = br.ReRoot(base::Context::Background(), a.path() + "/nope");
  ASSERT_FALSE(missing);
  // The start of the message is compared and the detail after it left open.
  EXPECT_TRUE(base::HasPrefix(missing.error().Message(), "project directory unavailable: "))
      << missing.error().Message();
  // Both refusals have to come before the swap, so the root is still the one from the successful
  // move.
  EXPECT_EQ(br.Root->Get(), b.path());
  // Ends the stub process before the temporary folders it runs in and logs to are removed.
  sup->StopAll();
}

// No bus, registry, supervisor or hook is set, so this also shows that a re-root does without each
// of them.
TEST(ReRoot, EmptyListsAreNull) {
  TempDir a, b;
  Bridges br;
  br.Root = std::make_shared<RootCell>(a.path());
  auto res = br.ReRoot(base::Context::Background(), b.path());
  ASSERT_TRUE(res) << res.error().Message();
  // A list with no entries is written as null and not as an empty array, and readers of the reply
  // have to accept that.
  EXPECT_EQ(res->Marshal(), "{\"ok\":true,\"root\":\"" + b.path() + "\",\"previous\":\"" + a.path() +
                                "\",\"tools_rerooted\":true,\"lumaweb_moved\":false,\"services_respawned\":null,"
                                "\"agents_remounted\":0,\"agent_errors\":null}");
  // With no registry there is nothing to move, and the empty restart function is not reached.
  EXPECT_TRUE(reRootServices(nullptr, a.path(), b.path(), nullptr).empty());
}

// Mounts twice and keeps the context of each mount, to show which of them a remount ends.
TEST(Remount, CancelsTheAgentsOfTheLastMountAndPublishesTheReload) {
  auto bus = bus::Bus::New("");
  Bridges br;
  br.Bus = bus;
  std::vector<base::Context> mounted;
  // Captured by reference, so lowering it later makes the next load return fewer agents, as if a
  // vaulet had been removed.
  int defs = 2;
  br.Agents.LoadVaulets = [&](const std::string&) {
    vaulet::Loaded l;
    for (int i = 0; i < defs; ++i) l.Agents.push_back(Def("agent" + std::to_string(i), "", "task", "", ""));
    return l;
  };
  br.Agents.MountAgents = [&](const base::Context& ctx, const AgentParts&, SkillsPtr,
                              const std::vector<vaulet::AgentDef>&) { mounted.push_back(ctx); };
  std::vector<std::vector<schedule::Job>> synced;
  br.SyncSchedules = [&](const std::vector<schedule::Job>& jobs) -> base::Status {
    synced.push_back(jobs);
    return {};
  };
  auto first = br.RemountAgents();
  EXPECT_EQ(first, (std::pair<int, std::vector<std::string>>{2, {}}));
  // Made after the first mount, so the event read below is from the reload.
  Recorder rec(bus, "vaulet.reloaded");
  defs = 1;
  auto reply = br.ReloadVaulets();
  EXPECT_EQ(reply.Marshal(), R"({"agents":1,"errors":null})");
  auto ev = rec.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(DataOf(*ev), (Json{{"agents", 1}, {"errors", nullptr}}));
  ASSERT_EQ(mounted.size(), 2u);
  // The remount ended the first context and left its own alive. Were the old one left running, the
  // agents of both mounts would be live side by side.
  EXPECT_TRUE(mounted[0].Done());
  EXPECT_FALSE(mounted[1].Done());
  ASSERT_EQ(synced.size(), 2u);
  // The sync gets the full list each time, not a difference: agent1 was in the first list and is
  // simply absent from the second.
  EXPECT_EQ(synced[1], (std::vector<schedule::Job>{{"agent0", "task", "", ""}}));
  // The stop function's step: the cell's cancel ends the current mount.
  {
    // The cancel function may be swapped by a remount at the same moment, so it is called under
    // the cell's mutex.
    std::lock_guard lk(br.AgentsCancel->mu);
    br.AgentsCancel->cancel();
  }
  EXPECT_TRUE(mounted[1].Done());
}

// ---------------------------------------------------------------- scheduled runs

struct ScheduleFixture : ::testing::Test {
  TempDir data;
  std::shared_ptr<session::Store> store;
  std::shared_ptr<bus::Bus> b = bus::Bus::New("");
  Bridges br;
  struct RunCall {
    std::string chat_id, session_id, message, model;
    bool think = true, unattended = false;
  };
  std::vector<RunCall> runs;

  void SetUp() override {
    store = *session::Store::Open(data.path());
    br.Data = data.path();
    br.Bus = b;
    br.Sessions = [this] { return store; };
    br.Agents.LoadVaulets = [](const std::string&) {
      vaulet::Loaded l;
      // Four agents for four paths: a local model, a cloud model, one that is switched off, and
      // one that names no model of its own.
      l.Agents = {Def("scout", "qwen3:8b", "", "", ""), Def("cloudy", "cloud:gpt-x", "", "", ""),
                  Def("paused", "qwen3:8b", "", "", ""), Def("plain", "", "", "", "")};
      return l;
    };
    // Plain has a stored model that replaces its empty one; the others get the fallback back,
    // which is the model of their definition.
    br.Agents.ResolveModel = [](const std::string&, const std::string& agent, const std::string& fallback) {
      return agent == "plain" ? std::string("claude-cli") : fallback;
    };
    br.Agents.IsEnabled = [](const std::string&, const std::string& agent) { return agent != "paused"; };
    br.Agents.BlockedSteps = [](const std::optional<std::vector<Json>>& calls) {
      std::vector<std::string> out;
      if (calls) {
        for (const auto& c : *calls) out.push_back("blocked: " + c.value("name", ""));
      }
      return out;
    };
    // Each run writes 45 messages to its session.
    br.Agents.RunAgent = [this](const base::Context&, const AgentParts& parts, SkillsPtr, bool think,
                                const vaulet::AgentDef&, const std::string& chat_id, const std::string& session_id,
                                const std::string& message, const std::string& model, bool unattended) {
      runs.push_back({chat_id, session_id, message, model, think, unattended});
      // A run with no session id writes nothing, which stands for a turn that keeps no
      // conversation. The 45 messages exceed the default limit of 40, so pruning becomes visible.
      for (int i = 0; i < 45 && !session_id.empty(); ++i) {
        // The store is taken from the parts handed to the hook, which shows that the bridge passes
        // it on. The chat id in front keeps the message ids of different runs apart.
        EXPECT_TRUE(parts.Sessions->AddMessage(session_id, chat_id + "-" + std::to_string(i), "user", "m", ""));
      }
      chat::Turn t;
      t.Answer = "all quiet";
      // Two counts, so the test can tell that the total is reported and not the first entry or a
      // sum.
      t.Tokens = {{"prompt", 10}, {"total", 321}};
      t.ReviewVerdict = "fail_final";
      t.ToolCalls = std::vector<Json>{Json{{"name", "cli_exec"}}};
      return t;
    };
  }
  void TearDown() override { (void)store->Close(); }
  // Counts what is left in the agent's own run session, the journal that scheduled runs share.
  size_t MessagesOf(const std::string& agent) {
    return store->Messages(session::Store::AgentRunSessionID(agent))->size();
  }
};

TEST_F(ScheduleFixture, RunsTheAgentUnattendedAndPrunesItsJournal) {
  struct Case {
    Json keep;
    size_t want;
  };
  // The setting and what remains of 45 messages: 0 and a missing setting both mean 40, -1 prunes
  // nothing and leaves 45, and 3 leaves 3.
  for (const auto& c : std::vector<Case>{{0, 40}, {Json(), 40}, {-1, 45}, {3, 3}}) {
    Json settings = Json::object();
    // A null case leaves the key out of the file altogether, which differs from writing a 0.
    if (!c.keep.is_null()) settings["agent_session_keep_messages"] = c.keep;
    Settings s(settings);
    br.Settings = s.store;
    (void)store->PruneAgentRunSession("scout", 1);
    (void)store->Delete(session::Store::AgentRunSessionID("scout"));
    // The fixture lives through the whole loop, so the calls of the case before are cleared along
    // with its journal; otherwise the counts would add up.
    runs.clear();
    auto res = br.ScheduledRun(base::Context::Background(), "scout", "check the logs", "run-42");
    EXPECT_EQ(MessagesOf("scout"), c.want) << c.keep;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].chat_id, "run-42");
    EXPECT_EQ(runs[0].session_id, "s-agent-sched-scout");
    EXPECT_EQ(runs[0].message, "check the logs");
    EXPECT_EQ(runs[0].model, "qwen3:8b");
    // Nobody watches a scheduled run, so it goes without thinking and is marked unattended.
    EXPECT_FALSE(runs[0].think);
    EXPECT_TRUE(runs[0].unattended);
    EXPECT_EQ(res.Model, "qwen3:8b");
    EXPECT_EQ(res.Answer, "all quiet");
    EXPECT_EQ(res.Error, "");
    EXPECT_EQ(res.Tokens, 321);
    EXPECT_TRUE(res.ReviewFailed);
    EXPECT_EQ(res.Blocked, std::vector<std::string>{"blocked: cli_exec"});
    EXPECT_FALSE(res.Skipped);
  }
}

TEST_F(ScheduleFixture, MissingOrDisabledAgentsRunNothing) {
  Settings s;
  br.Settings = s.store;
  auto gone = br.ScheduledRun(base::Context::Background(), "ghost", "t", "run-1");
  // The message names the folder that was searched, so the owner can see where the agent was
  // expected.
  EXPECT_EQ(gone.Error, "no agent named \"ghost\" in " + data.path() + "/vaulets");
  auto paused = br.ScheduledRun(base::Context::Background(), "paused", "t", "run-2");
  // A disabled agent is a skipped occurrence and not an error, and its model is still reported.
  EXPECT_TRUE(paused.Skipped);
  EXPECT_EQ(paused.Model, "qwen3:8b");
  EXPECT_EQ(paused.Answer, "occurrence skipped — this vaulet is disabled. Enable it to resume its schedule.");
  EXPECT_TRUE(runs.empty());

  // Without its run session the run goes on stateless and says so.
  Recorder rec(b, "agent.schedule_error");
  // A store that was never opened: it is present but its calls fail, which is a different path
  // from having no store.
  auto unopened = std::make_shared<session::Store>();
  br.Sessions = [unopened] { return unopened; };
  auto stateless = br.ScheduledRun(base::Context::Background(), "scout", "t", "run-3");
  ASSERT_EQ(runs.size(), 1u);
  // The empty id tells the agent's run to keep no conversation; the answer still arrives, and the
  // event carries the reason.
  EXPECT_EQ(runs[0].session_id, "");
  EXPECT_EQ(stateless.Answer, "all quiet");
  auto ev = rec.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Service, "schedule");
  EXPECT_EQ(DataOf(*ev).value("agent", ""), "scout");
  EXPECT_TRUE(base::HasPrefix(DataOf(*ev).value("error", ""), "run session: ")) << DataOf(*ev).dump();
}

TEST_F(ScheduleFixture, ClassifierTellsTheModelAndWhetherItIsLocal) {
  EXPECT_EQ(br.ClassifyRun("scout"), std::pair(std::string("qwen3:8b"), true));
  EXPECT_EQ(br.ClassifyRun("cloudy"), std::pair(std::string("cloud:gpt-x"), false));
  EXPECT_EQ(br.ClassifyRun("plain"), std::pair(std::string("claude-cli"), false));
  // An unknown agent has no model and is not counted as local, so it takes no place in the
  // local-model pool.
  EXPECT_EQ(br.ClassifyRun("ghost"), std::pair(std::string(), false));
  // An empty model counts as local. The command-line names are matched whole: claude-cli is not
  // local, while claude-cli:opus falls through to local.
  for (const auto& [model, local] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"codex-cli", false}, {"gemini-cli", false}, {"claude-cli:opus", true}, {"gguf:x", true}}) {
    EXPECT_EQ(RunsLocally(model), local) << model;
  }
  EXPECT_EQ(AgentJournalKeep(0), 40);
  // The negative setting turns into 0, which here means no pruning, whereas a setting of 0 means
  // the default of 40.
  EXPECT_EQ(AgentJournalKeep(-1), 0);
  EXPECT_EQ(AgentJournalKeep(7), 7);
  Settings s(Json{{"schedule_local_models_in_flight", 3}});
  br.Settings = s.store;
  EXPECT_EQ(br.LocalModelsLimit(), 3);
}

// ---------------------------------------------------------------- persona, harness skills, agents

struct RecordingProvider : provider::Provider {
  std::string model;
  std::vector<provider::Message> messages;
  // Starts at a value the call will not produce, so the 0 checked later proves that Chat ran and
  // was given no tools.
  size_t tools = 99;
  base::Result<provider::ChatResponse> Chat(const base::Context&, const std::string& m,
                                            const std::vector<provider::Message>& msgs,
                                            const std::vector<provider::ToolDef>& t, provider::ChatOptions) override {
    model = m;
    messages = msgs;
    tools = t.size();
    provider::ChatResponse r;
    // The blank space around the text is there to be trimmed; the expected persona has none.
    r.Content = "\n  You are Scout, a careful log reader.  \n";
    return r;
  }
  base::Result<std::vector<provider::ModelInfo>> ListModels(const base::Context&) override { return {}; }
};

TEST(PersonaDraft, AsksTheDelegateModelWithTheFixedPrompt) {
  Bridges br;
  br.Gw = std::make_shared<gateway::Gateway>();
  br.Gw->Core.DelegateModelGet = [] { return std::string("qwen3.5:4b"); };
  auto prov = std::make_shared<RecordingProvider>();
  br.Resolve =
      [&](const base::Context&,
          const std::string& model) -> base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> {
    // Resolving gives back a different model name, so the test can tell that the provider is sent
    // the resolved name and not the one the gateway returned.
    if (model != "qwen3.5:4b") return base::Fail("unknown model " + model);
    return std::pair<std::shared_ptr<provider::Provider>, std::string>{prov, "qwen3.5:4b-q4"};
  };
  auto got = br.DraftAgentPersona(base::Context::Background(), "Scout", "reads the logs every morning");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "You are Scout, a careful log reader.");
  EXPECT_EQ(prov->model, "qwen3.5:4b-q4");
  EXPECT_EQ(prov->tools, 0u);
  ASSERT_EQ(prov->messages.size(), 2u);
  EXPECT_EQ(prov->messages[0].Role, "system");
  EXPECT_EQ(prov->messages[0].Content,
            "Draft a concise system-prompt persona for an AI agent. Return ONLY the persona text: second person "
            "(\"You are...\"), 2-4 sentences, no preamble, no markdown.");
  EXPECT_EQ(prov->messages[1].Role, "user");
  EXPECT_EQ(prov->messages[1].Content, "Agent name: Scout\nPurpose: reads the logs every morning");

  br.Gw->Core.DelegateModelGet = [] { return std::string("gone"); };
  auto failed = br.DraftAgentPersona(base::Context::Background(), "Scout", "x");
  ASSERT_FALSE(failed);
  // The resolver's error comes back word for word, with no persona made up in its place.
  EXPECT_EQ(failed.error().Message(), "unknown model gone");
}

TEST(HarnessSkills, OnlyClaudeIsProbedAndRefreshDropsTheCache) {
  Bridges br;
  br.Root = std::make_shared<RootCell>("/srv/app");
  // Another harness gives an empty list and a success, even with no hook set, so callers need not
  // treat it as a failure.
  EXPECT_EQ(br.HarnessSkills(base::Context::Background(), "codex", false).value(), std::vector<std::string>{});
  EXPECT_FALSE(br.HarnessSkills(base::Context::Background(), "claude", false));  // not in this build
  std::vector<std::string> log;
  // The hooks take the agents by reference, so this has to exist before either of them can be
  // called.
  br.CLIAgents = std::make_shared<runtime::cli::Agents>();
  br.Agents.InvalidateHarnessSkills = [&](runtime::cli::Agents&, const std::string& h) { log.push_back("drop " + h); };
  br.Agents.ProbeClaudeSkills = [&](const base::Context&, runtime::cli::Agents&, const std::string& root,
                                    bool harness_settings) -> base::Result<std::vector<std::string>> {
    EXPECT_TRUE(harness_settings);  // no settings: on
    log.push_back("probe " + root);
    return std::vector<std::string>{"review"};
  };
  // The name is trimmed and lower-cased before it is compared, as "drop claude" in the log shows.
  EXPECT_EQ(br.HarnessSkills(base::Context::Background(), " Claude ", true).value(),
            std::vector<std::string>{"review"});
  EXPECT_EQ(br.HarnessSkills(base::Context::Background(), "claude", false).value(), std::vector<std::string>{"review"});
  // The drop comes before the probe, or a refresh would return the old list. The call without
  // refresh probes as well, so the bridge itself caches nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"drop claude", "probe /srv/app", "probe /srv/app"}));
}

TEST(AgentInvoke, IndexesTheDefinitionsByNameLastOneWins) {
  Bridges br;
  br.Root = std::make_shared<RootCell>("/srv/app");
  // Without the hook the reply is still a Json object with an error field, so a caller reads a
  // failure the same way as a result.
  EXPECT_EQ(br.AgentInvoke(base::Context::Background(), "a", "t", "s", "c").value("error", ""),
            "agents cannot run in this build");
  br.Agents.LoadVaulets = [](const std::string&) {
    vaulet::Loaded l;
    // The name a occurs twice. Indexing by name leaves two entries, and the later definition, with
    // model second, replaces the earlier.
    l.Agents = {Def("a", "first", "", "", ""), Def("b", "", "", "", ""), Def("a", "second", "", "", "")};
    l.SkillRoots = {"/v/skills"};
    return l;
  };
  br.Agents.InvokeAgentRun = [](const base::Context&, const AgentParts&, SkillsPtr skills,
                                const std::map<std::string, vaulet::AgentDef>& by_name, const std::string& agent,
                                const std::string& task, const std::string& origin, const std::string& chat_id) {
    // Looks the agent up in the map with at, which throws for a missing name, so a wrong index
    // cannot pass unnoticed.
    return Json{{"model", by_name.at(agent).Model},
                {"agents", by_name.size()},
                {"root", skills->Root},
                {"extra", skills->ExtraRoots},
                {"call", task + "|" + origin + "|" + chat_id}};
  };
  // Also shows that the skills handler is built for this call, with the current root and the
  // vaulets' own skill folders, and that the last four arguments keep their order.
  EXPECT_EQ(br.AgentInvoke(base::Context::Background(), "a", "sum up", "s-1", "chat-1"),
            (Json{{"model", "second"},
                  {"agents", 2},
                  {"root", "/srv/app"},
                  {"extra", {"/v/skills"}},
                  {"call", "sum up|s-1|chat-1"}}));
}

}  // namespace
}  // namespace tovrani::engine
