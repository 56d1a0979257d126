/*
 * Exercises Handle and Clip against an in-memory searcher, with no real store. Recorder keeps the
 * arguments of its latest search, so the tests can check both the JSON returned and what was
 * passed down. The first test covers argument parsing and the error replies; the second covers
 * byte-exact truncation and the shape of a reply with hits.
 */
#include "brelm/tools/recall/recall.hpp"

#include <gtest/gtest.h>

namespace tovrani::brelm::tools::recall {
namespace {

// Records what it was asked and answers with fixed hits or an error.
struct Recorder final : tovrani::recall::Searcher {
  std::vector<tovrani::recall::Hit> hits;
  // Non-empty text makes Search fail with it; empty text returns hits.
  std::string fail;
  std::string session, query, current;
  // No case passes -1 as a limit, so this value means Search was not reached.
  int limit = -1;
  base::Result<std::vector<tovrani::recall::Hit>> Search(std::string_view s, std::string_view q, int l,
                                                         std::string_view c) override {
    // Recorded before the failure check, so arguments are kept even when the search fails.
    session = s, query = q, limit = l, current = c;
    if (!fail.empty()) return base::Fail(fail);
    return hits;
  }
};

TEST(Recall, ArgumentsAndErrors) {
  auto rec = std::make_shared<Recorder>();
  Handler h{rec};
  // An empty err marks a case that must reach the searcher; limit is then the value it should
  // receive. For the others it stays -1.
  struct Case {
    Json args;
    std::string err;
    int limit;
  };
  const Case cases[] = {
      {{{"query", " deploy "}, {"session_id", " s1 "}, {"limit", 3.9}, {"current_message_id", " m9 "}}, "", 3},
      {{{"query", "deploy"}, {"session_id", "s1"}, {"limit", "3"}}, "", 6},
      {{{"query", "deploy"}, {"session_id", "s1"}, {"limit", 0}}, "", 0},
      {{{"query", "deploy"}, {"session_id", "s1"}}, "", 6},
      {{{"query", "  "}, {"session_id", "s1"}},
       "session_recall needs a `query` — the topic or term to find in this conversation",
       -1},
      {{{"query", 5}, {"session_id", "s1"}},
       "session_recall needs a `query` — the topic or term to find in this conversation",
       -1},
      {{{"query", "x"}}, "session_recall has no conversation to search (no session)", -1},
  };
  for (const auto& c : cases) {
    // Clears the limit left by the previous case; otherwise a rejected request could not be told
    // from one that was searched.
    rec->limit = -1;
    Json r = h.Handle("session_recall", c.args);
    SCOPED_TRACE(c.args.dump());
    if (c.err.empty()) {
      // The recorder holds no hits in this test, so a successful search reports found as false.
      EXPECT_EQ(r["found"], false);
      EXPECT_EQ(rec->limit, c.limit);
      EXPECT_EQ(rec->query, "deploy");
      EXPECT_EQ(rec->session, "s1");
    } else {
      EXPECT_EQ(r, Json({{"error", c.err}}));
      EXPECT_EQ(rec->limit, -1);
    }
  }
  // The fourth case was the last to reach Search and had no message id, which overwrote the "m9"
  // from the first. The rejected cases after it left the record untouched, so the first is run
  // again to check the trimmed id.
  EXPECT_EQ(rec->current, "");
  h.Handle("session_recall", cases[0].args);
  EXPECT_EQ(rec->current, "m9");

  // Stays set for the rest of the test. The two checks after the next one still get their own
  // errors, because a missing searcher and an unknown tool name are caught before any search.
  rec->fail = "db locked";
  EXPECT_EQ(h.Handle("session_recall", cases[0].args), Json({{"error", "session_recall failed: db locked"}}));
  EXPECT_EQ(Handler{}.Handle("session_recall", cases[0].args),
            Json({{"error", "session_recall is unavailable in this run (no session store attached)"}}));
  EXPECT_EQ(h.Handle("recall", Json::object()), Json({{"error", "unknown recall tool \"recall\""}}));
}

TEST(Recall, HitsAndClip) {
  const std::string note = "\n…[message truncated at 2000 chars — recall it by turn number for more]";
  // 1999 ASCII bytes then "é" (2 bytes): 2001 bytes, the cut splits the character.
  std::string split = std::string(1999, 'a') + "é";
  // Exactly 2000 bytes, the largest content returned without a note.
  std::string exact = std::string(1998, 'b') + "é";
  std::string euro = std::string(1998, 'c') + "€";  // 2001 bytes, cut splits a 3-byte char
  EXPECT_EQ(Clip(exact), exact);
  EXPECT_EQ(Clip(split), std::string(1999, 'a') + note);
  EXPECT_EQ(Clip(euro), std::string(1998, 'c') + note);
  // The cut falls between ASCII characters, so all 2000 bytes are kept and only the note is added.
  EXPECT_EQ(Clip(std::string(2001, 'd')), std::string(2000, 'd') + note);

  auto rec = std::make_shared<Recorder>();
  // Fields run role, content, model, turn. The first hit has an empty model, so its message must
  // lack the "model" key, while the second must carry it.
  rec->hits = {{"user", split, "", 4}, {"assistant", "ok", "m1", 5}};
  Json r = Handler{rec}.Handle("session_recall", {{"query", "q"}, {"session_id", "s"}});
  // Compares the whole object, so an extra or missing key fails the test as well as a wrong value.
  EXPECT_EQ(
      r, Json({{"ok", true},
               {"found", true},
               {"query", "q"},
               {"count", 2},
               {"messages", Json::array({{{"role", "user"}, {"turn", 4}, {"content", std::string(1999, 'a') + note}},
                                         {{"role", "assistant"}, {"turn", 5}, {"content", "ok"}, {"model", "m1"}}})}}));
}

}  // namespace
}  // namespace tovrani::brelm::tools::recall
