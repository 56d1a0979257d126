/*
 * Starts llama-server processes, waits until they are ready, tracks them by port and stops them.
 * Spawn adopts a matching server already on the port or starts a detached one; background tasks
 * and the stderr reader then report bound port, readiness and exit as events on one channel, and
 * the first to arrive decides what happens next. A tracked server is kept twice, as a process
 * under table_mu and as a pid under pid_mu; the pids are mirrored to a file that SetupReaper reads
 * at engine start. SpawnLlamaOnFreePort repeats Spawn on further ports, judging by the kind of
 * error.
 */
#include "runtime/local/spawn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <variant>

#include "base/chan.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "net/http_client.hpp"
#include "net/port.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/local/detect.hpp"
#include "runtime/local/servers.hpp"
#include "runtime/local/spawn_internal.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::runtime::local {

using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kTailMax = 8192;

// Keeps the last max bytes a server wrote to standard error; on_port hears the port the server
// names once it listens (set before the start, for a server started on port 0).
struct TailWriter {
  std::mutex mu;
  std::string buf;
  std::size_t max = kTailMax;
  std::function<void(int)> on_port;
  // Lets on_port fire once only; the same line would otherwise be found again with each later
  // chunk.
  bool told = false;
  void Write(std::string_view chunk) {
    std::optional<int> port;
    {
      std::lock_guard lk(mu);
      buf.append(chunk);
      // Searches the whole buffer, since the line may arrive split over several chunks, and does
      // so before the cut below, which could drop it when a chunk is large.
      if (on_port && !told && (port = BoundPort(buf))) told = true;
      if (buf.size() > max) buf.erase(0, buf.size() - max);
    }
    // Called after the lock is released, so the callback cannot deadlock on mu.
    if (port) on_port(*port);
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return std::string(base::TrimSpace(buf));
  }
};

// Pids are reused, so a recorded number alone proves nothing; the command line is checked before a
// process is adopted or killed on the strength of a record.
bool IsLlamaServer(int pid) { return base::Contains(procgroup::CommandLine(pid), "llama-server"); }

std::string BaseName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsExistingFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The model file a running llama-server reports in /props, or empty.
std::string ReportedModel(const std::string& base_url) {
  net::Client client;
  client.timeout = 2s;
  auto resp = client.Get(base::Context::Background(), base_url + "/props");
  if (!resp) return "";
  auto body = resp->ReadAll(1 << 20);
  resp->Close();
  // Every failure gives "", which CheckAdoptable takes as "reports no model" and answers by
  // looking at the recorded pid.
  if (!body || resp->status >= 300) return "";
  auto obj = base::json::ParseObject(*body);
  if (!obj) return "";
  return base::json::GetString(*obj, "model_path");
}

// A server answering on the port is taken only when it is ours for this model: its reported
// model file is this file (same path or same base name), or, when it reports none, it is the
// llama-server this process recorded for the port.
Status CheckAdoptable(LlamaTable& servers, const Spec& spec, const std::string& base_url) {
  std::string reported = ReportedModel(base_url);
  if (!reported.empty()) {
    // Folders are ignored in the second test: a server that reports /a/m.gguf is taken for
    // /b/m.gguf.
    if (reported == spec.ModelPath || BaseName(reported) == BaseName(spec.ModelPath)) return {};
    return base::Failf("port {} already serves {}, not {}", spec.Port, BaseName(reported), BaseName(spec.ModelPath));
  }
  int pid = servers.RecordedPID(spec.Port);
  if (pid > 0 && procgroup::Alive(pid) && IsLlamaServer(pid)) return {};
  return base::Failf("port {} is in use by a server that is not a llama-server started for {}", spec.Port,
                     BaseName(spec.ModelPath));
}

// Whether a server that exited before it was ready lost its port to another program: it said
// so, or the port is held now.
bool LostItsPort(const Spec& spec, const std::string& stderr_tail) {
  std::string t = base::ToLower(stderr_tail);
  return base::Contains(t, "address already in use") || base::Contains(t, "couldn't bind") ||
         net::PortTaken(spec.Host, spec.Port);
}

// What can happen to a starting server. Ready comes from the readiness poll and also carries its
// failure when time ran out; Exited comes from the process waiter, Bound from the stderr reader.
struct Ready {
  Status result;
};
struct Exited {
  procgroup::ExitStatus status;
};
struct Bound {
  int port;
};
using SpawnEvent = std::variant<Ready, Exited, Bound>;

}  // namespace

std::optional<int> BoundPort(std::string_view log) {
  constexpr std::string_view kListening = "HTTP server is listening, ";
  constexpr std::string_view kPort = ", port: ";
  const auto at = log.find(kListening);
  if (at == std::string_view::npos) return std::nullopt;
  // Waits for the end of the line: a chunk that stops in the middle of the number, at "port: 412",
  // would otherwise be read as port 412.
  const auto end = log.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = log.substr(at, end - at);
  const auto p = line.find(kPort);
  if (p == std::string_view::npos) return std::nullopt;
  int port = 0;
  const char* first = line.data() + p + kPort.size();
  auto [ptr, ec] = std::from_chars(first, line.data() + line.size(), port);
  // Parsing stops at the first character that is not a digit, so text after the number does no
  // harm; no digits, 0 and numbers above 65535 give no port.
  if (ec != std::errc() || ptr == first || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Two kinds of failure that SpawnLlamaOnFreePort tells apart: with kPortTaken nothing was started,
// because the port was already in use; with kAddressInUse a server was started and exited after
// losing the port.
const base::Error kPortTaken = base::Error::Sentinel("port taken");
const base::Error kAddressInUse = base::Error::Sentinel("address already in use");

// ---- background tasks ----

void PackageTasks::Go(std::function<void(const base::Context&)> fn) { group_.Go(std::move(fn)); }

// Runs fn with a context that ends when either the object's stop or the caller's ctx does.
void PackageTasks::Go(const base::Context& ctx, std::function<void(const base::Context&)> fn) {
  Go([ctx, fn = std::move(fn)](const base::Context& stop) {
    auto [both, cancel] = base::WithCancel(stop);
    // Passes the end of ctx on to the combined context. The hook is removed once fn returns, so a
    // long-lived ctx does not collect hooks of finished tasks.
    auto id = ctx.OnDone([cancel] { cancel(); });
    fn(both);
    ctx.RemoveOnDone(id);
    cancel();
  });
}

// ---- the table and the pid file ----

void LlamaTable::WritePIDFileLocked() {
  // The caller holds pid_mu. Until SetupReaper has named the file, the pids live in memory only.
  // The file maps port to pid, as in {"8081":4242}, and a failed write is ignored.
  if (pid_file.empty()) return;
  base::json::Json obj = base::json::Json::object();
  for (const auto& [port, pid] : pids) obj[std::to_string(port)] = pid;
  (void)base::WriteFileAtomic(pid_file, base::json::Marshal(obj), static_cast<std::filesystem::perms>(0600));
}

void LlamaTable::Record(int port, int pid) {
  std::lock_guard lk(pid_mu);
  pids[port] = pid;
  WritePIDFileLocked();
}

void LlamaTable::Forget(int port) {
  std::lock_guard lk(pid_mu);
  pids.erase(port);
  WritePIDFileLocked();
}

// Removes the entry only if it still holds this pid: the late watcher of a dead server must not
// drop the one since started on the same port.
void LlamaTable::ForgetPID(int port, int pid) {
  std::lock_guard lk(pid_mu);
  auto it = pids.find(port);
  if (it == pids.end() || it->second != pid) return;
  pids.erase(it);
  WritePIDFileLocked();
}

int LlamaTable::RecordedPID(int port) {
  std::lock_guard lk(pid_mu);
  auto it = pids.find(port);
  return it == pids.end() ? 0 : it->second;
}

// The same rule for the process table, which has its own lock; the two locks are never held
// together here.
void LlamaTable::ForgetIfSame(int port, int pid) {
  std::lock_guard lk(table_mu);
  auto it = table.find(port);
  if (it != table.end() && it->second.Pid() == pid) table.erase(it);
}

// ---- the object ----

Servers::Servers()
    : llama_(std::make_unique<LlamaTable>()),
      ollama_(std::make_unique<OwnedOllama>()),
      embed_(std::make_unique<EmbedderPass>()),
      tasks_(std::make_unique<PackageTasks>()) {}

// The tasks go first (declared last): their waits end and they are joined while the states
// they touch are still there. No server is stopped.
Servers::~Servers() = default;

std::size_t Servers::BackgroundTasks() const { return tasks_->Running(); }

// ---- Spec ----

std::string Spec::base() const { return fmt::format("http://{}:{}", Host.empty() ? "127.0.0.1" : Host, Port); }

std::vector<std::string> Spec::args() const {
  std::vector<std::string> a = {"-m",     ModelPath,           "--host", Host.empty() ? "127.0.0.1" : Host,
                                "--port", std::to_string(Port)};
  if (Embedding) {
    a.insert(a.end(),
             {"--embeddings", "--pooling", "mean", "--parallel", "2", "--batch-size", "2048", "--ubatch-size", "2048"});
    if (CtxSize > 0) a.insert(a.end(), {"--ctx-size", std::to_string(CtxSize)});
    if (GPULayers > 0) a.insert(a.end(), {"-ngl", std::to_string(GPULayers)});
  } else {
    a.insert(a.end(),
             {"--parallel", "1", "--jinja", "--cache-reuse", std::to_string(CacheReuse == 0 ? 256 : CacheReuse),
              "--reasoning-format", ReasoningFormat.empty() ? "auto" : ReasoningFormat});
    if (!MMProj.empty()) a.insert(a.end(), {"--mmproj", MMProj});
    if (!ChatTemplate.empty()) a.insert(a.end(), {"--chat-template", ChatTemplate});
    if (CtxSize > 0) a.insert(a.end(), {"--ctx-size", std::to_string(CtxSize)});
    if (GPULayers > 0) a.insert(a.end(), {"-ngl", std::to_string(GPULayers)});
    if (FlashAttn) a.insert(a.end(), {"--flash-attn", "on"});
  }
  a.insert(a.end(), ExtraArgs.begin(), ExtraArgs.end());
  return a;
}

// ---- probes and checks ----


bool reachable(const std::string& url, std::chrono::milliseconds timeout) {
  return reachable(base::Context::Background(), url, timeout);
}

bool reachable(const base::Context& ctx, const std::string& url, std::chrono::milliseconds timeout) {
  net::Client client;
  client.timeout = timeout;
  auto resp = client.Get(ctx, url);
  if (!resp) return false;
  resp->Close();
  // Any answer below 500 counts, even a 404; a 503, as a server may send while it loads its model,
  // does not, so waitReady goes on polling.
  return resp->status < 500;
}

// Probes until url answers, limit is used up or ctx ends; a canceled wait returns the same timeout
// error. A limit of zero makes no probe at all.
Status waitReady(const base::Context& ctx, const std::string& url, std::chrono::milliseconds limit,
                 std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !ctx.Done()) {
    if (reachable(ctx, url, std::min<std::chrono::milliseconds>(2s, limit))) return {};
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // The pause never passes the deadline: with an interval of 300 ms and 100 ms left it sleeps
    // 100 ms, and the loop then ends without another probe.
    if (!base::SleepFor(ctx, std::min<std::chrono::steady_clock::duration>(interval, left))) break;
  }
  return base::Failf("timeout waiting for {}", url);
}

Status checkGGUFMagic(const std::string& path) {
  // Without blocking: a FIFO named like a model must not hold the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(base::SysError("open " + path, errno));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the check and the read concern the same
  // file. Folders, FIFOs and devices are refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Failf("{}: not a regular file", path);
  }
  char head[4];
  std::size_t got = 0;
  int err = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal; the loop goes on
  // until it has four bytes, the file ends or a real error occurs.
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < sizeof head) {
    // Tells three cases apart: a read error, an empty file ("EOF") and a file of one to three
    // bytes ("unexpected EOF").
    std::string cause = err != 0 ? std::strerror(err) : (got == 0 ? "EOF" : "unexpected EOF");
    return base::Failf("read model header: {}", cause);
  }
  if (std::string_view(head, 4) == "GGUF") return {};
  std::string shown;
  for (char c : std::string_view(head, 4)) {
    auto u = static_cast<unsigned char>(c);
    // Bytes outside printable ASCII appear as dots, so a binary header cannot garble the message,
    // while the "<!DO" of an HTML page stays readable.
    shown.push_back(u < 32 || u > 126 ? '.' : c);
  }
  return base::Failf(
      "not a valid GGUF: {} begins with {}, not \"GGUF\" — the file is corrupt or an HTML/error page saved as .gguf; "
      "delete it and re-download from a direct link",
      BaseName(path), base::QuoteGo(shown));
}

// Blank lines are dropped before counting: with n = 2, "a\n\nb\nc\n" gives "b | c".
std::string lastLines(std::string_view text, int n) {
  std::vector<std::string> lines;
  for (const auto& l : base::Split(base::TrimSpace(text), "\n")) {
    std::string t(base::TrimSpace(l));
    if (!t.empty()) lines.push_back(std::move(t));
  }
  if (static_cast<int>(lines.size()) > n) lines.erase(lines.begin(), lines.end() - n);
  return base::Join(lines, " | ");
}

// ---- the executable ----

std::string LlamaBinPath(const base::env::Vars& vars, const std::string& configured) {
  auto env = [&vars](const char* name) { return std::string(base::TrimSpace(vars.GetOr(name))); };
  // The search path comes from vars, not from this process. The first candidate that resolves
  // wins: the two variables, the configured path, "llama-server" on the search path, then two
  // fixed places. A candidate that is set but not found is passed over without an error.
  const std::string path = vars.GetOr("PATH");
  for (const std::string& c :
       {env("TOVRANI_LLAMA_SERVER_BIN"), env("TOVRANI_LLAMA_BIN"), std::string(base::TrimSpace(configured))}) {
    if (c.empty()) continue;
    // A name with a backslash is returned as it stands, without a lookup, so the caller may get a
    // path that does not exist.
    if (c.find('\\') != std::string::npos) return c;
    if (auto found = procgroup::LookPath(c, path)) return *found;
  }
  if (auto found = procgroup::LookPath("llama-server", path)) return *found;
  for (const std::string& c :
       {vars.GetOr("HOME") + "/llama/llama.cpp/build/bin/llama-server", std::string("/usr/local/bin/llama-server")}) {
    if (IsExistingFile(c)) return c;
  }
  return "";
}

// ---- servers ----

bool Healthy(std::string_view base_url) {
  std::string b(base_url);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return reachable(b + "/health", 2s);
}

// The entry leaves the table under the lock and the process is killed after it is released, so of
// two concurrent calls for one port only one finds it and returns true. The pid record is dropped
// even when the table holds no process.
bool Servers::Stop(int port) {
  std::optional<procgroup::Process> proc;
  {
    std::lock_guard lk(llama_->table_mu);
    auto it = llama_->table.find(port);
    if (it != llama_->table.end()) {
      proc = it->second;
      llama_->table.erase(it);
    }
  }
  llama_->Forget(port);
  if (!proc) return false;
  (void)proc->Kill();
  return true;
}

int Servers::StopAll() {
  // The ports are copied first because Stop takes table_mu itself and erases entries; calling it
  // inside the loop over the table would deadlock.
  std::vector<int> ports;
  {
    std::lock_guard lk(llama_->table_mu);
    for (const auto& [port, proc] : llama_->table) ports.push_back(port);
  }
  int stopped = 0;
  for (int port : ports) stopped += Stop(port) ? 1 : 0;
  return stopped;
}

namespace {

// For a server started on port 0: the port it names, or the event that came first instead (its
// exit). A start canceled or never naming a port within its limit is killed.
Result<std::optional<SpawnEvent>> AwaitBoundPort(const base::Context& ctx, base::Chan<SpawnEvent>& events,
                                                 procgroup::Process& proc, int* port, std::chrono::milliseconds limit) {
  auto [wait, cancel] = base::WithTimeout(ctx, limit);
  auto ev = events.Recv(wait);
  cancel();
  if (!ev) {
    (void)proc.Kill();
    // wait ends both on the limit and with ctx, so ctx itself is asked which of the two it was.
    if (ctx.Done()) return Fail(base::Wrap("llama-server startup canceled", ctx.Err().value_or(base::kCanceled)));
    return Fail("timeout waiting for llama-server to name its port");
  }
  // A named port goes out through *port and the empty result tells Spawn to carry on; an exit is
  // handed back as the event to report.
  if (auto* b = std::get_if<Bound>(&*ev)) {
    *port = b->port;
    return std::nullopt;
  }
  return ev;
}

}  // namespace

// Works on a copy of the spec, so the caller's stays as it was. Order matters: adoption first,
// then the checks that need no process, then the start, the tracking and the wait. A server that
// fails or is canceled on the way is stopped and forgotten.
Result<std::string> Servers::Spawn(const base::Context& ctx, const Spec& in, int* bound) {
  Spec spec = in;
  // Port 0: the server binds a port of the kernel's choosing and names it on standard error.
  const bool any_port = spec.Port == 0;

  // An adopted server is returned without being entered in the table or the pid file, so Stop
  // kills it only if this object was already tracking it.
  if (!any_port && reachable(spec.base() + "/health", 1500ms)) {
    if (auto st = CheckAdoptable(*llama_, spec, spec.base()); !st)
      return Fail(base::WrapWith(st.error().Message(), kPortTaken));
    return spec.base();
  }
  // Zero layers means "choose for me". The probes read the variables the server will get, not
  // those of this process.
  if (spec.GPULayers == 0) {
    DetectProbes probes = RealDetectProbes();
    probes.getenv = [env = spec.Env](std::string_view name) { return env.GetOr(name); };
    spec.GPULayers = RecommendedGPULayers(probes);
  }
  const std::string& exe = spec.Bin;
  if (exe.empty()) {
    return Fail(
        "llama-server binary not found — set its path in Settings → Local Runtime (or TOVRANI_LLAMA_SERVER_BIN)");
  }
  if (!IsExistingFile(spec.ModelPath)) return base::Failf("model not found: {}", spec.ModelPath);
  if (auto st = checkGGUFMagic(spec.ModelPath); !st) return Fail(st.error());
  // Catches a program that holds the port without answering the health request above.
  if (!any_port && net::PortTaken(spec.Host, spec.Port)) {
    return Fail(base::WrapWith(fmt::format("port {} is in use by another program", spec.Port), kPortTaken));
  }

  auto tail = std::make_shared<TailWriter>();
  // Room for three, one for each sender: the bound port, the exit and the readiness result are
  // sent at most once each, so TrySend finds space even when nobody is receiving yet.
  auto events = std::make_shared<base::Chan<SpawnEvent>>(3);
  if (any_port) tail->on_port = [events](int port) { events->TrySend(Bound{port}); };
  procgroup::Command cmd;
  cmd.path = exe;
  cmd.args = spec.args();
  cmd.env = spec.Env.Environ();
  cmd.err = procgroup::Stdio::Writer([tail](std::string_view chunk) { tail->Write(chunk); });
  // Its standard error is our pipe; when this process ends the server must keep running.
  cmd.ignore_sigpipe = true;
  shellx::Hide(&cmd);
  procgroup::Detach(&cmd);
  auto started = procgroup::Start(std::move(cmd));
  if (!started) return Fail(base::Wrap("start llama-server", started.error()));
  procgroup::Process proc = *started;
  const int pid = proc.Pid();
  // The task shares ownership of the channel, so it can report an exit long after Spawn has
  // returned. A wait that yields no status sends nothing.
  tasks_->Go([proc, events](const base::Context& stop) mutable {
    auto st = proc.Wait(stop);
    if (st) events->TrySend(Exited{*st});
  });

  std::optional<SpawnEvent> first;
  if (any_port) {
    auto early = AwaitBoundPort(ctx, *events, proc, &spec.Port, spec.limits.llama_port);
    // AwaitBoundPort has already killed the process, and nothing has been recorded yet, so there
    // is nothing to forget.
    if (!early) return Fail(early.error());
    // Empty when the port is known; otherwise it holds the exit, spec.Port is still 0, and the
    // tracking and the readiness poll below are skipped.
    first = *early;
    *bound = spec.Port;
  }
  const int port = spec.Port;
  const std::string base_url = spec.base();
  // Tracked before it is ready, so that Stop and the pid file also cover a server that is still
  // loading its model.
  if (!first) {
    {
      std::lock_guard lk(llama_->table_mu);
      llama_->table[port] = proc;
    }
    llama_->Record(port, pid);
  }

  // The readiness poll ends with this start, whichever way the start ends.
  auto [poll_ctx, end_poll] = base::WithCancel(base::Context::Background());
  struct EndPoll {
    base::CancelFunc f;
    ~EndPoll() { f(); }
  } end_poll_on_return{end_poll};
  if (!first) {
    tasks_->Go(poll_ctx, [events, url = base_url + "/health", limits = spec.limits](const base::Context& c) {
      events->TrySend(Ready{waitReady(c, url, limits.llama_ready, limits.poll_interval)});
    });
    // Returns on whichever comes first: the poll's result, the exit of the process or the end of
    // ctx, the last of which leaves first empty.
    first = events->Recv(ctx);
  }
  if (!first) {
    Stop(port);
    return Fail(base::Wrap("llama-server startup canceled", ctx.Err().value_or(base::kCanceled)));
  }
  if (auto* ready = std::get_if<Ready>(&*first)) {
    // The poll ran out of time while the process was still there, so it is stopped; the last four
    // lines it wrote to stderr are added to the message to show the cause.
    if (!ready->result) {
      Stop(port);
      std::string t = tail->Text();
      if (t.empty()) return Fail(ready->result.error());
      return Fail(base::WrapWith(fmt::format("{}: {}", ready->result.error().Message(), lastLines(t, 4)),
                                 ready->result.error()));
    }
    // Watch the server: a crash after it became ready forgets it.
    tasks_->Go([events, port, pid, table = llama_.get()](const base::Context& stop) {
      // An exit that slipped in just after the readiness event is still queued in the channel, so
      // it is not missed. The loop ends without forgetting anything when this object is destroyed.
      for (;;) {
        auto ev = events->Recv(stop);
        if (!ev) return;
        if (std::holds_alternative<Exited>(*ev)) break;
      }
      table->ForgetIfSame(port, pid);
      table->ForgetPID(port, pid);
    });
    return base_url;
  }
  // Only an exit can be left here: Ready was handled above, and Bound is sent only for port 0,
  // where AwaitBoundPort has already taken it.
  const auto& exited = std::get<Exited>(*first);
  llama_->ForgetIfSame(port, pid);
  llama_->ForgetPID(port, pid);
  std::string t = tail->Text();
  base::Error err =
      t.empty() ? base::Errorf("llama-server exited before ready: {}", exited.status.String())
                : base::Errorf("llama-server exited before ready ({}): {}", exited.status.String(), lastLines(t, 4));
  // Replaces the error's kind but keeps its message, so that SpawnLlamaOnFreePort can recognize
  // the case and try another port.
  if (LostItsPort(spec, t)) err = base::WrapWith(err.Message(), kAddressInUse);
  return Fail(err);
}

// The bound port is not passed on; a caller that asked for port 0 reads it from the returned URL.
Result<std::string> Servers::SpawnLlama(const base::Context& ctx, const Spec& spec) {
  int bound = 0;
  return Spawn(ctx, spec, &bound);
}

// Both counters run over the whole call. A port in use before the start costs one skip, a server
// that lost its port after the start uses up the single restart, and any other error or a canceled
// ctx ends the loop at once.
Result<std::string> Servers::SpawnLlamaOnFreePort(const base::Context& ctx, Spec& spec,
                                                  const std::function<int()>& next_port) {
  int skipped = 0;
  bool restarted = false;
  for (;;) {
    spec.Port = next_port();
    if (spec.Port < 0 || spec.Port > 65535) return base::Failf("no free port for llama-server below {}", spec.Port);
    int bound = 0;
    auto url = Spawn(ctx, spec, &bound);
    // Set as soon as the server has named its port, so spec.Port is right even when the start
    // fails later.
    if (bound != 0) spec.Port = bound;
    if (url || ctx.Done()) return url;
    if (base::Is(url.error(), kAddressInUse)) {
      if (restarted) return url;
      restarted = true;
    } else if (!base::Is(url.error(), kPortTaken) || ++skipped > kMaxPortSkips) {
      return url;
    }
  }
}

// Reads the file under the lock, kills without it, then takes it again to clear the records.
// Clearing also drops pids recorded by this object, which is why no spawn may come before this
// call.
void Servers::SetupReaper(const std::string& dir) {
  LlamaTable& s = *llama_;
  std::map<int, int> recorded;
  bool already_empty = false;  // the file records no server: nothing to rewrite
  {
    std::lock_guard lk(s.pid_mu);
    s.pid_file = (std::filesystem::path(dir) / "llama_servers.json").string();
    if (auto text = base::ReadFile(s.pid_file)) {
      if (auto obj = base::json::ParseObject(*text)) {
        already_empty = obj->empty();
        for (const auto& [key, value] : obj->items()) {
          int port = 0;
          auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), port);
          // Skips entries that are not a plain port and pid: for the key "80x" the parse stops at
          // the x, short of the end.
          if (ec != std::errc() || end != key.data() + key.size() || !value.is_number_integer()) continue;
          recorded[port] = value.get<int>();
        }
      }
    }
  }
  for (const auto& [port, pid] : recorded) {
    // Zero and negative numbers must not reach a kill, where POSIX takes them for process groups.
    if (pid > 0 && IsLlamaServer(pid)) (void)procgroup::Kill(pid);
  }
  std::lock_guard lk(s.pid_mu);
  s.pids.clear();
  // A missing or unreadable file leaves already_empty false, so an empty object is written in its
  // place.
  if (!already_empty) s.WritePIDFileLocked();
}

}  // namespace tovrani::runtime::local
