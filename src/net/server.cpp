// The listener and the life of each connection: accepting under the connection cap, reading
// request heads within their time limits, running the handler, and closing cleanly.
#include "net/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/strings.hpp"
#include "net/server_parts.hpp"

namespace tovrani::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using server_parts::ConnWriter;
using server_parts::DisconnectWatcher;

namespace {

// After the handler, at most this much unread request body is skipped to keep the connection.
constexpr int64_t kMaxPostHandlerDiscard = 256 * 1024;
// Idle probes of TCP keep-alive, in seconds.
constexpr int kKeepAliveSeconds = 15;

// The address a connection counts against: the peer's IP without its port (an IPv4 peer of a
// dual-stack listener in its plain form).
std::string ClientAddress(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const std::string host = ClientAddress(ep);
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]:" : host + ":") + std::to_string(ep.port());
}

using NowFunc = std::function<Clock::time_point()>;

// Waits until fd is readable or the deadline, on the clock now, passes (false). No deadline
// waits forever. A poll lasts at most what is left, so a clock moved on is seen within that.
// With take_waiting, bytes already waiting are read even past the deadline: a connection
// thread that started late must not cut a client whose request arrived in time.
bool WaitReadable(int fd, const NowFunc& now, std::optional<Clock::time_point> deadline, bool take_waiting = false) {
  for (;;) {
    int ms = -1;
    bool past = false;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now()).count();
      past = left <= 0;
      if (past && !take_waiting) return false;
      ms = past ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the read report it
    if (past) return false;
  }
}

std::optional<Clock::time_point> DeadlineAfter(const NowFunc& now, std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return now() + d;
}

// The socket as Beast's synchronous read stream, with a deadline over all reads through it.
class DeadlineStream {
 public:
  DeadlineStream(tcp::socket& sock, const NowFunc& now, std::optional<Clock::time_point> deadline,
                 bool take_waiting = false)
      : sock_(sock), now_(now), deadline_(deadline), take_waiting_(take_waiting) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    if (!WaitReadable(sock_.native_handle(), now_, deadline_, take_waiting_)) {
      ec = asio::error::timed_out;
      return 0;
    }
    return sock_.read_some(b, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket& sock_;
  const NowFunc& now_;
  std::optional<Clock::time_point> deadline_;
  bool take_waiting_;
};

}  // namespace

struct Server::State {
  std::mutex mu;
  std::condition_variable serving_cv;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::string addr;
  // The local address of every connection of a listener bound to one address; empty for a
  // wildcard listener, whose connections are each asked theirs. Guarded by mu.
  std::string conn_local;
  bool stopping = false;
  bool serving = false;
  Handler handler;
  std::size_t max_header_bytes = 1 << 20;
  std::chrono::milliseconds read_header_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  std::size_t max_connections = 0;
  std::chrono::milliseconds close_drain{0};
  NowFunc now = [] { return Clock::now(); };
  base::Context root = base::Context::Background();
  base::CancelFunc cancel_root;
  bool has_root = false;
  uint64_t next_id = 1;
  // Connection workers: a connection goes to an idle worker when there is one, or to a new
  // one; a worker serves connection after connection, so a steady load reuses the same
  // threads (and their malloc arenas) instead of starting one per connection. Workers idle
  // past worker_linger end, down to workers_kept.
  struct Job {
    uint64_t id;
    tcp::socket sock;
    Clock::time_point accepted;
    std::optional<tcp::endpoint> peer;  // as accept saw it
  };
  std::size_t workers_kept = 8;
  std::chrono::milliseconds worker_linger{30000};
  std::deque<Job> jobs;  // accepted connections no worker took yet
  std::size_t idle = 0;  // workers waiting for a job
  bool workers_quit = false;
  std::condition_variable work_cv;
  uint64_t next_worker = 1;
  std::map<uint64_t, std::jthread> conns;  // the workers, by worker id
  std::vector<uint64_t> finished;          // workers that ended, for the reaper to join
  std::condition_variable reap_cv;
  bool reaper_quit = false;
  std::jthread reaper;
  // Connections and taken-over connections, shut down by Stop, with the client address each
  // counts against and, while it waits for a request head, when it began to wait.
  struct Open {
    int fd;
    std::string client;
    uint64_t waiting;  // the order in which it began waiting; 0: a request is being served
  };
  uint64_t next_wait = 1;
  std::map<uint64_t, Open> open_fds;
  std::map<std::string, std::size_t> per_client;  // open connections by client address
  std::size_t max_per_client = 0;
  std::unique_ptr<DisconnectWatcher> watcher;

  // Joins connection threads as soon as they end, so their stacks go back at once.
  void ReapLoop() {
    for (;;) {
      std::vector<std::jthread> done;
      {
        std::unique_lock lk(mu);
        reap_cv.wait(lk, [&] { return !finished.empty() || reaper_quit; });
        for (uint64_t id : finished) {
          auto it = conns.find(id);
          if (it != conns.end()) {
            done.push_back(std::move(it->second));
            conns.erase(it);
          }
        }
        finished.clear();
        if (done.empty() && reaper_quit) return;
      }
      done.clear();  // joins, outside the lock
    }
  }

  void Unregister(uint64_t id) {
    std::lock_guard lk(mu);
    ForgetLocked(id);
  }
  void ForgetLocked(uint64_t id) {
    auto it = open_fds.find(id);
    if (it == open_fds.end()) return;
    if (auto c = per_client.find(it->second.client); c != per_client.end() && --c->second == 0) per_client.erase(c);
    open_fds.erase(it);
  }
  // Whether one more connection from client fits under both caps, once connections that wait
  // for a request head are closed to make room where needed.
  bool MakeRoomLocked(const std::string& client) {
    if (max_per_client > 0) {
      auto c = per_client.find(client);
      if (c != per_client.end() && c->second >= max_per_client && !EvictLocked(&client)) return false;
    }
    return max_connections == 0 || open_fds.size() < max_connections || EvictLocked(nullptr);
  }
  // Closes the connection (of client, when given) that has waited longest for a request head.
  // Its thread sees the end of the stream and ends; it no longer counts from now on.
  bool EvictLocked(const std::string* client) {
    auto oldest = open_fds.end();
    for (auto it = open_fds.begin(); it != open_fds.end(); ++it) {
      const Open& o = it->second;
      if (o.waiting == 0 || (client && o.client != *client)) continue;
      if (oldest == open_fds.end() || o.waiting < oldest->second.waiting) oldest = it;
    }
    if (oldest == open_fds.end()) return false;
    ::shutdown(oldest->second.fd, SHUT_RDWR);
    ForgetLocked(oldest->first);
    return true;
  }
  uint64_t RegisterLocked(int fd, std::string client) {
    uint64_t id = next_id++;
    ++per_client[client];
    open_fds.emplace(id, Open{fd, std::move(client), next_wait++});
    return id;
  }
  // A whole request head arrived: the connection is no longer one to close for room. False
  // when it was closed for room already; its request is then dropped unanswered.
  bool StartRequest(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = open_fds.find(id);
    if (it == open_fds.end()) return false;
    it->second.waiting = 0;
    return true;
  }
  void AwaitNextRequest(uint64_t id) {
    std::lock_guard lk(mu);
    if (auto it = open_fds.find(id); it != open_fds.end()) it->second.waiting = next_wait++;
  }
};

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

class ConnBody;

// Everything one connection owns, shared by its request body, its response writer and the
// connection loop, all on the connection's thread (handlers may hand writes to other threads,
// so the writer still locks).
struct ConnCtx final : server_parts::ConnIO {
  std::shared_ptr<Server::State> state;
  uint64_t id = 0;
  tcp::socket sock;
  beast::flat_buffer buf;
  std::string remote;
  bool released = false;     // the socket was handed to a Conn
  bool abort = false;        // end with a reset: a reply was cut short
  ConnBody* body = nullptr;  // the current request's body

  ConnCtx(std::shared_ptr<Server::State> s, uint64_t i, tcp::socket so)
      : state(std::move(s)), id(i), sock(std::move(so)) {}
  ~ConnCtx() override {
    if (released) return;
    // Unregister first, so Stop never shuts down a descriptor number that was reused.
    state->Unregister(id);
    boost::system::error_code ec;
    if (abort) {
      sock.set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      sock.shutdown(tcp::socket::shutdown_both, ec);
    }
    sock.close(ec);
  }

  base::Status WriteAll(std::string_view data) override {
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(data.data(), data.size()), ec);
    if (ec) return base::Fail("http: client went away: " + ec.message());
    return {};
  }

  base::Result<std::unique_ptr<Conn>> TakeOver() override {
    // Before the descriptor leaves this connection: once its new owner closes it, the number
    // may belong to another connection whose watch must stay.
    state->watcher->Remove(id);
    std::string buffered = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    boost::system::error_code ec;
    int fd = sock.release(ec);
    if (ec) return base::Fail("http: take over connection: " + ec.message());
    released = true;
    auto st = state;
    uint64_t my_id = id;
    return server_parts::NewTakenOverConn(fd, std::move(buffered), remote, [st, my_id] { st->Unregister(my_id); });
  }

  bool UnreadBodyForcesClose() override;

  // Closes the sending half, then reads and drops what the client still sends for a short
  // while, so the reply is not lost to a reset caused by unread data.
  void LingeringClose() {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    auto deadline = state->now() + state->close_drain;
    char sink[16384];
    while (WaitReadable(sock.native_handle(), state->now, deadline)) {
      std::size_t n = sock.read_some(asio::buffer(sink), ec);
      if (ec || n == 0) break;
    }
  }
};

// The request body of one request, read straight from the connection. Its progress is kept
// in atomics so the writer can ask about it from any thread without taking the body's lock.
class ConnBody : public Body {
 public:
  ConnBody(ConnCtx& conn, Parser& parser, int64_t content_length, bool expect_continue)
      : conn_(conn), parser_(parser), expect_continue_(expect_continue) {
    done_ = parser.is_done();
    remaining_ = parser.chunked() ? -1 : content_length;
  }

  void SetWriter(ConnWriter* w) { writer_ = w; }

  base::Result<std::size_t> Read(char* out, std::size_t n) override {
    std::lock_guard lk(mu_);
    if (!alive_) return base::Fail("http: invalid Read on closed Body");
    if (failed_) return base::Fail("http: request body could not be read");
    if (n == 0 || parser_.is_done()) return std::size_t{0};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (writer_) {
        if (auto st = writer_->SendContinue(); !st) {
          failed_ = true;
          return base::Fail(st.error());
        }
      }
    }
    while (!parser_.is_done()) {
      parser_.get().body().data = out;
      parser_.get().body().size = n;
      boost::system::error_code ec;
      bhttp::read_some(conn_.sock, conn_.buf, parser_, ec);
      std::size_t got = n - parser_.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        return base::Fail("http: read request body: " + ec.message());
      }
      Progress(got);
      if (got > 0) return got;
    }
    return std::size_t{0};
  }

  // After the handler: skips a small unread remainder so the connection can serve the next
  // request. True when the body is then wholly read.
  bool Discard(std::optional<Clock::time_point> deadline) {
    std::lock_guard lk(mu_);
    if (failed_) return false;
    DeadlineStream stream(conn_.sock, conn_.state->now, deadline);
    char sink[8192];
    int64_t skipped = 0;
    while (!parser_.is_done() && skipped <= kMaxPostHandlerDiscard) {
      parser_.get().body().data = sink;
      parser_.get().body().size = sizeof sink;
      boost::system::error_code ec;
      bhttp::read_some(stream, conn_.buf, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return false;
      std::size_t got = sizeof sink - parser_.get().body().size;
      skipped += static_cast<int64_t>(got);
      Progress(got);
    }
    return parser_.is_done();
  }

  // No more reads through stale request copies.
  void Detach() {
    std::lock_guard lk(mu_);
    alive_ = false;
  }
  bool Done() const { return done_.load(); }
  bool Failed() {
    std::lock_guard lk(mu_);
    return failed_;
  }

  // See ConnIO::UnreadBodyForcesClose.
  bool ForcesClose() const {
    if (done_.load()) return false;
    // The client waits for "100 Continue" that never came; it may or may not send the body.
    if (expect_continue_ && !continue_sent_.load()) return true;
    int64_t left = remaining_.load();
    return left < 0 || left > kMaxPostHandlerDiscard;
  }

 private:
  void Progress(std::size_t got) {
    if (remaining_.load() > 0) remaining_ -= static_cast<int64_t>(got);
    done_ = parser_.is_done();
  }

  std::mutex mu_;
  ConnCtx& conn_;
  Parser& parser_;
  ConnWriter* writer_ = nullptr;
  const bool expect_continue_;
  std::atomic<bool> continue_sent_{false};
  std::atomic<bool> done_{false};
  std::atomic<int64_t> remaining_{0};  // -1: unknown (chunked)
  bool alive_ = true;
  bool failed_ = false;
};

bool ConnCtx::UnreadBodyForcesClose() { return body != nullptr && body->ForcesClose(); }

void ReplyAndClose(ConnCtx& conn, const server_parts::Rejection& r) {
  (void)conn.WriteAll(server_parts::RejectionBytes(r));
  conn.LingeringClose();
}

// Set on the listener, the options every accepted connection inherits from it: small writes
// (server-sent events, flushed progress) do not wait for the peer's ACK, and a peer that
// vanished is found by keep-alive probes.
void SetConnectionOptions(tcp::acceptor& acc) {
  boost::system::error_code ec;
  acc.set_option(tcp::no_delay(true), ec);
  acc.set_option(asio::socket_base::keep_alive(true), ec);
  int fd = acc.native_handle();
  int secs = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

void ServeConn(std::shared_ptr<Server::State> state, Server::State::Job job) {
  ConnCtx conn(state, job.id, std::move(job.sock));
  const Clock::time_point accepted = job.accepted;
  boost::system::error_code ec;
  conn.remote = job.peer ? FormatEndpoint(*job.peer) : std::string();
  std::string local_addr;
  {
    std::lock_guard lk(state->mu);
    local_addr = state->conn_local;
  }
  if (local_addr.empty()) {
    auto local = conn.sock.local_endpoint(ec);
    if (!ec) local_addr = FormatEndpoint(local);
  }
  const int fd = conn.sock.native_handle();

  // The first head is timed from the connection; later ones from their first byte, after an
  // idle wait of their own.
  std::optional<Clock::time_point> head_deadline;
  if (state->read_header_timeout.count() > 0) head_deadline = accepted + state->read_header_timeout;
  for (bool first = true;; first = false) {
    if (!first) {
      state->AwaitNextRequest(job.id);
      if (conn.buf.size() == 0 && !WaitReadable(fd, state->now, DeadlineAfter(state->now, state->idle_timeout))) break;
      head_deadline = DeadlineAfter(state->now, state->read_header_timeout);
    }
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(state->max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    {
      // A head is bounded in bytes too, so reading what already waits past the deadline ends.
      DeadlineStream stream(conn.sock, state->now, head_deadline, true);
      bhttp::read_header(stream, conn.buf, parser, ec);
    }
    if (ec) {
      // A client that closes or stalls between (or in the middle of) requests gets no reply;
      // a malformed request gets the plain 400, an oversized head 431.
      if (ec == bhttp::error::header_limit) {
        ReplyAndClose(conn, {431, "431 Request Header Fields Too Large"});
      } else if (ec == bhttp::error::bad_transfer_encoding) {
        // Codings the parser cannot frame (chunked twice, or not last) get what any other
        // coding than chunked alone gets.
        ReplyAndClose(conn, {501, "Unsupported transfer encoding"});
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        ReplyAndClose(conn, {kStatusBadRequest, "400 Bad Request"});
      }
      break;
    }
    if (!state->StartRequest(job.id)) break;
    auto& msg = parser.get();
    Request req;
    Header fields;
    for (const auto& f : msg) fields.Add(std::string(f.name_string()), std::string(f.value()));
    if (auto rejected =
            server_parts::BuildRequest(msg.method_string(), msg.target(), msg.version(), std::move(fields), req)) {
      ReplyAndClose(conn, *rejected);
      break;
    }
    req.remote_addr = conn.remote;
    req.local_addr = local_addr;
    if (auto cl = parser.content_length()) {
      req.content_length = static_cast<int64_t>(*cl);
    } else {
      req.content_length = parser.chunked() ? -1 : 0;
    }
    if (req.target == "*" && req.method == "OPTIONS") {
      // The server-wide OPTIONS request has no handler.
      if (!conn.WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) break;
      if (!parser.is_done() || !parser.keep_alive()) break;
      continue;
    }
    bool expect_continue =
        req.proto_major == 1 && req.proto_minor >= 1 && base::EqualFold(req.header.Get("Expect"), "100-continue");

    auto [ctx, cancel] = base::WithCancel(state->root);
    req.ctx = ctx;
    auto body = std::make_shared<ConnBody>(conn, parser, req.content_length, expect_continue);
    req.body = body;
    conn.body = body.get();
    bool stopping;
    {
      std::lock_guard lk(state->mu);
      stopping = state->stopping;
    }
    ConnWriter w(conn, req, cancel, !parser.keep_alive() || stopping);
    body->SetWriter(&w);

    state->watcher->Add(job.id, fd, cancel);
    bool failed = false;
    try {
      if (state->handler) {
        state->handler(w, req);
      } else {
        NotFound(w, req);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tovrani: http: handler for %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                   e.what());
      failed = true;
    } catch (...) {
      std::fprintf(stderr, "tovrani: http: handler for %s %s failed\n", req.method.c_str(), req.path.c_str());
      failed = true;
    }
    state->watcher->Remove(job.id);
    body->Detach();
    cancel();
    if (w.Hijacked()) return;  // the Conn owns the socket now
    if (failed && !w.ReplaceWithServerError()) {
      conn.abort = true;
      break;
    }
    w.Finish();
    conn.body = nullptr;

    bool keep = !w.CloseAfter() && !body->Failed();
    if (keep && !body->Done()) keep = body->Discard(DeadlineAfter(state->now, state->read_header_timeout));
    if (!keep) {
      if (!body->Done()) conn.LingeringClose();
      break;
    }
  }
}

// A worker: serves its first connection, then whatever the acceptor queues, until the server
// stops or it has been idle long enough while enough others are kept.
void Worker(std::shared_ptr<Server::State> state, uint64_t worker, Server::State::Job first) {
  std::optional<Server::State::Job> job(std::move(first));
  std::unique_lock lk(state->mu);
  for (;;) {
    if (job) {
      lk.unlock();
      ServeConn(state, std::move(*job));
      job.reset();
      lk.lock();
    }
    ++state->idle;
    for (;;) {
      bool woke = state->work_cv.wait_for(lk, state->worker_linger,
                                          [&] { return !state->jobs.empty() || state->workers_quit; });
      if (woke || state->idle > state->workers_kept) break;
    }
    --state->idle;
    if (state->jobs.empty() || state->workers_quit) break;
    job.emplace(std::move(state->jobs.front()));
    state->jobs.pop_front();
  }
  state->finished.push_back(worker);
  state->reap_cv.notify_one();
}

// At a cap with no connection to close for room: a short reply without a thread, then close.
void RefuseBusy(tcp::socket& sock) {
  int fd = sock.native_handle();
  static const std::string kReply =
      server_parts::RejectionBytes({kStatusServiceUnavailable, "503 Service Unavailable"});
  (void)::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // Whatever the client already sent is dropped without waiting, so closing sends no reset.
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

}  // namespace

ConnectionCaps CapsForDescriptorLimit(uint64_t limit) {
  // A quarter of what is left after a reserve for the process's own files: the web server and
  // the engine, each connection forwarded from one to the other taking one more descriptor,
  // stay within three quarters.
  constexpr uint64_t kReserve = 64, kMin = 16, kMax = 4096;
  const uint64_t total = std::clamp<uint64_t>(limit > kReserve ? (limit - kReserve) / 4 : 0, kMin, kMax);
  return {static_cast<std::size_t>(total), static_cast<std::size_t>(total / 4)};
}

namespace {

uint64_t DescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return r.rlim_cur;
}

}  // namespace

Server::Server() : state_(std::make_shared<State>()) {
  const ConnectionCaps caps = CapsForDescriptorLimit(DescriptorLimit());
  max_connections = caps.total;
  max_connections_per_client = caps.per_client;
}
Server::Server(Handler h) : Server() { handler = std::move(h); }
Server::~Server() { Stop(); }

base::Status Server::Listen(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("listen tcp {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  char* end = nullptr;
  long pnum = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || pnum < 0 || pnum > 65535) {
    return base::Failf("listen tcp {}: invalid port", addr);
  }
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(pnum));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(pnum));
  } else {
    tcp::resolver resolver(state_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return base::Failf("listen tcp {}: {}", addr, ec.message());
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4())
        candidates.insert(candidates.begin(), r.endpoint());
      else
        candidates.push_back(r.endpoint());
    }
  }
  std::string last_error = "no address";
  for (const auto& ep : candidates) {
    tcp::acceptor acc(state_->ioc);
    acc.open(ep.protocol(), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    if (host.empty() && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    SetConnectionOptions(acc);
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    auto local = acc.local_endpoint(ec);
    std::lock_guard lk(state_->mu);
    state_->addr = ec ? std::string(addr) : FormatEndpoint(local);
    state_->conn_local = ec || local.address().is_unspecified() ? std::string() : FormatEndpoint(local);
    if (host.empty() && !ec) {
      // A wildcard listener reports its port with the wildcard host of its family.
      state_->addr = (ep.address().is_v6() ? "[::]:" : "0.0.0.0:") + std::to_string(local.port());
    }
    state_->acceptor.emplace(std::move(acc));
    return {};
  }
  return base::Failf("listen tcp {}: {}", addr, last_error);
}

std::string Server::Addr() const {
  std::lock_guard lk(state_->mu);
  return state_->addr;
}

std::size_t Server::ConnectionThreads() const {
  std::lock_guard lk(state_->mu);
  return state_->conns.size() - state_->finished.size() - state_->idle;
}

std::size_t Server::Threads() const {
  std::lock_guard lk(state_->mu);
  return state_->conns.size();
}

base::Status Server::Serve() {
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    if (!st->acceptor) return base::Fail("http: Serve before Listen");
    if (st->stopping) return {};
    if (st->serving) return base::Fail("http: server is already serving");
    st->serving = true;
    st->handler = handler;
    st->max_header_bytes = max_header_bytes;
    st->read_header_timeout = read_header_timeout;
    st->idle_timeout = idle_timeout;
    st->max_connections = max_connections;
    st->max_per_client = max_connections_per_client;
    st->close_drain = close_drain;
    if (clock) st->now = clock;
    st->workers_kept = idle_threads_kept;
    st->worker_linger = idle_thread_linger;
    auto [root, cancel] = base::WithCancel(base_context);
    st->root = root;
    st->cancel_root = cancel;
    st->has_root = true;
    if (!st->watcher) st->watcher = std::make_unique<DisconnectWatcher>();
    if (!st->reaper.joinable()) st->reaper = std::jthread([s = st.get()] { s->ReapLoop(); });
  }
  base::Status result;
  int backoff_ms = 5;
  for (;;) {
    tcp::socket sock(st->ioc);
    boost::system::error_code ec;
    tcp::endpoint peer_ep;  // from the accept itself, not asked of the socket again
    st->acceptor->accept(sock, peer_ep, ec);
    auto accepted = st->now();
    {
      std::lock_guard lk(st->mu);
      if (st->stopping) break;
    }
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again) {
        // Temporary: wait a little and go on, as the load that caused it passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      result = base::Failf("accept tcp {}: {}", Addr(), ec.message());
      break;
    }
    backoff_ms = 5;
    std::optional<tcp::endpoint> peer = peer_ep;
    std::string client = peer ? ClientAddress(*peer) : std::string();
    std::unique_lock lk(st->mu);
    if (st->stopping) break;  // sock closes as it goes
    if (!st->MakeRoomLocked(client)) {
      lk.unlock();
      RefuseBusy(sock);
      continue;
    }
    uint64_t id = st->RegisterLocked(sock.native_handle(), std::move(client));
    State::Job job{id, std::move(sock), accepted, peer};
    if (st->jobs.size() < st->idle) {
      st->jobs.push_back(std::move(job));
      st->work_cv.notify_one();
      continue;
    }
    uint64_t worker = st->next_worker++;
    try {
      st->conns.emplace(worker, std::jthread(Worker, st, worker, std::move(job)));
    } catch (const std::exception&) {
      st->ForgetLocked(id);
    }
  }
  {
    std::lock_guard lk(st->mu);
    st->serving = false;
  }
  st->serving_cv.notify_all();
  return result;
}

base::Status Server::Start() {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->acceptor) return base::Fail("http: Start before Listen");
  }
  // Serve copies the fields under the lock before the thread is visible to Stop.
  serve_thread_ = std::jthread([this] {
    auto st = Serve();
    if (!st) std::fprintf(stderr, "tovrani: http: %s\n", st.error().Message().c_str());
  });
  return {};
}

base::Status Server::ListenAndServe(std::string_view addr) {
  if (auto st = Listen(addr); !st) return st;
  return Serve();
}

void Server::Stop() {
  auto st = state_;
  bool has_root;
  {
    std::lock_guard lk(st->mu);
    st->stopping = true;
    if (st->acceptor) ::shutdown(st->acceptor->native_handle(), SHUT_RDWR);
    for (const auto& [id, open] : st->open_fds) ::shutdown(open.fd, SHUT_RDWR);
    has_root = st->has_root;
  }
  if (has_root) st->cancel_root();
  if (serve_thread_.joinable()) serve_thread_.join();
  std::jthread reaper;
  std::deque<State::Job> unserved;  // closed as they go
  {
    std::unique_lock lk(st->mu);
    st->serving_cv.wait(lk, [&] { return !st->serving; });
    st->reaper_quit = true;
    st->workers_quit = true;
    reaper.swap(st->reaper);
    unserved.swap(st->jobs);
    for (const auto& j : unserved) st->ForgetLocked(j.id);
  }
  st->work_cv.notify_all();
  st->reap_cv.notify_all();
  if (reaper.joinable()) reaper.join();
  std::map<uint64_t, std::jthread> conns;
  {
    std::lock_guard lk(st->mu);
    conns.swap(st->conns);
    st->finished.clear();
  }
  conns.clear();  // joins every connection thread
  std::unique_ptr<DisconnectWatcher> watcher;
  {
    std::lock_guard lk(st->mu);
    watcher.swap(st->watcher);
    if (st->acceptor) {
      boost::system::error_code ec;
      st->acceptor->close(ec);
    }
  }
  watcher.reset();
}

}  // namespace tovrani::net
