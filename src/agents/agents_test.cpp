/*
 * Exercises the override store against database files in temporary directories, and the rebuild
 * SQL as plain text. The store tests call the public functions on a fresh directory; the repair
 * test also opens models.db directly, to plant an older table and to inspect the result. The
 * failure test shows which readers report an error and which replace it with a default.
 */
#include "agents/agents.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::agents {
namespace {

namespace fs = std::filesystem;

TEST(Overrides, SetTrimsGetDoesNot) {
  testing::TempDir tmp;
  auto none = Get(tmp.path(), "scout");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->Found);
  EXPECT_TRUE(IsEnabled(tmp.path(), "scout"));
  EXPECT_EQ(ResolveModel(tmp.path(), "scout", "m1"), "m1");

  // Stored as scout, so the padded look-up below misses and the plain one hits.
  ASSERT_TRUE(Set(tmp.path(), "  scout ", "m9", false));
  EXPECT_FALSE(Get(tmp.path(), "  scout ")->Found);
  auto got = Get(tmp.path(), "scout");
  ASSERT_TRUE(got && got->Found);
  EXPECT_EQ(got->Model, "m9");
  EXPECT_FALSE(got->Enabled);
  EXPECT_FALSE(IsEnabled(tmp.path(), "scout"));
  // Turning the agent off does not hide its model.
  EXPECT_EQ(ResolveModel(tmp.path(), "scout", "m1"), "m9");

  // Overwrites the same row, so the count below is 2 once ops is added. An empty model counts as
  // no override, and the fallback m1 comes back.
  ASSERT_TRUE(Set(tmp.path(), "scout", "", true));
  EXPECT_EQ(ResolveModel(tmp.path(), "scout", "m1"), "m1");
  ASSERT_TRUE(Set(tmp.path(), "ops", "m2", false));
  auto all = All(tmp.path());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("scout").Model + "|" + (all->at("scout").Enabled ? "on" : "off"), "|on");
  EXPECT_EQ(all->at("ops").Model + "|" + (all->at("ops").Enabled ? "on" : "off"), "m2|off");

  auto bad = Set(tmp.path(), "  ", "m", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "agent name is required");
}

// A table written by another version, with a foreign NOT NULL column and no updated_at: the
// next open adds the missing column and rebuilds, keeping rows and the foreign column.
TEST(Overrides, RepairsForeignNotNullColumn) {
  testing::TempDir tmp;
  {
    // The inner scope lets go of this handle before Set opens the file through the shared one.
    auto db = base::sqlite::Db::Open(fs::path(tmp.path()) / "models.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->ExecScript(
        "CREATE TABLE agents (id TEXT PRIMARY KEY, model TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT "
        "1, note TEXT NOT NULL);"
        "INSERT INTO agents (id, model, enabled, note) VALUES ('old', 'mx', 0, 'kept')"));
  }
  // This first store call triggers the repair. Its INSERT gives no note, so it could not succeed
  // while note was still NOT NULL.
  ASSERT_TRUE(Set(tmp.path(), "fresh", "m", true));
  auto old = Get(tmp.path(), "old");
  ASSERT_TRUE(old && old->Found);
  EXPECT_EQ(old->Model, "mx");
  EXPECT_FALSE(old->Enabled);
  auto db = base::sqlite::Db::Open(fs::path(tmp.path()) / "models.db");
  ASSERT_TRUE(db);
  auto rows = (*db)->Query("SELECT id, note FROM agents ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // By id, fresh sorts before old: row 0 is the new one with a null note, row 1 the copied one.
  EXPECT_TRUE((*rows)[0].IsNull(1));
  EXPECT_EQ((*rows)[1].Text(1), "kept");
  auto info = (*db)->Query("SELECT \"notnull\" FROM pragma_table_info('agents') WHERE name = 'note'");
  ASSERT_TRUE(info && info->size() == 1);
  EXPECT_EQ((*info)[0].Int(0), 0);
}

TEST(Overrides, ReadFailureIsReportedByTheCheckedRead) {
  testing::TempDir tmp;
  fs::create_directories(fs::path(tmp.path()) / "models.db");  // not a database file
  EXPECT_FALSE(EnabledChecked(tmp.path(), "scout"));
  EXPECT_TRUE(IsEnabled(tmp.path(), "scout"));
  EXPECT_EQ(ResolveModel(tmp.path(), "scout", "m1"), "m1");
  EXPECT_FALSE(All(tmp.path()));
}

TEST(Overrides, RebuildStatements) {
  // ID checks that matching ignores case while the spelling is kept, the quote inside the third
  // name must come out doubled, and z, having no default, just loses NOT NULL.
  std::vector<colInfo> cols = {{"ID", "TEXT", false, std::nullopt},
                               {"model", "TEXT", true, "''"},
                               {"x\"y", "INTEGER", true, "7"},
                               {"z", "BLOB", true, std::nullopt}};
  EXPECT_EQ(rebuildStatements(cols),
            (std::vector<std::string>{
                "CREATE TABLE agents_rebuild (\"ID\" TEXT PRIMARY KEY, \"model\" TEXT NOT NULL DEFAULT '', "
                "\"x\"\"y\" INTEGER DEFAULT 7, \"z\" BLOB)",
                "INSERT INTO agents_rebuild (\"ID\", \"model\", \"x\"\"y\", \"z\") SELECT \"ID\", \"model\", "
                "\"x\"\"y\", \"z\" FROM agents",
                "DROP TABLE agents", "ALTER TABLE agents_rebuild RENAME TO agents"}));
}

}  // namespace
}  // namespace tovrani::agents
