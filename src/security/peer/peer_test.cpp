/*
 * Checks issuing, decoding and spending of nonces against a clock that the challenger reads by
 * reference, so moving a local variable forward makes them expire without waiting.
 */
#include "security/peer/peer.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"

namespace tovrani::security::peer {
namespace {

TEST(PeerTest, ChallengesAreSingleUseAndExpire) {
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  Challenger c([&] { return now; });
  auto n = c.Issue();
  ASSERT_TRUE(n);
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding.
  EXPECT_EQ(n->size(), 43u);
  auto bytes = UnmarshalNonce(" " + *n + "= ");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(c.consume(*bytes));
  EXPECT_FALSE(c.consume(*bytes));

  auto late = c.Issue();
  now += std::chrono::seconds(61);
  EXPECT_FALSE(c.consume(UnmarshalNonce(*late).value()));
  EXPECT_EQ(UnmarshalNonce(base::Base64UrlEncode(std::string(31, 'x'))).error().Message(), "peer: no match");
  // The length is the right 43, so the characters + and / are what gets it refused.
  EXPECT_FALSE(UnmarshalNonce("a+b/" + std::string(39, 'A')));
}

TEST(PeerTest, AtMost256PendingUntilTheyExpire) {
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  Challenger c([&] { return now; });
  for (std::size_t i = 0; i < kMaxPending; ++i) ASSERT_TRUE(c.Issue());
  EXPECT_EQ(c.Issue().error().Message(), "peer: no match");
  now += std::chrono::seconds(61);
  EXPECT_TRUE(c.Issue());
}

}  // namespace
}  // namespace tovrani::security::peer
