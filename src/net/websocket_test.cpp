#include "net/websocket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/server_parts.hpp"

namespace tovrani::net::ws {
namespace {

// A connection over fixed bytes that counts what was read and records what was written.
class ByteConn : public net::Conn {
 public:
  explicit ByteConn(std::string in, std::size_t chunk = 7) : in_(std::move(in)), chunk_(chunk) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, chunk_, in_.size() - pos_});
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Status Write(std::string_view data) override {
    writes.emplace_back(data);
    return {};
  }
  void CloseWrite() override {}
  void Close() override {}
  std::string RemoteAddr() const override { return "test"; }

  std::string in_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  std::vector<std::string> writes;
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(WebSocketHandshake, AcceptKeyAndFixedAnswer) {
  // The key and accept value of the protocol's own worked example.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(HandshakeResponse("abc"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: abc\r\n\r\n");
}

TEST(WebSocketCodec, ReadsFramesFromByteTables) {
  struct Case {
    const char* name;
    std::string wire;
    bool fin;
    uint8_t op;
    std::string payload;
  };
  std::string big126(300, 'x');
  std::string big127(70000, 'y');
  std::vector<Case> cases = {
      {"unmasked text", Bytes({0x81, 0x05}) + "Hello", true, kText, "Hello"},
      {"masked text", Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), true, kText, "Hello"},
      {"reserved bits ignored", Bytes({0xf1, 0x02}) + "hi", true, kText, "hi"},
      {"fragment without fin", Bytes({0x01, 0x03}) + "Hel", false, kText, "Hel"},
      {"16-bit length", Bytes({0x82, 126, 0x01, 0x2c}) + big126, true, kBinary, big126},
      {"64-bit length", Bytes({0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}) + big127, true, kBinary, big127},
      {"masked 16-bit", EncodeFrame(kText, big126, true, std::array<uint8_t, 4>{1, 2, 3, 4}), true, kText, big126},
      {"empty ping", Bytes({0x89, 0x00}), true, kPing, ""},
  };
  for (const auto& c : cases) {
    Conn conn(std::make_unique<ByteConn>(c.wire));
    auto f = conn.ReadFrame();
    ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
    EXPECT_EQ(f->Fin, c.fin) << c.name;
    EXPECT_EQ(f->Op, c.op) << c.name;
    EXPECT_EQ(f->Payload, c.payload) << c.name;
  }
}

// A frame of up to 64 KiB leaves in one write (one segment on the wire, one wake-up of the
// reader); a larger one as its header and then its payload, which is not copied.
TEST(WebSocketCodec, WritesUnmaskedFramesInTheShortestLengthForm) {
  struct Case {
    std::size_t len;
    std::string head;
    std::size_t writes;
  };
  std::vector<Case> cases = {
      {0, Bytes({0x81, 0x00}), 1},
      {125, Bytes({0x81, 125}), 1},
      {126, Bytes({0x81, 126, 0x00, 126}), 1},
      {65535, Bytes({0x81, 126, 0xff, 0xff}), 1},
      {65536, Bytes({0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}), 1},
      {65537, Bytes({0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x01}), 2},
  };
  for (const auto& c : cases) {
    auto* raw = new ByteConn("");
    Conn conn{std::unique_ptr<net::Conn>(raw)};
    ASSERT_TRUE(conn.WriteFrame(kText, std::string(c.len, 'a')));
    ASSERT_EQ(raw->writes.size(), c.writes) << c.len;
    EXPECT_EQ(raw->writes[0].substr(0, c.head.size()), c.head) << c.len;
    if (c.writes == 2) {
      EXPECT_EQ(raw->writes[0], c.head) << c.len;
    }
    // What the server writes, the reader reads back.
    std::string all;
    for (auto& w : raw->writes) all += w;
    EXPECT_EQ(all.size(), c.head.size() + c.len) << c.len;
    Conn back(std::make_unique<ByteConn>(all));
    auto f = back.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Payload.size(), c.len);
  }
}

TEST(WebSocketCodec, OversizedFrameFailsBeforeItsPayloadIsRead) {
  // 40 MiB announced, no payload behind it: the refusal must not wait for one.
  uint64_t n = 40ull << 20;
  std::string wire = Bytes({0x82, 127});
  for (int i = 7; i >= 0; --i) wire.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  // Reading for the payload would end in "unexpected EOF".
  Conn conn(std::make_unique<ByteConn>(wire));
  auto f = conn.ReadMessage();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "frame too large");

  // A length with the top bit set compares as unsigned, so it is too large as well.
  Conn huge(std::make_unique<ByteConn>(Bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0})));
  auto g = huge.ReadFrame();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "frame too large");
}

TEST(WebSocketCodec, ThreeTwelveMiBFragmentsFailOnTheThird) {
  std::string part(12u << 20, 'z');
  std::string wire = EncodeFrame(kText, part, false) + EncodeFrame(kContinuation, part, false) +
                     EncodeFrame(kContinuation, part, true);
  auto* raw = new ByteConn(std::move(wire), 1 << 20);
  Conn conn{std::unique_ptr<net::Conn>(raw)};
  auto m = conn.ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "message too large");
  EXPECT_LT(raw->pos_, raw->in_.size()) << "the third payload is refused before it is read";

  // Two of them fit.
  Conn two(
      std::make_unique<ByteConn>(EncodeFrame(kText, part, false) + EncodeFrame(kContinuation, part, true), 1 << 20));
  auto ok = two.ReadMessage();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Payload.size(), 24u << 20);
}

TEST(WebSocketCodec, MessagesJoinFragmentsAndControlFramesCutIn) {
  std::array<uint8_t, 4> key{9, 8, 7, 6};
  std::string wire = EncodeFrame(kText, "Hel", false, key) + EncodeFrame(kContinuation, "lo", true, key) +
                     // a ping between fragments is returned at once; the fragment before it is dropped
                     EncodeFrame(kText, "ab", false) + EncodeFrame(kPing, "p", true, key) +
                     EncodeFrame(kContinuation, "cd", true) + EncodeFrame(kClose, "", true);
  Conn conn(std::make_unique<ByteConn>(wire));
  struct Want {
    uint8_t op;
    std::string payload;
  };
  std::vector<Want> want = {{kText, "Hello"}, {kPing, "p"}, {kContinuation, "cd"}, {kClose, ""}};
  for (const auto& w : want) {
    auto m = conn.ReadMessage();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Op, w.op);
    EXPECT_EQ(m->Payload, w.payload);
  }
  auto end = conn.ReadMessage();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "unexpected EOF");
}

TEST(WebSocketCodec, ShortReadsEndWithAnError) {
  for (std::string wire :
       {Bytes({0x81}), Bytes({0x81, 126, 0x01}), Bytes({0x81, 0x85, 1, 2}), Bytes({0x81, 0x05}) + "Hel"}) {
    Conn conn(std::make_unique<ByteConn>(wire));
    EXPECT_FALSE(conn.ReadFrame()) << wire.size();
  }
}

// Both ends of a local stream socket as WebSockets over taken-over connections.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    server = std::make_unique<Conn>(server_parts::NewTakenOverConn(fds[0], "", "server", nullptr));
    client = std::make_unique<Conn>(server_parts::NewTakenOverConn(fds[1], "", "client", nullptr));
    client_fd = fds[1];
  }
  bool ClientHasBytes() {
    pollfd p{client_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  std::string NextPayload() {
    auto f = client->ReadFrame();
    return f ? f->Payload : "<read failed>";
  }
  std::unique_ptr<Conn> server, client;
  int client_fd = -1;
};

// Offered frames are held until Release, then go out in the order offered, the later ones
// written by the offering thread itself.
TEST(WebSocketOutbox, HoldsUntilReleasedThenKeepsTheOrder) {
  SocketPair sp;
  Outbox out(*sp.server, 16);
  ASSERT_TRUE(out.Offer(kText, "held-1"));
  ASSERT_TRUE(out.Offer(kText, "held-2"));
  EXPECT_FALSE(sp.ClientHasBytes()) << "nothing goes out before the release";
  ASSERT_TRUE(sp.server->WriteFrame(kText, "history"));
  out.Release();
  std::jthread writer([&] { out.Run(std::chrono::hours(1)); });
  for (auto want : {"history", "held-1", "held-2"}) EXPECT_EQ(sp.NextPayload(), want);
  EXPECT_TRUE(out.Offer(kText, "direct"));
  EXPECT_EQ(sp.NextPayload(), "direct");
  out.Close();
  EXPECT_FALSE(out.Offer(kText, "late")) << "closed: refused";
}

// A socket that cannot take a frame whole: the rest of it and every later frame queue in order;
// at the limit a droppable frame is refused and a kept one replaces the oldest droppable.
TEST(WebSocketOutbox, FullSocketQueuesInOrderWithinTheLimit) {
  SocketPair sp;
  Outbox out(*sp.server, 4);
  out.Release();
  const std::string big(4 << 20, 'b');  // more than the socket buffers
  ASSERT_TRUE(out.Offer(kText, "small"));
  ASSERT_TRUE(out.Offer(kText, big)) << "begun on the wire, the rest queued";
  ASSERT_TRUE(out.Offer(kText, "d1", true));
  ASSERT_TRUE(out.Offer(kText, "d2", true));
  ASSERT_TRUE(out.Offer(kText, "d3", true));
  EXPECT_FALSE(out.Offer(kText, "d4", true)) << "at the limit: a droppable frame is refused";
  ASSERT_TRUE(out.Offer(kText, "kept")) << "a kept one replaces the oldest droppable";
  std::jthread writer([&] { out.Run(std::chrono::hours(1)); });
  EXPECT_EQ(sp.NextPayload(), "small");
  EXPECT_EQ(sp.NextPayload(), big);
  for (auto want : {"d2", "d3", "kept"}) EXPECT_EQ(sp.NextPayload(), want);
  EXPECT_TRUE(out.Offer(kText, "after"));
  EXPECT_EQ(sp.NextPayload(), "after");
  out.Close();
}

// The queue is bounded in bytes too: behind a frame larger than twice the byte limit nothing
// more is taken, kept or not, until the writer has sent it.
TEST(WebSocketOutbox, BytesBoundTheQueueOfASlowReader) {
  SocketPair sp;
  Outbox out(*sp.server, 1000, 64 << 10);
  out.Release();
  const std::string big(4 << 20, 'b');
  ASSERT_TRUE(out.Offer(kText, big));
  EXPECT_FALSE(out.Offer(kText, "dropped", true));
  EXPECT_FALSE(out.Offer(kText, "kept but over the bound"));
  std::jthread writer([&] { out.Run(std::chrono::hours(1)); });
  EXPECT_EQ(sp.NextPayload(), big);
  // Once the big frame has left the queue, frames are taken again.
  EXPECT_TRUE(out.Offer(kText, "after"));
  EXPECT_EQ(sp.NextPayload(), "after");
  out.Close();
}

// Frames offered from several threads while the reader lags (so that some go out directly and
// some through the writer) all arrive whole, and each thread's in the order it offered them.
TEST(WebSocketOutbox, EachOfferersOrderHoldsAcrossDirectAndQueuedWrites) {
  SocketPair sp;
  constexpr int kThreads = 4, kFrames = 300;
  Outbox out(*sp.server, kThreads * kFrames);
  out.Release();
  std::jthread writer([&] { out.Run(std::chrono::hours(1)); });
  const std::string pad(2000, 'p');  // 2.4 MB in all: more than the socket buffers
  {
    std::vector<std::jthread> offerers;
    for (int t = 0; t < kThreads; ++t) {
      offerers.emplace_back([&, t] {
        for (int i = 0; i < kFrames; ++i) {
          EXPECT_TRUE(out.Offer(kText, std::to_string(t) + " " + std::to_string(i) + " " + pad));
        }
      });
    }
  }
  std::vector<int> next(kThreads, 0);
  for (int k = 0; k < kThreads * kFrames; ++k) {
    auto f = sp.client->ReadFrame();
    ASSERT_TRUE(f);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(f->Payload.c_str(), "%d %d", &t, &i), 2) << f->Payload.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    EXPECT_EQ(f->Payload.size(), std::to_string(t).size() + std::to_string(i).size() + 2 + pad.size());
  }
  out.Close();
}

// A peer that went away: the next frame is refused, the outbox closes and the writer returns.
TEST(WebSocketOutbox, AGonePeerClosesTheOutbox) {
  SocketPair sp;
  Outbox out(*sp.server, 16);
  out.Release();
  std::jthread writer([&] { out.Run(std::chrono::hours(1)); });
  sp.client->Close();
  sp.client.reset();
  EXPECT_FALSE(out.Offer(kText, "to nobody"));
  writer.join();  // returns on the closed outbox
  EXPECT_FALSE(out.Offer(kText, "later"));
}

// While the writer is blocked on a socket the peer does not read, offering never waits (no lock
// is held over that write), and closing the socket and the outbox ends the writer.
TEST(WebSocketOutbox, OffersDoNotWaitForAWriterBlockedOnAFullSocket) {
  SocketPair sp;
  Outbox out(*sp.server, 8);
  out.Release();
  const std::string big(8 << 20, 'b');
  ASSERT_TRUE(out.Offer(kText, big));  // mostly queued: the writer blocks on it
  std::jthread writer([&] { out.Run(std::chrono::milliseconds(1)); });
  int taken = 0;
  for (int i = 0; i < 100; ++i) taken += out.Offer(kText, "piece", true) ? 1 : 0;
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, 100) << "the queue's bound holds while the writer is stuck";
  sp.server->Close();
  out.Close();
  writer.join();
}

}  // namespace
}  // namespace tovrani::net::ws
