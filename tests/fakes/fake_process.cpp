/*
 * Spawns a python3 script with pipes on its standard input and output, learns its port from the
 * first line it prints, and exchanges single HTTP requests with it on loopback. Start returns a
 * plain struct that Control reads on each call and Stop tears down. The struct has no destructor
 * and its copies refer to the same child, so one owner must call Stop on one copy.
 */
#include "fakes/fake_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/env.hpp"

namespace tovrani::fakes {

namespace {

// Reads errno, so callers build the error before close or another call can change it.
base::Error Sys(std::string_view what) { return base::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Reads the first line the child prints, waiting at most timeout.
base::Result<std::string> ReadFirstLine(int fd, std::chrono::milliseconds timeout, std::string_view what) {
  std::string line;
  // One deadline covers the whole line, so a child that prints slowly cannot extend it byte by
  // byte.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Failf("{}: no port within the time limit", what);
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(Sys("poll"));
    // A timed-out poll goes back to the top, where the remaining time is used up and the error is
    // returned.
    if (r == 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Failf("{} exited before printing its port", what);
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::string FakeScriptPath(std::string_view file) {
  if (auto src = base::env::Get("TOVRANI_SOURCE_DIR"); src && !src->empty()) {
    return *src + "/tests/fakes/" + std::string(file);
  }
  return std::string(TOVRANI_FAKES_DIR) + "/" + std::string(file);
}

base::Result<FakeProcess> FakeProcess::Start(const std::string& path, const std::vector<std::string>& extra_args,
                                             std::string_view what) {
  int out_pipe[2], in_pipe[2];
  // Close-on-exec keeps the original descriptors out of the child. If it inherited the write end
  // of its own input, it would not see end of file when the parent closes its copy.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return base::Fail(Sys("pipe"));
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return base::Fail(Sys("pipe"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 puts the child in a new group numbered by its own pid, so Stop can signal the group
  // without hitting the test process.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> args = {"python3", path, "--port", "0", "--exit-on-stdin-eof"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change until the spawn returns; envp
  // depends on env in the same way.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = base::env::Environ();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "python3", &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's ends; with this one still open, a child that died early would not
  // show as end of file in ReadFirstLine.
  close(out_pipe[1]);
  close(in_pipe[0]);
  // posix_spawnp returns its error code, so the message uses rc and not errno.
  if (rc != 0) {
    close(out_pipe[0]);
    close(in_pipe[1]);
    return base::Fail(fmt::format("start python3 {}: {}", path, std::strerror(rc)));
  }
  FakeProcess p;
  p.pid = pid;
  p.stdin_fd = in_pipe[1];
  auto line = ReadFirstLine(out_pipe[0], std::chrono::seconds(60), what);
  close(out_pipe[0]);
  // atoi gives 0 for a line that does not start with a number, so such output fails the port check
  // below.
  if (line) p.port = std::atoi(line->c_str());
  if (!line || p.port <= 0) {
    p.Stop();
    if (!line) return base::Fail(line.error());
    return base::Failf("{} printed no port: {}", what, *line);
  }
  return p;
}

void FakeProcess::Stop() {
  if (stdin_fd >= 0) close(stdin_fd);
  stdin_fd = -1;
  if (pid > 0) {
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    int status = 0;
    // Waits without a time limit until the child has ended, retrying when a signal interrupts the
    // wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // With both fields reset, a second Stop on this object does nothing.
  pid = -1;
}

base::Result<std::pair<int, std::string>> FakeProcess::Control(std::string_view method, std::string_view path,
                                                               std::string_view body) const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(Sys("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto e = Sys("connect to fake");
    close(fd);
    return base::Fail(e);
  }
  // Asking the server to close the connection lets the receive loop treat end of stream as the end
  // of the reply.
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, path, body.size(), body);
  for (std::size_t off = 0; off < req.size();) {
    // send may take only part of the request, so off tracks the rest. MSG_NOSIGNAL turns a closed
    // connection into an error instead of a SIGPIPE.
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = Sys("send");
      close(fd);
      return base::Fail(e);
    }
    off += static_cast<std::size_t>(n);
  }
  std::string resp;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = Sys("recv");
      close(fd);
      return base::Fail(e);
    }
    if (n == 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  auto head_end = resp.find("\r\n\r\n");
  if (head_end == std::string::npos || resp.size() < 12) return base::Fail("fake: bad control reply");
  // In "HTTP/1.1 200" the status starts at offset 9 and ends at 12, hence the minimum size above.
  int status = std::atoi(resp.c_str() + 9);
  return std::make_pair(status, resp.substr(head_end + 4));
}

}  // namespace tovrani::fakes
