/*
 * Checks a code-graph engine from the bottom up: source text is turned into symbols and scrubbed
 * lines, an index pass stores files, nodes, edges and vectors in SQLite, and tool calls answer
 * from those tables. The pure text and vector functions are called directly, while the rest goes
 * through a store rooted in a temporary project, mostly as JSON requests to its Handle method. An
 * index request must finish before the tables are read, so the tests pass "wait", and they wait
 * separately for background vector work. Expected rows are written out by hand, or worked out by a
 * slow reference routine that follows the same edge rules. Embedders are a fake local server or an
 * address expected to give no answer, which forces the hashed vectors.
 */
#include "brelm/tools/lumaweb/lumaweb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/file_locks.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::brelm::tools::lumaweb {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Flattens each symbol to "line:name|kind|parent|signature", so a whole list compares in one step
// and a mismatch prints readably. The order of the list is kept and therefore tested too.
std::vector<std::string> render(const std::vector<Symbol>& syms) {
  std::vector<std::string> out;
  for (const auto& s : syms) {
    out.push_back(fmt::format("{}:{}|{}|{}|{}", s.Line, s.Name, s.Kind, s.Parent, s.Sig));
  }
  return out;
}

TEST(Extract, PatternsPerLanguage) {
  struct Case {
    std::string path, text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"b.go",
       "package x\nfunc (s *Srv) Run() { Start() }\nfunc Start() {}\ntype T struct{}\n",
       {"2:Run|method|Srv|", "3:Start|function||", "4:T|class||"}},
      // A receiver of blanks has no type word: still a method, with no parent.
      {"c.go", "func ( ) Odd() {}\n", {"1:Odd|method||"}},
      {"a.py",
       "class A:\n    def m(self, x):\n        helper()\n\n\ndef helper():\n    pass\n",
       {"1:A|class||", "2:m|method|A|self, x", "6:helper|function||"}},
      {"d.py", "    def early():\n        pass\nclass K:\n    pass\n", {"3:K|class||", "1:early|function||"}},
      {"e.ts",
       "export const go = async (x) => x\nclass W {}\nfunction f(a) {}\n",
       {"1:go|function||", "3:f|function||", "2:W|class||"}},
      {"F.JAVA", "public class F {\n  public void run() {\n  }\n}\n", {"2:run|method||", "1:F|class||"}},
      {"g.kt", "data class P(val x: Int)\nsuspend fun load(): Int = 1\n", {"2:load|function||", "1:P|class||"}},
  };
  // The language is taken from the path, as in an index pass, so a wrong mapping from extension to
  // language also fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(render(extract(c.text, c.path, langOfPath(c.path))), c.want) << c.path;
  }
  // Upper-case extensions are folded, and a name without a known extension gives an empty language
  // instead of a guess.
  EXPECT_EQ(langOfPath("src/X.JAVA"), "java");
  EXPECT_EQ(langOfPath("Makefile"), "");
  // A language without patterns yields no symbols, even when the text would match those of Python.
  EXPECT_TRUE(extract("def f():\n", "x.rb", "ruby").empty());
}

// Scrubbing puts a space for each byte of a comment or string, quotes included, so that text such
// as "a(b)" cannot pass for a call while line numbers and columns stay put. State carries over
// lines for block comments, triple quotes and Go's backticks. A plain quote left open ends with
// its line, so g() in the second Python open-quote case survives. A backtick in Java is ordinary
// code, and an escaped quote does not close its string.
TEST(Scrub, BlanksCommentsAndStringsKeepingLength) {
  struct Case {
    std::string lang;
    std::vector<std::string> in, want;
  };
  const std::vector<Case> cases = {
      {"go", {R"x(x := call("a(b)", 'c') // run(now))x"}, {R"x(x := call(      ,    )            )x"}},
      {"go", {"a /* one", "two()", "three()", "end */ b()"}, {"a       ", "     ", "       ", "       b()"}},
      {"python", {"x = \"\"\"doc", "run()", "\"\"\" + f()"}, {"x =       ", "     ", "    + f()"}},
      {"python", {"s = 'open", "g()"}, {"s =      ", "g()"}},
      {"java", {"a = `b(`; c()"}, {"a = `b(`; c()"}},
      {"go", {"a = `b(", "c()` + d()"}, {"a =    ", "     + d()"}},
      {"python", {"f() # g()"}, {"f()      "}},
      {"text", {"f() // g()"}, {"f() // g()"}},
      {"go", {R"x(s := "a\"b(" + e())x"}, {R"x(s :=         + e())x"}},
  };
  for (const auto& c : cases) {
    auto got = scrubLines(c.lang, c.in);
    EXPECT_EQ(got, c.want) << c.lang << ": " << c.in[0];
    // Length is checked apart from content, so a wrongly typed expectation cannot hide a line that
    // shrank or grew.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].size(), c.in[i].size());
  }
}

// Gives the exact bit pattern of a float, so the comparisons below allow no rounding difference at
// all, unlike EXPECT_FLOAT_EQ.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(HashedVector, WorkedExamples) {
  // Words split where a lower-case letter meets an upper-case one and after a run of capitals. The
  // run swallows the capital that starts the next word, so XMLReader gives "xmlr" and "eader".
  // Digits stay with their letters, as in "v2".
  EXPECT_EQ(tokens("parseXMLReader_v2 abc"), (std::vector<std::string>{"parse", "xmlr", "eader", "v2", "abc"}));
  auto v = embed("parseXMLReader_v2 abc");
  ASSERT_EQ(v.size(), 512u);
  // Five different tokens land in five different slots with count 1. Dividing by the length of the
  // vector, the square root of 5, makes each 0.4472.
  for (int i : {236, 140, 198, 289, 267}) EXPECT_EQ(bits(v[i]), 0x3EE4F92Eu) << i;
  float sum = 0;
  for (float f : v) sum += f;
  EXPECT_FLOAT_EQ(sum, 5 * 0.44721359f);
  auto w = embed("abc abc parse");
  // "abc" occurs twice and "parse" once, so the length is the square root of 2*2 + 1*1 = 5. The
  // slots hold 2/2.236 = 0.894 and 1/2.236 = 0.447.
  EXPECT_EQ(bits(w[267]), 0x3F64F92Eu);
  EXPECT_EQ(bits(w[236]), 0x3EE4F92Eu);
  // One-character tokens are dropped, so nothing is left to count. The result has to be plain
  // zeros of full size, not the outcome of a division by a zero length.
  EXPECT_EQ(embed("a _ 1"), Vector(512, 0.0f));
  // Windows: 1800 bytes is one, 1801 two with 200 bytes of overlap.
  EXPECT_EQ(embedWindows(std::string(1800, 'x')).size(), 1u);
  // Windows start 1600 bytes apart, 1800 less the overlap of 200. The second one runs from byte
  // 1600 to the end at 1801 and so holds 201 bytes.
  auto two = embedWindows(std::string(1800, 'x') + "y");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].size(), 201u);
  // A single vector comes back as it is: {3, 4} is not scaled to {0.6, 0.8}.
  EXPECT_EQ(meanPool({{3, 4}}), (Vector{3, 4}));
  // Several vectors are averaged and then scaled to length 1: {0.5, 0.5} becomes {0.7071, 0.7071}.
  // The first vector sets the size, so the 5 in the longer second one is ignored.
  auto m = meanPool({{1, 0}, {0, 1, 5}});
  EXPECT_NEAR(m[0], 0.70710678, 1e-6);
  EXPECT_EQ(m.size(), 2u);
}

// Terms are lower-cased, stripped of one-letter words, freed of duplicates and joined with OR,
// each in quotes so that FTS5 reads it as text and not as query syntax. If no term is left, the
// whole input becomes one phrase with its own quotes removed: "a b" stays a phrase, and a quoted x
// followed by a dash becomes "x -".
TEST(FtsQuery, QuotesEveryTerm) {
  EXPECT_EQ(ftsQuery("Foo.bar(x)"), "\"foo\" OR \"bar\"");
  EXPECT_EQ(ftsQuery("a b"), "\"a b\"");
  EXPECT_EQ(ftsQuery("run Run RUN go"), "\"run\" OR \"go\"");
  EXPECT_EQ(ftsQuery("\"x\" -"), "\"x -\"");
}

// ---- A store over a temporary project ----

void put(const std::string& root, const std::string& rel, const std::string& body) {
  // Parent folders are made first, since opening an output stream does not create them.
  fs::create_directories(fs::path(root + "/" + rel).parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // a pass started next reads it whole. An existing file is replaced, and binary mode keeps NUL
  // bytes and line ends as given.
  std::ofstream(root + "/" + rel, std::ios::binary) << body;
}

// A store over two small files with five symbols and two call edges, m to helper and Run to Start.
// The folder is declared before the store, so the store is destroyed first, while its database
// folder still exists.
struct Project {
  TempDir dir;
  Store store;
  Project() {
    store.Root = dir.path();
    put(dir.path(), "a.py", "class A:\n    def m(self):\n        helper()\n\n\ndef helper():\n    pass\n");
    put(dir.path(), "b.go", "package x\nfunc (s *Srv) Run() { Start() }\nfunc Start() {}\n");
  }
  Json index(Json extra = Json::object()) {
    // Makes the request answer when the pass is over, with its counts in the reply. Without it a
    // test could read the tables while they are still being written.
    extra["wait"] = true;
    return store.Handle("lumaweb_index", extra);
  }
  std::vector<std::string> nodes() {
    // The handle is kept in a variable while the query runs and its rows are read.
    auto d = store.open();
    std::vector<std::string> out;
    auto rows =
        (*d)->Query("SELECT id || '|' || kind || '|' || qualified_name FROM nodes ORDER BY file_path, start_line");
    for (const auto& r : *rows) out.push_back(r.Text(0));
    return out;
  }
  std::string reason(const std::string& path) {
    auto r = (*store.open())->QueryRow("SELECT skip_reason FROM project_entries WHERE path = ?", path);
    return *r ? (*r)->Text(0) : "<none>";
  }
};

// Follows one project through its life: nothing built, first pass, unchanged passes, queries, then
// a deleted file. Each stage relies on the tables the stage before it left.
TEST(Index, TwoFileFixtureThenIncremental) {
  Project p;
  auto status = p.store.Handle("lumaweb_status", nullptr);
  EXPECT_EQ(
      status,
      (Json{{"ok", true}, {"index_status", "not_built"}, {"root", p.dir.path()}, {"hint", "call lumaweb_index"}}));
  // The status call alone has already created the database file, although no pass has run and the
  // state is still "not_built".
  EXPECT_TRUE(fs::exists(p.dir.path() + "/.lumaweb/lumaweb.db"));

  auto r = p.index();
  EXPECT_EQ(r["changed_files"], 2);
  EXPECT_EQ(r["symbols"], 5);
  EXPECT_EQ(r["call_edges"], 2);
  EXPECT_EQ(r["store"], "sqlite+fts5");
  EXPECT_TRUE(r["vector_warm"].get<std::string>().starts_with("not_needed"));
  EXPECT_EQ(p.nodes(),
            (std::vector<std::string>{"a.py:1:A|class|A", "a.py:2:m|method|A.m", "a.py:6:helper|function|helper",
                                      "b.go:2:Run|method|Srv.Run", "b.go:3:Start|function|Start"}));
  // With nothing touched, the pass is settled by file sizes and times alone. Asking for "hash" on
  // the next line forces the contents to be read even so.
  EXPECT_EQ(p.index()["scan"], "stat");
  EXPECT_EQ(p.index(Json{{"scan", "hash"}})["scan"], "hash");
  // A new time stamp with the same content: the stat check fails, the hashed walk finds nothing.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // Both time stamps are set to a fixed moment in 2001, so the inventory entry is sure to differ
  // from the file.
  ASSERT_EQ(::utimensat(AT_FDCWD, (p.dir.path() + "/a.py").c_str(), old, 0), 0);
  auto again = p.index();
  EXPECT_EQ(again["unchanged"], true);
  EXPECT_EQ(again["scan"], "hash");

  auto callers = p.store.Handle("lumaweb_callers", Json{{"symbol", "helper"}});
  EXPECT_EQ(callers["callers"], (Json::array({Json{{"name", "m"}, {"file", "a.py"}, {"line", 2}}})));
  auto impact = p.store.Handle("lumaweb_impact", Json{{"symbol", "helper"}, {"depth", 9}});
  // A requested depth of 9 is cut to 3. Only one level comes back, since nothing calls m.
  EXPECT_EQ(impact["depth"], 3);
  EXPECT_EQ(impact["levels"], (Json::array({Json{{"level", 1}, {"symbols", {"m"}}}})));
  auto callees = p.store.Handle("lumaweb_callees", Json{{"symbol", "Run"}});
  EXPECT_EQ(callees["count"], 1);

  auto search = p.store.Handle("lumaweb_search", Json{{"query", "helper"}, {"kind", "function"}});
  ASSERT_EQ(search["count"], 1);
  EXPECT_EQ(search["results"][0],
            (Json{{"name", "helper"}, {"kind", "function"}, {"file", "a.py"}, {"line", 6}, {"parent", ""}}));
  EXPECT_EQ(p.store.Handle("lumaweb_search", Json{{"query", "m"}, {"kind", "method"}})["results"][0]["parent"], "A");
  EXPECT_EQ(p.store.Handle("lumaweb_search", Json{{"query", "  "}}), (Json{{"error", "query is required"}}));

  auto node = p.store.Handle("lumaweb_node", Json{{"symbol", "m"}, {"code", true}});
  EXPECT_EQ(node["matches"][0]["code"], "    def m(self):\n        helper()\n\n");
  EXPECT_EQ(p.store.Handle("lumaweb_node", Json{{"symbol", "zz"}}),
            (Json{{"ok", false}, {"error", "symbol not found: zz"}}));
  // Numbers: a float is truncated, a string takes the default.
  EXPECT_EQ(p.store.Handle("lumaweb_files", Json{{"limit", 1.9}})["count"], 1);
  // Falling back to the default instead of reading "1" as a number is seen in the count: both
  // files are listed.
  EXPECT_EQ(p.store.Handle("lumaweb_files", Json{{"limit", "1"}})["count"], 2);
  EXPECT_EQ(p.store.Handle("lumaweb_nope", nullptr), (Json{{"error", "Unknown lumaweb tool: lumaweb_nope"}}));

  auto st = p.store.Handle("lumaweb_status", nullptr);
  EXPECT_EQ(st["index_status"], "ready");
  EXPECT_EQ(st["embedder"]["mode"], "none (hash-BoW floor)");
  EXPECT_TRUE(st.contains("last_index"));

  fs::remove(p.dir.path() + "/b.go");
  auto del = p.index();
  EXPECT_EQ(del["deleted_files"], 1);
  // b.go took Run and Start with it, so 5 symbols become 3, and the edge between them goes too.
  // Its inventory row is removed as well, not kept with a skip reason.
  EXPECT_EQ(del["symbols"], 3);
  EXPECT_EQ(del["call_edges"], 1);
  EXPECT_EQ(p.reason("b.go"), "<none>");
}

// Puts the edge rules and the rules for skipping files into a single pass, so one set of tables
// has to satisfy them all at once.
TEST(Index, EdgeRulesAndMendedCases) {
  Project p;
  // Calls only in comments and strings, recursion, a name defined twice, code above the first symbol.
  put(p.dir.path(), "c.py",
      "helper()\n"
      "def caller():\n"
      "    # Start()\n"
      "    s = 'Run()'\n"
      "    caller()\n"
      "    twice()\n"
      "def twice():\n    pass\n");
  // This is the second definition of twice. Calls are resolved by name only, so the call in c.py
  // gets an edge to each: c.py:7 and d.py:1.
  put(p.dir.path(), "d.py", "def twice():\n    pass\n");
  // Java's method pattern takes "if (…) {" and a record is both method and class: first one wins.
  put(p.dir.path(), "J.java",
      "public class J {\n  void f(int a) {\n    if (a > 0) {\n    }\n  }\n}\nrecord Point(int x) {}\n");
  // A link to a file outside the root is neither entered nor read.
  TempDir outside;
  put(outside.path(), "secret.py", "def leaked():\n    pass\n");
  // One link points to a file and the next to a folder, since a walk meets them in different ways.
  // The name leaked must not turn up through either.
  ASSERT_EQ(::symlink((outside.path() + "/secret.py").c_str(), (p.dir.path() + "/link.py").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (p.dir.path() + "/linkdir").c_str()), 0);
  // 3 << 20 is 3145728 bytes, enough for the "oversize" reason checked below.
  put(p.dir.path(), "big.txt", std::string(3 << 20, 'x'));
  // The length is given because building a string from the literal alone would stop at the NUL
  // byte. That byte makes the file "binary".
  put(p.dir.path(), "blob.dat", std::string("ab\0cd", 5));
  // The 19 bytes are two lines of 9 and a final NUL. Unlike blob.dat this file is still indexed: z
  // is among the names expected below.
  put(p.dir.path(), "zero.py", std::string("def z():\n    pass\n\0", 19));
  put(p.dir.path(), "notes.weird", "plain words\n");
  put(p.dir.path(), "node_modules/x.py", "def hidden():\n    pass\n");

  auto r = p.index();
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  auto edges = (*p.store.open())->Query("SELECT source || '>' || target FROM edges ORDER BY 1");
  std::vector<std::string> got;
  for (const auto& e : *edges) got.push_back(e.Text(0));
  // What is absent counts as much as what is listed: no edge from helper() above the first symbol,
  // none from the comment or the string, and none from caller to itself.
  EXPECT_EQ(got, (std::vector<std::string>{"a.py:2:m>a.py:6:helper", "b.go:2:Run>b.go:3:Start",
                                           "c.py:2:caller>c.py:7:twice", "c.py:2:caller>d.py:1:twice"}));
  auto names =
      (*p.store.open())->Query("SELECT name FROM nodes WHERE file_path IN ('J.java','link.py','zero.py') ORDER BY id");
  std::vector<std::string> n;
  for (const auto& x : *names) n.push_back(x.Text(0));
  // "if" is stored as a method because the Java pattern accepts it, and Point appears once
  // although two patterns match it. No name comes from link.py.
  EXPECT_EQ(n, (std::vector<std::string>{"J", "f", "if", "Point", "z"}));
  EXPECT_EQ(p.reason("big.txt"), "oversize");
  EXPECT_EQ(p.reason("blob.dat"), "binary");
  EXPECT_EQ(p.reason("link.py"), "<none>");
  auto lang = (*p.store.open())->QueryRow("SELECT language FROM files WHERE path = 'notes.weird'");
  // An unknown extension does not shut a file out: it is stored with the language "text".
  EXPECT_EQ((*lang)->Text(0), "text");
  EXPECT_EQ(p.store.Handle("lumaweb_search", Json{{"query", "leaked hidden"}})["count"], 0);
}

// Many windows of files for the pass's workers, calls across files, and the edge phase's dropped
// and rebuilt indexes: the hashes, nodes and edges are the ones the rules give, and the schema
// after a pass, a re-pass after one edit and a pass cancelled in its edge phase is the one opened.
TEST(Index, PooledPassAndBatchedEdgesKeepTheResults) {
  TempDir dir;
  Store store;
  store.Root = dir.path();
  // Large enough to span seven folders, d0 to d6, of 100 files each, so the result cannot depend
  // on a single small batch.
  constexpr int kFiles = 700;
  auto rel = [](int i) { return fmt::format("d{}/f{:03}.py", i / 100, i); };
  auto body = [](int i) {
    // File i defines fn_i, which calls the next function and the one at seven times its number.
    // For i = 1 these are fn_2 and fn_7; the remainder makes the last file, 699, call fn_0.
    return fmt::format("def fn_{}():\n    fn_{}()\n    fn_{}()\n", i, (i + 1) % kFiles, (i * 7) % kFiles);
  };
  std::map<std::string, std::string> wantHash;
  std::vector<std::string> wantEdges, wantNodes;
  for (int i = 0; i < kFiles; ++i) {
    const int a = (i + 1) % kFiles, b = (i * 7) % kFiles;
    put(dir.path(), rel(i), body(i));
    wantHash[rel(i)] = hashText(body(i));
    // Qualified name, name and position follow from i alone, so a row that workers mixed up
    // between files would show at once.
    wantNodes.push_back(fmt::format("{0}:1:fn_{1}|function|fn_{1}|fn_{1}|{0}|python|1|1", rel(i), i));
    for (int callee : std::set<int>{a, b}) {
      // A call of itself gives no edge. This happens for i = 0 and for i = 350, where 2450 % 700
      // is 350 again, so 1400 calls leave 1398 edges.
      if (callee != i) wantEdges.push_back(fmt::format("{}:1:fn_{}>{}:1:fn_{}", rel(i), i, rel(callee), callee));
    }
  }
  // Sorted by bytes, the order that SQLite's default text collation gives for ORDER BY, so the
  // lists can be compared directly.
  std::sort(wantEdges.begin(), wantEdges.end());
  std::sort(wantNodes.begin(), wantNodes.end());
  auto column = [&](const char* sql) {
    std::vector<std::string> out;
    auto rows = (*store.open())->Query(sql);
    for (const auto& r : *rows) out.push_back(r.Text(0));
    return out;
  };
  auto schema = [&] {
    // SQLite stores NULL as the SQL of the indexes it makes itself, and joining NULL to text gives
    // NULL. Without ifnull those rows would lose their names and a missing index could go unseen.
    return column("SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name");
  };
  auto hashes = [&] {
    std::map<std::string, std::string> out;
    for (const auto& row : column("SELECT path || '=' || content_hash FROM files")) {
      // Splits at the first "=", which is sound because the paths made here contain none.
      out[row.substr(0, row.find('='))] = row.substr(row.find('=') + 1);
    }
    return out;
  };
  const char* edgesSQL = "SELECT source || '>' || target FROM edges ORDER BY 1";
  const char* nodesSQL =
      "SELECT id || '|' || kind || '|' || name || '|' || qualified_name || '|' || file_path || '|' || language || '|' "
      "|| start_line || '|' || end_line FROM nodes ORDER BY 1";
  auto index = [&] { return store.Handle("lumaweb_index", Json{{"wait", true}}); };
  // Every index holds exactly the rows of its table, whether the edge phase kept it through its
  // inserts or built it again after them.
  const std::vector<std::string> sound{"ok"};
  // SQLite answers this check with the single row "ok" when it finds nothing wrong, and with one
  // row for each problem otherwise.
  const char* checkSQL = "PRAGMA integrity_check";

  // The status call opens the database, so the schema can be recorded before a pass has dropped or
  // rebuilt anything.
  ASSERT_EQ(store.Handle("lumaweb_status", nullptr)["index_status"], "not_built");
  const auto opened = schema();
  auto r = index();
  ASSERT_EQ(r["changed_files"], kFiles) << r.dump();
  EXPECT_EQ(hashes(), wantHash);
  EXPECT_EQ(column(nodesSQL), wantNodes);
  EXPECT_EQ(column(edgesSQL), wantEdges);
  EXPECT_EQ(schema(), opened);
  EXPECT_EQ(column(checkSQL), sound);

  // One edit: that file is hashed anew and the edges follow it, to the same set.
  const std::string edited = body(350) + "# edited\n";
  put(dir.path(), rel(350), edited);
  wantHash[rel(350)] = hashText(edited);
  r = index();
  EXPECT_EQ(r["changed_files"], 1) << r.dump();
  EXPECT_EQ(hashes(), wantHash);
  EXPECT_EQ(column(nodesSQL), wantNodes);
  EXPECT_EQ(column(edgesSQL), wantEdges);
  EXPECT_EQ(schema(), opened);

  // A file added, then removed: the listing the stat check made is the one the pass hashes.
  put(dir.path(), "d3/notes.txt", "plain words\n");
  r = index();
  EXPECT_EQ(r["changed_files"], 1) << r.dump();
  auto withNotes = wantHash;
  // A plain text file gets a hash like the source files but adds no nodes or edges.
  withNotes["d3/notes.txt"] = hashText("plain words\n");
  EXPECT_EQ(hashes(), withNotes);
  fs::remove(dir.path() + "/d3/notes.txt");
  EXPECT_EQ(index()["deleted_files"], 1);
  EXPECT_EQ(hashes(), wantHash);
  EXPECT_EQ(column(edgesSQL), wantEdges);

  // Cancelled inside the edge phase: its transaction is rolled back. A pass that changes one
  // file asks the hook as often as the next one does, its edge phase last, so the first counts
  // the checks and the second cancels at the last.
  int calls = 0;
  // ++calls is never below zero here, so this hook only counts and lets the pass run to its end.
  store.cancelHook = [&] { return ++calls < 0; };
  put(dir.path(), rel(10), body(10) + "# one\n");
  ASSERT_EQ(index()["changed_files"], 1);
  const int total = calls;
  calls = 0;
  // Returns true at the last check alone. The second edit must change exactly one file like the
  // first, otherwise total would point to a different moment of the pass.
  store.cancelHook = [&] { return ++calls == total; };
  put(dir.path(), rel(10), body(10) + "# two\n");
  const Json cancelled{{"error", "index cancelled: project root changed mid-walk"}};
  EXPECT_EQ(store.Handle("lumaweb_index", Json{{"wait", true}, {"confirm", true}}), cancelled);
  EXPECT_EQ(schema(), opened);
  // The mark outlives the rollback. The files and nodes of the pass are already stored, as the
  // later count of 0 changed files shows, so this row is all that tells the next pass that the
  // edges are behind.
  EXPECT_EQ(column("SELECT value FROM project_metadata WHERE key = 'edges_dirty'"), std::vector<std::string>{"1"});
  // The dirty edges are all rebuilt by the next pass though no file changed; cancelled in that
  // phase (at its fifth check, after the walk's and the one before the phase), its index drops are
  // rolled back too.
  calls = 0;
  store.cancelHook = [&] { return ++calls == total + 4; };
  EXPECT_EQ(store.Handle("lumaweb_index", Json{{"wait", true}, {"confirm", true}}), cancelled);
  store.cancelHook = nullptr;
  EXPECT_EQ(schema(), opened);
  EXPECT_EQ(column("SELECT value FROM project_metadata WHERE key = 'edges_dirty'"), std::vector<std::string>{"1"});
  // No file differs, yet the edges must be complete afterwards: the dirty mark alone is enough to
  // cause the rebuild.
  EXPECT_EQ(index()["changed_files"], 0);
  EXPECT_EQ(column(edgesSQL), wantEdges);
  EXPECT_EQ(schema(), opened);
  EXPECT_EQ(column(checkSQL), sound);
}

// The call pattern without a regular expression finds what the expression finds, in order.
TEST(Scrub, CallScanMatchesThePattern) {
  // The pattern wants three or more word characters, optional blanks and an opening parenthesis.
  // RE2 takes \w, \s and \b as ASCII only, and its \s leaves out the vertical tab, so the scan has
  // to make the same distinctions.
  const RE2 call(R"(\b(\w{3,})\s*\()");
  auto byPattern = [&](std::string_view line) {
    std::vector<std::string> out;
    // Each match is cut off the front of this view. A match ends in a parenthesis, which is no
    // word character, so the cut does not create a word boundary that the full line lacks.
    re2::StringPiece in(line);
    std::string name;
    while (RE2::FindAndConsume(&in, call, &name)) out.push_back(name);
    return out;
  };
  auto byScan = [](std::string_view line) {
    std::vector<std::string> out;
    forEachCallName(line, [&](std::string_view n) { out.emplace_back(n); });
    return out;
  };
  for (std::string_view line : {"foo(bar(x), baz (1))", "ab(abc(", "a1_b\t\f\r (x)", "x.run()+go()  (",
                                "é_fn(1) fné(2)", "fn\v(1)", "((abc))abc", "abc", "", "9ab(", "__x("}) {
    // In "ab(abc(" only abc is long enough. The bytes of an accented letter end a word, so the
    // line with accents gives "_fn" and nothing for the second call.
    EXPECT_EQ(byScan(line), byPattern(line)) << line;
  }
  // Random lines over the bytes that matter: word bytes, blanks, parentheses, others, non-ASCII.
  const std::string alphabet = std::string("abcXYZ019_ \t\f\r\v((().,;#\"'") + "\xc3\xa9\x80";
  // A fixed start gives the same lines on each run, so a failure can be repeated. It must not be
  // zero: the shifts and exclusive-ors below would then give zero forever.
  uint64_t seed = 88172645463325252ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    // Lines are 0 to 39 bytes long, so empty ones are covered too.
    for (int n = static_cast<int>(next() % 40); n > 0; --n) line += alphabet[next() % alphabet.size()];
    ASSERT_EQ(byScan(line), byPattern(line)) << line;
  }
}

// The edges of the rules, worked out the plain way: every file read, scrubbed and matched with
// the call pattern, each new pair inserted against every namesake, namesakes in table order.
std::vector<std::string> referenceEdges(Db& db, const std::string& root) {
  // Uses the expression, not the hand-written scan, so that an error in the scan cannot appear on
  // both sides of a comparison.
  const RE2 call(R"(\b(\w{3,})\s*\()");
  // Each result is held by name: a range over a temporary's rows would outlive them.
  std::set<std::string> names;
  // Names of one or two letters are left out since the pattern cannot match them as calls.
  const auto nameRows = *db.Query("SELECT DISTINCT name FROM nodes WHERE length(name) > 2");
  for (const auto& r : nameRows) names.insert(r.Text(0));
  std::vector<std::string> out;
  const auto fileRows = *db.Query("SELECT DISTINCT file_path FROM nodes ORDER BY file_path");
  for (const auto& f : fileRows) {
    const std::string path = f.Text(0);
    // The order by start line matters: the search for the caller below keeps the last symbol that
    // fits.
    auto syms = *db.Query("SELECT id, name, start_line FROM nodes WHERE file_path = ? ORDER BY start_line", path);
    auto lines = fileLines(root, path);
    // A file that cannot be read adds no edges.
    if (!lines) continue;
    // Scrubbed first, so that calls in comments and strings are gone before matching, with line
    // numbers unchanged.
    auto clean = scrubLines(langOfPath(path), *lines);
    // One set for each file is enough, because a caller's id begins with its path.
    std::set<std::string> done;
    for (std::size_t ln = 0; ln < clean.size(); ++ln) {
      const base::sqlite::Row* caller = nullptr;
      for (const auto& s : syms) {
        if (s.Int(2) <= static_cast<int64_t>(ln) + 1) caller = &s;
      }
      // Code above the first symbol has no caller, so its calls are dropped.
      if (!caller) continue;
      re2::StringPiece in(clean[ln]);
      std::string callee;
      while (RE2::FindAndConsume(&in, call, &callee)) {
        // The comparison is by name, so a function that calls its own name gets no edge to a
        // namesake in another file either.
        if (!names.contains(callee) || caller->Text(1) == callee) continue;
        // The pair is caller and called name, noted before the namesakes are looked up. A second
        // call of beta in alpha therefore adds nothing.
        if (!done.insert(caller->Text(0) + ">" + callee).second) continue;
        const auto targets =
            *db.Query("SELECT id FROM nodes WHERE name = ? AND id != ? ORDER BY rowid", callee, caller->Text(0));
        for (const auto& t : targets) out.push_back(caller->Text(0) + ">" + t.Text(0));
      }
    }
  }
  return out;
}

// A pass follows the edges of the files it changed and keeps the others: after every edit of the
// table the edges are the rules' edges and those of the same tree indexed afresh into another
// database, and an edge of files no edit reaches keeps its row. The first pass, and a pass whose
// changes reach most files, write every edge in the rules' order.
TEST(Index, IncrementalEdgesMatchAFullRebuild) {
  TempDir dir;
  Store store;
  store.Root = dir.path();
  // The first line is a call above any symbol. alpha holds a repeated call, calls in a comment and
  // a string, and a call of itself; beta has a blank or a tab before the parenthesis.
  const std::string a =
      "top_level()\n"
      "def alpha():\n"
      "    beta(1); beta(2)  # gamma()\n"
      "    s = 'gamma()'\n"
      "    alpha()\n"
      "def beta(x):\n"
      "    gamma (x)\n"
      "    delta\t(x)\n";
  put(dir.path(), "a.py", a);
  put(dir.path(), "b.go", "package b\nfunc gamma() { alpha(); /* beta() */ delta() }\nfunc delta() {\n\tgamma()\n}\n");
  put(dir.path(), "c.js", "function beta(y) {\n  return alpha(y) + `gamma(${y})`\n}\nfunction alpha() { beta() }\n");
  // newname has no definition yet, so this call gives no edge until an edit below adds one in
  // another file.
  put(dir.path(), "d/e.py", "def gamma():\n    pass\n\n\ndef later():\n    alpha(); newname()\n");
  // Files no edit reaches: a caller and its callee, and symbols nobody calls.
  put(dir.path(), "keep.py", "def keeper():\n    pad_0()\n");
  for (int i = 0; i < 12; ++i)
    put(dir.path(), fmt::format("pad/p{:02}.py", i), fmt::format("def pad_{}():\n    pass\n", i));
  auto dump = [](Db& db, const char* sql) {
    std::vector<std::string> out;
    const auto rows = *db.Query(sql);
    for (const auto& r : rows) out.push_back(r.Text(0));
    return out;
  };
  const char* sortedSQL = "SELECT source || '>' || target || '|' || kind FROM edges ORDER BY 1";
  const char* nodesSQL =
      "SELECT id || '|' || kind || '|' || qualified_name || '|' || ifnull(signature, '') FROM nodes ORDER BY id";
  const char* filesSQL = "SELECT path || '=' || content_hash || '=' || language FROM files ORDER BY path";
  // Selects the row's id instead of its text. Deleting the edge and inserting it again would leave
  // the text equal, while a changed id gives the rewrite away.
  const char* keptSQL = "SELECT id FROM edges WHERE source = 'keep.py:1:keeper'";
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Runs a pass, then compares the edges with the reference rules, and edges, nodes and files with
  // a fresh index of the same tree. The reply is returned for further checks.
  auto check = [&](const std::string& when, Json args = Json::object()) {
    args["wait"] = true;
    auto r = store.Handle("lumaweb_index", args);
    EXPECT_TRUE(r.value("ok", false)) << when << r.dump();
    // The reference is used after the result of open() is gone, so it relies on the store itself
    // keeping the database open.
    Db& db = **store.open();
    std::vector<std::string> rules;
    for (const auto& e : referenceEdges(db, dir.path())) rules.push_back(e + "|calls");
    EXPECT_EQ(dump(db, sortedSQL), sorted(rules)) << when;
    TempDir other;
    Store fresh;
    fresh.Root = dir.path();
    // Placed outside the project, so the fresh index neither reuses the tables under test nor
    // overwrites them. The folder is declared before the store and so outlives it.
    fresh.DBPath = other.path() + "/fresh.db";
    EXPECT_TRUE(fresh.Handle("lumaweb_index", Json{{"wait", true}}).value("ok", false)) << when;
    Db& fdb = **fresh.open();
    EXPECT_EQ(dump(fdb, sortedSQL), dump(db, sortedSQL)) << when;
    EXPECT_EQ(dump(fdb, nodesSQL), dump(db, nodesSQL)) << when;
    EXPECT_EQ(dump(fdb, filesSQL), dump(db, filesSQL)) << when;
    // A finished pass removes the row for the mark; a row holding another value would fail as
    // well.
    EXPECT_EQ(dump(db, "SELECT value FROM project_metadata WHERE key = 'edges_dirty'"), std::vector<std::string>{})
        << when;
    return r;
  };
  check("first pass");
  {
    Db& db = **store.open();
    // Read by id and left unsorted, since a full build must also insert the edges in the order of
    // the rules.
    EXPECT_EQ(dump(db, "SELECT source || '>' || target FROM edges ORDER BY id"), referenceEdges(db, dir.path()));
  }
  const auto keptRow = dump(**store.open(), keptSQL);
  // Makes sure there is exactly one edge to follow. With none, the comparisons of kept rows would
  // pass without proving anything.
  ASSERT_EQ(keptRow.size(), 1u);

  struct Edit {
    const char* what;
    std::function<void()> apply;
  };
  // The edits build on each other: each is applied to the tree the previous one left, so their
  // order cannot be changed freely.
  const std::vector<Edit> edits = {
      {"a call of a known name added",
       [&] { put(dir.path(), "b.go", "package b\nfunc gamma() { alpha(); beta() }\nfunc delta() {\n\tgamma()\n}\n"); }},
      {"a function added whose new name an unchanged file calls",
       [&] { put(dir.path(), "f.py", "def newname():\n    gamma()\n"); }},
      {"a function renamed",
       [&] { put(dir.path(), "d/e.py", "def gamma2():\n    pass\n\n\ndef later():\n    alpha(); newname()\n"); }},
      {"the old name back, one line lower",
       [&] { put(dir.path(), "d/e.py", "\ndef gamma():\n    pass\n\n\ndef later():\n    alpha(); newname()\n"); }},
      {"a call moved to another function",
       [&] {
         // The inner replacement takes the delta call out of beta, and the outer one turns alpha's
         // call of itself into delta(). The line "def alpha():" is spared because a colon follows
         // its parentheses.
         put(dir.path(), "a.py", base::ReplaceAll(base::ReplaceAll(a, "delta\t(x)", "pass"), "alpha()\n", "delta()\n"));
       }},
      {"a function removed",
       [&] { put(dir.path(), "c.js", "function beta(y) {\n  return alpha(y) + `gamma(${y})`\n}\n"); }},
      {"a file removed", [&] { fs::remove(dir.path() + "/c.js"); }},
      {"a file with calls of known names added",
       [&] { put(dir.path(), "g/h.py", "def caller():\n    beta(); later()\n"); }},
      {"a function only an untouched file calls, moved down a line",
       [&] { put(dir.path(), "d/e.py", "\ndef gamma():\n    pass\n\n\n\ndef later():\n    alpha(); newname()\n"); }},
      {"a caller of a removed file's name removed, with its file", [&] { fs::remove(dir.path() + "/f.py"); }},
  };
  for (const auto& e : edits) {
    e.apply();
    check(e.what);
    // Comes after the fresh comparison on purpose: the edges must be right and keeper's row must
    // also be the very same one.
    EXPECT_EQ(dump(**store.open(), keptSQL), keptRow) << e.what;
  }
  // A new time stamp alone: nothing read changes, and the walk after the stat check says so.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "/b.go").c_str(), old, 0), 0);
  EXPECT_EQ(check("touched")["scan"], "hash");
  // A change that reaches most files rebuilds every edge, in the rules' order.
  for (int i = 0; i < 12; ++i)
    put(dir.path(), fmt::format("pad/p{:02}.py", i), fmt::format("def pad_{}():\n    beta()\n", i));
  // Twelve of the 17 files now differ, which is enough to make the pass start the edges over
  // instead of following the changes.
  check("most files");
  Db& db = **store.open();
  EXPECT_EQ(dump(db, "SELECT source || '>' || target FROM edges ORDER BY id"), referenceEdges(db, dir.path()));
  // keep.py was not edited, yet its edge has a new id. That shows the rows were rewritten and not
  // patched.
  EXPECT_NE(dump(db, keptSQL), keptRow);
}

// Past a stat check only the files whose inventory entry differs, or that have no stored hash,
// are read: content changed under the same size and time is seen by the full content walk.
TEST(Index, StatMismatchReadsOnlyTheFilesThatDiffer) {
  Project p;
  ASSERT_TRUE(p.index().value("ok", false));
  struct stat st {};
  // Remembers the stamps of a.py so that they can be put back after the edit.
  ASSERT_EQ(::stat((p.dir.path() + "/a.py").c_str(), &st), 0);
  // helpex is as long as helper, so the size does not change. With the old stamps restored below,
  // nothing in the file's metadata shows the edit.
  put(p.dir.path(), "a.py", "class A:\n    def m(self):\n        helper()\n\n\ndef helpex():\n    pass\n");
  const struct timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (p.dir.path() + "/a.py").c_str(), same, 0), 0);
  // The added line changes the size, so the stat check fails and the pass has to look at the
  // differing files.
  put(p.dir.path(), "b.go", "package x\nfunc (s *Srv) Run() { Start() }\nfunc Start() {}\n// edited\n");
  auto r = p.index();
  // Only b.go is counted. The edit in a.py goes unseen, as the empty search for helpex confirms.
  EXPECT_EQ(r["changed_files"], 1) << r.dump();
  EXPECT_EQ(p.store.Handle("lumaweb_search", Json{{"query", "helpex"}})["count"], 0);
  r = p.index(Json{{"scan", "hash"}});
  EXPECT_EQ(r["changed_files"], 1) << r.dump();
  EXPECT_EQ(p.store.Handle("lumaweb_search", Json{{"query", "helpex"}})["count"], 1);
  // m still calls helper, which is no longer defined, so only the edge from Run to Start remains.
  EXPECT_EQ(r["call_edges"], 1);
}

TEST(Index, RefusalsLimitsAndUnlistableRoot) {
  Project p;
  ASSERT_TRUE(p.index().value("ok", false));

  // A root that cannot be listed fails the pass and removes nothing.
  p.store.ListDir = [](const std::string&) -> base::Result<std::vector<std::string>> {
    return base::Fail("permission denied");
  };
  // The full walk is asked for so that the replaced listing function is used.
  auto r = p.index(Json{{"scan", "hash"}});
  EXPECT_EQ(r, (Json{{"error", "index failed: permission denied"}}));
  // An unreadable root must not be taken for an empty one, or all five nodes would be deleted as
  // belonging to vanished files.
  EXPECT_EQ(p.nodes().size(), 5u);
  p.store.ListDir = nullptr;

  // The entry limit acts at the first multiple of 64 above it.
  for (int i = 0; i < 70; ++i) put(p.dir.path(), fmt::format("many/f{}.txt", i), "x");
  // The 70 new files and the two old ones take the count past 64, the first multiple of 64 above
  // 10. With fewer files the limit would not act.
  p.store.MaxEntries = 10;
  EXPECT_EQ(p.index(),
            (Json{{"error", fmt::format("root {} exceeds 10 files — pass confirm:true to index a tree this "
                                        "large deliberately, or point Tovrani at the actual project directory",
                                        p.dir.path())}}));
  p.store.ShardEntries = 10;
  // confirm lifts the limit for this pass, which then goes over the tree shard by shard.
  auto sharded = p.index(Json{{"confirm", true}});
  EXPECT_EQ(sharded["sharded"], true) << sharded.dump();
  EXPECT_EQ(sharded["shards"], 2);  // "." and "many"

  Store home;
  // Points at the real home directory and passes no confirm, so the refusal has to come before any
  // walk. Adding confirm here would index the home directory of whoever runs the test.
  home.Root = base::HomeDir().string();
  EXPECT_EQ(
      home.Handle("lumaweb_index", Json{{"wait", true}})["error"],
      "refusing to index " + home.Root +
          " without confirm:true — it looks like a whole home directory or filesystem root. Set the project "
          "directory to the actual project (Tovrani settings or POST /api/project), or pass confirm:true to index "
          "it all deliberately.");
  EXPECT_TRUE(dangerousRoot("/"));
  EXPECT_FALSE(dangerousRoot(p.dir.path()));
}

// A walk never opens a database this process has open (that would drop its connections'
// locks), nor enters the data folder; once the database is closed it is a file like any other.
TEST(Index, WalkLeavesOutOpenDatabasesAndTheDataFolder) {
  Project p;
  put(p.dir.path(), "app/kept.txt", "kept\n");
  put(p.dir.path(), "data/notes.py", "def private():\n    pass\n");
  // The trailing slash is deliberate: the folder must be recognised with it.
  p.store.DataDir = p.dir.path() + "/data/";
  auto open = [&](const std::string& rel) {
    auto db = base::sqlite::Db::Open(p.dir.path() + "/" + rel);
    // Writing a row makes the database and its side files real files on disk that a walk would
    // come across.
    EXPECT_TRUE(db && (*db)->ExecScript("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('row')"));
    return db ? *db : nullptr;
  };
  auto sessions = open("data/sessions.db");
  auto live = open("app/live.db");
  auto listed = [&] {
    std::vector<std::string> out;
    auto rows = (*p.store.open())->Query("SELECT path FROM project_entries ORDER BY path");
    for (const auto& r : *rows) out.push_back(r.Text(0));
    return out;
  };

  ASSERT_TRUE(p.index().value("ok", false));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.py", "app/kept.txt", "b.go"}));
  EXPECT_TRUE(testing::HoldsPosixLock(p.dir.path() + "/app/live.db"));
  // The shared-memory file carries locks of its own, so it has to be left alone just like the main
  // file.
  EXPECT_TRUE(testing::HoldsPosixLock(p.dir.path() + "/app/live.db-shm"));
  EXPECT_TRUE(testing::HoldsPosixLock(p.dir.path() + "/data/sessions.db"));
  EXPECT_EQ(p.index()["scan"], "stat") << "the files left out do not make the inventory stale";

  ASSERT_TRUE(live->Close());
  ASSERT_TRUE(p.index().value("ok", false));
  // After Close the two side files are still there and are listed along with the database. The
  // data folder stays out, notes.py included.
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.py", "app/kept.txt", "app/live.db", "app/live.db-shm",
                                                "app/live.db-wal", "b.go"}));

  // Sharded, the data folder is no shard of its own.
  for (int i = 0; i < 70; ++i) put(p.dir.path(), fmt::format("app/f{}.txt", i), "x");
  p.store.ShardEntries = 10;
  auto sharded = p.index(Json{{"confirm", true}});
  EXPECT_EQ(sharded["shards"], 2) << sharded.dump();  // "." and "app"
  EXPECT_TRUE(testing::HoldsPosixLock(p.dir.path() + "/data/sessions.db"));
}

// A blank root and the current root both return false. A new root returns true, is trimmed, and
// brings its own database, so the status falls back to "not_built".
TEST(Store, SetRootMovesTheDatabase) {
  Project p;
  ASSERT_TRUE(p.index().value("ok", false));
  EXPECT_FALSE(p.store.SetRoot("   "));
  EXPECT_FALSE(p.store.SetRoot(p.dir.path()));
  TempDir other;
  put(other.path(), "z.go", "package z\nfunc Zed() {}\n");
  EXPECT_TRUE(p.store.SetRoot(" " + other.path() + " "));
  EXPECT_EQ(p.store.Handle("lumaweb_status", nullptr)["index_status"], "not_built");
  // One symbol, not six: nothing of the former root is carried over.
  EXPECT_EQ(p.index()["symbols"], 1);
  EXPECT_TRUE(fs::exists(other.path() + "/.lumaweb/lumaweb.db"));

  // A root that does not exist is never made by a lookup.
  const std::string missing = other.path() + "/gone";
  // A missing folder is accepted as root, but asking for its status must leave the disk as it was.
  EXPECT_TRUE(p.store.SetRoot(missing));
  EXPECT_EQ(p.store.Handle("lumaweb_status", nullptr)["index_status"], "not_built");
  EXPECT_FALSE(fs::exists(missing));
}

// ---- Embedders against the fake model server ----

TEST(Embed, WireShapesAndErrors) {
  auto srv = fakes::FakeModelServer::Start(Json{{"embed", {{"reverse", true}}}});
  ASSERT_TRUE(srv) << srv.error().Message();
  const std::vector<std::string> texts = {"a", "bb", "aaa"};
  for (const char* shape : {"ollama", "openai"}) {
    // The slash at the end of the URL must not spoil the request path in either shape.
    auto v = Embed(EmbedEndpoint{(*srv)->URL() + "/", "m", shape}, std::chrono::seconds(5), texts);
    ASSERT_TRUE(v) << v.error().Message();
    // The expected vectors differ in their first number, 1, 2 and 3, so a result not in the order
    // of the texts would fail.
    EXPECT_EQ(*v, (std::vector<Vector>{{1, 2, 1}, {2, 1, 1}, {3, 4, 1}})) << shape;
  }
  ASSERT_TRUE((*srv)->SetScript(Json{{"embed", {{"short", true}}}}));
  // A reply with too few vectors is an error as a whole, since there is no telling which text
  // lacks its vector.
  EXPECT_EQ(Embed(EmbedEndpoint{(*srv)->URL(), "m", "ollama"}, std::chrono::seconds(5), texts).error().Message(),
            "embed returned 2 vectors for 3 inputs");
  ASSERT_TRUE((*srv)->SetScript(Json{{"embed", {{"error", "boom"}}}}));
  EXPECT_EQ(Embed(EmbedEndpoint{(*srv)->URL(), "m", "ollama"}, std::chrono::seconds(5), texts).error().Message(),
            "ollama embed: boom");
  EXPECT_TRUE(Embed(EmbedEndpoint{(*srv)->URL(), "", "openai"}, std::chrono::seconds(5), texts)
                  .error()
                  .Message()
                  .starts_with("embeddings endpoint error: "));
  EXPECT_EQ(DetectShape((*srv)->URL(), std::chrono::seconds(3)), "ollama");
  // An endpoint that does not answer is taken for "openai", the shape used when detection finds
  // nothing else.
  EXPECT_EQ(DetectShape("http://127.0.0.1:9", std::chrono::seconds(3)), "openai");
}

TEST(Embed, OllamaModelsAndPulls) {
  auto srv = fakes::FakeModelServer::Start(Json{{"models", {{{"name", "llama3"}}, {{"name", "My-BGE:latest"}}}}});
  ASSERT_TRUE(srv);
  const std::string url = (*srv)->URL();
  // The name matches without regard to case or the ":latest" tag, and the installed spelling is
  // returned, since that is the one to send to the server.
  EXPECT_EQ(installedEmbedder(url, "my-bge"), "My-BGE:latest");
  // Without a wanted name a model that looks like an embedder is chosen; llama3 comes first in the
  // list but is passed over.
  EXPECT_EQ(installedEmbedder(url, ""), "My-BGE:latest");
  EXPECT_EQ(EnsureEmbedModel(url), "My-BGE:latest");
  ASSERT_TRUE((*srv)->SetScript(Json{{"models", {{{"name", "llama3"}}}}}));
  EXPECT_EQ(installedEmbedder(url, ""), "");
  EXPECT_EQ(EnsureEmbedModel(url), "all-minilm");
  auto pulls = (*srv)->RequestsTo("/api/pull");
  // A single pull also shows that the earlier call, which found an installed embedder, did not
  // request one.
  ASSERT_EQ(pulls->size(), 1u);
  EXPECT_EQ((*pulls)[0]["json"], (Json{{"name", "all-minilm"}}));
  ASSERT_TRUE((*srv)->SetScript(
      Json{{"pull", {{"lines", {{{"status", "pulling"}}, {{"error", "disk full"}}, {{"status", "success"}}}}}}}));
  // The error in the middle of the stream decides, even though a "success" line follows it.
  EXPECT_FALSE(pullModel(url, "all-minilm"));
  ASSERT_TRUE((*srv)->SetScript(Json{{"pull", {{"long_line_first", true}}}}));
  EXPECT_FALSE(pullModel(url, "all-minilm"));
  ASSERT_TRUE((*srv)->SetScript(Json{{"pull", {{"status", 500}}}}));
  EXPECT_FALSE(pullModel(url, "all-minilm"));
  EXPECT_EQ(EnsureEmbedModel(""), "");
}

TEST(Embed, ProbeWarmUpAndCache) {
  auto srv = fakes::FakeModelServer::Start(Json{{"models", {{{"name", "all-minilm:latest"}}}}});
  ASSERT_TRUE(srv);
  Project p;
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The lambda shares the clock with the test, so time can be moved forward without sleeping.
  p.store.Now = [clock] { return *clock; };
  p.store.OllamaURL = "http://127.0.0.1:9";
  p.store.RuntimePref = "ollama";
  EXPECT_EQ(p.store.EmbedderInfo()["mode"], "none (hash-BoW floor)");
  // A failed probe is retried only after 60 seconds.
  p.store.OllamaURL = (*srv)->URL();
  // The server is reachable now, but the failure is still remembered. Only when the clock has
  // moved 61 seconds does the next probe find it.
  EXPECT_FALSE(p.store.embedReady());
  *clock += std::chrono::seconds(61);
  EXPECT_EQ(p.store.EmbedderInfo(),
            (Json{{"mode", "ollama"}, {"url", (*srv)->URL()}, {"model", "all-minilm:latest"}, {"shape", "ollama"}}));

  // Two nodes with the same chunk: the second one copies the first one's vector.
  put(p.dir.path(), "e.go", "package e\nfunc One() {}\n");
  // The package lines differ but lie above the first symbol, so they are not part of either chunk.
  put(p.dir.path(), "f.go", "package f\nfunc One() {}\n");
  auto r = p.index();
  EXPECT_EQ(r["vector_warm"], "started");
  // "started" means that the vectors are made in the background, so counting them before this wait
  // would be a race.
  p.store.waitWarm();
  auto d = *p.store.open();
  auto count = d->QueryRow("SELECT COUNT(*), COUNT(DISTINCT model) FROM vectors");
  // Five nodes of the fixture and two named One make 7 vectors, while the server sees only 6
  // requests, one for each distinct chunk.
  EXPECT_EQ((*count)->Int(0), 7);
  EXPECT_EQ((*count)->Int(1), 1);
  auto embeds = (*srv)->RequestsTo("/api/embed");
  ASSERT_EQ(embeds->size(), 6u);
  EXPECT_EQ((*embeds)[0]["json"]["model"], "all-minilm:latest");
  // A 30-text call goes as 24 and 6; blank texts are sent as "empty".
  ASSERT_TRUE((*srv)->ResetRequests());
  std::vector<std::string> texts(30, "x");
  texts[3] = "  ";
  auto vs = p.store.neuralEmbed(texts);
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->size(), 30u);
  auto reqs = (*srv)->RequestsTo("/api/embed");
  ASSERT_EQ(reqs->size(), 2u);
  EXPECT_EQ((*reqs)[0]["json"]["input"].size(), 24u);
  EXPECT_EQ((*reqs)[0]["json"]["input"][3], "empty");
  EXPECT_EQ((*reqs)[1]["json"]["input"].size(), 6u);

  // Another endpoint takes effect at once; a user endpoint never falls back elsewhere.
  p.store.SetEndpoint(" http://127.0.0.1:9/ ", " m ");
  auto info = p.store.EmbedderInfo();
  EXPECT_EQ(info["mode"], "user-endpoint");
  EXPECT_EQ(info["shape"], "openai");
  nodeRow n{"x:1:y", "function", "y", "y", "x", "go", "", 1};
  // The text is one no earlier step has embedded, so no stored vector can answer. The endpoint is
  // down, and the caller gets a hashed vector of 512 numbers with the degraded flag.
  auto [v, degraded] = p.store.vectorFor("func y() { never_cached_before() }", n);
  EXPECT_TRUE(degraded);
  EXPECT_EQ(v.size(), 512u);
}

// A store without an embedder: hashed vectors only.
void noEmbedder(Store& s) {
  // Nothing is expected to answer at this address, so the probe fails and ranking does not depend
  // on what is installed on the machine.
  s.OllamaURL = "http://127.0.0.1:9";
  s.RuntimePref = "ollama";
}

TEST(Context, HashedRankingBudgetsAndReplies) {
  Project p;
  noEmbedder(p.store);
  ASSERT_EQ(p.index()["ok"], true);
  // Each of the three falls back to the default of 2000. The 9000 is replaced as well, not cut to
  // the nearest allowed value.
  for (int64_t budget : {0, -5, 9000}) {
    auto r = p.store.Handle("lumaweb_context", Json{{"query", "helper"}, {"budget_tokens", budget}});
    EXPECT_EQ(r["budget_tokens"], 2000);
    EXPECT_EQ(r["retrieval"], "bm25 + hash-BoW");
    EXPECT_EQ(r["chunks"][0]["symbol"], "helper");
    EXPECT_EQ(r["chunks"][0]["code"], "def helper():\n    pass\n");
    EXPECT_EQ(r["note"], "pass these chunks as context instead of whole files");
    EXPECT_FALSE(r.contains("degraded"));
    // Scores carry at most three decimals.
    double sc = r["chunks"][0]["score"].get<double>();
    // Cutting to three decimals again must change nothing, which holds only if the score was
    // already cut.
    EXPECT_DOUBLE_EQ(sc, std::trunc(sc * 1000) / 1000);
  }
  EXPECT_EQ(p.store.Handle("lumaweb_context", Json{{"query", "  "}}), (Json{{"error", "query is required"}}));
  auto none = p.store.Handle("lumaweb_context", Json{{"query", "zzzqqq"}});
  EXPECT_EQ(none, (Json{{"ok", true},
                        {"query", "zzzqqq"},
                        {"count", 0},
                        {"chunks", Json::array()},
                        {"note", "no keyword or semantic matches; try lumaweb_search or broaden the query"}}));

  // Four matches in one file give three chunks; a test file ranks 0.3 lower; a first chunk over
  // the whole budget comes alone.
  std::string many;
  for (int i = 0; i < 4; ++i) many += "def probe_" + std::to_string(i) + "():\n    pass\n\n";
  put(p.dir.path(), "many.py", many);
  put(p.dir.path(), "test_probe.py", "def probe_t():\n    pass\n");
  put(p.dir.path(), "big.py", "def huge_probe():\n" + std::string(9000, '#') + "\n");
  ASSERT_EQ(p.index()["ok"], true);
  // The pass leaves no write-ahead log behind for the next process to replay.
  std::error_code ec;
  // The file has to exist and be empty. If it were missing, file_size would set the error code and
  // return the largest value, not 0.
  EXPECT_EQ(fs::file_size(p.dir.path() + "/.lumaweb/lumaweb.db-wal", ec), 0u);
  auto r = p.store.Handle("lumaweb_context", Json{{"query", "probe"}, {"budget_tokens", 8000}});
  std::map<std::string, int> perFile;
  for (const auto& c : r["chunks"]) ++perFile[c["file"].get<std::string>()];
  EXPECT_EQ(perFile["many.py"], 3);
  auto ex = p.store.Handle("lumaweb_explore", Json{{"query", "probe"}});
  // The value -9 marks "no score seen". The assertion below uses it to make sure both files
  // appeared in both replies before their scores are compared.
  double ctxTest = -9, ctxMany = -9, exTest = -9, exMany = -9;
  // Each later chunk overwrites the earlier one, so the second variable ends with the score of the
  // last chunk outside the test file.
  for (const auto& c : r["chunks"]) (c["file"] == "test_probe.py" ? ctxTest : ctxMany) = c["score"].get<double>();
  for (const auto& f : ex["files"])
    for (const auto& s : f["sections"]) (f["file"] == "test_probe.py" ? exTest : exMany) = s["score"].get<double>();
  ASSERT_TRUE(ctxTest > -9 && exTest > -9 && ctxMany > -9 && exMany > -9);
  // Only the context reply lowers test files, so the same symbol scores about 0.3 higher in
  // explore. The bound of 0.24 leaves room for other small differences.
  EXPECT_GT(exTest - ctxTest, 0.24);
  EXPECT_LT(ctxTest, ctxMany);
  auto alone = p.store.Handle("lumaweb_context", Json{{"query", "huge_probe"}, {"budget_tokens", 10}});
  ASSERT_EQ(alone["count"], 1);
  EXPECT_EQ(alone["chunks"][0]["symbol"], "huge_probe");
  // Tokens are estimated as characters divided by four. The function has over 9000 characters, so
  // some 2250 tokens come back although the budget was 10.
  EXPECT_EQ(alone["used_tokens_est"], alone["chunks"][0]["code"].get<std::string>().size() / 4);
}

TEST(Explore, SectionsNeighboursLimitsAndBudget) {
  Project p;
  noEmbedder(p.store);
  ASSERT_EQ(p.index()["ok"], true);
  auto r = p.store.Handle("lumaweb_explore", Json{{"query", "helper"}});
  ASSERT_EQ(r["files"].size(), 1u) << r.dump();
  EXPECT_EQ(r["files"][0]["file"], "a.py");
  // A reference into r, so r has to stay unchanged while the sections are read.
  auto& secs = r["files"][0]["sections"];
  ASSERT_EQ(secs.size(), 2u);
  EXPECT_EQ(secs[0]["symbol"], "helper");
  EXPECT_EQ(secs[0]["relation"], "match");
  EXPECT_EQ(secs[1]["symbol"], "m");
  EXPECT_EQ(secs[1]["relation"], "caller");
  // m is here because it calls helper, not because it matched. Such neighbours carry a score of 0.
  EXPECT_EQ(secs[1]["score"], 0.0);
  EXPECT_EQ(r["retrieval"], "bm25 + hash-BoW + graph expansion");
  EXPECT_EQ(r["sections"], 2);
  EXPECT_FALSE(r.contains("omitted"));

  // A caller that is also a match is listed once, as a match.
  auto both = p.store.Handle("lumaweb_explore", Json{{"query", "Start Run"}});
  int ms = 0;
  for (const auto& s : both["files"][0]["sections"]) {
    if (s["symbol"] == "Run") {
      ++ms;
      EXPECT_EQ(s["relation"], "match");
    }
  }
  // Run matches the query and also calls Start, so it could enter the list twice. The count proves
  // that the two are merged.
  EXPECT_EQ(ms, 1);

  // Limits: 20 keeps 6 matches, 3 keeps 3; sections past 36000 characters are listed in omitted,
  // but the first one is always kept.
  std::string many;
  // Each function has a little over 15000 characters, so two fit into 36000 and a third would
  // reach 45000.
  for (int i = 0; i < 8; ++i)
    many += "def wide_" + std::to_string(i) + "():\n    # " + std::string(15000, 'x') + "\n\n";
  put(p.dir.path(), "w.py", many);
  ASSERT_EQ(p.index()["ok"], true);
  for (auto [limit, kept] : std::vector<std::pair<int, int>>{{20, 2}, {3, 2}}) {
    auto w = p.store.Handle("lumaweb_explore", Json{{"query", "wide"}, {"limit", limit}});
    EXPECT_EQ(w["sections"], kept) << limit;
    // Matches that did not fit are reported, not lost: 6 - 2 = 4 are omitted at limit 20, and 3 -
    // 2 = 1 at limit 3.
    EXPECT_EQ(w["omitted"].size(), (limit == 20 ? 6u : 3u) - kept) << w["omitted"].dump();
    EXPECT_TRUE(w["note"].get<std::string>().ends_with("listed in `omitted` — fetch any with lumaweb_node"));
  }
  // Replaces the eight functions with one that is larger than the whole budget.
  put(p.dir.path(), "w.py", "def wide_big():\n    # " + std::string(40000, 'x') + "\n");
  ASSERT_EQ(p.index()["ok"], true);
  auto big = p.store.Handle("lumaweb_explore", Json{{"query", "wide_big"}});
  EXPECT_EQ(big["sections"], 1);
}

TEST(Context, NeuralAndDegradedEmbedders) {
  auto srv = fakes::FakeModelServer::Start(Json{{"models", {{{"name", "all-minilm:latest"}}}}});
  ASSERT_TRUE(srv);
  Project p;
  p.store.OllamaURL = (*srv)->URL();
  p.store.RuntimePref = "ollama";
  ASSERT_EQ(p.index()["ok"], true);
  // Lets the background vectors finish, so the queries do not run beside the work that fills the
  // table.
  p.store.waitWarm();
  auto r = p.store.Handle("lumaweb_context", Json{{"query", "helper"}});
  EXPECT_EQ(r["retrieval"], "bm25 + neural (all-minilm:latest)");
  EXPECT_FALSE(r.contains("degraded"));
  auto e = p.store.Handle("lumaweb_explore", Json{{"query", "helper"}});
  EXPECT_EQ(e["retrieval"], "bm25 + neural (all-minilm:latest) + graph expansion");

  // An embedder that stalls past the store's time-out: hashed vectors and the degraded text.
  auto stall = fakes::FakeModelServer::Start(Json{{"embed", {{"delay_ms", 3000}}}});
  ASSERT_TRUE(stall);
  // The server answers after 3000 ms, so a limit of 100 ms is sure to be passed without slowing
  // the test.
  p.store.EmbedTimeout = std::chrono::milliseconds(100);
  p.store.SetEndpoint((*stall)->URL(), "slow");
  const std::string suffix =
      " [DEGRADED: embedder unreachable/timed out — ranking fell back to hash-BoW for this query; results may be less "
      "relevant]";
  auto d = p.store.Handle("lumaweb_context", Json{{"query", "helper"}});
  EXPECT_EQ(d["degraded"], true);
  EXPECT_EQ(d["retrieval"], "bm25 + hash-BoW" + suffix);
  EXPECT_EQ(d["chunks"][0]["symbol"], "helper");
  auto de = p.store.Handle("lumaweb_explore", Json{{"query", "helper"}});
  // The degraded text comes last, after the part about graph expansion.
  EXPECT_EQ(de["retrieval"], "bm25 + hash-BoW + graph expansion" + suffix);
}

TEST(CLI, GrammarUsageAndExitCodes) {
  Project p;
  std::string out, err;
  // Without a command the usage text goes to the error stream and the exit code is 2. Asking for
  // help below gives the same result and leaves the normal output empty.
  EXPECT_EQ(RunCLIWith({}, out, err, "", p.dir.path()), 2);
  EXPECT_TRUE(
      err.starts_with("tovrani lumaweb — standalone code-graph engine (SQLite+FTS5)\n\n  index    [--root DIR]"));
  EXPECT_TRUE(
      err.ends_with("\n\nRoot defaults to the current directory; TOVRANI_MODEL_URL overrides the Ollama URL.\n"));
  err.clear();
  EXPECT_EQ(RunCLIWith({"help"}, out, err, "", p.dir.path()), 2);
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(out.empty());

  EXPECT_EQ(RunCLIWith({"status"}, out, err, "http://127.0.0.1:9", p.dir.path()), 0);
  out.clear();
  // The working directory passed is "/", so finding two changed files proves that --root takes
  // precedence.
  EXPECT_EQ(RunCLIWith({"index", "--root", p.dir.path()}, out, err, "http://127.0.0.1:9", "/"), 0);
  EXPECT_NE(out.find("\n  \"changed_files\": 2,\n"), std::string::npos) << out;
  // Options may stand before or after the search word, and a further word at the end does not
  // change the count.
  for (auto args : std::vector<std::vector<std::string>>{{"search", "--kind", "function", "helper"},
                                                         {"search", "helper", "--kind", "function", "extra"}}) {
    out.clear();
    EXPECT_EQ(RunCLIWith(args, out, err, "http://127.0.0.1:9", p.dir.path()), 0);
    EXPECT_NE(out.find("\"count\": 1"), std::string::npos) << out;
  }
  // "<" in a result is written as an escape.
  put(p.dir.path(), "t.ts", "function lt(a) { return a < 1 }\n");
  out.clear();
  ASSERT_EQ(RunCLIWith({"index"}, out, err, "http://127.0.0.1:9", p.dir.path()), 0);
  // Cleared once more so that the escape is looked for in the node reply alone, not in what the
  // index run printed.
  out.clear();
  EXPECT_EQ(RunCLIWith({"node", "lt"}, out, err, "http://127.0.0.1:9", p.dir.path()), 0);
  EXPECT_NE(out.find("a \\u003c 1"), std::string::npos) << out;
  out.clear();
  // A symbol that is not found gives exit code 1, which keeps a failed lookup apart from a usage
  // error, 2.
  EXPECT_EQ(RunCLIWith({"node", "absent"}, out, err, "http://127.0.0.1:9", p.dir.path()), 1);
  // An unreadable budget keeps the default; a query without matches is still an answer.
  EXPECT_EQ(RunCLIWith({"context", "x", "--budget", "many"}, out, err, "http://127.0.0.1:9", p.dir.path()), 0);
  out.clear();
  EXPECT_EQ(RunCLIWith({"ensure-embedder"}, out, err, "http://127.0.0.1:9", p.dir.path()), 1);
  // This command answers with a plain sentence instead of JSON, and its exit code of 1 says that
  // no model is ready.
  EXPECT_EQ(out, "no embedder provisioned (is Ollama running?) — LumaWeb uses hash-BoW (instant, zero-dep)\n");
}

}  // namespace
}  // namespace tovrani::brelm::tools::lumaweb
