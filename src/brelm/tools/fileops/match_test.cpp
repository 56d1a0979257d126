/*
 * Checks how an edit's old text is found in a file: which matching step wins, the byte spans it
 * returns, the hit limit, and the message for a miss. Spans are half-open offsets into the
 * original text, so replaceSpans can take them unchanged. The functions are called directly, with
 * no Handler or file on disk.
 */
#include "brelm/tools/fileops/match.hpp"

#include <gtest/gtest.h>

namespace fo = tovrani::brelm::tools::fileops;

namespace {

TEST(Locate, Cascade) {
  struct Case {
    const char* name;
    std::string text, old;
    std::string_view step;  // empty: not found
    std::vector<fo::span> spans;
  };
  // Offsets count bytes of the file text, not of the needle. In the CRLF case the lines add up to
  // 12 + 11 + 4 = 27, the last 4 being two spaces, the brace and its CR.
  const Case cases[] = {
      {"exact, two of three hits", "ab ab ab", "ab", fo::kExact, {{0, 2}, {3, 5}}},
      {"escape drift", "a\n\tb\n", "a\\n\\tb", fo::kEscapeDrift, {{0, 4}}},
      {"trailing space", "x  \ny\t\nz\n", "x\ny", fo::kTrailingSpace, {{0, 6}}},
      // Carriage returns are not trailing blanks; the indent step takes the last CR with it.
      {"crlf indent drift",
       "  if (a) {\r\n    go();\r\n  }\r\nrest\r\n",
       "if (a) {\ngo();\n}",
       fo::kIndentDrift,
       {{0, 27}}},
      {"one line indentation differs", "    foo();\n", "foo ();", "", {}},
      {"only blank lines", "\n\n\n", " \n ", "", {}},
      {"empty old", "abc", "", "", {}},
      {"needle ending in newline needs a blank-normalised last line", "a\nb\n", "a\n", fo::kExact, {{0, 2}}},
  };
  for (const auto& c : cases) {
    auto r = fo::locate(c.text, c.old);
    EXPECT_EQ(r.found, !c.step.empty()) << c.name;
    EXPECT_EQ(r.step, c.step) << c.name;
    EXPECT_EQ(r.spans, c.spans) << c.name;
  }
}

TEST(Locate, AllHitsWhenAsked) {
  auto r = fo::locate("x x x x", "x", fo::kAllHits);
  ASSERT_EQ(r.spans.size(), 4u);
  // The offsets refer to the unedited text, so a longer replacement must not shift later hits: 7
  // bytes become 11.
  EXPECT_EQ(fo::replaceSpans("x x x x", r.spans, "yy"), "yy yy yy yy");
  auto lines = fo::locate(" a\n b\n a\n b\n a\n b\n", "a\nb", fo::kAllHits);
  EXPECT_EQ(lines.step, fo::kIndentDrift);
  EXPECT_EQ(lines.spans.size(), 3u);
}

TEST(Locate, UnescapeOnlyKnownPairs) {
  // An escaped backslash is consumed as a pair, so the n after it stays a letter; the unknown \q
  // keeps its backslash.
  EXPECT_EQ(fo::unescape(R"(a\nb\\n\q\"")"), "a\nb\\n\\q\"\"");
  EXPECT_EQ(fo::trimUnicodeSpace("\u00a0 x \u3000\r"), "x");
}

TEST(NotFoundHint, SimilarLinesOrAdvice) {
  std::string text = "int main() {\n  return 0;\n}\n}\n}\n}\n";
  EXPECT_EQ(fo::notFoundHint(text, "  return 1;", "m.c"),
            "old_string not found in m.c. Its first line does not appear in the file at all — re-read the file "
            "(file_read) and quote the text exactly as it is now; do not reconstruct it from memory.");
  // A lone brace qualifies because the needle contains it; the scan stops at the third line.
  EXPECT_EQ(fo::notFoundHint(text, "int main() {}\nx", "m.c"),
            "old_string not found in m.c, but similar lines exist:\n  line 1: int main() {\n  line 3: }\n"
            "  line 4: }\nRe-read that region with file_read and copy old_string verbatim from the output.");
  // A blank first line gives nothing to compare, so the message carries neither similar lines nor
  // advice.
  EXPECT_EQ(fo::notFoundHint(text, "   \nreturn", "m.c"), "old_string not found in m.c");
  EXPECT_EQ(fo::notFoundHint("    foo();\n", "foo();", "m.c"),
            "old_string not found in m.c, but similar lines exist:\n  line 1: foo();\n"
            "Re-read that region with file_read and copy old_string verbatim from the output.");
}

}  // namespace
