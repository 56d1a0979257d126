#pragma once
// The supervisor runs the tool services of the registry and carries every tool call: it mounts
// in-process services, starts MCP servers as child processes and restarts them on a fixed
// schedule, connects remote MCP servers, and passes each call through the policy, the removal
// of reserved arguments, the gate for outside tools, the call itself and the tool events.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "authz/authz.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "bus/bus.hpp"
#include "mcpclient/mcpclient.hpp"
#include "procgroup/process.hpp"
#include "registry/registry.hpp"

namespace tovrani::supervisor {

using Json = base::json::Json;
using Duration = std::chrono::nanoseconds;

// Asked before every call to an outside service with the arguments already stripped of the
// reserved names; an error refuses the call.
using ExternalGate =
    std::function<base::Status(const base::Context& ctx, const std::string& service, const std::string& tool,
                               const std::string& session, const std::string& mode, const Json& args)>;
// The Authorization header value for a remote service (its id and URL), asked afresh for each
// request; rejected is the value the service has just refused, or empty.
using TokenSource =
    std::function<std::string(const std::string& service, const std::string& url, std::string_view rejected)>;
// An in-process tool call: returns the result map; a failure is {"error": text}.
using InprocHandler = std::function<Json(const base::Context& ctx, const std::string& tool, const Json& args)>;
// Waits out a restart delay; false when the wait was interrupted by shutdown.
using SleepFunc = std::function<bool(std::stop_token st, Duration d)>;

// The reserved argument names: they tell in-process tools who is calling and never reach an
// outside service.
inline constexpr std::string_view kSessionArg = "session_id";
inline constexpr std::string_view kApprovalModeArg = "approval_mode";
inline constexpr std::string_view kCurrentMessageArg = "current_message_id";

inline constexpr int kRestartLimit = 10;
// min(2^min(n, 6), 60) seconds.
Duration RestartDelay(int n);
// The file name of a service's standard-error log: "<id>.log" for an id that is a plain file
// name; any other id (a path, "..", control characters) gets a safe name of its own.
std::string LogFileName(std::string_view id);

class Supervisor {
 public:
  Supervisor() = default;
  ~Supervisor();  // kills every child, ends every task
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  std::shared_ptr<registry::Registry> Reg;
  std::shared_ptr<bus::Bus> Bus;
  std::shared_ptr<const authz::Policy> Policy;  // null: a policy over Reg for each call
  std::string LogDir;                           // empty: children's standard error is discarded
  ExternalGate Gate;
  TokenSource Token;
  // The variables a started service inherits (the engine's: PATH with the toolchain folders),
  // less the program's own secrets; the default is the process's environment.
  base::env::Vars Env;

  // Limits, fixed by the design; tests shorten them.
  Duration HandshakeTimeout = std::chrono::seconds(15);
  Duration CallTimeout = std::chrono::seconds(600);
  Duration StopGrace = std::chrono::seconds(5);
  SleepFunc Sleep;  // null: a real wait that shutdown interrupts

  void MountInproc(const std::string& id, const std::string& surface, std::vector<mcpclient::ToolSchema> tools,
                   InprocHandler handler);
  // Starts every enabled registered service, each on a task of its own.
  void StartAll();
  // Starts one service on a task of its own unless it is live or in-process.
  void Start(const std::string& id);
  // Stops one live service; a child gets the grace period after its input closes, then is killed.
  // Also cancels a restart the service is waiting for.
  void Stop(const std::string& id);
  // Stop for every registered service in registration order.
  void StopAll();
  // The one way a tool is called.
  mcpclient::CallResult CallToolFor(const base::Context& ctx, const std::string& tool, const Json& args,
                                    const authz::Subject& subject);

 private:
  struct Running {
    std::optional<procgroup::Process> proc;  // absent for a remote service
    std::shared_ptr<mcpclient::Client> client;
    std::atomic<bool> stop{false};
  };
  // The one start task of a service id. Start never begins a second one while it runs, so
  // one id has at most one child, however its calls are timed.
  struct Loop {
    // Both guarded by mu_.
    bool stop = false;                 // Stop came: the task ends at its next step
    bool again = false;                // Start came after that Stop: the task begins anew at count 0
    std::shared_ptr<Running> attempt;  // the connection being set up or watched
    base::CancelFunc cancel;           // ends the current attempt's handshake
    std::condition_variable_any wake;  // ends a restart delay early
  };
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Spawn(std::function<void(std::stop_token)> fn);
  bool Wait(std::stop_token st, Duration d, const std::shared_ptr<Loop>& loop);
  bool Stopping(const std::shared_ptr<Loop>& loop);

  void StartLoop(std::stop_token st, std::string id, std::shared_ptr<Loop> loop);
  void RunService(std::stop_token st, const std::string& id, const std::shared_ptr<Loop>& loop);
  void StartHTTPService(const std::string& id, int n, const std::shared_ptr<Loop>& loop, const base::Context& ctx);
  void ReportCollisions(const std::string& id, const std::vector<mcpclient::ToolSchema>& tools);
  void Fail(const std::string& id, const std::string& message);
  void FailRemote(const std::string& id, const base::Error& err);
  void RecordStopped(const std::string& id);
  mcpclient::CallResult Run(const base::Context& ctx, const std::string& service, const std::string& tool,
                            const Json& args);
  void Publish(std::string_view topic, const std::string& id, Json data);
  void RemoveLive(const std::string& id, const std::shared_ptr<Running>& r);

  std::mutex mu_;  // guards live_, inproc_, loops_ and the Loop records
  std::unordered_map<std::string, std::shared_ptr<Running>> live_;
  std::unordered_map<std::string, InprocHandler> inproc_;
  std::unordered_map<std::string, std::shared_ptr<Loop>> loops_;

  std::mutex tasks_mu_;
  std::list<Task> tasks_;
  bool closing_ = false;
};

}  // namespace tovrani::supervisor
