/*
 * Runs the real handler behind a real listening socket, so route tests go through the whole HTTP
 * path. A test calls Start first, since Do needs server_, and may fill settings_ before or after
 * that. The server loads its settings through the same shared object, so changes are seen at the
 * next load.
 */
#pragma once
// A web server on a free loopback port over a temporary data folder, for the route tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/test_support.hpp"
#include "live/live.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"

namespace tovrani::live::testweb {

struct Reply {
  int status = 0;
  net::Header header;
  std::string body;
  // Parsing does not throw: a body that is not JSON gives a discarded value that the test can
  // check.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request to the server at addr, answered whole.
inline Reply Send(const std::string& addr, const std::string& method, const std::string& path, std::string body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  net::ClientRequest req;
  req.method = method;
  req.url = "http://" + addr + path;
  req.body = std::move(body);
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  auto resp = net::Client{}.Do(base::Context::Background(), req);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
  // A failed request is recorded as a test failure and answered with status 0, so the test runs on
  // to its own checks.
  if (!resp) return {};
  return {resp->status, resp->header, resp->ReadAll().value_or("")};
}

class WebFixture : public ::testing::Test {
 protected:
  // The variable holds for the whole process and replaces an earlier value, so code that reads it
  // directly also lands in the temporary folder.
  void SetUp() override {
    ::setenv("TOVRANI_DATA_DIR", dir_.path().c_str(), 1);
    settings_ = std::make_shared<auth::Creds>();
  }
  void TearDown() override {
    // server_ is null when a test never called Start or when Build failed.
    if (server_) server_->Stop();
  }
  void Start() {
    Config cfg;
    // Port 0 lets the system pick a free port; Do asks server_ for the real address.
    cfg.addr = "127.0.0.1:0";
    cfg.engine_addr = std::string();
    cfg.data_dir = dir_.path();
    cfg.probes = false;
    // The copied pointer keeps the settings alive for as long as the server's handler uses them.
    auto s = settings_;
    cfg.load_settings = [s] { return *s; };
    auto web = Build(std::move(cfg));
    ASSERT_TRUE(web) << web.error().Message();
    server_ = std::make_unique<net::Server>(web->handler);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(server_->Start());
  }
  Reply Do(const std::string& method, const std::string& path, std::string body = "",
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Send(server_->Addr(), method, path, std::move(body), headers);
  }

  tovrani::testing::TempDir dir_;
  std::shared_ptr<auth::Creds> settings_;
  std::unique_ptr<net::Server> server_;
};

}  // namespace tovrani::live::testweb
