/*
 * Writes and parses server-sent event streams. On the writing side, event names and data are
 * framed into text and passed to the response writer. On the reading side, lines become fields,
 * and fields accumulate until a blank line completes an event. The last id outlives single events,
 * so it is stamped on later ones too.
 */
#include "net/sse.hpp"

#include <algorithm>
#include <string_view>

namespace tovrani::net {

SSEWriter::SSEWriter(ResponseWriter& w) : w_(w) {
  w_.Headers().Set("Content-Type", "text/event-stream");
  w_.Headers().Set("Cache-Control", "no-cache");
}

std::string SSEWriter::Frame(std::string_view name, std::string_view data) {
  std::string out;
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  // Each line of data gets its own prefix, so "a\nb" becomes "data: a\ndata: b\n", and empty data
  // still yields one data line.
  for (;;) {
    const auto nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
}

base::Status SSEWriter::Event(std::string_view name, std::string_view data) { return w_.Write(Frame(name, data)); }

base::Status SSEWriter::Comment(std::string_view text) {
  std::string out = ": ";
  out += text;
  out += "\n\n";
  return w_.Write(out);
}

base::Status SSEWriter::Raw(std::string_view frames) { return w_.Write(frames); }

base::Status SSEWriter::Flush() { return w_.Flush(); }

SSEReader::SSEReader(std::shared_ptr<ResponseBody> body, std::size_t max_line)
    : lines_(std::move(body), std::min<std::size_t>(max_line, 64 * 1024), max_line) {}

// An empty optional means the stream ended. Since lines starting with a colon are skipped, an
// empty name can only come from a blank line.
base::Result<std::optional<SSEField>> SSEReader::NextField() {
  for (;;) {
    auto next = lines_.Next();
    if (!next) return base::Fail(next.error());
    if (!*next) return std::optional<SSEField>();
    std::string_view line = **next;
    if (!line.empty() && line.front() == ':') continue;  // comment
    SSEField f{line, {}};
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      f.name = line.substr(0, colon);
      f.value = line.substr(colon + 1);
      if (!f.value.empty() && f.value.front() == ' ') f.value.remove_prefix(1);
    }
    return std::optional<SSEField>(f);
  }
}

base::Result<std::optional<SSEEvent>> SSEReader::Next() {
  SSEEvent ev;
  bool has_data = false;
  for (;;) {
    auto next = NextField();
    if (!next) return base::Fail(next.error());
    // An event not yet closed by a blank line is dropped at end of stream.
    if (!*next) return std::optional<SSEEvent>();
    const auto [field, value] = **next;
    if (field.empty()) {
      // Without data nothing is dispatched, but an id already seen stays in last_id_.
      if (!has_data) {
        ev = SSEEvent();
        continue;
      }
      ev.id = last_id_;
      return std::optional<SSEEvent>(std::move(ev));
    }
    if (field == "data") {
      if (has_data) ev.data += '\n';
      ev.data += value;
      has_data = true;
    } else if (field == "event") {
      ev.event = value;
    } else if (field == "id") {
      if (value.find('\0') == std::string_view::npos) last_id_ = value;
    } else if (field == "retry") {
      // At most nine digits, so the value fits a 32-bit long and stol cannot throw.
      if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos && value.size() < 10) {
        ev.retry = std::stol(std::string(value));
      }
    }
  }
}

}  // namespace tovrani::net
