#include "supervisor/supervisor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "procgroup/procgroup.hpp"

namespace tovrani::supervisor {
namespace {

using namespace std::chrono_literals;
using mcpclient::CallResult;
using mcpclient::ToolSchema;

constexpr std::string_view kNeedsAuthText = "this server requires authorization — sign in to connect";

bool IsReserved(std::string_view k) { return k == kSessionArg || k == kApprovalModeArg || k == kCurrentMessageArg; }

// The arguments without the reserved names (other caller-added names pass on).
Json Stripped(const Json& args) {
  Json out = Json::object();
  if (!args.is_object()) return out;
  for (const auto& [k, v] : args.items()) {
    if (!IsReserved(k)) out[k] = v;
  }
  return out;
}

std::string StringArg(const Json& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t MillisSince(base::Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - t0).count();
}

// The engine's environment with the spec's entries added; an entry overrides an inherited one.
std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (const std::string& inherited : base::env::Environ()) {
    std::string_view entry(inherited);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (extra.contains(name)) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

Duration RestartDelay(int n) {
  int exp = std::min(n, 6);
  auto secs = std::min<int64_t>(int64_t{1} << exp, 60);
  return std::chrono::seconds(secs);
}

Supervisor::~Supervisor() {
  std::list<Task> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    closing_ = true;
    for (auto& t : tasks_) t.thread.request_stop();
  }
  {
    std::lock_guard lk(gen_mu_);
    for (auto& [id, g] : gen_) ++g;
  }
  std::vector<std::shared_ptr<Running>> live;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, r] : live_) live.push_back(r);
  }
  for (auto& r : live) {
    r->stop = true;
    r->client->Close();
    if (r->proc) (void)procgroup::KillTreeOf(&*r->proc);
  }
  {
    std::lock_guard lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void Supervisor::Spawn(std::function<void(std::stop_token)> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lk(tasks_mu_);
    if (closing_) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (*it->done) {
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token st) {
                            fn(st);
                            *done = true;
                          }),
                          done});
  }
  for (auto& t : finished) t.thread.join();  // already returned
}

uint64_t Supervisor::NewGeneration(const std::string& id) {
  std::lock_guard lk(gen_mu_);
  return ++gen_[id];
}

bool Supervisor::Current(const std::string& id, uint64_t gen) {
  std::lock_guard lk(gen_mu_);
  return gen_[id] == gen;
}

bool Supervisor::Wait(std::stop_token st, Duration d) {
  if (Sleep) return Sleep(st, d) && !st.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

void Supervisor::Publish(std::string_view topic, const std::string& id, Json data) {
  if (Bus) Bus->Publish(std::string(topic), id, std::move(data));
}

void Supervisor::RemoveLive(const std::string& id, const std::shared_ptr<Running>& r) {
  std::lock_guard lk(mu_);
  auto it = live_.find(id);
  if (it != live_.end() && it->second == r) live_.erase(it);
}

void Supervisor::MountInproc(const std::string& id, const std::string& surface, std::vector<ToolSchema> tools,
                             InprocHandler handler) {
  registry::ServiceSpec spec;
  spec.ID = id;
  spec.Kind = "inproc";
  spec.Surface = surface;
  spec.Enabled = true;
  Reg->Register(spec);
  const auto count = tools.size();
  auto list = registry::MakeToolList(std::move(tools));
  Reg->Update(id, [&](registry::ServiceState& st) {
    st.Status = "running";
    st.Tools = list;
  });
  {
    std::lock_guard lk(mu_);
    inproc_[id] = std::move(handler);
  }
  Publish("service.running", id, Json{{"kind", "inproc"}, {"tools", count}});
}

void Supervisor::StartAll() {
  for (const auto& st : Reg->List()) {
    if (!st.Spec.Enabled) continue;
    std::string id = st.Spec.ID;
    uint64_t gen = NewGeneration(id);
    Spawn([this, id, gen](std::stop_token tok) { StartLoop(tok, id, 0, gen); });
  }
}

void Supervisor::Start(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    if (live_.contains(id) || inproc_.contains(id)) return;
  }
  if (!Reg->Get(id)) return;
  uint64_t gen = NewGeneration(id);
  Spawn([this, id, gen](std::stop_token tok) { StartLoop(tok, id, 0, gen); });
}

void Supervisor::Stop(const std::string& id) {
  NewGeneration(id);  // a restart that is waiting out its delay does not happen
  std::shared_ptr<Running> r;
  {
    std::lock_guard lk(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return;
    r = it->second;
  }
  r->stop = true;  // never "closed" twice: a flag, set again harmlessly
  r->client->Close();
  if (!r->proc) {
    RemoveLive(id, r);
    Reg->Update(id, [](registry::ServiceState& st) { st.Status = "stopped"; });
    Publish("service.stopped", id, Json());
    return;
  }
  // The watcher removes the entry once the child has exited.
  const auto deadline = base::Clock::now() + StopGrace;
  while (true) {
    {
      std::lock_guard lk(mu_);
      auto it = live_.find(id);
      if (it == live_.end() || it->second != r) return;
    }
    if (base::Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::min<Duration>(100ms, deadline - base::Clock::now()));
  }
  (void)procgroup::KillTreeOf(&*r->proc);
}

void Supervisor::StopAll() {
  for (const auto& st : Reg->List()) Stop(st.Spec.ID);
}

void Supervisor::Fail(const std::string& id, const std::string& message) {
  Reg->Update(id, [&](registry::ServiceState& st) {
    st.Status = "crashed";
    st.Error = message;
  });
  Publish("service.error", id, Json{{"error", message}});
}

void Supervisor::FailRemote(const std::string& id, const base::Error& err) {
  const auto* challenge = mcpclient::AsAuthChallenge(err);
  if (challenge == nullptr) {
    Fail(id, err.Message());
    return;
  }
  Reg->Update(id, [&](registry::ServiceState& st) {
    st.Status = "needs_auth";
    st.Error = std::string(kNeedsAuthText);
  });
  Publish("service.needs_auth", id,
          Json{{"error", kNeedsAuthText},
               {"status", challenge->Status},
               {"challenge", challenge->WWWAuthenticate},
               {"detail", challenge->Body}});
}

void Supervisor::ReportCollisions(const std::string& id, const std::vector<ToolSchema>& tools) {
  if (tools.empty()) return;
  auto index = Reg->ToolIndex();
  Json entries = Json::array();
  std::vector<std::string> shadowed;
  for (const auto& t : tools) {
    auto it = index.find(t.Name);
    if (it == index.end() || it->second.size() < 2) continue;
    const auto& owners = it->second;
    bool is_shadowed = owners.front() != id;
    entries.push_back(
        Json{{"tool", t.Name}, {"owners", owners}, {"serving", owners.front()}, {"shadowed", is_shadowed}});
    if (is_shadowed) shadowed.push_back(fmt::format("{} (served by {})", t.Name, owners.front()));
  }
  if (entries.empty()) return;
  Publish("service.tool_collision", id, Json{{"collisions", entries}});
  if (shadowed.empty()) return;
  std::string text = "tool name clash — these are shadowed by another server: " + base::Join(shadowed, ", ");
  Reg->Update(id, [&](registry::ServiceState& st) {
    if (st.Error.empty()) st.Error = text;
  });
}

void Supervisor::StartLoop(std::stop_token st, std::string id, int n, uint64_t gen) {
  // Ends the watcher's wait at shutdown.
  auto [task_ctx, cancel_task] = base::WithCancel(base::Context::Background());
  std::stop_callback on_stop(st, [cancel = cancel_task] { cancel(); });

  while (true) {
    if (st.stop_requested() || !Current(id, gen)) return;
    auto state = Reg->Get(id);
    if (!state) return;
    const registry::ServiceSpec& spec = state->Spec;
    if (spec.Kind == "mcp_http" || spec.Kind == "mcp_sse") {
      StartHTTPService(id, n);
      return;
    }
    if (spec.Command.empty()) return;

    Reg->Update(id, [&](registry::ServiceState& s) {
      s.Status = "starting";
      s.Restarts = n;
    });
    Publish("service.starting", id, Json());

    procgroup::Command cmd;
    cmd.path = spec.Command[0];
    cmd.args.assign(spec.Command.begin() + 1, spec.Command.end());
    cmd.dir = spec.Dir;
    cmd.env = ChildEnv(spec.Env);
    cmd.in = procgroup::Stdio::Pipe();
    cmd.out = procgroup::Stdio::Pipe();
    int log_fd = -1;
    if (!LogDir.empty() && base::MakeDirs(LogDir)) {
      std::string path = (std::filesystem::path(LogDir) / (id + ".log")).string();
      log_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    cmd.err = log_fd >= 0 ? procgroup::Stdio::Fd(log_fd) : procgroup::Stdio::Null();
    // Its own process group, so that stopping it ends what it started too (npx, uvx, shells).
    procgroup::ConfigureCancel(&cmd);
    auto started = procgroup::Start(std::move(cmd));
    if (log_fd >= 0) ::close(log_fd);
    if (!started) {
      Fail(id, "start: " + registry::ExecNotFoundMessage(spec.Command[0], started.error()));
      return;
    }
    procgroup::Process proc = *started;
    (void)procgroup::Adopt(&proc);  // no child outlives the engine, however it ends

    auto client = mcpclient::Attach(proc);
    if (!client) {
      (void)procgroup::KillTreeOf(&proc);
      (void)proc.Wait();
      Fail(id, "attach: " + client.error().Message());
      return;
    }
    auto running = std::make_shared<Running>();
    running->proc = proc;
    running->client = *client;
    std::shared_ptr<Running> replaced;  // released after the lock: closing a client may take seconds
    {
      std::lock_guard lk(mu_);
      replaced = std::exchange(live_[id], running);
    }
    replaced.reset();
    if (st.stop_requested()) {
      running->stop = true;
      running->client->Close();
      (void)procgroup::KillTreeOf(&proc);
    }

    std::optional<std::string> handshake_error;
    std::vector<ToolSchema> tools;
    if (auto init = running->client->Initialize(HandshakeTimeout); !init) {
      handshake_error = "mcp handshake: " + init.error().Message();
    } else if (auto listed = running->client->ListTools(HandshakeTimeout); !listed) {
      handshake_error = "tools/list: " + listed.error().Message();
    } else {
      tools = std::move(*listed);
    }

    if (handshake_error) {
      bool stopped = running->stop.load();
      (void)procgroup::KillTreeOf(&proc);
      (void)proc.Wait();
      RemoveLive(id, running);
      if (stopped) {
        // Stop came during the handshake: the service is stopped, not failed.
        Reg->Update(id, [](registry::ServiceState& s) {
          s.Status = "stopped";
          s.PID = 0;
        });
        Publish("service.stopped", id, Json());
        return;
      }
      Fail(id, *handshake_error);
      if (n + 1 > kRestartLimit) {
        Publish("service.gave_up", id, Json{{"restarts", n}});
        return;
      }
      if (!Wait(st, RestartDelay(n))) return;
      ++n;
      continue;
    }

    const int pid = proc.Pid();
    const auto count = tools.size();
    auto list = registry::MakeToolList(tools);
    Reg->Update(id, [&](registry::ServiceState& s) {
      s.Status = "running";
      s.PID = pid;
      s.Error.clear();
      s.Tools = list;
    });
    Publish("service.running", id, Json{{"pid", pid}, {"tools", count}});
    ReportCollisions(id, tools);

    // Watch the process.
    auto waited = proc.Wait(task_ctx);
    if (!waited) {
      // Shutdown: end the child and record the stop.
      running->stop = true;
      running->client->Close();
      (void)procgroup::KillTreeOf(&proc);
      waited = proc.Wait();
    }
    RemoveLive(id, running);
    if (running->stop) {
      Reg->Update(id, [](registry::ServiceState& s) {
        s.Status = "stopped";
        s.PID = 0;
      });
      Publish("service.stopped", id, Json());
      return;
    }
    std::string message = "exited";
    if (!waited) {
      message = waited.error().Message();
    } else if (auto e = waited->Err(); !e) {
      message = e.error().Message();
    }
    Reg->Update(id, [&](registry::ServiceState& s) {
      s.Status = "crashed";
      s.PID = 0;
      s.Error = message;
    });
    Publish("service.crashed", id, Json{{"error", message}, {"restarts", n}});
    if (n + 1 > kRestartLimit) {
      Publish("service.gave_up", id, Json{{"restarts", n}});
      return;
    }
    if (!Wait(st, RestartDelay(n))) return;
    ++n;
  }
}

void Supervisor::StartHTTPService(const std::string& id, int n) {
  auto state = Reg->Get(id);
  if (!state) return;
  const registry::ServiceSpec& spec = state->Spec;
  if (spec.URL.empty()) {
    Fail(id, "remote MCP: no url");
    return;
  }
  Reg->Update(id, [&](registry::ServiceState& s) {
    s.Status = "starting";
    s.Restarts = n;
  });
  Publish("service.starting", id, Json());

  mcpclient::TokenFunc token;
  if (Token) token = [hook = Token, id] { return hook(id); };
  auto client = spec.Kind == "mcp_sse" ? mcpclient::AttachSSE(spec.URL, spec.Headers, token, HandshakeTimeout)
                                       : mcpclient::AttachHTTP(spec.URL, spec.Headers, token);
  if (!client) {
    FailRemote(id, client.error());
    return;
  }
  auto& c = *client;
  if (auto init = c->Initialize(HandshakeTimeout); !init) {
    c->Close();
    FailRemote(id, base::Wrap("mcp handshake", init.error()));
    return;
  }
  auto tools = c->ListTools(HandshakeTimeout);
  if (!tools) {
    c->Close();
    FailRemote(id, base::Wrap("tools/list", tools.error()));
    return;
  }
  auto running = std::make_shared<Running>();
  running->client = c;
  std::shared_ptr<Running> replaced;  // released after the lock: closing a client may take seconds
  {
    std::lock_guard lk(mu_);
    replaced = std::exchange(live_[id], running);
  }
  replaced.reset();
  const auto count = tools->size();
  auto list = registry::MakeToolList(*tools);
  Reg->Update(id, [&](registry::ServiceState& s) {
    s.Status = "running";
    s.Error.clear();
    s.Tools = list;
  });
  Publish("service.running", id, Json{{"tools", count}, {"remote", true}});
  ReportCollisions(id, *tools);
}

CallResult Supervisor::CallToolFor(const base::Context& ctx, const std::string& tool, const Json& args,
                                   const authz::Subject& subject) {
  authz::Decision d;
  if (Policy) {
    d = Policy->Decide(tool, subject);
  } else {
    authz::Policy p(std::make_shared<authz::RegistryState>(Reg.get()));
    d = p.Decide(tool, subject);
  }
  if (!d.OK) {
    Publish("tool.result", d.Service, Json{{"tool", tool}, {"ms", 0}, {"error", d.Message}, {"reason", d.Reason}});
    return CallResult{"", {}, authz::MakeDenied(d)};
  }
  // The model never picks its own session or approval mode: whatever it put under the
  // reserved names goes, and only the caller's values (from the subject) come back in.
  Json call_args = Stripped(args);
  if (!subject.Session.empty()) call_args[std::string(kSessionArg)] = subject.Session;
  if (!subject.ApprovalMode.empty()) call_args[std::string(kApprovalModeArg)] = subject.ApprovalMode;
  if (!subject.CurrentMessageID.empty()) call_args[std::string(kCurrentMessageArg)] = subject.CurrentMessageID;
  return Run(ctx, d.Service, tool, call_args);
}

CallResult Supervisor::Run(const base::Context& ctx, const std::string& service, const std::string& tool,
                           const Json& args) {
  InprocHandler handler;
  std::shared_ptr<Running> running;
  {
    std::lock_guard lk(mu_);
    if (auto it = inproc_.find(service); it != inproc_.end()) {
      handler = it->second;
    } else if (auto lt = live_.find(service); lt != live_.end()) {
      running = lt->second;
    }
  }

  if (handler) {
    Publish("tool.call", service, Json{{"tool", tool}});
    const auto t0 = base::Clock::now();
    Json result;
    try {
      result = handler(ctx, tool, args);
    } catch (const std::exception& e) {
      result = Json{{"error", e.what()}};
    }
    std::string text;
    try {
      text = base::json::Marshal(result);
    } catch (const std::exception&) {
      text.clear();
    }
    Json data{{"tool", tool}, {"ms", MillisSince(t0)}};
    if (result.is_object()) {
      auto it = result.find("error");
      if (it != result.end() && it->is_string() && !it->get<std::string>().empty()) data["error"] = *it;
    }
    Publish("tool.result", service, std::move(data));
    return CallResult{std::move(text), {}, std::nullopt};
  }

  if (running) {
    const std::string session = StringArg(args, kSessionArg);
    const std::string mode = StringArg(args, kApprovalModeArg);
    Json outgoing = Stripped(args);
    if (Gate) {
      if (auto s = Gate(ctx, service, tool, session, mode, outgoing); !s) {
        Publish("tool.result", service, Json{{"tool", tool}, {"ms", 0}, {"error", s.error().Message()}});
        return CallResult{"", {}, s.error()};
      }
    }
    Publish("tool.call", service, Json{{"tool", tool}});
    const auto t0 = base::Clock::now();
    CallResult r = running->client->CallToolMedia(ctx, tool, outgoing, CallTimeout);
    Json data{{"tool", tool}, {"ms", MillisSince(t0)}};
    if (r.Err) data["error"] = r.Err->Message();
    Publish("tool.result", service, std::move(data));
    return r;
  }

  auto state = Reg->Get(service);
  if (state && state->Status == "needs_auth") {
    return CallResult{"", {}, base::Errorf("{} needs authorization: open Settings → MCP and sign in to {}", tool, service)};
  }
  return CallResult{"", {}, base::Errorf("service {} is not running", base::QuoteGo(service))};
}

}  // namespace tovrani::supervisor
