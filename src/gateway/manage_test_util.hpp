/*
 * Wires a gateway by hand over temporary folders and drives it through real HTTP requests. The
 * constructor sets up the parts but opens no port; Serve starts the gateway and stores the base
 * URL that Do puts before each path, so it must run before a request. The request helpers go
 * through Do, while ServerFile reads the data folder directly, which lets a test compare an answer
 * with what was written to disk.
 */
#pragma once
// The fixture of the management route tests: a gateway on a loopback port over a fresh data
// folder, with a real registry, supervisor and token store.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/test_support.hpp"
#include "gateway/gateway.hpp"
#include "net/http_client.hpp"

namespace tovrani::gateway::manage_test {

namespace fs = std::filesystem;
using testing::TempDir;

inline fs::path SourceDir() {
  if (const char* d = std::getenv("TOVRANI_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

struct Reply {
  int status = 0;
  std::string body;
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// A gateway on a loopback port whose data folder (settings, skills, server file) is a fresh
// temporary folder.
struct Managed {
  TempDir data, keys, home;
  std::unique_ptr<Gateway> g = std::make_unique<Gateway>();
  std::string url;

  Managed() {
    g->Shared.DataDir = data.path();
    g->Shared.Settings = std::make_shared<const auth::Store>(data.path(), keys.Path() / "secret.key");
    g->Skills.Places = brelm::tools::skills::Places{
        .data_dir = data.path(),
        .env = base::env::Vars::Fixed({{"HOME", home.path()}, {"TOVRANI_DATA_DIR", data.path()}})};
    g->Shared.ProjectRoot = home.path();
    g->Shared.Reg = std::make_shared<registry::Registry>();
    g->Shared.Bus = bus::Bus::New(data.path());
    g->Shared.Sup = std::make_shared<supervisor::Supervisor>();
    // The supervisor gets the same registry and bus objects as the gateway, so both must already
    // be set.
    g->Shared.Sup->Reg = g->Shared.Reg;
    g->Shared.Sup->Bus = g->Shared.Bus;
    g->Mcp.Tokens = std::make_shared<mcpauth::Store>(data.Path() / "mcp_oauth.json", keys.Path() / "secret.key");
    g->Shared.Sup->Token = mcpauth::TokenFunc(g->Mcp.Tokens);
  }
  ~Managed() {
    // Runs while the gateway and the folders still exist; the members go after this body.
    g->Shared.Sup->StopAll();
    g.reset();
  }
  void Serve() {
    // Port 0 lets the system pick a free port, known only from the result.
    auto u = g->Start("127.0.0.1:0");
    ASSERT_TRUE(u) << u.error().Message();
    url = *u;
  }
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& type = "application/json") {
    net::ClientRequest req;
    req.method = method;
    req.url = url + path;
    req.body = body;
    if (!body.empty()) req.header.Set("Content-Type", type);
    auto r = net::Client{}.Do(base::Context::Background(), req);
    // Status -1 marks a request that got no response, with the error text as the body.
    if (!r) return {-1, r.error().Message()};
    return {r->status, r->ReadAll().value_or("")};
  }
  Reply Post(const std::string& path, const Json& body) { return Do("POST", path, body.dump()); }
  std::string ServerFile() { return base::ReadFile(data.Path() / "mcp_servers.json").value_or(""); }
  Json Servers() { return Do("GET", "/api/mcp/servers").json()["servers"]; }
  Json Server(const std::string& name) {
    for (const auto& s : Servers()) {
      if (s["name"] == name) return s;
    }
    return nullptr;
  }
};

inline Json StubServer() {
  return Json{{"command", "python3"}, {"args", {(SourceDir() / "tests/fakes/mcp/stub_server.py").string()}}};
}

}  // namespace tovrani::gateway::manage_test
