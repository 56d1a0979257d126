#pragma once
// Cutting text to a byte limit for events and cards.
#include <string>
#include <string_view>

#include "base/strings.hpp"

namespace tovrani::approvals {

// The first max_bytes bytes of s; a character cut in the middle becomes one U+FFFD.
inline std::string CutRepaired(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::string out = base::TruncateUTF8(s, max_bytes);
  if (out.size() < max_bytes) out += "\xEF\xBF\xBD";
  return out;
}

}  // namespace tovrani::approvals
