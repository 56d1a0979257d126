// Turning a parsed request head into a Request, and the checks a head must pass first.
#include <string>

#include "base/strings.hpp"
#include "net/server_parts.hpp"

namespace tovrani::net::server_parts {

namespace {

// Fills the target's path, escaped path, query and (for an absolute target) host.
bool ParseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos) {
      if (r.method == "CONNECT") {
        r.host = std::string(rest);
        return true;
      }
      return false;
    }
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    if (!authority.empty()) r.host = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  auto q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(rest.substr(q + 1));
  auto hash = p.find('#');
  if (hash != std::string_view::npos) p = p.substr(0, hash);
  auto decoded = PathUnescape(p);
  if (!decoded) return false;
  r.raw_path = std::string(p);
  r.path = std::move(*decoded);
  return true;
}

}  // namespace

std::optional<Rejection> BuildRequest(std::string_view method, std::string_view target, unsigned version, Header fields,
                                      Request& req) {
  req.method = std::string(method);
  req.target = std::string(target);
  req.proto_major = static_cast<int>(version / 10);
  req.proto_minor = static_cast<int>(version % 10);
  req.proto = "HTTP/" + std::to_string(req.proto_major) + "." + std::to_string(req.proto_minor);
  req.header = std::move(fields);
  req.host = req.header.Get("Host");

  if (req.target == "*" && req.method == "OPTIONS") return std::nullopt;
  if (!ParseTarget(req.target, req)) return Rejection{kStatusBadRequest, "400 Bad Request"};
  // The Host header decides which site and which admission rules apply: it must be one value.
  auto hosts = req.header.Values("Host");
  if (hosts.size() > 1) return Rejection{kStatusBadRequest, "400 Bad Request: too many Host headers"};
  if (req.proto_major == 1 && req.proto_minor >= 1 && hosts.empty()) {
    return Rejection{kStatusBadRequest, "400 Bad Request: missing required Host header"};
  }
  // Only chunked alone is understood; any other coding (or a list of them) would make this
  // server and a proxy in front of it disagree about where the body ends.
  auto codings = req.header.Values("Transfer-Encoding");
  if (!codings.empty() && (codings.size() != 1 || !base::EqualFold(base::TrimSpace(codings[0]), "chunked"))) {
    return Rejection{501, "Unsupported transfer encoding"};
  }
  return std::nullopt;
}

std::string RejectionBytes(const Rejection& r) {
  return "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(StatusText(r.status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + r.body;
}

}  // namespace tovrani::net::server_parts
