/*
 * Checks CleanPath and ExpandEnv against tables of inputs and expected results, naming the input
 * when a case fails.
 */
#include "base/paths.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/env.hpp"

namespace tovrani::base {
namespace {

TEST(PathsTest, CleanPath) {
  // "/a/b/../../.." climbs once more than it has folders, which shows the root absorbing the extra
  // step.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},  {"a//b/./c/", "a/b/c"}, {"/a/b/../../..", "/"}, {"../../x", "../../x"},
      {"a/../..", ".."}, {"./", "."}, {"/x/y/../z", "/x/z"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathsTest, ExpandEnv) {
  // Passing the variables in keeps the expected values independent of the test's own environment.
  const env::Vars vars = env::Vars::Fixed({{"TV_PATHS_A", "alpha"}});
  const std::pair<const char*, const char*> cases[] = {
      {"$TV_PATHS_A/bin", "alpha/bin"},
      {"${TV_PATHS_A}x", "alphax"},
      {"$TV_PATHS_UNSET/bin", "/bin"},
      {"%TV_PATHS_A%", "%TV_PATHS_A%"},
      {"cost$", "cost$"},
      {"a$/b", "a$/b"},
      {"a${}b", "ab"},
      {"a${TV_PATHS_A", "aTV_PATHS_A"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ExpandEnv(in, vars), want) << in;
}

}  // namespace
}  // namespace tovrani::base
