#include "gateway/gateway.hpp"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/test_support.hpp"
#include "net/http_client.hpp"

namespace tovrani::gateway {
namespace {

using testing::Eventually;
using testing::TempDir;

struct Reply {
  int status = 0;
  std::string body;
  std::string type;
};

// A gateway served on a free loopback port, with a real registry, supervisor and bus.
struct Served {
  TempDir dir;
  std::shared_ptr<std::string> code = std::make_shared<std::string>();
  std::shared_ptr<std::vector<std::string>> warnings = std::make_shared<std::vector<std::string>>();
  std::mutex warn_mu;
  std::unique_ptr<Gateway> g = std::make_unique<Gateway>();
  std::string url;

  void Fill() {
    g->Shared.Reg = std::make_shared<registry::Registry>();
    g->Shared.Reg->PersistToolsAt(std::filesystem::path(dir.path()) / "disabled_tools.json");
    g->Shared.Bus = bus::Bus::New(dir.path());
    g->Shared.Sup = std::make_shared<supervisor::Supervisor>();
    g->Shared.Sup->Reg = g->Shared.Reg;
    g->Shared.Sup->Bus = g->Shared.Bus;
    auto code_ptr = code;
    g->Token = [code_ptr] { return *code_ptr; };
    auto warns = warnings;
    g->Auth = TokenAuth(g->Token, [this, warns](const std::string& line) {
      std::lock_guard lk(warn_mu);
      warns->push_back(line);
    });
  }
  void Serve() {
    auto u = g->Start("127.0.0.1:0");
    ASSERT_TRUE(u) << u.error().Message();
    url = *u;
  }
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::ClientRequest req;
    req.method = method;
    req.url = url + path;
    req.body = body;
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) req.header.Set(k, v);
    net::Client c;
    auto r = c.Do(base::Context::Background(), req);
    if (!r) return {-1, r.error().Message(), ""};
    auto b = r->ReadAll();
    return {r->status, b ? *b : "", r->header.Get("Content-Type")};
  }
};

constexpr const char* kUnauthorized =
    "{\"error\":\"unauthorized\",\"hint\":\"engine calls need the device token (Authorization: Bearer …); Tovrani's "
    "own CLI and UI attach it automatically\"}\n";

TEST(Gateway, BindRuleAcceptsOnlyLoopback) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  for (auto c : std::vector<Case>{{"127.0.0.1:0", true},
                                  {"127.5.6.7:80", true},
                                  {"localhost:8811", true},
                                  {"[::1]:8811", true},
                                  {"0.0.0.0:8811", false},
                                  {":8811", false},
                                  {"example.com:8811", false},
                                  {"10.0.0.1:8811", false},
                                  {"127.0.0.1", false}}) {
    EXPECT_EQ(IsLoopback(c.addr), c.loopback) << c.addr;
  }
  Gateway g;
  auto r = g.Start("0.0.0.0:0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "refusing non-loopback engine bind \"0.0.0.0:0\": the engine is a loopback-only internal lane — expose it "
            "through the product server's authenticated /engine proxy, or pass --insecure to accept the risk");
  auto open = g.Start("0.0.0.0:0", {.AllowInsecureBind = true});  // no code: still refused
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().Message().find("without an access code"), std::string::npos);
}

TEST(Gateway, InsecureListenerRefusesOnceTheCodeIsCleared) {
  Served s;
  s.Fill();
  *s.code = "secret-code";
  auto u = s.g->Start("0.0.0.0:0", {.AllowInsecureBind = true});
  ASSERT_TRUE(u) << u.error().Message();
  std::string port = u->substr(u->rfind(':'));
  s.url = "http://127.0.0.1" + port;
  EXPECT_EQ(s.Do("GET", "/healthz", "", {{"Authorization", "Bearer secret-code"}}).status, 200);
  s.code->clear();
  EXPECT_EQ(s.Do("GET", "/healthz").status, 401);
}

TEST(Gateway, TokenCheck) {
  Served s;
  s.Fill();
  s.Serve();
  // No code: everything passes and the warning appears once.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.Do("GET", "/healthz").body, "ok");
  {
    std::lock_guard lk(s.warn_mu);
    ASSERT_EQ(s.warnings->size(), 1u);
    EXPECT_EQ(s.warnings->front().substr(0, 34), "engine gateway is UNAUTHENTICATED:");
  }
  *s.code = "zelvo_abc";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 401},
      {{{"Authorization", "bearer zelvo_abc"}}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "Basic zelvo_abc"}}, 401},
      {{{"Authorization", "Bearer zelvo_abc"}}, 200},
      {{{"Authorization", "Bearer abc"}}, 200},  // the prefix is part of no code
      {{{"X-Tovrani-Token", "zelvo_abc"}}, 200},
      {{{"Authorization", "bearer x"}, {"X-Tovrani-Token", "zelvo_abc"}}, 200},
      {{{"Authorization", "Bearer zelvo_abc"}, {"X-Tovrani-Token", "wrong"}}, 200},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/healthz", "/", "/api/state"}) {
      auto r = s.Do("GET", path, "", c.headers);
      EXPECT_EQ(r.status, c.status) << path;
      if (c.status == 401) {
        EXPECT_EQ(r.body, kUnauthorized);
        EXPECT_EQ(r.type, "application/json");
      }
    }
  }
}

TEST(Gateway, CrossSiteRules) {
  Served s;
  s.Fill();
  s.Serve();
  std::string host = s.url.substr(7);
  struct Case {
    std::string code;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"", {{"Origin", "http://evil.example"}}, 403},
      {"", {{"Origin", "null"}}, 403},
      {"", {{"Origin", "http://" + host}}, 200},
      {"", {{"Host", "evil.example:80"}}, 421},
      {"", {{"Host", "localhost:1"}}, 200},
      {"c",
       {{"Host", "tailnet-name:8810"}, {"Origin", "https://tailnet-name:8810"}, {"Authorization", "Bearer c"}},
       200},
      {"c", {{"Host", "tailnet-name:8810"}, {"Origin", "https://other:8810"}, {"Authorization", "Bearer c"}}, 403},
  };
  for (const auto& c : cases) {
    *s.code = c.code;
    auto r = s.Do("GET", "/healthz", "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers.front().second;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "cross-origin request refused\n");
    }
  }
}

// The access check reads the settings once for a request on a loopback Host: the host rule
// needs them only for a foreign one.
TEST(Gateway, ALoopbackRequestReadsTheSettingsOnce) {
  Served s;
  s.Fill();
  auto reads = std::make_shared<std::atomic<int>>(0);
  s.g->Token = [code = s.code, reads] {
    ++*reads;
    return *code;
  };
  s.g->Auth = TokenAuth(s.g->Token, {});
  s.Serve();
  for (const char* code : {"", "c"}) {
    *s.code = code;
    reads->store(0);
    auto r = s.Do("GET", "/healthz", "", {{"Authorization", "Bearer c"}});
    EXPECT_EQ(r.status, 200) << code;
    EXPECT_EQ(reads->load(), 1) << code;
  }
}

TEST(Gateway, RouteTable) {
  Served s;
  s.Fill();
  s.Serve();
  EXPECT_EQ(RoutePatterns().size(), 84u);
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "ok"},
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/api/tools/", 404, "404 page not found\n"},
      {"GET", "/api/sessions", 501, "/api/sessions is not available in this build\n"},
      {"GET", "/ws", 501, "/ws is not available in this build\n"},
      {"GET", "/api/attachments/abc", 404, "no such attachment\n"},
      {"GET", "/api/attachments", 405, "POST only\n"},
      {"GET", "/api/tools/toggle", 405, "POST only\n"},
      {"POST", "/api/authz/tools", 405, "GET only\n"},
      {"GET", "/api/call", 405, "POST only\n"},
      {"GET", "/api/tools", 200, "null\n"},
      {"GET", "/api/services", 200, "[]\n"},
      {"GET", "/api/surfaces", 200, "{}\n"},
      {"POST", "/api/state", 200,
       "{\"app\":\"tovrani-engine\",\"dev\":false,\"running\":0,\"services\":0,\"store\":{\"state\":\"ok\"},\"tools\":0,\"version\":\"0.1.0\"}\n"},
      {"POST", "/api/model/ready", 200, "{\"status\":\"chat disabled\"}\n"},
      {"POST", "/api/model/stop", 503, "chat disabled\n"},
      {"POST", "/api/chat", 503, "chat disabled: no model provider configured (start with --ollama)\n"},
      {"POST", "/api/project/root", 400, "body must be {path}\n"},
      {"GET", "/api/models/state", 200, "{\"states\":[]}\n"},
  };
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  auto index = s.Do("GET", "/");
  EXPECT_EQ(index.type, "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Tovrani Engine</title>"), std::string::npos);
}

// The streams package's rows are served once the gateway has their dependencies.
TEST(Gateway, StreamRoutesServedWithTheirDependencies) {
  Served s;
  s.Fill();
  s.g->Streams = std::make_shared<streams::Deps>();
  s.Serve();
  auto r = s.Do("GET", "/api/sessions");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "session store unavailable\n");
}

TEST(Gateway, ToolsTogglesAndDirectCalls) {
  Served s;
  s.Fill();
  // The subjects the engine's turns would set.
  auto subjects = std::make_shared<authz::SessionTable>();
  s.g->Shared.Subjects = subjects;
  auto calls = std::make_shared<std::atomic<int>>(0);
  mcpclient::ToolSchema a{"alpha", "first", R"({"type":"object"})", std::nullopt};
  mcpclient::ToolSchema b{"beta", "second", "", std::nullopt};
  s.g->Shared.Sup->MountInproc("svc", "", {a, b}, [calls](const base::Context&, const std::string& tool, const Json&) {
    ++*calls;
    return Json{{"result", "ran " + tool}};
  });
  s.Serve();
  auto tools = base::json::Parse(s.Do("GET", "/api/tools").body);
  ASSERT_TRUE(tools && tools->is_array() && tools->size() == 2) << s.Do("GET", "/api/tools").body;
  EXPECT_EQ(
      s.Do("GET", "/api/tools")
          .body.rfind("[{\"service\":\"svc\",\"name\":\"alpha\",\"description\":\"first\",\"enabled\":true,"
                      "\"inputSchema\":{\"type\":\"object\"},\"service_status\":\"running\",\"service_live\":true}",
                      0),
      0u);
  EXPECT_EQ((*tools)[1].count("inputSchema"), 0u);

  EXPECT_EQ(s.Do("POST", "/api/tools/toggle", R"({"tool":"alpha","enabled":false})").body,
            "{\"enabled\":false,\"tool\":\"alpha\"}\n");
  EXPECT_EQ(s.Do("POST", "/api/tools/toggle", R"({"tool":"x","service":"svc","enabled":true})").body,
            "{\"count\":2,\"enabled\":true,\"service\":\"svc\"}\n");
  EXPECT_EQ(s.Do("POST", "/api/tools/toggle", R"({"tool":"beta","enabled":false})").status, 200);
  EXPECT_EQ(s.Do("POST", "/api/tools/toggle", R"({"tool":"nope","enabled":false})").body, "unknown tool\n");
  EXPECT_EQ(s.Do("POST", "/api/tools/toggle", R"({"service":"nope","enabled":false})").body, "unknown service\n");
  EXPECT_EQ(s.Do("POST", "/api/tools/toggle", R"({"enabled":false})").status, 400);
  auto saved = base::ReadFile(std::filesystem::path(s.dir.path()) / "disabled_tools.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("beta"), std::string::npos);

  // Without a registered session nothing runs.
  for (const char* body : {R"({"tool":"alpha","args":{}})", R"({"tool":"alpha","args":{"session_id":7}})",
                           R"({"tool":"alpha","args":{"session_id":"unknown-s"}})"}) {
    auto r = s.Do("POST", "/api/call", body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.type, "application/json");
    EXPECT_EQ(r.body,
              "{\"tool\":\"alpha\",\"error\":\"this call carries no Tovrani session, so \\\"alpha\\\" cannot run "
              "here\",\"reason\":\"no_subject\"}\n");
  }
  EXPECT_EQ(calls->load(), 0);
  authz::Subject subj;
  subj.Session = "s-call-test";
  subjects->Set("s-call-test", subj);
  auto ok =
      base::json::Parse(s.Do("POST", "/api/call", R"({"tool":"alpha","args":{"session_id":"s-call-test"}})").body);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["result"], "{\"result\":\"ran alpha\"}") << ok->dump();
  EXPECT_FALSE(ok->contains("error"));
  auto off =
      base::json::Parse(s.Do("POST", "/api/call", R"({"tool":"beta","args":{"session_id":"s-call-test"}})").body);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["reason"], "tool_off") << off->dump();
  subjects->Clear("s-call-test");
  EXPECT_EQ(calls->load(), 1);

  auto policy = base::json::Parse(s.Do("GET", "/api/authz/tools").body);
  ASSERT_TRUE(policy);
  EXPECT_EQ((*policy)["known"], false);
  EXPECT_EQ((*policy)["granted"], 0);
  EXPECT_EQ((*policy)["restricted"], false);
  EXPECT_EQ((*policy)["tools"], Json::array({"alpha"}));
  EXPECT_TRUE((*policy)["denied"].contains("beta"));
}

TEST(Gateway, ServicesMaskSecrets) {
  EXPECT_EQ(
      MaskCommandSecrets({"srv", "--api-key=abc", "--token", "t0k", "--author", "me", "--port", "80", "--key"}),
      (std::vector<std::string>{"srv", "--api-key=•••", "--token", "•••", "--author", "•••", "--port", "80", "--key"}));
  EXPECT_EQ(MaskURLSecrets("https://u:pw@h.example/p?key=1&x=2#f"), "https://u:•••@h.example/p?key=•••&x=•••#f");
  EXPECT_EQ(MaskURLSecrets("http://h/p"), "http://h/p");
  Served s;
  s.Fill();
  registry::ServiceSpec spec;
  spec.ID = "m";
  spec.Kind = "mcp_stdio";
  spec.Command = {"run", "--password", "hunter2"};
  spec.Env = {{"B_TOKEN", "v1"}, {"A", "v2"}};
  spec.Enabled = true;
  s.g->Shared.Reg->Register(spec);
  s.Serve();
  auto body = s.Do("GET", "/api/services").body;
  EXPECT_EQ(body.find("hunter2"), std::string::npos);
  EXPECT_EQ(body.find("v1"), std::string::npos);
  EXPECT_EQ(body.substr(0, 100),
            std::string("[{\"spec\":{\"id\":\"m\",\"kind\":\"mcp_stdio\",\"command\":[\"run\",\"--password\",\"•••\"],"
                        "\"enabled\":true,\"env_keys\":[\"A\",\"B_TOKEN\"]}")
                .substr(0, 100));
  auto surfaces = base::json::Parse(s.Do("GET", "/api/surfaces").body);
  ASSERT_TRUE(surfaces);
  EXPECT_EQ((*surfaces)["plugin"][0]["service"], "m");
}

// A service's tools and the tool list carry the peer's schema compacted, its keys in the peer's
// order; a schema that is not JSON reads as null.
TEST(Gateway, ToolViewsKeepThePeersSchemaOrder) {
  Served s;
  s.Fill();
  mcpclient::ToolSchema a{"alpha", "first", R"({ "type": "object", "properties": {"b": {}, "a": {}} })",
                          mcpclient::ToolAnnotations{.ReadOnlyHint = true, .DestructiveHint = false}};
  mcpclient::ToolSchema b{"beta", "<second>", "not json", std::nullopt};
  s.g->Shared.Sup->MountInproc("svc", "", {a, b},
                               [](const base::Context&, const std::string&, const Json&) { return Json(); });
  s.Serve();
  const std::string schema = R"({"type":"object","properties":{"b":{},"a":{}}})";
  auto services = s.Do("GET", "/api/services").body;
  EXPECT_NE(services.find(R"("tools":[{"name":"alpha","description":"first","inputSchema":)" + schema +
                          R"(,"annotations":{"destructiveHint":false,"readOnlyHint":true}},)"
                          R"({"name":"beta","description":"\u003csecond\u003e","inputSchema":null}]})"),
            std::string::npos)
      << services;
  EXPECT_EQ(s.Do("GET", "/api/tools").body,
            R"([{"service":"svc","name":"alpha","description":"first","enabled":true,"inputSchema":)" + schema +
                R"(,"service_status":"running","service_live":true},)"
                R"({"service":"svc","name":"beta","description":"\u003csecond\u003e","enabled":true,)"
                R"("inputSchema":null,"service_status":"running","service_live":true}])"
                "\n");
}

TEST(Gateway, ConfigChecksEveryKeyBeforeChanging) {
  TempDir data;
  Served s;
  s.Fill();
  s.g->Shared.Settings = std::make_shared<const auth::Store>(data.path(), data.Path() / "secret.key");
  auto delegate = std::make_shared<std::string>("d0");
  s.g->Core.DelegateModelGet = [delegate] { return *delegate; };
  s.g->Core.DelegateModelSet = [delegate](const std::string& m) { *delegate = m; };
  s.Serve();
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> refused = {
      {"", 400, "bad request\n"},
      {R"({"vision_max_tokens":1.5})", 400, "bad request\n"},
      {R"({"delegate_model":"d1","vision_max_tokens":4001})", 400, "vision_max_tokens must be 0..4000\n"},
      {R"({"vision_model":"v","vision_max_tokens":-1})", 400, "vision_max_tokens must be 0..4000\n"},
      {R"({"vision_thinking":"maybe"})", 400, "vision_thinking must be auto, off or on\n"},
      {R"({"vision_thinking_max_tokens":8001})", 400, "vision_thinking_max_tokens must be 0..8000\n"},
  };
  const std::string before = s.Do("GET", "/api/config").body;
  for (const auto& c : refused) {
    auto r = s.Do("POST", "/api/config", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
    EXPECT_EQ(s.Do("GET", "/api/config").body, before) << c.body;
  }
  auto ok = s.Do("POST", "/api/config",
                 R"({"delegate_model":"d2","vision_thinking":"  ON ","vision_max_tokens":4000,"vision_model":" v "})");
  EXPECT_EQ(ok.body,
            "{\"delegate_model\":\"d2\",\"vision_max_tokens\":4000,\"vision_model\":\"v\",\"vision_thinking\":\"on\","
            "\"vision_thinking_max_tokens\":0}\n");
  EXPECT_EQ(s.Do("PUT", "/api/config", R"({"vision_model":"other"})").body, ok.body);
}

}  // namespace
}  // namespace tovrani::gateway
