/*
 * Keeps a data directory from growing without limit by dropping old trace lines, renaming logs
 * that have become too large and deleting the oldest folders under agents_deleted. LoadPolicy
 * turns JSON text into the limits, and Sweep applies them in one pass. Its jobs run one after
 * another, and an error becomes a line of text in the result, so a failure in one job does not
 * stop the next. Sweeper repeats the pass on its own thread, starting at once and then after each
 * interval, until it is stopped. Compaction and rotation take the line log's lock because other
 * code may be appending to the same files.
 */
#include "retention/retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/linelog.hpp"
#include "base/strings.hpp"

namespace tovrani::retention {

namespace fs = std::filesystem;
using base::Error;
using Json = base::json::Json;

namespace {

// 16 MiB, given to ScanLines as its limit for one line.
constexpr std::size_t kMaxLine = 16u << 20;
constexpr std::string_view kTraceFile = "vezi_traces.jsonl";
constexpr std::string_view kEventsFile = "events.jsonl";

// Longest time-to-live honoured: ten thousand years. Any longer setting keeps every record, as
// this one does; it also keeps the day count within what the calendar arithmetic can hold.
constexpr int64_t kMaxTTLDays = 10000LL * 366;

// The current local date-time moved back `days` calendar days, in Unix seconds. Days are
// clamped to [0, kMaxTTLDays] before they reach the calendar, so a huge setting can never wrap
// into a short one.
int64_t LocalDaysAgo(int64_t days) {
  // A negative count becomes 0, which makes the cutoff the present moment. The upper bound of
  // 3,660,000 fits an int, as the cast below needs.
  days = std::clamp<int64_t>(days, 0, kMaxTTLDays);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The day may go to zero or below; mktime normalises it. Seven days before 3 March gives day -4,
  // which becomes 24 February in a common year.
  tm.tm_mday -= static_cast<int>(days);
  // Lets mktime work out whether daylight saving applied on the target date. With today's flag,
  // the cutoff could be an hour off across a clock change.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) {
    // Outside what the calendar can represent: fall back to plain 86400-second days.
    return static_cast<int64_t>(now) - days * 86400;
  }
  return static_cast<int64_t>(t);
}

// Empty when stat fails for whatever reason, which callers mostly take as a file that is not
// there.
std::optional<int64_t> SizeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Keep (true) or drop (false) one trace line by its "stored_unix".
bool KeepTraceLine(std::string_view line, double cutoff) {
  auto obj = base::json::ParseObject(line);
  if (!obj) return true;  // not a record: left as it is
  const Json* v = base::json::Field(*obj, "stored_unix");
  // A record with no time, or a null one, counts as stored in 1970 and so expires under an
  // ordinary limit. Under the longest limit the cutoff is negative, and 0 still passes. A time
  // equal to the cutoff is kept.
  double stored = 0;
  if (v && !v->is_null()) {
    if (!v->is_number()) return true;  // undecodable
    stored = v->get<double>();
  }
  return stored >= cutoff;
}

// write may accept fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest. A call interrupted by a signal is repeated.
base::Status WriteAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("write " + path.string(), errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

// Temporary file beside f, written, synced, made 0600 and renamed over f.
base::Status RewriteAtomic(const fs::path& f, const std::vector<std::string>& lines) {
  fs::path tmp;
  int fd = -1;
  // O_EXCL refuses a name that is already in use, and that case alone is tried again with new
  // random digits. Another error ends the loop at once, with errno still set for the message
  // below.
  for (int i = 0; i < 10 && fd < 0; ++i) {
    // In the same directory as f, because rename is atomic only within one file system.
    tmp = f.parent_path() / (f.filename().string() + ".compact-" + base::RandomHex(6));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::Fail(base::SysError("open " + tmp.string(), errno));
  // Callers build their error, errno included, before this runs, so close and unlink cannot
  // disturb the message.
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  std::string buf;
  buf.reserve(4096);
  for (const auto& l : lines) {
    buf.append(l);
    buf.push_back('\n');
    // Lines are gathered into writes of about 4 KB to avoid a system call per line. A long line
    // may take the buffer past that size.
    if (buf.size() >= 4096) {
      if (auto st = WriteAll(fd, buf, tmp); !st) return fail(st.error());
      buf.clear();
    }
  }
  if (auto st = WriteAll(fd, buf, tmp); !st) return fail(st.error());
  // The data must reach the disk before the rename; otherwise a crash could leave f's name on a
  // file whose content was never written.
  if (::fsync(fd) != 0) return fail(base::SysError("sync " + tmp.string(), errno));
  // The descriptor must not be closed a second time after a failed close, so this does not go
  // through fail. errno is saved because unlink may change it.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::SysError("close " + tmp.string(), e));
  }
  // The umask may have removed bits from the mode given to open; chmod sets it exactly.
  if (::chmod(tmp.c_str(), 0600) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::SysError("chmod " + tmp.string(), e));
  }
  if (::rename(tmp.c_str(), f.c_str()) != 0) return base::Fail(base::SysError("rename " + f.string(), errno));
  return base::Ok();
}

struct Compacted {
  int64_t dropped = 0;
  int64_t freed = 0;
};

// Age is applied first and the count limit afterwards to what survived, so expired lines do not
// use up places. The file is rewritten only if a line was dropped. Lines that are not records
// count towards the limit too.
base::Result<Compacted> CompactTraces(const fs::path& f, const Policy& p) {
  if (!SizeOf(f)) return Compacted{};
  // Held from the first read to the rename: the tracer's appends wait, then land in the
  // new file instead of the one being replaced.
  auto lock = base::LockLineLog(f);
  if (!lock) {
    // The file may have gone between the first check and the lock. That is nothing to do, not an
    // error.
    if (!SizeOf(f)) return Compacted{};
    return std::unexpected(lock.error());
  }
  // Measured under the lock, so that waiting appends cannot distort the freed bytes.
  int64_t before = SizeOf(f).value_or(0);
  const double cutoff = static_cast<double>(LocalDaysAgo(p.TraceTTLDays));
  int64_t total = 0;
  std::vector<std::string> kept;
  auto st = base::ScanLines(f, kMaxLine, [&](std::string_view line) {
    ++total;
    if (KeepTraceLine(line, cutoff)) kept.emplace_back(line);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  // Appended lines put the oldest first, so the surplus comes off the front: with 1200 kept and a
  // limit of 1000, the first 200 go.
  if (static_cast<int64_t>(kept.size()) > p.TraceMaxRecords) {
    kept.erase(kept.begin(), kept.end() - p.TraceMaxRecords);
  }
  if (static_cast<int64_t>(kept.size()) == total) return Compacted{};
  if (auto w = RewriteAtomic(f, kept); !w) return std::unexpected(w.error());
  Compacted c;
  c.dropped = total - static_cast<int64_t>(kept.size());
  // If the new file cannot be measured, the dropped count is still reported and the freed bytes
  // stay 0.
  if (auto after = SizeOf(f)) c.freed = before - *after;
  return c;
}

// Moves f to f.1 when it is larger than limit; the freed bytes are the old f.1's.
base::Result<std::optional<int64_t>> Rotate(const fs::path& f, int64_t limit) {
  auto size = SizeOf(f);
  // A file exactly at the limit stays. The empty optional means not rotated, as distinct from 0,
  // which means rotated with no earlier f.1 to replace.
  if (!size || *size <= limit) return std::optional<int64_t>{};
  // Appenders that take the line log's shared lock wait and then start the new file; the event
  // log's, which take none, end a line racing the rename in the old one and then follow.
  auto lock = base::LockLineLog(f);
  fs::path old = f;
  old += ".1";
  // Must be read before the rename, which replaces the old f.1 and with it the only copy of its
  // size.
  int64_t freed = SizeOf(old).value_or(0);
  if (::rename(f.c_str(), old.c_str()) != 0) return base::Fail(base::SysError("rename " + f.string(), errno));
  return std::optional<int64_t>{freed};
}

// Adds up file sizes on a best-effort basis: an entry that cannot be read adds nothing, and a
// directory that cannot be opened gives 0.
int64_t TreeSize(const fs::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  while (!ec && it != end) {
    std::error_code e2;
    // is_regular_file follows links, so the second test is needed to leave a link's target out of
    // the sum.
    if (it->is_regular_file(e2) && !it->is_symlink(e2)) {
      auto sz = it->file_size(e2);
      if (!e2) total += static_cast<int64_t>(sz);
    }
    it.increment(ec);
    if (ec) {
      // Skip what cannot be read and go on with the rest.
      ec.clear();
    }
  }
  return total;
}

struct Pruned {
  int64_t count = 0;
  int64_t freed = 0;
};

// Keeps the most recently modified folders directly under g. A directory that cannot be opened,
// such as one not created yet, is a success with nothing done. Totals go into out so that they
// survive an error return.
base::Status Prune(const fs::path& g, int64_t keep, Pruned& out) {
  std::error_code ec;
  fs::directory_iterator it(g, ec);
  if (ec) return base::Ok();
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Entry> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // Looks at the entry itself, so a symlink to a directory is neither counted nor removed.
    auto st = it->symlink_status(e2);
    if (e2 || !fs::is_directory(st)) continue;
    auto mt = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    dirs.push_back({it->path(), mt});
  }
  if (static_cast<int64_t>(dirs.size()) <= keep) return base::Ok();
  // Newest first, so the entries from index keep onwards are the surplus. With 23 folders and keep
  // at 20, indexes 20 to 22 are deleted.
  std::sort(dirs.begin(), dirs.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  for (std::size_t i = static_cast<std::size_t>(keep); i < dirs.size(); ++i) {
    // Has to be measured while the folder still exists.
    int64_t size = TreeSize(dirs[i].path);
    std::error_code e3;
    fs::remove_all(dirs[i].path, e3);
    out.freed += size;
    if (e3) return base::Fail(Error("remove " + dirs[i].path.string() + ": " + e3.message()));
    ++out.count;
  }
  return base::Ok();
}

}  // namespace

// Does not report errors: blank text, invalid JSON or a value that is not an object gives the
// default policy.
Policy LoadPolicy(std::string_view raw) {
  Policy p;
  if (base::TrimSpace(raw).empty()) return p;
  auto parsed = base::json::Parse(raw);
  if (!parsed) return p;
  if (parsed->is_null()) return p;
  if (!parsed->is_object()) return Policy{};
  struct Key {
    std::string_view name;
    int64_t Policy::*field;
  };
  const Key keys[] = {{"trace_ttl_days", &Policy::TraceTTLDays},
                      {"trace_max_records", &Policy::TraceMaxRecords},
                      {"rotate_bytes", &Policy::RotateBytes},
                      {"agents_deleted_keep", &Policy::AgentsDeletedKeep}};
  // Values wait here until all four have been checked, so a bad last one cannot leave the earlier
  // ones applied. 0 stands for not given.
  int64_t vals[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const Json* v = base::json::Field(*parsed, keys[i].name);
    if (!v || v->is_null()) continue;
    // One value that is not an integer discards the whole block.
    if (v->is_number_integer()) {
      vals[i] = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      vals[i] = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      return Policy{};
    }
  }
  for (int i = 0; i < 4; ++i) {
    // Zero and negative values leave the default in place: {"rotate_bytes": 0, "trace_ttl_days":
    // 7} changes just the trace age.
    if (vals[i] > 0) p.*(keys[i].field) = vals[i];
  }
  return p;
}

Result Sweep(const fs::path& dir, const Policy& p) {
  Result r;
  // With a blank directory the paths below would be relative, and the sweep would act on the
  // current working directory.
  if (base::TrimSpace(dir.string()).empty()) return r;

  if (auto c = CompactTraces(dir / kTraceFile, p); !c) {
    r.Errors.push_back("traces: " + c.error().Message());
  } else {
    r.TracesDropped = c->dropped;
    r.BytesFreed += c->freed;
  }

  std::vector<fs::path> logs{dir / kEventsFile};
  {
    std::error_code ec;
    std::vector<fs::path> found;
    fs::directory_iterator it(dir / "logs", ec);
    // The names are gathered before the first rename, so rotation cannot disturb the listing.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2)) continue;
      // A rotated file ends in ".log.1" and does not match, so it is not rotated again.
      if (base::HasSuffix(it->path().filename().string(), ".log")) found.push_back(it->path());
    }
    // Listing order is unspecified; sorting makes the report the same from run to run.
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    logs.insert(logs.end(), found.begin(), found.end());
  }
  for (const auto& f : logs) {
    auto rot = Rotate(f, p.RotateBytes);
    if (!rot) {
      r.Errors.push_back(f.filename().string() + ": " + rot.error().Message());
    } else if (*rot) {
      r.Rotated.push_back(f.filename().string());
      r.BytesFreed += **rot;
    }
  }

  Pruned pr;
  auto st = Prune(dir / "agents_deleted", p.AgentsDeletedKeep, pr);
  // Taken over before the status is checked, so folders removed ahead of a failure are still
  // reported.
  r.AgentsPruned = pr.count;
  r.BytesFreed += pr.freed;
  if (!st) r.Errors.push_back("agents_deleted: " + st.error().Message());
  return r;
}

// Units are powers of 1024: 512 gives "512 B", 1500 gives "1 KB" and 1572864 gives "1.5 MB".
std::string HumanBytes(int64_t b) {
  if (b >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(b) / 1048576.0);
  if (b < 1024) return fmt::format("{} B", b);
  return fmt::format("{:.0f} KB", static_cast<double>(b) / 1024.0);
}

// Three dropped traces, one rotated log and 2048 bytes freed read "3 expired traces · rotated
// events.jsonl (2 KB freed)". Parts that are zero are left out, as is the freed note below one
// byte.
std::string Result::String() const {
  std::vector<std::string> parts;
  if (TracesDropped > 0) parts.push_back(fmt::format("{} expired traces", TracesDropped));
  if (!Rotated.empty()) parts.push_back("rotated " + base::Join(Rotated, ", "));
  if (AgentsPruned > 0) parts.push_back(fmt::format("{} old deleted-agent folders", AgentsPruned));
  if (parts.empty()) parts.push_back("nothing to reclaim");
  std::string joined = base::Join(parts, " \xC2\xB7 ");
  if (BytesFreed >= 1) return joined + " (" + HumanBytes(BytesFreed) + " freed)";
  return joined;
}

Sweeper::Sweeper(fs::path dir, Policy p, LogFunc log)
    : dir_(std::move(dir)), policy_(std::move(p)), log_(std::move(log)) {
  // Started in the body, once the members are initialised, because Run uses them straight away.
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

// Joining here keeps the thread from outliving the members it reads.
Sweeper::~Sweeper() { Stop(); }

// Blocks until the thread ends. A pass already under way finishes first, since the stop request is
// looked at only between passes. A later call finds nothing to join and returns.
void Sweeper::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Sweeper::Run(std::stop_token st) {
  for (;;) {
    Result r = Sweep(dir_, policy_);
    if (log_) {
      for (const auto& e : r.Errors) log_("[retention] " + e);
      // A pass that changed nothing is not logged, so an idle directory does not produce a line
      // per interval.
      if (r.TracesDropped > 0 || !r.Rotated.empty() || r.AgentsPruned > 0) log_("[retention] " + r.String());
    }
    std::unique_lock lk(mu_);
    // The predicate is constantly false, so a spurious wake-up does not start an early pass. The
    // wait ends on timeout or on a stop request, and the second test tells the two apart.
    if (cv_.wait_for(lk, st, policy_.Interval, [] { return false; }) || st.stop_requested()) return;
  }
}

// The first pass starts right away on the new thread. Destroying the returned object stops and
// joins it, so the caller must hold on to it.
std::unique_ptr<Sweeper> Start(fs::path dir, Policy p, Sweeper::LogFunc log) {
  return std::make_unique<Sweeper>(std::move(dir), std::move(p), std::move(log));
}

}  // namespace tovrani::retention
