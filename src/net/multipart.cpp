/*
 * Parses a multipart/form-data body while it streams in, and writes such bodies. Reading first
 * takes the boundary from the Content-Type, then alternates between delimiter lines and parts over
 * one growing buffer: plain values go into the form's map, file bytes into memory or an unlinked
 * temporary file, and other parts are dropped. One memory count is shared by values and in-memory
 * files, so earlier parts decide whether a later file spills. A finished file part is read by
 * offset, wherever its bytes lie. The writer adds parts one at a time and must be finished last.
 */
#include "net/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/crypto.hpp"
#include "base/strings.hpp"

namespace tovrani::net {

namespace {

// Both the size of one body read and the amount of consumed input that compact() lets build up
// before erasing it.
constexpr std::size_t kChunk = 64 * 1024;
// Holds for one unfinished header line as well as for the summed line lengths of one part.
constexpr std::size_t kMaxPartHeader = 16 * 1024;
constexpr std::size_t kMaxParts = 1000;

base::Error Malformed(std::string_view what) { return base::Error("multipart: " + std::string(what)); }

bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Splits "type; a=b; c=\"d\"" into the lower-cased media type and its parameters (names
// lower-cased, quoted values unescaped). False when the text is malformed.
bool ParseParams(std::string_view v, std::string& type, std::map<std::string, std::string>& params) {
  // With no ";" this is npos: the whole text is then the type and the loop is skipped.
  std::size_t i = v.find(';');
  type = base::ToLower(base::TrimSpace(v.substr(0, i)));
  while (i != std::string_view::npos && i < v.size()) {
    ++i;  // past ";"
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    // A trailing ";" with nothing after it is accepted.
    if (i >= v.size()) break;
    const auto eq = v.find('=', i);
    if (eq == std::string_view::npos) return false;
    std::string name = base::ToLower(base::TrimSpace(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        // A backslash escapes only a special character: a Windows path sent unescaped
        // ("C:\dir\a.txt") keeps its backslashes.
        if (c == '\\' && i < v.size() && IsTSpecial(v[i])) {
          // So "a\"b" between quotes yields a"b, while in "C:\dir" the d isn't special and the
          // backslash stays.
          value += v[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return false;
      while (i < v.size() && v[i] != ';') ++i;
    } else {
      const auto semi = v.find(';', i);
      value =
          std::string(base::TrimSpace(v.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i)));
      // Without a further ";" this is npos, which ends the outer loop.
      i = semi;
    }
    if (name.empty()) return false;
    // emplace keeps the first value when a name is repeated.
    params.emplace(std::move(name), std::move(value));
  }
  return true;
}

// The body as a byte stream with a running total held to the limit.
class Source {
 public:
  Source(Request& r, int64_t limit) : r_(r), limit_(limit) {}
  // Reads more bytes onto buf; false at the end of the body. An error past the limit.
  base::Result<bool> More(std::string& buf) {
    char tmp[kChunk];
    auto n = r_.ReadBody(tmp, sizeof tmp);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return false;
    total_ += static_cast<int64_t>(*n);
    // Checked before the append, so bytes past the limit never reach the buffer; a body of exactly
    // limit_ bytes passes. The wrapped error lets callers tell this case apart with base::Is.
    if (total_ > limit_) return base::Fail(base::Wrap("multipart", kBodyTooLarge));
    buf.append(tmp, *n);
    return true;
  }

 private:
  Request& r_;
  int64_t limit_;
  int64_t total_ = 0;
};

}  // namespace

// The file has no name any more, so closing its descriptor is what frees the disk space.
FilePart::~FilePart() {
  if (fd_ >= 0) ::close(fd_);
}

FilePart::FilePart(FilePart&& o) noexcept
    : field(std::move(o.field)),
      filename(std::move(o.filename)),
      header(std::move(o.header)),
      size(o.size),
      memory_(std::move(o.memory_)),
      fd_(o.fd_) {
  // Two parts must not own one descriptor, or the first destructor would close it under the other.
  o.fd_ = -1;
}

FilePart& FilePart::operator=(FilePart&& o) noexcept {
  // Without this check a self-move would close the very descriptor it is meant to keep.
  if (this == &o) return *this;
  if (fd_ >= 0) ::close(fd_);
  field = std::move(o.field);
  filename = std::move(o.filename);
  header = std::move(o.header);
  size = o.size;
  memory_ = std::move(o.memory_);
  fd_ = o.fd_;
  o.fd_ = -1;
  return *this;
}

base::Result<std::string> ReadPrefix(const PositionedRead& read_at, int64_t size, std::size_t max) {
  std::string out(static_cast<std::size_t>(std::min<int64_t>(size, static_cast<int64_t>(max))), '\0');
  std::size_t got = 0;
  // read_at may give fewer bytes than asked for, so reading goes on until the buffer is full or a
  // read gives 0.
  while (got < out.size()) {
    auto n = read_at(out.data() + got, out.size() - got, static_cast<int64_t>(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  // Drops the zero filler left when the data ended before size.
  out.resize(got);
  return out;
}

base::Result<std::string> FilePart::Read(std::size_t max) const {
  if (fd_ < 0) return memory_.substr(0, max);
  return ReadPrefix([this](char* buf, std::size_t n, int64_t off) { return ReadAt(buf, n, off); }, size, max);
}

base::Result<std::size_t> FilePart::ReadAt(char* buf, std::size_t n, int64_t off) const {
  if (off < 0) return base::Fail("read form file: negative offset");
  if (fd_ < 0) {
    // An offset past the end reads as 0 bytes; string::copy would throw for it.
    if (static_cast<uint64_t>(off) >= memory_.size()) return std::size_t{0};
    return memory_.copy(buf, n, static_cast<std::size_t>(off));
  }
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so reads work
    // although the writes left that position at the end of the file.
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(off));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return base::Fail(base::Errorf("read form file: {}", std::strerror(errno)));
  }
}

const FilePart* MultipartForm::File(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::string FormBoundary(std::string_view content_type) {
  std::string type;
  std::map<std::string, std::string> params;
  if (!ParseParams(content_type, type, params) || type != "multipart/form-data") return "";
  auto it = params.find("boundary");
  // A boundary has 1 to 70 characters; 70 is the standard's limit.
  if (it == params.end() || it->second.empty() || it->second.size() > 70) return "";
  for (char c : it->second) {
    if (c == '\r' || c == '\n' || c == '\0') return "";
  }
  return it->second;
}

// Builds the form part by part while the body streams in.
class FormBuilder {
 public:
  // One builder reads one form, as its buffer and counts are not reset. It keeps a reference to r,
  // which must outlive it.
  FormBuilder(Request& r, int64_t max_body, int64_t max_memory, std::string dir)
      : src_(r, max_body), max_memory_(max_memory), dir_(std::move(dir)) {}

  base::Result<std::unique_ptr<MultipartForm>> Run(const std::string& boundary) {
    form_ = std::make_unique<MultipartForm>();
    // A virtual line break in front lets the first delimiter look like every other one.
    buf_ = "\r\n";
    // The line break belongs to the delimiter, so it never ends up in a part's content.
    const std::string delim = "\r\n--" + boundary;
    // The preamble is dropped.
    if (auto st = scanTo(delim, nullptr); !st) return base::Fail(st.error());
    for (std::size_t parts = 0;; ++parts) {
      // After a delimiter: "--" ends the body; else optional blanks and a line break.
      if (auto st = need(2); !st) return base::Fail(st.error());
      // Returns at once; whatever follows the closing delimiter is not parsed.
      if (buf_.compare(pos_, 2, "--") == 0) return std::move(form_);
      while (true) {
        if (auto st = need(1); !st) return base::Fail(st.error());
        if (buf_[pos_] != ' ' && buf_[pos_] != '\t') break;
        ++pos_;
      }
      if (auto st = need(2); !st) return base::Fail(st.error());
      if (buf_.compare(pos_, 2, "\r\n") == 0) {
        pos_ += 2;
      } else if (buf_[pos_] == '\n') {
        pos_ += 1;
      } else {
        return base::Fail(Malformed("bad delimiter line"));
      }
      // parts counts the parts already read, so 1000 are accepted and the start of another one
      // fails.
      if (parts >= kMaxParts) return base::Fail(Malformed("too many parts"));
      // part() starts at the first header byte and, on success, leaves pos_ just past the next
      // delimiter, where the top of this loop expects it.
      if (auto st = part(delim); !st) return base::Fail(st.error());
    }
  }

 private:
  // Makes sure n bytes lie at pos_.
  base::Status need(std::size_t n) {
    while (buf_.size() - pos_ < n) {
      auto more = src_.More(buf_);
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Fail(Malformed("unexpected end of body"));
    }
    return {};
  }

  // Erasing shifts the rest of the buffer down, so it waits until more than kChunk bytes are
  // consumed. It invalidates views into buf_, so scanTo calls it after the sink has returned.
  void compact() {
    if (pos_ > kChunk) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  // Hands every byte up to the next delim to sink (nullptr drops them) and steps past delim.
  base::Status scanTo(const std::string& delim, const std::function<base::Status(std::string_view)>& sink) {
    while (true) {
      const auto at = buf_.find(delim, pos_);
      if (at != std::string::npos) {
        // The sink isn't called for empty content, so an empty file part stays in memory with size
        // 0.
        if (sink && at > pos_) {
          if (auto st = sink(std::string_view(buf_).substr(pos_, at - pos_)); !st) return st;
        }
        pos_ = at + delim.size();
        compact();
        return {};
      }
      // Everything but a tail that could start the delimiter is safe to hand on.
      const std::size_t keep = delim.size() - 1;
      // With the 5-byte delimiter "\r\n--b", 4 bytes are kept: of 10 unread bytes without a match,
      // 6 are handed on. A delimiter cut by the read is then found whole once more bytes arrive.
      if (buf_.size() - pos_ > keep) {
        const std::size_t upto = buf_.size() - keep;
        if (sink) {
          if (auto st = sink(std::string_view(buf_).substr(pos_, upto - pos_)); !st) return st;
        }
        pos_ = upto;
        compact();
      }
      auto more = src_.More(buf_);
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Fail(Malformed("unexpected end of body"));
    }
  }

  base::Status part(const std::string& delim) {
    // The part's header block, ended by an empty line.
    Header header;
    while (true) {
      std::size_t eol = buf_.find("\r\n", pos_);
      while (eol == std::string::npos) {
        // Stops a line that never ends from growing the buffer up to the whole body limit.
        if (buf_.size() - pos_ > kMaxPartHeader) return base::Fail(Malformed("part header too large"));
        auto more = src_.More(buf_);
        if (!more) return base::Fail(more.error());
        if (!*more) return base::Fail(Malformed("unexpected end of body"));
        eol = buf_.find("\r\n", pos_);
      }
      // A view into buf_: it stays valid because moving pos_ erases nothing and no bytes are read
      // before the line is used.
      std::string_view line = std::string_view(buf_).substr(pos_, eol - pos_);
      pos_ = eol + 2;
      if (line.empty()) break;
      if ((header_bytes_ += line.size()) > kMaxPartHeader) return base::Fail(Malformed("part header too large"));
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return base::Fail(Malformed("malformed part header"));
      header.Add(base::TrimSpace(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    header_bytes_ = 0;
    std::string disp_type;
    std::map<std::string, std::string> disp;
    const std::string cd = header.Get("Content-Disposition");
    if (!cd.empty() && !ParseParams(cd, disp_type, disp)) return base::Fail(Malformed("bad Content-Disposition"));
    const bool named = disp_type == "form-data" && disp.contains("name");
    // A part without a form-data name is skipped, but its content must still be consumed to reach
    // the next delimiter.
    if (!named) return scanTo(delim, nullptr);
    const std::string name = disp["name"];
    // The presence of filename makes a part a file, even when its value is empty.
    if (!disp.contains("filename")) {
      std::string value;
      auto st = scanTo(delim, [&](std::string_view chunk) -> base::Status {
        used_ += static_cast<int64_t>(chunk.size());
        // Values can't spill to disk, so passing the budget fails the whole form.
        if (used_ > max_memory_) return base::Fail(Malformed("message too large"));
        value.append(chunk);
        return {};
      });
      if (!st) return st;
      // Repeated field names keep all their values, in body order.
      form_->values[name].push_back(std::move(value));
      return {};
    }
    FilePart f;
    f.field = name;
    f.filename = disp["filename"];
    f.header = std::move(header);
    auto st = scanTo(delim, [&](std::string_view chunk) -> base::Status {
      f.size += static_cast<int64_t>(chunk.size());
      // f.size already includes this chunk, while used_ covers earlier parts only. With a budget
      // of 1000 and 200 used, a part stays in memory up to 800 bytes; the chunk that passes this
      // moves it to a file.
      if (f.fd_ < 0 && used_ + f.size <= max_memory_) {
        f.memory_.append(chunk);
        return {};
      }
      if (f.fd_ < 0) {
        if (auto fd = spill(); !fd) {
          return base::Fail(fd.error());
        } else {
          f.fd_ = *fd;
        }
        // The bytes held so far go first, so offsets in the file equal offsets in the part.
        if (auto w = writeAll(f.fd_, f.memory_); !w) return w;
        // Swapping with an empty string gives the memory back; clear() could keep the capacity.
        std::string().swap(f.memory_);
      }
      return writeAll(f.fd_, chunk);
    });
    if (!st) return st;
    // A spilled part doesn't count, so later small parts can still stay in memory.
    if (f.fd_ < 0) used_ += f.size;
    form_->files.push_back(std::move(f));
    return {};
  }

  base::Result<int> spill() {
    std::string dir = dir_;
    if (dir.empty()) {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec).string();
      if (ec || dir.empty()) dir = "/tmp";
    }
    std::string templ = (std::filesystem::path(dir) / "tovrani-form-XXXXXX").string();
    // mkostemp writes the chosen name into templ, which the unlink below needs. O_CLOEXEC keeps
    // the descriptor out of programs started by exec.
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return base::Fail(base::Errorf("multipart: temporary file: {}", std::strerror(errno)));
    // Unlinked at once: the bytes live as long as the descriptor.
    ::unlink(templ.c_str());
    return fd;
  }

  static base::Status writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // A write may take just part of the data; the rest goes round again.
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Errorf("multipart: temporary file: {}", std::strerror(errno)));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Source src_;
  int64_t max_memory_;
  std::string dir_;
  std::unique_ptr<MultipartForm> form_;
  std::string buf_;
  // Bytes of buf_ before pos_ are consumed; those from pos_ on are still to be parsed.
  std::size_t pos_ = 0;
  int64_t used_ = 0;
  std::size_t header_bytes_ = 0;
};

base::Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(Request& r, int64_t max_body, int64_t max_memory,
                                                               const std::string& dir) {
  const std::string boundary = FormBoundary(r.header.Get("Content-Type"));
  if (boundary.empty()) return base::Fail(Malformed("request Content-Type isn't multipart/form-data"));
  FormBuilder b(r, max_body, max_memory, dir);
  return b.Run(boundary);
}

// ---------------------------------------------------------------- writing

namespace {

// Undone by ParseParams, for which both the quote and the backslash are special characters. A
// "\r\n" becomes two spaces.
std::string QuotedParam(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  return out + "\"";
}

std::string OneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

// The boundary isn't compared with the content; its randomness is what keeps the two from
// colliding.
FormWriter::FormWriter() : boundary_("tovrani" + base::RandomHex(16)) {}

// The disposition must arrive with its values already quoted. The bytes are written unchanged, and
// the line break after them belongs to the next delimiter.
void FormWriter::Part(std::string_view disposition, std::string_view content_type, std::string_view bytes) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n";
  if (!content_type.empty()) body_ += "Content-Type: " + OneLine(content_type) + "\r\n";
  body_ += "\r\n";
  body_.append(bytes);
  body_ += "\r\n";
}

void FormWriter::Field(std::string_view name, std::string_view value) { Part("name=" + QuotedParam(name), "", value); }

void FormWriter::File(std::string_view field, std::string_view filename, std::string_view content_type,
                      std::string_view bytes) {
  Part("name=" + QuotedParam(field) + "; filename=" + QuotedParam(filename),
       content_type.empty() ? "application/octet-stream" : content_type, bytes);
}

std::string FormWriter::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::string FormWriter::Finish() {
  body_ += "--" + boundary_ + "--\r\n";
  // With no parts added the body is just the closing delimiter, which the reader accepts as an
  // empty form.
  return std::move(body_);
}

}  // namespace tovrani::net
