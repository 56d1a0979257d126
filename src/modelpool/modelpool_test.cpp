#include "modelpool/modelpool.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovrani::modelpool {
namespace {

TEST(Pool, LimitTwoAdmitsInFlightModelsAndFreesSlotsOnRelease) {
  Pool p([] { return int64_t{2}; });
  auto [relA, a] = p.Admit("A", true);
  auto [relB, b] = p.Admit("B", true);
  auto [relC, c] = p.Admit("C", true);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(c);
  EXPECT_FALSE(relC);
  auto [relA2, a2] = p.Admit("A", true);
  EXPECT_TRUE(a2);
  EXPECT_EQ(p.Count("A"), 2);
  relB();
  auto [relC2, c2] = p.Admit("C", true);
  EXPECT_TRUE(c2);
  EXPECT_EQ(p.Models(), 2u);
}

TEST(Pool, AbsentZeroOrNegativeLimitMeansOne) {
  for (auto limit :
       std::vector<std::function<int64_t()>>{nullptr, [] { return int64_t{0}; }, [] { return int64_t{-3}; }}) {
    Pool p(limit);
    auto [rel, a] = p.Admit("A", true);
    ASSERT_TRUE(a);
    EXPECT_FALSE(p.Admit("B", true).second);
    EXPECT_TRUE(p.Admit("A", true).second);
  }
}

TEST(Pool, ReleaseRunsOnceAndEmptyEntryFreesTheBudget) {
  Pool p;
  auto [r1, a1] = p.Admit("A", true);
  auto [r2, a2] = p.Admit("A", true);
  ASSERT_TRUE(a1 && a2);
  r1();
  r1();  // a second call must not free the other run's slot
  EXPECT_EQ(p.Count("A"), 1);
  EXPECT_FALSE(p.Admit("B", true).second);
  r2();
  EXPECT_EQ(p.Models(), 0u);
  EXPECT_TRUE(p.Admit("B", true).second);
}

TEST(Pool, NonLocalAlwaysPassesAndCountsNothing) {
  Pool p;
  auto [rel, a] = p.Admit("A", true);
  ASSERT_TRUE(a);
  auto [cloud_rel, cloud] = p.Admit("cloud:big", false);
  EXPECT_TRUE(cloud);
  cloud_rel();
  cloud_rel();
  EXPECT_EQ(p.Models(), 1u);
  EXPECT_EQ(p.Count("A"), 1);
}

TEST(Pool, LimitIsReadAtEachAdmissionAndLoweringStopsOnlyNewModels) {
  int64_t limit = 1;
  Pool p([&] { return limit; });
  auto [ra, a] = p.Admit("A", true);
  ASSERT_TRUE(a);
  EXPECT_FALSE(p.Admit("B", true).second);
  limit = 3;
  auto [rb, b] = p.Admit("B", true);
  auto [rc, c] = p.Admit("C", true);
  ASSERT_TRUE(b && c);
  limit = 1;
  EXPECT_FALSE(p.Admit("D", true).second);
  EXPECT_TRUE(p.Admit("A", true).second);  // in flight: admitted whatever the limit
  rb();
  rc();
  EXPECT_FALSE(p.Admit("D", true).second);  // A still holds the one slot
}

TEST(Pool, ReleaseOutlivesThePool) {
  Release rel;
  {
    Pool p;
    rel = p.Admit("A", true).first;
  }
  rel();
}

TEST(Pool, ConcurrentAdmissionsNeverExceedTheLimit) {
  Pool p([] { return int64_t{2}; });
  std::atomic<int> over{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto [rel, ok] = p.Admit("m" + std::to_string((t + i) % 5), true);
        if (p.Models() > 2) ++over;
        if (ok) rel();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(p.Models(), 0u);
}

}  // namespace
}  // namespace tovrani::modelpool
