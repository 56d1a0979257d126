/*
 * Pins the size labels, tier limits, budgets and description text of delegate profiles. Expected
 * budgets are written out as numbers, so a change in the table or in the rounding shows up.
 */
#include "brelm/capability/capability.hpp"

#include <gtest/gtest.h>

namespace tovrani::brelm::capability {
namespace {

// The limits belong to the higher tier: 4 is "small", 9 is "mid" and 14 is "large". Unreadable
// labels give 0 and therefore "small", while a bare "70" counts as billions.
TEST(Capability, SizeLabelsAndTiers) {
  struct Case {
    std::string label;
    double params;
    std::string tier;
  } cases[] = {
      {"7B", 7, "small"},  {"350M", 0.35, "nano"}, {"13b", 13, "mid"},    {"  14B ", 14, "large"},
      {"9B", 9, "mid"},    {"4B", 4, "small"},     {"8x7B", 0, "small"},  {"", 0, "small"},
      {"70", 70, "large"}, {"B", 0, "small"},      {"3.8B", 3.8, "nano"},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ParseParams(c.label), c.params) << c.label;
    EXPECT_EQ(TierFor(ParseParams(c.label)), c.tier) << c.label;
  }
}

// One size per tier, with 0 standing for an unknown size. The formula is checked beside the
// literal: 4096 * 9 / 10 is 3686, less 1400 gives 2286.
TEST(Capability, ProfilesOfEveryTier) {
  struct Case {
    double params;
    std::string tier;
    int ctx, out, prompt;
  } cases[] = {{1, "nano", 4096, 1400, 2286},
               {0, "small", 8192, 3000, 4372},
               {12, "mid", 16384, 6000, 8745},
               {30, "large", 32768, 12000, 17491}};
  for (const auto& c : cases) {
    Profile p = ProfileFor("m", c.params);
    EXPECT_EQ(p.Tier, c.tier);
    EXPECT_EQ(p.Context, c.ctx);
    EXPECT_EQ(p.OutputBudget, c.out);
    EXPECT_EQ(p.PromptBudget, c.prompt);
    EXPECT_EQ(p.PromptBudget, p.Context * 9 / 10 - p.OutputBudget);
  }
}

TEST(Capability, LookupAndDescribe) {
  // "Qwen" differs only in case and must be skipped; of the two "qwen" entries the first wins,
  // giving 7 rather than 70.
  std::vector<ModelInfo> list = {{"Qwen", "30B"}, {"qwen", "7B"}, {"qwen", "70B"}};
  Profile p = Lookup(list, "qwen");
  EXPECT_EQ(p.Params, 7);
  EXPECT_EQ(p.Describe(),
            "qwen (7.0B params, tier small) — granularity: one component, one page section, or one small file per "
            "call; per call ≤ ~4372 prompt tokens, output budget 3000, ctx 8192");
  Profile missing = Lookup(list, "other");
  EXPECT_EQ(missing.Tier, "small");
  EXPECT_EQ(missing.Params, 0);
  EXPECT_NE(missing.Describe().find("(unknown size, tier small)"), std::string::npos);
}

}  // namespace
}  // namespace tovrani::brelm::capability
