#pragma once
// The access code that guards both HTTP servers: where a request carries it, how it is
// compared, how outgoing engine calls attach it, and the web server's cached guard.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "auth/browser_session.hpp"
#include "net/http.hpp"

namespace tovrani::net {
struct ClientRequest;
}

namespace tovrani::auth {

// The first-run setup writes every generated code with this prefix; codes with and without
// it are the same code.
inline constexpr std::string_view kAccessCodePrefix = "zelvo_";

// The exact reply body of a refused request (status 401, application/json).
inline constexpr std::string_view kUnauthorizedBody =
    R"({"error":"unauthorized","action":"pair","hint":"enter this device's Tovrani access code"})";

// The 503 reply of a gate while the settings file exists but does not decode: no access code
// can be checked, so nothing is let through.
void WriteSettingsUnreadable(net::ResponseWriter& w);

// The code in its comparable form: trimmed, the prefix removed once, trimmed again.
std::string NormaliseAccessCode(std::string_view code);

// Whether the presented code matches the configured one. An empty configured code lets
// everything through; one that normalises to nothing lets nothing through. The comparison
// takes the same time wherever the codes differ.
bool Matches(std::string_view presented, std::string_view configured);

// The code a request presents: "Authorization: Bearer <code>", else X-Tovrani-Token, else the
// query parameter "token"; "" when none.
std::string BearerFrom(const net::Request& r);

// Sets "Authorization: Bearer <api_token>" on a request to the engine when an access code is
// configured.
void AttachEngineToken(net::ClientRequest& req);
// The same with the configured code given.
void AttachEngineToken(net::ClientRequest& req, std::string_view api_token);

// A URL query with the value of every "token" parameter replaced by "[redacted]", for log lines:
// the access code may arrive in the query and must never reach a log.
std::string RedactQuery(std::string_view raw_query);
// The same for a whole URL or request target ("/x?token=…", "http://h/x?token=…#frag").
std::string RedactURL(std::string_view url);

// What tells one version of a file from the next without reading it: its inode, size and
// modification and change times; "" while it is absent or not a regular file.
std::string FileVersion(const std::string& path);

// A copy of the settings kept for 30 seconds while the settings file stays as it was, so guarded
// requests do not parse the settings file each time; a changed file is read again at once.
class Guard : public std::enable_shared_from_this<Guard> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMaxAge = std::chrono::seconds(30);

  // Loads the settings now. load reads the settings file, sessions holds the browser sessions of
  // its data folder (null: none is admitted), version tells the file's version (FileVersion of its
  // path); now defaults to the steady clock.
  Guard(std::function<base::Result<auth::Creds>()> load, std::shared_ptr<BrowserSessionStore> sessions,
        std::function<std::string()> version, std::function<Clock::time_point()> now = nullptr);

  // The settings record, at most 30 seconds old and of the file as it is now; the zero record
  // while they are unreadable.
  auth::Creds Creds();
  // The settings record, or why the settings file cannot be used; as fresh as Creds().
  base::Result<auth::Creds> Checked();
  // The next Creds() reloads.
  void Invalidate();
  // Admits a request that presents the access code or a valid browser session; answers any
  // other with 401 and kUnauthorizedBody, and every request with 503 while the settings are
  // unreadable. The guard must be held by a shared_ptr.
  net::Handler Middleware(net::Handler next);
  // Whether Middleware would admit the request: the access code or a valid browser session. False
  // while the settings are unreadable.
  bool Admits(const net::Request& r);

 private:
  bool Admitted(const net::Request& r, const std::string& code);

  std::function<base::Result<auth::Creds>()> load_;
  // Whether the copy may answer for the file whose version is given; mu_ held.
  bool Fresh(const std::string& version) const;

  std::function<Clock::time_point()> now_;
  std::shared_ptr<BrowserSessionStore> sessions_;
  std::function<std::string()> version_;
  std::shared_mutex mu_;
  base::Result<auth::Creds> creds_;
  std::optional<Clock::time_point> loaded_at_;  // nullopt: invalidated
  std::string loaded_version_;                  // the file's version taken before the copy was read
};

}  // namespace tovrani::auth
