#pragma once
// The parts of the HTTP server that its source files share; not for use outside src/net.
// The listener and connection lifecycle (server.cpp) is the only part that sees Beast and Asio;
// the others work on descriptors, bytes and the facade types of http.hpp.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"

namespace tovrani::net::server_parts {

// ---- Disconnect watcher (disconnect_watcher.cpp) ----

// Ends request contexts when their client's connection closes, by watching each busy
// connection for a peer hang-up while its handler runs.
class DisconnectWatcher {
 public:
  DisconnectWatcher();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  void Add(uint64_t id, int fd, base::CancelFunc cancel);
  // Must run while the connection still owns fd: the watch is keyed by the descriptor number,
  // which another connection may get once fd is closed.
  void Remove(uint64_t id);

 private:
  struct Entry {
    int fd;
    base::CancelFunc cancel;
  };
  void Loop();

  int ep_ = -1;
  int ev_ = -1;
  std::mutex mu_;
  std::map<uint64_t, Entry> watched_;
  std::jthread thread_;
};

// ---- Request parsing (server_request.cpp) ----

// A request the server answers itself, then closes the connection.
struct Rejection {
  int status;
  std::string body;
};

// Fills req from a parsed request head (version 11 for HTTP/1.1). Returns the rejection when
// the head is not acceptable: a bad target, a missing or repeated Host, a transfer coding
// other than chunked alone.
std::optional<Rejection> BuildRequest(std::string_view method, std::string_view target, unsigned version, Header fields,
                                      Request& req);

// The bytes of a plain-text reply that closes the connection.
std::string RejectionBytes(const Rejection& r);

// ---- Response writer (server_response.cpp) ----

// What the response writer needs of its connection.
class ConnIO {
 public:
  virtual ~ConnIO() = default;
  virtual base::Status WriteAll(std::string_view data) = 0;
  // Stops watching the connection, then hands its descriptor over together with the bytes
  // already read past the request head.
  virtual base::Result<std::unique_ptr<Conn>> TakeOver() = 0;
  // Asked once, just before the head goes out: true when the request body is left unread
  // and skipping it afterwards would cost too much, so the reply must close the connection.
  virtual bool UnreadBodyForcesClose() = 0;
};

// A connection that can write without waiting, as a descriptor taken over from the server can.
class TryWriter {
 public:
  virtual ~TryWriter() = default;
  // Writes what the connection takes now: the count of bytes written, 0 when it would wait.
  virtual base::Result<std::size_t> TryWrite(std::string_view data) = 0;
};

// A descriptor taken over from the server. Close only shuts the socket down (waking a
// blocked Read on another thread); the descriptor is released, and on_release called, when
// the object goes.
std::unique_ptr<Conn> NewTakenOverConn(int fd, std::string buffered, std::string remote,
                                       std::function<void()> on_release);

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(ConnIO& io, const Request& req, base::CancelFunc cancel, bool close_after);

  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  base::Result<std::unique_ptr<Conn>> Hijack() override;

  // The end of the handler: sends what is left and ends the body.
  void Finish();
  // After a handler failed: when nothing was sent yet, replaces whatever the handler set with
  // a plain 500 that closes the connection and returns true. Otherwise marks the writer broken
  // (nothing more goes out) and returns false: the caller aborts the connection.
  bool ReplaceWithServerError();

  bool Hijacked();
  // The connection closes after this reply.
  bool CloseAfter();
  // Called by the body before it reads, to send "100 Continue" while nothing else was sent.
  base::Status SendContinue();

 private:
  void WriteHeaderLocked(int status);
  base::Status CommitLocked(bool final);
  base::Status SendPendingLocked();
  base::Status SendLocked(std::string_view data);

  std::mutex mu_;
  ConnIO& io_;
  base::CancelFunc cancel_;
  Header headers_;
  Header sent_headers_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool broken_ = false;
  std::string broken_error_;
  bool close_after_ = false;
  bool is_head_ = false;
  bool http10_ = false;
  bool keep_alive_10_ = false;
  int64_t declared_len_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  std::string sniff_;
};

}  // namespace tovrani::net::server_parts
