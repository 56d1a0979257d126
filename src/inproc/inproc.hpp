#pragma once
// The in-process tool service "brelm": every built-in tool's schema in its fixed order and one
// dispatcher that routes a call by tool name to the handler of its package.
//
// Each tool is declared in its package, beside the maker of the package's handler; Registered
// lists them. A package whose maker gives no handler (the host lent none) answers
// {"error": "<tool> is not available in this build"}; its schemas are announced all the same, so
// the tool list never changes shape.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"
#include "mcpclient/mcpclient.hpp"
#include "runtime/cli/cli.hpp"

namespace tovrani::inproc {

using Json = base::json::Json;

// One tool call: returns the result map; a failure is {"error": text}.
using Handler = brelm::ToolFn;

// What the tool tier is built from: the host's settings, stores, gate and hooks (brelm/tier.hpp).
using Deps = brelm::Deps;

struct Service {
  std::string ID = "brelm";
  std::vector<mcpclient::ToolSchema> Tools;
  inproc::Handler Handler;  // the dispatcher
  // The handlers of the packages, one each, found by type (Made.Get<fileops::Handler>()).
  brelm::Made Made;

  // Moves the built-in tools to another project root; true when the code graph moved. An empty
  // root changes nothing.
  bool SetRoot(std::string_view root) const { return !root.empty() && Made.SetRoot(root); }
};

// Builds the service from the host's record. Where the record names no shell, peers' catalogs,
// model servers, model files or todo ledger, the service makes its own; the tool search path and
// the shell are configured from the settings here.
std::shared_ptr<Service> Brelm(const Deps& deps);

// What the coding-agent runtimes show of a harness's file changes, through the file tools and the
// approval previews, and the writable folders among trusted scopes: the views a host lends its
// runtime::cli::Agents.
runtime::cli::FileViews CLIFileViews();

// The folder where the chat engine stores long tool outputs; the engine host adds it to the file
// tools' trusted read roots, so a model can read a spilled output without an approval.
std::string ToolspillRoot(const std::string& data_dir);

// The built-in tools in their fixed order, each with the maker of its package's handler
// (schemas.cpp): the one list a tool is registered in.
std::vector<brelm::Registration> Registered();

// A tool description with the input schema {"type": "object", "properties": …, "required": …}
// ("required" only when names are given), compact with sorted keys.
mcpclient::ToolSchema schema(std::string name, std::string description, const Json& properties,
                             const std::vector<std::string>& required);
// One declared tool as a client sees it, annotations attached; `degraded` selects the cmd.exe
// wording of the shell tool.
mcpclient::ToolSchema Schema(const brelm::ToolInfo& t, bool degraded);
// The built-in tools' schemas in their fixed order.
std::vector<mcpclient::ToolSchema> Schemas(bool degraded);
// The hints of every built-in tool, by name.
std::map<std::string, brelm::ToolHints, std::less<>> Hints();
// The built-in tools' names without those that hand work on or ask the user.
std::vector<std::string> ParentToolNames();

}  // namespace tovrani::inproc
