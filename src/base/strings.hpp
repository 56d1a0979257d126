#pragma once
// Small string helpers shared by every package.
#include <string>
#include <string_view>
#include <vector>

namespace tovrani::base {

// White space as Unicode defines it (tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0 and the other White_Space code points such as U+2003 and U+3000).
bool IsSpaceRune(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space; what %q prints as it is.
bool IsPrintRune(char32_t r);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits on runs of Unicode white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// Cuts s to at most max_bytes without splitting a UTF-8 sequence.
std::string TruncateUTF8(std::string_view s, std::size_t max_bytes);
// Number of Unicode code points (invalid bytes count one each).
std::size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// Decodes the UTF-8 sequence at s[i] into out; returns its length, or 0 when the bytes there are
// not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& out);
// Reads s as UTF-8 in one pass: valid(i, n, rune) for each well-formed sequence s[i, i+n), ASCII
// included, and invalid(i) for each byte s[i] that begins none. Every repair of bad bytes (one
// U+FFFD per byte: the readers' and the JSON writer's) is built on it, so they agree.
template <class Valid, class Invalid>
void ForEachRune(std::string_view s, Valid&& valid, Invalid&& invalid) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = static_cast<unsigned char>(s[i]);
    const std::size_t n = cp < 0x80 ? 1 : DecodeRune(s, i, cp);
    if (n == 0) {
      invalid(i);
      ++i;
      continue;
    }
    valid(i, n, cp);
    i += n;
  }
}
// Replaces each invalid byte with U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace tovrani::base
