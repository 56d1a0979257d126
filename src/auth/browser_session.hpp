#pragma once
// Browser sessions: a browser that proved the access code once gets a session cookie, which
// is what lets its event streams and WebSockets through. The file
// security/browser_sessions.json in the data directory keeps only hashes of the cookies.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace tovrani::auth {

inline constexpr std::string_view kSessionCookieName = "tovrani_session";
// Lifetime of a session and of its cookie: 14 days, not extended by use.
inline constexpr int64_t kBrowserSessionSeconds = 14 * 24 * 60 * 60;

// data_dir/security/browser_sessions.json.
std::string BrowserSessionsPath(const std::string& data_dir);

// The SHA-256 hex id of an access code that sessions are bound to; "" for a code that
// normalises to nothing. Changing the code ends every session.
std::string AccessCodeTokenID(std::string_view code);

// Adds the session cookie (Path=/, 14 days, HttpOnly, SameSite=Strict, Secure over TLS).
void SetSessionCookie(net::ResponseWriter& w, const net::Request& r, std::string_view token);

// The sessions kept in one file (BrowserSessionsPath of the data folder), with its clock given.
// Every instance shares one process-wide lock.
class BrowserSessionStore {
 public:
  BrowserSessionStore(std::function<std::string()> path, std::function<int64_t()> now_unix);

  // A new session bound to the configured code; returns the cookie value (43 characters).
  std::string Create(std::string_view configured_code);
  // True when the request's session cookie names a live session bound to the configured code.
  bool Valid(const net::Request& r, std::string_view configured_code);
  // Removes the session the request's cookie names (the cookie itself is left to the caller).
  void Delete(const net::Request& r);

 private:
  std::function<std::string()> path_;
  std::function<int64_t()> now_;
};

}  // namespace tovrani::auth
