#pragma once
// Image facts read without decoding: the format and size from an image's header, and the
// media type of any bytes by the WHATWG MIME Sniffing rules.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrani::base {

struct ImageHeader {
  std::string Format;  // "png", "jpeg" or "gif"
  int Width = 0;
  int Height = 0;
};

// The header of a PNG, JPEG or GIF image; any other format fails with "image: unknown format".
Result<ImageHeader> ReadImageHeader(std::string_view bytes);

// The media type of the first 512 bytes by the WHATWG MIME Sniffing algorithm; never empty
// ("application/octet-stream" when nothing matches and the bytes are binary).
std::string SniffMIME(std::string_view bytes);

}  // namespace tovrani::base
