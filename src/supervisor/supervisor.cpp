/*
 * Keeps a set of registered services running and carries tool calls to them. A started service
 * gets a Loop and a background task that launches a child process or connects to a remote address,
 * performs the handshake, writes the new state to the registry and then announces it on the bus; a
 * child that ends unexpectedly is started again after a growing delay. Loops, live connections and
 * in-process handlers are shared under mu_, which is held for short lookups and changes but not
 * while a client or handler is called, and the task list has its own mutex. Stop sets flags,
 * cancels and closes, and usually leaves it to the task to record the stop. A tool call is first
 * decided by the policy, then goes to an in-process handler or a live connection.
 */
#include "supervisor/supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/child_env.hpp"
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
  // Anything that is not an object, null included, becomes an empty object, so callers can add
  // keys to the result without checking.
  Json out = Json::object();
  if (!args.is_object()) return out;
  for (const auto& [k, v] : args.items()) {
    if (!IsReserved(k)) out[k] = v;
  }
  return out;
}

// A missing key, a value of another type and an empty string all read as "", so callers cannot
// tell them apart.
std::string StringArg(const Json& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t MillisSince(base::Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - t0).count();
}

// The engine's variables without the program's own secrets, with the spec's entries added;
// an entry overrides an inherited one. Variables without a PATH (a test's fixed set) lend the
// process's, so a bare program name can still be found.
std::vector<std::string> ChildEnv(const base::env::Vars& vars, const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  bool has_path = extra.contains("PATH");
  for (const std::string& inherited : vars.Environ()) {
    std::string_view entry(inherited);
    auto eq = entry.find('=');
    // An entry without "=" gives npos here, and substr then takes the whole entry as the name.
    std::string name(entry.substr(0, eq));
    // Overridden names are left out here rather than appended over later: with the same name twice
    // in the list, which value a child reads would depend on the child.
    if (extra.contains(name) || base::env::IsOwnSecret(name)) continue;
    has_path = has_path || name == "PATH";
    env.emplace_back(entry);
  }
  if (!has_path) {
    if (auto path = base::env::Get("PATH")) env.push_back("PATH=" + *path);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

// Doubles from one second: n = 0 gives 1, n = 1 gives 2, n = 5 gives 32, and from n = 6 on the 64
// is cut to 60. The exponent is limited before the shift, so a large n cannot overflow it; n must
// not be negative.
Duration RestartDelay(int n) {
  int exp = std::min(n, 6);
  auto secs = std::min<int64_t>(int64_t{1} << exp, 60);
  return std::chrono::seconds(secs);
}

// An id made of plain characters maps to itself plus ".log", so "files" gives files.log. Renaming
// rules here would send an existing service to a new log.
std::string LogFileName(std::string_view id) {
  auto safe = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '@' || c == '+';
  };
  constexpr std::size_t kMaxPlain = 200;  // with ".log", well inside a file name's limit
  bool plain = !id.empty() && id.size() <= kMaxPlain && id != "." && id != "..";
  for (unsigned char c : id) plain = plain && safe(c);
  if (plain) return std::string(id) + ".log";
  // Anything else keeps a readable part and a hash of the whole id, so two ids never share
  // a log and none reaches outside the folder.
  std::string out;
  // At most 64 bytes are kept, and each byte outside the allowed set becomes an underscore: "a/b"
  // turns into a_b followed by a dash and eight hex digits. A character of several bytes gives
  // several underscores.
  for (unsigned char c : id.substr(0, 64)) out.push_back(safe(c) ? static_cast<char>(c) : '_');
  uint32_t h = 2166136261u;
  // Runs over the whole id and not just the 64 bytes kept above, so long ids that differ only near
  // their end still get different input to the hash.
  for (unsigned char c : id) h = (h ^ c) * 16777619u;
  return fmt::format("{}-{:08x}.log", out, h);
}

// The order matters: first no new task may be added, then waiting tasks are woken and their
// connections and children ended, and only then are the threads joined. Joining first could wait
// as long as a child lives, and the tasks use this object until they return.
Supervisor::~Supervisor() {
  {
    std::lock_guard lk(tasks_mu_);
    closing_ = true;
    // request_stop runs the callback registered by RunService on this thread, which cancels that
    // task's context.
    for (auto& t : tasks_) t.thread.request_stop();
  }
  std::vector<std::shared_ptr<Running>> running;
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, loop] : loops_) {
      loop->stop = true;
      // Without this a Start that came after a Stop would still count as wanted, and the task
      // would begin again.
      loop->again = false;
      if (loop->attempt) running.push_back(loop->attempt);
      cancels.push_back(loop->cancel);
      loop->wake.notify_all();
    }
    // A connected remote service has no loop any more once its start task has ended, so it is
    // found only here. A running child appears in both places, hence the check for duplicates.
    for (auto& [id, r] : live_) {
      if (std::find(running.begin(), running.end(), r) == running.end()) running.push_back(r);
    }
  }
  // Done after mu_ is released, because the tasks need that lock to notice the stop and clean up.
  for (auto& cancel : cancels) cancel();
  for (auto& r : running) {
    r->stop = true;
    r->client->Close();
    if (r->proc) (void)procgroup::KillTreeOf(&*r->proc);
  }
  std::list<Task> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    // The list is moved out so the joins hold no lock: a Spawn arriving meanwhile can take
    // tasks_mu_, see closing_ and return.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Also clears away tasks that have ended, so the list does not grow with each start and stop.
void Supervisor::Spawn(std::function<void(std::stop_token)> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lk(tasks_mu_);
    if (closing_) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (*it->done) {
        // The iterator steps on before its node moves to the other list; advanced afterwards, it
        // would walk through finished instead of tasks_.
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
    // Shared between the thread and its list entry, so the thread can set the flag without a
    // reference to the entry, which may be moved to another list.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token st) {
                            fn(st);
                            *done = true;
                          }),
                          done});
  }
  for (auto& t : finished) t.thread.join();  // already returned
}

bool Supervisor::Stopping(const std::shared_ptr<Loop>& loop) {
  std::lock_guard lk(mu_);
  return loop->stop;
}

// Returns true only when the delay has passed and nothing asks for an end; callers take false as
// the order to leave their loop.
bool Supervisor::Wait(std::stop_token st, Duration d, const std::shared_ptr<Loop>& loop) {
  // The Sleep hook, when set, replaces the wait and is not woken by loop->wake, so the stop flags
  // are read after it returns.
  if (Sleep) return Sleep(st, d) && !st.stop_requested() && !Stopping(loop);
  std::unique_lock lk(mu_);
  // Ends early on shutdown through the token or on Stop through wake. Both flags are read again
  // below, because the result of the wait does not tell a timeout from a shutdown.
  loop->wake.wait_for(lk, st, d, [&] { return loop->stop; });
  return !st.stop_requested() && !loop->stop;
}

void Supervisor::Publish(std::string_view topic, const std::string& id, Json data) {
  if (Bus) Bus->Publish(std::string(topic), id, std::move(data));
}

// The pointer is compared as well as the id, so a task cleaning up late cannot remove a newer
// connection that has taken the same id.
void Supervisor::RemoveLive(const std::string& id, const std::shared_ptr<Running>& r) {
  std::lock_guard lk(mu_);
  auto it = live_.find(id);
  if (it != live_.end() && it->second == r) live_.erase(it);
}

// The registry is written before the event goes out, so a listener that looks the service up finds
// it stopped. An error text already recorded stays.
void Supervisor::RecordStopped(const std::string& id) {
  Reg->Update(id, [](registry::ServiceState& s) {
    s.Status = "stopped";
    s.PID = 0;
  });
  Publish("service.stopped", id, Json());
}

void Supervisor::MountInproc(const std::string& id, const std::string& surface, std::vector<ToolSchema> tools,
                             InprocHandler handler) {
  registry::ServiceSpec spec;
  spec.ID = id;
  spec.Kind = "inproc";
  spec.Surface = surface;
  spec.Enabled = true;
  Reg->Register(spec);
  // Counted first, because the tools are moved into the list on the next line.
  const auto count = tools.size();
  auto list = registry::MakeToolList(std::move(tools));
  Reg->Update(id, [&](registry::ServiceState& st) {
    st.Status = "running";
    st.Tools = list;
  });
  {
    std::lock_guard lk(mu_);
    // From now on Start ignores this id, as there is no child or connection to start. Mounting the
    // same id again replaces the handler.
    inproc_[id] = std::move(handler);
  }
  Publish("service.running", id, Json{{"kind", "inproc"}, {"tools", count}});
}

void Supervisor::StartAll() {
  for (const auto& st : Reg->List()) {
    if (st.Spec.Enabled) Start(st.Spec.ID);
  }
}

// The checks and the new entry in loops_ happen under one lock, so two calls at the same time
// still lead to a single task.
void Supervisor::Start(const std::string& id) {
  if (!Reg->Get(id)) return;
  auto loop = std::make_shared<Loop>();
  {
    std::lock_guard lk(mu_);
    if (inproc_.contains(id)) return;
    if (auto it = loops_.find(id); it != loops_.end()) {
      // A start task runs already. After a Stop it begins again once the old child is gone,
      // so a quick off-and-on still ends "on" with a single child.
      if (it->second->stop) it->second->again = true;
      return;
    }
    // Live without a loop means a remote service that is connected and whose start task has
    // finished.
    if (live_.contains(id)) return;
    // Entered before the task exists, so a Stop that comes before the thread runs finds the loop
    // and sets its flag, which RunService reads first.
    loops_[id] = loop;
  }
  Spawn([this, id, loop](std::stop_token tok) { StartLoop(tok, id, loop); });
}

// For a child process this blocks until the child is gone, or kills its whole process tree once
// StopGrace has passed. For a remote service it returns without waiting.
void Supervisor::Stop(const std::string& id) {
  std::shared_ptr<Running> r;
  base::CancelFunc cancel;
  bool remote_live = false;
  {
    std::lock_guard lk(mu_);
    auto lit = loops_.find(id);
    if (lit != loops_.end()) {
      Loop& loop = *lit->second;
      loop.stop = true;  // a restart waiting out its delay does not happen either
      loop.again = false;
      r = loop.attempt;
      cancel = loop.cancel;
      loop.wake.notify_all();
    }
    // Only entries without a process are removed here. A child's entry must stay until its watcher
    // has seen the exit, because the wait below takes its removal as the sign.
    if (auto it = live_.find(id); it != live_.end() && !it->second->proc) {
      // A connected remote service. Stop records the stop itself unless its start task is still
      // announcing it as running; that task records the stop after its announcement.
      r = it->second;
      live_.erase(it);
      remote_live = lit == loops_.end() || lit->second->attempt != r;
    }
    if (lit == loops_.end() && !remote_live) return;
  }
  cancel();        // a handshake in flight ends now
  if (!r) return;  // before attach or in a restart delay: the start task ends by itself
  // Set before Close, so that the task sees the flag when the child exits as a result and records
  // a stop instead of a crash.
  r->stop = true;  // never "closed" twice: a flag, set again harmlessly
  r->client->Close();
  if (remote_live) {
    Reg->Update(id, [](registry::ServiceState& st) { st.Status = "stopped"; });
    Publish("service.stopped", id, Json());
    return;
  }
  if (!r->proc) return;  // a remote handshake: its task records the stop
  // The watcher removes the entry once the child has exited.
  const auto deadline = base::Clock::now() + StopGrace;
  while (true) {
    {
      std::lock_guard lk(mu_);
      auto it = live_.find(id);
      // A different object under the same id means the old child has gone and the service was
      // started again, so there is nothing left to wait for or to kill.
      if (it == live_.end() || it->second != r) return;
    }
    if (base::Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::min<Duration>(100ms, deadline - base::Clock::now()));
  }
  (void)procgroup::KillTreeOf(&*r->proc);
}

// Services are stopped one after another, so with children that do not exit by themselves this can
// take StopGrace for each of them, plus the wait at the end.
void Supervisor::StopAll() {
  for (const auto& st : Reg->List()) Stop(st.Spec.ID);
  // A service still starting, or waiting out a restart delay, records its stop from its own task:
  // wait for those tasks (bounded), so every stop is on record when this returns.
  const auto deadline = base::Clock::now() + StopGrace;
  while (base::Clock::now() < deadline) {
    {
      std::lock_guard lk(mu_);
      // A task removes its loop as its last step, after it has recorded the outcome, so an empty
      // map means nothing is pending.
      if (loops_.empty()) return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Used when a service never got as far as running; the exit of a running child is reported by
// RunService as service.crashed instead.
void Supervisor::Fail(const std::string& id, const std::string& message) {
  Reg->Update(id, [&](registry::ServiceState& st) {
    st.Status = "crashed";
    st.Error = message;
  });
  Publish("service.error", id, Json{{"error", message}});
}

// Only an authorization challenge leads to needs_auth, a status that Run reads later to word its
// error. The registry gets a fixed text, while the details of the challenge go out with the event
// alone.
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

// Reads the owners from the registry, so this service's tool list must be stored there before the
// call. The first owner serves the tool: with owners a and b, a report for b marks the tool as
// shadowed and sets an error, while a report for a lists the clash without one.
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
  // The state first, so whoever hears of the clash finds it recorded.
  if (!shadowed.empty()) {
    std::string text = "tool name clash — these are shadowed by another server: " + base::Join(shadowed, ", ");
    Reg->Update(id, [&](registry::ServiceState& st) {
      // An error that is already recorded is kept, as it says more about the service's state than
      // a name clash does.
      if (st.Error.empty()) st.Error = text;
    });
  }
  Publish("service.tool_collision", id, Json{{"collisions", entries}});
}

// Testing again and removing the loop happen under one lock. A Start therefore either finds the
// loop and sets again in time, or finds none and creates a new one; no request falls in between.
void Supervisor::StartLoop(std::stop_token st, std::string id, std::shared_ptr<Loop> loop) {
  while (true) {
    RunService(st, id, loop);
    std::lock_guard lk(mu_);
    if (loop->again && !st.stop_requested()) {
      loop->again = false;
      loop->stop = false;
      continue;
    }
    if (auto it = loops_.find(id); it != loops_.end() && it->second == loop) loops_.erase(it);
    return;
  }
}

namespace {

// Opens a service's log for appending without following a planted link or blocking on a
// FIFO; -1 when that is not a regular file that can be opened.
int OpenLog(const std::string& dir, const std::string& id) {
  if (dir.empty() || !base::MakeOwnerDir(dir)) return -1;
  std::string path = (std::filesystem::path(dir) / LogFileName(id)).string();
  // Without O_NONBLOCK, opening a FIFO that has no reader would hang here; with it the open fails
  // at once.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat sb {};
  // Checks the open descriptor rather than the path, so the file examined is the one that will be
  // written.
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  // The flag was needed for the open only. The child shares this open file, so leaving it set
  // would change how its writes behave.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// Body of a service's task: one turn of the loop is one child, from start to exit. The restart
// count n lasts for the whole call and is not set back after a good run, so the limit covers all
// restarts since the service was started.
void Supervisor::RunService(std::stop_token st, const std::string& id, const std::shared_ptr<Loop>& loop) {
  // Ends the watcher's wait and every handshake at shutdown.
  auto [task_ctx, cancel_task] = base::WithCancel(base::Context::Background());
  // If the stop was requested before this line, the callback runs at once inside the constructor,
  // so an early shutdown is not missed.
  std::stop_callback on_stop(st, [cancel = cancel_task] { cancel(); });

  int n = 0;
  while (true) {
    if (st.stop_requested() || Stopping(loop)) return;
    // Read again on each turn, so a changed spec takes effect at the next restart. The spec
    // reference below points into state, which must therefore live through the turn.
    auto state = Reg->Get(id);
    if (!state) return;
    const registry::ServiceSpec& spec = state->Spec;
    // This attempt's handshake ends with Stop as well as with shutdown.
    auto [attempt_ctx, cancel_attempt] = base::WithCancel(task_ctx);
    {
      std::lock_guard lk(mu_);
      // The flag is tested in the same lock that stores the cancel function: a Stop either came
      // earlier and is seen here, or comes later and finds something to cancel.
      if (loop->stop) return;
      loop->cancel = cancel_attempt;
    }
    if (spec.Kind == "mcp_http" || spec.Kind == "mcp_sse") {
      StartHTTPService(id, n, loop, attempt_ctx);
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
    cmd.env = ChildEnv(Env, spec.Env);
    cmd.in = procgroup::Stdio::Pipe();
    cmd.out = procgroup::Stdio::Pipe();
    int log_fd = OpenLog(LogDir, id);
    // Standard input and output carry the protocol, so only the error stream goes to the log. A
    // log that cannot be opened does not keep the service from starting.
    cmd.err = log_fd >= 0 ? procgroup::Stdio::Fd(log_fd) : procgroup::Stdio::Null();
    // Its own process group, so that stopping it ends what it started too (npx, uvx, shells).
    procgroup::ConfigureCancel(&cmd);
    // No child outlives the engine, however and whenever it ends.
    auto started = procgroup::StartAdopted(std::move(cmd));
    // The child has its own copy; keeping this one open would leak a descriptor with each restart.
    if (log_fd >= 0) ::close(log_fd);
    // A program that cannot be started is not tried again, unlike one that fails its handshake or
    // exits later.
    if (!started) {
      Fail(id, "start: " + registry::ExecNotFoundMessage(spec.Command[0], started.error()));
      return;
    }
    procgroup::Process proc = *started;

    // From here on a child exists, so each way out has to end it and wait for it, or it would stay
    // behind as a running or defunct process.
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
    bool stopped_early;
    {
      std::lock_guard lk(mu_);
      // Testing for a stop and registering the attempt share one lock. A Stop before this point is
      // noticed here; one after it finds the attempt and closes its client.
      stopped_early = loop->stop || st.stop_requested();
      if (!stopped_early) {
        loop->attempt = running;
        live_[id] = running;
      }
    }
    if (stopped_early) {
      running->client->Close();
      (void)procgroup::KillTreeOf(&proc);
      (void)proc.Wait();
      RecordStopped(id);
      return;
    }
    auto forget_attempt = [&] {
      std::lock_guard lk(mu_);
      if (loop->attempt == running) loop->attempt = nullptr;
    };

    std::optional<std::string> handshake_error;
    std::vector<ToolSchema> tools;
    // Each of the two steps has its own HandshakeTimeout, so a slow server can take up to twice
    // that long before it counts as failed.
    if (auto init = running->client->Initialize(attempt_ctx, HandshakeTimeout); !init) {
      handshake_error = "mcp handshake: " + init.error().Message();
    } else if (auto listed = running->client->ListTools(attempt_ctx, HandshakeTimeout); !listed) {
      handshake_error = "tools/list: " + listed.error().Message();
    } else {
      tools = std::move(*listed);
    }

    if (handshake_error) {
      // Stop and shutdown also make the handshake fail, by cancelling or closing it, so the flags
      // decide whether the error is recorded as a failure.
      bool stopped = running->stop.load() || Stopping(loop) || st.stop_requested();
      running->client->Close();
      (void)procgroup::KillTreeOf(&proc);
      (void)proc.Wait();
      RemoveLive(id, running);
      forget_attempt();
      if (stopped) {
        // Stop came during the handshake: the service is stopped, not failed.
        RecordStopped(id);
        return;
      }
      Fail(id, *handshake_error);
      // n counts the restarts already made and n + 1 the one that would follow. With a limit of 3
      // the child starts with n = 0, 1, 2 and 3; when the last of these fails, 4 > 3 ends the
      // attempts.
      if (n + 1 > kRestartLimit) {
        Publish("service.gave_up", id, Json{{"restarts", n}});
        return;
      }
      if (!Wait(st, RestartDelay(n), loop)) return;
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
      // The list is shared with the registry, while tools itself is kept for the collision report
      // below.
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
      // This wait has no context, because task_ctx is cancelled already and the killed child must
      // still be reaped.
      waited = proc.Wait();
    }
    // Removing the entry is what releases a Stop that is polling for the child's end.
    RemoveLive(id, running);
    forget_attempt();
    // An exit after a stop request is not a crash, whatever the exit status was.
    if (running->stop || Stopping(loop)) {
      RecordStopped(id);
      return;
    }
    // Kept when the child ends without an error: that still counts as a crash and uses up a
    // restart.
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
    if (!Wait(st, RestartDelay(n), loop)) return;
    ++n;
  }
}

// Makes a single attempt: a failure is recorded and not retried until the service is started
// again. After a success the task ends too, and the entry in live_ keeps the connection.
void Supervisor::StartHTTPService(const std::string& id, int n, const std::shared_ptr<Loop>& loop,
                                  const base::Context& ctx) {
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
  // The hook, id and address are captured by value, because the client keeps this function after
  // the local state has gone.
  if (Token) token = [hook = Token, id, url = spec.URL](std::string_view rejected) { return hook(id, url, rejected); };
  auto client = spec.Kind == "mcp_sse" ? mcpclient::AttachSSE(spec.URL, spec.Headers, token, HandshakeTimeout, ctx)
                                       : mcpclient::AttachHTTP(spec.URL, spec.Headers, token);
  if (!client) {
    // The attach can itself fail because Stop or shutdown cancelled ctx, which must not be shown
    // as an error of the server.
    if (Stopping(loop) || ctx.Done()) {
      RecordStopped(id);
      return;
    }
    FailRemote(id, client.error());
    return;
  }
  auto& c = *client;
  auto running = std::make_shared<Running>();
  running->client = c;
  {
    std::lock_guard lk(mu_);
    // With a stop already requested the attempt is not published; the check further down then
    // closes the client.
    if (!loop->stop) loop->attempt = running;
  }
  // Common end of a failed connection: close the client, withdraw the attempt, then decide between
  // stopped and failed.
  auto failed = [&](std::string_view what, const base::Error& err) {
    c->Close();
    {
      std::lock_guard lk(mu_);
      if (loop->attempt == running) loop->attempt = nullptr;
    }
    // A Stop (or shutdown) during the handshake is a stop, not a failure.
    if (running->stop || Stopping(loop) || ctx.Done()) {
      RecordStopped(id);
      return;
    }
    // The wrapping adds which step failed; FailRemote still has to find an authorization challenge
    // inside the wrapped error.
    FailRemote(id, base::Wrap(what, err));
  };
  if (Stopping(loop)) {
    // The error given here is not reported, since the stop flag makes failed record a stop.
    failed("mcp handshake", base::kCanceled);
    return;
  }
  if (auto init = c->Initialize(ctx, HandshakeTimeout); !init) {
    failed("mcp handshake", init.error());
    return;
  }
  auto tools = c->ListTools(ctx, HandshakeTimeout);
  if (!tools) {
    failed("tools/list", tools.error());
    return;
  }
  // The connection is live before it is announced, so a call made on hearing "running" finds
  // it. It stays this task's attempt until the announcement is out: a Stop meanwhile closes it
  // and leaves the stop for this task to record, after the "running" it follows.
  bool refused;
  {
    std::lock_guard lk(mu_);
    // Catches a Stop that came after the last check, before the connection becomes visible to
    // calls.
    refused = loop->stop;
    if (!refused) live_[id] = running;
  }
  if (refused) {
    failed("mcp handshake", base::kCanceled);
    return;
  }
  const auto count = tools->size();
  auto list = registry::MakeToolList(*tools);
  Reg->Update(id, [&](registry::ServiceState& s) {
    s.Status = "running";
    s.Error.clear();
    s.Tools = list;
  });
  Publish("service.running", id, Json{{"tools", count}, {"remote", true}});
  bool stopped;
  {
    std::lock_guard lk(mu_);
    // Withdrawing the attempt and reading the flag under one lock settles who records the stop. A
    // Stop before this is recorded below; a later one finds the attempt gone and records it
    // itself.
    if (loop->attempt == running) loop->attempt = nullptr;
    stopped = loop->stop;
  }
  if (stopped) {
    RecordStopped(id);
    return;
  }
  ReportCollisions(id, *tools);
}

// Decides whether the subject may use the tool and which service serves it, then passes the call
// to Run.
CallResult Supervisor::CallToolFor(const base::Context& ctx, const std::string& tool, const Json& args,
                                   const authz::Subject& subject) {
  authz::Decision d;
  if (Policy) {
    d = Policy->Decide(tool, subject);
  } else {
    // Without a configured policy, one is built for this call from the registry's current state.
    authz::Policy p(std::make_shared<authz::RegistryState>(Reg.get()));
    d = p.Decide(tool, subject);
  }
  if (!d.OK) {
    // A refused call publishes a result without a preceding tool.call, with zero milliseconds
    // because nothing ran.
    Publish("tool.result", d.Service, Json{{"tool", tool}, {"ms", 0}, {"error", d.Message}, {"reason", d.Reason}});
    return CallResult{"", {}, authz::MakeDenied(d)};
  }
  // The model never picks its own session or approval mode: whatever it put under the
  // reserved names goes, and only the caller's values (from the subject) come back in.
  Json call_args = Stripped(args);
  // An empty value leaves the key out altogether, so a receiver sees a missing argument and not an
  // empty one.
  if (!subject.Session.empty()) call_args[std::string(kSessionArg)] = subject.Session;
  if (!subject.ApprovalMode.empty()) call_args[std::string(kApprovalModeArg)] = subject.ApprovalMode;
  if (!subject.CurrentMessageID.empty()) call_args[std::string(kCurrentMessageArg)] = subject.CurrentMessageID;
  return Run(ctx, d.Service, tool, call_args);
}

// An in-process handler takes precedence over a live connection of the same name. Either is copied
// under the lock and used after it is released, so a long call does not hold up Stop, and the
// shared pointer keeps the connection object alive if Stop removes it meanwhile.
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
      // An exception takes the same shape as an error returned by the handler, so the code below
      // treats both alike.
      result = Json{{"error", e.what()}};
    }
    std::string text;
    try {
      text = base::json::Marshal(result);
    } catch (const std::exception&) {
      // A result that cannot be serialised gives an empty text, and the tool.result event still
      // goes out.
      text.clear();
    }
    Json data{{"tool", tool}, {"ms", MillisSince(t0)}};
    if (result.is_object()) {
      auto it = result.find("error");
      // Only a non-empty string under "error" marks the event as failed; other types under that
      // key are ignored.
      if (it != result.end() && it->is_string() && !it->get<std::string>().empty()) data["error"] = *it;
    }
    Publish("tool.result", service, std::move(data));
    // A handler's error stays inside the returned text, and the error field of the result is left
    // empty.
    return CallResult{std::move(text), {}, std::nullopt};
  }

  if (running) {
    const std::string session = StringArg(args, kSessionArg);
    const std::string mode = StringArg(args, kApprovalModeArg);
    // A remote service does not receive the reserved arguments; session and mode go to the gate
    // instead. An in-process handler, by contrast, gets args with them included.
    Json outgoing = Stripped(args);
    if (Gate) {
      // Runs before tool.call is published and before the clock starts, so time spent waiting in
      // the gate is not counted as the tool's. A refusal publishes only a result.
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

  // Nothing can serve the call at this point; the state is read only to choose the message.
  auto state = Reg->Get(service);
  if (state && state->Status == "needs_auth") {
    return CallResult{
        "", {}, base::Errorf("{} needs authorization: open Settings → MCP and sign in to {}", tool, service)};
  }
  return CallResult{"", {}, base::Errorf("service {} is not running", base::QuoteGo(service))};
}

}  // namespace tovrani::supervisor
