#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "live/live.hpp"
#include "live/routes.hpp"
#include "security/ratelimit/ratelimit.hpp"

namespace tovrani::live {

namespace {

constexpr off_t kRollOverBytes = 5 * 1024 * 1024;
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::size_t kMaxEntries = 300;
constexpr std::size_t kUserAgentBytes = 120;

// Keeps the status a handler wrote; Flush and Hijack reach the real connection.
class StatusRecorder : public net::ResponseWriterWrapper {
 public:
  using ResponseWriterWrapper::ResponseWriterWrapper;
  void WriteHeader(int code) override {
    status = code;
    ResponseWriterWrapper::WriteHeader(code);
  }
  int status = 200;
};

bool Logged(std::string_view path) {
  return base::HasPrefix(path, kAPISubtree) || base::HasPrefix(path, kEngineMount) || path == kEventsPath ||
         path == "/ws";
}

bool HasSessionCookie(const net::Request& r) {
  for (const auto& c : r.Cookies()) {
    if (base::ToLower(c.name).find("tovrani") != std::string::npos) return true;
  }
  return false;
}

std::string RemoteHost(const std::string& remote) {
  std::string host, port;
  return security::ratelimit::SplitHostPort(remote, &host, &port) ? host : remote;
}

void AppendLine(std::mutex& mu, const std::string& dir, const std::string& line) {
  const std::string path = dir + "/access.jsonl";
  std::lock_guard lk(mu);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kRollOverBytes) {
    std::error_code ec;
    std::filesystem::rename(path, path + ".1", ec);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const std::string out = line + "\n";
    (void)!::write(fd, out.data(), out.size());
  }
  ::close(fd);
}

// The lines of one log file; a line over the limit ends the file.
void ReadLines(const std::string& path, std::vector<std::string>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  std::string pending;
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      pending.append(buf + start, i - start);
      if (pending.size() > kMaxLine) {
        ::close(fd);
        return;
      }
      out.push_back(std::move(pending));
      pending.clear();
      start = i + 1;
    }
    pending.append(buf + start, static_cast<std::size_t>(n) - start);
    if (pending.size() > kMaxLine) break;
  }
  if (!pending.empty() && pending.size() <= kMaxLine) out.push_back(std::move(pending));
  ::close(fd);
}

// One stored entry, its keys in record order; nullopt when the line is not an entry.
std::optional<base::json::Object> DecodeEntry(const std::string& line) {
  auto obj = base::json::ParseObject(line);
  if (!obj) return std::nullopt;
  base::json::Object e{{"ts", base::json::GetString(*obj, "ts")},         {"ip", base::json::GetString(*obj, "ip")},
                       {"method", base::json::GetString(*obj, "method")}, {"path", base::json::GetString(*obj, "path")},
                       {"status", base::json::GetInt(*obj, "status")},    {"ms", base::json::GetInt(*obj, "ms")},
                       {"authed", base::json::GetBool(*obj, "authed")}};
  if (auto ua = base::json::GetString(*obj, "ua"); !ua.empty()) e.Add("ua", ua);
  return e;
}

}  // namespace

net::Handler AccessLogMW(net::Handler next, std::string data_dir,
                         std::function<std::chrono::system_clock::time_point()> now) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  // One writer at a time appends and rolls the file over.
  auto mu = std::make_shared<std::mutex>();
  return [next = std::move(next), data_dir = std::move(data_dir), now, mu](net::ResponseWriter& w, net::Request& r) {
    if (!Logged(r.path)) {
      next(w, r);
      return;
    }
    StatusRecorder rec(w);
    const auto start = std::chrono::steady_clock::now();
    next(rec, r);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    base::json::Object e{
        {"ts", base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now()), base::TimeZone::kLocal)},
        {"ip", RemoteHost(r.remote_addr)},
        {"method", r.method},
        {"path", r.path},
        {"status", rec.status},
        {"ms", ms.count()},
        {"authed", !r.header.Get("Authorization").empty() || HasSessionCookie(r)}};
    const std::string ua = r.header.Get("User-Agent");
    // A character cut in two is written as U+FFFD by the encoder.
    if (!ua.empty()) e.Add("ua", ua.substr(0, kUserAgentBytes));
    AppendLine(*mu, data_dir, e.Marshal());
  };
}

net::Handler AccessLogHandler(std::string data_dir) {
  return [data_dir = std::move(data_dir)](net::ResponseWriter& w, net::Request&) {
    std::vector<std::string> lines;
    ReadLines(data_dir + "/access.jsonl.1", lines);
    ReadLines(data_dir + "/access.jsonl", lines);
    std::vector<base::json::Object> entries;
    for (const auto& line : lines) {
      if (auto e = DecodeEntry(line)) entries.push_back(std::move(*e));
    }
    if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
    std::reverse(entries.begin(), entries.end());
    base::json::Object reply;
    if (entries.empty()) {
      reply.Add("entries", nullptr);
    } else {
      reply.Add("entries", std::move(entries));
    }
    net::WriteJSON(w, net::kStatusOK, reply, net::Cache::kNoStore);
  };
}

}  // namespace tovrani::live
