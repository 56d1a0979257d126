// Mid-turn folding: pressure, estimates, what a pass folds, its anchors and its block text.
#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "chat/chat.hpp"
#include "chat/compaction.hpp"

namespace tovrani::chat {
namespace {

// The id stays empty unless given, and planMidTurn finds the user's message by id, so a test must
// set one on that row.
provider::Message Row(std::string role, std::string content, std::string id = "") {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ID = std::move(id);
  return m;
}

TEST(MidTurn, PressureAndEstimates) {
  struct Case {
    int64_t est, window;
    bool want;
  };
  // Covers both sides of the threshold (0.85 * 8000 = 6800), a window that leaves nothing after
  // the 1344 tokens, and the smallest one that leaves something: at 1345 the limit is 0.85, which
  // an estimate of 1 passes.
  for (const auto& c : std::vector<Case>{{1, 1344, false},
                                         {6800, 9344, true},
                                         {6799, 9344, false},
                                         {0, 9344, false},
                                         {100000, 0, false},
                                         {1, 1345, true}}) {
    EXPECT_EQ(midTurnPressured(c.est, c.window), c.want) << c.est << " of " << c.window;
  }
  // No row estimate gives 0 even though an overhead is known; with both present, the overhead is
  // used and the tools text ignored.
  EXPECT_EQ(midTurnEstimate(0, 50, "xxxx"), 0);
  EXPECT_EQ(midTurnEstimate(100, 50, "xxxx"), 150);
  EXPECT_EQ(midTurnEstimate(100, 0, std::string(400, 'x')), 200);  // (400 + 3) / 4

  const std::vector<provider::Message> list = {Row("system", std::string(396, 's')), Row("user", "hi"),
                                               Row("assistant", std::string(36, 'a'))};
  // Sent rows: (396+3)/4+4 = 103 and (2+3)/4+4 = 5; the added row (36+3)/4+4 = 13.
  EXPECT_EQ(midTurnAnchoredEstimate(list, 500, 2), 513);
  EXPECT_EQ(midTurnAnchoredEstimate(list, 107, 2), 0);  // measured below the rows it was sent
  EXPECT_EQ(midTurnAnchoredEstimate(list, 500, 0), 0);
  EXPECT_EQ(midTurnAnchoredEstimate(list, 0, 2), 0);
  // Four rows sent but three in the list: the measurement cannot belong to this list.
  EXPECT_EQ(midTurnAnchoredEstimate(list, 500, 4), 0);

  // Excluded rows behind the fold are gone; the block itself is excluded.
  EXPECT_EQ(midTurnShiftClaims({1, 3, 5, 9}, 3, 4), (std::set<std::size_t>{1, 3, 4}));
  EXPECT_EQ(midTurnShiftClaims({}, 2, 3), (std::set<std::size_t>{3}));
}

TEST(MidTurn, PlanFoldsTheTurnsOwnRows) {
  // The assistant and tool rows together hold folded_bytes, which must be at least 10 or the
  // unsigned subtraction wraps. Rows 0 and 1 come before the user's message at index 2 and must
  // stay out of the plan.
  auto list = [](std::size_t folded_bytes) {
    return std::vector<provider::Message>{
        Row("system", "sys"),
        Row("user", "older question", "m-1"),
        Row("user", "do it", "m-2"),
        Row("assistant", std::string(folded_bytes - 10, 'a')),
        Row("tool", "0123456789"),
        Row("user", "also check the tests"),  // a steering message: kept verbatim
        Row("user", "TOOL RESULT (x): done"),
        Row("user", "- [ ] ledger item"),
    };
  };
  struct Case {
    std::size_t bytes;
    bool compressible;
  };
  // "TOOL RESULT (x): done" is 21 bytes long and is folded as well, so the two cases total 3999
  // and 4000, one on each side of the limit.
  for (const auto& c : std::vector<Case>{{3999 - 21, false}, {4000 - 21, true}}) {
    auto p = planMidTurn(list(c.bytes), "m-2", 7);
    EXPECT_EQ(p.userIndex, 2);
    EXPECT_EQ(p.foldedChars, static_cast<int64_t>(c.bytes) + 21);
    EXPECT_EQ(p.compressible, c.compressible) << c.bytes;
    ASSERT_EQ(p.folded.size(), 3u);
    EXPECT_EQ(p.userTexts, std::vector<std::string>{"also check the tests"});
    ASSERT_TRUE(p.ledger);
    EXPECT_EQ(p.ledger->Content, "- [ ] ledger item");
  }
  EXPECT_FALSE(planMidTurn(list(5000), "", -1).compressible);     // no stored user message
  EXPECT_FALSE(planMidTurn(list(5000), "m-9", -1).compressible);  // not in the list
  // Cutting the list to three rows leaves the user's message as the last one.
  auto last = list(5000);
  last.resize(3);
  EXPECT_FALSE(planMidTurn(last, "m-2", -1).compressible);  // nothing after it
}

TEST(MidTurn, AnchorsShareFortySlotsWithRecoveryPaths) {
  // Each spill path matches both the recovery and the general path pattern; the shared seen set
  // keeps an accepted one from being listed twice.
  auto with_paths = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "output saved at /spill/r" + std::to_string(i) + ".txt\n";
    for (int i = 0; i < 30; ++i) text += "see /src/file" + std::to_string(i) + ".cpp ";
    return std::vector<provider::Message>{Row("tool", text)};
  };
  struct Case {
    int paths;
    std::size_t want_paths, want_anchors;
  };
  for (const auto& c : std::vector<Case>{{21, 20, 10}, {6, 6, 17}, {0, 0, 20}}) {
    auto [anchors, paths] = anchorIndex(with_paths(c.paths));
    EXPECT_EQ(paths.size(), c.want_paths) << c.paths;
    EXPECT_EQ(anchors.size(), c.want_anchors) << c.paths;
  }
  auto [anchors, paths] =
      anchorIndex({Row("tool", "$ make test;\nfetched https://example.org/a?b=1), then ./src/x.cpp,")});
  // Within a row the order follows the patterns (paths, URLs, commands), not the text. The URL
  // pattern itself stops at ")", the path pattern stops before the comma, and Normalise removes
  // the ";" after the command.
  EXPECT_EQ(anchors, (std::vector<std::string>{"./src/x.cpp", "https://example.org/a?b=1", "$ make test"}));
  EXPECT_TRUE(paths.empty());
}

TEST(MidTurn, BlockText) {
  // The whole text is compared, so any change of wording in midTurnBlock has to be repeated here.
  // The padded summary and user text show that both are trimmed.
  EXPECT_EQ(midTurnBlock(2, "  - did a\n", {" steer "}, {"/a.txt"}, {"/s/1.txt", "/s/2.txt"}),
            "[Tovrani \u00b7 this turn was compacted (pass 2): the earlier steps of THIS turn were replaced by the "
            "summary below to make room to continue. Nothing is lost \u2014 full tool outputs stay on disk (see "
            "RECOVERY).]\n\nSUMMARY OF EARLIER STEPS THIS TURN:\n- did a\n\nUSER MESSAGES THIS TURN (verbatim \u2014 "
            "these remain authoritative):\n- steer\n\nANCHORS SEEN THIS TURN (files \u00b7 URLs \u00b7 commands):\n- "
            "/a.txt\n\nRECOVERY: the complete tool outputs are saved at: /s/1.txt \u00b7 /s/2.txt \u2014 reopen any of "
            "them with file_read(path=\u2026) or search them with file_search(query=\u2026, path=\u2026). Continue the "
            "task from here; do not redo steps the summary records as done; the latest user message remains "
            "authoritative.");
  // With all lists empty, both optional headings vanish and RECOVERY advises running a tool again.
  EXPECT_EQ(midTurnBlock(1, "s", {}, {}, {}),
            "[Tovrani \u00b7 this turn was compacted (pass 1): the earlier steps of THIS turn were replaced by the "
            "summary below to make room to continue. Nothing is lost \u2014 full tool outputs stay on disk (see "
            "RECOVERY).]\n\nSUMMARY OF EARLIER STEPS THIS TURN:\ns\n\nRECOVERY: re-run a tool if you need an exact "
            "value the summary does not carry. Continue the task from here; do not redo steps the summary records as "
            "done; the latest user message remains authoritative.");
}

}  // namespace
}  // namespace tovrani::chat
