#pragma once
// Reads a streamed body one line at a time with a cap on the length of a line.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace tovrani::net {

// The error of a line longer than the reader's cap; the read ends with it.
extern const base::Error kLineTooLong;  // "token too long"

class LineReader {
 public:
  // The buffer starts at initial bytes and grows up to max_line bytes; a line whose length,
  // line ending included, would need more ends the read with kLineTooLong.
  LineReader(std::shared_ptr<ResponseBody> body, std::size_t initial, std::size_t max_line);

  // The next line without its "\n" or "\r\n"; nullopt at the end of the body. A last line
  // without a line ending is still returned. The view stays valid until the next call.
  base::Result<std::optional<std::string_view>> Next();

 private:
  std::shared_ptr<ResponseBody> body_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;  // first byte of the current line
  std::size_t end_ = 0;    // end of the bytes read so far
  std::size_t scan_ = 0;   // where the search for "\n" resumes
  bool eof_ = false;
  bool failed_ = false;
};

}  // namespace tovrani::net
