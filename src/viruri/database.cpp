// The read-only database viewer: the objects of a .db file, pages of their rows and one typed
// SELECT or WITH query. Nothing here can change the file: it opens read-only, the connection
// is query-only, an authorizer allows reading only, and typed text never reaches any other
// statement.
#include <atomic>
#include <cctype>
#include <chrono>

#include "base/gofmt.hpp"
#include "base/json_strict.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "viruri/internal.hpp"
#include "viruri/sqlite_budget.hpp"

namespace tovrani::viruri {

namespace sql = base::sqlite;

Object DBMetadata::ToObject() const {
  auto records = [](const std::vector<DbObject>& list) {
    std::vector<Object> out;
    for (const auto& o : list) {
      std::vector<Object> cols;
      for (const auto& c : o.columns) {
        Object col;
        col.Add("cid", c.cid).Add("name", c.name).Add("type", c.type).Add("notnull", c.notnull);
        col.Add("default", c.default_value).Add("pk", c.pk);
        cols.push_back(std::move(col));
      }
      Object rec;
      rec.Add("name", o.name).Add("type", o.type).Add("columns", std::move(cols));
      out.push_back(std::move(rec));
    }
    return out;
  };
  Object o;
  o.Add("ok", true).Add("root", root).Add("root_label", root_label);
  if (!base.empty()) o.Add("base", base);
  o.Add("path", path);
  auto t = records(tables), v = records(views);
  if (t.empty())
    o.Add("tables", Json::array());
  else
    o.Add("tables", std::move(t));
  if (v.empty())
    o.Add("views", Json::array());
  else
    o.Add("views", std::move(v));
  return o;
}

Object QueryResult::ToObject() const {
  Object o;
  o.Add("ok", true);
  if (!root.empty()) o.Add("root", root);
  if (!root_label.empty()) o.Add("root_label", root_label);
  if (!path.empty()) o.Add("path", path);
  if (!object.empty()) o.Add("object", object);
  o.Add("offset", offset).Add("columns", columns).Add("rows", rows.empty() ? Json::array() : Json(rows));
  o.Add("has_more", has_more);
  return o;
}

namespace {

Result<Target> dbTarget(const RootResolver& r, std::string_view root, std::string_view path) {
  auto t = r.Resolve(root, path);
  if (!t) return std::unexpected(t.error());
  auto info = detail::Stat(t->abs);
  if (!info) return std::unexpected(info.error());
  if (info->dir) return base::Fail("database path is not a file");
  if (LowerExt(t->abs.string()) != ".db") return base::Fail("Viruri database viewer supports .db files");
  return *t;
}

// The path as a SQLite URI filename: every byte but the unreserved ones and "/" escaped, so
// "?" and "#" in a name stay part of it.
std::string FileURI(const fs::path& p) {
  static constexpr const char* hex = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "?mode=ro";
}

// A connection with SQLite's budget for the call and an optional time limit, which starts when
// Arm is called. Made and used on one thread.
struct Viewer {
  Viewer(const ViewerLimits& l, std::size_t budget_bytes) : limits(l), bytes(budget_bytes), budget(bytes) {}
  ~Viewer() {
    // The close frees what the connection holds; it must not fail for a deadline gone by.
    budget.Disarm();
    if (db) (void)db->Close();
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  void Arm() { budget.Arm(std::chrono::steady_clock::now() + limits.time); }

  const ViewerLimits limits;
  const std::size_t bytes;      // SQLite's budget: its own share and room for the stored values
  detail::SqliteBudget budget;  // before db: it counts the connection from its open to its close
  std::shared_ptr<sql::Db> db;
};

// The bytes the file and its log hold, as far as the limits let SQLite read them whole: no stored
// value, nor row of them, is larger. A log that is not there adds nothing.
std::size_t StoredBytes(const fs::path& file, const ViewerLimits& limits) {
  std::size_t n = 0;
  for (const fs::path& p : {file, fs::path(file.string() + "-wal")}) {
    if (auto info = detail::Stat(p); info && info->reg) n += static_cast<std::size_t>(info->size);
  }
  return std::min(n, limits.stored_bytes);
}

Result<std::unique_ptr<Viewer>> openDB(const fs::path& file, const ViewerLimits& limits) {
  auto v = std::make_unique<Viewer>(limits, limits.sqlite_bytes + StoredBytes(file, limits));
  sql::OpenOptions opts;
  opts.wal = false;
  opts.read_only = true;
  opts.readers = 0;
  opts.busy_timeout_ms = 1500;
  opts.uri = true;
  opts.query_only = true;
  opts.reads_only = true;
  opts.interrupt = [b = &v->budget] { return b->Expired(); };
  opts.configure = [bytes = limits.sqlite_bytes](sqlite3* c) { return detail::ConfigureViewerConnection(c, bytes); };
  auto db = sql::Db::Open(FileURI(file), opts);
  if (!db) return std::unexpected(db.error());
  v->db = std::move(*db);
  return v;
}

std::string Amount(std::size_t bytes) {
  constexpr std::size_t kMiB = 1u << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

// What a failed call reports once it has read what it could: a limit of the viewer that the
// statement ran into comes first, whatever SQLite made of it (printf answers null).
Status Outcome(const Viewer& v, Status st) {
  const detail::SqliteBudget& b = v.budget;
  if (st && !b.OverBytes() && !b.OverTime()) return st;
  if (b.OverTime() || (!st && b.Expired())) return base::Fail("query exceeded the 2 second time limit");
  if (b.OverBytes() || (!st && base::Contains(st.error().Message(), "string or blob too big"))) {
    return base::Failf("result too large for the viewer: reading it takes more than {}", Amount(v.bytes));
  }
  return st;
}

// About the bytes a text takes as a JSON string, escapes included: the writer spells control
// characters, "<", ">" and "&" as \u escapes, and each byte of invalid UTF-8 as one too.
std::size_t JSONTextBytes(std::string_view s) {
  const bool valid = base::ValidUTF8(s);
  std::size_t n = 2;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&' || (c >= 0x80 && !valid)) {
      n += 6;
    } else {
      n += (c == '"' || c == '\\') ? 2 : 1;
    }
  }
  return n;
}

Json SizeMarker(std::size_t n) { return Json{{"blob_bytes", n}}; }
constexpr std::size_t kMarkerBytes = 32;

// A value of a row as JSON, and about the bytes it adds to the reply. A text or BLOB longer
// than the viewer shows, or than the row has room for, is written as its size; nothing of it
// is copied.
Json ValueJson(const sql::Cursor& c, int i, std::size_t value_limit, std::size_t room, std::size_t& bytes) {
  bytes = 24;
  switch (c.Type(i)) {
    case sql::Cursor::Kind::kNull: return nullptr;
    case sql::Cursor::Kind::kInt: return c.Int(i);
    case sql::Cursor::Kind::kReal: return c.Real(i);
    case sql::Cursor::Kind::kText:
    case sql::Cursor::Kind::kBlob: break;
  }
  const std::string_view v = c.View(i);
  bytes = kMarkerBytes;
  if (v.size() > value_limit) return SizeMarker(v.size());
  if (c.Type(i) == sql::Cursor::Kind::kBlob && v.find('\0') != std::string_view::npos &&
      !base::json::strict::Valid(v)) {
    return SizeMarker(v.size());
  }
  const std::size_t text = JSONTextBytes(v);
  if (text > room) return SizeMarker(v.size());
  bytes = text;
  return std::string(v);
}

void Clamp(int64_t& offset, int64_t& limit) {
  if (limit <= 0) limit = 100;
  if (limit > 500) limit = 500;
  if (offset < 0) offset = 0;
}

// Runs the statement and reads one page of at most limit rows and about page_bytes into out;
// a row beyond either starts the next page (has_more). The first row always fits: its values
// past the room left are written as their sizes.
Status scanRows(Viewer& v, const std::string& stmt, int64_t offset, int64_t limit, QueryResult& out) {
  out.offset = offset;
  auto columns = [&](const std::vector<std::string>& names) { out.columns = names; };
  const ViewerLimits& lim = v.limits;
  int64_t seen = 0;
  std::size_t page = 0;
  const Status stop = base::Fail("viruri: page full");
  auto st = v.db->EachWithColumns(stmt, {sql::Arg(limit + 1), sql::Arg(offset)}, columns,
                                  [&](const sql::Cursor& c) -> Status {
                                    if (++seen > limit) {
                                      out.has_more = true;
                                      return stop;
                                    }
                                    Json row = Json::array();
                                    std::size_t row_bytes = 0;
                                    for (int i = 0; i < c.Size(); ++i) {
                                      const std::size_t room = lim.page_bytes - std::min(lim.page_bytes, row_bytes);
                                      std::size_t bytes = 0;
                                      row.push_back(ValueJson(c, i, lim.value_bytes, room, bytes));
                                      row_bytes += bytes;
                                    }
                                    if (!out.rows.empty() && page + row_bytes > lim.page_bytes) {
                                      out.has_more = true;
                                      return stop;
                                    }
                                    page += row_bytes;
                                    out.rows.push_back(std::move(row));
                                    return base::Ok();
                                  });
  // The page ended by itself: only a limit that SQLite ran into before counts.
  if (!st && out.has_more) st = base::Ok();
  return Outcome(v, st);
}

std::string QuoteIdent(std::string_view name) {
  return "\"" + base::ReplaceAll(std::string(name), "\"", "\"\"") + "\"";
}

Result<std::vector<Column>> ColumnsOf(sql::Db& db, const std::string& name) {
  std::vector<Column> cols;
  auto st = db.EachArgs("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                        {sql::Arg(name)}, [&](const sql::Cursor& c) -> Status {
                          Column col;
                          col.cid = c.Int(0);
                          col.name = c.Text(1);
                          col.type = c.Text(2);
                          col.notnull = c.Int(3) != 0;
                          col.default_value = c.IsNull(4) ? Json(nullptr) : Json(c.Text(4));
                          col.pk = c.Int(5);
                          cols.push_back(std::move(col));
                          return base::Ok();
                        });
  if (!st) return std::unexpected(st.error());
  return cols;
}

}  // namespace

Result<DBMetadata> Metadata(const RootResolver& r, std::string_view root, std::string_view path,
                            const ViewerLimits& limits) {
  auto t = dbTarget(r, root, path);
  if (!t) return std::unexpected(t.error());
  auto v = openDB(t->resolved, limits);
  if (!v) return std::unexpected(v.error());
  DBMetadata out{t->root_id, t->label, t->root.string(), relFor(t->abs, t->root), {}, {}};
  std::vector<DbObject> objects;
  auto st = (*v)->db->EachArgs(
      "SELECT name, type FROM sqlite_schema WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite_%' "
      "ORDER BY lower(name), name",
      {}, [&](const sql::Cursor& c) -> Status {
        objects.push_back(DbObject{c.Text(0), c.Text(1), {}});
        return base::Ok();
      });
  if (!st) return std::unexpected(Outcome(**v, st).error());
  for (auto& o : objects) {
    auto cols = ColumnsOf(*(*v)->db, o.name);
    if (!cols) return std::unexpected(Outcome(**v, std::unexpected(cols.error())).error());
    o.columns = std::move(*cols);
    (o.type == "view" ? out.views : out.tables).push_back(std::move(o));
  }
  return out;
}

Result<QueryResult> ObjectRows(const RootResolver& r, std::string_view root, std::string_view path, int64_t offset,
                               std::string_view object, int64_t limit, const ViewerLimits& limits) {
  auto t = dbTarget(r, root, path);
  if (!t) return std::unexpected(t.error());
  auto v = openDB(t->resolved, limits);
  if (!v) return std::unexpected(v.error());
  auto count = (*v)->db->QueryRow("SELECT count(*) FROM sqlite_schema WHERE type IN ('table','view') AND name = ?",
                                  std::string(object));
  if (!count) return std::unexpected(Outcome(**v, std::unexpected(count.error())).error());
  if (!*count || (*count)->Int(0) == 0) return base::Failf("database object {} not found", base::QuoteGo(object));
  Clamp(offset, limit);
  QueryResult out{t->root_id, t->label, relFor(t->abs, t->root), std::string(object), 0, {}, {}, false};
  (*v)->Arm();
  // The name enters the statement only after the bound check above found it.
  if (auto st = scanRows(**v, "SELECT * FROM " + QuoteIdent(object) + " LIMIT ? OFFSET ?", offset, limit, out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

Result<std::string> normalizeQuery(std::string_view text) {
  std::string_view q = base::TrimSpace(text);
  if (!q.empty() && q.back() == ';') q = base::TrimSpace(q.substr(0, q.size() - 1));
  std::string lower = base::ToLower(q);
  if (q.empty() || q.find(';') != std::string_view::npos ||
      !(base::HasPrefix(lower, "select") || base::HasPrefix(lower, "with"))) {
    return base::Fail("Viruri accepts one read-only SELECT or WITH query");
  }
  return std::string(q);
}

Result<QueryResult> Query(const RootResolver& r, std::string_view root, std::string_view path, int64_t offset,
                          std::string_view text, int64_t limit, const ViewerLimits& limits) {
  auto t = dbTarget(r, root, path);
  if (!t) return std::unexpected(t.error());
  auto stmt = normalizeQuery(text);
  if (!stmt) return std::unexpected(stmt.error());
  auto v = openDB(t->resolved, limits);
  if (!v) return std::unexpected(v.error());
  Clamp(offset, limit);
  QueryResult out{t->root_id, t->label, relFor(t->abs, t->root), "", 0, {}, {}, false};
  (*v)->Arm();
  // Line breaks around the typed text, so a trailing "--" comment ends with its line.
  auto st = scanRows(**v, "SELECT * FROM (\n" + *stmt + "\n) AS viruri_query LIMIT ? OFFSET ?", offset, limit, out);
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace tovrani::viruri
