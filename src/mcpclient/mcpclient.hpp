#pragma once
// The client side of the Model Context Protocol: one Client is one connection to one MCP
// server. It frames JSON-RPC 2.0 requests, matches replies to waiting calls by id, performs
// the initialize handshake with version negotiation, lists tools and calls them. The
// connection itself is a pluggable transport: a child's standard input and output, a
// Streamable-HTTP endpoint, or the older server-sent-events form.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "procgroup/process.hpp"

namespace tovrani::mcpclient {

using Json = base::json::Json;
using Duration = std::chrono::nanoseconds;

// The protocol version offered first in every handshake.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
// Largest single incoming message (one stdio line, one event-stream line, one JSON reply).
inline constexpr std::size_t kMaxMessage = 32u << 20;

// A tool's hints. readOnlyHint is two-state; the others keep "absent" apart from false.
struct ToolAnnotations {
  bool ReadOnlyHint = false;
  std::optional<bool> DestructiveHint;
  std::optional<bool> IdempotentHint;
  std::optional<bool> OpenWorldHint;
};

// A tool description. InputSchema is the raw JSON value as the server sent it (never
// decoded); empty means the tool came without one.
struct ToolSchema {
  std::string Name;
  std::string Description;
  std::string InputSchema;
  std::optional<ToolAnnotations> Annotations;
};

Json ToJson(const ToolAnnotations& a);
// {"name", "description", "inputSchema" (null when absent), "annotations" (when present)}.
Json ToJson(const ToolSchema& t);
// One tool as a record: the input schema spliced in byte for byte (null when absent or not JSON).
base::json::Object ToolRecord(const ToolSchema& t);
// The raw JSON text of one tool: ToolRecord written.
std::string MarshalTool(const ToolSchema& t);
// Decodes one tool object of a server's list (members matched as a lenient decoder does:
// exact or case-insensitive key; a member of the wrong type is an error).
base::Result<ToolSchema> ParseTool(std::string_view raw);
// Decodes a tool from an in-memory value (the registry's and in-process services' lists).
base::Result<ToolSchema> ToolFromJson(const Json& v);

// One image returned by a tool call: base64 text as sent, and its media type (may be empty).
struct ImageContent {
  std::string Data;
  std::string MimeType;
};

// A remote server answered 401 or 403. Stays recognisable through any wrapping: look it up
// with AsAuthChallenge (or base::As<AuthChallengeError>).
struct AuthChallengeError {
  int Status = 0;
  std::string WWWAuthenticate;
  std::string Body;  // first 4096 bytes of the body, trimmed
  std::string Message() const;
};
base::Error MakeAuthChallenge(int status, std::string www_authenticate, std::string body);
const AuthChallengeError* AsAuthChallenge(const base::Error& err);

// Value for the Authorization header, asked afresh for every HTTP request; empty = none.
// rejected is empty, or the value the server has just answered 401 to: the request is sent
// once more when the function then gives another value.
using TokenFunc = std::function<std::string(std::string_view rejected)>;

// Where a transport hands what it receives.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // One complete incoming JSON-RPC message.
  virtual void Dispatch(std::string_view message) = 0;
  // The connection has ended; reason is empty for a plain end of the stream.
  virtual void Finish(std::string reason) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers one complete JSON-RPC message. A remote transport may dispatch replies before
  // it returns.
  virtual base::Status Send(const base::Context& ctx, std::string_view message) = 0;
  virtual base::Status Close() = 0;
  // Forgets the server's session, so the next message (an initialize) opens a new one.
  virtual void ResetSession() {}
};

// A remote server answered 404 to a request that carried its session id: the session has
// expired and a new initialize is needed (base::Is recognises it through wrapping).
extern const base::Error kSessionExpired;

// Remote transports announce the negotiated protocol version in their request headers.
class VersionedTransport {
 public:
  virtual ~VersionedTransport() = default;
  virtual void SetProtocolVersion(std::string version) = 0;
};

// The outcome of a tool call. A tool that reports an error gives Err together with its text
// and images.
struct CallResult {
  std::string Text;
  std::vector<ImageContent> Images;
  std::optional<base::Error> Err;
};

class Client final : public Receiver {
 public:
  using TransportFactory = std::function<base::Result<std::unique_ptr<Transport>>(Receiver&)>;
  // has_process: the peer is a child process (its end is noticed by the read loop; Close does
  // not set the done signal itself).
  static base::Result<std::shared_ptr<Client>> New(bool has_process, const TransportFactory& make);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The handshake; returns the server's initialize result (an object, members by name).
  // Bounded by the timeout, by ctx and by Close, sending included.
  base::Result<Json> Initialize(const base::Context& ctx, Duration timeout);
  base::Result<Json> Initialize(Duration timeout) { return Initialize(base::Context::Background(), timeout); }
  // Every page of the server's list (the cursor followed to the end); the timeout bounds
  // each page.
  base::Result<std::vector<ToolSchema>> ListTools(const base::Context& ctx, Duration timeout);
  base::Result<std::vector<ToolSchema>> ListTools(Duration timeout) {
    return ListTools(base::Context::Background(), timeout);
  }
  CallResult CallToolMedia(const base::Context& ctx, std::string_view tool, const Json& arguments, Duration timeout);
  // Ends the connection; safe to call more than once and from any thread.
  void Close();
  // True once the server has gone away or the connection was closed.
  bool Done() const;

  // The raw result bytes of one request. The timeout bounds the whole call, sending
  // included. A remote session that has expired is renewed once (a new handshake) and the
  // request sent again.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method, const Json* params,
                                 Duration timeout);
  // Sends a notification without cancellation; the send error is returned.
  base::Status Notify(std::string_view method, const Json* params);

  // Receiver
  void Dispatch(std::string_view message) override;
  void Finish(std::string reason) override;

 private:
  struct Reply {
    std::string result;  // raw; empty when absent
    bool has_error = false;
    int64_t code = 0;
    std::string message;
  };
  // One waiting call. It has its own lock so that a context's cancel hook touches only it.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Reply> reply;
    bool done = false;
    bool cancelled = false;
  };

  explicit Client(bool has_process);
  base::Result<Json> InitializeWith(const base::Context& ctx, std::string_view version, Duration timeout);
  base::Result<Json> Handshake(const base::Context& ctx, Duration timeout);
  base::Result<std::string> CallOnce(const base::Context& ctx, std::string_view method, const Json* params,
                                     base::Clock::time_point deadline, Duration timeout);
  base::Status NotifyWithin(const base::Context& ctx, base::Clock::time_point deadline, std::string_view method,
                            const Json* params);
  base::Status SendBounded(const base::Context& ctx, base::Clock::time_point deadline, std::string_view bytes);
  // Queues the answer to a request the server sent; a task of its own sends it, so the
  // reader that saw the request never waits on a write.
  void Answer(std::string message);
  void AnswerLoop(std::stop_token st);

  const bool has_process_;
  std::unique_ptr<Transport> transport_;
  std::atomic<int64_t> next_id_{0};
  // Ends with Close: every send in flight is cancelled with it.
  base::Context life_ = base::Context::Background();
  base::CancelFunc end_life_;

  std::mutex session_mu_;  // one renewal of an expired session at a time
  uint64_t session_gen_ = 0;
  bool initialized_ = false;  // a handshake succeeded, so an expired session may be renewed

  std::mutex answer_mu_;  // guards answers_ and answerer_
  std::condition_variable_any answer_cv_;
  std::vector<std::string> answers_;
  std::jthread answerer_;

  mutable std::mutex mu_;  // guards pending_, done_, done_reason_
  std::unordered_map<int64_t, std::shared_ptr<Slot>> pending_;
  bool done_ = false;
  std::string done_reason_;

  std::atomic<bool> closed_{false};
};

// Version negotiation: the latest date (YYYY-MM-DD) named in an error text, or empty.
std::string SupportedVersionFrom(std::string_view error_text);

// A client over a child's standard input (write end) and output (read end). Takes ownership
// of both descriptors; the caller starts the process and owns its standard error.
base::Result<std::shared_ptr<Client>> AttachPipes(int stdin_write_fd, int stdout_read_fd);
// A client over a started child whose standard input and output are pipes
// (procgroup::Stdio::Pipe). The client takes the parent's ends over: closing the client closes
// the child's standard input. Starting, waiting and killing stay the caller's.
base::Result<std::shared_ptr<Client>> Attach(procgroup::Process& proc);

// Remote servers. Both check that the URL begins with "http://" or "https://".
base::Result<std::shared_ptr<Client>> AttachHTTP(const std::string& url,
                                                 const std::map<std::string, std::string>& headers, TokenFunc token);
// Opens the event stream and waits up to timeout (or until ctx ends) for the message
// endpoint, which must be on the same origin as the stream.
base::Result<std::shared_ptr<Client>> AttachSSE(const std::string& url,
                                                const std::map<std::string, std::string>& headers, TokenFunc token,
                                                Duration timeout,
                                                const base::Context& ctx = base::Context::Background());

}  // namespace tovrani::mcpclient
