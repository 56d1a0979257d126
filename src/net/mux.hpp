#pragma once
// A request router with the usual pattern rules: a pattern without a trailing "/" matches
// only that path; one ending in "/" matches its whole subtree; the longest matching pattern
// wins. A request for a subtree root without its slash ("/api") is redirected to "/api/",
// and a path that is not clean ("/a/../b", "//x") to its clean form.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What a route takes as its body: JSON, so a body of another type is refused with 415 before the
// handler; or the body as sent, read and checked by the handler (or the service it forwards to).
enum class BodyType { kJSON, kAsSent };

// The 415 body of a request body that is not JSON on a route that takes JSON.
inline constexpr std::string_view kNotJSONBody =
    R"({"error":"unsupported_media_type","message":"Send the request body as application/json."})";

// next behind the refusal of a body that does not say it is JSON: a page can send text/plain, a
// form or multipart to any address without asking, never application/json.
Handler JSONBodyOnly(Handler next);

// One row of a server's route table, as the feature serving it declares it: the only place its
// path is spelled. An empty handler answers Unavailable's 501.
struct Route {
  std::string pattern;
  std::size_t body_cap = kDefaultBodyCap;
  Handler handler;
  // The methods the handler takes; empty: every method (the handler tells them apart itself).
  std::vector<std::string> methods;
  // The text of the 405 answer to another method; none: MethodRefusal(methods); "": no body.
  std::optional<std::string> refusal;
  BodyType body = BodyType::kJSON;
  // Answers before the method is looked at when what the handler needs is not running (every
  // method is answered alike); true when it answered. Null: nothing to check.
  std::function<bool(ResponseWriter&)> unavailable;
};

// The answer of a route whose handler this build lacks: 501 "<pattern> is not available in this build".
Handler Unavailable(std::string pattern);

// "POST only", "GET or POST": the 405 text of a route that takes methods.
std::string MethodRefusal(const std::vector<std::string>& methods);

// next behind the row's checks: its unavailable answer, then its methods (another method
// answers 405 with the row's refusal and Allow naming the methods it takes), then its body type.
Handler Checked(const Route& route, Handler next);
// The handler a row is served by, behind its body cap: Unavailable's when it has none, else its
// handler behind Checked.
Handler Served(Route route);

// Path cleaning as the router applies it: CleanPath, a leading "/", and a trailing "/" kept.
std::string CleanRequestPath(std::string_view p);

}  // namespace tovrani::net
