#pragma once
// Per-client token buckets in front of the web server's routes. One limiter holds one bucket
// per client key; a refused request gets 429 and never reaches the route's gate or handler.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http.hpp"

namespace tovrani::security::ratelimit {

// The exact body of a refused request (after it, one line feed).
inline constexpr std::string_view kRateLimitedBody =
    R"({"error":"rate_limited","message":"Too many requests — slow down and try again shortly."})";

class Limiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A limiter allowing per_minute requests at once and per_minute/60 more each second.
  // now defaults to the steady clock.
  explicit Limiter(int per_minute, Clock now = nullptr);

  // True when the request of this client may proceed.
  bool Allow(const std::string& key);
  // Answers 429 (Retry-After 30) for refused requests; passes the others to next.
  net::Handler Middleware(std::function<std::string(const net::Request&)> key_fn, net::Handler next);

  // Buckets held (for tests of the sweep).
  std::size_t Size();
  // Above this many buckets a new client triggers a sweep of idle ones.
  static constexpr std::size_t kSweepAbove = 20000;
  static constexpr std::chrono::minutes kIdle{10};

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last_seen;
  };
  void SweepLocked(std::chrono::steady_clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  double burst_;
  double refill_;  // tokens per second
  Clock now_;
};

// A limiter for per_minute requests.
inline Limiter New(int per_minute) { return Limiter(per_minute); }

// The rate a setting asks for: below 1 (or absent, 0) the default, above max the maximum.
int ClampRate(int setting, int def, int max);

// The client address that keys the buckets: the host of the connection's remote address
// ("127.0.0.1", "::1"), or the whole remote address when it does not split. With
// trust_forwarded set and the connection from loopback (a local reverse proxy), the last
// X-Forwarded-For entry instead: that one was added by the proxy, while the earlier entries
// are the client's own words and would let it choose its bucket.
std::string ClientIP(const net::Request& r, bool trust_forwarded);

// "host:port" → "host" (brackets removed); false when addr does not split.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port);

}  // namespace tovrani::security::ratelimit
