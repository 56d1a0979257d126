#include "runtimes/peers.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "fakes/fake_peer_node.hpp"
#include "runtimes/runtimes.hpp"
#include "runtimes/test_util.hpp"

namespace tovrani::runtimes {
namespace {

using testing::RuntimesTest;

class PeersTest : public RuntimesTest {};

TEST_F(PeersTest, ThisMachineAndBlankTokensAreNoPeers) {
  ASSERT_TRUE(writePeerTokens(data(), {{"127.0.0.1", "t"},
                                       {"mybox.tail.ts.net", "t"},
                                       {"mybox.tail.ts.net:8810", "t"},
                                       {"HTTP://Other.tail.ts.net/", "t"},
                                       {"blank.example", "   "},
                                       {"localhost:9000", "t"}}));
  std::vector<std::string> self{"MyBox.tail.ts.net:8810", "100.64.0.1"};
  EXPECT_EQ(PeerHosts(data(), self),
            (std::vector<std::string>{"localhost:9000", "mybox.tail.ts.net:8810", "other.tail.ts.net"}));
  EXPECT_TRUE(IsSelfHost(" [::1] ", {}));
  EXPECT_TRUE(IsSelfHost("100.64.0.1", self));
  EXPECT_FALSE(IsSelfHost("100.64.0.1:8810", self));
  EXPECT_EQ(hostOnly("[fd7a::1]:8810"), "[fd7a::1]");
  EXPECT_EQ(hostOnly("box:http"), "box:http");
}

TEST_F(PeersTest, CatalogsAreCachedAndATokenChangeEmptiesTheCache) {
  auto node = fakes::FakePeerNode::Start();
  ASSERT_TRUE(node);
  auto& n = **node;
  n.SetModels(nlohmann::json::parse(R"({"node": "box", "models": ["b", "a"], "vision_wire": true})"));
  ASSERT_TRUE(AddPeerToken(data(), n.Host(), n.Token()));
  ASSERT_TRUE(AddPeerToken(data(), "127.0.0.1:1", "mulp_dead." + base::Base64UrlEncode(base::RandomBytes(32))));
  auto ctx = base::Context::Background();

  auto first = PeerModels(ctx, data(), "", {});
  ASSERT_EQ(first.size(), 2u);
  // Sorted by host: the unreachable peer is listed with its error.
  const PeerCatalog& dead = first[0].Host == "127.0.0.1:1" ? first[0] : first[1];
  const PeerCatalog& live = first[0].Host == "127.0.0.1:1" ? first[1] : first[0];
  EXPECT_LT(first[0].Host, first[1].Host);
  EXPECT_FALSE(dead.Reachable);
  EXPECT_FALSE(dead.Error.empty());
  EXPECT_TRUE(live.Reachable) << live.Error;
  EXPECT_EQ(live.Name, "box");
  EXPECT_EQ(live.Models, (std::vector<std::string>{"node:" + n.Host() + "/a", "node:" + n.Host() + "/b"}));
  EXPECT_TRUE(live.VisionWire);

  PeerModels(ctx, data(), "", {});
  auto [cat, found] = PeerCatalogFor(ctx, data(), "", "HTTP://" + n.Host());
  EXPECT_TRUE(found);
  EXPECT_EQ(cat.Name, "box");
  EXPECT_EQ(n.Count("/api/node/models"), 1);

  ASSERT_TRUE(RemovePeerToken(data(), "127.0.0.1:1"));
  EXPECT_EQ(PeerModels(ctx, data(), "", {}).size(), 1u);
  EXPECT_EQ(n.Count("/api/node/models"), 2);
}

TEST(CardFrom, OwnerSettingsShapeThePublishedCard) {
  ctxwin::Settings s{.Model = "qwen3:8b", .Runtime = "ollama", .Source = "ollama_show", .Advertised = 40960,
                     .ContextWindow = 8192, .MaxOutput = 0, .SupportsThinking = true};
  system::storage::PerModelConfig cfg{.NumCtx = 65536, .Thinking = "on", .ReasoningEffort = "low", .MaxOutput = 2048};
  NodeModelCard c = cardFrom(s, cfg);
  EXPECT_EQ(c, (NodeModelCard{.context_window = 40960, .advertised = 40960, .source = "ollama_show+user_num_ctx",
                              .num_ctx = 65536, .max_output = 2048, .thinking = "on", .reasoning_effort = "low",
                              .supports_thinking = true}));

  s.Source = "llama_server_props";
  EXPECT_EQ(cardFrom(s, cfg).context_window, 8192);
  s.Source = "ollama_show+user_num_ctx";
  EXPECT_EQ(cardFrom(s, cfg).source, "ollama_show+user_num_ctx");
}

TEST_F(PeersTest, CardsThatDoNotFitTheTimeLimitAreResolvedInTheBackground) {
  auto r = New("http://127.0.0.1:1", "", "");
  r->DataDir = data();
  ctxwin::SaveSettings(data(), {.Model = "claude-cli", .Runtime = "cli", .Source = "cli_managed",
                                .ManagedByHarness = true});
  std::vector<std::string> names{"claude-cli", "codex-cli", "node:peer/x"};
  auto cards = ModelCards(base::Context::Background(), r, data(), names, std::chrono::milliseconds(0));
  EXPECT_EQ(cards.size(), 1u);  // the saved one; codex-cli waits for the background
  EXPECT_EQ(cards.count("claude-cli"), 1u);
  WaitPeerBackground();
  EXPECT_EQ(ctxwin::LoadAllSettings(data()).count("codex-cli"), 1u);
  cards = ModelCards(base::Context::Background(), r, data(), names, std::chrono::milliseconds(0));
  EXPECT_EQ(cards.size(), 2u);
  EXPECT_TRUE(cards["codex-cli"].managed_by_harness);
}

}  // namespace
}  // namespace tovrani::runtimes
