#pragma once
// The identity handshake's challenges: single-use nonces that live 60 seconds, at most 256
// pending at once.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrani::security::peer {

inline constexpr std::chrono::seconds kChallengeLife{60};
inline constexpr std::size_t kMaxPending = 256;

extern const base::Error kErrNoMatch;  // "peer: no match"

// 32 bytes from the secure random source.
base::Result<std::string> NewNonce();
// The 32 nonce bytes of a text: trimmed, trailing "=" removed, unpadded URL-safe base64.
base::Result<std::string> UnmarshalNonce(std::string_view text);

class Challenger {
 public:
  using Clock = std::chrono::system_clock;
  explicit Challenger(std::function<Clock::time_point()> now = nullptr);
  // A new pending nonce in unpadded URL-safe base64; kErrNoMatch when 256 are pending.
  base::Result<std::string> Issue();
  // Whether the nonce was pending and unexpired; it is no longer pending either way.
  bool consume(std::string_view nonce_bytes);

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> pending_;  // encoded nonce → expiry
};

}  // namespace tovrani::security::peer
