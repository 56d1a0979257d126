// The probes: Claude Code lists its effort values when given one it does not know; Codex lists
// its models, with their efforts, over its app-server.
#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "clicaps/clicaps.hpp"

namespace tovrani::clicaps {
namespace {

using base::json::Json;

// The value has to be one the CLI rejects: probeClaude reads the levels out of the complaint about
// it, and an accepted value would bring no list.
constexpr std::string_view kProbeValue = "__tovrani_probe__";
constexpr std::string_view kCandidateNote = "accepted by your claude but not listed among its published levels";
// Weakest to strongest. sortedUnique looks names up here after lower-casing them, so each entry
// must be lower case to be found.
const std::vector<std::string> kCodexOrder = {"minimal", "low", "medium", "high", "xhigh", "max", "ultra"};

// The three JSON-RPC lines that ask an app-server for its models.
constexpr std::string_view kModelListRequest =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"tovrani","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"initialized","params":{}})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"model/list","params":{"includeHidden":true}})"
    "\n";

// The first three-part number in the text with whatever follows it up to a blank: "tool 1.2.3-beta
// (x)" gives "1.2.3-beta". Without a match the string stays empty, which displayVersion puts into
// words.
std::string firstMatch(std::string_view text) {
  static const RE2 version(R"(([0-9]+\.[0-9]+\.[0-9]+[^\s]*))");
  std::string out;
  RE2::PartialMatch(text, version, &out);
  return out;
}

std::string displayVersion(const std::string& v) { return v.empty() ? "(version unknown)" : v; }

// The answer to request 2 (an object whose id is exactly 2), or nothing.
std::optional<Json> answerTo2(std::string_view line) {
  auto doc = base::json::ParseObject(line);
  if (!doc) return std::nullopt;
  auto it = doc->find("id");
  // Comparing the serialized form checks type and value together: the string "2" serializes with
  // its quotes and so is not taken for the number.
  if (it == doc->end() || it->dump() != "2") return std::nullopt;
  return doc;
}

struct codexModelRow {
  std::string id, model, displayName, defaultReasoningEffort;
  bool hidden = false;
  std::vector<Level> supportedReasoningEfforts;
};

codexModelRow readRow(const Json& v) {
  codexModelRow r;
  base::json::Get(v, "id", r.id);
  base::json::Get(v, "model", r.model);
  base::json::Get(v, "displayName", r.displayName);
  base::json::Get(v, "hidden", r.hidden);
  base::json::Get(v, "defaultReasoningEffort", r.defaultReasoningEffort);
  if (const Json* efforts = base::json::Field(v, "supportedReasoningEfforts"); efforts && efforts->is_array()) {
    for (const auto& e : *efforts) {
      if (!e.is_object()) continue;
      std::string name = base::json::GetString(e, "reasoningEffort");
      // An effort without a name could not be passed on or matched, so it is left out. The check
      // trims, but the name is stored as it came.
      if (base::TrimSpace(name).empty()) continue;
      r.supportedReasoningEfforts.push_back({name, base::json::GetString(e, "description")});
    }
  }
  return r;
}

// Searches the lines for the answer to request 2 and passes over the rest, such as the reply to
// request 1. The first such answer decides the result, whether it holds an error or models; later
// lines are not read.
base::Result<std::vector<codexModelRow>> codexModelsFrom(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    auto doc = answerTo2(line);
    if (!doc) continue;
    // An "error" member that is null counts as no error, so the result beside it is still read.
    if (const Json* err = base::json::Field(*doc, "error"); err && !err->is_null()) {
      return base::Failf("codex model/list error {}: {}", base::json::GetInt(*err, "code"),
                         base::json::GetString(*err, "message"));
    }
    std::vector<codexModelRow> rows;
    const Json* result = base::json::Field(*doc, "result");
    // A missing or oddly shaped result leaves rows empty and so ends in the same failure as an
    // empty list.
    const Json* data = result && result->is_object() ? base::json::Field(*result, "data") : nullptr;
    if (data && data->is_array()) {
      for (const auto& row : *data) {
        if (row.is_object()) rows.push_back(readRow(row));
      }
    }
    if (rows.empty()) return base::Fail("codex model/list returned no models");
    return rows;
  }
  return base::Fail("codex app-server did not answer model/list");
}

std::string codexModelNames(const std::vector<codexModelRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    if (!r.id.empty()) ids.push_back(r.id);
  }
  return base::Join(ids, ", ");
}

}  // namespace

// Takes the text after "valid values:" up to a full stop or line end, splits it at commas and
// strips conjunctions and quotes. "Valid values: low, 'medium', or high." gives low, medium and
// high. Text without the phrase gives an empty list, which probeClaude takes as no enumeration.
std::vector<std::string> parseValidValues(std::string_view text) {
  static const RE2 pattern(R"((?i)valid values\s*:\s*([^\n.]+))");
  std::string list;
  if (!RE2::PartialMatch(text, pattern, &list)) return {};
  std::vector<std::string> out;
  for (const auto& piece : base::Split(list, ",")) {
    std::string v(base::TrimSpace(piece));
    if (base::HasPrefix(v, "and ")) v = v.substr(4);
    if (base::HasPrefix(v, "or ")) v = v.substr(3);
    v = std::string(base::TrimSpace(v));
    auto quote = [](char c) { return c == '\'' || c == '"' || c == '`' || c == '.'; };
    while (!v.empty() && quote(v.front())) v.erase(v.begin());
    while (!v.empty() && quote(v.back())) v.pop_back();
    // A piece that still has a blank inside is prose rather than a value: "low or high" without a
    // comma is dropped whole.
    if (!v.empty() && v.find_first_of(" \t") == std::string::npos) out.push_back(v);
  }
  return out;
}

// Removes repeats without regard to case, keeping the first spelling, then sorts. With
// kCodexOrder, High, low, turbo, high becomes low, High, turbo: the second high is a repeat, and
// turbo has no place in the order.
std::vector<Level> sortedUnique(std::vector<Level> levels, const std::vector<std::string>& order) {
  std::vector<Level> unique;
  for (auto& l : levels) {
    std::string lower = base::ToLower(l.Name);
    bool seen =
        std::any_of(unique.begin(), unique.end(), [&](const Level& u) { return base::ToLower(u.Name) == lower; });
    if (!seen) unique.push_back(std::move(l));
  }
  auto rank = [&](const Level& l) {
    auto it = std::find(order.begin(), order.end(), base::ToLower(l.Name));
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
  };
  // Known names come first in the given order, unknown ones after them by name. Ranking -1
  // directly would put the unknown ones in front.
  std::stable_sort(unique.begin(), unique.end(), [&](const Level& a, const Level& b) {
    int ra = rank(a), rb = rank(b);
    if (ra >= 0 && rb >= 0) return ra < rb;
    if (ra >= 0 || rb >= 0) return ra >= 0;
    return a.Name < b.Name;
  });
  return unique;
}

// Tries one value in a run of its own. Only the complaint about an unknown effort value counts as
// a refusal; a run that fails with other words on stderr still counts as acceptance.
bool Prober::claudeAccepts(const base::Context& ctx, const std::string& path, const std::string& value) {
  static const RE2 unknown(R"((?i)unknown\s+--effort\s+value)");
  RunOutput out = Runner->Run(ctx, path, {"--effort", value, "--version"});
  if (!out.Err && out.Stderr.empty()) return false;  // failed without a word: skipped
  return !RE2::PartialMatch(out.Stderr, unknown);
}

// Asks once with the bad value for the published levels, then tries the remaining candidates one
// by one. err is set only on failure, and the returned Effort carries the source and any version
// found even then.
Effort Prober::probeClaude(const base::Context& ctx, const std::string& path, base::Status& err) {
  Effort e;
  e.Source = "cli_probe";
  RunOutput out = Runner->Run(ctx, path, {"--effort", std::string(kProbeValue), "--version"});
  e.Version = firstMatch(out.Stdout);
  auto values = parseValidValues(out.Stderr);
  // The list is looked for on stderr first, and on stdout only when stderr held none.
  if (values.empty()) values = parseValidValues(out.Stdout);
  if (values.empty()) {
    // The exit status matters only here, after parsing: a failed run that still printed its levels
    // is a good answer.
    if (!out.Err) {
      err = base::Fail(base::WrapWith("claude effort probe failed: " + out.Err.error().Message(), out.Err.error()));
    } else {
      err = base::Failf("claude {} did not enumerate its effort levels", displayVersion(e.Version));
    }
    return e;
  }
  for (const auto& v : values) e.Levels.push_back({v, ""});
  for (const auto& c : candidates()) {
    // Each candidate that gets past this line costs another child process, so those already listed
    // are not tried.
    if (c.empty() || e.Supports(c)) continue;
    if (claudeAccepts(ctx, path, c)) e.Levels.push_back({c, std::string(kCandidateNote)});
  }
  return e;
}

// With an empty model_key the levels of all models are merged and sorted; otherwise the first row
// whose id or model equals the key, ignoring case, gives its levels in the order listed, and its
// default.
Effort Prober::probeCodex(const base::Context& ctx, const std::string& path, const std::string& model_key,
                          base::Status& err) {
  Effort e;
  e.Source = "model_list_rpc";
  // Ends the serving as soon as the answer is in, without waiting for the server to close its
  // output.
  auto stop = [](std::string_view line) { return answerTo2(line).has_value(); };
  ServeOutput out = Runner->Serve(ctx, kModelListRequest, stop, path, {"app-server"});
  // A failure after some lines have come is not final, because the answer may be among them;
  // codexModelsFrom decides.
  if (!out.Err && out.Lines.empty()) {
    err = base::Fail(base::WrapWith("codex app-server probe failed: " + out.Err.error().Message(), out.Err.error()));
    return e;
  }
  auto rows = codexModelsFrom(out.Lines);
  if (!rows) {
    err = base::Fail(rows.error());
    return e;
  }
  if (model_key.empty()) {
    std::vector<Level> all;
    for (const auto& r : *rows)
      all.insert(all.end(), r.supportedReasoningEfforts.begin(), r.supportedReasoningEfforts.end());
    e.Levels = sortedUnique(std::move(all), kCodexOrder);
    return e;
  }
  for (const auto& r : *rows) {
    if (base::EqualFold(r.id, model_key) || base::EqualFold(r.model, model_key)) {
      e.Levels = r.supportedReasoningEfforts;
      e.Default = std::string(base::TrimSpace(r.defaultReasoningEffort));
      return e;
    }
  }
  err = base::Failf("codex does not list model {} (it lists {})", base::QuoteGo(model_key), codexModelNames(*rows));
  return e;
}

// Answers from listed_ when this binary was asked before. Failures are not stored, so the next
// call asks again.
base::Result<std::vector<ListedModel>> Prober::CodexModels(const base::Context& ctx, const std::string& path) {
  const std::string binary_id = BinaryID(path);
  {
    std::lock_guard lk(mu_);
    if (auto it = listed_.find(binary_id); it != listed_.end()) return it->second;
  }
  // The lock is free while the child runs, so a slow server does not hold up other callers. Two
  // first calls may therefore both ask, and the later one overwrites the entry.
  auto [pctx, cancel] = base::WithTimeout(ctx, timeout());
  auto stop = [](std::string_view line) { return answerTo2(line).has_value(); };
  ServeOutput out = Runner->Serve(pctx, kModelListRequest, stop, path, {"app-server"});
  auto rows = codexModelsFrom(out.Lines);
  if (!rows) return base::Fail(rows.error());
  std::vector<ListedModel> models;
  for (const auto& r : *rows) {
    std::string id(base::TrimSpace(r.id.empty() ? r.model : r.id));
    // The request asks for hidden models too, which probeCodex can match by name; they are kept
    // out of this list for choosing.
    if (r.hidden || id.empty()) continue;
    ListedModel m{id, std::string(base::TrimSpace(r.displayName)), {}};
    if (m.Label.empty()) m.Label = id;
    for (const auto& l : r.supportedReasoningEfforts) m.Levels.push_back(l.Name);
    models.push_back(std::move(m));
  }
  if (models.empty()) return base::Fail("codex model/list returned no models");
  std::lock_guard lk(mu_);
  listed_[binary_id] = models;
  return models;
}

}  // namespace tovrani::clicaps
