// The user MCP server routes and their OAuth sign-in, against the stdio stub and the fake OAuth server.
#include <gtest/gtest.h>

#include "gateway/manage_test_util.hpp"
#include "mcpclient/mcpclient.hpp"
#include "net/url.hpp"
#include "net/url_parts.hpp"
#include "procgroup/process.hpp"
#include <sys/stat.h>

namespace tovrani::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::TempDir;

using namespace manage_test;

TEST(ManageMCP, AddRefusesBadBodiesAndSavesNothing) {
  Managed m;
  m.Serve();
  struct Case {
    Json body;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {Json{{"command", "python3"}}, "body must be {name, and either command or url}"},
           {Json{{"name", "a"}, {"args", "not-a-list"}}, "body must be {name, and either command or url}"},
           {Json{{"name", "Bad"}, {"command", "python3"}}, "server name \"Bad\" must be lowercase letters, digits, - or _"},
           {Json{{"name", "ok"}}, "give either a command (npx/uvx/path) for a local server or a url for a remote one"},
       }) {
    auto r = m.Post("/api/mcp/servers", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.body;
  }
  auto r = m.Post("/api/mcp/servers", Json{{"name", "ghost"}, {"command", "no-such-tool-xyz"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(base::HasPrefix(r.body, "\"no-such-tool-xyz\" is not installed on this machine (not found on PATH). "))
      << r.body;
  EXPECT_EQ(m.ServerFile(), "");
  EXPECT_EQ(m.Do("PUT", "/api/mcp/servers").body, "GET or POST\n");
  EXPECT_EQ(m.Do("GET", "/api/mcp/servers/toggle").body, "POST only\n");
}

TEST(ManageMCP, ListingMasksSecretsAndAStdioServerRuns) {
  Managed m;
  m.Serve();
  auto r = m.Post("/api/mcp/servers", Json{{"name", "remote"},
                                          {"url", "https://u:p@example.invalid/mcp?key=SEC"},
                                          {"headers", {{"Authorization", "Bearer HSECRET"}}},
                                          {"enabled", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "connecting");
  Json local = StubServer();
  local["name"] = "local";
  local["env"] = {{"API_KEY", "ESECRET"}};
  r = m.Post("/api/mcp/servers", local);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"id\":\"mcp-local\",\"status\":\"spawning\"}\n");

  struct stat st {};
  ASSERT_EQ(::stat((m.data.Path() / "mcp_servers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listing = m.Do("GET", "/api/mcp/servers").body;
  for (const char* secret : {"SEC", "HSECRET", "ESECRET", "u:p"}) EXPECT_EQ(listing.find(secret), std::string::npos);
  Json remote = m.Server("remote");
  EXPECT_EQ(remote["url"], "https://\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2@example.invalid/mcp?key=\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  EXPECT_EQ(remote["header_keys"], Json({"Authorization"}));
  EXPECT_EQ(remote["status"], "disabled");
  EXPECT_EQ(remote["has_token"], false);
  EXPECT_TRUE(Eventually([&] { return m.Server("local")["status"] == "running"; }));
  Json running = m.Server("local");
  EXPECT_EQ(running["env_keys"], Json({"API_KEY"}));
  EXPECT_EQ(running["tools"], 2);
  EXPECT_EQ(m.g->Reg->Get("mcp-local")->Spec.Dir, m.home.path());  // the live project root

  r = m.Post("/api/mcp/servers/reconnect", Json{{"name", "remote"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "server is disabled — enable it first\n");
  EXPECT_EQ(m.Post("/api/mcp/servers/reconnect", Json{{"name", "nope"}}).status, 404);
  r = m.Post("/api/mcp/servers/toggle", Json{{"name", "local"}, {"enabled", false}});
  EXPECT_EQ(r.body, "{\"ok\":true,\"status\":\"disabled\"}\n");
  EXPECT_EQ(m.Server("local")["status"], "disabled");
  EXPECT_EQ(m.Post("/api/mcp/servers/toggle", Json{{"name", "local"}}).status, 400);
}

TEST(ManageMCP, ImportAddsWhatPassesAndWarnsOfSharedVariables) {
  Managed m;
  m.Serve();
  Json block = {{"mcpServers",
                 {{"one", {{"command", "python3"}, {"args", {"-c", "pass"}}, {"env", {{"K", "${SHARED_KEY}"}}}}},
                  {"two", {{"command", "missing-runtime-xyz"}}},
                  {"three", {{"url", "https://example.invalid/${SHARED_KEY}"}, {"enabled", false}}}}}};
  auto r = m.Post("/api/mcp/servers/import", Json{{"json", "```json\n" + block.dump() + "\n```"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["added"], 2);
  ASSERT_EQ(j["results"].size(), 3u);
  EXPECT_EQ(j["results"][0]["name"], "one");
  EXPECT_EQ(j["results"][1]["name"], "three");
  EXPECT_EQ(j["results"][1]["status"], "connecting");
  EXPECT_NE(j["results"][1]["warning"].get<std::string>().find("${SHARED_KEY} (also read by one)"), std::string::npos);
  EXPECT_EQ(j["results"][2]["name"], "two");
  EXPECT_EQ(j["results"][2]["ok"], false);
  EXPECT_EQ(m.ServerFile().find("two"), std::string::npos);
  r = m.Post("/api/mcp/servers/import", Json{{"json", "  "}});
  EXPECT_EQ(r.status, 400);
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
  ASSERT_TRUE(m.g->MCPTokens->Put("r", t));
  EXPECT_EQ(m.Server("r")["has_token"], true);
  EXPECT_EQ(m.Post("/api/mcp/servers/delete", Json{{"name", "r"}}).body, "{\"ok\":true}\n");
  EXPECT_FALSE(m.g->MCPTokens->Get("r").second);
  EXPECT_TRUE(m.Servers().empty());
  EXPECT_EQ(m.Post("/api/mcp/servers/delete", Json{{"name", "never"}}).body, "{\"ok\":true}\n");
  EXPECT_EQ(m.Post("/api/mcp/servers/delete", Json{{"name", "  "}}).status, 400);
}

}  // namespace
}  // namespace tovrani::gateway
