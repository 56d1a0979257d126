// Fan-out of bus events to stream clients over loopback: 100 clients (half server-sent
// events, half WebSocket) and one client alone; reports the added latency from Publish to
// the client's read as p50/p99 counters in microseconds, and beside them the floor of the same
// run (floor_all_p50_us …): the same clients on bare sockets, each event's line (encoded once)
// written to every socket in turn on the publishing thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "gateway/streams/streams.hpp"
#include "net/mux.hpp"
#include "net/server.hpp"

namespace tovrani::gateway::streams {
namespace {

using Clock = std::chrono::steady_clock;

// Publisher and readers run in one process and use this same steady clock, so their stamps can be
// subtracted and a change of the wall clock does not disturb them.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// mu guards the two vectors while client threads append. They are read without it only after the
// clients have been destroyed, which joins those threads.
struct Latencies {
  std::mutex mu;
  std::vector<int64_t> ns;           // every client
  std::vector<int64_t> observed_ns;  // the first client only
  // Counts samples over all clients and is raised after the sample is stored. It is atomic so that
  // the publishing thread can wait on it without taking mu.
  std::atomic<int> got{0};
};

// One raw client: reads the stream and notes when each marked event arrives.
class Client {
 public:
  // Connects, sends the request and starts the reader last, when the members it uses are set. Only
  // the port is taken from addr; the host is fixed to loopback.
  Client(const std::string& addr, bool ws, Latencies* lat, bool observed) : lat_(lat), observed_(observed) {
    auto colon = addr.rfind(':');
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // RawFanout reads just up to the blank line, so either form of request works against it as
    // well.
    std::string req = ws ? "GET /ws HTTP/1.1\r\nHost: " + addr +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\n\r\n"
                         : "GET /events HTTP/1.1\r\nHost: " + addr + "\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: shutdown wakes the blocked recv so that Loop returns, join waits for that,
  // and only then may the descriptor be closed and its number reused.
  ~Client() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  // Searches the raw bytes for the marker without parsing HTTP or WebSocket framing. The payload
  // is plain text in both kinds of stream, so one loop serves both.
  void Loop() {
    std::string buf;
    char tmp[65536];
    std::size_t scan = 0;
    static constexpr std::string_view kMark = "\"bench_t\":";
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      // Taken once per read, before any parsing, so events that arrive in the same read share one
      // arrival time.
      int64_t now = NowNs();
      buf.append(tmp, static_cast<std::size_t>(n));
      for (;;) {
        auto p = buf.find(kMark, scan);
        if (p == std::string::npos) break;
        auto start = p + kMark.size();
        // If the buffer ends in "bench_t":123, more digits may follow, so scan stays put and the
        // next read finds the marker again with the whole number. A marker cut in two is found the
        // same way.
        auto end = buf.find_first_not_of("0123456789", start);
        if (end == std::string::npos) break;  // the number is not complete yet
        int64_t t = 0;
        std::from_chars(buf.data() + start, buf.data() + end, t);
        {
          std::lock_guard lk(lat_->mu);
          lat_->ns.push_back(now - t);
          if (observed_) lat_->observed_ns.push_back(now - t);
        }
        lat_->got.fetch_add(1);
        scan = end;
      }
      // Drops the parsed part only once it exceeds 1048576 bytes, which avoids shifting the buffer
      // after each event. scan must return to 0 because the offsets have moved.
      if (scan > 1 << 20) {
        buf.erase(0, scan);
        scan = 0;
      }
    }
  }
  int fd_;
  Latencies* lat_;
  bool observed_;
  std::thread thread_;
};

// The floor's server: each accepted connection's request is read and answered with a bare head,
// then Publish writes one line to every connection on the caller's thread.
class RawFanout {
 public:
  // The port is left at zero, so the system picks a free one, and getsockname reads it back for
  // Addr().
  explicit RawFanout(int clients) : want_(clients) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    acceptor_ = std::thread([this] {
      while (static_cast<int>(Ready()) < want_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head;
        char tmp[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
          if (n <= 0) break;
          head.append(tmp, static_cast<std::size_t>(n));
        }
        static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        // The connection is listed only after its head has been sent, so Publish cannot write an
        // event ahead of the head and Ready() counts only clients that can receive.
        std::lock_guard lk(mu_);
        conns_.push_back(c);
      }
    });
  }
  // Shutting down the listening socket ends an accept4 that is still waiting, so the join returns
  // even when fewer clients than expected came.
  ~RawFanout() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  const std::string& Addr() const { return addr_; }
  std::size_t Ready() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  // Writes to the sockets one after another, so the latency of a later connection includes the
  // sends before it.
  void Publish(const std::string& line) {
    std::lock_guard lk(mu_);
    for (int c : conns_) (void)::send(c, line.data(), line.size(), MSG_NOSIGNAL);
  }

 private:
  int fd_ = -1;
  int want_;
  std::string addr_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread acceptor_;
};

// Sorts v in place and picks by index: with 300 samples p50 is element 150 and p99 element 297.
// Without samples no counter is set. Dividing by 1000 turns nanoseconds into microseconds.
void PutLatencies(benchmark::State& state, std::vector<int64_t>& v, const std::string& prefix) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters[prefix + "p50_us"] = v[v.size() / 2] / 1000.0;
  state.counters[prefix + "p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)] / 1000.0;
}

// The floor: as many events as the run published, through RawFanout to the same clients.
void RawFloor(benchmark::State& state, int clients, int64_t events) {
  RawFanout raw(clients);
  Latencies lat;
  {
    std::vector<std::unique_ptr<Client>> cs;
    // Odd clients use WebSocket and even ones server-sent events. Client 0 is the observed one, so
    // a run with a single client measures server-sent events.
    for (int i = 0; i < clients; ++i) cs.push_back(std::make_unique<Client>(raw.Addr(), i % 2 == 1, &lat, i == 0));
    while (static_cast<int>(raw.Ready()) < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int want = 0;
    for (int64_t i = 0; i < events; ++i) {
      want += clients;
      // The stamp is taken before the line is formatted, so the floor includes the cost of
      // encoding it once. Doubled braces are literal ones in fmt.
      raw.Publish(fmt::format("data: {{\"bench_t\":{},\"text\":\"{}\"}}\n\n", NowNs(), std::string(200, 'x')));
      auto limit = Clock::now() + std::chrono::seconds(10);
      while (lat.got.load() < want && Clock::now() < limit) std::this_thread::yield();
    }
  }
  PutLatencies(state, lat.ns, "floor_all_");
  PutLatencies(state, lat.observed_ns, "floor_one_");
}

void Run(benchmark::State& state, int clients) {
  auto deps = std::make_shared<Deps>();
  deps->Bus = bus::Bus::New("");
  net::ServeMux mux;
  for (auto& r : Routes(deps)) (void)mux.Handle(r.pattern, r.handler);
  net::Server server;
  server.handler = mux.AsHandler();
  (void)server.Listen("127.0.0.1:0");
  (void)server.Start();
  Latencies lat;
  {
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < clients; ++i) cs.push_back(std::make_unique<Client>(server.Addr(), i % 2 == 1, &lat, i == 0));
    while (deps->Presence->LiveClients() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A running total that is compared with got: after the third event to 100 clients it is 300.
    // Waiting for it keeps events from queueing behind each other, and the 10 second limit keeps a
    // lost event from hanging the run.
    int want = 0;
    for (auto _ : state) {
      want += clients;
      deps->Bus->Publish("bench.tick", "", {{"bench_t", NowNs()}, {"text", std::string(200, 'x')}});
      auto limit = Clock::now() + std::chrono::seconds(10);
      while (lat.got.load() < want && Clock::now() < limit) std::this_thread::yield();
    }
  }
  server.Stop();
  PutLatencies(state, lat.ns, "all_");
  PutLatencies(state, lat.observed_ns, "one_");
  state.counters["clients"] = clients;
  // Runs after the timed loop, with the same number of events, so it adds counters but no measured
  // time.
  RawFloor(state, clients, state.iterations());
}

void BM_FanOut100(benchmark::State& state) { Run(state, 100); }
void BM_OneClient(benchmark::State& state) { Run(state, 1); }
// Real time is used because the work happens on server and client threads, which the CPU time of
// the main thread would not show.
BENCHMARK(BM_FanOut100)->Iterations(300)->UseRealTime();
BENCHMARK(BM_OneClient)->Iterations(1000)->UseRealTime();

}  // namespace
}  // namespace tovrani::gateway::streams
