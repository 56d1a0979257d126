/*
 * Carries out the web tools: searching, fetching as text or raw, and extracting page data. Handle
 * first holds a given URL against the session's host scopes, then Run picks the tool. Fetching and
 * extracting pass through fetchChecked, searching builds its own addresses, and both end in get,
 * which tests the resolved addresses on each hop before connecting. Pages are read with regular
 * expressions, not an HTML parser, and fetched body text goes through untrusted::Wrap on its way
 * out.
 */
#include "brelm/tools/webtools/webtools.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "untrusted/untrusted.hpp"

namespace tovrani::brelm::tools::webtools {

namespace {

// At most 3 MiB of a response is read; the two caps below then limit what reaches the model. All
// three count bytes.
constexpr std::size_t kMaxBody = 3u << 20;
constexpr std::size_t kTextCap = 12000;
constexpr std::size_t kRawCap = 24000;

// Compiled once and shared through re(). RE2 has no backreferences, so the scripts pattern cannot
// demand that the closing tag match the opening one. The number of groups matters to callers,
// which pass one output for each group they want, in order.
struct Patterns {
  // Attributes are matched in a fixed order, class before href. The first group is the link and
  // the second the title markup.
  RE2 resultLink{R"re((?s)<a[^>]+class="result__a"[^>]+href="([^"]+)"[^>]*>(.*?)</a>)re"};
  RE2 resultSnippet{R"re((?s)class="result__snippet"[^>]*>(.*?)</(a|td|div)>)re"};
  RE2 anyTag{R"re(<[^>]+>)re"};
  RE2 title{R"re((?is)<title[^>]*>(.*?)</title>)re"};
  RE2 metaDesc{R"re((?is)<meta[^>]+name=["']description["'][^>]+content=["']([^"']*)["'])re"};
  RE2 ogProp{R"re((?is)<meta[^>]+property=["']og:([a-z:]+)["'][^>]+content=["']([^"']*)["'])re"};
  RE2 absLink{R"re((?is)<a[^>]+href=["'](https?://[^"']+)["'][^>]*>(.*?)</a>)re"};
  RE2 scripts{R"re((?is)<(script|style|noscript)[^>]*>.*?</(script|style|noscript)>)re"};
  RE2 blockEnd{R"re((?i)</(p|div|h[1-6]|li|tr|section|article|br)>)re"};
};

const Patterns& re() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe.
  static const Patterns p;
  return p;
}

// A URL split the way the tools need it.
struct URL {
  std::string scheme, host, port, path, query;  // host lower-cased, without brackets
  bool ipv6 = false;
};

// Splits a URL without resolving anything, and returns nothing if the text is malformed. A result
// may still have an empty host, so callers must check scheme and host themselves. For the
// authority "u@[::1]:8443" it yields host "::1", port "8443" and ipv6 true.
std::optional<URL> parseURL(std::string_view s) {
  URL u;
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    // The cast matters because isalnum is undefined for negative char values. Signs and dots are
    // accepted only after the first character.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || (i > 0 && (c == '+' || c == '-' || c == '.'))))
      return std::nullopt;
  }
  // Control characters and blanks are refused anywhere in the text, so a line break cannot get
  // into a request.
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }
  u.scheme = base::ToLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  // The fragment goes first because a '?' after '#' belongs to it: "a#b?c" has no query.
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Forms such as "mailto:x" end here with an empty host.
  if (!rest.starts_with("//")) {
    u.path = std::string(rest);
    return u;
  }
  rest = rest.substr(2);
  auto slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // User information is dropped. Searching from the right means the host is what follows the last
  // '@', so "a@b@c" gives "c".
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  // The brackets mark where an IPv6 host ends; without them its colons could not be told from the
  // one before the port.
  if (auth.starts_with("[")) {
    auto end = auth.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    u.host = base::ToLower(auth.substr(1, end - 1));
    u.ipv6 = true;
    auto after = auth.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      u.port = std::string(after.substr(1));
    }
  } else {
    auto pc = auth.rfind(':');
    if (pc != std::string_view::npos) {
      u.port = std::string(auth.substr(pc + 1));
      auth = auth.substr(0, pc);
    }
    u.host = base::ToLower(auth);
  }
  for (char c : u.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The length is tested first so that stoi sees at most five digits and cannot overflow. An empty
  // port is valid and left to portOf.
  if (u.port.size() > 5 || (!u.port.empty() && std::stoi(u.port) > 65535)) return std::nullopt;
  return u;
}

int portOf(const URL& u) {
  if (!u.port.empty()) return std::stoi(u.port);
  return u.scheme == "https" ? 443 : 80;
}

// The target of a redirect, resolved against the URL it came from.
std::string resolveRef(const std::string& base, const URL& b, std::string_view loc) {
  // Parsing alone does not prove a reference absolute, since "mailto:x" parses too; it must also
  // contain "://".
  if (parseURL(loc) && loc.find("://") != std::string_view::npos) return std::string(loc);
  // Brackets are put back around an IPv6 host because parseURL strips them. User information is
  // not carried over.
  std::string origin = b.scheme + "://" + (b.ipv6 ? "[" + b.host + "]" : b.host) + (b.port.empty() ? "" : ":" + b.port);
  if (loc.starts_with("//")) return b.scheme + ":" + std::string(loc);
  if (loc.starts_with("/")) return origin + std::string(loc);
  if (loc.starts_with("?")) return origin + (b.path.empty() ? "/" : b.path) + std::string(loc);
  // Keeps the path up to and including its last slash, so "c" against "/a/b" becomes "/a/c". Dot
  // segments are left as they are.
  std::string dir = b.path.substr(0, b.path.rfind('/') == std::string::npos ? 0 : b.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  (void)base;
  return origin + dir + std::string(loc);
}

// Every run of white space as one blank, ends trimmed.
std::string collapse(std::string_view s) {
  std::string out;
  // A blank is held back until another visible character arrives and is written only if there is
  // output before it. That trims both ends without a second pass: "  a \n b " becomes "a b".
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = base::DecodeRune(s, i, r);
    // Advancing by at least one byte guarantees that the loop ends.
    if (n == 0) n = 1;
    if (base::IsSpaceRune(r)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The first n bytes; a character broken by the cut becomes U+FFFD.
std::string cutBytes(std::string_view s, std::size_t n) {
  // Only a string that is really cut gets repaired; a short one is returned byte for byte.
  return s.size() <= n ? std::string(s) : base::ToValidUTF8(s.substr(0, n));
}

// Holds an answer of whatever status, so a 404 page is a Fetched and not an error. Callers look at
// status themselves.
struct Fetched {
  std::string body;
  int status = 0;
};
struct GetError {
  std::string text;
};

// A missing key, a value of another type and an args that is no object all read as empty, so the
// tools need only test for that.
std::string str(const Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives nothing for a missing or non-numeric value, which lets the caller choose its default.
// Fractions are cut toward zero: 7.9 becomes 7.
std::optional<int64_t> num(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    // NaN has to be caught before the range tests, since it compares false with both bounds and
    // would reach the cast.
    if (std::isnan(d)) return std::nullopt;
    // Casting a double outside the integer range is undefined, so values past 9e18 in either
    // direction go to the limits instead. Infinities end up there too.
    return d > 9e18 ? INT64_MAX : d < -9e18 ? INT64_MIN : static_cast<int64_t>(d);
  }
  return std::nullopt;
}

base::Result<std::vector<std::string>> systemLookup(const std::string& host) {
  addrinfo hints{};
  // Asking for one socket type keeps the resolver from listing the same address once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail("Could not resolve host: " + host);
  std::vector<std::string> out;
  for (auto* p = res; p; p = p->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {0};
    if (p->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, ip, sizeof ip);
    } else if (p->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, ip, sizeof ip);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.emplace_back(ip);
  }
  ::freeaddrinfo(res);
  // Reached when the resolver answered only with other address families; callers thus get at least
  // one address or an error.
  if (out.empty()) return base::Fail("Could not resolve host: " + host);
  return out;
}

// fetchChecked recognizes this text by its beginning, so the opening words must stay the same in
// both places.
std::string refusal(const std::string& host) {
  return "refusing to fetch private/loopback address " + base::QuoteGo(host);
}

// inet_pton takes only complete literals. A shortened or single-number form counts as a name here
// and goes through the lookup, so its resolved address is what gets tested.
bool isNumericHost(const std::string& h) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

// Works on the parsed bytes, so different spellings of one address get the same answer. Text that
// is no address at all counts as not public.
bool PublicAddress(const std::string& ip) {
  unsigned char a[16];
  auto v4 = [](const unsigned char* b) {
    if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;  // this network, private, loopback
    // The mask keeps the top two bits of the second byte, so 64 to 127 match: 100 & 0xC0 is 64,
    // while 128 & 0xC0 is 128 and passes.
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;      // shared 100.64.0.0/10
    if (b[0] == 169 && b[1] == 254) return false;              // link-local
    // The upper four bits equal 16 for second bytes 16 to 31.
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;      // private
    if (b[0] == 192 && b[1] == 168) return false;              // private
    if (b[0] == 192 && b[1] == 0 && b[2] == 0) return false;   // protocol assignments
    if (b[0] >= 224) return false;                             // multicast, reserved, broadcast
    return true;
  };
  if (::inet_pton(AF_INET, ip.c_str(), a) == 1) return v4(a);
  if (::inet_pton(AF_INET6, ip.c_str(), a) != 1) return false;
  static const unsigned char zero[12] = {0};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The IPv4 address sits in the last four bytes and is judged by the same rules. For ::1 those
  // bytes are 0, 0, 0, 1, so the leading zero refuses it.
  if (std::memcmp(a, mapped, 12) == 0 || std::memcmp(a, zero, 12) == 0)
    return v4(a + 12);  // mapped, compatible, ::, ::1
  if (a[0] == 0x64 && a[1] == 0xff && a[2] == 0x9b && std::memcmp(a + 3, zero, 9) == 0) return v4(a + 12);  // NAT64
  // Masking the lowest bit covers both leading bytes, 0xFC and 0xFD.
  if ((a[0] & 0xFE) == 0xFC) return false;                  // unique-local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // link-local
  if (a[0] == 0xFF) return false;                           // multicast
  return true;
}

// Goes through the text once and never rescans its output, so "&amp;lt;" becomes "&lt;" and not
// "<". Entities missing from the table stay as written.
std::string DecodeEntities(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"},    {"&quot;", "\""}, {"&#39;", "'"},
      {"&#x27;", "'"}, {"&nbsp;", " "}, {"&mdash;", "—"}, {"&ndash;", "–"}, {"&hellip;", "…"},
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      bool hit = false;
      for (const auto& [from, to] : table) {
        if (s.substr(i).starts_with(from)) {
          out += to;
          i += from.size();
          hit = true;
          break;
        }
      }
      if (hit) continue;
    }
    out += s[i++];
  }
  return out;
}

// Tags are removed before entities are decoded, so an escaped "&lt;b&gt;" survives as visible
// text. Each tag becomes a blank to keep neighbouring words apart.
std::string CleanHTML(std::string_view html) {
  std::string s(html);
  RE2::GlobalReplace(&s, re().anyTag, " ");
  return collapse(DecodeEntities(s));
}

// The order matters. Scripts go first, while their tags still mark their contents; block ends must
// become line breaks before the general tag pattern erases them. "<p>a</p><p>b  c</p>" gives "a"
// and "b c" on two lines.
std::string HTMLToText(std::string_view html) {
  std::string s(html);
  RE2::GlobalReplace(&s, re().scripts, " ");
  RE2::GlobalReplace(&s, re().blockEnd, "\n");
  RE2::GlobalReplace(&s, re().anyTag, " ");
  s = DecodeEntities(s);
  std::string out;
  for (const auto& line : base::Split(s, "\n")) {
    std::string l = collapse(line);
    if (l.empty()) continue;
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// Returns the reason for refusal, or an empty string if there is none. It looks only at the text
// of the URL and does no lookup; names are tested by address later, in get.
std::string CheckURL(std::string_view url) {
  auto u = parseURL(base::TrimSpace(url));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return "url must be a valid http(s) URL";
  const std::string& h = u->host;
  bool refused = h == "localhost" || h == "::1" || h.starts_with("127.") || h.starts_with("10.") ||
                 h.starts_with("192.168.") || h.starts_with("169.254.");
  // Only second numbers 16 to 31 are private, so that number has to be read: 20 is refused and 32
  // is not. The limit of two digits also keeps stoi within range.
  if (!refused && h.starts_with("172.")) {
    auto dot = h.find('.', 4);
    std::string second = h.substr(4, dot == std::string::npos ? std::string::npos : dot - 4);
    if (dot != std::string::npos && !second.empty() && second.size() <= 2 &&
        second.find_first_not_of("0123456789") == std::string::npos) {
      int n = std::stoi(second);
      refused = n >= 16 && n <= 31;
    }
  }
  return refused ? refusal(h) : "";
}

namespace {

// One GET, following redirects itself so that every hop passes the address test again and
// connects only to the addresses that were checked.
std::variant<Fetched, GetError> get(const Handler& h, const std::string& start) {
  // The Handler can supply its own address policy and lookup; without them PublicAddress and the
  // system resolver are used.
  AddressPolicy allow = h.Allow ? h.Allow : [](const std::string& ip, int) { return PublicAddress(ip); };
  LookupFunc lookup = h.Lookup ? h.Lookup : systemLookup;
  // A single time limit spans all hops, so a chain of redirects cannot extend it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), h.Timeout);
  std::string url = start;
  for (int hop = 0;; ++hop) {
    auto u = parseURL(url);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      return GetError{"url must be a valid http(s) URL"};
    }
    // The starting URL is the caller's business: fetchChecked has already tested it, and doSearch
    // builds its own from the Handler's bases. Later ones come from the remote server.
    if (hop > 0) {
      if (auto bad = CheckURL(url); !bad.empty()) return GetError{bad};
    }
    int port = portOf(*u);
    std::vector<std::string> addrs;
    if (isNumericHost(u->host)) {
      addrs = {u->host};
    } else {
      auto found = lookup(u->host);
      if (!found) return GetError{found.error().Message()};
      addrs = *found;
    }
    if (addrs.empty()) return GetError{"Could not resolve host: " + u->host};
    // One refused address is enough to refuse the host, even if its others are public.
    for (const auto& a : addrs) {
      if (!allow(a, port)) return GetError{refusal(u->host)};
    }
    net::CurlOptions opts;
    opts.follow_redirects = false;
    // A name is pinned to the addresses just tested, in the form host:port:address,address.
    // Otherwise the transport would look it up again and could get a different answer. IPv6
    // addresses need brackets here.
    if (!isNumericHost(u->host)) {
      std::string entry = u->host + ":" + std::to_string(port) + ":";
      for (std::size_t i = 0; i < addrs.size(); ++i) {
        entry += (i ? "," : "") + (addrs[i].find(':') != std::string::npos ? "[" + addrs[i] + "]" : addrs[i]);
      }
      opts.resolve = {entry};
    }
    // Tests the address actually being connected to. The list and the policy are copied into the
    // lambda, so it does not depend on this iteration's variables.
    opts.allow_connect = [addrs, allow](const std::string& ip, int p) {
      return std::find(addrs.begin(), addrs.end(), ip) != addrs.end() && allow(ip, p);
    };
    net::Client client;
    client.transport = net::NewCurlTransport(opts);
    net::ClientRequest req;
    req.url = url;
    req.header.Set("User-Agent", "Tovrani/1.0 (+local agent)");
    req.header.Set("Accept-Language", "en");
    auto resp = client.Do(ctx, req);
    if (!resp) return GetError{resp.error().Message()};
    int st = resp->status;
    std::string loc = resp->header.Get("Location");
    // A 304 is no redirect, and a redirect status without a Location has nowhere to go; both are
    // returned as ordinary answers.
    if (st >= 300 && st < 400 && st != 304 && !loc.empty()) {
      resp->Close();
      // hop equals the number of redirects already followed. With a limit of 5, hops 0 to 4 may
      // each follow one, and a redirect at hop 5 fails.
      if (hop >= h.MaxRedirects) return GetError{fmt::format("stopped after {} redirects", h.MaxRedirects)};
      url = resolveRef(url, *u, loc);
      continue;
    }
    Fetched f;
    f.status = st;
    f.body = resp->ReadUpTo(kMaxBody);
    resp->Close();
    return f;
  }
}

// Result links may point to the search site's own redirector, with the real target in the uddg
// parameter; this takes it out. Other links pass through, and one that does not parse gives an
// empty string, which doSearch skips.
std::optional<std::string> resolveDDGURL(const Handler& h, std::string link) {
  if (link.starts_with("//")) link = "https:" + link;
  auto u = parseURL(link);
  if (!u) return "";
  if (base::HasSuffix(u->host, h.SearchDomain) && u->path.starts_with("/l/")) {
    return net::ParseQuery(u->query).values.Get("uddg");
  }
  return link;
}

// Reads the HTML results page first and falls back to the instant-answer service if that fails or
// yields nothing.
Json doSearch(const Handler& h, const std::string& query, int64_t limit) {
  if (base::TrimSpace(query).empty()) return Json{{"error", "query is required"}};
  // A limit out of range is replaced by 5 and not moved to the nearest bound, so 50 gives 5
  // results.
  if (limit < 1 || limit > 20) limit = 5;
  Json results = Json::array();
  std::string html_err;
  auto got = get(h, h.SearchHTMLBase + "/html/?q=" + net::QueryEscape(query));
  if (auto* e = std::get_if<GetError>(&got)) {
    html_err = e->text;
  } else {
    const auto& f = std::get<Fetched>(got);
    if (f.status != 200) {
      html_err = fmt::format("duckduckgo http {}", f.status);
    } else {
      std::vector<std::pair<std::string, std::string>> links;
      std::vector<std::string> snippets;
      // FindAndConsume moves this view past each match, so it has to be reset before the snippets
      // are collected from the same body.
      re2::StringPiece in(f.body);
      std::string a, b;
      while (RE2::FindAndConsume(&in, re().resultLink, &a, &b)) links.emplace_back(a, b);
      in = re2::StringPiece(f.body);
      std::string c, d;
      while (RE2::FindAndConsume(&in, re().resultSnippet, &c, &d)) snippets.push_back(c);
      // Titles and snippets are paired by position in the page. A skipped link still advances i,
      // which keeps the later pairs aligned.
      for (std::size_t i = 0; i < links.size() && static_cast<int64_t>(results.size()) < limit; ++i) {
        std::string addr = resolveDDGURL(h, links[i].first).value_or("");
        std::string title = CleanHTML(links[i].second);
        // Links that still point into the search domain after unwrapping are left out.
        if (addr.empty() || title.empty() || base::Contains(addr, h.SearchDomain)) continue;
        std::string snip = i < snippets.size() ? CleanHTML(snippets[i]) : "";
        results.push_back({{"title", title}, {"url", addr}, {"snippet", snip}, {"source", "duckduckgo"}});
      }
    }
  }
  if (!html_err.empty() || results.empty()) {
    Json ia = Json::array();
    auto got2 = get(h, h.SearchInstantBase + "/?format=json&no_html=1&q=" + net::QueryEscape(query));
    if (auto* f = std::get_if<Fetched>(&got2); f && f->status == 200) {
      // Picks one string value out of the JSON text by pattern, allowing for escaped characters
      // inside it, and returns an empty string if the key is missing. Of the escapes, only \" is
      // turned back.
      auto field = [&](const std::string& k) {
        RE2 r("\"" + k + R"re("\s*:\s*"((?:[^"\\]|\\.)*)")re");
        std::string v;
        if (!RE2::PartialMatch(f->body, r, &v)) return std::string();
        return base::ReplaceAll(v, "\\\"", "\"");
      };
      if (!field("AbstractText").empty() && limit >= 1) {
        ia.push_back({{"title", field("Heading")},
                      {"url", field("AbstractURL")},
                      {"snippet", field("AbstractText")},
                      {"source", "duckduckgo_abstract"}});
      }
    }
    // An abstract replaces the page results. The first error is reported only if there is none, so
    // a search that worked but found nothing still returns ok with a count of 0.
    if (!ia.empty()) {
      results = ia;
    } else if (!html_err.empty()) {
      return Json{{"error", "search failed: " + html_err}};
    }
  }
  Json out = {{"ok", true}, {"query", query}, {"engine", "duckduckgo"}, {"count", results.size()}};
  // An empty list is sent as null, not [].
  out["results"] = results.empty() ? Json(nullptr) : results;
  return out;
}

std::string extractTitle(const std::string& body) {
  std::string t;
  return RE2::PartialMatch(body, re().title, &t) ? CleanHTML(t) : "";
}

// A Json result is a finished error that callers return as it stands.
std::variant<Fetched, Json> fetchChecked(const Handler& h, const std::string& url) {
  if (auto bad = CheckURL(url); !bad.empty()) return Json{{"error", bad}};
  auto got = get(h, std::string(base::TrimSpace(url)));
  if (auto* e = std::get_if<GetError>(&got)) {
    // An address refusal keeps its own text; anything else is a failed fetch.
    if (e->text.starts_with("refusing to fetch ") || e->text == "url must be a valid http(s) URL") {
      return Json{{"error", e->text}};
    }
    return Json{{"error", "fetch failed: " + e->text}};
  }
  return std::get<Fetched>(got);
}

// A status other than 200 sets ok to false, but the body is still returned so that the model can
// read an error page.
Json doFetch(const Handler& h, const std::string& url, bool raw) {
  auto got = fetchChecked(h, url);
  if (auto* j = std::get_if<Json>(&got)) return *j;
  const auto& f = std::get<Fetched>(got);
  Json out = {{"ok", f.status == 200}, {"url", url}, {"status", f.status}};
  if (raw) {
    if (f.body.size() > kRawCap) out["truncated"] = "raw body capped";
    out["body"] = untrusted::Wrap("web", url, cutBytes(f.body, kRawCap));
  } else {
    out["title"] = extractTitle(f.body);
    std::string text = HTMLToText(f.body);
    // Measured before the cut, so the note appears only if something was really dropped.
    if (text.size() > kTextCap) out["truncated"] = fmt::format("text capped at {} chars", kTextCap);
    out["text"] = untrusted::Wrap("web", url, cutBytes(text, kTextCap));
  }
  return out;
}

Json doExtract(const Handler& h, const std::string& url, std::size_t limit) {
  auto got = fetchChecked(h, url);
  if (auto* j = std::get_if<Json>(&got)) return *j;
  const auto& f = std::get<Fetched>(got);
  Json og = Json::object();
  re2::StringPiece in(f.body);
  std::string k, v;
  // The count is tested before the search, so at most 12 properties are taken. If a property
  // repeats, the last one wins.
  for (int n = 0; n < 12 && RE2::FindAndConsume(&in, re().ogProp, &k, &v); ++n) og[k] = CleanHTML(v);
  Json links = Json::array();
  in = re2::StringPiece(f.body);
  std::string href, inner;
  // Up to 40 links are examined and at most 25 kept; those without visible text use up the first
  // allowance only.
  for (int n = 0; n < 40 && links.size() < 25 && RE2::FindAndConsume(&in, re().absLink, &href, &inner); ++n) {
    std::string text = CleanHTML(inner);
    if (!text.empty()) links.push_back({{"url", href}, {"text", text}});
  }
  std::string desc;
  if (RE2::PartialMatch(f.body, re().metaDesc, &desc)) desc = CleanHTML(desc);
  Json out = {{"ok", f.status == 200},         {"url", url},          {"status", f.status},
              {"title", extractTitle(f.body)}, {"description", desc}, {"opengraph", og}};
  out["links"] = links.empty() ? Json(nullptr) : links;
  out["text"] = untrusted::Wrap("web", url, cutBytes(HTMLToText(f.body), limit));
  return out;
}

struct HostRefusal {
  std::string host;
  std::vector<std::string> allowed;
  std::string Error() const {
    return "this vaulet is confined to " + base::Join(allowed, ", ") + " and " + host +
           " is not one of them — add `host:" + host + "` to its allowed list if it should be reachable";
  }
};

}  // namespace

// Missing or mistyped arguments arrive as empty strings or defaults, and the individual tools turn
// an empty query or url into their own error.
Json Handler::Run(const std::string& tool, const Json& args) const {
  if (tool == "web_search") return doSearch(*this, str(args, "query"), num(args, "max_results").value_or(5));
  if (tool == "web_fetch") return doFetch(*this, str(args, "url"), false);
  if (tool == "web_fetch_raw") return doFetch(*this, str(args, "url"), true);
  if (tool == "web_extract") {
    int64_t m = num(args, "max_chars").value_or(12000);
    if (m < 1 || m > 12000) m = 12000;
    return doExtract(*this, str(args, "url"), static_cast<std::size_t>(m));
  }
  return Json{{"error", "Unknown web tool: " + tool}};
}

// Applies the session's host limits before the tool runs. Calls without a url argument, such as a
// search, go straight to Run.
Json Handler::Handle(const std::string& tool, const Json& args) const {
  std::string url = str(args, "url");
  if (Scopes && !url.empty()) {
    scopes::Set set = Scopes(str(args, "session_id"));
    std::vector<std::string> allowed;
    for (const auto& s : set.List()) {
      if (s.Kind == scopes::kHost) allowed.push_back(s.Value);
    }
    // A scope set without host entries places no limit on hosts.
    if (!allowed.empty()) {
      // This is the parser that get uses, on equally trimmed text, so the host compared here is
      // the one contacted first.
      auto u = parseURL(base::TrimSpace(url));
      if (!u || u->host.empty()) return Json{{"error", HostRefusal{"that URL", {"a valid http(s) host"}}.Error()}};
      std::string mode(base::TrimSpace(str(args, "approval_mode")));
      // The decision rests with Clear, which also takes the approval mode into account; the
      // allowed list only fills the message.
      if (!set.Clear(mode, scopes::kHost, u->host, false))
        return Json{{"error", HostRefusal{u->host, allowed}.Error()}};
    }
  }
  return Run(tool, args);
}

}  // namespace tovrani::brelm::tools::webtools
