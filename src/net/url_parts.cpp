/*
 * Cuts a URL into raw, still escaped parts and prints them back. The parser shortens one view in a
 * fixed order: fragment, scheme, query, then authority, and what is left is the path. Escapes are
 * checked but not decoded, which lets String print a part as it was written; the scheme alone is
 * changed, to lower case.
 */
#include "net/url_parts.hpp"

#include <cctype>

#include "base/strings.hpp"
#include "net/url.hpp"

namespace tovrani::net {

namespace {

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

base::Error URLError(std::string_view raw, std::string_view why) {
  return base::Error("parse \"" + std::string(raw) + "\": " + std::string(why));
}

bool ValidPort(std::string_view host) {
  std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return true;
  // Colons inside brackets belong to the address: in "[::1]:80" the bracket closes at index 4, so
  // the port's colon must be at 5.
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 == host.size()) return true;
    if (host[close + 1] != ':') return false;
    colon = close + 1;
  }
  for (char c : host.substr(colon + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

base::Result<URLParts> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return base::Fail(URLError(raw, "net/url: invalid control character in URL"));
  }
  URLParts u;
  std::string_view rest = raw;
  // Cut first, so that a "?" or ":" in the fragment is not taken for a query or a scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    if (!ValidEscapes(*u.fragment)) return base::Fail(URLError(raw, "invalid URL escape"));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // A character that fits no rule ends the search without a scheme: "1a:b" stops at "1" and is
    // refused further down for its colon.
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return base::Fail(URLError(raw, "missing protocol scheme"));
      u.scheme = base::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // Remembers a bare "?", which an empty raw_query could not show.
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!base::HasPrefix(rest, "/")) {
    // "a:b/c" ends here with opaque "b/c"; host and path stay empty.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return base::Fail(URLError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !base::HasPrefix(rest, "///")) && base::HasPrefix(rest, "//")) {
    std::string_view auth = rest.substr(2);
    std::size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    u.has_authority = true;
    // The last "@" divides, so one inside the password stays in userinfo.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      if (!ValidEscapes(*u.userinfo)) return base::Fail(URLError(raw, "invalid URL escape"));
      auth = auth.substr(at + 1);
    }
    if (!ValidEscapes(auth)) return base::Fail(URLError(raw, "invalid URL escape"));
    if (!ValidPort(auth)) return base::Fail(URLError(raw, "invalid port after host"));
    u.host = std::string(auth);
  }
  if (!ValidEscapes(rest)) return base::Fail(URLError(raw, "invalid URL escape"));
  u.path = std::string(rest);
  return u;
}

std::string URLParts::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || userinfo) {
      if (has_authority || !host.empty() || userinfo) {
        out += "//";
        if (userinfo) out += *userinfo + "@";
        out += host;
      }
    }
    // ParseURL leaves a path after a host empty or starting with "/"; this serves parts set by a
    // caller.
    if (!path.empty() && path.front() != '/' && !host.empty()) out += "/";
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  // An empty fragment still prints its "#".
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace tovrani::net
