#pragma once
// The HTTP/1.1 server: one listener, one thread per connection, keep-alive, streamed
// responses (Content-Length when the whole body is known at the end of the handler, chunked
// once it is flushed or outgrows the buffer). No time-outs: a route that wants one sets it on
// its request context.
//
// Each request's context ends when the client disconnects (a closed or reset connection is
// noticed while the handler runs), when a write to the client fails, when the server stops,
// and when the handler returns.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"

namespace tovrani::net {

class Server {
 public:
  Server();
  explicit Server(Handler h);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before Listen/Serve.
  Handler handler;
  // Largest request head (request line and headers) accepted; larger gets 431.
  std::size_t max_header_bytes = 1 << 20;
  // Parent of every request context (values carry over; ending it ends all requests).
  base::Context base_context = base::Context::Background();

  // Binds and listens on addr: "host:port", "[::1]:port", ":port" (every interface),
  // "localhost:port"; port 0 picks a free one.
  base::Status Listen(std::string_view addr);
  // The bound address ("127.0.0.1:43817"), empty before Listen.
  std::string Addr() const;
  // Accepts connections until Stop (then returns success) or until the listener fails.
  base::Status Serve();
  // Serve on a background thread that Stop joins.
  base::Status Start();
  // Listen, then Serve.
  base::Status ListenAndServe(std::string_view addr);
  // Closes the listener and every connection, ends every request context, and joins every
  // thread. A handler that ignores its context and blocks keeps Stop waiting for it. Must not
  // be called from a handler of this server.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::jthread serve_thread_;
};

}  // namespace tovrani::net
