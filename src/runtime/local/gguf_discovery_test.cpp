/*
 * Tests discovery, name resolution, projector pairing and stems, mostly against real files in a
 * temporary folder. The fixture points HOME into that folder and Touch fills it. Ours and Resolve
 * pass the fixture's vars_ and configured_ to the code, so a test changes those fields to change
 * the search.
 */
#include "runtime/local/gguf_discovery.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/env.hpp"

namespace tovrani::runtime::local {
namespace {

namespace fs = std::filesystem;

class GGUFDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the removal below clears what an earlier
    // run with the same name left.
    root_ = fs::temp_directory_path() / ("local-gguf-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    vars_ = base::env::Vars::Fixed({{"HOME", (root_ / "home").string()}});
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Touch(const fs::path& rel) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "GGUF";
    return p.string();
  }
  // Discovered paths inside this test's folder (the machine may have models of its own).
  std::vector<std::string> Ours() {
    std::vector<std::string> out;
    for (auto& p : DiscoverGGUF(vars_, configured_)) {
      // The trailing slash keeps out a sibling folder whose name merely starts the same; the + 1
      // then drops that slash from the relative path.
      if (p.rfind(root_.string() + "/", 0) == 0) out.push_back(p.substr(root_.string().size() + 1));
    }
    return out;
  }
  std::string Resolve(std::string_view name) { return ResolveGGUF(name, vars_, configured_); }

  fs::path root_;
  base::env::Vars vars_;
  std::vector<std::string> configured_;
};

// Checks order, filters and duplicates in one tree. In home/models the folder a sorts before
// l.gguf and sub, so a/B.gguf leads there, while a.gguf is already listed from the configured
// paths.
TEST_F(GGUFDiscoveryTest, ConfiguredPathsThenRootsInNameOrder) {
  Touch("home/models/a.gguf");
  Touch("home/models/a/B.gguf");
  Touch("home/models/sub/deeper/c.GGUF");
  Touch("home/models/tokenizer-vocab.gguf");
  Touch("home/models/mmproj-x.gguf");
  Touch("home/models/x.MMPROJ.gguf");
  Touch("home/models/readme.txt");
  Touch("home/.cache/huggingface/hub/models--o--m/snapshots/abc/m-q4.gguf");
  Touch("outside/o.gguf");
  Touch("outside/linked-dir/hidden.gguf");
  fs::create_symlink(root_ / "outside/o.gguf", root_ / "home/models/l.gguf");       // a link to a file counts
  fs::create_symlink(root_ / "outside/linked-dir", root_ / "home/models/linkdir");  // a link to a folder is not walked
  Touch("env/e.gguf");
  // The added spaces check that the variable's value is trimmed.
  vars_.Set("TOVRANI_MODELS_DIR", " " + (root_ / "env").string() + " ");
  // A folder with a model's name has to be refused by the regular-file test.
  fs::create_directories(root_ / "conf/folder.gguf");
  Touch("conf/z.gguf");
  Touch("conf/tokenizer-vocab.gguf");

  configured_ = {"  " + (root_ / "home/models/a.gguf").string() + " ",
                 "",
                 (root_ / "conf/folder.gguf").string(),
                 (root_ / "conf/missing.gguf").string(),
                 (root_ / "conf/tokenizer-vocab.gguf").string(),
                 (root_ / "conf/z.gguf").string()};

  std::vector<std::string> want = {
      "home/models/a.gguf",  // configured position, not repeated by the walk
      "conf/z.gguf",
      "env/e.gguf",
      "home/models/a/B.gguf",
      "home/models/l.gguf",
      "home/models/sub/deeper/c.GGUF",
      "home/.cache/huggingface/hub/models--o--m/snapshots/abc/m-q4.gguf",
  };
  EXPECT_EQ(Ours(), want);
  // The shared record keeps the list trimmed, without empty entries; the search is the same.
  const std::vector<std::string> kept = Configured("", configured_).ModelFiles();
  // Six entries less the empty one; the folder, missing and vocab paths stay, as Configured checks
  // no files.
  EXPECT_EQ(kept.size(), 5u);
  configured_ = kept;
  EXPECT_EQ(Ours(), want);

  // A relative configured path becomes absolute and still matches the walked file.
  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  configured_ = {"./env/../env/e.gguf"};
  auto got = Ours();
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // process in a folder that TearDown deletes.
  fs::current_path(cwd);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "env/e.gguf");
  EXPECT_EQ(std::count(got.begin(), got.end(), "env/e.gguf"), 1);
}

// upper lies outside the roots under HOME, so it is found by its own path, while found is reached
// by name through home/gguf.
TEST_F(GGUFDiscoveryTest, ResolveGGUF) {
  std::string upper = Touch("m/Model.GGUF");
  std::string found = Touch("home/gguf/deep/Qwen3-8B-Q4_K_M.gguf");

  EXPECT_EQ(Resolve("  " + upper + " "), upper);
  EXPECT_EQ(Resolve("qwen3-8b-q4_k_m.gguf"), found);
  EXPECT_EQ(Resolve("/elsewhere/QWEN3-8B-Q4_K_M.gguf"), found);  // missing path: matched by base name
  // The extension is part of the compared name; leaving it out matches nothing.
  EXPECT_EQ(Resolve("Qwen3-8B-Q4_K_M"), "");
  EXPECT_EQ(Resolve("nothing.gguf"), "");
  EXPECT_EQ(Resolve("   "), "");
}

TEST_F(GGUFDiscoveryTest, ProjectorMatching) {
  struct Case {
    std::vector<std::string> files;
    std::string model;
    std::string want;  // empty: none
  };
  // A projector with the model's stem wins over others. One with an unrelated name is accepted
  // when the folder holds a single model: adding foo.gguf leaves mmproj-xyz.gguf unmatched, while
  // a vocab file does not count as a second model.
  const Case cases[] = {
      {{"Qwen2-VL-7B-Instruct-Q4_K_M.gguf", "mmproj-Qwen2-VL-7B-Instruct-f16.gguf"},
       "Qwen2-VL-7B-Instruct-Q4_K_M.gguf",
       "mmproj-Qwen2-VL-7B-Instruct-f16.gguf"},
      {{"model-a.gguf", "mmproj-model.gguf", "mmproj-model-a.gguf"}, "model-a.gguf", "mmproj-model-a.gguf"},
      {{"llava.gguf", "mmproj-xyz.gguf"}, "llava.gguf", "mmproj-xyz.gguf"},
      {{"llava.gguf", "foo.gguf", "mmproj-xyz.gguf"}, "llava.gguf", ""},
      {{"llava.gguf", "tokenizer-vocab.gguf", "mmproj-xyz.gguf"}, "llava.gguf", "mmproj-xyz.gguf"},
      {{"gemma-3-4b-it-Q8_0.gguf", "gemma-3-4b-it.mmproj.F16.gguf"},
       "gemma-3-4b-it-Q8_0.gguf",
       "gemma-3-4b-it.mmproj.F16.gguf"},
      {{"plain.gguf"}, "plain.gguf", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path dir = root_ / ("p" + std::to_string(i++));
    // Touch prepends root_, so the folder is first made relative to it.
    for (const auto& f : c.files) Touch(dir.lexically_relative(root_) / f);
    fs::create_directories(dir / "mmproj-folder.gguf");  // folders never count
    std::string got = ProjectorFor((dir / c.model).string());
    EXPECT_EQ(got, c.want.empty() ? "" : (dir / c.want).string()) << c.model;
  }
  // An empty path and a folder that does not exist both give an empty result.
  EXPECT_EQ(ProjectorFor(""), "");
  EXPECT_EQ(ProjectorFor((root_ / "nowhere/x.gguf").string()), "");
}

// Tags come off from the end: model.Q4_K_M.F16.gguf loses F16, then Q4_K_M. The two Qwen2-VL
// names, model and projector, reduce to the same stem, which is what lets them be paired.
TEST(GGUFStem, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Qwen2-VL-7B-Instruct-Q4_K_M.gguf", "qwen2-vl-7b-instruct"},
      {"mmproj-Qwen2-VL-7B-Instruct-f16.gguf", "qwen2-vl-7b-instruct"},
      {"model.Q4_K_M.F16.gguf", "model"},
      {"a-q4-q5-q6-q8.gguf", "a-q4"},  // at most three tags removed
      {"llava-v1.5-7b-mmproj-model-f16.gguf", "llava-v1.5-7b-model"},
      {"MMPROJ.gguf", ""},
      {"Phi-3-IQ2_XS.gguf", "phi-3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ggufStem(in), want) << in;
  EXPECT_TRUE(IsProjectorName("x-MmProj.GGUF"));
  EXPECT_FALSE(IsProjectorName("model.gguf"));
}

}  // namespace
}  // namespace tovrani::runtime::local
