/*
 * Checks the settings record that a Resolver works out for a model name: the runtime, the source
 * of the numbers, the context window, the character budget and the output limit. The form of the
 * name picks the path: CLI agents, "cloud:", "node:" and "gguf:" names each take their own, and a
 * plain name goes to Ollama. The fixture builds a resolver over the test's data directory and lets
 * tests change user overrides between calls. Fakes on the local machine play the peer and Ollama,
 * so the expected numbers are exact.
 */
#include <gtest/gtest.h>

#include "ctxwin/gguf_writer_test_util.hpp"
#include "fakes/fake_peer_node.hpp"
#include "net/server.hpp"
#include "runtimes/runtimes.hpp"
#include "runtimes/test_util.hpp"
#include "system/storage/models.hpp"

namespace tovrani::runtimes {
namespace {

using ctxwin::EffectiveBudgetChars;
using ctxwin::Settings;
using testing::RuntimesTest;

// An Ollama stand-in whose /api/show declares a context length per model.
class FakeOllamaShow {
 public:
  // The handler captures this, so the object has to stay where it was built for as long as the
  // server runs.
  explicit FakeOllamaShow(std::map<std::string, int64_t> lengths) : lengths_(std::move(lengths)) {
    server_.handler = [this](net::ResponseWriter& w, net::Request& r) {
      auto body = nlohmann::json::parse(r.ReadAll().value_or("{}"), nullptr, false);
      // A body that doesn't parse is a discarded value and not an object, so it gives an empty
      // model name. With no such key in the map, that ends in the 404 below.
      std::string model = body.is_object() ? body.value("model", "") : "";
      auto it = lengths_.find(model);
      w.Headers().Set("Content-Type", "application/json");
      if (r.path != "/api/show" || it == lengths_.end()) {
        w.WriteHeader(404);
        (void)w.Write(R"({"error":"model not found"})");
        return;
      }
      (void)w.Write(
          nlohmann::json{{"model_info", {{"general.architecture", "qwen3"}, {"qwen3.context_length", it->second}}}}
              .dump());
    };
    // Port 0 lets the system pick a free port, so URL() has a usable address only after Listen has
    // succeeded.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    EXPECT_TRUE(server_.Start());
  }
  std::string URL() const { return "http://" + server_.Addr(); }

 private:
  // Declared before server_ so that it is destroyed after it: the handler still reads this map
  // while the server is alive.
  std::map<std::string, int64_t> lengths_;
  net::Server server_;
};

class ModelSettingsTest : public RuntimesTest {
 protected:
  // The default address is a loopback port that normally has no listener, so tests that aren't
  // about Ollama get no answer from one.
  std::shared_ptr<Resolver> NewResolver(const std::string& ollama_url = "http://127.0.0.1:1") {
    auto r = New(ollama_url, "", "", std::make_shared<base::Timers>(), vars(), key_file());
    r->DataDir = data();
    r->PeerCatalogs = shared_peers();
    r->Ctx = ctxwin::Cache::Open(data());
    // The maps are read when the callback runs, not when the resolver is built, so a changed entry
    // takes effect on the next ModelSettings call. A missing name reads as 0, which counts as no
    // override.
    r->SizingOverride = [this](const std::string& m) { return Resolver::UserSizing{num_ctx[m], max_output[m]}; };
    return r;
  }
  // Keyed by the full model name with its prefix, such as "cloud:big".
  std::map<std::string, int> num_ctx, max_output;
};

TEST_F(ModelSettingsTest, AgentsManageTheirOwnWindow) {
  auto r = NewResolver();
  // Both overrides are set, yet the expected record has no window, budget or output limit: an
  // agent that manages its own window ignores them.
  for (const char* name : {"claude-cli", "codex-cli:fast", "gemini-cli"}) {
    num_ctx[name] = 32000;
    max_output[name] = 1000;
    Settings s = r->ModelSettings(base::Context::Background(), name);
    EXPECT_EQ(s, (Settings{.Model = name, .Runtime = "cli", .Source = "cli_managed", .ManagedByHarness = true}));
  }
}

TEST_F(ModelSettingsTest, CloudModelsUseTheRegistryThenTheUserOverrides) {
  ASSERT_TRUE(system::storage::SaveCloudModel(data(),
                                              {.ID = "big",
                                               .BaseURL = "https://cloud.example/v1",
                                               .SupportsThinking = true,
                                               .SupportsStructuredOutput = false,
                                               .ContextWindow = 200000,
                                               .MaxOutput = 8192},
                                              key_file()));
  auto r = NewResolver();
  auto ctx = base::Context::Background();
  Settings s = r->ModelSettings(ctx, "cloud:big");
  // The budget is four characters per token of what remains after the output limit and a reserve
  // of 1500: 200000 - 8192 - 1500 = 190308 tokens, or 761232 characters.
  EXPECT_EQ(s, (Settings{.Model = "cloud:big",
                         .Runtime = "cloud",
                         .Source = "cloud_declared",
                         .Advertised = 200000,
                         .ContextWindow = 200000,
                         .BudgetChars = 4 * (200000 - 8192 - 1500),
                         .MaxOutput = 8192,
                         .SupportsSchema = false,
                         .SupportsThinking = true}));

  // The user's window replaces the declared one and is noted in Source. The amount set aside for
  // output becomes 8000, a quarter of 32000, which leaves 22500 tokens or 90000 characters.
  num_ctx["cloud:big"] = 32000;
  s = r->ModelSettings(ctx, "cloud:big");
  EXPECT_EQ(s.ContextWindow, 32000);
  EXPECT_EQ(s.Source, "cloud_declared+user_num_ctx");
  EXPECT_EQ(s.BudgetChars, 4 * (32000 - 8000 - 1500));  // the output limit is not counted here
  // An output limit set by the user, unlike the declared one, does count in the budget beside the
  // user's window.
  max_output["cloud:big"] = 2000;
  s = r->ModelSettings(ctx, "cloud:big");
  EXPECT_EQ(s.MaxOutput, 2000);
  EXPECT_EQ(s.BudgetChars, EffectiveBudgetChars(32000, 2000));

  // Without a registry entry the user's number is the only source of a window, and Advertised
  // stays 0 because nothing declared a length.
  num_ctx["cloud:unregistered"] = 16384;
  s = r->ModelSettings(ctx, "cloud:unregistered");
  EXPECT_EQ(s.Source, "unknown+user_num_ctx");
  EXPECT_EQ(s.ContextWindow, 16384);
  EXPECT_EQ(s.Advertised, 0);

  // The records are loaded before ModelSettings is called again, so this compares what earlier
  // calls stored on disk with a fresh result under the same overrides.
  auto saved = ctxwin::LoadAllSettings(data());
  EXPECT_EQ(saved["cloud:big"], r->ModelSettings(ctx, "cloud:big"));
  EXPECT_EQ(saved.count("cloud:unregistered"), 1u);
}

TEST_F(ModelSettingsTest, PeerModelsUseThePeersCardAlone) {
  auto node = fakes::FakePeerNode::Start();
  ASSERT_TRUE(node);
  auto& n = **node;
  n.SetModels(nlohmann::json::parse(R"({"models": ["qwen3:8b", "claude-cli", "bare"], "cards": {
      "qwen3:8b": {"context_window": 32768, "advertised": 131072, "max_output": 4096, "supports_thinking": true},
      "claude-cli": {"context_window": 0, "managed_by_harness": true},
      "bare": {"context_window": 0}}})"));
  // The token has to be stored before the lookups: a host without one is reported as
  // "node_undeclared", as the no-token case shows.
  ASSERT_TRUE(peers().AddPeerToken(data(), n.Host(), n.Token(), key_file()));
  auto r = NewResolver();
  const std::string pre = "node:" + n.Host() + "/";
  num_ctx[pre + "qwen3:8b"] = 1024;  // ignored for peers' models

  // A card with window 0 is "node_undetermined" unless it says the harness manages the window.
  // "other" is missing from the peer's catalog, and "node:broken" has no slash, so it can't be
  // split into host and model.
  struct Case {
    std::string name;
    Settings want;
  } cases[] = {
      {pre + "qwen3:8b",
       {.Runtime = "node",
        .Source = "node_declared",
        .Advertised = 131072,
        .ContextWindow = 32768,
        .BudgetChars = EffectiveBudgetChars(32768, 4096),
        .MaxOutput = 4096,
        .SupportsThinking = true}},
      {pre + "claude-cli", {.Runtime = "node", .Source = "node_declared", .ManagedByHarness = true}},
      {pre + "bare", {.Runtime = "node", .Source = "node_undetermined"}},
      {pre + "other", {.Runtime = "node", .Source = "node_unknown_model"}},
      {"node:no-token.example/m", {.Runtime = "node", .Source = "node_undeclared"}},
      {"node:broken", {.Runtime = "node", .Source = "node_ref_invalid"}},
  };
  for (auto& c : cases) {
    c.want.Model = c.name;
    EXPECT_EQ(r->ModelSettings(base::Context::Background(), c.name), c.want) << c.name;
  }
  EXPECT_EQ(n.Count("/api/node/models"), 1);  // the catalog is cached between lookups
}

TEST_F(ModelSettingsTest, GGUFModelsPreferTheRunningServerOverTheFileEstimate) {
  // A file trained at 40960 tokens without attention sizes: the estimate is half the window
  // whatever memory the machine has.
  ctxwin::testing::GGUFWriter w(3);
  w.Str("general.architecture", "llama");
  w.U32("llama.context_length", 40960);
  // The template makes no mention of tools, which is why the expected record has ToolTemplate
  // false.
  w.Str("tokenizer.chat_template", "{{ messages }}");
  std::ofstream(models() / "est.gguf", std::ios::binary) << w.Bytes();

  auto r = NewResolver();
  auto ctx = base::Context::Background();
  // A user window above the trained length is lowered to it: 100000 becomes 40960, still twice the
  // plain estimate.
  num_ctx["gguf:est.gguf"] = 100000;
  Settings est = r->ModelSettings(ctx, "gguf:est.gguf");
  EXPECT_EQ(est, (Settings{.Model = "gguf:est.gguf",
                           .Runtime = "gguf",
                           .Source = "gguf_metadata_estimate+user_num_ctx",
                           .Advertised = 40960,
                           .ContextWindow = 40960,
                           .BudgetChars = EffectiveBudgetChars(40960, 0),
                           .ToolTemplate = false}));
  // With the override gone the same resolver goes back to the estimate, 40960 / 2 = 20480.
  num_ctx.clear();
  est = r->ModelSettings(ctx, "gguf:est.gguf");
  EXPECT_EQ(est.Source, "gguf_metadata_estimate");
  EXPECT_EQ(est.ContextWindow, 20480);

  WriteStubLlama();
  WriteBareGGUF("run.gguf");
  r->SetNextPort(0);
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::minutes(3));
  // Once Resolve has a server running for the model, the window comes from what that server
  // reports and not from the file.
  ASSERT_TRUE(r->Resolve(tctx, "gguf:run.gguf"));
  num_ctx["gguf:run.gguf"] = 4096;  // a running server's window stays
  Settings run = r->ModelSettings(ctx, "gguf:run.gguf");
  EXPECT_EQ(run, (Settings{.Model = "gguf:run.gguf",
                           .Runtime = "gguf",
                           .Source = "llama_server_props",
                           .Advertised = 32768,
                           .ContextWindow = 32768,
                           .BudgetChars = EffectiveBudgetChars(32768, 0)}));
  EXPECT_TRUE(r->Offload(ctx, "gguf:run.gguf"));
}

TEST_F(ModelSettingsTest, OllamaModelsGetHalfTheirDeclaredLengthAtMost8192) {
  FakeOllamaShow ollama({{"big", 131072}, {"small", 4096}, {"tiny", 1}});
  auto r = NewResolver(ollama.URL());
  auto ctx = base::Context::Background();
  // Half of 131072 is 65536, capped at 8192, and half of 4096 is 2048. Half of 1 rounds down to 0,
  // but the window is kept at 1. A 404 leaves Source empty and both lengths 0, though the runtime
  // is still "ollama".
  struct Case {
    std::string name;
    int64_t advertised, window;
    std::string source;
  } cases[] = {
      {"big", 131072, 8192, "ollama_show"},
      {"small", 4096, 2048, "ollama_show"},
      {"tiny", 1, 1, "ollama_show"},
      {"absent", 0, 0, ""},
  };
  for (const auto& c : cases) {
    Settings s = r->ModelSettings(ctx, c.name);
    EXPECT_EQ(s.Runtime, "ollama");
    EXPECT_EQ(s.Source, c.source) << c.name;
    EXPECT_EQ(s.Advertised, c.advertised) << c.name;
    EXPECT_EQ(s.ContextWindow, c.window) << c.name;
  }
  // An override may exceed the default of 2048, but not the declared 4096.
  num_ctx["small"] = 50000;  // lowered to the declared length
  Settings s = r->ModelSettings(ctx, "small");
  EXPECT_EQ(s.ContextWindow, 4096);
  EXPECT_EQ(s.Source, "ollama_show+user_num_ctx");
  EXPECT_EQ(s.BudgetChars, EffectiveBudgetChars(4096, 0));
}

}  // namespace
}  // namespace tovrani::runtimes
