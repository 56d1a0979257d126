#pragma once
// Outbound HTTP (the client side of http.hpp): requests and responses whose bodies stream, a pluggable transport (its own
// sockets for this machine's servers, libcurl for the rest, by default), cancellation through base::Context at any point of an exchange, whole-exchange
// and idle time-outs, TLS and proxies from the environment.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"

namespace tovrani::net {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  // A body too large to hold, read while it is sent, in place of body: body_length bytes (-1:
  // not known beforehand, sent chunked). It can be sent only once, so a request that would have
  // to go again fails instead; an error of its Read ends the exchange with that error.
  std::shared_ptr<Body> body_stream;
  int64_t body_length = -1;
  // Limits of this exchange that the transport enforces; Client::Do fills the ones left at 0
  // from its own settings. 0 means none (connect: the transport's default).
  std::chrono::milliseconds connect_timeout{0};
  // The longest stretch without any byte from the server, headers and body alike.
  std::chrono::milliseconds idle_timeout{0};
  // What idle_timeout is counted on; empty: the steady clock. A test gives one that stands still
  // while it must not pass.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// A response body that arrives while it is read (Read gives up to n bytes, 0 at the end).
// Read and Close may be called from different threads: Close wakes a Read that waits,
// which then fails with kBodyClosed.
class ResponseBody : public Body {
 public:
  // Ends the exchange; reading afterwards fails. Safe to call more than once.
  virtual void Close() = 0;
};

// The typed detail that transport failures carry (base::As<TransportFailure>(err)), so
// callers decide on retries by kind rather than by message text.
struct TransportFailure {
  enum class Kind {
    kOther,
    kNoResponse,      // the server closed the connection without answering
    kEarlyEnd,        // the body ended before its announced end
    kResetOrRefused,  // connection reset or refused
    kBrokenPipe,      // the peer went away while we were sending
    kTimeout,         // connect, idle or whole-exchange time-out
    kNameResolution,  // the host name did not resolve
  };
  Kind kind = Kind::kOther;
};

// The error of reading a closed body.
extern const base::Error kBodyClosed;  // "http: read on closed response body"

struct ClientResponse {
  int status = 0;
  Header header;
  std::shared_ptr<ResponseBody> body;  // never null for a response returned by a transport

  // Reads the body up to limit bytes (all of it when limit is 0) and leaves the rest unread.
  base::Result<std::string> ReadAll(std::size_t limit = 0) const;
  // Reads up to limit bytes; a read error ends the read and keeps what came before it.
  std::string ReadUpTo(std::size_t limit) const;
  // Hands each piece of the body to fn as it arrives; fn returns false to stop early.
  base::Status Stream(const std::function<bool(std::string_view)>& fn) const;
  void Close() const {
    if (body) body->Close();
  }
};

// Sends one request and returns once the response's headers are in; the body streams after.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<ClientResponse> RoundTrip(const base::Context& ctx, const ClientRequest& req) = 0;
};

struct CurlOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  bool follow_redirects = true;  // up to 10, as browsers and most clients do
  std::string ca_file;           // extra trust anchors (PEM); empty = the system's store
  std::string unix_socket;       // send every request over this Unix-domain socket
  // Fixed answers for name lookups, in curl's "host:port:addr[,addr]" form, so a caller that
  // checked a name's addresses connects only to those (no second lookup).
  std::vector<std::string> resolve;
  // Asked with the numeric address and port of every connection before it is opened; false
  // refuses it. When set, proxies are bypassed, so the address asked about is the server's own.
  std::function<bool(const std::string& ip, int port)> allow_connect;
  // Connection tuning; 0 keeps curl's own value. keepalive: the idle time before TCP keep-alive
  // probes and their interval; happy_eyeballs: the head start of the first address family;
  // max_idle: a pooled connection idle longer is not reused; expect_100: the wait for
  // "100-continue" before the body goes anyway.
  std::chrono::seconds keepalive{0};
  std::chrono::milliseconds happy_eyeballs{0};
  std::chrono::seconds max_idle{0};
  std::chrono::milliseconds expect_100{0};
};

// The libcurl transport. Proxies come from the environment (http_proxy, https_proxy,
// all_proxy, no_proxy); loopback addresses never go through a proxy.
std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts = {});
// Plain-http requests to this machine (a loopback address or "localhost", no user information in
// the URL) over sockets of this transport's own, kept alive between requests; every other
// request, and a redirect to follow, through a curl transport with opts made at the first of
// them, so that a process that talks only to servers on this machine never loads libcurl. With
// unix_socket, resolve or allow_connect set, the curl transport itself.
std::shared_ptr<Transport> NewTransport(CurlOptions opts = {});
// One shared NewTransport with the default options.
std::shared_ptr<Transport> DefaultTransport();

// A client is a small value: copies share the transport.
struct Client {
  // The whole exchange, reading the body included; 0 = no limit beyond the context.
  std::chrono::milliseconds timeout{0};
  // Defaults for requests that leave their own at 0.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  std::function<std::chrono::steady_clock::time_point()> clock;  // for requests without their own
  std::shared_ptr<Transport> transport;                          // null = DefaultTransport()

  base::Result<ClientResponse> Do(const base::Context& ctx, ClientRequest req) const;
  base::Result<ClientResponse> Get(const base::Context& ctx, std::string url) const;
  base::Result<ClientResponse> Post(const base::Context& ctx, std::string url, std::string_view content_type,
                                    std::string body) const;
};

// "Post \"http://host/x\"" as error texts name a request.
std::string DescribeRequest(std::string_view method, std::string_view url);

}  // namespace tovrani::net
