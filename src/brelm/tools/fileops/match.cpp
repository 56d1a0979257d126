/*
 * Locates an edit's old text inside a file's text, splices in a replacement, and words the error
 * when nothing is found. locate tries searches from strict to tolerant, and each one yields byte
 * ranges into the original text, even where the comparison ran on trimmed lines. replaceSpans
 * relies on those ranges being ascending and disjoint, which both searches ensure by resuming
 * after each hit. No state is kept between calls, and the returned string views point into the
 * caller's buffers, so those must outlive them.
 */
#include "brelm/tools/fileops/match.hpp"

#include <string.h>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace tovrani::brelm::tools::fileops {

std::vector<span> findLiteral(std::string_view text, std::string_view needle, std::size_t limit) {
  std::vector<span> out;
  // An empty needle would match at every position without moving from forward, so the loop would
  // run until limit.
  if (needle.empty()) return out;
  std::size_t from = 0;
  while (out.size() < limit && from <= text.size()) {
    // memmem's two-way search stays linear where a needle's first byte is common.
    const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    if (hit == nullptr) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    out.push_back({at, at + needle.size()});
    // Resuming past the whole hit keeps spans disjoint: "aa" in "aaa" gives only {0, 2}.
    from = at + needle.size();
  }
  return out;
}

std::string unescape(std::string_view needle) {
  std::string out;
  out.reserve(needle.size());
  for (std::size_t i = 0; i < needle.size(); ++i) {
    char c = needle[i];
    if (c == '\\' && i + 1 < needle.size()) {
      char n = needle[i + 1];
      char rep = 0;
      switch (n) {
        case 'n': rep = '\n'; break;
        case 't': rep = '\t'; break;
        case 'r': rep = '\r'; break;
        case '"': rep = '"'; break;
        case '\\': rep = '\\'; break;
        default: break;
      }
      // Zero marks an unknown escape, whose backslash is then copied as it stands, as is a lone
      // one at the end.
      if (rep != 0) {
        out += rep;
        // Consuming both characters stops an escaped backslash from starting another escape: two
        // backslashes and an n become one backslash and an n, not a newline.
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string_view trimTrailing(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  // Leading.
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    std::size_t n = base::DecodeRune(s, i, r);
    if (n == 0 || !base::IsSpaceRune(r)) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: step back over whole characters.
  while (!s.empty()) {
    // Backs up over UTF-8 continuation bytes to a lead byte, at most four bytes from the end. For
    // U+3000 (E3 80 80) start moves back two bytes and n is 3.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    char32_t r = 0;
    std::size_t n = base::DecodeRune(s, start, r);
    // The decoded rune must end exactly at the end of s, otherwise remove_suffix would cut at the
    // wrong place.
    if (n == 0 || start + n != s.size() || !base::IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

void splitWithOffsets(std::string_view text, std::vector<std::string_view>& lines, std::vector<std::size_t>& offsets) {
  lines.clear();
  offsets.clear();
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    // Pushed once per line so both vectors stay parallel: "a\nb\n" gives lines "a", "b", "" at
    // offsets 0, 2, 4.
    offsets.push_back(start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<span> findByLine(std::string_view text, std::string_view needle, const Normalizer& normalize,
                             std::size_t limit) {
  std::vector<span> out;
  std::vector<std::string_view> pieces;
  std::vector<std::size_t> unused;
  splitWithOffsets(needle, pieces, unused);
  if (pieces.size() < 2) return out;
  std::vector<std::string_view> lines;
  std::vector<std::size_t> offsets;
  splitWithOffsets(text, lines, offsets);
  if (lines.size() < pieces.size()) return out;
  bool all_empty = true;
  for (auto& p : pieces) {
    p = normalize(p);
    if (!p.empty()) all_empty = false;
  }
  // A needle of only blank lines would match any run of blank lines, so it counts as not found.
  if (all_empty) return out;
  const std::size_t k = pieces.size();
  std::size_t w = 0;
  while (w + k <= lines.size() && out.size() < limit) {
    bool match = true;
    for (std::size_t j = 0; j < k; ++j) {
      if (normalize(lines[w + j]) != pieces[j]) {
        match = false;
        break;
      }
    }
    if (!match) {
      ++w;
      continue;
    }
    const std::size_t last = w + k - 1;
    // Uses the untrimmed line's length, so the span covers the file's own indentation and trailing
    // blanks but not the newline after the last line.
    out.push_back({offsets[w], offsets[last] + lines[last].size()});
    w += k;
  }
  return out;
}

Located locate(std::string_view text, std::string_view old, std::size_t limit) {
  Located r;
  if (old.empty()) return r;
  // Records the first step that has hits; an empty result leaves r untouched, so found stays false
  // if every step fails.
  auto done = [&](std::vector<span> spans, std::string_view step) {
    if (spans.empty()) return false;
    r.spans = std::move(spans);
    r.step = step;
    r.found = true;
    return true;
  };
  if (done(findLiteral(text, old, limit), kExact)) return r;
  std::string unescaped = unescape(old);
  // When unescaping changes nothing, this search would only repeat the exact one.
  if (unescaped != old && done(findLiteral(text, unescaped, limit), kEscapeDrift)) return r;
  if (done(findByLine(text, old, trimTrailing, limit), kTrailingSpace)) return r;
  done(findByLine(text, old, trimUnicodeSpace, limit), kIndentDrift);
  return r;
}

std::string replaceSpans(std::string_view text, const std::vector<span>& spans, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() + spans.size() * replacement.size());
  std::size_t at = 0;
  for (const auto& s : spans) {
    // Copies the gap before the span. Spans out of order would make this unsigned subtraction
    // wrap. With "abcd", span {1, 3} and "X", the result is "aXd".
    out.append(text.substr(at, s.start - at));
    out.append(replacement);
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

std::string_view firstLine(std::string_view text) {
  std::size_t nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

std::string notFoundHint(std::string_view text, std::string_view old, std::string_view path) {
  std::string base = fmt::format("old_string not found in {}", path);
  std::string_view needle = trimUnicodeSpace(firstLine(old));
  if (needle.empty()) return base;
  std::vector<std::string> similar;
  std::size_t number = 0;
  std::size_t start = 0;
  while (similar.size() < 3 && start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    ++number;
    std::string_view t = trimUnicodeSpace(line);
    // Containment counts in either direction, so a line "}" is similar to "} else {". Blank lines
    // are skipped because an empty string is found in any needle.
    if (!t.empty() && (t.find(needle) != std::string_view::npos || needle.find(t) != std::string_view::npos)) {
      similar.push_back(fmt::format("  line {}: {}", number, t));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!similar.empty()) {
    return base + ", but similar lines exist:\n" + base::Join(similar, "\n") +
           "\nRe-read that region with file_read and copy old_string verbatim from the output.";
  }
  return base + ". Its first line does not appear in the file at all — re-read the file " +
         "(file_read) and quote the text exactly as it is now; do not reconstruct it from memory.";
}

}  // namespace tovrani::brelm::tools::fileops
