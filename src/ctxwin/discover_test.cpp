/*
 * Checks the context-length cache against scripted HTTP replies, without a network. FakeServer
 * takes the place of the cache's Do hook and records each request, so a test can assert both the
 * value returned and whether a request was made at all. The fixture gives each test its own
 * folder, and opening a second cache on that folder plays the part of a restart. The hook keeps a
 * pointer to its FakeServer, which must therefore outlive the last request of the cache. The final
 * test covers toInt, the number conversion, on its own.
 */
#include "ctxwin/discover.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"

namespace tovrani::ctxwin {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

// Answers every request with one scripted reply and records what was asked.
struct FakeServer {
  int status = 200;
  std::string body;
  std::vector<HTTPRequest> seen;
  // The hook captures this rather than a copy of the reply, so changing status or body later
  // affects the next request of a cache that is already open.
  HTTPDo Doer() {
    return [this](const base::Context&, const HTTPRequest& r) -> base::Result<HTTPResponse> {
      seen.push_back(r);
      return HTTPResponse{status, body};
    };
  }
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ctxwin-cache-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The hook is replaced right after Open and before any lookup, so no request leaves the process.
  std::shared_ptr<Cache> OpenWith(FakeServer& s) {
    auto c = Cache::Open(dir_);
    c->Do = s.Doer();
    return c;
  }

  fs::path dir_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CacheTest, OllamaWindowLearnedOnceAndKeptAcrossOpen) {
  FakeServer s;
  s.body = R"({"details":{"parameter_size":"8B"},"model_info":{"general.architecture":"llama",)"
           R"("llama.context_length":131072}})";
  auto c = OpenWith(s);
  auto n = c->OllamaContextLength(ctx_, "http://127.0.0.1:11434/", "llama3:8b");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 131072);
  ASSERT_EQ(s.seen.size(), 1u);
  const HTTPRequest& r = s.seen[0];
  EXPECT_EQ(r.Method, "POST");
  // The base URL ends in a slash, yet the request has just one before "api"; the slash is dropped
  // for the request only.
  EXPECT_EQ(r.URL, "http://127.0.0.1:11434/api/show");
  EXPECT_EQ(r.Body, R"({"model":"llama3:8b","name":"llama3:8b"})");
  ASSERT_EQ(r.Headers.size(), 1u);
  EXPECT_EQ(r.Headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));

  // The key keeps the base URL as given (trailing slash included).
  auto text = base::ReadFile(dir_ / "context_length_cache.json");
  ASSERT_TRUE(text);
  // The whole text is compared, so the two-space indent and the absence of a final newline are
  // part of what is expected.
  EXPECT_EQ(*text, "{\n  \"ollama:http://127.0.0.1:11434/:llama3:8b\": 131072\n}");

  // A second ask, and a fresh cache on the same folder, both answer without a request.
  EXPECT_EQ(*c->OllamaContextLength(ctx_, "http://127.0.0.1:11434/", "llama3:8b"), 131072);
  FakeServer none;
  // A request would now get a 500, so the 131072 below can only come from the file the first cache
  // wrote.
  none.status = 500;
  auto again = OpenWith(none);
  EXPECT_EQ(*again->OllamaContextLength(ctx_, "http://127.0.0.1:11434/", "llama3:8b"), 131072);
  EXPECT_EQ(s.seen.size(), 1u);
  EXPECT_TRUE(none.seen.empty());
}

TEST_F(CacheTest, OllamaErrors) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Three of the rows are 200 replies without a usable number: the text "4096" is not converted,
  // and null and 0 count as no value, so all three end in the same error.
  const Case cases[] = {
      {404, "{}", "ollama /api/show m: HTTP 404"},
      {200, R"({"model_info":{"llama.context_length":"4096"}})", "ollama /api/show m: no context_length in model_info"},
      {200, R"({"model_info":{"llama.context_length":null,"context_length":0}})",
       "ollama /api/show m: no context_length in model_info"},
      {200, R"({})", "ollama /api/show m: no context_length in model_info"},
  };
  for (const auto& c : cases) {
    FakeServer s;
    s.status = c.status;
    s.body = c.body;
    auto cache = OpenWith(s);
    auto n = cache->OllamaContextLength(ctx_, "http://h", "m");
    ASSERT_FALSE(n) << c.body;
    EXPECT_EQ(n.error().Message(), c.error);
  }
  FakeServer bad;
  bad.body = "{not json";
  EXPECT_FALSE(OpenWith(bad)->OllamaContextLength(ctx_, "http://h", "m"));
  // The cases share one folder, so this single check covers every failure above: none of them may
  // leave a file behind.
  EXPECT_FALSE(fs::exists(dir_ / "context_length_cache.json"));
}

TEST_F(CacheTest, LlamaServerProps) {
  struct Case {
    std::string body;
    int64_t want;  // 0: the "no n_ctx" error
  };
  // The nested n_ctx wins when it is positive (8192 over 4096), a nested 0 falls back to the
  // top-level 4096, and two zeros give the error.
  const Case cases[] = {
      {R"({"n_ctx":4096,"default_generation_settings":{"n_ctx":8192}})", 8192},
      {R"({"n_ctx":4096,"default_generation_settings":{"n_ctx":0}})", 4096},
      {R"({"n_ctx":0,"default_generation_settings":{"n_ctx":0}})", 0},
      {R"({"default_generation_settings":{"n_ctx":32768}})", 32768},
  };
  for (const auto& c : cases) {
    // Every case uses the same URL and model, hence the same key. Without this, the second case
    // would be answered with the 8192 stored by the first, and the check for one request would
    // fail.
    fs::remove_all(dir_);
    FakeServer s;
    s.body = c.body;
    auto cache = OpenWith(s);
    auto n = cache->LlamaServerContextLength(ctx_, "http://127.0.0.1:8090//", "Qwen3-8B.gguf");
    ASSERT_EQ(s.seen.size(), 1u);
    EXPECT_EQ(s.seen[0].Method, "GET");
    EXPECT_EQ(s.seen[0].URL, "http://127.0.0.1:8090/props");
    if (c.want == 0) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), "llama-server /props: no n_ctx");
      continue;
    }
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.want);
    // Both trailing slashes stay in the key, although the request above went to "/props" with a
    // single slash.
    auto [got, found] = cache->get("llama-server:http://127.0.0.1:8090//|Qwen3-8B.gguf");
    EXPECT_TRUE(found);
    EXPECT_EQ(got, c.want);
  }

  // Cached: no request. Fresh: always asks and overwrites.
  fs::remove_all(dir_);
  FakeServer s;
  s.body = R"({"n_ctx":16384})";
  auto cache = OpenWith(s);
  // The seeded 5000 differs from the server's 16384, so each result below shows where it came
  // from.
  cache->set(Cache::LlamaServerKey("http://x", "m.gguf"), 5000);
  EXPECT_EQ(*cache->LlamaServerContextLength(ctx_, "http://x", "m.gguf"), 5000);
  EXPECT_TRUE(s.seen.empty());
  EXPECT_EQ(*cache->LlamaServerContextLengthFresh(ctx_, "http://x", "m.gguf"), 16384);
  EXPECT_EQ(*cache->LlamaServerContextLength(ctx_, "http://x", "m.gguf"), 16384);
  // Only the fresh lookup asked; the last plain one returned the 16384 it had stored.
  EXPECT_EQ(s.seen.size(), 1u);

  s.status = 503;
  // The cache still holds 16384 for this key, but a fresh lookup reports the failure instead of
  // falling back to it.
  auto err = cache->LlamaServerContextLengthFresh(ctx_, "http://x", "m.gguf");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "llama-server /props: HTTP 503");
}

TEST_F(CacheTest, LlamaServerServesModel) {
  struct Case {
    std::string body;
    std::string model;
    bool want;
  };
  // The comparison ignores case and looks at the end of a path such as "/models/sub/...". The
  // Phi-4 row has an empty model_path and a model "x" that does not match, so the nested model
  // field must be tried as well.
  const Case cases[] = {
      {R"({"model_path":"/models/sub/qwen3-8b-q4_k_m.gguf"})", "Qwen3-8B-Q4_K_M.gguf", true},
      {R"({"model_path":"/models/other.gguf"})", "Qwen3-8B-Q4_K_M.gguf", false},
      {R"({"model_path":"","model":"x","default_generation_settings":{"model":"/m/Phi-4.gguf"}})", "phi-4.gguf", true},
      {R"({"model":"/m/a.gguf"})", ".gguf", true},  // empty needle matches any non-empty field
      {R"({})", ".gguf", false},
      {R"(not json)", "a.gguf", false},
  };
  for (const auto& c : cases) {
    FakeServer s;
    s.body = c.body;
    EXPECT_EQ(OpenWith(s)->LlamaServerServesModel(ctx_, "http://h", c.model), c.want) << c.body;
  }
  FakeServer down;
  down.status = 500;
  // This body would match, so the status alone has to turn the answer into false.
  down.body = R"({"model_path":"/m/a.gguf"})";
  EXPECT_FALSE(OpenWith(down)->LlamaServerServesModel(ctx_, "http://h", "a.gguf"));
}

TEST_F(CacheTest, SetAndOpenEdgeCases) {
  auto c = Cache::Open(dir_);
  // Zero and negative sizes are ignored altogether: neither a lookup nor the file shows them.
  c->set("k", 0);
  c->set("k", -3);
  EXPECT_FALSE(c->get("k").second);
  EXPECT_FALSE(fs::exists(dir_ / "context_length_cache.json"));

  // Values below 1 in the file are never returned; an invalid file reads as empty.
  fs::create_directories(dir_);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Open reads it.
  std::ofstream(dir_ / "context_length_cache.json") << R"({"a": 10, "b": 0, "c": -5, "d": "x"})";
  auto loaded = Cache::Open(dir_);
  // The bad neighbours do not spoil the valid entry.
  EXPECT_EQ(loaded->get("a"), (std::pair<int64_t, bool>{10, true}));
  EXPECT_FALSE(loaded->get("b").second);
  EXPECT_FALSE(loaded->get("c").second);
  EXPECT_FALSE(loaded->get("d").second);
  std::ofstream(dir_ / "context_length_cache.json", std::ios::trunc) << "[1,2";
  EXPECT_FALSE(Cache::Open(dir_)->get("a").second);
}

// Fractions are cut toward zero, so 8191.9 gives 8191 and -2.7 gives -2, not -3. Text, booleans,
// null and arrays give 0.
TEST(ToInt, Conversions) {
  EXPECT_EQ(toInt(Json(42)), 42);
  EXPECT_EQ(toInt(Json(uint64_t(7))), 7);
  EXPECT_EQ(toInt(Json(-3)), -3);
  EXPECT_EQ(toInt(Json(8191.9)), 8191);
  EXPECT_EQ(toInt(Json(-2.7)), -2);
  EXPECT_EQ(toInt(Json("4096")), 0);
  EXPECT_EQ(toInt(Json(true)), 0);
  EXPECT_EQ(toInt(Json(nullptr)), 0);
  EXPECT_EQ(toInt(Json::array({1})), 0);
}

}  // namespace
}  // namespace tovrani::ctxwin
