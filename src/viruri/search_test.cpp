#include <fmt/format.h>

#include "base/env.hpp"
#include "base/sqlite.hpp"
#include "procgroup/process.hpp"
#include "viruri/test_fixture.hpp"

namespace tovrani::viruri {
namespace {

class SearchTest : public ViruriTest {
 protected:
  // The read calls this process has made, as the kernel counts them; -1 when it does not say.
  static long SyscallReads() {
    auto io = base::ReadFile("/proc/self/io");
    if (!io) return -1;
    auto at = io->find("syscr: ");
    return at == std::string::npos ? -1 : std::stol(io->substr(at + 7));
  }

  // Both ways of searching, so each case holds for rg and for the walk alike.
  std::vector<std::pair<std::string, std::vector<SearchHit>>> Both(const fs::path& dir, std::string_view q) {
    std::vector<std::pair<std::string, std::vector<SearchHit>>> out;
    out.emplace_back("walk", walkSearch(base::Context::Background(), dir, q));
    if (auto rg = procgroup::LookPath("rg"))
      out.emplace_back("rg", rgSearch(base::Context::Background(), *rg, dir, q, base::env::Environ()));
    return out;
  }
};

TEST_F(SearchTest, CaseClippingAndPerFileLimit) {
  Put(project_ / "a.txt", "first Needle here\nnothing\nneedle again\nNEEDLE third\n");
  std::string line = "  needle" + std::string(30, ' ') + "\t\tspaced" + std::string(500, 'z');
  Put(project_ / "long.txt", line + "\n");
  std::string many;
  for (int i = 0; i < 12; ++i) many += "needle " + std::to_string(i) + "\n";
  Put(project_ / "many.txt", many);
  for (auto& [how, hits] : Both(project_, "NeEdLe")) {
    SCOPED_TRACE(how);
    std::map<std::string, std::vector<SearchHit>> by_file;
    for (auto& h : hits) by_file[h.path].push_back(h);
    ASSERT_EQ(by_file["a.txt"].size(), 3u);
    std::sort(by_file["a.txt"].begin(), by_file["a.txt"].end(), [](auto& a, auto& b) { return a.line < b.line; });
    EXPECT_EQ(by_file["a.txt"][0].line, 1);
    EXPECT_EQ(by_file["a.txt"][0].text, "first Needle here");
    EXPECT_EQ(by_file["a.txt"][2].text, "NEEDLE third");
    ASSERT_EQ(by_file["long.txt"].size(), 1u);
    EXPECT_EQ(by_file["long.txt"][0].text.size(), 200u);
    EXPECT_EQ(by_file["long.txt"][0].text.substr(0, 15), "needle spacedzz");
    EXPECT_EQ(by_file["many.txt"].size(), 8u);
  }
}

TEST_F(SearchTest, StopsAtTwoHundredHits) {
  for (int f = 0; f < 30; ++f) {
    std::string text;
    for (int i = 0; i < 7; ++i) text += "hit\n";
    Put(project_ / ("f" + std::to_string(100 + f) + ".txt"), text);
  }
  for (auto& [how, hits] : Both(project_, "hit")) {
    SCOPED_TRACE(how);
    EXPECT_EQ(hits.size(), 200u);
  }
}

// The walk reads files on several threads; its hits are still the first 200 in walk order (each
// folder's names in byte order, a folder's files before the next name: "p00/…" before "p00.txt"),
// at most 8 per file, and a search with fewer hits returns every one in that order.
TEST_F(SearchTest, ParallelWalkKeepsWalkOrderWithinItsLimits) {
  std::vector<std::pair<std::string, int>> want;  // path, line, in walk order
  std::vector<std::pair<std::string, int>> rare;
  auto file = [&](const std::string& rel, int n) {
    std::string text;
    for (int i = 1; i <= 2 * n; ++i) text += i % 2 ? "other line\n" : "a Needle " + std::to_string(i) + "\n";
    if (n == 3) text += "the RARE word\n";
    Put(project_ / rel, text);
    for (int i = 1; i <= std::min(n, 8); ++i) want.emplace_back(rel, 2 * i);
    if (n == 3) rare.emplace_back(rel, 2 * n + 1);
  };
  for (int d = 0; d < 12; ++d) {
    fs::create_directories(project_ / fmt::format("p{:02}", d));
    for (int j = 0; j < 15; ++j) file(fmt::format("p{:02}/f{:02}.txt", d, j), (d * 15 + j) % 11);
    file(fmt::format("p{:02}.txt", d), 9);
  }
  ASSERT_GT(want.size(), kMaxHits);
  want.resize(kMaxHits);
  auto lines = [](const std::vector<SearchHit>& hits) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& h : hits) out.emplace_back(h.path, h.line);
    return out;
  };
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(lines(walkSearch(base::Context::Background(), project_, "nEEDLE")), want);
    EXPECT_EQ(lines(walkSearch(base::Context::Background(), project_, "rare word")), rare);
  }
}

TEST_F(SearchTest, WalkSkipsFoldersLargeAndBinaryFiles) {
  fs::create_directories(project_ / "src" / "node_modules" / "pkg");
  fs::create_directories(project_ / "deep" / ".git");
  Put(project_ / "src" / "node_modules" / "pkg" / "x.js", "needle");
  Put(project_ / "deep" / ".git" / "config", "needle");
  Put(project_ / "big.txt", "needle\n" + std::string(3 << 20, 'a'));
  Put(project_ / "exact.txt", "needle\n" + std::string((2 << 20) - 7, 'a'));
  std::string bin = "needle\n" + std::string(100, 'a');
  bin[50] = '\0';
  Put(project_ / "bin.dat", bin);
  Put(project_ / "src" / "ok.txt", "needle");
  // Links are never followed, to a folder or to a file; the folder a search starts from may be one.
  Put(top_ / "outside" / "secret.txt", "needle");
  fs::create_directory_symlink(top_ / "outside", project_ / "linked");
  fs::create_symlink(top_ / "outside" / "secret.txt", project_ / "link.txt");
  fs::create_directory_symlink(project_ / "src", top_ / "start");
  EXPECT_EQ(walkSearch(base::Context::Background(), top_ / "start", "needle").size(), 1u);
  auto hits = walkSearch(base::Context::Background(), project_, "needle");
  std::vector<std::string> paths;
  for (auto& h : hits) paths.push_back(h.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"exact.txt", "src/ok.txt"}));
  // The starting folder is searched even when its name is in the skipped set, as rg does.
  EXPECT_EQ(walkSearch(base::Context::Background(), project_ / "src" / "node_modules", "needle").size(), 1u);
}

TEST_F(SearchTest, SearchThroughTheResolver) {
  Put(project_ / "one.txt", "alpha\nbeta alpha\n");
  auto r = Resolver();
  auto no_rg = toolpath::Over(base::env::Vars::Fixed({}));  // the walk answers
  EXPECT_EQ(Search(base::Context::Background(), r, "project", "", "  ", *no_rg).error().Message(), "query is required");
  auto file = Search(base::Context::Background(), r, "project", "one.txt", "alpha", *no_rg);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 2u);
  EXPECT_EQ((*file)[0].path, "one.txt");
  EXPECT_EQ((*file)[1].line, 2);
  auto out = Search(base::Context::Background(), r, "project", "../", "alpha", *no_rg);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "path outside Viruri root");

  // A folder is searched by the rg of the search path given, run with that path's variables.
  const fs::path bin = top_ / "bin";
  fs::create_directories(bin);
  Put(bin / "rg", "#!/bin/sh\nfor last; do :; done\necho \"$last/one.txt:7:$TOVRANI_RG_MARK\"\n");
  fs::permissions(bin / "rg", fs::perms::owner_all);
  auto tools = toolpath::Over(base::env::Vars::Fixed({{"PATH", bin.string()}, {"TOVRANI_RG_MARK", "from the path"}}));
  auto hits = Search(base::Context::Background(), r, "project", "", "alpha", *tools);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].path, "one.txt");
  EXPECT_EQ((*hits)[0].line, 7);
  EXPECT_EQ((*hits)[0].text, "from the path");
}

// The walk's matching without regard to case, wherever in a file the query falls: at each offset
// around the scan's 16-byte steps, at the very end, and beside bytes that differ from the query's
// only in the 0x20 bit without being letters.
TEST_F(SearchTest, WalkMatchesAnywhereWithoutRegardToCase) {
  struct Case {
    std::string text, query;
    std::vector<int> lines;
  };
  std::vector<Case> cases = {
      {"a[x\nb{x\n", "[X", {1}},
      {"@a\n`a\n", "`A", {2}},
      {"x^y\nx~y\n", "~Y", {2}},
      {"no end here QZ", "qz", {1}},
      {"q", "q", {1}},
      {"q", "qq", {}},
      {"\xc3\x89t\xc3\xa9\n", "\xc3\xa9T\xc3\xa9", {}},
      {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzA\nzA\n", "za", {1, 2}},
  };
  for (std::size_t at = 0; at < 40; ++at) {
    cases.push_back({std::string(at, '-') + "NeedLE" + std::string(3, '-') + "\n-\n", "needle", {1}});
    cases.push_back({"-\n" + std::string(at, 'n') + "eedl", "needle", {}});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path dir = top_ / ("case" + std::to_string(i));
    fs::create_directories(dir);
    Put(dir / "f.txt", cases[i].text);
    std::vector<int> lines;
    for (const auto& h : walkSearch(base::Context::Background(), dir, cases[i].query)) lines.push_back(h.line);
    EXPECT_EQ(lines, cases[i].lines);
  }
}

// A file costs the walk one read: its size is known before the read, so no second read looks for
// the end (the process's own count of read calls, which the kernel keeps, tells).
TEST_F(SearchTest, WalkReadsEachFileOnce) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    Put(project_ / fmt::format("d{}", i % 10) / fmt::format("f{:03}.txt", i), fmt::format("line {}\nmore\n", i));
  }
  const long before = SyscallReads();
  if (before < 0) GTEST_SKIP() << "no /proc/self/io";
  EXPECT_TRUE(walkSearch(base::Context::Background(), project_, "absent").empty());
  EXPECT_LE(SyscallReads() - before, kFiles + 20);
}

// A database this process has open is never opened by the walk, under any name: closing it would
// drop the process's locks on it. Nothing else in the folder is read, so no read at all is made.
TEST_F(SearchTest, WalkLeavesOpenDatabasesAlone) {
  const fs::path dir = project_ / "dbs";
  fs::create_directories(dir);
  auto db = base::sqlite::Db::Open(dir / "live.db", {.readers = 0});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('needle')"));
  fs::create_hard_link(dir / "live.db", dir / "other-name.bin");
  ASSERT_FALSE(fs::exists(dir / "live.db-journal"));
  const long first = SyscallReads();
  if (first < 0) GTEST_SKIP() << "no /proc/self/io";
  const long before = SyscallReads();  // a look at the count costs reads of its own
  EXPECT_TRUE(walkSearch(base::Context::Background(), dir, "needle").empty());
  EXPECT_EQ(SyscallReads() - before, before - first);
}

}  // namespace
}  // namespace tovrani::viruri
