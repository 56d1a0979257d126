#include "mcpclient/url_ref.hpp"

#include <vector>

#include "base/strings.hpp"

namespace tovrani::mcpclient::urlref {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Removes "." and ".." segments (the algorithm of RFC 3986, section 5.2.4).
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (base::HasPrefix(in, "../")) {
      in.remove_prefix(3);
    } else if (base::HasPrefix(in, "./")) {
      in.remove_prefix(2);
    } else if (base::HasPrefix(in, "/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (base::HasPrefix(in, "/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t start = in[0] == '/' ? 1 : 0;
      std::size_t next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string Merge(const URL& base, const std::string& ref_path) {
  if (base.authority && base.path.empty()) return "/" + ref_path;
  auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return ref_path;
  return base.path.substr(0, slash + 1) + ref_path;
}

}  // namespace

std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (authority) s += "//" + *authority;
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

std::optional<URL> Parse(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  // scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ":" before any of "/?#".
  std::size_t colon = s.find(':');
  std::size_t first_delim = s.find_first_of("/?#");
  if (colon != std::string_view::npos && (first_delim == std::string_view::npos || colon < first_delim)) {
    std::string_view scheme = s.substr(0, colon);
    if (scheme.empty() || !IsAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme) {
      if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    u.scheme = base::ToLower(scheme);
    s.remove_prefix(colon + 1);
  }
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (base::HasPrefix(s, "//")) {
    s.remove_prefix(2);
    std::size_t end = s.find('/');
    if (end == std::string_view::npos) end = s.size();
    u.authority = std::string(s.substr(0, end));
    s.remove_prefix(end);
  }
  u.path = std::string(s);
  return u;
}

URL Resolve(const URL& base, const URL& ref) {
  URL t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.authority) {
    t.authority = ref.authority;
    t.path = RemoveDotSegments(ref.path);
    t.query = ref.query;
  } else {
    t.authority = base.authority;
    if (ref.path.empty()) {
      t.path = base.path;
      t.query = ref.query ? ref.query : base.query;
    } else {
      t.path = ref.path[0] == '/' ? RemoveDotSegments(ref.path) : RemoveDotSegments(Merge(base, ref.path));
      t.query = ref.query;
    }
  }
  t.fragment = ref.fragment;
  return t;
}

std::string Origin(const URL& u) {
  if (!u.authority) return "";
  std::string_view hostport = *u.authority;
  if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
  std::string_view host = hostport, port;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close != std::string_view::npos) {
      host = hostport.substr(0, close + 1);
      if (close + 1 < hostport.size() && hostport[close + 1] == ':') port = hostport.substr(close + 2);
    }
  } else if (auto c = hostport.rfind(':'); c != std::string_view::npos) {
    host = hostport.substr(0, c);
    port = hostport.substr(c + 1);
  }
  if (host.empty()) return "";
  std::string p(port);
  if (p.empty()) p = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  return u.scheme + "://" + base::ToLower(host) + ":" + p;
}

}  // namespace tovrani::mcpclient::urlref
