// The server under many keep-alive clients on loopback: 200 clients each send small GET
// requests back to back on their own connection for 10 s. Reports requests per second, the
// 99th-percentile latency and the process's resident memory after the run.
#include <benchmark/benchmark.h>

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
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  for (auto _ : state) {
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
    double p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    state.counters["requests_per_s"] = static_cast<double>(all.size()) / secs;
    state.counters["p99_ms"] = p99_ms;
    state.counters["failures"] = static_cast<double>(failures.load());
  }
  // Memory with the server still up once every client has left: finished connections
  // should have given their threads' stacks back by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  state.counters["rss_after_MiB"] = static_cast<double>(StatusField("VmRSS:")) / 1024.0;
  state.counters["vm_after_MiB"] = static_cast<double>(StatusField("VmSize:")) / 1024.0;
  state.counters["threads_after"] = static_cast<double>(StatusField("Threads:"));
  server.Stop();
}
BENCHMARK(BM_KeepAliveClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tovrani::net
