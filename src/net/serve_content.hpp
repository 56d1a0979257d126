#pragma once
// Serving one stored body with the conditional and range requests of HTTP (RFC 9110): the
// validators are the reply's own ETag header and a modification time; If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range are honoured, and a Range
// header gets 206 with one range or a multipart/byteranges body with several, or 416.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http.hpp"

namespace tovrani::net {

// Reads up to n bytes at offset off into buf; 0 only past the end.
using ReadAtFunc = std::function<base::Result<std::size_t>(char* buf, std::size_t n, int64_t off)>;

// Serves size bytes read through read_at. The Content-Type is the one already set on w, else
// the type of name's extension, else what the first 512 bytes show. A zero modtime sends no
// Last-Modified and makes the date conditions pass through. Set ETag on w before calling.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modtime, int64_t size, const ReadAtFunc& read_at);
// The same over bytes held in memory.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modtime, std::string_view data);

// One byte range: first byte and length.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The ranges a Range header asks of a body of size bytes. nullopt: the header is not a valid
// "bytes=" set and is ignored (the whole body is sent). An empty list: no range overlaps the
// body (416). Ranges past the end are cut to it; a suffix range "-n" takes the last n bytes.
std::optional<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);

// An HTTP date in any of the three forms RFC 9110 accepts; nullopt when it is none.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);
// The IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

}  // namespace tovrani::net
