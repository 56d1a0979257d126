// Remote transports: Streamable HTTP (one POST per message, the reply in its response) and the
// older server-sent-events form (one long GET stream that names a second URL for POSTs).
#include <condition_variable>
#include <thread>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "mcpclient/mcpclient.hpp"
#include "mcpclient/raw_json.hpp"
#include "mcpclient/url_ref.hpp"
#include "net/http_client.hpp"
#include "net/line_reader.hpp"
#include "net/sse.hpp"
#include "net/url_redact.hpp"

namespace tovrani::mcpclient {
namespace {

using namespace std::chrono_literals;

// Caps the body text quoted in errors and the amount read from a response before it is closed for
// a retry.
constexpr std::size_t kErrorBodyLimit = 4096;
// 1 MiB: how much of a non-JSON answer to a POST on the older transport is read and thrown away.
constexpr std::size_t kDiscardLimit = 1u << 20;

// Header names go out as Go writes them: first letter and every letter after "-" upper case.
std::string CanonicalKey(std::string_view k) {
  std::string out(k);
  // True at the start and after each "-", so "x-api-KEY" becomes "X-Api-Key": x, a and k follow a
  // boundary and are raised, while E and Y are lowered.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A failed read gives empty text, so the caller can still report the HTTP status.
std::string TrimmedPrefix(const net::ClientResponse& resp, std::size_t limit) {
  auto body = resp.ReadAll(limit);
  return body ? std::string(base::TrimSpace(*body)) : std::string();
}

// Consumes the body, so it can be used just once per response and before the response is closed.
base::Error StatusError(const net::ClientResponse& resp) {
  return base::Errorf("http {}: {}", resp.status, TrimmedPrefix(resp, kErrorBodyLimit));
}

base::Error Challenge(const net::ClientResponse& resp) {
  std::string www = resp.header.Get("WWW-Authenticate");
  return MakeAuthChallenge(resp.status, std::move(www), TrimmedPrefix(resp, kErrorBodyLimit));
}

base::Status CheckURL(const std::string& url) {
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://")) {
    return base::Failf("remote MCP url must be http(s): {}", base::QuoteGo(net::RedactURLSecrets(url)));
  }
  return base::Ok();
}

// The HTTP client's errors quote the request's URL: its secrets are masked, the error kept.
base::Error Redacted(const base::Error& err, std::string_view url) { return net::RedactURLError(err, url); }

// The id of a request, so its reply can be recognised; empty for a notification or an answer.
std::string RequestID(std::string_view message) {
  // The id stays as text and is not converted to a number. IsReplyTo trims the other side the same
  // way, so the two can be compared directly.
  if (!raw::IsValid(message) || !raw::IsObject(message) || !raw::Member(message, "method")) return "";
  auto id = raw::Member(message, "id");
  if (!id || raw::IsNull(*id)) return "";
  return std::string(base::TrimSpace(*id));
}

// True when message is the reply (a result or an error, no method) to the request with id.
bool IsReplyTo(std::string_view message, std::string_view id) {
  // An empty id matches nothing, so after a notification ScanSSE reads on to the end of the
  // stream. A message with a method is the server's own request or notification, even if its id
  // happens to be equal.
  if (id.empty() || !raw::IsValid(message) || !raw::IsObject(message) || raw::Member(message, "method")) return false;
  auto got = raw::Member(message, "id");
  return got && base::TrimSpace(*got) == id;
}

// Closes a response body on every way out.
struct BodyCloser {
  // Holds a reference, so it must be declared after the response it closes, and only once a retry
  // can no longer replace that response.
  const net::ClientResponse& resp;
  ~BodyCloser() { resp.Close(); }
};

// Headers shared by both transports.
class Headers {
 public:
  Headers(std::map<std::string, std::string> headers, TokenFunc token)
      : headers_(std::move(headers)), token_(std::move(token)) {}

  void SetProtocolVersion(std::string v) {
    std::lock_guard lk(mu_);
    version_ = std::move(v);
  }
  void SetSession(std::string s) {
    std::lock_guard lk(mu_);
    session_ = std::move(s);
  }
  void ClearSession() {
    std::lock_guard lk(mu_);
    session_.clear();
  }
  std::string Session() const {
    std::lock_guard lk(mu_);
    return session_;
  }
  // User headers, then the token (token_value when given, else the token function's), then the
  // session and the protocol version. Returns the token value sent ("" for none).
  std::string Apply(net::ClientRequest& req, bool with_session, const std::string* token_value = nullptr) const {
    for (const auto& [k, v] : headers_) req.header.Set(CanonicalKey(k), v);
    std::string t;
    if (token_value) {
      // A renewed value is sent as it is; asking the token function again could give a different
      // one.
      t = *token_value;
    } else if (token_) {
      t = token_("");  // no lock held: the hook may refresh a token
    }
    // With no token, an Authorization header from the user's own map is left in place.
    if (!t.empty()) req.header.Set("Authorization", t);
    std::lock_guard lk(mu_);
    if (with_session && !session_.empty()) req.header.Set("Mcp-Session-Id", session_);
    if (!version_.empty()) req.header.Set("Mcp-Protocol-Version", version_);
    return t;
  }
  // After a 401 to a request that carried `sent`: the token to try once more, or nullopt.
  std::optional<std::string> Renewed(const std::string& sent) const {
    // If no token went out, the 401 was not about a token of ours and there is nothing to renew.
    if (!token_ || sent.empty()) return std::nullopt;
    std::string t = token_(sent);
    // The same value again would only repeat the refused request, so the caller keeps the first
    // 401.
    if (t.empty() || t == sent) return std::nullopt;
    return t;
  }

 private:
  const std::map<std::string, std::string> headers_;
  const TokenFunc token_;
  // Guards session_ and version_, which may change between requests. The two members above are
  // const and are read without it.
  mutable std::mutex mu_;
  std::string session_;
  // Starts as the version offered first, so even the initialize request carries a version header.
  std::string version_{kProtocolVersion};
};

// Reads an event-stream reply: every non-empty "data:" line is one message. Reading stops at
// the reply to the request with reply_id (when given): a server may keep the stream open.
base::Status ScanSSE(const std::shared_ptr<net::ResponseBody>& body, Receiver& rx, std::string_view reply_id) {
  net::SSEReader fields(body, kMaxMessage);
  while (true) {
    // Two levels: an error means the read failed, an empty value means the stream ended, and
    // otherwise there is one field.
    auto field = fields.NextField();
    if (!field) return base::Fail(field.error());
    if (!*field) return base::Ok();
    if ((*field)->name != "data") continue;
    std::string_view v = base::TrimSpace((*field)->value);
    if (v.empty() || v == "[DONE]") continue;
    // Dispatch comes before the reply test, so the reply itself is delivered before reading stops.
    // Requests and notifications the server sends ahead of it are passed on as well.
    rx.Dispatch(v);
    if (IsReplyTo(v, reply_id)) return base::Ok();
  }
}

// Keeps no connection open between messages and has no reader thread: whatever the server sends is
// dispatched from inside Send, on the caller's thread. The Receiver is held by reference and must
// outlive the transport.
class HTTPTransport final : public Transport, public VersionedTransport {
 public:
  HTTPTransport(std::string url, std::map<std::string, std::string> headers, TokenFunc token, Receiver& rx)
      : url_(std::move(url)), headers_(std::move(headers), std::move(token)), rx_(rx) {
    hc_.timeout = 300s;
  }

  void SetProtocolVersion(std::string v) override { headers_.SetProtocolVersion(std::move(v)); }
  void ResetSession() override { headers_.ClearSession(); }

  base::Status Send(const base::Context& ctx, std::string_view message) override {
    // Builds a new request for each attempt, because Do takes it by move. sent reports which token
    // went out, and Renewed needs that to tell a new value from the refused one.
    auto post = [&](const std::string* token_value, std::string& sent) {
      net::ClientRequest req;
      req.method = "POST";
      req.url = url_;
      req.body = std::string(message);
      req.header.Set("Content-Type", "application/json");
      req.header.Set("Accept", "application/json, text/event-stream");
      sent = headers_.Apply(req, true, token_value);
      return hc_.Do(ctx, std::move(req));
    };
    // Taken before posting, because the response may store a new session id below. A 404 means an
    // expired session only if there was a session beforehand.
    const std::string session = headers_.Session();
    std::string sent;
    auto resp = post(nullptr, sent);
    // A stored token the server refuses is renewed once and the request sent again.
    if (resp && resp->status == 401) {
      if (auto renewed = headers_.Renewed(sent)) {
        (void)resp->ReadAll(kErrorBodyLimit);
        resp->Close();
        // There is no loop: a second 401 falls through to the challenge below.
        resp = post(&*renewed, sent);
      }
    }
    if (!resp) return base::Fail(Redacted(resp.error(), url_));
    BodyCloser closer{*resp};
    // Runs before the status checks, so an id on an error response is stored too. A response
    // without the header leaves the current session alone.
    if (std::string sid = resp->header.Get("Mcp-Session-Id"); !sid.empty()) headers_.SetSession(std::move(sid));
    if (resp->status == 401 || resp->status == 403) return base::Fail(Challenge(*resp));
    // A 404 to a request in a session: the server has ended the session.
    if (resp->status == 404 && !session.empty()) {
      // Keeps the status text and makes the error recognisable as kSessionExpired, which tells the
      // caller that a new initialize is needed.
      return base::Fail(base::WrapWith(StatusError(*resp).Message(), kSessionExpired));
    }
    if (resp->status >= 400) return base::Fail(StatusError(*resp));
    // Accepted with nothing to deliver, as for a notification.
    if (resp->status == 202) return base::Ok();
    if (base::HasPrefix(resp->header.Get("Content-Type"), "text/event-stream")) {
      auto scanned = ScanSSE(resp->body, rx_, RequestID(message));
      if (!scanned) return base::Fail(Redacted(scanned.error(), url_));
      return base::Ok();
    }
    // A JSON reply is read whole, but never past the size cap.
    auto body = resp->ReadAll(kMaxMessage + 1);
    if (!body) return base::Fail(Redacted(body.error(), url_));
    // The read asks for one byte more than the cap. A body of exactly 33554432 bytes passes, while
    // a longer one shows up as 33554433 and is refused instead of being cut short unnoticed.
    if (body->size() > kMaxMessage) return base::Fail("the MCP server's reply is larger than 32 MiB");
    if (!base::TrimSpace(*body).empty()) rx_.Dispatch(*body);
    return base::Ok();
  }

  // Tells the server to drop the session, if it ever gave one. This is best effort: a failed
  // DELETE is ignored and the result is still Ok.
  base::Status Close() override {
    if (headers_.Session().empty()) return base::Ok();
    net::ClientRequest req;
    req.method = "DELETE";
    req.url = url_;
    headers_.Apply(req, true);
    // A copy, so the short limit applies to this request and hc_ keeps its own. The background
    // context lets the DELETE go out even when the caller's work was cancelled.
    net::Client hc = hc_;
    hc.timeout = 5s;
    if (auto resp = hc.Do(base::Context::Background(), std::move(req))) {
      (void)resp->ReadAll(kErrorBodyLimit);
      resp->Close();
    }
    return base::Ok();
  }

 private:
  const std::string url_;
  Headers headers_;
  Receiver& rx_;
  net::Client hc_;
};

// Open starts the GET and a reader thread running ReadStream, which stores the POST address in
// post_url_ and wakes Open. Send then posts there, while replies normally come back through the
// reader. mu_ guards what the threads share. Open must succeed before Send can work.
class SSETransport final : public Transport, public VersionedTransport {
 public:
  SSETransport(std::string url, std::map<std::string, std::string> headers, TokenFunc token, Receiver& rx)
      : stream_url_(std::move(url)), headers_(std::move(headers), std::move(token)), rx_(rx) {
    // The stream gets a context of its own, so that it can outlive Open's ctx and be cancelled by
    // Close, the deadline or the hook in Open.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stream_ctx_ = ctx;
    stream_cancel_ = cancel;
  }

  ~SSETransport() override {
    (void)Close();
    // Close has to come first, since a server may hold the stream open indefinitely and the join
    // would then wait on it. The join keeps ReadStream from using members that are being
    // destroyed.
    if (reader_.joinable()) reader_.join();
  }

  void SetProtocolVersion(std::string v) override { headers_.SetProtocolVersion(std::move(v)); }

  // Opens the stream and waits for the message endpoint; ctx ending ends the wait.
  base::Status Open(const base::Context& ctx, Duration timeout) {
    auto on_done = ctx.OnDone([cancel = stream_cancel_] { cancel(); });
    // Removes the hook on every return, so that ctx ending after a successful Open no longer
    // cancels the stream.
    struct Unhook {
      const base::Context& ctx;
      base::Context::CallbackId id;
      ~Unhook() { ctx.RemoveOnDone(id); }
    } unhook{ctx, on_done};
    // One deadline serves both the timer and the wait for the endpoint, so time spent on the
    // response headers is not granted again.
    const auto deadline = base::Clock::now() + timeout;
    const std::string timeout_text =
        fmt::format("sse server did not advertise a message endpoint within {}", base::FormatDuration(timeout));
    // The stream's context also bounds the wait for the response headers: when the endpoint
    // has not come by the deadline, the whole attempt is cancelled.
    std::atomic<bool> timed_out{false};
    std::jthread timer([&](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate is always false, so the wait ends only at the deadline or on a stop request;
      // the check below tells the two apart.
      if (!cv.wait_until(lk, st, deadline, [] { return false; })) {
        if (!st.stop_requested()) {
          // Set before cancelling and read after the timer is joined, so a request that fails
          // through this cancel is reported as a timeout.
          timed_out = true;
          stream_cancel_();
        }
      }
    });

    net::ClientRequest req;
    req.url = stream_url_;
    req.header.Set("Accept", "text/event-stream");
    headers_.Apply(req, false);
    auto resp = hc_.Do(stream_ctx_, std::move(req));
    // A cancelled request gives just a general error, so the likely causes are checked first: our
    // deadline, then the caller's ctx, then the transport itself.
    if (!resp) {
      timer.request_stop();
      timer.join();
      if (timed_out) return base::Fail(timeout_text);
      if (auto cause = ctx.Err()) return base::Fail(*cause);
      return base::Fail(Redacted(resp.error(), stream_url_));
    }
    if (resp->status >= 400) {
      timer.request_stop();
      timer.join();
      base::Error err = resp->status == 401 || resp->status == 403 ? Challenge(*resp) : StatusError(*resp);
      resp->Close();
      return base::Fail(err);
    }
    {
      // Stored before the reader starts, so Close can reach the body from another thread.
      std::lock_guard lk(mu_);
      body_ = resp->body;
    }
    reader_ = std::jthread([this, body = resp->body] { ReadStream(body); });

    bool ready;
    {
      std::unique_lock lk(mu_);
      // ready_ is also set when the stream ends, so a dead stream wakes this wait early. True
      // therefore does not mean that an endpoint arrived; the checks below decide.
      ready = ready_cv_.wait_until(lk, deadline, [&] { return ready_; });
    }
    timer.request_stop();
    timer.join();
    std::lock_guard lk(mu_);
    if (auto cause = ctx.Err(); cause && post_url_.empty()) {
      if (body_) body_->Close();
      return base::Fail(*cause);
    }
    // The second case is a timer that cancelled the stream: the reader then ended and set ready_,
    // yet no endpoint was stored.
    if (!ready || (timed_out && post_url_.empty())) {
      if (body_) body_->Close();
      return base::Fail(timeout_text);
    }
    if (!endpoint_error_.empty()) return base::Fail(endpoint_error_);
    if (post_url_.empty()) return base::Fail("sse server never advertised a message endpoint");
    return base::Ok();
  }

  base::Status Send(const base::Context& ctx, std::string_view message) override {
    std::string post_url;
    {
      std::lock_guard lk(mu_);
      // Copied under the lock, because a later endpoint event may change it while this message is
      // being sent.
      post_url = post_url_;
    }
    if (post_url.empty()) return base::Fail("sse transport has no message endpoint");
    auto post = [&](const std::string* token_value, std::string& sent) {
      net::ClientRequest req;
      req.method = "POST";
      req.url = post_url;
      req.body = std::string(message);
      req.header.Set("Content-Type", "application/json");
      sent = headers_.Apply(req, false, token_value);
      return hc_.Do(ctx, std::move(req));
    };
    std::string sent;
    auto resp = post(nullptr, sent);
    if (resp && resp->status == 401) {
      if (auto renewed = headers_.Renewed(sent)) {
        (void)resp->ReadAll(kErrorBodyLimit);
        resp->Close();
        resp = post(&*renewed, sent);
      }
    }
    if (!resp) return base::Fail(Redacted(resp.error(), post_url));
    BodyCloser closer{*resp};
    if (resp->status == 401 || resp->status == 403) return base::Fail(Challenge(*resp));
    if (resp->status >= 400) return base::Fail(StatusError(*resp));
    // Some replies may come in the POST's own response; they go to the same Receiver as those from
    // the stream.
    if (base::HasPrefix(resp->header.Get("Content-Type"), "application/json")) {
      auto body = resp->ReadAll(kMaxMessage + 1);
      if (!body) return base::Fail(body.error());
      if (body->size() > kMaxMessage) return base::Fail("the MCP server's reply is larger than 32 MiB");
      if (!base::TrimSpace(*body).empty()) rx_.Dispatch(*body);
    } else {
      (void)resp->ReadAll(kDiscardLimit);
    }
    return base::Ok();
  }

  base::Status Close() override {
    std::shared_ptr<net::ResponseBody> body;
    {
      std::lock_guard lk(mu_);
      // Copied out so that mu_ is not held while the body is closed; the reader needs that lock to
      // finish.
      body = body_;
    }
    if (body) body->Close();
    stream_cancel_();
    return base::Ok();
  }

 private:
  // The endpoint must stay on the stream's origin: a message URL elsewhere would receive the
  // user's headers and token.
  std::optional<std::string> ResolveEndpoint(std::string_view value, std::string& error) {
    std::string resolved(value);
    auto base_url = urlref::Parse(stream_url_);
    if (!base::HasPrefix(value, "http://") && !base::HasPrefix(value, "https://")) {
      auto ref = urlref::Parse(value);
      // With a stream at /sse, the value "/messages" becomes /messages on the stream's origin. If
      // either part fails to parse, resolved keeps the raw value and the origin check below
      // refuses it.
      if (base_url && ref) resolved = urlref::Resolve(*base_url, *ref).String();
    }
    auto target = urlref::Parse(resolved);
    std::string want = base_url ? urlref::Origin(*base_url) : "";
    if (!target || want.empty() || urlref::Origin(*target) != want) {
      error = fmt::format("sse server advertised a message endpoint on another origin: {}",
                          base::QuoteGo(net::RedactURLSecrets(resolved)));
      return std::nullopt;
    }
    return resolved;
  }

  void SetReady() {
    {
      std::lock_guard lk(mu_);
      // Changed under the lock, so Open cannot miss it between testing the flag and going to
      // sleep. Setting it again is harmless.
      ready_ = true;
    }
    ready_cv_.notify_all();
  }

  void ReadStream(std::shared_ptr<net::ResponseBody> body) {
    net::SSEReader fields(body, kMaxMessage);
    // Holds the event name until a blank line, which arrives as a field with an empty name.
    // "event: endpoint" followed by "data: /messages" sets the POST address; after the blank line,
    // a data line is an ordinary message again.
    std::string event;
    std::string reason;
    while (true) {
      auto field = fields.NextField();
      if (!field) {
        // Other read errors leave the reason empty, so they are reported like a plain end of the
        // stream.
        if (base::Is(field.error(), net::kLineTooLong)) reason = "the MCP server sent a message longer than 32 MiB";
        break;
      }
      if (!*field) break;
      const auto [name, value] = **field;
      if (name.empty()) {
        event.clear();
      } else if (name == "event") {
        event = std::string(base::TrimSpace(value));
      } else if (name == "data") {
        std::string_view v = base::TrimSpace(value);
        if (v.empty() || v == "[DONE]") continue;
        if (event == "endpoint") {
          std::string error;
          auto resolved = ResolveEndpoint(v, error);
          if (!resolved) {
            {
              std::lock_guard lk(mu_);
              endpoint_error_ = error;
              // Drops an endpoint accepted earlier, so Send fails from here on instead of posting
              // to it.
              post_url_.clear();
            }
            reason = error;
            break;
          }
          {
            std::lock_guard lk(mu_);
            post_url_ = *resolved;
          }
          // Only after post_url_ is stored, since Open reads it as soon as it wakes.
          SetReady();
        } else {
          rx_.Dispatch(v);
        }
      }
    }
    body->Close();
    // Wakes Open even when no endpoint came, so it can fail at once instead of waiting for the
    // deadline.
    SetReady();
    rx_.Finish(reason);
  }

  const std::string stream_url_;
  Headers headers_;
  Receiver& rx_;
  net::Client hc_;  // no overall limit: the stream stays open for the life of the connection
  base::Context stream_ctx_ = base::Context::Background();
  base::CancelFunc stream_cancel_;

  std::mutex mu_;  // guards the members below
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::string post_url_;
  std::string endpoint_error_;
  std::shared_ptr<net::ResponseBody> body_;
  // Declared last, so it is destroyed first and the thread is joined while the members it uses
  // still exist.
  std::jthread reader_;
};

}  // namespace

base::Result<std::shared_ptr<Client>> AttachHTTP(const std::string& url,
                                                 const std::map<std::string, std::string>& headers, TokenFunc token) {
  if (auto s = CheckURL(url); !s) return base::Fail(s.error());
  // Building this transport sends nothing; the first contact with the server is the first Send.
  // The token function is moved out, so the factory can serve one call only.
  return Client::New(false, [&](Receiver& rx) -> base::Result<std::unique_ptr<Transport>> {
    return std::make_unique<HTTPTransport>(url, headers, std::move(token), rx);
  });
}

base::Result<std::shared_ptr<Client>> AttachSSE(const std::string& url,
                                                const std::map<std::string, std::string>& headers, TokenFunc token,
                                                Duration timeout, const base::Context& ctx) {
  if (auto s = CheckURL(url); !s) return base::Fail(s.error());
  return Client::New(false, [&](Receiver& rx) -> base::Result<std::unique_ptr<Transport>> {
    auto t = std::make_unique<SSETransport>(url, headers, std::move(token), rx);
    // The reader is already running before the factory returns, so messages may reach rx while New
    // is still at work. On failure t is destroyed here, which closes the stream and joins the
    // reader.
    if (auto s = t->Open(ctx, timeout); !s) return base::Fail(s.error());
    return t;
  });
}

}  // namespace tovrani::mcpclient
