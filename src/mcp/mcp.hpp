#pragma once
// The program's own MCP server on standard input and output ("tovrani-engine"): the built-in
// tools run in this process, the tool policy, approvals, questions, agents and outside tools
// come from the running engine over its loopback HTTP API. Also the two self-checks that start
// this very executable as an MCP server and judge its answers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "auth/auth.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "brelm/brelm.hpp"
#include "brelm/scopes/scopes.hpp"
#include "brelm/tools/ask/ask.hpp"
#include "mcpclient/mcpclient.hpp"

namespace tovrani::mcp {

using Json = base::json::Json;

inline constexpr std::string_view kServerName = "tovrani-engine";
inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::size_t kReaderSize = 1u << 20;
// The longest request line kept; a longer one is dropped unanswered.
inline constexpr std::size_t kMaxLine = 32u << 20;
inline constexpr int kMaxConcurrentCalls = 8;
// How long the server keeps what it read of its environment (and the engine's recorded address).
inline constexpr std::chrono::seconds kEnvReread{1};
// How long the end of the input waits for cancelled calls to finish.
inline constexpr std::chrono::milliseconds kDrainGrace{2000};
// The whole-request limit of one tool-policy fetch.
inline constexpr std::chrono::seconds kPolicyFetchLimit{3};
// What an engine request fails with when no engine address is known.
inline constexpr std::string_view kNoEngine = "no Tovrani engine runs for this data folder";

// ---------------------------------------------------------------- environment

// An agent as the vaulet folders declare it, for the offline list.
struct OfflineAgent {
  std::string Name, Model, Schedule, System;
  bool Enabled = true;
};
// The agent folders under folder (vaulets/*/vaulet.json) in load order, each with the model and
// switch its stored override gives it.
std::vector<OfflineAgent> ReadOfflineAgents(const std::string& folder);

// The server's configuration, read from its environment. Values are trimmed and empty means
// absent, except Session, which is kept as given.
struct Env {
  std::string EngineURL;        // TOVRANI_ENGINE_URL
  std::string ApprovalURL;      // TOVRANI_APPROVAL_URL
  std::string QuestionURL;      // TOVRANI_QUESTION_URL
  std::string Session;          // TOVRANI_APPROVAL_SESSION, unchanged
  std::string Approval;         // TOVRANI_MCP_APPROVAL
  std::string Provider;         // TOVRANI_CLI_PROVIDER
  std::string ApprovalTimeout;  // TOVRANI_APPROVAL_TIMEOUT_S
  bool Muted = false;           // TOVRANI_MCP_MUTED
  std::string DataDir;          // TOVRANI_DATA_DIR (empty: absent)
  // The variables these were read from, and the data folder they name (auth::DataDir): the
  // settings, the offline policy and the engine record are read there.
  base::env::Vars Vars;
  std::string Data;
  // Without an engine address in the environment: the gateway URL the engine of this data
  // folder recorded, or empty when none runs.
  std::string RecordedEngine;

  static Env FromVars(const base::env::Vars& vars);
  // The settings file of Data (its key file as Vars name it).
  auth::Store Settings() const { return auth::Store(Data, base::secret::KeyPath(Vars)); }
  // Started by the engine: the policy is fetched from it.
  bool EngineStarted() const { return !EngineURL.empty() || !ApprovalURL.empty(); }
  bool HasSession() const { return !Session.empty(); }
};

// The engine base URL: TOVRANI_ENGINE_URL, else the approval URL before its first "/api/" (when
// that stands after the first character), else the engine this data folder runs; trailing "/"
// removed. Empty when there is none: the access code never goes to a guessed address.
std::string EngineBase(const Env& env);
// How long an approval may take: TOVRANI_APPROVAL_TIMEOUT_S + 30 s when that is a positive whole
// number, else 330 s.
std::chrono::seconds ApprovalDeadline(const Env& env);
// "<provider>-cli", "cli-cli" without a provider.
std::string ApprovalOrigin(const Env& env);

// ---------------------------------------------------------------- names and texts

// "ext__" + the service id with every character but ASCII letters, digits, "_" and "-" made "-",
// "__", the tool name.
std::string WireName(std::string_view service, std::string_view tool);
// The tool name of a wire name, or nullopt.
std::optional<std::string> ToolOfWireName(std::string_view wire);
// The label of a client tool's call for an approval card.
std::string LabelForTool(std::string_view tool, const Json& input);
// The first line of an agent's system prompt, cut to 120 bytes and "…".
std::string AgentPurpose(std::string_view system);
// The server-owned and agent tools described as read-only, in order.
std::vector<std::string> NativeReadOnlyTools();
// The nine tools described as destructive.
bool IsDestructive(std::string_view tool);

// {"content":[{"type":"text","text":text}],"isError":true}; isError only on failure.
std::string ToolResult(std::string_view text, bool failed);
// {"error": message} as compact JSON.
std::string ErrorText(std::string_view message);

// ---------------------------------------------------------------- tool policy

struct Policy {
  std::set<std::string, std::less<>> Allowed;
  std::map<std::string, std::string, std::less<>> Denied;
  std::string Source;  // "engine", "offline-file" or "read-only" (the engine is slow to answer)
  // The engine does not know the session this server was started for: nothing but the approval
  // prompt runs.
  bool NoSubject = false;
  base::Clock::time_point fetched{};
};

// disabled_tools.json in data_dir turned into refusals.
Policy OfflinePolicy(const std::string& data_dir);
// The offline policy that also refuses every tool that changes something: in force while an
// engine that runs has not answered for the policy yet.
Policy ReadOnlyPolicy(const std::string& data_dir);
// nullopt when the policy permits the name, else the refusal reason.
std::optional<std::string> Refusal(const Policy& p, std::string_view name);

// ---------------------------------------------------------------- in-process service

// What the server needs of the in-process tools: their descriptions in order and a dispatcher.
struct ToolService {
  std::vector<mcpclient::ToolSchema> Tools;
  std::function<Json(const base::Context&, const std::string&, const Json&)> Handler;
  bool Has(std::string_view name) const;
};

// The process's in-process service, built on the first call (project root, gate, scopes, asker,
// model access, the private chat engine behind the delegate tool).
std::shared_ptr<const ToolService> service(const Env& env);

// The approval gate of the in-process tools for this environment.
std::shared_ptr<const brelm::Gate> mcpGate(const Env& env);
struct ScopeLines {
  std::vector<brelm::scopes::Scope> Usable;
  std::vector<std::string> Unusable;  // "<line> (<error>)"
};
ScopeLines mcpTrustedScopes(std::string_view text);
std::string configuredOllamaURL(const Env& env);
std::string configuredDelegateModel(const Env& env);
std::string childRoot(const Env& env);

// The question asker over TOVRANI_QUESTION_URL.
class httpAsker final : public brelm::tools::ask::Asker {
 public:
  explicit httpAsker(std::string url) : url_(std::move(url)) {}
  base::Result<std::vector<brelm::tools::ask::Answer>> Ask(
      const base::Context& ctx, std::string_view session,
      const std::vector<brelm::tools::ask::Question>& questions) override;

 private:
  std::string url_;
};
std::shared_ptr<brelm::tools::ask::Asker> newAsker(const Env& env);

// The model tools; neither fails.
std::string ModelsText(const base::Context& ctx, const Env& env);
std::string chatOnce(const base::Context& ctx, const Env& env, const Json& args);

// ---------------------------------------------------------------- bridges

struct CallOutcome {
  std::string Text;
  bool Failed = false;
};

std::string approvalPrompt(const Env& env, const Json& args);
base::Result<bool> requestApproval(const Env& env, std::string_view tool, const Json& input,
                                   const Json* changes = nullptr);
std::string askUserQuestionBridge(const Env& env, const Json& input);
std::string handleAgentList(const Env& env);
CallOutcome handleInvokeAgent(const Env& env, const Json& args);

struct ExternalTool {
  std::string Service, Name, Wire, Description, InputSchema;
};
std::vector<ExternalTool> externalTools(const Env& env);
CallOutcome callExternal(const base::Context& ctx, const Env& env, std::string_view wire, const Json& args);

// ---------------------------------------------------------------- the protocol loop

class Server {
 public:
  // Seams for tests; unset ones use the process's environment, the built service and the
  // steady clock.
  std::function<Env()> GetEnv;
  base::env::Vars Vars;  // what env() reads when GetEnv is unset
  std::function<std::shared_ptr<const ToolService>()> Service;
  std::function<base::Clock::time_point()> Now;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads requests from in_fd until it ends (or stop_fd, when given, becomes readable), answers
  // on out_fd. Returns when the input ends; calls still running are cancelled, and the
  // destructor waits for them.
  void ServeOn(int in_fd, int out_fd, int stop_fd = -1);
  // Cancels every running call; true when none is left after waiting up to grace.
  bool Drain(std::chrono::milliseconds grace);

  // One line as the loop handles it (tests drive the server through it too).
  void HandleLine(std::string_view line);
  // The tool list and one call, as answered.
  std::string ToolsListResult();
  // The result text (or an error reply) of one call; nullopt for an unknown tool.
  std::optional<std::string> CallTool(const base::Context& ctx, std::string_view params);
  // The session's tool policy (cached 10 s; one fetch at a time).
  Policy SessionPolicy(const base::Context& ctx);

 private:
  struct Job {
    std::string id;  // raw, compacted
    std::string params;
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;
  };
  // The input as the worker holding it reads it: bytes read but not yet split into lines.
  struct Input {
    int fd = -1;
    int stop_fd = -1;
    bool polled = false;  // the input is in the worker set (a pipe, a socket, a terminal: not a file)
    std::string chunk;
    std::size_t pos = 0, end = 0;  // chunk's unread bytes
    std::string line;              // the line begun
    bool dropping = false;         // inside a line longer than kMaxLine
    bool ended = false;
  };
  // What the buffered input holds next.
  enum class Next { kLine, kMore, kEnded };
  void Write(std::string line);
  void Reply(const std::optional<std::string>& id, std::string_view member, std::string_view value);
  // Answers every message but a call, which comes back to be run (null when nothing is to run).
  std::shared_ptr<Job> Dispatch(std::string_view line);
  void Enqueue(std::shared_ptr<Job> job);
  void Worker();
  // Wakes one idle worker to look at the queue, the input's turn and stopping_.
  void Wake();
  // Reads the input until a call that this worker may run itself, handing the input on before
  // it returns; null when the input needs more bytes (it is handed on) or ended. ready: the
  // input was reported readable, so one read does not wait.
  std::shared_ptr<Job> Lead(bool ready);
  // Gives the input to the next worker: to the one the kernel wakes when more bytes come, or,
  // when whole lines are already read (or the input cannot be waited on), to one woken now.
  void HandOn();
  // The next whole line of the bytes read, kMore when none is (reading once first when
  // may_read), kEnded once the input ended (a last line without its newline is a line).
  Next NextLine(bool may_read, std::string& line);
  void EndInput();
  void RunJob(Job& job);
  Env env() const;
  std::shared_ptr<const ToolService> svc() const;
  base::Clock::time_point now() const;
  // The engine's answer, the offline policy when no engine started this server, or nullopt
  // when the engine could not be asked (the line on standard error says what stays in force);
  // unreachable tells whether the engine is known not to run (the connection was refused).
  std::optional<Policy> FetchPolicy(const Env& env, bool keeps_engine_policy, bool& unreachable);

  int out_fd_ = -1;
  std::mutex write_mu_;

  // Every idle worker waits in one epoll set, on the input, the stop descriptor and a wake
  // counter. The input is armed for one wake at a time: the kernel gives its bytes to one idle
  // worker, which reads them, arms the input again and runs the call it read itself. A call
  // thus costs no hand-over between threads, and while it runs another worker reads on.
  int poll_fd_ = -1;                  // the epoll set
  int wake_fd_ = -1;                  // an eventfd counting wakes, each taken by one worker
  std::mutex calls_mu_;               // guards cancels_, queue_, running_, stopping_, input_turn_
  std::condition_variable calls_cv_;  // a call finished: wakes Drain
  bool stopping_ = false;             // the workers end
  std::unordered_map<std::string, base::CancelFunc> cancels_;
  std::deque<std::shared_ptr<Job>> queue_;
  int running_ = 0;
  // One more worker than calls may run, so that one is always free to read the input (and so
  // a cancellation) while the others run calls.
  std::vector<std::jthread> workers_;
  std::mutex input_mu_;  // held by the worker that reads the input
  Input input_;
  bool input_turn_ = false;  // the input waits for a woken worker rather than for its bytes
  bool input_ended_ = false;
  std::condition_variable ended_cv_;  // the input ended: wakes ServeOn

  mutable std::mutex env_mu_;
  mutable std::optional<Env> env_;  // the process's, read again after kEnvReread
  mutable base::Clock::time_point env_read_;

  std::mutex policy_mu_;
  std::condition_variable policy_cv_;
  std::optional<Policy> policy_;
  bool fetching_ = false;
};

// The server on the process's standard input and output.
int Serve(const base::env::Vars& vars);

// ---------------------------------------------------------------- self-checks

struct HealthResult {
  bool OK = false;
  std::string Server;
  std::string Version;
  int ToolCount = 0;
  std::string SampleTool = "tovrani_models";
  bool SampleOK = false;
  std::optional<std::vector<std::string>> Tools;
  std::string Detail;
  std::string Error;
};
// Indented JSON in field order (error left out when empty).
std::string MarshalHealth(const HealthResult& r);

// The child runs with this process's environment and the entries of extra_env ("NAME=value").
HealthResult Health(const base::Context& ctx, const std::string& exe, const std::vector<std::string>& extra_env = {});
base::Status Smoke(const base::Context& ctx, const std::string& exe, bool delegate);

}  // namespace tovrani::mcp
