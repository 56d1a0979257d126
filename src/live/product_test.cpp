/*
 * Drives the product routes over HTTP through WebFixture and compares statuses, parsed fields and,
 * where key order or null matters, raw bodies. A test first sets up settings_ or deps_, then calls
 * Start, then sends requests with Do; updater and card store are replaced before Start, because
 * the card store is opened while the routes are built. SlowUpdater stands in for an install that
 * can be held open, and MemoryCards for the card store, recording its arguments. The activity log
 * tests instead write to the brain.db that the started server has created.
 */
#include "live/product.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "base/sqlite.hpp"
#include "brainlog/brainlog.hpp"
#include "live/test_util.hpp"

namespace tovrani::live {
namespace {

using testing::Reply;
using testing::WebFixture;

class ProductTest : public WebFixture {};

// Shows that the route answers without credentials and that needs_setup follows the token as it is
// now, not as it was at Start.
TEST_F(ProductTest, CapabilitiesAreOpenAndFollowTheAccessCode) {
  settings_->api_token = "code";
  Start();
  auto post = Do("POST", "/api/capabilities");
  EXPECT_EQ(post.status, 405);
  // OnlyBare refuses with an empty body; the refresh route, built with Only, sends a text instead.
  EXPECT_EQ(post.body, "");
  auto caps = Do("GET", "/api/capabilities");  // no credentials
  ASSERT_EQ(caps.status, 200);
  EXPECT_EQ(caps.header.Get("Cache-Control"), "no-store");
  // Compared as text because nlohmann::json sorts its keys, so the parsed document could not show
  // the order.
  const std::string keys_in_order =
      "{\"tovrani_version\":\"R4_beta_v0.0.8\",\"product_api_version\":1,\"engine_api_version\":1,\"needs_setup\":false,"
      "\"auth\":{\"methods\":[\"bearer\",\"browser_session\"],\"mfa_local\":true},\"streams\":";
  EXPECT_EQ(caps.body.substr(0, keys_in_order.size()), keys_in_order);
  auto doc = caps.Json();
  // Four plain values and eleven sections. A new section in Capabilities has to be counted here.
  EXPECT_EQ(doc.size(), 15u);
  EXPECT_EQ(doc["chat"]["team_chat"], false);
  EXPECT_EQ(doc["chat"]["compaction"], true);
  EXPECT_EQ(doc["views"]["brain_memory"], false);
  EXPECT_EQ(doc["network"], (nlohmann::json{{"config", true}, {"access_log", false}}));
  EXPECT_EQ(doc["automation"]["general_task_scheduler"], false);
  for (const auto& [k, v] : doc["legacy_parity"].items()) EXPECT_EQ(v, false) << k;
  // Changed while the server runs: the next reply must already say true, which holds only because
  // the handler loads settings per request.
  settings_->api_token.clear();
  EXPECT_EQ(Do("GET", "/api/capabilities").Json()["needs_setup"], true);
}

// Checks the shape of the reply more than its values, since the GPU and provider entries depend on
// what the lookups find.
TEST_F(ProductTest, StateAndStorage) {
  Start();
  auto state = Do("GET", "/api/state").Json();
  EXPECT_EQ(state["status"], "ready");
  EXPECT_EQ(state["version"], "poc");
  EXPECT_TRUE(state["gpu"].contains("vendor"));
  // Shows that the manifest describes this test's own directory.
  EXPECT_EQ(state["storage"]["dataDir"], dir_.path());
  EXPECT_EQ(state["providers"].size(), 2u);
  auto storage = Do("GET", "/api/tovrani/storage");
  EXPECT_EQ(storage.status, 200);
  EXPECT_EQ(storage.Json()["dbs"].size(), 3u);
}

class BrainLogTest : public WebFixture {
 protected:
  // 600 rows: levels alternate info/warn, sources web/engine by thirds; one level "ALL".
  void Fill() {
    // Relies on the brain_log table already being there, so Fill has to come after Start. One
    // transaction covers all the inserts, which spares a commit for each row.
    auto db = base::sqlite::Db::Open(dir_.path() + "/brain.db");
    ASSERT_TRUE(db);
    auto st = (*db)->WithTx([](base::sqlite::Tx& tx) -> base::Status {
      for (int i = 1; i <= 600; ++i) {
        // Odd rows are info and even ones warn; multiples of 3 come from engine, the others from
        // web. Row 594 is thus warn and engine. Row 600 would be the same, but its level is "ALL",
        // which the expected counts below allow for.
        auto r = tx.Exec("INSERT INTO brain_log(ts, level, source, message, payload) VALUES(?,?,?,?,?)", "t",
                         i == 600 ? "ALL" : (i % 2 ? "info" : "warn"), i % 3 ? "web" : "engine",
                         "m" + std::to_string(i), "{}");
        if (!r) return base::Fail(r.error());
      }
      return {};
    });
    ASSERT_TRUE(st);
  }
};

// Row m600 is written last, so it heads every list whose filters let it through.
TEST_F(BrainLogTest, LimitsFiltersAndNewestFirst) {
  Start();  // the start-up bootstraps brain.db and logs "storage ready: …"
  Fill();
  // The limit cases show that a value outside 1 to 500, or one that is no number, falls back to
  // 200 and is not clamped. When n is given twice the first value counts, so "?n=2&n=400" returns
  // 2 rows.
  struct Case {
    std::string query;
    std::size_t count;
    // Left empty when no row is expected, since it is not looked at then.
    std::string first_message;
  } cases[] = {
      {"", 200, "m600"},
      {"?n=0", 200, "m600"},
      {"?n=501", 200, "m600"},
      {"?n=-3", 200, "m600"},
      {"?n=x", 200, "m600"},
      {"?n=500", 500, "m600"},
      {"?n=2&n=400", 2, "m600"},
      {"?n=5&level=warn", 5, "m598"},
      {"?n=500&level=ALL", 1, "m600"},
      {"?level=all&source=all&n=3", 3, "m600"},
      {"?n=500&level=+warn+&source=engine", 99, "m594"},
      {"?source=web&level=%27%20OR%201%3D1%20--", 0, ""},
  };
  // With level=warn the newest match is m598, as 599 is info and 600 is "ALL". Filtering on warn
  // and engine leaves the multiples of 6: 100 rows up to 600, less row 600 itself, gives 99 with
  // m594 first. The plus signs decode to spaces and are trimmed. "ALL" matches the one row with
  // that level, while "all" switches the filter off. The quoted text in the last case is compared
  // as an ordinary level and matches nothing.
  for (const auto& c : cases) {
    auto r = Do("GET", "/api/brain-log" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    auto j = r.Json();
    EXPECT_EQ(j["count"], c.count) << c.query;
    // Has to be an ASSERT: the lines below index the first row, which must exist.
    ASSERT_EQ(j["logs"].size(), c.count) << c.query;
    if (c.count) {
      EXPECT_EQ(j["logs"][0]["message"], c.first_message) << c.query;
      // The six fields are id, ts, level, source, message and payload.
      EXPECT_EQ(j["logs"][0].size(), 6u);
    }
  }
  // Fill writes only web and engine rows, so this filter singles out the start-up entry. An rfind
  // from position 0 that returns 0 means the message starts with that text.
  auto ready = Do("GET", "/api/brain-log?n=500&source=storage").Json();
  ASSERT_EQ(ready["count"], 1);
  EXPECT_EQ(ready["logs"][0]["message"].get<std::string>().rfind("storage ready: ", 0), 0u);
}

// Goes through three kinds of trouble in turn on one running server: a row with a NULL text, a
// missing table, and a path that is no file. None of them may turn into an error status or a stale
// list, because ReadBrainLog opens the database afresh on each request.
TEST_F(BrainLogTest, UnreadableRowsAndDatabases) {
  Start();
  {
    // The inner block drops the test's own handle before the server reads the file.
    auto db = base::sqlite::Db::Open(dir_.path() + "/brain.db");
    ASSERT_TRUE(db);
    // The activity log's own schema allows NULL texts; such rows cannot be shown.
    ASSERT_TRUE((*db)->ExecScript("DROP TABLE brain_log; " + std::string(brainlog::kCreateTable)));
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO brain_log(ts, level, source, message, payload) VALUES('t','info','x','ok','{}')"));
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO brain_log(ts, level, source, message, payload) VALUES('t','info','x',NULL,'{}')"));
  }
  // The filter keeps the check to the two rows inserted above, one of which has a NULL message.
  auto reply = Do("GET", "/api/brain-log?source=x");
  auto rows = reply.Json();
  EXPECT_EQ(rows["count"], 1);  // the NULL message row is skipped
  // The id is taken from the reply, as its value is not the point; the rest pins the key order and
  // the closing newline.
  EXPECT_EQ(reply.body, R"({"logs":[{"id":)" + rows["logs"][0]["id"].dump() +
                            R"(,"ts":"t","level":"info","source":"x","message":"ok","payload":"{}"}],"count":1})"
                            "\n");
  {
    auto db = base::sqlite::Db::Open(dir_.path() + "/brain.db");
    auto dropped = (*db)->Exec("DROP TABLE brain_log");
    ASSERT_TRUE(dropped) << dropped.error().Message();
  }
  // The file opens but the query fails, which must show as null, not as an empty list.
  EXPECT_EQ(Do("GET", "/api/brain-log").body, "{\"logs\":null,\"count\":0}\n");
  std::filesystem::remove(dir_.path() + "/brain.db");
  // Takes the file's place under the same name, so the regular-file check ends the read before
  // SQLite is involved.
  std::filesystem::create_directory(dir_.path() + "/brain.db");
  EXPECT_EQ(Do("GET", "/api/brain-log").body, "{\"logs\":null,\"count\":0}\n");
}

// Covers the usage routes on a server whose engine has no plan worker: reports still work, and
// only the refresh declines.
TEST_F(ProductTest, UsageWithoutAWorker) {
  Start();
  const std::string body = Do("GET", "/api/usage").body;
  auto usage = nlohmann::json::parse(body);
  for (const char* k : {"total", "claude", "codex", "ollama", "llamaServer", "cloud"})
    EXPECT_TRUE(usage.contains(k)) << k;
  // The totals, then the sessions (a list even when empty) and the warnings.
  auto record = base::json::Object::Parse(body);
  // Parsed a second time with base::json::Object, which keeps the members in the order they were
  // sent.
  ASSERT_TRUE(record);
  std::vector<std::string> keys;
  for (const auto& m : record->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "claude", "codex", "ollama", "llamaServer", "cloud", "sessions",
                                            "warnings"}));
  // The raw text tells an empty list from null.
  EXPECT_EQ(record->Find("sessions")->raw, "[]");
  // The key is llamaServer, but the provider inside keeps its hyphenated name. The grand total is
  // computed with an empty provider.
  EXPECT_EQ(usage["llamaServer"]["provider"], "llama-server");
  EXPECT_EQ(usage["total"]["provider"], "");
  auto get = Do("GET", "/api/usage/refresh");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST only\n");
  EXPECT_EQ(Do("POST", "/api/usage/refresh").body, "{\"ok\":false,\"note\":\"usage worker is not running\"}\n");
  EXPECT_TRUE(Do("GET", "/api/usage/summary").Json().contains("updatedAt"));
}

// An install the test releases at will; it fails while fail is set.
struct SlowUpdater {
  // Guards release and saw_cancel. calls and fail are atomic because the test thread uses them
  // without this lock while an install may be running.
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once set, so only installs started before Release are held; later ones pass
  // straight through.
  bool release = false;
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  bool saw_cancel = false;
  SelfUpdater Seam() {
    // Always offers a newer build, so the version route has an update to report without looking
    // for one.
    return {[](const base::Context&, std::string_view current) {
              selfupdate::Status s;
              s.current = std::string(current);
              s.latest = "R4_beta_v0.0.9";
              s.update_available = true;
              return s;
            },
            [this](const base::Context& ctx, std::string_view current, bool force,
                   selfupdate::Result& out) -> base::Status {
              // Counted before the wait, so calls == 1 tells the test that the install is under
              // way and the job is claimed.
              ++calls;
              std::unique_lock lk(mu);
              // The predicate covers a Release that comes before the wait: release is already true
              // and the thread does not block.
              cv.wait(lk, [&] { return release; });
              saw_cancel = ctx.Err().has_value();
              // Set ahead of the failure, so that the error reply has an asset to name.
              out.asset = "tovrani-linux-amd64";
              if (fail) return base::Fail("sha256 mismatch");
              out.ok = true;
              out.from = std::string(current);
              // Carries the force flag back to the test: "forced" in the reply proves that the
              // flag in the request body reached apply.
              out.to = force ? "forced" : "R4_beta_v0.0.9";
              out.need_restart = true;
              return {};
            }};
  }
  void Release() {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
};

// Follows one job through a failing install with a second request refused meanwhile, then a
// success, then another failure.
TEST_F(ProductTest, UpdateRunsOneAtATimeAndKeepsItsRecord) {
  SlowUpdater fake;
  deps_.updater = fake.Seam();
  Start();
  EXPECT_EQ(Do("GET", "/api/update").status, 405);
  EXPECT_EQ(Do("POST", "/api/update/status").status, 405);
  EXPECT_EQ(Do("GET", "/api/version").Json()["latest"], "R4_beta_v0.0.9");

  fake.fail = true;
  // Sent from another thread, because the reply comes only once the install ends, and that waits
  // for Release.
  auto first = std::async(std::launch::async, [&] { return Do("POST", "/api/update", "{\"force\":true}"); });
  // Without this wait the second request could claim the job first and block instead of being
  // refused.
  ASSERT_TRUE(tovrani::testing::Eventually([&] { return fake.calls == 1; }));
  // The body is not JSON, yet the answer is a 409: an unreadable body only leaves force false, and
  // the running job is what refuses the request.
  auto second = Do("POST", "/api/update", "not json");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "{\"ok\":false,\"error\":\"An update is already in progress.\"}\n");
  auto during = Do("GET", "/api/update/status").Json();
  EXPECT_EQ(during["running"], true);
  // The failure has not happened yet, so no error may show while the job runs.
  EXPECT_EQ(during["last_error"], "");
  EXPECT_EQ(during["current"], "R4_beta_v0.0.8");
  fake.Release();
  auto failed = first.get();
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(
      failed.body,
      "{\"ok\":false,\"error\":\"sha256 mismatch\",\"current\":\"R4_beta_v0.0.8\",\"asset\":\"tovrani-linux-amd64\"}\n");
  // The context was still live when the install woke, as HandleUpdate cancels it only after apply
  // has returned.
  EXPECT_FALSE(fake.saw_cancel);
  auto after = Do("GET", "/api/update/status").Json();
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["last_error"], "sha256 mismatch");
  EXPECT_GT(after["finished_at"].get<int64_t>(), 0);

  fake.fail = false;
  // release is still true, so this install does not wait and the call can be made from the test
  // thread.
  auto ok = Do("POST", "/api/update", "{\"force\":true}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Json()["to"], "forced");
  EXPECT_EQ(fake.calls, 2);  // the refused request never reached the install
  // The reply body ends in a newline, which is cut off below so that the rest can be found inside
  // the status text. The empty last_error right after it shows that the earlier failure was
  // cleared.
  auto done_reply = Do("GET", "/api/update/status");
  // The last install's record is shown as its own reply wrote it.
  EXPECT_NE(done_reply.body.find("\"last\":" + ok.body.substr(0, ok.body.size() - 1) + ",\"last_error\":\"\","),
            std::string::npos)
      << done_reply.body;
  auto done = done_reply.Json();
  EXPECT_EQ(done["last"]["need_restart"], true);
  EXPECT_EQ(done["last_error"], "");
  fake.fail = true;
  // No body is sent, so force is false; fail makes this install end in an error.
  Do("POST", "/api/update");
  auto kept = Do("GET", "/api/update/status").Json();
  EXPECT_EQ(kept["last"]["to"], "forced");  // a later failure leaves the last success
  EXPECT_EQ(kept["last_error"], "sha256 mismatch");
}

// A check that finds no build is still a 200: latest repeats current, update_available is false
// and the reason stands in error.
TEST_F(ProductTest, VersionWithoutAPublishedBuild) {
  Start();
  auto v = Do("GET", "/api/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body,
            "{\"current\":\"R4_beta_v0.0.8\",\"latest\":\"R4_beta_v0.0.8\",\"update_available\":false,"
            "\"asset\":\"tovrani-windows-x64.exe\",\"manifest_url\":\"https://releases.tovrani.dev/tovrani/"
            "manifest.json\",\"error\":\"no published build for linux/amd64\"}\n");
  EXPECT_EQ(Do("POST", "/api/version").status, 405);
}

// The card store in memory, recording what the API hands it.
class MemoryCards : public CardStore {
 public:
  // Holds one agent, a1, the only id that DeleteLibraryAgent accepts; deleting it empties the
  // list.
  std::vector<base::json::Json> library{{{"id", "a1"}, {"name", "scout"}}};
  std::vector<base::json::Json> cards;
  // last_limit is written by both LibraryList and RecentBoards, so it shows whichever ran last.
  std::string last_ns, last_limit;
  std::vector<std::string> allowed;
  // Keyed by card id; the tuple holds success, result and evidence in that order.
  std::map<std::string, std::tuple<bool, std::string, std::string>> completed;
  // While this is not empty, Propose fails with it before storing or recording anything.
  std::string propose_error;

  base::Result<std::vector<base::json::Json>> LibraryList(const std::string& ns, int limit) override {
    last_ns = ns;
    last_limit = std::to_string(limit);
    return library;
  }
  base::Status DeleteLibraryAgent(const std::string& id) override {
    if (id != "a1") return base::Fail("unknown library agent \"" + id + "\"");
    library.clear();
    return {};
  }
  base::Result<std::vector<base::json::Json>> BoardCards(const std::string& session) override {
    std::vector<base::json::Json> out;
    for (const auto& c : cards) {
      if (c["session"] == session) out.push_back(c);
    }
    return out;
  }
  base::Result<int64_t> DeleteBoard(const std::string& session) override {
    // The number of erased cards becomes the deleted count in the reply.
    auto n = std::erase_if(cards, [&](const auto& c) { return c["session"] == session; });
    return int64_t(n);
  }
  base::Result<std::vector<base::json::Json>> RecentBoards(int limit) override {
    last_limit = std::to_string(limit);
    return std::vector<base::json::Json>{};
  }
  base::Result<std::vector<base::json::Json>> Propose(const std::string& session, const std::string& ns,
                                                      const std::vector<std::string>& allowed_tools,
                                                      const std::vector<CardSpec>& specs) override {
    if (!propose_error.empty()) return base::Fail(propose_error);
    // This text reaches the client unchanged, and the route table test expects it with a 400.
    if (session.empty()) return base::Fail("session and namespace are required");
    allowed = allowed_tools;
    last_ns = ns;
    std::vector<base::json::Json> out;
    for (const auto& s : specs) {
      // Numbered by the cards already stored, so the first on an empty store is c0, the one id
      // that Complete knows. The second card of a batch becomes c1, since each is stored before
      // the next is numbered.
      base::json::Json c{{"id", "c" + std::to_string(cards.size())},
                         {"session", session},
                         {"body", s.body},
                         {"verifies", s.verifies ? base::json::Json(*s.verifies) : base::json::Json(nullptr)}};
      cards.push_back(c);
      out.push_back(c);
    }
    return out;
  }
  base::Status Complete(const std::string& id, bool success, const std::string& result,
                        const std::string& evidence) override {
    if (id != "c0") return base::Fail("unknown card \"" + id + "\"");
    completed[id] = {success, result, evidence};
    return {};
  }
};

class VauletsTest : public WebFixture {
 protected:
  // The base set-up comes first, and the opener must be in place before Start, which opens the
  // store. The lambda holds its own shared pointer, not the fixture.
  void SetUp() override {
    WebFixture::SetUp();
    auto store = store_;
    deps_.open_cards = [store](const std::string&) -> base::Result<std::shared_ptr<CardStore>> { return store; };
    Start();
  }
  // Shared with the server, so a test can read what the API passed on and change the outcome of
  // later calls.
  std::shared_ptr<MemoryCards> store_ = std::make_shared<MemoryCards>();
};

// Runs each request against the same store. None of the cases changes its cards or library, so
// they do not depend on one another.
TEST_F(VauletsTest, RoutesMethodsAndTexts) {
  // A known path with the wrong method is a 404 here, not a 405. A malformed body gives a 400,
  // which includes an id or verifies of the wrong type and a session of blanks, while an id the
  // store does not know gives a 404. The namespace is trimmed: "+team+" arrives as "team".
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;  // the whole body, or a prefix ending in "…"
  } cases[] = {
      {"GET", "/api/vaulets/library/delete", "", 404, "unknown vaulets route\n"},
      {"POST", "/api/vaulets/library", "", 404, "unknown vaulets route\n"},
      {"GET", "/api/vaulets/nothing", "", 404, "unknown vaulets route\n"},
      {"GET", "/api/vaulets/x/library?ns=+team+", "", 200,
       "{\"namespace\":\"team\",\"agents\":[{\"id\":\"a1\",\"name\":\"scout\"}]}\n"},
      {"POST", "/api/vaulets/library/delete", "{\"id\":7}", 400, "body must be {\"id\":\"...\"}\n"},
      {"POST", "/api/vaulets/library/delete", "{\"id\":\"zz\"}", 404, "unknown library agent \"zz\"\n"},
      {"GET", "/api/vaulets/board?session=+", "", 400, "session is required\n"},
      {"POST", "/api/vaulets/board/delete", "{\"session_id\":\"  \"}", 400, "body must be {\"session_id\":\"...\"}\n"},
      {"POST", "/api/vaulets/propose", "{\"session_id\":\"s\",\"cards\":[]}", 400,
       "body must be {session_id, namespace, cards:[...]}\n"},
      {"POST", "/api/vaulets/propose", "{\"session_id\":\"s\",\"cards\":[{\"verifies\":\"0\"}]}", 400,
       "body must be {session_id, namespace, cards:[...]}\n"},
      {"POST", "/api/vaulets/propose", "{\"cards\":[{\"body\":\"b\"}]}", 400, "session and namespace are required\n"},
      {"POST", "/api/vaulets/complete", "{\"success\":true}", 400,
       "body must be {card_id, success, result?, evidence?}\n"},
      {"POST", "/api/vaulets/complete", "{\"card_id\":\"c0\",\"success\":true,\"evidence\":\"  \"}", 400,
       "success requires evidence — unverified success is refused (FRD-TOV-VAULETS-001 §6)\n"},
      {"POST", "/api/vaulets/complete", "{\"card_id\":\"c9\",\"success\":false}", 404, "unknown card \"c9\"\n"},
      {"GET", "/api/vaulets/boards", "", 200, "{\"boards\":[]}\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body;
  }
  // The boards request has to stay the last case, because the library request sets last_limit as
  // well.
  EXPECT_EQ(store_->last_limit, "30");
}

// Takes a batch of two cards from proposal to deletion, then makes the store report a lock.
TEST_F(VauletsTest, ProposeBoardCompleteAndDelete) {
  auto proposed = Do("POST", "/api/vaulets/propose",
                     R"({"session_id":"s1","namespace":"","cards":[{"body":"a","tools":["read"]},)"
                     R"({"body":"b","tools":["grep","read"],"parents":[0],"verifies":0}]})");
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  EXPECT_EQ(proposed.Json()["cards"].size(), 2u);
  // An empty namespace in the request reaches the store as "session".
  EXPECT_EQ(store_->last_ns, "session");
  // The tools of all cards are joined in card order with repeats kept: "read" from the first, then
  // "grep" and "read" from the second.
  EXPECT_EQ(store_->allowed, (std::vector<std::string>{"read", "grep", "read"}));
  auto board = Do("GET", "/api/vaulets/board?session=s1").Json();
  EXPECT_EQ(board["session"], "s1");
  // The second card verifies index 0 of its own batch. A zero must come through as 0, not as null.
  EXPECT_EQ(board["cards"][1]["verifies"], 0);
  // A failure needs no evidence.
  EXPECT_EQ(Do("POST", "/api/vaulets/complete", R"({"card_id":"c0","success":false,"result":"no"})").status, 200);
  EXPECT_EQ(std::get<0>(store_->completed["c0"]), false);
  // Both proposed cards belong to s1, hence 2.
  EXPECT_EQ(Do("POST", "/api/vaulets/board/delete", R"({"session_id":"s1"})").body, "{\"ok\":true,\"deleted\":2}\n");
  EXPECT_EQ(Do("POST", "/api/vaulets/library/delete", R"({"id":"a1"})").body, "{\"ok\":true}\n");

  // A locked database is treated as passing: a 503 with Retry-After, where other Propose errors
  // give a 400.
  store_->propose_error = "database is locked";
  auto busy = Do("POST", "/api/vaulets/propose", R"({"session_id":"s1","cards":[{"body":"a"}]})");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header.Get("Retry-After"), "1");
  EXPECT_EQ(busy.body, "the vaulet store is busy — retry in a moment: database is locked\n");
}

// A store that cannot be opened does not keep the server from starting; the vaulet route alone
// reports it.
TEST_F(ProductTest, VauletsWithoutAStore) {
  // Puts the directory into the message, so the reply also proves that the opener received the
  // server's data directory.
  deps_.open_cards = [](const std::string& dir) -> base::Result<std::shared_ptr<CardStore>> {
    return base::Fail("open " + dir + "/vaulets.db: disk I/O error");
  };
  Start();
  auto r = Do("GET", "/api/vaulets/boards");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "vaulets kernel unavailable: open " + dir_.path() + "/vaulets.db: disk I/O error\n");
}

}  // namespace
}  // namespace tovrani::live
