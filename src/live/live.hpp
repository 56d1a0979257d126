#pragma once
// The browser-facing web server: the embedded application at "/", its own JSON routes under
// "/api/", the product event stream "/events", and "/engine/", forwarded to the engine gateway.
// It stands beside the engine and reaches it over HTTP only. Build wires it from one Deps
// record; every request passes network admission, the access log and the route table, where
// each route is a rate limiter, an access gate (the access-code guard or the setup lock) and
// the handler.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "auth/browser_session.hpp"
#include "auth/guard.hpp"
#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "delegate/delegate.hpp"
#include "live/models.hpp"
#include "live/product.hpp"
#include "live/runtime_settings.hpp"
#include "net/fileserver.hpp"
#include "net/http.hpp"
#include "net/mux.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/servers.hpp"
#include "runtimes/peers.hpp"
#include "security/netacl/netacl.hpp"
#include "shellx/shellx.hpp"
#include "toolpath/toolpath.hpp"
#include "trace/trace.hpp"
#include "usage/usage.hpp"

namespace tovrani::net {
class Server;
}  // namespace tovrani::net

namespace tovrani::live {

// The exact 401 body of a setup route once an access code exists (no line feed).
inline constexpr std::string_view kSetupLockedBody =
    R"({"ok":false,"error":"setup_locked","message":"Setup is locked after onboarding. Sign in with this device's access code."})";
// The 403 body of a cross-origin request.
inline constexpr std::string_view kCrossOriginBody =
    R"({"error":"forbidden","message":"Cross-origin requests are not allowed."})";

// The 415 body of a request body that is not JSON on a route that takes JSON.
using net::kNotJSONBody;

// Changed usage sessions, each as the text of one JSON value (its keys in field order).
class UsageWatcher {
 public:
  virtual ~UsageWatcher() = default;
  // Starts polling (once per process; later calls do nothing).
  virtual void Start() = 0;
  // A queue of changed sessions and the function that ends the subscription.
  virtual std::pair<std::shared_ptr<base::Chan<std::string>>, std::function<void()>> Subscribe() = 0;
};

// Runs the delegate flow: sends its events on out and closes it when done (the signature of
// delegate::Run).
using DelegateRunner =
    std::function<void(const base::Context& ctx, base::Chan<delegate::Event>& out, const std::string& model_url,
                       const std::string& brain, const std::string& worker, const std::string& task)>;
// The brain/worker flow of the delegate package.
DelegateRunner DelegateFlow();

// What the web server uses of the engine it stands beside.
struct EngineParts {
  std::string addr;  // host:port of its gateway; "" for none
  // Its upgraded streams (the event socket), handed to it directly when the engine runs in this
  // process; empty: relayed over the loopback.
  net::Handler handler;
  // The command-line agents the runtime page's probes share; null: none.
  std::shared_ptr<runtime::cli::Agents> cli_agents;
  // Its plan-limit worker, refreshed by "/api/usage/refresh"; null: "usage worker is not running".
  std::shared_ptr<usage::Worker> plans;
};

// Everything Build needs, filled where serve starts; the empty fields take their values from
// env, the empty hooks their defaults.
struct Deps {
  std::string addr;  // the address served, "127.0.0.1:8810"
  // The variables the web server reads (HOME, PATH, TOVRANI_…, the secret key file's place);
  // the default is the process's environment, read at each use.
  base::env::Vars env;
  // The engine's parts, when they are known only once its start ends (serve starts its engine
  // after the web server answers): a handler that uses them waits for them. Not valid: the
  // parts are engine_addr, engine_handler, plans and agents.cli_agents as given.
  std::shared_future<EngineParts> engine;
  std::optional<std::string> engine_addr;  // nullopt: TOVRANI_ENGINE_ADDR now
  // The engine at engine_addr when this process runs it: its upgraded streams (the event
  // socket) are handed to it directly instead of relayed over the loopback. Empty: relayed.
  net::Handler engine_handler;
  std::string data_dir;                      // "": auth::DataDir(env)
  std::optional<std::string> model_url;      // nullopt: TOVRANI_MODEL_URL now, else local Ollama
  std::shared_ptr<const net::MemTree> dist;  // null: the embedded application
  // null: the settings file of data_dir (read on every call); an error closes every gate.
  std::function<base::Result<auth::Creds>()> load_settings;
  std::chrono::milliseconds ping_interval{15000};
  bool probes = true;                                          // the start lines' GPU/Ollama/claude probes
  std::function<std::chrono::system_clock::time_point()> now;  // null: the system clock

  std::shared_ptr<UsageWatcher> usage;  // null: one that never reports a change
  // The plan-limit worker of the engine in this process, refreshed by "/api/usage/refresh";
  // null: "usage worker is not running".
  std::shared_ptr<usage::Worker> plans;
  DelegateRunner delegate;  // null: "/api/delegate" answers 501
  ModelHub model_hub;
  CardStoreOpener open_cards;  // null: no card store in this build
  SelfUpdater updater;         // empty hooks: selfupdate's
  AgentServices agents;        // empty hooks: the defaults
  OllamaPullFn ollama_pull;    // null: pull from the model server
  // Variables of the project folder; nullopt: the environment's value at each use.
  std::optional<std::string> launch_cwd;                    // TOVRANI_LAUNCH_CWD
  std::optional<std::string> zez_izi_root;                  // TOVRANI_ZEZ_IZI_ROOT
  std::optional<std::string> lw_reindex_seconds;            // TOVRANI_LW_REINDEX_SECONDS, the freshness period
  std::chrono::milliseconds lw_reindex_unit{1000};          // one second of that period (tests shorten it)
  std::function<void()> code_graph_freshness;               // null: the project's freshness loop, started by Build
  std::function<void(const std::string&)> reindex_project;  // null: the project's re-index
  // The user's llama-server and model files: the server's path is set and reported by the web
  // server; serve shares them with its engine. Null: the web server's own, from the settings.
  std::shared_ptr<runtime::local::Configured> local_models;
  // The turns' traces shown on the Vezi page; serve shares its engine's. Null: a store of the
  // web server's own over the data folder.
  std::shared_ptr<trace::Store> traces;
  // The tailnet daemon asked for callers and devices; nullopt: the daemon's own socket.
  std::optional<security::netacl::Options> tailnet_daemon;
  // The tools' search path; null: the process's own (toolpath::Process()).
  std::shared_ptr<toolpath::Search> tool_path;
  // The shell the setup report shows and the portable Git install of the setup page; serve
  // shares its engine's. Null: the web server's own.
  std::shared_ptr<shellx::Shells> shells;
  // The peers' catalogs the model list and the cluster page show and a peer token added or
  // removed here empties; serve shares its engine's. Null: the web server's own.
  std::shared_ptr<runtimes::Peers> peers;
  // The model servers the node's "gguf:" models run on and the embedder report shows; serve
  // shares its engine's. Null: the web server's own.
  std::shared_ptr<runtime::local::Servers> servers;
  // Handlers of the routes whose package lives elsewhere, by pattern; a route left without one
  // answers 501 "<path> is not available in this build".
  std::map<std::string, net::Handler, std::less<>> handlers;
};

class Server;

struct Web {
  net::Handler handler;  // the whole request pipeline
  std::shared_ptr<auth::Guard> guard;
  std::shared_ptr<Server> server;  // the state the handlers share
};

// Start-up up to listening: refuses a non-loopback address without an access code,
// bootstraps the data directory, builds the route table and the pipeline.
base::Result<Web> Build(Deps deps);
// Build, print the address line, then serve on server, already listening on deps.addr (bound
// first, so that a taken port ends the command before anything else starts), until it fails.
// The lines after the address line come from probes (GPU, model server, claude) that run
// while the server already answers. serving, when set, runs once the server is built, just
// before it serves.
base::Status Serve(Deps deps, net::Server& server, const std::function<void()>& serving = nullptr);

// The web server's log line, into its activity log. Never fails.
void Logf(const brainlog::Log& log, std::string_view source, std::string_view level, std::string_view message);
// True for "localhost:port" and loopback IP literals with a port.
bool IsLoopbackAddr(std::string_view addr);
// The gate of the setup routes: open while no access code exists, else the code or a browser
// session is required; 503 while the settings are unreadable. load reads the settings file
// itself on each request.
net::Handler SetupLock(net::Handler next, std::function<base::Result<auth::Creds>()> load,
                       std::shared_ptr<auth::BrowserSessionStore> sessions);

// The access log (access.jsonl in data_dir, one older generation): logs /api/, /engine/,
// /events and /ws requests once they end.
net::Handler AccessLogMW(net::Handler next, std::string data_dir,
                         std::function<std::chrono::system_clock::time_point()> now = nullptr);
// The reply of "/api/access-log": the newest 300 entries, newest first, or null.
net::Handler AccessLogHandler(std::string data_dir);

// The files of the embedded application ("dist/…").
const std::vector<net::EmbeddedFile>& EmbeddedFiles();

}  // namespace tovrani::live
