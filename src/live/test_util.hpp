#pragma once
// A web server on a free loopback port over a temporary data folder, for the route tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "fakes/test_support.hpp"
#include "live/live.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"

namespace tovrani::live::testing {

struct Reply {
  int status = 0;
  net::Header header;
  std::string body;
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
  if (!resp) return {};
  return {resp->status, resp->header, resp->ReadAll().value_or("")};
}

// The variables of a test's web server: a home, a secret key file and a data folder under the
// test's temporary folder, and the search path the test process was given.
inline base::env::Vars TestVars(const std::string& root) {
  return base::env::Vars::Fixed({{"HOME", root + "/home"},
                                 {"PATH", base::env::GetOr("PATH")},
                                 {"TOVRANI_DATA_DIR", root},
                                 {"TOVRANI_SECRET_KEY_FILE", root + "/secret.key"}});
}

class WebFixture : public ::testing::Test {
 protected:
  void SetUp() override { settings_ = std::make_shared<auth::Creds>(); }
  void TearDown() override {
    if (server_) server_->Stop();
    web_ = {};  // joins the server's background jobs
  }
  // Builds the server from deps_ (the test may fill its hooks first) over the temporary folder.
  void Start() {
    Deps d = deps_;
    d.addr = "127.0.0.1:0";
    if (!d.engine_addr) d.engine_addr = std::string();
    if (!d.model_url) d.model_url = "http://127.0.0.1:11434";
    // The project folder is the temporary one, so no test indexes the working folder.
    if (!d.launch_cwd) d.launch_cwd = dir_.path();
    if (!d.zez_izi_root) d.zez_izi_root = "";
    d.data_dir = dir_.path();
    d.env = env_;
    d.probes = false;
    auto s = settings_;
    d.load_settings = [s] { return *s; };
    auto web = Build(std::move(d));
    ASSERT_TRUE(web) << web.error().Message();
    web_ = *web;
    server_ = std::make_unique<net::Server>(web->handler);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(server_->Start());
  }
  // A fresh server from deps_ after the test changed it.
  void Restart() {
    server_->Stop();
    server_.reset();
    web_ = {};
    Start();
  }
  Reply Do(const std::string& method, const std::string& path, std::string body = "",
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Send(server_->Addr(), method, path, std::move(body), headers);
  }

  // The settings file of the server's data folder, for what a test writes or checks there.
  auth::Store Settings() const { return auth::Store::FromVars(env_); }

  tovrani::testing::TempDir dir_;
  base::env::Vars env_ = TestVars(dir_.path());
  std::shared_ptr<auth::Creds> settings_;
  Deps deps_;
  Web web_;
  std::unique_ptr<net::Server> server_;
};

}  // namespace tovrani::live::testing
