// The web tools as the models see them. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "brelm/tools/webtools/webtools.hpp"

namespace tovrani::brelm::tools::webtools {

// The default of 5 stated in the schema is applied in Handler::Run and again in doSearch for
// values outside 1 to 20, so all three must change together.
constexpr brelm::ToolDecl<Handler> kWebSearch = {
    {"web_search",
     brelm::Approval::kReadOnly,
     R"~(Search the web and return ranked results with titles, URLs and snippets. Use for questions about current events, versions, prices, or anything outside your training data.)~",
     R"~({"query":{"type":"string","description":"Search query"},"max_results":{"type":"integer","description":"Max results (default 5)"}})~",
     {"query"},
     {.parallel = true}},
    brelm::Handle};
// The text is cut at kTextCap, 12000 bytes.
constexpr brelm::ToolDecl<Handler> kWebFetch = {
    {"web_fetch",
     brelm::Approval::kReadOnly,
     R"~(Fetch a URL and return its readable text content (scripts/markup stripped).)~",
     R"~({"url":{"type":"string","description":"http(s) URL to fetch"}})~",
     {"url"},
     {.parallel = true}},
    brelm::Handle};
// "Capped" here means kRawCap, 24000 bytes, and the result then carries a truncated note.
constexpr brelm::ToolDecl<Handler> kWebFetchRaw = {
    {"web_fetch_raw",
     brelm::Approval::kReadOnly,
     R"~(Fetch a URL and return the raw body (HTML/JSON as-is, capped).)~",
     R"~({"url":{"type":"string","description":"http(s) URL to fetch"}})~",
     {"url"},
     {.parallel = true}},
    brelm::Handle};
// Handler::Run applies the 12000 default and also falls back to it for values below 1 or above
// 12000.
constexpr brelm::ToolDecl<Handler> kWebExtract = {
    {"web_extract",
     brelm::Approval::kReadOnly,
     R"~(Fetch a URL and extract structured data: title, description, OpenGraph, links, clean text.)~",
     R"~({"url":{"type":"string","description":"http(s) URL"},"max_chars":{"type":"integer","description":"Max chars of text (default 12000)"}})~",
     {"url"},
     {.parallel = true}},
    brelm::Handle};

// Only the scope lookup comes from the dependencies; the remaining fields keep the Handler's own
// defaults. If it is empty, Handle skips its host check.
std::shared_ptr<Handler> Make(const brelm::Deps& d) {
  auto h = std::make_shared<Handler>();
  h->Scopes = d.scopes;
  return h;
}

}  // namespace tovrani::brelm::tools::webtools
