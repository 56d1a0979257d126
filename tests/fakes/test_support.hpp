#pragma once
// Small helpers that many packages' tests share: ports for refused connections and for children,
// waiting for a condition, and stub programs written into a test's folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace tovrani::testing {

// A loopback port where connections are refused for as long as the object lives: the port is
// bound here (port 0, read back) and never listened on, so no other program can take it
// meanwhile. Shared, it is bound with SO_REUSEPORT, for a child that must be told its port and
// cannot report one it chose itself: the child binds the same port with SO_REUSEPORT too, and
// only its listening socket takes connections.
class RefusedPort {
 public:
  explicit RefusedPort(bool shared = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (shared) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Polls f until it holds or the limit passes (generous: test machines may be loaded).
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// Writes an executable script dir/name and returns its path.
inline std::string WriteExecutable(const std::string& dir, const std::string& name, const std::string& body) {
  std::string p = dir + "/" + name;
  std::ofstream(p) << body;
  ::chmod(p.c_str(), 0755);
  return p;
}

// A fresh folder under the temporary directory, removed with everything in it when the object
// goes. The one temporary folder of every package's tests.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovrani-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  // Background work of a test may still write or remove files while the folder goes, so the
  // removal tries again and never throws.
  ~TempDir() {
    for (int i = 0; i < 5; ++i) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      if (!ec) break;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::filesystem::path Path() const { return path_; }
  // Writes name with content (bytes as given) and returns its path.
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Writes an executable shell script name running body and returns its path.
  std::string Script(const std::string& name, const std::string& body) const {
    return WriteExecutable(path_, name, "#!/bin/sh\n" + body);
  }

 private:
  std::string path_;
};

}  // namespace tovrani::testing
