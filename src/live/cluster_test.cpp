#include "live/cluster.hpp"

#include <gtest/gtest.h>

namespace tovrani::live {
namespace {

TEST(ClusterTest, RedactRemoteErrorTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"key sk-ant-api03-abc_DEF-1 bad", "key [redacted] bad"},
      {"sk-or-v1-0a1b failed", "[redacted] failed"},
      {"SK-PROJ-x rejected", "[redacted] rejected"},
      {"sk-abcdefghijklmnop0 bad", "[redacted] bad"},
      {"sk-short stays", "sk-short stays"},
      {"ghp_0123456789abcdefXYZ push", "[redacted] push"},
      {"gho_0123456789ABCDEF", "[redacted]"},
      {"xoxb-1234-5678-abc hit", "[redacted] hit"},
      {"xoxs-12345 too short", "xoxs-12345 too short"},
      {"AIzaSyA-0123456789abcdefgh key", "[redacted] key"},
      {"code zelvo_0123456789ab", "code [redacted]"},
      {"grant mulp_abc.def-0123456789x", "grant [redacted]"},
      {"Authorization: Bearer abcdefgh12", "Authorization: Bearer [redacted]"},
      {"api_key='Zz9+/xyZZ' x", "api_key [redacted] x"},
      {"API-KEY=12345678", "API-KEY [redacted]"},
      {"apikey 12345678", "apikey [redacted]"},
      {"access token: abc.defgh", "access token [redacted]"},
      {"password=hunter22", "password [redacted]"},
      {"secret short", "secret short"},
      {"tokens 12345678", "tokens 12345678"},
      {"hash 0123456789012345678901234567890123456789 end", "hash [redacted] end"},
      {"dial http://192.168.1.4:11434/api/chat: refused", "dial [internal endpoint] refused"},
      {"get https://api.example.com:443/v1?x=1, done", "get api.example.com, done"},
      {"see (http://localhost:8080/x)", "see ([internal endpoint])"},
      {"http://gpu-box/x failed", "[internal endpoint] failed"},
      {"https://100.101.1.2/x", "[internal endpoint]"},
      {"connect 10.0.0.7:8090 failed", "connect [internal endpoint] failed"},
      {"connect 8.8.8.8:53 failed", "connect 8.8.8.8:53 failed"},
      {"peer 100.64.0.1 and 172.16.3.3 and 172.32.0.1",
       "peer [internal endpoint] and [internal endpoint] and 172.32.0.1"},
      {"link 169.254.1.1", "link [internal endpoint]"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactRemoteError(c.in), c.out) << c.in;
}

TEST(ClusterTest, PrivateHosts) {
  for (const char* h : {"", "::1", "[::1]", "0.0.0.0", "LOCALHOST", "127.3.2.1", "10.1.1.1", "fd00::5", "fe80::1",
                        "100.127.255.255", "gpu-box", "::ffff:192.168.0.1"}) {
    EXPECT_TRUE(IsPrivateHost(h)) << h;
  }
  for (const char* h : {"8.8.8.8", "100.128.0.1", "2001:db8::1", "example.com", "172.32.0.1"}) {
    EXPECT_FALSE(IsPrivateHost(h)) << h;
  }
}

TEST(ClusterTest, VerifiedPeersKeptTenMinutes) {
  VerifiedPeers t;
  const auto at = std::chrono::system_clock::time_point{} + std::chrono::hours(5);
  EXPECT_TRUE(t.Recent(at).empty());
  t.Record("100.64.0.2", {"ann@example.com", "tailnet", at});
  EXPECT_EQ(t.Recent(at + std::chrono::minutes(10)).at("100.64.0.2").identity, "ann@example.com");
  EXPECT_TRUE(t.Recent(at + std::chrono::minutes(10) + std::chrono::seconds(1)).empty());
  t.Record("100.64.0.3", {"bob", "custom", at + std::chrono::minutes(11)});
  EXPECT_EQ(t.Recent(at + std::chrono::minutes(11)).size(), 1u);
}

TEST(ClusterTest, SafeRemoteReason) {
  EXPECT_EQ(SafeRemoteReason(" \n\t"), "the model failed on this node, with no reason given");
  EXPECT_EQ(SafeRemoteReason("dial http://192.168.1.20:11434/api/chat failed: Authorization: Bearer abcdefgh12345"),
            "dial [internal endpoint] failed: Authorization: Bearer [redacted]");
  EXPECT_EQ(SafeRemoteReason("connect 192.168.1.20:11434 refused"), "connect [internal endpoint] refused");
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "word ";
  long_text += "x";  // 501 bytes
  const std::string cut = SafeRemoteReason(long_text);
  EXPECT_EQ(cut.size(), 403u);
  EXPECT_EQ(cut, long_text.substr(0, 400) + "…");
}

TEST(ClusterTest, GrantFilterAndHarnesses) {
  security::mulp::Grant g;
  const std::vector<std::string> catalogue = {"claude-cli", "qwen3:8b", "llama3"};
  EXPECT_EQ(FilterToGrant(catalogue, nullptr), catalogue);
  EXPECT_EQ(FilterToGrant(catalogue, &g), catalogue);
  g.models = {"Qwen3:8B "};
  EXPECT_EQ(FilterToGrant(catalogue, &g), std::vector<std::string>{"qwen3:8b"});
  EXPECT_TRUE(IsCLIHarness(" Claude-CLI:opus"));
  EXPECT_TRUE(IsCLIHarness("gemini-cli"));
  EXPECT_FALSE(IsCLIHarness("llama3"));
  auth::Creds c;
  EXPECT_EQ(ClusterMode(c), "custom");
  c.cluster_mode = " TAILNET ";
  EXPECT_EQ(ClusterMode(c), "tailnet");
}

}  // namespace
}  // namespace tovrani::live
