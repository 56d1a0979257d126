#pragma once
// A real server on 127.0.0.1 with this package's routes over a real bus, a real sessions.db
// in a temporary folder and the real brokers; plus HTTP and WebSocket clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "approvals/approvals.hpp"
#include "bus/bus.hpp"
#include "fakes/test_support.hpp"
#include "gateway/streams/streams.hpp"
#include "net/http_client.hpp"
#include "net/mux.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "questions/questions.hpp"
#include "session/session.hpp"

namespace tovrani::gateway::streams::testing {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
  net::Header header;
  Json json() const { return base::json::Parse(body).value_or(Json()); }
};

class Env {
 public:
  tovrani::testing::TempDir dir;
  std::shared_ptr<session::Store> store;
  std::shared_ptr<bus::Bus> bus = bus::Bus::New("");
  std::shared_ptr<approvals::Broker> approvals = std::make_shared<approvals::Broker>();
  std::shared_ptr<questions::Broker> questions = std::make_shared<questions::Broker>();
  std::shared_ptr<LiveDelegates> delegates = std::make_shared<LiveDelegates>();
  std::shared_ptr<Deps> deps = std::make_shared<Deps>();
  Presence& presence = *deps->Presence;
  net::ServeMux mux;
  net::Server server;
  std::string base;

  Env() {
    auto s = session::Store::Open(dir.path());
    EXPECT_TRUE(s);
    store = *s;
    approvals->Publish = [b = bus](const std::string& t, const Json& d) { b->Publish(t, "approvals", d); };
    questions->Publish = [b = bus](const std::string& t, const Json& d) { b->Publish(t, "questions", d); };
    // Presence decides reachability, as the engine host wires it.
    questions->CanReach = [p = &presence] { return p->LiveClients() > 0; };
    approvals->CanReach = [p = &presence](const approvals::Request&) { return p->LiveClients() > 0; };
    deps->Bus = bus;
    deps->Sessions = store;
    deps->Approvals = approvals;
    deps->Questions = questions;
    deps->Delegates = delegates;
    deps->Getenv = [](const char*) { return std::optional<std::string>(); };
  }
  ~Env() { server.Stop(); }

  // Mounts the routes and serves; call after adjusting deps.
  void Start() {
    // Without the rows' body caps in front: the handlers' own body limits are tested here.
    for (auto& r : Routes(deps)) EXPECT_TRUE(mux.Handle(r.pattern, net::Checked(r, r.handler)));
    server.handler = mux.AsHandler();
    EXPECT_TRUE(server.Listen("127.0.0.1:0"));
    EXPECT_TRUE(server.Start());
    base = "http://" + server.Addr();
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const base::Context& ctx = base::Context::Background()) {
    net::ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.body = body;
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    net::Client c;
    auto resp = c.Do(ctx, req);
    Reply out;
    if (!resp) return out;
    out.status = resp->status;
    out.header = resp->header;
    out.body = resp->ReadAll().value_or("");
    return out;
  }
  Reply Get(const std::string& path) { return Do("GET", path); }
  Reply Post(const std::string& path, const Json& body) { return Do("POST", path, base::json::Marshal(body)); }
};

// A client-side socket as a net::Conn, so the codec reads the server's frames.
class FdConn : public net::Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { ::close(fd_); }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r < 0) return base::Fail(std::string("read failed"));
    return static_cast<std::size_t>(r);
  }
  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r <= 0) return base::Fail(std::string("write failed"));
      data.remove_prefix(static_cast<std::size_t>(r));
    }
    return {};
  }
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string RemoteAddr() const override { return ""; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A WebSocket client over a plain socket: the handshake, masked sends, the codec for reads.
class WSClient {
 public:
  std::string response_head;  // the server's answer to the handshake
  std::unique_ptr<net::ws::Conn> ws;

  // Sends the handshake with extra header lines ("Origin: …\r\n"); returns the status line.
  std::string Connect(const std::string& addr, const std::string& target, const std::string& extra = "",
                      const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
    auto colon = addr.rfind(':');
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
    timeval tv{20, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
    auto raw = std::make_unique<FdConn>(fd);
    raw_ = raw.get();
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + addr +
                      "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
    (void)raw->Write(req);
    // Read the head byte by byte so no frame byte is taken from the codec.
    char c;
    while (response_head.find("\r\n\r\n") == std::string::npos) {
      auto n = raw->Read(&c, 1);
      if (!n || *n == 0) break;
      response_head.push_back(c);
    }
    ws = std::make_unique<net::ws::Conn>(std::move(raw));
    return response_head.substr(0, response_head.find("\r\n"));
  }

  void Send(uint8_t op, std::string_view payload, bool masked = true) {
    std::optional<std::array<uint8_t, 4>> key;
    if (masked) key = std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44};
    (void)raw_->Write(net::ws::EncodeFrame(op, payload, true, key));
  }
  void SendRaw(std::string_view bytes) { (void)raw_->Write(bytes); }
  // The next frame from the server.
  base::Result<net::ws::Frame> Next() { return ws->ReadFrame(); }
  // The next text frame as JSON, skipping pings.
  Json NextJSON() {
    for (;;) {
      auto f = Next();
      if (!f) return Json();
      if (f->Op == net::ws::kPing) continue;
      return base::json::Parse(f->Payload).value_or(Json());
    }
  }
  void Close() {
    if (raw_) raw_->Close();
  }

 private:
  FdConn* raw_ = nullptr;
};

}  // namespace tovrani::gateway::streams::testing
