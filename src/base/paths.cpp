/*
 * Tidies slash-separated paths and expands dollar references, working on text alone. CleanPath
 * never asks the file system, so a symbolic link in front of ".." is not followed. ExpandEnv
 * copies the literal runs and lets ShellName say how far each reference reaches; inserted values
 * are not scanned again.
 */
#include "base/paths.hpp"

#include <cstdlib>
#include <vector>

#include "base/env.hpp"

namespace tovrani::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t leading_dotdot = 0;  // ".." elements kept at the start of a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Elements counted in leading_dotdot are never popped: "a/../.." pops "a", then keeps the
      // second "..", while "../../x" keeps both.
      if (out.size() > leading_dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++leading_dotdot;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

namespace {

bool IsSpecialVar(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-': return true;
    default: return c >= '0' && c <= '9';
  }
}

bool IsAlphaNum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name at the start of s and how many bytes the reference spans after "$".
// An empty name with a positive width is bad syntax that is dropped.
std::pair<std::string_view, std::size_t> ShellName(std::string_view s) {
  if (s.front() == '{') {
    if (s.size() > 2 && IsSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Only the brace is dropped, so the text after an unclosed "${" survives: "a${TV" gives "aTV".
    return {{}, 1};
  }
  // A special character is a whole name by itself, so "$10" is "$1" followed by "0".
  if (IsSpecialVar(s.front())) return {s.substr(0, 1), 1};
  std::size_t i = 0;
  while (i < s.size() && IsAlphaNum(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string ExpandEnv(std::string_view s) { return ExpandEnv(s, env::Vars{}); }

std::string ExpandEnv(std::string_view s, const env::Vars& vars) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (std::size_t j = 0; j < s.size(); ++j) {
    // A final "$" stays in the tail copied after the loop, and ShellName never receives an empty
    // string.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, width] = ShellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: dropped
    } else if (name.empty()) {
      out += '$';
    } else {
      if (auto v = vars.Get(name)) out += *v;
    }
    // This lands on the reference's last byte, and the loop's own step moves past it. For "$A/b",
    // j goes from 0 to 1 and i becomes 2, the slash.
    j += width;
    i = j + 1;
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

}  // namespace tovrani::base
