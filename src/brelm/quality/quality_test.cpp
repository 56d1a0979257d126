/*
 * Runs the quality check over a table of answers that sit on both sides of its limits, then
 * compares complete summaries. Exact issue lists fix the wording and the order of the findings as
 * well as their presence.
 */
#include "brelm/quality/quality.hpp"

#include <gtest/gtest.h>

namespace tovrani::brelm::quality {
namespace {

// Shared by both tests, since the truncation text appears in an issue list and again inside a
// summary.
const std::string kTrunc =
    "OUTPUT TRUNCATED: generation hit the token limit (done_reason=length). The task is too big for one call — split "
    "it into smaller subtasks.";

TEST(Quality, ChecksInOrder) {
  // The short-answer rule needs a task of more than 200 bytes, so 201 triggers it and 200 does
  // not.
  const std::string task201(201, 't'), task200(200, 't');
  // Three openers against two closers. Without an HTML marker this passes; with the doctype in
  // front it costs 0.2.
  const std::string divs = "<div><div><div></div></div>";
  struct Case {
    std::string name, task, out, reason;
    std::vector<std::string> issues;
    double confidence;
  } cases[] = {
      {"clean", "write x", "a fine answer", "stop", {}, 1.0},
      {"truncated empty", "t", "  \n", "length", {kTrunc, "empty output"}, 0.0},
      {"short for long task",
       task201,
       std::string(39, 'a'),
       "stop",
       {"suspiciously short output (39 chars) for a substantial task"},
       0.6},
      {"short for 200-byte task", task200, std::string(39, 'a'), "stop", {}, 1.0},
      {"three fences",
       "t",
       "```a``` ```b and more text here",
       "stop",
       {"unbalanced ``` code fences — output likely cut off mid-block"},
       0.7},
      {"four fences", "t", "```a``` ```b```", "stop", {}, 1.0},
      {"divs without html", "t", divs, "stop", {}, 1.0},
      {"divs with doctype",
       "t",
       "<!DOCTYPE html>\n" + divs,
       "stop",
       {"unclosed <div> tag (3 open vs 2 closed) — HTML likely incomplete"},
       0.8},
      {"refusal once",
       "t",
       "As an AI, I cannot do that for you",
       "stop",
       {"output opens like a refusal/meta-commentary, not the requested artifact"},
       0.5},
      {"refusal late", "t", std::string(120, 'x') + " i cannot", "stop", {}, 1.0},
  };
  // OK must agree with an empty issue list in every row. Confidence is compared with a tolerance
  // because the penalties are subtracted in floating point.
  for (const auto& c : cases) {
    Report r = Check(c.task, c.out, c.reason);
    EXPECT_EQ(r.Issues, c.issues) << c.name;
    EXPECT_EQ(r.OK, c.issues.empty()) << c.name;
    EXPECT_NEAR(r.Confidence, c.confidence, 1e-9) << c.name;
    EXPECT_EQ(r.Truncated, c.reason == "length") << c.name;
  }
}

// A truncated report must advise splitting the task, while another failure asks for corrective
// feedback. "fine" passes despite its four characters, because the task is short too.
TEST(Quality, Summaries) {
  EXPECT_EQ(Check("t", "fine", "stop").Summary(), "✅ quality gate: PASS (confidence 1.00)");
  EXPECT_EQ(Check("t", "", "length").Summary(),
            "⚠️ quality gate: FAIL (confidence 0.00)\n  • " + kTrunc +
                "\n  • empty output\n  → DO NOT use this output. Re-delegate as 2+ smaller subtasks (each well under "
                "the size limit), or escalate only if splitting is impossible.");
  EXPECT_EQ(
      Check("t", "", "stop").Summary(),
      "⚠️ quality gate: FAIL (confidence 0.10)\n  • empty output\n  → Review the gaps above; re-delegate with "
      "corrective feedback in the task, or fix minor issues yourself during integration.");
}

}  // namespace
}  // namespace tovrani::brelm::quality
