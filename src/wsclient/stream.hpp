#pragma once
// The byte stream under a WebSocket: a non-blocking TCP socket, optionally with TLS, whose
// reads and writes wait with poll up to the deadline set on the stream. A 4096-byte read
// buffer sits on top, shared by the handshake and the frames that follow it.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tovrani::wsclient {

class Stream {
 public:
  using Time = base::Clock::time_point;

  // Connects to host:port within the deadline (and the context); with tls, also completes the
  // handshake, verifying the certificate for host against the platform's trust store.
  static base::Result<std::unique_ptr<Stream>> Connect(const base::Context& ctx, const std::string& host,
                                                       const std::string& port, bool tls, Time deadline);
  ~Stream();

  void SetReadDeadline(Time t) { read_deadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(Time t) { write_deadline_.store(t.time_since_epoch().count()); }
  void ClearDeadlines() {
    read_deadline_.store(0);
    write_deadline_.store(0);
  }

  // Exactly n bytes through the buffer.
  base::Status ReadFull(char* out, std::size_t n);
  // One line ending in LF (the CR LF removed); longer than max fails.
  base::Result<std::string> ReadLine(std::size_t max);
  // Up to max bytes until the end of the stream.
  std::string ReadUpTo(std::size_t max);
  // The whole buffer as one logical write.
  base::Status WriteAll(std::string_view data);
  // Ends reading at once (a blocked reader sees the end of the stream).
  void ShutdownRead();
  // Ends both directions; later reads and writes fail.
  base::Status Close();

 private:
  Stream() = default;
  base::Result<std::size_t> readSome(char* out, std::size_t n);
  base::Status wait(short events, int64_t deadline_rep, const base::Context* ctx = nullptr);
  base::Status handshakeTLS(const base::Context& ctx, const std::string& host, Time deadline);

  int fd_ = -1;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::mutex ssl_mu_;  // OpenSSL objects are not safe for a reader and a writer at once
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
  std::atomic<bool> closed_{false};
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace tovrani::wsclient
