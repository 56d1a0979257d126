#include "system/storage/models.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/secret.hpp"

namespace tovrani::system::storage {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("storage-models-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = root_ / "data";
    key_ = root_ / "secret.key";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Raw bytes of the database and its write-ahead log.
  std::string DatabaseBytes() {
    std::string all;
    for (const char* f : {"models.db", "models.db-wal"}) {
      if (auto b = base::ReadFile(dir_ / f)) all += *b;
    }
    return all;
  }
  void PutRaw(const std::string& key, const std::string& value) {
    auto db = openModelsDB(dir_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->Exec("INSERT OR REPLACE INTO model_settings (key, value, updated_at) VALUES (?, ?, 'x')", key, value));
  }

  fs::path root_;
  fs::path dir_;
  fs::path key_;  // the key file the cloud keys are sealed with
};

TEST_F(ModelsTest, PerModelConfigSaveGetPatch) {
  PerModelConfig c;
  c.Thinking = "on";
  ASSERT_TRUE(SaveModelConfig(dir_, "  qwen3:8b ", c));
  EXPECT_EQ(GetModelConfig(dir_, "qwen3:8b"), c);  // blanks around the name address the same row
  {
    auto db = openModelsDB(dir_);
    ASSERT_TRUE(db);
    EXPECT_EQ(readSetting(**db, "model.cfg.qwen3:8b"), R"({"thinking":"on"})");
    auto row = (*db)->QueryRow("SELECT updated_at FROM model_settings WHERE key = 'model.cfg.qwen3:8b'");
    ASSERT_TRUE(row && *row);
    std::string ts = (*row)->Text(std::size_t{0});
    EXPECT_EQ(ts.size(), 20u) << ts;  // 2006-01-02T15:04:05Z
    EXPECT_EQ(ts.back(), 'Z');
  }

  auto [p1, st1] = PatchModelConfig(dir_, "qwen3:8b", {{"num_ctx", Json(32768)}});
  ASSERT_TRUE(st1) << st1.error().Message();
  EXPECT_EQ(p1.NumCtx, 32768);
  EXPECT_EQ(p1.Thinking, "on");
  EXPECT_EQ(GetModelConfig(dir_, "qwen3:8b"), p1);

  auto [p2, st2] = PatchModelConfig(dir_, "qwen3:8b", {{"thinking", Json(nullptr)}, {"unknown", Json(1)}});
  ASSERT_TRUE(st2);
  EXPECT_EQ(p2.Thinking, "");
  EXPECT_EQ(p2.NumCtx, 32768);

  auto [p3, st3] = PatchModelConfig(dir_, "qwen3:8b", {{"num_ctx", Json("big")}});
  ASSERT_FALSE(st3);
  EXPECT_EQ(p3, p2);  // the unchanged configuration comes back
  EXPECT_EQ(GetModelConfig(dir_, "qwen3:8b"), p2);

  // A patch is read as its stored text reads: a whole number sent as a float is an integer.
  auto [p5, st5] = PatchModelConfig(dir_, "qwen3:8b", {{"num_ctx", Json(8192.0)}});
  ASSERT_TRUE(st5) << st5.error().Message();
  EXPECT_EQ(p5.NumCtx, 8192);
  auto [p6, st6] = PatchModelConfig(dir_, "qwen3:8b", {{"num_ctx", Json(0.5)}});
  ASSERT_FALSE(st6);
  EXPECT_EQ(p6, p5);

  auto [p4, st4] = PatchModelConfig(dir_, "qwen3:8b", {});
  ASSERT_TRUE(st4);
  EXPECT_TRUE(p4.Empty());
  EXPECT_TRUE(GetModelConfig(dir_, "qwen3:8b").Empty());
  {
    auto db = openModelsDB(dir_);
    auto n = (*db)->QueryRow("SELECT COUNT(1) FROM model_settings");
    EXPECT_EQ((*n)->Int(std::size_t{0}), 0);
  }

  // Saving the empty configuration removes the row; a name is required.
  c.MaxOutput = 4096;
  ASSERT_TRUE(SaveModelConfig(dir_, "m", c));
  ASSERT_TRUE(SaveModelConfig(dir_, "m", PerModelConfig{}));
  EXPECT_TRUE(GetModelConfig(dir_, "m").Empty());
  auto bad = SaveModelConfig(dir_, "  ", c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "model id is required");
  EXPECT_EQ(PatchModelConfig(dir_, "", {{"role", Json("x")}}).second.error().Message(), "model id is required");

  // A stored value with a field of the wrong type still yields the rest.
  PutRaw("model.cfg.odd", R"({"num_ctx":"x","role":"coder","MAX_OUTPUT":100})");
  PerModelConfig odd = GetModelConfig(dir_, "odd");
  EXPECT_EQ(odd.Role, "coder");
  EXPECT_EQ(odd.MaxOutput, 100);
  EXPECT_EQ(odd.NumCtx, 0);
}

// A model's configuration is read from the database again only once it was written since, by
// this process or another.
TEST_F(ModelsTest, AConfigIsReadAgainOnlyAfterTheDatabaseWasWritten) {
  PerModelConfig c;
  c.Thinking = "on";
  ASSERT_TRUE(SaveModelConfig(dir_, "m", c));
  auto statements = [&] {
    auto db = openModelsDB(dir_);
    auto st = (*db)->Stats();
    return st.prepared + st.reused;
  };
  const std::chrono::nanoseconds settled{0};  // what was read is kept at once
  EXPECT_EQ(GetModelConfig(dir_, "m", settled), c);
  const auto before = statements();
  EXPECT_EQ(GetModelConfig(dir_, "m", settled), c);
  EXPECT_EQ(statements(), before);
  {
    auto other = base::sqlite::Db::Open(dir_ / "models.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(
        (*other)->Exec("UPDATE model_settings SET value = ? WHERE key = ?", R"({"thinking":"off"})", "model.cfg.m"));
    (void)(*other)->Close();
  }
  EXPECT_EQ(GetModelConfig(dir_, "m", settled).Thinking, "off");
  c.Thinking = "auto";
  ASSERT_TRUE(SaveModelConfig(dir_, "m", c));
  EXPECT_EQ(GetModelConfig(dir_, "m", settled), c);

  // A kept answer costs only the look at the log: the database file itself is not looked at
  // (moved away, it is not opened afresh at its path).
  fs::rename(dir_ / "models.db", dir_ / "models.db.away");
  EXPECT_EQ(GetModelConfig(dir_, "m", settled), c);
  EXPECT_FALSE(fs::exists(dir_ / "models.db"));
  fs::rename(dir_ / "models.db.away", dir_ / "models.db");
  c.Thinking = "on";
  ASSERT_TRUE(SaveModelConfig(dir_, "m", c));
  EXPECT_EQ(GetModelConfig(dir_, "m", settled), c);
}

TEST_F(ModelsTest, PerModelConfigJSON) {
  PerModelConfig c;
  EXPECT_EQ(ToJSON(c), "{}");
  c.MaxOutput = 8;
  c.NumCtx = 1;
  c.ToolMode = "native<x>";
  EXPECT_EQ(ToJSON(c), R"({"num_ctx":1,"tool_mode":"native\u003cx\u003e","max_output":8})");
}

TEST_F(ModelsTest, CloudModelKeyLifecycle) {
  const std::string key1 = "sk-first-4f1d2c9a8b7e6d5c";
  const std::string key2 = "sk-second-0a1b2c3d4e5f6a7b";
  CloudModel m;
  m.ID = "cloud: gpt-4.1 ";
  m.Provider = "openai";
  m.BaseURL = "https://api.example.test/v1";
  m.APIKey = key1;
  m.Tier = "large";
  m.SupportsStructuredOutput = true;
  m.ThinkingLevels = {"low", "high"};
  m.ContextWindow = 1047576;
  m.MaxOutput = 32768;
  ASSERT_TRUE(SaveCloudModel(dir_, m, key_));

  auto list = ListCloudModels(dir_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const CloudModel& got = (*list)[0];
  EXPECT_EQ(got.ID, "gpt-4.1");
  EXPECT_EQ(got.Label, "gpt-4.1");  // an empty label becomes the id
  EXPECT_TRUE(got.HasKey);
  EXPECT_EQ(got.APIKey, "");
  EXPECT_EQ(got.ThinkingLevels, m.ThinkingLevels);
  EXPECT_EQ(ToJSON(got),
            R"({"id":"gpt-4.1","label":"gpt-4.1","provider":"openai","base_url":"https://api.example.test/v1",)"
            R"("has_key":true,"tier":"large","supports_thinking":false,"thinking_levels":["low","high"],)"
            R"("supports_vision":false,"supports_prompt_cache":false,"supports_parallel_tools":false,)"
            R"("supports_json_mode":false,"supports_structured_output":true,"supports_prefill":false,)"
            R"("context_window":1047576,"max_output":32768})");

  // The key never sits in the database file in plain text, and reads back plain.
  EXPECT_EQ(DatabaseBytes().find(key1), std::string::npos);
  {
    auto db = openModelsDB(dir_);
    EXPECT_TRUE(base::secret::IsProtected(readSetting(**db, "cloud.key.gpt-4.1")));
  }
  EXPECT_EQ(CloudCreds(dir_, "cloud:gpt-4.1", key_), (std::pair<std::string, std::string>{m.BaseURL, key1}));
  auto caps = CloudModelCaps(dir_, " cloud:gpt-4.1");
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->ContextWindow, 1047576);
  EXPECT_FALSE(CloudModelCaps(dir_, "gpt-5"));

  // Saving again without a key keeps the stored one.
  m.APIKey = "";
  m.Label = "GPT 4.1";
  ASSERT_TRUE(SaveCloudModel(dir_, m, key_));
  EXPECT_EQ(CloudCreds(dir_, "gpt-4.1", key_).second, key1);
  EXPECT_EQ((*ListCloudModels(dir_))[0].Label, "GPT 4.1");

  // Rotation is all or nothing.
  CloudModel other = m;
  other.ID = "mini";
  other.APIKey = "sk-mini-key-aaaaaaaaaaaa";
  ASSERT_TRUE(SaveCloudModel(dir_, other, key_));
  auto failed = RotateCloudKeys(dir_, {{"gpt-4.1", key2}, {"unknown", "sk-x"}}, key_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no cloud model \"unknown\" \u2014 keys can only be rotated for saved models");
  EXPECT_EQ(CloudCreds(dir_, "gpt-4.1", key_).second, key1);

  auto empty_key = RotateCloudKeys(dir_, {{"mini", "  "}}, key_);
  ASSERT_FALSE(empty_key);
  EXPECT_EQ(empty_key.error().Message(), "empty key for mini \u2014 omit a model to keep its saved key");
  EXPECT_EQ(RotateCloudKeys(dir_, {}, key_).error().Message(), "no keys to update");
  EXPECT_EQ(RotateCloudKeys(dir_, {{"cloud: ", "k"}}, key_).error().Message(), "cloud model id is required");

  auto rotated = RotateCloudKeys(dir_, {{" cloud:gpt-4.1", " " + key2 + " "}, {"mini", "sk-mini-2"}}, key_);
  ASSERT_TRUE(rotated) << rotated.error().Message();
  EXPECT_EQ(*rotated, (std::vector<std::string>{"gpt-4.1", "mini"}));
  EXPECT_EQ(CloudCreds(dir_, "gpt-4.1", key_).second, key2);
  EXPECT_EQ(CloudCreds(dir_, "mini", key_).second, "sk-mini-2");
  std::string bytes = DatabaseBytes();
  EXPECT_EQ(bytes.find(key2), std::string::npos);
  EXPECT_EQ(bytes.find("sk-mini-2"), std::string::npos);

  // Delete removes the row and its key; an unknown id is fine.
  ASSERT_TRUE(DeleteCloudModel(dir_, "cloud:mini"));
  ASSERT_TRUE(DeleteCloudModel(dir_, "never-saved"));
  EXPECT_EQ(DeleteCloudModel(dir_, " ").error().Message(), "cloud model id is required");
  list = ListCloudModels(dir_);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(CloudCreds(dir_, "mini", key_), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(ModelsTest, SaveCloudModelValidation) {
  CloudModel m;
  m.ID = "x";
  m.BaseURL = "   ";
  m.APIKey = "sk-should-not-be-written";
  auto st = SaveCloudModel(dir_, m, key_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cloud model base_url is required");
  m.BaseURL = "https://api.example";
  // Blank around the prefix still leaves nothing: such an id could be neither listed nor removed.
  for (const char* id : {"cloud:", " cloud: ", "\tcloud:\n", "  "}) {
    m.ID = id;
    EXPECT_EQ(SaveCloudModel(dir_, m, key_).error().Message(), "cloud model id is required") << id;
  }
  // An id with blank around its prefix is saved bare and removed by the same spelling.
  m.ID = " cloud: spaced ";
  m.APIKey.clear();
  ASSERT_TRUE(SaveCloudModel(dir_, m, key_));
  ASSERT_EQ(ListCloudModels(dir_)->size(), 1u);
  EXPECT_EQ(ListCloudModels(dir_)->front().ID, "spaced");
  ASSERT_TRUE(DeleteCloudModel(dir_, " cloud: spaced "));
  auto list = ListCloudModels(dir_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(ModelsTest, LegacyCloudConfigAndCredsFallback) {
  PutRaw("cloud.base_url", " https://legacy.test/v1 ");
  PutRaw("cloud.api_key", " sk-legacy-plain ");  // written by an earlier version, in plain text
  PutRaw("cloud.models", "b,,cloud:a\n\r\ta, ,b");
  auto cfg = ReadCloudConfig(dir_, key_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->BaseURL, "https://legacy.test/v1");
  EXPECT_EQ(cfg->APIKey, "sk-legacy-plain");
  EXPECT_EQ(cfg->Models, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(CloudCreds(dir_, "cloud:unregistered", key_),
            (std::pair<std::string, std::string>{"https://legacy.test/v1", "sk-legacy-plain"}));

  // A registered model without its own key does not borrow the global one.
  CloudModel m;
  m.ID = "own";
  m.BaseURL = " https://own.test/v1 ";
  ASSERT_TRUE(SaveCloudModel(dir_, m, key_));
  EXPECT_EQ(CloudCreds(dir_, "own", key_), (std::pair<std::string, std::string>{"https://own.test/v1", ""}));
  EXPECT_FALSE((*ListCloudModels(dir_))[0].HasKey);

  EXPECT_EQ(splitModels("x\ty,\r\nz"), (std::vector<std::string>{"x", "y", "z"}));
}

}  // namespace
}  // namespace tovrani::system::storage
