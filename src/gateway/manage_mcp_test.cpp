// The user MCP server routes and their OAuth sign-in, against the stdio stub and the fake OAuth server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "gateway/manage_test_util.hpp"
#include "mcpclient/mcpclient.hpp"
#include "net/url.hpp"
#include "net/url_parts.hpp"
#include "procgroup/process.hpp"

namespace tovrani::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::TempDir;

using namespace manage_test;

// Drives the MCP server and sign-in routes over HTTP against a Managed engine and compares status
// codes and reply texts, many of them byte for byte. After a request the tests look for its traces
// in the saved server file, the token store and the listing, so a correct reply with a wrong side
// effect still fails. Whatever a test changes in the engine's environment has to be set before
// Serve. The sign-in test follows one session from begin, through Approve as the browser, to
// complete, which stores the token and gets the server running. The last test works on the pending
// table alone, with a clock of its own.
TEST(ManageMCP, AddRefusesBadBodiesAndSavesNothing) {
  Managed m;
  m.Serve();
  struct Case {
    Json body;
    std::string want;
  };
  // The first two bodies fail while being decoded (no name, then args of the wrong type) and share
  // one text. The last has a valid name but neither command nor url, and gets a text of its own,
  // so the order of the checks is visible to the user.
  for (const auto& c : std::vector<Case>{
           {Json{{"command", "python3"}}, "body must be {name, and either command or url}"},
           {Json{{"name", "a"}, {"args", "not-a-list"}}, "body must be {name, and either command or url}"},
           {Json{{"name", "Bad"}, {"command", "python3"}},
            "server name \"Bad\" must be lowercase letters, digits, - or _"},
           {Json{{"name", "ok"}}, "give either a command (npx/uvx/path) for a local server or a url for a remote one"},
       }) {
    auto r = m.Post("/api/mcp/servers", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.body;
  }
  // Only the start of this reply is compared, because more text follows the sentence about PATH.
  auto r = m.Post("/api/mcp/servers", Json{{"name", "ghost"}, {"command", "no-such-tool-xyz"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(base::HasPrefix(r.body, "\"no-such-tool-xyz\" is not installed on this machine (not found on PATH). "))
      << r.body;
  // Covers all five refused adds above: none of them may leave an entry behind.
  EXPECT_EQ(m.ServerFile(), "");
  EXPECT_EQ(m.Do("PUT", "/api/mcp/servers").body, "GET or POST\n");
  EXPECT_EQ(m.Do("GET", "/api/mcp/servers/toggle").body, "POST only\n");

  // The program is looked for on the engine's PATH, the one its services start with.
  Managed bare;
  // PATH names an empty folder, so even sh cannot be found. A lookup that used the test process's
  // own PATH would find it and accept the server.
  TempDir no_programs;
  bare.g->Shared.Env = base::env::Vars::Fixed({{"PATH", no_programs.path()}});
  bare.Serve();
  r = bare.Post("/api/mcp/servers", Json{{"name", "shell"}, {"command", "sh"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(base::HasPrefix(r.body, "\"sh\" is not installed on this machine")) << r.body;
  EXPECT_EQ(bare.ServerFile(), "");
}

TEST(ManageMCP, ListingMasksSecretsAndAStdioServerRuns) {
  Managed m;
  m.Serve();
  // Secrets sit in three places here: the user part of the URL, a query value and a header. The
  // server is added disabled, so nothing has to connect to the invalid host.
  auto r = m.Post("/api/mcp/servers", Json{{"name", "remote"},
                                           {"url", "https://u:p@example.invalid/mcp?key=SEC"},
                                           {"headers", {{"Authorization", "Bearer HSECRET"}}},
                                           {"enabled", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Adding a url server answers "connecting" even when it is disabled; the listing below is what
  // reports "disabled".
  EXPECT_EQ(r.json()["status"], "connecting");
  // Three bullet characters (U+2022) in UTF-8. They replace the whole user part and the query
  // value, while the host, the path and the name "key" stay readable.
  const std::string dots = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
  // Compares the raw bytes, so the order of the fields, the empty command and args of a remote
  // server and the closing newline are all fixed here.
  EXPECT_EQ(m.Do("GET", "/api/mcp/servers").body,
            R"({"servers":[{"name":"remote","type":"http","command":"","args":[],"url":"https://)" + dots +
                "@example.invalid/mcp?key=" + dots +
                R"(","env_keys":[],"header_keys":["Authorization"],"oauth":false,"has_token":false,"enabled":false,)"
                R"("status":"disabled","tools":0}]})"
                "\n");
  Json local = StubServer();
  local["name"] = "local";
  local["env"] = {{"API_KEY", "ESECRET"}};
  r = m.Post("/api/mcp/servers", local);
  ASSERT_EQ(r.status, 200) << r.body;
  // The service id is the server name behind "mcp-". A command server answers "spawning" where a
  // url server answers "connecting".
  EXPECT_EQ(r.body, "{\"ok\":true,\"id\":\"mcp-local\",\"status\":\"spawning\"}\n");

  struct stat st {};
  ASSERT_EQ(::stat((m.data.Path() / "mcp_servers.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The file holds header and env
  // values, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listing = m.Do("GET", "/api/mcp/servers").body;
  // "SEC" is also a part of "HSECRET" and "ESECRET", so finding any one of the three fails the
  // first search already.
  for (const char* secret : {"SEC", "HSECRET", "ESECRET", "u:p"}) EXPECT_EQ(listing.find(secret), std::string::npos);
  Json remote = m.Server("remote");
  EXPECT_EQ(
      remote["url"],
      "https://\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2@example.invalid/mcp?key=\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  EXPECT_EQ(remote["header_keys"], Json({"Authorization"}));
  EXPECT_EQ(remote["status"], "disabled");
  EXPECT_EQ(remote["has_token"], false);
  // The add answers before the process is up, so the status has to be polled; the tool count is
  // read only after "running".
  EXPECT_TRUE(Eventually([&] { return m.Server("local")["status"] == "running"; }));
  Json running = m.Server("local");
  EXPECT_EQ(running["env_keys"], Json({"API_KEY"}));
  EXPECT_EQ(running["tools"], 2);
  EXPECT_EQ(m.g->Shared.Reg->Get("mcp-local")->Spec.Dir, m.home.path());  // the live project root

  // A disabled server and an unknown one are told apart: 400 with a hint for the first, 404 for
  // the second.
  r = m.Post("/api/mcp/servers/reconnect", Json{{"name", "remote"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "server is disabled — enable it first\n");
  EXPECT_EQ(m.Post("/api/mcp/servers/reconnect", Json{{"name", "nope"}}).status, 404);
  r = m.Post("/api/mcp/servers/toggle", Json{{"name", "local"}, {"enabled", false}});
  EXPECT_EQ(r.body, "{\"ok\":true,\"status\":\"disabled\"}\n");
  EXPECT_EQ(m.Server("local")["status"], "disabled");
  // A toggle without "enabled" is refused, not read as false, which would switch the server off by
  // omission.
  EXPECT_EQ(m.Post("/api/mcp/servers/toggle", Json{{"name", "local"}}).status, 400);
}

TEST(ManageMCP, ImportAddsWhatPassesAndWarnsOfSharedVariables) {
  Managed m;
  m.Serve();
  Json block = {{"mcpServers",
                 {{"one", {{"command", "python3"}, {"args", {"-c", "pass"}}, {"env", {{"K", "${SHARED_KEY}"}}}}},
                  {"two", {{"command", "missing-runtime-xyz"}}},
                  {"three", {{"url", "https://example.invalid/${SHARED_KEY}"}, {"enabled", false}}}}}};
  // The block is sent inside a Markdown code fence, as it would be copied from a README, and must
  // still parse.
  auto r = m.Post("/api/mcp/servers/import", Json{{"json", "```json\n" + block.dump() + "\n```"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["ok"], true);
  // One bad entry does not fail the import: two of three are added, the reply stays 200 with ok
  // true, and the failure shows only in its own result. The results come sorted by name, so
  // "three" precedes "two".
  EXPECT_EQ(j["added"], 2);
  ASSERT_EQ(j["results"].size(), 3u);
  EXPECT_EQ(j["results"][0]["name"], "one");
  EXPECT_EQ(j["results"][1]["name"], "three");
  EXPECT_EQ(j["results"][1]["status"], "connecting");
  // "one" reads SHARED_KEY in its env and "three" reads it in its url, so the warning on "three"
  // names the other reader.
  EXPECT_NE(j["results"][1]["warning"].get<std::string>().find("${SHARED_KEY} (also read by one)"), std::string::npos);
  EXPECT_EQ(j["results"][2]["name"], "two");
  EXPECT_EQ(j["results"][2]["ok"], false);
  EXPECT_EQ(m.ServerFile().find("two"), std::string::npos);
  r = m.Post("/api/mcp/servers/import", Json{{"json", "  "}});
  EXPECT_EQ(r.status, 400);
  // This body is well-formed JSON with the right key, but some 300 KB long; it gets the same
  // answer as a malformed one.
  EXPECT_EQ(m.Post("/api/mcp/servers/import", Json{{"json", std::string(300000, 'x')}}).body, "body must be {json}\n");
}

TEST(ManageMCP, DeleteRemovesTheServerAndItsToken) {
  Managed m;
  m.Serve();
  ASSERT_EQ(m.Post("/api/mcp/servers", Json{{"name", "r"}, {"url", "https://example.invalid/mcp"}, {"enabled", false}})
                .status,
            200);
  mcpauth::Token t;
  t.access_token = "secret-access";
  // Puts a token into the store directly, without a sign-in. Tokens are keyed by server name,
  // which is how the listing finds this one and how the delete must remove it.
  ASSERT_TRUE(m.g->Mcp.Tokens->Put("r", t));
  EXPECT_EQ(m.Server("r")["has_token"], true);
  EXPECT_EQ(m.Post("/api/mcp/servers/delete", Json{{"name", "r"}}).body, "{\"ok\":true}\n");
  EXPECT_FALSE(m.g->Mcp.Tokens->Get("r").second);
  EXPECT_TRUE(m.Servers().empty());
  // Deleting a name that was never added succeeds, so a repeated delete does no harm; a blank name
  // is still refused.
  EXPECT_EQ(m.Post("/api/mcp/servers/delete", Json{{"name", "never"}}).body, "{\"ok\":true}\n");
  EXPECT_EQ(m.Post("/api/mcp/servers/delete", Json{{"name", "  "}}).status, 400);
}

// tests/fakes/fake_oauth_server.py as a child; it ends when its standard input closes.
class FakeOAuth {
 public:
  // Returns only once the child has printed its port, so Base() can be used as soon as the object
  // exists; a child that prints nothing makes the constructor throw.
  FakeOAuth() {
    procgroup::Command cmd;
    cmd.path = "python3";
    cmd.args = {(SourceDir() / "tests/fakes/fake_oauth_server.py").string()};
    cmd.in = procgroup::Stdio::Pipe();
    cmd.out = procgroup::Stdio::Pipe();
    auto p = procgroup::Start(std::move(cmd));
    if (!p) throw std::runtime_error(p.error().Message());
    proc_ = *p;
    std::string line;
    // One deadline covers the whole loop, not each read.
    auto ctx = base::WithTimeout(base::Context::Background(), 30s).first;
    // A read may return part of the line: "54" and then "321\n" must give port 54321. An empty
    // chunk means the output has ended, so waiting longer would be pointless.
    while (line.find('\n') == std::string::npos) {
      auto chunk = procgroup::ReadSome(ctx, proc_.Stdout());
      if (!chunk || chunk->empty()) throw std::runtime_error("fake OAuth server printed no port");
      line += *chunk;
    }
    base_ = "http://127.0.0.1:" + line.substr(0, line.find('\n'));
  }
  ~FakeOAuth() {
    proc_.CloseStdin();
    // The child gets ten seconds to leave by itself after its input closes and is killed only if
    // that fails.
    if (!proc_.Wait(base::WithTimeout(base::Context::Background(), 10s).first)) (void)proc_.Kill();
    (void)proc_.Wait();
  }
  const std::string& Base() const { return base_; }

 private:
  procgroup::Process proc_;
  std::string base_;
};

// The browser's step: the fake approves at once and redirects to the fixed address.
std::string Approve(const std::string& authorize_url) {
  net::Client browser;
  // The redirect must not be followed: its Location, with the code and state in the query, is the
  // result the test needs.
  browser.transport = net::NewCurlTransport({.follow_redirects = false});
  auto resp = browser.Get(base::Context::Background(), authorize_url);
  EXPECT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  std::string loc = resp->header.Get("Location");
  resp->Close();
  return loc;
}

TEST(ManageOAuth, SignInStoresTheTokenSealedAndTheServerRuns) {
  Managed m;
  FakeOAuth fake;
  m.Serve();
  ASSERT_EQ(m.Post("/api/mcp/servers", Json{{"name", "r2"}, {"url", fake.Base() + "/mcp"}}).status, 200);
  // A blank client_id counts as none given, yet the authorize URL below must still carry one.
  auto r = m.Post("/api/mcp/oauth/begin", Json{{"name", "r2"}, {"client_id", "   "}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json begin = r.json();
  EXPECT_EQ(begin["redirect_uri"], "http://127.0.0.1:8810/mcp/oauth/callback");
  auto u = net::ParseURL(begin["authorize_url"].get<std::string>());
  ASSERT_TRUE(u);
  auto q = net::ParseQuery(u->raw_query).values;
  EXPECT_EQ(q.Get("code_challenge_method"), "S256");
  // The state is the session id. That lets complete find the pending sign-in from the redirected
  // URL alone, with no session in the body.
  EXPECT_EQ(q.Get("state"), begin["session"]);
  EXPECT_EQ(q.Get("redirect_uri"), "http://127.0.0.1:8810/mcp/oauth/callback");
  EXPECT_FALSE(q.Get("client_id").empty());

  std::string redirected = Approve(begin["authorize_url"]);
  r = m.Post("/api/mcp/oauth/complete", Json{{"redirected_url", redirected}});
  EXPECT_EQ(r.body, "{\"ok\":true,\"server\":\"r2\",\"status\":\"connecting\"}\n");
  auto [token, found] = m.g->Mcp.Tokens->Get("r2");
  ASSERT_TRUE(found);
  // The name must be in the file and the access token must not. Checking both shows that the entry
  // was written and that its token is not in plain text.
  std::string stored = base::ReadFile(m.data.Path() / "mcp_oauth.json").value_or("");
  EXPECT_NE(stored.find("r2"), std::string::npos);
  EXPECT_EQ(stored.find(token.access_token), std::string::npos);
  // The server was added without an oauth flag; completing the sign-in sets it in the saved file.
  EXPECT_NE(m.ServerFile().find("\"oauth\": true"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return m.Server("r2")["status"] == "running"; })) << m.Server("r2");
  EXPECT_EQ(m.Server("r2")["tools"], 1);
  EXPECT_EQ(m.Server("r2")["has_token"], true);

  // Sending the same redirect again must fail, because the first complete used up the pending
  // entry.
  r = m.Post("/api/mcp/oauth/complete", Json{{"redirected_url", redirected}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "this sign-in attempt expired or was already used — start it again\n");
  EXPECT_EQ(m.Post("/api/mcp/oauth/disconnect", Json{{"name", "r2"}}).body, "{\"ok\":true}\n");
  EXPECT_FALSE(m.g->Mcp.Tokens->Get("r2").second);
}

TEST(ManageOAuth, RefusalsComeInTheirOrder) {
  Managed m;
  m.Serve();
  Json local = StubServer();
  local["name"] = "loc";
  local["enabled"] = false;
  ASSERT_EQ(m.Post("/api/mcp/servers", local).status, 200);
  struct Case {
    std::string path;
    Json body;
    int status;
    std::string want;
  };
  // The error cases carry neither code nor state, so the server's refusal must be reported before
  // a missing code is. In the second one "no+way" is decoded to "no way" and joined to the error
  // as "e: no way". A code without a session is incomplete, while a code with an unknown session
  // counts as expired.
  for (const auto& c : std::vector<Case>{
           {"/api/mcp/oauth/begin", Json{{"name", "loc"}}, 400,
            "OAuth applies to remote (url) servers only — a local command server authenticates through its own env"},
           {"/api/mcp/oauth/begin", Json{{"name", "x"}}, 404, "unknown server: x"},
           {"/api/mcp/oauth/begin", Json::object(), 400, "body must be {name}"},
           {"/api/mcp/oauth/complete", Json{{"redirected_url", "http://127.0.0.1:8810/cb?error=access_denied"}}, 400,
            "the authorization server refused: access_denied"},
           {"/api/mcp/oauth/complete",
            Json{{"redirected_url", "http://127.0.0.1:8810/cb?error=e&error_description=no+way"}}, 400,
            "the authorization server refused: e: no way"},
           {"/api/mcp/oauth/complete", Json{{"code", "c"}}, 400,
            "need the authorization code (or the full redirected URL)"},
           {"/api/mcp/oauth/complete", Json{{"code", "c"}, {"session", "s"}}, 400,
            "this sign-in attempt expired or was already used — start it again"},
           {"/api/mcp/oauth/complete", Json{{"code", 1}}, 400, "body must be {session, code}"},
       }) {
    auto r = m.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.body;
  }
  // Without a store the answer is 503 even for "x", a name that was never added.
  m.g->Mcp.Tokens.reset();
  EXPECT_EQ(m.Post("/api/mcp/oauth/disconnect", Json{{"name", "x"}}).status, 503);
}

TEST(ManageOAuth, PendingEntriesAreTakenOnceAndExpire) {
  PendingOAuthTable t;
  // A clock the test moves by hand lets entries expire without waiting.
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  t.Now = [&] { return now; };
  t.File("a", PendingOAuth{.Server = "s"});
  auto taken = t.Take("a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Server, "s");
  EXPECT_FALSE(t.Take("a"));
  t.File("b", PendingOAuth{.Server = "s"});
  // 901 seconds must be enough for an entry to expire, so Take finds nothing although "b" was
  // never taken.
  now += 901s;
  EXPECT_FALSE(t.Take("b"));
  t.File("c", PendingOAuth{});
  now += 901s;
  t.File("d", PendingOAuth{});  // filing sweeps the stale entry
  // Only "d" is left: "c" was swept, and "b" must not linger after the failed Take.
  EXPECT_EQ(t.Size(), 1u);
}


}  // namespace
}  // namespace tovrani::gateway
