// The model lists, with Codex's own cache in a temporary Codex home.
#include "climodels/climodels.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/cli/fake_cli.hpp"

namespace tovrani::climodels {

// GoogleTest finds this by argument-dependent lookup to print a model in a failed comparison, so
// it must stay in the type's own namespace and outside the unnamed one below.
void PrintTo(const CLIModel& m, std::ostream* os) { *os << m.ToJSON().Marshal(); }

namespace {

// No lister is passed, so without a cache Codex falls straight to its built-in list.
TEST(CLIModels, BuiltinLists) {
  testing::FakeCLI cli;  // a home without a Codex cache
  auto claude = Available(cli.Vars(), "claude");
  ASSERT_EQ(claude.size(), 4u);
  EXPECT_EQ(claude[0], (CLIModel{"fable", "Fable (latest)", {"low", "medium", "high", "xhigh", "max"}}));
  EXPECT_EQ(claude[3].ID, "haiku");
  auto codex = Available(cli.Vars(), "codex");
  ASSERT_EQ(codex.size(), 3u);
  EXPECT_EQ(codex[0], (CLIModel{"gpt-5-codex", "GPT-5-codex", {}}));
  EXPECT_EQ(codex[0].ToJSON().Marshal(), R"({"id":"gpt-5-codex","label":"GPT-5-codex"})");
  EXPECT_TRUE(Available(cli.Vars(), "gemini").empty());
  // CLI names are compared with their case, so a capital letter makes the name unknown.
  EXPECT_TRUE(Available(cli.Vars(), "Claude").empty());
}

// One file holds the edge cases: a blank display name replaced by the slug, an effort trimmed from
// " low " to "low", an empty effort dropped, a blank slug skipped, and a model without levels.
TEST(CLIModels, CodexCache) {
  testing::FakeCLI cli;
  std::filesystem::path home = cli.Dir() + "/codex";
  std::filesystem::create_directories(home);
  cli.Set("CODEX_HOME", home.string());
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // Available reads it.
  std::ofstream(home / "models_cache.json")
      << R"({"models":[{"slug":"gpt-9","display_name":"  ","supported_reasoning_levels":)"
         R"([{"effort":" low "},{"effort":""},{"effort":"high"}]},{"slug":"  "},{"slug":"mini","display_name":"Mini"}]})";
  EXPECT_EQ(Available(cli.Vars(), "codex"),
            (std::vector<CLIModel>{{"gpt-9", "gpt-9", {"low", "high"}}, {"mini", "Mini", {}}}));

  // Opening the file again empties it, so the broken text replaces the good list entirely.
  std::ofstream(home / "models_cache.json") << "{broken";
  EXPECT_EQ(Available(cli.Vars(), "codex").size(), 3u);  // the built-in list
}

// The cases cover an exact prefix, a prefix with more text behind it, and names that lack the
// "-cli" part.
TEST(CLIModels, ProviderOf) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"claude-cli", "claude"},
                                                                  {"claude-cli:opus", "claude"},
                                                                  {"codex-cli-gpt5", "codex"},
                                                                  {"gemini-cli", "gemini"},
                                                                  {"claude", ""},
                                                                  {"qwen3:8b", ""}};
  for (const auto& [id, want] : cases) EXPECT_EQ(ProviderOf(id), want) << id;
}

}  // namespace
}  // namespace tovrani::climodels
