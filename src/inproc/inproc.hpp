#pragma once
// The in-process tool service "brelm": every built-in tool's schema in its fixed order and one
// dispatcher that routes a call by tool name to the handler of its package.
//
// Each tool is declared in its package; Registered lists them. Packages that are not part of
// this build answer {"error": "<tool> is not available in this build"}; their schemas are
// announced all the same, so the tool list never changes shape.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "brelm/brelm.hpp"
#include "brelm/tool.hpp"
#include "brelm/tools/ask/ask.hpp"
#include "brelm/tools/cliexec/cliexec.hpp"
#include "brelm/tools/clock/clock.hpp"
#include "brelm/tools/delegate/delegate.hpp"
#include "brelm/tools/durnelstool/durnelstool.hpp"
#include "brelm/tools/fileops/fileops.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"
#include "brelm/tools/recall/recall.hpp"
#include "brelm/tools/skills/skills.hpp"
#include "brelm/tools/todo/todo.hpp"
#include "brelm/tools/vision/vision.hpp"
#include "brelm/tools/webtools/webtools.hpp"
#include "durnels/durnels.hpp"
#include "lessons/lessons.hpp"
#include "mcpclient/mcpclient.hpp"
#include "runtime/local/embedserver.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/servers.hpp"
#include "runtimes/peers.hpp"
#include "shellx/shellx.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::inproc {

using Json = base::json::Json;

// One tool call: returns the result map; a failure is {"error": text}.
using Handler = brelm::ToolFn;

// The code graph's settings, read once when the service is built and kept for its store.
struct LumawebConfig {
  std::string Root;
  std::string OllamaURL;
  std::string EmbedModel;     // TOVRANI_LUMAWEB_EMBED_MODEL, else "nomic-embed-text"
  int EmbedTimeout = 0;       // whole seconds; 0: the store's own default
  std::string EndpointURL;    // TOVRANI_LUMAWEB_EMBED_ENDPOINT, else lumaweb_embed_url
  std::string EndpointModel;  // TOVRANI_LUMAWEB_EMBED_ENDPOINT_MODEL, else lumaweb_embed_model
  std::string RuntimePref;    // lumaweb_embed_runtime
  std::string DataDir;        // the data folder, which walks leave out
};

struct Service {
  std::string ID = "brelm";
  std::vector<mcpclient::ToolSchema> Tools;
  inproc::Handler Handler;  // the dispatcher
  LumawebConfig Lumaweb;
  // The code graph of the project root, built from Lumaweb.
  std::shared_ptr<brelm::tools::lumaweb::Store> CodeGraph;
  std::shared_ptr<brelm::tools::fileops::Handler> Files;
  std::shared_ptr<brelm::tools::cliexec::Handler> CLI;
  // The delegation tools, when the caller gave them.
  std::shared_ptr<brelm::tools::delegate::Handler> Delegate;
  std::shared_ptr<brelm::tools::ask::Handler> Questions;  // ask_user over the host's asker
  inproc::Handler Recall;                                 // session_recall over the host's searcher, when given
  // The todo ledger of every session; the engine host hands its Prompt to the chat engine.
  std::shared_ptr<brelm::tools::todo::Store> Todos;
  // The web tools; the host fills Scopes with the trusted-scope look-up of a chat.
  std::shared_ptr<brelm::tools::webtools::Handler> Web;
  std::shared_ptr<brelm::tools::skills::Handler> Skills;
  std::shared_ptr<brelm::tools::vision::Handler> Vision;
  // The remember tool; the engine host sets its Open and RunID.
  std::shared_ptr<lessons::Handler> Lessons = std::make_shared<lessons::Handler>();
  // What a card proposer is taken to hold: ParentToolNames.
  std::function<std::vector<std::string>()> ParentTools;
  // agent_cards over the service's own card store in the data directory (no store when it
  // could not be opened); the engine host sets its MayAssign.
  std::shared_ptr<brelm::tools::durnelstool::Handler> Cards = std::make_shared<brelm::tools::durnelstool::Handler>();

  // Moves the built-in tools to another project root; true when the code graph moved. An empty
  // root changes nothing.
  bool SetRoot(std::string_view root);
};

// The code-graph store of a configuration, with the managed embedder of home that servers runs
// (fetched when missing only where provision_embedder says so).
std::shared_ptr<brelm::tools::lumaweb::Store> NewCodeGraph(const LumawebConfig& lw,
                                                           std::shared_ptr<runtime::local::Servers> servers,
                                                           const runtime::local::EmbedHome& home,
                                                           bool provision_embedder);

// What the service reads outside its root: the user's data folder and settings file (the code
// graph, the card store and the shell's portable pieces live there; the shell, vision and code
// graph settings are read through it), and the variables (TOVRANI_PORT, TOVRANI_ACTIVE_MODEL,
// TOVRANI_LUMAWEB_EMBED_*).
struct Deps {
  std::shared_ptr<const auth::Store> settings;
  base::env::Vars env;
  // Where the file tools find rg, git and patch, configured and scanned from the settings here;
  // null: the program's own.
  std::shared_ptr<toolpath::Search> tool_path;
  // The user's llama-server and model files (the managed embedder, the vision tool's "gguf:"
  // models); null: those of the settings file at the build.
  std::shared_ptr<const runtime::local::Configured> local_models;
  // The shell the file and shell tools run commands in, configured here from the settings; the
  // engine shares it with its settings routes. Null: the service's own.
  std::shared_ptr<shellx::Shells> shells;
  // The peers' catalogs the vision tool asks about a peer's models; the engine shares its
  // resolver's. Null: the service's own.
  std::shared_ptr<runtimes::Peers> peers;
  // The model servers the managed embedder runs on (the engine's); null: the service's own.
  std::shared_ptr<runtime::local::Servers> servers;
};

// Builds the service. The gate may be null (every gated call then asks for approval); the
// delegation handler, the question asker, the recall handler and the elevation hook may be absent.
// provision_embedder: this process fetches the managed embedder's pieces (serve, engine start);
// otherwise it uses an embedder that is there and downloads nothing. card_changes: told of the
// card tool's changes (the engine's dispatcher listens); null: nobody is.
std::shared_ptr<Service> Brelm(const Deps& deps, const std::string& root, const std::string& model_url,
                               std::shared_ptr<const brelm::Gate> gate,
                               std::shared_ptr<brelm::tools::delegate::Handler> delegate = nullptr,
                               std::shared_ptr<brelm::tools::ask::Asker> asker = nullptr,
                               std::vector<std::string> extra_skill_roots = {}, Handler recall = nullptr,
                               brelm::tools::cliexec::ElevateFunc elevate = nullptr, bool provision_embedder = false,
                               std::shared_ptr<durnels::ChangeSignal> card_changes = nullptr);

// The vision projector of a "gguf:" model: (projector path, found); the path is empty when the
// model has none, found is false when no model folder holds the file.
std::pair<std::string, bool> ggufVision(const std::string& name, const base::env::Vars& vars,
                                        const runtime::local::Configured& local);

// The folder where the chat engine stores long tool outputs; the engine host adds it to the file
// tools' trusted read roots, so a model can read a spilled output without an approval.
std::string ToolspillRoot(const std::string& data_dir);

// The handlers the built-in tools are bound to; the tools of an absent one answer
// {"error": "<tool> is not available in this build"}.
struct Handlers {
  std::shared_ptr<brelm::tools::lumaweb::Store> graph;
  std::shared_ptr<brelm::tools::webtools::Handler> web;
  std::shared_ptr<brelm::tools::cliexec::Handler> cli;
  std::shared_ptr<brelm::tools::fileops::Handler> files;
  std::shared_ptr<brelm::tools::skills::Handler> skills;
  std::shared_ptr<lessons::Handler> memory;
  std::shared_ptr<brelm::tools::clock::Handler> clock;
  std::shared_ptr<brelm::tools::todo::Handler> todo;
  std::shared_ptr<brelm::tools::durnelstool::Handler> cards;
  std::shared_ptr<brelm::tools::vision::Handler> vision;
  std::shared_ptr<brelm::tools::delegate::Handler> delegate;
  std::shared_ptr<brelm::ToolFn> recall;
  std::shared_ptr<brelm::tools::ask::Handler> ask;
};

// The built-in tools in their fixed order, each bound to its handler in h (schemas.cpp).
std::vector<brelm::Tool> Registered(const Handlers& h);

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
