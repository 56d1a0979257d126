// Plain-http exchanges with servers on this machine over sockets of the transport's own, so that
// a process that only talks to its local model servers and its own engine never loads libcurl
// and the TLS, Kerberos and LDAP libraries it brings. Requests the local transport does not
// speak (TLS, another host, user information in the URL, a redirect to follow) go to the curl
// transport, made at the first of them.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "net/http_client.hpp"
#include "net/http_internal.hpp"
#include "net/url_parts.hpp"

namespace tovrani::net {

namespace {

using Clock = std::chrono::steady_clock;
using K = TransportFailure::Kind;

constexpr std::size_t kMaxHead = 1 << 20;        // a reply head larger than this is refused
constexpr std::size_t kChunk = 16 * 1024;        // bytes asked of the socket at a time
constexpr std::size_t kStreamPiece = 64 * 1024;  // bytes of a streamed request body sent at a time
constexpr std::chrono::milliseconds kSlice{1000};
constexpr std::size_t kIdlePerServer = 16;  // kept-alive connections per server
constexpr std::chrono::seconds kIdleFor{30};

bool LoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Where a request goes when the local transport speaks it.
struct Target {
  std::string host;       // without brackets
  std::string port;       // "80" when the URL names none
  std::string authority;  // the Host header: as written in the URL
  std::string path;       // the request target: path and query
};

std::optional<Target> LocalTarget(const std::string& url) {
  auto u = ParseURL(url);
  if (!u || u->scheme != "http" || u->userinfo || !u->has_authority) return std::nullopt;
  Target t;
  t.authority = u->host;
  std::string_view h = u->host;
  if (base::HasPrefix(h, "[")) {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(h.substr(1, close - 1));
    if (close + 1 < h.size() && h[close + 1] == ':') t.port = std::string(h.substr(close + 2));
  } else if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(h.substr(0, colon));
    t.port = std::string(h.substr(colon + 1));
  } else {
    t.host = std::string(h);
  }
  if (t.port.empty()) t.port = "80";
  if (t.host.empty() || !LoopbackHost(t.host)) return std::nullopt;
  t.path = u->path.empty() ? "/" : u->path;
  if (!u->raw_query.empty() || u->force_query) t.path += "?" + u->raw_query;
  // A request line holds no space and only ASCII: anything else is curl's to refuse or encode.
  for (unsigned char c : t.path) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  return t;
}

base::Error Failure(base::Error err, K kind) { return std::move(err).WithDetail(TransportFailure{kind}); }

// A length the reply states wrongly would end its body early or late: a cut answer read as
// whole, or the next reply read as this one's body. Such a reply is refused.
constexpr std::string_view kBadFraming = "the reply's framing is invalid";

// Digits in base that fit in 64 bits and make up all of s but for what is left in rest.
std::optional<uint64_t> Digits(std::string_view s, int base, std::string_view& rest) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (ec != std::errc()) return std::nullopt;  // no digit, or too large
  rest = s.substr(static_cast<std::size_t>(end - s.data()));
  return n;
}

// A chunk size line: 1 to 16 hex digits, then nothing or extensions after ';'.
std::optional<uint64_t> ChunkSize(std::string_view line) {
  std::string_view rest;
  auto size = Digits(line, 16, rest);
  if (!size || line.size() - rest.size() > 16) return std::nullopt;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  return size;
}

// Content-Length: decimal digits that fit, the same in every field that states it.
std::optional<uint64_t> ContentLength(const std::vector<std::string>& values) {
  std::optional<uint64_t> length;
  for (const auto& v : values) {
    std::string_view rest;
    auto n = Digits(v, 10, rest);
    if (!n || !rest.empty() || (length && *length != *n)) return std::nullopt;
    length = n;
  }
  return length;
}

// Kept-alive connections by server ("host port"), newest last.
class IdlePool {
 public:
  ~IdlePool() {
    for (auto& [key, list] : idle_) {
      for (auto& c : list) ::close(c.fd);
    }
  }
  // A connection that is still open, or -1.
  int Take(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return -1;
    auto& list = it->second;
    while (!list.empty()) {
      Idle c = list.back();
      list.pop_back();
      char b;
      // Still open and silent: no end of stream and no stray bytes waiting.
      if (Clock::now() - c.since < kIdleFor && ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) {
        return c.fd;
      }
      ::close(c.fd);
    }
    return -1;
  }
  void Give(const std::string& key, int fd) {
    std::lock_guard lk(mu_);
    auto& list = idle_[key];
    if (list.size() >= kIdlePerServer) {
      ::close(list.front().fd);
      list.pop_front();
    }
    list.push_back({fd, Clock::now()});
  }

 private:
  struct Idle {
    int fd;
    Clock::time_point since;
  };
  std::mutex mu_;
  std::map<std::string, std::deque<Idle>> idle_;
};

// One exchange on one connection: the request written, the reply head read, then the body as
// it is asked for. Close, from any thread, and the end of the context wake a wait at once.
class LocalExchange final : public ResponseBody {
 public:
  LocalExchange(std::shared_ptr<IdlePool> pool, const base::Context& ctx, const ClientRequest& req, Target t)
      : pool_(std::move(pool)),
        ctx_(ctx),
        method_(base::ToUpper(req.method)),
        url_(req.url),
        target_(std::move(t)),
        key_(target_.host + " " + target_.port),
        idle_timeout_(req.idle_timeout),
        connect_timeout_(req.connect_timeout.count() > 0 ? req.connect_timeout : std::chrono::seconds(30)),
        now_(req.clock ? req.clock : [] { return Clock::now(); }) {}

  ~LocalExchange() override {
    if (cb_id_ != 0) ctx_.RemoveOnDone(cb_id_);
    std::lock_guard lk(fd_mu_);
    if (fd_ >= 0) {
      if (reusable_ && !closed_.load()) {
        pool_->Give(key_, fd_);
      } else {
        ::close(fd_);
      }
      fd_ = -1;
    }
  }

  // Sends the request and reads the reply's head; redirect is set for a reply to follow.
  base::Result<ClientResponse> Start(const std::shared_ptr<LocalExchange>& self, const ClientRequest& req) {
    cb_id_ = ctx_.OnDone([this] { Interrupt(); });
    const std::string head = RequestHead(req);
    // A kept-alive connection first; when it turns out dead before any reply byte, a request
    // without a body is sent once more on a new one (one with a body never is: it may have
    // been taken).
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      // A streamed body cannot go twice: it goes on a new connection, which cannot have died idle.
      if (auto st = Open(attempt == 0 && !req.body_stream, reused); !st) return base::Fail(st.error());
      auto sent = Send(head, req.body);
      if (sent && req.body_stream) sent = SendStream(*req.body_stream, req.body_length);
      base::Status got = sent ? ReadHead() : AnsweredEarly(sent);
      if (got) break;
      const auto* f = base::As<TransportFailure>(got.error());
      const bool dead = reused && !any_reply_ && f &&
                        (f->kind == K::kNoResponse || f->kind == K::kResetOrRefused || f->kind == K::kBrokenPipe);
      if (!dead) return base::Fail(got.error());
      CloseFd();
      if (!req.body.empty()) {
        return base::Fail(Failure(
            Described("the server closed the connection without a reply after the request was sent (not sent again)"),
            K::kNoResponse));
      }
    }
    ClientResponse r;
    r.status = status_;
    r.header = header_;
    r.body = self;
    return r;
  }

  int Status() const { return status_; }
  const Header& Head() const { return header_; }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::lock_guard lk(io_mu_);
    if (closed_.load()) return base::Fail(kBodyClosed);
    if (n == 0) return std::size_t{0};
    for (;;) {
      if (closed_.load()) return base::Fail(kBodyClosed);
      if (mode_ == Mode::kDone) return std::size_t{0};
      if (mode_ == Mode::kChunked && chunk_left_ == 0) {
        if (auto st = NextChunk(); !st) return base::Fail(st.error());
        continue;
      }
      std::size_t want = n;
      if (mode_ == Mode::kLength || mode_ == Mode::kChunked) want = std::min<std::size_t>(want, chunk_left_);
      if (in_off_ < in_.size()) {
        const std::size_t k = std::min(want, in_.size() - in_off_);
        std::memcpy(buf, in_.data() + in_off_, k);
        Consume(k);
        Took(k);
        return k;
      }
      auto got = Fill(false);
      if (!got) return base::Fail(got.error());
      if (*got == 0) {
        if (mode_ == Mode::kToClose) {
          mode_ = Mode::kDone;
          whole_.store(true);
          return std::size_t{0};
        }
        return base::Fail(Failure(base::Error(fmt::format("transfer closed with {} bytes remaining to read",
                                                          mode_ == Mode::kLength ? chunk_left_ : chunk_left_ + 5)),
                                  K::kEarlyEnd));
      }
    }
  }

  void Close() override {
    closed_.store(true);
    Interrupt();
  }

 private:
  enum class Mode { kHead, kLength, kChunked, kToClose, kDone };

  std::string RequestHead(const ClientRequest& req) const {
    // A Host of the caller's replaces the URL's, as curl does.
    std::string h = fmt::format("{} {} HTTP/1.1\r\n", method_, target_.path);
    if (!req.header.Has("Host")) h += "Host: " + target_.authority + "\r\n";
    if (!req.header.Has("Accept")) h += "Accept: */*\r\n";
    for (const auto& [k, v] : req.header.Fields()) {
      // The body's framing is this transport's to write.
      if (base::EqualFold(k, "Content-Length") || base::EqualFold(k, "Transfer-Encoding")) continue;
      h += v.empty() ? k + ":\r\n" : k + ": " + v + "\r\n";
    }
    if (req.body_stream) {
      h += req.body_length >= 0 ? fmt::format("Content-Length: {}\r\n", req.body_length)
                                : std::string("Transfer-Encoding: chunked\r\n");
    } else if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH" || !req.body.empty()) {
      h += fmt::format("Content-Length: {}\r\n", req.body.size());
    }
    h += "\r\n";
    return h;
  }

  base::Error Described(std::string_view text) const {
    return base::Error(fmt::format("{}: {}", DescribeRequest(method_, url_), text));
  }

  // The end of the context, or Close: a wait on the socket ends now. Once the reply is whole
  // no one waits on it.
  void Interrupt() {
    std::lock_guard lk(fd_mu_);
    if (fd_ >= 0 && !whole_.load()) ::shutdown(fd_, SHUT_RDWR);
  }

  void CloseFd() {
    std::lock_guard lk(fd_mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The error that ends a wait: the caller's, Close's, or none.
  std::optional<base::Error> Stopped(bool awaiting_head) const {
    if (closed_.load()) return kBodyClosed;
    if (ctx_.Done()) {
      base::Error cause = ctx_.Err().value_or(base::kCanceled);
      if (awaiting_head) return base::WrapWith(Described(cause.Message()).Message(), cause);
      return cause;
    }
    return std::nullopt;
  }

  // A kept connection when pooled and one is left, else a new one.
  base::Status Open(bool pooled, bool& reused) {
    in_.clear();
    in_off_ = 0;
    any_reply_ = false;
    if (int fd = pooled ? pool_->Take(key_) : -1; fd >= 0) {
      std::lock_guard lk(fd_mu_);
      fd_ = fd;
      reused = true;
      return {};
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(target_.host.c_str(), target_.port.c_str(), &hints, &list); rc != 0) {
      return base::Fail(
          Failure(Described(fmt::format("Could not resolve host: {}", target_.host)), K::kNameResolution));
    }
    const auto deadline = Clock::now() + connect_timeout_;
    int last = ECONNREFUSED;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last = errno;
        continue;
      }
      {
        std::lock_guard lk(fd_mu_);
        fd_ = fd;
      }
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
        last = errno;
        CloseFd();
        continue;
      }
      auto ready = Wait(POLLOUT, deadline, true);
      if (!ready) {
        ::freeaddrinfo(list);
        CloseFd();
        return base::Fail(ready.error());
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (*ready && err == 0) {
        ::freeaddrinfo(list);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return {};
      }
      last = *ready ? err : ETIMEDOUT;
      CloseFd();
    }
    ::freeaddrinfo(list);
    const K kind = last == ETIMEDOUT ? K::kTimeout : K::kResetOrRefused;
    return base::Fail(Failure(
        Described(fmt::format("Failed to connect to {} port {}: {}", target_.host, target_.port, std::strerror(last))),
        kind));
  }

  // Waits for events on the socket until the deadline: true when they came, false when the
  // deadline passed first; an error when the wait was stopped.
  base::Result<bool> Wait(short events, Clock::time_point deadline, bool awaiting_head) {
    for (;;) {
      if (auto stop = Stopped(awaiting_head)) return base::Fail(*stop);
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      pollfd p{fd_, events, 0};
      const int ms = static_cast<int>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 1, kSlice.count()));
      const int rc = ::poll(&p, 1, ms);
      if (rc < 0 && errno != EINTR) return base::Fail(Described(std::strerror(errno)));
      if (rc > 0) {
        if (auto stop = Stopped(awaiting_head)) return base::Fail(*stop);
        return true;
      }
    }
  }

  // A streamed body as its source gives it, chunked when its length is not known beforehand.
  base::Status SendStream(Body& src, int64_t length) {
    std::string buf(kStreamPiece, '\0');
    int64_t sent = 0;
    for (;;) {
      auto n = src.Read(buf.data(), buf.size());
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      sent += static_cast<int64_t>(*n);
      if (length >= 0 && sent > length) return base::Fail(Described("the request body is longer than its length"));
      const std::string_view piece(buf.data(), *n);
      auto st = length >= 0 ? Send("", piece) : Send(fmt::format("{:x}\r\n", *n), piece);
      if (st && length < 0) st = Send("\r\n", "");
      if (!st) return st;
    }
    if (length < 0) return Send("0\r\n\r\n", "");
    if (sent < length) return base::Fail(Described("the request body ended before its length"));
    return {};
  }

  // A server may answer before it has taken the whole body (a refusal) and close: a failed send
  // still reads the reply that is there.
  base::Status AnsweredEarly(const base::Status& sent) {
    const auto* f = base::As<TransportFailure>(sent.error());
    if (!f || (f->kind != K::kBrokenPipe && f->kind != K::kResetOrRefused)) return sent;
    if (auto head = ReadHead(); head) return head;
    return sent;
  }

  base::Status Send(std::string_view head, std::string_view body) {
    struct iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                             {const_cast<char*>(body.data()), body.size()}};
    std::size_t off = 0;
    const std::size_t total = head.size() + body.size();
    const auto deadline = Clock::now() + std::chrono::hours(24);  // the caller's context bounds it
    while (off < total) {
      std::size_t skip = off;
      struct iovec now[2];
      int count = 0;
      for (auto& p : parts) {
        if (skip >= p.iov_len) {
          skip -= p.iov_len;
          continue;
        }
        now[count++] = {static_cast<char*>(p.iov_base) + skip, p.iov_len - skip};
        skip = 0;
      }
      msghdr msg{};
      msg.msg_iov = now;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        auto ready = Wait(POLLOUT, deadline, true);
        if (!ready) return base::Fail(ready.error());
        continue;
      }
      if (auto stop = Stopped(true)) return base::Fail(*stop);
      const int e = errno;
      return base::Fail(Failure(Described(fmt::format("Send failure: {}", std::strerror(e))),
                                e == ECONNRESET ? K::kResetOrRefused : K::kBrokenPipe));
    }
    return {};
  }

  // More bytes from the socket into in_: how many, 0 at the end of the stream.
  base::Result<std::size_t> Fill(bool awaiting_head) {
    const auto wait_start = now_();
    for (;;) {
      if (auto stop = Stopped(awaiting_head)) return base::Fail(*stop);
      if (in_off_ > 0 && in_off_ == in_.size()) {
        in_.clear();
        in_off_ = 0;
      }
      const std::size_t had = in_.size();
      in_.resize(had + kChunk);
      const ssize_t n = ::recv(fd_, in_.data() + had, kChunk, 0);
      in_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0) {
        any_reply_ = true;
        last_activity_ = now_();
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        if (auto stop = Stopped(awaiting_head)) return base::Fail(*stop);
        return std::size_t{0};
      }
      if (errno != EAGAIN && errno != EINTR) {
        if (auto stop = Stopped(awaiting_head)) return base::Fail(*stop);
        const int e = errno;
        const K kind = e == ECONNRESET ? K::kResetOrRefused : K::kOther;
        const std::string text = fmt::format("Recv failure: {}", std::strerror(e));
        return base::Fail(Failure(awaiting_head ? Described(text) : base::Error(text), kind));
      }
      // Silence counts only while someone waits.
      auto deadline = Clock::now() + kSlice;
      if (idle_timeout_.count() > 0) {
        const auto quiet_since = std::max(last_activity_, wait_start);
        const auto now = now_();
        if (now - quiet_since >= idle_timeout_) {
          const std::string text = fmt::format("no data from the server for {} ms", idle_timeout_.count());
          return base::Fail(Failure(awaiting_head ? Described(text) : base::Error("http: " + text), K::kTimeout));
        }
        deadline = Clock::now() + std::min<Clock::duration>(
                                      kSlice, idle_timeout_ - (now - quiet_since) + std::chrono::milliseconds(1));
      }
      auto ready = Wait(POLLIN, deadline, awaiting_head);
      if (!ready) return base::Fail(ready.error());
    }
  }

  void Consume(std::size_t k) {
    in_off_ += k;
    if (in_off_ == in_.size()) {
      in_.clear();
      in_off_ = 0;
    }
  }

  // Body bytes handed out: the framing's count goes down, and the end is noted.
  void Took(std::size_t k) {
    if (mode_ != Mode::kLength && mode_ != Mode::kChunked) return;
    chunk_left_ -= k;
    if (mode_ == Mode::kLength && chunk_left_ == 0) Finish();
  }

  // The reply is whole: its connection may serve the next request unless either side ends it.
  void Finish() {
    mode_ = Mode::kDone;
    reusable_ = keep_alive_ && in_off_ == in_.size();
    whole_.store(true);
  }

  // One line of the head or of the chunk framing, without its line break.
  base::Result<std::string> Line(bool awaiting_head) {
    for (;;) {
      const std::string_view have(in_.data() + in_off_, in_.size() - in_off_);
      if (auto lf = have.find('\n'); lf != std::string_view::npos) {
        std::string line(have.substr(0, lf));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Consume(lf + 1);
        return line;
      }
      if (have.size() > kMaxHead) return base::Fail(Described("the reply's head is too large"));
      auto got = Fill(awaiting_head);
      if (!got) return base::Fail(got.error());
      if (*got == 0) {
        if (awaiting_head && !any_reply_) {
          return base::Fail(Failure(Described("Empty reply from server"), K::kNoResponse));
        }
        return base::Fail(Failure(awaiting_head ? Described("the reply ended inside its head")
                                                : base::Error("transfer closed in the middle of a chunk"),
                                  K::kEarlyEnd));
      }
    }
  }

  base::Status ReadHead() {
    for (;;) {
      auto status = Line(true);
      if (!status) return base::Fail(status.error());
      // "HTTP/1.1 200 OK"
      if (!base::HasPrefix(*status, "HTTP/1.") || status->size() < 12 || (*status)[8] != ' ') {
        return base::Fail(Described("the reply is not HTTP/1.x"));
      }
      int code = 0;
      for (char c : status->substr(9, 3)) {
        if (c < '0' || c > '9') return base::Fail(Described("the reply's status is not a number"));
        code = code * 10 + (c - '0');
      }
      keep_alive_ = (*status)[7] == '1';
      header_ = Header();
      std::size_t head_bytes = status->size();
      for (std::size_t lines = 0;; ++lines) {
        auto h = Line(true);
        if (!h) return base::Fail(h.error());
        if (h->empty()) break;
        head_bytes += h->size();
        if (lines > 1000 || head_bytes > kMaxHead) return base::Fail(Described("the reply's head is too large"));
        const auto colon = h->find(':');
        if (colon == std::string::npos) continue;
        header_.Add(base::TrimSpace(std::string_view(*h).substr(0, colon)),
                    std::string(base::TrimSpace(std::string_view(*h).substr(colon + 1))));
      }
      if (code >= 100 && code < 200) continue;  // interim: the final reply follows
      status_ = code;
      break;
    }
    if (base::Contains(base::ToLower(header_.Get("Connection")), "close")) keep_alive_ = false;
    if (method_ == "HEAD" || status_ == 204 || status_ == 304) {
      chunk_left_ = 0;
      Finish();
    } else if (base::Contains(base::ToLower(header_.Get("Transfer-Encoding")), "chunked")) {
      mode_ = Mode::kChunked;
      chunk_left_ = 0;
    } else if (header_.Has("Content-Length")) {
      auto length = ContentLength(header_.Values("Content-Length"));
      if (!length) return base::Fail(Failure(Described(kBadFraming), K::kOther));
      chunk_left_ = *length;
      mode_ = Mode::kLength;
      if (chunk_left_ == 0) Finish();
    } else {
      mode_ = Mode::kToClose;
      keep_alive_ = false;
    }
    return {};
  }

  // The next chunk's size line (after the end of the chunk before), or the last chunk.
  base::Status NextChunk() {
    if (in_chunk_) {
      auto crlf = Line(false);
      if (!crlf) return base::Fail(crlf.error());
    }
    auto size = Line(false);
    if (!size) return base::Fail(size.error());
    auto parsed = ChunkSize(*size);
    if (!parsed) return base::Fail(Failure(base::Error(std::string(kBadFraming)), K::kOther));
    chunk_left_ = *parsed;
    in_chunk_ = true;
    if (chunk_left_ > 0) return {};
    // The last chunk: trailers up to the blank line, bounded like a head.
    for (std::size_t lines = 0;; ++lines) {
      auto t = Line(false);
      if (!t) return base::Fail(t.error());
      if (t->empty()) break;
      if (lines > 1000) return base::Fail(base::Error("the reply's trailers are too large"));
    }
    Finish();
    return {};
  }

  std::shared_ptr<IdlePool> pool_;
  base::Context ctx_;
  const std::string method_, url_;
  const Target target_;
  const std::string key_;
  const std::chrono::milliseconds idle_timeout_, connect_timeout_;
  const std::function<Clock::time_point()> now_;  // what the idle limit is counted on

  std::mutex io_mu_;  // one reader at a time
  std::mutex fd_mu_;  // the socket's number, for Interrupt from other threads
  int fd_ = -1;
  std::atomic<bool> closed_{false};
  std::atomic<bool> whole_{false};  // the reply was read to its end
  base::Context::CallbackId cb_id_ = 0;

  std::string in_;  // read from the socket, not yet handed out
  std::size_t in_off_ = 0;
  bool any_reply_ = false;
  int status_ = 0;
  Header header_;
  Mode mode_ = Mode::kHead;
  uint64_t chunk_left_ = 0;  // of the content length, or of the current chunk
  bool in_chunk_ = false;
  bool keep_alive_ = false;
  bool reusable_ = false;
  Clock::time_point last_activity_ = Clock::time_point::min();
};

bool Redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

class LocalFirstTransport final : public Transport {
 public:
  explicit LocalFirstTransport(CurlOptions opts) : opts_(std::move(opts)), pool_(std::make_shared<IdlePool>()) {}

  base::Result<ClientResponse> RoundTrip(const base::Context& ctx, const ClientRequest& req) override {
    auto target = LocalTarget(req.url);
    if (!target) return Curl()->RoundTrip(ctx, req);
    if (auto st = CheckOutgoing(req); !st) {
      return base::Fail(base::Wrap(DescribeRequest(req.method, req.url), st.error()));
    }
    auto ex = std::make_shared<LocalExchange>(pool_, ctx, req, std::move(*target));
    auto r = ex->Start(ex, req);
    if (!r) return r;
    // A redirect is curl's to follow, from the request as it was made.
    if (opts_.follow_redirects && Redirect(r->status) && r->header.Has("Location")) {
      r->Close();
      return Curl()->RoundTrip(ctx, req);
    }
    return r;
  }

 private:
  std::shared_ptr<Transport> Curl() {
    std::lock_guard lk(mu_);
    if (!curl_) curl_ = NewCurlTransport(opts_);
    return curl_;
  }

  CurlOptions opts_;
  std::shared_ptr<IdlePool> pool_;
  std::mutex mu_;
  std::shared_ptr<Transport> curl_;
};

}  // namespace

std::shared_ptr<Transport> NewTransport(CurlOptions opts) {
  // Options that only curl knows how to keep send every request through it.
  if (!opts.unix_socket.empty() || !opts.resolve.empty() || opts.allow_connect)
    return NewCurlTransport(std::move(opts));
  return std::make_shared<LocalFirstTransport>(std::move(opts));
}

}  // namespace tovrani::net
