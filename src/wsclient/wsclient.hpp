#pragma once
// A small WebSocket client (RFC 6455) for the chat adapters' long-lived connections: dialling
// ws/wss, the opening handshake, whole messages in (fragments joined, pings answered, the
// peer's close answered), text messages out, and closing. Frames and messages are bounded
// before anything is allocated. One task reads; any task may write or close.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tovrani::wsclient {

inline constexpr std::size_t kMaxBytes = 8388608;  // largest frame and largest message

// "wsclient: connection closed": the peer sent a close frame, which was answered. When the frame
// carried a status the error reads "wsclient: connection closed (4014 Disallowed intent(s))"
// and holds a CloseStatus as its detail.
extern const base::Error ErrClosed;
struct CloseStatus {
  int code = 0;
  std::string reason;
};
// "i/o timeout": a read or write deadline passed.
extern const base::Error ErrTimeout;

using Time = base::Clock::time_point;
using Headers = std::map<std::string, std::vector<std::string>>;

class Stream;

class Conn {
 public:
  // Connects (20 s for TCP plus TLS) and completes the opening handshake.
  static base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view address,
                                                  const Headers& extra = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole data message; deadline applies to every frame read during the call.
  base::Result<std::string> ReadMessage(Time deadline);
  // The next whole data message, failing with ErrTimeout only when no frame at all (pings and
  // pongs included) arrives for quiet: a healthy but idle peer that pings keeps the read alive.
  base::Result<std::string> ReadMessageQuiet(std::chrono::nanoseconds quiet);
  // One final, masked text frame.
  base::Status WriteMessage(std::string_view payload, Time deadline);
  // Sends status 1000 once and closes the stream; a blocked reader wakes at once.
  base::Status Close();

  struct Frame {
    bool fin = false;
    uint8_t op = 0;
    std::string payload;
  };

 private:
  explicit Conn(std::unique_ptr<Stream> s);
  base::Result<Frame> readFrame();
  // ReadMessage with each frame's deadline from next_deadline().
  base::Result<std::string> readMessage(const std::function<Time()>& next_deadline);
  base::Status writeFrame(uint8_t op, std::string_view payload);
  void sendCloseLocked(std::string_view peer_payload);

  std::unique_ptr<Stream> conn_;  // buffered reader included
  std::mutex wmu_;
  bool closed_ = false;
  std::mutex cmu_;
};

}  // namespace tovrani::wsclient
