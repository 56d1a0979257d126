#pragma once
// The web server's state and route table (internal to live).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "auth/guard.hpp"
#include "base/stdlog.hpp"
#include "base/taskgroup.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"
#include "live/cluster.hpp"
#include "live/live.hpp"
#include "live/models.hpp"
#include "live/product.hpp"
#include "net/http.hpp"
#include "net/mux.hpp"
#include "runtimes/vision.hpp"
#include "security/tailscale/tailscale.hpp"
#include "system/storage/bootstrap.hpp"

namespace tovrani::live {

enum class LimiterKind { kNone, kGeneral, kAuth, kEngine };
enum class Gate { kNone, kGuard, kSetupLock };
using BodyType = net::BodyType;

// The methods a route takes, checked before its handler: another method answers 405 with Allow
// naming them and the refusal (none: "GET only", "GET or POST"; "": no body). An empty list
// takes every method and leaves them to the handler.
struct Methods {
  std::vector<std::string> list;
  std::optional<std::string> refusal;
};
// Every method: the handler tells them apart (or must look at the request before the method).
inline Methods AnyMethod() { return {}; }
// The given methods; another one answers 405 with the refusal text (none: MethodRefusal's).
inline Methods Only(std::vector<std::string> list, std::optional<std::string> refusal = std::nullopt) {
  return {std::move(list), std::move(refusal)};
}
// The given methods; another one answers a bare 405.
inline Methods OnlyBare(std::vector<std::string> list) { return {std::move(list), ""}; }

// One row of the route table: the only place a route is declared. An empty handler answers
// 501 "<pattern> is not available in this build".
struct Route {
  std::string pattern;
  LimiterKind limiter;
  Gate gate;
  Methods methods;
  net::Handler handler;
  // The largest body taken; 0: the default of where the route is served (kGuardedBodyCap on the
  // guarded API mux, net::kDefaultBodyCap elsewhere).
  std::size_t body_cap = 0;
  BodyType body = BodyType::kJSON;
};

// Paths the route table serves that other parts of the server look at too (the access log).
// The subtree of the guarded API mux.
inline constexpr std::string_view kAPISubtree = "/api/";
// The engine's gateway, served under this subtree with the subtree's name cut.
inline constexpr std::string_view kEngineMount = "/engine/";
// The live event stream.
inline constexpr std::string_view kEventsPath = "/events";

// The project folder the setup wizard chose, read from the settings once.
struct ProjectState {
  std::string dir;
  bool loaded = false;
  std::string build_job;  // the running llama.cpp build, if any
};

// What a request to the engine may carry: its largest route, an attachment upload.
inline constexpr std::size_t kEngineBodyCap = 52u << 20;
// The Viruri editor saves what it opens: 8 MiB of text, written as a JSON string.
inline constexpr std::size_t kViruriFileBodyCap = 40u << 20;
// The body cap of a route of the guarded API mux that names none.
inline constexpr std::size_t kGuardedBodyCap = 4u << 20;

// The state the web server's handlers share: what Build was given, the jobs it runs.
class Server {
 public:
  // deps has its defaults filled in.
  explicit Server(Deps d);
  // The tasks end before any state they use goes, the private state included.
  ~Server() {
    tasks.Stop();
    tasks.Wait();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Deps deps;  // defaults filled in by Build
  // The settings file of deps.data_dir, sealed with the key file deps.env names.
  auth::Store store;
  // The browser sessions of deps.data_dir.
  std::shared_ptr<auth::BrowserSessionStore> sessions;
  // The activity log of deps.data_dir (its brain.db), shared with the model jobs.
  std::shared_ptr<const brainlog::Log> activity;
  std::string model_url;  // the model server, fixed at Build, without a trailing slash
  std::shared_ptr<auth::Guard> guard;
  // deps.load_settings read plain: the zero record while the file is unreadable, when the gates
  // in front of every handler that reads it refuse the request anyway.
  std::function<auth::Creds()> settings;

  // The engine's parts: deps.engine once the engine's start has ended (a call waits for it).
  const EngineParts& Engine() const { return deps.engine.get(); }
  // deps.agents with the engine's agents and the defaults filled in, made at the first call.
  const AgentServices& Agents() const;

  // A program on deps.env's PATH.
  base::Result<std::string> LookPath(std::string_view name) const;
  // The tailscale command as found on deps.env's PATH.
  security::tailscale::Options Tailnet() const;
  // The tailnet daemon of deps.
  const security::netacl::Options& Daemon() const { return *deps.tailnet_daemon; }

  std::optional<system::storage::Manifest> Manifest() const;
  void SetManifest(system::storage::Manifest m);
  // The project folder (configured once), and its replacement.
  std::string ProjectDir();
  // Saves the folder with any further settings keys (`also`) in the same write.
  base::Status SetProjectDir(const std::string& folder, std::map<std::string, base::json::Json> also = {});
  // The folder the web server works in: the configured project folder, else TOVRANI_LAUNCH_CWD,
  // else the working directory ("" when that cannot be read).
  std::string projectRoot();
  // The code graph's root: TOVRANI_ZEZ_IZI_ROOT, else the project root; read anew on every call.
  std::string zezIziRoot();
  // The web server's one code-graph store, made on the first call and pointed at zezIziRoot on
  // every call, so a changed project folder is followed at once.
  std::shared_ptr<brelm::tools::lumaweb::Store> zezIziStore();
  // Starts an index pass of path on a task, or queues path behind the running pass (replacing a
  // path queued earlier); returns at once.
  void reindexProject(const std::string& path);
  // Whether the re-index task runs, and its last result (null before the first).
  std::pair<bool, base::json::Json> indexState();
  // Moves the running engine's tools to path; the outcome as reply keys, never a failure.
  base::json::Json rerootEngineTools(const std::string& path);
  // Starts the periodic stat-only re-index of the code graph, unless switched off.
  void startLumawebFreshness();
  // Starts a llama.cpp build on a task, or answers the running build's job id.
  std::string StartLlamaBuild();
  // One Ollama pull into job on the calling task: deps.ollama_pull, else from the model server.
  void PullModel(const base::Context& ctx, const std::shared_ptr<ModelJob>& job, const std::string& model);

  ModelJobs model_jobs;                  // the wizard's and the models API's jobs
  mutable runtimes::VisionCache vision;  // Ollama's answers on which models accept images (a cache)
  UpdateState update;                    // the self-update job
  ClusterState cluster;                  // grants, handshakes and verified peers of the node routes

  // Downloads, pulls and builds outlive the request that started them. Declared last, so the
  // group joins them before the rest of the state goes.
  base::TaskGroup tasks;

 private:
  mutable std::mutex mu_;
  std::optional<system::storage::Manifest> manifest_;
  ProjectState project_;
  mutable std::once_flag agents_once_;
  mutable AgentServices agents_;
  std::once_flag code_graph_once_;
  std::shared_ptr<brelm::tools::lumaweb::Store> code_graph_;
  void reindexLoop(std::string path);
  void freshnessTick(std::string& remembered);
  // The re-index task: its own lock, never held while indexing.
  std::mutex reindex_mu_;
  bool reindex_running_ = false;
  std::string reindex_queued_;
  base::json::Json reindex_last_;
};
using ServerPtr = std::shared_ptr<Server>;

// The sections of the route table, by the file that serves them.
std::vector<Route> CoreRoutes(const ServerPtr& s);
std::vector<Route> SignInRoutes(const ServerPtr& s);
std::vector<Route> SetupRoutes(const ServerPtr& s);
std::vector<Route> ProductRoutes(const ServerPtr& s);
std::vector<Route> ModelRoutes(const ServerPtr& s);
std::vector<Route> RuntimeRoutes(const ServerPtr& s);
std::vector<Route> WorkspaceRoutes(const ServerPtr& s);
// The Content-Disposition of a download: a plain quoted name ("_" for every character outside
// printable ASCII, quote and backslash) and the whole name percent-encoded in filename*.
std::string contentDisposition(std::string_view name);
using base::StdLog;
// The whole table: every section, then the routes whose handlers come from deps.handlers.
std::vector<Route> RouteTable(const ServerPtr& s);

// The cluster node routes (node.cpp, node_admin.cpp).
net::Handler NodeModelsHandler(const ServerPtr& s);
net::Handler NodeInferHandler(const ServerPtr& s);
net::Handler NodeVisionHandler(const ServerPtr& s);
net::Handler NodeChallengeHandler(const ServerPtr& s);
net::Handler NodeRespondHandler(const ServerPtr& s);
net::Handler NodeStatusHandler(const ServerPtr& s);
net::Handler NodeConfigHandler(const ServerPtr& s);
net::Handler NodePeersHandler(const ServerPtr& s);
net::Handler NodeGrantsHandler(const ServerPtr& s);
net::Handler NodeLinksHandler(const ServerPtr& s);
net::Handler NetworkHandler(const ServerPtr& s);

// "/api/state": the readiness report (also the reply of a browser sign-in).
net::Handler StateHandler(const ServerPtr& s);
// "/events": ready at once, changed usage sessions, a ping each interval.
net::Handler EventsHandler(const ServerPtr& s);
// "/api/project": the project folder (GET), and a new one (POST) that the engine's tools follow
// and the code graph is rebuilt for.
net::Handler ProjectHandler(const ServerPtr& s);
// "/api/delegate": the delegate flow's events as a stream.
net::Handler DelegateHandler(const ServerPtr& s);
// "/engine/" after the prefix is cut: the gateway at engine_addr with the access code attached.
// Upgrades go to local_upgrade when set (the engine runs in this process).
net::Handler EngineProxy(std::string engine_addr, std::function<auth::Creds()> load_settings,
                         net::Handler local_upgrade);

}  // namespace tovrani::live
