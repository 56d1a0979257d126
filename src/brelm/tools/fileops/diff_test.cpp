/*
 * Pins the exact text MakeDiff produces, the distance at which hunks split, the size at which it
 * gives only a summary, and the order of the ops from diffOps.
 */
#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "brelm/tools/fileops/match.hpp"

namespace fo = tovrani::brelm::tools::fileops;

namespace {

// Ends with a newline, so splitLines sees one more, empty piece than there are numbered lines.
std::string Lines(int from, int to, const std::string& prefix = "l") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST(MakeDiff, SmallCases) {
  struct Case {
    const char* name;
    std::string a, b, want;
  };
  // An empty old text counts as one empty line. Against "a\nb\n" it matches the final empty piece
  // and shows as a lone space; against "a" nothing matches, so it is removed.
  const Case cases[] = {
      {"equal", "x\ny\n", "x\ny\n", ""},
      {"empty old against two lines", "", "a\nb\n", "--- a/f\n+++ b/f\n@@ -1,1 +1,3 @@\n+a\n+b\n "},
      {"empty old against one line", "", "a", "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-\n+a"},
      {"first line changed", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n",
       "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-a\n+A\n b\n c\n d"},
      {"carriage return stays in the line", "a\r\nb\r\n", "a\r\nc\r\n",
       "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\r\n-b\r\n+c\r\n "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fo::MakeDiff(c.a, c.b, "f"), c.want) << c.name;
  }
}

TEST(MakeDiff, HunksSplitBeyondSixUnchangedLines) {
  // Changes at lines 1 and 8 have 6 unchanged lines between them; at 1 and 9, seven.
  std::string base = Lines(1, 20);
  auto change = [&](std::vector<int> at) {
    std::string s;
    for (int i = 1; i <= 20; ++i) {
      bool c = std::find(at.begin(), at.end(), i) != at.end();
      s += (c ? "X" : "l") + std::to_string(i) + "\n";
    }
    return s;
  };
  std::string six = fo::MakeDiff(base, change({1, 8}), "f");
  EXPECT_EQ(tovrani::base::Split(six, "@@ -").size(), 2u) << six;
  EXPECT_NE(six.find("@@ -1,11 +1,11 @@"), std::string::npos) << six;

  std::string seven = fo::MakeDiff(base, change({1, 9}), "f");
  EXPECT_EQ(tovrani::base::Split(seven, "@@ -").size(), 3u) << seven;
  // Each hunk has 3 context lines on the side that faces the other.
  EXPECT_NE(seven.find("@@ -1,4 +1,4 @@\n-l1\n+X1\n l2\n l3\n l4\n@@ -6,7 +6,7 @@\n l6\n l7\n l8\n-l9\n+X9\n l10\n"),
            std::string::npos)
      << seven;
  EXPECT_NE(seven.back(), '\n');
}

// 2001 * 2000 = 4,002,000 pairs is over the limit, while 2000 * 2000 = 4,000,000 is still diffed;
// a change to kMaxDiffPairs can break either half.
TEST(MakeDiff, SummaryAboveTheTableLimit) {
  std::string a2001 = Lines(1, 2000) + "last";   // 2,001 pieces
  std::string b2000 = Lines(1, 1999) + "other";  // 2,000 pieces
  EXPECT_EQ(fo::MakeDiff(a2001, b2000, "big.txt"),
            "--- a/big.txt\n+++ b/big.txt\n@@ file changed: 2001 → 2000 lines (diff too large to render) @@");
  std::string a2000 = Lines(1, 1999) + "last";
  std::string d = fo::MakeDiff(a2000, b2000, "big.txt");
  EXPECT_EQ(d, "--- a/big.txt\n+++ b/big.txt\n@@ -1997,4 +1997,4 @@\n l1997\n l1998\n l1999\n-last\n+other");
}

// With no common line each table cell is zero, so ties alone decide the order. The insertion
// carries aIdx 2, the position in a after both removals.
TEST(DiffOps, RemovalsBeforeInsertionsAndLeftovers) {
  std::vector<std::string_view> a = {"a", "b"}, b = {"c"};
  auto ops = fo::diffOps(a, b);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].tag, '-');
  EXPECT_EQ(ops[0].text, "a");
  EXPECT_EQ(ops[1].tag, '-');
  EXPECT_EQ(ops[2].tag, '+');
  EXPECT_EQ(ops[2].aIdx, 2);
  EXPECT_EQ(ops[2].bIdx, 0);
}

}  // namespace
