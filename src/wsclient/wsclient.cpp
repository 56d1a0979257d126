/*
 * Dials a WebSocket server and exchanges frames with it over a Stream. Dial parses the address,
 * connects, sends the upgrade request, checks the reply and hands the same Stream, with any bytes
 * it has read ahead, to a new Conn. Reading assembles frames into messages and answers pings and
 * closes on the reader's own thread, so those replies go out only while a read is running. Frames
 * leave through writeFrame, whose lock keeps them whole, while a second lock guards the closed
 * flag that lets just one side send a close frame.
 */
#include "wsclient/wsclient.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "net/url_parts.hpp"
#include "net/websocket.hpp"
#include "wsclient/stream.hpp"

namespace tovrani::wsclient {

const base::Error ErrClosed = base::Error::Sentinel("wsclient: connection closed");
const base::Error ErrTimeout = base::Error::Sentinel("i/o timeout");

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(20);
// Bounds pongs and close frames, so a peer that stops reading cannot hold up the reader or Close
// for long.
constexpr auto kControlWrite = std::chrono::seconds(2);
constexpr std::size_t kRefusalBody = 4096;
// Largest payload that writeFrame builds on the stack; it must stay at or below 125, because that
// path writes only the 7-bit length form.
constexpr std::size_t kSmallPayload = 32;
constexpr std::size_t kMaxHeaderLine = 16384;
constexpr int kMaxHeaderLines = 200;

struct Address {
  bool tls = false;
  std::string host;  // without brackets or port
  std::string port;
  std::string host_header;  // as written in the address
  std::string target;       // path and query
};

base::Result<Address> ParseAddress(std::string_view raw) {
  auto u = net::ParseURL(raw);
  if (!u) return base::Fail(base::Wrap("wsclient: bad url", u.error()));
  Address a;
  // The scheme sets TLS and the default port; an explicit port in the host replaces the latter
  // below.
  if (u->scheme == "ws" || u->scheme == "http") {
    a.port = "80";
  } else if (u->scheme == "wss" || u->scheme == "https") {
    a.tls = true;
    a.port = "443";
  } else {
    const auto colon = raw.find(':');
    return base::Failf("wsclient: unsupported scheme {}", base::QuoteGo(raw.substr(0, colon)));
  }
  a.host_header = u->host;
  std::string_view h = u->host;
  // Brackets are handled first, since an IPv6 address has colons of its own. For "[::1]:8080" the
  // bracket closes at index 4, giving host "::1" and port "8080", while host_header keeps the text
  // as written.
  if (base::HasPrefix(h, "[")) {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return base::Fail("wsclient: bad url: missing ']' in host");
    a.host = std::string(h.substr(1, close - 1));
    if (close + 1 < h.size() && h[close + 1] == ':' && close + 2 < h.size()) a.port = std::string(h.substr(close + 2));
  } else if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string(h.substr(0, colon));
    // A bare trailing colon, as in "host:", leaves the default port in place.
    if (colon + 1 < h.size()) a.port = std::string(h.substr(colon + 1));
  } else {
    a.host = std::string(h);
  }
  if (a.host.empty()) return base::Fail("wsclient: bad url: no host");
  a.target = u->path.empty() ? "/" : u->path;
  // force_query keeps a lone "?" in the target even though the query is empty.
  if (!u->raw_query.empty() || u->force_query) a.target += "?" + u->raw_query;
  return a;
}

// A name with several values becomes one line per value. The extra headers follow the fixed ones
// and do not replace them.
std::string Request(const Address& a, const std::string& key, const Headers& extra) {
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n",
      a.target, a.host_header, key);
  for (const auto& [name, values] : extra) {
    for (const auto& v : values) req += fmt::format("{}: {}\r\n", name, v);
  }
  req += "\r\n";
  return req;
}

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> header;
  // Compares names without regard to case and returns the first match. An absent header and an
  // empty one both give "".
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : header) {
      if (base::ToLower(k) == base::ToLower(name)) return v;
    }
    return "";
  }
};

// Consumes the head up to and including its blank line, leaving the stream at the first byte of
// the body or of the first frame.
base::Result<Response> ReadResponse(Stream& s) {
  auto line = s.ReadLine(kMaxHeaderLine);
  if (!line) return base::Fail(line.error());
  Response r;
  // In "HTTP/1.1 101" the space is at index 8 and the code starts at 9, so 12 characters are the
  // least that can hold a status.
  if (!base::HasPrefix(*line, "HTTP/1.") || line->size() < 12 || (*line)[8] != ' ') {
    return base::Failf("wsclient: malformed HTTP response {}", base::QuoteGo(line->substr(0, 120)));
  }
  r.status = std::atoi(line->c_str() + 9);
  // atoi gives 0 for text that is not a number, which this range rejects as well.
  if (r.status < 100 || r.status > 999)
    return base::Failf("wsclient: malformed HTTP status code {}", base::QuoteGo(line->substr(9, 3)));
  for (int n = 0;; ++n) {
    // Lets through 200 header lines plus the blank one; a peer sending headers without end is cut
    // off here.
    if (n > kMaxHeaderLines) return base::Fail("wsclient: malformed HTTP response: too many header lines");
    auto h = s.ReadLine(kMaxHeaderLine);
    if (!h) return base::Fail(h.error());
    if (h->empty()) break;
    const auto colon = h->find(':');
    if (colon == std::string::npos) return base::Failf("wsclient: malformed MIME header line: {}", h->substr(0, 120));
    r.header.emplace_back(h->substr(0, colon), std::string(base::TrimSpace(std::string_view(*h).substr(colon + 1))));
  }
  return r;
}

// At most 4096 bytes of a refused handshake's body, chunked or not.
std::string RefusalBody(Stream& s, const Response& r) {
  if (base::ToLower(r.Get("Transfer-Encoding")) == "chunked") {
    std::string out;
    // Stops at the cap, at a zero or unreadable size, or at a read error, keeping the chunks
    // completed so far. With 4000 bytes held and a chunk of 0x200 (512), only 96 more are read and
    // the loop ends.
    while (out.size() < kRefusalBody) {
      auto size_line = s.ReadLine(kMaxHeaderLine);
      if (!size_line) break;
      // Parsing stops at the first character that is not a hex digit, so a chunk extension after
      // ";" is ignored.
      const std::size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
      if (n == 0) break;
      std::string chunk(std::min(n, kRefusalBody - out.size()), '\0');
      if (!s.ReadFull(chunk.data(), chunk.size())) break;
      out += chunk;
      if (chunk.size() < n) break;
      (void)s.ReadLine(2);
    }
    return out;
  }
  // Without Content-Length the read goes on until the cap, the end of the stream or the deadline;
  // with it, a connection the peer keeps open does not delay the error.
  std::size_t limit = kRefusalBody;
  if (const auto cl = r.Get("Content-Length"); !cl.empty())
    limit = std::min<std::size_t>(limit, std::strtoull(cl.c_str(), nullptr, 10));
  return s.ReadUpTo(limit);
}

// ErrClosed, naming the status and reason the peer's close frame carried, if any.
base::Error ClosedError(std::string_view payload) {
  // A close frame without a whole status yields the plain ErrClosed, with no CloseStatus attached.
  if (payload.size() < 2) return ErrClosed;
  CloseStatus cs;
  // The status is big-endian: bytes 0x03 0xE9 give 3 * 256 + 233 = 1001.
  cs.code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
  cs.reason = std::string(payload.substr(2));
  std::string text = fmt::format("{} ({}", ErrClosed.Message(), cs.code);
  if (!cs.reason.empty()) text += " " + cs.reason;
  text += ")";
  // Wrapping keeps the error recognisable as ErrClosed with base::Is, while the detail carries the
  // code for base::As.
  return base::WrapWith(std::move(text), ErrClosed).WithDetail(std::move(cs));
}

}  // namespace

Conn::Conn(std::unique_ptr<Stream> s) : conn_(std::move(s)) {}
// Defined here because the header only declares Stream, and destroying the unique_ptr needs its
// full definition.
Conn::~Conn() = default;

// Each early return below destroys the Stream and with it the socket.
base::Result<std::shared_ptr<Conn>> Conn::Dial(const base::Context& ctx, std::string_view address,
                                               const Headers& extra) {
  auto a = ParseAddress(address);
  if (!a) return base::Fail(a.error());
  auto s = Stream::Connect(ctx, a->host, a->port, a->tls, base::Clock::now() + kDialTimeout);
  if (!s) return base::Fail(s.error());
  Stream& st = **s;
  auto raw_key = base::TryRandomBytes(16);
  if (!raw_key) return base::Fail(raw_key.error());
  const std::string key = base::Base64Encode(*raw_key);
  // The upgrade exchange has its own limit: the context's deadline if there is one, otherwise a
  // fresh 20 seconds after connecting.
  const auto deadline = ctx.Deadline().value_or(base::Clock::now() + kDialTimeout);
  st.SetReadDeadline(deadline);
  st.SetWriteDeadline(deadline);
  if (auto w = st.WriteAll(Request(*a, key, extra)); !w) return base::Fail(w.error());
  auto resp = ReadResponse(st);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 101) {
    const std::string body = RefusalBody(st, *resp);
    return base::Failf("wsclient: handshake refused (HTTP {}): {}", resp->status, base::TrimSpace(body));
  }
  // The accept value is derived from the key just sent, so a reply that does not answer this very
  // request is refused.
  if (resp->Get("Sec-WebSocket-Accept") != net::ws::AcceptKey(key)) {
    return base::Fail("wsclient: peer returned a wrong Sec-WebSocket-Accept");
  }
  // Removes the handshake's limit, which would otherwise carry over into the life of the
  // connection.
  st.ClearDeadlines();
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<Conn>(new Conn(std::move(*s)));
}

// Reads in wire order: two fixed bytes, the extended length, the mask key, the payload. A failure
// partway has already consumed bytes, so the next call would not start at a frame boundary.
base::Result<Conn::Frame> Conn::readFrame() {
  uint8_t head[2];
  if (auto st = conn_->ReadFull(reinterpret_cast<char*>(head), 2); !st) return base::Fail(st.error());
  if (head[0] & 0x70) return base::Fail("wsclient: reserved bits set with no extension negotiated");
  Frame f;
  f.fin = (head[0] & 0x80) != 0;
  f.op = head[0] & 0x0f;
  const bool masked = (head[1] & 0x80) != 0;
  uint64_t len = head[1] & 0x7f;
  if (len >= 126) {
    uint8_t ext[8];
    // 126 announces a 16-bit length and 127 a 64-bit one, both big-endian: after 126, bytes 0x01
    // 0x00 mean 256.
    const std::size_t n = len == 126 ? 2 : 8;
    if (auto st = conn_->ReadFull(reinterpret_cast<char*>(ext), n); !st) return base::Fail(st.error());
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  if (f.op >= 8 && (!f.fin || len > 125)) return base::Fail("wsclient: malformed control frame");
  // Must come before the resize below, or a peer could make us allocate whatever size it claims. A
  // length with the top bit set prints as a negative number.
  if (len > kMaxBytes) return base::Failf("wsclient: frame claims {} bytes", static_cast<int64_t>(len));
  uint8_t key[4] = {0, 0, 0, 0};
  if (masked) {
    if (auto st = conn_->ReadFull(reinterpret_cast<char*>(key), 4); !st) return base::Fail(st.error());
  }
  f.payload.resize(len);
  if (auto st = conn_->ReadFull(f.payload.data(), len); !st) return base::Fail(st.error());
  if (masked) {
    for (std::size_t i = 0; i < len; ++i)
      f.payload[i] = static_cast<char>(static_cast<uint8_t>(f.payload[i]) ^ key[i % 4]);
  }
  return f;
}

// The same instant is returned for each frame, so a stream of pings cannot extend the call.
base::Result<std::string> Conn::ReadMessage(Time deadline) {
  return readMessage([deadline] { return deadline; });
}

base::Result<std::string> Conn::ReadMessageQuiet(std::chrono::nanoseconds quiet) {
  const auto d = std::chrono::duration_cast<base::Clock::duration>(quiet);
  // Recomputed before each frame, so each arrival restarts the quiet period.
  return readMessage([d] { return base::Clock::now() + d; });
}

base::Result<std::string> Conn::readMessage(const std::function<Time()>& next_deadline) {
  std::string msg;
  bool started = false;
  for (;;) {
    conn_->SetReadDeadline(next_deadline());
    auto f = readFrame();
    if (!f) return base::Fail(f.error());
    switch (f->op) {
      case 1:
      case 2:
        // Tests started rather than msg, because an empty first fragment also opens a message.
        if (started) return base::Fail("wsclient: new message started before the previous one finished");
        msg = std::move(f->payload);
        started = true;
        break;
      case 0:
        if (!started) return base::Fail("wsclient: continuation frame with nothing to continue");
        msg += f->payload;
        break;
      case 8: {
        // Lock order is cmu_ and then wmu_, which writeFrame takes; writeFrame must therefore not
        // take cmu_.
        std::lock_guard<std::mutex> lock(cmu_);
        sendCloseLocked(f->payload);
        return base::Fail(ClosedError(f->payload));
      }
      case 9: {
        conn_->SetWriteDeadline(base::Clock::now() + kControlWrite);
        if (auto st = writeFrame(10, f->payload); !st) return base::Fail(st.error());
        // Skips the fin check below. Control frames have fin set, so falling through would return
        // a half-joined message when a ping arrives between fragments.
        continue;
      }
      case 10: continue;
      default: return base::Failf("wsclient: unknown opcode 0x{:X}", f->op);
    }
    // Each frame is within the limit on its own; this catches the sum, such as two fragments of
    // 5000000 bytes.
    if (msg.size() > kMaxBytes) return base::Failf("wsclient: message exceeds {} bytes", kMaxBytes);
    if (f->fin) return msg;
  }
}

// The answer to the peer's close: its status code echoed (at most two bytes), then the stream
// closed without waiting for anything more. Only the first of this and Close sends a frame.
void Conn::sendCloseLocked(std::string_view peer_payload) {
  // The caller must hold cmu_. If Close has already run, its frame was the one to send and nothing
  // more is written here.
  if (closed_) return;
  closed_ = true;
  conn_->SetWriteDeadline(base::Clock::now() + kControlWrite);
  (void)writeFrame(8, peer_payload.substr(0, 2));
  (void)conn_->Close();
}

base::Status Conn::writeFrame(uint8_t op, std::string_view payload) {
  // Held until the last byte is written, so frames from several threads do not mix.
  std::lock_guard<std::mutex> lock(wmu_);
  // A client must mask its frames, with a fresh unpredictable key for each one.
  auto key = base::TryRandomBytes(4);
  if (!key) return base::Fail(key.error());
  std::array<uint8_t, 4> mask;
  std::memcpy(mask.data(), key->data(), 4);
  if (payload.size() <= kSmallPayload) {
    // Heartbeats, acknowledgements and control frames: masked on the stack, no allocation.
    char buf[6 + kSmallPayload];
    // A final text frame with a 2-byte payload starts 0x81 0x82: fin with opcode 1, then the mask
    // bit with the length.
    buf[0] = static_cast<char>(0x80 | op);
    buf[1] = static_cast<char>(0x80 | payload.size());
    std::memcpy(buf + 2, mask.data(), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) buf[6 + i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return conn_->WriteAll(std::string_view(buf, 6 + payload.size()));
  }
  return conn_->WriteAll(net::ws::EncodeFrame(op, payload, true, mask));
}

base::Status Conn::WriteMessage(std::string_view payload, Time deadline) {
  conn_->SetWriteDeadline(deadline);
  return writeFrame(1, payload);
}

base::Status Conn::Close() {
  {
    // Released before the writes below, so a reader that has just received the peer's close can
    // take it, see closed_ and return without waiting.
    std::lock_guard<std::mutex> lock(cmu_);
    if (closed_) return {};
    closed_ = true;
  }
  // The reader wakes at once; the close frame still goes out on the write side.
  conn_->ShutdownRead();
  conn_->SetWriteDeadline(base::Clock::now() + kControlWrite);
  // Status 1000, normal closure, in big-endian order: 0x03E8.
  static constexpr char kNormal[2] = {0x03, static_cast<char>(0xE8)};
  (void)writeFrame(8, std::string_view(kNormal, 2));
  // Must follow the close frame, since it shuts the write side too.
  return conn_->Close();
}

}  // namespace tovrani::wsclient
