#pragma once
// A web server on a free loopback port over a temporary data folder, for the route tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

// One request to the server at addr, answered whole. A body goes as JSON, as the browser
// application and the command line send theirs, unless the headers name another type.
inline Reply Send(const std::string& addr, const std::string& method, const std::string& path, std::string body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  net::ClientRequest req;
  req.method = method;
  req.url = "http://" + addr + path;
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  req.body = std::move(body);
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  auto resp = net::Client{}.Do(base::Context::Background(), req);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
  if (!resp) return {};
  return {resp->status, resp->header, resp->ReadAll().value_or("")};
}

// Sends request bytes on a connection of their own from source (any of 127.0.0.0/8) to addr
// and reads until the server closes it: what was read, or nullopt when the connection could
// not be made or was still open after ten seconds. The descriptor is left open in held, as a
// client that never hangs up keeps it; the caller closes them.
inline std::optional<std::string> SendUntilClosed(const std::string& addr, const std::string& source,
                                                  std::string_view request, std::vector<int>& held) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  held.push_back(fd);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, addr.substr(0, addr.rfind(':')).c_str(), &to.sin_addr);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return got;
    if (n < 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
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
