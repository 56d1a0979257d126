/*
 * Keeps a small JSON file in the data folder through which other processes learn the URL of the
 * running engine. The lookup and the removal both go through readRecord, which turns an unusable
 * file into nullopt. The stored pid then shows whether the record is this process's own and
 * whether its writer still runs.
 */
#include "auth/engine_record.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"

namespace tovrani::auth {

namespace {

namespace fs = std::filesystem;

fs::path recordPath(const std::string& data_dir) { return fs::path(data_dir) / kEngineRecordFile; }

struct Record {
  std::string url;
  int64_t pid = 0;
};

// The record file's form, read back leniently.
const auto kRecordFields = std::tuple{
    base::json::RecordField{"url", &Record::url},
    base::json::RecordField{"pid", &Record::pid},
};

std::optional<Record> readRecord(const std::string& data_dir) {
  // An empty folder would make the path relative to the current directory.
  if (data_dir.empty()) return std::nullopt;
  auto text = base::ReadRegularFile(recordPath(data_dir), 4096);
  if (!text) return std::nullopt;
  auto doc = base::json::ParseRecord(*text);
  if (!doc) return std::nullopt;
  Record r;
  base::json::ReadFields(*doc, r, kRecordFields);
  // A missing pid stays 0 and is refused here. kill treats 0 and negative numbers as process
  // groups, so processRuns must not be given them.
  if (r.url.empty() || r.pid <= 0) return std::nullopt;
  return r;
}

// Signal 0 delivers nothing and just checks the target; EPERM means that the process exists but
// belongs to another user.
bool processRuns(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

base::Status RecordEngineAddress(const std::string& data_dir, const std::string& url) {
  const Record r{url, static_cast<int64_t>(::getpid())};
  return base::WriteFileAtomic(recordPath(data_dir), base::json::WriteFields(r, kRecordFields).Marshal(),
                               static_cast<fs::perms>(0600));
}

void ForgetEngineAddress(const std::string& data_dir) {
  auto r = readRecord(data_dir);
  if (!r || r->pid != ::getpid()) return;
  std::error_code ec;
  fs::remove(recordPath(data_dir), ec);
}

std::string RecordedEngineAddress(const std::string& data_dir) {
  auto r = readRecord(data_dir);
  if (!r || !processRuns(r->pid)) return "";
  if (!base::HasPrefix(r->url, "http://") && !base::HasPrefix(r->url, "https://")) return "";
  std::string url = r->url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace tovrani::auth
