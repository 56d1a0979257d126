// The client's JSON-RPC handling over the stdio transport, against a scripted peer that
// reads the client's lines from a real pipe and answers on another.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "fakes/test_support.hpp"
#include "mcpclient/mcpclient.hpp"

namespace tovrani::mcpclient {
namespace {

using namespace std::chrono_literals;

// Reads requests line by line and hands each to a handler that writes whatever it wants.
class ScriptedPeer {
 public:
  using Handler = std::function<void(ScriptedPeer&, const Json& msg)>;

  // Makes two pipes and gives the client the write end of one and the read end of the other. The
  // reading thread starts last, when both descriptors and the client are in place.
  explicit ScriptedPeer(Handler h) : handler_(std::move(h)) {
    int to_peer[2], from_peer[2];
    EXPECT_EQ(::pipe2(to_peer, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_peer, O_CLOEXEC), 0);
    in_ = to_peer[0];
    out_ = from_peer[1];
    auto c = AttachPipes(to_peer[1], from_peer[0]);
    EXPECT_TRUE(c);
    client = *c;
    reader_ = std::jthread([this] { Loop(); });
  }
  ~ScriptedPeer() {
    client.reset();  // closes our end of its stdin: the loop ends
    if (reader_.joinable()) reader_.join();
    // Closed only after the join, when the handler can no longer run on the reader thread; in_
    // follows last because Loop reads from it.
    CloseOutput();
    ::close(in_);
  }

  // The lock keeps lines from different threads whole, and the loop carries on after a short
  // write. After CloseOutput, or when the pipe fails, the line is silently dropped.
  void Write(std::string_view line) {
    std::lock_guard lk(write_mu_);
    if (out_ < 0) return;
    std::string l(line);
    l += "\n";
    std::size_t off = 0;
    while (off < l.size()) {
      ssize_t n = ::write(out_, l.data() + off, l.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // The id may be any JSON value, so a test can answer under an id that is not the current
  // request's.
  void Reply(const Json& id, const Json& result) {
    Write(base::json::Marshal(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}));
  }
  void CloseOutput() {
    std::lock_guard lk(write_mu_);
    if (out_ >= 0) ::close(out_);
    // Marks the pipe as closed, so a later Write does nothing and a second CloseOutput, such as
    // the destructor's, does not close the descriptor twice.
    out_ = -1;
  }
  // Returns a copy taken under the lock, since the reader thread may append at any moment.
  std::vector<Json> Received() {
    std::lock_guard lk(mu_);
    return received_;
  }

  std::shared_ptr<Client> client;

 private:
  void Loop() {
    std::string buf;
    char chunk[65536];
    while (true) {
      ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      // One read may bring several lines or only part of one. Whole lines are handled here, and
      // the rest stays in buf for the next read.
      while ((nl = buf.find('\n')) != std::string::npos) {
        Json msg = Json::parse(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        {
          // Recorded before the handler runs, so once a test has a reply, the request it answers
          // is already in Received.
          std::lock_guard lk(mu_);
          received_.push_back(msg);
        }
        handler_(*this, msg);
      }
    }
  }

  Handler handler_;
  int in_ = -1, out_ = -1;
  std::mutex write_mu_, mu_;
  std::vector<Json> received_;
  std::jthread reader_;
};

// The scripted peer writes to pipes the client may have closed.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // Runs during static initialisation, before any test. Writing to a closed pipe then fails with
  // an error that Write can handle instead of ending the process.
  return true;
}();

using tovrani::testing::Eventually;

Json InitResult(std::string version) { return Json{{"protocolVersion", version}, {"capabilities", Json::object()}}; }

TEST(Client, ConcurrentCallsGetTheirOwnRepliesInAnyOrder) {
  // Replies are held back until eight calls are in, then sent in reverse order, together with
  // a server notification and a server request that must be ignored.
  std::mutex mu;
  std::vector<Json> held;
  ScriptedPeer peer([&](ScriptedPeer& p, const Json& msg) {
    if (msg["method"] != "tools/call") return;
    std::vector<Json> batch;
    {
      std::lock_guard lk(mu);
      held.push_back(msg);
      // No call is answered until all eight are waiting, so the client has eight slots open at
      // once.
      if (held.size() < 8) return;
      batch.swap(held);
    }
    p.Write(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
    p.Write(R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})");
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      const Json& args = (*it)["params"]["arguments"];
      // Each reply carries the n of its own request, which shows up any reply given to the wrong
      // caller.
      p.Reply((*it)["id"], Json{{"content", Json::array({{{"type", "text"}, {"text", args["n"].dump()}}})}});
    }
  });

  std::vector<std::jthread> threads;
  // Sized beforehand, so each thread writes to its own element and no lock is needed.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = peer.client->CallToolMedia(base::Context::Background(), "echo", Json{{"n", i}}, 30s);
      got[i] = r.Err ? "error: " + r.Err->Message() : r.Text;
    });
  }
  // Destroying the jthreads joins them, so got is complete before it is read.
  threads.clear();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], std::to_string(i));

  // A set, because the threads may reach the wire in any order; what matters is that the eight ids
  // are distinct and run from 1 to 8.
  std::set<int64_t> ids;
  for (const auto& m : peer.Received()) {
    if (m.contains("method")) ids.insert(m["id"].get<int64_t>());
  }
  EXPECT_EQ(ids, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The server's ping got an empty result, under its own id.
  ASSERT_TRUE(tovrani::testing::Eventually([&] {
    for (const auto& m : peer.Received()) {
      if (m.value("id", Json()) == Json("srv-1")) return true;
    }
    return false;
  }));
  for (const auto& m : peer.Received()) {
    if (m.value("id", Json()) == Json("srv-1")) {
      // The peer parsed the line and prints it anew with sorted keys, so id comes before jsonrpc
      // here although the client sends jsonrpc first.
      EXPECT_EQ(base::json::Marshal(m), R"({"id":"srv-1","jsonrpc":"2.0","result":{}})");
    }
  }
}

// The first case takes the later of two dates. The second names only the version just refused and
// the third names none, so neither leads to a second offer. The last shows that a version newer
// than the client's own is offered too.
TEST(Client, HandshakeNegotiatesTheLatestNamedVersion) {
  struct Case {
    std::string error_text;
    std::vector<std::string> offered;
    bool ok;
  } cases[] = {
      {"Unsupported protocol version; supported: 2024-11-05, 2025-03-26", {"2025-06-18", "2025-03-26"}, true},
      {"only 2025-06-18 here", {"2025-06-18"}, false},
      {"no dates at all", {"2025-06-18"}, false},
      {"we speak 2026-01-01 and 2024-11-05", {"2025-06-18", "2026-01-01"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_text);
    ScriptedPeer peer([&](ScriptedPeer& p, const Json& msg) {
      if (msg["method"] != "initialize") return;
      std::string v = msg["params"]["protocolVersion"];
      EXPECT_EQ(msg["params"]["clientInfo"]["name"], "tovrani-engine");
      // The peer refuses the client's first offer and accepts whatever comes next, so offered
      // shows exactly what the client picked from the error text.
      if (v == "2025-06-18") {
        p.Write(base::json::Marshal(
            Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32602}, {"message", c.error_text}}}}));
      } else {
        p.Reply(msg["id"], InitResult(v));
      }
    });
    auto res = peer.client->Initialize(10s);
    EXPECT_EQ(res.has_value(), c.ok);
    if (!c.ok) {
      // When there is no second offer, the caller sees the server's first error unchanged.
      EXPECT_EQ(res.error().Message(), "plugin rpc error -32602: " + c.error_text);
    }
    if (c.ok) {
      // The notification has no reply to wait for, so Initialize may return before the peer has
      // read it; hence the polling.
      EXPECT_TRUE(Eventually([&] { return peer.Received().back()["method"] == "notifications/initialized"; }));
    }
    std::vector<std::string> offered;
    for (const auto& m : peer.Received()) {
      if (m["method"] == "initialize") offered.push_back(m["params"]["protocolVersion"]);
    }
    // Compares both the order and the number of offers, which also rules out a third try.
    EXPECT_EQ(offered, c.offered);
  }
}

TEST(Client, DroppedAndLateRepliesEndInTimeouts) {
  std::atomic<int> calls{0};
  ScriptedPeer peer([&](ScriptedPeer& p, const Json& msg) {
    // Counts messages, not only calls. That works because a time-out sends the server no notice,
    // so the third message is the third request.
    int n = ++calls;
    if (n == 1) {
      // A text id is not the number 1.
      p.Write(R"({"jsonrpc":"2.0","id":"1","result":{"tools":[]}})");
    } else if (n == 2) {
      // Answered only after the next request: by then this call has timed out.
    } else {
      // Call 2 removed its id from pending_ when it timed out, so this reply finds no slot and
      // cannot be taken for the answer to call 3.
      p.Reply(2, Json{{"tools", Json::array()}});  // late reply to call 2: dropped
      p.Reply(msg["id"], Json{{"tools", Json::array({{{"name", "t"}, {"description", "d"}}})}});
    }
  });
  auto first = peer.client->ListTools(200ms);
  ASSERT_FALSE(first);
  // The reply with the text id "1" was dropped, so the call ran its full 200ms.
  EXPECT_EQ(first.error().Message(), "plugin call tools/list timed out after 200ms");
  auto second = peer.client->ListTools(100ms);
  ASSERT_FALSE(second);
  auto third = peer.client->ListTools(10s);
  ASSERT_TRUE(third) << third.error().Message();
  // One tool means the list came from the reply to call 3; the late reply held an empty list.
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ((*third)[0].Name, "t");
  // The tool came without a schema: it is held as an empty string and written back as null.
  EXPECT_EQ((*third)[0].InputSchema, "");
  EXPECT_EQ(MarshalTool((*third)[0]), R"({"name":"t","description":"d","inputSchema":null})");
}

TEST(Client, ToolListKeepsSchemasByteForByte) {
  // The odd spacing and the key z ahead of a would both be lost if the schema were parsed and
  // printed again, so an exact match proves it was kept as text.
  const std::string schema = R"({ "type" : "object", "properties":{"z":{},"a":{"type":"number"}} })";
  ScriptedPeer peer([&](ScriptedPeer& p, const Json& msg) {
    if (msg["params"].contains("cursor")) {  // the last page is empty
      p.Write(R"({"jsonrpc":"2.0","id":)" + msg["id"].dump() + R"(,"result":{"tools":[],"nextCursor":""}})");
      return;
    }
    // Written by hand, because sending it through Json would tidy the schema before the client
    // ever saw it.
    p.Write(R"({"jsonrpc":"2.0","id":)" + msg["id"].dump() + R"(,"result":{"tools":[{"name":"x","title":"X",)" +
            R"("description":"","inputSchema":)" + schema +
            R"(,"annotations":{"readOnlyHint":true,"destructiveHint":false}}],"nextCursor":"page2"}})");
  });
  auto tools = peer.client->ListTools(10s);
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 1u);
  const auto& t = (*tools)[0];
  EXPECT_EQ(t.InputSchema, schema);
  ASSERT_TRUE(t.Annotations);
  EXPECT_TRUE(t.Annotations->ReadOnlyHint);
  EXPECT_EQ(t.Annotations->DestructiveHint, false);
  EXPECT_FALSE(t.Annotations->IdempotentHint.has_value());
  // Only the schema keeps its bytes. The title is left out, and destructiveHint now comes before
  // readOnlyHint, the reverse of how the server sent them.
  EXPECT_EQ(MarshalTool(t), R"({"name":"x","description":"","inputSchema":)" + schema +
                                R"(,"annotations":{"destructiveHint":false,"readOnlyHint":true}})");
  // The cursor is followed until the server gives none.
  auto received = peer.Received();
  ASSERT_EQ(received.size(), 2u);
  // The first page is asked for with an empty params object and no cursor member.
  EXPECT_EQ(received[0]["params"], Json::object());
  EXPECT_EQ(received[1]["params"], Json({{"cursor", "page2"}}));
}

TEST(Client, ToolResultsTextImagesAndErrors) {
  // Well over the 2000-byte limit on a tool's error text, and plain ASCII, so the cut cannot fall
  // inside a character.
  const std::string long_text(5000, 'e');
  ScriptedPeer peer([&](ScriptedPeer& p, const Json& msg) {
    std::string tool = msg["params"]["name"];
    Json result;
    if (tool == "parts") {
      // Two parts should leave no trace: the image without data, and the resource whose text sits
      // beside the type instead of inside a nested resource object. What remains is "ab" and "cd"
      // joined, and two images.
      result = {{"content",
                 {{{"type", "text"}, {"text", "ab"}},
                  {{"type", "image"}, {"data", "iVBOR"}, {"mimeType", "image/png"}},
                  {{"type", "image"}, {"mimeType", "image/png"}},
                  {{"type", "resource"}, {"text", "ignored"}},
                  {{"type", "image"}, {"data", "R0lG"}},
                  {{"type", "text"}, {"text", "cd"}}}}};
    } else if (tool == "blank_error") {
      // Whitespace alone counts as no detail once trimmed, so the fixed message is used.
      result = {{"isError", true}, {"content", {{{"type", "text"}, {"text", "  \n"}}}}};
    } else if (tool == "long_error") {
      result = {{"isError", true}, {"content", {{{"type", "text"}, {"text", long_text}}}}};
    } else {
      // Any other tool name gets a JSON-RPC error, a failure of the call itself rather than a
      // result marked isError.
      p.Write(base::json::Marshal(
          Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32601}, {"message", "no such tool"}}}}));
      return;
    }
    p.Reply(msg["id"], result);
  });
  auto ctx = base::Context::Background();
  auto parts = peer.client->CallToolMedia(ctx, "parts", Json::object(), 10s);
  ASSERT_FALSE(parts.Err);
  EXPECT_EQ(parts.Text, "abcd");
  ASSERT_EQ(parts.Images.size(), 2u);
  EXPECT_EQ(parts.Images[0].Data, "iVBOR");
  EXPECT_EQ(parts.Images[0].MimeType, "image/png");
  // A missing MIME type is left empty, not guessed from the data.
  EXPECT_EQ(parts.Images[1].MimeType, "");

  auto blank = peer.client->CallToolMedia(ctx, "blank_error", Json::object(), 10s);
  ASSERT_TRUE(blank.Err);
  EXPECT_EQ(blank.Err->Message(), "tool returned an error with no detail");

  auto longer = peer.client->CallToolMedia(ctx, "long_error", Json::object(), 10s);
  ASSERT_TRUE(longer.Err);
  // The first 2000 bytes followed by the ellipsis, which comes on top of the limit.
  EXPECT_EQ(longer.Err->Message(), std::string(2000, 'e') + "…");
  // The cut applies to the error alone; the full 5000 bytes are still in Text.
  EXPECT_EQ(longer.Text, long_text);

  auto rpc = peer.client->CallToolMedia(ctx, "missing", Json::object(), 10s);
  ASSERT_TRUE(rpc.Err);
  EXPECT_EQ(rpc.Err->Message(), "plugin rpc error -32601: no such tool");
}

TEST(Client, CancelledCallTellsTheServer) {
  // The peer never answers, so with a limit of 600s only the cancellation can end the call
  // promptly.
  ScriptedPeer peer([](ScriptedPeer&, const Json&) {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&] {
    // Cancel once the request is on the wire.
    while (peer.Received().empty()) std::this_thread::sleep_for(5ms);
    // Cancelling earlier could end the send itself, and that path sends no notice to the server.
    cancel();
  });
  auto r = peer.client->CallToolMedia(ctx, "slow", Json::object(), 600s);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(base::Is(*r.Err, base::kCanceled));
  canceller.join();
  // The notification follows the request.
  EXPECT_TRUE(Eventually([&] { return peer.Received().size() >= 2; }));
  auto got = peer.Received();
  // Exactly two messages: the request and one notice about it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["method"], "notifications/cancelled");
  // The notice names the request by its id, which is how the server can tell which call to stop.
  EXPECT_EQ(got[1]["params"]["requestId"], got[0]["id"]);
  EXPECT_EQ(got[1]["params"]["reason"], "context canceled");
  EXPECT_FALSE(got[1].contains("id"));
}

TEST(Client, ServerGoingAwayEndsWaitingCalls) {
  // Only the peer's output is closed and it goes on reading, so the client learns of the end from
  // its reading side.
  ScriptedPeer peer([](ScriptedPeer& p, const Json&) { p.CloseOutput(); });
  auto r = peer.client->CallToolMedia(base::Context::Background(), "x", Json::object(), 600s);
  ASSERT_TRUE(r.Err);
  // The connection ended without a reason, so nothing follows the fixed text.
  EXPECT_EQ(r.Err->Message(), "plugin exited mid-call");
  EXPECT_TRUE(peer.client->Done());
  // Later calls end the same way at once (the write may still succeed: the peer reads on).
  auto later = peer.client->ListTools(600s);
  // The slot of this call is marked done as it is registered, so it does not wait out its 600s.
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "plugin exited mid-call");
}

TEST(Client, OverlongLineEndsTheConnection) {
  ScriptedPeer peer([](ScriptedPeer& p, const Json& msg) {
    std::string big = R"({"jsonrpc":"2.0","id":)" + msg["id"].dump() + R"(,"result":{"x":")";
    // The filler alone is kMaxMessage bytes long, so with the JSON around it the line is certain
    // to be over the limit.
    big.append(kMaxMessage, 'a');
    big += "\"}}";
    p.Write(big);
  });
  auto r = peer.client->ListTools(600s);
  ASSERT_FALSE(r);
  // Only the beginning is compared, since the reason follows it after a colon.
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "plugin exited mid-call")) << r.error().Message();
  EXPECT_TRUE(base::Contains(r.error().Message(), "32 MiB"));
}

TEST(Client, AuthChallengeSurvivesWrapping) {
  auto err = MakeAuthChallenge(401, R"(Bearer resource_metadata="https://h/.well-known/x", scope="a b")", "denied");
  EXPECT_EQ(err.Message(), "authorization required (HTTP 401): denied");
  // Two layers, the inner one with the same words CallOnce uses, so the lookup has to reach
  // through more than one wrap.
  auto wrapped = base::Wrap("mcp handshake", base::Wrap("send to MCP server", err));
  const auto* a = AsAuthChallenge(wrapped);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Status, 401);
  // The header must come back whole, inner quotes and commas included, because it is not part of
  // the message text.
  EXPECT_EQ(a->WWWAuthenticate, R"(Bearer resource_metadata="https://h/.well-known/x", scope="a b")");
  // With no detail, the message ends after the status and has no trailing colon.
  EXPECT_EQ(MakeAuthChallenge(403, "", "").Message(), "authorization required (HTTP 403)");
}


// A transport whose every send waits until its context ends (the call's deadline) and then
// fails the way it was told to.
class FailAtTheDeadline final : public Transport {
 public:
  // The function receives the context after it has ended, so it can return the context's own error
  // or one that has nothing to do with it.
  explicit FailAtTheDeadline(std::function<base::Error(const base::Context&)> fail) : fail_(std::move(fail)) {}
  base::Status Send(const base::Context& ctx, std::string_view) override {
    // Makes every failure arrive after the deadline, so the clock alone cannot tell the cases
    // apart.
    ctx.Wait();
    return base::Fail(fail_(ctx));
  }
  base::Status Close() override { return base::Ok(); }

 private:
  std::function<base::Error(const base::Context&)> fail_;
};

TEST(Client, OnlyASendTheDeadlineEndedIsATimeOut) {
  struct Case {
    std::string name;
    std::function<base::Error(const base::Context&)> fail;
    std::string want;
  };
  // All three fail equally late. Only the first carries the deadline's error, still found through
  // its "post" wrap, and becomes a time-out; the other two keep their own words behind the send
  // prefix.
  const Case cases[] = {
      {"ended by the deadline", [](const base::Context& ctx) { return base::Wrap("post", *ctx.Err()); },
       "plugin call tools/call timed out after 50ms"},
      {"its own failure, after the deadline",
       [](const base::Context&) { return base::Error("the MCP server's reply is larger than 32 MiB"); },
       "send to MCP server: the MCP server's reply is larger than 32 MiB"},
      {"a refusal, after the deadline", [](const base::Context&) { return MakeAuthChallenge(401, "Bearer", "no"); },
       "send to MCP server: authorization required (HTTP 401): no"},
  };
  for (const auto& c : cases) {
    // The receiver is unused, as this transport never delivers a message; each case ends inside
    // Send.
    auto client = Client::New(false, [&](Receiver&) -> base::Result<std::unique_ptr<Transport>> {
      return std::make_unique<FailAtTheDeadline>(c.fail);
    });
    ASSERT_TRUE(client) << c.name;
    auto r = (*client)->CallToolMedia(base::Context::Background(), "t", Json::object(), 50ms);
    ASSERT_TRUE(r.Err) << c.name;
    EXPECT_EQ(r.Err->Message(), c.want) << c.name;
    (*client)->Close();
  }
}

}  // namespace
}  // namespace tovrani::mcpclient
