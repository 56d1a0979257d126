#pragma once
// Writer and reader of server-sent-event streams (the text/event-stream format).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/line_reader.hpp"

namespace tovrani::net {

struct SSEEvent {
  std::string event;          // the "event" field; empty means "message"
  std::string data;           // the "data" lines joined with "\n"
  std::string id;             // the last event id seen on the stream
  std::optional<long> retry;  // a "retry" field of this event, in milliseconds
};

// Writes one stream: the constructor sets Content-Type text/event-stream and Cache-Control
// no-cache; each event is written whole, flushing is the caller's choice.
class SSEWriter {
 public:
  explicit SSEWriter(ResponseWriter& w);
  // "event: <name>" when named, a "data: " line per line of data, then the blank line.
  static std::string Frame(std::string_view name, std::string_view data);
  base::Status Event(std::string_view name, std::string_view data);
  base::Status Data(std::string_view data) { return Event("", data); }
  // A comment (": ping") that keeps the connection and the proxies in between awake.
  base::Status Comment(std::string_view text);
  // Frames made with Frame, written as they are.
  base::Status Raw(std::string_view frames);
  base::Status Flush();

 private:
  ResponseWriter& w_;
};

// One line of a stream: "name: value" (one space after the colon dropped; a line without a
// colon is a field with an empty value), or a blank line, the end of an event, as a field with
// an empty name. The views stay valid until the next read.
struct SSEField {
  std::string_view name;
  std::string_view value;
};

class SSEReader {
 public:
  explicit SSEReader(std::shared_ptr<ResponseBody> body, std::size_t max_line = 16 << 20);

  // The next field of the stream, comments skipped; nullopt at the end. For peers whose every
  // "data" line is a message of its own, whatever the blank lines between them.
  base::Result<std::optional<SSEField>> NextField();

  // The next event; nullopt at the end of the stream (an event cut off by the end is
  // dropped). A line over max_line bytes ends the read with kLineTooLong.
  base::Result<std::optional<SSEEvent>> Next();

 private:
  LineReader lines_;
  std::string last_id_;
};

}  // namespace tovrani::net
