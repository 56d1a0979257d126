#pragma once
// Calls a gateway feature's handler, directly or through its route row, with an in-memory writer
// (the management routes' tests).
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "gateway/gateway.hpp"
#include "net/http.hpp"
#include "net/mux.hpp"

namespace tovrani::gateway::routetest {

struct Recorder : net::ResponseWriter {
  net::Header h;
  int status = 0;
  std::string body;
  net::Header& Headers() override { return h; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Status Write(std::string_view d) override {
    if (status == 0) status = 200;
    body += d;
    return base::Ok();
  }
  base::Status Flush() override { return base::Ok(); }
  Json JSON() const { return base::json::Parse(body).value_or(Json()); }
};

template <class F>
using Handler = void (F::*)(net::ResponseWriter&, net::Request&);

// One request to a feature's handler: query is the raw query ("name=a&x=1"), ctx the client's context.
template <class F>
Recorder Call(F& g, Handler<F> h, const std::string& method, const std::string& query = "",
              const std::string& body = "", const base::Context& ctx = base::Context::Background()) {
  net::Request r;
  r.method = method;
  r.raw_query = query;
  r.ctx = ctx;
  r.body = std::make_shared<net::StringBody>(body);
  Recorder w;
  (g.*h)(w, r);
  return w;
}

// One request to the row of f's route table for pattern, served as the gateway serves it (the
// row's body cap, methods and body type before its handler), a body sent as JSON; status 0 when
// f has no such row.
template <class F>
Recorder Serve(F& f, std::string_view pattern, const std::string& method, const std::string& body = "") {
  Recorder w;
  for (auto& row : f.Routes()) {
    if (row.pattern != pattern) continue;
    net::Request r;
    r.method = method;
    r.path = row.pattern;
    r.content_length = static_cast<int64_t>(body.size());
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    r.body = std::make_shared<net::StringBody>(body);
    net::Served(std::move(row))(w, r);
    break;
  }
  return w;
}

template <class F>
Recorder Post(F& g, Handler<F> h, const std::string& body) {
  return Call(g, h, "POST", "", body);
}
template <class F>
Recorder Get(F& g, Handler<F> h, const std::string& query = "") {
  return Call(g, h, "GET", query);
}

}  // namespace tovrani::gateway::routetest
