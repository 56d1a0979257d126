/*
 * Wraps handlers in other handlers, to chain them, limit request bodies or remove a path prefix.
 */
#include "net/middleware.hpp"

#include "base/strings.hpp"

namespace tovrani::net {

Handler Chain(Handler h, const std::vector<Middleware>& middlewares) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Handler CapBody(std::size_t cap, Handler next) {
  return [cap, next = std::move(next)](ResponseWriter& w, Request& r) {
    // The sign test keeps a negative length from becoming huge in the cast; such a request goes on
    // with body_cap set.
    if (r.content_length > 0 && static_cast<uint64_t>(r.content_length) > cap) {
      // Said before the body is read, so the connection cannot be reused: close it.
      w.Headers().Set("Connection", "close");
      Error(w, "request body too large: at most " + std::to_string(cap) + " bytes", kStatusRequestEntityTooLarge);
      return;
    }
    r.body_cap = cap;
    next(w, r);
  };
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    std::string escaped = r.EscapedPath();
    // The same byte count is cut from both forms, so both must start with prefix.
    if (!base::HasPrefix(r.path, prefix) || !base::HasPrefix(escaped, prefix)) {
      NotFound(w, r);
      return;
    }
    // Edits a copy, so the caller's request keeps its full path.
    Request inner = r;
    inner.path = r.path.substr(prefix.size());
    inner.raw_path = escaped.substr(prefix.size());
    h(w, inner);
  };
}

}  // namespace tovrani::net
