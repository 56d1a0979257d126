/*
 * Checks the terminal chat's pieces one at a time: event formatting, reply parsing, line reading,
 * the question asker, the tool gate and the start without a model. The pure functions are driven
 * by tables of input and expected text. The reading classes get the read end of a pipe that the
 * test fills and closes, which stands in for a user typing and then ending the input. What they
 * print goes to a temporary file that is read back and compared, escape codes included.
 */
#include "engine/terminal.hpp"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "fakes/test_support.hpp"

namespace tovrani::engine {
namespace {

using brelm::tools::ask::Answer;
using brelm::tools::ask::Option;
using brelm::tools::ask::Question;
using Json = base::json::Json;

// Builds an event with just a topic and data, the two fields the formatting table varies.
bus::Event Ev(std::string topic, Json data) {
  bus::Event e;
  e.Topic = std::move(topic);
  e.Data = bus::MakeData(std::move(data));
  return e;
}

TEST(PrintTTY, Formats) {
  // 200 characters is longer than both cuts tested below: tool arguments stop after 160, counted
  // with the leading s=", and a quality summary stops after 120. Each cut text ends in an
  // ellipsis.
  const std::string long_text(200, 'x');
  struct Case {
    std::string topic;
    Json data;
    std::string want;
  } cases[] = {
      {"model.token", {{"text", "Hel"}}, "Hel"},
      {"delegate.token", {{"text", "lo\n"}}, "lo\n"},
      {"model.token", {{"text", 5}}, ""},
      // Arguments as key=value on one line: texts quoted, their line breaks and escape bytes
      // written out, anything else as JSON.
      {"chat.tool_call",
       {{"tool", "file_write"},
        {"args", {{"path", "a.txt"}, {"content", "x\n\33[2Jy"}, {"limit", 20}, {"deep", {{"b", true}, {"a", 1.5}}}}}},
       "\n\33[33m⚙ file_write\33[0m \33[2mcontent=\"x\\n\\x1b[2Jy\" deep={\"a\":1.5,\"b\":true} limit=20 "
       "path=\"a.txt\"\33[0m\n"},
      {"chat.tool_call",
       {{"tool", "t"}, {"args", {{"s", long_text}}}},
       "\n\33[33m⚙ t\33[0m \33[2m" + ("s=\"" + long_text).substr(0, 160) + "…\33[0m\n"},
      {"chat.tool_result", {{"tool", "cli_exec"}, {"ms", 42}}, "\33[2m  ← cli_exec · 42ms\33[0m\n"},
      // A call the gate stopped is not shown as one that ran.
      {"chat.tool_result",
       {{"tool", "file_write"},
        {"ms", 3},
        {"result", R"({"approval":"deny","error":"User denied the operation","ok":false})"}},
       "\33[31m  ✗ file_write not run: the user declined it\33[0m\n"},
      {"chat.tool_result",
       {{"tool", "file_read"}, {"ms", 1}, {"result", R"({"content":"the user declined it"})"}},
       "\33[2m  ← file_read · 1ms\33[0m\n"},
      {"delegate.start", {{"model", "small"}}, "\n\33[32m⇢ delegate → small\33[0m\n"},
      {"quality", {{"summary", long_text}}, "\n\33[2m✓ " + std::string(120, 'x') + "…\33[0m\n"},
      {"file.diff",
       {{"path", "a.go"},
        {"added", 1},
        {"removed", 2},
        {"diff", "--- a/a.go\n+++ b/a.go\n@@ -1 +1 @@\n-old\n+new\n same\n--"}},
       "\n\33[1m± a.go\33[0m \33[2m(+1 −2)\33[0m\n\33[2m--- a/a.go\33[0m\n\33[2m+++ b/a.go\33[0m\n\33[36m@@ -1 +1 @@\33[0m\n"
       "\33[31m-old\33[0m\n\33[32m+new\33[0m\n\33[2m same\33[0m\n\33[31m--\33[0m\n"},
      {"chat.done", {{"error", "boom"}}, "\n\33[31m⚠ boom\33[0m"},
      {"chat.done", {{"error", ""}}, ""},
      {"chat.done", {{"answer", "x"}}, ""},
      {"chat.waiting_on_context", {{"model", "m"}}, "\n\33[2m⧗ waiting for managed context (m)…\33[0m\n"},
      {"chat.context_ready", {{"covers_through_seq", 7}}, "\33[2m✓ managed context ready through message 7\33[0m\n"},
      {"compaction.committed", {{"covers_through_seq", 8}}, "\33[2m✓ managed context ready through message 8\33[0m\n"},
      {"compaction.running",
       {{"delta_from_seq", 1}, {"delta_through_seq", 9}, {"model", "m"}},
       "\33[2m⧗ compacting canonical messages 1–9 with m…\33[0m\n"},
      {"compaction.superseded",
       {{"error", "e"}},
       "\33[31m⚠ compaction failed (e) — provider dispatch remains blocked\33[0m\n"},
      {"cli.handoff.requested", {{"source_model", "codex-cli"}}, "\n\33[2m⧗ exporting context from codex-cli…\33[0m\n"},
      {"cli.handoff.ready", {{"covers_through_seq", 3}}, "\33[2m✓ CLI handoff ready through message 3\33[0m\n"},
      {"cli.handoff.failed",
       {{"error", "x"}},
       "\33[31m⚠ CLI handoff failed (x) — receiving model was not called\33[0m\n"},
      {"cli.compaction.started", {{"model", "c"}}, "\n\33[2m⧗ c is compacting its native context…\33[0m\n"},
      {"cli.compaction.completed",
       {{"model", "c"}},
       "\33[2m✓ c compacted its native context (Tovrani summarizer not used)\33[0m\n"},
      {"service.running", {{"id", "brelm"}}, ""},
  };
  // The topic and data are printed on a mismatch, since the rows carry no names of their own.
  for (const auto& c : cases) EXPECT_EQ(FormatTTY(Ev(c.topic, c.data)), c.want) << c.topic << " " << c.data.dump();
  EXPECT_EQ(PlainValue(Json::array({1, "a", nullptr})), "[1 a <nil>]");
}

TEST(ParseTTYReply, Table) {
  // The last field decides whether several options may be picked. The third question has no
  // options, so even "1" is kept as text there.
  const Question single{"", "Pick", {Option{"A", ""}, Option{"B", ""}, Option{"C", ""}}, false};
  const Question multi{"", "Pick", {Option{"A", ""}, Option{"B", ""}, Option{"C", ""}}, true};
  const Question open{"", "Say", {}, false};
  struct Case {
    std::string reply;
    const Question* q;
    std::vector<std::string> selected;
    std::string text;
  } cases[] = {
      {"", &single, {}, ""},
      {"2", &single, {"B"}, ""},
      {"2, junk", &single, {"B"}, ""},
      {"0", &single, {}, "0"},
      {"9", &multi, {}, "9"},
      {"1, 2", &multi, {"A", "B"}, ""},
      {"3,1,3", &multi, {"C", "A", "C"}, ""},
      {"1, x", &multi, {}, "1, x"},
      {"-1", &single, {}, "-1"},
      {"hello", &single, {}, "hello"},
      {"1", &open, {}, "1"},
  };
  // Numbers count from 1, so "0" and "9" fall outside three options and become free text. A single
  // choice looks at the first part, so "2, junk" picks B. With several choices one bad part turns
  // the whole reply into text, as "1, x" shows, while "3,1,3" keeps its order and its duplicate.
  for (const auto& c : cases) {
    Answer a = parseTTYReply(c.reply, *c.q);
    EXPECT_EQ(a.Selected, c.selected) << c.reply;
    EXPECT_EQ(a.Text, c.text) << c.reply;
  }
}

// A pipe whose write end the test feeds; read end for the scanner.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  // The write end may already be closed by the test; CloseWrite copes with that, so the destructor
  // can call it regardless.
  ~Pipe() {
    CloseWrite();
    ::close(fds[0]);
  }
  // A write may take fewer bytes than offered, so the loop goes on from the offset until the whole
  // text is in the pipe.
  void Write(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(fds[1], s.data() + off, s.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<std::size_t>(n);
    }
  }
  // Closing this end is what lets the reader see the end of input. The descriptor becomes -1 so
  // that a second call does not close a number that may since belong to something else.
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(LineScanner, LinesUpToTheLimit) {
  Pipe p;
  // With a limit of 10, the line of 11 characters is one too long. The line "after" behind it must
  // not come back, because the end is sticky.
  LineScanner sc(p.fds[0], 10);
  std::thread writer([&] {
    p.Write("one\r\ntwo\n\nshort\n" + std::string(11, 'x') + "\nafter\n");
    p.CloseWrite();
  });
  EXPECT_EQ(sc.Next(), "one");
  EXPECT_EQ(sc.Next(), "two");
  EXPECT_EQ(sc.Next(), "");
  EXPECT_EQ(sc.Next(), "short");
  EXPECT_EQ(sc.Next(), std::nullopt);  // too long: the input counts as ended
  EXPECT_EQ(sc.Next(), std::nullopt);
  writer.join();

  Pipe q;
  LineScanner last(q.fds[0]);
  q.Write("no line feed");
  q.CloseWrite();
  // A last line without a line feed still counts once the write end is closed; the call after it
  // reports the end.
  EXPECT_EQ(last.Next(), "no line feed");
  EXPECT_EQ(last.Next(), std::nullopt);
}

// The stream was being written, so it is flushed and rewound before reading; otherwise reading
// would start at the end.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(TTYAsker, AsksOnTheTerminal) {
  Pipe p;
  auto sc = std::make_shared<LineScanner>(p.fds[0]);
  std::FILE* out = std::tmpfile();
  ttyAsker asker(sc, out);
  // Both answers are in the pipe before the questions are asked, one line per question, so Ask
  // never has to wait. The blanks around " 1, 2 " must not spoil the numbers.
  p.Write(" 1, 2 \nmy own words\n");
  p.CloseWrite();
  std::vector<Question> qs = {
      {"H", "Which?", {Option{"A", "first"}, Option{"B", ""}}, true},
      {"H", "Why?", {}, false},
  };
  auto got = asker.Ask(base::Context::Background(), "", qs);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Selected, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ((*got)[1].Text, "my own words");
  // The hint about numbers appears for the question with options and is left out for the open one.
  // An option without a description gets no dash.
  EXPECT_EQ(ReadAll(out),
            "\n\33[36m? Which?\33[0m\n  \33[36m1\33[0m) A \33[2m— first\33[0m\n  \33[36m2\33[0m) B\n"
            "\33[2m  (numbers, comma-separated — or type your own answer)\33[0m\n› "
            "\n\33[36m? Why?\33[0m\n› ");
  // The input has ended now.
  auto none = asker.Ask(base::Context::Background(), "", {qs[1]});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no answer from user (input closed)");
  std::fclose(out);

  // Without a scanner there is nothing to read from, and Ask fails with a message different from
  // the one for closed input.
  ttyAsker detached(nullptr, stdout);
  EXPECT_EQ(detached.Ask(base::Context::Background(), "", qs).error().Message(), "no interactive terminal attached");
}

TEST(TTYGate, AsksBeforeAnActionThatChangesSomething) {
  Pipe p;
  auto sc = std::make_shared<LineScanner>(p.fds[0]);
  std::FILE* out = std::tmpfile();
  ttyGate gate(sc, out);
  // Five lines serve seven checks. "y" and " YES " run the action, so case and blanks do not
  // matter; "n", the empty line and "sure" deny it; the last two checks find the input ended.
  p.Write("y\n YES \nn\n\nsure\n");
  p.CloseWrite();
  for (const char* want : {"run", "run", "deny", "deny", "deny", "unattended", "unattended"}) {
    EXPECT_EQ(gate.Check("Write notes.md", "", ""), want);
  }
  // One prompt is 29 characters with its leading line feed, so 32 reach three characters into the
  // second prompt. This shows that nothing is printed between them.
  EXPECT_EQ(ReadAll(out).substr(0, 32), "\nAllow Write notes.md? [y/N] \nAl");
  std::fclose(out);
}

TEST(Terminal, NoModelBuildsNothing) {
  testing::TempDir sys;
  // The settings and the home folder both point into the temporary folder, and neither names a
  // model, so the call returns before any chat loop.
  const Deps deps{.settings = auth::Store(sys.path(), sys.Path() / "secret.key"),
                  .env = base::env::Vars::Fixed({{"HOME", sys.path()}})};
  auto st = Terminal(Options{}, deps, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kNoModel);
}

}  // namespace
}  // namespace tovrani::engine
