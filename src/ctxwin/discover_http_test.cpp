// The cache over real HTTP on loopback, against a small fake that answers Ollama's
// /api/show and llama-server's /props in their wire format.
#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "ctxwin/discover.hpp"
#include "net/server.hpp"

namespace tovrani::ctxwin {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

// Port 0 lets the system pick a free port, so the real address is known only after Listen, and
// URL() hands it to the tests. The counters are atomic and the last body sits behind a mutex, so
// the test can read them even while a request is being served on another thread.
class FakeModelPeer {
 public:
  FakeModelPeer() {
    // The handler is set before Listen and Start, so no request can arrive without one. It
    // captures this, so the peer has to stay in place while the server runs.
    server_.handler = [this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); };
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(server_.Start());
  }
  // server_ is declared first and so destroyed last, after the mutex and the JSON that its handler
  // uses. Stopping it in the destructor body comes before any of them goes away.
  ~FakeModelPeer() { server_.Stop(); }

  std::string URL() const { return "http://" + server_.Addr(); }
  int Shows() const { return shows_; }
  int Props() const { return props_; }
  Json LastShowBody() {
    std::lock_guard lk(mu_);
    return last_show_;
  }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    w.Headers().Set("Content-Type", "application/json");
    if (r.method == "POST" && r.path == "/api/show") {
      // Counted before the checks below, so a refused request counts too.
      ++shows_;
      auto body = r.ReadAll();
      Json req = body ? base::json::Parse(*body).value_or(Json()) : Json();
      {
        std::lock_guard lk(mu_);
        last_show_ = req;
      }
      // Both the content type and the exact model name must match, so a client that forgets the
      // header gets the same 404 as one asking for an unknown model.
      if (r.header.Get("Content-Type") != "application/json" || base::json::GetString(req, "model") != "llama3.1:8b") {
        w.WriteHeader(404);
        (void)w.Write(R"({"error":"model not found"})");
        return;
      }
      (void)w.Write(R"({"license":"...","template":"{{ .Prompt }}","details":{"format":"gguf","family":"llama",)"
                    R"("parameter_size":"8.0B","quantization_level":"Q4_K_M"},"model_info":{)"
                    R"("general.architecture":"llama","general.parameter_count":8030261248,)"
                    R"("llama.attention.head_count":32,"llama.context_length":131072,)"
                    R"("tokenizer.ggml.tokens":null}})");
      return;
    }
    if (r.method == "GET" && r.path == "/props") {
      ++props_;
      (void)w.Write(R"({"default_generation_settings":{"n_ctx":16384,"model":"/models/Qwen3-8B-Q4_K_M.gguf"},)"
                    R"("total_slots":1,"model_path":"/models/Qwen3-8B-Q4_K_M.gguf"})");
      return;
    }
    w.WriteHeader(404);
  }

  net::Server server_;
  std::atomic<int> shows_{0};
  std::atomic<int> props_{0};
  std::mutex mu_;
  Json last_show_;
};

class CacheHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ctxwin-http-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by a killed run could carry the same name; its
    // entries would answer lookups that should reach the server.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CacheHTTPTest, OllamaWindowLearnedOnceAndServedFromCacheAfterRestart) {
  FakeModelPeer peer;
  // The added slash is part of the test: the fake compares the path exactly, so a request for
  // "//api/show" would end in a 404.
  std::string base_url = peer.URL() + "/";
  {
    // The inner block releases this cache before the folder is opened again.
    auto cache = Cache::Open(dir_);
    auto n = cache->OllamaContextLength(ctx_, base_url, "llama3.1:8b");
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 131072);
    EXPECT_EQ(peer.LastShowBody(), (Json{{"model", "llama3.1:8b"}, {"name", "llama3.1:8b"}}));

    auto missing = cache->OllamaContextLength(ctx_, base_url, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "ollama /api/show nope: HTTP 404");
  }
  // One answered request and one 404 make 2. The same count after the reopening proves that no
  // third request was sent.
  EXPECT_EQ(peer.Shows(), 2);

  // A restart: a new cache on the same folder answers without asking the server.
  auto restarted = Cache::Open(dir_);
  auto n = restarted->OllamaContextLength(ctx_, base_url, "llama3.1:8b");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 131072);
  EXPECT_EQ(peer.Shows(), 2);
}

TEST_F(CacheHTTPTest, LlamaServerPropsAndModelCheck) {
  FakeModelPeer peer;
  auto cache = Cache::Open(dir_);
  auto n = cache->LlamaServerContextLength(ctx_, peer.URL(), "Qwen3-8B-Q4_K_M.gguf");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 16384);
  EXPECT_EQ(*cache->LlamaServerContextLength(ctx_, peer.URL(), "Qwen3-8B-Q4_K_M.gguf"), 16384);
  // Two lookups, one request: the second was answered from the cache.
  EXPECT_EQ(peer.Props(), 1);
  // The asked name differs from the reported path only in the case of "QWEN3", which must not
  // matter.
  EXPECT_TRUE(cache->LlamaServerServesModel(ctx_, peer.URL(), "QWEN3-8B-Q4_K_M.gguf"));
  EXPECT_FALSE(cache->LlamaServerServesModel(ctx_, peer.URL(), "Llama-3.2-3B.gguf"));
}

TEST_F(CacheHTTPTest, TransportErrorsAreReturnedAndNothingCached) {
  std::string dead;
  {
    // The peer stops at the end of this block, leaving an address whose server is gone.
    FakeModelPeer gone;
    dead = gone.URL();
  }
  auto cache = Cache::Open(dir_);
  EXPECT_FALSE(cache->OllamaContextLength(ctx_, dead, "m"));
  EXPECT_FALSE(cache->LlamaServerContextLength(ctx_, dead, "m.gguf"));
  // This call has no error channel: an unreachable server gives a plain false.
  EXPECT_FALSE(cache->LlamaServerServesModel(ctx_, dead, "m.gguf"));
  EXPECT_FALSE(fs::exists(cache->Path()));

  auto [cancelled, cancel] = base::WithCancel(ctx_);
  // Cancelled before the lookup, which must then fail although this peer is up and would answer
  // for that model.
  cancel();
  FakeModelPeer peer;
  auto r = cache->OllamaContextLength(cancelled, peer.URL(), "llama3.1:8b");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(cache->Path()));
}

}  // namespace
}  // namespace tovrani::ctxwin
