#pragma once
// Viruri: the browser's explorer of the user's files under exactly two roots, the project
// directory ("project") and the data directory ("tovrani"). Every path from the browser is
// resolved against one root and refused when it would leave it, also through links. Listing,
// reading and writing text files (with a guard against overwriting a newer file), the entry
// operations, full-text search, a read-only database viewer, downloads (folders as streamed
// zip archives) and a sanitised HTML preview all start from the same resolution. Error texts
// are part of the interface: the web server maps them to statuses (StatusFor).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::viruri {

namespace fs = std::filesystem;
using base::Result;
using base::Status;
using Json = base::json::Json;
using Object = base::json::Object;

// The write guard's error: the file changed since the browser read it.
extern const base::Error kFileChanged;  // "file changed on disk"

inline constexpr std::string_view kOutsideRoot = "path outside Viruri root";
// Reads of text stop here (exactly this many bytes are accepted).
inline constexpr int64_t kMaxTextBytes = 8 << 20;
// Text detection looks at this many leading bytes for a zero byte.
inline constexpr std::size_t kSniffBytes = 4096;
// Images inlined by the preview and served by the media route.
inline constexpr int64_t kMaxImageBytes = 12 << 20;

// A modification time in nanoseconds since the Unix epoch; in JSON a quoted decimal.
struct NanoTime {
  int64_t ns = 0;
};
Json ToJson(NanoTime t);
// Reads a JSON string or bare number: quotes and white space trimmed; empty or null is
// "mtime_ns: empty value"; a base-10 integer, else a float truncated toward zero; anything
// else "mtime_ns: %q is not a timestamp".
Result<NanoTime> ParseNanoTime(std::string_view text);
Result<NanoTime> NanoTimeFromJson(const Json& value);

struct Root {
  std::string id;
  std::string label;
  std::string path;
  bool exists = false;
  Object ToObject() const;
};

// A path resolved against a root: the unresolved absolute target that the operations use,
// and where it really leads (links followed; for a path that does not exist yet, its deepest
// existing ancestor resolved with the rest appended).
struct Target {
  std::string root_id;
  std::string label;
  fs::path root;      // absolute, unresolved
  fs::path abs;       // absolute, unresolved
  fs::path resolved;  // what abs leads to
};

class RootResolver {
 public:
  // launch_dir: the folder the program was started from (TOVRANI_LAUNCH_CWD), the project
  // root when project_dir is blank; blank too: the working directory.
  RootResolver(std::string project_dir, std::string data_dir, std::string launch_dir = "")
      : project_dir_(std::move(project_dir)), data_dir_(std::move(data_dir)), launch_dir_(std::move(launch_dir)) {}

  // "project" first, then "tovrani".
  std::vector<struct Root> Roots() const;
  // The root of an id (trimmed, lower-cased; empty is "project"), or "unknown Viruri root".
  Result<struct Root> Root(std::string_view id) const;
  // The target of a browser path ("/" and "\" both separators, leading ones ignored, empty
  // for the root), or "path outside Viruri root".
  Result<Target> Resolve(std::string_view root_id, std::string_view path) const;
  // Refuses, as a permission error, a change to the files behind the access-code step-ups
  // (settings, its lock, cluster grants and peers, MCP sign-ins, the security folder) wherever
  // the target leads. holds: also refuse a target that contains one of them (a folder deleted
  // or moved).
  Status CheckManaged(const Target& t, bool holds) const;

 private:
  std::string project_dir_;
  std::string data_dir_;
  std::string launch_dir_;
};

// Path helpers shared by the explorer's parts.
// The path of abs relative to root with "/" separators; "" for the root itself.
std::string relFor(const fs::path& abs, const fs::path& root);
// Whether target lies in root: the relative path is neither ".." nor begins with "../".
bool inside(const fs::path& root, const fs::path& target);
// Where a path leads: links followed; the part that does not exist yet is appended to its
// deepest existing ancestor's resolution. nullopt when a link chain cannot be followed.
std::optional<fs::path> ResolveLoose(const fs::path& abs);
// Whether the first kSniffBytes of data hold a zero byte.
bool LooksBinary(std::string_view data);
// The extension from the last "." after the last "/" or "\", lower-cased ("" when none).
std::string LowerExt(std::string_view path);

// One item of a listing.
struct Entry {
  std::string name;
  std::string path;
  std::string type;  // "dir" or "file"
  int64_t size = 0;  // null for folders
  NanoTime mtime;
  bool hidden = false;
  Object ToObject() const;
};
Result<Entry> entryFor(const fs::path& abs, const fs::path& root);

struct Listing {
  std::string root, root_label, base, path;
  std::vector<Entry> entries;
  Object ToObject() const;
};

struct FilePayload {
  std::string root, root_label, base, path, content;
  int64_t size = 0;
  NanoTime mtime;
  Object ToObject() const;
};

struct EntryResult {
  std::string op, root, path, type, to;
  bool exists = false;
  NanoTime mtime;
  int64_t size = 0;
  Object ToObject() const;
};

struct SearchHit {
  std::string path;
  int line = 0;
  std::string text;
  Object ToObject() const;
};
inline constexpr std::size_t kMaxHits = 200;
inline constexpr int kHitsPerFile = 8;
inline constexpr int64_t kMaxSearchFileBytes = 2 << 20;

Result<Listing> List(const RootResolver& r, std::string_view root, std::string_view path);
Result<FilePayload> ReadFile(const RootResolver& r, std::string_view root, std::string_view path);
Result<FilePayload> WriteFile(const RootResolver& r, std::string_view root, std::string_view path,
                              std::optional<NanoTime> expected, std::string_view content, bool force);
Result<EntryResult> EntryOp(const RootResolver& r, std::string_view op, std::string_view root, std::string_view path,
                            std::string_view to);
// At most 200 hits: through rg when it is on the search path (run with its environment), else
// the built-in walk.
Result<std::vector<SearchHit>> Search(const base::Context& ctx, const RootResolver& r, std::string_view root,
                                      std::string_view path, std::string_view query, toolpath::Search& tools);
// The two ways of searching a folder (or one file) for a literal, without regard to case; rg
// runs with the environment env.
std::vector<SearchHit> rgSearch(const base::Context& ctx, const std::string& rg, const fs::path& dir,
                                std::string_view query, std::vector<std::string> env);
std::vector<SearchHit> walkSearch(const base::Context& ctx, const fs::path& dir, std::string_view query);
// Trimmed, white-space runs as one space, at most 200 bytes.
std::string clipHit(std::string_view line);

// The database viewer: one read-only connection per call.
struct Column {
  int64_t cid = 0;
  std::string name, type;
  bool notnull = false;
  Json default_value;  // a string or null
  int64_t pk = 0;
};
struct DbObject {
  std::string name, type;
  std::vector<Column> columns;
};
struct DBMetadata {
  std::string root, root_label, base, path;
  std::vector<DbObject> tables, views;
  Object ToObject() const;
};
struct QueryResult {
  std::string root, root_label, path, object;
  int64_t offset = 0;
  std::vector<std::string> columns;
  std::vector<Json> rows;
  bool has_more = false;
  Object ToObject() const;
};
// Typed queries and pages stop after this long.
inline constexpr std::chrono::milliseconds kQueryLimit{2000};
// What one call of the viewer may take; tests make them smaller.
struct ViewerLimits {
  // Paging and typed queries, from the start of the statement to the last row read.
  std::chrono::milliseconds time = kQueryLimit;
  // A text or BLOB value longer than this is written as {"blob_bytes": n}.
  std::size_t value_bytes = 1u << 20;
  // About the most one row, and one page, carries as JSON: a value that would take its row past
  // it is written as its size, and a row that would take the page past it starts the next page.
  std::size_t page_bytes = 4u << 20;
  // What SQLite may hold at once for the call, its connection included: a row or a computed
  // value that needs more fails the call.
  std::size_t sqlite_bytes = 16u << 20;
  // What SQLite may hold beyond that for the file's own values, which it reads whole even when
  // only their size or a part of them is asked for: as many bytes as the file and its log
  // hold, up to this. A row of stored values therefore always reads, however large.
  std::size_t stored_bytes = std::size_t{1} << 30;
};

Result<DBMetadata> Metadata(const RootResolver& r, std::string_view root, std::string_view path,
                            const ViewerLimits& limits = {});
Result<QueryResult> ObjectRows(const RootResolver& r, std::string_view root, std::string_view path, int64_t offset,
                               std::string_view object, int64_t limit, const ViewerLimits& limits = {});
Result<QueryResult> Query(const RootResolver& r, std::string_view root, std::string_view path, int64_t offset,
                          std::string_view sql, int64_t limit, const ViewerLimits& limits = {});
// The accepted statement (one trailing ";" dropped), or "Viruri accepts one read-only SELECT
// or WITH query".
Result<std::string> normalizeQuery(std::string_view sql);

// Downloads.
struct DownloadTarget {
  fs::path abs;
  std::string name;
  bool is_dir = false;
  int64_t size = 0;
  NanoTime mtime;
};
struct ArchivePlan {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t symlinks = 0;
};
inline constexpr int64_t kMaxArchiveFiles = 50000;
inline constexpr int64_t kMaxArchiveBytes = int64_t(2) << 30;
enum class Method { kStore, kDeflate };

Result<DownloadTarget> ResolveDownload(const RootResolver& r, std::string_view root, std::string_view path);
// The bytes a download of the file abs (named name) sends, as a descriptor open for reading that
// the caller closes: the file itself, or for a database this process has open a consistent copy
// taken through SQLite (its scratch file already removed). That database's -wal, -shm or
// -journal is refused.
Result<int> OpenDownload(const fs::path& abs, std::string_view name);
inline constexpr std::string_view kLiveCompanion =
    "belongs to a database Tovrani has open: download the database itself for a consistent copy";
Result<ArchivePlan> PlanArchive(const base::Context& ctx, const fs::path& dir);
// Writes the zip archive to out (no seeking); out returning an error ends the archive.
using WriteFn = std::function<Status(std::string_view)>;
Status WriteArchive(const base::Context& ctx, const fs::path& dir, std::string_view prefix, const WriteFn& out);
Method methodFor(std::string_view rel, int64_t size);

// The HTML preview.
struct HTMLPreview {
  std::string root, root_label, base, path, html;
  Object ToObject() const;
};
inline constexpr std::string_view kPreviewPolicy =
    "default-src 'none'; img-src data: blob:; style-src 'unsafe-inline'; font-src data:; connect-src 'none'; "
    "script-src 'none'; frame-src 'none'";
Result<HTMLPreview> PreviewHTML(const RootResolver& r, std::string_view root, std::string_view path);
std::string safePreviewHTML(std::string_view doc, const fs::path& root, const fs::path& file);
// A data address for an image reference of the page, or "" to leave it as written.
std::string previewImageDataURI(std::string_view value, const fs::path& root, const fs::path& file);

// The HTTP status of an error of this package.
int StatusFor(const base::Error& err);

}  // namespace tovrani::viruri
