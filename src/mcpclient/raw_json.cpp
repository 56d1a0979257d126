/*
 * Finds members and elements in JSON text by walking its characters instead of building a tree.
 * Member and Elements trim the text, step over one key or value at a time with the Skip functions,
 * and return views into the caller's buffer, so a result lives only as long as that buffer. The
 * walkers share a cursor, i, that moves only forward. They check no syntax themselves, which is
 * why IsValid has to come first.
 */
#include "mcpclient/raw_json.hpp"

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/strings.hpp"

namespace tovrani::mcpclient::raw {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
}

// Moves i past the string that starts at s[i] (a double quote).
void SkipString(std::string_view s, std::size_t& i) {
  ++i;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      return;
    }
  }
}

// Moves i past the value that starts at s[i]; the text is known to be valid.
void SkipValue(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return;
  char c = s[i];
  if (c == '"') {
    SkipString(s, i);
    return;
  }
  if (c == '{' || c == '[') {
    // Depth alone is counted, not which bracket closes which. In [1,{"a":"]"}] it runs 1, 2, 1, 0,
    // because SkipString jumps the ] inside the string.
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        SkipString(s, i);
        continue;
      }
      ++i;
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return;
      }
    }
    return;
  }
  // number, true, false, null
  while (i < s.size()) {
    char d = s[i];
    if (d == ',' || d == '}' || d == ']' || IsSpace(d)) return;
    ++i;
  }
}

std::string_view Trimmed(std::string_view s) {
  std::size_t b = 0;
  SkipSpace(s, b);
  std::size_t e = s.size();
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool KeyMatches(std::string_view raw_key, std::string_view key) {
  // raw_key includes its quotes.
  std::string_view inner = raw_key.substr(1, raw_key.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return base::EqualFold(inner, key);
  auto decoded = base::json::Parse(raw_key);
  return decoded && decoded->is_string() && base::EqualFold(decoded->get_ref<const std::string&>(), key);
}

}  // namespace

bool IsValid(std::string_view text) { return base::json::strict::Valid(text); }

bool IsObject(std::string_view text) {
  auto t = Trimmed(text);
  return !t.empty() && t.front() == '{';
}

bool IsArray(std::string_view text) {
  auto t = Trimmed(text);
  return !t.empty() && t.front() == '[';
}

bool IsNull(std::string_view text) { return Trimmed(text) == "null"; }

std::optional<std::string_view> Member(std::string_view object, std::string_view key) {
  std::string_view s = Trimmed(object);
  if (s.empty() || s.front() != '{') return std::nullopt;
  std::optional<std::string_view> found;
  std::size_t i = 1;
  while (true) {
    SkipSpace(s, i);
    if (i >= s.size() || s[i] == '}') break;
    std::size_t kb = i;
    SkipString(s, i);
    std::string_view raw_key = s.substr(kb, i - kb);
    SkipSpace(s, i);
    ++i;  // ':'
    SkipSpace(s, i);
    std::size_t vb = i;
    SkipValue(s, i);
    // There is no early exit: a later match overwrites an earlier one, so {"a":1,"A":2} asked for
    // a yields 2.
    if (KeyMatches(raw_key, key)) found = s.substr(vb, i - vb);
    SkipSpace(s, i);
    if (i < s.size() && s[i] == ',') ++i;
  }
  return found;
}

std::vector<std::string_view> Elements(std::string_view array) {
  std::vector<std::string_view> out;
  std::string_view s = Trimmed(array);
  // Text that is not an array gives an empty list, just as [] does.
  if (s.empty() || s.front() != '[') return out;
  std::size_t i = 1;
  while (true) {
    SkipSpace(s, i);
    if (i >= s.size() || s[i] == ']') break;
    std::size_t vb = i;
    SkipValue(s, i);
    out.push_back(s.substr(vb, i - vb));
    SkipSpace(s, i);
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

}  // namespace tovrani::mcpclient::raw
