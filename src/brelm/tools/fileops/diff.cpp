/*
 * Builds a unified diff of two texts from their longest common subsequence of lines. MakeDiff
 * first counts lines and falls back to diffSummary when the table would be too big; otherwise
 * splitLines cuts both texts, diffOps turns them into an edit script, and MakeDiff groups that
 * script into hunks. Lines are views into the input texts all the way through, so those texts must
 * outlive the pieces and the ops.
 */
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "brelm/tools/fileops/match.hpp"

namespace tovrani::brelm::tools::fileops {

// A text with k newlines gives k + 1 pieces: "a\nb\n" becomes "a", "b" and "", and an empty text
// becomes one empty piece. The line counts in MakeDiff rely on this.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<diffOp> diffOps(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const std::size_t n = a.size(), m = b.size();
  // Lines become small integers first, so each of the n*m cells compares two numbers.
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(n + m);
  std::vector<int> ia(n), ib(m);
  // The map's size is read before the insertion, so a new line gets the next free number and a
  // repeated one keeps its own: x, y, x become 0, 1, 0. Sharing the map with b makes equal lines
  // equal numbers across both texts.
  for (std::size_t i = 0; i < n; ++i) ia[i] = ids.try_emplace(a[i], static_cast<int>(ids.size())).first->second;
  for (std::size_t j = 0; j < m; ++j) ib[j] = ids.try_emplace(b[j], static_cast<int>(ids.size())).first->second;

  const std::size_t w = m + 1;
  // L[i * w + j] is the length of the longest common subsequence of a from i and b from j. The
  // extra row and column stay zero and stand for an exhausted side.
  std::vector<int32_t> L((n + 1) * w, 0);
  // Filled from the end, because a cell needs the row below and the cell to its right; the script
  // can then be read off forwards.
  for (std::size_t i = n; i-- > 0;) {
    int32_t* row = &L[i * w];
    const int32_t* next = &L[(i + 1) * w];
    const int x = ia[i];
    for (std::size_t j = m; j-- > 0;) {
      if (x == ib[j]) {
        row[j] = next[j + 1] + 1;
      } else {
        row[j] = std::max(next[j], row[j + 1]);
      }
    }
  }

  std::vector<diffOp> ops;
  ops.reserve(n + m);
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (ia[i] == ib[j]) {
      ops.push_back({' ', a[i], static_cast<int>(i), static_cast<int>(j)});
      ++i;
      ++j;
    } else if (L[i * w + j + 1] > L[(i + 1) * w + j]) {
      ops.push_back({'+', b[j], static_cast<int>(i), static_cast<int>(j)});
      ++j;
    } else {
      ops.push_back({'-', a[i], static_cast<int>(i), static_cast<int>(j)});
      ++i;
    }
  }
  // At most one of these two loops has work, since the walk above ends when one side runs out.
  for (; i < n; ++i) ops.push_back({'-', a[i], static_cast<int>(i), static_cast<int>(j)});
  for (; j < m; ++j) ops.push_back({'+', b[j], static_cast<int>(i), static_cast<int>(j)});
  return ops;
}

namespace {
constexpr std::size_t kContext = 3;
// Must not drop below 2 * kContext, or the context of two neighbouring hunks would overlap and
// lines would be printed twice.
constexpr std::size_t kMaxGap = 6;  // unchanged lines that still keep two changes in one hunk
}  // namespace

std::string diffSummary(std::string_view name, int64_t old_lines, int64_t new_lines) {
  return fmt::format("--- a/{}\n+++ b/{}\n@@ file changed: {} → {} lines (diff too large to render) @@", name, name,
                     old_lines, new_lines);
}

std::string MakeDiff(std::string_view old_text, std::string_view new_text, std::string_view name) {
  if (old_text == new_text) return "";
  // Counted before anything is split: a large file gets its summary line at the cost of a scan.
  const auto na = static_cast<int64_t>(std::count(old_text.begin(), old_text.end(), '\n')) + 1;
  const auto nb = static_cast<int64_t>(std::count(new_text.begin(), new_text.end(), '\n')) + 1;
  if (na * nb > kMaxDiffPairs) return diffSummary(name, na, nb);
  auto a = splitLines(old_text);
  auto b = splitLines(new_text);
  auto ops = diffOps(a, b);
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", name, name);
  const std::size_t count = ops.size();
  std::size_t i = 0;
  while (i < count) {
    if (ops[i].tag == ' ') {
      ++i;
      continue;
    }
    std::size_t start = i;
    for (std::size_t back = 0; back < kContext && start > 0 && ops[start - 1].tag == ' '; ++back) --start;
    std::size_t last_change = i;
    std::size_t j = i + 1;
    while (j < count) {
      if (ops[j].tag != ' ') {
        last_change = j++;
        continue;
      }
      std::size_t k = j;
      while (k < count && ops[k].tag == ' ') ++k;
      // A run of 6 unchanged lines is bridged; one of 7 ends the hunk, as does a run that reaches
      // the end of the script.
      if (k == count || k - j > kMaxGap) break;
      last_change = k;
      j = k + 1;
    }
    std::size_t stop = std::min(last_change + kContext, count - 1);
    int old_n = 0, new_n = 0;
    for (std::size_t k = start; k <= stop; ++k) {
      // Context lines count on both sides: one replaced line with three context lines after it
      // gives 4 and 4.
      if (ops[k].tag != '+') ++old_n;
      if (ops[k].tag != '-') ++new_n;
    }
    out += fmt::format("@@ -{},{} +{},{} @@\n", ops[start].aIdx + 1, old_n, ops[start].bIdx + 1, new_n);
    for (std::size_t k = start; k <= stop; ++k) {
      out += ops[k].tag;
      out += ops[k].text;
      out += '\n';
    }
    i = stop + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tovrani::brelm::tools::fileops
