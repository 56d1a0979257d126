// The reviewer's verdicts: reading them, the rules that send an answer back, and the texts
// built from them.
#include <gtest/gtest.h>

#include "chat/gates.hpp"

namespace tovrani::chat {
namespace {

// The cases take both routes through ParseVerdict: text that is JSON as a whole, and an object
// buried in chatter, whose unknown key "x" is ignored. A wrong type, no braces and braces in the
// wrong order must all give an error.
TEST(ReviewVerdicts, Parse) {
  struct Case {
    std::string text;
    bool ok;
    bool pass;
    std::string category;
    std::size_t problems;
  } cases[] = {
      {R"({"pass":true,"category":"none"})", true, true, "none", 0},
      {R"(Sure! Here is my verdict: {"pass":false,"category":"fabrication","problems":["a","b"],"x":1} hope it helps)",
       true, false, "fabrication", 2},
      {R"({"category":"incomplete","problems":null})", true, false, "incomplete", 0},  // missing keys: zero values
      {R"({"pass":"yes","category":"none"})", false, false, "", 0},
      {"no json at all", false, false, "", 0},
      {"} backwards {", false, false, "", 0},
  };
  for (const auto& c : cases) {
    auto v = ParseVerdict(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    // For a rejected text there is no verdict to compare, so the other expected values in its row
    // are unused.
    if (!v) continue;
    EXPECT_EQ(v->Pass, c.pass) << c.text;
    EXPECT_EQ(v->Category, c.category);
    EXPECT_EQ(v->Problems.size(), c.problems);
  }
  // The error quotes the first 120 characters, not bytes.
  std::string long_text;
  // Each character takes two bytes, so a cut at 120 bytes would keep only 60 of them and the
  // comparison below would show it.
  for (int i = 0; i < 130; ++i) long_text += "\u00e9";
  auto bad = ParseVerdict(long_text);
  ASSERT_FALSE(bad);
  std::string first120;
  for (int i = 0; i < 120; ++i) first120 += "\u00e9";
  EXPECT_EQ(bad.error().Message(), "unparseable reviewer verdict: " + first120);
}

// The rows give pass, category, problems and must_fix in that order. "Style " and " NONE" check
// that case and spaces are ignored; the empty and made-up categories check that anything unknown
// still asks for a revision.
TEST(ReviewVerdicts, RulesAndTexts) {
  struct Case {
    ReviewVerdict v;
    bool revise, advisory;
  } cases[] = {
      {{true, "none", {}, ""}, false, false},
      {{true, "style", {"too long"}, ""}, false, true},
      {{false, "Style ", {"tone"}, ""}, false, true},
      {{false, " NONE", {}, ""}, false, false},
      {{false, "", {}, ""}, true, false},
      {{false, "made-up", {"x"}, ""}, true, false},
      {{false, "fabrication", {"p1"}, ""}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.NeedsRevision(), c.revise) << c.v.Category;
    EXPECT_EQ(c.v.Advisory(), c.advisory) << c.v.Category;
  }

  // Six problems are one more than the critique lists and three more than the banner and the note
  // list, so each cut is visible.
  const ReviewVerdict many{false, "fabrication", {"p1", "p2", "p3", "p4", "p5", "p6"}, "Cite the test output."};
  EXPECT_EQ(ReviewCritique(many),
            "A reviewer checked your answer above against the task and the actions taken and found a correctness "
            "problem. Problems: p1 \u00b7 p2 \u00b7 p3 \u00b7 p4 \u00b7 p5. Revise the answer above: keep everything "
            "that was correct and grounded, fix only what is named. Cite the test output.");
  // With no problems and a blank must_fix both optional parts vanish, with no doubled or trailing
  // space left behind.
  EXPECT_EQ(ReviewCritique(ReviewVerdict{false, "", {}, "  "}),
            "A reviewer checked your answer above against the task and the actions taken and found a correctness "
            "problem. Revise the answer above: keep everything that was correct and grounded, fix only what is named.");
  EXPECT_EQ(ReviewBanner(many), "\n\n\u26a0 Review flagged, unresolved after revision: p1 \u00b7 p2 \u00b7 p3");
  EXPECT_EQ(ReviewBanner(ReviewVerdict{}),
            "\n\n\u26a0 Review: a reviewer failed this answer against its rules and a revision did not resolve it.");
  EXPECT_EQ(ReviewAdvisoryNote(many), "review: pass \u2014 style notes (not acted on): p1 \u00b7 p2 \u00b7 p3");
  // One letter for each part makes the exact order and the blank lines between sections easy to
  // compare.
  EXPECT_EQ(ReviewUserMessage("C", "T", "L", "A"),
            "CONTEXT (persona and operating brief \u2014 style preferences here are advisory, not correctness "
            "rules):\nC\n\nTASK:\nT\n\nACTIONS TAKEN:\nL\n\nANSWER:\nA\n\nJudge it. JSON only.");
}

}  // namespace
}  // namespace tovrani::chat
