/*
 * Stores uploaded files and hands them back to browsers, to prompts and to other callers. Each
 * attachment gets a folder named by its random id, holding the bytes and a meta.json record; the
 * record is written last, so an attachment can be found on disk only once its bytes are complete.
 * Lookups go through an in-memory map first and fall back to the record. Sizes, names, types and
 * paths are checked again on the way out, since neither the uploader nor the record is relied on
 * for where bytes are read or how a browser treats them.
 */
#include "gateway/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/attachment_dir.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "base/unicode.hpp"
#include "gateway/common.hpp"
#include "net/multipart.hpp"
#include "net/serve_content.hpp"

namespace tovrani::gateway {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSafeNameBytes = 180;
constexpr std::size_t kMaxMetaBytes = 64 * 1024;
constexpr std::string_view kMetaFile = "meta.json";

// An open stored file, closed with the object.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The moved-from object gives up its descriptor, so only one of the two closes it.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a stored file for reading: never through a final link, never anything but a regular file.
base::Result<std::pair<Fd, int64_t>> OpenStored(const std::string& path) {
  // BytesPath answers with an empty path for a record it rejects, and that case ends here.
  if (path.empty()) return base::Fail("attachment names no stored file");
  // O_NONBLOCK keeps the open from hanging on a FIFO before the type check below can refuse it.
  // O_NOFOLLOW concerns the last path component only.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  // From here the descriptor has an owner, so the error returns below close it.
  Fd f(fd);
  struct stat st {};
  // The check uses the open descriptor, not the path, so it describes the very file that will be
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::Fail(base::Errorf("stat {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{} is not a regular file", path));
  return std::pair{std::move(f), static_cast<int64_t>(st.st_size)};
}

// Reads at an offset without moving the file position, and retries when a signal interrupts. It
// may return fewer bytes than asked; zero means the end of the file.
base::Result<std::size_t> PRead(int fd, char* buf, std::size_t n, int64_t off) {
  while (true) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return base::Fail(base::Errorf("read: {}", std::strerror(errno)));
  }
}

// The first max bytes of a stored file.
base::Result<std::string> ReadStoredPrefix(const std::string& path, std::size_t max) {
  auto opened = OpenStored(path);
  if (!opened) return base::Fail(opened.error());
  std::string out(static_cast<std::size_t>(std::min<int64_t>(opened->second, static_cast<int64_t>(max))), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = PRead(opened->first.fd, out.data() + got, out.size() - got, static_cast<int64_t>(got));
    if (!n) return base::Fail(n.error());
    // The file can have become shorter since its size was taken; the result is then cut to what
    // was really read.
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// The extension of a file name: from its last "." after the last "/" or "\", lower-cased.
std::string Extension(std::string_view name) {
  const auto sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name = name.substr(sep + 1);
  const auto dot = name.rfind('.');
  // A name that is only a dotted word is all extension: \".env\" gives \".env\", while
  // \"dir.d/README\" gives nothing because the dot lies before the separator.
  return dot == std::string_view::npos ? "" : base::ToLower(name.substr(dot));
}

bool HasControl(std::string_view s) {
  // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and count them as
  // control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool IsHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads the keys that Record writes, so the two must change together. Whether the record is
// complete and belongs to the requested id is left to Get.
std::optional<Attachment> FromJson(const base::json::Json& v) {
  if (!v.is_object()) return std::nullopt;
  Attachment a;
  base::json::Get(v, "id", a.id);
  base::json::Get(v, "filename", a.filename);
  base::json::Get(v, "mime_type", a.mime_type);
  base::json::Get(v, "size", a.size);
  base::json::Get(v, "sha256", a.sha256);
  base::json::Get(v, "storage_path", a.storage_path);
  base::json::Get(v, "created_at", a.created_at);
  base::json::Get(v, "status", a.status);
  return a;
}

}  // namespace

// Serves both as the content of meta.json and as the attachment member of the upload reply.
base::json::Object Attachment::Record() const {
  base::json::Object o;
  o.Add("id", id)
      .Add("filename", filename)
      .Add("mime_type", mime_type)
      .Add("size", size)
      .Add("sha256", sha256)
      .Add("storage_path", storage_path)
      .Add("created_at", created_at)
      .Add("status", status);
  return o;
}

std::string DefaultAttachmentDir() { return base::DefaultAttachmentDir(); }

// Twelve random bytes become 24 hex digits, which with the four-character prefix give the 28
// characters ValidAttachmentID asks for.
base::Result<std::string> newAttachmentID() {
  std::string raw = base::RandomBytes(12);
  if (raw.size() != 12) return base::Fail("attachment id: the secure random source failed");
  return "att_" + base::HexEncode(raw);
}

// The id is used as a folder name, so this form also guarantees that it holds no separator or dot.
// Upper-case hex is refused, which leaves one spelling for each id.
bool ValidAttachmentID(std::string_view id) {
  if (id.size() != 28 || !base::HasPrefix(id, "att_")) return false;
  for (char c : id.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reduces a client's file name to one harmless path component. It removes NUL bytes, trailing
// separators, a drive prefix and any folders, then replaces characters outside the allowed set:
// \"C:\\docs\\a*b.txt\" becomes \"a_b.txt\". A name with nothing usable left becomes
// \"attachment\".
std::string safeAttachmentFilename(std::string_view in) {
  std::string name;
  for (char c : in) {
    if (c != '\0') name += c;
  }
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name.erase(0, 2);
  if (const auto sep = name.find_last_of("/\\"); sep != std::string::npos) name.erase(0, sep + 1);
  std::string trimmed(base::TrimSpace(name));
  // ".." would name the folder above; meta.json would be overwritten by the record.
  if (trimmed.empty() || trimmed == "." || trimmed == "\\" || trimmed == "..") return "attachment";
  std::string out;
  // The limit is tested before a rune is added and a rune is never split, so the result can run
  // slightly over: a four-byte letter starting at 179 bytes ends at 183.
  for (std::size_t i = 0; i < trimmed.size() && out.size() < kSafeNameBytes;) {
    char32_t r = 0;
    std::size_t n = base::DecodeRune(trimmed, i, r);
    if (n == 0) {  // an invalid byte
      out += '_';
      ++i;
      continue;
    }
    if (base::IsLetterRune(r) || base::IsDigitRune(r) || r == ' ' || r == '(' || r == ')' || r == '-' || r == '.' ||
        r == '_') {
      out.append(trimmed, i, n);
    } else {
      out += '_';
    }
    i += n;
  }
  // Trimmed a second time because the cut at the length limit can leave a space at the end.
  std::string result(base::TrimSpace(out));
  if (result.empty() || result == "." || result == "..") return "attachment";
  // Compared in lower case, so \"META.JSON\" is renamed as well, to \"_META.JSON\".
  if (base::ToLower(result) == kMetaFile) return "_" + result;
  return result;
}

// Decides whether a prompt may include the content. The type is tried first, then the extension,
// so main.go sent as application/octet-stream still counts as text. Outside text/, a type must
// match a list entry whole; one with parameters is decided by the file name.
bool isTextAttachment(std::string_view mime_type, std::string_view filename) {
  const std::string m = base::ToLower(mime_type);
  if (base::HasPrefix(m, "text/")) return true;
  static const std::vector<std::string_view> kTypes = {
      "application/xml",  "application/x-sh",   "application/yaml",      "application/json",
      "application/toml", "application/x-yaml", "application/javascript"};
  for (auto t : kTypes) {
    if (m == t) return true;
  }
  static const std::vector<std::string_view> kExts = {".bash", ".css", ".csv", ".env", ".go",  ".html", ".js",
                                                      ".json", ".jsx", ".log", ".md",  ".py",  ".sh",   ".sql",
                                                      ".toml", ".ts",  ".tsx", ".txt", ".xml", ".yaml", ".yml"};
  const std::string ext = Extension(filename);
  for (auto e : kExts) {
    if (ext == e) return true;
  }
  return false;
}

// Only images may open inside the browser page. SVG is excluded because it is a document that can
// carry script, and the xml test catches types such as image/svg+xml by their suffix too.
bool InlineAttachmentType(std::string_view mime_type) {
  const std::string m = base::ToLower(base::TrimSpace(mime_type));
  if (!base::HasPrefix(m, "image/")) return false;
  return !base::Contains(m, "svg") && !base::Contains(m, "xml");
}

// Errors are not reported here. If the root could not be made, the mkdir in SaveFrom fails and its
// message reaches the caller.
AttachmentStore::AttachmentStore(std::string root) : root_(std::move(root)) {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (!ec) fs::permissions(root_, fs::perms::owner_all, ec);
}

std::string AttachmentStore::BytesPath(const Attachment& a) const {
  if (!ValidAttachmentID(a.id)) return "";
  // Whatever the record says, the bytes are looked for only in the attachment's own folder.
  std::string name = fs::path(a.storage_path).filename().string();
  // The record itself must not be served as the attachment's content.
  if (name.empty() || name == "." || name == ".." || name == kMetaFile) return "";
  return (fs::path(root_) / a.id / name).string();
}

base::Result<Attachment> AttachmentStore::SaveBytes(std::string_view bytes, std::string_view filename,
                                                    std::string_view content_type) {
  return SaveFrom(
      static_cast<int64_t>(bytes.size()),
      [bytes](char* buf, std::size_t n, int64_t off) -> base::Result<std::size_t> {
        // An offset past the end has to be caught first, since copy throws for it; zero tells the
        // reader that the data is finished.
        if (static_cast<uint64_t>(off) >= bytes.size()) return std::size_t{0};
        return bytes.copy(buf, n, static_cast<std::size_t>(off));
      },
      filename, content_type);
}

namespace {

constexpr std::size_t kCopyPiece = 256 * 1024;
constexpr std::size_t kSniffBytes = 512;

// The type a new attachment is stored with: the given one, else by the name's extension, else
// by the first bytes.
base::Result<std::string> ChooseType(std::string_view content_type, const std::string& safe_name, int64_t size,
                                     const AttachmentStore::ReadAt& read_at) {
  std::string type(content_type);
  // application/octet-stream says nothing about the content, so it is treated like a missing type
  // and the name and bytes are tried.
  if (!type.empty() && type != "application/octet-stream") return type;
  type = net::TypeByExtension(safe_name);
  if (!type.empty()) return type;
  auto head = net::ReadPrefix(read_at, size, kSniffBytes);
  if (!head) return base::Fail(head.error());
  return net::DetectContentType(*head);
}

// Copies size bytes from read_at to path (0600, whole or not at all); their SHA-256 and count
// come back in sha and copied.
base::Status CopyInto(const std::string& path, int64_t size, const AttachmentStore::ReadAt& read_at, std::string& sha,
                      int64_t& copied) {
  base::Sha256Stream hash;
  copied = 0;
  auto st = base::WriteFileAtomicFrom(
      path, fs::perms::owner_read | fs::perms::owner_write, [&](const base::WriteFn& write) -> base::Status {
        // One buffer is reused for the whole copy, so memory use does not grow with the file.
        std::string buf(kCopyPiece, '\0');
        while (copied < size) {
          const auto want = static_cast<std::size_t>(std::min<int64_t>(size - copied, kCopyPiece));
          auto n = read_at(buf.data(), want, copied);
          if (!n) return base::Fail(n.error());
          // A source that ends early is not an error here. The copied count, not the announced
          // size, is what the record stores.
          if (*n == 0) break;
          const std::string_view piece(buf.data(), *n);
          // Hashing the same piece that is written gives the digest without reading the file
          // again. A failed write abandons the copy, so the hash is then never used.
          hash.Update(piece);
          if (auto w = write(piece); !w) return w;
          copied += static_cast<int64_t>(*n);
        }
        return base::Ok();
      });
  if (!st) return st;
  sha = hash.FinishHex();
  return base::Ok();
}

}  // namespace

// Checks the size, settles the name and type, makes the folder, copies the bytes and finally
// writes the record. The type is chosen before the folder exists, so a source that cannot be read
// at that stage leaves nothing behind.
base::Result<Attachment> AttachmentStore::SaveFrom(int64_t size, const ReadAt& read_at, std::string_view filename,
                                                   std::string_view content_type) {
  if (size > kMaxAttachmentBytes) return base::Fail("attachment too large");
  Attachment a;
  a.filename = safeAttachmentFilename(filename);
  auto type = ChooseType(content_type, a.filename, size, read_at);
  if (!type) return base::Fail(type.error());
  a.mime_type = std::move(*type);
  auto id = newAttachmentID();
  if (!id) return base::Fail(id.error());
  a.id = *id;
  const fs::path dir = fs::path(root_) / a.id;
  // mkdir fails if the folder is already there, so a repeated id ends in an error instead of
  // overwriting another attachment. The folder is open to its owner only.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("mkdir {}: {}", dir.string(), std::strerror(errno)));
  }
  a.storage_path = (dir / a.filename).string();
  if (auto st = CopyInto(a.storage_path, size, read_at, a.sha256, a.size); !st) return base::Fail(st.error());
  a.created_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  a.status = "ready";
  // Written after the bytes, because Get takes the presence of a ready record as proof that the
  // attachment is complete.
  if (auto st = base::WriteFileAtomic(dir / kMetaFile, a.Record().MarshalIndent(),
                                      fs::perms::owner_read | fs::perms::owner_write);
      !st) {
    return base::Fail(st.error());
  }
  // The lock covers the map alone; the slow disk work above runs without it, so uploads do not
  // wait for each other.
  std::lock_guard lk(mu_);
  meta_[a.id] = a;
  return a;
}

// Returns a copy of the record, from memory when it is known and otherwise from disk. A malformed
// id is rejected before it can become part of a path. Once cached, a record is not read again, so
// later changes to its meta.json go unnoticed.
std::optional<Attachment> AttachmentStore::Get(std::string_view id) {
  if (!ValidAttachmentID(id)) return std::nullopt;
  {
    std::lock_guard lk(mu_);
    if (auto it = meta_.find(id); it != meta_.end()) return it->second;
  }
  // The size cap keeps an oversized record from being loaded into memory.
  auto raw = base::ReadRegularFile(fs::path(root_) / std::string(id) / kMetaFile, kMaxMetaBytes);
  if (!raw) return std::nullopt;
  auto parsed = base::json::Parse(*raw);
  if (!parsed) return std::nullopt;
  auto a = FromJson(*parsed);
  // A record copied from another folder is not this attachment.
  if (!a || a->status != "ready" || a->id != id) return std::nullopt;
  // The lock was released for the read, so two threads may load the same record at once; both then
  // store the same entry.
  std::lock_guard lk(mu_);
  meta_[a->id] = *a;
  return a;
}

// Builds one text block per attachment, in the order of the ids, under a shared size budget. One
// unknown id fails the whole call, unlike userImageArtifacts, which skips it.
base::Result<std::string> AttachmentStore::BuildPromptContext(const std::vector<std::string>& ids) {
  // The path a model is told to open is the one the bytes are read from.
  auto StoredPathOf = [this](const Attachment& a) {
    std::string p = BytesPath(a);
    return p.empty() ? a.storage_path : p;
  };
  std::vector<std::string> blocks;
  std::size_t used = 0;
  for (const auto& id : ids) {
    auto a = Get(id);
    if (!a) return base::Fail(base::Errorf("attachment not found: {}", id));
    std::vector<std::string> lines = {
        fmt::format("[Attachment: {}]", a->filename), "Attachment id: " + a->id,
        "Local file path: " + StoredPathOf(*a),       "MIME type: " + a->mime_type,
        fmt::format("Size: {} bytes", a->size),
    };
    if (base::HasPrefix(base::ToLower(a->mime_type), "image/")) {
      lines.emplace_back("Image tool hint: inspect this image with vision_analyze using the Local file path above.");
      lines.emplace_back("Do not pass the display filename to vision_analyze; pass the full Local file path.");
    }
    std::string body = "Binary/non-text attachment stored server-side.";
    if (isTextAttachment(a->mime_type, a->filename)) {
      // A text file that cannot be read keeps the placeholder body, so its name and path still
      // reach the prompt.
      if (auto text = ReadStoredPrefix(BytesPath(*a), kAttachmentTextBytes)) body = std::move(*text);
    }
    std::string block = base::Join(lines, "\n") + "\n\n" + body;
    if (used >= kAttachmentContextBytes) break;
    // The last block that fits is cut to the remaining budget. With a limit of 100 bytes and a
    // first block of 70, the second keeps 30 and a third is left out. The blank lines between
    // blocks are not counted.
    block.resize(std::min(block.size(), kAttachmentContextBytes - used));
    used += block.size();
    blocks.push_back(std::move(block));
  }
  return base::Join(blocks, "\n\n");
}

// ---------------------------------------------------------------- the gateway's side

std::shared_ptr<AttachmentStore> AttachmentFeature::Store() {
  std::lock_guard lk(mu_);
  // Created on first use, under the lock so that simultaneous requests share one store. A store
  // already set in Files is kept.
  if (!Files) Files = std::make_shared<AttachmentStore>(DefaultAttachmentDir());
  return Files;
}

base::Result<AttachmentFeature::StoredBytes> AttachmentFeature::AttachmentBytes(const std::string& id) {
  auto store = Store();
  auto a = store->Get(id);
  if (!a) return base::Fail(base::Errorf("attachment not found: {}", id));
  // Reads at most the upload limit, whatever size the stored file has.
  auto data = ReadStoredPrefix(store->BytesPath(*a), static_cast<std::size_t>(kMaxAttachmentBytes));
  if (!data) return base::Fail(data.error());
  return StoredBytes{std::move(*data), a->mime_type, a->filename};
}

// Stores the bytes first, then returns the prompt text that describes them, so the path named in
// it already exists.
base::Result<std::string> AttachmentFeature::IngestInboundAttachment(std::string_view bytes, std::string_view filename,
                                                                     std::string_view content_type) {
  auto store = Store();
  auto a = store->SaveBytes(bytes, filename, content_type);
  if (!a) return base::Fail(a.error());
  return store->BuildPromptContext({a->id});
}

std::vector<Json> AttachmentFeature::userImageArtifacts(const std::vector<std::string>& ids) {
  std::vector<Json> records;
  // A message without attachments needs no store (and makes none).
  auto store = ids.empty() ? nullptr : Store();
  for (const auto& id : ids) {
    auto a = store->Get(id);
    // Unknown ids and attachments that are not images are passed over without an error.
    if (!a || !base::HasPrefix(base::ToLower(a->mime_type), "image/")) continue;
    records.push_back(Json{{"id", a->id}, {"mime", a->mime_type}, {"filename", a->filename}, {"role", "user"}});
  }
  return records;
}

// One attachment's bytes, by the id after this prefix.
constexpr std::string_view kAttachmentByID = "/api/attachments/";

std::vector<net::Route> AttachmentFeature::Routes() {
  using F = AttachmentFeature;
  return {
      // A multipart upload.
      Row("/api/attachments", {"POST"}, *this, &F::handleAttachmentUpload, static_cast<std::size_t>(kMaxUploadBody),
          net::BodyType::kAsSent),
      Row(kAttachmentByID, {"GET"}, *this, &F::handleAttachmentGet),
  };
}

void AttachmentFeature::handleAttachmentUpload(net::ResponseWriter& w, net::Request& r) {
  // The store has to come first, since the form parser below needs its root folder for large
  // parts.
  auto store = Store();
  // A file part larger than the form's memory waits in the store's own folder (on the same disk
  // as the file it becomes, never in a memory-backed temporary folder).
  auto form = net::ReadMultipartForm(r, kMaxUploadBody, kUploadFormMemory, store->Root());
  const net::FilePart* part = form ? (*form)->File("file") : nullptr;
  // A form that could not be parsed and a form without a part named file get the same answer.
  if (part == nullptr) {
    net::Error(w, "multipart form field \"file\" required", net::kStatusBadRequest);
    return;
  }
  // Checked here as well as in SaveFrom so that the client gets a 413 instead of a general server
  // error.
  if (part->size > kMaxAttachmentBytes) {
    net::Error(w, "attachment too large", net::kStatusRequestEntityTooLarge);
    return;
  }
  bool unreadable = false;  // the upload's own bytes could not be read back: the request's fault
  auto a = store->SaveFrom(
      part->size,
      [part, &unreadable](char* buf, std::size_t n, int64_t off) {
        auto got = part->ReadAt(buf, n, off);
        if (!got) unreadable = true;
        return got;
      },
      part->filename, part->header.Get("Content-Type"));
  if (!a) {
    net::Error(w, a.error().Message(), unreadable ? net::kStatusBadRequest : net::kStatusInternalServerError);
    return;
  }
  base::json::Object reply;
  reply.Add("attachment", a->Record()).Add("ok", true);
  net::WriteJSONText(w, net::kStatusOK, reply.Marshal());
}

void AttachmentFeature::handleAttachmentGet(net::ResponseWriter& w, net::Request& r) {
  const std::string id =
      base::HasPrefix(r.path, kAttachmentByID) ? r.path.substr(kAttachmentByID.size()) : std::string();
  // Nothing on disk is touched for an id of any other form.
  std::shared_ptr<AttachmentStore> store;
  std::optional<Attachment> a;
  if (ValidAttachmentID(id)) {
    store = Store();
    a = store->Get(id);
  }
  if (!a) {
    net::Error(w, "no such attachment", net::kStatusNotFound);
    return;
  }
  // The record can outlive the bytes, for example when it comes from the in-memory map, so a
  // failed open is answered as not found.
  auto opened = OpenStored(store->BytesPath(*a));
  if (!opened) {
    net::Error(w, "attachment bytes are gone (the OS may have cleaned the cache dir)", net::kStatusNotFound);
    return;
  }
  Fd fd = std::move(opened->first);
  const int64_t size = opened->second;
  // The stored type came from the uploader: one that could break the header line is not used.
  const std::string type = a->mime_type.empty() || HasControl(a->mime_type) ? "application/octet-stream" : a->mime_type;
  net::Header& h = w.Headers();
  h.Set("Content-Type", type);
  h.Set("Content-Disposition",
        std::string(InlineAttachmentType(type) ? "inline" : "attachment") + "; filename=" + base::QuoteGo(a->filename));
  // These two headers limit what a browser does with uploaded content: it must not guess another
  // type, and a page opened from here runs in a sandbox without scripts.
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", "sandbox");
  // The digest comes from the stored record and goes into a header, so it is used only when it is
  // exactly 64 lower-case hex digits.
  if (IsHexDigest(a->sha256)) h.Set("ETag", "\"" + a->sha256 + "\"");
  h.Set("Cache-Control", "private, max-age=86400");
  // A missing or negative creation time becomes zero, and fractions of a second are dropped.
  const auto modtime = std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<int64_t>(a->created_at > 0 ? a->created_at : 0)));
  // The callback holds only the number; fd keeps ownership and closes the file when this handler
  // returns, so the callback must not be used after that.
  const int raw = fd.fd;
  net::ServeContent(w, r, a->filename, modtime, size,
                    [raw](char* buf, std::size_t n, int64_t off) { return PRead(raw, buf, n, off); });
}

}  // namespace tovrani::gateway
