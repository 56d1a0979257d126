#pragma once
// The server side of HTTP in the shape handlers expect: a request, a response writer, a
// handler function. The wire (Beast and Asio) stays inside server.cpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/mime.hpp"
#include "net/url.hpp"

namespace tovrani::net {

// Header fields in arrival order; names match ignoring ASCII case.
class Header {
 public:
  // The first value of key, or "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key with one value.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool empty() const { return fields_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One cookie, for reading a request's cookies and for Set-Cookie.
struct Cookie {
  enum class SameSite { kDefault, kLax, kStrict, kNone };
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<int64_t> expires_unix;  // Expires=, in seconds
  // 0: no Max-Age attribute; negative: "Max-Age=0" (delete now); positive: seconds.
  int max_age = 0;
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kDefault;

  // The Set-Cookie value ("name=value; Path=/; Max-Age=60; HttpOnly; SameSite=Strict").
  std::string String() const;
};

// A request body read as a stream. Read returns 0 at the end.
class Body {
 public:
  virtual ~Body() = default;
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A body held in memory, for requests built in code (tests, in-process calls).
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Returned (wrapped) by Request::ReadAll when the body is longer than its limit.
extern const base::Error kBodyTooLarge;  // "http: request body too large"
// The body a route accepts unless its table says otherwise: most requests are small JSON.
inline constexpr std::size_t kDefaultBodyCap = 64u << 10;

// An incoming request. Copies share the body stream and the context, so a middleware may
// change a copy (a shortened path, a derived context) and hand it on.
struct Request {
  std::string method;     // "GET"
  std::string target;     // the request target as sent: "/a%20b?x=1"
  std::string path;       // the decoded path: "/a b"
  std::string raw_path;   // the path as sent, still escaped: "/a%20b"
  std::string raw_query;  // "x=1", without "?"
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;         // the Host header (or the authority of an absolute target)
  std::string remote_addr;  // "127.0.0.1:54321", "[::1]:54321"
  std::string local_addr;   // the address the connection reached: "127.0.0.1:8810"; "" when not served
  bool tls = false;
  int64_t content_length = -1;  // -1 when unknown (chunked), 0 for no body
  // What ReadAll reads without an explicit limit: kDefaultBodyCap unless the route's table
  // gives another (CapBody).
  std::size_t body_cap = kDefaultBodyCap;
  // Ends when the client goes away, when the server stops, or when the handler returns.
  base::Context ctx = base::Context::Background();
  std::shared_ptr<Body> body;  // never null for a served request

  // The query parameters (parsed on each call; malformed pairs skipped).
  net::Values Query() const;
  // The first value of one query parameter, or "".
  std::string QueryValue(std::string_view key) const;
  // The path as sent when set, else the path escaped.
  std::string EscapedPath() const;
  // The path and query as a request target would carry them.
  std::string RequestURI() const;
  // The first cookie of that name (nullopt when absent).
  std::optional<Cookie> CookieNamed(std::string_view name) const;
  std::vector<Cookie> Cookies() const;
  // Reads from the body; 0 at its end.
  base::Result<std::size_t> ReadBody(char* buf, std::size_t n);
  // Reads the whole body; more than limit bytes (0: body_cap) gives kBodyTooLarge, at once when
  // the declared length is larger.
  base::Result<std::string> ReadAll(std::size_t limit = 0);
};

// A connection taken over from the server (WebSocket, tunnels). Reads return bytes the server
// had already buffered first. The server shuts it down when it stops.
class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks for at least one byte; 0 at the end of the stream.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  virtual base::Status Write(std::string_view data) = 0;
  // Ends the sending half; reading goes on.
  virtual void CloseWrite() = 0;
  // Ends both halves and wakes a blocked Read.
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
};

// How a handler answers. Headers set after WriteHeader (or the first Write) are not sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  // Sends the status line with the headers as they stand; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, first sending status 200 when none was written. An error means the
  // client is gone (or the body is not allowed); the handler should stop.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends everything written so far to the client now (server-sent events, progress).
  virtual base::Status Flush() = 0;
  // Takes the connection over; the server then writes nothing more on it. Only before any
  // response bytes were sent.
  virtual base::Result<std::unique_ptr<Conn>> Hijack();
};

// Forwards everything to another writer; derive and override what a middleware needs
// (a status recorder overrides WriteHeader).
class ResponseWriterWrapper : public ResponseWriter {
 public:
  explicit ResponseWriterWrapper(ResponseWriter& inner) : inner_(inner) {}
  Header& Headers() override { return inner_.Headers(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  base::Status Write(std::string_view data) override { return inner_.Write(data); }
  base::Status Flush() override { return inner_.Flush(); }
  base::Result<std::unique_ptr<Conn>> Hijack() override { return inner_.Hijack(); }
  ResponseWriter& Unwrap() { return inner_; }

 private:
  ResponseWriter& inner_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Status codes the system answers with.
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusConflict = 409;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusUnsupportedMediaType = 415;
inline constexpr int kStatusMisdirectedRequest = 421;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusBadGateway = 502;
inline constexpr int kStatusServiceUnavailable = 503;

// "OK", "Not Found" …; "" for an unknown code.
std::string_view StatusText(int code);

// The plain-text error reply: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status, then text and a line feed.
void Error(ResponseWriter& w, std::string_view text, int code);
// Text for HTML: < > & " ' as entities.
std::string HTMLEscape(std::string_view s);
// Error(w, "404 page not found", 404).
void NotFound(ResponseWriter& w, const Request& r);

// Whether a JSON reply may be kept by caches: kNoStore adds "Cache-Control: no-store".
enum class Cache { kDefault, kNoStore };
// The JSON reply: Content-Type application/json, the cache header, the status, the value in
// the base writer's form and one line feed.
void WriteJSON(ResponseWriter& w, int status, const base::json::Json& body, Cache cache = Cache::kDefault);
void WriteJSON(ResponseWriter& w, int status, const base::json::Object& body, Cache cache = Cache::kDefault);
void WriteJSON(ResponseWriter& w, int status, const std::vector<base::json::Object>& body,
               Cache cache = Cache::kDefault);
// The same reply around JSON text encoded already.
void WriteJSONText(ResponseWriter& w, int status, std::string_view json_text, Cache cache = Cache::kDefault);
// A fixed JSON reply written exactly as given, without the line feed: bodies that clients
// compare byte for byte.
void WriteJSONExact(ResponseWriter& w, int status, std::string_view body);
// Redirects to url (relative to the request's path when it does not start with "/" or a scheme).
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);
// Adds a Set-Cookie header.
void SetCookie(ResponseWriter& w, const Cookie& c);

// Parses a Cookie header value into its cookies, skipping malformed ones.
std::vector<Cookie> ParseCookies(std::string_view header_value);

}  // namespace tovrani::net
