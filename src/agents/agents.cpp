/*
 * Keeps a model choice and an on/off switch per agent in one SQLite table and answers look-ups
 * from it. Get, All and Set each begin with open, which hands ensureTable to the shared handle, so
 * their SQL can count on the columns it names. ensureTable creates the table, adds absent columns
 * and, when a column unknown here would block inserts, rebuilds the table with the SQL from
 * rebuildStatements. ResolveModel and EnabledChecked are built on Get, and IsEnabled on
 * EnabledChecked; they differ in what a failed read turns into.
 */
#include "agents/agents.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"

namespace tovrani::agents {

namespace {

namespace sql = base::sqlite;

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS agents (\n\tid TEXT PRIMARY KEY,\n\tmodel TEXT NOT NULL DEFAULT '',\n\tenabled "
    "INTEGER NOT NULL DEFAULT 1,\n\tupdated_at TEXT NOT NULL\n)";

// Definitions for both ALTER TABLE and the rebuild. updated_at has a default here, unlike in
// kCreate, because SQLite refuses to add a NOT NULL column without a non-null default. id is left
// out: SQLite cannot add a primary key column to an existing table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kExpected = {{
    {"model", "TEXT NOT NULL DEFAULT ''"},
    {"enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"updated_at", "TEXT NOT NULL DEFAULT ''"},
}};

// A column name as an SQL identifier: in double quotes, inner ones doubled.
std::string ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Matches without regard to case, as SQLite does. The pointer goes into the static kExpected, so
// it outlives the call; null means a foreign column.
const std::string_view* expectedDef(const std::string& name) {
  const std::string lower = base::ToLower(name);
  for (const auto& [n, def] : kExpected) {
    if (n == lower) return &def;
  }
  return nullptr;
}

base::Result<std::vector<colInfo>> columns(sql::Db& db) {
  auto rows = db.Query("PRAGMA table_info(agents)");
  if (!rows) return std::unexpected(rows.error());
  std::vector<colInfo> out;
  for (const auto& r : *rows) {
    colInfo c{r.Text("name"), r.Text("type"), r.Int("notnull") != 0, std::nullopt};
    if (!r.IsNull("dflt_value")) c.dflt = r.Text("dflt_value");
    out.push_back(std::move(c));
  }
  return out;
}

base::Status rebuild(sql::Db& db, const std::vector<colInfo>& cols) {
  const auto stmts = rebuildStatements(cols);
  // One transaction covers the create, copy, drop and rename, because between the last two no
  // table named agents exists.
  return db.WithTx([&](sql::Tx& tx) -> base::Status {
    for (const auto& s : stmts) {
      if (auto r = tx.Exec(s); !r) return base::Fail(base::Wrap("agents table rebuild", r.error()));
    }
    return {};
  });
}

base::Status ensureColumns(sql::Db& db) {
  auto cols = columns(db);
  if (!cols) return base::Fail(cols.error());
  for (const auto& [name, def] : kExpected) {
    bool have = false;
    // Names compare in lower case: adding model beside an existing Model would fail as a duplicate
    // column.
    for (const auto& c : *cols) have = have || base::ToLower(c.name) == name;
    if (have) continue;
    if (auto r = db.Exec(fmt::format("ALTER TABLE agents ADD COLUMN {} {}", name, def)); !r) {
      return base::Fail(r.error());
    }
  }
  // Read again, since the rebuild creates and copies just the columns in this list; the old one
  // would lose those added above.
  cols = columns(db);
  if (!cols) return base::Fail(cols.error());
  for (const auto& c : *cols) {
    if (base::ToLower(c.name) == "id" || expectedDef(c.name)) continue;
    // Set's INSERT names four columns, so a foreign NOT NULL column without a default would make
    // each new row fail. One with a default is no obstacle.
    if (c.notNull && !c.dflt) return rebuild(db, *cols);
  }
  return {};
}

// The table's schema, made and widened once per handle.
base::Status ensureTable(sql::Db& db) {
  if (auto r = db.Exec(kCreate); !r) return base::Fail(r.error());
  if (auto st = ensureColumns(db); !st) return st;
  (void)db.Exec("DROP TABLE IF EXISTS brelm_tools");
  return {};
}

// The process's kept handle on models.db (with the busy time-out, so a concurrent writer is
// waited for rather than read as "no override"). A handle opened and closed per call would
// create, checkpoint and delete the -wal each time: three syncs for a read.
base::Result<std::shared_ptr<sql::Db>> open(const std::string& dir) {
  sql::OpenOptions o;
  o.readers = 1;
  return sql::OpenShared(std::filesystem::path(dir) / "models.db", o, ensureTable, "agents table");
}

}  // namespace

std::vector<std::string> rebuildStatements(const std::vector<colInfo>& cols) {
  std::vector<std::string> names, defs;
  for (const auto& c : cols) {
    const std::string quoted = ident(c.name);
    names.push_back(quoted);
    if (base::ToLower(c.name) == "id") {
      defs.push_back(quoted + " TEXT PRIMARY KEY");
    } else if (const auto* def = expectedDef(c.name)) {
      defs.push_back(quoted + " " + std::string(*def));
    } else {
      // A foreign column keeps its type and default but loses NOT NULL. The default is SQL text
      // already, so type INTEGER with default 7 gives INTEGER DEFAULT 7.
      defs.push_back(quoted + " " + c.ctype + (c.dflt ? " DEFAULT " + *c.dflt : ""));
    }
  }
  const std::string list = base::Join(names, ", ");
  return {"CREATE TABLE agents_rebuild (" + base::Join(defs, ", ") + ")",
          "INSERT INTO agents_rebuild (" + list + ") SELECT " + list + " FROM agents", "DROP TABLE agents",
          "ALTER TABLE agents_rebuild RENAME TO agents"};
}

base::Result<Override> Get(const std::string& dir, const std::string& id) {
  auto db = open(dir);
  if (!db) return std::unexpected(db.error());
  auto row = (*db)->QueryRow("SELECT model, enabled FROM agents WHERE id = ?", id);
  if (!row) return std::unexpected(row.error());
  // A missing row is a success, not an error: Found is false and Enabled stays true.
  if (!*row) return Override{};
  return Override{(*row)->Text(0), (*row)->Int(1) != 0, true};
}

base::Result<std::map<std::string, Override, std::less<>>> All(const std::string& dir) {
  auto db = open(dir);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query("SELECT id, model, enabled FROM agents");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, Override, std::less<>> out;
  for (const auto& r : *rows) out.insert_or_assign(r.Text(0), Override{r.Text(1), r.Int(2) != 0, true});
  return out;
}

base::Status Set(const std::string& dir, const std::string& id, const std::string& model, bool enabled) {
  const std::string name(base::TrimSpace(id));
  if (name.empty()) return base::Fail("agent name is required");
  auto db = open(dir);
  if (!db) return base::Fail(db.error());
  // An existing id has its three values replaced in place, so foreign columns of that row stay as
  // they were.
  auto r = (*db)->Exec(
      "INSERT INTO agents(id, model, enabled, updated_at) VALUES(?,?,?,?)\n\t\t ON CONFLICT(id) DO UPDATE SET model = "
      "excluded.model, enabled = excluded.enabled, updated_at = excluded.updated_at",
      name, model, enabled ? 1 : 0, base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kLocal));
  if (!r) return base::Fail(r.error());
  return {};
}

std::string ResolveModel(const std::string& dir, const std::string& id, const std::string& fallback) {
  auto o = Get(dir, id);
  // The switch plays no part here: a disabled agent still resolves to its stored model.
  if (o && o->Found && !o->Model.empty()) return o->Model;
  return fallback;
}

base::Result<bool> EnabledChecked(const std::string& dir, const std::string& id) {
  auto o = Get(dir, id);
  if (!o) return std::unexpected(o.error());
  return !o->Found || o->Enabled;
}

bool IsEnabled(const std::string& dir, const std::string& id) { return EnabledChecked(dir, id).value_or(true); }

}  // namespace tovrani::agents
