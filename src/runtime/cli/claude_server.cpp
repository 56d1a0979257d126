// The warm Claude sidecar: one process per chat session, reused while its spawn signature holds,
// fed one turn at a time, ended when idle, replaced or when the engine stops.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "net/line_reader.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/cli/claude.hpp"
#include "runtime/cli/transport.hpp"
#include "runtime/cli/turn.hpp"
#include "runtime/cli/warm_registry.hpp"

namespace tovrani::runtime::cli {
namespace {

using base::json::Json;

constexpr auto kShutdownGrace = std::chrono::seconds(3);
constexpr auto kKillGrace = std::chrono::seconds(5);

// For the life of the process: its tasks read sidecars that StopAllClaudeServers ends when the
// engine stops, and destroying it at exit would wait on children and on statics already gone.
WarmRegistry<claudeServer>& warmRegistry() {
  static auto* r = new WarmRegistry<claudeServer>("claude", "sidecar");
  return *r;
}

std::string textField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::vector<std::string> textList(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A whole-number field: absent is 0, anything else that is not a whole number refuses the event.
bool wholeField(const Json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace

std::optional<claudeSidecarEvent> parseSidecarEvent(std::string_view line) {
  Json j = base::json::ParseObject(line).value_or(Json());
  if (!j.is_object()) return std::nullopt;
  claudeSidecarEvent e;
  e.ev = textField(j, "ev");
  e.text = textField(j, "text");
  if (auto it = j.find("id"); it != j.end()) e.id = it->dump();
  e.tool = textField(j, "tool");
  if (auto it = j.find("input"); it != j.end()) e.input = *it;
  e.content = textField(j, "content");
  e.session_id = textField(j, "session_id");
  if (auto it = j.find("servers"); it != j.end() && it->is_array()) e.servers = *it;
  if (auto it = j.find("cost_usd"); it != j.end() && it->is_number()) e.cost_usd = it->get<double>();
  if (auto it = j.find("is_error"); it != j.end() && it->is_boolean()) e.is_error = it->get<bool>();
  e.subtype = textField(j, "subtype");
  e.error = textField(j, "error");
  e.kind = textField(j, "kind");
  if (!wholeField(j, "attempt", &e.attempt) || !wholeField(j, "max_retries", &e.max_retries) ||
      !wholeField(j, "delay_ms", &e.delay_ms) || !wholeField(j, "status", &e.status)) {
    return std::nullopt;
  }
  e.skills = textList(j, "skills");
  e.slash_commands = textList(j, "slash_commands");
  return e;
}

std::string claudeSpawnSig(const std::string& path, const std::string& system, const Config& cfg) {
  std::string sig;
  auto field = [&](std::string_view v) {
    sig.append(v);
    sig.push_back('\0');
  };
  field(path);
  field(systemDigest(system));
  field(cfg.Root);
  field(cfg.Model);
  field(cfg.ReasoningEffort);
  field(cfg.claudePermissionMode());
  field(base::Join(cfg.preAllowed(), ","));
  field(base::Join(SelfRegisteredMCP("claude", cfg.vars()), ","));
  for (const auto& [name, value] : cfg.mcpEnv()) field(name + "=" + value);  // a std::map: sorted by name
  return sig;
}

claudeServer::~claudeServer() {
  if (stdin_ >= 0) ::close(stdin_);
}

base::Status claudeServer::send(const Json& value) {
  std::lock_guard lk(writeMu_);
  if (dead.Done() || stdin_ < 0) return base::Fail("claude sidecar is not running");
  // A sidecar that stops reading cannot hold the writer past its death.
  return procgroup::WriteAll(dead, stdin_, value.dump() + "\n");
}

std::shared_ptr<claudeTurn> claudeServer::beginTurn() {
  auto t = std::make_shared<claudeTurn>();
  std::lock_guard lk(turnPtrMu_);
  turn_ = t;
  return t;
}

void claudeServer::endTurn(const std::shared_ptr<claudeTurn>& turn) {
  {
    std::lock_guard lk(turnPtrMu_);
    if (turn_ == turn) turn_.reset();
  }
  turn->close();
  // Events the turn did not take are answered as orphans: a permission left in the queue would
  // otherwise keep Claude Code waiting for ever.
  while (auto ev = turn->ch.TryRecv()) orphanEvent(*ev);
}

void claudeServer::orphanEvent(const claudeSidecarEvent& ev) {
  if (ev.ev != "permission") return;
  Json id = base::json::Parse(ev.id).value_or(Json());
  (void)send(Json{{"op", "permission_result"}, {"id", id}, {"allow", false}});
}

void claudeServer::deliver(claudeSidecarEvent ev) {
  std::shared_ptr<claudeTurn> turn;
  {
    std::lock_guard lk(turnPtrMu_);
    turn = turn_;
  }
  if (turn && turn->ch.Send(ev, turn->done)) return;
  orphanEvent(ev);
}

std::optional<claudeSidecarEvent> nextSidecarEvent(net::LineReader& lines) {
  for (;;) {
    auto line = lines.Next();
    if (!line || !*line) return std::nullopt;
    std::string_view l = base::TrimSpace(**line);
    if (!base::HasPrefix(l, "{")) continue;
    if (auto ev = parseSidecarEvent(l)) return ev;
  }
}

void claudeServer::readLoop(int fd) {
  net::LineReader lines(fdBody(fd), 1u << 20, 32u << 20);
  while (auto ev = nextSidecarEvent(lines)) {
    if (ev->ev == "skills") {
      if (agents) agents->RecordHarnessSkills("claude", ev->skills, ev->slash_commands);
      continue;
    }
    deliver(std::move(*ev));
  }
  ::close(fd);
  stderr_.WaitDone();
  auto st = cmd.Wait();
  if (!st)
    waitErr = st.error();
  else if (auto e = st->Err(); !e)
    waitErr = e.error();
  markDead_();
  warmRegistry().Forget(this);
}

void claudeServer::stop() {
  if (!idle_.Stop()) return;
  warmRegistry().Forget(this);
  (void)send(Json{{"op", "shutdown"}});
  {
    std::lock_guard lk(writeMu_);
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  if (dead.WaitFor(kShutdownGrace)) return;
  (void)procgroup::KillTreeOf(&cmd);
  dead.WaitFor(kKillGrace);
}

void claudeServer::armIdle() {
  idle_.Arm(warmRegistry().After(codexIdleTTL(varsOf(agents)), [self = shared_from_this()] { self->stop(); }));
}

void claudeServer::disarmIdle() { idle_.Disarm(); }

base::Result<std::shared_ptr<claudeServer>> startClaudeServer(const std::string& path, const std::string& system,
                                                              const Config& cfg) {
  auto cmd = sidecarCommand(base::Context::Background(), path, cfg);
  if (!cmd) return base::Fail(cmd.error());
  procgroup::ConfigureCancel(&*cmd);
  cmd->env = cfg.processEnv();
  cmd->dir = cfg.Root;
  cmd->in = procgroup::Stdio::Pipe();
  cmd->out = procgroup::Stdio::Pipe();
  cmd->err = procgroup::Stdio::Pipe();
  // Held until its watchdog runs, so an engine killed now cannot leave the sidecar behind.
  auto proc = procgroup::StartAdopted(std::move(*cmd));
  if (!proc)
    return base::Fail(base::WrapWith(fmt::format("start claude sidecar: {}", proc.error().Message()), proc.error()));

  auto s = std::make_shared<claudeServer>();
  s->key = cfg.SessionKey;
  s->sig = claudeSpawnSig(path, system, cfg);
  s->agents = cfg.Agents;
  s->cmd = *proc;
  // The server keeps its own copies of the pipes: the process handle closes its ends when it is
  // waited for, and a descriptor number must never be reused under a writer.
  s->stdin_ = ::fcntl(proc->Stdin(), F_DUPFD_CLOEXEC, 3);
  int out = ::fcntl(proc->Stdout(), F_DUPFD_CLOEXEC, 3);
  int err = ::fcntl(proc->Stderr(), F_DUPFD_CLOEXEC, 3);
  proc->CloseStdin();
  std::tie(s->dead, s->markDead_) = base::WithCancel(base::Context::Background());
  warmRegistry().Go([s, err] {
    if (err < 0) return s->stderr_.MarkDone();
    s->stderr_.Collect(err);
    ::close(err);  // the server's own copy
  });
  warmRegistry().Go([s, out] {
    if (out >= 0)
      s->readLoop(out);
    else {
      (void)s->cmd.Wait();
      s->markDead_();
    }
  });
  return s;
}

base::Result<AcquiredServer> acquireClaudeServer(const std::string& path, const std::string& system,
                                                 const Config& cfg) {
  if (auto have = warmRegistry().Reuse(cfg.SessionKey, claudeSpawnSig(path, system, cfg))) {
    return AcquiredServer{have, true};
  }
  auto s = startClaudeServer(path, system, cfg);
  if (!s) return base::Fail(s.error());
  warmRegistry().Put(*s);
  return AcquiredServer{*s, false};
}

std::shared_ptr<claudeServer> registeredClaudeServer(const std::string& key) { return warmRegistry().Find(key); }

void StopAllClaudeServers() { warmRegistry().StopAll(); }

}  // namespace tovrani::runtime::cli
