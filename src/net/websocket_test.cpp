#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    if (c.writes == 2) EXPECT_EQ(raw->writes[0], c.head) << c.len;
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

}  // namespace
}  // namespace tovrani::net::ws
