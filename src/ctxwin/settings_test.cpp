/*
 * Checks the prompt budget arithmetic and the settings file, from the saved record to its exact
 * bytes and back. The file tests share a fixture with a directory per test and go through
 * SaveSettings and LoadAllSettings, looking at the raw text where the format matters. Whether a
 * save rewrote the file is judged by its inode number, since the content would be the same either
 * way.
 */
#include "ctxwin/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"

namespace tovrani::ctxwin {
namespace {

namespace fs = std::filesystem;

// For 8192 the reserve is 2048, so 8192 - 2048 - 1500 = 4644 tokens, times 4 is 18576 characters.
// For 4096 the same sum leaves 1572, less than half the window, so 2048 tokens count and the
// result is 8192. An output limit of 4000 is above the quarter of 8192 and changes nothing.
TEST(EffectiveBudgetChars, ReservesOutputAndHeadroom) {
  struct Case {
    int64_t window, max_output, want;
  } cases[] = {
      {8192, 0, 18576},        // a quarter kept for the answer
      {131072, 4096, 501904},  // a smaller output limit replaces the quarter
      {4096, 0, 8192},         // half the window wins over the headroom
      {0, 0, 18576},           // unknown window: the fallback size
      {-5, 0, 18576},
      {200000, 8192, 4 * (200000 - 8192 - 1500)},
      {32000, 8000, 4 * (32000 - 8000 - 1500)},  // an output limit of exactly a quarter counts
      {8192, 4000, 18576},                       // an output limit above the quarter does not
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveBudgetChars(c.window, c.max_output), c.want) << c.window << "/" << c.max_output;
  }
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ctxwin-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The directory is removed but not made again, so the first save has to create it.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Gives 0 when there is no file, which a test must rule out before it compares two results.
  ino_t Inode() const {
    struct stat st {};
    if (::stat((dir_ / kSettingsFileName).c_str(), &st) != 0) return 0;
    return st.st_ino;
  }
  fs::path dir_;
};

TEST_F(SettingsFileTest, RoundTripKeepsEveryModelAndFlag) {
  Settings a{.Model = "qwen3:8b",
             .Runtime = "ollama",
             .Source = "ollama_show",
             .Advertised = 40960,
             .ContextWindow = 8192,
             .BudgetChars = EffectiveBudgetChars(8192, 0)};
  Settings b{.Model = "cloud:gpt",
             .Runtime = "cloud",
             .Source = "cloud_declared",
             .Advertised = 200000,
             .ContextWindow = 200000,
             .MaxOutput = 8192,
             .SupportsSchema = false,
             .SupportsThinking = true};
  SaveSettings(dir_, a);
  // Saving the second model must read the first one back and keep it, as the whole file is written
  // anew.
  SaveSettings(dir_, b);
  auto all = LoadAllSettings(dir_);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["qwen3:8b"], a);
  EXPECT_EQ(all["cloud:gpt"], b);

  auto text = base::ReadFile(dir_ / kSettingsFileName);
  ASSERT_TRUE(text);
  // Absent flags and a zero output limit stay out of the file; a false flag is kept.
  EXPECT_EQ(text->find("\"tool_template\""), std::string::npos);
  // A flag set to false says something other than a flag that is not set, so it must survive the
  // round trip.
  EXPECT_NE(text->find("\"supports_schema\": false"), std::string::npos);
  // The models were saved in the opposite order; the file sorts them by name.
  EXPECT_LT(text->find("\"cloud:gpt\""), text->find("\"qwen3:8b\""));
}

// Model names sorted, each record in the field order of Settings, two-space indent.
TEST_F(SettingsFileTest, FileBytesKeepRecordOrder) {
  SaveSettings(dir_, Settings{.Model = "z",
                              .Runtime = "gguf",
                              .Source = "gguf_estimate",
                              .Advertised = 32768,
                              .ContextWindow = 16384,
                              .BudgetChars = 100,
                              .ToolTemplate = true,
                              .MaxOutput = 512,
                              .SupportsSchema = false,
                              .SupportsThinking = true});
  // Saved after "z" but expected before it. The fields left out here show that zero and empty
  // members of the fixed part are still written, while unset flags and a zero max_output are not.
  SaveSettings(dir_, Settings{.Model = "a", .Runtime = "cli", .ManagedByHarness = true});
  EXPECT_EQ(*base::ReadFile(dir_ / kSettingsFileName), R"({
  "a": {
    "model": "a",
    "runtime": "cli",
    "source": "",
    "advertised_context": 0,
    "context_window": 0,
    "budget_chars": 0,
    "managed_by_harness": true
  },
  "z": {
    "model": "z",
    "runtime": "gguf",
    "source": "gguf_estimate",
    "advertised_context": 32768,
    "context_window": 16384,
    "budget_chars": 100,
    "managed_by_harness": false,
    "tool_template": true,
    "max_output": 512,
    "supports_schema": false,
    "supports_thinking": true
  }
})");
}

// An entry is read leniently: a member of the wrong type keeps its default, the others still read.
TEST(SettingsFromJSON, WrongTypesKeepDefaults) {
  // Each wrong value is close to a right one: 1.5 for an integer, "8192" as text, 1 for a flag.
  // None may be converted.
  auto j = base::json::Parse(R"({"model":"m","runtime":5,"source":null,"advertised_context":1.5,)"
                             R"("context_window":"8192","budget_chars":10,"managed_by_harness":"yes",)"
                             R"("tool_template":true,"max_output":7,"supports_schema":1,"supports_thinking":false})");
  ASSERT_TRUE(j);
  EXPECT_EQ(
      SettingsFromJSON(*j),
      (Settings{.Model = "m", .BudgetChars = 10, .ToolTemplate = true, .MaxOutput = 7, .SupportsThinking = false}));
  // A JSON value that is not an object gives the default record.
  EXPECT_EQ(SettingsFromJSON(base::json::Json("m")), Settings{});
}

TEST_F(SettingsFileTest, UnchangedRecordIsNotRewrittenUnlessItCarriesAFlag) {
  Settings plain{.Model = "m", .Runtime = "ollama"};
  SaveSettings(dir_, plain);
  ino_t first = Inode();
  ASSERT_NE(first, 0u);
  // The record and the file's stamp match what the first save remembered, so this call returns
  // before it takes the lock.
  SaveSettings(dir_, plain);
  EXPECT_EQ(Inode(), first);

  Settings flagged{.Model = "g", .Runtime = "gguf", .ToolTemplate = true};
  SaveSettings(dir_, flagged);
  ino_t second = Inode();
  EXPECT_NE(second, first);
  // An entry with a flag passes both checks for an unchanged record, so the file is written again
  // though its content is the same.
  SaveSettings(dir_, flagged);
  EXPECT_NE(Inode(), second);
}

TEST_F(SettingsFileTest, UnreadableFileIsEmptyAndEmptyNamesAreIgnored) {
  // Nothing has created the directory yet, so this is the case of a missing file.
  EXPECT_TRUE(LoadAllSettings(dir_).empty());
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / kSettingsFileName, "not json"));
  EXPECT_TRUE(LoadAllSettings(dir_).empty());
  SaveSettings(dir_, Settings{.Model = ""});
  SaveSettings("", Settings{.Model = "x"});
  // A save that went ahead would have replaced this text, because a file that does not parse loads
  // as an empty table.
  EXPECT_EQ(*base::ReadFile(dir_ / kSettingsFileName), "not json");
}

}  // namespace
}  // namespace tovrani::ctxwin
