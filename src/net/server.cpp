#include "net/server.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/strings.hpp"

namespace tovrani::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kWriteBuffer = 4096;
// After the handler, at most this much unread request body is skipped to keep the connection.
constexpr std::size_t kMaxPostHandlerDiscard = 256 * 1024;

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string HttpDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

std::string FieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

void AppendHead(std::string& out, int status, const Header& h) {
  std::string_view text = StatusText(status);
  out += "HTTP/1.1 " + std::to_string(status) + " ";
  out += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  out += "\r\n";
  for (const auto& [k, v] : h.Fields()) {
    if (!ValidFieldName(k)) continue;
    out += k;
    out += ": ";
    out += FieldValue(v);
    out += "\r\n";
  }
  out += "\r\n";
}

// Cancels request contexts when their client's connection closes, by watching each busy
// connection for a peer hang-up while its handler runs.
class DisconnectWatcher {
 public:
  DisconnectWatcher() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    ev_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ >= 0 && ev_ >= 0) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = 0;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, ev_, &e);
      thread_ = std::jthread([this] { Loop(); });
    }
  }
  ~DisconnectWatcher() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(ev_, &one, sizeof one);
      thread_.join();
    }
    if (ep_ >= 0) ::close(ep_);
    if (ev_ >= 0) ::close(ev_);
  }

  void Add(uint64_t id, int fd, base::CancelFunc cancel) {
    std::lock_guard lk(mu_);
    epoll_event e{};
    e.events = EPOLLRDHUP;
    e.data.u64 = id;
    if (ep_ < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) return;
    watched_[id] = Entry{fd, std::move(cancel)};
  }

  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watched_.erase(it);
  }

 private:
  struct Entry {
    int fd;
    base::CancelFunc cancel;
  };

  void Loop() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(ep_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::vector<base::CancelFunc> fire;
      {
        std::lock_guard lk(mu_);
        for (int i = 0; i < n; ++i) {
          uint64_t id = events[i].data.u64;
          if (id == 0) return;
          auto it = watched_.find(id);
          if (it == watched_.end()) continue;
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
          fire.push_back(std::move(it->second.cancel));
          watched_.erase(it);
        }
      }
      for (auto& cancel : fire) cancel();
    }
  }

  int ep_ = -1;
  int ev_ = -1;
  std::mutex mu_;
  std::map<uint64_t, Entry> watched_;
  std::jthread thread_;
};

}  // namespace

struct Server::State {
  std::mutex mu;
  std::condition_variable serving_cv;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::string addr;
  bool stopping = false;
  bool serving = false;
  Handler handler;
  std::size_t max_header_bytes = 1 << 20;
  base::Context root = base::Context::Background();
  base::CancelFunc cancel_root;
  bool has_root = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::jthread> conns;
  std::vector<uint64_t> finished;
  std::map<uint64_t, int> open_fds;  // connections and taken-over connections, shut down by Stop
  std::unique_ptr<DisconnectWatcher> watcher;

  void ReapFinished() {
    std::vector<std::jthread> done;
    {
      std::lock_guard lk(mu);
      for (uint64_t id : finished) {
        auto it = conns.find(id);
        if (it != conns.end()) {
          done.push_back(std::move(it->second));
          conns.erase(it);
        }
      }
      finished.clear();
    }
    // jthread destructors join here, outside the lock.
  }

  void Unregister(uint64_t id) {
    std::lock_guard lk(mu);
    open_fds.erase(id);
  }
};

namespace {

// A connection a handler took over. Close only shuts the socket down (waking a blocked Read
// on another thread); the descriptor is released when the object goes.
class FdConn : public Conn {
 public:
  FdConn(std::shared_ptr<Server::State> state, uint64_t id, int fd, std::string buffered, std::string remote)
      : state_(std::move(state)), id_(id), fd_(fd), buffered_(std::move(buffered)), remote_(std::move(remote)) {}
  ~FdConn() override {
    state_->Unregister(id_);
    ::close(fd_);
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    {
      std::lock_guard lk(mu_);
      if (pos_ < buffered_.size()) {
        std::size_t k = std::min(n, buffered_.size() - pos_);
        std::memcpy(buf, buffered_.data() + pos_, k);
        pos_ += k;
        return k;
      }
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read", errno));
    }
  }

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::SysError("write", errno));
      }
      data.remove_prefix(static_cast<std::size_t>(r));
    }
    return {};
  }

  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Server::State> state_;
  uint64_t id_;
  int fd_;
  std::mutex mu_;
  std::string buffered_;
  std::size_t pos_ = 0;
  std::string remote_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Everything one connection owns, shared by its request body, its response writer and the
// connection loop, all on the connection's thread (handlers may hand writes to other threads,
// so the writer still locks).
struct ConnCtx {
  std::shared_ptr<Server::State> state;
  uint64_t id = 0;
  tcp::socket sock;
  beast::flat_buffer buf;
  std::string remote;
  bool released = false;  // the socket was handed to a Conn

  ConnCtx(std::shared_ptr<Server::State> s, uint64_t i, tcp::socket so)
      : state(std::move(s)), id(i), sock(std::move(so)) {}
  ~ConnCtx() {
    if (released) return;
    // Unregister first, so Stop never shuts down a descriptor number that was reused.
    state->Unregister(id);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  base::Status WriteAll(std::string_view data) {
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(data.data(), data.size()), ec);
    if (ec) return base::Fail("http: client went away: " + ec.message());
    return {};
  }
};

class ConnWriter;

// The request body of one request, read straight from the connection.
class ConnBody : public Body {
 public:
  ConnBody(ConnCtx& conn, Parser& parser, bool expect_continue)
      : conn_(conn), parser_(parser), expect_continue_(expect_continue) {}

  void SetWriter(ConnWriter* w) { writer_ = w; }

  base::Result<std::size_t> Read(char* out, std::size_t n) override;

  // After the handler: no more reads through stale request copies.
  void Detach() {
    std::lock_guard lk(mu_);
    alive_ = false;
  }
  bool Done() const { return parser_.is_done(); }
  bool ContinueSent() const { return continue_sent_; }
  bool ExpectContinue() const { return expect_continue_; }
  bool Failed() const { return failed_; }

 private:
  std::mutex mu_;
  ConnCtx& conn_;
  Parser& parser_;
  ConnWriter* writer_ = nullptr;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool alive_ = true;
  bool failed_ = false;
};

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(ConnCtx& conn, const Request& req, base::CancelFunc cancel, bool close_after)
      : conn_(conn), cancel_(std::move(cancel)), close_after_(close_after) {
    is_head_ = req.method == "HEAD";
    http10_ = req.proto_major == 1 && req.proto_minor == 0;
    keep_alive_10_ = http10_ && !close_after;
  }

  Header& Headers() override { return headers_; }

  void WriteHeader(int status) override {
    std::lock_guard lk(mu_);
    WriteHeaderLocked(status);
  }

  base::Status Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (hijacked_) return base::Fail("http: connection has been taken over");
    if (status_ == 0) WriteHeaderLocked(kStatusOK);
    if (!BodyAllowed(status_)) return base::Fail("http: request method or response status code does not allow body");
    if (broken_) return base::Fail(broken_error_);
    if (declared_len_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_len_) {
      return base::Fail("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (is_head_) {
      if (!committed_ && sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
      return {};
    }
    pending_.append(data);
    if (pending_.size() < kWriteBuffer) return {};
    return committed_ ? SendPendingLocked() : CommitLocked(false);
  }

  base::Status Flush() override {
    std::lock_guard lk(mu_);
    if (hijacked_) return base::Fail("http: connection has been taken over");
    if (status_ == 0) WriteHeaderLocked(kStatusOK);
    if (broken_) return base::Fail(broken_error_);
    return committed_ ? SendPendingLocked() : CommitLocked(false);
  }

  base::Result<std::unique_ptr<Conn>> Hijack() override {
    std::lock_guard lk(mu_);
    if (hijacked_) return base::Fail("http: connection has been taken over");
    if (committed_) return base::Fail("http: the response has already started");
    hijacked_ = true;
    std::string buffered = beast::buffers_to_string(conn_.buf.data());
    conn_.buf.consume(conn_.buf.size());
    boost::system::error_code ec;
    int fd = conn_.sock.release(ec);
    if (ec) return base::Fail("http: take over connection: " + ec.message());
    conn_.released = true;
    return std::unique_ptr<Conn>(
        std::make_unique<FdConn>(conn_.state, conn_.id, fd, std::move(buffered), conn_.remote));
  }

  // The end of the handler: sends what is left and ends the body.
  void Finish() {
    std::lock_guard lk(mu_);
    if (hijacked_) return;
    if (status_ == 0) WriteHeaderLocked(kStatusOK);
    if (!committed_) {
      (void)CommitLocked(true);
    } else if (!broken_) {
      if (SendPendingLocked() && chunked_) (void)SendLocked("0\r\n\r\n");
    }
    if (declared_len_ >= 0 && written_ < declared_len_ && BodyAllowed(status_) && !is_head_) close_after_ = true;
  }

  bool Committed() {
    std::lock_guard lk(mu_);
    return committed_;
  }
  bool Hijacked() {
    std::lock_guard lk(mu_);
    return hijacked_;
  }
  bool CloseAfter() {
    std::lock_guard lk(mu_);
    return close_after_ || broken_;
  }
  void SetCloseAfter() {
    std::lock_guard lk(mu_);
    close_after_ = true;
  }
  // Called by the body before it reads, to send "100 Continue" while nothing else was sent.
  base::Status SendContinue() {
    std::lock_guard lk(mu_);
    if (committed_ || hijacked_ || broken_) return {};
    return SendLocked("HTTP/1.1 100 Continue\r\n\r\n");
  }

 private:
  void WriteHeaderLocked(int status) {
    if (hijacked_ || status_ != 0) return;
    if (status < 100 || status > 999) status = kStatusInternalServerError;
    if (status >= 100 && status < 200 && status != 101) {
      // Informational replies go out at once; the final status follows later.
      std::string head;
      AppendHead(head, status, headers_);
      (void)SendLocked(head);
      return;
    }
    status_ = status;
    sent_headers_ = headers_;
  }

  // Sends the head, choosing the framing, with whatever body is pending.
  base::Status CommitLocked(bool final) {
    committed_ = true;
    Header& h = sent_headers_;
    bool allowed = BodyAllowed(status_);
    if (h.Get("Connection") == "close") close_after_ = true;
    if (allowed) {
      h.Del("Transfer-Encoding");
      if (h.Has("Content-Length")) {
        std::string cl(base::TrimSpace(h.Get("Content-Length")));
        char* end = nullptr;
        long long v = std::strtoll(cl.c_str(), &end, 10);
        if (!cl.empty() && end && *end == '\0' && v >= 0) {
          declared_len_ = v;
        } else {
          h.Del("Content-Length");
        }
      }
      if (declared_len_ < 0) {
        if (final) {
          if (!(is_head_ && written_ == 0)) h.Set("Content-Length", std::to_string(written_));
        } else if (!http10_) {
          chunked_ = true;
          h.Set("Transfer-Encoding", "chunked");
        } else {
          close_after_ = true;
        }
      }
      if (!h.Has("Content-Type") && written_ > 0) {
        h.Set("Content-Type", DetectContentType(is_head_ ? std::string_view(sniff_) : std::string_view(pending_)));
      }
    } else {
      h.Del("Transfer-Encoding");
      if (status_ != 304) h.Del("Content-Length");
    }
    if (!h.Has("Date")) h.Set("Date", HttpDateNow());
    if (close_after_) {
      h.Set("Connection", "close");
    } else if (keep_alive_10_) {
      h.Set("Connection", "keep-alive");
    }
    std::string out;
    AppendHead(out, status_, h);
    if (!pending_.empty()) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n", pending_.size());
        out += pending_;
        out += "\r\n";
      } else {
        out += pending_;
      }
      pending_.clear();
    }
    if (final && chunked_) out += "0\r\n\r\n";
    return SendLocked(out);
  }

  base::Status SendPendingLocked() {
    if (pending_.empty()) return {};
    std::string out;
    if (chunked_) {
      out = fmt::format("{:x}\r\n", pending_.size());
      out += pending_;
      out += "\r\n";
    } else {
      out.swap(pending_);
    }
    pending_.clear();
    return SendLocked(out);
  }

  base::Status SendLocked(std::string_view data) {
    if (broken_) return base::Fail(broken_error_);
    auto st = conn_.WriteAll(data);
    if (!st) {
      broken_ = true;
      broken_error_ = st.error().Message();
      cancel_();
    }
    return st;
  }

  std::mutex mu_;
  ConnCtx& conn_;
  base::CancelFunc cancel_;
  Header headers_;
  Header sent_headers_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool broken_ = false;
  std::string broken_error_;
  bool close_after_ = false;
  bool is_head_ = false;
  bool http10_ = false;
  bool keep_alive_10_ = false;
  int64_t declared_len_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  std::string sniff_;
};

base::Result<std::size_t> ConnBody::Read(char* out, std::size_t n) {
  std::lock_guard lk(mu_);
  if (!alive_) return base::Fail("http: invalid Read on closed Body");
  if (failed_) return base::Fail("http: request body could not be read");
  if (n == 0 || parser_.is_done()) return std::size_t{0};
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (writer_) {
      if (auto st = writer_->SendContinue(); !st) {
        failed_ = true;
        return base::Fail(st.error());
      }
    }
  }
  while (!parser_.is_done()) {
    parser_.get().body().data = out;
    parser_.get().body().size = n;
    boost::system::error_code ec;
    bhttp::read_some(conn_.sock, conn_.buf, parser_, ec);
    std::size_t got = n - parser_.get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      failed_ = true;
      return base::Fail("http: read request body: " + ec.message());
    }
    if (got > 0) return got;
  }
  return std::size_t{0};
}

void WriteRaw(ConnCtx& conn, int status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::to_string(status) + " " + std::string(text);
  (void)conn.WriteAll(out);
}

// Fills the target's path, escaped path, query and (for an absolute target) host.
bool ParseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos) {
      if (r.method == "CONNECT") {
        r.host = std::string(rest);
        return true;
      }
      return false;
    }
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    if (!authority.empty()) r.host = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  auto q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(rest.substr(q + 1));
  auto hash = p.find('#');
  if (hash != std::string_view::npos) p = p.substr(0, hash);
  auto decoded = PathUnescape(p);
  if (!decoded) return false;
  r.raw_path = std::string(p);
  r.path = std::move(*decoded);
  return true;
}

void ServeConn(std::shared_ptr<Server::State> state, uint64_t id, tcp::socket sock) {
  ConnCtx conn(state, id, std::move(sock));
  boost::system::error_code ec;
  auto ep = conn.sock.remote_endpoint(ec);
  conn.remote = ec ? std::string() : FormatEndpoint(ep);
  const int fd = conn.sock.native_handle();

  for (;;) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(state->max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    bhttp::read_header(conn.sock, conn.buf, parser, ec);
    if (ec) {
      // A client that closes between (or in the middle of) requests gets no reply; a
      // malformed request gets the plain 400, an oversized head 431.
      if (ec == bhttp::error::header_limit) {
        WriteRaw(conn, 431, "Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        WriteRaw(conn, 400, "Bad Request");
      }
      break;
    }
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto_major = static_cast<int>(msg.version() / 10);
    req.proto_minor = static_cast<int>(msg.version() % 10);
    req.proto = "HTTP/" + std::to_string(req.proto_major) + "." + std::to_string(req.proto_minor);
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = req.header.Get("Host");
    req.remote_addr = conn.remote;
    if (auto cl = parser.content_length()) {
      req.content_length = static_cast<int64_t>(*cl);
    } else {
      req.content_length = parser.chunked() ? -1 : 0;
    }
    if (req.target == "*" && req.method == "OPTIONS") {
      // The server-wide OPTIONS request has no handler.
      if (!conn.WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) break;
      if (!parser.is_done() || !parser.keep_alive()) break;
      continue;
    }
    if (!ParseTarget(req.target, req)) {
      WriteRaw(conn, 400, "Bad Request");
      break;
    }
    if (req.proto_minor >= 1 && req.proto_major == 1 && !req.header.Has("Host")) {
      WriteRaw(conn, 400, "Bad Request: missing required Host header");
      break;
    }
    bool expect_continue =
        req.proto_major == 1 && req.proto_minor >= 1 && base::EqualFold(req.header.Get("Expect"), "100-continue");

    auto [ctx, cancel] = base::WithCancel(state->root);
    req.ctx = ctx;
    auto body = std::make_shared<ConnBody>(conn, parser, expect_continue);
    req.body = body;
    bool stopping;
    {
      std::lock_guard lk(state->mu);
      stopping = state->stopping;
    }
    ConnWriter w(conn, req, cancel, !parser.keep_alive() || stopping);
    body->SetWriter(&w);

    state->watcher->Add(id, fd, cancel);
    try {
      if (state->handler) {
        state->handler(w, req);
      } else {
        NotFound(w, req);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tovrani: http: handler for %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                   e.what());
      w.SetCloseAfter();
    } catch (...) {
      std::fprintf(stderr, "tovrani: http: handler for %s %s failed\n", req.method.c_str(), req.path.c_str());
      w.SetCloseAfter();
    }
    state->watcher->Remove(id);
    body->Detach();
    cancel();
    if (w.Hijacked()) return;  // the Conn owns the socket now
    w.Finish();

    bool keep = !w.CloseAfter() && !body->Failed();
    if (keep && !parser.is_done()) {
      if (body->ExpectContinue() && !body->ContinueSent()) {
        keep = false;  // the client may never send the body it announced
      } else {
        // Skip a small unread remainder so the connection can serve the next request.
        std::size_t skipped = 0;
        char sink[8192];
        while (!parser.is_done() && skipped <= kMaxPostHandlerDiscard) {
          parser.get().body().data = sink;
          parser.get().body().size = sizeof sink;
          bhttp::read_some(conn.sock, conn.buf, parser, ec);
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) break;
          skipped += sizeof sink - parser.get().body().size;
        }
        keep = parser.is_done() && !ec;
      }
    }
    if (!keep) break;
  }
}

void ConnThread(std::shared_ptr<Server::State> state, uint64_t id, tcp::socket sock) {
  ServeConn(state, id, std::move(sock));
  // A socket handed to a Conn stays registered until that Conn goes.
  std::lock_guard lk(state->mu);
  state->finished.push_back(id);
}

}  // namespace

Server::Server() : state_(std::make_shared<State>()) {}
Server::Server(Handler h) : Server() { handler = std::move(h); }
Server::~Server() { Stop(); }

base::Status Server::Listen(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("listen tcp {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  char* end = nullptr;
  long pnum = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || pnum < 0 || pnum > 65535) {
    return base::Failf("listen tcp {}: invalid port", addr);
  }
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(pnum));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(pnum));
  } else {
    tcp::resolver resolver(state_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return base::Failf("listen tcp {}: {}", addr, ec.message());
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.insert(candidates.begin(), r.endpoint());
      else candidates.push_back(r.endpoint());
    }
  }
  std::string last_error = "no address";
  for (const auto& ep : candidates) {
    tcp::acceptor acc(state_->ioc);
    acc.open(ep.protocol(), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    if (host.empty() && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    auto local = acc.local_endpoint(ec);
    std::lock_guard lk(state_->mu);
    state_->addr = ec ? std::string(addr) : FormatEndpoint(local);
    if (host.empty() && !ec) {
      // A wildcard listener reports its port with the wildcard host of its family.
      state_->addr = (ep.address().is_v6() ? "[::]:" : "0.0.0.0:") + std::to_string(local.port());
    }
    state_->acceptor.emplace(std::move(acc));
    return {};
  }
  return base::Failf("listen tcp {}: {}", addr, last_error);
}

std::string Server::Addr() const {
  std::lock_guard lk(state_->mu);
  return state_->addr;
}

base::Status Server::Serve() {
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    if (!st->acceptor) return base::Fail("http: Serve before Listen");
    if (st->stopping) return {};
    if (st->serving) return base::Fail("http: server is already serving");
    st->serving = true;
    st->handler = handler;
    st->max_header_bytes = max_header_bytes;
    auto [root, cancel] = base::WithCancel(base_context);
    st->root = root;
    st->cancel_root = cancel;
    st->has_root = true;
    if (!st->watcher) st->watcher = std::make_unique<DisconnectWatcher>();
  }
  base::Status result;
  int backoff_ms = 5;
  for (;;) {
    tcp::socket sock(st->ioc);
    boost::system::error_code ec;
    st->acceptor->accept(sock, ec);
    st->ReapFinished();
    {
      std::lock_guard lk(st->mu);
      if (st->stopping) break;
    }
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again) {
        // Temporary: wait a little and go on, as the load that caused it passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      result = base::Failf("accept tcp {}: {}", Addr(), ec.message());
      break;
    }
    backoff_ms = 5;
    // Small writes (server-sent events, flushed progress) must not wait for the peer's ACK.
    sock.set_option(tcp::no_delay(true), ec);
    std::lock_guard lk(st->mu);
    if (st->stopping) break;  // sock closes as it goes
    uint64_t id = st->next_id++;
    st->open_fds[id] = sock.native_handle();
    try {
      st->conns.emplace(id, std::jthread(ConnThread, st, id, std::move(sock)));
    } catch (const std::exception&) {
      st->open_fds.erase(id);
    }
  }
  {
    std::lock_guard lk(st->mu);
    st->serving = false;
  }
  st->serving_cv.notify_all();
  return result;
}

base::Status Server::Start() {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->acceptor) return base::Fail("http: Start before Listen");
  }
  // Serve copies the fields under the lock before the thread is visible to Stop.
  serve_thread_ = std::jthread([this] {
    auto st = Serve();
    if (!st) std::fprintf(stderr, "tovrani: http: %s\n", st.error().Message().c_str());
  });
  return {};
}

base::Status Server::ListenAndServe(std::string_view addr) {
  if (auto st = Listen(addr); !st) return st;
  return Serve();
}

void Server::Stop() {
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    st->stopping = true;
    if (st->acceptor) ::shutdown(st->acceptor->native_handle(), SHUT_RDWR);
    for (const auto& [id, fd] : st->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  bool has_root;
  {
    std::lock_guard lk(st->mu);
    has_root = st->has_root;
  }
  if (has_root) st->cancel_root();
  if (serve_thread_.joinable()) serve_thread_.join();
  {
    std::unique_lock lk(st->mu);
    st->serving_cv.wait(lk, [&] { return !st->serving; });
  }
  std::map<uint64_t, std::jthread> conns;
  {
    std::lock_guard lk(st->mu);
    conns.swap(st->conns);
    st->finished.clear();
  }
  conns.clear();  // joins every connection thread
  std::unique_ptr<DisconnectWatcher> watcher;
  {
    std::lock_guard lk(st->mu);
    watcher.swap(st->watcher);
    if (st->acceptor) {
      boost::system::error_code ec;
      st->acceptor->close(ec);
    }
  }
  watcher.reset();
}

}  // namespace tovrani::net
