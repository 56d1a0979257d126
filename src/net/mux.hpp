#pragma once
// A request router with the usual pattern rules: a pattern without a trailing "/" matches
// only that path; one ending in "/" matches its whole subtree; the longest matching pattern
// wins. A request for a subtree root without its slash ("/api") is redirected to "/api/",
// and a path that is not clean ("/a/../b", "//x") to its clean form.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "net/http.hpp"

namespace tovrani::net {

class ServeMux {
 public:
  // Registers h for pattern (which must start with "/"). A pattern registered twice is an error.
  base::Status Handle(std::string pattern, Handler h);
  // Routes one request.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that routes through this mux; the mux must outlive it.
  Handler AsHandler() const;
  // The pattern that would serve path ("" when none), without redirects.
  std::string Match(std::string_view path) const;

 private:
  const Handler* Find(std::string_view path, std::string* pattern) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> routes_;
};

// One row of a server's route table, as the feature serving it declares it: the only place its
// path is spelled. An empty handler answers Unavailable's 501.
struct Route {
  std::string pattern;
  std::size_t body_cap = kDefaultBodyCap;
  Handler handler;
};

// The answer of a route whose handler this build lacks: 501 "<pattern> is not available in this build".
Handler Unavailable(std::string pattern);

// Path cleaning as the router applies it: CleanPath, a leading "/", and a trailing "/" kept.
std::string CleanRequestPath(std::string_view p);

}  // namespace tovrani::net
