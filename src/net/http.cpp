/*
 * Implements the parts of HTTP serving that need no connection: header fields, cookies, reading a
 * request's body, and the reply helpers handlers call. Header keeps a flat list searched without
 * regard to case, and the cookie and redirect code builds on it. Each reply helper sets its
 * headers first, then calls WriteHeader, then writes the body, because headers changed after
 * WriteHeader are not sent. Body reads go through Request::ReadBody, where a count of 0 means the
 * end.
 */
#include "net/http.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "base/strings.hpp"

namespace tovrani::net {

const base::Error kBodyTooLarge = base::Error::Sentinel("http: request body too large");

// ---- Header ----

std::string Header::Get(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, key)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return base::EqualFold(f.first, key); });
}

void Header::Set(std::string_view key, std::string value) {
  // Removing first leaves exactly one field of that name. It goes to the end of the list and takes
  // the spelling given here.
  Del(key);
  fields_.emplace_back(std::string(key), std::move(value));
}

void Header::Add(std::string_view key, std::string value) { fields_.emplace_back(std::string(key), std::move(value)); }

void Header::Del(std::string_view key) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFold(f.first, key); });
}

// ---- Cookies ----

namespace {

bool TokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  // strchr also finds the terminating zero of its string, but a zero byte was already refused by
  // the range check above.
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool ValidToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return TokenByte(static_cast<unsigned char>(c)); });
}

// Space and comma pass here although they are delicate in a cookie; SanitizeCookieValue puts
// quotes round a value that has them.
bool CookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Drops bytes that are not allowed instead of failing: the value a b;c loses its semicolon and
// comes out quoted, as "a bc".
std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (CookieValueByte(static_cast<unsigned char>(c))) out.push_back(c);
  }
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

// Without control bytes and semicolons a path or domain cannot end the header line or start
// another attribute.
std::string SanitizeAttr(std::string_view v) {
  std::string out;
  for (char c : v) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && b != ';') out.push_back(c);
  }
  return out;
}

// Example: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". gmtime_r fills a local struct, so threads do
// not share a result.
std::string HttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

std::string Cookie::String() const {
  // An empty result means the name is not a token; SetCookie then adds no header.
  if (!ValidToken(name)) return "";
  std::string s = name + "=" + SanitizeCookieValue(value);
  if (!path.empty()) s += "; Path=" + SanitizeAttr(path);
  if (!domain.empty()) s += "; Domain=" + SanitizeAttr(domain);
  if (expires_unix) s += "; Expires=" + HttpDate(*expires_unix);
  if (max_age > 0) {
    s += "; Max-Age=" + std::to_string(max_age);
  } else if (max_age < 0) {
    s += "; Max-Age=0";
  }
  if (http_only) s += "; HttpOnly";
  if (secure) s += "; Secure";
  switch (same_site) {
    case SameSite::kLax: s += "; SameSite=Lax"; break;
    case SameSite::kStrict: s += "; SameSite=Strict"; break;
    case SameSite::kNone: s += "; SameSite=None"; break;
    case SameSite::kDefault: break;
  }
  return s;
}

// Bad parts are skipped one by one and the rest is kept: for a=1; bad name=2; b="x y" the result
// is a with 1 and b with x y. A part without "=" is a cookie with an empty value.
std::vector<Cookie> ParseCookies(std::string_view line) {
  std::vector<Cookie> out;
  for (const std::string& part : base::Split(line, ";")) {
    std::string_view p = base::TrimSpace(part);
    if (p.empty()) continue;
    std::string_view name = p, value;
    auto eq = p.find('=');
    if (eq != std::string_view::npos) {
      name = p.substr(0, eq);
      value = p.substr(eq + 1);
    }
    name = base::TrimSpace(name);
    if (!ValidToken(name)) continue;
    // The size test keeps a single quote mark from being taken as both the opening and the closing
    // one. Left in place, it fails the byte check below and the cookie is skipped.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!std::all_of(value.begin(), value.end(),
                     [](char c) { return CookieValueByte(static_cast<unsigned char>(c)); })) {
      continue;
    }
    Cookie c;
    c.name = std::string(name);
    c.value = std::string(value);
    out.push_back(std::move(c));
  }
  return out;
}

// ---- Bodies and requests ----

base::Result<std::size_t> StringBody::Read(char* buf, std::size_t n) {
  // Once pos_ reaches the size, k is 0, which is the end signal callers wait for.
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

net::Values Request::Query() const { return ParseQuery(raw_query).values; }

std::string Request::QueryValue(std::string_view key) const { return Query().Get(key); }

std::string Request::EscapedPath() const { return raw_path.empty() ? PathEscape(path) : raw_path; }

std::string Request::RequestURI() const {
  std::string u = EscapedPath();
  if (u.empty()) u = "/";
  if (!raw_query.empty()) u += "?" + raw_query;
  return u;
}

std::optional<Cookie> Request::CookieNamed(std::string_view name) const {
  for (const std::string& line : header.Values("Cookie")) {
    for (Cookie& c : ParseCookies(line)) {
      // The parsed list is a temporary that is dropped on return, so the match can be moved out.
      if (c.name == name) return std::move(c);
    }
  }
  return std::nullopt;
}

std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> out;
  for (const std::string& line : header.Values("Cookie")) {
    for (Cookie& c : ParseCookies(line)) out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::size_t> Request::ReadBody(char* buf, std::size_t n) {
  // A request built in code may have no body; it reads as an empty one.
  if (!body) return std::size_t{0};
  return body->Read(buf, n);
}

base::Result<std::string> Request::ReadAll(std::size_t limit) {
  if (limit == 0) limit = body_cap;
  // The sign test must come before the cast: an unknown length of -1 would turn into a huge
  // unsigned number and be refused.
  if (content_length > 0 && static_cast<uint64_t>(content_length) > limit) return base::Fail(kBodyTooLarge);
  std::string out;
  // A declared length is room taken once: growing by doubling would hold the old and the new
  // buffer at once, half as much again as the body.
  if (content_length > 0) out.reserve(static_cast<std::size_t>(content_length));
  char buf[16384];
  for (;;) {
    auto n = ReadBody(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    // Needed even after the check of the declared length, since a chunked body declares none. It
    // runs before the append, so out never grows past limit; a body of exactly limit bytes is
    // accepted.
    if (out.size() + *n > limit) return base::Fail(kBodyTooLarge);
    out.append(buf, *n);
  }
}

// ---- Writers ----

base::Result<std::unique_ptr<Conn>> ResponseWriter::Hijack() {
  // The answer of writers that do not override Hijack; a handler has to expect this error.
  return base::Fail("http: this response writer cannot hand over its connection");
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void WriteJSONText(ResponseWriter& w, int status, std::string_view json_text, Cache cache) {
  w.Headers().Set("Content-Type", "application/json");
  if (cache == Cache::kNoStore) w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  // Copied so that text and line feed go out in one Write. The result is ignored because the
  // status has been sent by then and cannot be changed.
  std::string body(json_text);
  body.push_back('\n');
  (void)w.Write(body);
}

void WriteJSONExact(ResponseWriter& w, int status, std::string_view body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

void WriteJSON(ResponseWriter& w, int status, const base::json::Json& body, Cache cache) {
  WriteJSONText(w, status, base::json::Marshal(body), cache);
}

void WriteJSON(ResponseWriter& w, int status, const base::json::Object& body, Cache cache) {
  WriteJSONText(w, status, body.Marshal(), cache);
}

void WriteJSON(ResponseWriter& w, int status, const std::vector<base::json::Object>& body, Cache cache) {
  WriteJSONText(w, status, base::json::Marshal(body), cache);
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.Headers();
  // A handler may have set the length of the body it meant to send; that number would be wrong for
  // the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void NotFound(ResponseWriter& w, const Request&) { Error(w, "404 page not found", kStatusNotFound); }

namespace {

bool HasScheme(std::string_view u) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if (c == ':') return i > 0;
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return false;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  if (!HasScheme(target) && !base::HasPrefix(target, "/")) {
    // Relative to the request's folder, as a browser would resolve it.
    std::string dir = r.path;
    auto slash = dir.rfind('/');
    // Keeps everything up to the last slash: path "/docs/a" with url "b" gives "/docs/b". Dot
    // segments are not folded, so "/assets/app.js/" with "../app.js" gives
    // "/assets/app.js/../app.js", which the client resolves.
    dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
    target = dir + target;
  }
  Header& h = w.Headers();
  h.Set("Location", target);
  bool write_body = r.method == "GET" || r.method == "HEAD";
  // A type the handler chose earlier stays. HEAD gets the same header as GET but no body.
  if (write_body && !h.Has("Content-Type")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (write_body && r.method == "GET") {
    (void)w.Write("<a href=\"" + HTMLEscape(target) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  // Added, not set, because each cookie needs its own Set-Cookie field; Set would drop the earlier
  // ones.
  if (!v.empty()) w.Headers().Add("Set-Cookie", std::move(v));
}

}  // namespace tovrani::net
