/*
 * Decides whether a request may pass, by the access code it presents or by a browser session tied
 * to that code. Guard holds the settings in memory, and Creds, Admits and Middleware all reach
 * them through Checked, which reloads when the copy's age or the file's version no longer fits.
 * The free functions normalise and compare codes, attach them to outgoing requests and strip them
 * from text meant for logs.
 */
#include "auth/guard.hpp"

#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "auth/browser_session.hpp"
#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace tovrani::auth {

void WriteSettingsUnreadable(net::ResponseWriter& w) {
  net::WriteJSON(w, net::kStatusServiceUnavailable, Json{{"error", std::string(kSettingsUnreadable)}},
                 net::Cache::kNoStore);
}

std::string NormaliseAccessCode(std::string_view code) {
  std::string_view c = base::TrimSpace(code);
  if (base::HasPrefix(c, kAccessCodePrefix)) c.remove_prefix(kAccessCodePrefix.size());
  return std::string(base::TrimSpace(c));
}

bool Matches(std::string_view presented, std::string_view configured) {
  if (configured.empty()) return true;
  std::string want = NormaliseAccessCode(configured);
  // A configured "zelvo_ " normalises to nothing. Without this line it would equal an empty
  // presented code and let a request without credentials in.
  if (want.empty()) return false;
  std::string got = NormaliseAccessCode(presented);
  if (got.size() != want.size()) return false;
  return base::ConstantTimeEqual(got, want);
}

std::string BearerFrom(const net::Request& r) {
  std::string authz = r.header.Get("Authorization");
  if (!authz.empty()) {
    auto blank = authz.find(' ');
    // An empty value after "Bearer " is returned as it is and ends the search; another scheme, or
    // no blank at all, falls through to the next source.
    if (blank != std::string::npos && base::EqualFold(std::string_view(authz).substr(0, blank), "Bearer")) {
      return std::string(base::TrimSpace(std::string_view(authz).substr(blank + 1)));
    }
  }
  std::string header = r.header.Get("X-Tovrani-Token");
  if (!header.empty()) return header;
  return r.QueryValue("token");
}

void AttachEngineToken(net::ClientRequest& req) { AttachEngineToken(req, Load().api_token); }

void AttachEngineToken(net::ClientRequest& req, std::string_view api_token) {
  std::string token(base::TrimSpace(api_token));
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
}

std::string RedactQuery(std::string_view raw_query) {
  // Pairs are split on "&" and also ";": a ";" pair is never accepted as a code, but what the
  // user typed must still stay out of the log.
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive so that an empty last pair is handled too; after it, start is size + 1
  // and the loop ends.
  while (start <= raw_query.size()) {
    std::size_t end = raw_query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = raw_query.size();
    std::string_view pair = raw_query.substr(start, end - start);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // The name is compared unescaped, so "%74oken" counts as "token", while the key is written out
    // as it was typed.
    auto name = net::QueryUnescape(key);
    if (eq != std::string_view::npos && name && *name == "token") {
      out.append(key);
      out.append("=[redacted]");
    } else {
      out.append(pair);
    }
    if (end < raw_query.size()) out.push_back(raw_query[end]);
    start = end + 1;
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  auto hash = url.find('#', q);
  // In "/x?token=s#f" the "?" is at 2 and the "#" at 10, so the query is the 10 - 2 - 1 = 7
  // characters "token=s".
  std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(url.substr(0, q + 1));
  out += RedactQuery(query);
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

std::string FileVersion(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so a symbolic link yields "" as well.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return fmt::format("{}:{}:{}.{}:{}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

Guard::Guard(std::function<base::Result<auth::Creds>()> load, std::shared_ptr<BrowserSessionStore> sessions,
             std::function<std::string()> version, std::function<Clock::time_point()> now)
    : load_(std::move(load)),
      now_(now ? std::move(now) : std::function<Clock::time_point()>(Clock::now)),
      sessions_(std::move(sessions)),
      version_(std::move(version)) {
  // Taken before the load, as in Checked, so that a change during the load shows up as a new
  // version.
  loaded_version_ = version_();
  creds_ = load_();
  loaded_at_ = now_();
}

bool Guard::Fresh(const std::string& version) const {
  return loaded_at_ && now_() - *loaded_at_ < kMaxAge && version == loaded_version_;
}

base::Result<auth::Creds> Guard::Checked() {
  // Taken before any read: a change made while the file is read shows as a new version next time.
  const std::string version = version_();
  {
    std::shared_lock lk(mu_);
    if (Fresh(version)) return creds_;
  }
  // One reload however many requests find the copy stale together.
  std::unique_lock lk(mu_);
  // Checked again because another thread may have reloaded between the two locks. A failed load is
  // kept like a good one and is answered until the version or the age calls for another.
  if (!Fresh(version)) {
    creds_ = load_();
    loaded_at_ = now_();
    loaded_version_ = version;
  }
  return creds_;
}

auth::Creds Guard::Creds() { return Checked().value_or(auth::Creds{}); }

void Guard::Invalidate() {
  std::unique_lock lk(mu_);
  loaded_at_.reset();
}

bool Guard::Admitted(const net::Request& r, const std::string& code) {
  return Matches(BearerFrom(r), code) || (sessions_ && sessions_->Valid(r, code));
}

bool Guard::Admits(const net::Request& r) {
  auto creds = Checked();
  return creds && Admitted(r, creds->api_token);
}

net::Handler Guard::Middleware(net::Handler next) {
  // The handler shares ownership, so the guard lives as long as the handler does.
  return [self = shared_from_this(), next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    // Checked rather than Creds: the zero record has an empty code, which Matches takes as open to
    // everyone.
    auto creds = self->Checked();
    if (!creds) return WriteSettingsUnreadable(w);
    if (self->Admitted(r, creds->api_token)) {
      next(w, r);
      return;
    }
    net::WriteJSONExact(w, net::kStatusUnauthorized, kUnauthorizedBody);
  };
}

}  // namespace tovrani::auth
