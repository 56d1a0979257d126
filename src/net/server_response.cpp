// The response writer of a served connection, and connections taken over from it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "net/server_parts.hpp"

namespace tovrani::net::server_parts {

namespace {

// A body that stays under this many bytes is held until the handler ends, so it can go out with an
// exact Content-Length. Reaching it, or a Flush, sends the head first.
constexpr std::size_t kWriteBuffer = 4096;

std::string HttpDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A refusal ends its connection: a client refused once gets nothing more on it, and one that
// opens connection after connection only to be refused cannot pile them up idle.
bool ClosesConnection(int status) {
  return status == kStatusUnauthorized || status == kStatusForbidden || status == kStatusMisdirectedRequest ||
         status == kStatusTooManyRequests;
}

// These statuses end at the head, so a body byte after them would be read by the client as the
// start of the next reply.
bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Refuses controls, space, the colon and everything from 0x7f up. AppendHead drops a field whose
// name fails here and still sends the others.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// A handler's header value can never end the field early or start another one.
std::string FieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    // One byte becomes one space, so the length stays the same: "a\r\nB: 1" goes out as "a  B: 1".
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

void AppendHead(std::string& out, int status, const Header& h) {
  std::string_view text = StatusText(status);
  out += "HTTP/1.1 " + std::to_string(status) + " ";
  // A status without a known text still gets a non-empty reason, for example "status code 799".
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

class TakenOverConn : public Conn, public TryWriter {
 public:
  TakenOverConn(int fd, std::string buffered, std::string remote, std::function<void()> on_release)
      : fd_(fd), buffered_(std::move(buffered)), remote_(std::move(remote)), on_release_(std::move(on_release)) {}
  ~TakenOverConn() override {
    // The callback runs while the descriptor is still open, so its number cannot yet belong to
    // another connection.
    if (on_release_) on_release_();
    ::close(fd_);
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    {
      // The lock covers just the copy out of buffered_. The blocking recv below runs without it,
      // and a call that finds buffered bytes returns them alone, even when n is larger.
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
      // Zero means that the peer ended its side (or that n was 0), so callers treat it as end of
      // stream and not as an error.
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read", errno));
    }
  }

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error, where a SIGPIPE would
      // end the whole process.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::SysError("write", errno));
      }
      data.remove_prefix(static_cast<std::size_t>(r));
    }
    return {};
  }

  base::Result<std::size_t> TryWrite(std::string_view data) override {
    for (;;) {
      // MSG_DONTWAIT applies to this one call, so Read and Write on the same descriptor keep
      // blocking.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      return base::Fail(base::SysError("write", errno));
    }
  }

  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string RemoteAddr() const override { return remote_; }

 private:
  int fd_;
  // Guards buffered_ and pos_.
  std::mutex mu_;
  std::string buffered_;
  std::size_t pos_ = 0;
  std::string remote_;
  std::function<void()> on_release_;
};

}  // namespace

std::unique_ptr<Conn> NewTakenOverConn(int fd, std::string buffered, std::string remote,
                                       std::function<void()> on_release) {
  // A taken-over connection carries small messages each written whole (WebSocket frames, a
  // tunnel's relayed reads): none should wait for the peer's acknowledgement of the one before.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<TakenOverConn>(fd, std::move(buffered), std::move(remote), std::move(on_release));
}

ConnWriter::ConnWriter(ConnIO& io, const Request& req, base::CancelFunc cancel, bool close_after)
    : io_(io), cancel_(std::move(cancel)), close_after_(close_after) {
  // The request is read here and not kept, while io is held by reference and must outlive the
  // writer.
  is_head_ = req.method == "HEAD";
  http10_ = req.proto_major == 1 && req.proto_minor == 0;
  keep_alive_10_ = http10_ && !close_after;
}

void ConnWriter::WriteHeader(int status) {
  std::lock_guard lk(mu_);
  WriteHeaderLocked(status);
}

base::Status ConnWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (hijacked_) return base::Fail("http: connection has been taken over");
  if (status_ == 0) WriteHeaderLocked(kStatusOK);
  if (!BodyAllowed(status_)) return base::Fail("http: request method or response status code does not allow body");
  if (broken_) return base::Fail(broken_error_);
  // The check comes before the count, so a refused write leaves written_ as it was.
  if (declared_len_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_len_) {
    return base::Fail("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<int64_t>(data.size());
  // A HEAD body is counted for Content-Length but not sent. Its first 512 bytes are kept so that
  // the content type can still be detected.
  if (is_head_) {
    if (!committed_ && sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
    return {};
  }
  pending_.append(data);
  if (pending_.size() < kWriteBuffer) return {};
  return committed_ ? SendPendingLocked() : CommitLocked(false);
}

base::Status ConnWriter::Flush() {
  std::lock_guard lk(mu_);
  if (hijacked_) return base::Fail("http: connection has been taken over");
  if (status_ == 0) WriteHeaderLocked(kStatusOK);
  if (broken_) return base::Fail(broken_error_);
  return committed_ ? SendPendingLocked() : CommitLocked(false);
}

base::Result<std::unique_ptr<Conn>> ConnWriter::Hijack() {
  std::lock_guard lk(mu_);
  if (hijacked_) return base::Fail("http: connection has been taken over");
  if (committed_) return base::Fail("http: the response has already started");
  if (broken_) return base::Fail(broken_error_);
  auto conn = io_.TakeOver();
  // Set only on success: after a failed takeover the handler can still send an ordinary reply.
  if (conn) hijacked_ = true;
  return conn;
}

void ConnWriter::Finish() {
  std::lock_guard lk(mu_);
  if (hijacked_ || broken_) return;
  if (status_ == 0) WriteHeaderLocked(kStatusOK);
  if (!committed_) {
    (void)CommitLocked(true);
  } else if (SendPendingLocked() && chunked_) {
    (void)SendLocked("0\r\n\r\n");
  }
  // The client is still waiting for the missing bytes, and closing is the only way left to tell it
  // that they will not come.
  if (declared_len_ >= 0 && written_ < declared_len_ && BodyAllowed(status_) && !is_head_) close_after_ = true;
}

bool ConnWriter::ReplaceWithServerError() {
  std::lock_guard lk(mu_);
  if (hijacked_) return false;
  if (committed_ || broken_) {
    // Part of the reply is out: the client must see it broken, never complete.
    if (!broken_) {
      broken_ = true;
      broken_error_ = "http: the handler failed";
    }
    return false;
  }
  headers_ = Header();
  headers_.Set("Content-Type", "text/plain; charset=utf-8");
  headers_.Set("X-Content-Type-Options", "nosniff");
  // Zero lets WriteHeaderLocked accept the 500, since it ignores any status after the first final
  // one. Nothing is sent here; the new reply goes out when Finish commits it.
  status_ = 0;
  declared_len_ = -1;
  written_ = 0;
  pending_.clear();
  sniff_.clear();
  close_after_ = true;
  WriteHeaderLocked(kStatusInternalServerError);
  std::string text = "Internal Server Error\n";
  written_ = static_cast<int64_t>(text.size());
  if (!is_head_) pending_ = std::move(text);
  return true;
}

bool ConnWriter::Hijacked() {
  std::lock_guard lk(mu_);
  return hijacked_;
}

bool ConnWriter::CloseAfter() {
  std::lock_guard lk(mu_);
  return close_after_ || broken_;
}

base::Status ConnWriter::SendContinue() {
  std::lock_guard lk(mu_);
  // Once the head is out an interim reply would land inside the body, so this does nothing and
  // reports success.
  if (committed_ || hijacked_ || broken_) return {};
  return SendLocked("HTTP/1.1 100 Continue\r\n\r\n");
}

void ConnWriter::WriteHeaderLocked(int status) {
  if (hijacked_ || status_ != 0) return;
  if (status < 100 || status > 999) status = kStatusInternalServerError;
  // 101 is left out because it is a final status: the connection changes protocol after it.
  if (status >= 100 && status < 200 && status != 101) {
    // Informational replies go out at once; the final status follows later.
    std::string head;
    AppendHead(head, status, headers_);
    (void)SendLocked(head);
    return;
  }
  status_ = status;
  // The copy fixes the head at this moment. What the handler sets in headers_ later does not reach
  // the client.
  sent_headers_ = headers_;
}

// Sends the head, choosing the framing, with whatever body is pending.
base::Status ConnWriter::CommitLocked(bool final) {
  // Set before anything is sent, so that a failed send cannot lead to a second head.
  committed_ = true;
  Header& h = sent_headers_;
  bool allowed = BodyAllowed(status_);
  if (h.Get("Connection") == "close" || ClosesConnection(status_)) close_after_ = true;
  // Whether the connection survives this reply is settled before the head goes out, so a
  // client still sending a body it will never get read is told to stop.
  if (!close_after_ && io_.UnreadBodyForcesClose()) close_after_ = true;
  if (allowed) {
    // The framing is chosen below, so a coding named by the handler must not contradict it.
    h.Del("Transfer-Encoding");
    if (h.Has("Content-Length")) {
      std::string cl(base::TrimSpace(h.Get("Content-Length")));
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      // The whole value has to be a number from 0 up. "12x" is dropped, and the length is worked
      // out as if none had been given.
      if (!cl.empty() && end && *end == '\0' && v >= 0) {
        declared_len_ = v;
      } else {
        h.Del("Content-Length");
      }
    }
    if (declared_len_ < 0) {
      if (final) {
        // With final set, written_ is the whole body. A HEAD handler that wrote nothing gets no
        // length, as 0 could be false for the matching GET.
        if (!(is_head_ && written_ == 0)) h.Set("Content-Length", std::to_string(written_));
      } else if (!http10_) {
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      } else {
        // HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body.
        close_after_ = true;
      }
    }
    if (!h.Has("Content-Type") && written_ > 0) {
      h.Set("Content-Type", DetectContentType(is_head_ ? std::string_view(sniff_) : std::string_view(pending_)));
    }
  } else {
    h.Del("Transfer-Encoding");
    // A 304 may state the length that the full reply would have had, so a handler's value is kept.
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
      // The size is in hex: 10000 pending bytes are announced as "2710".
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

base::Status ConnWriter::SendPendingLocked() {
  // This also protects the framing: a chunk of size 0 would tell the client that the body is
  // complete.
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

base::Status ConnWriter::SendLocked(std::string_view data) {
  if (broken_) return base::Fail(broken_error_);
  auto st = io_.WriteAll(data);
  if (!st) {
    broken_ = true;
    broken_error_ = st.error().Message();
    // Ends the request's context, so a handler waiting on it learns that the client is gone. It
    // runs with mu_ held, so it must not call back into this writer.
    cancel_();
  }
  return st;
}

}  // namespace tovrani::net::server_parts
