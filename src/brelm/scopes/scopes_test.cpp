/*
 * Checks how trusted scopes are read, normalised and matched. Scopes come in as text through Parse
 * or as records through New, and the resulting set is asked through Clear which scope, if any,
 * covers a target. The path tests share a fixture with real folders and symbolic links on disk,
 * because coverage depends on where links lead. Error texts are compared whole, so a change of
 * wording has to be made here too.
 */
#include "brelm/scopes/scopes.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::brelm::scopes {
namespace {

namespace fs = std::filesystem;

std::string Cwd() { return fs::current_path().string(); }

// Kind and access are folded to lower case and a missing access becomes ro, yet an error quotes
// the access as written (Rx, not rx). A relative path is joined to the working directory, so its
// expected value is computed at run time.
TEST(Parse, Table) {
  struct Case {
    std::string text;
    std::string kind, value, access;  // empty kind: an error is expected
    std::string error;
  };
  const Case cases[] = {
      {"PATH:some/dir", "path", Cwd() + "/some/dir", "ro", ""},
      {"  path:/a/b/../c/  RW ", "path", "/a/c", "rw", ""},
      {"host:.Example.COM RW", "host", "example.com", "rw", ""},
      {"mcp:My Server", "", "", "", "access must be ro or rw, got \"Server\""},  // values cannot hold spaces
      {"mcp:MyServer", "mcp", "MyServer", "ro", ""},
      {"path:C:\\work", "path", Cwd() + "/C:\\work", "ro", ""},
      {"host:x.com rx", "", "", "", "access must be ro or rw, got \"rx\""},
      {"host:x.com Rx", "", "", "", "access must be ro or rw, got \"Rx\""},
      {"mcp:", "", "", "", "missing value"},
      {"host:.", "", "", "", "missing value"},
      {"file:/x", "", "", "", "unknown scope kind \"file\" (want path, mcp or host)"},
      {"path:/a rw extra", "", "", "", "expected \"<kind>:<value> [ro|rw]\""},
      {"justaword", "", "", "", "expected \"<kind>:<value>\""},
      {"   ", "", "", "", "empty scope"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.text, "test");
    if (c.kind.empty()) {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error().Message(), c.error) << c.text;
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().Message();
    EXPECT_EQ(s->Kind, c.kind) << c.text;
    EXPECT_EQ(s->Value, c.value) << c.text;
    EXPECT_EQ(s->Access, c.access) << c.text;
    EXPECT_EQ(s->Source, "test");
  }
}

// New trims and folds the kind and fills a blank access with ro, but unlike Parse it refuses RW in
// capitals.
TEST(New, NormalisesWithoutFoldingAccess) {
  auto ok = New({Scope{" HOST ", ".Example.org", "", "src"}, Scope{"mcp", " srv ", "rw", ""}});
  ASSERT_TRUE(ok.has_value());
  auto list = ok->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Scope{"host", "example.org", "ro", "src"}));
  EXPECT_EQ(list[1].String(), "mcp:srv rw");
  EXPECT_EQ(list[0].ToJson(), (Json{{"kind", "host"}, {"value", "example.org"}, {"access", "ro"}, {"source", "src"}}));
  EXPECT_FALSE(list[1].ToJson().contains("source"));

  // The index in the message counts from zero, so the second entry is scope 1; one bad entry fails
  // the whole list.
  auto bad = New({Scope{"mcp", "a", "ro", ""}, Scope{"path", "/x", "RW", ""}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "scope 1 (path:/x RW): access must be ro or rw, got \"RW\"");
}

TEST(Set, MergeKeepsOrderAndDuplicates) {
  auto a = New({Scope{"mcp", "one", "ro", ""}});
  auto b = New({Scope{"mcp", "one", "rw", ""}});
  Set m = a->Merge(*b);
  ASSERT_EQ(m.List().size(), 2u);
  EXPECT_EQ(m.Clear("ask", "mcp", "one", false)->Access, "ro");  // first match wins
  // The ro scope comes first but cannot clear a write, so the search goes on to the rw one.
  // Dropping duplicates in Merge would lose this permission.
  EXPECT_EQ(m.Clear("ask", "mcp", "one", true)->Access, "rw");
  EXPECT_EQ(a->List().size(), 1u);
}

class PathScopes : public ::testing::Test {
 protected:
  // project2 begins with the same letters as proj, out-link leads from inside the root to outside
  // it, and proj-alias leads from outside back in.
  void SetUp() override {
    root_ = tmp_.path() + "/proj";
    fs::create_directories(root_ + "/src");
    fs::create_directories(tmp_.path() + "/project2");
    fs::create_directories(tmp_.path() + "/outside");
    fs::create_directory_symlink(tmp_.path() + "/outside", root_ + "/out-link");
    fs::create_directory_symlink(root_, tmp_.path() + "/proj-alias");
  }
  testing::TempDir tmp_;
  std::string root_;
};

TEST_F(PathScopes, MatchTable) {
  auto set = New({Scope{"path", root_, "rw", ""}});
  ASSERT_TRUE(set.has_value());
  struct Case {
    std::string target;
    bool want;
  };
  // Targets need not exist. For out-link/new/file.txt the existing link has to be followed before
  // the missing rest is added, giving outside/new/file.txt; comparing the text alone would let it
  // through.
  const Case cases[] = {
      {root_, true},
      {root_ + "/src/main.cpp", true},
      {root_ + "/src/new/dir/file.txt", true},
      {tmp_.path() + "/project2/file", false},  // sibling with the same leading letters
      {root_ + "/../project2", false},
      {tmp_.path() + "/proj-alias/src/a.cpp", true},  // linked folder pointing in
      {root_ + "/out-link/secret", false},            // existing link pointing out
      {root_ + "/out-link/new/file.txt", false},      // new file under a link pointing out
      {"   ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set->Clear("ask", "path", c.target, false).has_value(), c.want) << c.target;
    EXPECT_EQ(set->Clear("ask", "path", c.target, true).has_value(), c.want) << c.target;
  }
  // A scope on a linked folder covers what the link points to.
  auto linked = New({Scope{"path", tmp_.path() + "/proj-alias", "ro", ""}});
  EXPECT_TRUE(linked->Clear("", "path", root_ + "/src/x", false).has_value());
}

TEST_F(PathScopes, FolderLinksArePinnedWhenTheSetIsBuilt) {
  const std::string link = tmp_.path() + "/trusted";
  fs::create_directory_symlink(root_, link);
  auto set = New({Scope{"path", link, "rw", ""}});
  // Merge has to carry over the folders resolved at build time along with the scopes, so the
  // merged set is checked beside the original.
  auto merged = Set{}.Merge(*set);
  // The link now points elsewhere: the set still covers what was trusted, not the new place.
  fs::remove(link);
  fs::create_directory_symlink(tmp_.path() + "/outside", link);
  for (const Set* s : {&*set, &merged}) {
    EXPECT_TRUE(s->Clear("ask", "path", root_ + "/src/a.cpp", true).has_value());
    // The target is resolved at call time through the swapped link, so it lands in outside
    // although its text starts with the scope's own value.
    EXPECT_FALSE(s->Clear("ask", "path", link + "/secret", true).has_value());
    EXPECT_FALSE(s->Clear("ask", "path", tmp_.path() + "/outside/secret", false).has_value());
  }
}

TEST(HostAndMcp, MatchTable) {
  auto set = New({Scope{"host", "example.com", "ro", ""}, Scope{"mcp", "GitHub", "rw", ""}});
  ASSERT_TRUE(set.has_value());
  struct Case {
    std::string kind, target;
    bool want;
  };
  const Case cases[] = {
      {"host", "example.com", true},
      {"host", "API.Example.COM", true},
      {"host", "a.b.example.com", true},
      {"host", "badexample.com", false},
      {"host", "example.com.evil.net", false},
      {"host", "example.com:8080", false},
      {"host", "example.com/path", false},
      {"host", "", false},
      {"mcp", "GitHub", true},
      {"mcp", "github", false},
      {"Host", "example.com", false},  // kinds compare exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set->Clear("ask", c.kind, c.target, false).has_value(), c.want) << c.kind << " " << c.target;
  }
}

// Both scopes cover the file: a read stops at the first, ro, while a write passes over it to the
// rw scope on the parent folder. The mode is compared trimmed and without regard to case.
TEST_F(PathScopes, WritesNeedRwAndNeverClearInSandbox) {
  auto set = New({Scope{"path", root_ + "/src", "ro", ""}, Scope{"path", root_, "rw", ""}});
  const std::string file = root_ + "/src/a.cpp";
  struct Case {
    std::string mode;
    bool write;
    std::string want_access;  // empty: nothing clears
  };
  const Case cases[] = {
      {"ask", false, "ro"},    {"ask", true, "rw"},   {"sandbox", false, "ro"},
      {" SandBox ", true, ""}, {"sandbox", true, ""}, {"full", true, "rw"},
  };
  for (const auto& c : cases) {
    auto got = set->Clear(c.mode, "path", file, c.write);
    EXPECT_EQ(got ? got->Access : "", c.want_access) << c.mode << " " << c.write;
  }

  auto ro_only = New({Scope{"path", root_, "ro", ""}});
  EXPECT_FALSE(ro_only->Clear("ask", "path", file, true).has_value());
  // The explanation names the scope that would have cleared a read; it stays empty for reads and
  // for targets the scope does not cover.
  EXPECT_EQ(ro_only->ReadOnlyBlock("path", file, true),
            "cleared for read by trusted scope path:" + root_ +
                " ro, but that scope is read-only — grant it rw to allow writes here");
  EXPECT_EQ(ro_only->ReadOnlyBlock("path", file, false), "");
  EXPECT_EQ(ro_only->ReadOnlyBlock("path", tmp_.path() + "/outside/x", true), "");
}

// The workspace lies inside the vaulet folder, so a read there clears on the ro scope, listed
// first, and a write goes on to the rw one.
TEST(ForAgent, ImplicitScopes) {
  auto set = ForAgent("/data", "helper");
  auto list = set.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Scope{"path", "/data/vaulets/helper", "ro", "implicit:vaulet"}));
  EXPECT_EQ(list[1], (Scope{"path", "/data/vaulets/helper/helper_workspace", "rw", "implicit:workspace"}));
  EXPECT_TRUE(ForAgent(" ", "helper").Empty());
  EXPECT_TRUE(ForAgent("/data", "").Empty());
}

}  // namespace
}  // namespace tovrani::brelm::scopes
