/*
 * These tests drive the web server from outside: a record of settings goes to Build, the resulting
 * handler is put on a real listener, and plain HTTP requests check its replies and the files it
 * leaves behind. The fixture holds what a test may change, and Start copies it into the record, so
 * the model address, delegate flow, engine parts and connection cap must be set before that call.
 * The settings are shared by pointer instead and can change while the server runs. Log checks go
 * through a bounded wait, since an entry lands after its reply. A second listener or a handler
 * stands in for the engine where one is needed.
 */
#include "live/live.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"
#include "fakes/test_support.hpp"
#include "live/test_util.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"

namespace tovrani::live {
namespace {

using tovrani::testing::TempDir;

using testing::Reply;

// One web server on a free loopback port over a temporary data folder, with settings the test
// changes at will.
class WebTest : public ::testing::Test {
 protected:
  // Each test begins with empty settings, which means no access code and open gates.
  void SetUp() override { settings_ = std::make_shared<auth::Creds>(); }
  // The null checks cover tests that never call Start or never set up an engine. The web server
  // stops first, so it is no longer forwarding when the gateway goes.
  void TearDown() override {
    if (server_) server_->Stop();
    if (gateway_) gateway_->Stop();
  }
  std::string model_url_ = "http://127.0.0.1:11434";
  DelegateRunner delegate_;
  net::Handler engine_handler_;
  std::shared_future<EngineParts> engine_;  // valid: the engine's parts come later
  std::size_t max_connections_ = 0;         // 0: the listener's own cap

  // The default is an empty address, not nullopt: empty means no engine, while nullopt would let
  // TOVRANI_ENGINE_ADDR from the variables decide.
  void Start(std::optional<std::string> engine_addr = std::string()) {
    Deps cfg;
    cfg.addr = "127.0.0.1:0";
    cfg.engine_addr = std::move(engine_addr);
    cfg.env = testing::TestVars(dir_.path());
    cfg.probes = false;
    // Far below the 15 second default, so that the event stream test sees a ping almost at once.
    cfg.ping_interval = std::chrono::milliseconds(50);
    cfg.model_url = model_url_;
    cfg.delegate = delegate_;
    cfg.engine_handler = engine_handler_;
    cfg.engine = engine_;
    // The lambda keeps its own pointer to the shared record and copies the record at each call, so
    // a change a test makes after Start is seen by the next read.
    auto s = settings_;
    cfg.load_settings = [s] { return *s; };
    auto web = Build(std::move(cfg));
    ASSERT_TRUE(web) << web.error().Message();
    web_ = *web;
    server_ = std::make_unique<net::Server>(web_.handler);
    // Set between construction and Listen, so the cap already holds for the first connection.
    if (max_connections_) server_->max_connections = max_connections_;
    // Port 0 lets the system pick a free port; requests must therefore take the real one from
    // Addr().
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(server_->Start());
  }

  Reply Do(const std::string& method, const std::string& path,
           const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string body = "") {
    return testing::Send(server_->Addr(), method, path, std::move(body), headers);
  }

  // The access log is written once a handler has returned, a moment after the reply went
  // out: wait (bounded) until at least n lines are there.
  std::vector<nlohmann::json> LogLinesWhen(std::size_t n) {
    // The predicate stores each read in lines, so the last read is what comes back. On a timeout
    // that is fewer than n entries, and the caller's own size check reports it.
    std::vector<nlohmann::json> lines;
    tovrani::testing::Eventually([&] { return (lines = LogLines()).size() >= n; }, std::chrono::seconds(5));
    return lines;
  }
  // A file that does not exist yet gives an empty list. A line that is not JSON makes parse throw,
  // so this suits only files whose lines all came from the server.
  std::vector<nlohmann::json> LogLines() {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() + "/access.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Members are destroyed in reverse order, so standing before web_ and the two servers keeps the
  // folder on disk until they are gone.
  TempDir dir_;
  std::shared_ptr<auth::Creds> settings_;
  Web web_;
  std::unique_ptr<net::Server> server_;
  std::unique_ptr<net::Server> gateway_;
};

// Two web servers in one process, each over its own data folder and variables: settings,
// browser sessions and the activity log stay with the server that wrote them.
TEST(LiveRecord, TwoServersKeepToTheirOwnDataFolders) {
  TempDir a, b;
  struct Running {
    Web web;
    std::unique_ptr<net::Server> http;
    // Stops the listener while web is still whole; the members are destroyed only after this body.
    ~Running() {
      if (http) http->Stop();
    }
  };
  // EXPECT is used in here because a failing ASSERT returns without a value, which does not
  // compile in a lambda that returns a pointer.
  auto start = [](const std::string& root) {
    auto run = std::make_unique<Running>();
    Deps d;
    d.addr = "127.0.0.1:0";
    // No load_settings is given, unlike in the fixture, so each server reads the settings file of
    // the data folder these variables lead to.
    d.env = testing::TestVars(root);
    d.engine_addr = std::string();
    d.model_url = "http://127.0.0.1:9";
    d.launch_cwd = root;
    d.probes = false;
    auto web = Build(std::move(d));
    EXPECT_TRUE(web) << web.error().Message();
    run->web = *web;
    run->http = std::make_unique<net::Server>(run->web.handler);
    EXPECT_TRUE(run->http->Listen("127.0.0.1:0"));
    EXPECT_TRUE(run->http->Start());
    return run;
  };
  // Built from the same variables as the servers, so the test writes and reads the very settings
  // files they use.
  const auth::Store store_a = auth::Store::FromVars(testing::TestVars(a.path()));
  const auth::Store store_b = auth::Store::FromVars(testing::TestVars(b.path()));
  // Both servers get the same code, so the 401 further down can only come from the session being
  // unknown to the second one, not from a different code.
  ASSERT_TRUE(store_a.SaveFields({{"api_token", "same-code"}}));
  ASSERT_TRUE(store_b.SaveFields({{"api_token", "same-code"}}));
  auto one = start(a.path());
  auto two = start(b.path());
  const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer same-code"}};

  EXPECT_EQ(
      testing::Send(one->http->Addr(), "POST", "/api/runtime/agent-pool", R"({"local_models_in_flight":3})", bearer)
          .status,
      200);
  // The value 3 was posted to the first server only; the second store must still show 0.
  EXPECT_EQ(store_a.Load().schedule_local_models_in_flight, 3);
  EXPECT_EQ(store_b.Load().schedule_local_models_in_flight, 0);

  auto signed_in = testing::Send(one->http->Addr(), "POST", "/api/browser-session", R"({"token":"same-code"})");
  ASSERT_EQ(signed_in.status, 200);
  // Cuts at the first ';' to keep the name=value pair, which is all a Cookie header sends back;
  // the attributes after it are for the browser.
  const std::string cookie = signed_in.header.Get("Set-Cookie").substr(0, signed_in.header.Get("Set-Cookie").find(';'));
  EXPECT_EQ(testing::Send(one->http->Addr(), "GET", "/api/mfa/local/status", "", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(testing::Send(two->http->Addr(), "GET", "/api/mfa/local/status", "", {{"Cookie", cookie}}).status, 401);
  // The sign-in went to the first server, so only its folder may hold a session file.
  EXPECT_TRUE(std::filesystem::exists(a.path() + "/security/browser_sessions.json"));
  EXPECT_FALSE(std::filesystem::exists(b.path() + "/security/browser_sessions.json"));
  EXPECT_TRUE(std::filesystem::exists(a.path() + "/secret.key"));
  EXPECT_TRUE(std::filesystem::exists(b.path() + "/secret.key"));
}

TEST(LiveAddr, IsLoopbackAddrTable) {
  struct Case {
    std::string addr;
    bool want;
  } cases[] = {{"127.0.0.1:8810", true}, {"127.9.9.9:1", true},   {"localhost:8810", true},  {"[::1]:8810", true},
               {"0.0.0.0:8810", false},  {":8810", false},        {"example.com:80", false}, {"127.0.0.1", false},
               {"[::]:8810", false},     {"10.0.0.1:8810", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddr(c.addr), c.want) << c.addr;
}

TEST_F(WebTest, RefusesAnOpenNonLoopbackAddress) {
  // The second address has no host part, which must be refused just like the explicit 0.0.0.0.
  for (const std::string addr : {"0.0.0.0:8810", ":8810"}) {
    Deps cfg;
    cfg.addr = addr;
    cfg.env = testing::TestVars(dir_.path());
    cfg.probes = false;
    cfg.load_settings = [] { return auth::Creds{}; };
    auto web = Build(cfg);
    ASSERT_FALSE(web);
    EXPECT_EQ(web.error().Message(),
              "refusing to bind non-loopback address \"" + addr +
                  "\" with no api_token configured: complete setup on localhost first (an open box on the network "
                  "exposes every tool)");
    // The refusal has to come before the data folder is set up, so a rejected start leaves no
    // database.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/sessions.db"));  // nothing bootstrapped
  }
  // The same address passes once an access code exists. Build does not listen, so nothing is
  // opened to the network here.
  Deps cfg;
  cfg.addr = "0.0.0.0:8810";
  cfg.env = testing::TestVars(dir_.path());
  cfg.probes = false;
  cfg.load_settings = [] {
    auth::Creds c;
    c.api_token = "code";
    return c;
  };
  EXPECT_TRUE(Build(cfg));
}

TEST_F(WebTest, ServesTheEmbeddedApplication) {
  Start();
  auto root = Do("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("id=\"app\""), std::string::npos);
  auto missing = Do("GET", "/no-such-view");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  auto listing = Do("GET", "/assets/");
  EXPECT_EQ(listing.status, 200);
  // This text is the end of a link to a script, which shows that a folder without an index page
  // answers with a listing.
  EXPECT_NE(listing.body.find(".js\">"), std::string::npos);
  // Escaped traversal never leaves the tree.
  for (const std::string path :
       {"/assets/../../live.hpp", "/%2e%2e/%2e%2e/etc/passwd", "/assets%2f..%2f..%2fx", "/index.html%00.js"}) {
    auto r = Do("GET", path);
    // The status depends on whether the path is rejected, redirected or simply not found; a 200
    // would mean a file was served. The text looked for next is how a passwd file usually begins.
    EXPECT_TRUE(r.status == 404 || r.status == 400 || r.status == 301) << path << " " << r.status;
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
  auto ws = Do("GET", "/ws");
  EXPECT_EQ(ws.status, 404);
  // Static files are not logged; /ws is.
  auto lines = LogLinesWhen(1);
  // The static requests above came first, so if they were logged their lines would stand before
  // this one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["path"], "/ws");
  EXPECT_EQ(lines[0]["status"], 404);
}

TEST_F(WebTest, GuardAndSetupLock) {
  settings_->api_token = "secret-code";
  Start();
  const std::string unauthorized = std::string(auth::kUnauthorizedBody);
  auto bare = Do("GET", "/api/models");
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(bare.body, unauthorized);
  // Without the code an unknown path gets the same 401 as a known one, so the reply does not tell
  // which routes exist.
  EXPECT_EQ(Do("GET", "/api/x").status, 401);
  // With the code an unknown route is simply not found, and a known one answers.
  EXPECT_EQ(Do("GET", "/api/x?token=secret-code").status, 404);
  // The code is accepted in three places: the token query parameter, a bearer header and
  // X-Tovrani-Token.
  EXPECT_EQ(Do("GET", "/api/x", {{"Authorization", "Bearer secret-code"}}).status, 404);
  EXPECT_EQ(Do("GET", "/api/x", {{"X-Tovrani-Token", "secret-code"}}).status, 404);
  // (Every route of the table has its handler now, so none answers "not available".)
  EXPECT_EQ(Do("GET", "/api/node/status?token=secret-code").status, 200);
  // A setup route has a 401 body of its own, which tells the user that onboarding is over.
  auto locked = Do("POST", "/api/setup/complete");
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.body, std::string(kSetupLockedBody));
  EXPECT_EQ(Do("POST", "/api/setup/complete?token=secret-code").status, 200);
  // Open routes stay open.
  EXPECT_NE(Do("GET", "/api/setup/status").status, 401);
  // Only the gate is under test, so any status but 401 will do.
  EXPECT_NE(Do("GET", "/api/capabilities").status, 401);
  // The setup lock reads the settings at once: clearing the code opens it.
  settings_->api_token.clear();
  EXPECT_EQ(Do("POST", "/api/setup/complete").status, 200);
}

TEST_F(WebTest, CrossOriginRequestsAreRefusedBeforeTheLog) {
  Start();
  const std::string host = server_->Addr();
  auto foreign = Do("POST", "/engine/api/chat", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, std::string(kCrossOriginBody));
  auto ws =
      Do("GET", "/engine/ws", {{"Origin", "http://evil.example"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  EXPECT_EQ(ws.status, 403);
  // The origin check stands outside the access log, so neither refused request leaves an entry.
  EXPECT_TRUE(LogLines().empty());
  // An Origin naming the same host and port as the request is not cross-origin and passes.
  auto same = Do("GET", "/api/access-log", {{"Origin", "http://" + host}});
  EXPECT_EQ(same.status, 200);
}

TEST_F(WebTest, RefusedConnectionsFromOneClientLeaveTheOwnerServed) {
  // A listener that holds few connections: one client's refused requests, each connection
  // kept open by the client, many times that number.
  max_connections_ = 16;
  settings_->api_token = "owner-code";
  Start();
  const std::string addr = server_->Addr();
  const std::string requests[] = {
      "GET /api/access-log HTTP/1.1\r\nHost: " + addr + "\r\n\r\n",                                // no code
      "GET /api/access-log HTTP/1.1\r\nHost: " + addr + "\r\nOrigin: http://127.0.0.1:1\r\n\r\n",  // another page
      "GET /api/access-log HTTP/1.1\r\nHost: evil.example\r\n\r\n",                                // another host
  };
  std::vector<int> held;
  // With 90 connections each of the three requests is sent 30 times, well past the cap of 16. If
  // the server kept refused connections open, they would fill the listener long before the loop
  // ends.
  for (int i = 0; i < 90; ++i) {
    auto reply = testing::SendUntilClosed(addr, "127.0.0.2", requests[i % 3], held);
    ASSERT_TRUE(reply) << "connection " << i << " was not closed after its reply";
    // The limiter's 429 once the client's burst is spent.
    const std::string status = reply->substr(0, 12);
    EXPECT_TRUE(status == "HTTP/1.1 401" || status == "HTTP/1.1 403" || status == "HTTP/1.1 421" ||
                status == "HTTP/1.1 429")
        << i << ": " << *reply;
  }
  EXPECT_EQ(Do("GET", "/api/access-log", {{"Authorization", "Bearer owner-code"}}).status, 200);
  // Closed only after the owner was served; closing earlier would free the connections and prove
  // nothing.
  for (int fd : held) ::close(fd);
}

TEST_F(WebTest, RateLimitAnswers429AfterTheBurst) {
  Start();
  // The burst is 60 requests, so the 61st is the first to be refused.
  for (int i = 0; i < 60; ++i) ASSERT_NE(Do("GET", "/api/access-log").status, 429) << i;
  auto refused = Do("GET", "/api/access-log");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header.Get("Retry-After"), "30");
  // There are 61 entries, 60 answered and one refused: the limiter runs inside the access log, so
  // its 429 is recorded too.
  EXPECT_EQ(LogLinesWhen(61).back()["status"], 429);
  // The static application has no limiter.
  EXPECT_EQ(Do("GET", "/").status, 200);
}

TEST_F(WebTest, AccessLogEntriesAndRollover) {
  settings_->api_token = "right";
  Start();
  std::string ua(200, 'u');
  // The character takes bytes 119 and 120 (counted from 0). A cut to 120 bytes keeps only its
  // first half, which is not valid UTF-8, so the log must hold 119 letters and then U+FFFD, the
  // bytes EF BF BD.
  ua.replace(119, 2, "\xc3\xa9");  // a two-byte character cut at byte 120
  Do("GET", "/api/models", {{"Authorization", "Bearer wrong"}, {"User-Agent", ua}});
  Do("GET", "/api/models", {{"Cookie", "TOVRANI_SESSION=x"}});
  Do("GET", "/engine/api/state");
  auto lines = LogLinesWhen(3);
  ASSERT_EQ(lines.size(), 3u);
  // The field tells that a credential was sent, not that it was accepted: this request had a wrong
  // code and got 401. The session cookie in the next entry counts the same way.
  EXPECT_EQ(lines[0]["authed"], true);
  EXPECT_EQ(lines[0]["status"], 401);
  EXPECT_EQ(lines[0]["ua"], std::string(119, 'u') + "\xef\xbf\xbd");
  EXPECT_EQ(lines[1]["authed"], true);
  EXPECT_EQ(lines[2]["authed"], false);
  // A request without a User-Agent leaves the key out instead of logging an empty text.
  EXPECT_FALSE(lines[2].contains("ua"));
  // Read as raw text because the order of the keys matters here, and the parsed object sorts them.
  std::ifstream raw(dir_.path() + "/access.jsonl");
  std::string first;
  std::getline(raw, first);
  EXPECT_EQ(first.rfind("{\"ts\":", 0), 0u);
  EXPECT_NE(first.find("\"ip\":\"127.0.0.1\",\"method\":\"GET\",\"path\":\"/api/models\",\"status\":401,\"ms\":"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/access.jsonl").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must let the owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Over 5 MiB the next line starts a new generation.
  {
    // 5 * 1024 * 1024 bytes on top of the three entries puts the file over the limit, whatever
    // those entries weigh.
    std::ofstream big(dir_.path() + "/access.jsonl", std::ios::app);
    big << std::string(5 * 1024 * 1024, 'x') << "\n";
  }
  Do("GET", "/api/models?token=right");
  // The rename must be seen before the log is read again: until then the current file holds the
  // filler line, which LogLines cannot parse.
  EXPECT_TRUE(tovrani::testing::Eventually([&] { return std::filesystem::exists(dir_.path() + "/access.jsonl.1"); },
                                           std::chrono::seconds(5)));
  EXPECT_EQ(LogLinesWhen(1).size(), 1u);
}

TEST_F(WebTest, AccessLogReadsNewestFirstAcrossGenerations) {
  // Writes n entries whose paths carry the numbers from up to from + n - 1, then one broken line
  // that the reader must skip without counting it.
  auto write = [&](const std::string& name, int from, int n) {
    std::ofstream out(dir_.path() + "/" + name);
    for (int i = from; i < from + n; ++i) {
      out << R"({"ts":"t","ip":"1","method":"GET","path":"/api/)" << i << R"(","status":200,"ms":1,"authed":false})"
          << "\n";
    }
    out << "not json\n";
  };
  Start();
  // The reply says null, not an empty list. The request itself is missing from it because its
  // entry is written after the handler returns.
  auto empty = Do("GET", "/api/access-log");
  EXPECT_EQ(empty.body, "{\"entries\":null}\n");
  // The older file gets 0 to 249 and the current one 250 to 349. Of the newest 300, the first 100
  // are 349 down to 250, and the other 200 come from the older file, 249 down to 50.
  write("access.jsonl.1", 0, 250);
  write("access.jsonl", 250, 100);
  auto reply = Do("GET", "/api/access-log");
  EXPECT_TRUE(reply.body.starts_with(
      R"({"entries":[{"ts":"t","ip":"1","method":"GET","path":"/api/349","status":200,"ms":1,"authed":false},)"))
      << reply.body.substr(0, 200);
  auto j = nlohmann::json::parse(reply.body);
  ASSERT_EQ(j["entries"].size(), 300u);
  EXPECT_EQ(j["entries"][0]["path"], "/api/349");
  EXPECT_EQ(j["entries"][99]["path"], "/api/250");
  EXPECT_EQ(j["entries"][100]["path"], "/api/249");
  EXPECT_EQ(j["entries"][299]["path"], "/api/50");
}

TEST_F(WebTest, EngineProxyAttachesTheCodeAndReportsAnAbsentEngine) {
  settings_->api_token = "CODE";
  std::string seen_auth, seen_uri;
  gateway_ = std::make_unique<net::Server>([&](net::ResponseWriter& w, net::Request& r) {
    // Records what the engine receives, to be compared once the reply is back.
    seen_auth = r.header.Get("Authorization");
    seen_uri = r.RequestURI();
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write(R"({"app":"tovrani-engine"})");
  });
  ASSERT_TRUE(gateway_->Listen("127.0.0.1:0"));
  ASSERT_TRUE(gateway_->Start());
  Start(gateway_->Addr());
  auto state = Do("GET", "/engine/api/state?token=CODE");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, R"({"app":"tovrani-engine"})");
  EXPECT_EQ(seen_auth, "Bearer CODE");
  // The "/engine" prefix is removed and the query is kept; the code also arrives as a bearer
  // header, though the client sent it only in the URL.
  EXPECT_EQ(seen_uri, "/api/state?token=CODE");
  gateway_->Stop();
  // The address is still configured but nobody listens there, so the reply names it together with
  // the start command.
  auto down = Do("GET", "/engine/api/state?token=CODE");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, R"({"addr":")" + gateway_->Addr() +
                           R"(","error":"engine not running","hint":"start it with: tovrani engine start"})" + "\n");
}

// With the engine in this process its sockets are handed to it, after the web server's guard
// and with the code attached; every other engine request still goes to its address.
TEST_F(WebTest, EngineSocketsGoToTheEngineInThisProcessBehindTheGuard) {
  settings_->api_token = "CODE";
  // Nothing answers on this port, so a request sent to the address ends in 502, while one handed
  // over directly gets the handler's 426. The status alone tells which way it went.
  tovrani::testing::RefusedPort down;
  std::mutex mu;
  std::vector<std::string> handed;  // "<Authorization> <URI>" of each request the engine got
  engine_handler_ = [&](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lk(mu);
      handed.push_back(r.header.Get("Authorization") + " " + r.RequestURI());
    }
    net::Error(w, "engine here", 426);
  };
  Start("127.0.0.1:" + std::to_string(down.port()));
  const std::vector<std::pair<std::string, std::string>> upgrade = {{"Connection", "Upgrade"},
                                                                    {"Upgrade", "websocket"}};
  struct Case {
    std::string name, path;
    bool upgrade;
    int status;
    std::vector<std::string> handed;
  };
  // In the second case "/engine/ws?token=CODE" reaches the handler as "/ws?token=CODE" with
  // "Bearer CODE" attached. In the other two the list must stay empty: the guard stopped one, and
  // the other went to the address.
  const std::vector<Case> cases = {
      {"socket without the code", "/engine/ws", true, 401, {}},
      {"socket with the code", "/engine/ws?token=CODE", true, 426, {"Bearer CODE /ws?token=CODE"}},
      {"plain request", "/engine/api/state?token=CODE", false, 502, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      handed.clear();
    }
    auto r = Do("GET", c.path, c.upgrade ? upgrade : decltype(upgrade){});
    EXPECT_EQ(r.status, c.status) << r.body;
    // The handler fills the list on a server thread, so reading it takes the same lock.
    std::lock_guard lk(mu);
    EXPECT_EQ(handed, c.handed);
  }
}

// While the engine still starts, a request that needs nothing of it is answered at once and one
// that needs it waits, then gets the started engine's answer.
TEST_F(WebTest, ARequestDuringTheEngineStartGetsTheAnswerOfAfter) {
  gateway_ = std::make_unique<net::Server>([](net::ResponseWriter& w, net::Request&) {
    net::WriteJSONText(w, net::kStatusOK, R"({"app":"tovrani-engine"})");
  });
  ASSERT_TRUE(gateway_->Listen("127.0.0.1:0"));
  ASSERT_TRUE(gateway_->Start());
  std::promise<EngineParts> started;
  // A valid future takes precedence over the engine address and handler given to Start, so
  // handlers that need the engine wait until the promise is kept.
  engine_ = started.get_future().share();
  Start();
  const Reply early = Do("GET", "/api/setup/status");
  EXPECT_EQ(early.status, 200);
  EXPECT_EQ(early.body, "{\"needs_setup\":true,\"signed_in\":true}\n");

  auto waiting = std::async(std::launch::async, [this] { return Do("GET", "/engine/api/state"); });
  // One busy connection thread shows that the request has reached the server and is being held.
  // Only then is the engine announced; otherwise the request might arrive late and never have to
  // wait.
  ASSERT_TRUE(tovrani::testing::Eventually([&] { return server_->ConnectionThreads() == 1; }));
  started.set_value({.addr = gateway_->Addr()});
  const Reply proxied = waiting.get();
  EXPECT_EQ(proxied.status, 200);
  EXPECT_EQ(proxied.body, std::string(R"({"app":"tovrani-engine"})") + "\n");
  EXPECT_EQ(Do("GET", "/api/setup/status").body, early.body);
}

TEST_F(WebTest, NoEngineAddressAnswersTheRestartHint) {
  Start(std::string());
  auto r = Do("GET", "/engine/api/state");
  // With no address configured there is none to report, so this body has another hint than that of
  // an engine that went down.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"engine not running\",\"hint\":\"restart Tovrani with: tovrani start\"}\n");
}

TEST_F(WebTest, EventsStreamReadyThenPings) {
  Start();
  // The stream goes on as long as the server pings, so it is read in chunks instead of being
  // awaited as a whole reply.
  auto resp = net::Client{}.Get(base::Context::Background(), "http://" + server_->Addr() + "/events");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/event-stream");
  std::string got;
  (void)resp->Stream([&](std::string_view chunk) {
    // Chunks may split an event anywhere, so the search runs over all text so far. Returning false
    // ends the reading at the first ping.
    got += chunk;
    return got.find("event: ping") == std::string::npos;
  });
  resp->Close();
  EXPECT_EQ(got.rfind("event: ready\ndata: {\"ok\":true}\n\n", 0), 0u);
  EXPECT_NE(got.find("event: ping\ndata: {\"ts\":"), std::string::npos);
}

TEST_F(WebTest, DelegateChecksMethodAndBody) {
  Start();
  auto get = Do("GET", "/api/delegate");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST only\n");
  auto bad = Do("POST", "/api/delegate", {}, "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "bad request\n");
  // No flow is wired in this test, yet the wrong method and the bad body got their own errors
  // first; only a valid request learns that the route is not available.
  EXPECT_EQ(Do("POST", "/api/delegate", {}, R"({"task":"t"})").body, "/api/delegate is not available in this build\n");
}

// The flow serve wires: the brain plans, the worker does each step, the brain combines; the
// events stream as they come, in the flow's own order.
TEST_F(WebTest, DelegateRunsTheBrainWorkerFlowOnTheModelServer) {
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  // Two replies match the model "brain", and they are used in order: the first is the plan, a JSON
  // array with one step, and the second is the final answer. The worker answers in between.
  ASSERT_TRUE((*fake)->AddReplies(nlohmann::json::array({
      {{"match", {{"model", "brain"}}}, {"events", {{{"text", "[\"write a\"]"}}}}},
      {{"match", {{"model", "worker"}}}, {"events", {{{"text", "A"}}}}},
      {{"match", {{"model", "brain"}}}, {"events", {{{"text", "final"}}}}},
  })));
  // Set before Start, which copies both the address and the flow.
  model_url_ = (*fake)->URL();
  delegate_ = DelegateFlow();
  Start();
  auto ok = Do("POST", "/api/delegate", {{"Content-Type", "application/json"}},
               R"({"task":"the task","brain":"brain","worker":"worker"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header.Get("Content-Type"), "text/event-stream");
  // Index 0 marks events of the first and only step, and -1 those of the flow as a whole. The
  // reply can be compared in full because the stream closes after "done".
  EXPECT_EQ(ok.body,
            "data: {\"kind\":\"status\",\"detail\":\"planning with brain\",\"index\":-1}\n\n"
            "data: {\"kind\":\"plan\",\"tasks\":[\"write a\"],\"index\":-1}\n\n"
            "data: {\"kind\":\"task\",\"detail\":\"write a\",\"index\":0}\n\n"
            "data: {\"kind\":\"token\",\"delta\":\"A\",\"index\":0}\n\n"
            "data: {\"kind\":\"status\",\"detail\":\"synthesizing final answer\",\"index\":-1}\n\n"
            "data: {\"kind\":\"token\",\"delta\":\"final\",\"index\":-1}\n\n"
            "data: {\"kind\":\"done\",\"index\":-1}\n\n");
}

}  // namespace
}  // namespace tovrani::live
