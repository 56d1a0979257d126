/*
 * Checks how file-change previews are derived from a call's arguments, written to and read from
 * JSON, and bounded in size. A table feeds argument shapes to ExtractFileChanges and compares the
 * whole diff text, so any change to the synthesised headers shows up here. The bounding tests
 * build inputs around a cap of 40000 bytes for one preview and 120000 for all of them together.
 */
#include <gtest/gtest.h>

#include "approvals/approvals.hpp"

namespace tovrani::approvals {
namespace {

// The expected preview, without the elided count: extraction never cuts, so the loop checks that
// count against 0 for each row.
struct Want {
  std::string path, kind, diff;
  int64_t added, removed;
};

TEST(ExtractFileChanges, Shapes) {
  struct Case {
    std::string name, tool;
    Json args;
    std::vector<Want> want;
  };
  // Each row's name states the rule it pins down. Rows that expect nothing matter as much as the
  // others, since a preview made up for a call that changes no file would mislead the reader of
  // the card.
  const std::vector<Case> cases = {
      {"no arguments", "file_write", Json(), {}},
      {"changes list",
       "apply",
       Json{{"changes",
             {Json{{"file_path", "a.txt"}, {"unified_diff", "-a\n+b\n"}, {"kind", {{"type", "update"}}}},
              Json{{"path", "b.txt"}, {"diff", "   "}}, "not a map",
              Json{{"target_file", "c.txt"}, {"patch", "+c"}, {"kind", "add"}}}}},
       {{"a.txt", "update", "-a\n+b\n", 1, 1}, {"c.txt", "add", "+c", 1, 0}}},
      {"blank changes fall through to the call's own diff",
       "apply",
       Json{{"changes", {Json{{"path", "x"}, {"diff", " \n"}}}}, {"move_path", "m.txt"}, {"patch", "+m\n"}},
       {{"m.txt", "patch", "+m\n", 1, 0}}},
      {"fileChanges delete synthesised from content",
       "agent",
       Json{{"fileChanges", {{"gone.txt", {{"type", "delete"}, {"content", "one\ntwo\n"}}}}}},
       {{"gone.txt", "delete", "--- a/gone.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-one\n-two\n", 0, 2}}},
      {"fileChanges with a diff and a non-map item",
       "agent",
       Json{{"fileChanges", {{"d.txt", {{"diff", "+d"}}}, {"e.txt", 5}}}},
       {{"d.txt", "", "+d", 1, 0}}},
      {"write of one letter",
       "file_write",
       Json{{"path", "x.txt"}, {"content", "x"}},
       {{"x.txt", "add", "--- /dev/null\n+++ b/x.txt\n@@ -0,0 +1,1 @@\n+x\n", 1, 0}}},
      {"one letter and two newlines gives two lines",
       "create_file",
       Json{{"path", "y"}, {"content", "y\n\n"}},
       {{"y", "add", "--- /dev/null\n+++ b/y\n@@ -0,0 +1,2 @@\n+y\n+\n", 2, 0}}},
      {"write without a path",
       "File_Write",
       Json{{"content", "z"}},
       {{"Changed files", "add", "--- /dev/null\n+++ b/file\n@@ -0,0 +1,1 @@\n+z\n", 1, 0}}},
      {"content on a tool that does not write", "file_read", Json{{"path", "r"}, {"content", "z"}}, {}},
      {"edit with only new_string",
       "file_edit",
       Json{{"file_path", "e.go"}, {"new_string", "a\nb"}},
       {{"e.go", "update", "--- a/e.go\n+++ b/e.go\n@@ proposed replacement @@\n-\n+a\n+b\n", 2, 1}}},
      {"edit with neither string", "str_replace", Json{{"path", "e"}, {"old_string", ""}, {"new_string", 3}}, {}},
  };
  for (const auto& c : cases) {
    auto got = ExtractFileChanges(c.tool, c.args);
    // Fatal on purpose: the loop below indexes both lists by the same position and would run past
    // the end of the shorter one.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Path, c.want[i].path) << c.name;
      EXPECT_EQ(got[i].Kind, c.want[i].kind) << c.name;
      EXPECT_EQ(got[i].Diff, c.want[i].diff) << c.name;
      EXPECT_EQ(got[i].Added, c.want[i].added) << c.name;
      EXPECT_EQ(got[i].Removed, c.want[i].removed) << c.name;
      EXPECT_EQ(got[i].ElidedChars, 0) << c.name;
    }
  }
}

TEST(FileChange, CountsAndJson) {
  // Added is 1, from "++x"; removed is 2, from "-y" and "--z". The two header lines and the
  // context line count for neither.
  auto c = MakeFileChange("  ", "", "++x\n+++ b/f\n--- a/f\n-y\n--z\n context");
  EXPECT_EQ(c.Path, "Changed files");
  EXPECT_EQ(c.Added, 1);
  EXPECT_EQ(c.Removed, 2);
  // Only a path made entirely of blanks is replaced; blanks around a real one are kept.
  EXPECT_EQ(MakeFileChange(" p ", "", "+").Path, " p ");
  Json j = c.ToJson();
  EXPECT_FALSE(j.contains("kind"));
  EXPECT_FALSE(j.contains("elided_chars"));
  EXPECT_EQ(FileChange::FromJson(j), c);
  EXPECT_FALSE(FileChange::FromJson(Json("x")).has_value());
}

// The written form carries kind and elided_chars when set; a member of the wrong type reads as
// its default.
TEST(FileChange, JsonFormAndLenientRead) {
  // Removed is left at 0 and is still written, whereas kind and elided_chars disappear when they
  // are empty.
  FileChange c{.Path = "p", .Kind = "update", .Diff = "+x", .Added = 1, .ElidedChars = 4};
  EXPECT_EQ(base::json::Marshal(c.ToJson()),
            R"({"added":1,"diff":"+x","elided_chars":4,"kind":"update","path":"p","removed":0})");
  EXPECT_EQ(FileChange::FromJson(c.ToJson()), c);
  // The number given as path and the text given as added are ignored one by one, without losing
  // the rest. The path stays empty and does not become "Changed files", because reading does not
  // go through MakeFileChange.
  auto odd = FileChange::FromJson(Json{{"path", 1}, {"kind", "k"}, {"diff", "d"}, {"added", "2"}, {"removed", 3}});
  EXPECT_EQ(odd, (FileChange{.Kind = "k", .Diff = "d", .Removed = 3}));
}

TEST(BoundFileChanges, DedupesAndBounds) {
  const std::string big = "+" + std::string(49999, 'a');
  const std::string forty(40000, 'x');
  // The budget goes 120000, 80000 after the cut first diff, 79994 after "+other" and 39994 after
  // b. So c, at 40001 bytes, is cut to 39994 and loses 7, and nothing remains for d.
  std::vector<FileChange> in = {
      MakeFileChange("a", "", big),         MakeFileChange("a", "", big),          // same path and diff: dropped
      MakeFileChange("a", "", "+other"),                                           // same path, other diff: kept
      MakeFileChange("blank", "", "  \n "),                                        // blank: dropped
      MakeFileChange("b", "", forty),       MakeFileChange("c", "", forty + "y"),  // cut to what is left of the budget
      MakeFileChange("d", "", "+late"),  // budget spent: dropped without trace
  };
  auto out = BoundFileChanges(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Diff.size(), 40000u);
  EXPECT_EQ(out[0].ElidedChars, 10000);
  EXPECT_EQ(out[0].Added, 1);  // counted before the cut, kept
  EXPECT_EQ(out[1].Diff, "+other");
  EXPECT_EQ(out[2].Path, "b");
  EXPECT_EQ(out[2].ElidedChars, 0);
  EXPECT_EQ(out[3].Path, "c");
  EXPECT_EQ(out[3].Diff.size(), 120000u - 40000u - 6u - 40000u);
  EXPECT_EQ(out[3].ElidedChars, 40001 - static_cast<int64_t>(out[3].Diff.size()));

  // Three full previews spend the budget; a fourth is dropped.
  std::vector<FileChange> four;
  // The paths differ because the diffs are equal; with one path the last three would be dropped as
  // duplicates and the budget would never be reached.
  for (int i = 0; i < 4; ++i) four.push_back(MakeFileChange("f" + std::to_string(i), "", forty));
  EXPECT_EQ(BoundFileChanges(four).size(), 3u);
}

TEST(BoundFileChanges, RepairsACutCharacterAndRecounts) {
  // Filled in by hand so that both counts are 0 on arrival, which makes BoundFileChanges count the
  // lines itself after the cut.
  FileChange c;
  c.Path = "u";
  c.Diff = "+" + std::string(39998, 'a') + "\xC3\xA9";  // é straddles the cap
  auto out = BoundFileChanges({c});
  ASSERT_EQ(out.size(), 1u);
  // The two-byte character starts at the last byte allowed, so it is taken out whole and replaced
  // by the three bytes of U+FFFD. The result is 40002 bytes long, two over the cap.
  EXPECT_EQ(out[0].Diff, "+" + std::string(39998, 'a') + "\xEF\xBF\xBD");
  // Measured against the cap and not against the repaired text: 40001 - 40000 = 1.
  EXPECT_EQ(out[0].ElidedChars, 1);
  EXPECT_EQ(out[0].Added, 1);
}

}  // namespace
}  // namespace tovrani::approvals
