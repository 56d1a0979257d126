// Token-budgeted code context and verbatim explorations: one hybrid candidate set ranked by
// full-text place, vector similarity and name overlap.
#include <algorithm>
#include <cmath>

#include "base/strings.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"

namespace tovrani::brelm::tools::lumaweb {

namespace {

// Answers a query with source text under a size cap. The query becomes a vector first; full-text
// hits and, with a neural query vector, the nearest stored vectors then form one candidate list,
// whose code is cut from the files, scored and sorted. contextTool packs the best chunks into a
// token budget, while exploreTool keeps a few matches, adds their callers and callees and groups
// the sections by file. One queryVec travels along that path, so a fallback to hashed vectors, for
// the query or for a candidate, ends up in the reply's degraded flag.
constexpr int64_t kSeedK = 12;
// Seeding reads the stored vectors one after another, so a table with more rows than this gets no
// vector seeds and full-text hits stand alone.
constexpr int64_t kMaxSeedVectors = 50000;
constexpr int64_t kSeedPage = 512;
constexpr std::size_t kExploreBudget = 36000;
constexpr const char* kDegradedSuffix =
    " [DEGRADED: embedder unreachable/timed out — ranking fell back to hash-BoW for this query; results may be less "
    "relevant]";

}  // namespace

// Equals the cosine because both sides are normalized beforehand. Vectors of different length come
// from different embedders and count as unrelated, which also keeps the loop inside both arrays.
double dot(const Vector& a, const Vector& b) {
  if (a.size() != b.size()) return 0;
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

namespace {

// The share of the name's words that occur in the query: "openStore" against "open the database"
// has one hit in two words, 0.5. A name without words gives 0 instead of a division by zero.
double overlap(const std::string& name, const std::string& query) {
  auto words = tokens(name);
  if (words.empty()) return 0;
  auto q = tokens(query);
  std::set<std::string> qs(q.begin(), q.end());
  double hit = 0;
  for (const auto& w : words) hit += qs.count(w) ? 1 : 0;
  return hit / static_cast<double>(words.size());
}

// Cuts toward zero, without rounding: 0.7899 becomes 0.789.
double trunc3(double score) { return std::trunc(score * 1000) / 1000; }

}  // namespace

// The hashed vector is filled in first, so a usable one is there whatever happens next. Having no
// embedder is a normal mode and not degraded; the flag is set when a resolved embedder fails to
// answer.
queryVec Store::queryVector(const std::string& query) {
  queryVec qv{embed(query), false, false};
  if (!embedReady()) return qv;
  auto vs = neuralEmbed(embedWindows(query));
  if (vs && !vs->empty()) {
    qv.v = meanPool(*vs);
    qv.neural = true;
  } else {
    qv.degraded = true;
  }
  return qv;
}

// Finds the k nearest stored vectors by an exact scan, leaving out nodes the full-text search
// already gave. Failures yield an empty list, since the seeds are an extra and the search goes on
// without them.
std::vector<scored> Store::vectorSeeds(Db& db, const Vector& query, int64_t k, const std::set<std::string>& exclude) {
  if (query.empty() || k <= 0) return {};
  auto count = db.QueryRow("SELECT COUNT(*) FROM vectors");
  if (!count || !*count || (*count)->Int(0) == 0 || (*count)->Int(0) > kMaxSeedVectors) return {};
  // Vectors of different models are not comparable, so the scan is held to rows of the model that
  // made the query vector.
  const std::string model = embedder();
  std::vector<std::pair<std::string, double>> best;  // descending, ties in node_id order
  std::string after;
  // Each round asks for the rows after the last node_id seen, until a page comes back empty: 600
  // rows take pages of 512, 88 and 0.
  for (;;) {
    int64_t rows = 0;
    auto st =
        db.EachArgs("SELECT node_id, embedding FROM vectors WHERE model = ? AND node_id > ? ORDER BY node_id LIMIT ?",
                    {model, after, kSeedPage}, [&](const base::sqlite::Cursor& c) {
                      ++rows;
                      // Must move on before the early returns below; a page whose rows are all
                      // excluded would otherwise be fetched again without end.
                      after = c.Text(0);
                      if (exclude.count(after)) return base::Status{};
                      auto blob = c.View(1);
                      double cos = blob.size() == query.size() * 4 ? dot(query, vecOf(blob)) : 0;
                      if (cos <= 0) return base::Status{};
                      // The list descends, so this finds the first entry with a smaller score. An
                      // equal score goes behind those present, which keeps ties in node_id order.
                      auto pos = std::upper_bound(best.begin(), best.end(), cos,
                                                  [](double v, const auto& e) { return v > e.second; });
                      if (pos - best.begin() < k) {
                        best.insert(pos, {after, cos});
                        if (static_cast<int64_t>(best.size()) > k) best.pop_back();
                      }
                      return base::Status{};
                    });
    if (!st) return {};
    if (rows == 0) break;
  }
  std::vector<scored> out;
  for (const auto& [id, cos] : best) {
    // A vector can outlive its node until the warm-up cleans the table; such an id is dropped, so
    // fewer than k seeds may come back.
    auto rows = nodesByID(db, id);
    if (rows && rows->size() == 1) out.push_back(scored{(*rows)[0], "", cos});
  }
  return out;
}

// Expects qv from queryVector and may set its degraded flag. With penalty, names weigh more and
// test files lose points; hits limits the full-text part, not the seeds.
base::Result<std::vector<scored>> Store::rankCandidates(const std::string& query, int64_t hits, bool penalty,
                                                        queryVec& qv) {
  auto d = open();
  if (!d) return base::Fail(d.error());
  auto rows = searchDB(query, "", hits);
  if (!rows) return base::Fail(rows.error());
  std::vector<scored> cands;
  std::set<std::string> seen;
  for (auto& r : *rows) {
    // The ID is read before the row is moved from on the next line.
    seen.insert(r.ID);
    cands.push_back(scored{std::move(r), "", 0});
  }
  if (qv.neural) {
    for (auto& s : vectorSeeds(**d, qv.v, kSeedK, seen)) cands.push_back(std::move(s));
  }
  std::set<std::string> files;
  for (const auto& c : cands) files.insert(c.n.File);
  const auto next = nextLineByFile(**d, files);
  const std::string r = root();
  const double k = static_cast<double>(cands.size());
  // Either set of weights adds up to 1.
  const double wPlace = penalty ? 0.4 : 0.45, wCos = penalty ? 0.3 : 0.35, wName = penalty ? 0.3 : 0.2;
  for (std::size_t p = 0; p < cands.size(); ++p) {
    auto& c = cands[p];
    c.code = chunkFromLines(fileLines(r, c.n.File), endLineOf(next, c.n), c.n);
    auto [vec, degraded] = vectorFor(c.code, c.n);
    if (!vec.empty()) qv.degraded = qv.degraded || degraded;
    double pen = 0;
    if (penalty) {
      std::string lower = base::ToLower(c.n.File);
      // The whole path is tested, so a file in a folder named test_data is marked down as well as
      // store_test.cpp.
      if (lower.find("_test") != std::string::npos || lower.find("test_") != std::string::npos) pen = 0.3;
    }
    // Place is the position before sorting, so seeds, appended last, start lower. With penalty,
    // the first of 10 with cosine 0.5 and overlap 0.5 gets 0.4 + 0.15 + 0.15 = 0.7, or 0.4 in a
    // test file.
    c.score =
        wPlace * (1 - static_cast<double>(p) / k) + wCos * dot(qv.v, vec) + wName * overlap(c.n.Name, query) - pen;
  }
  std::sort(cands.begin(), cands.end(), [](const scored& a, const scored& b) { return a.score > b.score; });
  return cands;
}

Json Store::contextTool(const std::string& query, int64_t budget) {
  if (base::TrimSpace(query).empty()) return Json{{"error", "query is required"}};
  // A budget out of range is replaced by the default, not clamped: 9000 gives 2000.
  if (budget < 1 || budget > 8000) budget = 2000;
  // Counts a token as four bytes, so 2000 tokens allow 8000 bytes.
  const std::size_t chars = static_cast<std::size_t>(budget) * 4;
  queryVec qv = queryVector(query);
  auto cands = rankCandidates(query, 40, true, qv);
  if (!cands) return Json{{"error", cands.error().Message()}};
  if (cands->empty()) {
    return Json{{"ok", true},
                {"query", query},
                {"count", 0},
                {"chunks", Json::array()},
                {"note", "no keyword or semantic matches; try lumaweb_search or broaden the query"}};
  }
  std::map<std::string, int> perFile;
  std::size_t total = 0;
  Json chunks = Json::array();
  for (const auto& c : *cands) {
    if (perFile[c.n.File] >= 3) continue;
    // The first chunk is taken whatever its size, so the answer is not empty. Later ones that do
    // not fit are passed over, not a stop: with 7000 of 8000 used, 1500 bytes are skipped and a
    // following 900 still go in.
    if (!chunks.empty() && total + c.code.size() > chars) continue;
    ++perFile[c.n.File];
    total += c.code.size();
    chunks.push_back(Json{{"symbol", c.n.Name},
                          {"kind", c.n.Kind},
                          {"file", c.n.File},
                          {"line", c.n.Line},
                          {"score", trunc3(c.score)},
                          {"code", c.code}});
    if (total >= chars || chunks.size() >= 12) break;
  }
  std::string retrieval = qv.neural ? "bm25 + neural (" + embedder() + ")" : "bm25 + hash-BoW";
  Json out{{"ok", true},
           {"query", query},
           {"budget_tokens", budget},
           {"used_tokens_est", static_cast<int64_t>(total / 4)},
           {"count", chunks.size()},
           {"chunks", chunks},
           {"note", "pass these chunks as context instead of whole files"}};
  if (qv.degraded) {
    out["degraded"] = true;
    retrieval += kDegradedSuffix;
  }
  out["retrieval"] = retrieval;
  return out;
}

namespace {

struct sect {
  std::string id, name, kind, file;
  int64_t line = 0;
  std::string code, rel;
  double score = 0;
};

}  // namespace

Json Store::exploreTool(const std::string& query, int64_t limit) {
  if (base::TrimSpace(query).empty()) return Json{{"error", "query is required"}};
  if (limit < 1 || limit > 12) limit = 6;
  queryVec qv = queryVector(query);
  auto cands = rankCandidates(query, 24, false, qv);
  if (!cands) return Json{{"error", cands.error().Message()}};
  if (cands->empty()) {
    return Json{{"ok", true},
                {"query", query},
                {"count", 0},
                {"files", Json::array()},
                {"note", "no keyword or semantic matches — try lumaweb_search or broaden the query"}};
  }
  if (static_cast<int64_t>(cands->size()) > limit) cands->resize(limit);
  auto d = open();
  if (!d) return Json{{"error", d.error().Message()}};
  const std::string r = root();
  std::vector<sect> sects;
  std::set<std::string> have;
  auto add = [&](const nodeRow& n, const std::string& rel, double score) {
    // The first entry for an ID wins, so a match that also calls another match stays a match, and
    // a symbol that is both caller and callee is listed as caller.
    if (!have.insert(n.ID).second) return;
    const auto next = nextLineByFile(**d, {n.File});
    sects.push_back(sect{n.ID, n.Name, n.Kind, n.File, n.Line,
                         chunkFromLines(fileLines(r, n.File), endLineOf(next, n), n), rel, score});
  };
  for (const auto& c : *cands) add(c.n, "match", c.score);
  for (std::size_t i = 0; i < cands->size() && i < 3; ++i) {
    for (bool callers : {true, false}) {
      auto ns = neighbors((*cands)[i].n.Name, callers, 4);
      if (!ns) continue;
      for (const auto& nb : *ns) {
        auto rows = nodesByName(**d, nb.value("name", ""));
        if (rows && !rows->empty()) add((*rows)[0], callers ? "caller" : "callee", 0);
      }
    }
  }
  // Matches go first by score, as the size cap below cuts from the end. Neighbours all score 0,
  // and the stable sort keeps them in the order they were added.
  std::stable_sort(sects.begin(), sects.end(), [](const sect& a, const sect& b) {
    const bool am = a.rel == "match", bm = b.rel == "match";
    if (am != bm) return am;
    return a.score > b.score;
  });
  std::size_t size = 0;
  std::vector<const sect*> kept;
  Json omitted = Json::array();
  for (const auto& s : sects) {
    // Each section is charged 64 bytes for its JSON fields besides code and name. At 35000, a
    // section of 900 bytes with a 20-byte name reaches 35984 and stays; one of 950 reaches 36034
    // and is omitted.
    std::size_t grown = size + s.code.size() + s.name.size() + 64;
    if (grown > kExploreBudget && !kept.empty()) {
      omitted.push_back(s.file + ":" + s.name);
      continue;
    }
    kept.push_back(&s);
    size = grown;
  }
  // The map sorts by path, so this list keeps the files in rank order of their first kept section.
  std::vector<std::string> order;
  std::map<std::string, Json> byFile;
  for (const sect* s : kept) {
    if (!byFile.count(s->file)) {
      order.push_back(s->file);
      byFile[s->file] = Json::array();
    }
    byFile[s->file].push_back(Json{{"symbol", s->name},
                                   {"kind", s->kind},
                                   {"line", s->line},
                                   {"relation", s->rel},
                                   {"score", trunc3(s->score)},
                                   {"code", s->code}});
  }
  Json files = Json::array();
  for (const auto& f : order) files.push_back(Json{{"file", f}, {"sections", byFile[f]}});
  std::string retrieval =
      (qv.neural ? "bm25 + neural (" + embedder() + ")" : std::string("bm25 + hash-BoW")) + " + graph expansion";
  std::string note = "verbatim source of the matching symbols + their callers/callees — edit from these directly";
  Json out{{"ok", true}, {"query", query}, {"files", files}, {"sections", kept.size()}};
  if (!omitted.empty()) {
    out["omitted"] = omitted;
    note +=
        " · result capped at the tool-output budget; omitted (lowest-ranked) sections listed in `omitted` — fetch any "
        "with lumaweb_node";
  }
  out["note"] = note;
  if (qv.degraded) {
    out["degraded"] = true;
    retrieval += kDegradedSuffix;
  }
  out["retrieval"] = retrieval;
  return out;
}

}  // namespace tovrani::brelm::tools::lumaweb
