#pragma once
// Reading a multipart/form-data request body (RFC 7578) into a form: plain fields as texts and
// file parts held in memory up to a budget, the rest in temporary files. The temporary files
// are unlinked as soon as they are made, so nothing stays on disk once the form is gone, even
// after a crash.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http.hpp"

namespace tovrani::net {

// One file part of a form.
// The first bytes (at most max of size) of what read_at reads at an offset, read until it ends.
using PositionedRead = std::function<base::Result<std::size_t>(char* buf, std::size_t n, int64_t off)>;
base::Result<std::string> ReadPrefix(const PositionedRead& read_at, int64_t size, std::size_t max);

class FilePart {
 public:
  FilePart() = default;
  ~FilePart();
  FilePart(FilePart&& o) noexcept;
  FilePart& operator=(FilePart&& o) noexcept;
  FilePart(const FilePart&) = delete;
  FilePart& operator=(const FilePart&) = delete;

  std::string field;     // the form field's name
  std::string filename;  // as the client gave it (may carry folders; never trust it)
  Header header;         // the part's own headers (Content-Type among them)
  int64_t size = 0;

  // Whether the part's bytes went to a temporary file (the memory budget was spent).
  bool OnDisk() const { return fd_ >= 0; }
  // The part's bytes, at most max of them (a longer part gives its first max bytes).
  base::Result<std::string> Read(std::size_t max) const;
  // Up to n of the part's bytes from offset off into buf: how many, 0 at the end.
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const;

 private:
  friend class FormBuilder;
  std::string memory_;
  int fd_ = -1;  // an unlinked temporary file
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<FilePart> files;
  // The first file part of a field, or nullptr.
  const FilePart* File(std::string_view field) const;
};

// The boundary of a "multipart/form-data" Content-Type, or "" when the type is another or has
// no valid boundary.
std::string FormBoundary(std::string_view content_type);

// Reads r's body as a multipart form. A body longer than max_body bytes fails (wrapping
// kBodyTooLarge), as does a form whose plain fields pass max_memory. File parts stay in memory
// while the form's in-memory total keeps within max_memory; a part that would pass it is kept
// whole in a temporary file under dir (the system's temporary folder when empty).
base::Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(Request& r, int64_t max_body, int64_t max_memory,
                                                               const std::string& dir = "");

// Writes a multipart/form-data request body: plain fields and file parts in the order added,
// under a random boundary. Names are quoted (a quote or backslash escaped, a line break made a
// space), so no name can end its header line or its parameter.
class FormWriter {
 public:
  FormWriter();
  void Field(std::string_view name, std::string_view value);
  void File(std::string_view field, std::string_view filename, std::string_view content_type, std::string_view bytes);
  // "multipart/form-data; boundary=…"
  std::string ContentType() const;
  // The body with its closing delimiter; the writer is spent afterwards.
  std::string Finish();

 private:
  void Part(std::string_view disposition, std::string_view content_type, std::string_view bytes);
  std::string boundary_;
  std::string body_;
};

}  // namespace tovrani::net
