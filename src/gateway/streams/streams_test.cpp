/*
 * Drives the presence counter, the delegate mirror and the two event streams from the client's
 * side. The first tests call the types directly under a hand-moved clock, or through a bus and a
 * temporary store. The stream tests set their dependencies, start a server through Env and then
 * talk to it over real connections. What happens on other threads is awaited with Eventually, or
 * shown by a later reply that can only come after it. Events published before a client connects
 * arrive as history, later ones as live events.
 */
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/streams/test_util.hpp"

namespace tovrani::gateway::streams {
namespace {

using namespace testing;
using tovrani::testing::Eventually;

// An SSE client reading on its own thread.
class SSEClient {
 public:
  // The cancel function is stored before the thread starts, so Stop can end the request at any
  // moment. A failed request just ends the thread, leaving the text empty, and the caller's Has
  // then runs out its 10 s.
  SSEClient(const std::string& url) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, url, ctx = ctx] {
      net::Client c;
      auto resp = c.Get(ctx, url);
      if (!resp) return;
      {
        std::lock_guard lk(mu_);
        type_ = resp->header.Get("Content-Type");
        cache_ = resp->header.Get("Cache-Control");
      }
      (void)resp->Stream([this](std::string_view piece) {
        std::lock_guard lk(mu_);
        text_.append(piece);
        // True keeps the stream going; it ends when Stop cancels the context or the server closes.
        return true;
      });
    });
  }
  ~SSEClient() { Stop(); }
  // Cancelling comes before the join: the thread sits in a request that has no end of its own, so
  // joining first would hang. After the join nothing touches the members any more, which the
  // destructor relies on.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy taken under the lock, because the reader thread may append at the same time.
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Has(const std::string& s) {
    return Eventually([&] { return Text().find(s) != std::string::npos; }, 10s);
  }
  std::string Type() {
    std::lock_guard lk(mu_);
    // Just "|" until the response headers have come, so wait for some body text first.
    return type_ + "|" + cache_;
  }

 private:
  std::mutex mu_;
  std::string text_, type_, cache_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

TEST(Presence, CounterAndPollWindow) {
  Presence p;
  p.Attach();
  p.Attach();
  p.Detach();
  EXPECT_EQ(p.LiveClients(), 1);
  p.Detach();
  p.Detach();  // already 0
  EXPECT_EQ(p.LiveClients(), 0);
  // Had the extra detach taken the counter to -1, this attach would bring it to 0 instead of 1.
  p.Attach();
  EXPECT_EQ(p.LiveClients(), 1) << "a detach at zero left no debt";

  int64_t now = 1'700'000'000;
  // The clock captures now by reference, so assigning now below moves the time Presence sees.
  p.NowUnix = [&] { return now; };
  EXPECT_FALSE(p.DevicePolledRecently()) << "never polled";
  p.NotePollingDevice();
  struct Case {
    int64_t later;
    bool recent;
  };
  // The window is half-open: 599 s after the poll still counts, 600 s no longer does.
  for (auto c : {Case{0, true}, Case{599, true}, Case{600, false}, Case{601, false}}) {
    now = 1'700'000'000 + c.later;
    EXPECT_EQ(p.DevicePolledRecently(), c.recent) << c.later;
  }
}

TEST(LiveDelegates, MirrorsStreamsAndDropsIdleOnes) {
  LiveDelegates d;
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto now = t0;
  d.Now = [&] { return now; };
  auto ev = [](std::string topic, Json data) { return bus::Event{topic, "", bus::MakeData(std::move(data))}; };

  d.Apply(ev("delegate.token", {{"id", "d1"}, {"text", "lost"}}));
  EXPECT_EQ(d.Size(), 0u) << "a token before its start makes no stream";
  d.Apply(ev("delegate.start", {{"id", 7}}));
  EXPECT_EQ(d.Size(), 0u) << "a non-text id is ignored";

  // d2 starts a second before d1 although it sorts after it by id, so a listing in id order would
  // fail the "oldest first" check.
  d.Apply(ev("delegate.start", {{"id", "d2"}, {"model", "m2"}, {"session_id", "s-1"}}));
  now += 1s;
  d.Apply(ev("delegate.start", {{"id", "d1"}, {"model", 5}}));
  d.Apply(ev("delegate.token", {{"id", "d1"}, {"text", "Hel"}, {"tok_seq", 1}}));
  d.Apply(ev("delegate.token", {{"id", "d1"}, {"text", "lo"}, {"tok_seq", 2.9}}));
  Json snap = d.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0]["id"], "d2") << "oldest first";
  EXPECT_EQ(snap[0]["session_id"], "s-1");
  EXPECT_EQ(snap[1]["text_so_far"], "Hello");
  EXPECT_EQ(snap[1]["seq"], 2) << "a float sequence is truncated";
  EXPECT_EQ(snap[1]["model"], "") << "a non-text model is left empty";
  EXPECT_FALSE(snap[1].contains("session_id"));
  // d1 started one second after t0: (1'700'000'000 + 1) * 1000 ms.
  EXPECT_EQ(snap[1]["started_at_ms"], 1'700'000'001'000);

  now += 90s;  // d2 idle for 91 s, d1 for exactly 90 s
  snap = d.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0]["id"], "d1");
  // Size is read after Snapshot on purpose: the snapshot itself removes idle streams rather than
  // only leaving them out of its answer.
  EXPECT_EQ(d.Size(), 1u) << "the idle stream left the map";
  d.Apply(ev("delegate.done", {{"id", "d1"}}));
  EXPECT_TRUE(d.Snapshot().empty());
}

TEST(LiveDelegates, MirrorJournalsStartAndEndOfDelegatingTurns) {
  tovrani::testing::TempDir dir;
  auto store = session::Store::Open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Create("s-1", "", ""));
  // The run's id equals the chat_id in the events below, which is how a delegate's events find the
  // run they are stored under.
  ASSERT_TRUE((*store)->StartRun("chat-1", "s-1", "m-1", "web"));
  auto b = bus::Bus::New("");
  auto dels = std::make_shared<LiveDelegates>();
  {
    DelegateMirror mirror(b, dels, *store);
    b->Publish("delegate.start", "", {{"id", "d1"}, {"model", "m"}, {"chat_id", "chat-1"}});
    b->Publish("delegate.token", "", {{"id", "d1"}, {"text", "x"}, {"chat_id", "chat-1"}});
    b->Publish("delegate.done", "", {{"id", "d0"}});  // no chat_id: nothing stored
    b->Publish("delegate.done", "", {{"id", "d1"}, {"chat_id", "chat-1"}});
    // Events are handled in publish order, so once the second one is stored the token between them
    // has already been passed over. Leaving the scope then joins the mirror's thread, and the
    // checks below see a final state.
    ASSERT_TRUE(Eventually(
        [&] {
          auto evs = (*store)->RunEvents("chat-1");
          return evs && evs->size() == 2;
        },
        10s));
  }
  auto evs = (*store)->RunEvents("chat-1");
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 2u) << "tokens are never stored";
  EXPECT_EQ((*evs)[0]["type"], "delegate.start");
  EXPECT_EQ((*evs)[1]["type"], "delegate.done");
  EXPECT_EQ(dels->Size(), 0u);
}

TEST(EventStreams, SSEReplaysHistoryThenLiveEventsAndCountsTheClient) {
  Env env;
  env.deps->PingInterval = 50ms;
  env.Start();
  env.bus->Publish("chat.one", "", {{"n", 1}});
  env.bus->Publish("other.one", "", {{"n", 2}});
  {
    SSEClient c(env.base + "/events?topic=chat.");
    // The handler pings only after it has attached, subscribed and sent the history. Seeing a ping
    // therefore means that the client is counted and that chat.two below is delivered live.
    ASSERT_TRUE(c.Has(": ping\n\n"));
    EXPECT_EQ(c.Type(), "text/event-stream|no-cache");
    EXPECT_EQ(env.presence.LiveClients(), 1);
    env.bus->Publish("chat.two", "", {{"n", 3}});
    ASSERT_TRUE(c.Has("\"topic\":\"chat.two\""));
    std::string t = c.Text();
    auto first = t.find("data: {\"topic\":\"chat.one\"");
    ASSERT_NE(first, std::string::npos) << t;
    EXPECT_NE(t.find("\"replay\":true}\n\n", first), std::string::npos) << "history carries replay";
    EXPECT_EQ(t.find("other.one"), std::string::npos) << "the topic prefix filters";
    // The search starts at chat.two, since the history before it does contain the replay mark.
    EXPECT_EQ(t.find("\"replay\":true", t.find("chat.two")), std::string::npos) << "live events carry no replay";
  }
  // The server notices the closed connection on its own thread, so the count falls a little later.
  EXPECT_TRUE(Eventually([&] { return env.presence.LiveClients() == 0; }, 10s));
}

TEST(EventStreams, HandshakeRefusals) {
  Env env;
  env.Start();
  std::string addr = env.server.Addr();
  struct Case {
    const char* name;
    std::string raw;
    std::string status;
    std::string body;
  };
  std::string base_head = "GET /ws HTTP/1.1\r\nHost: " + addr + "\r\n";
  // Each request passes the checks that come before the one it is meant to fail. The foreign
  // origin has otherwise complete upgrade headers, so only its Origin can cause the 403;
  // "WebSocket" in the second case also shows that letter case doesn't matter.
  std::vector<Case> cases = {
      {"not an upgrade", base_head + "\r\n", "400", "websocket upgrade required\n"},
      {"no key", base_head + "Upgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n", "400", "missing Sec-WebSocket-Key\n"},
      {"foreign origin",
       base_head + "Origin: http://evil.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: abc\r\n\r\n",
       "403", "cross-origin request refused\n"},
  };
  for (const auto& c : cases) {
    WSClient ws;
    // Send the raw head through a plain connection and read the whole reply.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    FdConn conn(fd);
    // A refusal leaves the connection open for another request. The second one asks for a close,
    // so the read loop below reaches the end of the stream instead of waiting.
    ASSERT_TRUE(conn.Write(c.raw + "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = conn.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    // Twelve characters cover "HTTP/1.1 " and the three-digit status.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << c.name << ": " << got;
    EXPECT_NE(got.find("\r\n\r\n" + c.body), std::string::npos) << c.name << ": " << got;
  }
  // A matching origin is let through.
  WSClient same;
  EXPECT_EQ(same.Connect(addr, "/ws", "Origin: http://" + addr + "\r\n"), "HTTP/1.1 101 Switching Protocols");
}

TEST(EventStreams, WebSocketServesHistoryLiveEventsAndRequests) {
  Env env;
  std::vector<std::string> stopped;
  std::mutex mu;
  env.deps->StopService = [&](const std::string& s) {
    // The callback runs on the server's thread for this socket, while the test reads the list on
    // its own.
    std::lock_guard lk(mu);
    stopped.push_back(s);
  };
  env.Start();
  env.bus->Publish("chat.old", "", {{"n", 1}});
  env.bus->Publish("tool.old", "", Json::object());

  WSClient c;
  ASSERT_EQ(c.Connect(env.server.Addr(), "/ws?topic=chat."), "HTTP/1.1 101 Switching Protocols");
  // The accept value is computed from the client's key, so this exact text holds only while the
  // test client sends the same key.
  EXPECT_EQ(c.response_head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The socket subscribes before it writes its backlog, so once this frame is here, events
  // published below can't be missed.
  Json hist = c.NextJSON();
  EXPECT_EQ(hist["op"], "event");
  EXPECT_EQ(hist["replay"], true);
  EXPECT_EQ(hist["event"]["topic"], "chat.old");
  ASSERT_TRUE(Eventually([&] { return env.presence.LiveClients() == 1; }, 10s));

  env.bus->Publish("tool.new", "", Json::object());
  env.bus->Publish("chat.new", "", {{"n", 2}});
  Json live = c.NextJSON();
  EXPECT_EQ(live["event"]["topic"], "chat.new") << "the prefix filters live events too";
  EXPECT_FALSE(live.contains("replay"));

  // Unmasked client frames are accepted as well as masked ones.
  c.Send(net::ws::kPing, "abc", false);
  auto pong = c.Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Op, net::ws::kPong);
  EXPECT_EQ(pong->Payload, "abc");

  c.Send(net::ws::kText, R"({"op":"call","id":7,"tool":"write_file"})");  // numeric id: ignored
  c.Send(net::ws::kText, "not json");
  c.Send(net::ws::kText, R"({"op":"stop_service","service":"svc-1"})");
  c.Send(net::ws::kText, R"({"op":"call","id":"c1","tool":"write_file","args":{"path":"x"}})");
  // Requests are handled one after another, and the first two get no reply. That this answer is
  // the next frame shows they were dropped, and also that stop_service before it has already run,
  // so the list needs no waiting.
  Json res = c.NextJSON();
  EXPECT_EQ(res, Json({{"op", "result"},
                       {"id", "c1"},
                       {"tool", "write_file"},
                       {"reason", "no_subject"},
                       {"error", "this call carries no Tovrani session, so \"write_file\" cannot run here"}}));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(stopped, std::vector<std::string>{"svc-1"});
  }

  c.Close();
  EXPECT_TRUE(Eventually([&] { return env.presence.LiveClients() == 0; }, 10s)) << "a closed socket stops counting";
}

TEST(EventStreams, WebSocketPingsAndOversizedFramesClose) {
  Env env;
  env.deps->PingInterval = 30ms;
  env.Start();
  WSClient c;
  ASSERT_EQ(c.Connect(env.server.Addr(), "/ws"), "HTTP/1.1 101 Switching Protocols");
  auto f = c.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Op, net::ws::kPing) << "no events: the first frame is the keep-alive ping";
  EXPECT_EQ(f->Payload, "");

  // A 40 MiB announcement closes the socket without its payload.
  uint64_t n = 40ull << 20;
  // A final binary frame (0x82) with the mask bit and length code 127 (0xff), which announces a
  // 64-bit length. The loop adds it high byte first: 40 MiB is 00 00 00 00 02 80 00 00. Four mask
  // bytes end the header, and no payload follows, so the server has to close on the length alone.
  std::string head = {static_cast<char>(0x82), static_cast<char>(0xff)};
  for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  head += "\x01\x02\x03\x04";
  c.SendRaw(head);
  bool closed = false;
  // Pings already under way may come before the close. The bound of 1000 frames, about 30 s at one
  // ping per 30 ms, keeps a socket that stays open from looping forever.
  for (int i = 0; i < 1000 && !closed; ++i) {
    auto g = c.Next();
    closed = !g;  // pings until the close
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Eventually([&] { return env.presence.LiveClients() == 0; }, 10s));
}

// A socket whose reader lags never holds up the publisher or another socket: with one reader
// reading nothing, a reader that keeps pace gets every event in order, and the lagging one gets
// what fitted, in order, ending with the turn's end (which a lagging reader never loses).
TEST(EventStreams, AWebSocketThatLagsLosesPiecesInOrderButNeverTheEnd) {
  Env env;
  // Long enough that no ping mixes with the event frames read below.
  env.deps->PingInterval = 1h;
  env.Start();
  WSClient lagging, prompt;
  ASSERT_EQ(lagging.Connect(env.server.Addr(), "/ws?topic=chat."), "HTTP/1.1 101 Switching Protocols");
  ASSERT_EQ(prompt.Connect(env.server.Addr(), "/ws?topic=chat."), "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(Eventually([&] { return env.presence.LiveClients() == 2; }, 10s));
  constexpr int kPieces = 2000;
  const std::string text(16 << 10, 't');  // 32 MiB in all: more than the sockets buffer
  for (int i = 0; i < kPieces; ++i) {
    // Publish writes to the sockets from this thread, so a lagging socket that blocked would stall
    // this loop. Reading each piece before the next is published keeps the prompt reader's queue
    // from filling.
    env.bus->Publish("chat.token", "", {{"n", i}, {"text", text}});
    Json m = prompt.NextJSON();
    ASSERT_EQ(m["event"]["data"]["n"], i) << "the reader that keeps pace loses nothing";
  }
  // The end carries n = 2000, one past the last piece, so it fits the same ascending check as the
  // pieces.
  env.bus->Publish("chat.done", "", {{"n", kPieces}});
  EXPECT_EQ(prompt.NextJSON()["event"]["topic"], "chat.done");

  std::vector<int> got;
  for (;;) {
    Json m = lagging.NextJSON();
    // A null means that the socket has ended; without this check the loop would have no way out if
    // chat.done were lost.
    ASSERT_FALSE(m.is_null()) << "the socket ended before the turn's end";
    got.push_back(m["event"]["data"]["n"].get<int>());
    if (m["event"]["topic"] == "chat.done") break;
  }
  EXPECT_EQ(got.back(), kPieces);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end())
      << "in publish order, none twice";
  // Full delivery would give 2001 entries, the 2000 pieces and the end, so fewer than 2000 means
  // that at least two pieces were dropped.
  EXPECT_LT(got.size(), static_cast<std::size_t>(kPieces)) << "the lagging socket's queue is bounded";
}

}  // namespace
}  // namespace tovrani::gateway::streams
