#pragma once
// Middleware: functions from the next handler to a handler that runs before (and after) it.
#include <string>
#include <vector>

#include "net/http.hpp"

namespace tovrani::net {

using Middleware = std::function<Handler(Handler)>;

// Chain(h, {a, b}) is a(b(h)): a sees each request first.
Handler Chain(Handler h, const std::vector<Middleware>& middlewares);

// Gives the route's requests a body cap of cap bytes (what ReadAll reads by default) and answers
// a request that declares a larger body 413 before next runs.
Handler CapBody(std::size_t cap, Handler next);

// Serves h with prefix removed from the front of the path and of its escaped form; answers
// 404 when either does not start with prefix.
Handler StripPrefix(std::string prefix, Handler h);

}  // namespace tovrani::net
