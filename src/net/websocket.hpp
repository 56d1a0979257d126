#pragma once
// The server side of a WebSocket over a connection taken from the HTTP server: the
// handshake texts and the frame codec. Server frames are never masked and never
// fragmented; client frames are accepted masked or not. No close frame is ever sent.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http.hpp"

namespace tovrani::net::server_parts {
class TryWriter;
}  // namespace tovrani::net::server_parts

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

// The frames one socket sends, from several threads, in the order they are offered. A frame
// goes out on the thread that offers it while the socket takes it without waiting; one the
// socket cannot take whole now, and every frame after it, waits in a bounded queue for the
// socket's writer thread (Run). Nothing is written before Release, so that what the caller
// writes first (a history) precedes every offered frame.
class Outbox {
 public:
  // The queue is full at limit frames or limit_bytes bytes, whichever comes first.
  Outbox(Conn& conn, std::size_t limit, std::size_t limit_bytes = kOutboxBytes);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Writes or queues one frame; never waits for the socket. With the queue full a droppable
  // frame is refused, and any other takes the place of the oldest queued droppable ones; with
  // none to replace it may fill the queue to twice its limits, past which it is refused too.
  // False when the frame was refused, or once the outbox is closed.
  bool Offer(uint8_t op, std::string_view payload, bool droppable = false);
  void Release();
  // The writer: sends queued frames, and a ping every ping_interval; returns once closed or
  // after a failed write (which closes it).
  void Run(std::chrono::milliseconds ping_interval);
  // Stops Run and refuses later frames; the socket is left to its owner.
  void Close();

  static constexpr std::size_t kOutboxBytes = 8u << 20;

 private:
  struct Queued {
    std::string bytes;
    bool droppable = false;
  };
  bool QueueLocked(std::string bytes, bool droppable);
  bool FullLocked(std::size_t factor) const {
    return queue_.size() >= factor * limit_ || queued_bytes_ >= factor * limit_bytes_;
  }

  Conn& conn_;
  server_parts::TryWriter* direct_;  // null: the connection cannot write without waiting
  const std::size_t limit_;
  const std::size_t limit_bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  bool released_ = false;
  bool writing_ = false;  // Run is writing a frame taken from the queue
  bool closed_ = false;
};

}  // namespace tovrani::net::ws
