#pragma once
// The attachment store: files that reach the engine from outside a model (uploads, chat-app
// media, a turn's saved artifacts), each in a folder of its own named by its id, with a
// meta.json beside the bytes. A list of ids turns into a text block that tells a model where
// each file lies and, for text files, what it holds.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http.hpp"
#include "net/mux.hpp"

namespace tovrani::gateway {

inline constexpr int64_t kMaxAttachmentBytes = 52428800;  // 50 MiB per file
inline constexpr int64_t kMaxUploadBody = 53477376;       // 51 MiB per upload request
// What an upload's form holds in memory: a larger file part is written to a temporary file as
// it arrives, so concurrent uploads cost disk, not memory.
inline constexpr int64_t kUploadFormMemory = 256 << 10;
inline constexpr std::size_t kAttachmentTextBytes = 40000;
inline constexpr std::size_t kAttachmentContextBytes = 80000;

// One stored attachment; also the content of its meta.json and of the upload reply.
struct Attachment {
  std::string id;
  std::string filename;
  std::string mime_type;
  int64_t size = 0;
  std::string sha256;
  std::string storage_path;
  double created_at = 0;
  std::string status;

  // The record with its keys in field order.
  base::json::Object Record() const;
};

// The root of every attachment: the user's cache folder (XDG_CACHE_HOME, else ~/.cache) joined
// with "tovrani" and "attachments"; the temporary folder instead when there is no cache folder.
std::string DefaultAttachmentDir();

// "att_" and 24 lower-case hex digits from the system's secure random source.
base::Result<std::string> newAttachmentID();
// Whether id has exactly that form; nothing is looked up on disk for any other id.
bool ValidAttachmentID(std::string_view id);
// The name the bytes are stored under: the last element of a path, letters and digits of any
// script and " ()-._" kept, anything else "_", cut near 180 bytes; "attachment" when nothing
// usable is left.
std::string safeAttachmentFilename(std::string_view name);
// Text by MIME type or, failing that, by the file name's extension.
bool isTextAttachment(std::string_view mime_type, std::string_view filename);
// Whether a browser may show the type inline: raster images only (SVG can carry script).
bool InlineAttachmentType(std::string_view mime_type);

class AttachmentStore {
 public:
  // Makes root (0700); a failure surfaces when a file is saved.
  explicit AttachmentStore(std::string root);

  const std::string& Root() const { return root_; }

  base::Result<Attachment> SaveBytes(std::string_view bytes, std::string_view filename, std::string_view content_type);
  // Reads up to n bytes from offset off into buf: how many, 0 at the end.
  using ReadAt = std::function<base::Result<std::size_t>(char* buf, std::size_t n, int64_t off)>;
  // The same for size bytes that read_at gives (a form part waiting on disk), copied a piece
  // at a time so that no file is held whole in memory.
  base::Result<Attachment> SaveFrom(int64_t size, const ReadAt& read_at, std::string_view filename,
                                    std::string_view content_type);
  // The record, from the index or else from its meta.json; nullopt for a malformed id, a
  // missing or unreadable record, or one whose status is not "ready".
  std::optional<Attachment> Get(std::string_view id);
  // The prompt block of the ids, in order; fails on the first unknown id.
  base::Result<std::string> BuildPromptContext(const std::vector<std::string>& ids);
  // The path of the stored bytes, always inside the attachment's own folder; "" when the
  // record names no usable file.
  std::string BytesPath(const Attachment& a) const;

 private:
  std::string root_;
  std::mutex mu_;
  std::map<std::string, Attachment, std::less<>> meta_;
};

// The upload and download routes, and the store as the chat routes and the chat-app bridges use it.
class AttachmentFeature {
 public:
  // Uploaded files; made on first use (under DefaultAttachmentDir) when the host set none.
  std::shared_ptr<AttachmentStore> Files;

  std::vector<net::Route> Routes();

  void handleAttachmentUpload(net::ResponseWriter& w, net::Request& r);
  void handleAttachmentGet(net::ResponseWriter& w, net::Request& r);

  // The store in Files, made on first use.
  std::shared_ptr<AttachmentStore> Store();
  struct StoredBytes {
    std::string data, mime_type, filename;
  };
  // An attachment's bytes; "attachment not found: <id>" for an unknown id.
  base::Result<StoredBytes> AttachmentBytes(const std::string& id);
  // Stores inbound bytes and returns that attachment's prompt block.
  base::Result<std::string> IngestInboundAttachment(std::string_view bytes, std::string_view filename,
                                                    std::string_view content_type);
  // The image attachments among ids, as the records a turn announces.
  std::vector<base::json::Json> userImageArtifacts(const std::vector<std::string>& ids);

 private:
  std::mutex mu_;  // guards Files while it is made
};

}  // namespace tovrani::gateway
