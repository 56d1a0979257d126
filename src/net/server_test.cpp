/*
 * Runs a real server on a loopback port and checks what reaches the wire, from request parsing and
 * reply framing to timeouts, connection caps, takeover and thread reuse. A test sets options on
 * the fixture's server, starts it with a handler, and talks to it through a raw socket client that
 * shares the process. Handlers and test bodies run on different threads, so they meet through
 * promises, condition variables and atomics. Time limits are mostly driven by a replaced clock.
 * The last tests cover URL escaping and cookies without a server.
 */
#include "net/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "fakes/manual_clock.hpp"
#include "fakes/test_support.hpp"
#include "net/http_client.hpp"
#include "net/middleware.hpp"
#include "net/mux.hpp"

namespace tovrani::net {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A test-only client on a plain socket: it writes request bytes as given and reads replies
// with Beast's parser, so the tests see exactly what went over the wire.
class RawClient {
 public:
  // source: the client's own address (any of 127.0.0.0/8 reaches a loopback server), so one
  // machine plays several clients.
  explicit RawClient(const std::string& addr, const std::string& source = "") : sock_(ioc_) {
    auto colon = addr.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
    if (!source.empty()) {
      sock_.open(ep.protocol());
      // Binding has to come before connect to fix the source address. Port 0 lets the system pick
      // a free one.
      sock_.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    }
    sock_.connect(ep);
    // A server that never answers fails the test instead of hanging it.
    timeval tv{20, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Writes everything or throws, so a test that expects the server to hang up early uses Socket()
  // with an error code.
  void Send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes.data(), bytes.size())); }
  unsigned short LocalPort() const { return sock_.local_endpoint().port(); }
  bhttp::response<bhttp::string_body> Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    // A reply to HEAD may state a Content-Length with no body behind it. Without skip the parser
    // would wait for bytes that do not come.
    p.skip(head);
    // Bytes read past this reply stay in buf_ for the next call, which is what lets a test send
    // two requests at once and read two replies.
    bhttp::read(sock_, buf_, p);
    return p.release();
  }
  bhttp::response<bhttp::string_body> Roundtrip(std::string_view bytes) {
    Send(bytes);
    return Read();
  }
  // Reads raw bytes until needle has arrived; returns everything read so far.
  std::string ReadUntil(const std::string& needle) {
    for (;;) {
      // Looks at the buffer without consuming it. What is returned here is still there for the
      // next Read or ReadUntil, so a later result also contains the earlier text.
      std::string have = boost::beast::buffers_to_string(buf_.data());
      if (have.find(needle) != std::string::npos) return have;
      buf_.commit(sock_.read_some(buf_.prepare(4096)));
    }
  }
  // Reads a reply; false when the connection broke before the reply was complete.
  bool TryRead(bhttp::response<bhttp::string_body>& out) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read(sock_, buf_, p, ec);
    // An end of stream in the middle of a body counts as an error too, so a chunked reply without
    // its last chunk gives false.
    if (ec) return false;
    out = p.release();
    return true;
  }
  // True once the server has closed the connection, without blocking.
  bool ClosedNow() {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    // Zero timeout: with nothing to read and no hang-up the connection counts as open.
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    // recv gives 0 at end of stream and -1 after a reset. When data is waiting it takes one byte
    // of it, so call this only where no reply is expected.
    return ::recv(sock_.native_handle(), &c, 1, MSG_DONTWAIT) <= 0;
  }
  // True when the server closed the connection (read gives end of file).
  bool ServerClosed() {
    boost::system::error_code ec;
    char c;
    // Blocks until the server sends or closes, and looks at the socket alone, so the reply must
    // have been read first. A stray byte from the server gives false.
    sock_.read_some(asio::buffer(&c, 1), ec);
    // A reset counts as closed: the kernel sends one when a socket is closed with input still
    // unread.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& Socket() { return sock_; }
  void Close() { sock_.close(); }

 private:
  // Declared before sock_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// Each line in extra must bring its own CRLF, as the blank line that ends the head follows
// directly.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// Holds one server per test. Options such as timeouts and caps are set on server_ before
// StartWith, and TearDown stops the server even when an assertion has ended the test early.
class ServerTest : public ::testing::Test {
 protected:
  void StartWith(Handler h) {
    server_.handler = std::move(h);
    // Port 0 asks the system for a free port, so tests can run side by side; Addr() then gives the
    // real one.
    ASSERT_TRUE(server_.Listen("127.0.0.1:0"));
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override { server_.Stop(); }
  Server server_;
};

TEST_F(ServerTest, ListenReportsTheBoundAddress) {
  StartWith([](ResponseWriter& w, Request&) { (void)w.Write("hi"); });
  std::string addr = server_.Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");
  RawClient c(addr);
  EXPECT_EQ(c.Roundtrip(Get("/")).body(), "hi");

  Server other;
  EXPECT_FALSE(other.Listen(addr)) << "the port is taken";
  // An address without a port is refused.
  EXPECT_FALSE(other.Listen("127.0.0.1"));
}

TEST_F(ServerTest, RequestCarriesWhatTheClientSent) {
  std::promise<Request> seen;
  std::string body_seen;
  StartWith([&](ResponseWriter& w, Request& r) {
    // The body is read before the request is copied into the promise, and the promise publishes
    // both to the test's thread.
    body_seen = r.ReadAll().value_or("<error>");
    seen.set_value(r);
    w.WriteHeader(201);
  });
  RawClient c(server_.Addr());
  // The request mixes an escaped path, a repeated query key, a value with a broken escape, one
  // header in two spellings and a quoted cookie. The checks below take them one by one.
  auto res = c.Roundtrip(
      "POST /a%20b/c?x=1&y=two+words&x=2&bad=%zz HTTP/1.1\r\nHost: example:8810\r\n"
      "x-custom-thing: v1\r\nX-Custom-Thing: v2\r\nCookie: a=1; tovrani_session=\"tok\"\r\n"
      "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(res.result_int(), 201);
  Request r = seen.get_future().get();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/a b/c");
  // raw_path keeps the escape that path has decoded, so a handler can tell "%20" from a plain
  // space.
  EXPECT_EQ(r.raw_path, "/a%20b/c");
  EXPECT_EQ(r.host, "example:8810");
  EXPECT_EQ(r.QueryValue("y"), "two words");
  auto q = r.Query();
  ASSERT_NE(q.All("x"), nullptr);
  EXPECT_EQ(*q.All("x"), (std::vector<std::string>{"1", "2"}));
  // "%zz" is not a valid escape. That pair is left out while the rest of the query stays usable.
  EXPECT_FALSE(q.Has("bad"));
  // Lookup ignores case, and Get returns the first of several values while Values returns both.
  EXPECT_EQ(r.header.Get("X-CUSTOM-THING"), "v1");
  EXPECT_EQ(r.header.Values("x-custom-thing").size(), 2u);
  ASSERT_TRUE(r.CookieNamed("tovrani_session"));
  // The quotes around the value are not part of it.
  EXPECT_EQ(r.CookieNamed("tovrani_session")->value, "tok");
  EXPECT_FALSE(r.CookieNamed("missing"));
  EXPECT_TRUE(r.remote_addr.starts_with("127.0.0.1:")) << r.remote_addr;
  EXPECT_EQ(r.content_length, 5);
  EXPECT_EQ(body_seen, "hello");
  EXPECT_TRUE(r.ctx.Done()) << "the request context ends when the handler returns";
}

TEST_F(ServerTest, ChunkedRequestBodyAndBodyLimit) {
  StartWith([](ResponseWriter& w, Request& r) {
    // The limit comes from the query, so one handler serves both the fitting and the oversized
    // case.
    auto limit = static_cast<std::size_t>(std::stoi(r.QueryValue("limit")));
    auto body = r.ReadAll(limit);
    if (!body) {
      Error(w, body.error().Message(), 413);
      return;
    }
    (void)w.Write(*body);
  });
  RawClient c(server_.Addr());
  // Two chunks of 5 and 6 bytes make the 11 bytes of "hello world": within a limit of 100, but
  // past a limit of 4 already in the first chunk.
  std::string chunked = "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  auto ok = c.Roundtrip("POST /?limit=100 HTTP/1.1\r\nHost: t\r\n" + chunked);
  EXPECT_EQ(ok.body(), "hello world");
  auto big = c.Roundtrip("POST /?limit=4 HTTP/1.1\r\nHost: t\r\n" + chunked);
  EXPECT_EQ(big.result_int(), 413);
  EXPECT_EQ(big.body(), "http: request body too large\n");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  StartWith([](ResponseWriter& w, Request& r) { (void)w.Write("got " + r.ReadAll().value_or("?")); });
  RawClient c(server_.Addr());
  // The three body bytes are held back. The server must send the interim reply when the handler
  // starts to read, or both sides would wait for each other.
  c.Send("PUT /x HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  std::string interim = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  // Drop the interim reply from the client's buffer and send the body.
  c.Send("abc");
  auto res = c.Read();
  // ReadUntil left the interim reply in the buffer, so the first Read returns the 100 and the
  // second the real answer.
  if (res.result_int() == 100) res = c.Read();
  EXPECT_EQ(res.body(), "got abc");
}

TEST_F(ServerTest, ResponseFraming) {
  StartWith([](ResponseWriter& w, Request& r) {
    if (r.path == "/small") {
      w.Headers().Set("Content-Type", "application/json");
      (void)w.Write("{\"ok\":true}");
    } else if (r.path == "/large") {
      (void)w.Write(std::string(10000, 'x'));
      (void)w.Write("end");
    } else if (r.path == "/declared") {
      // The length is taken from the header when Flush sends the head. After that "cd" brings the
      // count to exactly 4, and "e" would make it 5 and is refused.
      w.Headers().Set("Content-Length", "4");
      EXPECT_TRUE(w.Write("ab"));
      EXPECT_TRUE(w.Flush());
      EXPECT_TRUE(w.Write("cd"));
      EXPECT_FALSE(w.Write("e")) << "more than the declared length";
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      // A 204 has no body, so the write fails and nothing extra goes out.
      EXPECT_FALSE(w.Write("x"));
    } else if (r.path == "/sniff") {
      (void)w.Write("<html><body>hi</body></html>");
    } else if (r.path == "/late-header") {
      w.WriteHeader(202);
      // The head was fixed by WriteHeader(202), so neither this field nor the 500 below has an
      // effect.
      w.Headers().Set("X-Late", "1");
      w.WriteHeader(500);
    } else if (r.path == "/inject") {
      w.Headers().Set("X-Bad", "a\r\nSet-Cookie: evil=1");
      // The explicit length is needed, because a NUL would otherwise end the literal after "b".
      w.Headers().Set("X-Nul", std::string("b\0c", 3));
    }
  });
  RawClient c(server_.Addr());
  auto small = c.Roundtrip(Get("/small"));
  // The 11 bytes were still buffered when the handler returned, so their exact count is known when
  // the head is sent.
  EXPECT_EQ(small[bhttp::field::content_length], "11");
  EXPECT_EQ(small[bhttp::field::content_type], "application/json");
  EXPECT_FALSE(small[bhttp::field::date].empty());
  EXPECT_EQ(small.body(), "{\"ok\":true}");

  auto large = c.Roundtrip(Get("/large"));
  // 10000 bytes pass the writer's 4096-byte buffer in the first Write. The head goes out before
  // the total is known, and "end" follows as a chunk of its own.
  EXPECT_EQ(large[bhttp::field::transfer_encoding], "chunked");
  EXPECT_EQ(large.body(), std::string(10000, 'x') + "end");

  auto declared = c.Roundtrip(Get("/declared"));
  EXPECT_EQ(declared[bhttp::field::content_length], "4");
  EXPECT_EQ(declared.body(), "abcd");

  auto nocontent = c.Roundtrip(Get("/nocontent"));
  EXPECT_EQ(nocontent.result_int(), 204);
  // Beast gives an empty value for a field that is absent.
  EXPECT_EQ(nocontent[bhttp::field::content_length], "");

  EXPECT_EQ(c.Roundtrip(Get("/sniff"))[bhttp::field::content_type], "text/html; charset=utf-8");

  auto late = c.Roundtrip(Get("/late-header"));
  EXPECT_EQ(late.result_int(), 202);
  EXPECT_EQ(late["X-Late"], "");

  auto inject = c.Roundtrip(Get("/inject"));
  EXPECT_EQ(inject["Set-Cookie"], "");
  // CR and LF each become one space, which gives the two spaces here. The text stays inside X-Bad
  // and does not form a header of its own.
  EXPECT_EQ(inject["X-Bad"], "a  Set-Cookie: evil=1");
  EXPECT_EQ(inject["X-Nul"], "b c");

  c.Send("HEAD /large HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = c.Read(/*head=*/true);
  // The handler ran as for GET, and its 10000 and 3 bytes were counted but not sent.
  EXPECT_EQ(head[bhttp::field::content_length], "10003");
  EXPECT_TRUE(head.body().empty());
  // The connection is still in step after the bodiless reply.
  EXPECT_EQ(c.Roundtrip(Get("/small")).body(), "{\"ok\":true}");
}

TEST_F(ServerTest, FlushStreamsBeforeTheHandlerEnds) {
  std::promise<void> client_saw_first;
  // A shared future can be copied along with the handler, which a plain future cannot.
  auto saw = client_saw_first.get_future().share();
  StartWith([saw](ResponseWriter& w, Request& r) {
    w.Headers().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    EXPECT_TRUE(w.Flush());
    // The second event is only written once the client has received the first.
    if (saw.wait_for(60s) != std::future_status::ready) return;
    (void)w.Write("data: two\n\n");
  });
  RawClient c(server_.Addr());
  c.Send(Get("/events"));
  std::string first = c.ReadUntil("data: one\n\n");
  // The flush came before the length was known, so the reply has to be chunked.
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  client_saw_first.set_value();
  // The zero-size chunk goes out when the handler returns, so finding it means that the whole
  // stream has arrived.
  std::string all = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(all.find("data: two\n\n"), std::string::npos);
}

TEST_F(ServerTest, KeepAliveAndClose) {
  std::atomic<int> calls{0};
  StartWith([&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)w.Write(r.path);
  });
  {
    // Two requests sent at once on one connection, answered in order; the first leaves its
    // body unread.
    RawClient c(server_.Addr());
    // The server has to skip "xyz" before it parses on; otherwise the second request line would
    // begin with "xyzGET".
    c.Send("POST /one HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz" + Get("/two"));
    EXPECT_EQ(c.Read().body(), "/one");
    EXPECT_EQ(c.Read().body(), "/two");
    auto last = c.Roundtrip(Get("/three", "Connection: close\r\n"));
    EXPECT_EQ(last[bhttp::field::connection], "close");
    EXPECT_TRUE(c.ServerClosed());
  }
  {
    RawClient c(server_.Addr());
    // HTTP/1.0 needs no Host and closes after the reply unless the client asks to keep the
    // connection.
    c.Send("GET /old HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.Read().body(), "/old");
    EXPECT_TRUE(c.ServerClosed());
  }
  {
    RawClient c(server_.Addr());
    c.Send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res[bhttp::field::connection], "keep-alive");
    // The second request on the same socket shows that the connection really stayed open, beyond
    // what the header says.
    EXPECT_EQ(c.Roundtrip("GET /again HTTP/1.0\r\n\r\n").body(), "/again");
  }
  // Three requests on the first connection, one on the second and two on the third.
  EXPECT_EQ(calls.load(), 6);
}

TEST_F(ServerTest, MalformedRequests) {
  StartWith([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  struct Case {
    std::string name, bytes;
    int status;
  };
  // The last two both end in 501 but by different checks: "gzip, chunked" is one value that is not
  // "chunked", while the repeated header gives two values.
  std::vector<Case> cases = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"huge header", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"a coding before chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
  };
  for (const auto& tc : cases) {
    // A fresh connection per case, since a rejected request closes the one it came on.
    RawClient c(server_.Addr());
    boost::system::error_code ec;
    asio::write(c.Socket(), asio::buffer(tc.bytes), ec);  // may fail once the server has replied
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), tc.status) << tc.name;
    EXPECT_EQ(res[bhttp::field::connection], "close") << tc.name;
  }
}

TEST_F(ServerTest, ContextEndsWhenTheClientGoesAway) {
  std::promise<bool> ended;
  std::promise<void> started;
  StartWith([&](ResponseWriter& w, Request& r) {
    (void)w.Write("waiting\n");
    (void)w.Flush();
    // Signalled before the wait, so the client closes only once the handler is running. The
    // context must then end by the disconnect, as the handler writes nothing more.
    started.set_value();
    ended.set_value(r.ctx.WaitFor(60s));
  });
  RawClient c(server_.Addr());
  c.Send(Get("/wait"));
  c.ReadUntil("waiting\n");
  started.get_future().wait();
  c.Close();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(ServerTest, StreamingToAVanishedClientFailsInsteadOfKillingTheProcess) {
  std::promise<std::pair<bool, bool>> result;  // write failed, context ended
  StartWith([&](ResponseWriter& w, Request& r) {
    std::string chunk(16384, 'x');
    // Up to 100000 pieces of 16384 bytes, about 1.6 GB, are far more than the socket buffers hold.
    // A write to the lost client must fail long before the loop ends.
    for (int i = 0; i < 100000; ++i) {
      if (!w.Write(chunk) || !w.Flush()) {
        // The failed write itself cancels the request, so the context has to end as well.
        result.set_value({true, r.ctx.WaitFor(60s)});
        return;
      }
    }
    result.set_value({false, false});
  });
  {
    RawClient c(server_.Addr());
    c.Send(Get("/stream"));
    c.ReadUntil("xxxx");
    // Reset rather than close politely, as a crashed or killed client would.
    c.Socket().set_option(asio::socket_base::linger(true, 0));
  }
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto [write_failed, ctx_ended] = f.get();
  EXPECT_TRUE(write_failed);
  EXPECT_TRUE(ctx_ended);
}

TEST_F(ServerTest, StopEndsBlockedHandlersAndIdleConnections) {
  std::promise<void> started;
  std::atomic<bool> saw_cancel{false};
  StartWith([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      started.set_value();
      // Waits 120 s, twice what the test allows Stop to take. If Stop only waited for the handler
      // to finish, the time check below would fail.
      saw_cancel = r.ctx.WaitFor(120s);
      return;
    }
    (void)w.Write("ok");
  });
  RawClient idle(server_.Addr());
  EXPECT_EQ(idle.Roundtrip(Get("/")).body(), "ok");  // stays open, idle in keep-alive
  RawClient busy(server_.Addr());
  busy.Send(Get("/block"));
  // Stop must find this handler already blocked, so wait until it has started.
  started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_TRUE(idle.ServerClosed());
}

// The accepted socket of this process whose peer is the given client port.
int AcceptedSocketOf(unsigned short client_port) {
  // Client and server share this process, so both ends of the connection are listed. The client's
  // own end has the server's port as its peer and does not match.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails for files, pipes and the listening socket, which skips them.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == client_port) {
      return fd;
    }
  }
  return -1;
}

TEST_F(ServerTest, AcceptedConnectionsWriteSmallPiecesAtOnceAndProbeAVanishedPeer) {
  std::promise<std::vector<int>> seen;
  std::atomic<unsigned short> client_port{0};
  StartWith([&](ResponseWriter& w, Request&) {
    const int fd = AcceptedSocketOf(client_port.load());
    std::vector<int> opts;
    for (auto [level, name] : {std::pair<int, int>{IPPROTO_TCP, TCP_NODELAY},
                               {SOL_SOCKET, SO_KEEPALIVE},
                               {IPPROTO_TCP, TCP_KEEPIDLE},
                               {IPPROTO_TCP, TCP_KEEPINTVL}}) {
      int v = -1;
      socklen_t len = sizeof v;
      // -1 marks an option that could not be read, or a socket that was not found, so the
      // comparison below shows which one failed.
      if (fd < 0 || ::getsockopt(fd, level, name, &v, &len) != 0) v = -1;
      opts.push_back(v);
    }
    seen.set_value(opts);
    (void)w.Write("ok");
  });
  RawClient c(server_.Addr());
  // Stored after the connect but before the request is sent, so the handler finds it set.
  client_port = c.LocalPort();
  auto res = c.Roundtrip("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(res.body(), "ok");
  EXPECT_EQ(seen.get_future().get(), (std::vector<int>{1, 1, 15, 15})) << "no delay, keep-alive, idle and interval";
}

TEST_F(ServerTest, HijackHandsOverTheConnection) {
  StartWith([](ResponseWriter& w, Request& r) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn);
    // After the takeover the server writes no head of its own; the handler sends the whole 101
    // reply.
    ASSERT_TRUE((*conn)->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"));
    char buf[256];
    for (;;) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!(*conn)->Write(std::string_view(buf, *n))) break;
      // The full stop is the test's own end mark. The handler then returns, and the connection
      // closes as conn goes out of scope.
      if (std::string_view(buf, *n).find('.') != std::string_view::npos) break;
    }
    EXPECT_FALSE(w.Write("x")) << "nothing more through the writer";
  });
  RawClient c(server_.Addr());
  // Bytes sent right behind the request reach the new owner too.
  c.Send("GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly ");
  std::string got = c.ReadUntil("early ");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
  c.Send("late.");
  got = c.ReadUntil("late.");
  // ReadUntil does not consume, so got holds both echoes. Finding them side by side shows that no
  // byte was lost or reordered between the server's buffer and the socket.
  EXPECT_NE(got.find("early late."), std::string::npos) << got;
  EXPECT_TRUE(c.ServerClosed());
}

TEST_F(ServerTest, MuxRoutesByLongestPattern) {
  auto mux = std::make_shared<ServeMux>();
  for (std::string p : {"/", "/api/", "/api/models", "/api/models/", "/engine/", "/exact"}) {
    // Each pattern answers with its own name and the path it saw, so a reply shows which route was
    // chosen.
    ASSERT_TRUE(mux->Handle(p, [p](ResponseWriter& w, Request& r) { (void)w.Write(p + " " + r.path); }));
  }
  EXPECT_FALSE(mux->Handle("/exact", [](ResponseWriter&, Request&) {})) << "duplicate pattern";
  EXPECT_FALSE(mux->Handle("noslash", [](ResponseWriter&, Request&) {}));
  StartWith([mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); });

  struct Case {
    std::string target;
    int status;
    std::string body_or_location;
  };
  // A pattern ending in a slash covers everything below it, one without matches only itself:
  // "/exact/more" therefore falls back to "/". "/api" is redirected because only "/api/" is
  // registered, and paths with dot segments or double slashes are redirected to their clean form.
  // The redirect keeps the query.
  std::vector<Case> cases = {
      {"/", 200, "/ /"},
      {"/index.html", 200, "/ /index.html"},
      {"/api/models", 200, "/api/models /api/models"},
      {"/api/models/x", 200, "/api/models/ /api/models/x"},
      {"/api/other", 200, "/api/ /api/other"},
      {"/exact", 200, "/exact /exact"},
      {"/exact/more", 200, "/ /exact/more"},
      {"/api", 301, "/api/"},
      {"/engine?x=1", 301, "/engine/?x=1"},
      {"/api/../exact", 301, "/exact"},
      {"//api/models", 301, "/api/models"},
      {"/api/./models/", 301, "/api/models/"},
  };
  RawClient c(server_.Addr());
  for (const auto& tc : cases) {
    auto res = c.Roundtrip(Get(tc.target));
    EXPECT_EQ(res.result_int(), tc.status) << tc.target;
    if (tc.status == 301) {
      EXPECT_EQ(res[bhttp::field::location], tc.body_or_location) << tc.target;
    } else {
      EXPECT_EQ(res.body(), tc.body_or_location) << tc.target;
    }
  }
  // Match gives the pattern and not the path; the longest one that covers the path wins.
  EXPECT_EQ(mux->Match("/api/models/deep/er"), "/api/models/");
  EXPECT_EQ(mux->Match("/nothing"), "/");

  // This mux has no "/" pattern to catch the rest, so an unknown path gives its built-in 404.
  ServeMux bare;
  ASSERT_TRUE(bare.Handle("/only", [](ResponseWriter& w, Request&) {}));
  // TearDown stops this server again, so Stop has to accept a second call.
  server_.Stop();
  Server s2(bare.AsHandler());
  ASSERT_TRUE(s2.Listen("127.0.0.1:0"));
  ASSERT_TRUE(s2.Start());
  RawClient c2(s2.Addr());
  auto nf = c2.Roundtrip(Get("/other"));
  EXPECT_EQ(nf.result_int(), 404);
  EXPECT_EQ(nf.body(), "404 page not found\n");
  EXPECT_EQ(nf[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(nf["X-Content-Type-Options"], "nosniff");
  s2.Stop();
}

TEST_F(ServerTest, MiddlewareChainAndStripPrefix) {
  auto tag = [](std::string name) -> Middleware {
    return [name](Handler next) -> Handler {
      return [name, next](ResponseWriter& w, Request& r) {
        // The name is added on the way in, before the next handler runs, so the order of the
        // fields is the order of the calls.
        w.Headers().Add("X-Order", name);
        next(w, r);
      };
    };
  };
  Handler inner = [](ResponseWriter& w, Request& r) { (void)w.Write(r.path + "|" + r.raw_path + "|" + r.raw_query); };
  // The first middleware in the list is the outermost, and StripPrefix runs after both.
  Handler h = Chain(StripPrefix("/engine", inner), {tag("outer"), tag("inner")});
  std::string path_after;
  StartWith([&](ResponseWriter& w, Request& r) {
    h(w, r);
    // The short reply stays buffered until this handler returns, so the value is written before
    // the client can see the answer.
    path_after = r.path;
  });
  RawClient c(server_.Addr());
  auto res = c.Roundtrip(Get("/engine/api/x%2Fy?q=1"));
  // Both forms lose the prefix. The escaped slash stays "%2F" in raw_path and is a plain slash in
  // path.
  EXPECT_EQ(res.body(), "/api/x/y|/api/x%2Fy|q=1");
  std::vector<std::string> order;
  for (const auto& f : res) {
    if (f.name_string() == "X-Order") order.emplace_back(f.value());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(path_after, "/engine/api/x/y") << "the outer request is left as it was";
  // A path outside the prefix does not reach the inner handler.
  EXPECT_EQ(c.Roundtrip(Get("/other")).result_int(), 404);
}

TEST_F(ServerTest, SlowAndIdleClientsAreCutOffWhileOthersAreServed) {
  // The limits pass when the test moves the server's clock, never because a loaded machine
  // kept a client (or the server) waiting.
  testing::ManualClock clock;
  server_.clock = [&clock] { return clock.Now(); };
  constexpr auto kLimit = 300ms;
  server_.read_header_timeout = kLimit;
  server_.idle_timeout = kLimit;
  StartWith([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  struct Case {
    const char* name;
    std::string first;  // sent at once
    bool drip;          // then one more byte of a head at every step, for as long as the server listens
  };
  std::vector<Case> cases = {
      {"half a request line, then nothing", "GET /slo", false},
      {"a head one byte at a time", "GET / HTTP/1.1\r\n", true},
      {"idle after a kept-alive request", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient slow(server_.Addr());
    if (tc.first.empty()) {
      EXPECT_EQ(slow.Roundtrip(Get("/")).body(), "ok");
    } else {
      slow.Send(tc.first);
    }
    // Others are served meanwhile. Connections are taken in order, so the slow one is timed
    // from before this point.
    RawClient other(server_.Addr());
    // This answer shows that the server has already accepted the slow connection, so its limit is
    // running before the clock moves.
    EXPECT_EQ(other.Roundtrip(Get("/")).body(), "ok");
    // The clock moves a third of the limit a step; a step also gives the server's wait (at most
    // the limit long) the time to see it.
    auto advanced = 0ms;
    bool closed = false;
    auto start = std::chrono::steady_clock::now();
    // Bounded by real time, so a server that does not close the connection fails the test after 20
    // s instead of hanging it.
    while (!closed && std::chrono::steady_clock::now() - start < 20s) {
      if (tc.drip) {
        boost::system::error_code ec;
        // The length of 1 sends just the "X", so the head grows with each step but does not end.
        // The limit must count from the start of the head and not from the last byte.
        asio::write(slow.Socket(), asio::buffer("X-Drip: 1\r\n", 1), ec);
      }
      clock.Advance(kLimit / 3);
      advanced += kLimit / 3;
      std::this_thread::sleep_for(50ms);
      closed = slow.ClosedNow();
    }
    EXPECT_TRUE(closed) << "the server still holds the connection after " << advanced.count() << " ms";
    // With steps of 100 ms and a limit of 300 ms, a cut after one or two steps is too early; the
    // third reaches the limit.
    EXPECT_GE(advanced, kLimit) << "cut off before the limit";
  }
}

TEST_F(ServerTest, ARequestThatArrivedInTimeIsServedWhenTheServerComesToItLate) {
  // A loaded machine: the connection's thread first looks at it after the head's limit, which
  // the clock shows by jumping an hour once the connection is stamped. The request was
  // wholly sent before that, so it is served.
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false, stamped = false;
  const auto start = std::chrono::steady_clock::now();
  server_.clock = [&] {
    std::unique_lock lk(mu);
    // Every call after the first sees a time one hour on, far past the 100 ms limit.
    if (stamped) return start + 1h;
    cv.wait(lk, [&] { return sent; });  // the accept's stamp waits for the whole request
    stamped = true;
    return start;
  };
  server_.read_header_timeout = 100ms;
  StartWith([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  RawClient c(server_.Addr());
  c.Send(Get("/"));
  {
    // The flag is set only after Send has returned, so the whole request is in the kernel's hands
    // when the connection gets its stamp.
    std::lock_guard lk(mu);
    sent = true;
  }
  cv.notify_all();
  EXPECT_EQ(c.Read().body(), "ok");
  server_.Stop();  // before the clock's state goes
}

TEST_F(ServerTest, StreamsAndTakenOverConnectionsOutliveTheTimeLimits) {
  testing::ManualClock clock;
  server_.clock = [&clock] { return clock.Now(); };
  server_.read_header_timeout = 100ms;
  server_.idle_timeout = 100ms;
  // Quiet for far longer than either limit on the server's clock; then a real pause, so that a
  // wait the server kept on the old limits would have woken and cut the connection.
  auto quiet = [&clock] {
    // One hour is far past both 100 ms limits on the server's clock, and the 250 ms of real sleep
    // outlasts a wait of that length.
    clock.Advance(1h);
    std::this_thread::sleep_for(250ms);
  };
  StartWith([&quiet](ResponseWriter& w, Request& r) {
    if (r.path == "/events") {
      (void)w.Write("data: one\n\n");
      (void)w.Flush();
      // Here the pause falls between two events of a running handler.
      quiet();
      (void)w.Write("data: two\n\n");
      return;
    }
    auto conn = w.Hijack();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
    char buf[64];
    auto n = (*conn)->Read(buf, sizeof buf);  // the client waits before it sends
    if (n && *n > 0) (void)(*conn)->Write(std::string_view(buf, *n));
  });
  RawClient stream(server_.Addr());
  stream.Send(Get("/events"));
  std::string all = stream.ReadUntil("0\r\n\r\n");
  EXPECT_NE(all.find("data: two"), std::string::npos) << all;

  RawClient upgraded(server_.Addr());
  upgraded.Send(Get("/ws", "Connection: Upgrade\r\nUpgrade: echo\r\n"));
  // Wait for the 101 reply, so that the connection is already taken over when the clock jumps.
  upgraded.ReadUntil("\r\n\r\n");
  quiet();
  upgraded.Send("ping");
  EXPECT_NE(upgraded.ReadUntil("ping").find("ping"), std::string::npos);
}

// A handler that holds "/hold" requests until released, and answers others with the client's
// address, so a test decides which connections run a request and which wait for one.
class HeldRequests {
 public:
  Handler Serve() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path == "/hold") {
        std::unique_lock lk(mu_);
        // The count only grows, so a test waits for the total number of requests held so far. The
        // wait below gives up the lock, which lets further requests in.
        ++held_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_; });
        (void)w.Write("released");
        return;
      }
      (void)w.Write(r.remote_addr.substr(0, r.remote_addr.rfind(':')));
    };
  }
  void AwaitHeld(int n) {
    std::unique_lock lk(mu_);
    // An assertion failing in a helper returns from the helper alone; the test body carries on.
    ASSERT_TRUE(cv_.wait_for(lk, 20s, [&] { return held_ >= n; }));
  }
  void Release() {
    std::lock_guard lk(mu_);
    // Stays set, so a "/hold" request that comes later passes without waiting.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

class ServerCapTest : public ServerTest {
 protected:
  void TearDown() override {
    // Held handlers wait on the condition variable and do not watch their request's context, so
    // they must be released before the server stops. A second release after the test's own does no
    // harm.
    held_.Release();
    ServerTest::TearDown();
  }
  HeldRequests held_;
};

TEST_F(ServerCapTest, ConnectionsPastTheCapGet503WhenEveryPlaceRunsARequest) {
  server_.max_connections = 2;
  // With 0 here, both connections from the same address are admitted, so just the server-wide cap
  // of 2 is under test.
  server_.max_connections_per_client = 0;
  StartWith(held_.Serve());
  RawClient a(server_.Addr());
  RawClient b(server_.Addr());
  a.Send(Get("/hold"));
  b.Send(Get("/hold"));
  held_.AwaitHeld(2);

  RawClient over(server_.Addr());
  // Nothing was sent on this connection: the 503 comes without a request.
  auto busy = over.Read();
  EXPECT_EQ(busy.result_int(), 503);
  EXPECT_EQ(busy[bhttp::field::connection], "close");
  EXPECT_TRUE(over.ServerClosed());
  // The requests that held the places were not cut for it.
  held_.Release();
  EXPECT_EQ(a.Read().body(), "released");
  EXPECT_EQ(b.Read().body(), "released");
}

TEST_F(ServerCapTest, AtACapTheConnectionLongestWithoutARequestMakesRoom) {
  // Five places in all and three per address. The first address uses three of them, and two other
  // addresses then bring the server to five.
  server_.max_connections = 5;
  server_.max_connections_per_client = 3;
  StartWith(held_.Serve());
  const std::string addr = server_.Addr();
  // One address: two silent connections and one running a request fill its places; its next
  // connection closes the older silent one, not the running one, and is served.
  RawClient silent1(addr, "127.0.0.2");
  RawClient silent2(addr, "127.0.0.2");
  RawClient running(addr, "127.0.0.2");
  running.Send(Get("/hold"));
  // The request must be running before the next connection arrives, or this connection would count
  // as one that waits.
  held_.AwaitHeld(1);
  RawClient kept(addr, "127.0.0.2");
  EXPECT_EQ(kept.Roundtrip(Get("/")).body(), "127.0.0.2");
  EXPECT_TRUE(silent1.ServerClosed());
  // Other addresses take the free places without closing anyone's connection.
  RawClient other1(addr, "127.0.0.3");
  EXPECT_EQ(other1.Roundtrip(Get("/")).body(), "127.0.0.3");
  RawClient other2(addr, "127.0.0.4");
  EXPECT_EQ(other2.Roundtrip(Get("/")).body(), "127.0.0.4");
  // The server is now exactly full with silent2, running, kept, other1 and other2, and nothing has
  // had to go for the last two.
  EXPECT_FALSE(silent2.ClosedNow());
  // At the whole server's cap, a newcomer from anywhere closes whichever connection has waited
  // longest: the silent one, then the kept-alive one that is idle since its reply.
  RawClient other3(addr, "127.0.0.5");
  EXPECT_EQ(other3.Roundtrip(Get("/")).body(), "127.0.0.5");
  EXPECT_TRUE(silent2.ServerClosed());
  RawClient other4(addr, "127.0.0.6");
  EXPECT_EQ(other4.Roundtrip(Get("/")).body(), "127.0.0.6");
  // Of the connections without a request, kept has been idle longest, since other1, other2 and
  // other3 were answered after it. The running one is older but is spared.
  EXPECT_TRUE(kept.ServerClosed());
  held_.Release();
  EXPECT_EQ(running.Read().body(), "released");
}

TEST_F(ServerTest, ARefusalClosesItsConnection) {
  StartWith([](ResponseWriter& w, Request& r) {
    // The path names the status: "/401" becomes 401.
    w.WriteHeader(std::stoi(r.path.substr(1)));
    (void)w.Write("x");
  });
  struct Case {
    int status;
    // Only 401, 403, 421 and 429 end the connection. A 400 chosen by a handler does not, unlike
    // the 400 the server gives a malformed head.
    bool closes;
  } cases[] = {{200, false}, {404, false}, {400, false}, {401, true}, {403, true}, {421, true}, {429, true}};
  for (const auto& c : cases) {
    RawClient client(server_.Addr());
    auto res = client.Roundtrip(Get("/" + std::to_string(c.status)));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[bhttp::field::connection] == "close", c.closes) << c.status;
    if (c.closes) {
      EXPECT_TRUE(client.ServerClosed()) << c.status;
    } else {
      // A second reply on the same socket shows that it was kept open.
      EXPECT_EQ(client.Roundtrip(Get("/200")).result_int(), 200) << c.status;
    }
  }
}

TEST_F(ServerTest, RequestNamesTheAddressItReached) {
  StartWith([](ResponseWriter& w, Request& r) { (void)w.Write(r.local_addr); });
  RawClient c(server_.Addr());
  EXPECT_EQ(c.Roundtrip(Get("/")).body(), server_.Addr());
}

TEST_F(ServerTest, FailingHandlerNeverLooksLikeACompleteReply) {
  StartWith([](ResponseWriter& w, Request& r) {
    if (r.path == "/buffered") {
      (void)w.Write("partial");
    } else if (r.path == "/flushed") {
      (void)w.Write("partial");
      (void)w.Flush();
    } else if (r.path == "/declared") {
      w.Headers().Set("Content-Length", "100");
      (void)w.Write("partial");
      (void)w.Flush();
    }
    // What the client sees depends on whether the head is out. The 7 bytes of "partial" alone stay
    // buffered and are replaced by the 500; after a Flush they cannot be taken back.
    throw std::runtime_error("boom");
  });
  struct Case {
    const char* path;
    bool answered_500;  // else the client must see a broken reply
  };
  for (const auto& tc :
       {Case{"/before", true}, Case{"/buffered", true}, Case{"/flushed", false}, Case{"/declared", false}}) {
    SCOPED_TRACE(tc.path);
    RawClient c(server_.Addr());
    c.Send(Get(tc.path));
    bhttp::response<bhttp::string_body> res;
    bool complete = c.TryRead(res);
    if (tc.answered_500) {
      ASSERT_TRUE(complete);
      EXPECT_EQ(res.result_int(), 500);
      EXPECT_EQ(res.body(), "Internal Server Error\n");
      EXPECT_EQ(res[bhttp::field::connection], "close");
    } else {
      // The flushed reply lacks its last chunk and the declared one has 7 of 100 bytes, so the
      // parser reports an error for both.
      EXPECT_FALSE(complete) << res.result_int() << " " << res.body();
    }
  }
}

TEST_F(ServerTest, UnreadLargeBodyGetsACleanReplyThatClosesTheConnection) {
  // Long enough for the client to finish sending what the handler never reads.
  server_.close_drain = 60s;
  StartWith([](ResponseWriter& w, Request&) { (void)w.Write("done"); });
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = "http://" + server_.Addr() + "/upload";
  // 100 MiB, which is more than the server will read and throw away to keep the connection.
  req.body.assign(100u << 20, 'x');
  auto res = client.Do(base::Context::Background(), std::move(req));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  // The header tells the client not to send another request on this connection.
  EXPECT_EQ(res->header.Get("Connection"), "close");
  EXPECT_EQ(res->ReadAll().value_or("<error>"), "done");

  // A client that keeps sending gets the reply with the default, brief drain as well.
  server_.Stop();
  Server brief([](ResponseWriter& w, Request&) { (void)w.Write("done"); });
  ASSERT_TRUE(brief.Listen("127.0.0.1:0"));
  ASSERT_TRUE(brief.Start());
  RawClient c(brief.Addr());
  c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(100u << 20) + "\r\n\r\n");
  // The body is sent from a second thread so that the reply can be read while data is still going
  // out. The loop stops at the first error, once the server has closed.
  std::jthread sender([&c] {
    std::string block(1 << 20, 'x');
    boost::system::error_code ec;
    for (int i = 0; i < 100 && !ec; ++i) asio::write(c.Socket(), asio::buffer(block), ec);
  });
  auto raw = c.Read();
  EXPECT_EQ(raw.result_int(), 200);
  EXPECT_EQ(raw[bhttp::field::connection], "close");
  EXPECT_EQ(raw.body(), "done");
  sender.join();
  brief.Stop();
}

TEST_F(ServerTest, TakenOverConnectionLeavesOtherWatchesAlone) {
  // The first connection is taken over and closed while its handler still runs; the next
  // connection likely gets the same descriptor number. Its disconnect must still be noticed.
  std::promise<void> first_released, second_running;
  // Shared, because both the first handler and the test wait for it.
  auto second_running_f = second_running.get_future().share();
  std::promise<bool> second_saw_disconnect;
  StartWith([&](ResponseWriter& w, Request& r) {
    if (r.path == "/first") {
      {
        auto conn = w.Hijack();
        ASSERT_TRUE(conn);
      }  // closed here
      first_released.set_value();
      // Holds back the first handler's cleanup until the second connection is being watched. If
      // that cleanup went by the descriptor number, it could remove the second connection's watch.
      second_running_f.wait();
      return;  // after the second connection registered its watch
    }
    (void)w.Write("waiting\n");
    (void)w.Flush();
    second_running.set_value();
    second_saw_disconnect.set_value(r.ctx.WaitFor(20s));
  });
  RawClient first(server_.Addr());
  first.Send(Get("/first"));
  first_released.get_future().wait();
  RawClient second(server_.Addr());
  second.Send(Get("/second"));
  second.ReadUntil("waiting\n");
  second_running_f.wait();
  std::this_thread::sleep_for(100ms);  // let the first handler return and clean up
  second.Close();
  // True only if the context ended within the 20 s; a lost watch would let the wait run out.
  EXPECT_TRUE(second_saw_disconnect.get_future().get());
}

TEST_F(ServerTest, FinishedConnectionsGiveTheirThreadsBackWithoutANewClient) {
  server_.idle_threads_kept = 2;
  server_.idle_thread_linger = 20ms;
  StartWith([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  {
    std::vector<std::unique_ptr<RawClient>> burst;
    for (int i = 0; i < 32; ++i) {
      burst.push_back(std::make_unique<RawClient>(server_.Addr()));
      EXPECT_EQ(burst.back()->Roundtrip(Get("/")).body(), "ok");
    }
    // All 32 clients are still connected, and each open connection has a thread of its own, even
    // while idle.
    EXPECT_EQ(server_.ConnectionThreads(), 32u);
  }
  // Nobody connects again: the threads of the closed connections go idle, and those past the
  // kept few are joined all the same.
  EXPECT_TRUE(testing::Eventually([&] { return server_.ConnectionThreads() == 0; }, 20s))
      << server_.ConnectionThreads() << " threads still serving";
  // ConnectionThreads counts those that serve a connection, Threads also those kept waiting. So 0
  // and then 2 are expected after the burst.
  EXPECT_TRUE(testing::Eventually([&] { return server_.Threads() == 2; }, 20s))
      << server_.Threads() << " threads still held";
  // The kept threads serve the next clients.
  RawClient again(server_.Addr());
  EXPECT_EQ(again.Roundtrip(Get("/")).body(), "ok");
  // Still 2: a kept thread took the connection and no third one was started.
  EXPECT_EQ(server_.Threads(), 2u);
}

TEST(UrlTest, EscapesAndQueries) {
  EXPECT_EQ(QueryUnescape("a+b%20c%2B").value(), "a b c+");
  // A plus sign means a space only in a query. In a path it stands for itself.
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
  // An escape needs two hex digits, so a cut one is an error and is not passed through as text.
  EXPECT_FALSE(PathUnescape("%4"));
  EXPECT_FALSE(QueryUnescape("%zz"));
  // The accented letter is two bytes in UTF-8, and each is escaped on its own.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("/a b/ü?"), "/a%20b/%C3%BC%3F");
  auto pq = ParseQuery("b=2&a=1&a=&c&x=%zz&d=1;e=2&&token=s%26cret");
  // Bad pairs are dropped and the good ones kept: x has a broken escape and "d=1;e=2" holds a
  // semicolon. Encode sorts by key but leaves the two values of a in their order, and the bare c
  // comes back as "c=".
  EXPECT_EQ(pq.values.Encode(), "a=1&a=&b=2&c=&token=s%26cret");
  EXPECT_FALSE(pq.error.empty());
}

TEST(CookieTest, SetCookieForm) {
  Cookie c;
  c.name = "tovrani_session";
  c.value = "abc";
  c.path = "/";
  // 14 days in seconds.
  c.max_age = 1209600;
  c.http_only = true;
  c.same_site = Cookie::SameSite::kStrict;
  EXPECT_EQ(c.String(), "tovrani_session=abc; Path=/; Max-Age=1209600; HttpOnly; SameSite=Strict");
  c.secure = true;
  // A negative age asks for deletion and is written as Max-Age=0, while the 0 below gives the
  // first second of 1970 as the expiry.
  c.max_age = -1;
  c.expires_unix = 0;
  EXPECT_EQ(c.String(),
            "tovrani_session=abc; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; Secure; "
            "SameSite=Strict");
  c.name = "bad name";
  // A name with a space cannot be sent, so the whole cookie becomes an empty string.
  EXPECT_EQ(c.String(), "");
  auto parsed = ParseCookies(" a=1;b=\"two\"; bad name=x; c=; d=e=f ");
  // Four of the five pairs remain, as "bad name" is not a valid name. An empty value is kept, and
  // a pair is split at its first equals sign, so d has the value "e=f".
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed[1].value, "two");
  EXPECT_EQ(parsed[2].value, "");
  EXPECT_EQ(parsed[3].value, "e=f");
}

}  // namespace
}  // namespace tovrani::net
