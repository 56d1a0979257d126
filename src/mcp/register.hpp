#pragma once
// The program's MCP server in the coding-agent CLIs' own configuration: written, removed and
// reported for Claude Code, Codex and Gemini CLI. A configuration file that does not parse is
// never rewritten; a failed write leaves it as it was.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::mcp {

// The result of every registration operation.
struct InstallResult {
  std::string Provider;  // "provider"
  std::string Status;    // "status": added, already, removed, not_registered, missing, manual, error
  std::string Method;    // "method", omitted when empty: cli, file or manual
  std::string Path;      // "path", omitted when empty
  std::string DocsURL;   // "docs_url", omitted when empty
  std::string Detail;    // "detail"
  std::string Error;     // "error", omitted when empty

  base::json::Object ToJSON() const;
  bool operator==(const InstallResult&) const = default;
};

// Where the CLIs and their configuration are: the search path claude is found on and run with,
// and the variables that name the configuration folders (HOME, CLAUDE_CONFIG_DIR, CODEX_HOME).
struct Places {
  std::shared_ptr<toolpath::Search> path;  // null: the program's own
  base::env::Vars env;
  toolpath::Search& search() const { return toolpath::OrProcess(path); }
};

InstallResult Register(const base::Context& ctx, const Places& at, const std::string& provider);
InstallResult Unregister(const base::Context& ctx, const Places& at, const std::string& provider);
InstallResult Status(const base::Context& ctx, const Places& at, const std::string& provider);

// The guide for connecting the MCP server by hand (a build setting).
std::string ManualGuideURL();

// The Codex block of the text, removed with every line up to the next table header; the new
// text and whether a block was found.
std::pair<std::string, bool> stripCodexBlock(const std::string& content);
// A TOML basic string of s: backslashes doubled, double quotes escaped, nothing else.
std::string tomlQuote(std::string_view s);

}  // namespace tovrani::mcp
