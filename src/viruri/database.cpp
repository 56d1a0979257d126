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
  static const char* hex = "0123456789ABCDEF";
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

// A connection with an optional time limit; the limit starts when Arm is called.
struct Viewer {
  std::shared_ptr<sql::Db> db;
  std::shared_ptr<std::atomic<int64_t>> deadline = std::make_shared<std::atomic<int64_t>>(0);

  void Arm(std::chrono::milliseconds limit = kQueryLimit) {
    auto until = std::chrono::steady_clock::now() + limit;
    deadline->store(until.time_since_epoch().count());
  }
  bool Expired() const {
    int64_t d = deadline->load();
    return d != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= d;
  }
  ~Viewer() {
    if (db) (void)db->Close();
  }
};

Result<std::unique_ptr<Viewer>> openDB(const fs::path& file) {
  auto v = std::make_unique<Viewer>();
  sql::OpenOptions opts;
  opts.wal = false;
  opts.read_only = true;
  opts.readers = 0;
  opts.busy_timeout_ms = 1500;
  opts.uri = true;
  opts.query_only = true;
  // Also SQLite's length limit: no value over 1 MiB is made or read.
  opts.reads_only = true;
  auto deadline = v->deadline;
  opts.interrupt = [deadline] {
    int64_t d = deadline->load();
    return d != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= d;
  };
  auto db = sql::Db::Open(FileURI(file), opts);
  if (!db) return std::unexpected(db.error());
  v->db = std::move(*db);
  return v;
}

// A value of a row as JSON.
Json ValueJson(const sql::Cursor& c, int i) {
  switch (c.Type(i)) {
    case sql::Cursor::Kind::kNull: return nullptr;
    case sql::Cursor::Kind::kInt: return c.Int(i);
    case sql::Cursor::Kind::kReal: return c.Real(i);
    case sql::Cursor::Kind::kText: return c.Text(i);
    case sql::Cursor::Kind::kBlob: {
      std::string_view b = c.View(i);
      if (b.find('\0') == std::string_view::npos || base::json::strict::Parse(b)) return std::string(b);
      return Json{{"blob_bytes", b.size()}};
    }
  }
  return nullptr;
}

void Clamp(int64_t& offset, int64_t& limit) {
  if (limit <= 0) limit = 100;
  if (limit > 500) limit = 500;
  if (offset < 0) offset = 0;
}

// A value over the connection's length limit ends the statement with SQLite's "too big".
Status Oversized(const Status& st) {
  if (!st && base::Contains(st.error().Message(), "string or blob too big"))
    return base::Fail(std::string(kValueTooLarge));
  return st;
}

// The bytes a row adds to the reply, about: its text and blob values and a little for the rest.
std::size_t RowBytes(const sql::Cursor& c) {
  std::size_t n = 0;
  for (int i = 0; i < c.Size(); ++i) n += 8 + c.View(i).size();
  return n;
}

// Runs the statement and reads one page of at most limit rows and about kViewerPageBytes into
// out; a row beyond either ends the page with has_more.
Status scanRows(Viewer& v, const std::string& stmt, int64_t offset, int64_t limit, QueryResult& out) {
  out.offset = offset;
  auto columns = [&](const std::vector<std::string>& names) { out.columns = names; };
  int64_t seen = 0;
  std::size_t bytes = 0;
  const Status stop = base::Fail("viruri: page full");
  auto st = v.db->EachWithColumns(stmt, {sql::Arg(limit + 1), sql::Arg(offset)}, columns,
                                  [&](const sql::Cursor& c) -> Status {
                                    const std::size_t row_bytes = RowBytes(c);
                                    if (++seen > limit || (!out.rows.empty() && bytes + row_bytes > kViewerPageBytes)) {
                                      out.has_more = true;
                                      return stop;
                                    }
                                    if (row_bytes > kViewerPageBytes) return base::Fail(std::string(kValueTooLarge));
                                    bytes += row_bytes;
                                    Json row = Json::array();
                                    for (int i = 0; i < c.Size(); ++i) row.push_back(ValueJson(c, i));
                                    out.rows.push_back(std::move(row));
                                    return base::Ok();
                                  });
  if (!st && !out.has_more) return Oversized(st);
  return base::Ok();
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

Result<DBMetadata> Metadata(const RootResolver& r, std::string_view root, std::string_view path) {
  auto t = dbTarget(r, root, path);
  if (!t) return std::unexpected(t.error());
  auto v = openDB(t->resolved);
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
  if (!st) return std::unexpected(st.error());
  for (auto& o : objects) {
    auto cols = ColumnsOf(*(*v)->db, o.name);
    if (!cols) return std::unexpected(cols.error());
    o.columns = std::move(*cols);
    (o.type == "view" ? out.views : out.tables).push_back(std::move(o));
  }
  return out;
}

Result<QueryResult> ObjectRows(const RootResolver& r, std::string_view root, std::string_view path, int64_t offset,
                               std::string_view object, int64_t limit) {
  auto t = dbTarget(r, root, path);
  if (!t) return std::unexpected(t.error());
  auto v = openDB(t->resolved);
  if (!v) return std::unexpected(v.error());
  auto count = (*v)->db->QueryRow("SELECT count(*) FROM sqlite_schema WHERE type IN ('table','view') AND name = ?",
                                  std::string(object));
  if (!count) return std::unexpected(count.error());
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
                          std::string_view text, int64_t limit, std::chrono::milliseconds time_limit) {
  auto t = dbTarget(r, root, path);
  if (!t) return std::unexpected(t.error());
  auto stmt = normalizeQuery(text);
  if (!stmt) return std::unexpected(stmt.error());
  auto v = openDB(t->resolved);
  if (!v) return std::unexpected(v.error());
  Clamp(offset, limit);
  QueryResult out{t->root_id, t->label, relFor(t->abs, t->root), "", 0, {}, {}, false};
  (*v)->Arm(time_limit);
  // Line breaks around the typed text, so a trailing "--" comment ends with its line.
  auto st = scanRows(**v, "SELECT * FROM (\n" + *stmt + "\n) AS viruri_query LIMIT ? OFFSET ?", offset, limit, out);
  if (!st) {
    if ((*v)->Expired()) return base::Fail("query exceeded the 2 second time limit");
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace tovrani::viruri
