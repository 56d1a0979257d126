#pragma once
// The web tools: a search through DuckDuckGo, a page as readable text, a page body as it
// came, and a page's title, description, OpenGraph data, links and text. Fetched text reaches
// a model wrapped as outside content; nothing is fetched from loopback or private addresses,
// and a chat whose trusted scopes name web hosts is confined to those hosts.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "brelm/scopes/scopes.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"

namespace tovrani::brelm::tools::webtools {

using Json = base::json::Json;


// Whether a numeric address (IPv4, or IPv6 without brackets) is a public unicast one: not
// loopback, private, link-local, unique-local, shared 100.64.0.0/10, unspecified, multicast or
// reserved, the IPv4-mapped IPv6 forms included. Text that is no address is not public.
bool PublicAddress(const std::string& ip);

// The name lookup of a host: its numeric addresses, or an error.
using LookupFunc = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
// Which connections are allowed, by numeric address and port.
using AddressPolicy = std::function<bool(const std::string& ip, int port)>;

struct Handler {
  // The trusted scopes of a chat session; absent means nothing is confined.
  scopes::Lookup Scopes;

  // Where the search goes: base addresses (scheme, host and optional port) and the service's
  // own domain, used to unwrap and pass over its links.
  std::string SearchHTMLBase = "https://html.duckduckgo.com";
  std::string SearchInstantBase = "https://api.duckduckgo.com";
  std::string SearchDomain = "duckduckgo.com";

  // Every address a host name resolves to must pass the policy before anything is sent, at
  // every redirect; absent means PublicAddress. Lookup absent means the system resolver.
  AddressPolicy Allow;
  LookupFunc Lookup;
  std::chrono::milliseconds Timeout{std::chrono::seconds(25)};
  int MaxRedirects = 10;

  // Host confinement, then the tool.
  Json Handle(const std::string& tool, const Json& args) const;
  // The tool without host confinement.
  Json Run(const std::string& tool, const Json& args) const;
};

// The page markup as plain text: scripts and styles dropped, blocks as lines, entities
// decoded, white space runs collapsed, empty lines dropped.
std::string HTMLToText(std::string_view html);
// One fragment as a single line of text.
std::string CleanHTML(std::string_view html);
// The entity table in one left-to-right pass; replaced text is not scanned again.
std::string DecodeEntities(std::string_view s);
// "" when the URL may be fetched by its text, else the error text.
std::string CheckURL(std::string_view url);

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<Handler> kWebSearch;
extern const brelm::ToolDecl<Handler> kWebFetch;
extern const brelm::ToolDecl<Handler> kWebFetchRaw;
extern const brelm::ToolDecl<Handler> kWebExtract;
// The package's handler, made from the tool tier's record.
std::shared_ptr<Handler> Make(const brelm::Deps& d);

}  // namespace tovrani::brelm::tools::webtools
