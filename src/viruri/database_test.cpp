/*
 * Tests the read-only database viewer against real files: the object listing, paging, the check on
 * typed queries, and the limits on time, value size, page size and SQLite's memory. A test writes
 * a database through an ordinary connection, closes it, and then reads it through Metadata,
 * ObjectRows or Query by a path under the project root. Smaller limits are passed in where the
 * defaults would need more data or time. Two tests also read SQLite's own process-wide memory
 * count, and one drives the budget directly through sqlite3_malloc.
 */
#include <sqlite3.h>

#include "base/crypto.hpp"
#include "base/sqlite.hpp"
#include "viruri/sqlite_budget.hpp"
#include "viruri/test_fixture.hpp"

namespace tovrani::viruri {
namespace {

class DatabaseTest : public ViruriTest {
 protected:
  // A database file made and closed before the viewer sees it.
  void MakeDb(const fs::path& p, int rows) {
    // Without a write-ahead log the content ends up in the one file, so a hash of that file covers
    // all of it.
    auto db = base::sqlite::Db::Open(p, {.wal = false, .readers = 0});
    ASSERT_TRUE(db) << db.error().Message();
    // The table name holding a quote checks that identifiers are quoted, the view starts with a
    // capital to try the case-blind order, and the index must stay out of the listing, which takes
    // tables and views only.
    ASSERT_TRUE(
        (*db)->ExecScript("CREATE TABLE t (x INTEGER NOT NULL DEFAULT 7, name TEXT, b BLOB, PRIMARY KEY (x));"
                          "CREATE TABLE \"we\"\"ird\" (v); INSERT INTO \"we\"\"ird\" VALUES ('quoted');"
                          "CREATE VIEW Alpha AS SELECT x FROM t;"
                          "CREATE INDEX ix ON t(name);"));
    for (int i = 1; i <= rows; ++i) {
      ASSERT_TRUE((*db)->Exec("INSERT INTO t (x, name, b) VALUES (?, ?, NULL)", i, "n" + std::to_string(i)));
    }
    ASSERT_TRUE((*db)->Close());
  }
  std::string Hash(const fs::path& p) { return base::Sha256Hex(Slurp(p)); }
};

TEST_F(DatabaseTest, MetadataListsTablesAndViews) {
  MakeDb(project_ / "app.db", 1);
  auto m = Metadata(Resolver(), "project", "app.db");
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->tables.size(), 2u);
  EXPECT_EQ(m->tables[0].name, "t");
  EXPECT_EQ(m->tables[1].name, "we\"ird");
  ASSERT_EQ(m->views.size(), 1u);
  EXPECT_EQ(m->views[0].name, "Alpha");
  std::string json = m->ToObject().Marshal();
  // The default is the schema's own text, so 7 comes back as the string "7", while a column
  // without one gives null. pk is the column's place in the primary key, counted from 1, and 0
  // outside it.
  EXPECT_NE(json.find(R"({"cid":0,"name":"x","type":"INTEGER","notnull":true,"default":"7","pk":1})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"cid":1,"name":"name","type":"TEXT","notnull":false,"default":null,"pk":0})"),
            std::string::npos);
  EXPECT_EQ(json.find("sqlite_"), std::string::npos);
}

TEST_F(DatabaseTest, PagesAndLimits) {
  // One row more than the default page of 100, so that scanRows, which asks SQLite for limit + 1
  // rows, meets the extra row and sets has_more.
  MakeDb(project_ / "app.db", 101);
  auto r = Resolver();
  // A limit of zero or less becomes 100, one above 500 becomes 500, and a negative offset becomes
  // 0. From offset 1 exactly 100 rows are left, so a full page must still report that nothing
  // follows.
  struct Case {
    int64_t offset, limit;
    std::size_t rows;
    bool more;
    int64_t used_offset;
  } cases[] = {
      {0, 0, 100, true, 0},  {0, -3, 100, true, 0},   {0, 1000, 101, false, 0},
      {-5, 10, 10, true, 0}, {1, 100, 100, false, 1}, {100, 0, 1, false, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    auto page = ObjectRows(r, "project", "app.db", c.offset, "t", c.limit);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->rows.size(), c.rows);
    EXPECT_EQ(page->has_more, c.more);
    EXPECT_EQ(page->offset, c.used_offset);
    EXPECT_EQ(page->object, "t");
  }
  auto weird = ObjectRows(r, "project", "app.db", 0, "we\"ird", 0);
  ASSERT_TRUE(weird) << weird.error().Message();
  EXPECT_EQ(weird->rows[0][0], "quoted");
  // SQLite itself would accept T for t, but the lookup in sqlite_schema compares names with "=",
  // which minds case.
  auto missing = ObjectRows(r, "project", "app.db", 0, "T", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "database object \"T\" not found");
  // The whole string is looked up as a bound name and not found, so it never becomes part of a
  // statement.
  auto injected = ObjectRows(r, "project", "app.db", 0, "t; DROP TABLE t", 0);
  ASSERT_FALSE(injected);
}

TEST_F(DatabaseTest, NormalizeQuery) {
  // One final semicolon is dropped. Any other refuses the text, even inside a string literal,
  // because the check does not parse SQL: "select 1;;" still holds one after the first is cut. The
  // keyword is matched in lower case, but the query is returned as typed.
  struct Case {
    std::string in, want;  // want empty: refused
  } cases[] = {
      {"select 1", "select 1"},
      {"  Select x from t ;  ", "Select x from t"},
      {"WITH a AS (SELECT 1) SELECT * FROM a", "WITH a AS (SELECT 1) SELECT * FROM a"},
      {"select 1;;", ""},
      {"select 1; select 2", ""},
      {"select ';'", ""},
      {"delete from t", ""},
      {"", ""},
      {";", ""},
  };
  for (const auto& c : cases) {
    auto q = normalizeQuery(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(q) << c.in;
      EXPECT_EQ(q.error().Message(), "Viruri accepts one read-only SELECT or WITH query");
    } else {
      ASSERT_TRUE(q) << c.in;
      EXPECT_EQ(*q, c.want);
    }
  }
}

TEST_F(DatabaseTest, QueriesNeverChangeTheFile) {
  MakeDb(project_ / "app.db", 3);
  const std::string before = Hash(project_ / "app.db");
  auto r = Resolver();
  auto q = Query(r, "project", "app.db", 0, "select x from t where x = 1;", 0);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->ToObject().Marshal(),
            R"({"ok":true,"root":"project","root_label":"Current Project Directory","path":"app.db","offset":0,)"
            R"("columns":["x"],"rows":[[1]],"has_more":false})");
  // The comment at the end would swallow the closing parenthesis of the wrapping SELECT if Query
  // did not put a line break after the typed text.
  auto empty = Query(r, "project", "app.db", 0, "select name from t where 0 -- nothing", 0);
  ASSERT_TRUE(empty) << empty.error().Message();
  // Column names arrive apart from the rows, so a result without rows still has them.
  EXPECT_EQ(empty->columns, std::vector<std::string>{"name"});
  EXPECT_EQ(empty->ToObject().Marshal().find("\"rows\":[]") != std::string::npos, true);
  // These start with "with" or "select" and hold no semicolon, so normalizeQuery lets them pass;
  // the refusal has to come from SQLite, once the text stands inside the wrapping SELECT.
  for (std::string bad :
       {"with a as (select 1) insert into t (x) values (99)",
        "with a as (select 1) select * from a union all select load_extension('x')",
        "select * from pragma_writable_schema", "select 1 from t where (select 1) in (attach 'x' as y)"}) {
    auto res = Query(r, "project", "app.db", 0, bad, 0);
    EXPECT_FALSE(res) << bad;
  }
  // This one fails earlier, in normalizeQuery, before a connection is opened.
  EXPECT_FALSE(Query(r, "project", "app.db", 0, "delete from t", 0));
  EXPECT_EQ(Hash(project_ / "app.db"), before);
}

TEST_F(DatabaseTest, EndlessQueryHitsTheTimeLimit) {
  MakeDb(project_ / "app.db", 1);
  // max(x) gives no row until the recursion ends, so neither the LIMIT nor the page size can stop
  // this query; only the deadline does.
  auto q = Query(Resolver(), "project", "app.db", 0,
                 "with recursive c(x) as (select 1 union all select x + 1 from c) select max(x) from c", 0,
                 {.time = std::chrono::milliseconds(50)});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "query exceeded the 2 second time limit");
  EXPECT_EQ(StatusFor(q.error()), 408);
}

TEST_F(DatabaseTest, BlobsAsTextOrSize) {
  auto db = base::sqlite::Db::Open(project_ / "b.db", {.wal = false, .readers = 0});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE b (v BLOB)"));
  // The length is given because the bytes contain NULs, at which a plain C string would end.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  ASSERT_TRUE((*db)->Exec("INSERT INTO b VALUES (?)", base::sqlite::Blob{png}));
  // Without a NUL byte a BLOB is shown as text, so this becomes a JSON string and not a nested
  // object. The PNG bytes hold NULs and are not valid JSON, so they show as their size.
  ASSERT_TRUE((*db)->Exec("INSERT INTO b VALUES (?)", base::sqlite::Blob{"{\"a\":1}"}));
  ASSERT_TRUE((*db)->Exec("INSERT INTO b VALUES (?)", base::sqlite::Blob{"plain"}));
  ASSERT_TRUE((*db)->Exec("INSERT INTO b VALUES (?)", 2.5));
  ASSERT_TRUE((*db)->Close());
  auto page = ObjectRows(Resolver(), "project", "b.db", 0, "b", 0);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(Json(page->rows).dump(), R"([[{"blob_bytes":16}],["{\"a\":1}"],["plain"],[2.5]])");
}

// SQLite's memory across the process, from a reset of its high-water mark.
class SqliteHighWater {
 public:
  // The last argument resets the mark to the present use, so a later peak is measured from base_.
  SqliteHighWater() { sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &base_, &high_, 1); }
  // Reads without resetting, so it can be called repeatedly, and reports the peak even when the
  // memory has been freed since.
  int64_t Rise() const {
    sqlite3_int64 cur = 0, high = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &cur, &high, 0);
    return high - base_;
  }

 private:
  sqlite3_int64 base_ = 0, high_ = 0;
};

// A table of small rows around a large text and a large PNG BLOB, written by an ordinary
// connection.
void MakeLargeValues(const fs::path& p, std::size_t text_bytes, std::size_t blob_bytes) {
  auto db = base::sqlite::Db::Open(p, {.wal = false, .readers = 0});
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t (id INTEGER, v)"));
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Padding after the header keeps the first bytes, which the query on substr(v, 1, 4) looks for.
  png.resize(blob_bytes, '\x7f');
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (1, 'small')"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (2, ?)", std::string(text_bytes, 'x')));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (3, ?)", base::sqlite::Blob{png}));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (4, 'also small')"));
  ASSERT_TRUE((*db)->Close());
}

// Values past what the viewer shows, below SQLite's budget for the call or past it, show as their
// sizes while the page shows, and short results computed from them are answered as they are.
TEST_F(DatabaseTest, LargeValuesShowAsTheirSizeWhileThePageShows) {
  ASSERT_TRUE(detail::SqliteBudget::Enforced());
  // The text and the BLOB make the file at least 2n bytes long. openDB adds the file's size, up to
  // stored_bytes, to SQLite's budget, which gives room to read the larger values.
  for (const std::size_t n : {std::size_t{2000000}, std::size_t{20000000}}) {
    SCOPED_TRACE(n);
    const std::string name = "big" + std::to_string(n) + ".db";
    MakeLargeValues(project_ / name, n, n);
    const std::string size = std::to_string(n);
    auto page = ObjectRows(Resolver(), "project", name, 0, "t", 0);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(Json(page->rows).dump(), R"([[1,"small"],[2,{"blob_bytes":)" + size + R"(}],[3,{"blob_bytes":)" + size +
                                           R"(}],[4,"also small"]])");
    // A size marker counts as 32 bytes towards the page, not n, so all four rows fit.
    EXPECT_FALSE(page->has_more);

    // Only the short results are measured against the viewer's limits for values, not the long v
    // they come from. 78 is the letter x in hex, and 89504E47 is the start of the PNG header.
    auto q = Query(Resolver(), "project", name, 0,
                   "select length(v), hex(substr(v, 1, 4)), typeof(v) from t where id in (2, 3) order by id", 0);
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_EQ(Json(q->rows).dump(), "[[" + size + R"(,"78787878","text"],[)" + size + R"(,"89504E47","blob"]])");
  }
}

// Values that would take a row past the page's bytes are written as their sizes; a row that
// would take the page past them starts the next page.
TEST_F(DatabaseTest, RowsAndPagesKeepToTheirBytes) {
  auto db = base::sqlite::Db::Open(project_ / "rows.db", {.wal = false, .readers = 0});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t (a, b, c)"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (?, ?, ?)", std::string(300, 'a'), std::string(300, 'b'),
                            std::string(300, 'c')));
  }
  ASSERT_TRUE((*db)->Close());
  // A text of 300 letters costs 302 bytes with its quotes. Two take 604 of the 700, leaving room
  // for 96, so the third becomes a 32-byte marker and the row counts 636. A second such row would
  // make 1272, so it waits for the next page. At 400 the value limit plays no part.
  const ViewerLimits limits{.value_bytes = 400, .page_bytes = 700};
  auto page = ObjectRows(Resolver(), "project", "rows.db", 0, "t", 0, limits);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->rows[0][0], std::string(300, 'a'));
  EXPECT_EQ(page->rows[0][1], std::string(300, 'b'));
  EXPECT_EQ(page->rows[0][2], Json({{"blob_bytes", 300}}));
  // The row put off before now comes first on an empty page, where it fits, and the third row ends
  // this page in turn.
  auto next = ObjectRows(Resolver(), "project", "rows.db", 1, "t", 0, limits);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->rows.size(), 1u);
  EXPECT_EQ(next->offset, 1);
}

// A result that needs more than the viewer lets SQLite hold is an error, never a null or a
// page short of a value, however SQLite builds it; below that, a large computed value shows
// as its size.
TEST_F(DatabaseTest, ResultsPastTheLimitAreErrors) {
  MakeDb(project_ / "app.db", 1);
  auto r = Resolver();
  // The second column asks for a precision of 2000000000, but for %s that is only an upper bound,
  // so the result is short. What counts is the memory SQLite needs, not the number in the format.
  auto shown = Query(r, "project", "app.db", 0,
                     "select printf('%.*c', 2000000, 'x') as p, format('%.*s|%5d', 2000000000, 'cut', 7) as f", 0);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(Json(shown->rows).dump(), R"([[{"blob_bytes":2000000},"cut|    7"]])");

  // The first two need 2000000 bytes against 1 MiB plus the small file's size. In the recursive
  // case s doubles with each step and has 2^(n-1) letters, reaching 16 MiB at n = 25; its answer
  // would be one small number, so the error must come from the strings on the way.
  struct Case {
    std::string sql;
    std::size_t sqlite_bytes;
  } cases[] = {
      {"select printf('%.*c', 2000000, 'x')", 1u << 20},
      {"select format('%.*c', 2000000, 'x')", 1u << 20},
      // Past SQLite's own length limit, where its printf answers null.
      {"select printf('%.*c', 2000000000, 'x')", 16u << 20},
      {"select printf('%s%-*d', 'a', -2000000000, 1)", 16u << 20},
      {"select printf('%.2000000000c', 'x')", 16u << 20},
      {"select randomblob(20000000)", 16u << 20},
      {"select zeroblob(20000000) || 'x'", 16u << 20},
      {"select zeroblob(900000000)", 16u << 20},
      {"with recursive c(n, s) as (select 1, 'x' union all select n + 1, s || s from c where n < 40) "
       "select max(length(s)) from c",
       16u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto q = Query(r, "project", "app.db", 0, c.sql, 0, {.sqlite_bytes = c.sqlite_bytes});
    ASSERT_FALSE(q) << Json(q->rows).dump().substr(0, 200);
    // The message ends with the budget, which includes the size of app.db, so only its start is
    // compared.
    EXPECT_TRUE(q.error().Message().starts_with("result too large for the viewer")) << q.error().Message();
    EXPECT_EQ(StatusFor(q.error()), 413);
  }
}

// 500 columns of a megabyte each in one row: SQLite never holds much more than the budget,
// whether the values are computed or stored.
TEST_F(DatabaseTest, WideRowsStayWithinSqlitesBudget) {
  MakeDb(project_ / "app.db", 1);
  std::string sql = "select randomblob(1000000) as c0";
  for (int i = 1; i < 500; ++i) sql += ", randomblob(1000000) as c" + std::to_string(i);
  {
    SqliteHighWater hw;
    auto q = Query(Resolver(), "project", "app.db", 0, sql, 0);
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().Message().starts_with("result too large")) << q.error().Message();
    EXPECT_GT(hw.Rise(), int64_t(ViewerLimits{}.sqlite_bytes) / 2);  // SQLite's count sees the query
    // The budget for the call also includes the file's bytes, hence the extra 1 MiB over
    // sqlite_bytes.
    EXPECT_LT(hw.Rise(), int64_t(ViewerLimits{}.sqlite_bytes) + (1 << 20));
  }

  // Stored, the row is read within the budget (SQLite's page cache of 2 MB included) and the
  // file's own bytes, and shows as sizes.
  auto db = base::sqlite::Db::Open(project_ / "wide.db", {.wal = false, .readers = 0});
  ASSERT_TRUE(db);
  std::string cols = "c0", values = "randomblob(100000)";
  for (int i = 1; i < 40; ++i) {
    cols += ", c" + std::to_string(i);
    values += ", randomblob(100000)";
  }
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE w (" + cols + "); INSERT INTO w SELECT " + values + ";"));
  ASSERT_TRUE((*db)->Close());
  // The row holds 40 times 100000 bytes, 4000000 in all, against 3145728 here. It can be read only
  // because the file's size is added to the budget.
  const ViewerLimits small{.sqlite_bytes = 3u << 20};
  SqliteHighWater hw;
  auto page = ObjectRows(Resolver(), "project", "wide.db", 0, "w", 0, small);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->rows.size(), 1u);
  // Looks at the last of the 40 columns, so the row was read to its end.
  EXPECT_EQ(page->rows[0][39], Json({{"blob_bytes", 100000}}));
  EXPECT_LT(hw.Rise(), int64_t(small.sqlite_bytes + fs::file_size(project_ / "wide.db")) + (256 << 10));

  // The room for stored values is capped, whatever the file's size.
  auto computed = Query(Resolver(), "project", "wide.db", 0, "select randomblob(8000000)", 0,
                        {.sqlite_bytes = 1u << 20, .stored_bytes = 1u << 20});
  ASSERT_FALSE(computed);
  // The file is larger than 4000000 bytes but adds only its cap of 1 MiB, which makes 2 MiB with
  // sqlite_bytes. The query would fail without the cap too; it is the amount in the message that
  // shows it. Amount prints MiB only for whole multiples, and bytes otherwise.
  EXPECT_EQ(computed.error().Message(), "result too large for the viewer: reading it takes more than 2 MiB");
}

// The budget behind the viewer: SQLite's allocations on the thread, by bytes and by time.
TEST(SqliteBudgetTest, RefusesPastItsBytesOrItsDeadline) {
  // The refusals below mean something only while the budget is in force, so the test stops here if
  // it is not.
  ASSERT_TRUE(detail::SqliteBudget::Enforced());
  {
    detail::SqliteBudget b(1000);
    void* small = sqlite3_malloc(100);
    EXPECT_NE(small, nullptr);
    EXPECT_EQ(sqlite3_malloc(2000), nullptr);
    EXPECT_TRUE(b.OverBytes());
    EXPECT_FALSE(b.OverTime());
    sqlite3_free(small);
  }
  {
    detail::SqliteBudget b(1u << 20);
    // The deadline has already come when the next allocation is made. Ten bytes are far below 1
    // MiB, so only time can refuse them.
    b.Arm(std::chrono::steady_clock::now());
    EXPECT_EQ(sqlite3_malloc(10), nullptr);
    EXPECT_TRUE(b.OverTime());
    // Lifts the deadline, as Viewer's destructor does so that closing the connection cannot fail
    // for lack of time.
    b.Disarm();
    void* p = sqlite3_malloc(10);
    EXPECT_NE(p, nullptr);
    sqlite3_free(p);
  }
  // Without a budget nothing is refused.
  void* p = sqlite3_malloc(4 << 20);
  // 4 MiB is more than either budget above allowed, so this also shows that a budget ends with its
  // scope.
  EXPECT_NE(p, nullptr);
  sqlite3_free(p);
}

TEST_F(DatabaseTest, FileChoice) {
  // Unescaped, the "?" would end the file name in the SQLite URI and a different path would be
  // opened.
  MakeDb(project_ / "q?x.db", 1);
  MakeDb(project_ / "other.db", 1);
  auto r = Resolver();
  auto q = Metadata(r, "project", "q?x.db");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->path, "q?x.db");
  EXPECT_EQ(q->tables.size(), 2u);
  // The file must exist, because dbTarget looks it up before it checks the extension.
  Put(project_ / "x.sqlite", "");
  auto sq = Metadata(r, "project", "x.sqlite");
  EXPECT_EQ(sq.error().Message(), "Viruri database viewer supports .db files");
  EXPECT_EQ(StatusFor(sq.error()), 415);
  // The extension is right, so the refusal has to come from SQLite when it finds no database
  // inside.
  Put(project_ / "text.db", "not a database at all, just words");
  auto text = Metadata(r, "project", "text.db");
  ASSERT_FALSE(text);
  fs::create_directories(project_ / "dir.db");
  // A directory is refused before its extension is looked at, so the ".db" in its name does not
  // help.
  EXPECT_EQ(Metadata(r, "project", "dir.db").error().Message(), "database path is not a file");
  EXPECT_EQ(StatusFor(Metadata(r, "project", "none.db").error()), 404);
  // A missing path fails before SQLite is asked to open anything, and asking for it must not leave
  // an empty file behind.
  EXPECT_FALSE(fs::exists(project_ / "none.db"));
}

}  // namespace
}  // namespace tovrani::viruri
