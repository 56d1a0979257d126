/*
 * Forwards requests to one upstream and relays its replies. AsHandler copies the settings, fills
 * in defaults and returns a handler that runs Serve. Serve sends an ordinary request through the
 * transport, with the body passing through CappedBody and the reply written out chunk by chunk; a
 * request for an upgrade goes to ServeUpgrade. That one calls the in-process handler if there is
 * one, else dials the upstream, replays the request head and, on a 101, relays bytes both ways on
 * two threads until one side ends.
 */
#include "net/proxy.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace tovrani::net {

namespace {

constexpr std::size_t kMaxUpgradeHead = 64 << 10;
constexpr std::size_t kMaxRefusalBody = 1 << 20;
constexpr auto kUpgradeHeadTimeout = std::chrono::seconds(30);
constexpr auto kDialTimeout = std::chrono::seconds(10);

// The client's body as it arrives, forwarded while it is read instead of held whole (uploads
// of many megabytes side by side); more than cap bytes fails with kBodyTooLarge.
class CappedBody final : public Body {
 public:
  CappedBody(std::shared_ptr<Body> in, std::size_t cap) : in_(std::move(in)), left_(cap) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // One byte past the cap is asked for, to tell a longer body from one that ends there.
    auto got = in_->Read(buf, std::min(n, left_ + 1));
    if (!got) return got;
    // With a cap of 8 and 4 bytes already passed on, up to 5 are asked for, and getting all 5
    // proves the body too long. A body of exactly 8 ends with a one-byte request that returns 0.
    if (*got > left_) return base::Fail(kBodyTooLarge);
    left_ -= *got;
    return got;
  }

 private:
  std::shared_ptr<Body> in_;
  std::size_t left_;
};

// Looks for token in a comma-separated header, over all its lines: "keep-alive, Upgrade" holds
// "upgrade". Only the header's side is lower-cased, so token must be given in lower case.
bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    for (const auto& part : base::Split(v, ",")) {
      if (base::ToLower(base::TrimSpace(part)) == token) return true;
    }
  }
  return false;
}

std::string ClientHost(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find(']');
    if (close != std::string_view::npos) return std::string(remote.substr(1, close - 1));
  }
  const auto colon = remote.rfind(':');
  if (colon == std::string_view::npos || remote.substr(0, colon).find(':') != std::string_view::npos) {
    return std::string(remote);
  }
  return std::string(remote.substr(0, colon));
}

// The request's headers as the upstream should see them.
Header ForwardHeaders(const Request& r, bool upgrade) {
  std::set<std::string> named;  // headers the Connection header declares hop-by-hop
  for (const auto& v : r.header.Values("Connection")) {
    for (const auto& part : base::Split(v, ",")) named.insert(base::ToLower(base::TrimSpace(part)));
  }
  Header h;
  for (const auto& [k, v] : r.header.Fields()) {
    // Host and X-Forwarded-For are skipped because they are set anew below.
    if (IsHopByHop(k) || named.count(base::ToLower(k)) || base::ToLower(k) == "host" ||
        base::ToLower(k) == "x-forwarded-for") {
      continue;
    }
    h.Add(k, v);
  }
  // The loop above dropped both fields as hop-by-hop, but the upstream needs them to switch
  // protocols. Connection names just Upgrade, as the other fields the client listed there were not
  // forwarded.
  if (upgrade) {
    h.Set("Connection", "Upgrade");
    h.Set("Upgrade", r.header.Get("Upgrade"));
  }
  if (!r.host.empty()) h.Set("Host", r.host);
  std::string prior;
  for (const auto& v : r.header.Values("X-Forwarded-For")) prior += (prior.empty() ? "" : ", ") + v;
  const std::string client = ClientHost(r.remote_addr);
  h.Set("X-Forwarded-For", prior.empty() ? client : prior + ", " + client);
  // Bodies pass through as the upstream encoded them.
  if (!h.Has("Accept-Encoding")) h.Set("Accept-Encoding", "identity");
  return h;
}

// Waits until fd is ready or the deadline passes. The time left is worked out again on each turn,
// so interrupting signals do not lengthen the wait. True can also mean an error or hangup on fd;
// the caller learns that from its next call on it.
bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Connects to the first address of target that accepts, with one deadline shared by all of them.
// The split is at the last colon, so "[::1]:80" gives host "::1" and port "80", and ":80" means
// 127.0.0.1. The caller owns the returned descriptor.
base::Result<int> Dial(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return base::Failf("dial {}: missing port", target);
  std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Failf("dial {}: {}", target, ::gai_strerror(rc));
  }
  base::Error last = base::Errorf("dial {}: no address", target);
  const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS && WaitFd(fd, POLLOUT, deadline)) {
      // Writable only means the attempt is over; SO_ERROR tells how it ended. errno is set from it
      // for the error built below.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      // Back to blocking: the tunnel threads block on it.
      ::fcntl(fd, F_SETFL, 0);
      // The tunnel relays each read as it comes: no small write waits for an acknowledgement.
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(res);
      return fd;
    }
    // Built before close, which could change errno.
    last = base::SysError(fmt::format("dial {}", target), errno ? errno : ETIMEDOUT);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return base::Fail(last);
}

// send may take only part of the data, so the rest is sent in further turns. MSG_NOSIGNAL makes a
// closed peer an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Closes fd on each way out of the scope. ServeUpgrade declares it before its thread, so the
// descriptor is closed after that thread is gone.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void ServeUpgrade(const ReverseProxy& p, ResponseWriter& w, Request& r) {
  ClientRequest out;
  out.method = r.method;
  out.url = "http://" + p.target + r.RequestURI();
  out.header = ForwardHeaders(r, true);
  // Runs before the branch, so the in-process handler and the tunnel both get the headers it
  // changed. The method and URI sent for an upgrade are still taken from r.
  if (p.director) p.director(r, out);
  if (p.local_upgrade) {
    // The upstream sees the request as it would over the tunnel, and answers on this connection.
    Request in = r;
    in.header = std::move(out.header);
    return p.local_upgrade(w, in);
  }

  auto fd_or = Dial(p.target);
  if (!fd_or) return p.error_handler(w, r, fd_or.error());
  FdCloser closer{*fd_or};
  const int fd = *fd_or;

  std::string head = fmt::format("{} {} HTTP/1.1\r\n", r.method, r.RequestURI());
  for (const auto& [k, v] : out.header.Fields()) {
    // A line break inside a field would end its line early and let the rest pass as further header
    // lines, so such a field is left out.
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  if (!SendAll(fd, head)) return p.error_handler(w, r, base::SysError("proxy: send", errno));

  // The upstream's reply head, bounded in size and time.
  std::string got;
  std::size_t head_end = std::string::npos;
  const auto deadline = std::chrono::steady_clock::now() + kUpgradeHeadTimeout;
  char buf[32 << 10];
  while (head_end == std::string::npos) {
    // Checked before each read, so got can pass the 64 KiB bound by less than one buffer plus a
    // byte.
    if (got.size() > kMaxUpgradeHead || !WaitFd(fd, POLLIN, deadline)) {
      return p.error_handler(w, r, base::Error("proxy: no reply head from upstream"));
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return p.error_handler(w, r, base::Error("proxy: upstream closed before replying"));
    got.append(buf, static_cast<std::size_t>(n));
    // The whole of got is searched, as the blank line may be split between two reads. Bytes after
    // it are already body or tunnel data and must be kept.
    head_end = got.find("\r\n\r\n");
  }
  const std::string_view status_line = std::string_view(got).substr(0, got.find("\r\n"));
  int status = 0;
  // In "HTTP/1.1 101 Switching Protocols" the code is the 3 characters from offset 9. A line too
  // short for that leaves 0, which is answered as 502 below.
  if (status_line.size() >= 12) status = std::atoi(std::string(status_line.substr(9, 3)).c_str());

  if (status != 101) {
    // A refused upgrade is an ordinary reply: pass its head and a bounded body on.
    std::size_t content_length = 0;
    for (const auto& line : base::Split(std::string_view(got).substr(0, head_end), "\r\n")) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name(base::TrimSpace(std::string_view(line).substr(0, colon)));
      std::string value(base::TrimSpace(std::string_view(line).substr(colon + 1)));
      // The status line has to be skipped by name, since its reason text may hold a colon.
      if (name.empty() || base::HasPrefix(line, "HTTP/")) continue;
      if (base::ToLower(name) == "content-length") content_length = std::strtoull(value.c_str(), nullptr, 10);
      // The upstream's Content-Length is not copied, because the body sent on may be shorter than
      // it says.
      if (IsHopByHop(name) || base::ToLower(name) == "content-length") continue;
      w.Headers().Add(name, value);
    }
    std::string body = got.substr(head_end + 4);
    content_length = std::min(content_length, kMaxRefusalBody);
    while (body.size() < content_length && WaitFd(fd, POLLIN, deadline)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    if (body.size() > content_length) body.resize(content_length);
    w.WriteHeader(status > 0 ? status : kStatusBadGateway);
    (void)w.Write(body);
    return;
  }

  auto conn_or = w.Hijack();
  if (!conn_or) return;
  std::unique_ptr<Conn> conn = std::move(*conn_or);
  // Sends the 101 head as received, with any tunnel bytes that came in the same read. After Hijack
  // an HTTP error can no longer be answered, so a failure just closes the connection.
  if (!conn->Write(got)) {
    conn->Close();
    return;
  }
  // Client to upstream on its own thread, upstream to client here; whichever side ends first
  // ends the tunnel.
  std::jthread up([&conn, fd] {
    char ubuf[32 << 10];
    for (;;) {
      auto n = conn->Read(ubuf, sizeof ubuf);
      if (!n || *n == 0) break;
      if (!SendAll(fd, std::string_view(ubuf, *n))) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!conn->Write(std::string_view(buf, static_cast<std::size_t>(n)))) break;
  }
  // Both ends are shut before the join, because the other thread may be blocked reading from conn
  // or sending to fd.
  conn->Close();
  ::shutdown(fd, SHUT_RDWR);
  up.join();
}

void Serve(const ReverseProxy& p, ResponseWriter& w, Request& r) {
  if (HasToken(r.header, "Connection", "upgrade") && !r.header.Get("Upgrade").empty()) {
    return ServeUpgrade(p, w, r);
  }
  ClientRequest out;
  out.method = r.method;
  out.url = "http://" + p.target + r.RequestURI();
  out.header = ForwardHeaders(r, false);
  if (r.content_length != 0 && r.body) {
    // A declared length over the cap is refused before the upstream is contacted. A body of
    // unknown length can only be caught by CappedBody while it is being forwarded.
    if (r.content_length > 0 && static_cast<uint64_t>(r.content_length) > p.max_body) {
      return Error(w, "request body too large", kStatusRequestEntityTooLarge);
    }
    out.body_stream = std::make_shared<CappedBody>(r.body, p.max_body);
    out.body_length = r.content_length;
  }
  if (p.director) p.director(r, out);

  auto resp = p.transport->RoundTrip(r.ctx, out);
  if (!resp) {
    // CappedBody's failure comes back as the transport's error. It is the client's fault, so it
    // gets a 413 and not the error handler's answer.
    if (base::Is(resp.error(), kBodyTooLarge)) return Error(w, "request body too large", kStatusRequestEntityTooLarge);
    return p.error_handler(w, r, resp.error());
  }
  std::set<std::string> named;
  for (const auto& v : resp->header.Values("Connection")) {
    for (const auto& part : base::Split(v, ",")) named.insert(base::ToLower(base::TrimSpace(part)));
  }
  for (const auto& [k, v] : resp->header.Fields()) {
    if (IsHopByHop(k) || named.count(base::ToLower(k))) continue;
    w.Headers().Add(k, v);
  }
  // Flushed before any body, so the client sees the status and headers even while the upstream is
  // still preparing its first chunk.
  w.WriteHeader(resp->status);
  (void)w.Flush();
  (void)resp->Stream([&](std::string_view chunk) {
    // False tells Stream to stop, since nobody is left to read the rest.
    if (!w.Write(chunk)) return false;
    return static_cast<bool>(w.Flush());
  });
  resp->Close();
}

}  // namespace

bool IsHopByHop(std::string_view name) {
  // Names are looked up in lower case, so entries must be written that way.
  static const std::set<std::string, std::less<>> kHop = {
      "connection", "proxy-connection",  "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade"};
  return kHop.count(base::ToLower(name)) > 0;
}

Handler ReverseProxy::AsHandler() const {
  // The handler shares this copy, so later changes to the original settings do not reach it, and
  // the original need not outlive it.
  auto self = std::make_shared<ReverseProxy>(*this);
  if (!self->transport) {
    CurlOptions opts;
    // A redirect is an answer for the client, so it is passed on and not followed here.
    opts.follow_redirects = false;
    self->transport = NewTransport(opts);
  }
  if (!self->error_handler) {
    self->error_handler = [](ResponseWriter& w, Request&, const base::Error&) { w.WriteHeader(kStatusBadGateway); };
  }
  return [self](ResponseWriter& w, Request& r) { Serve(*self, w, r); };
}

}  // namespace tovrani::net
