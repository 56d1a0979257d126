#pragma once
// Just enough of URLs for the event-stream transport: resolving a relative reference against
// the stream's URL and comparing origins.
#include <optional>
#include <string>
#include <string_view>

namespace tovrani::mcpclient::urlref {

struct URL {
  std::string scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string String() const;
};

// Splits a URL or relative reference into its five parts; nullopt when it contains
// characters no URL may hold (controls, blanks) or a malformed scheme.
std::optional<URL> Parse(std::string_view s);
// The reference resolved against the base as a relative reference.
URL Resolve(const URL& base, const URL& ref);
// "scheme://host:port" with scheme and host lower-cased and the default port filled in;
// empty when the URL has no host.
std::string Origin(const URL& u);

}  // namespace tovrani::mcpclient::urlref
