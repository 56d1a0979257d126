/*
 * Checks the arguments of a recall request, passes them to the attached searcher and shapes its
 * hits into JSON. Handle rejects bad requests before the searcher is called, using trimmedStr and
 * toInt to read loosely typed arguments without throwing. Each hit's content goes through Clip,
 * which bounds its size without leaving half a UTF-8 character at the cut.
 */
#include "brelm/tools/recall/recall.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"

namespace tovrani::brelm::tools::recall {

namespace {

// A missing key, a non-string value and blank text all come back as "", so callers need only one
// emptiness test.
std::string trimmedStr(const Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? std::string(base::TrimSpace(it->get<std::string>())) : "";
}

// Numbers outside the int range saturate, so 5000000000 gives 2147483647. Anything not a number,
// including the string "3", gives the default.
int toInt(const Json& args, const char* key, int def) {
  if (!args.is_object()) return def;
  auto it = args.find(key);
  if (it == args.end()) return def;
  if (it->is_number_integer() || it->is_number_unsigned()) {
    auto v = it->get<double>();
    return v > 2147483647.0 ? 2147483647 : v < -2147483648.0 ? -2147483647 - 1 : static_cast<int>(v);
  }
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    // NaN would pass both range comparisons below, and casting it to int is undefined.
    if (std::isnan(d)) return def;
    return d > 2147483647.0 ? 2147483647 : d < -2147483648.0 ? -2147483647 - 1 : static_cast<int>(d);
  }
  return def;
}

}  // namespace

std::string Clip(std::string_view content) {
  if (content.size() <= kClip) return std::string(content);
  std::string cut(content.substr(0, kClip));
  // Drop the tail of a character the cut broke: back up to its lead byte and test whether the
  // whole character fits.
  std::size_t i = cut.size();
  std::size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(cut[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i > 0) {
    unsigned char lead = static_cast<unsigned char>(cut[i - 1]);
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // With 1997 ASCII bytes before a 4-byte character, the cut keeps its lead and two continuation
    // bytes: back is 2 and need is 4, so the text shrinks to 1997 bytes. A character that fits
    // whole is kept.
    if (need > 1 && back + 1 < need) cut.resize(i - 1);
  }
  return cut + fmt::format("\n…[message truncated at {} chars — recall it by turn number for more]", kClip);
}

Json Handler::Handle(const std::string& tool, const Json& args) const {
  if (tool != "session_recall") return Json{{"error", "unknown recall tool " + base::QuoteGo(tool)}};
  // Must come before the search below, which dereferences S.
  if (!S) return Json{{"error", "session_recall is unavailable in this run (no session store attached)"}};
  std::string query = trimmedStr(args, "query");
  if (query.empty()) {
    return Json{{"error", "session_recall needs a `query` — the topic or term to find in this conversation"}};
  }
  std::string session = trimmedStr(args, "session_id");
  if (session.empty()) return Json{{"error", "session_recall has no conversation to search (no session)"}};
  // Only the type is settled here; zero or a negative limit reaches the searcher as given.
  int limit = toInt(args, "limit", 6);
  std::string current = trimmedStr(args, "current_message_id");
  auto hits = S->Search(session, query, limit, current);
  if (!hits) return Json{{"error", "session_recall failed: " + hits.error().Message()}};
  // Finding nothing is a successful answer with found false, distinct from a failed search.
  if (hits->empty()) {
    return Json{{"ok", true},
                {"found", false},
                {"query", query},
                {"note",
                 "Nothing in this conversation matches those terms. It may not have been discussed, or it may "
                 "have been phrased differently — try other words before concluding it never happened."}};
  }
  Json msgs = Json::array();
  for (const auto& h : *hits) {
    Json m = {{"role", h.Role}, {"turn", h.Seq}, {"content", Clip(h.Content)}};
    if (!h.Model.empty()) m["model"] = h.Model;
    msgs.push_back(std::move(m));
  }
  return Json{{"ok", true}, {"found", true}, {"query", query}, {"count", hits->size()}, {"messages", msgs}};
}

}  // namespace tovrani::brelm::tools::recall
