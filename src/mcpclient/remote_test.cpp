// The Streamable-HTTP and SSE transports against small MCP servers on 127.0.0.1.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "mcpclient/mcpclient.hpp"
#include "mcpclient/url_ref.hpp"
#include "net/server.hpp"

namespace tovrani::mcpclient {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Runs a handler behind a real HTTP server and logs each request before the handler sees it, so a
// test can check afterwards what the client put on the wire.
class FakeServer {
 public:
  explicit FakeServer(net::Handler h) {
    server_.handler = [this, h](net::ResponseWriter& w, net::Request& r) {
      Seen s{r.method, r.RequestURI(), "", {}};
      // Reading uses up the request's body, so the handler is later given a fresh StringBody over
      // the same bytes and can read it again through Body().
      if (r.method == "POST") s.body = *r.ReadAll();
      for (const auto& [k, v] : r.header.Fields()) s.headers[base::ToLower(k)] = v;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(s);
      }
      r.body = std::make_shared<net::StringBody>(s.body);
      h(w, r);
    };
    // Port 0 lets the system pick a free port, so tests do not collide; URL() gets the real one
    // from Addr(). EXPECT is used because ASSERT returns from its function, which a constructor
    // does not allow.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    EXPECT_TRUE(server_.Start());
  }
  ~FakeServer() { server_.Stop(); }
  std::string URL(std::string_view path) const { return "http://" + server_.Addr() + std::string(path); }
  // Returns a copy made under the lock, so a test can index it while the server is still taking
  // requests.
  std::vector<Seen> Seen_() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  net::Server server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

std::string Body(net::Request& r) { return *r.ReadAll(); }

void WriteJSON(net::ResponseWriter& w, const Json& v) {
  w.Headers().Set("Content-Type", "application/json");
  (void)w.Write(base::json::Marshal(v));
}

// The request's id is echoed, since a JSON-RPC client pairs a reply with its call by id.
Json Reply(const Json& req, const Json& result) {
  return Json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}};
}

TEST(StreamableHTTP, ChallengeIsKeptByteForByte) {
  const std::string www =
      R"(Bearer resource_metadata="http://127.0.0.1/.well-known/oauth-protected-resource",  error="invalid_token")";
  // The header value has two spaces after its comma and the body has blanks around it: the header
  // must come back unchanged, while the body is expected trimmed.
  FakeServer srv([&](net::ResponseWriter& w, net::Request&) {
    w.Headers().Set("WWW-Authenticate", www);
    w.WriteHeader(401);
    (void)w.Write("  sign in first \n");
  });
  auto c = AttachHTTP(srv.URL("/mcp"), {}, nullptr);
  ASSERT_TRUE(c);
  auto res = (*c)->Initialize(10s);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "send to MCP server: authorization required (HTTP 401): sign in first");
  // The extra layer shows that AsAuthChallenge finds the challenge beneath a wrapping error, not
  // only at the top.
  auto wrapped = base::Wrap("mcp handshake", res.error());
  const auto* challenge = AsAuthChallenge(wrapped);
  ASSERT_NE(challenge, nullptr);
  EXPECT_EQ(challenge->Status, 401);
  EXPECT_EQ(challenge->WWWAuthenticate, www);
  EXPECT_EQ(challenge->Body, "sign in first");
}

TEST(StreamableHTTP, SessionVersionHeadersAndEventStreamReplies) {
  FakeServer srv([&](net::ResponseWriter& w, net::Request& r) {
    if (r.method == "DELETE") {
      w.WriteHeader(200);
      return;
    }
    Json msg = Json::parse(Body(r));
    std::string method = msg["method"];
    // The server settles on an older protocol version than the client offers and hands out a
    // session id; the header checks below depend on both.
    if (method == "initialize") {
      w.Headers().Set("Mcp-Session-Id", "sess-42");
      WriteJSON(w, Reply(msg, {{"protocolVersion", "2025-03-26"}}));
    } else if (method == "notifications/initialized") {
      w.WriteHeader(202);
    } else if (method == "tools/list") {
      w.Headers().Set("Content-Type", "text/event-stream");
      // One event carries two data lines, the reply and [DONE], with CRLF after the first and bare
      // LF elsewhere. The tool list must still come out of it.
      std::string reply = base::json::Marshal(Reply(msg, {{"tools", Json::array({{{"name", "a"}}})}}));
      (void)w.Write("event: message\ndata: " + reply + "\r\ndata: [DONE]\n\n");
    } else if (method == "tools/call") {
      WriteJSON(w, Reply(msg, {{"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}}));
    } else {
      w.WriteHeader(500);
      (void)w.Write("unexpected");
    }
  });
  // Counts calls of the token callback: the first sees 0, and each later one returns "Bearer
  // fresh", which has to win over the user's "Basic user".
  std::atomic<int> token_calls{0};
  auto c = AttachHTTP(srv.URL("/mcp"), {{"authorization", "Basic user"}, {"accept", "application/json"}},
                      [&](std::string_view) -> std::string { return token_calls++ == 0 ? "" : "Bearer fresh"; });
  ASSERT_TRUE(c);
  auto init = (*c)->Initialize(10s);
  ASSERT_TRUE(init) << init.error().Message();
  auto tools = (*c)->ListTools(10s);
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].Name, "a");
  auto call = (*c)->CallToolMedia(base::Context::Background(), "a", Json::object(), 10s);
  ASSERT_FALSE(call.Err) << call.Err->Message();
  EXPECT_EQ(call.Text, "ok");
  (*c)->Close();

  // The log is read after Close, so the DELETE that ends the session must have reached the server
  // by the time Close returns.
  auto seen = srv.Seen_();
  ASSERT_EQ(seen.size(), 5u);  // initialize, initialized, tools/list, tools/call, DELETE
  // The first request carries the version the client offers and no session id, because the server
  // has not yet answered with either value.
  EXPECT_EQ(seen[0].headers["mcp-protocol-version"], "2025-06-18");
  EXPECT_EQ(seen[0].headers.count("mcp-session-id"), 0u);
  EXPECT_EQ(seen[0].headers["authorization"], "Basic user");  // empty token: the user's header stays
  EXPECT_EQ(seen[0].headers["accept"], "application/json");   // a user header replaces the transport's
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // From the second request on, the session id and the version from the initialize reply must be
  // repeated, on the closing DELETE as well.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].headers["mcp-session-id"], "sess-42");
    EXPECT_EQ(seen[i].headers["mcp-protocol-version"], "2025-03-26");
    EXPECT_EQ(seen[i].headers["authorization"], "Bearer fresh");
  }
  EXPECT_EQ(seen[4].method, "DELETE");
}

TEST(StreamableHTTP, RepliesAreCappedAndBlankRepliesTimeOut) {
  FakeServer srv([&](net::ResponseWriter& w, net::Request& r) {
    Json msg = Json::parse(Body(r));
    if (msg["params"]["name"] == "big") {
      // One byte over the cap, streamed from one buffer: the client stops reading at the cap.
      std::string head = base::json::Marshal(Reply(msg, {{"content", Json::array()}}));
      // Dropping the closing brace reopens the object, so that a "pad" string of any length can be
      // added while the text stays one JSON document.
      head.pop_back();
      head += ",\"pad\":\"";
      static const std::string chunk(1u << 20, 'x');
      w.Headers().Set("Content-Type", "application/json");
      if (!w.Write(head)) return;
      // sent starts at the length of head. With a cap of 32 MiB, 31 chunks of 1 MiB still leave it
      // within the cap, so a 32nd is written and the total ends past the cap by head's length.
      for (std::size_t sent = head.size(); sent <= kMaxMessage; sent += chunk.size()) {
        // A failed write ends the handler, since the client may stop reading before the whole
        // reply is out.
        if (!w.Write(chunk)) return;
      }
      (void)w.Write("\"}}");
    } else {
      w.Headers().Set("Content-Type", "application/json");
      (void)w.Write(" \n ");
    }
  });
  auto c = AttachHTTP(srv.URL("/mcp"), {}, nullptr);
  ASSERT_TRUE(c);
  // The cap is under test here, not the time limit: no deadline races the reading of 32 MiB
  // on a busy machine (the test's own time-out ends a hang).
  auto big = (*c)->CallToolMedia(base::Context::Background(), "big", Json::object(), 1h);
  ASSERT_TRUE(big.Err);
  EXPECT_EQ(big.Err->Message(), "send to MCP server: the MCP server's reply is larger than 32 MiB");
  // A body of white space holds no message, so the call goes on waiting and ends by its own limit
  // of 200ms. It uses the same client as the oversized reply, so that failure must not have ended
  // the connection.
  auto blank = (*c)->CallToolMedia(base::Context::Background(), "blank", Json::object(), 200ms);
  ASSERT_TRUE(blank.Err);
  EXPECT_EQ(blank.Err->Message(), "plugin call tools/call timed out after 200ms");
  EXPECT_FALSE((*c)->Done());  // the connection itself is fine

  // An unsupported scheme is refused when attaching, before any call is made.
  auto bad = AttachHTTP("ftp://host/mcp", {}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "remote MCP url must be http(s): \"ftp://host/mcp\"");
}

// An SSE server: the stream announces `endpoint` and then carries whatever is queued.
class SSEServer {
 public:
  explicit SSEServer(std::function<std::string(const std::string& stream_url)> endpoint,
                     bool close_after_endpoint = false)
      : srv_([this, endpoint, close_after_endpoint](net::ResponseWriter& w, net::Request& r) {
          // The GET is the long-lived stream. Other requests are messages, answered with a bare
          // 202 while their replies travel through queue_ to the stream.
          if (r.method == "GET") {
            w.Headers().Set("Content-Type", "text/event-stream");
            std::string ep = endpoint(url_);
            if (!ep.empty()) (void)w.Write("event: endpoint\ndata: " + ep + "\n\n");
            (void)w.Flush();
            if (close_after_endpoint) return;
            // Waits for the next queued text. The loop ends when Recv yields nothing, as after the
            // queue is closed in the destructor.
            while (auto m = queue_.Recv(r.ctx)) {
              // The text "close" is a marker for this handler and is never sent: it ends the
              // stream from the server's side.
              if (*m == "close") return;
              if (!w.Write("event: message\ndata: " + *m + "\n\n") || !w.Flush()) return;
            }
            return;
          }
          Json msg = Json::parse(Body(r));
          // Only messages with an id get a reply; a notification has none. The reply is queued
          // before the 202 is written, so it may reach the client ahead of the POST's own
          // response.
          if (msg.contains("id")) {
            queue_.TrySend(base::json::Marshal(
                Reply(msg, {{"content", Json::array({{{"type", "text"}, {"text", "via stream"}}})}})));
          }
          w.WriteHeader(202);
          (void)w.Write("Accepted");
        }) {
    url_ = srv_.URL("/sse");
  }
  // Closing the queue first wakes a stream handler waiting in Recv; srv_ is stopped after that,
  // when the members are destroyed.
  ~SSEServer() { queue_.Close(); }
  std::string url_;
  base::Chan<std::string> queue_{64};
  // Must stay the last member: its handler uses url_ and queue_, so they have to be built before
  // it and destroyed after it.
  FakeServer srv_;
};

TEST(SSE, RelativeEndpointRepliesOnTheStreamAndEndOfStream) {
  SSEServer s([](const std::string&) { return "/messages?session=abc"; });
  auto c = AttachSSE(s.url_, {{"x-user", "1"}}, nullptr, 10s);
  ASSERT_TRUE(c) << c.error().Message();
  auto r = (*c)->CallToolMedia(base::Context::Background(), "t", Json::object(), 10s);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Text, "via stream");
  auto seen = s.srv_.Seen_();
  // One GET for the stream and one POST for the call; no handshake was made here.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers["accept"], "text/event-stream");
  EXPECT_EQ(seen[1].path, "/messages?session=abc");
  EXPECT_EQ(seen[1].headers["x-user"], "1");

  // The stream ending ends the calls that wait ("close" is queued before any reply).
  s.queue_.TrySend("close");
  // The limit of 600s is far beyond the test's needs, so a prompt error can only come from the
  // stream's end. The reply to this call is queued behind "close" and is never sent.
  auto after = (*c)->CallToolMedia(base::Context::Background(), "t", Json::object(), 600s);
  ASSERT_TRUE(after.Err);
  EXPECT_EQ(after.Err->Message(), "plugin exited mid-call");
}

TEST(SSE, EndpointFailures) {
  {
    // Another origin would receive the user's headers: refused.
    SSEServer s([](const std::string&) { return "http://127.0.0.2:9/steal"; });
    auto c = AttachSSE(s.url_, {{"Authorization", "Bearer secret"}}, nullptr, 10s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(),
              "sse server advertised a message endpoint on another origin: \"http://127.0.0.2:9/steal\"");
  }
  {
    // A scheme-relative endpoint naming another host is just as foreign.
    SSEServer s([](const std::string&) { return "//evil.example/x"; });
    auto c = AttachSSE(s.url_, {}, nullptr, 10s);
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Contains(c.error().Message(), "another origin"));
  }
  {
    // Cutting the four characters of "/sse" leaves scheme, host and port, so the endpoint is
    // absolute yet on the stream's own origin.
    SSEServer s([](const std::string& url) { return url.substr(0, url.size() - 4) + "/ok"; }, true);
    // An absolute endpoint on the same origin is accepted; the stream then closes.
    auto c = AttachSSE(s.url_, {}, nullptr, 10s);
    ASSERT_TRUE(c) << c.error().Message();
  }
  {
    // The stream ends without an endpoint event, so the failure must come from its end and not
    // from the 10s limit.
    SSEServer s([](const std::string&) { return ""; }, true);
    auto c = AttachSSE(s.url_, {}, nullptr, 10s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "sse server never advertised a message endpoint");
  }
  {
    // Here the stream stays open and silent, so the limit of 300ms decides and is named in the
    // message.
    SSEServer s([](const std::string&) { return ""; });
    auto c = AttachSSE(s.url_, {}, nullptr, 300ms);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "sse server did not advertise a message endpoint within 300ms");
    s.queue_.Close();
  }
}

TEST(URLRef, ResolvesRelativeReferences) {
  // The base path is /b/c/d;p. A relative path replaces the last segment, so ../g becomes
  // /b/c/../g and then /b/g, and surplus .. steps stop at the root. A lone ?y keeps d;p and
  // changes only the query.
  auto base = *urlref::Parse("http://a/b/c/d;p?q");
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"g", "http://a/b/c/g"},     {"./g", "http://a/b/c/g"},    {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},        {"//g", "http://g"},          {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"}, {"../g", "http://a/b/g"},     {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},      {"g/../h", "http://a/b/c/h"}, {"", "http://a/b/c/d;p?q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlref::Resolve(base, *urlref::Parse(c.ref)).String(), c.want) << c.ref;
  }
  EXPECT_EQ(urlref::Resolve(*urlref::Parse("http://h:8/sse"), *urlref::Parse("/messages?x=1")).String(),
            "http://h:8/messages?x=1");
  // The origin is normalized: scheme and host in lower case, user name dropped, default port
  // written out. Different spellings of one origin thus compare equal.
  EXPECT_EQ(urlref::Origin(*urlref::Parse("HTTP://User@Example.COM/x")), "http://example.com:80");
  // An IPv6 host keeps its brackets, which set its colons apart from the one before the port.
  EXPECT_EQ(urlref::Origin(*urlref::Parse("https://[::1]:8443/x")), "https://[::1]:8443");
}

}  // namespace
}  // namespace tovrani::mcpclient
