/*
 * Tests the proxy over real loopback connections. Pair runs an upstream server and a front server
 * whose handler is the proxy; the upstream handlers report what reached them, and the tests
 * compare that with what the client sent. The streaming tests hold one side back until the other
 * has seen the first part, so a proxy that buffers fails them. Where the timing or framing of
 * bytes matters, Connect and ReadUntil work on a raw socket in place of the HTTP client.
 */
#include "net/proxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/test_support.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"

namespace tovrani::net {
namespace {

// An upstream and a proxy in front of it, both on loopback.
struct Pair {
  Server upstream;
  Server front;
  // The upstream listens first, because port 0 lets the system choose the port and target needs
  // the result. tune must run before AsHandler, which copies the settings. Handlers may capture a
  // test's locals by reference if these are declared before the Pair, since they then outlive both
  // servers.
  explicit Pair(Handler up, std::function<void(ReverseProxy&)> tune = nullptr) {
    upstream.handler = std::move(up);
    EXPECT_TRUE(upstream.Listen("127.0.0.1:0"));
    EXPECT_TRUE(upstream.Start());
    ReverseProxy p;
    p.target = upstream.Addr();
    if (tune) tune(p);
    front.handler = p.AsHandler();
    EXPECT_TRUE(front.Listen("127.0.0.1:0"));
    EXPECT_TRUE(front.Start());
  }
  std::string URL(std::string_view path) const { return "http://" + front.Addr() + std::string(path); }
};

TEST(ReverseProxy, ForwardsRequestWithHeadersRewritten) {
  Pair p(
      [](ResponseWriter& w, Request& r) {
        // Sends back what the upstream saw, so the client side can check the forwarded request.
        nlohmann::json j = {{"method", r.method},
                            {"uri", r.RequestURI()},
                            {"host", r.host},
                            {"auth", r.header.Get("Authorization")},
                            {"xff", r.header.Get("X-Forwarded-For")},
                            {"keep", r.header.Get("X-Keep")},
                            {"dropped", r.header.Get("X-Drop-Me")},
                            {"body", r.ReadAll().value_or("")}};
        w.Headers().Set("X-Upstream", "yes");
        // A hop-by-hop field in the reply, which the proxy has to drop; X-Upstream beside it has
        // to pass.
        w.Headers().Set("Keep-Alive", "timeout=5");
        w.WriteHeader(201);
        (void)w.Write(j.dump());
      },
      [](ReverseProxy& rp) {
        // Set replaces the client's own "Bearer browser", which must not reach the upstream.
        rp.director = [](const Request&, ClientRequest& out) { out.header.Set("Authorization", "Bearer CODE"); };
      });
  ClientRequest req;
  req.method = "POST";
  req.url = p.URL("/api/chat?x=1&y=%20z");
  req.body = "payload";
  req.header.Set("Authorization", "Bearer browser");
  req.header.Set("X-Keep", "k");
  // Naming X-Drop-Me here makes it hop-by-hop for this request, though it is not in the proxy's
  // fixed list.
  req.header.Set("Connection", "X-Drop-Me");
  req.header.Set("X-Drop-Me", "d");
  req.header.Set("X-Forwarded-For", "10.0.0.9");
  auto resp = Client{}.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->header.Get("X-Upstream"), "yes");
  EXPECT_EQ(resp->header.Get("Keep-Alive"), "");
  auto j = nlohmann::json::parse(resp->ReadAll().value());
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["uri"], "/api/chat?x=1&y=%20z");
  // The upstream sees the host the client asked for, the front server's, and not its own address.
  EXPECT_EQ(j["host"], p.front.Addr());
  EXPECT_EQ(j["auth"], "Bearer CODE");
  // The address the client sent comes first, then the one the proxy saw it connect from.
  EXPECT_EQ(j["xff"], "10.0.0.9, 127.0.0.1");
  EXPECT_EQ(j["keep"], "k");
  EXPECT_EQ(j["dropped"], "");
  EXPECT_EQ(j["body"], "payload");
}

TEST(ReverseProxy, FlushesEachWriteAtOnce) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Pair p([released](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: first\n\n");
    (void)w.Flush();
    // Bounded, so a proxy that holds the first event back makes the test fail instead of hang:
    // both events would then arrive together and the check for "second" below would catch it.
    released.wait_for(std::chrono::seconds(30));
    (void)w.Write("data: second\n\n");
  });
  auto resp = Client{}.Get(base::Context::Background(), p.URL("/events"));
  ASSERT_TRUE(resp);
  std::string got;
  bool released_once = false;
  ASSERT_TRUE(resp->Stream([&](std::string_view chunk) {
    got += chunk;
    // The first event arrived while the upstream was still holding the second back.
    if (!released_once && got.find("first") != std::string::npos) {
      EXPECT_EQ(got.find("second"), std::string::npos);
      released_once = true;
      release.set_value();
    }
    return true;
  }));
  EXPECT_TRUE(released_once);
  EXPECT_EQ(got, "data: first\n\ndata: second\n\n");
}

// Uses only the port of addr and connects to 127.0.0.1. The caller closes the descriptor.
int Connect(const std::string& addr) {
  const auto colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Returns all bytes read up to and including the read that completed needle, so there may be more
// after it. If the peer closes first, the result lacks needle and the caller's check fails on it.
std::string ReadUntil(int fd, const std::string& needle) {
  std::string got;
  char buf[4096];
  while (got.find(needle) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// An upgrade that echoes in upper case, given only with the proxy's credentials and forwarding.
void EchoUpgrade(ResponseWriter& w, Request& r) {
  // The client in the test sends neither Authorization nor X-Forwarded-For, so both being right
  // shows that the director ran and the proxy added the client's address.
  if (r.header.Get("Upgrade") != "echo" || r.header.Get("Authorization") != "Bearer CODE" ||
      !r.header.Get("X-Forwarded-For").starts_with("127.0.0.1")) {
    return Error(w, "no upgrade", 400);
  }
  auto conn = w.Hijack();
  if (!conn) return;
  (void)(*conn)->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
  char buf[256];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    std::string s(buf, *n);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!(*conn)->Write(s)) break;
  }
  (*conn)->Close();
}

// Tunnelled to the upstream, or handed to its handler in this process (with the upstream's
// address refused, so only the handler can answer): the client sees the same exchange.
TEST(ReverseProxy, UpgradesReachTheUpstreamTunnelledOrInProcess) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "in process" : "tunnelled");
    testing::RefusedPort down;
    Pair p(EchoUpgrade, [&](ReverseProxy& rp) {
      rp.director = [](const Request&, ClientRequest& out) { out.header.Set("Authorization", "Bearer CODE"); };
      if (local) {
        // If the proxy dialled here, the client would get the error handler's answer instead of
        // the 101.
        rp.target = "127.0.0.1:" + std::to_string(down.port());
        rp.local_upgrade = EchoUpgrade;
      }
    });
    int fd = Connect(p.front.Addr());
    const std::string req = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    EXPECT_NE(ReadUntil(fd, "\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
    // Sent only after the 101 head has been read, so the bytes that follow are the echo alone and
    // can be compared exactly.
    ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
    EXPECT_EQ(ReadUntil(fd, "HELLO"), "HELLO");
    ::close(fd);

    // A refused upgrade comes back as an ordinary reply.
    int fd2 = Connect(p.front.Addr());
    const std::string bad = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: other\r\n\r\n";
    ASSERT_EQ(::send(fd2, bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
    // This request differs only in its Upgrade value, which EchoUpgrade refuses with 400. In the
    // tunnelled run the proxy parses that reply and sends it on; in the other the handler writes
    // it directly.
    const std::string reply = ReadUntil(fd2, "no upgrade\n");
    EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply;
    ::close(fd2);
  }
}

// The client's body reaches the upstream while the client is still sending it (an upload is
// never held whole in the proxy), with its length or chunked as the client sent it, by either
// transport; a body past the cap is refused.
TEST(ReverseProxy, StreamsTheRequestBodyWhileItArrives) {
  struct Case {
    std::string name;
    bool chunked, curl;
  };
  // Covers both framings of the body with the default transport and with the curl one.
  for (const Case& c : {Case{"length, own transport", false, false}, Case{"chunked, own transport", true, false},
                        Case{"length, curl", false, true}, Case{"chunked, curl", true, true}}) {
    SCOPED_TRACE(c.name);
    std::promise<void> first_seen;
    auto seen = first_seen.get_future();
    Pair p(
        [&](ResponseWriter& w, Request& r) {
          std::string got;
          bool told = false;
          char buf[1024];
          for (;;) {
            // Read piece by piece, because reading the whole body would return only after the
            // client had finished, and the first half could not be reported in time.
            auto n = r.ReadBody(buf, sizeof buf);
            if (!n || *n == 0) break;
            got.append(buf, *n);
            // The match stays true for later reads, so told keeps the promise from being set
            // twice.
            if (!told && got.find("first-half;") != std::string::npos) {
              told = true;
              first_seen.set_value();
            }
          }
          (void)w.Write(r.header.Get("Transfer-Encoding") + "|" + r.header.Get("Content-Length") + "|" + got);
        },
        [&](ReverseProxy& rp) {
          if (c.curl) {
            CurlOptions o;
            o.follow_redirects = false;
            rp.transport = NewCurlTransport(o);
          }
        });
    int fd = Connect(p.front.Addr());
    // The declared 22 is 11 bytes of "first-half;" plus 11 of "second-half".
    const std::string head =
        "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
        std::string(c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 22\r\n\r\n");
    // A chunk is its size in hex, then the data: "first-half;" goes out as "b", a line break, the
    // 11 bytes and another line break.
    auto piece = [&](const std::string& s) { return c.chunked ? fmt::format("{:x}\r\n{}\r\n", s.size(), s) : s; };
    const std::string first = head + piece("first-half;");
    ASSERT_EQ(::send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    // The second half has not been sent yet, so a proxy that waits for the whole body would run
    // into this timeout.
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string rest = piece("second-half") + (c.chunked ? "0\r\n\r\n" : "");
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
    const std::string reply = ReadUntil(fd, "second-half");
    ::close(fd);
    // The fields are transfer encoding, content length and body. The empty one shows that the
    // proxy did not turn one framing into the other.
    EXPECT_NE(reply.find(c.chunked ? "chunked||first-half;second-half" : "|22|first-half;second-half"),
              std::string::npos)
        << reply;
  }
}

TEST(ReverseProxy, RefusesABodyPastItsCap) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "length");
    std::atomic<bool> reached{false};
    Pair p(
        [&](ResponseWriter& w, Request& r) {
          // This limit is far above the 12 bytes sent, so it is the proxy's cap of 8 that refuses
          // them.
          auto body = r.ReadAll(1 << 20);
          reached = true;
          if (!body) return Error(w, "upstream read failed", 400);
          (void)w.Write(*body);
        },
        [](ReverseProxy& rp) { rp.max_body = 8; });
    int fd = Connect(p.front.Addr());
    // Both forms carry 12 bytes. By length, 12 > 8 is refused at once; chunked, "abcd" leaves 4
    // and "efghijkl" goes past them.
    const std::string req =
        "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
        std::string(chunked ? "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n8\r\nefghijkl\r\n0\r\n\r\n"
                            : "Content-Length: 12\r\n\r\nabcdefghijkl");
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    const std::string reply = ReadUntil(fd, "too large\n");
    ::close(fd);
    EXPECT_NE(reply.find("HTTP/1.1 413"), std::string::npos) << reply;
    EXPECT_NE(reply.find("request body too large\n"), std::string::npos) << reply;
    // A declared length past the cap never reaches the upstream.
    if (!chunked) {
      // Not checked for the chunked form, where the upstream may already have been called when the
      // cap is passed.
      EXPECT_FALSE(reached);
    }
  }
}

TEST(ReverseProxy, UnreachableUpstreamGoesToTheErrorHandler) {
  Server front;
  ReverseProxy rp;
  testing::RefusedPort down;
  rp.target = "127.0.0.1:" + std::to_string(down.port());
  // The default would answer 502 as well, but with an empty body, so the text is what shows that
  // this handler was used.
  rp.error_handler = [](ResponseWriter& w, Request&, const base::Error&) { Error(w, "upstream down", 502); };
  front.handler = rp.AsHandler();
  ASSERT_TRUE(front.Listen("127.0.0.1:0"));
  ASSERT_TRUE(front.Start());
  auto resp = Client{}.Get(base::Context::Background(), "http://" + front.Addr() + "/api/state");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 502);
  EXPECT_EQ(resp->ReadAll().value(), "upstream down\n");
}

}  // namespace
}  // namespace tovrani::net
