/*
 * Drives the channel routes against a real settings store in a scratch folder, with fakes for the
 * adapters, the manager and the record store. Tests call a handler through Get or Post, or go
 * through the route table with Serve when the 503 and method checks matter. They then compare the
 * reply with what reached the settings, the manager's log or the store's recorded arguments. Each
 * test gets a new fixture, so nothing saved in one is seen by another. Many replies are compared
 * as raw text, because the order of keys is part of what is tested.
 */
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "fakes/test_support.hpp"
#include "gateway/routes_test_util.hpp"

namespace tovrani::gateway {
namespace {

using namespace gateway::routetest;
using tovrani::testing::TempDir;

// Two chat apps of this test program: "faketel" needs a secret token, "fakesig" says whether it
// can run here.
class FakeTel : public channels::Adapter {
 public:
  // One required secret and one optional plain credential, so "configured" and each "is_set" can
  // differ. The name has no help text and the setup step no detail, which lets the tests see that
  // empty parts leave no key.
  channels::Manifest Manifest() const override {
    channels::Manifest m;
    m.ID = "faketel";
    m.Label = "Fake Tel";
    m.Blurb = "a bot";
    m.Credentials = {
        {.Key = "token", .Label = "Bot token", .Help = "from the bot father", .Secret = true, .Required = true},
        {.Key = "name", .Label = "Name"}};
    m.Setup = {{.Title = "Make a bot", .Link = "https://example.invalid/bot"}};
    m.Caps.ChatTypes = {"dm"};
    return m;
  }
  // Send and Start just report success: the handlers start accounts through FakeManager, so these
  // tests need nothing from the adapter itself.
  base::Result<channels::Receipt> Send(const base::Context&, const channels::Target&,
                                       const channels::Outbound&) override {
    return channels::Receipt{};
  }
  base::Status Start(const base::Context&, const std::string&, const channels::Deps&) override { return base::Ok(); }
};

// Takes Send and Start from FakeTel and adds Preflighter, the interface the gateway looks for with
// a cast. Requiring no credentials makes it configured from the beginning, and being a personal
// account makes its effective mode "assistant".
class FakeSig : public FakeTel, public channels::Preflighter {
 public:
  channels::Manifest Manifest() const override {
    channels::Manifest m;
    m.ID = "fakesig";
    m.Label = "Fake Sig";
    m.Caps.PersonalAccount = true;
    return m;
  }
  channels::Readiness Preflight(const std::string& data_dir) override {
    // Puts the folder into the text, so a test can see that the manager's data folder got here:
    // "no runtime in /data".
    return {.Ready = false, .Detail = "no runtime in " + data_dir, .Fix = "install it", .DownloadMB = 60};
  }
};

// The gateway's adapters: a bot and a personal account that cannot run here.
std::shared_ptr<const channels::Registry> Fakes() {
  // faketel is added first, yet the full listing below expects fakesig first, so the order of
  // registration is not the order of the reply.
  channels::Registry r;
  r.Add("faketel", [] { return std::make_shared<FakeTel>(); });
  r.Add("fakesig", [] { return std::make_shared<FakeSig>(); });
  return std::make_shared<const channels::Registry>(std::move(r));
}

// Writes each start and stop to log in the order they come, which lets the tests check that order.
// states is what the live views are built from, and a start_error that is not empty makes every
// start fail. mu is needed because the concurrent saves call Stop from several threads.
class FakeManager : public ChannelManager {
 public:
  std::string DataDir() override { return "/data"; }
  base::Status Start(const channels::AccountConfig& cfg) override {
    std::lock_guard lk(mu);
    // Logged before the failure check, so a refused start shows up in the log too.
    log.push_back("start " + cfg.Channel + ":" + cfg.AccountID);
    if (!start_error.empty()) return base::Fail(start_error);
    return base::Ok();
  }
  std::vector<channels::State> States() override {
    std::lock_guard lk(mu);
    return states;
  }
  void Stop(const std::string& channel, const std::string& account) override {
    std::lock_guard lk(mu);
    log.push_back("stop " + channel + ":" + account);
  }
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<channels::State> states;
  std::string start_error;
};

// Answers with fixed records and keeps the arguments of the last revoke and allow call. They are
// joined with "|", so an empty argument shows as two bars side by side.
class FakeStore : public ChannelStore {
 public:
  base::Result<channels::PairingRequest> Approve(const std::string& channel, const std::string& code) override {
    // "ABC" is the one code that is accepted; the error names the channel, so a test can see it
    // was passed on.
    if (code != "ABC") return base::Fail("no pending request for that code on " + channel);
    return channels::PairingRequest{.Channel = channel, .AccountID = "default", .UserID = "u1", .UserName = "Ann"};
  }
  bool Approved(const std::string&, const std::string&, const std::string&) override { return false; }
  base::Result<std::vector<channels::PairingRequest>> ApprovedIdentities() override {
    // Has a decision time but no last-seen time, so its row should contain decided_at and leave
    // out last_seen.
    return std::vector<channels::PairingRequest>{{.Channel = "faketel",
                                                  .AccountID = "default",
                                                  .UserID = "u2",
                                                  .CreatedAt = 10,
                                                  .DecidedAt = 20,
                                                  .State = "approved"}};
  }
  base::Result<std::vector<channels::PairingRequest>> ExpiredPairings() override {
    return std::vector<channels::PairingRequest>{
        {.Channel = "faketel", .AccountID = "default", .UserID = "u3", .CreatedAt = 5, .State = "expired"}};
  }
  base::Status ForgetGroup(const std::string&, const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<std::vector<channels::Group>> Groups(const std::string& channel, const std::string& account) override {
    // Gives back the channel and account it was asked for, so the reply shows what the handler
    // made of the query.
    return std::vector<channels::Group>{{.Channel = channel,
                                         .AccountID = account,
                                         .ChatID = "-100",
                                         .ChatType = "group",
                                         .Title = "Team",
                                         .Allowed = true,
                                         .Decided = true,
                                         .FirstSeen = 1,
                                         .LastSeen = 2,
                                         .Messages = 3}};
  }
  base::Result<std::vector<channels::PairingRequest>> PendingPairings() override {
    // The half second in CreatedAt shows that the expiry time keeps its fraction.
    return std::vector<channels::PairingRequest>{{.Channel = "faketel",
                                                  .AccountID = "work",
                                                  .UserID = "u4",
                                                  .UserName = "Bo",
                                                  .CreatedAt = 1000.5,
                                                  .State = "pending",
                                                  .LastSeen = 1001,
                                                  .Messages = 2}};
  }
  base::Status Revoke(const std::string& channel, const std::string& account, const std::string& user) override {
    revoked = channel + "|" + account + "|" + user;
    return base::Ok();
  }
  base::Status SetGroupAllowed(const std::string& channel, const std::string& account, const std::string& chat_id,
                               bool allowed) override {
    allowed_call = channel + "|" + account + "|" + chat_id + "|" + (allowed ? "1" : "0");
    return base::Ok();
  }
  std::string revoked, allowed_call;
};

// Members are built in the order they are declared: dir has to come before settings, which takes
// its paths from it. manager and store are also kept here with their fake types, so a test can set
// and read them after the gateway has them.
struct ChannelsFixture : ::testing::Test {
  TempDir dir;
  Gateway g;
  std::shared_ptr<const auth::Store> settings =
      std::make_shared<const auth::Store>(dir.path(), dir.Path() / "secret.key");
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();

  void SetUp() override {
    g.Shared.ChannelAdapters = Fakes();
    // Saved tokens are sealed: the key is made in the scratch folder, never in the home folder.
    g.Shared.Settings = settings;
    g.Channels.Manager = manager;
    g.Channels.Store = store;
  }
  // Fetches the whole listing through the real handler and picks one app. An app that is not
  // listed gives a null value, so a test checks is_object() first.
  Json View(const std::string& id) {
    const Json all = Get(g.Channels, &ChannelFeature::handleChannels).JSON();
    for (const auto& v : all["channels"]) {
      if (v["id"] == id) return v;
    }
    return Json();
  }
  Recorder Save(const std::string& body) { return Post(g.Channels, &ChannelFeature::handleChannelSave, body); }
  // Reads the settings directly and not through the routes, so it can compare credential values,
  // which the views do not show. Blank account ids are not filled in here.
  std::vector<channels::AccountConfig> Saved() {
    return channels::ParseAccounts(settings->LoadRawField("channels").value_or(""));
  }
};

TEST_F(ChannelsFixture, EveryAppIsListedWithItsDefaultAccount) {
  // Nothing has been saved yet, so all of this comes from the manifest and a blank default
  // account.
  Json tel = View("faketel");
  ASSERT_TRUE(tel.is_object());
  EXPECT_EQ(tel["account_id"], "default");
  EXPECT_EQ(tel["status"], "stopped");
  // The blank account has a retention of 0, which the view shows as 30.
  EXPECT_EQ(tel["retention_days"], 30);
  EXPECT_EQ(tel["enabled"], false);
  EXPECT_EQ(tel["configured"], false);
  EXPECT_EQ(tel["effective_mode"], "bot");
  // FakeTel makes no check of its own, so the key is missing rather than false.
  EXPECT_FALSE(tel.contains("readiness"));
  EXPECT_EQ(tel["accounts"].size(), 1u);
  EXPECT_EQ(tel["accounts"][0]["account_id"], "default");
  // Parsed objects compare equal whatever the order of their keys, so this checks the content; the
  // order is checked on the raw text further down.
  EXPECT_EQ(tel["credentials"][0], Json::parse(R"({"key":"token","label":"Bot token","help":"from the bot father",)"
                                               R"("secret":true,"required":true,"is_set":false})"));
  Json sig = View("fakesig");
  EXPECT_EQ(sig["configured"], true);  // nothing required
  EXPECT_EQ(sig["effective_mode"], "assistant");
  EXPECT_EQ(sig["readiness"], Json::parse(R"({"ready":false,"detail":"no runtime in /data","fix":"install it",)"
                                          R"("download_mb":60})"));
  // Keys in the view's order.
  const std::string body = Get(g.Channels, &ChannelFeature::handleChannels).body;
  EXPECT_NE(body.find(R"({"id":"faketel","label":"Fake Tel","blurb":"a bot","needs_public_url":false,)"
                      R"("setup":[{"title":"Make a bot","link":"https://example.invalid/bot"}],)"),
            std::string::npos)
      << body;
}

// The whole list in its keys' order: an app's own record, its nested capabilities, readiness and
// accounts, and an account's live state.
TEST_F(ChannelsFixture, TheListWritesEveryKeyInItsOrder) {
  // The default account is saved disabled with its token, groups and a retention of 7. The second
  // one, "work", gets just the optional name, so the two differ in nearly every key.
  ASSERT_EQ(Save(R"({"channel":"faketel","values":{"token":"t"},"allowed_groups":["-1"],"observe":true,)"
                 R"("retention_days":7,"mode":"bot","history_limit":5,"default_tools":"on"})")
                .status,
            200);
  ASSERT_EQ(Save(R"({"channel":"faketel","account_id":"work","enabled":true,"values":{"name":"w"}})").status, 200);
  // Only "work" has a live state, so the default account must still show "stopped".
  manager->states = {{.Channel = "faketel", .AccountID = "work", .Status = "error", .Error = "gone"}};
  // The body is compared as text, since parsing would lose the order. The default account is
  // configured because its token is set, although it is disabled. "work" is not, as its required
  // token is missing, and its retention of 0 shows as 30. The app's own fields repeat those of the
  // default account.
  EXPECT_EQ(
      Get(g.Channels, &ChannelFeature::handleChannels).body,
      R"({"channels":[{"id":"fakesig","label":"Fake Sig","needs_public_url":false,"setup":[],"credentials":[],)"
      R"("capabilities":{"chat_types":[],"media":false,"typing":false,"edit":false,"threads":false,)"
      R"("native_pickers":false,"text_limit":0,"personal_account":true},"account_id":"default","enabled":false,)"
      R"("configured":true,"status":"stopped","observe":false,"mode":"","effective_mode":"assistant",)"
      R"("history_limit":0,"dm_history_limit":0,"assistant_trigger":"","personal_account":true,"default_tools":"",)"
      R"("default_think":"","default_delegate":"","history_window":"","readiness":{"ready":false,)"
      R"("detail":"no runtime in /data","fix":"install it","download_mb":60},"retention_days":30,)"
      R"("accounts":[{"account_id":"default","enabled":false,"configured":true,"status":"stopped","observe":false,)"
      R"("retention_days":30,"credentials":[]}]},{"id":"faketel","label":"Fake Tel","blurb":"a bot",)"
      R"("needs_public_url":false,"setup":[{"title":"Make a bot","link":"https://example.invalid/bot"}],)"
      R"("credentials":[{"key":"token","label":"Bot token","help":"from the bot father","secret":true,)"
      R"("required":true,"is_set":true},{"key":"name","label":"Name","secret":false,"required":false,)"
      R"("is_set":false}],"capabilities":{"chat_types":["dm"],"media":false,"typing":false,"edit":false,)"
      R"("threads":false,"native_pickers":false,"text_limit":0,"personal_account":false},"account_id":"default",)"
      R"("enabled":false,"configured":true,"status":"stopped","observe":true,"mode":"bot","effective_mode":"bot",)"
      R"("history_limit":5,"dm_history_limit":0,"assistant_trigger":"","personal_account":false,)"
      R"("default_tools":"on","default_think":"","default_delegate":"","history_window":"","allowed_groups":["-1"],)"
      R"("retention_days":7,"accounts":[{"account_id":"default","enabled":false,"configured":true,)"
      R"("status":"stopped","observe":true,"allowed_groups":["-1"],"retention_days":7,"credentials":[{"key":"token",)"
      R"("label":"Bot token","help":"from the bot father","secret":true,"required":true,"is_set":true},)"
      R"({"key":"name","label":"Name","secret":false,"required":false,"is_set":false}]},{"account_id":"work",)"
      R"("enabled":true,"configured":false,"status":"error","error":"gone","observe":false,"retention_days":30,)"
      R"("credentials":[{"key":"token","label":"Bot token","help":"from the bot father","secret":true,)"
      R"("required":true,"is_set":false},{"key":"name","label":"Name","secret":false,"required":false,)"
      R"("is_set":true}]}]}]})"
      "\n");
}

TEST_F(ChannelsFixture, SaveRefusals) {
  struct Case {
    std::string body, text;
  };
  // The first three fail while the body is decoded: no channel, a credential that is a number, and
  // a flag that is a text. The others decode well and are refused by the later checks, each with
  // its own message.
  for (const auto& c : std::vector<Case>{
           {R"({"values":{}})", "body must be {channel, values, enabled}\n"},
           {R"({"channel":"faketel","values":{"token":1}})", "body must be {channel, values, enabled}\n"},
           {R"({"channel":"faketel","enabled":"yes"})", "body must be {channel, values, enabled}\n"},
           {R"({"channel":"nosuch"})", "no channel named nosuch\n"},
           {R"({"channel":"faketel","default_think":"ON"})", "turn defaults must be \"\", \"on\" or \"off\"\n"},
           {R"({"channel":"faketel","history_window":"2m"})",
            "history_window: \"2m\" is under the 5-minute minimum.\n"},
       }) {
    auto w = Save(c.body);
    EXPECT_EQ(w.status, 400) << c.body;
    EXPECT_EQ(w.body, c.text) << c.body;
  }
  // A refusal has to come before the save and before the manager's Stop, so both stay untouched.
  EXPECT_TRUE(Saved().empty());
  EXPECT_TRUE(manager->log.empty());
}

TEST_F(ChannelsFixture, SavedTokenIsNeverShownAndABlankKeepsIt) {
  // The word SECRET in the token is what the search of the listing below looks for.
  const std::string token = "123456:SECRET-token-value";
  auto w = Save(R"({"channel":"faketel","enabled":true,"values":{"token":")" + token +
                R"(","name":"bot"},"allowed_groups":["-1"],"default_think":"on"})");
  ASSERT_EQ(w.status, 200) << w.body;
  // The short replies are plain Json values, whose keys come out sorted, unlike those of the
  // listing.
  EXPECT_EQ(w.body, "{\"channel\":\"faketel\",\"enabled\":true,\"ok\":true}\n");
  // The stop comes even on the first save, when nothing is running yet, and it comes before the
  // start.
  EXPECT_EQ(manager->log, (std::vector<std::string>{"stop faketel:default", "start faketel:default"}));
  Json tel = View("faketel");
  EXPECT_EQ(tel["credentials"][0]["is_set"], true);
  EXPECT_EQ(tel["configured"], true);
  EXPECT_EQ(tel["allowed_groups"], Json::parse(R"(["-1"])"));
  // Searches the whole reply and not one field, so the token may not turn up anywhere in it.
  EXPECT_EQ(Get(g.Channels, &ChannelFeature::handleChannels).body.find("SECRET"), std::string::npos);

  // A blank value keeps the stored one; absent groups keep theirs; enabled false stops it.
  w = Save(R"({"channel":"faketel","account_id":"default","enabled":false,"values":{"token":"  "}})");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.JSON()["enabled"], false);
  auto saved = Saved();
  // The first save named no account and the second named "default". One entry shows that both mean
  // the same account.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Values["token"], token);
  EXPECT_EQ(saved[0].AllowedGroups, std::vector<std::string>{"-1"});
  // The second save left default_think out, which resets the earlier "on", while the absent groups
  // just above were kept.
  EXPECT_EQ(saved[0].DefaultThink, "");
  // A stop as the last entry shows that the disabled account was not started again.
  EXPECT_EQ(manager->log.back(), "stop faketel:default");
  EXPECT_EQ(View("faketel")["credentials"][0]["is_set"], true);
  // An empty list clears the groups; a start failure is answered after the save.
  manager->start_error = "bad token";
  // No token is sent, so the stored one stays. The 400 comes from the start, which runs after the
  // settings are written; the two checks on Saved() below confirm that the changes were kept.
  w = Save(R"({"channel":"faketel","enabled":true,"allowed_groups":[]})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "bad token\n");
  EXPECT_TRUE(Saved()[0].AllowedGroups.empty());
  EXPECT_TRUE(Saved()[0].Enabled);

  // A second account of the same app is listed before "default"'s own record order.
  ASSERT_EQ(Save(R"({"channel":"faketel","account_id":"work","values":{"token":"t2"}})").status, 200);
  // The save just above succeeds although start_error is still set: it leaves "enabled" out, so no
  // start is tried.
  auto accounts = View("faketel")["accounts"];
  // Two and not three: "default" is saved, so the listing adds no blank row for it.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[1]["account_id"], "work");
  ASSERT_EQ(
      Post(g.Channels, &ChannelFeature::handleChannelRemove, R"({"channel":"faketel","account_id":"work"})").status,
      200);
  EXPECT_EQ(Saved().size(), 1u);
  // Removal does not fall back to "default": without an account_id it is refused.
  EXPECT_EQ(Post(g.Channels, &ChannelFeature::handleChannelRemove, R"({"channel":"faketel"})").body,
            "body must be {channel, account_id}\n");
}

// Saves of different accounts at once keep every account.
TEST_F(ChannelsFixture, ConcurrentSavesKeepBothAccounts) {
  std::vector<std::jthread> threads;
  // Saves a0 to a7, each from its own thread. If two of them read the same old list, the later
  // write would drop the account of the earlier one.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      (void)Save(R"({"channel":"faketel","account_id":"a)" + std::to_string(i) + R"(","values":{"token":"x"}})");
    });
  }
  // Destroying a jthread joins it, so all saves are finished before the settings are read.
  threads.clear();
  EXPECT_EQ(Saved().size(), 8u);
}

TEST_F(ChannelsFixture, LiveStateAndDeviceLink) {
  // The first state has a real link. The second has one of spaces, which has to count as no link.
  manager->states = {
      {.Channel = "faketel", .AccountID = "default", .Status = "linking", .LinkURI = "sgnl://link?x=1"},
      {.Channel = "fakesig", .AccountID = "default", .Status = "error", .Error = "gone", .LinkURI = "   "}};
  Json tel = View("faketel");
  EXPECT_EQ(tel["status"], "linking");
  EXPECT_EQ(tel["link_uri"], "sgnl://link?x=1");
  // Checks that the link became an embedded PNG, without depending on the image's exact bytes.
  EXPECT_TRUE(tel["link_qr"].get<std::string>().starts_with("data:image/png;base64,"));
  Json sig = View("fakesig");
  EXPECT_EQ(sig["error"], "gone");
  // A blank link leaves out both keys, while the error of the same state is still shown.
  EXPECT_FALSE(sig.contains("link_uri"));
  EXPECT_FALSE(sig.contains("link_qr"));
}

TEST_F(ChannelsFixture, PairingAndGroups) {
  auto w = Get(g.Channels, &ChannelFeature::handleChannelPairing);
  // The pending row alone has expires_at: 1000.5 plus the 900 seconds of ttl_sec is 1900.5. The
  // approved row has its decision time, and a last-seen time of 0 leaves no key. The outer keys
  // are in sorted order, the rows in the order PairingRow adds them.
  EXPECT_EQ(
      w.body,
      R"({"approved":[{"channel":"faketel","account_id":"default","user_id":"u2","user_name":"","state":"approved",)"
      R"("created_at":10,"decided_at":20,"messages":0}],"expired":[{"channel":"faketel","account_id":"default",)"
      R"("user_id":"u3","user_name":"","state":"expired","created_at":5,"messages":0}],"pending":[{"channel":)"
      R"("faketel","account_id":"work","user_id":"u4","user_name":"Bo","state":"pending","created_at":1000.5,)"
      R"("last_seen":1001,"messages":2,"expires_at":1900.5}],"ttl_sec":900})"
      "\n");
  EXPECT_EQ(
      Post(g.Channels, &ChannelFeature::handleChannelPairingApprove, R"({"channel":"faketel","code":"ABC"})").body,
      "{\"account_id\":\"default\",\"ok\":true,\"user_id\":\"u1\",\"user_name\":\"Ann\"}\n");
  // A code the store does not know gives 400 with the store's own text.
  w = Post(g.Channels, &ChannelFeature::handleChannelPairingApprove, R"({"channel":"faketel","code":"XYZ"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "no pending request for that code on faketel\n");
  // No account_id is sent, so the handler puts in "default". The reply and the recorded call below
  // both have to show it.
  EXPECT_EQ(
      Post(g.Channels, &ChannelFeature::handleChannelPairingRevoke, R"({"channel":"faketel","user_id":"u2"})").body,
      "{\"account_id\":\"default\",\"ok\":true,\"user_id\":\"u2\"}\n");
  EXPECT_EQ(store->revoked, "faketel|default|u2");
  // The spaces around the chat id have to be gone both in the reply and in what the store gets.
  EXPECT_EQ(Post(g.Channels, &ChannelFeature::handleChannelGroupAllow,
                 R"({"channel":"faketel","account_id":"","chat_id":"  -100 ","allowed":true})")
                .body,
            "{\"allowed\":true,\"chat_id\":\"-100\",\"ok\":true}\n");
  // The two bars side by side are the blank account id, passed on as it was sent. The 1 is allowed
  // as true.
  EXPECT_EQ(store->allowed_call, "faketel||-100|1");
  // A chat id of spaces is empty once trimmed, so it is refused like a missing one.
  EXPECT_EQ(Post(g.Channels, &ChannelFeature::handleChannelGroupForget, R"({"channel":"faketel","chat_id":"  "})").body,
            "body must be {channel, account_id, chat_id}\n");
  // %20 is a space in front of the channel name, which the handler trims. The empty account_id is
  // read as "default", and the fake store gives it back in its row.
  EXPECT_EQ(Get(g.Channels, &ChannelFeature::handleChannelGroups, "channel=%20faketel&account_id=")
                .JSON()["groups"][0]["account_id"],
            "default");
  EXPECT_EQ(
      Get(g.Channels, &ChannelFeature::handleChannelGroups, "channel=faketel&account_id=work").body,
      R"({"groups":[{"channel":"faketel","account_id":"work","chat_id":"-100","chat_type":"group","title":"Team",)"
      R"("allowed":true,"decided":true,"first_seen":1,"last_seen":2,"messages":3}]})"
      "\n");
  // Without a channel the request is refused before the store is asked.
  EXPECT_EQ(Get(g.Channels, &ChannelFeature::handleChannelGroups).body, "?channel= is required\n");
}

TEST_F(ChannelsFixture, WithoutTheStoreEveryRouteAnswers503BeforeTheMethod) {
  // The manager is still there, so this shows that one missing part is enough for a 503.
  g.Channels.Store = nullptr;
  for (const auto& row : g.Channels.Routes()) {
    // PUT is a method none of the routes accept. Getting 503 for it shows that the availability
    // check comes before the method check.
    auto w = Serve(g.Channels, row.pattern, "PUT");
    EXPECT_EQ(w.status, 503) << row.pattern;
    EXPECT_EQ(w.body, "messaging connectors are not running in this engine\n") << row.pattern;
  }
  // With the store back, the same kind of wrong method gets its usual answer.
  g.Channels.Store = store;
  EXPECT_EQ(Serve(g.Channels, "/api/channels", "POST").body, "GET only\n");
  EXPECT_EQ(Serve(g.Channels, "/api/channels/save", "GET").body, "POST only\n");
}

TEST_F(ChannelsFixture, StartSavedChannelsStartsTheEnabledOnes) {
  // Written straight to the settings, so no save handler adds entries to the manager's log.
  // Account "b" has no "enabled" and has to be read as disabled.
  ASSERT_TRUE(
      settings->SaveFields({{"channels", Json::parse(R"([{"channel":"faketel","account_id":"a","enabled":true},)"
                                                     R"({"channel":"faketel","account_id":"b"}])")}}));
  g.Channels.StartSavedChannels();
  // Compares the whole log: "a" is started once, without a stop before it, and "b" does not
  // appear.
  EXPECT_EQ(manager->log, std::vector<std::string>{"start faketel:a"});
}

}  // namespace
}  // namespace tovrani::gateway
