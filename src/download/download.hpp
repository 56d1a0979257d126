#pragma once
// Runtime downloads into the data directory, shared by the portable Git, the pinned
// llama-server build and the embedding model: an exclusive lock file beside the target, the
// transfer into a ".part" file with progress counters, idle time-out and size bound, the
// SHA-256 of the result, and archive extraction that never writes outside its folder.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tovrani::download {

// Bytes received so far and the expected total (-1 when the server sends no length). Reset
// when a download receives its answer; they keep their last values afterwards.
struct Progress {
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> total{-1};
};

// The texts a lock failure reports: busy for a fresh lock of another process, failed when
// two attempts did not take it.
struct LockTexts {
  std::string busy;
  std::string failed;
};
inline constexpr std::chrono::seconds kLockStaleAfter{3600};

// Creates lock_path exclusively (0644) holding this process's id in decimal, no line end.
// An existing lock older than stale_after is removed and taken over; a fresh one, or one whose
// age cannot be read, fails at once with texts.busy. The release action removes the file.
base::Result<std::function<void()>> AcquireLock(const std::string& lock_path, const LockTexts& texts,
                                                std::chrono::seconds stale_after = kLockStaleAfter);

struct Limits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The longest stretch without a byte from the server.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // The largest body accepted; a larger announced or received body fails.
  int64_t max_bytes = int64_t{4} << 30;
};

// The detail of a download that got an answer other than 200 (base::As<HTTPStatus>).
struct HTTPStatus {
  int code = 0;
};

// GET url (ctx bounds it) and stream the body into dest, created or truncated (0644), never
// through a link. Answer not 200: "HTTP <code>" with HTTPStatus. A failed transfer removes dest.
base::Status Fetch(const base::Context& ctx, const std::string& url, const std::string& dest, const Limits& limits,
                   Progress* progress = nullptr);

// The SHA-256 of a regular file (not through a link) as 64 lower-case hex characters.
base::Result<std::string> FileSHA256(const std::string& path);

// Whether text is 64 hexadecimal characters.
bool IsSHA256Hex(std::string_view text);

struct ExtractOptions {
  enum class Layout {
    kTree,  // entries keep their folders below the destination
    kFlat,  // regular files only, each written under its base name into the destination
  };
  Layout layout = Layout::kTree;
  bool zip = false;  // ZIP archive, else gzip-compressed tar
  // kFlat: which base names are written (all when unset).
  std::function<bool(std::string_view base_name)> wanted;
  // The permission bits a file is created with, from its base name and the archive's mode.
  std::function<mode_t(std::string_view base_name, mode_t entry_mode)> file_mode;
  int64_t max_total_bytes = int64_t{8} << 30;
  int64_t max_entries = 200000;
  // The error of an escaping entry from its name as stored; unset: "archive entry escapes the
  // install dir: %q".
  std::function<base::Error(std::string_view stored_name)> escape_error;
  // Links (symbolic and hard) are skipped instead of created; their targets are not checked.
  bool skip_links = false;
};

// Unpacks archive into dest (which must exist). Entry names use "/" or "\" as separators and
// are cleaned; a name that is absolute or climbs out, or a link whose target would point out,
// stops the extraction with the escape error before anything of it is written. Nothing is written through a link: an existing link in the way is an error.
base::Status Extract(const std::string& archive, const std::string& dest, const ExtractOptions& opts);

// The escape check on its own: the cleaned relative name ("a/b"), or the escape error.
base::Result<std::string> CleanEntryName(std::string_view name);

}  // namespace tovrani::download
