#pragma once
// The server side of a WebSocket over a connection taken from the HTTP server: the
// handshake texts and the frame codec. Server frames are never masked and never
// fragmented; client frames are accepted masked or not. No close frame is ever sent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http.hpp"

namespace tovrani::net::ws {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

inline constexpr uint64_t kMaxFrameBytes = 33554432;    // 32 MiB
inline constexpr uint64_t kMaxMessageBytes = 33554432;  // 32 MiB
inline constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Base64 (padded) of SHA-1 over the key exactly as sent followed by the GUID.
std::string AcceptKey(std::string_view key);
// The whole 101 answer, header end included.
std::string HandshakeResponse(std::string_view accept);

// One frame as it arrives (payload unmasked).
struct Frame {
  bool Fin = true;
  uint8_t Op = kText;
  std::string Payload;
};

// A frame's bytes: FIN set when fin, length in the shortest of the three forms, masked with
// the key when one is given (clients mask; the server never does).
std::string EncodeFrame(uint8_t op, std::string_view payload, bool fin = true,
                        std::optional<std::array<uint8_t, 4>> mask = std::nullopt);

// One accepted WebSocket. Reads happen on one thread; writes may come from several, each
// frame written whole under the write lock.
class Conn {
 public:
  explicit Conn(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Limits, settable before the first read (tests use small ones).
  uint64_t max_frame = kMaxFrameBytes;
  uint64_t max_message = kMaxMessageBytes;

  // One frame. A length over max_frame fails with "frame too large" before any payload is
  // read; a short read fails with the read error (or "unexpected EOF").
  base::Result<Frame> ReadFrame();
  // One message: control frames come back at once, even between fragments (the fragments
  // read so far are dropped); data fragments are joined until FIN. A total over max_message
  // fails with "message too large", checked before the payload that would pass it is read.
  base::Result<Frame> ReadMessage();
  // Header and payload as two writes under the write lock.
  base::Status WriteFrame(uint8_t op, std::string_view payload);
  // Ends both directions and wakes a blocked read.
  void Close();

  net::Conn& Raw() { return *conn_; }

 private:
  struct Head {
    bool fin = false;
    uint8_t op = 0;
    uint64_t len = 0;
    bool masked = false;
    std::array<uint8_t, 4> key{};
  };
  base::Result<Head> ReadHead();
  base::Result<std::string> ReadPayload(const Head& h);
  base::Status ReadFull(char* out, std::size_t n);

  std::unique_ptr<net::Conn> conn_;
  std::string buf_;  // bytes read but not used yet
  std::size_t pos_ = 0;
  std::mutex wmu_;
};

}  // namespace tovrani::net::ws
