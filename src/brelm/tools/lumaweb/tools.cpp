// Keyword and graph lookups: ranked symbol search, node details, callers, callees, impact
// and the file list.
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"

namespace tovrani::brelm::tools::lumaweb {

namespace {

// Answers symbol queries from a SQLite graph of nodes, edges and files, and shapes the rows into
// JSON. Node queries share this column list, so they must alias the nodes table as n, and they
// pass through scanNodes, which turns rows into nodeRow values. Callers, callees and impact all
// rest on neighbors, which resolves a name to node ids and then follows edges one step. A limit or
// depth out of range is replaced by a default, not clamped to the nearest bound.
constexpr const char* kNodeCols =
    "n.id, n.kind, n.name, n.qualified_name, n.file_path, n.language, n.start_line, COALESCE(n.signature, '')";

// Positions follow kNodeCols, but the last two are swapped: nodeRow takes the signature (column 7)
// before the start line (column 6). Reordering the column list means changing the indexes here
// too.
nodeRow readNode(const base::sqlite::Cursor& c) {
  return nodeRow{c.Text(0), c.Text(1), c.Text(2), c.Text(3), c.Text(4), c.Text(5), c.Text(7), c.Int(6)};
}

base::Result<std::vector<nodeRow>> scanNodes(Db& db, std::string_view sql,
                                             const std::vector<base::sqlite::Value>& args) {
  std::vector<nodeRow> out;
  auto st = db.EachArgs(sql, args, [&](const base::sqlite::Cursor& c) {
    out.push_back(readNode(c));
    return base::Status{};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Cuts the qualified name at its last dot, so "a.b.C" gives "a.b". The result is empty when there
// is no dot, or when what remains equals the node's own name, as with "Foo.Foo".
std::string parentOf(const nodeRow& n) {
  auto dot = n.Qual.rfind('.');
  if (dot == std::string::npos) return "";
  std::string p = n.Qual.substr(0, dot);
  return p == n.Name ? "" : p;
}

}  // namespace

base::Result<std::vector<nodeRow>> nodesByName(Db& db, const std::string& name) {
  return scanNodes(db, fmt::format("SELECT {} FROM nodes n WHERE n.name = ? LIMIT 50", kNodeCols), {name});
}

base::Result<std::vector<nodeRow>> nodesByID(Db& db, const std::string& id) {
  return scanNodes(db, fmt::format("SELECT {} FROM nodes n WHERE n.id = ?", kNodeCols), {id});
}

// Turns free text into an FTS5 expression that matches any of its identifiers. "Parse parse_url x
// PARSE" becomes "parse" OR "parse_url", each in double quotes: lowercasing merges the repeat, and
// the pattern needs at least two characters, so x is dropped.
std::string ftsQuery(std::string_view text) {
  static const RE2 ident(R"(([A-Za-z_][A-Za-z0-9_]{1,}))");
  std::string lower = base::ToLower(text);
  re2::StringPiece in(lower);
  std::string term;
  std::vector<std::string> terms;
  std::set<std::string> seen;
  while (RE2::FindAndConsume(&in, ident, &term)) {
    // The quotes make each term a plain string for FTS5, so a word such as "near" cannot be read
    // as query syntax. The set removes repeats while the vector keeps first-seen order.
    if (seen.insert(term).second) terms.push_back("\"" + term + "\"");
  }
  // Text without a usable identifier, such as "+", is searched as one quoted phrase. Its own
  // quotes are removed first, as they would end the phrase early.
  if (terms.empty()) return "\"" + base::ReplaceAll(std::string(text), "\"", "") + "\"";
  return base::Join(terms, " OR ");
}

base::Result<std::vector<nodeRow>> Store::searchDB(const std::string& query, const std::string& kind, int64_t limit) {
  auto d = open();
  if (!d) return base::Fail(d.error());
  // In FTS5 a better match has a smaller bm25 value, so ascending order puts the best first. The
  // weights apply to the columns of nodes_fts in their declared order.
  std::string sql = fmt::format(
      "SELECT {} FROM nodes_fts JOIN nodes n ON n.rowid = nodes_fts.rowid WHERE nodes_fts MATCH ?{} "
      "ORDER BY bm25(nodes_fts,10,6,1,4,2,3) LIMIT ?",
      kNodeCols, kind.empty() ? "" : " AND n.kind = ?");
  std::vector<base::sqlite::Value> args{ftsQuery(query)};
  // Arguments bind by position, so kind must sit between the match text and the limit, and be
  // present exactly when its placeholder is.
  if (!kind.empty()) args.push_back(kind);
  args.push_back(limit);
  return scanNodes(**d, sql, args);
}

Json Store::searchTool(const std::string& query, const std::string& kind, int64_t limit) {
  if (base::TrimSpace(query).empty()) return Json{{"error", "query is required"}};
  // A request for 51 gets 20 results, not 50. The count returned below is the number of rows after
  // this limit, not the total of matches.
  if (limit < 1 || limit > 50) limit = 20;
  auto rows = searchDB(query, kind, limit);
  if (!rows) return Json{{"error", "search: " + rows.error().Message()}};
  Json results = Json::array();
  for (const auto& r : *rows) {
    results.push_back(
        {{"name", r.Name}, {"kind", r.Kind}, {"file", r.File}, {"line", r.Line}, {"parent", parentOf(r)}});
  }
  return Json{{"ok", true}, {"query", query}, {"count", results.size()}, {"results", results}};
}

Json Store::nodeTool(const std::string& symbol, bool code) {
  auto d = open();
  if (!d) return Json{{"error", d.error().Message()}};
  auto rows = nodesByName(**d, symbol);
  if (!rows || rows->empty()) return Json{{"ok", false}, {"error", "symbol not found: " + symbol}};
  std::map<std::string, std::vector<int64_t>> next;
  // Fetched once before the loop because the matches share it; without code it stays empty and is
  // never read.
  if (code) next = nextLineByFile(**d);
  const std::string r = root();
  Json matches = Json::array();
  for (const auto& n : *rows) {
    Json m{{"name", n.Name}, {"kind", n.Kind},     {"file", n.File},
           {"line", n.Line}, {"signature", n.Sig}, {"qualified_name", n.Qual}};
    if (code) m["code"] = chunkFromLines(fileLines(r, n.File), endLineOf(next, n), n);
    matches.push_back(std::move(m));
  }
  return Json{{"ok", true}, {"symbol", symbol}, {"matches", matches}};
}

// Returns the nodes one edge away from the nodes bearing this name, so same-named symbols are
// merged. An unknown name gives an empty list, not an error.
base::Result<std::vector<Json>> Store::neighbors(const std::string& symbol, bool callers, int64_t limit) {
  auto d = open();
  if (!d) return base::Fail(d.error());
  auto ids = nodesByName(**d, symbol);
  if (!ids) return base::Fail(ids.error());
  std::vector<Json> out;
  if (ids->empty()) return out;
  std::string marks;
  std::vector<base::sqlite::Value> args;
  for (const auto& n : *ids) {
    // Builds one placeholder per id: three ids give "?,?,?" and, with the limit, four arguments.
    // The limit must be pushed last to match the query.
    marks += marks.empty() ? "?" : ",?";
    args.push_back(n.ID);
  }
  args.push_back(limit);
  // An edge runs from caller to callee. For callers the ids are matched against target and the
  // source nodes are returned; for callees it is the reverse.
  const char* near = callers ? "source" : "target";
  const char* far = callers ? "target" : "source";
  std::string sql = fmt::format(
      "SELECT DISTINCT n.name, n.file_path, n.start_line FROM edges e JOIN nodes n ON n.id = e.{} "
      "WHERE e.{} IN ({}) LIMIT ?",
      near, far, marks);
  auto st = (*d)->EachArgs(sql, args, [&](const base::sqlite::Cursor& c) {
    out.push_back(Json{{"name", c.Text(0)}, {"file", c.Text(1)}, {"line", c.Int(2)}});
    return base::Status{};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

Json Store::neighborTool(const std::string& symbol, int64_t limit, bool callers) {
  if (limit <= 0) limit = 30;
  auto rows = neighbors(symbol, callers, limit);
  if (!rows) return Json{{"error", rows.error().Message()}};
  Json list = Json::array();
  for (auto& r : *rows) list.push_back(std::move(r));
  return Json{{"ok", true}, {"symbol", symbol}, {callers ? "callers" : "callees", list}, {"count", list.size()}};
}

// Walks callers breadth first by name, up to 100 per name. If B calls A, and C calls both A and B,
// then impact of A lists B and C at level 1, nothing at level 2, and reports 2 impacted.
Json Store::impactTool(const std::string& symbol, int64_t depth) {
  if (depth < 1 || depth > 6) depth = 3;
  // Starting with the symbol itself keeps recursion and cycles from listing it as its own caller;
  // that is why one is subtracted from the final count.
  std::set<std::string> seen{symbol};
  std::vector<std::string> frontier{symbol};
  Json levels = Json::array();
  for (int64_t level = 1; level <= depth && !frontier.empty(); ++level) {
    std::vector<std::string> next;
    for (const auto& name : frontier) {
      auto rows = neighbors(name, true, 100);
      if (!rows) continue;
      for (const auto& r : *rows) {
        std::string caller = r.value("name", "");
        if (caller.empty() || !seen.insert(caller).second) continue;
        next.push_back(caller);
      }
    }
    if (!next.empty()) levels.push_back(Json{{"level", level}, {"symbols", next}});
    // Must follow the push into levels, which copies next; moving it earlier would leave the level
    // empty. An empty frontier ends the walk before depth is reached.
    frontier = std::move(next);
  }
  return Json{{"ok", true},
              {"symbol", symbol},
              {"depth", depth},
              {"impacted", static_cast<int64_t>(seen.size()) - 1},
              {"levels", levels}};
}

Json Store::filesTool(int64_t limit) {
  if (limit < 1 || limit > 4000) limit = 50;
  auto d = open();
  if (!d) return Json{{"error", d.error().Message()}};
  Json files = Json::array();
  // The count is a subquery rather than a join, so a file without nodes is still listed, with 0
  // symbols.
  auto st = (*d)->EachArgs(
      "SELECT f.path, f.language, (SELECT COUNT(*) FROM nodes n WHERE n.file_path = f.path) FROM files f "
      "ORDER BY f.path LIMIT ?",
      {limit}, [&](const base::sqlite::Cursor& c) {
        files.push_back(Json{{"path", c.Text(0)}, {"lang", c.Text(1)}, {"symbols", c.Int(2)}});
        return base::Status{};
      });
  if (!st) return Json{{"error", st.error().Message()}};
  return Json{{"ok", true}, {"count", files.size()}, {"files", files}};
}

}  // namespace tovrani::brelm::tools::lumaweb
