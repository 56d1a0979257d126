#include "net/middleware.hpp"

#include "base/strings.hpp"

namespace tovrani::net {

Handler Chain(Handler h, const std::vector<Middleware>& middlewares) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    std::string escaped = r.EscapedPath();
    if (!base::HasPrefix(r.path, prefix) || !base::HasPrefix(escaped, prefix)) {
      NotFound(w, r);
      return;
    }
    Request inner = r;
    inner.path = r.path.substr(prefix.size());
    inner.raw_path = escaped.substr(prefix.size());
    h(w, inner);
  };
}

}  // namespace tovrani::net
