#pragma once
// The foreground instance (serve), the background instance around it (start, stop, status),
// the machine report (doctor) and the small resolvers these commands share.
//
// The resolvers read the process through an Env record so that tests can hand them a fixed
// environment, settings file and interface list; ProcessEnv() is the real one.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "cmd/cmd.hpp"
#include "engine/host.hpp"
#include "live/live.hpp"
#include "procgroup/process.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::cmd {

// One address of a network interface as the system lists it: the address text ("100.64.1.2",
// "fe80::1", "::ffff:100.64.1.2") and whether it came with a network mask.
struct IfaceAddr {
  std::string ip;
  bool has_mask = true;
};

// What the resolvers and serve's options read and write of the process.
struct Env {
  std::function<std::optional<std::string>(std::string_view)> get;              // an environment variable
  std::function<void(std::string_view, std::string_view)> set;                  // sets one
  std::function<auth::Creds()> settings;                                        // the settings file, read afresh
  std::function<std::vector<IfaceAddr>()> interfaces;                           // in the system's order
  std::function<std::vector<std::string>(const std::string& url)> list_models;  // the model server's names
  std::function<void(std::string_view)> err;                                    // raw text to standard error
};
// The process's own environment, settings file, interfaces, model server and standard error.
Env ProcessEnv();
// The same over the given variables: their values, the settings file of the data folder they
// name; a variable set goes into them.
Env ProcessEnv(const base::env::Vars& vars);
// The engine's record over the given variables: the data folder and settings file they name, the
// schedule runner's poll (TOVRANI_SCHEDULE_POLL, a duration, for tests that cannot wait out the
// real interval), and the command's one peer catalogs object and record of the model servers it
// starts.
engine::Deps EngineDeps(const base::env::Vars& vars);
// Every interface address of this machine (getifaddrs order).
std::vector<IfaceAddr> SystemInterfaces();

// The web server's listening address "host:port"; may warn once per call.
std::string ResolveBindAddr(const Env& env = ProcessEnv());
// The first IPv4 address (IPv4-mapped IPv6 included) in 100.64.0.0/10, or "".
std::string TailscaleIP(const Env& env = ProcessEnv());
// A variable of env with the spaces around it cut; "" when unset.
std::string Trimmed(const Env& env, std::string_view name);
// The model server's base URL without a trailing "/"; never empty.
std::string ModelURL(const Env& env = ProcessEnv());
// TOVRANI_MODEL, the settings' preferred model, else the model server's first model; or "".
std::string ResolveDefaultModel(const auth::Creds& creds, const Env& env = ProcessEnv());
// The delegate flow's brain model: TOVRANI_MODEL or "qwen3:4b".
std::string BrainModel(const Env& env = ProcessEnv());
// The engine's worker model: TOVRANI_DELEGATE_MODEL, delegate_model, tovrani_delegate_model.
std::string DelegateModel(const auth::Creds& creds, const Env& env = ProcessEnv());
// serve's --data and --root: the data directory and project root every later step sees. A
// parse error has already written the option list through env.err.
// True when the words asked for help: the option list went to standard error and serve ends with 0.
base::Result<bool> ApplyServeFlags(const Words& args, const Env& env = ProcessEnv());

// The code-graph embedding warm-up with the model server's URL; serve runs it on a task of its
// own and cancels ctx when it ends.
using EmbedWarmUp = std::function<void(const base::Context& ctx, const std::string& model_url)>;

// What serve wires beside the engine, filled where the commands are registered.
struct ServeDeps {
  EmbedWarmUp embed_warm_up;  // null: no warm-up
  // The check of this program's MCP server, whose child runs with extra_env added; the web
  // server's agents.Health is made from it with the command's data folder and project root.
  std::function<live::HealthResult(const base::Context&, const std::string& exe,
                                   const std::vector<std::string>& extra_env)>
      mcp_health;
  live::AgentServices agents;        // the web server's agent services; empty hooks take defaults
  live::CardStoreOpener open_cards;  // the card API's store; null: none in this build
};

// The web server's record as serve fills it: the bind address, the process's environment and
// data folder, the engine and model server, and the delegate flow.
live::Deps WebDeps(const ServeDeps& deps, const base::env::Vars& env, const std::string& addr,
                   const std::string& model_url, std::string engine_addr = "");

// serve's engine record: EngineDeps with the parts its engine shares with its web server made
// here (the plan-limit worker, the card stores' change signal, the llama-server and model files,
// the traces, the shell).
engine::Deps ServeEngineDeps(const base::env::Vars& vars);
// Gives serve's web server the parts of the engine's record it shares.
void ShareWithEngine(live::Deps& web, const engine::Deps& engine);

// serve with the command's variables (its options already read into them by Run).
int CmdServe(const ServeDeps& deps, const base::env::Vars& vars);

// ---- background instance ----

// The stop steps' waits, replaceable for tests.
struct StopTimings {
  std::chrono::milliseconds tree_term = std::chrono::seconds(3);
  std::chrono::milliseconds term = std::chrono::seconds(3);
  std::chrono::milliseconds kill = std::chrono::seconds(2);
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
};

std::string PidFile();
std::string LogFile();
// The address the local instance serves on: the one asked for, but when that names port 0 (the
// system's choice), the one the start line in the instance's log names, if any.
std::string ServedAddr(const std::string& asked);
// "http://" + the listening address, with 127.0.0.1 for an empty or 0.0.0.0 host.
std::string BrowseURL(std::string_view listen_addr);
// The port part of host:port, else the text after the last ":"; "" when there is none.
std::string PortFromAddr(std::string_view addr);
// The address in serve's start line ("tovrani serve → http://<host:port>") within a log, once
// the whole line is there; nullopt before.
std::optional<std::string> StartLineAddr(std::string_view log);
// The first positive pid among lsof -t's lines, and in ss -ltnp's lines for the port.
int PidFromLsofOutput(std::string_view out);
int PidFromSSOutput(std::string_view out, std::string_view port);
// The socket inode of a row of /proc/<pid>/net/tcp or tcp6 that listens on the port; nullopt
// for any other row.
std::optional<std::string> ListeningInode(std::string_view row, int port);
// The serve instance that listens on the address's port, found in /proc; where /proc cannot be
// read, the pid that lsof, then ss, names. 0 when none.
int ListenerPidForAddr(std::string_view addr);
// Whether the live process is this program running serve (its executable or its program
// name is this one's, and its command word is "serve"). Nothing else is ever signalled.
bool IsServeInstance(int pid);
// The pid file's process, when it is a live serve instance; else 0.
int RunningPid();
// RunningPid, else the serve instance that listens on the web server's port; else 0.
int ActivePid();
// Any HTTP answer of the liveness address within the time-out.
bool Serving(std::string_view browse_url, std::chrono::milliseconds timeout);
// Terminate the tree, terminate, kill; true as soon as the process is gone.
bool KillOne(int pid, const StopTimings& t = StopTimings{});
bool WaitGone(int pid, std::chrono::milliseconds limit, std::chrono::milliseconds poll);
std::string JoinPids(const std::vector<int>& pids);
// Runs the command (its context bounds the run) with standard output, and standard error too
// when merged, kept up to max bytes; the status of the run beside the output.
std::pair<std::string, base::Status> CollectOutput(procgroup::Command cmd, bool merged, std::size_t max = 1 << 20);
// xdg-open with the URL when it is on the search path; never waits, never fails.
void OpenBrowser(const std::string& url);

int CmdStartBg(const Words& args);
int CmdStop(const Words& args);
int CmdStatus(const Words& args);

// ---- doctor ----

struct DoctorReport {
  std::string gpu_vendor, gpu_name;
  int ngl = 0;
  std::string llama_bin;
  std::vector<std::string> models;  // empty: not reachable
  base::json::Json cli;             // {"claude": {...}, "codex": {...}, "gemini": {...}}
  int gguf_models = 0;
  std::string shell_path, shell_kind, shell_source;
  bool shell_degraded = false;
  base::json::Json shell;  // the shell status object, "os" included
  base::json::Json probe;  // {"ms", "output", "ok"[, "error"]}
  std::string os = "linux";
  std::string arch;
  std::string version;
};
DoctorReport GatherDoctor(const base::env::Vars& vars);
// The shell probe in the given shell, with its deadline.
base::json::Json DoctorShellProbe(shellx::Shells& shells,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(15));
// The report for a person (every line ends with a line end) and as one JSON line.
std::string DoctorText(const DoctorReport& r);
std::string DoctorJSON(const DoctorReport& r);
int CmdDoctor(const Words& args, const base::env::Vars& vars);

// Registers serve (with its option hook), start, stop, status and doctor.
void RegisterServeCommands(ServeDeps deps);

}  // namespace tovrani::cmd
