/*
 * Tests the client against a real peer on the loopback interface that speaks raw frames from its
 * own thread. Peer plays the server side of the handshake and can decode client frames; Raw builds
 * server frames, malformed ones included; Pair joins a dialled Conn to a Peer and runs a script
 * after the upgrade. Values recorded by the peer thread are read only after it has been joined.
 * The cases cover the upgrade, framing limits, control frames, deadlines, closing from either
 * side, concurrent writers and certificate verification.
 */
#include "wsclient/wsclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/files.hpp"
#include "net/websocket.hpp"

namespace tovrani::wsclient {
namespace {

using namespace std::chrono_literals;

// Long enough that a passing test does not reach it, yet a hang still ends in a failure.
Time Far() { return base::Clock::now() + 30s; }

// One loopback peer on port 0 that answers the opening handshake as told and then speaks raw
// frames, over TCP or TLS.
class Peer {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
  // listens before the constructor returns, so a client may connect before Accept runs.
  explicit Peer(SSL_CTX* tls = nullptr) : tls_(tls) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  // A peer on the IPv6 loopback; ok() is false where the machine has none.
  struct V6 {};
  explicit Peer(V6) : tls_(nullptr) {
    lfd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Recorded instead of asserted, so a machine without IPv6 skips the test rather than failing
    // it.
    ok_ = lfd_ >= 0 && ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd_, 4) == 0;
    socklen_t n = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin6_port);
  }
  bool ok() const { return ok_; }
  ~Peer() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
  }
  int port() const { return port_; }
  std::string URL(std::string_view scheme = "ws", std::string_view path = "/") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }

  // Accepts, reads the request head and answers it: 101 with the right accept key, or answer.
  std::string Accept(std::string answer = "", bool wrong_accept = false) {
    // Serves a single connection; Frame, Send and Read then work on it until the Peer is
    // destroyed.
    fd_ = ::accept(lfd_, nullptr, nullptr);
    if (tls_) {
      ssl_ = SSL_new(tls_);
      SSL_set_fd(ssl_, fd_);
      // Expected when the client refuses the certificate; the empty head tells that no request
      // arrived.
      if (SSL_accept(ssl_) != 1) return "";
    }
    std::string head;
    // Reads byte by byte, so frames the client sends right after its request stay unread for
    // Frame.
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (Read(&c, 1) != 1) return head;
      head += c;
    }
    if (answer.empty()) {
      // 19 is the length of "Sec-WebSocket-Key: ", so at points to the first character of the key.
      const auto at = head.find("Sec-WebSocket-Key: ") + 19;
      std::string accept = net::ws::AcceptKey(head.substr(at, head.find("\r\n", at) - at));
      // Changes one character and keeps the length, so only a comparison of the full value can
      // notice.
      if (wrong_accept) accept[3] = accept[3] == 'A' ? 'B' : 'A';
      // The accept header is in lower case, so each handshake also checks that the client ignores
      // case in header names.
      answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "sec-websocket-accept: " +
          accept + "\r\n\r\n";
    }
    Send(answer);
    return head;
  }
  // Gives up silently when the write fails; the test then judges by what the client saw.
  void Send(std::string_view b) {
    while (!b.empty()) {
      const int n = ssl_ ? SSL_write(ssl_, b.data(), static_cast<int>(b.size())) : ::write(fd_, b.data(), b.size());
      if (n <= 0) return;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ssize_t Read(char* out, std::size_t n) {
    return ssl_ ? SSL_read(ssl_, out, static_cast<int>(n)) : ::read(fd_, out, n);
  }
  bool ReadFull(char* out, std::size_t n) {
    while (n > 0) {
      const ssize_t r = Read(out, n);
      if (r <= 0) return false;
      out += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // One client frame: its header bytes as sent and its unmasked payload.
  struct Got {
    std::string head;
    uint8_t op = 0;
    std::string payload;
  };
  // Decodes the header by hand, independently of the client's code. It takes a mask key to be
  // present without testing the bit, which a test can check in head. The end of the stream gives
  // nullopt.
  std::optional<Got> Frame() {
    Got g;
    g.head.resize(2);
    if (!ReadFull(g.head.data(), 2)) return std::nullopt;
    g.op = g.head[0] & 0x0f;
    uint64_t len = g.head[1] & 0x7f;
    if (len >= 126) {
      std::string ext(len == 126 ? 2 : 8, '\0');
      if (!ReadFull(ext.data(), ext.size())) return std::nullopt;
      g.head += ext;
      len = 0;
      // unsigned char matters here: a length byte of 0x80 or more would be sign-extended from a
      // signed char and corrupt the sum.
      for (unsigned char c : ext) len = (len << 8) | c;
    }
    std::string key(4, '\0');
    if (!ReadFull(key.data(), 4)) return std::nullopt;
    g.head += key;
    g.payload.resize(len);
    if (!ReadFull(g.payload.data(), len)) return std::nullopt;
    for (std::size_t i = 0; i < len; ++i) g.payload[i] ^= key[i % 4];
    return g;
  }

 private:
  SSL_CTX* tls_;
  int lfd_ = -1;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  int port_ = 0;
  bool ok_ = true;
};

// EncodeFrame supplies the length and payload, then b0 overwrites the first byte, so reserved bits
// survive: 0xC1 is a final text frame with one of them set.
std::string Raw(uint8_t b0, std::string_view payload, bool mask = false) {
  std::string f = net::ws::EncodeFrame(b0 & 0x0f, payload, (b0 & 0x80) != 0,
                                       mask ? std::optional<std::array<uint8_t, 4>>({1, 2, 3, 4}) : std::nullopt);
  f[0] = static_cast<char>(b0);
  return f;
}

// A client connected to a peer thread that has run fn after the handshake.
struct Pair {
  // Declared first and therefore destroyed last. The thread holds a pointer to this Pair, so a
  // Pair must stay where it was built.
  Peer peer;
  std::shared_ptr<Conn> conn;
  std::thread t;
  std::string head;
  explicit Pair(std::function<void(Peer&)> fn = nullptr) {
    t = std::thread([this, fn] {
      head = peer.Accept();
      if (fn) fn(peer);
    });
    auto c = Conn::Dial(base::Context::Background(), peer.URL("ws", "/chat?x=1"));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (c) conn = *c;
  }
  ~Pair() {
    // Closing before the join releases a peer thread that is still blocked reading from the
    // client.
    if (conn) (void)conn->Close();
    t.join();
  }
};

TEST(WSClient, HandshakeRequestLines) {
  Pair p;
  // The peer thread writes head, so it has to finish first. An empty thread then takes its place,
  // because the destructor joins unconditionally and joining twice would throw.
  p.t.join();
  p.t = std::thread([] {});
  EXPECT_TRUE(p.head.starts_with("GET /chat?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.peer.port()) +
                                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "))
      << p.head;
  const auto at = p.head.find("Sec-WebSocket-Key: ") + 19;
  // 16 random bytes encode to 24 base64 characters, padding included.
  EXPECT_EQ(p.head.find("\r\n", at) - at, 24u);
  EXPECT_NE(p.head.find("\r\nSec-WebSocket-Version: 13\r\n\r\n"), std::string::npos);
}

TEST(WSClient, RequestTargetAndHostAsWritten) {
  {
    Peer peer;
    std::string head;
    std::thread t([&] { head = peer.Accept(); });
    // Upper-case scheme and no path: the scheme must match regardless of case and the target must
    // become "/".
    auto c = Conn::Dial(base::Context::Background(), fmt::format("WS://127.0.0.1:{}", peer.port()));
    t.join();
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_TRUE(head.starts_with("GET / HTTP/1.1\r\n")) << head;
  }
  Peer peer(Peer::V6{});
  if (!peer.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  std::string head;
  std::thread t([&] { head = peer.Accept(); });
  // The Host header must keep the brackets and port, although the address used for connecting has
  // neither.
  const std::string host = fmt::format("[::1]:{}", peer.port());
  auto c = Conn::Dial(base::Context::Background(), "ws://" + host + "/v6");
  t.join();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(head.starts_with("GET /v6 HTTP/1.1\r\nHost: " + host + "\r\n")) << head;
}

TEST(WSClient, HandshakeFailures) {
  {
    auto r = Conn::Dial(base::Context::Background(), "ftp://127.0.0.1/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "wsclient: unsupported scheme \"ftp\"");
  }
  {
    Peer peer;
    // The peer keeps its socket open after replying, so the client has to stop after the 12 bytes
    // of Content-Length instead of waiting for the stream to end. The expected text also shows the
    // body trimmed.
    std::thread t([&] { peer.Accept("HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\n\r\n  forbidden\n"); });
    auto r = Conn::Dial(base::Context::Background(), peer.URL());
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "wsclient: handshake refused (HTTP 403): forbidden");
  }
  {
    Peer peer;
    bool eof = false;
    std::thread t([&] {
      // The reply is correct except for the accept value, which isolates that check.
      peer.Accept("", true);
      char c;
      eof = peer.Read(&c, 1) == 0;  // the client closed the stream
    });
    auto r = Conn::Dial(base::Context::Background(), peer.URL());
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "wsclient: peer returned a wrong Sec-WebSocket-Accept");
    EXPECT_TRUE(eof);
  }
}

TEST(WSClient, WritesShortestLengthFormsMasked) {
  // The sizes sit on both sides of each boundary: 32 and 33 for the stack path, 125 and 126 for
  // the 16-bit length, 65535 and 65536 for the 64-bit one. In the second byte 0x80 is the mask
  // bit, so 125 appears as 0xFD. Headers containing zero bytes need an explicit length, or the
  // literal would end at the first.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "\x81\x80"},
      {32, "\x81\xA0"},
      {33, "\x81\xA1"},
      {125, "\x81\xFD"},
      {126, std::string("\x81\xFE\x00\x7E", 4)},
      {65535, "\x81\xFE\xFF\xFF"},
      {65536, std::string("\x81\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10)}};
  std::vector<Peer::Got> got;
  Pair p([&](Peer& peer) {
    // A missing frame becomes an empty Got, so the remaining entries still line up with their
    // cases.
    for (std::size_t i = 0; i < cases.size(); ++i) got.push_back(peer.Frame().value_or(Peer::Got{}));
  });
  for (const auto& [n, head] : cases) ASSERT_TRUE(p.conn->WriteMessage(std::string(n, 'a' + n % 26), Far()));
  p.t.join();
  p.t = std::thread([] {});
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [n, head] = cases[i];
    SCOPED_TRACE(n);
    EXPECT_EQ(got[i].head.substr(0, head.size()), std::string(head.data(), head.size()));
    EXPECT_EQ(got[i].head.size(), head.size() + 4);  // the masking key
    EXPECT_EQ(got[i].payload, std::string(n, 'a' + n % 26));
  }
}

TEST(WSClient, ReadTable) {
  // A payload of exactly kMaxBytes has to pass; the next case claims one byte more.
  const std::string big(kMaxBytes, 'x');
  struct Case {
    std::string name;
    std::string wire;
    std::string want;  // the message, or the error text when err
    bool err = false;
  };
  // The two oversized cases send only a header, so the error has to come before any payload is
  // read. In the last case a pong precedes three fragments, of which only the final one has fin
  // set.
  const std::vector<Case> cases = {
      {"text", Raw(0x81, "hi"), "hi"},
      {"masked by the server", Raw(0x82, "bin", true), "bin"},
      {"exactly the limit", Raw(0x81, big), big},
      {"over the limit", std::string("\x81\x7F\x00\x00\x00\x00\x00\x80\x00\x01", 10),
       "wsclient: frame claims 8388609 bytes", true},
      {"top bit set", std::string("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10),
       "wsclient: frame claims -9223372036854775808 bytes", true},
      {"two big fragments", Raw(0x01, std::string(5000000, 'a')) + Raw(0x80, std::string(5000000, 'b')),
       "wsclient: message exceeds 8388608 bytes", true},
      {"long ping", Raw(0x89, std::string(126, 'p')), "wsclient: malformed control frame", true},
      {"close without fin", Raw(0x08, "\x03\xe8"), "wsclient: malformed control frame", true},
      {"continuation first", Raw(0x80, "x"), "wsclient: continuation frame with nothing to continue", true},
      {"binary inside text", Raw(0x01, "a") + Raw(0x82, "b"),
       "wsclient: new message started before the previous one finished", true},
      {"binary after empty fragment", Raw(0x01, "") + Raw(0x82, "b"),
       "wsclient: new message started before the previous one finished", true},
      {"reserved bit", Raw(0xC1, "x"), "wsclient: reserved bits set with no extension negotiated", true},
      {"unknown opcode", Raw(0x8B, ""), "wsclient: unknown opcode 0xB", true},
      {"pong ignored, fragments joined", Raw(0x8A, "z") + Raw(0x01, "ab") + Raw(0x00, "cd") + Raw(0x80, "ef"),
       "abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because a failed read can leave the stream in the middle of
    // a message.
    Pair p([&](Peer& peer) { peer.Send(c.wire); });
    auto r = p.conn->ReadMessage(Far());
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      // A plain comparison keeps a failure from printing the 8 MiB payload.
      EXPECT_TRUE(*r == c.want);
    }
  }
}

TEST(WSClient, PingBetweenFragmentsIsAnswered) {
  std::optional<Peer::Got> pong;
  Pair p([&](Peer& peer) {
    peer.Send(Raw(0x01, "hel") + Raw(0x89, "are you there"));
    // The peer holds back the last fragment until the pong arrives, so a client that answered only
    // after the whole message would stall until the deadline.
    pong = peer.Frame();
    peer.Send(Raw(0x80, "lo"));
  });
  auto r = p.conn->ReadMessage(Far());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "hello");
  p.t.join();
  p.t = std::thread([] {});
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->op, 10);
  EXPECT_EQ(pong->payload, "are you there");
}

TEST(WSClient, PeerCloseIsEchoedWithStatusOnly) {
  std::optional<Peer::Got> echo;
  bool eof_after = false;
  Pair p([&](Peer& peer) {
    // 0x03e9 is 1001 in big-endian order; the reason text follows it directly.
    peer.Send(Raw(0x88,
                  "\x03\xe9"
                  "bye"));
    echo = peer.Frame();
    char c;
    // A return of 0 means that the client ended the stream right after its echo, with no further
    // bytes.
    eof_after = peer.Read(&c, 1) == 0;
  });
  auto r = p.conn->ReadMessage(Far());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrClosed));
  // The peer's status and reason are named, and kept for callers that act on the code.
  EXPECT_EQ(r.error().Message(), "wsclient: connection closed (1001 bye)");
  const auto* cs = base::As<CloseStatus>(r.error());
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->code, 1001);
  EXPECT_EQ(cs->reason, "bye");
  // Closing after the peer's close succeeds and must not send a second close frame.
  EXPECT_TRUE(p.conn->Close());
  p.t.join();
  p.t = std::thread([] {});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->op, 8);
  // Only the two status bytes come back; the reason is not echoed.
  EXPECT_EQ(echo->payload, "\x03\xe9");
  EXPECT_TRUE(eof_after);  // Close wrote nothing more
}

TEST(WSClient, CloseWithoutOrWithOnlyAStatus) {
  // 0x0fae is 15 * 256 + 174 = 4014. The empty payload carries no status, so no CloseStatus is
  // attached and the check below falls back to 0.
  struct Case {
    std::string payload, want;
    int code;
  } cases[] = {{"", "wsclient: connection closed", 0},
               {std::string("\x0f\xae", 2), "wsclient: connection closed (4014)", 4014}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Pair p([&](Peer& peer) {
      peer.Send(Raw(0x88, c.payload));
      (void)peer.Frame();
    });
    auto r = p.conn->ReadMessage(Far());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrClosed));
    EXPECT_EQ(r.error().Message(), c.want);
    const auto* cs = base::As<CloseStatus>(r.error());
    EXPECT_EQ(cs != nullptr ? cs->code : 0, c.code);
  }
}

TEST(WSClient, AQuietReadLastsWhileAnyFrameArrives) {
  // Pings every 20 ms for 500 ms, then the message: a 200 ms quiet limit is never reached.
  Pair p([&](Peer& peer) {
    // Waiting for each pong keeps the two sides in step, so every ping is known to have been
    // answered before the next one.
    for (int i = 0; i < 25; ++i) {
      std::this_thread::sleep_for(20ms);
      peer.Send(Raw(0x89, "p"));
      (void)peer.Frame();
    }
    peer.Send(Raw(0x81, "late"));
  });
  auto r = p.conn->ReadMessageQuiet(200ms);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "late");
  // Silence past the limit ends the read.
  auto quiet = p.conn->ReadMessageQuiet(50ms);
  ASSERT_FALSE(quiet);
  // The timeout comes back wrapped with the operation's name, so it is matched with base::Is
  // rather than by its text.
  EXPECT_TRUE(base::Is(quiet.error(), ErrTimeout)) << quiet.error().Message();
}

TEST(WSClient, ReadDeadlinePasses) {
  // With no script the peer thread ends after the handshake, but the Peer keeps its socket open,
  // so the client meets silence and not the end of the stream.
  Pair p;
  auto r = p.conn->ReadMessage(base::Clock::now() + 30ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout)) << r.error().Message();
}

TEST(WSClient, CloseEndsABlockedReadAtOnce) {
  std::optional<Peer::Got> bye;
  Pair p([&](Peer& peer) { bye = peer.Frame(); });
  std::thread closer([&] {
    // Gives the main thread time to block in its read before the close.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(p.conn->Close());
  });
  const auto t0 = base::Clock::now();
  // The 60 s deadline lies far beyond the 10 s bound checked below, so a pass shows that Close
  // woke the reader and not the timeout.
  auto r = p.conn->ReadMessage(base::Clock::now() + 60s);
  closer.join();
  EXPECT_FALSE(r);
  EXPECT_LT(base::Clock::now() - t0, 10s);
  EXPECT_TRUE(p.conn->Close());  // a second Close does nothing
  p.t.join();
  p.t = std::thread([] {});
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->op, 8);
  // 0x03e8 is 1000, normal closure.
  EXPECT_EQ(bye->payload, "\x03\xe8");
}

TEST(WSClient, ConcurrentWritersKeepFramesWhole) {
  std::vector<std::string> got;
  Pair p([&](Peer& peer) {
    for (int i = 0; i < 200; ++i) {
      auto f = peer.Frame();
      if (!f) return;
      got.push_back(f->payload);
    }
  });
  auto writer = [&](char c) {
    // Payloads of 300 to 399 bytes, each made of a single letter, so bytes mixed in from the other
    // writer would show up as a foreign letter or a broken length.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(p.conn->WriteMessage(std::string(300 + i, c), Far()));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  p.t.join();
  p.t = std::thread([] {});
  ASSERT_EQ(got.size(), 200u);
  int as = 0;
  for (const auto& g : got) {
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(g, std::string(g.size(), g[0]));
    as += g[0] == 'a';
  }
  // With 200 frames in total, exactly 100 from one writer means that neither lost or duplicated
  // any.
  EXPECT_EQ(as, 100);
}

// A self-signed certificate for 127.0.0.1, made here, trusted through SSL_CERT_FILE.
struct SelfSigned {
  std::string dir;
  SSL_CTX* server = nullptr;
  SelfSigned() {
    // Must be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/wsclient-tls-XXXXXX";
    dir = ::mkdtemp(tmpl);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Version numbers are zero-based: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until an hour from now, relative to the current time, so the
    // certificate does not go stale in the source.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    // Issuer equal to subject makes the certificate its own root, so the one PEM file can serve as
    // the whole trust store.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores a copy, so the extension is still ours to free.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field set above.
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen((dir + "/ca.pem").c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server, cert);
    SSL_CTX_use_PrivateKey(server, key);
    // The server context holds its own references to the certificate and key, so ours can be
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~SelfSigned() {
    SSL_CTX_free(server);
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TEST(WSClient, TLSVerifiesAgainstTheTrustStore) {
  SelfSigned ca;
  const char* before = std::getenv("SSL_CERT_FILE");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  {
    // Not trusted yet: the handshake fails on verification.
    ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
    Peer peer(ca.server);
    std::thread t([&] { peer.Accept(); });
    // Each Dial builds a new TLS context and loads the verify paths again, which is why changing
    // the variable between dials takes effect.
    auto r = Conn::Dial(base::Context::Background(), peer.URL("wss"));
    t.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("certificate verify failed"), std::string::npos) << r.error().Message();
  }
  ::setenv("SSL_CERT_FILE", (ca.dir + "/ca.pem").c_str(), 1);
  {
    Peer peer(ca.server);
    std::optional<Peer::Got> got;
    std::thread t([&] {
      // The same certificate is now accepted, and one frame each way shows that data flows over
      // TLS in both directions.
      peer.Accept();
      peer.Send(Raw(0x81, "over tls"));
      got = peer.Frame();
    });
    auto c = Conn::Dial(base::Context::Background(), peer.URL("WSS"));
    ASSERT_TRUE(c) << c.error().Message();
    auto m = (*c)->ReadMessage(Far());
    EXPECT_TRUE(m && *m == "over tls");
    EXPECT_TRUE((*c)->WriteMessage("back", Far()));
    t.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "back");
  }
  // Puts the environment back for tests that run later in this process, telling an unset variable
  // from one that had a value.
  if (before)
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tovrani::wsclient
