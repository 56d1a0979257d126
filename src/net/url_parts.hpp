#pragma once
// A URL split into its parts the way web clients read one, so that callers can replace a part
// (user information, query) and print the rest exactly as it was written.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrani::net {

struct URLParts {
  std::string scheme;                   // lower-cased
  std::string opaque;                   // "mailto:x" style: everything after "scheme:" when it has no "/"
  std::optional<std::string> userinfo;  // raw "user:password" (still escaped)
  std::string host;                     // raw "host:port"
  bool has_authority = false;
  std::string path;  // raw (escaped) path
  std::string raw_query;
  bool force_query = false;             // a "?" with nothing after it
  std::optional<std::string> fragment;  // raw

  // The URL printed back from its parts.
  std::string String() const;
};

// Refuses control characters, a missing scheme name before ":", a colon in the first path
// segment of a relative URL, bad percent escapes and a port that is not a number.
base::Result<URLParts> ParseURL(std::string_view raw);

}  // namespace tovrani::net
