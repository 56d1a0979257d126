#pragma once
// The pure text pieces of the file tools: the line diff shown for every write and edit, and the
// tolerant matcher that finds where an edit's old text sits in a file.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrani::brelm::tools::fileops {

// ---- unified diff ----

// Beyond this many line pairs the alignment table (one 32-bit cell per pair) is not built and a
// one-line summary stands in for the diff.
inline constexpr int64_t kMaxDiffPairs = 4'000'000;

struct diffOp {
  char tag = ' ';  // ' ' in both, '+' only new, '-' only old
  std::string_view text;
  int aIdx = 0;
  int bIdx = 0;
};

// The unified diff of two texts, both headers naming `name`; empty for equal texts; never ends
// with a newline.
std::string MakeDiff(std::string_view old_text, std::string_view new_text, std::string_view name);
// The line that stands in for a diff beyond kMaxDiffPairs.
std::string diffSummary(std::string_view name, int64_t old_lines, int64_t new_lines);
// The alignment of two line lists (longest common subsequence; removals before insertions).
// The records point into the given lines.
std::vector<diffOp> diffOps(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
// Every piece between "\n"s, so a text ending in a newline has an empty last line.
std::vector<std::string_view> splitLines(std::string_view text);

// ---- edit matching ----

struct span {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  bool operator==(const span&) const = default;
};

// Step names, strict to tolerant.
inline constexpr std::string_view kExact = "exact";
inline constexpr std::string_view kEscapeDrift = "escape-drift";
inline constexpr std::string_view kTrailingSpace = "trailing-space";
inline constexpr std::string_view kIndentDrift = "indent-drift";

struct Located {
  std::vector<span> spans;
  std::string_view step;
  bool found = false;
};

// Two hits are enough to tell unique from ambiguous; replacing every occurrence asks for all.
inline constexpr std::size_t kUniquenessHits = 2;
inline constexpr std::size_t kAllHits = static_cast<std::size_t>(-1);

// The cascade: exact, escape-drift, trailing-space, indent-drift; the first step with a hit wins.
// At most `limit` spans, in order and without overlap.
Located locate(std::string_view text, std::string_view old, std::size_t limit = kUniquenessHits);
std::vector<span> findLiteral(std::string_view text, std::string_view needle, std::size_t limit = kUniquenessHits);
std::string unescape(std::string_view needle);
std::string_view trimTrailing(std::string_view line);
// Trims Unicode white space (carriage return included) at both ends.
std::string_view trimUnicodeSpace(std::string_view s);
using Normalizer = std::function<std::string_view(std::string_view)>;
// Line-wise search; only for a needle holding a newline.
std::vector<span> findByLine(std::string_view text, std::string_view needle, const Normalizer& normalize,
                             std::size_t limit = kUniquenessHits);
void splitWithOffsets(std::string_view text, std::vector<std::string_view>& lines, std::vector<std::size_t>& offsets);
std::string replaceSpans(std::string_view text, const std::vector<span>& spans, std::string_view replacement);
std::string notFoundHint(std::string_view text, std::string_view old, std::string_view path);
std::string_view firstLine(std::string_view text);

}  // namespace tovrani::brelm::tools::fileops
