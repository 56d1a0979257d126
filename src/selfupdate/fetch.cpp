// The update road's HTTP: redirects are followed here, not by the transport, so that a hop to
// plain HTTP is refused before it is made and the chain stays at ten requests.
#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "net/url_parts.hpp"
#include "net/url_redact.hpp"
#include "selfupdate/internal.hpp"

namespace tovrani::selfupdate {

namespace {

constexpr int kMaxRequests = 10;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of a redirect resolved against the address it came from.
std::string ResolveLocation(const std::string& base_url, std::string loc) {
  auto base = net::ParseURL(base_url);
  if (!base) return loc;
  if (auto abs = net::ParseURL(loc); abs && !abs->scheme.empty()) return loc;
  if (base::HasPrefix(loc, "//")) return base->scheme + ":" + loc;
  std::string path = loc;
  if (!base::HasPrefix(loc, "/")) {
    std::string dir = base->path.substr(0, base->path.rfind('/') + 1);
    path = (dir.empty() ? "/" : dir) + loc;
  }
  return base->scheme + "://" + base->host + path;
}

std::string UserAgent() { return "tovrani-update/1 (c++)"; }

}  // namespace

base::Result<net::ClientResponse> HTTPSGet(const base::Context& ctx, const Options& opts, const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& headers) {
  net::Client client;
  client.timeout = opts.request_timeout;
  client.transport = net::NewCurlTransport({.follow_redirects = false, .ca_file = opts.ca_file});
  std::string target = url;
  for (int made = 0;; ++made) {
    net::ClientRequest req;
    req.url = target;
    req.header.Set("User-Agent", UserAgent());
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto resp = client.Do(ctx, req);
    if (!resp) return resp;
    if (!IsRedirect(resp->status) || !resp->header.Has("Location")) return resp;
    resp->Close();
    if (made + 1 >= kMaxRequests) return base::Fail("too many redirects");
    const std::string next = ResolveLocation(target, resp->header.Get("Location"));
    auto parts = net::ParseURL(next);
    if (!parts || parts->scheme != "https") {
      return base::Failf("refusing redirect to non-HTTPS URL {}", base::QuoteGo(net::RedactURLSecrets(next)));
    }
    target = next;
  }
}

}  // namespace tovrani::selfupdate
