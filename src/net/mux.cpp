/*
 * Routes requests by path and wraps the handlers of a route table in their checks. Served builds
 * the nesting for one row, from outside in: body cap, unavailable answer, method check, body type
 * check, handler. ServeHTTP redirects a path that is not clean, then a subtree root without its
 * slash, and only then looks a handler up. Handle takes mu_ exclusively, while Match and ServeHTTP
 * share it.
 */
#include "net/mux.hpp"

#include <algorithm>
#include <mutex>

#include "base/paths.hpp"
#include "base/strings.hpp"
#include "net/middleware.hpp"

namespace tovrani::net {

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path(p);
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::string np = base::CleanPath(path);
  // Puts back the slash the request ended in: "/a/b/../" becomes "/a/". The root already ends in
  // one.
  if (path.back() == '/' && np != "/") np += "/";
  return np;
}

Handler Unavailable(std::string pattern) {
  return [text = std::move(pattern) + " is not available in this build"](ResponseWriter& w, Request&) {
    Error(w, text, 501);
  };
}

std::string MethodRefusal(const std::vector<std::string>& methods) {
  if (methods.size() == 1) return methods.front() + " only";
  return base::Join(methods, " or ");
}

Handler JSONBodyOnly(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Only a length of exactly 0 skips the check; a negative one is checked too.
    if (r.content_length != 0) {
      const std::string type = r.header.Get("Content-Type");
      // Parameters are cut off first: "application/json; charset=utf-8" compares as
      // "application/json". Without a ";" the whole value is taken.
      const std::string_view media = base::TrimSpace(std::string_view(type).substr(0, type.find(';')));
      if (!base::EqualFold(media, "application/json"))
        return WriteJSONExact(w, kStatusUnsupportedMediaType, kNotJSONBody);
    }
    next(w, r);
  };
}

// Wraps from the inside out, so the check added last runs first.
Handler Checked(const Route& route, Handler next) {
  if (route.body == BodyType::kJSON) next = JSONBodyOnly(std::move(next));
  if (!route.methods.empty()) {
    // The closure holds its own copies, so route need not outlive the handler. For GET and POST,
    // allow is "GET, POST" and the default refusal "GET or POST".
    next = [methods = route.methods, allow = base::Join(route.methods, ", "),
            refusal = route.refusal.value_or(MethodRefusal(route.methods)),
            next = std::move(next)](ResponseWriter& w, Request& r) {
      if (std::find(methods.begin(), methods.end(), r.method) != methods.end()) return next(w, r);
      w.Headers().Set("Allow", allow);
      if (refusal.empty()) return w.WriteHeader(kStatusMethodNotAllowed);
      Error(w, refusal, kStatusMethodNotAllowed);
    };
  }
  if (route.unavailable) {
    next = [unavailable = route.unavailable, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (!unavailable(w)) next(w, r);
    };
  }
  return next;
}

Handler Served(Route route) {
  // The handler is moved out of route in the same call, so Checked must not read route.handler.
  Handler h = route.handler ? Checked(route, std::move(route.handler)) : Unavailable(route.pattern);
  return CapBody(route.body_cap, std::move(h));
}

base::Status ServeMux::Handle(std::string pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/') return base::Failf("http: invalid pattern \"{}\"", pattern);
  if (!h) return base::Failf("http: nil handler for pattern \"{}\"", pattern);
  std::unique_lock lk(mu_);
  if (routes_.contains(pattern)) return base::Failf("http: multiple registrations for {}", pattern);
  routes_.emplace(std::move(pattern), std::move(h));
  return {};
}

// Takes no lock: the caller holds mu_ for as long as it uses the result, which points into
// routes_. "/api/x" is tried as "/api/x", "/api/", then "/".
const Handler* ServeMux::Find(std::string_view path, std::string* pattern) const {
  auto exact = routes_.find(path);
  if (exact != routes_.end()) {
    if (pattern) *pattern = exact->first;
    return &exact->second;
  }
  // The longest subtree pattern that is a prefix of path. Subtree patterns end in "/", so
  // walking back over the "/" positions of path visits every candidate, longest first.
  for (std::size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] != '/') continue;
    auto it = routes_.find(path.substr(0, i));
    if (it != routes_.end()) {
      if (pattern) *pattern = it->first;
      return &it->second;
    }
  }
  return nullptr;
}

std::string ServeMux::Match(std::string_view path) const {
  std::shared_lock lk(mu_);
  std::string pattern;
  Find(path, &pattern);
  return pattern;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  auto redirect_to = [&](const std::string& path) {
    std::string url = PathEscape(path);
    if (!r.raw_query.empty()) url += "?" + r.raw_query;
    Redirect(w, r, url, kStatusMovedPermanently);
  };
  if (r.method != "CONNECT") {
    std::string clean = CleanRequestPath(r.path);
    if (clean != r.path) {
      redirect_to(clean);
      return;
    }
  }
  Handler h;
  {
    std::shared_lock lk(mu_);
    // With only "/api/" registered, "/api" is redirected; with both registered, "/api" is served
    // by its own pattern.
    if (!routes_.contains(r.path) && routes_.contains(r.path + "/")) {
      lk.unlock();
      redirect_to(r.path + "/");
      return;
    }
    const Handler* found = Find(r.path, nullptr);
    // Copied so that the handler runs after the lock is released; a long reply would otherwise
    // hold up Handle.
    if (found) h = *found;
  }
  if (!h) {
    NotFound(w, r);
    return;
  }
  h(w, r);
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace tovrani::net
