// The event client against model servers that misbehave, and against a base URL that names
// its API version.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "net/server.hpp"
#include "provider/decode.hpp"
#include "runtime/runtime.hpp"

namespace tovrani::runtime {
namespace {

using nlohmann::json;

class Server {
 public:
  explicit Server(net::Handler h) : srv_(std::move(h)) {
    EXPECT_TRUE(srv_.Listen("127.0.0.1:0"));
    EXPECT_TRUE(srv_.Start());
  }
  std::string URL() const { return "http://" + srv_.Addr(); }

 private:
  net::Server srv_;
};

std::vector<Event> RunTurn(const Client& c) {
  base::Chan<Event> ch(64);
  std::jthread turn([&] { c.Chat(base::Context::Background(), "m1", {{.Role = "user", .Content = "hi"}}, ch); });
  std::vector<Event> out;
  while (auto ev = ch.Recv()) out.push_back(std::move(*ev));
  return out;
}

std::string SSE(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
json Delta(const json& delta) { return json{{"choices", json::array({json{{"delta", delta}}})}}; }

TEST(EventClientHostile, ErrorsAndEndlessAnswersEndTheTurnWithAnError) {
  const std::string mib(1 << 20, 'x');
  struct Case {
    std::string name;
    bool endless;
    std::string body;
    std::string want;
  } cases[] = {
      {"server error", false,
       SSE(Delta({{"content", "cut"}})) + SSE({{"error", {{"message", "model crashed"}}}}) + "data: [DONE]\n\n",
       "the model server reported an error: model crashed"},
      {"endless answer", true, SSE(Delta({{"content", mib}})), "the answer is longer than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv([&](net::ResponseWriter& w, net::Request& r) {
      w.Headers().Set("Content-Type", "text/event-stream");
      if (!c.endless) {
        (void)w.Write(c.body);
        return;
      }
      while (!r.ctx.Done() && w.Write(c.body) && w.Flush()) {
      }
    });
    auto evs = RunTurn(New(srv.URL()));
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().Kind, "error");
    EXPECT_EQ(evs.back().Detail, c.want);
    for (const auto& e : evs) EXPECT_NE(e.Kind, "done");
  }
}

// Answers one request with the start of a stream, then drops the connection mid-body.
class DroppingServer {
 public:
  DroppingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string chunk = SSE(Delta({{"content", "half an ans"}}));
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 100000\r\n\r\n" + chunk;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~DroppingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(EventClientHostile, AConnectionCutMidAnswerIsAnError) {
  DroppingServer srv;
  auto evs = RunTurn(New(srv.URL()));
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Kind, "error");
  EXPECT_TRUE(base::HasPrefix(evs.back().Detail, "stream: ")) << evs.back().Detail;
  bool got_token = false;
  for (const auto& e : evs) {
    EXPECT_NE(e.Kind, "done");
    got_token = got_token || (e.Kind == "token" && e.Delta == "half an ans");
  }
  EXPECT_TRUE(got_token);
}

TEST(EventClientHostile, ModelListOfAVersionedBaseAndItsCap) {
  std::mutex mu;
  std::vector<std::string> paths;
  bool endless = false;
  Server srv([&](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lk(mu);
      paths.push_back(r.path);
    }
    if (r.path != "/v1/models") {
      w.WriteHeader(404);
      return;
    }
    std::string head = R"({"data":[{"id":"a"},{"id":"b"}])";
    if (!endless) {
      (void)w.Write(head + "}");
      return;
    }
    (void)w.Write(head + R"(,"pad":")");
    while (!r.ctx.Done() && w.Write(std::string(1 << 20, ' ')) && w.Flush()) {
    }
  });
  Client c = New(srv.URL() + "/v1");
  EXPECT_EQ(c.Models(base::Context::Background()), (std::vector<std::string>{"a", "b"}));
  {
    std::lock_guard lk(mu);
    for (const auto& p : paths) EXPECT_FALSE(base::Contains(p, "/v1/v1/")) << p;
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/v1/models"), paths.end());
  }
  endless = true;  // a list that never ends is no list
  EXPECT_TRUE(c.Models(base::Context::Background()).empty());
}

TEST(EventClientHostile, UnreachableEndpointHidesItsPassword) {
  auto evs = RunTurn(New("http://me:topsecret@127.0.0.1:1"));
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Kind, "error");
  EXPECT_FALSE(base::Contains(evs.back().Detail, "topsecret")) << evs.back().Detail;
  EXPECT_TRUE(base::HasPrefix(evs.back().Detail, "cannot reach model at http://me:xxxxx@127.0.0.1:1 ("))
      << evs.back().Detail;
}

}  // namespace
}  // namespace tovrani::runtime
