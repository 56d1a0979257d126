#include "base/crypto.hpp"
#include "base/sqlite.hpp"
#include "viruri/test_fixture.hpp"

namespace tovrani::viruri {
namespace {

class DatabaseTest : public ViruriTest {
 protected:
  // A database file made and closed before the viewer sees it.
  void MakeDb(const fs::path& p, int rows) {
    auto db = base::sqlite::Db::Open(p, {.wal = false, .readers = 0});
    ASSERT_TRUE(db) << db.error().Message();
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
  EXPECT_NE(json.find(R"({"cid":0,"name":"x","type":"INTEGER","notnull":true,"default":"7","pk":1})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"cid":1,"name":"name","type":"TEXT","notnull":false,"default":null,"pk":0})"),
            std::string::npos);
  EXPECT_EQ(json.find("sqlite_"), std::string::npos);
}

TEST_F(DatabaseTest, PagesAndLimits) {
  MakeDb(project_ / "app.db", 101);
  auto r = Resolver();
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
  auto missing = ObjectRows(r, "project", "app.db", 0, "T", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "database object \"T\" not found");
  auto injected = ObjectRows(r, "project", "app.db", 0, "t; DROP TABLE t", 0);
  ASSERT_FALSE(injected);
}

TEST_F(DatabaseTest, NormalizeQuery) {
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
  auto empty = Query(r, "project", "app.db", 0, "select name from t where 0 -- nothing", 0);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->columns, std::vector<std::string>{"name"});
  EXPECT_EQ(empty->ToObject().Marshal().find("\"rows\":[]") != std::string::npos, true);
  for (std::string bad :
       {"with a as (select 1) insert into t (x) values (99)",
        "with a as (select 1) select * from a union all select load_extension('x')",
        "select * from pragma_writable_schema", "select 1 from t where (select 1) in (attach 'x' as y)"}) {
    auto res = Query(r, "project", "app.db", 0, bad, 0);
    EXPECT_FALSE(res) << bad;
  }
  EXPECT_FALSE(Query(r, "project", "app.db", 0, "delete from t", 0));
  EXPECT_EQ(Hash(project_ / "app.db"), before);
}

TEST_F(DatabaseTest, EndlessQueryHitsTheTimeLimit) {
  MakeDb(project_ / "app.db", 1);
  auto q = Query(Resolver(), "project", "app.db", 0,
                 "with recursive c(x) as (select 1 union all select x + 1 from c) select max(x) from c", 0,
                 std::chrono::milliseconds(50));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "query exceeded the 2 second time limit");
  EXPECT_EQ(StatusFor(q.error()), 408);
}

TEST_F(DatabaseTest, BlobsAsTextOrSize) {
  auto db = base::sqlite::Db::Open(project_ / "b.db", {.wal = false, .readers = 0});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE b (v BLOB)"));
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  ASSERT_TRUE((*db)->Exec("INSERT INTO b VALUES (?)", base::sqlite::Blob{png}));
  ASSERT_TRUE((*db)->Exec("INSERT INTO b VALUES (?)", base::sqlite::Blob{"{\"a\":1}"}));
  ASSERT_TRUE((*db)->Exec("INSERT INTO b VALUES (?)", base::sqlite::Blob{"plain"}));
  ASSERT_TRUE((*db)->Exec("INSERT INTO b VALUES (?)", 2.5));
  ASSERT_TRUE((*db)->Close());
  auto page = ObjectRows(Resolver(), "project", "b.db", 0, "b", 0);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(Json(page->rows).dump(), R"([[{"blob_bytes":16}],["{\"a\":1}"],["plain"],[2.5]])");
}

TEST_F(DatabaseTest, FileChoice) {
  MakeDb(project_ / "q?x.db", 1);
  MakeDb(project_ / "other.db", 1);
  auto r = Resolver();
  auto q = Metadata(r, "project", "q?x.db");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->path, "q?x.db");
  EXPECT_EQ(q->tables.size(), 2u);
  Put(project_ / "x.sqlite", "");
  auto sq = Metadata(r, "project", "x.sqlite");
  EXPECT_EQ(sq.error().Message(), "Viruri database viewer supports .db files");
  EXPECT_EQ(StatusFor(sq.error()), 415);
  Put(project_ / "text.db", "not a database at all, just words");
  auto text = Metadata(r, "project", "text.db");
  ASSERT_FALSE(text);
  fs::create_directories(project_ / "dir.db");
  EXPECT_EQ(Metadata(r, "project", "dir.db").error().Message(), "database path is not a file");
  EXPECT_EQ(StatusFor(Metadata(r, "project", "none.db").error()), 404);
  EXPECT_FALSE(fs::exists(project_ / "none.db"));
}

}  // namespace
}  // namespace tovrani::viruri
