// The echo filter over split chunks, the whole-reply cleaning and the overflow explanation.
#include <gtest/gtest.h>

#include "chat/gates.hpp"

namespace tovrani::chat {
namespace {

// Sixteen hex digits, within the 32 that the tail pattern holds back.
const std::string N = "0123456789abcdef";

TEST(EchoFilter, ChunkSplits) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    // Runs parallel to chunks; an empty string means the whole chunk was held or cut, as with
    // "[TOV-OOB 0123".
    std::vector<std::string> shown;  // what each chunk lets through
    // What Flush returns after the last chunk, empty unless an unfinished tail is still held.
    std::string flushed;
  } cases[] = {
      {"marker split in its tag", {"ok [TOV-O", "OB " + N + "] echo [/TOV-OOB] done"}, {"ok ", "echo done"}, ""},
      {"marker split in the nonce", {"[TOV-OOB 0123", "456789abcdef] hi"}, {"", "hi"}, ""},
      {"bracket at a chunk's end is held", {"a [", "b c"}, {"a ", "[b c"}, ""},
      {"lower case cannot start a tag", {"x [a"}, {"x [a"}, ""},
      {"closing tag before any marker stays", {"stray [/TOV-OOB] text"}, {"stray [/TOV-OOB] text"}, ""},
      {"bare nonce", {"the code " + N + " leaked"}, {"the code leaked"}, ""},
      {"another nonce is left alone", {"[TOV-OOB ffffffffffffffff] x"}, {"[TOV-OOB ffffffffffffffff] x"}, ""},
      {"held tail shows at the end", {"end [TOV"}, {"end "}, "[TOV"},
      {"tag seen earlier goes bare too", {"[NOTE " + N + "]a", " [NOTE] b"}, {"a", " b"}, ""},
      {"too many hex digits is no marker",
       {"[TOV-OOB " + std::string(33, 'a')},
       {"[TOV-OOB " + std::string(33, 'a')},
       ""},
  };
  for (const auto& c : cases) {
    // A new filter for each case, since learned tag names, the held tail and the last shown byte
    // would otherwise carry over.
    OOBEchoFilter f(N);
    // Stops the test on a badly written case, because the loop below indexes shown by chunk
    // number.
    ASSERT_EQ(c.chunks.size(), c.shown.size()) << c.name;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(f.Feed(c.chunks[i]), c.shown[i]) << c.name << " #" << i;
    EXPECT_EQ(f.Flush(), c.flushed) << c.name;
  }
  OOBEchoFilter none("");
  // An empty nonce passes the chunk through without storing it, so Flush has nothing to return.
  EXPECT_EQ(none.Feed("[TOV-OOB x"), "[TOV-OOB x");
  EXPECT_EQ(none.Flush(), "");
}

TEST(EchoFilter, WholeReply) {
  // The double space, four newlines and trailing space would each be altered by the tidying, so
  // equality proves the early return.
  const std::string plain = "a  b\n\n\n\nc [/TOV-OOB] ";
  EXPECT_EQ(SanitizeOOBEcho(plain, N), plain);  // no nonce: byte for byte
  // The opening marker teaches the filter its name, so the bare closing tag goes too. The mixed
  // blanks shrink to one space, the four newlines to two, and the trailing space is trimmed.
  EXPECT_EQ(SanitizeOOBEcho("[TOV-OOB " + N + "] hi \t there\n\n\n\nok [/TOV-OOB] ", N), "hi there\n\nok");
  // The nonce does occur, so cleaning runs and removes it; the trailing space left behind is
  // trimmed.
  EXPECT_EQ(SanitizeOOBEcho("x [/TOV-OOB] " + N, N), "x [/TOV-OOB]");  // the tag was never seen with the nonce
  EXPECT_EQ(SanitizeOOBEcho("x", ""), "x");
}

TEST(OverflowExplanation, Table) {
  std::vector<provider::Message> history(2);
  history[0].Content = std::string(4000, 'h');
  history[1].Content = std::string(3, 'h');
  // The sizes become tokens at four bytes each, rounded up: 400 give 100, 800 give 200, 7 give 2
  // and 40 give 10.
  const PromptAccounting big_history = AccountPrompt(std::string(400, 's'), std::string(800, 't'), std::string(7, 'x'),
                                                     std::string(40, 'u'), 3, history);
  EXPECT_EQ(big_history.system, 100);
  EXPECT_EQ(big_history.tools, 200);
  EXPECT_EQ(big_history.summary, 2);
  EXPECT_EQ(big_history.conversation, 1001);
  EXPECT_EQ(big_history.user, 10);
  EXPECT_TRUE(big_history.HistoryDominates());
  // Same history, but 8000 bytes of tools make 2000 tokens against 1001 for the conversation, so
  // the fixed part now outweighs it.
  const PromptAccounting big_tools =
      AccountPrompt(std::string(400, 's'), std::string(8000, 't'), "", "hi", 40, history);
  EXPECT_FALSE(big_tools.HistoryDominates());

  const std::string where =
      "3 tool schemas \u2248 200 tokens \u00b7 system prompt \u2248 100 \u00b7 summary \u2248 2 \u00b7 "
      "conversation \u2248 1001 \u00b7 your message \u2248 10.";
  struct Case {
    int64_t prompt, window;
    PromptAccounting acc;
    std::string source;
    bool repairing;
    // Only the start and end of the text are compared, so a case may leave out the middle. The
    // second case has no token count and expects the sum 100 + 200 + 2 + 1001 + 10 = 1313; its
    // unknown source adds no parentheses.
    std::string head, tail;
  } cases[] = {
      {9000, 8192, big_history, "ollama_show", true,
       "This turn did not fit: about 9000 tokens were assembled for a 8192-token window (read from the model).\n"
       "Where it went: " +
           where,
       "\nThe conversation is the largest part, so Tovrani is summarizing it now and retrying this turn once."},
      {0, 0, big_history, "something_else", true,
       "This turn did not fit: about 1313 tokens (estimated) were assembled for a 0-token window.\nWhere it went: ",
       "summarizing it now and retrying this turn once."},
      {9000, 8192, big_history, "user_num_ctx", false,
       "This turn did not fit: about 9000 tokens were assembled for a 8192-token window (your setting).",
       "\nThe conversation is the largest part, but it is not being summarized for this turn. Start a new chat, send "
       "a shorter message, or raise this model's context size in Models \u2192 settings."},
      {9000, 8192, big_tools, "cloud_declared", true,
       "This turn did not fit: about 9000 tokens were assembled for a 8192-token window (declared by the provider).",
       "\nThe fixed overhead alone (tools + system prompt) does not leave room for this conversation, so summarizing "
       "cannot fix it. Raise this model's context size in Models \u2192 settings, or turn off tools/MCP servers you "
       "are not using for this chat."},
  };
  for (const auto& c : cases) {
    const std::string s =
        OverflowExplanation(c.prompt, c.window, c.acc, "m", OverflowWindowSource(c.source), c.repairing);
    EXPECT_EQ(s.substr(0, c.head.size()), c.head) << s;
    // Must hold before the subtraction below: a shorter text would wrap the unsigned position and
    // make substr throw.
    ASSERT_GE(s.size(), c.tail.size());
    EXPECT_EQ(s.substr(s.size() - c.tail.size()), c.tail) << s;
    if (!c.repairing) {
      EXPECT_EQ(s.find("summarizing it now"), std::string::npos);
    }
  }
  // Both keys occur in the source, and the one listed earlier in the table wins though it stands
  // second here.
  EXPECT_EQ(OverflowWindowSource("gguf_metadata+llama_server_props"), "set at model launch");
  EXPECT_EQ(OverflowWindowSource(""), "");
}

}  // namespace
}  // namespace tovrani::chat
