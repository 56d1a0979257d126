#include "bridge/bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/strings.hpp"

namespace tovrani::bridge {

namespace {

using Json = base::json::Json;

// The outside program's numbers all arrive as floats, whatever their spelling.
void NumbersToFloat(Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& el : v) NumbersToFloat(el);
  }
}

void PublishLine(std::string_view line, const std::string& service, bus::Bus& b) {
  if (line.empty()) return;
  // Invalid UTF-8 from the other program reads as U+FFFD rather than losing the line.
  auto obj = base::ValidUTF8(line) ? base::json::ParseObject(line) : base::json::ParseObject(base::ToValidUTF8(line));
  if (!obj) return;
  auto it = obj->find("t");
  if (it == obj->end() || !it->is_string()) return;
  std::string topic = it->get<std::string>();
  if (topic.empty()) return;
  NumbersToFloat(*obj);
  b.Publish(
      bus::Event{.Topic = std::move(topic), .Service = service, .Data = std::make_shared<const Json>(std::move(*obj))});
}

}  // namespace

void TailJSONL(const base::Context& ctx, const std::filesystem::path& path, const std::string& service,
               const std::shared_ptr<bus::Bus>& b, const TailOptions& options) {
  if (!b) return;
  const std::size_t chunk_size = std::max<std::size_t>(options.chunk, 1);
  int64_t offset = 0;
  std::string line;       // the unfinished line read so far
  bool skipping = false;  // past the cap: the rest of this line is dropped
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) offset = st.st_size;
  std::string buf;
  while (base::SleepFor(ctx, options.poll)) {
    // Not blocking on open: a FIFO in the file's place must not hold the tailer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    int64_t size = st.st_size;
    if (size < offset) {
      offset = 0;
      line.clear();
      skipping = false;
    }
    while (offset < size && !ctx.Done()) {
      buf.resize(static_cast<std::size_t>(std::min<int64_t>(size - offset, static_cast<int64_t>(chunk_size))));
      ssize_t n;
      do {
        n = ::pread(fd, buf.data(), buf.size(), offset);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) break;
      offset += n;
      std::string_view data(buf.data(), static_cast<std::size_t>(n));
      while (!data.empty()) {
        auto nl = data.find('\n');
        std::string_view piece = data.substr(0, nl);
        if (!skipping) {
          if (line.size() + piece.size() > options.line_cap) {
            line.clear();
            line.shrink_to_fit();
            skipping = true;
          } else {
            line.append(piece);
          }
        }
        if (nl == std::string_view::npos) break;
        if (!skipping) PublishLine(line, service, *b);
        line.clear();
        skipping = false;
        data.remove_prefix(nl + 1);
      }
    }
    ::close(fd);
    if (buf.capacity() > chunk_size) buf.shrink_to_fit();
  }
}

}  // namespace tovrani::bridge
