// Steering without a running call: nothing is cancelled and the caller reports "queued".
#include <gtest/gtest.h>

#include "chat/chat.hpp"

namespace tovrani::chat {
namespace {

TEST(NativeSteering, NothingArmedNothingSteered) {
  Engine e{ToolHintMap{}, std::make_shared<base::Timers>()};
  EXPECT_FALSE(e.SteerNativeSession(""));
  EXPECT_FALSE(e.SteerNativeSession("s1"));
  EXPECT_EQ(kRedirectCause.Message(), "steer redirect: mid-turn user message joins this round");
  EXPECT_TRUE(base::Is(kRedirectCause, kRedirectCause));
  EXPECT_FALSE(base::Is(base::Error("steer redirect: mid-turn user message joins this round"), kRedirectCause));
}

}  // namespace
}  // namespace tovrani::chat
