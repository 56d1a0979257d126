/*
 * Speaks the WebSocket protocol over a raw connection: handshake texts, frame encoding, a buffered
 * reader and a bounded queue for outgoing frames. On the way in, ReadHead limits the length before
 * ReadPayload allocates, and ReadFull feeds both. On the way out, Offer writes at once when it can
 * and otherwise queues for the loop in Run, which also queues pings. The queue's state is guarded
 * by mu_, which Run lets go while it writes; the outbox sends nothing before Release.
 */
#include "net/websocket.hpp"

#include <algorithm>
#include <cstring>

#include "base/crypto.hpp"
#include "net/server_parts.hpp"

namespace tovrani::net::ws {

// The key goes in as the text it came as, not decoded, with kGUID behind it.
std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += kGUID;
  return base::Base64Encode(base::Sha1(in));
}

std::string HandshakeResponse(std::string_view accept) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  out += accept;
  out += "\r\n\r\n";
  return out;
}

namespace {

void PutLength(std::string& out, uint8_t mask_bit, uint64_t n) {
  // 126 and 127 mark the longer forms, so the short one ends at 125. A length of 300 is written as
  // 126, 1, 44, high byte first.
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 65535) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
}

}  // namespace

std::string EncodeFrame(uint8_t op, std::string_view payload, bool fin, std::optional<std::array<uint8_t, 4>> mask) {
  std::string out;
  // 14 is the longest head: 2 bytes, 8 of length, 4 of mask.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (op & 0x0f)));
  PutLength(out, mask ? 0x80 : 0, payload.size());
  if (!mask) {
    out.append(payload);
    return out;
  }
  for (uint8_t b : *mask) out.push_back(static_cast<char>(b));
  // Applying the same XOR again restores the payload, as ReadPayload does.
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(static_cast<uint8_t>(payload[i]) ^ (*mask)[i % 4]));
  return out;
}

// Fills out with exactly n bytes or fails. What a refill reads beyond n stays in buf_ from pos_ on
// for the next call, so reading conn_ elsewhere would miss those bytes.
base::Status Conn::ReadFull(char* out, std::size_t n) {
  while (n > 0) {
    if (pos_ < buf_.size()) {
      std::size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
      continue;
    }
    buf_.clear();
    pos_ = 0;
    if (n >= 16384) {  // large payloads go straight into their buffer
      auto r = conn_->Read(out, n);
      if (!r) return base::Fail(r.error());
      if (*r == 0) return base::Fail(base::Error("unexpected EOF"));
      out += *r;
      n -= *r;
      continue;
    }
    buf_.resize(16384);
    auto r = conn_->Read(buf_.data(), buf_.size());
    if (!r) {
      // resize had filled buf_ with zero bytes that the next call would take for data.
      buf_.clear();
      return base::Fail(r.error());
    }
    buf_.resize(*r);
    if (*r == 0) return base::Fail(base::Error("unexpected EOF"));
  }
  return {};
}

base::Result<Conn::Head> Conn::ReadHead() {
  unsigned char b[8];
  if (auto s = ReadFull(reinterpret_cast<char*>(b), 2); !s) return base::Fail(s.error());
  Head h;
  h.fin = (b[0] & 0x80) != 0;
  h.op = b[0] & 0x0f;  // the reserved bits are ignored
  h.masked = (b[1] & 0x80) != 0;
  h.len = b[1] & 0x7f;
  if (h.len == 126) {
    if (auto s = ReadFull(reinterpret_cast<char*>(b), 2); !s) return base::Fail(s.error());
    h.len = (uint64_t{b[0]} << 8) | b[1];
  } else if (h.len == 127) {
    if (auto s = ReadFull(reinterpret_cast<char*>(b), 8); !s) return base::Fail(s.error());
    h.len = 0;
    for (int i = 0; i < 8; ++i) h.len = (h.len << 8) | b[i];
  }
  // Refused here, before a payload of this size is allocated.
  if (h.len > max_frame) return base::Fail(base::Error("frame too large"));
  if (h.masked) {
    if (auto s = ReadFull(reinterpret_cast<char*>(h.key.data()), 4); !s) return base::Fail(s.error());
  }
  return h;
}

base::Result<std::string> Conn::ReadPayload(const Head& h) {
  std::string p(static_cast<std::size_t>(h.len), '\0');
  if (auto s = ReadFull(p.data(), p.size()); !s) return base::Fail(s.error());
  if (h.masked)
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(static_cast<uint8_t>(p[i]) ^ h.key[i % 4]);
  return p;
}

base::Result<Frame> Conn::ReadFrame() {
  auto h = ReadHead();
  if (!h) return base::Fail(h.error());
  auto p = ReadPayload(*h);
  if (!p) return base::Fail(p.error());
  return Frame{h->fin, h->op, std::move(*p)};
}

base::Result<Frame> Conn::ReadMessage() {
  Frame msg;
  bool started = false;
  for (;;) {
    auto h = ReadHead();
    if (!h) return base::Fail(h.error());
    bool control = h->op == kClose || h->op == kPing || h->op == kPong;
    if (!control) {
      // Subtracting from the limit cannot overflow as a sum could, and min keeps the difference
      // from wrapping below zero. Were the limit 1000 with 900 gathered, 100 more would pass and
      // 101 fail.
      uint64_t have = started ? msg.Payload.size() : 0;
      // Checked before the payload is read, so a too-long message never sits in memory.
      if (h->len > max_message - std::min(have, max_message)) return base::Fail(base::Error("message too large"));
    }
    auto p = ReadPayload(*h);
    if (!p) return base::Fail(p.error());
    if (control) return Frame{true, h->op, std::move(*p)};
    if (!started) {
      // The first frame names the kind; later ones add just their payload.
      msg.Op = h->op;
      msg.Payload = std::move(*p);
      started = true;
    } else {
      msg.Payload += *p;
    }
    if (h->fin) {
      msg.Fin = true;
      return msg;
    }
  }
}

constexpr std::size_t kOneWriteFrame = 64u << 10;

base::Status Conn::WriteFrame(uint8_t op, std::string_view payload) {
  std::string head;
  head.push_back(static_cast<char>(0x80 | (op & 0x0f)));
  PutLength(head, 0, payload.size());
  // A small frame leaves in one write, so that it crosses the socket as one segment and wakes
  // the reader once; a large one is not copied.
  if (payload.size() <= kOneWriteFrame) {
    head.append(payload);
    payload = {};
  }
  // Held over both writes, or another frame could land between a head and its payload.
  std::lock_guard lk(wmu_);
  if (auto s = conn_->Write(head); !s) return s;
  if (payload.empty()) return {};
  return conn_->Write(payload);
}

void Conn::Close() { conn_->Close(); }

// direct_ is null when the raw connection is no TryWriter, and Offer then queues its frames. It
// points into conn, which must outlive the outbox.
Outbox::Outbox(Conn& conn, std::size_t limit, std::size_t limit_bytes)
    : conn_(conn),
      direct_(dynamic_cast<server_parts::TryWriter*>(&conn.Raw())),
      limit_(limit),
      limit_bytes_(limit_bytes) {}

// Needs mu_ held and returns false when the frame was not taken. A full queue refuses a droppable
// newcomer rather than throwing out an older frame for it.
bool Outbox::QueueLocked(std::string bytes, bool droppable) {
  if (FullLocked(1)) {
    if (droppable) return false;
    // A frame that must arrive makes room by dropping the oldest droppable ones.
    for (auto it = queue_.begin(); it != queue_.end() && FullLocked(1);) {
      if (!it->droppable) {
        ++it;
        continue;
      }
      // Kept in step with each insertion and removal, so it is the sum of the waiting bytes.
      queued_bytes_ -= it->bytes.size();
      it = queue_.erase(it);
    }
    if (FullLocked(2)) return false;
  }
  queued_bytes_ += bytes.size();
  queue_.push_back(Queued{std::move(bytes), droppable});
  cv_.notify_one();
  return true;
}

bool Outbox::Offer(uint8_t op, std::string_view payload, bool droppable) {
  std::string bytes = EncodeFrame(op, payload);
  std::lock_guard lk(mu_);
  if (closed_) return false;
  // Behind queued frames (or one being written) this one waits its turn; a connection that
  // cannot write without waiting leaves every frame to Run.
  if (!released_ || writing_ || !queue_.empty() || direct_ == nullptr) return QueueLocked(std::move(bytes), droppable);
  auto n = direct_->TryWrite(bytes);
  if (!n) {
    // A failed write ends the outbox: Run wakes and returns.
    closed_ = true;
    cv_.notify_one();
    return false;
  }
  if (*n == bytes.size()) return true;
  // Nothing taken: the frame waits like any other, within the bounds.
  if (*n == 0) return QueueLocked(std::move(bytes), droppable);
  // The rest of a frame begun on the wire is never dropped: the next bytes must finish it.
  bytes.erase(0, *n);
  // Goes round the bounds in QueueLocked, which could refuse it. With 40 of 102 bytes sent, the
  // other 62 wait at the front, as the queue was empty.
  queued_bytes_ += bytes.size();
  queue_.push_back(Queued{std::move(bytes), false});
  cv_.notify_one();
  return true;
}

// Frames offered before this call wait in the queue and then leave in their order.
void Outbox::Release() {
  std::lock_guard lk(mu_);
  released_ = true;
  cv_.notify_one();
}

// Returns once closed_ is set, by Close or by a failed write; frames still queued are then not
// sent.
void Outbox::Run(std::chrono::milliseconds ping_interval) {
  using Clock = std::chrono::steady_clock;
  auto next_ping = Clock::now() + ping_interval;
  std::unique_lock lk(mu_);
  while (!closed_) {
    if (released_ && !queue_.empty()) {
      std::string bytes = std::move(queue_.front().bytes);
      queue_.pop_front();
      queued_bytes_ -= bytes.size();
      // Tells Offer, while the lock is free, that a frame is on its way even if the queue looks
      // empty.
      writing_ = true;
      lk.unlock();
      auto st = conn_.Raw().Write(bytes);
      lk.lock();
      writing_ = false;
      if (!st) closed_ = true;
      continue;
    }
    if (Clock::now() >= next_ping) {
      (void)QueueLocked(EncodeFrame(kPing, ""), false);
      // Counted from now, so a long write is not followed by a burst of overdue pings.
      next_ping = Clock::now() + ping_interval;
      continue;
    }
    // Before Release, queued frames must not end the wait, or the loop would spin.
    cv_.wait_until(lk, next_ping, [&] { return closed_ || (released_ && !queue_.empty()); });
  }
}

// Sets the flag and leaves the connection itself open; a write in progress in Run finishes first.
void Outbox::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_one();
}

}  // namespace tovrani::net::ws
