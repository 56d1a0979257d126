// The answer gates' detectors and texts: the announced-action, truncation and link checks, the
// harness tool record and the reviewer's ledger.
#include "chat/gates.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace tovrani::chat {
namespace {

TEST(AnswerGates, DeclaresFutureAction) {
  // With 420 filler bytes the verb falls outside the window. The row with 380 leaves "run" inside
  // it, so the two rows hold the limit from both sides.
  const std::string far(420, 'x');
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"I'll run the tests now.", true},
      {"I\u2019ll run the tests now.", true},
      {"Ill run the tests now.", true},
      {"im going to edit the file", true},
      {"I\u2019m about to commit this.", true},
      {"Next, I fix the parser.", true},
      {"Let's build it.", true},
      {"Let\u2019s build it.", false},  // let's takes the plain apostrophe only
      {"I'll run the tests now, but I can't reach the runner.", false},
      {"The build failed. I will fix it.", false},  // an admission anywhere wins
      {"Let me know if you want anything else.", false},
      {"I'll " + far + " run it", false},  // the verb lies beyond the 400-byte window
      {"I will " + std::string(380, 'y') + " run it", true},
      {"Running tests will fix it.", false},
      {"Skilled people test things.", false},  // "ill" only as a word
      {"   ", false},
  };
  // The failure text is cut to 60 bytes, because the padded rows run to several hundred.
  for (const auto& c : cases) EXPECT_EQ(DeclaresFutureAction(c.text), c.want) << c.text.substr(0, 60);
}

// The two detectors are not opposites: a list item, a table row, a plain last word or an empty
// text is neither finished nor truncated. Both columns therefore have to be set for a new row.
TEST(AnswerGates, FinishedAndTruncated) {
  // The pad is 45 bytes, above the 40-byte minimum, so rows built on it depend on their endings
  // alone. It ends in "and" itself, which is why adding just a comma still reads as cut off.
  const std::string pad = "This sentence is long enough to be judged and";
  struct Case {
    std::string text;
    bool finished, truncated;
  } cases[] = {
      {std::string(35, 'a') + " the", false, false},  // 39 bytes: too short to judge
      {std::string(36, 'a') + " the", false, true},   // 40 bytes
      {pad + ",", false, true},
      {pad + " so,\n\n", false, true},
      {"- first item of a list that goes on and on and", false, false},
      {"| a table row that is long enough to judge | and", false, false},
      {pad + " **the**", false, true},
      {pad + " done.", true, false},
      {pad + " \U0001F680", true, false},
      {pad + " \u3002", true, false},
      {"```\ncode block that is long enough to be judged here\n```", true, false},
      {pad + " finally", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LooksFinished(c.text), c.finished) << c.text;
    EXPECT_EQ(LooksTruncated(c.text), c.truncated) << c.text;
  }
}

TEST(AnswerGates, LinksAndGrounding) {
  EXPECT_EQ(ExtractURLs("see https://a.com/x/. and (http://b.org/y), 'https://c.net/z'* and https://a.com/x"),
            (std::vector<std::string>{"https://a.com/x", "http://b.org/y", "https://c.net/z", "https://a.com/x"}));
  // Stripping repeats until no closing character is left; here the four characters "/.)]" go in
  // one call.
  EXPECT_EQ(NormalizeURL("https://e.com/a/.)]"), "https://e.com/a");

  // Each kind of source gets its own host name, so the expected list shows exactly which sources
  // vouch for a link.
  std::vector<provider::Message> msgs(5);
  msgs[0].Role = "system";
  msgs[0].Content = "docs at https://sys.example";
  msgs[1].Role = "assistant";
  msgs[1].Content = "I recall https://mine.example";  // an assistant never vouches for itself
  msgs[1].ToolCalls.resize(1);
  // Call arguments do vouch, unlike the assistant's prose, and nested values are searched too: the
  // "deep" link sits one object down.
  msgs[1].ToolCalls[0].Function.Arguments =
      Json{{"url", "https://called.example/p"}, {"n", {{"deep", "https://deep.example"}}}};
  // The result has a trailing slash that the answer lacks, so the match works only on normalized
  // links.
  msgs[2].Role = "tool";
  msgs[2].Content = "{\"body\":\"link https://result.example/\"}";
  msgs[3].Role = "user";
  // Index 3 is passed to UnverifiedLinks below as a message to leave out, so the link quoted here
  // stays unverified.
  msgs[3].Content = "nudge quoting https://quoted.example";
  msgs[4].Role = "user";
  msgs[4].Content = "hi";
  const std::string answer =
      "https://sys.example https://mine.example https://called.example/p/. https://deep.example "
      "https://result.example https://quoted.example https://seen.example https://mine.example";
  EXPECT_EQ(UnverifiedLinks(answer, msgs, {3}, {"https://seen.example"}),
            (std::vector<std::string>{"https://mine.example", "https://quoted.example"}));
  EXPECT_TRUE(UnverifiedLinks("no links", msgs, {}, {}).empty());
}

TEST(AnswerGates, ClaimTexts) {
  std::vector<std::string> seven;
  // Seven links against a list of five: the nudge counts all seven, prints the first five and
  // reports 7 - 5 = 2 as omitted.
  for (int i = 1; i <= 7; ++i) seven.push_back("https://x.example/" + std::to_string(i));
  const std::string nudge = ClaimNudge(seven);
  EXPECT_NE(nudge.find("cites 7 link(s) that were never seen in this run \u2014 not fetched, not returned by any "
                       "search: https://x.example/1 \u00b7 https://x.example/2 \u00b7 https://x.example/3 \u00b7 "
                       "https://x.example/4 \u00b7 https://x.example/5. (2 more omitted.) A link from memory"),
            std::string::npos)
      << nudge;
  EXPECT_EQ(ClaimNudge({"https://a"}).find("(more omitted"), std::string::npos);
  EXPECT_EQ(ClaimBanner({"https://a", "https://b"}),
            "\n\n\u26a0 Tovrani could not observe a fetch for 2 link(s) this run: https://a \u00b7 https://b \u2014 "
            "treat them as unconfirmed.");
}

// Finish carries only a tool name, so two open calls of the same name are told apart by recency
// alone.
TEST(TurnToolsRecord, PairsResultsAndBoundsLinks) {
  TurnTools t;
  EXPECT_EQ(t.Render(), "");
  t.Start("fetch", Json{{"url", "https://one.example"}, {"x", 1}});
  t.Start("fetch", Json{{"url", "https://two.example"}});
  t.Finish("fetch", "first result");            // lands on the later call
  t.Finish("fetch", "second result");           // and this one on the earlier
  t.Finish("shell", "error: no such command");  // never reported: a call of its own
  t.Start("run", Json::object());
  // Lines keep the order in which calls started, not finished. The url argument is shown and x is
  // left out, and a result starting with "error:" is marked as failed.
  EXPECT_EQ(t.Render(),
            "\u2022 fetch(url=https://one.example) \u2192 second result\n"
            "\u2022 fetch(url=https://two.example) \u2192 first result\n"
            "\u2022 shell() \u2192 FAILED: error: no such command\n"
            "\u2022 run() \u2192 (no result recorded)");
  // The result texts hold no links, so both entries come from the call arguments.
  EXPECT_EQ(t.GroundedURLs(), (std::set<std::string>{"https://one.example", "https://two.example"}));

  // Concurrent reporting stays consistent, and the link set stops at its bound.
  TurnTools many;
  // Four threads make 100 calls each, 400 in all, with 400 different links.
  std::vector<std::thread> th;
  for (int k = 0; k < 4; ++k) {
    // k is captured by value because the loop changes it while earlier threads still run; many is
    // shared by reference on purpose.
    th.emplace_back([&, k] {
      for (int i = 0; i < 100; ++i) {
        many.Start("get", Json{{"url", "https://h" + std::to_string(k) + ".example/" + std::to_string(i)}});
        many.Finish("get", "ok");
      }
    });
  }
  // The record is read only after the joins, so the counts below are final.
  for (auto& x : th) x.join();
  EXPECT_EQ(many.GroundedURLs().size(), TurnTools::kMaxURLs);
  const std::string r = many.Render();
  // Of the 400 calls 40 are printed, which leaves 360 for the closing line.
  EXPECT_NE(r.find("\n\u2026 360 more"), std::string::npos);
  // A Finish may land on another thread's call, but each one follows its own Start, so an open
  // call is there to take it and none is left without a result.
  EXPECT_EQ(r.find("no result recorded"), std::string::npos);
}

TEST(ReviewLedgers, FromTheConversation) {
  std::vector<provider::Message> msgs(4);
  msgs[0].Role = "assistant";
  msgs[0].ToolCalls.resize(3);
  // Runs of spaces and line breaks in the command collapse to single spaces, which keeps a call on
  // one ledger line.
  msgs[0].ToolCalls[0].Function = {"shell", Json{{"command", "make   test\n -j2"}, {"path", "x"}}};
  msgs[0].ToolCalls[1].Function = {"lookup", Json{{"q", std::string(150, 'z')}}};
  msgs[0].ToolCalls[2].Function = {"noargs", nullptr};
  msgs[1].Role = "tool";
  msgs[1].Content = "{\"ok\":false,\"error\":\"boom\"}";
  msgs[2].Role = "tool";
  msgs[2].Content = "error";  // exactly "error" is not a failure
  msgs[3].Role = "tool";
  // The name does not match the third call, "noargs", yet the result is paired with it: these
  // results carry no call id and are taken in order.
  msgs[3].ToolName = "stray";
  msgs[3].Content = "fine";
  // This call has no argument that is shown by name, so its whole JSON is printed, clipped to 100
  // bytes.
  const std::string want_lookup = "lookup(" + ClipLedger("{\"q\":\"" + std::string(150, 'z') + "\"}", 100) + ")";
  EXPECT_EQ(ToolLedger(msgs),
            "\u2022 shell(command=make test -j2) \u2192 FAILED: {\"ok\":false,\"error\":\"boom\"}\n"
            "\u2022 " +
                want_lookup +
                " \u2192 error\n"
                "\u2022 noargs() \u2192 fine");
  EXPECT_EQ(ClipLedger(std::string(120, 'a'), 100).size(), 99u + 3u);  // 99 bytes and the ellipsis
  EXPECT_EQ(ToolLedger({}), "(none \u2014 the answer used no tools)");
  TurnTools empty;
  // With the flag set and an empty record the ledger is reported as unknown, even though msgs does
  // contain calls.
  EXPECT_EQ(ReviewLedger(empty, msgs, true), kUnknownLedger);
  // Only the assistant message stays, so its three calls lose their results; the last line of the
  // ledger is enough to check that.
  msgs.resize(1);
  EXPECT_EQ(ToolLedger(msgs).substr(ToolLedger(msgs).rfind('\n') + 1), "\u2022 noargs() \u2192 (no result recorded)");
}

}  // namespace
}  // namespace tovrani::chat
