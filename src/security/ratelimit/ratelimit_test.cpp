/*
 * Checks the limiter's arithmetic, its sweep, its HTTP answer and the choice of client address.
 * The limiter tests inject a hand-moved clock, so refills and idle times are exact and nothing
 * sleeps. The handler test sends requests through a recorder, and the address test runs a table of
 * remote addresses and forwarded headers.
 */
#include "security/ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include "net/recorder.hpp"

namespace tovrani::security::ratelimit {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point t{std::chrono::seconds(1000)};
  // The closure reads t through this, so advancing t is seen by the limiter at once; the FakeClock
  // must outlive the limiter that uses it.
  Limiter::Clock fn() {
    return [this] { return t; };
  }
};

// Requests allowed in a burst before the first refusal.
int BurstOf(Limiter& l, const std::string& key) {
  // The loop ends on a refused call, which leaves the bucket with less than one token; the 100000
  // limit stops it if no refusal comes.
  int n = 0;
  while (l.Allow(key) && n < 100000) ++n;
  return n;
}

TEST(RateLimit, BurstThenRefillAtRatePerSecond) {
  struct Case {
    int per_minute;
    // This is 60 seconds divided by the rate: at 8 per minute, 60 / 8 = 7.5 seconds.
    std::chrono::milliseconds one_token_after;
  } cases[] = {{60, 1000ms}, {8, 7500ms}, {300, 200ms}};
  for (const auto& c : cases) {
    FakeClock clock;
    Limiter l(c.per_minute, clock.fn());
    EXPECT_EQ(BurstOf(l, "a"), c.per_minute) << c.per_minute;
    // At 8 per minute, 7490 ms refill about 0.9987 of a token, so the request is refused; the next
    // 20 ms add about 0.0027, which lifts the sum just over 1.
    clock.t += c.one_token_after - 10ms;
    EXPECT_FALSE(l.Allow("a")) << c.per_minute;
    // The refused request moved the clock but kept the refill: a few more milliseconds are enough.
    clock.t += 20ms;
    EXPECT_TRUE(l.Allow("a")) << c.per_minute;
    EXPECT_FALSE(l.Allow("a")) << c.per_minute;
    // Other clients have their own buckets.
    EXPECT_TRUE(l.Allow("b"));
  }
}

TEST(RateLimit, ClampsSettings) {
  EXPECT_EQ(ClampRate(0, 60, 6000), 60);
  EXPECT_EQ(ClampRate(-5, 60, 6000), 60);
  EXPECT_EQ(ClampRate(10000, 60, 6000), 6000);
  EXPECT_EQ(ClampRate(100, 8, 60), 60);
  EXPECT_EQ(ClampRate(7, 8, 60), 7);
}

TEST(RateLimit, SweepsIdleBucketsOnlyPastTheThreshold) {
  FakeClock clock;
  Limiter l(60, clock.fn());
  // The inclusive bound makes 20001 keys. The last insert still sees 20000 buckets, which is not
  // above the threshold, so no sweep has run yet.
  for (std::size_t i = 0; i <= Limiter::kSweepAbove; ++i) l.Allow("k" + std::to_string(i));
  EXPECT_EQ(l.Size(), Limiter::kSweepAbove + 1);
  clock.t += 11min;
  l.Allow("fresh-1");  // the map is over the threshold: the idle buckets go
  EXPECT_EQ(l.Size(), 1u);
}

TEST(RateLimit, MiddlewareAnswers429WithRetryAfter) {
  FakeClock clock;
  // A rate of 1 gives a burst of 1, and the clock stands still, so the second request must be
  // refused.
  Limiter l(1, clock.fn());
  int served = 0;
  auto h = l.Middleware([](const net::Request& r) { return ClientIP(r, false); },
                        [&](net::ResponseWriter& w, net::Request&) {
                          ++served;
                          (void)w.Write("ok");
                        });
  net::Request r;
  r.remote_addr = "127.0.0.1:5000";
  net::ResponseRecorder first;
  h(first, r);
  net::ResponseRecorder second;
  h(second, r);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(second.Status(), 429);
  EXPECT_EQ(second.SentHeader().Get("Retry-After"), "30");
  EXPECT_EQ(second.SentHeader().Get("Content-Type"), "application/json");
  std::string want(kRateLimitedBody);
  want += "\n";
  EXPECT_EQ(second.Body(), want);
}

TEST(RateLimit, ClientIPTable) {
  struct Case {
    std::string remote;
    std::vector<std::string> xff;
    bool trust;
    std::string want;
  } cases[] = {
      {"127.0.0.1:80", {}, false, "127.0.0.1"},
      {"[::1]:80", {}, false, "::1"},
      {"garbage", {}, false, "garbage"},
      {"10.1.2.3:80", {"9.9.9.9"}, false, "10.1.2.3"},
      // Forwarded addresses count only when trusted, only from a loopback proxy, and then the
      // entry that proxy appended.
      {"127.0.0.1:80", {"1.1.1.1, 2.2.2.2"}, true, "2.2.2.2"},
      {"127.0.0.1:80", {"1.1.1.1", "3.3.3.3"}, true, "3.3.3.3"},
      {"127.0.0.1:80", {"1.1.1.1"}, false, "127.0.0.1"},
      {"10.1.2.3:80", {"1.1.1.1"}, true, "10.1.2.3"},
      {"127.0.0.1:80", {"1.1.1.1, "}, true, "127.0.0.1"},
  };
  // The last row ends its header in a comma and a space: the entry after the comma trims to
  // nothing, so the loopback host itself is expected.
  for (const auto& c : cases) {
    net::Request r;
    r.remote_addr = c.remote;
    for (const auto& v : c.xff) r.header.Add("X-Forwarded-For", v);
    EXPECT_EQ(ClientIP(r, c.trust), c.want) << c.remote;
  }
}

}  // namespace
}  // namespace tovrani::security::ratelimit
