// The client against MCP servers built on the official TypeScript SDK (tests/fakes/npm),
// over standard input and output, Streamable HTTP and the older SSE form.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "fakes/npm/mcp_peer.hpp"
#include "mcpclient/mcpclient.hpp"

namespace tovrani::mcpclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::HavePeer;
using testing::Peer;

// A connected client of a fresh peer speaking the given transport.
struct Connected {
  // Declared before client, so that it is destroyed after it: this struct lets go of the client
  // while the peer still exists.
  std::unique_ptr<Peer> peer;
  std::shared_ptr<Client> client;
};
// Modes other than "stdio" and "http" mean SSE. If attaching fails, client stays null, so each
// test asserts on it before use. EXPECT is used since ASSERT cannot return from a function with a
// result.
Connected Connect(const std::string& mode, std::vector<std::string> args = {}) {
  Connected c;
  c.peer = std::make_unique<Peer>(mode, std::move(args));
  if (mode == "stdio") {
    c.client = c.peer->StdioClient();
  } else if (mode == "http") {
    auto h = AttachHTTP(c.peer->URL("/mcp"), {}, nullptr);
    EXPECT_TRUE(h);
    if (h) c.client = *h;
  } else {
    auto s = AttachSSE(c.peer->URL("/sse"), {}, nullptr, 30s);
    EXPECT_TRUE(s) << s.error().Message();
    if (s) c.client = *s;
  }
  return c;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself.
#define REQUIRE_PEER() \
  if (!HavePeer()) GTEST_SKIP() << "npm test peers not installed (scripts/setup installs them)"

TEST(SDKPeer, ServerRequestsAreAnsweredAndNeverTakenForReplies) {
  REQUIRE_PEER();
  // The server pings four times (its ids 0..3 meet the call's own id 2) and asks for sampling,
  // which this client does not offer.
  for (const std::string mode : {"stdio", "http", "sse"}) {
    SCOPED_TRACE(mode);
    auto c = Connect(mode);
    ASSERT_TRUE(c.client);
    auto init = c.client->Initialize(30s);
    ASSERT_TRUE(init) << init.error().Message();
    auto r = c.client->CallToolMedia(base::Context::Background(), "chatty", Json::object(), 30s);
    ASSERT_FALSE(r.Err) << r.Err->Message();
    // The server reports what it got back, so this one text checks both directions. -32601 is
    // JSON-RPC's "method not found".
    EXPECT_EQ(r.Text, "pings answered; sampling refused -32601");
  }
}

TEST(SDKPeer, ToolListIsFollowedToItsLastPage) {
  REQUIRE_PEER();
  for (const std::string mode : {"stdio", "http"}) {
    SCOPED_TRACE(mode);
    // Seven extra tools and the three built-in ones make ten names. At three to a page that takes
    // four pages, the last with a single tool.
    auto c = Connect(mode, {"--tools", "7", "--page-size", "3"});
    ASSERT_TRUE(c.client);
    ASSERT_TRUE(c.client->Initialize(30s));
    auto tools = c.client->ListTools(30s);
    ASSERT_TRUE(tools) << tools.error().Message();
    std::vector<std::string> names;
    for (const auto& t : *tools) names.push_back(t.Name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"echo", "chatty", "resources", "t0", "t1", "t2", "t3", "t4", "t5", "t6"}));
  }
}

TEST(SDKPeer, EmbeddedTextAndResourceLinksReachTheText) {
  REQUIRE_PEER();
  auto c = Connect("stdio");
  ASSERT_TRUE(c.client);
  ASSERT_TRUE(c.client->Initialize(30s));
  auto r = c.client->CallToolMedia(base::Context::Background(), "resources", Json::object(), 30s);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  // Embedded text follows on directly, while a link is turned into a bracketed line with its name
  // and URI.
  EXPECT_EQ(r.Text, "see:embedded notes\n[resource link: report.md <file:///report.md>]\n");
  EXPECT_TRUE(r.Images.empty());
}

TEST(SDKPeer, VersionRetryOpensAFreshSession) {
  REQUIRE_PEER();
  // The peer accepts just this version, so the client's first offer is refused and a second
  // initialize must follow.
  auto c = Connect("http", {"--only-version", "2025-03-26"});
  ASSERT_TRUE(c.client);
  auto init = c.client->Initialize(30s);
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(init->value("protocolVersion", ""), "2025-03-26");
  auto r = c.client->CallToolMedia(base::Context::Background(), "echo", Json{{"a", 1}}, 30s);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Text, R"({"a":1})");
  Json stats = c.peer->Stats();
  EXPECT_EQ(stats["initializes"], 2);
  EXPECT_EQ(stats["sessions"], 2);  // the retry did not reuse the refused session
}

TEST(SDKPeer, ExpiredSessionIsRenewedOnceAndTheCallRetried) {
  REQUIRE_PEER();
  auto c = Connect("http");
  ASSERT_TRUE(c.client);
  ASSERT_TRUE(c.client->Initialize(30s));
  auto first = c.client->CallToolMedia(base::Context::Background(), "echo", Json{{"n", 1}}, 30s);
  ASSERT_FALSE(first.Err) << first.Err->Message();

  (void)c.peer->Fetch("POST", "/expire");
  // This is the first request to meet the expired session. The caller must see a normal tool list,
  // with the new handshake hidden from it.
  auto tools = c.client->ListTools(30s);
  ASSERT_TRUE(tools) << tools.error().Message();
  auto second = c.client->CallToolMedia(base::Context::Background(), "echo", Json{{"n", 2}}, 30s);
  ASSERT_FALSE(second.Err) << second.Err->Message();
  EXPECT_EQ(second.Text, R"({"n":2})");
  Json stats = c.peer->Stats();
  // One handshake from Initialize and one from the renewal. The second echo must add none, which
  // shows that the renewed session is kept.
  EXPECT_EQ(stats["initializes"], 2);
  EXPECT_EQ(stats["expired"], 1);
}

TEST(SDKPeer, StreamedReplyReturnsBeforeTheStreamCloses) {
  REQUIRE_PEER();
  // Every reply stream stays open ten minutes after its reply.
  auto c = Connect("http", {"--linger-ms", "600000"});
  ASSERT_TRUE(c.client);
  // The calls run on their own thread, so that a client stuck on the open stream shows up as a
  // failed wait. The future's destructor waits for the task, and as done is declared after c, the
  // client outlives the task.
  auto done = std::async(std::launch::async, [&] {
    auto init = c.client->Initialize(30s);
    // An error is returned as text in place of the result, so the final comparison prints the
    // reason.
    if (!init) return "initialize: " + init.error().Message();
    auto r = c.client->CallToolMedia(base::Context::Background(), "echo", Json{{"x", true}}, 30s);
    return r.Err ? r.Err->Message() : r.Text;
  });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the call waited for the stream to close";
  EXPECT_EQ(done.get(), R"({"x":true})");
}

TEST(SDKPeer, HandshakeWithAServerThatNeverAnswersIsBounded) {
  REQUIRE_PEER();
  struct Case {
    std::string name, want;
  } cases[] = {
      {"timeout", "plugin call initialize timed out after 300ms"},
      {"context", "context canceled"},
      {"close", "plugin exited mid-call"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A muted peer still announces its endpoint, so attaching succeeds and only the wait for the
    // initialize reply is tested.
    auto c = Connect("sse", {"--mute"});
    ASSERT_TRUE(c.client);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Just the "timeout" case can run into its limit; the other two get 600s, so that only cancel
    // or Close can end them within the 60s wait below.
    const Duration limit = tc.name == "timeout" ? Duration(300ms) : Duration(600s);
    auto res = std::async(std::launch::async, [&] { return c.client->Initialize(ctx, limit); });
    if (tc.name != "timeout") {
      // Once the POST is out, end the wait from outside.
      for (int i = 0; i < 600 && c.peer->Stats()["posts"] == 0; ++i) std::this_thread::sleep_for(50ms);
      if (tc.name == "context") cancel();
      if (tc.name == "close") c.client->Close();
    }
    ASSERT_EQ(res.wait_for(60s), std::future_status::ready);
    auto got = res.get();
    ASSERT_FALSE(got);
    // Only the end of the message is compared, because Initialize may put its own context in front
    // of the cause.
    EXPECT_TRUE(base::HasSuffix(got.error().Message(), tc.want)) << got.error().Message();
  }
}

}  // namespace
}  // namespace tovrani::mcpclient
