/*
 * Derives endpoint URLs from a configured base and puts the program's identity on outgoing
 * requests. Identifying wraps a client's transport, and the wrapper runs Identify on a copy of
 * each request before passing it to the inner transport. The User-Agent goes to every host, the
 * two extra headers only to one domain and its subdomains.
 */
#include "provider/endpoints.hpp"

#include <mutex>

#include "base/strings.hpp"
#include "base/version.hpp"

namespace tovrani::provider {

std::string APIPath(std::string_view base, std::string_view leaf) {
  std::string_view b = base::TrimSpace(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  std::string tail = "/" + std::string(leaf);
  // A base that already ends in the leaf is taken as the full endpoint and returned without its
  // trailing slashes.
  if (base::HasSuffix(b, tail)) return std::string(b);
  std::string_view last = b;
  if (auto slash = b.rfind('/'); slash != std::string_view::npos) last = b.substr(slash + 1);
  // A last segment of 'v' and a digit counts as a version: a base ending in "/v3/" gets
  // "/v3/models", and one without a version gets "/v1/models".
  bool versioned = last.size() >= 2 && (last[0] == 'v' || last[0] == 'V') && last[1] >= '0' && last[1] <= '9';
  if (versioned) return std::string(b) + tail;
  return std::string(b) + "/v1" + tail;
}

std::string ModelsURL(std::string_view base) { return APIPath(base, "models"); }
std::string CompletionsURL(std::string_view base) { return APIPath(base, "chat/completions"); }

namespace {


#if defined(_WIN32)
constexpr std::string_view kOS = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// The host of the request's URL without port, in lower case.
std::string RequestHost(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string_view rest = url.substr(sep + 3);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  // An IPv6 literal contains colons itself, so the bracketed form must be handled before the port
  // is cut at the last colon.
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    return base::ToLower(auth.substr(1, close == std::string_view::npos ? auth.size() - 1 : close - 1));
  }
  if (auto colon = auth.rfind(':'); colon != std::string_view::npos) auth = auth.substr(0, colon);
  return base::ToLower(auth);
}

constexpr std::string_view kOpenRouterDomain = "openrouter.ai";

class IdentifyingTransportImpl final : public net::Transport {
 public:
  explicit IdentifyingTransportImpl(std::shared_ptr<net::Transport> inner) : inner_(std::move(inner)) {}
  base::Result<net::ClientResponse> RoundTrip(const base::Context& ctx, const net::ClientRequest& req) override {
    // The caller's request is const, so the headers are set on a copy.
    net::ClientRequest copy = req;
    Identify(&copy);
    return inner_->RoundTrip(ctx, copy);
  }

 private:
  std::shared_ptr<net::Transport> inner_;
};

}  // namespace


std::string Version() { return base::AppVersion(); }

std::string UserAgent() { return fmt::format("Tovrani/{} ({}/{}; +{})", Version(), kOS, kArch, kWebPage); }

void Identify(net::ClientRequest* req) {
  if (req == nullptr) return;
  req->header.Set("User-Agent", UserAgent());
  std::string host = RequestHost(req->url);
  // The leading dot admits true subdomains but not another domain whose name merely ends in the
  // same letters.
  if (host == kOpenRouterDomain || base::HasSuffix(host, "." + std::string(kOpenRouterDomain))) {
    req->header.Set("HTTP-Referer", std::string(kWebPage));
    req->header.Set("X-Title", "Tovrani");
  }
}

std::shared_ptr<net::Transport> IdentifyingTransport(std::shared_ptr<net::Transport> inner) {
  // A transport that already identifies is returned as it is, so repeated calls do not stack
  // wrappers. A null one is replaced by the default transport before wrapping, because RoundTrip
  // uses inner_ unchecked.
  if (inner && dynamic_cast<IdentifyingTransportImpl*>(inner.get()) != nullptr) return inner;
  if (!inner) inner = net::DefaultTransport();
  return std::make_shared<IdentifyingTransportImpl>(std::move(inner));
}

net::Client Identifying(net::Client client) {
  client.transport = IdentifyingTransport(std::move(client.transport));
  return client;
}

}  // namespace tovrani::provider
