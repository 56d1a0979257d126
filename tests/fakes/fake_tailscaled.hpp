#pragma once
// The tailnet daemon's local API on a Unix-domain socket, for tests: GETs are answered from a
// table of request target → (status, body), or, with a devices file, from that file read
// afresh on every request, so a test changes who a caller is by rewriting it. The file holds
// the daemon's own reply shapes:
//   {"status": <reply of /localapi/v0/status>,
//    "whois": {"<address without port>": <reply of /localapi/v0/whois>}}
// An address the file does not name is answered 404, as the daemon answers an unknown peer.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrani::fakes {

class FakeLocalAPI {
 public:
  explicit FakeLocalAPI(std::string path, std::string devices_file = "")
      : path_(std::move(path)), devices_(std::move(devices_file)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeLocalAPI() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  FakeLocalAPI(const FakeLocalAPI&) = delete;
  FakeLocalAPI& operator=(const FakeLocalAPI&) = delete;

  bool ok() const { return ok_; }
  void Answer(const std::string& target, int status, std::string body) {
    std::lock_guard lk(mu_);
    replies_[target] = {status, std::move(body)};
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::pair<int, std::string> FromFile(const std::string& target) const {
    std::ifstream in(devices_);
    const auto doc = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (!doc.is_object()) return {500, "devices file unreadable"};
    if (target == "/localapi/v0/status" && doc.contains("status")) return {200, doc["status"].dump()};
    const std::string prefix = "/localapi/v0/whois?addr=";
    if (target.rfind(prefix, 0) == 0 && doc.contains("whois")) {
      std::string addr = target.substr(prefix.size());
      if (const auto colon = addr.rfind(':'); colon != std::string::npos) addr.resize(colon);
      if (addr.size() > 2 && addr.front() == '[') addr = addr.substr(1, addr.size() - 2);
      if (doc["whois"].contains(addr)) return {200, doc["whois"][addr].dump()};
    }
    return {404, "no match for peer"};
  }

  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < (64u << 10)) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = req.find(' ');
      const auto sp2 = req.find(' ', sp1 + 1);
      const std::string target = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      std::pair<int, std::string> reply{404, "not found"};
      {
        std::lock_guard lk(mu_);
        seen_.push_back(target);
        if (auto it = replies_.find(target); it != replies_.end()) {
          reply = it->second;
        } else if (!devices_.empty()) {
          reply = FromFile(target);
        }
      }
      const std::string out = "HTTP/1.1 " + std::to_string(reply.first) +
                              " X\r\nContent-Length: " + std::to_string(reply.second.size()) +
                              "\r\nConnection: close\r\n\r\n" + reply.second;
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }

  std::string path_;
  std::string devices_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<std::string> seen_;
};

}  // namespace tovrani::fakes
