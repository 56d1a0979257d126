/*
 * Runs Catalogue against temporary directories, a fixed set of variables and a fake model server,
 * then compares the whole list including its order. The fixture supplies the paths and the answer
 * to whether an agent is installed, so the result does not depend on the agents present on the
 * test machine.
 */
#include "runtimes/catalogue.hpp"

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "fakes/fake_model_server.hpp"
#include "runtimes/test_util.hpp"
#include "system/storage/models.hpp"

namespace tovrani::runtimes {
namespace {

using testing::RuntimesTest;

class CatalogueTest : public RuntimesTest {
 protected:
  void SetUp() override {
    RuntimesTest::SetUp();
    // A fixed set replaces the process environment; the tests add to it with Set before they call
    // List.
    vars_ = base::env::Vars::Fixed({{"HOME", (root() / "home").string()}, {"TOVRANI_MODELS_DIR", models().string()}});
  }
  void InstallAgents(bool claude, bool codex) {
    installed_ = [claude, codex](std::string_view program) { return program == "claude" ? claude : codex; };
  }
  std::vector<std::string> List(const std::string& url) {
    return Catalogue(base::Context::Background(), data(), url, vars_, {}, key_file(), installed_);
  }
  // When this is null, Catalogue looks for the agents itself, so each test calls InstallAgents
  // first.
  std::function<bool(std::string_view)> installed_;
  base::env::Vars vars_;
};

TEST_F(CatalogueTest, ListsEverySourceInItsOrder) {
  InstallAgents(true, true);
  // Saved as reg-b, both, reg-a but expected as both, reg-a, reg-b: the stored models come back
  // sorted, and the "cloud:" prefix is not doubled.
  for (const char* id : {"reg-b", "both", "cloud:reg-a"}) {
    ASSERT_TRUE(system::storage::SaveCloudModel(data(), {.ID = id, .BaseURL = "https://cloud.example/v1"}, key_file()));
  }
  {
    // The legacy list is written straight into the settings table. Its "both" is already
    // registered and so disappears, while the other two ids come back sorted.
    auto db = system::storage::openModelsDB(data());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("INSERT INTO model_settings (key, value, updated_at) VALUES ('cloud.models', ?, '')",
                            "legacy-z, both ,legacy-y"));
    (*db)->Close();
  }
  // "both" is a repeat, the spaces around env-y are trimmed and the empty pieces at the end add
  // nothing.
  vars_.Set("TOVRANI_CLOUD_MODELS", "both,cloud:env-x, env-y ,,");
  // The same file name in two search roots is listed twice.
  std::filesystem::create_directories(root() / "ollama");
  vars_.Set("OLLAMA_MODELS", (root() / "ollama").string());
  WriteBareGGUF("Qwen3-8B-Q4.gguf");
  std::ofstream(root() / "ollama" / "Qwen3-8B-Q4.gguf") << "GGUF";
  auto server = fakes::FakeModelServer::Start({{"models", {{{"name", "llama3:8b"}}, {{"name", "both"}}}}});
  ASSERT_TRUE(server) << server.error().Message();

  auto list = List((*server)->URL());
  EXPECT_EQ(list, (std::vector<std::string>{"claude-cli", "codex-cli", "cloud:both", "cloud:reg-a", "cloud:reg-b",
                                            "cloud:legacy-y", "cloud:legacy-z", "cloud:env-x", "cloud:env-y",
                                            "gguf:Qwen3-8B-Q4.gguf", "gguf:Qwen3-8B-Q4.gguf", "llama3:8b", "both"}));
}

TEST_F(CatalogueTest, NothingInstalledNothingListed) {
  InstallAgents(false, false);
  // Nothing is expected to listen on port 1, so the server query fails and must leave the list
  // empty.
  EXPECT_TRUE(List("http://127.0.0.1:1").empty());
}

}  // namespace
}  // namespace tovrani::runtimes
