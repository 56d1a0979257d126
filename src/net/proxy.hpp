#pragma once
// A reverse proxy to one plain-HTTP upstream: streams the reply back with every write flushed,
// drops hop-by-hop headers, appends the client to X-Forwarded-For and tunnels protocol upgrades
// (WebSocket) as raw two-way connections.
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"

namespace tovrani::net {

struct ReverseProxy {
  // The upstream "host:port".
  std::string target;
  // Changes the outgoing request after it is built (attach credentials and the like).
  std::function<void(const Request& in, ClientRequest& out)> director;
  // Answers when the upstream cannot be reached or the forwarding fails before any reply
  // byte was sent; the default answers 502 with an empty body.
  std::function<void(ResponseWriter&, Request&, const base::Error&)> error_handler;
  // The transport for ordinary requests; NewTransport without redirects by default.
  std::shared_ptr<Transport> transport;
  // Largest request body forwarded.
  std::size_t max_body = 64u << 20;
  // The upstream's own handler when it runs in this process: an upgrade request then goes to it
  // on this thread, with the headers the upstream would get, and the stream it answers is
  // written to the client by the upstream's writers with no relay hop in between. Unset:
  // upgrades are tunnelled to target.
  Handler local_upgrade;

  Handler AsHandler() const;
};

// Header fields that belong to one connection and are never forwarded.
bool IsHopByHop(std::string_view name);

}  // namespace tovrani::net
