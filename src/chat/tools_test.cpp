// The pure operations of the tool side: the text-call parser, name repair, caps, the repeat
// guard, the spill and its clean-up, diff counting.
#include "chat/tools.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::chat {
namespace {

namespace fs = std::filesystem;
using tovrani::testing::TempDir;

// Turns parsed calls into one string, name followed by compact JSON arguments, so a single
// comparison covers names, arguments and order. A call without arguments prints null and an empty
// object prints {}, and the table below keeps the two apart: file_searchnull against
// file_search{}.
std::string Calls(const std::vector<provider::ToolCall>& calls) {
  std::string out;
  for (const auto& c : calls) {
    if (!out.empty()) out += " ";
    out += c.Function.Name + base::json::Marshal(c.Function.Arguments);
  }
  return out;
}

// Every row runs against the same two offered names. An empty want means the text must not be
// taken for a call: a near name with its words swapped, a longer word that ends in a tool name, or
// tags that do not pair up.
TEST(TextToolCalls, EveryFormAndPrecedence) {
  const std::vector<std::string> offered = {"file_read", "file_search"};
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Shared by several rows: alone, doubled to show that the same block yields one call, and
  // followed by a bare call that must be ignored because a block was already found.
  const std::string fenced = "```tool_call\n{\"name\":\"file_read\",\"arguments\":{\"path\":\"a.go\"}}\n```";
  const Case cases[] = {
      {"fenced json", fenced, R"(file_read{"path":"a.go"})"},
      {"same block twice", fenced + "\n" + fenced, R"(file_read{"path":"a.go"})"},
      {"tool and args", "```json\n{\"tool\":\"file_read\",\"args\":{\"path\":\"a\"}}\n```", R"(file_read{"path":"a"})"},
      {"arguments as text",
       "<tool_call>{\"name\":\"file_read\",\"arguments\":\"{\\\"path\\\":\\\"b\\\"}\"}</tool_call>",
       R"(file_read{"path":"b"})"},
      {"unrepairable name", "```tool\n{\"name\":\"read_file\"}\n```", ""},
      {"repaired name", "```tool\n{\"name\":\"FileRead\"}\n```", "file_read{}"},
      {"block stops whole-text forms", fenced + " then file_search(query='x')", R"(file_read{"path":"a.go"})"},
      {"bare call", "file_read(path='a.go', limit=20)", R"(file_read{"limit":20,"path":"a.go"})"},
      {"parenthesised in a block", "```tool_code\nfile_read(path='a.go', limit=20)\n```",
       R"(file_read{"limit":20,"path":"a.go"})"},
      {"longer word", "myfile_read(path='a.go')", ""},
      {"bare call, empty args", "call file_search () now", "file_search{}"},
      {"function tags", "<function=file_read><parameter=path>x.go</parameter><parameter=limit>5</parameter></function>",
       R"(file_read{"limit":5,"path":"x.go"})"},
      {"tag pairs", "file_read<arg_key>path</arg_key><arg_value>a.go</arg_value>", R"(file_read{"path":"a.go"})"},
      {"tag pairs, odd count", "file_read<arg_key>path</arg_key><arg_value>a</arg_value><arg_key>x</arg_key>", ""},
      {"tag pairs, wrong close", "file_read<arg_key>path</arg_value><arg_value>a</arg_value>", ""},
      {"tag pairs, two keys", "file_read<k>a</k><v>1</v><v>b</v><k>2</k>", ""},
      {"bracketed list",
       "[TOOL_CALLS] [{\"name\":\"file_read\",\"arguments\":{\"path\":\"1\"}},{\"name\":\"file_search\"}]",
       R"(file_read{"path":"1"} file_searchnull)"},
      {"marker form",
       "<\uff5ctool\u2581call\u2581begin\uff5c>function<\uff5ctool\u2581sep\uff5c>file_read\n```json\n{\"path\":\"m\"}\n```"
       "<\uff5ctool\u2581call\u2581end\uff5c>",
       R"(file_read{"path":"m"})"},
      {"whole text json", "  {\"name\":\"file_search\",\"arguments\":{\"query\":\"q\"}}  ",
       R"(file_search{"query":"q"})"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Calls(ParseTextToolCalls(c.text, offered)), c.want) << c.name;
  }
  // With nothing offered even a well-formed block yields no call, since the parser accepts offered
  // names only.
  EXPECT_TRUE(ParseTextToolCalls(fenced, {}).empty());
  // A bare call reads integers; a parenthesised call in a block reads every number as a float.
  EXPECT_TRUE(ParseTextToolCalls("file_read(limit=20)", offered)[0].Function.Arguments["limit"].is_number_integer());
  EXPECT_TRUE(ParseTextToolCalls("```tool_code\nfile_read(limit=20)\n```", offered)[0]
                  .Function.Arguments["limit"]
                  .is_number_float());
  // Only the block itself goes. The line breaks on both sides of it stay, which is why two remain
  // between the words.
  EXPECT_EQ(StripTextToolCalls("before\n" + fenced + "\nafter"), "before\n\nafter");
}

TEST(TextToolCalls, ProtocolTextAndSchemaProps) {
  // The names come out sorted, limit before path although the schema lists path first, and the
  // star marks path because it is in the required list.
  EXPECT_EQ(
      SchemaPropNames(R"({"properties":{"path":{"type":"string"},"limit":{"type":"integer"}},"required":["path"]})"),
      "limit:integer, path:string* (*=required)");
  EXPECT_EQ(SchemaPropNames(R"({"type":"object"})"), "");
  // A type given as a list instead of a single string leaves the whole summary empty, the same
  // outcome as a schema with no properties.
  EXPECT_EQ(SchemaPropNames(R"({"properties":{"a":{"type":["string","null"]}}})"), "");
  provider::ToolDef d;
  d.Function.Name = "file_read";
  d.Function.Description = "Read a file.";
  d.Function.Parameters = R"({"properties":{"path":{"type":"string"}},"required":["path"]})";
  // This tool has no parameter schema, so its line in the protocol text must end after the
  // description, without an args part.
  provider::ToolDef bare;
  bare.Function.Name = "time_now";
  bare.Function.Description = "Now.";
  std::string text = TextToolProtocol({d, bare});
  // Only the start and the tool list at the end are pinned. The wording between them can change
  // without touching this test.
  EXPECT_TRUE(base::HasPrefix(text, "\n\nTOOLS \u2014 you have real tools"));
  EXPECT_TRUE(base::HasSuffix(text,
                              "Available tools:\n- file_read: Read a file. args: path:string* (*=required)\n"
                              "- time_now: Now.\n"));
}

TEST(ToolHelpers, NamesCapsAndFlags) {
  // The rows cover a capital as word start, a dash as separator, a namespace prefix dropped
  // whatever its case, and outer underscores trimmed. In " Tools.WebFetch " the blanks go first,
  // then the prefix, then WebFetch becomes web_fetch.
  const struct {
    std::string in, want;
  } names[] = {{"FileRead", "file_read"},
               {"file-read", "file_read"},
               {"functions.file_read", "file_read"},
               {" Tools.WebFetch ", "web_fetch"},
               {"__x__", "x"}};
  for (const auto& n : names) EXPECT_EQ(NormalizeToolName(n.in), n.want) << n.in;
  // The last double underscore is at index 8, past the five characters of mcp__, so the server
  // part is cut and file_read is left to match.
  EXPECT_EQ(NearMissTool("mcp__srv__file_read", {"file_read"}), "file_read");
  EXPECT_EQ(NearMissTool("mcp__file_read", {"file_read"}), "");  // no server part: stays whole
  // Both offered names normalise to file_read, so the repair is ambiguous and gives up instead of
  // picking one.
  EXPECT_EQ(NearMissTool("fileRead", {"file_read", "File_Read"}), "");
  // Words in another order are not repaired: read_file and file_read have different normalised
  // forms.
  EXPECT_EQ(NearMissTool("read_file", {"file_read"}), "");

  // The text ends inside a string, which counts as cut off even though the stop reason is an
  // ordinary one.
  EXPECT_TRUE(ArgsLookCutOff(R"({"path":"a)", "stop"));
  // Two braces open and one closes, so the depth ends at 1.
  EXPECT_TRUE(ArgsLookCutOff(R"({"a":{"b":1})", "stop"));
  // Invalid JSON because of the trailing comma, but its braces balance. That makes it malformed,
  // not cut off, and the model gets a different message for it.
  EXPECT_FALSE(ArgsLookCutOff(R"({"a":1,})", "stop"));
  EXPECT_TRUE(ArgsLookCutOff("", "length"));

  EXPECT_EQ(FinalRoundReserve(0), 3072);
  // A quarter of 2000 is 500, raised to the floor of 768. The next two lines show a quarter that
  // is used as it is, 2048, and one that is held at the ceiling of 3072.
  EXPECT_EQ(FinalRoundReserve(2000), 768);
  EXPECT_EQ(FinalRoundReserve(8192), 2048);
  EXPECT_EQ(FinalRoundReserve(1000000), 3072);
  // An error outranks the reason the loop gave for ending.
  EXPECT_EQ(ResolveExit("stagnant", "boom", false, false, false, false, ""), "error");
  EXPECT_EQ(ResolveExit("", "", false, false, false, false, ""), "answered");

  std::string big(10000, 'x');
  // A cap of 1000 keeps 750 bytes at the front and 250 at the back, and the note reports the other
  // 9000. The note comes on top, so the capped text is longer than the cap.
  std::string capped = CapToolResult(big, 1000);
  EXPECT_TRUE(base::HasPrefix(capped, std::string(750, 'x') + "\n\u2026[9000 chars elided"));
  EXPECT_TRUE(base::HasSuffix(capped, "]\u2026\n" + std::string(250, 'x')));
  // A result exactly as long as the cap is returned unchanged.
  EXPECT_EQ(CapToolResult(big, 10000), big);
  // A cut never leaves half a character.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\u00e9";
  EXPECT_TRUE(base::ValidUTF8(CapToolResult(wide, 1001)));
  // JSON is written anew for the preview: keys sorted and the angle bracket escaped.
  EXPECT_EQ(PreviewResult(R"({"b":1,"a":"<"})", 300), R"({"a":"\u003c","b":1})");
  EXPECT_EQ(PreviewResult("abcdefghijklmnopqrst", 10), "abcdefghij\u2026");
  EXPECT_EQ(ErrorObject("bad\x01\"x\""), R"({"error": "bad\u0001\"x\""})");
  EXPECT_TRUE(base::json::ParseObject(ErrorObject("tab\there")));

  EXPECT_TRUE(ToolResultFlag(R"({"terminate":true})", "terminate"));
  // The flag must be a JSON boolean. The string "true" does not count.
  EXPECT_FALSE(ToolResultFlag(R"({"terminate":"true"})", "terminate"));
  // An empty target_file is treated as absent, so path is used.
  EXPECT_EQ(ToolResultPath(R"({"target_file":"","path":"p"})"), "p");
  EXPECT_TRUE(AllMarkdownPaths({"a/b.MD", " c.markdown "}));
  // The last dot belongs to the folder name, so the file itself has no extension.
  EXPECT_FALSE(AllMarkdownPaths({"a.md/x"}));
  EXPECT_FALSE(AllMarkdownPaths({}));
  base::Error pe("XML syntax error on line 1");
  EXPECT_TRUE(IsToolCallParseError(&pe));
  EXPECT_FALSE(IsToolCallParseError(nullptr));

  std::vector<provider::Message> rows(4);
  rows[1].Role = "user";
  rows[1].Content = "keep";
  rows[2].Role = "user";
  // This text must equal one of the corrective prompts byte for byte, because rows are recognised
  // by their content. Rewording that prompt means changing it here too.
  rows[2].Content =
      "Your last response was supposed to contain a tool call but none arrived. Issue the tool call now, as a normal "
      "tool call. If you meant to answer in words instead, do that.";
  auto [kept, removed] = PopEphemeralRows(rows, 1);
  EXPECT_EQ(kept.size(), 3u);
  // The number is the position in the kept list at the moment of removal: rows 0 and 1 had been
  // kept, hence 2.
  EXPECT_EQ(removed, std::vector<std::size_t>{2});
}

TEST(RepeatGuard, StreaksWordingAndStagnation) {
  // Zeros select the defaults that the next three lines check.
  RepeatGuard g(0, 0, 0);
  EXPECT_EQ(g.WarnAt(), 2);
  EXPECT_EQ(g.FinalAt(), 4);
  EXPECT_EQ(g.StagnantFinalAt(), 3);
  // A final count equal to the warning count would leave no step between them, so 3 and 3 turn
  // into 3 and 5.
  RepeatGuard g2(3, 3, 1);
  EXPECT_EQ(g2.FinalAt(), 5);

  Json args{{"a", 1}, {"b", 2}};
  Json swapped = Json::parse(R"({"b":2,"a":1})");
  EXPECT_EQ(CallSig("t", args), CallSig("t", swapped));
  // Timing and ids at the top level are left out of the fingerprint, otherwise no two runs would
  // look alike. The next line shows that a nested ms still counts.
  EXPECT_EQ(ResultFingerprint(R"({"x":1,"ms":5,"id":"a"})"), ResultFingerprint(R"({"x":1,"ms":9,"request_id":"b"})"));
  EXPECT_NE(ResultFingerprint(R"({"x":{"ms":1}})"), ResultFingerprint(R"({"x":{"ms":2}})"));

  std::vector<std::string> warnings;
  std::vector<bool> finals;
  // The four results differ only in ms, so they form one streak: runs counts 1 to 4, the warning
  // starts at the second and final comes at the fourth.
  for (int i = 0; i < 4; ++i) {
    auto o = g.Observe("t", args, R"({"r":1,"ms":)" + std::to_string(i) + "}", false);
    warnings.push_back(o.warning);
    finals.push_back(o.final);
    EXPECT_EQ(o.runs, i + 1);
  }
  EXPECT_EQ(warnings[0], "");
  EXPECT_EQ(warnings[1],
            "[Tool loop warning: t produced the same result 2 times in a row. Use the result you already have, or give "
            "your final answer now \u2014 do not repeat this call.]");
  EXPECT_NE(warnings[3].find(" 4 times"), std::string::npos);
  EXPECT_EQ(finals, (std::vector<bool>{false, false, false, true}));
  // A different result from the same call ends the streak, so there is no warning.
  EXPECT_EQ(g.Observe("t", args, "other", false).warning, "");

  RepeatGuard f(0, 0, 0);
  f.Observe("e", args, ErrorObject("nope"), true);
  EXPECT_NE(f.Observe("e", args, ErrorObject("nope"), true).warning.find("failed the same way"), std::string::npos);
  f.Observe("w", args, R"({"diff":"d"})", false);
  EXPECT_NE(f.Observe("w", args, R"({"diff":"d"})", false).warning.find("made no further change"), std::string::npos);

  // Stagnation: the evidence key is the fingerprint, or signature and fingerprint for changes.
  RepeatGuard s(0, 0, 3);
  s.Observe("search", Json{{"q", "a"}}, "same", false);
  EXPECT_EQ(s.RoundEnd(), (std::pair<std::string, bool>{"", false}));
  // Another query with the same answer adds no evidence, so this is the first stagnant round. The
  // empty round after it is the second, one short of the limit of 3, and draws the warning.
  s.Observe("search", Json{{"q", "b"}}, "same", false);
  EXPECT_EQ(s.RoundEnd(), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(s.RoundEnd(), (std::pair<std::string, bool>{kLoopCheckWarning, false}));
  // Two edits with equal diffs but different arguments count as new evidence, which sets the
  // stagnant count back to zero. Three empty rounds then lead through the warning to the final
  // verdict.
  s.Observe("edit", Json{{"f", 1}}, R"({"diff":"x"})", false);
  s.Observe("edit", Json{{"f", 2}}, R"({"diff":"x"})", false);
  EXPECT_EQ(s.RoundEnd(), (std::pair<std::string, bool>{"", false}));
  s.RoundEnd();
  s.RoundEnd();
  EXPECT_EQ(s.RoundEnd(), (std::pair<std::string, bool>{"", true}));
}

TEST(RepeatGuard, ChantingAndUnverified) {
  const std::string sentence = "The quick brown fox jumps over the lazy dog again. ";  // 51 bytes
  auto times = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += sentence;
    return s;
  };
  EXPECT_FALSE(DetectChanting(std::string(99, 'a')));
  // Ten copies make 510 bytes and count as chanting. Nine make 459 and do not.
  EXPECT_TRUE(DetectChanting(times(10)));
  EXPECT_FALSE(DetectChanting(times(9)));
  // The same ten copies are ignored inside a code fence and, on the next line, as a list item,
  // where repetition can be legitimate.
  EXPECT_FALSE(DetectChanting("```\n" + times(10) + "\n```"));
  EXPECT_FALSE(DetectChanting("- " + times(10)));
  EXPECT_TRUE(DeclaresUnverified("I Haven't Run the tests"));
  EXPECT_FALSE(DeclaresUnverified("all tests passed"));
}

TEST(Spill, FileNoteAndCut) {
  TempDir dir;
  // The test does not create this folder, so the spill has to make it.
  const std::string spill = (fs::path(dir.path()) / "toolspill").string();
  EXPECT_EQ(SpillSafe("a/b: c"), "a_b__c");
  // Kept as it is, a session id of two dots would lead out of the spill folder. Dots inside a
  // longer name are fine, as the next line shows.
  EXPECT_EQ(SpillSafe(".."), "__");
  EXPECT_EQ(SpillSafe("x.y"), "x.y");

  std::string result(50000, 'r');
  EXPECT_FALSE(SpillToolResult("", "s", "c", "t", 1, 0, result, 8000).spilled);
  // A result of exactly the cap's length still fits, so nothing is written.
  EXPECT_FALSE(SpillToolResult(spill, "s", "c", "t", 1, 0, result, 50000).spilled);

  // The ids go into the path: the session becomes the folder, here rewritten to two underscores,
  // and round 3, call 1 and the tool name make up the start of the file name.
  Spilled s = SpillToolResult(spill, "..", "c", "file/read", 3, 1, result, 8000);
  ASSERT_TRUE(s.spilled);
  fs::path p(s.path);
  EXPECT_EQ(p.parent_path().filename(), "__");
  EXPECT_TRUE(base::HasPrefix(p.filename().string(), "r03-c01-file_read-"));
  EXPECT_EQ(fs::file_size(p), 50000u);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
  EXPECT_EQ(fs::status(p.parent_path()).permissions() & fs::perms::all, static_cast<fs::perms>(0700));
  const std::string note_start =
      "\n\n[\u2026middle not shown \u2014 the COMPLETE output (50000 chars, 1 lines) is saved at " + s.path;
  auto at = s.text.find(note_start);
  ASSERT_NE(at, std::string::npos);
  // Room of 8000 minus the note, split three to one around it.
  const std::size_t note_end = s.text.find(").]\n\n", at) + 5;
  const std::size_t room = 8000 - (note_end - at);
  // The head gets what is left after the tail's quarter, so rounding goes to the head and the
  // parts plus the note add up to exactly 8000.
  EXPECT_EQ(at, room - room / 4);
  EXPECT_EQ(s.text.size() - note_end, room / 4);
  EXPECT_EQ(s.text.size(), 8000u);

  // A small cap: room is at least 400.
  Spilled small = SpillToolResult(spill, "s", "c", "t", 1, 0, std::string(1000, 'z'), 600);
  ASSERT_TRUE(small.spilled);
  // With a room of 400 the tail takes 100, so the note starts after 300 bytes. At this minimum the
  // text may run past the cap.
  EXPECT_EQ(small.text.find("\n\n[\u2026"), 300u);
}

TEST(Spill, GarbageCollection) {
  using namespace std::chrono_literals;
  struct File {
    std::string path;
    std::size_t size;
    std::chrono::hours age;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    // In these cases a zero ttl or a zero max leaves that limit off. The max is in mebibytes and
    // is multiplied out at the call.
    std::chrono::hours ttl;
    int64_t max;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"temporary files always go",
       {{"s/a.txt", 10, 0h}, {"s/b.txt.tmp", 10, 0h}, {"s/c.txt.tmp-ab12", 10, 0h}},
       0h,
       0,
       {"s", "s/a.txt"}},
      {"old files go and their emptied folder",
       {{"old/a.txt", 10, 100h}, {"new/b.txt", 10, 1h}},
       72h,
       0,
       {"new", "new/b.txt"}},
      {"oldest first over the size limit",
       {{"s/a.txt", 600000, 5h}, {"s/b.txt", 600000, 3h}, {"s/c.txt", 600000, 1h}},
       0h,
       1,
       {"s", "s/c.txt"}},
      {"top-level files stay", {{"top.txt", 10, 500h}}, 0h, 0, {"top.txt"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root(dir.path());
    for (const auto& f : c.files) {
      fs::create_directories((root / f.path).parent_path());
      ASSERT_TRUE(base::WriteFileAtomic(root / f.path, std::string(f.size, 'x')));
      // The age is judged by the modification time, so it is set back after the write, which would
      // otherwise leave it at now.
      fs::last_write_time(root / f.path, fs::file_time_type::clock::now() - f.age);
    }
    SpillGC(root.string(), c.ttl, c.max * 1024 * 1024);
    std::vector<std::string> left;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      // Folders are listed along with files, so an emptied folder that was not removed would show
      // up here.
      left.push_back(fs::relative(it->path(), root).string());
    }
    // The directory iterator gives no particular order, so the list is sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.name;
  }
}

TEST(Artifacts, DiffLineCounts) {
  // The file headers begin with the same signs as changed lines but are not counted, leaving one
  // added and one removed.
  EXPECT_EQ(CountDiffLines("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n"), (std::pair{1, 1}));
  EXPECT_EQ(CountDiffLines(""), (std::pair{0, 0}));
  EXPECT_EQ(ImageMimeOfExt(".jpeg"), "image/jpeg");
  EXPECT_EQ(ImageMimeOfExt(".bmp"), "");
  EXPECT_TRUE(base::HasSuffix(ArtifactFilename("image/webp"), ".webp"));
  // A type that is not a known image falls back to the .bin ending.
  EXPECT_TRUE(base::HasSuffix(ArtifactFilename("text/plain"), ".bin"));
}

}  // namespace
}  // namespace tovrani::chat
