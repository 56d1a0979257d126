/*
 * Text helpers in two groups. The white-space, counting and validity functions read UTF-8 through
 * DecodeRune, so they agree on what a well-formed sequence is. Case changes, comparison,
 * splitting, joining and replacing work on bytes and do not check the encoding. No function keeps
 * state between calls, and those that take an index expect it to lie inside the text.
 */
#include "base/strings.hpp"

#include <algorithm>
#include <cctype>

namespace tovrani::base {

namespace {
// The white-space rune starting at s[i] and its length, or 0 when s[i] does not start one.
std::size_t SpaceAt(std::string_view s, std::size_t i);

// The length of the white-space rune ending just before s[end], or 0.
std::size_t SpaceBefore(std::string_view s, std::size_t end) {
  // Walks back over continuation bytes to a possible lead byte, four steps at most because no
  // sequence is longer. For E3 80 80 (U+3000) with end 3 it stops at 0. The caller makes sure that
  // end is not 0.
  std::size_t start = end;
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t n = SpaceAt(s, start);
  // The rune must end exactly at end. In a space followed by a stray 80 byte, the space is found
  // but 0 + 1 is not 2, so the answer is 0.
  return start + n == end ? n : 0;
}

std::size_t RuneLen(std::string_view s, std::size_t i) {
  char32_t cp;
  return DecodeRune(s, i, cp);
}
}  // namespace

// Reads s[i] unchecked, so i must be below s.size(). The lead byte gives the length and the first
// bits, and each continuation byte adds six more: C3 A9 starts with 3, then 3 << 6 | 0x29 gives
// 0xE9. out is set only on success.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& out) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t n;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0)
    n = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0)
    n = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0)
    n = 4, cp = b0 & 0x07, min = 0x10000;
  else
    return 0;
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop inside s.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min is the smallest value that needs n bytes, so C0 80, which decodes to 0, is refused as
  // overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return n;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  char32_t r;
  std::size_t n = DecodeRune(s, i, r);
  return n != 0 && IsSpaceRune(r) ? n : 0;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = SpaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Each pass takes one whole rune off the end, so a multi-byte space is never left half removed.
  while (!s.empty()) {
    std::size_t n = SpaceBefore(s, s.size());
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which bytes past 0x7F can be in a signed char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at every position without moving start, so it is handled apart
  // and gives one string per byte.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is added even when empty, so "a," gives "a" and "", and an empty text gives one
      // empty string.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      std::size_t n = SpaceAt(s, i);
      if (n == 0) break;
      i += n;
    }
    std::size_t j = i;
    while (j < s.size() && SpaceAt(s, j) == 0) ++j;
    // Trailing white space leaves j equal to i, and no empty field is added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so the loop would not end.
  if (from.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skips the inserted text, so replacing "a" with "aa" does not match its own output again.
    pos += to.size();
  }
  return s;
}

std::string TruncateUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[cut] is the first byte dropped. If it continues a sequence, the cut moves back to that
  // sequence's lead byte.
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so no sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    std::size_t l = RuneLen(s, i);
    // Stepping one byte past invalid input keeps the loop moving and counts that byte as one.
    i += l ? l : 1;
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t l = RuneLen(s, i);
    if (!l) return false;
    i += l;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(
      s, [&](std::size_t i, std::size_t n, char32_t) { out.append(s.substr(i, n)); },
      [&](std::size_t) { out += "\xEF\xBF\xBD"; });
  return out;
}

}  // namespace tovrani::base
