/*
 * Meters requests with one token bucket per key and turns the verdict into an HTTP handler. For
 * each request the wrapped handler computes a key and asks Allow, which refills or creates that
 * key's bucket; then either the next handler runs or a 429 goes out. The bucket map is shared
 * between requests, so it is touched only while the mutex is held. ClientIP, built on
 * SplitHostPort, derives a key from the connection or a forwarded header.
 */
#include "security/ratelimit/ratelimit.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace tovrani::security::ratelimit {

// Both values clamp the rate to at least 1: 60 gives a burst of 60 and one token a second, 0 gives
// a burst of 1 and one token a minute.
Limiter::Limiter(int per_minute, Clock now)
    : burst_(static_cast<double>(std::max(per_minute, 1))),
      refill_(static_cast<double>(std::max(per_minute, 1)) / 60.0),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool Limiter::Allow(const std::string& key) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  if (auto it = buckets_.find(key); it != buckets_.end()) {
    Bucket& b = it->second;
    const double elapsed = std::chrono::duration<double>(now - b.last_seen).count();
    // The time is read before the lock is taken, so elapsed can be negative under contention; that
    // must not take tokens away.
    if (elapsed > 0) b.tokens += elapsed * refill_;
    if (b.tokens > burst_) b.tokens = burst_;
    // A refused request still moves the clock on, so the refill accrues without loss.
    b.last_seen = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }
  if (buckets_.size() > kSweepAbove) SweepLocked(now);
  buckets_.emplace(key, Bucket{burst_ - 1, now});
  return true;
}

void Limiter::SweepLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    // Ten idle minutes refill a bucket at least to its burst (at 60 per minute, 600 tokens against
    // 60), so erasing it grants the client nothing extra.
    if (now - it->second.last_seen > kIdle) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t Limiter::Size() {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

// The returned handler keeps a plain pointer to this limiter, which must therefore outlive it.
net::Handler Limiter::Middleware(std::function<std::string(const net::Request&)> key_fn, net::Handler next) {
  return [this, key_fn = std::move(key_fn), next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (Allow(key_fn(r))) {
      next(w, r);
      return;
    }
    w.Headers().Set("Retry-After", "30");
    net::WriteJSONText(w, net::kStatusTooManyRequests, kRateLimitedBody);
  };
}

int ClampRate(int setting, int def, int max) {
  if (setting < 1) return def;
  return std::min(setting, max);
}

bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    // In "[::1]:80" the bracket closes at index 4, the colon must sit at 5 and the port starts at
    // 6.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    *host = std::string(addr.substr(1, close - 1));
    *port = std::string(addr.substr(close + 2));
    return port->find(':') == std::string::npos;
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  // More than one colon without brackets is an unbracketed IPv6 address: it does not split.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;
  *host = std::string(addr.substr(0, colon));
  *port = std::string(addr.substr(colon + 1));
  return true;
}

namespace {
bool IsLoopbackHost(std::string_view host) { return host == "::1" || base::HasPrefix(host, "127."); }
}  // namespace

std::string ClientIP(const net::Request& r, bool trust_forwarded) {
  std::string host, port;
  const bool split = SplitHostPort(r.remote_addr, &host, &port);
  // A failed split may already have written host, so the whole address overwrites it.
  if (!split) host = r.remote_addr;
  if (trust_forwarded && split && IsLoopbackHost(host)) {
    const auto values = r.header.Values("X-Forwarded-For");
    if (!values.empty()) {
      // Several header lines form one list; the last entry is the nearest proxy's word.
      const std::string& last_line = values.back();
      const auto comma = last_line.rfind(',');
      std::string last(base::TrimSpace(comma == std::string::npos ? std::string_view(last_line)
                                                                  : std::string_view(last_line).substr(comma + 1)));
      if (!last.empty()) return last;
    }
  }
  return host;
}

}  // namespace tovrani::security::ratelimit
