// The server under many keep-alive clients on loopback: 200 clients each send small GET
// requests back to back on their own connection for 10 s. Reports requests per second, the
// 99th-percentile latency and the process's resident memory after the run, and beside them the
// floor of the same run: the same clients for as long on a bare socket server, a thread per
// connection that answers each request with the same bytes and parses nothing
// (floor_requests_per_s, floor_p99_ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/server.hpp"

namespace tovrani::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 200;
constexpr auto kRun = std::chrono::seconds(10);

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one reply with a Content-Length body; false when the connection failed.
bool ReadReply(int fd, std::string& buf) {
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) {
        std::size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        if (buf.size() >= end + 4 + len) {
          buf.erase(0, end + 4 + len);
          return true;
        }
      }
    }
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// A numeric field of /proc/self/status ("VmRSS:", "VmSize:", "Threads:").
long StatusField(const std::string& name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  }
  return 0;
}

// The clients of one run against port: requests per second, p99 in ms, failures.
struct Load {
  double per_s = 0, p99_ms = 0;
  long failures = 0;
};

Load RunClients(int port) {
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<uint32_t>> lat_us(kClients);
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      int fd = Connect(port);
      if (fd < 0) {
        ++failures;
        return;
      }
      std::string buf;
      auto& mine = lat_us[i];
      mine.reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !ReadReply(fd, buf)) {
          ++failures;
          break;
        }
        mine.push_back(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
      }
      ::close(fd);
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : clients) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<uint32_t> all;
  for (auto& v : lat_us) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Load out;
  out.per_s = static_cast<double>(all.size()) / secs;
  out.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  out.failures = failures.load();
  return out;
}

// The floor: a bare socket server, a thread per connection answering every request (its head's
// end found) with the same reply the product's handler writes.
class BareServer {
 public:
  BareServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        conns_.emplace_back([c] { Serve(c); });
      }
    });
  }
  ~BareServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  static void Serve(int fd) {
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"ok\":true}\n";
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf;
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
      for (auto end = buf.find("\r\n\r\n"); end != std::string::npos; end = buf.find("\r\n\r\n")) {
        buf.erase(0, end + 4);
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
      }
    }
    ::close(fd);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // only the acceptor touches it until destruction
};

void BM_KeepAliveClients(benchmark::State& state) {
  Server server([](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write("{\"ok\":true}\n");
  });
  if (!server.Listen("127.0.0.1:0") || !server.Start()) {
    state.SkipWithError("cannot start the server");
    return;
  }
  int port = std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1));
  for (auto _ : state) {
    Load l = RunClients(port);
    state.counters["requests_per_s"] = l.per_s;
    state.counters["p99_ms"] = l.p99_ms;
    state.counters["failures"] = static_cast<double>(l.failures);
  }
  // Memory with the server still up once every client has left: finished connections
  // should have given their threads' stacks back by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  state.counters["rss_after_MiB"] = static_cast<double>(StatusField("VmRSS:")) / 1024.0;
  state.counters["vm_after_MiB"] = static_cast<double>(StatusField("VmSize:")) / 1024.0;
  state.counters["threads_after"] = static_cast<double>(StatusField("Threads:"));
  server.Stop();
  BareServer bare;
  Load floor = RunClients(bare.port());
  state.counters["floor_requests_per_s"] = floor.per_s;
  state.counters["floor_p99_ms"] = floor.p99_ms;
}
BENCHMARK(BM_KeepAliveClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tovrani::net
