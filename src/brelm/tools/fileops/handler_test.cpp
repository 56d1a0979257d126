/*
 * Tests the file tools through Handler::Handle and the change previews, on real files in temporary
 * folders. The fixture roots a handler in a fresh folder and gives it a gate that records each
 * question, so a test can check the outcome and also whether approval was asked for. Search tests
 * run once with the process's own search path, where they expect rg to be installed, and once with
 * a path that finds no program. Tests about the result of a write, not its approval, put AllowAll
 * in place of the recording gate.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "brelm/tools/fileops/fileops.hpp"
#include "fakes/file_locks.hpp"
#include "fakes/test_support.hpp"

namespace fo = tovrani::brelm::tools::fileops;
namespace brelm = tovrani::brelm;
namespace scopes = tovrani::brelm::scopes;
namespace base = tovrani::base;
using Json = fo::Json;
using tovrani::testing::TempDir;

namespace {

// A gate that records what it was asked and answers a fixed decision.
struct RecordingGate final : brelm::DetailedGate {
  // "run" lets a call go ahead, so a test that says nothing about approval gets its mutation
  // carried out.
  std::string answer = "run";
  // The recording members are mutable because both check methods are const; the mutex covers calls
  // from several threads.
  mutable std::mutex mu;
  mutable std::vector<std::string> labels;
  mutable std::vector<Json> args;
  // Stores a null entry for the missing arguments, so labels and args keep the same length and the
  // same index means the same question.
  brelm::Decision Check(std::string_view label, std::string_view, std::string_view) const override {
    std::lock_guard lock(mu);
    labels.emplace_back(label);
    args.push_back(Json());
    return answer;
  }
  // The form that carries arguments; GateAnswers reads the preview of the change from what is kept
  // here.
  brelm::Decision CheckRequest(std::string_view label, std::string_view, std::string_view, std::string_view,
                               const Json& a) const override {
    std::lock_guard lock(mu);
    labels.emplace_back(label);
    args.push_back(a);
    return answer;
  }
};

// A file that cannot be read yields "<missing>", so a comparison fails with a visible reason
// instead of matching an empty file.
std::string Slurp(const std::string& p) { return base::ReadFile(p).value_or("<missing>"); }

// Moves a file's modification time so the stamp table sees a change of the same size.
void Touch(const std::string& p, int seconds_ahead) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The access time is handed back unchanged, because utime sets both times at once.
  struct utimbuf t {
    st.st_atime, st.st_mtime + seconds_ahead
  };
  ::utime(p.c_str(), &t);
}

// A search path on which no program is found: the tools fall back to their in-process forms.
std::shared_ptr<tovrani::toolpath::Search> NoPrograms() {
  // The variables are fixed here, so the result does not depend on the PATH of the machine that
  // runs the tests.
  return tovrani::toolpath::Over(base::env::Vars::Fixed({{"PATH", "/nonexistent"}}));
}

class FileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Root = dir.path();
    // The test and the handler share the gate, so changing gate->answer in a test takes effect on
    // the next call.
    gate = std::make_shared<RecordingGate>();
    h.Gate = gate;
  }
  Json Call(const std::string& tool, Json args) { return h.Handle(tool, args); }

  // Declared first and therefore destroyed last: the handler is gone before its root folder is.
  TempDir dir;
  fo::Handler h;
  std::shared_ptr<RecordingGate> gate;
};

// Runs the whole-file path and the streamed path over the same small file, so that both must
// number lines and drop carriage returns alike.
TEST_F(FileTools, ReadRanges) {
  dir.File("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  dir.File("empty.txt", "");
  struct Case {
    // total is the file's line count, while first and last are the lines shown; both are 0 when
    // the range holds no line.
    const char* name;
    Json args;
    int64_t total, first, last;
    std::string content;
  };
  const Case cases[] = {
      {"whole, CRLF reads as LF", {{"path", "crlf.txt"}}, 3, 1, 3, "1\tone\n2\ttwo\n3\tthree"},
      {"empty file", {{"path", "empty.txt"}}, 0, 0, 0, ""},
      {"start below 1", {{"path", "crlf.txt"}, {"start_line", -4}, {"end_line", 2}}, 3, 1, 2, "1\tone\n2\ttwo"},
      {"end beyond total, float start",
       {{"path", "crlf.txt"}, {"start_line", 2.9}, {"end_line", 99}},
       3,
       2,
       3,
       "2\ttwo\n3\tthree"},
      {"start beyond total", {{"path", "crlf.txt"}, {"start_line", 9}}, 3, 0, 0, ""},
      {"start as text still ranges", {{"path", "crlf.txt"}, {"start_line", "2"}, {"end_line", 1}}, 3, 1, 1, "1\tone"},
      {"end of zero shows nothing", {{"path", "crlf.txt"}, {"end_line", 0}}, 3, 0, 0, ""},
  };
  for (const auto& c : cases) {
    Json r = Call("file_read", c.args);
    EXPECT_EQ(r.value("ok", false), true) << c.name << r.dump();
    EXPECT_EQ(r["total_lines"], c.total) << c.name;
    EXPECT_EQ(r["shown_lines"], Json::array({c.first, c.last})) << c.name;
    EXPECT_EQ(r["content"], c.content) << c.name;
    // Lines left out by the requested range are not a truncation; the key is meant for the byte
    // cap.
    EXPECT_FALSE(r.contains("truncated")) << c.name;
  }
  EXPECT_EQ(Call("file_read", {{"path", "nope.txt"}}), Json({{"error", "file not found: nope.txt"}}));
  // The root itself is a folder and is answered like a missing file.
  EXPECT_EQ(Call("file_read", {{"path", "."}}), Json({{"error", "file not found: ."}}));
  // No writer ever opens this FIFO, so a blocking open would hang the test. It passes the first
  // check, being no folder, and is refused by the check on the open descriptor.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(Call("file_read", {{"path", "fifo"}}), Json({{"error", "could not read fifo: not a regular file"}}));
}

TEST_F(FileTools, ReadCapAndRangesPastIt) {
  // 300,000 bytes in 30,000 lines of 9 bytes plus newline.
  std::string big;
  for (int i = 0; i < 30000; ++i) big += fmt::format("{:09d}\n", i);
  dir.File("big.txt", big);
  Json whole = Call("file_read", {{"path", "big.txt"}});
  EXPECT_EQ(whole["truncated"], "file exceeds 200000 bytes; read a line range for more");
  // Without a range, the lines are those of the bytes read: 200,000 bytes at 10 bytes a line make
  // 20,000, not the 30,000 in the file.
  EXPECT_EQ(whole["total_lines"], 20000);
  // The range lies beyond the first 200,000 bytes, so it is reachable only because the streamed
  // path caps what it keeps and not what it reads.
  Json end = Call("file_read", {{"path", "big.txt"}, {"start_line", 29999}});
  EXPECT_EQ(end["total_lines"], 30000);
  EXPECT_EQ(end["shown_lines"], Json::array({29999, 30000}));
  EXPECT_EQ(end["content"], "29999\t000029998\n30000\t000029999");
  EXPECT_FALSE(end.contains("truncated"));
  // The file alone is larger than the cap, and the line numbers add to it, so the range cannot
  // fit.
  Json wide = Call("file_read", {{"path", "big.txt"}, {"start_line", 1}, {"end_line", 30000}});
  EXPECT_TRUE(wide.contains("truncated"));
  EXPECT_LE(wide["content"].get<std::string>().size(), fo::kReadCap);

  // With its newline the file has exactly kReadCap bytes. It fills the buffer and is reported as
  // truncated, because the read does not look for a further byte.
  std::string exact(fo::kReadCap - 1, 'a');
  dir.File("exact.txt", exact + "\n");
  EXPECT_TRUE(Call("file_read", {{"path", "exact.txt"}}).contains("truncated"));
}

TEST_F(FileTools, SearchWithAndWithoutRg) {
  // The spaces around "needle one" tell the two forms apart: rg returns the line as it is, the
  // walk trims it.
  dir.File("a.txt", "alpha\n  needle one  \nbeta\n");
  std::filesystem::create_directories(dir.path() + "/sub");
  dir.File("sub/b.md", "needle two\n");
  std::filesystem::create_directories(dir.path() + "/.github");
  // These two files match both the query and the glob, so it is their folder's name that has to
  // keep them out.
  dir.File(".github/c.txt", "needle hidden\n");
  std::filesystem::create_directories(dir.path() + "/.git");
  dir.File(".git/d.txt", "needle git\n");

  for (bool with_rg : {true, false}) {
    // A null Path makes the handler use the process's own search path.
    h.Path = with_rg ? nullptr : NoPrograms();
    Json r = Call("file_search", {{"query", "needle"}, {"glob", "*.txt"}});
    // "ne+dle" matches "needle" as a regular expression but not as plain text, so a count of 1
    // shows that is_regex was honoured. The result is relative to the searched folder: b.md, not
    // sub/b.md.
    Json md = Call("file_search", {{"query", "ne+dle"}, {"is_regex", true}, {"path", "sub"}});
    Json bad = Call("file_search", {{"query", "("}, {"is_regex", true}});
    // 1.7 is cut to 1, which gives one line of context on each side.
    Json ctx = Call("file_search", {{"query", "needle one"}, {"glob", "a.txt"}, {"context_lines", 1.7}});
    SCOPED_TRACE(with_rg ? "rg" : "in-process");
    EXPECT_EQ(r["ok"], true) << r.dump();
    std::string m = r["matches"];
    EXPECT_NE(m.find("a.txt:2:"), std::string::npos) << m;
    EXPECT_EQ(m.find("b.md"), std::string::npos) << m;
    EXPECT_EQ(m.find(".git/"), std::string::npos) << m;
    EXPECT_EQ(md["count"], 1) << md.dump();
    EXPECT_NE(md["matches"].get<std::string>().find("b.md:1:needle two"), std::string::npos) << md.dump();
    if (with_rg) {
      // rg shows the surrounding lines; every output line is an entry.
      EXPECT_EQ(ctx["matches"], "a.txt-1-alpha\na.txt:2:  needle one  \na.txt-3-beta") << ctx.dump();
      EXPECT_EQ(ctx["count"], 3);
    } else {
      // The in-process form takes no notice of context_lines and returns the matching line alone.
      EXPECT_EQ(ctx["matches"], "a.txt:2:needle one") << ctx.dump();
    }
    if (!with_rg) {
      // The walk skips every folder whose name begins with .git and trims the line.
      EXPECT_EQ(m, "a.txt:2:needle one");
      // An invalid pattern is checked in the in-process form, where RE2 reports the error itself.
      EXPECT_TRUE(base::HasPrefix(bad.value("error", ""), "search failed: ")) << bad.dump();
    }
  }
  // A query of spaces is empty after trimming and is refused before any folder is searched.
  EXPECT_EQ(Call("file_search", {{"query", "  "}}), Json({{"error", "query is required"}}));
}

// A database this process has open is never opened as a file: a read, an edit or a write answers
// why, a search passes over it, and its connections keep their locks throughout.
TEST_F(FileTools, OpenDatabasesAreAnsweredNotRead) {
  std::filesystem::create_directories(dir.path() + "/data");
  const std::string db_path = dir.path() + "/data/sessions.db";
  // Opened through base::sqlite, so the tools must count the file as live for as long as db
  // exists.
  auto db = base::sqlite::Db::Open(db_path);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE m (v TEXT); INSERT INTO m VALUES ('needle in a turn')"));
  // Taken after the insert and compared at the end: an append or an overwrite that got through
  // would change it.
  const auto size = std::filesystem::file_size(db_path);
  const std::string why(base::sqlite::kLiveDatabase);
  // The -wal and -shm files belong to the open database and must get the same answer as the main
  // file.
  for (const char* path : {"data/sessions.db", "data/sessions.db-wal", "data/sessions.db-shm"}) {
    Json r = Call("file_read", {{"path", path}});
    EXPECT_EQ(r, Json({{"error", std::string(path) + " " + why}}));
  }
  for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
           {"file_edit", {{"path", "data/sessions.db"}, {"old_string", "needle"}, {"new_string", "x"}}},
           {"file_write", {{"path", "data/sessions.db"}, {"content", "x"}}},
           {"file_write", {{"path", "data/sessions.db"}, {"content", "x"}, {"mode", "append"}}}}) {
    // The preview reaches the gate before the tool runs, so it must not carry the database's text
    // either.
    for (const auto& change : h.previewFileChanges(tool, args)) {
      EXPECT_EQ(change.value("diff", "").find("in a turn"), std::string::npos) << tool;
    }
    Json r = Call(tool, args);
    EXPECT_NE(r.value("error", "").find(why), std::string::npos) << tool << r.dump();
  }
  for (bool with_rg : {true, false}) {
    h.Path = with_rg ? nullptr : NoPrograms();
    Json r = Call("file_search", {{"query", "needle"}});
    EXPECT_EQ(r["count"], 0) << with_rg << r.dump();
  }
  EXPECT_EQ(std::filesystem::file_size(db_path), size);
  // Closing any descriptor of these files in this process would have dropped the locks, so holding
  // them still shows that no tool opened them.
  EXPECT_TRUE(tovrani::testing::HoldsPosixLock(db_path));
  EXPECT_TRUE(tovrani::testing::HoldsPosixLock(db_path + "-shm"));
  // The connection must still answer with its row after all the refused calls.
  auto row = (*db)->QueryRow("SELECT v FROM m");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Text(std::size_t{0}), "needle in a turn");
}

TEST_F(FileTools, SearchCapsEntries) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += "hit\n";
  dir.File("many.txt", many);
  // One file alone would stop at 200 through rg's --max-count. With a second one rg prints 400
  // lines, so the count of 200 tests the cap over all files.
  dir.File("more.txt", many);
  for (bool with_rg : {true, false}) {
    h.Path = with_rg ? nullptr : NoPrograms();
    Json r = Call("file_search", {{"query", "hit"}});
    EXPECT_EQ(r["count"], 200) << with_rg;
    EXPECT_EQ(r["truncated"], "capped at 200 matches; narrow the query or path");
  }
}

// Goes through the answers a gate can give and checks that no file is touched without a "run".
TEST_F(FileTools, GateAnswers) {
  gate->answer = "approve";
  Json r = Call("file_write", {{"path", "new.txt"}, {"content", "x\n"}, {"approval_mode", "ask"}});
  // The "mode" in the answer is the handler's own, empty here, and not the call's approval_mode.
  EXPECT_EQ(r, Json({{"ok", false},
                     {"needs_approval", true},
                     {"risk", "risky"},
                     {"tool_label", "Write new.txt"},
                     {"command", "Write new.txt"},
                     {"mode", ""},
                     {"error", "Write new.txt requires user approval"}}));
  EXPECT_FALSE(base::FileExists(dir.path() + "/new.txt"));
  // The gate saw the arguments plus the preview of the change.
  ASSERT_EQ(gate->args.size(), 1u);
  // "x\n" counts as two lines in the diff, "x" and the empty piece after the newline, hence "+1,2"
  // and the closing context line.
  EXPECT_EQ(
      gate->args[0]["changes"],
      Json::array(
          {{{"path", "new.txt"}, {"kind", "add"}, {"diff", "--- a/new.txt\n+++ b/new.txt\n@@ -1,1 +1,2 @@\n+x\n "}}}));

  // x.txt does not exist, yet the answer is the refusal: the gate is asked before the tool looks
  // at the file.
  for (std::string d : {"deny", "expired", "unattended"}) {
    gate->answer = d;
    Json refused = Call("file_edit", {{"path", "x.txt"}, {"old_string", "a"}});
    EXPECT_EQ(refused["approval"], d);
    EXPECT_EQ(refused["error"], brelm::RefusalReason(d));
    EXPECT_EQ(refused["tool_label"], "Edit x.txt");
  }

  // No gate at all bubbles every mutation up.
  h.Gate = nullptr;
  // "x" is no usable patch, but that does not matter, as nothing is applied before approval.
  EXPECT_EQ(Call("patch_apply", {{"patch", "x"}})["needs_approval"], true);
  // The label has no trailing space even though no arguments were given.
  EXPECT_EQ(Call("git_op", {{"op", "commit"}})["tool_label"], "git commit");
  EXPECT_EQ(Call("nope", Json::object()), Json({{"error", "Unknown file tool: nope"}}));
}

// The system reads a name only up to a NUL: a call naming one is refused before the gate is
// asked, so what would be approved and what would be touched cannot differ.
TEST_F(FileTools, NulInANameIsRefusedBeforeTheGate) {
  using namespace std::string_literals;
  // This is the file a name cut at the NUL would reach, so its content shows at the end whether
  // any call touched it.
  dir.File("z.txt", "keep\n");
  // The s suffix on the literals is needed: it keeps the bytes after the NUL, where a plain
  // literal turned into a string would end at it.
  struct Case {
    std::string tool;
    Json args;
    std::string want;
  } cases[] = {
      {"file_write", {{"path", "z.txt\0.sh"s}, {"content", "x"}}, "path contains a NUL character"},
      {"file_edit",
       {{"path", "z.txt\0.sh"s}, {"old_string", "keep"}, {"new_string", "x"}},
       "path contains a NUL character"},
      {"file_read", {{"path", "z.txt\0.sh"s}}, "path contains a NUL character"},
      {"file_search", {{"query", "keep"}, {"glob", "*.txt\0"s}}, "glob contains a NUL character"},
      {"patch_apply",
       {{"patch", "--- a/z.txt\0.sh\n+++ b/z.txt\0.sh\n@@ -1 +1 @@\n-keep\n+x\n"s}},
       "patch contains a NUL character"},
      {"git_op", {{"op", "rm"}, {"args", "z.txt\0.sh"s}}, "args contains a NUL character"},
      {"test_run", {{"command", "true\0; rm z.txt"s}}, "command contains a NUL character"},
  };
  for (const auto& c : cases) {
    gate->labels.clear();
    EXPECT_EQ(Call(c.tool, c.args), Json({{"error", c.want}})) << c.tool;
    // An empty list proves that the refusal came before the gate; a refusal after it would give
    // the same error with a label recorded.
    EXPECT_TRUE(gate->labels.empty()) << c.tool;
  }
  EXPECT_EQ(Slurp(dir.path() + "/z.txt"), "keep\n");
}

TEST_F(FileTools, WriteModes) {
  // Lets every mutation pass, so the answers below come from the tools alone.
  h.Gate = std::make_shared<brelm::AllowAll>();
  std::string p = dir.path() + "/w.txt";
  // The folders sub/dir do not exist yet; the write has to create them.
  Json r = Call("file_write", {{"path", "sub/dir/w.txt"}, {"content", "a\n"}, {"mode", "create"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(Slurp(dir.path() + "/sub/dir/w.txt"), "a\n");
  EXPECT_EQ(Call("file_write", {{"path", "sub/dir/w.txt"}, {"content", "b"}, {"mode", "create"}}),
            Json({{"error", "file already exists: sub/dir/w.txt (use overwrite)"}}));
  r = Call("file_write", {{"path", "sub/dir/w.txt"}, {"content", "b\n"}, {"mode", "append"}});
  EXPECT_EQ(r["diff"], "--- a/sub/dir/w.txt\n+++ b/sub/dir/w.txt\n@@ -1,2 +1,3 @@\n a\n+b\n ");
  EXPECT_EQ(Slurp(dir.path() + "/sub/dir/w.txt"), "a\nb\n");
  // An unknown mode overwrites and is returned as it was given. The content equals what the append
  // left, so the answer reports no change and an empty diff.
  r = Call("file_write", {{"path", "sub/dir/w.txt"}, {"content", "a\nb\n"}, {"mode", "whatever"}});
  EXPECT_EQ(r["mode"], "whatever");
  EXPECT_EQ(r["no_change"], true);
  EXPECT_EQ(r["terminate"], true);
  EXPECT_EQ(r["diff"], "");
  EXPECT_EQ(r["note"], "file already had exactly this content — nothing was written");
  // A number is not turned into text; the call fails and w.txt is not created.
  EXPECT_EQ(Call("file_write", {{"path", "w.txt"}, {"content", 5}}), Json({{"error", "content is required"}}));
  // A rewrite keeps an executable script executable.
  std::string script = dir.Script("run.sh", "echo hi\n");
  // The file is replaced, not written in place, so the execute bit survives only if it is carried
  // over to the new file.
  ASSERT_EQ(Call("file_write", {{"path", "run.sh"}, {"content", "#!/bin/sh\necho bye\n"}})["ok"], true);
  EXPECT_EQ(::access(script.c_str(), X_OK), 0);
  // An empty path has no target: the gate is asked first, then the path is refused.
  EXPECT_EQ(Call("file_write", {{"path", ""}, {"content", "x"}}),
            Json({{"error", "path must be inside the project root"}}));
}

// Each case starts from its own text and checks the file on disk after the call, in failures too,
// since a failed edit must not leave a partial result.
TEST_F(FileTools, EditTables) {
  h.Gate = std::make_shared<brelm::AllowAll>();
  struct Case {
    const char* name;
    std::string before;
    Json args;
    std::string after;  // equal to before when the call fails
    std::string error;  // expected error prefix, empty on success
    std::string matched_by;
  };
  // The case with edits in order needs each edit to see the one before: "one two" becomes "1 two",
  // and only then is "1 two" found and made "12". In the case with three edits the first succeeds
  // in memory, but the second fails and the file stays as it was.
  const Case cases[] = {
      {"unique exact", "a b c\n", {{"old_string", "b"}, {"new_string", "B"}}, "a B c\n", "", ""},
      {"two hits",
       "x x\n",
       {{"old_string", "x"}, {"new_string", "y"}},
       "x x\n",
       "old_string matches 2+ places in f.txt",
       ""},
      {"replace_all reaches every hit",
       "x x x x\n",
       {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", true}},
       "y y y y\n",
       "",
       ""},
      {"crlf indent drift",
       "{\r\n    a();\r\n    b();\r\n}\r\n",
       {{"old_string", "  a();\n  b();"}, {"new_string", "c();"}},
       // The span takes the last matched line's carriage return with it.
       "{\r\nc();\n}\r\n",
       "",
       "indent-drift"},
      {"edits in order",
       "one two\n",
       {{"edits",
         Json::array({{{"old_string", "one"}, {"new_string", "1"}}, {{"old_string", "1 two"}, {"new_string", "12"}}})}},
       "12\n",
       "",
       ""},
      {"edits as JSON text", "one two\n", {{"edits", R"([{"old_string":"two","new_string":"2"}])"}}, "one 2\n", "", ""},
      {"second of three fails, nothing written",
       "a b c\n",
       {{"edits", Json::array({{{"old_string", "a"}, {"new_string", "A"}},
                               {{"old_string", "zz"}, {"new_string", "Z"}},
                               {{"old_string", "c"}, {"new_string", "C"}}})}},
       "a b c\n",
       "edits[1]: old_string not found in f.txt",
       ""},
      {"edit without old_string",
       "a\n",
       {{"edits", Json::array({{{"new_string", "x"}}})}},
       "a\n",
       "edits[0]: old_string is required",
       ""},
      {"bad JSON text", "a\n", {{"edits", "[{"}}, "a\n", "`edits` was a string but not valid JSON", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder per case: a file the tools wrote and that then changed would be refused as stale.
    std::string sub = dir.path() + "/case" + std::to_string(n++);
    std::filesystem::create_directories(sub);
    h.SetRoot(sub);
    std::string p = sub + "/f.txt";
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // tool reads it. Binary mode keeps the carriage returns as written.
    std::ofstream(p, std::ios::binary) << c.before;
    Json args = c.args;
    args["path"] = "f.txt";
    Json r = Call("file_edit", args);
    EXPECT_EQ(Slurp(p), c.after) << c.name << r.dump();
    if (c.error.empty()) {
      EXPECT_EQ(r["ok"], true) << c.name << r.dump();
      EXPECT_EQ(r.value("matched_by", ""), c.matched_by) << c.name;
    } else {
      // Compared as a prefix because the message goes on with hints that are not part of the test.
      EXPECT_TRUE(base::HasPrefix(r.value("error", ""), c.error)) << c.name << r.dump();
    }
  }
  h.SetRoot(dir.path());
  dir.File("f.txt", "x x x\n");
  // Old and new text are the same: the three hits still count as replaced, while the file's
  // content does not change.
  Json all = Call("file_edit", {{"path", "f.txt"}, {"old_string", "x"}, {"new_string", "x"}, {"replace_all", true}});
  EXPECT_EQ(all["replaced"], 3);
  EXPECT_EQ(all["no_change"], true);
  Json failed = Call("file_edit", {{"path", "f.txt"}, {"old_string", "q"}});
  // A failed edit reports 0 applied and says that the file is untouched, so the caller can retry
  // with the whole list.
  EXPECT_EQ(failed["applied"], 0);
  EXPECT_EQ(failed["note"], "No change was written — the file is untouched.");
  EXPECT_EQ(Call("file_edit", {{"path", "none.txt"}, {"old_string", "q"}}),
            Json({{"error", "file not found: none.txt"}}));
}

// Checks that a file changed behind the tool's back is refused for editing, and that the refusal
// itself is enough notice for the next try.
TEST_F(FileTools, StaleEditRefusedOnceThenAccepted) {
  h.Gate = std::make_shared<brelm::AllowAll>();
  std::string p = dir.File("s.txt", "one\n");
  // Never read or written in this process: not stale.
  ASSERT_EQ(Call("file_read", {{"path", "s.txt"}})["ok"], true);
  // The new text is as long as the old, 4 bytes, so the size cannot give the change away; the time
  // moved by Touch does.
  std::ofstream(p, std::ios::trunc) << "ONE\n";
  Touch(p, 5);
  Json r = Call("file_edit", {{"path", "s.txt"}, {"old_string", "ONE"}, {"new_string", "two"}});
  EXPECT_NE(r.value("error", "").find("s.txt changed on disk since Tovrani last read it (modified "), std::string::npos)
      << r.dump();
  EXPECT_NE(r.value("error", "").find(", now 4 bytes)."), std::string::npos);
  EXPECT_EQ(Slurp(p), "ONE\n");
  // The same call succeeds the second time, though nothing read the file with file_read in
  // between.
  EXPECT_EQ(Call("file_edit", {{"path", "s.txt"}, {"old_string", "ONE"}, {"new_string", "two"}})["ok"], true);
  // file_write never refuses a changed file.
  std::ofstream(p, std::ios::trunc) << "three\n";
  Touch(p, 10);
  EXPECT_EQ(Call("file_write", {{"path", "s.txt"}, {"content", "four\n"}})["ok"], true);
}

TEST_F(FileTools, OutsidePaths) {
  // Two folders outside the root: spill is made a trusted read root, while outside needs a
  // permission or a scope.
  TempDir outside, spill;
  std::string secret = outside.File("o.txt", "out\n");
  spill.File("big.txt", "spilled\n");
  h.TrustedReadRoots = {spill.path()};
  // A link inside the root pointing out of it.
  std::filesystem::create_directory_symlink(outside.path(), dir.path() + "/link");
  std::map<std::string, scopes::Set> by_session;
  auto set_of = [](std::vector<std::string> texts) {
    std::vector<scopes::Scope> list;
    for (auto& t : texts) list.push_back(*scopes::Parse(t, "test"));
    return *scopes::New(list);
  };
  // Two sessions have a scope on the same folder, one read-only and one read-write, so the
  // session_id alone decides what a call may do there.
  by_session["ro"] = set_of({"path:" + outside.path() + " ro"});
  by_session["rw"] = set_of({"path:" + outside.path() + " rw"});
  // A session without an entry gets an empty set, that is, no scope at all. The map is captured by
  // reference and must outlive the handler's calls.
  h.Scopes = [&](std::string_view s) -> scopes::Set {
    auto it = by_session.find(std::string(s));
    if (it == by_session.end()) return scopes::Set();
    return it->second;
  };

  // Trusted read root: no gate, still marked outside.
  Json spilled = Call("file_read", {{"path", spill.path() + "/big.txt"}});
  EXPECT_EQ(spilled["outside_project"], true);
  // The answer holds the resolved path, so the expected one is resolved too; the temporary folder
  // may itself lie behind a link.
  EXPECT_EQ(spilled["absolute_path"], *brelm::ResolvePath(spill.path() + "/big.txt"));
  EXPECT_TRUE(gate->labels.empty());

  struct Case {
    const char* name;
    std::string tool, session, mode, gate_answer;
    std::string path;
    std::string want_error;  // empty: succeeds
    bool gate_asked;
  };
  const std::string resolved_out = *brelm::ResolvePath(outside.path());
  // The gate's answer is chosen against the expected result: "deny" where a scope should let the
  // call pass, "run" where it should be refused. This way the outcome cannot have come from the
  // gate.
  const Case cases[] = {
      {"read, no scope, bubble", "file_read", "", "", "approve", secret, "needs_approval", true},
      {"read, no scope, denied", "file_read", "", "", "deny", secret,
       "User denied reading outside the project directory", true},
      {"read under ro scope", "file_read", "ro", "", "deny", secret, "", false},
      {"read through a link out of the root", "file_read", "", "", "deny", "link/o.txt",
       "User denied reading outside the project directory", true},
      {"write under ro scope", "file_write", "ro", "", "run", secret, "read-only", false},
      {"write under rw scope", "file_write", "rw", "", "deny", secret, "", false},
      {"write under rw scope in sandbox", "file_write", "rw", "sandbox", "run", secret,
       "read-only mode refuses every write, including inside a trusted scope", false},
      {"write without scope", "file_write", "", "", "run", secret,
       "path must be inside the project root, or inside a trusted scope", false},
      {"new file under a link out of the root", "file_write", "", "", "run", "link/new.txt",
       "path must be inside the project root, or inside a trusted scope", false},
      {"dotdot leaves the root", "file_edit", "", "", "run", "../x.txt", "path must be inside the project root, or",
       false},
  };
  for (const auto& c : cases) {
    gate->labels.clear();
    gate->answer = c.gate_answer;
    // One set of arguments serves all three tools; each reads the keys it knows and ignores the
    // others.
    Json args = {{"path", c.path},
                 {"session_id", c.session},
                 {"approval_mode", c.mode},
                 {"content", "new\n"},
                 {"old_string", "x"}};
    Json r = Call(c.tool, args);
    if (c.want_error.empty()) {
      EXPECT_EQ(r.value("ok", false), true) << c.name << r.dump();
    } else if (c.want_error == "needs_approval") {
      EXPECT_EQ(r["needs_approval"], true) << c.name << r.dump();
      EXPECT_EQ(r["risk"], "outside-project read") << c.name;
    } else {
      EXPECT_NE(r.value("error", "").find(c.want_error), std::string::npos) << c.name << r.dump();
    }
    // Checks whether the gate was asked apart from the outcome, since a refusal can come from
    // either side.
    EXPECT_EQ(!gate->labels.empty(), c.gate_asked) << c.name;
  }
  // The write through the link must not have reached the folder behind it.
  EXPECT_FALSE(base::FileExists(outside.path() + "/new.txt"));
  // Without any gate an outside read asks for approval with the call's own mode.
  h.Gate = nullptr;
  Json nogate = Call("file_read", {{"path", secret}, {"approval_mode", "ask"}});
  EXPECT_EQ(nogate["needs_approval"], true);
  EXPECT_EQ(nogate["risk"], "outside-project read");
  // An outside read reports the mode given in the call, "ask".
  EXPECT_EQ(nogate["mode"], "ask");
  h.Gate = gate;
  // The rw-scope write went through and says which scope cleared it.
  EXPECT_EQ(Slurp(secret), "new\n");
  Json again = Call("file_write", {{"path", secret}, {"content", "again\n"}, {"session_id", "rw"}});
  // The label names the scope with its resolved folder, so it is compared with resolved_out and
  // not with the path as written.
  EXPECT_EQ(again["cleared_by_scope"], "path:" + resolved_out + " rw");
}

// Checks the change shown for approval, computed without writing. It also takes other tool names,
// Write, replace and apply_patch, and the file_path key.
TEST_F(FileTools, Previews) {
  dir.File("p.txt", "a\nb\n");
  struct Case {
    const char* name;
    std::string tool;
    Json args;
    Json want;  // null: no preview
  };
  // An edit list with one miss yields no preview at all, not a partial one, and neither does a
  // path outside the root.
  const Case cases[] = {
      {"Write of a new file",
       "Write",
       {{"file_path", "n.txt"}, {"content", "x"}},
       {{"path", "n.txt"}, {"kind", "add"}, {"diff", "--- a/n.txt\n+++ b/n.txt\n@@ -1,1 +1,1 @@\n-\n+x"}}},
      {"append",
       "file_write",
       {{"path", "p.txt"}, {"content", "c\n"}, {"mode", "APPEND"}},
       {{"path", "p.txt"}, {"kind", "update"}, {"diff", "--- a/p.txt\n+++ b/p.txt\n@@ -1,3 +1,4 @@\n a\n b\n+c\n "}}},
      {"edit",
       "replace",
       {{"path", "p.txt"}, {"old_string", "b"}, {"new_string", "B"}},
       {{"path", "p.txt"}, {"kind", "update"}, {"diff", "--- a/p.txt\n+++ b/p.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n "}}},
      {"one edit of several misses",
       "file_edit",
       {{"path", "p.txt"}, {"edits", Json::array({{{"old_string", "a"}}, {{"old_string", "zz"}}})}},
       nullptr},
      {"patch", "apply_patch", {{"patch", " x "}}, {{"path", "Patch"}, {"kind", "patch"}, {"diff", " x "}}},
      {"other tool", "cli_exec", {{"path", "p.txt"}, {"content", "x"}}, nullptr},
      {"outside the root", "file_write", {{"path", "/etc/hostname"}, {"content", "x"}}, nullptr},
  };
  // A file too large for a rendered diff: the preview's summary counts the edited text's lines.
  std::string big;
  // The 2001 lines count as 2002, with the empty piece after the last newline; one line replaced
  // by two makes 2003.
  for (int i = 0; i < 2001; ++i) big += "l" + std::to_string(i) + "\n";
  dir.File("big.txt", big);
  // The newline in front ties the match to a whole line; the expected text is built apart from the
  // edit code, so the two check each other.
  std::string edited = base::ReplaceAll(big, "\nl5\n", "\na\nb\n");
  auto summary = fo::PreviewFileChanges(dir.path(), "file_edit",
                                        {{"path", "big.txt"}, {"old_string", "l5\n"}, {"new_string", "a\nb\n"}});
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["diff"], fo::MakeDiff(big, edited, "big.txt"));
  EXPECT_NE(summary[0]["diff"].get<std::string>().find("2002 → 2003 lines"), std::string::npos);

  for (const auto& c : cases) {
    auto got = fo::PreviewFileChanges(dir.path(), c.tool, c.args);
    if (c.want.is_null()) {
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      // ASSERT, because the next line reads got[0], which must exist.
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0], c.want) << c.name;
    }
  }
}

}  // namespace
