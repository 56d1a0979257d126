// The protocol loop: JSON-RPC 2.0, one message per line, on standard input and output.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "auth/auth.hpp"
#include "base/strings.hpp"
#include "base/version.hpp"
#include "mcp/internal.hpp"
#include "mcp/mcp.hpp"
#include "mcpclient/raw_json.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace tovrani::mcp {

namespace raw = mcpclient::raw;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kInstructions =
    "Tovrani Brelm provides project code search and context, file operations, shell/test/git tools, web research, "
    "skills, local-model delegation, and model access. Search for tovrani tools whenever the user asks to inspect or "
    "change the current project.";
constexpr std::string_view kMutedText =
    "this Tovrani server is muted for this session — the session's own Tovrani server (tovrani-engine) carries the "
    "tools";
constexpr std::string_view kOfflineSuffix = " [offline policy: Tovrani engine unreachable — Brelm toggles only]";

constexpr std::string_view kEmptyObjectSchema = R"({"type":"object","properties":{}})";

// What woke a worker in the wait set.
constexpr uint64_t kInputKey = 1;  // the input has bytes (or ended)
constexpr uint64_t kStopKey = 2;   // a stop signal came
constexpr uint64_t kWakeKey = 3;   // a queued call, the input's turn or the end of the workers

bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> stringValue(std::string_view raw_value) {
  auto v = base::json::Parse(raw_value);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// One tool of the list: name, description, raw schema, the two hints, and _meta when given.
std::string toolEntry(std::string_view name, std::string_view description, std::string_view schema, bool destructive,
                      std::string_view meta = {}) {
  base::json::Object o;
  o.Add("name", std::string(name));
  o.Add("description", std::string(description));
  o.AddRaw("inputSchema", schema.empty() ? std::string_view(R"({"type":"object"})") : schema);
  o.Add("annotations", base::json::Object().Add("readOnlyHint", !destructive).Add("destructiveHint", destructive));
  if (!meta.empty()) o.AddRaw("_meta", meta);
  return o.Marshal();
}

struct NamedTool {
  std::string name;
  std::string entry;  // before the offline suffix
  std::string description;
  std::string schema;
  bool destructive = false;
  std::string meta;
};

}  // namespace

Server::Server() {
  poll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  epoll_event ev{.events = EPOLLIN, .data = {.u64 = kWakeKey}};
  if (poll_fd_ < 0 || wake_fd_ < 0 || ::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    const int err = errno;
    if (poll_fd_ >= 0) ::close(poll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw std::system_error(err, std::generic_category(), "tovrani mcp: the workers' wait set");
  }
  for (int i = 0; i < kMaxConcurrentCalls + 1; ++i) {
    workers_.emplace_back([this] { Worker(); });
  }
}

Server::~Server() {
  (void)Drain(0ms);
  {
    std::lock_guard lk(calls_mu_);
    stopping_ = true;
  }
  Wake();            // each worker that ends wakes the next
  workers_.clear();  // joins
  ::close(wake_fd_);
  ::close(poll_fd_);
}

Env Server::env() const {
  if (GetEnv) return GetEnv();
  // The process's variables do not change; the engine this data folder records may, and is
  // looked for again after a second (a call did a file read for it before).
  std::lock_guard lk(env_mu_);
  const auto t = now();
  if (!env_ || t - env_read_ >= kEnvReread) {
    env_ = Env::FromVars(Vars);
    env_read_ = t;
  }
  return *env_;
}
std::shared_ptr<const ToolService> Server::svc() const { return Service ? Service() : service(env()); }
base::Clock::time_point Server::now() const { return Now ? Now() : base::Clock::now(); }

void Server::Write(std::string line) {
  line += '\n';
  std::lock_guard lk(write_mu_);
  if (out_fd_ >= 0) (void)WriteAllFd(out_fd_, line);
}

void Server::Reply(const std::optional<std::string>& id, std::string_view member, std::string_view value) {
  // The id is the request's own bytes, checked when it was read; value is encoded here.
  base::json::Object reply;
  reply.Add("jsonrpc", "2.0");
  if (id) reply.AddEncoded("id", *id);
  reply.AddEncoded(std::string(member), std::string(value));
  Write(reply.Marshal());
}

void Server::ServeOn(int in_fd, int out_fd, int stop_fd) {
  {
    std::lock_guard lk(write_mu_);
    out_fd_ = out_fd;
  }
  bool polled = false;
  {
    std::lock_guard in_lk(input_mu_);
    input_ = Input{.fd = in_fd, .stop_fd = stop_fd, .chunk = std::string(kReaderSize, '\0')};
    // A regular file cannot be waited on (it is always readable): the workers then take turns
    // at it by being woken, each reading on until it has a call to run.
    epoll_event ev{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = kInputKey}};
    polled = input_.polled = ::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, in_fd, &ev) == 0;
    ev.data.u64 = kStopKey;
    if (stop_fd >= 0) (void)::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, stop_fd, &ev);
    std::lock_guard lk(calls_mu_);
    input_ended_ = false;
    input_turn_ = !polled;
  }
  if (!polled) Wake();
  {
    std::unique_lock lk(calls_mu_);
    ended_cv_.wait(lk, [this] { return input_ended_; });
  }
  // The descriptors are the caller's again.
  std::lock_guard in_lk(input_mu_);
  (void)::epoll_ctl(poll_fd_, EPOLL_CTL_DEL, in_fd, nullptr);
  if (stop_fd >= 0) (void)::epoll_ctl(poll_fd_, EPOLL_CTL_DEL, stop_fd, nullptr);
  input_.fd = input_.stop_fd = -1;
}

Server::Next Server::NextLine(bool may_read, std::string& out) {
  Input& in = input_;
  for (;;) {
    while (in.pos < in.end) {
      std::string_view got(in.chunk.data() + in.pos, in.end - in.pos);
      auto nl = got.find('\n');
      if (nl == std::string_view::npos) {
        if (!in.dropping) in.line.append(got);
        if (in.line.size() > kMaxLine) {
          in.line.clear();
          in.dropping = true;
        }
        in.pos = in.end;
        break;
      }
      in.pos += nl + 1;
      const bool dropped = in.dropping;
      in.dropping = false;
      if (dropped) {
        in.line.clear();
        continue;
      }
      in.line.append(got.substr(0, nl));
      out = std::exchange(in.line, std::string());
      return Next::kLine;
    }
    if (in.ended) return Next::kEnded;
    if (!may_read) return Next::kMore;
    may_read = !in.polled;  // a waited-on input is read once per report that it is readable
    ssize_t n = ::read(in.fd, in.chunk.data(), in.chunk.size());
    if (n < 0 && errno == EINTR) {
      may_read = true;
      continue;
    }
    if (n < 0 && errno == EAGAIN && in.polled) return Next::kMore;
    if (n <= 0) {
      in.ended = true;
      if (in.dropping || in.line.empty()) return Next::kEnded;
      out = std::exchange(in.line, std::string());
      return Next::kLine;
    }
    in.pos = 0;
    in.end = static_cast<std::size_t>(n);
  }
}

std::shared_ptr<Server::Job> Server::Lead(bool ready) {
  std::lock_guard in_lk(input_mu_);
  if (input_.fd < 0 || input_.ended) return nullptr;
  bool may_read = ready || !input_.polled;
  std::string line;
  for (;;) {
    const Next next = NextLine(may_read, line);
    may_read = !input_.polled;
    if (next == Next::kEnded) {
      EndInput();
      return nullptr;
    }
    if (next == Next::kMore) {
      HandOn();
      return nullptr;
    }
    auto job = Dispatch(line);
    if (!job) continue;
    {
      std::lock_guard lk(calls_mu_);
      cancels_[job->id] = job->cancel;
      if (running_ >= kMaxConcurrentCalls || !queue_.empty()) {
        queue_.push_back(std::move(job));  // a worker that finishes runs it; reading goes on
        continue;
      }
      ++running_;
    }
    // The input's last line, without its newline, ends it: nothing is left to hand on.
    if (input_.ended) {
      EndInput();
    } else {
      HandOn();
    }
    return job;
  }
}

void Server::HandOn() {
  Input& in = input_;
  if (in.polled && in.pos == in.end) {
    epoll_event ev{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = kInputKey}};
    if (::epoll_ctl(poll_fd_, EPOLL_CTL_MOD, in.fd, &ev) == 0) return;
    in.polled = false;  // read by turns from here on
  }
  {
    std::lock_guard lk(calls_mu_);
    input_turn_ = true;
  }
  Wake();
}

void Server::EndInput() {
  {
    std::lock_guard lk(calls_mu_);
    input_ended_ = true;
  }
  ended_cv_.notify_all();
}

void Server::Wake() {
  const uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Server::Drain(std::chrono::milliseconds grace) {
  std::unique_lock lk(calls_mu_);
  for (auto& [id, cancel] : cancels_) cancel();
  for (auto& job : queue_) job->cancel();
  return calls_cv_.wait_for(lk, grace, [this] { return running_ == 0 && queue_.empty(); });
}

void Server::HandleLine(std::string_view line) {
  if (auto job = Dispatch(line)) Enqueue(std::move(job));
}

std::shared_ptr<Server::Job> Server::Dispatch(std::string_view line) {
  if (base::TrimSpace(line).empty()) return nullptr;
  if (!raw::IsValid(line)) {
    // Nobody can tell which request this was: the client learns at once, rather than at its
    // own time-out, and the next line is read as usual.
    Reply(std::string("null"), "error",
          base::json::Object().Add("code", -32700).Add("message", "Parse error").Marshal());
    return nullptr;
  }
  if (!raw::IsObject(line)) return nullptr;
  std::optional<std::string> id;
  if (auto r = raw::Member(line, "id")) {
    auto compact = base::json::Compact(*r);
    if (!compact) return nullptr;
    id = std::move(*compact);
  }
  std::string method;
  if (auto m = raw::Member(line, "method")) {
    if (auto s = stringValue(*m)) method = std::move(*s);
  }
  if (method.empty()) {
    // A request without a method would leave its sender waiting for good; a reply to nothing
    // this server asked (it has a result or an error) is not answered, lest two peers echo.
    const bool is_response = raw::Member(line, "result") || raw::Member(line, "error");
    if (id && !is_response) {
      Reply(id, "error", base::json::Object().Add("code", -32600).Add("message", "Invalid Request").Marshal());
    }
    return nullptr;
  }
  if (auto j = raw::Member(line, "jsonrpc"); j && !raw::IsNull(*j) && !stringValue(*j)) return nullptr;
  std::string params;
  if (auto p = raw::Member(line, "params")) params = std::string(*p);

  if (method == "notifications/cancelled") {
    if (params.empty() || !raw::IsObject(params)) return nullptr;
    auto req = raw::Member(params, "requestId");
    if (!req) return nullptr;
    auto key = base::json::Compact(*req);
    if (!key) return nullptr;
    std::lock_guard lk(calls_mu_);
    if (auto it = cancels_.find(*key); it != cancels_.end()) it->second();
    return nullptr;
  }
  // A message without an id is a notification: it is never answered, and a call nobody can
  // receive the answer of is not run.
  if (!id) return nullptr;
  if (method == "tools/call") {
    auto job = std::make_shared<Job>();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    job->id = std::move(*id);
    job->params = std::move(params);
    job->ctx = ctx;
    job->cancel = cancel;
    return job;
  }
  if (method == "ping") {
    Reply(id, "result", "{}");
    return nullptr;
  }
  if (method == "initialized" || method == "notifications/initialized") return nullptr;
  if (method == "initialize") {
    base::json::Object r;
    r.Add("protocolVersion", std::string(kProtocolVersion));
    r.Add("capabilities", base::json::Object().Add("tools", Json::object()));
    r.Add("serverInfo", base::json::Object().Add("name", std::string(kServerName)).Add("version", base::AppVersion()));
    r.Add("instructions", std::string(kInstructions));
    Reply(id, "result", r.Marshal());
    return nullptr;
  }
  if (method == "tools/list") {
    Reply(id, "result", ToolsListResult());
    return nullptr;
  }
  base::json::Object err;
  err.Add("code", -32601).Add("message", "method not found: " + method);
  Reply(id, "error", err.Marshal());
  return nullptr;
}

// ---------------------------------------------------------------- tool calls

void Server::Enqueue(std::shared_ptr<Job> job) {
  {
    std::lock_guard lk(calls_mu_);
    cancels_[job->id] = job->cancel;
    queue_.push_back(std::move(job));
  }
  Wake();
}

void Server::Worker() {
  for (;;) {
    std::shared_ptr<Job> job;
    bool input_turn = false;
    {
      std::lock_guard lk(calls_mu_);
      if (stopping_) break;
      if (!queue_.empty() && running_ < kMaxConcurrentCalls) {
        job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      } else if (input_turn_) {
        input_turn_ = false;
        input_turn = true;
      }
    }
    if (input_turn) job = Lead(false);
    if (!job && !input_turn) {
      epoll_event ev{};
      const int n = ::epoll_wait(poll_fd_, &ev, 1, -1);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      if (ev.data.u64 == kWakeKey) {
        uint64_t taken = 0;
        (void)!::read(wake_fd_, &taken, sizeof taken);  // another worker may have taken it
        continue;
      }
      if (ev.data.u64 == kStopKey) {
        // A stop counts as the end of the input.
        std::lock_guard in_lk(input_mu_);
        if (input_.fd >= 0 && !input_.ended) {
          input_.ended = true;
          EndInput();
        }
        continue;
      }
      job = Lead(true);
    }
    if (!job) continue;
    RunJob(*job);
    {
      std::lock_guard lk(calls_mu_);
      --running_;
      if (auto it = cancels_.find(job->id); it != cancels_.end()) cancels_.erase(it);
    }
    job->cancel();
    calls_cv_.notify_all();
  }
  Wake();  // the next worker ends too
}

void Server::RunJob(Job& job) {
  const std::optional<std::string> id = job.id.empty() ? std::nullopt : std::optional<std::string>(job.id);
  try {
    if (job.ctx.Done()) return;
    auto answer = CallTool(job.ctx, job.params);
    if (job.ctx.Done()) return;
    if (!answer) {
      // An unknown tool: the name was decoded inside CallTool; decode it again for the text.
      std::string name;
      if (auto p = base::json::ParseRecord(job.params)) name = base::json::GetString(*p, "name");
      base::json::Object err;
      err.Add("code", -32602).Add("message", "unknown tool: " + name);
      Reply(id, "error", err.Marshal());
      return;
    }
    Reply(id, "result", *answer);
  } catch (const std::exception& e) {
    Reply(id, "result", ToolResult(ErrorText(std::string("tool panicked: ") + e.what()), true));
  } catch (...) {
    Reply(id, "result", ToolResult(ErrorText("tool panicked: unknown fault"), true));
  }
}

std::optional<std::string> Server::CallTool(const base::Context& ctx, std::string_view params) {
  const Env e = env();
  std::string name;
  std::string args_raw;
  if (!params.empty() && raw::IsValid(params) && raw::IsObject(params)) {
    if (auto n = raw::Member(params, "name")) {
      if (auto s = stringValue(*n)) name = *s;
    }
    if (auto a = raw::Member(params, "arguments")) args_raw = std::string(*a);
  }
  if (e.Muted) return ToolResult(ErrorText(kMutedText), true);
  Policy policy = SessionPolicy(ctx);
  if (auto refused = Refusal(policy, name)) return ToolResult(ErrorText(*refused), true);
  if (ctx.Done()) return ToolResult(ErrorText("context canceled"), true);  // cancelled while the policy came

  Json args = Json::object();
  if (!args_raw.empty()) {
    if (auto v = base::json::Parse(args_raw); v && v->is_object()) args = std::move(*v);
  }
  if (name == "agent_list") return ToolResult(handleAgentList(e), false);
  if (name == "invoke_agent") {
    auto out = handleInvokeAgent(e, args);
    return ToolResult(out.Text, out.Failed);
  }
  if (name == "tovrani_chat") return ToolResult(chatOnce(ctx, e, args), false);
  if (name == "tovrani_models") return ToolResult(ModelsText(ctx, e), false);
  if (name == "approval_prompt") return ToolResult(approvalPrompt(e, args), false);
  if (base::HasPrefix(name, "ext__")) {
    auto out = callExternal(ctx, e, name, args);
    return ToolResult(out.Text, out.Failed);
  }
  auto s = svc();
  if (!s || !s->Has(name)) return std::nullopt;
  Json result = s->Handler(ctx, name, args);
  bool failed = false;
  if (result.is_object()) {
    if (auto it = result.find("error"); it != result.end() && it->is_string()) {
      failed = !base::TrimSpace(it->get<std::string>()).empty();
    }
  }
  return ToolResult(base::json::Marshal(result), failed);
}

// ---------------------------------------------------------------- the tool list

std::string Server::ToolsListResult() {
  const Env e = env();
  if (e.Muted) return R"({"tools":[]})";
  std::vector<NamedTool> tools;
  tools.push_back({"tovrani_models", "", "List local/available models Tovrani can use.",
                   std::string(kEmptyObjectSchema), false, ""});
  tools.push_back(
      {"tovrani_chat", "", "Send a prompt to a Tovrani model and get the reply.",
       R"({"type":"object","properties":{"model":{"type":"string"},"prompt":{"type":"string"}},"required":["model","prompt"]})",
       false, ""});
  if (!e.ApprovalURL.empty()) {
    tools.push_back(
        {"approval_prompt", "", "Tovrani UI permission handler for a pending CLI tool call.",
         R"({"type":"object","properties":{"tool_name":{"type":"string"},"input":{"type":"object"}},"required":["tool_name","input"]})",
         false, R"({"anthropic/alwaysLoad":true})"});
  }
  auto s = svc();
  if (s) {
    for (const auto& t : s->Tools)
      tools.push_back({t.Name, "", t.Description, t.InputSchema, IsDestructive(t.Name), ""});
  }
  tools.push_back({"agent_list", "",
                   "List Tovrani's agents (team members) you can hand a task to via invoke_agent. Each has its own "
                   "persona, model, and toolbelt. Call this first to see what is available.",
                   std::string(kEmptyObjectSchema), false, ""});
  tools.push_back(
      {"invoke_agent", "",
       "Hand a self-contained task to one of Tovrani's agents (see agent_list) and get its result. The agent runs in "
       "Tovrani with its OWN model and tools — use it to offload work to a specialist instead of doing it yourself. "
       "The agent cannot see your conversation, so the task must be complete on its own.",
       R"~({"type":"object","properties":{"name":{"type":"string","description":"Agent name (from agent_list)"},"task":{"type":"string","description":"Complete, self-contained task for the agent"}},"required":["name","task"]})~",
       true, ""});
  for (const auto& x : externalTools(e)) {
    std::string desc = "[" + x.Service + " via Tovrani] " + (x.Description.empty() ? x.Name : x.Description);
    tools.push_back({x.Wire, "", desc, x.InputSchema.empty() ? R"({"type":"object"})" : x.InputSchema, true, ""});
  }

  Policy policy = SessionPolicy(base::Context::Background());
  const bool offline = policy.Source == "offline-file";
  std::string out = R"({"tools":[)";
  bool first = true;
  for (auto& t : tools) {
    if (Refusal(policy, t.name)) continue;
    if (offline && (t.name == "tovrani_models" || t.name == "tovrani_chat")) t.description += kOfflineSuffix;
    if (!first) out += ',';
    first = false;
    out += toolEntry(t.name, t.description, t.schema, t.destructive, t.meta);
  }
  out += "]}";
  return out;
}

// ---------------------------------------------------------------- the session's policy

Policy Server::SessionPolicy(const base::Context& ctx) {
  std::unique_lock lk(policy_mu_);
  for (;;) {
    // A read-only stand-in is asked for again soon: the engine may have answered by then.
    if (policy_ && now() - policy_->fetched < (policy_->Source == "read-only" ? 1s : 10s)) return *policy_;
    if (!fetching_) break;
    // Another call fetches; its answer serves this one too. A caller that stops waiting gets the
    // engine's empty policy, never a guess, and its call ends as cancelled.
    policy_cv_.wait_for(lk, 50ms);
    if (ctx.Done()) return Policy{.Source = "engine"};
  }
  fetching_ = true;
  const std::optional<Policy> last = policy_;
  lk.unlock();
  // The fetch has its own deadline and no caller's cancellation: a call cancelled meanwhile
  // must not turn into a failed fetch that the cache then keeps.
  std::optional<Policy> fetched;
  bool unreachable = false;
  try {
    fetched = FetchPolicy(env(), last && last->Source == "engine", unreachable);
  } catch (...) {
  }
  Policy fresh;
  if (fetched) {
    fresh = std::move(*fetched);
  } else if (last && last->Source == "engine") {
    fresh = *last;  // a failed fetch never loosens what the engine decided
  } else if (unreachable) {
    fresh = OfflinePolicy(env().Data);
  } else {
    // An engine that runs but is slow or answers oddly may still deny what the offline policy
    // allows: until it answers, nothing that changes anything runs.
    fresh = ReadOnlyPolicy(env().Data);
  }
  fresh.fetched = now();
  lk.lock();
  policy_ = fresh;
  fetching_ = false;
  lk.unlock();
  policy_cv_.notify_all();
  return fresh;
}

std::optional<Policy> Server::FetchPolicy(const Env& e, bool keeps_engine_policy, bool& unreachable) {
  if (!e.EngineStarted()) return OfflinePolicy(e.Data);
  const std::string base = EngineBase(e);
  auto reply = internal::EngineDo(base::Context::Background(), "GET",
                                  base + "/api/authz/tools?session=" + net::QueryEscape(e.Session), nullptr,
                                  kPolicyFetchLimit, 4u << 20);
  if (!reply) {
    const auto* failure = base::As<net::TransportFailure>(reply.error());
    unreachable = reply.error().Message() == kNoEngine ||
                  (failure != nullptr && failure->kind == net::TransportFailure::Kind::kResetOrRefused);
  }
  const char* outcome = keeps_engine_policy ? "keeping the engine's last policy"
                        : unreachable       ? "offline policy: Brelm toggles only"
                                            : "read-only tools until it answers";
  if (!reply) {
    std::fprintf(stderr, "[tovrani mcp] engine %s unreachable for the tool policy (%s) — %s\n", base.c_str(),
                 reply.error().Message().c_str(), outcome);
    return std::nullopt;
  }
  if (reply->status != 200) {
    std::fprintf(stderr, "[tovrani mcp] engine %s answered %d for the tool policy — %s\n", base.c_str(), reply->status,
                 outcome);
    return std::nullopt;
  }
  auto doc = reply->over_limit ? std::nullopt : base::json::ParseRecord(reply->body);
  if (!doc) return std::nullopt;
  Policy p;
  p.Source = "engine";
  // The child of an engine run names the engine and its run's session; when the engine does not
  // know that session, nothing binds the child to a run, so it may call nothing (the approval
  // prompt stays). Only a caller that names neither, the wiring probe, is judged as anonymous.
  if (const Json* known = base::json::Field(*doc, "known");
      known && known->is_boolean() && !known->get<bool>() && (!e.EngineURL.empty() || e.HasSession())) {
    p.NoSubject = true;
    return p;
  }
  if (const Json* t = base::json::Field(*doc, "tools"); t && !t->is_null()) {
    if (!t->is_array()) return std::nullopt;
    for (const auto& v : *t) {
      if (!v.is_string()) return std::nullopt;
      p.Allowed.insert(v.get<std::string>());
    }
  }
  if (const Json* d = base::json::Field(*doc, "denied"); d && !d->is_null()) {
    if (!d->is_object()) return std::nullopt;
    for (auto it = d->begin(); it != d->end(); ++it) {
      if (!it.value().is_string()) return std::nullopt;
      p.Denied[it.key()] = it.value().get<std::string>();
    }
  }
  return p;
}

// ---------------------------------------------------------------- the process's server

int Serve(const base::env::Vars& vars) {
  // A client that goes away must not end the process with SIGPIPE mid-reply.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP end the server the way the end of its input does: running calls
  // are cancelled and their children ended. Blocked before any thread starts, so only the
  // signal descriptor sees them; children start with an empty mask.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  int stop_fd = -1;
  if (::pthread_sigmask(SIG_BLOCK, &stops, nullptr) == 0) stop_fd = ::signalfd(-1, &stops, SFD_CLOEXEC);
  // Standard output carries protocol lines only: the protocol keeps its own copy of the
  // descriptor and everything else written to standard output lands on standard error.
  std::fflush(stdout);
  int proto_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (proto_out < 0)
    proto_out = STDOUT_FILENO;
  else
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[tovrani mcp] %s\n", e.what());
    return 1;
  }
  server->Vars = vars;
  server->ServeOn(STDIN_FILENO, proto_out, stop_fd);
  if (!server->Drain(kDrainGrace)) {
    // A tool that ignores cancellation must not keep the process alive after its client left;
    // the children it started are adopted and end with this process.
    std::fflush(stderr);
    ::_exit(0);
  }
  server.reset();
  return 0;
}

}  // namespace tovrani::mcp
