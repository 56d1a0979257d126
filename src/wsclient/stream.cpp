/*
 * Opens a TCP connection, optionally runs a TLS handshake over it, and then moves bytes with
 * deadlines. The socket is non-blocking, so reads, writes and the handshake share one pattern: try
 * the operation, and if it would block, sleep in wait until poll reports readiness, then try
 * again. Reads pass through a small buffer that the line, exact-length and drain readers share, so
 * bytes read ahead by one are served to the next. Closing only sets a flag and shuts the socket
 * down; the descriptor and the TLS objects are released by the destructor.
 */
#include "wsclient/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "wsclient/wsclient.hpp"

namespace tovrani::wsclient {

namespace {

const base::Error kEOF = base::Error::Sentinel("EOF");
const base::Error kUseClosed = base::Error::Sentinel("use of closed network connection");
// Upper bound on one poll while a context is being watched, so a cancellation is noticed after
// roughly 50 ms at the latest.
constexpr auto kSlice = std::chrono::milliseconds(50);

// Reports the oldest entry of OpenSSL's per-thread error queue and drops the rest, so leftovers
// cannot be blamed on a later call. An empty queue gives "unknown error".
base::Error TLSError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char text[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return base::Error(fmt::format("tls: {}: {}", what, text));
}

// Expects an IPv6 address without its brackets; inet_pton returns 1 only for a well-formed
// literal, so every other host counts as a DNS name.
bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A non-blocking connect to one address, waited for within the deadline and the context.
base::Result<int> ConnectOne(const base::Context& ctx, const addrinfo* ai, base::Clock::time_point deadline) {
  // On success the caller owns the descriptor; each failure path below closes it first.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return base::Fail(base::SysError("socket", errno));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::SysError("dial tcp", e));
  }
  for (;;) {
    if (ctx.Done()) {
      ::close(fd);
      return base::Fail(*ctx.Err());
    }
    auto left = deadline - base::Clock::now();
    if (left <= base::Clock::duration::zero()) {
      ::close(fd);
      return base::Fail(base::Wrap("dial tcp", ErrTimeout));
    }
    pollfd p{fd, POLLOUT, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::min<base::Clock::duration>(left, kSlice));
    // The cast to milliseconds rounds down, so 0.4 ms left would become a zero timeout and spin;
    // the extra 1 makes it sleep for 1 ms instead.
    int r = ::poll(&p, 1, static_cast<int>(ms.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    // Writability only says that the connect attempt has finished. SO_ERROR tells whether it
    // succeeded (0) or which error ended it.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return fd;
    ::close(fd);
    return base::Fail(base::SysError("dial tcp", err));
  }
}

}  // namespace

base::Result<std::unique_ptr<Stream>> Stream::Connect(const base::Context& ctx, const std::string& host,
                                                      const std::string& port, bool tls, Time deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Failf("dial tcp: lookup {}: {}", host, gai_strerror(rc));
  }
  // Stands as the result if the address list is empty; otherwise each attempt replaces it, so the
  // error returned is that of the last address tried.
  base::Result<int> fd = base::Fail("dial tcp: no address for " + host);
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // All addresses share one deadline: if the first uses it up, the following ones time out at
    // once.
    fd = ConnectOne(ctx, ai, deadline);
    if (fd || ctx.Done()) break;
  }
  ::freeaddrinfo(res);
  if (!fd) return base::Fail(fd.error());
  std::unique_ptr<Stream> s(new Stream());
  // From here the Stream owns the descriptor, so a failed handshake below closes it through the
  // destructor.
  s->fd_ = *fd;
  // Turns off Nagle's algorithm, so small frames leave at once instead of waiting for earlier data
  // to be acknowledged.
  int one = 1;
  ::setsockopt(s->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (tls) {
    if (auto st = s->handshakeTLS(ctx, host, deadline); !st) return base::Fail(st.error());
  }
  return s;
}

// Needs fd_ already connected. On failure the context and session stay in their members for the
// destructor to free.
base::Status Stream::handshakeTLS(const base::Context& ctx, const std::string& host, Time deadline) {
  ssl_ctx_ = SSL_CTX_new(TLS_client_method());
  if (ssl_ctx_ == nullptr) return base::Fail(TLSError("context"));
  // The platform's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and verification on.
  SSL_CTX_set_default_verify_paths(ssl_ctx_);
  SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ssl_ctx_);
  if (ssl_ == nullptr) return base::Fail(TLSError("session"));
  SSL_set_fd(ssl_, fd_);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // An IP literal is matched against the certificate's IP entries and sends no SNI, which is
  // defined for DNS names only. A name is both sent as SNI and matched as a host name.
  if (IsIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  const int64_t rep = deadline.time_since_epoch().count();
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry would make a plain
    // "try again" look like a failure.
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto st = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, rep, &ctx); !st) return st;
      continue;
    }
    // Checked first because the verification result names the reason, such as an unknown issuer,
    // where the queue would give only a general handshake error.
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) return base::Failf("tls: certificate verify failed: {}", X509_verify_cert_error_string(v));
    return base::Fail(TLSError("handshake"));
  }
}

Stream::~Stream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
  // SSL_set_fd does not hand over ownership of the descriptor, so it is closed here for TLS
  // streams too.
  if (fd_ >= 0) ::close(fd_);
}

// Waits until the socket is ready for events or the deadline (0: none) passes. With a context,
// waits in short slices so that cancellation is seen.
base::Status Stream::wait(short events, int64_t deadline_rep, const base::Context* ctx) {
  for (;;) {
    if (closed_.load()) return base::Fail(kUseClosed);
    if (ctx != nullptr && ctx->Done()) return base::Fail(*ctx->Err());
    int timeout = -1;
    if (deadline_rep != 0) {
      auto left = Time(Time::duration(deadline_rep)) - base::Clock::now();
      if (left <= Time::duration::zero()) return base::Fail(ErrTimeout);
      // Rounded up as in ConnectOne, so the last fraction of a millisecond does not become a busy
      // loop.
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    }
    if (ctx != nullptr && (timeout < 0 || timeout > kSlice.count())) timeout = static_cast<int>(kSlice.count());
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) return base::Fail(base::SysError("poll", errno));
    // Hang-up and error conditions also count as ready; the caller's next read or write then
    // reports what happened.
    if (r > 0) return {};
  }
}

// Returns between 1 and n bytes; n must not be 0, because a zero-length recv would look like the
// end of the stream. Reading comes before waiting since OpenSSL may hold decrypted bytes that poll
// cannot see.
base::Result<std::size_t> Stream::readSome(char* out, std::size_t n) {
  for (;;) {
    if (closed_.load()) return base::Fail(kUseClosed);
    short want = POLLIN;
    if (ssl_ != nullptr) {
      std::size_t got = 0;
      int r, e;
      {
        // Covers the call and its SSL_get_error but not the wait, so a blocked reader does not
        // keep a writer out.
        std::lock_guard<std::mutex> lock(ssl_mu_);
        ERR_clear_error();
        r = SSL_read_ex(ssl_, out, n, &got);
        e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (r == 1) return got;
      if (e == SSL_ERROR_ZERO_RETURN) return base::Fail(kEOF);
      // A TLS read may have to send protocol data first, so the wait follows what OpenSSL asks for
      // rather than the direction of the call.
      if (e == SSL_ERROR_WANT_WRITE)
        want = POLLOUT;
      else if (e != SSL_ERROR_WANT_READ) {
        if (e == SSL_ERROR_SYSCALL && errno == 0) return base::Fail(kEOF);
        if (closed_.load()) return base::Fail(kUseClosed);
        return base::Fail(TLSError("read"));
      }
    } else {
      ssize_t r = ::recv(fd_, out, n, 0);
      if (r > 0) return static_cast<std::size_t>(r);
      // A local shutdown also makes recv return 0; closed_ tells our own Close from the peer's end
      // of stream.
      if (r == 0) return base::Fail(closed_.load() ? kUseClosed : kEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::SysError("read tcp", errno));
    }
    if (auto st = wait(want, read_deadline_.load()); !st) return base::Fail(base::Wrap("read", st.error()));
  }
}

// Drains the buffer, then refills it or bypasses it. With 100 bytes buffered and n = 10000, it
// copies 100, reads directly while at least 4096 remain, and takes the tail through the buffer. n
// = 0 succeeds without touching the socket.
base::Status Stream::ReadFull(char* out, std::size_t n) {
  while (n > 0) {
    if (pos_ < len_) {
      std::size_t k = std::min(n, len_ - pos_);
      std::memcpy(out, buf_ + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
      continue;
    }
    pos_ = len_ = 0;
    if (n >= sizeof buf_) {  // large payloads go straight into their buffer
      auto r = readSome(out, n);
      if (!r) return base::Fail(r.error());
      out += *r;
      n -= *r;
      continue;
    }
    auto r = readSome(buf_, sizeof buf_);
    if (!r) return base::Fail(r.error());
    len_ = *r;
  }
  return {};
}

// Takes one byte at a time from the buffer, so whatever follows the LF stays there for the next
// reader. max counts the CR but not the LF.
base::Result<std::string> Stream::ReadLine(std::size_t max) {
  std::string line;
  for (;;) {
    char c;
    if (auto st = ReadFull(&c, 1); !st) return base::Fail(st.error());
    if (c == '\n') break;
    if (line.size() >= max) return base::Fail("wsclient: malformed HTTP response: header line too long");
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Any read error, a timeout included, ends the loop like the end of the stream, and the bytes
// gathered so far are returned.
std::string Stream::ReadUpTo(std::size_t max) {
  std::string out;
  char chunk[1024];
  while (out.size() < max) {
    std::size_t want = std::min(sizeof chunk, max - out.size());
    if (pos_ < len_) {
      std::size_t k = std::min(want, len_ - pos_);
      out.append(buf_ + pos_, k);
      pos_ += k;
      continue;
    }
    auto r = readSome(chunk, want);
    if (!r) break;
    out.append(chunk, *r);
  }
  return out;
}

// Does not keep concurrent callers apart: the lock is released between attempts, so callers must
// serialise whole writes. After a failure, part of data may already have been sent.
base::Status Stream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return base::Fail(kUseClosed);
    short want = POLLOUT;
    if (ssl_ != nullptr) {
      std::size_t put = 0;
      int r, e;
      {
        std::lock_guard<std::mutex> lock(ssl_mu_);
        ERR_clear_error();
        // On a retry data is unchanged, which OpenSSL requires: a write that would block must be
        // repeated with the same buffer and length.
        r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
        e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (r == 1) {
        data.remove_prefix(put);
        continue;
      }
      if (e == SSL_ERROR_WANT_READ)
        want = POLLIN;
      else if (e != SSL_ERROR_WANT_WRITE)
        return base::Fail(TLSError("write"));
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // that could end the process.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r > 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::SysError("write tcp", errno));
    }
    if (auto st = wait(want, write_deadline_.load()); !st) return base::Fail(base::Wrap("write", st.error()));
  }
  return {};
}

// Leaves the write side open, so a close frame can still be sent afterwards.
void Stream::ShutdownRead() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

base::Status Stream::Close() {
  // The flag is set before the shutdown, so a thread woken by it finds closed_ true. Only the
  // first caller gets past this line.
  if (closed_.exchange(true)) return base::Fail(kUseClosed);
  // The descriptor stays open until the stream is destroyed, so a reader or writer still in
  // a call never touches a number that was reused; shutdown wakes them all.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return base::Fail(base::SysError("close", errno));
  return {};
}

}  // namespace tovrani::wsclient
