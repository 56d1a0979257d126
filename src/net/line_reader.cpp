/*
 * Splits a body into lines through one buffer that it reuses, compacts and grows up to the cap,
 * keeping start_ <= scan_ <= end_ throughout.
 */
#include "net/line_reader.hpp"

#include <algorithm>
#include <cstring>

namespace tovrani::net {

const base::Error kLineTooLong = base::Error::Sentinel("token too long");

LineReader::LineReader(std::shared_ptr<ResponseBody> body, std::size_t initial, std::size_t max_line)
    : body_(std::move(body)), max_(std::max<std::size_t>(max_line, 1)) {
  // max_ is at least 1, so the clamp bounds are in order and the buffer isn't empty.
  buf_.resize(std::clamp<std::size_t>(initial, 1, max_));
}

base::Result<std::optional<std::string_view>> LineReader::Next() {
  if (failed_) return base::Fail(kLineTooLong);
  for (;;) {
    const char* base = buf_.data();
    if (const void* nl = std::memchr(base + scan_, '\n', end_ - scan_)) {
      std::size_t pos = static_cast<const char*>(nl) - base;
      std::size_t len = pos - start_;
      // An empty line has no byte of its own before pos, so the length test avoids looking into
      // the previous line.
      if (len > 0 && base[pos - 1] == '\r') --len;
      std::string_view line(base + start_, len);
      start_ = scan_ = pos + 1;
      return std::optional<std::string_view>(line);
    }
    scan_ = end_;
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      std::size_t len = end_ - start_;
      if (buf_[end_ - 1] == '\r') --len;
      std::string_view line(base + start_, len);
      start_ = scan_ = end_;
      return std::optional<std::string_view>(line);
    }
    // Make room: move the partial line to the front, then grow within the cap.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ = end_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // start_ is 0 here, so one unfinished line fills the buffer: with a cap of 8, "1234567\n"
      // fits and "12345678\n" fails.
      if (buf_.size() >= max_) {
        failed_ = true;
        return base::Fail(kLineTooLong);
      }
      buf_.resize(std::min(max_, buf_.size() * 2));
    }
    // There is room left here, so a read of 0 bytes means the end of the body.
    auto n = body_->Read(buf_.data() + end_, buf_.size() - end_);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace tovrani::net
