#include "base/env.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovrani::base {
namespace {

TEST(EnvTest, SetGetUnsetAndSnapshot) {
  env::Set("TV_ENV_A", "one");
  env::Set("TV_ENV_EMPTY", "");
  env::Unset("TV_ENV_GONE");
  EXPECT_EQ(env::Get("TV_ENV_A"), "one");
  EXPECT_EQ(env::Get("TV_ENV_EMPTY"), "");  // set but empty is not "unset"
  EXPECT_EQ(env::Get("TV_ENV_GONE"), std::nullopt);
  EXPECT_EQ(env::GetOr("TV_ENV_GONE", "dflt"), "dflt");
  EXPECT_EQ(env::GetOr("TV_ENV_EMPTY", "dflt"), "");

  auto has = [](std::string_view entry) {
    for (const auto& e : env::Environ())
      if (e == entry) return true;
    return false;
  };
  EXPECT_TRUE(has("TV_ENV_A=one"));
  env::Unset("TV_ENV_A");
  EXPECT_FALSE(env::Get("TV_ENV_A"));
  EXPECT_FALSE(has("TV_ENV_A=one"));
  env::Unset("TV_ENV_EMPTY");
}

TEST(EnvTest, BadNamesAndValuesAreIgnored) {
  env::Set("", "x");
  env::Set("TV_ENV_B=C", "x");
  env::Set(std::string_view("TV_ENV_N\0UL", 11), "x");
  env::Set("TV_ENV_V", std::string_view("a\0b", 3));
  EXPECT_FALSE(env::Get("TV_ENV_B"));
  EXPECT_FALSE(env::Get("TV_ENV_N"));
  EXPECT_FALSE(env::Get("TV_ENV_V"));
  EXPECT_FALSE(env::Get(""));
}

// Writers and readers at once must not corrupt the C library's table (run under
// a sanitizer this is where an unguarded setenv shows up).
TEST(EnvTest, ConcurrentWritersAndReaders) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::string name = "TV_ENV_RACE_" + std::to_string(t);
      for (int i = 0; i < 300; ++i) {
        env::Set(name, std::to_string(i));
        EXPECT_EQ(env::Get(name), std::to_string(i));
        EXPECT_FALSE(env::Environ().empty());
        if (i % 3 == 0) env::Unset(name);
      }
      env::Unset(name);
    });
  }
}

}  // namespace
// A fixed set is the server's own: its writes never reach the process, the process's never
// reach it, and copies of the record share one set.
TEST(EnvVars, FixedSetsAreTheirOwnAndSharedByCopies) {
  env::Set("TV_VARS_PROC", "process");
  const env::Vars fixed = env::Vars::Fixed({{"TV_VARS_A", "a"}, {"TV_VARS_EMPTY", ""}});
  const env::Vars copy = fixed;
  EXPECT_FALSE(fixed.IsProcess());
  EXPECT_EQ(fixed.Get("TV_VARS_A"), "a");
  EXPECT_EQ(fixed.GetOr("TV_VARS_EMPTY", "dflt"), "");
  EXPECT_EQ(fixed.Get("TV_VARS_PROC"), std::nullopt);
  copy.Set("TV_VARS_B", "b");
  copy.Set("TV_VARS_BAD=", "x");
  fixed.Unset("TV_VARS_A");
  EXPECT_EQ(fixed.Get("TV_VARS_B"), "b");
  EXPECT_EQ(copy.Get("TV_VARS_A"), std::nullopt);
  EXPECT_EQ(copy.Get("TV_VARS_BAD="), std::nullopt);
  EXPECT_EQ(env::Get("TV_VARS_B"), std::nullopt);
  // A child started from the set gets exactly its entries, none of the process's.
  EXPECT_EQ(fixed.Environ(), (std::vector<std::string>{"TV_VARS_B=b", "TV_VARS_EMPTY="}));

  const env::Vars process;
  EXPECT_TRUE(process.IsProcess());
  EXPECT_EQ(process.Get("TV_VARS_PROC"), "process");
  const auto inherited = process.Environ();
  EXPECT_NE(std::find(inherited.begin(), inherited.end(), "TV_VARS_PROC=process"), inherited.end());
  env::Unset("TV_VARS_PROC");
  EXPECT_EQ(process.Get("TV_VARS_PROC"), std::nullopt);  // read at each use
}

// A layer over the process keeps its own names: they are read and changed in the layer and never
// reach the process; every other name is the process's, read and written there as before.
TEST(EnvVars, LayerOverTheProcessKeepsItsOwnNames) {
  env::Set("TV_LAYER_PROC", "process");
  const env::Vars layered = env::Vars::Over({{"TV_LAYER_OWN", "own"}});
  EXPECT_FALSE(layered.IsProcess());
  EXPECT_EQ(layered.Get("TV_LAYER_OWN"), "own");
  EXPECT_EQ(layered.Get("TV_LAYER_PROC"), "process");
  layered.Set("TV_LAYER_OWN", "changed");
  EXPECT_EQ(layered.Get("TV_LAYER_OWN"), "changed");
  EXPECT_EQ(env::Get("TV_LAYER_OWN"), std::nullopt);
  layered.Set("TV_LAYER_PROC", "written");  // not the layer's: the process takes it
  EXPECT_EQ(env::Get("TV_LAYER_PROC"), "written");
  layered.Unset("TV_LAYER_PROC");
  EXPECT_EQ(env::Get("TV_LAYER_PROC"), std::nullopt);

  // A child started with the variables sees each name once: the layer's value in place of the
  // process's, the process's for the rest; a fixed set hands on only its own.
  env::Set("TV_LAYER_OWN", "process-own");
  env::Set("TV_LAYER_PROC", "process");
  const std::vector<std::string> entries = layered.Environ();
  auto count = [&entries](std::string_view prefix) {
    return std::count_if(entries.begin(), entries.end(),
                         [prefix](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_EQ(count("TV_LAYER_OWN="), 1);
  EXPECT_EQ(count("TV_LAYER_OWN=changed"), 1);
  EXPECT_EQ(count("TV_LAYER_PROC=process"), 1);
  EXPECT_EQ(env::Vars::Fixed({{"TV_FIXED", "1"}}).Environ(), std::vector<std::string>{"TV_FIXED=1"});
  env::Unset("TV_LAYER_OWN");
  env::Unset("TV_LAYER_PROC");

  // Keeps says whether a Set stays in the variables or reaches the process.
  const struct {
    env::Vars vars;
    std::string_view name;
    bool keeps;
  } cases[] = {
      {env::Vars(), "PATH", false},
      {env::Vars::Fixed({}), "PATH", true},
      {layered, "TV_LAYER_OWN", true},
      {layered, "PATH", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.vars.Keeps(c.name), c.keeps) << c.name;
}

}  // namespace tovrani::base
