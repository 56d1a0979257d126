#pragma once
// Reader of a server-sent-events stream (the text/event-stream format).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/line_reader.hpp"

namespace tovrani::net {

struct SSEEvent {
  std::string event;  // the "event" field; empty means "message"
  std::string data;   // the "data" lines joined with "\n"
  std::string id;     // the last event id seen on the stream
  std::optional<long> retry;  // a "retry" field of this event, in milliseconds
};

class SSEReader {
 public:
  explicit SSEReader(std::shared_ptr<ResponseBody> body, std::size_t max_line = 16 << 20);

  // The next event; nullopt at the end of the stream (an event cut off by the end is
  // dropped). A line over max_line bytes ends the read with kLineTooLong.
  base::Result<std::optional<SSEEvent>> Next();

 private:
  LineReader lines_;
  std::string last_id_;
};

}  // namespace tovrani::net
