#include "net/sse.hpp"

#include <algorithm>
#include <string_view>

namespace tovrani::net {

SSEReader::SSEReader(std::shared_ptr<ResponseBody> body, std::size_t max_line)
    : lines_(std::move(body), std::min<std::size_t>(max_line, 64 * 1024), max_line) {}

base::Result<std::optional<SSEEvent>> SSEReader::Next() {
  SSEEvent ev;
  bool has_data = false;
  for (;;) {
    auto next = lines_.Next();
    if (!next) return base::Fail(next.error());
    if (!*next) return std::optional<SSEEvent>();
    std::string_view line = **next;
    if (line.empty()) {
      if (!has_data) {
        ev = SSEEvent();
        continue;
      }
      ev.id = last_id_;
      return std::optional<SSEEvent>(std::move(ev));
    }
    if (line.front() == ':') continue;  // comment
    std::string_view field = line, value;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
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
      if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos && value.size() < 10) {
        ev.retry = std::stol(std::string(value));
      }
    }
  }
}

}  // namespace tovrani::net
