// The stdio transport: one JSON-RPC message per line on a child's standard input and output.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/error.hpp"
#include "mcpclient/mcpclient.hpp"

namespace tovrani::mcpclient {
namespace {

constexpr std::size_t kReadChunk = 64u << 10;

// write(2) that reports EPIPE instead of letting SIGPIPE end the program.
ssize_t WriteNoSigpipe(int fd, const char* p, std::size_t n) {
  // The signal mask belongs to the calling thread, so SIGPIPE is held back here without changing
  // how other threads treat it.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, p, n);
  // The calls below may overwrite errno: a drain that finds nothing left sets EAGAIN, which Send
  // would take for a full pipe instead of a broken one.
  int err = errno;
  if (r < 0 && err == EPIPE) {
    timespec zero{0, 0};
    // A SIGPIPE still pending would be delivered as soon as the old mask returns, so it is
    // consumed first. The zero timeout makes this return at once when none is pending.
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

// Nothing reads the counter back, so once signalled the eventfd stays readable and every later
// poll sees it too.
void Signal(int efd) {
  uint64_t one = 1;
  ssize_t r = ::write(efd, &one, sizeof one);
  (void)r;
}

// Callers' threads write under mu_, while one reader thread delivers incoming lines to rx_.
// close_efd_ wakes a waiting writer and stop_efd_ the reader, so Close ends only the writing side
// and the reader goes on until the stream ends or the destructor stops it.
class StdioTransport final : public Transport {
 public:
  StdioTransport(int in_fd, int out_fd, int close_efd, int stop_efd, Receiver& rx)
      : in_fd_(in_fd), out_fd_(out_fd), close_efd_(close_efd), stop_efd_(stop_efd), rx_(rx) {
    // Started in the body, once all members are set. rx_ may be called before the constructor
    // returns.
    reader_ = std::jthread([this] { ReadLoop(); });
  }

  ~StdioTransport() override {
    (void)Close();
    // The reader polls out_fd_ and stop_efd_, so it is stopped and joined before they are closed;
    // otherwise it could read from a reused descriptor number.
    Signal(stop_efd_);
    if (reader_.joinable()) reader_.join();
    ::close(out_fd_);
    ::close(close_efd_);
    ::close(stop_efd_);
  }

  base::Status Send(const base::Context& ctx, std::string_view message) override {
    // The newline is the frame, so message must not contain a raw one. The lock is kept until the
    // last byte, so lines of concurrent senders never mix.
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    std::lock_guard lk(mu_);
    if (in_fd_ < 0) return base::Fail("write to MCP server: standard input is closed");
    std::size_t off = 0;
    while (off < line.size()) {
      ssize_t n = WriteNoSigpipe(in_fd_, line.data() + off, line.size() - off);
      if (n > 0) {
        // A pipe may take only part: if 65536 of 100001 bytes go out, the next round writes the
        // remaining 34465.
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::SysError("write", errno));
      // The pipe is full: wait until the child reads, the transport closes or ctx ends.
      pollfd fds[2] = {{in_fd_, POLLOUT, 0}, {close_efd_, POLLIN, 0}};
      // ctx has no descriptor to poll, so the wait is cut into 100 ms slices and its end is
      // noticed at the next one.
      int pr = ::poll(fds, 2, 100);
      if (pr < 0 && errno != EINTR) return base::Fail(base::SysError("poll", errno));
      if (fds[1].revents & POLLIN) return base::Fail("write to MCP server: standard input is closed");
      if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::kCanceled));
    }
    return base::Ok();
  }

  base::Status Close() override {
    if (closed_.exchange(true)) return base::Ok();
    // Must come before the lock: a writer waiting in poll holds mu_, and Close would otherwise
    // wait until the child reads.
    Signal(close_efd_);  // releases a writer waiting on a full pipe
    std::lock_guard lk(mu_);
    if (in_fd_ >= 0) {
      ::close(in_fd_);
      in_fd_ = -1;
    }
    return base::Ok();
  }

 private:
  void ReadLoop() {
    std::string line;
    std::unique_ptr<char[]> chunk(new char[kReadChunk]);
    auto deliver = [&](std::string_view l) {
      // Accepts lines ending in CRLF. A blank line is still dispatched, as an empty message.
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      rx_.Dispatch(l);
    };
    while (true) {
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {stop_efd_, POLLIN, 0}};
      int pr = ::poll(fds, 2, -1);
      if (pr < 0) {
        if (errno == EINTR) continue;
        rx_.Finish("");
        return;
      }
      // Tested before reading, so output still in the pipe is dropped and Finish is not called.
      if (fds[1].revents & POLLIN) return;  // the transport is being destroyed
      ssize_t n = ::read(out_fd_, chunk.get(), kReadChunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        rx_.Finish("");
        return;
      }
      if (n == 0) {
        // A last line without a newline still counts as a message.
        if (!line.empty()) deliver(line);
        rx_.Finish("");
        return;
      }
      std::string_view data(chunk.get(), static_cast<std::size_t>(n));
      while (!data.empty()) {
        const char* nl = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
        std::size_t seg = nl ? static_cast<std::size_t>(nl - data.data()) : data.size();
        // Checked before appending, so the buffer never outgrows the limit. A line of exactly
        // 33554432 bytes, newline not counted, still passes.
        if (line.size() + seg > kMaxMessage) {
          rx_.Finish("the MCP server sent a message longer than 32 MiB");
          return;
        }
        if (nl == nullptr) {
          line.append(data);
          break;
        }
        if (line.empty()) {
          // A line that lies whole in the chunk is passed without copying; the view holds only
          // until the next read. For a chunk "A\nB\nC", A and B are delivered here and C waits in
          // line.
          deliver(data.substr(0, seg));
        } else {
          line.append(data.substr(0, seg));
          deliver(line);
          line.clear();
          // clear keeps the capacity, so one huge message would otherwise hold its memory for the
          // rest of the connection.
          if (line.capacity() > kReadChunk) line.shrink_to_fit();
        }
        data.remove_prefix(seg + 1);
      }
    }
  }

  std::mutex mu_;  // serialises writes and the close of standard input
  // Guarded by mu_; -1 once closed, which makes later sends fail.
  int in_fd_;
  const int out_fd_;
  const int close_efd_;
  const int stop_efd_;
  Receiver& rx_;
  std::atomic<bool> closed_{false};
  std::jthread reader_;
};

}  // namespace

base::Result<std::shared_ptr<Client>> AttachPipes(int stdin_write_fd, int stdout_read_fd) {
  int close_efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int stop_efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (close_efd < 0 || stop_efd < 0) {
    // Saved before the closes, which may change errno.
    int err = errno;
    if (close_efd >= 0) ::close(close_efd);
    if (stop_efd >= 0) ::close(stop_efd);
    ::close(stdin_write_fd);
    ::close(stdout_read_fd);
    return base::Fail(base::SysError("eventfd", err));
  }
  // Our end of standard input never blocks a writer past Close (the child's end is another
  // file description and keeps its own mode).
  int fl = ::fcntl(stdin_write_fd, F_GETFL);
  // With O_NONBLOCK a full pipe gives Send EAGAIN, and it waits in poll, where Close and ctx can
  // reach it.
  if (fl >= 0) ::fcntl(stdin_write_fd, F_SETFL, fl | O_NONBLOCK);
  ::fcntl(stdin_write_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(stdout_read_fd, F_SETFD, FD_CLOEXEC);
  return Client::New(true, [&](Receiver& rx) -> base::Result<std::unique_ptr<Transport>> {
    return std::make_unique<StdioTransport>(stdin_write_fd, stdout_read_fd, close_efd, stop_efd, rx);
  });
}

base::Result<std::shared_ptr<Client>> Attach(procgroup::Process& proc) {
  if (!proc.Started() || proc.Stdin() < 0 || proc.Stdout() < 0) {
    return base::Fail("attach: the process has no piped standard input and output");
  }
  // The copies get numbers from 3 up, clear of the standard streams, and are close-on-exec, so a
  // program started later does not inherit them and hold the pipe open.
  int in = ::fcntl(proc.Stdin(), F_DUPFD_CLOEXEC, 3);
  if (in < 0) return base::Fail(base::SysError("dup", errno));
  int out = ::fcntl(proc.Stdout(), F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::Fail(base::SysError("dup", err));
  }
  // Only the client's copy of standard input may stay open, so that closing it reaches the child.
  proc.CloseStdin();
  return AttachPipes(in, out);
}

}  // namespace tovrani::mcpclient
