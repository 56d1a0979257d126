#include "bridge/bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Reads up to want bytes at offset in one read; nullopt on any error.
std::optional<std::string> ReadAt(const std::filesystem::path& path, int64_t offset, int64_t want) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string buf(static_cast<std::size_t>(want), '\0');
  ssize_t n;
  do {
    n = ::pread(fd, buf.data(), buf.size(), offset);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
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
  b.Publish(bus::Event{.Topic = std::move(topic), .Service = service,
                       .Data = std::make_shared<const Json>(std::move(*obj))});
}

}  // namespace

void TailJSONL(const base::Context& ctx, const std::filesystem::path& path, const std::string& service,
               const std::shared_ptr<bus::Bus>& b) {
  if (!b) return;
  int64_t offset = 0;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) offset = st.st_size;
  while (base::SleepFor(ctx, kTailPoll)) {
    if (::stat(path.c_str(), &st) != 0) continue;
    int64_t size = st.st_size;
    if (size < offset) offset = 0;
    if (size == offset) continue;
    auto bytes = ReadAt(path, offset, size - offset);
    if (!bytes) continue;
    auto last = bytes->rfind('\n');
    if (last == std::string::npos) continue;
    std::string_view done(bytes->data(), last + 1);
    while (!done.empty()) {
      auto nl = done.find('\n');
      PublishLine(done.substr(0, nl), service, *b);
      done.remove_prefix(nl + 1);
    }
    offset += static_cast<int64_t>(last + 1);
  }
}

}  // namespace tovrani::bridge
