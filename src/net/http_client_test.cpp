/*
 * Exercises the client end to end against servers on the loopback address. Two kinds of server
 * answer: a scripted fake, shared by the fixture's tests and cleared before each of them, and
 * RawServer, whose callbacks write raw bytes so that resets, cut bodies and bad framing can be
 * produced at will. The failure tests run the same cases through the curl transport and through
 * the default transport's own sockets, and compare the typed TransportFailure kind rather than
 * message text. Tests of the idle limit drive their own clock, held while the head is awaited and
 * released for the body.
 */
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "fakes/fake_server_suite.hpp"
#include "fakes/test_support.hpp"
#include "net/line_reader.hpp"
#include "net/sse.hpp"


namespace tovrani::net {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The clock of an idle limit that is meant for the body: it stands still until the test lets it
// run once the reply's head is in, so a server that a loaded machine keeps from answering is
// never taken for a silent one.
class HeadFirstClock {
 public:
  // The returned function captures this, so the clock object must outlive every client and
  // exchange that uses it. While held it gives the fixed start_, so no time seems to pass; once
  // running it gives the steady clock, which means that the reading jumps forward by all the time
  // since construction.
  std::function<Clock::time_point()> Fn() {
    return [this] { return running_.load() ? Clock::now() : start_; };
  }
  void Run() { running_ = true; }
  // Sets the reading back to start_, so time goes backwards here. Call it between exchanges, not
  // while one is counting on this clock.
  void Hold() { running_ = false; }

 private:
  const Clock::time_point start_ = Clock::now();
  // Atomic, so the test's thread can switch the clock while another thread reads it.
  std::atomic<bool> running_{false};
};

class HttpClientTest : public fakes::FakeServerSuite<HttpClientTest> {
 protected:
  // The fake server outlives a single test, so its script and its request log are cleared here.
  // Tests that expect exactly one logged request depend on that.
  void SetUp() override {
    ASSERT_TRUE(server_->SetScript(json::object()));
    ASSERT_TRUE(server_->ResetRequests());
  }
  static std::string URL(std::string_view path) { return server_->URL() + std::string(path); }
  // Builds one scripted reply: the events in order, plus the options that shape the reply as a
  // whole. Reply({{{"text", "a"}}}, {{"hang", true}}) gives {"events": [{"text": "a"}], "hang":
  // true}. An "events" key already in extra is overwritten.
  static json Reply(json events, json extra = json::object()) {
    extra["events"] = std::move(events);
    return extra;
  }
  // Its transport stays null, so requests go through the shared DefaultTransport, and connections
  // kept alive there can carry over from one test to the next.
  Client client_;
};

TEST_F(HttpClientTest, SendsRequestAndReadsWholeAnswer) {
  ASSERT_TRUE(server_->SetScript({{"models", {{{"name", "m1"}, {"parameter_size", "7B"}}}}}));
  auto r = client_.Get(base::Context::Background(), URL("/api/tags"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("content-type"), "application/json");
  auto body = r->ReadAll();
  ASSERT_TRUE(body);
  EXPECT_EQ(json::parse(*body)["models"][0]["name"], "m1");

  ClientRequest req;
  req.method = "POST";
  req.url = URL("/api/generate");
  req.header.Set("Content-Type", "application/json");
  req.header.Set("X-Probe", "yes");
  req.body = R"({"model":"m1","keep_alive":0})";
  // Do takes the request by value, so req is copied here and req.body is still whole for the
  // comparison with what the server logged.
  auto p = client_.Do(base::Context::Background(), req);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->status, 200);
  auto seen = server_->RequestsTo("/api/generate");
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0]["body"], req.body);
  EXPECT_EQ((*seen)[0]["headers"]["X-Probe"], "yes");
  // libcurl can add "Expect: 100-continue" to a POST on its own; a request this small must reach
  // the server without it.
  EXPECT_FALSE((*seen)[0]["headers"].contains("Expect"));
}

TEST_F(HttpClientTest, ErrorStatusKeepsHeadersAndBodyPrefix) {
  ASSERT_TRUE(
      server_->AddReplies({{"status", 429}, {"headers", {{"Retry-After", "7"}}}, {"body", std::string(10000, 'x')}}));
  auto r = client_.Post(base::Context::Background(), URL("/api/chat"), "application/json", R"({"model":"m"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->header.Get("Retry-After"), "7");
  // The limit is below the 10000 bytes sent, so this returns a prefix without an error and leaves
  // 5904 bytes unread.
  auto head = r->ReadAll(4096);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 4096u);
}

TEST_F(HttpClientTest, StreamsLargeBodyLineByLine) {
  // Far more than the transport buffers ahead of the reader, so pausing and resuming is used.
  ASSERT_TRUE(server_->AddReplies(Reply({{{"tokens", {{"count", 40000}, {"text", "piece"}}}}})));
  auto r = client_.Post(base::Context::Background(), URL("/api/chat"), "application/json", R"({"model":"m"})");
  ASSERT_TRUE(r) << r.error().Message();
  LineReader lines(r->body, 64 * 1024, 1 << 20);
  int count = 0;
  bool saw_done = false;
  for (;;) {
    // Next has three outcomes: an error, an empty optional at the end of the body, or a line. The
    // error has to be checked first, since *line is valid only on success.
    auto line = lines.Next();
    ASSERT_TRUE(line) << line.error().Message();
    if (!*line) break;
    auto j = json::parse(**line);
    if (j["done"].get<bool>()) {
      saw_done = true;
    } else {
      EXPECT_EQ(j["message"]["content"], "piece");
      ++count;
    }
  }
  EXPECT_EQ(count, 40000);
  EXPECT_TRUE(saw_done);
}

TEST_F(HttpClientTest, LineOverTheCapEndsTheRead) {
  // The middle line is 100 KiB against a cap of 64 KiB. The "after" line that follows must never
  // be returned: the reader does not skip the long line and pick up again behind it.
  ASSERT_TRUE(server_->AddReplies(
      Reply({{{"raw", "short"}}, {{"raw", std::string(100 * 1024, 'a')}}, {{"raw", "after"}}}, {{"no_done", true}})));
  auto r = client_.Post(base::Context::Background(), URL("/api/chat"), "application/json", "{}");
  ASSERT_TRUE(r);
  LineReader lines(r->body, 1024, 64 * 1024);
  auto first = lines.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "short");
  auto second = lines.Next();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), kLineTooLong));
  EXPECT_FALSE(lines.Next());  // stays failed
}

TEST_F(HttpClientTest, ReadsServerSentEvents) {
  // A line that starts with a colon is a comment in an event stream and makes no event, so these
  // three scripted entries give two text events, not three.
  ASSERT_TRUE(server_->AddReplies(Reply({{{"text", "a"}}, {{"raw", ": comment"}}, {{"text", "b"}}})));
  auto r =
      client_.Post(base::Context::Background(), URL("/v1/chat/completions"), "application/json", R"({"model":"m"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Content-Type"), "text/event-stream");
  SSEReader sse(r->body);
  std::vector<std::string> data;
  for (;;) {
    auto ev = sse.Next();
    ASSERT_TRUE(ev) << ev.error().Message();
    if (!*ev) break;
    data.push_back((*ev)->data);
  }
  ASSERT_EQ(data.size(), 4u);  // two pieces, the finish chunk, [DONE]
  EXPECT_EQ(json::parse(data[0])["choices"][0]["delta"]["content"], "a");
  EXPECT_EQ(json::parse(data[1])["choices"][0]["delta"]["content"], "b");
  EXPECT_EQ(data[3], "[DONE]");
}

TEST_F(HttpClientTest, CancelEndsAStreamPromptly) {
  ASSERT_TRUE(server_->AddReplies(Reply({{{"text", "first"}}}, {{"hang", true}, {"no_done", true}})));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto r = client_.Post(ctx, URL("/api/chat"), "application/json", "{}");
  ASSERT_TRUE(r);
  LineReader lines(r->body, 1024, 1 << 20);
  auto first = lines.Next();
  ASSERT_TRUE(first && *first);
  // The thread holds its own copy of cancel. A jthread joins when it goes out of scope, so a
  // failed ASSERT that leaves the test early still waits for it instead of ending the process.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  // The server sends nothing after the first line, so the next read can end early only through the
  // cancel at about 200 ms. The bound of 5 seconds leaves room for a loaded machine.
  auto start = Clock::now();
  auto next = lines.Next();
  auto took = Clock::now() - start;
  ASSERT_FALSE(next);
  EXPECT_TRUE(base::Is(next.error(), base::kCanceled)) << next.error().Message();
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(HttpClientTest, CancelWhileAwaitingHeaders) {
  ASSERT_TRUE(server_->AddReplies(Reply({{{"text", "late"}}}, {{"delay_headers_ms", 30000}})));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Started before the request, because Post does not return until the headers are in, and those
  // are held back for 30 seconds. A return within 5 seconds therefore comes from the cancel and
  // not from the reply.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  auto start = Clock::now();
  auto r = client_.Post(ctx, URL("/api/chat"), "application/json", "{}");
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "Post \"" + URL("/api/chat") + "\": context canceled"))
      << r.error().Message();
}

TEST_F(HttpClientTest, CloseFromAnotherThreadWakesTheReader) {
  ASSERT_TRUE(server_->AddReplies(Reply(json::array(), {{"hang", true}, {"no_done", true}})));
  auto r = client_.Post(base::Context::Background(), URL("/api/chat"), "application/json", "{}");
  ASSERT_TRUE(r);
  // Copies the shared pointer, so the body stays alive for the Close even if the test has already
  // left its scope.
  std::jthread closer([body = r->body] {
    std::this_thread::sleep_for(milliseconds(200));
    body->Close();
  });
  char buf[64];
  auto n = r->body->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), kBodyClosed));
}

TEST_F(HttpClientTest, TimeLimits) {
  struct Case {
    const char* name;
    json reply;
    Client client;
    const char* want;  // part of the error text
    bool during_body;
  };
  // Each limit lies well below the server's pause it is tested against: 600 ms for the whole
  // exchange against headers delayed by 5000 ms or a stream that hangs, 400 ms idle against a gap
  // of 3000 ms.
  Client whole;
  whole.timeout = milliseconds(600);
  HeadFirstClock clock;
  Client idle;
  idle.idle_timeout = milliseconds(400);
  idle.clock = clock.Fn();
  std::vector<Case> cases = {
      {"whole exchange while streaming", Reply({{{"text", "a"}}}, {{"hang", true}}), whole,
       "Client.Timeout or context cancellation while reading body", true},
      {"whole exchange before headers", Reply(json::array(), {{"delay_headers_ms", 5000}}), whole,
       "Client.Timeout exceeded while awaiting headers", false},
      {"idle stream", Reply({{{"text", "a"}}, {{"delay_ms", 3000}}, {{"text", "b"}}}), idle, "no data from the server",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->AddReplies(c.reply));
    // An earlier case that reached its body left the clock running. Without this, the idle
    // client's wait for the head would count against its 400 ms.
    clock.Hold();
    auto r = c.client.Post(base::Context::Background(), URL("/api/chat"), "application/json", "{}");
    base::Error err;
    if (c.during_body) {
      ASSERT_TRUE(r) << r.error().Message();
      clock.Run();
      // The piece "a" did arrive, but ReadAll reports the error in place of the partial text;
      // ReadUpTo is the call that would keep it.
      auto all = r->ReadAll();
      ASSERT_FALSE(all);
      err = all.error();
    } else {
      ASSERT_FALSE(r);
      err = r.error();
    }
    EXPECT_TRUE(base::Contains(err.Message(), c.want)) << err.Message();
  }
}

TEST_F(HttpClientTest, IdleLimitCountsOnlyTimeSpentWaiting) {
  // The second line arrives soon after the first, but the reader is busy for longer than the
  // idle limit before it asks for it: the server was never silent while it was waited for.
  ASSERT_TRUE(server_->AddReplies(Reply({{{"text", "a"}}, {{"delay_ms", 100}}, {{"text", "b"}}})));
  HeadFirstClock clock;
  Client idle;
  // The limit sits between the two delays: the server pauses for 100 ms, the reader for 1000 ms. A
  // limit counted from the last byte received would run out during the reader's pause, while one
  // counted per wait does not.
  idle.idle_timeout = milliseconds(400);
  idle.clock = clock.Fn();
  auto r = idle.Post(base::Context::Background(), URL("/api/chat"), "application/json", "{}");
  ASSERT_TRUE(r) << r.error().Message();
  clock.Run();
  LineReader lines(r->body, 1024, 1 << 20);
  auto first = lines.Next();
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error().Message());
  std::this_thread::sleep_for(milliseconds(1000));  // a slow consumer, not a wait for the server
  int more = 0;
  for (;;) {
    auto line = lines.Next();
    ASSERT_TRUE(line) << line.error().Message();
    if (!*line) break;
    ++more;
  }
  EXPECT_EQ(more, 2);  // "b" and the final line
}

TEST_F(HttpClientTest, RefusedConnectionNamesTheRequest) {
  // A port that was just free: bind, read it, let go.
  auto s = fakes::FakeModelServer::Start();
  ASSERT_TRUE(s);
  // Copied out first, since the server that knows its address is destroyed on the next line.
  std::string url = (*s)->URL() + "/api/tags";
  s->reset();
  auto r = client_.Get(base::Context::Background(), url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "Get \"" + url + "\": ")) << r.error().Message();
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Sets the variable and remembers what was there. An empty old_ means that it was not set at
  // all, which the destructor restores by unsetting it rather than by setting an empty value.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    old_ = base::env::Get(name);
    base::env::Set(name, value.c_str());
  }
  // Objects for the same name may be nested, because scopes end in reverse order: the later one
  // puts back the value of the earlier one, and that one puts back the original.
  ~ScopedEnv() {
    if (old_) {
      base::env::Set(name_, old_->c_str());
    } else {
      base::env::Unset(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name has to outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(HttpClientTest, ProxyFromEnvironmentButNeverForLoopback) {
  // The fake server plays the proxy here. Names under .invalid never resolve, so a direct attempt
  // could not succeed, and an answer shows that the request went through the proxy.
  ScopedEnv proxy("http_proxy", server_->URL());
  ScopedEnv no_proxy("no_proxy", "");
  // An outside name goes to the proxy as an absolute request target.
  auto r = client_.Get(base::Context::Background(), "http://models.example.invalid/api/tags");
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = server_->Requests();
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0]["path"], "http://models.example.invalid/api/tags");

  // Loopback is reached directly even with a dead proxy configured.
  ScopedEnv dead("http_proxy", "http://127.0.0.1:9");
  auto direct = client_.Get(base::Context::Background(), URL("/api/tags"));
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->status, 200);
}

// Runs a program found through PATH, with its output discarded, and waits for it. Returns its exit
// code, or -1 when it could not be started or was ended by a signal. args is taken by value
// because argv needs writable pointers, and those point into these strings until the spawn is
// done.
int RunCommand(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = base::env::Environ();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  // posix_spawnp returns the error number itself and does not report through errno, so any value
  // other than 0 means that there is no child to wait for.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HttpClientTLS, VerifiesTheServerCertificate) {
  // The process id keeps test runs that go on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("tovrani-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // Makes a self-signed certificate. The subjectAltName entry carries the address because clients
  // match an IP address against that list, and -nodes leaves the key unencrypted so that the
  // server can load it without a passphrase.
  int rc = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1"});
  if (rc != 0) GTEST_SKIP() << "openssl could not make a test certificate";
  auto s = fakes::FakeModelServer::Start(json::object(), {"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(s) << s.error().Message();
  std::string url = (*s)->URL() + "/api/tags";

  Client trusting;
  // A self-signed certificate is its own issuer, so naming it as a trust anchor is enough for the
  // check to pass.
  trusting.transport = NewCurlTransport({.ca_file = cert});
  auto ok = trusting.Get(base::Context::Background(), url);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);

  Client plain;  // the system's trust store does not know the test certificate
  // The same server has just answered the trusting client, so a failure here comes from the
  // missing trust and not from a server that is down.
  auto refused = plain.Get(base::Context::Background(), url);
  EXPECT_FALSE(refused);
  std::filesystem::remove_all(dir);
}

// A loopback server that misbehaves on purpose: each accepted connection is handed to a
// callback on its own thread, which reads and writes raw bytes.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd, int nth)> on_conn) : on_conn_(std::move(on_conn)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind, and getsockname below writes it
    // back into this same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once fd_ and port_ are set. The loop ends when accept4 fails, which the
    // destructor brings about by shutting the listening socket down.
    acceptor_ = std::jthread([this] {
      for (int nth = 0;; ++nth) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Counted before the callback's thread starts, so once a client holds a reply, Accepted()
        // includes the connection it came over.
        ++accepted_;
        timeval tv{20, 0};  // a stuck client fails the test instead of hanging it
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The thread owns c and closes it when the callback returns, so a callback ends its
        // connection simply by returning. nth is copied because the loop goes on changing it.
        conns_.emplace_back([this, c, nth] {
          on_conn_(c, nth);
          ::close(c);
        });
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The order matters. The shutdown wakes the acceptor; after this join nothing adds to conns_,
    // so clearing it can join every connection's thread. The descriptor is closed last, so that
    // its number cannot be reused while accept4 still works on it.
    acceptor_.join();
    conns_.clear();
    ::close(fd_);
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

  // Reads one request (head and a Content-Length body) into pending; "" when the client is gone.
  static std::string ReadRequest(int fd, std::string& pending) {
    char buf[65536];
    for (;;) {
      auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t len = 0;
        // Searched in a lower-case copy, whose offsets also hold for pending. 16 is the length of
        // "content-length: ", and stoul stops at the CR after the digits.
        auto cl = base::ToLower(pending.substr(0, end)).find("content-length: ");
        if (cl != std::string::npos) len = std::stoul(pending.substr(cl + 16));
        // end is where the blank line begins, and 4 is its length. With a head of 60 bytes and the
        // 13-byte body {"model":"m"}, the request is complete at 77 bytes; whatever lies beyond
        // stays in pending for the next call.
        if (pending.size() >= end + 4 + len) {
          std::string req = pending.substr(0, end + 4 + len);
          pending.erase(0, end + 4 + len);
          return req;
        }
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // The end of the stream, a reset and the 20-second receive limit all end up here, so callers
      // cannot tell them apart.
      if (n <= 0) return "";
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  // MSG_NOSIGNAL keeps a client that has already left from ending the whole test process with
  // SIGPIPE.
  static void Send(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Waits until the client closes its end.
  static void AwaitClose(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  static void Reset(int fd) {
    // A linger time of zero makes close send a reset instead of an orderly end. Nothing happens
    // until that close, which the connection's thread does after the callback returns.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

 private:
  std::function<void(int, int)> on_conn_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<std::jthread> conns_;  // only the acceptor thread touches it until destruction
  std::jthread acceptor_;
};

TEST(HttpClientFailures, TransportFailuresCarryTheirKind) {
  using K = TransportFailure::Kind;
  using Behaviour = std::function<void(int)>;
  // Makes a server that reads one request, sends reply if there is one, and ends the connection by
  // a reset or an orderly close. The values are captured by copy because the returned function
  // outlives this call.
  auto head_then = [](std::string reply, bool reset) -> Behaviour {
    return [reply, reset](int fd) {
      std::string pending;
      // The request has to be read whole: closing a socket with unread data can send a reset, and
      // the case of a plain close would then show up as kResetOrRefused.
      if (RawServer::ReadRequest(fd, pending).empty()) return;
      if (!reply.empty()) RawServer::Send(fd, reply);
      if (reset) RawServer::Reset(fd);
    };
  };
  struct Case {
    const char* name;
    Behaviour server;
    K want;
    bool during_body;
    Client client = {};
    std::string url = "";   // instead of the server's
    std::string body = "";  // sent with POST when set
    bool curl = true;       // false: a reply curl reads its own way, only the local transport refuses
  };
  HeadFirstClock clock;
  Client idle;
  idle.idle_timeout = milliseconds(200);
  idle.clock = clock.Fn();
  Client whole;
  whole.timeout = milliseconds(200);
  auto silent = [](int fd) {
    std::string pending;
    (void)RawServer::ReadRequest(fd, pending);
    RawServer::AwaitClose(fd);
  };
  std::vector<Case> cases;
  cases.push_back({"closed without a reply", head_then("", false), K::kNoResponse, false});
  cases.push_back({"reset before a reply", head_then("", true), K::kResetOrRefused, false});
  // Ten of the announced 100 bytes arrive before the connection closes.
  cases.push_back({"body shorter than its length",
                   head_then("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false), K::kEarlyEnd, true});
  cases.push_back({"chunked body without its last chunk",
                   head_then("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false),
                   K::kEarlyEnd, true});
  // Three of ten bytes arrive and the connection stays open, so the body has not ended early; what
  // must end the read is the idle limit of 200 ms.
  cases.push_back({"silent after the head",
                   [](int fd) {
                     std::string pending;
                     (void)RawServer::ReadRequest(fd, pending);
                     RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
                     RawServer::AwaitClose(fd);
                   },
                   K::kTimeout, true, idle});
  cases.push_back({"no reply within the exchange limit", silent, K::kTimeout, false, whole});
  cases.push_back({"name that does not resolve", silent, K::kNameResolution, false, {}, "http://nothing.invalid/x"});
  // Only the head is awaited before the reset. The body is 64 MiB, far more than socket buffers
  // usually hold, so the client is still sending when the reset reaches it.
  cases.push_back({"reset while the body is sent",
                   [](int fd) {
                     char buf[4096];
                     std::string head;
                     while (head.find("\r\n\r\n") == std::string::npos) {
                       ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                       if (n <= 0) return;
                       head.append(buf, static_cast<std::size_t>(n));
                     }
                     RawServer::Reset(fd);
                   },
                   K::kResetOrRefused,
                   false,
                   {},
                   "",
                   std::string(64u << 20, 'x')});
  testing::RefusedPort refused;
  cases.push_back({"refused", silent, K::kResetOrRefused, false, {}, refused.URL() + "/x"});
  // Framing that states no length the reader could trust: the reply is refused, never cut or
  // run on at a guessed length.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  // In the chunk cases the head and a first chunk of "hello" are valid, so the request succeeds
  // and the failure appears while the body is read. A bad Content-Length is part of the head and
  // fails the request itself.
  cases.push_back(
      {"chunk size that is not hex", head_then(chunked + "zz\r\nmore\r\n0\r\n\r\n", false), K::kOther, true});
  cases.push_back({"negative chunk size", head_then(chunked + "-5\r\nworld\r\n0\r\n\r\n", false), K::kOther, true});
  // This is 2^64 + 5 in hex. Cut to 64 bits it would become 5, the very length of "world", and the
  // bad size would go unnoticed.
  cases.push_back({"chunk size past 16 hex digits",
                   head_then(chunked + "10000000000000005\r\nworld\r\n0\r\n\r\n", false), K::kOther, true});
  cases.push_back(
      {"negative length", head_then("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", false), K::kOther, false});
  // The same trap in decimal: 18446744073709551621 is 2^64 + 5 and would wrap to 5, the length of
  // "hello".
  cases.push_back({"length past 64 bits",
                   head_then("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\nhello", false),
                   K::kOther,
                   false,
                   {},
                   "",
                   "",
                   false});
  cases.push_back({"two different lengths",
                   head_then("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello", false),
                   K::kOther,
                   false,
                   {},
                   "",
                   "",
                   false});

  // Both transports: curl's, and the default's own sockets for this machine.
  for (auto& tc : cases)
    for (bool curl : {true, false}) {
      if (curl && !tc.curl) continue;
      SCOPED_TRACE(std::string(tc.name) + (curl ? " (curl)" : " (local)"));
      RawServer server([&](int fd, int) { tc.server(fd); });
      // A copy, so the transport set below does not stay in the table. It is declared after server
      // and so destroyed before it, as the server's destructor waits for its connection threads.
      Client c = tc.client;
      c.transport = curl ? NewCurlTransport() : NewTransport();  // no connection carried over from another case
      std::string url = tc.url.empty() ? server.URL("/x") : tc.url;
      clock.Hold();
      auto r = tc.body.empty() ? c.Get(base::Context::Background(), url)
                               : c.Post(base::Context::Background(), url, "text/plain", tc.body);
      base::Error err;
      if (tc.during_body) {
        ASSERT_TRUE(r) << r.error().Message();
        clock.Run();
        auto body = r->ReadAll();
        ASSERT_FALSE(body);
        err = body.error();
      } else {
        ASSERT_FALSE(r);
        err = r.error();
      }
      const auto* detail = base::As<TransportFailure>(err);
      ASSERT_NE(detail, nullptr) << err.Message();
      // Compared as integers so that a failed check prints readable values.
      EXPECT_EQ(static_cast<int>(detail->kind), static_cast<int>(tc.want)) << err.Message();
    }

  // A caller's own cancellation is not a transport failure.
  RawServer server([&](int fd, int) { silent(fd); });
  // The deadline belongs to the caller's context here, not to Client::timeout. The exchange limit
  // in the table above gives kTimeout, while this one must carry no TransportFailure at all.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(100));
  auto r = Client{}.Get(ctx, server.URL("/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<TransportFailure>(r.error()), nullptr) << r.error().Message();
}

TEST(HttpClientFailures, BodyIsNeverSentTwiceOnADeadReusedConnection) {
  for (bool curl : {true, false}) {
    SCOPED_TRACE(curl ? "curl" : "local");
    // The first connection answers one request, then takes the next one (body included) and
    // closes without a reply; later connections answer normally.
    std::atomic<int> posts{0};
    // On connection 0, i = 0 is the GET of /warm and gets its answer; i = 1 is the POST, which is
    // counted and then dropped. If the client sent it again, connection 1 would answer "ok" and
    // posts would reach 2.
    RawServer server([&](int fd, int nth) {
      std::string pending;
      for (int i = 0;; ++i) {
        std::string req = RawServer::ReadRequest(fd, pending);
        if (req.empty()) return;
        if (base::HasPrefix(req, "POST ")) ++posts;
        if (nth == 0 && i == 1) return;  // the body arrived; the connection dies unanswered
        RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    });
    Client c;
    c.transport = curl ? NewCurlTransport() : NewTransport();
    // The first request leaves a kept-alive connection for the second to reuse.
    auto w = c.Get(base::Context::Background(), server.URL("/warm"));
    ASSERT_TRUE(w) << w.error().Message();
    // Reads the body to its end, as a connection with unread reply bytes could not carry another
    // request.
    EXPECT_EQ(w->ReadAll().value_or(""), "ok");
    // Replaces the response with an error, which drops this handle on the body before the next
    // request is made.
    w = base::Fail(base::Error("released"));
    auto r = c.Post(base::Context::Background(), server.URL("/api/chat"), "application/json", R"({"model":"m"})");
    ASSERT_FALSE(r) << "a reply nobody sent";
    EXPECT_EQ(posts.load(), 1) << "the request reached the server once";
    const auto* detail = base::As<TransportFailure>(r.error());
    ASSERT_NE(detail, nullptr) << r.error().Message();
    EXPECT_EQ(static_cast<int>(detail->kind), static_cast<int>(TransportFailure::Kind::kNoResponse));

    // The client goes on with a fresh connection.
    auto again = c.Get(base::Context::Background(), server.URL("/after"));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->status, 200);
  }
}

// The default transport's own sockets: a connection whose reply was read whole serves the next
// request, one the server ends does not, a request without a body whose kept connection turned
// out dead goes once more on a new one, and a redirect is followed (by curl) to its end.
TEST(HttpClientLocal, KeepsConnectionsAliveAndFollowsRedirects) {
  std::atomic<int> served{0};
  // Requests are numbered per connection, so the expected trace is: connection 0 serves /a,
  // /chunked and /last and is then closed; connection 1 serves /b and dies at /c; connection 2
  // serves /c.
  RawServer server([&](int fd, int nth) {
    std::string pending;
    for (int i = 0;; ++i) {
      std::string req = RawServer::ReadRequest(fd, pending);
      if (req.empty()) return;
      if (nth == 1 && i == 1) return;  // the second connection dies unanswered at its second request
      ++served;
      if (base::HasPrefix(req, "GET /moved ")) {
        RawServer::Send(fd, "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n");
      } else if (base::HasPrefix(req, "GET /chunked ")) {
        // A chunk extension and a size of all 16 digits are still the framing the reader accepts.
        RawServer::Send(fd,
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nabc\r\n"
                        "0000000000000002\r\nde\r\n0\r\n\r\n");
      } else if (base::HasPrefix(req, "GET /last ")) {
        RawServer::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nlast");
        return;
      } else {
        // The length is given twice with the same value, which the reader accepts; two different
        // values are refused in the failure table above.
        RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok");
      }
    }
  });
  Client c;
  c.transport = NewTransport();
  // Reads each reply to its end and lets go of it before returning, so the connection is free for
  // the next call. The marker texts keep a failed request or read from passing for a body.
  auto get = [&](std::string_view path) {
    auto r = c.Get(base::Context::Background(), server.URL(path));
    EXPECT_TRUE(r) << path << ": " << r.error().Message();
    return r ? r->ReadAll().value_or("<error>") : std::string("<none>");
  };
  EXPECT_EQ(get("/a"), "ok");
  EXPECT_EQ(get("/chunked"), "abcde");
  EXPECT_EQ(get("/last"), "last");
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(get("/b"), "ok");  // a new connection: the server ended the first
  // Sending again is allowed here because a GET without a body repeats nothing harmful; the POST
  // in the test above must fail instead.
  EXPECT_EQ(get("/c"), "ok");  // taken on the second, which dies: sent again on a third
  EXPECT_EQ(server.Accepted(), 3);
  // The relative Location leads to /final, which falls into the last branch and answers "ok".
  // Accepted() is not checked from here on, since the curl transport that follows the redirect
  // opens connections of its own.
  EXPECT_EQ(get("/moved"), "ok");
  auto final = c.Get(base::Context::Background(), server.URL("/moved"));
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, 200);
}

TEST(HttpClientFailures, LineBreaksAndNulInHeadersAreRefusedBeforeSending) {
  RawServer server([](int fd, int) { RawServer::AwaitClose(fd); });
  struct Case {
    const char* name;
    std::string method, key, value;
  };
  // Each entry would change the request's framing if it were written out as it stands; the first
  // would add a header line of its own. The NUL value is built with an explicit length, because a
  // plain C string would end at the NUL and leave just "a".
  std::vector<Case> cases = {
      {"CR LF in a value", "GET", "Authorization", "Bearer k\r\nX-Injected: yes"},
      {"LF in a value", "GET", "X-Key", "a\nb"},
      {"CR in a value", "GET", "X-Key", "a\rb"},
      {"NUL in a value", "GET", "X-Key", std::string("a\0b", 3)},
      {"line break in a name", "GET", "X-Key\r\nX-Injected", "yes"},
      {"colon in a name", "GET", "X-Key: yes\r\nX", "v"},
      {"space in the method", "GET /other HTTP/1.1\r\nX:", "X-Key", "v"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientRequest req;
    req.method = tc.method;
    req.url = server.URL("/x");
    req.header.Set(tc.key, tc.value);
    auto r = Client{}.Do(base::Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Contains(r.error().Message(), "net/http: invalid")) << r.error().Message();
    // The transport refuses the same when it is used directly.
    auto direct = DefaultTransport()->RoundTrip(base::Context::Background(), req);
    EXPECT_FALSE(direct);
  }
  // Not even a connection was opened, so the check comes before connecting and not merely before
  // writing.
  EXPECT_EQ(server.Accepted(), 0);
}

}  // namespace
}  // namespace tovrani::net
