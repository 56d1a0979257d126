#pragma once
// The HTTP/1.1 server: one listener, one thread per connection (threads reused), keep-alive, streamed
// responses (Content-Length when the whole body is known at the end of the handler, chunked
// once it is flushed or outgrows the buffer).
//
// Slow and idle clients are bounded: a request head must arrive within read_header_timeout, a
// kept-alive connection may wait idle_timeout for its next request, TCP keep-alive finds dead
// peers, at most max_connections are served at once and at most max_connections_per_client
// from one client address, and a refused request (401, 403, 421, 429) closes its connection,
// so a crowd of refused or idle clients cannot hold every place. At a cap, the connection that
// has waited longest for a request head (never sent, or the next one on a kept-alive
// connection) is closed to make room, so sockets held open without a request cannot keep out
// a caller who sends one; only when every place runs a request is a newcomer refused. Once a
// handler runs there is no write or idle time-out, so server-sent events, proxied streams and
// taken-over connections live as long as their handler wants; a route that wants a limit sets
// it on its context.
//
// Each request's context ends when the client disconnects (a closed or reset connection is
// noticed while the handler runs), when a write to the client fails, when the server stops,
// and when the handler returns.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"

namespace tovrani::net {

// The connection caps a server keeps under a per-process descriptor limit: each of the few
// servers of a process (with a connection of its own per forwarded request) and the files,
// databases and children beside them must fit, so that accepting never runs out of descriptors.
struct ConnectionCaps {
  std::size_t total = 0;
  std::size_t per_client = 0;
};
ConnectionCaps CapsForDescriptorLimit(uint64_t limit);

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
  // The longest a client may take to send a request head, counted from the connection (or,
  // on a kept-alive connection, from the first byte of the next request). 0: no limit.
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(10);
  // The longest a kept-alive connection may wait for its next request. 0: no limit.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // Connections open at once, taken-over ones included. At it, a new connection closes the
  // one that has waited longest for a request head, or when none waits is answered 503 and
  // closed. By default derived from the process's descriptor limit when the server is made.
  std::size_t max_connections;
  // Connections open at once from one client address (the peer's IP, whatever its port), so
  // that one client leaves room for the others; at it, a new connection from that address
  // closes that address's connection waiting longest for a request head, or when none waits is
  // answered 503 and closed. 0: no limit of its own. Derived like max_connections.
  std::size_t max_connections_per_client;
  // How long a connection that closes with its request body unread goes on reading and
  // dropping that body, so the client receives the reply instead of a reset.
  std::chrono::milliseconds close_drain = std::chrono::milliseconds(500);
  // Connection threads are reused: one that finished a connection waits for the next. Past
  // this many waiting, a thread idle for idle_thread_linger ends.
  std::size_t idle_threads_kept = 8;
  std::chrono::milliseconds idle_thread_linger = std::chrono::seconds(30);
  // What the client time limits above (head, idle, close drain) are counted on. A test gives a
  // clock that moves only when it moves it, so a limit passes on its word, not the scheduler's.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  // Parent of every request context (values carry over; ending it ends all requests).
  base::Context base_context = base::Context::Background();

  // Binds and listens on addr: "host:port", "[::1]:port", ":port" (every interface),
  // "localhost:port"; port 0 picks a free one.
  base::Status Listen(std::string_view addr);
  // The bound address ("127.0.0.1:43817"), empty before Listen.
  std::string Addr() const;
  // Threads serving a connection now; a diagnostic.
  std::size_t ConnectionThreads() const;
  // Threads not yet joined, idle ones included (each holds a thread stack); a diagnostic.
  std::size_t Threads() const;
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
