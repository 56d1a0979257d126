// The warm Codex app-server: its command line and spawn signature, the registry per session key,
// start, framing, the reader that routes the child's messages to the running turn, steering, the
// idle timer and stop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "base/version.hpp"
#include "net/line_reader.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/cli/codex.hpp"
#include "runtime/cli/turn.hpp"
#include "runtime/cli/warm_registry.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::runtime::cli {
namespace {

constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kSteerLimit = std::chrono::seconds(5);
constexpr std::string_view kMCPPrefix = "mcp_servers.tovrani-engine";

// For the life of the process: its tasks read app-servers that StopAllCodexServers ends when the
// engine stops, and destroying it at exit would wait on children and on statics already gone.
WarmRegistry<codexServer>& warmRegistry() {
  static auto* r = new WarmRegistry<codexServer>("codex", "app-server");
  return *r;
}

// Undoes the joining in codexSpawnSig, where each component ends in a NUL: "a\0b\0" gives "a" and
// "b". Empty components, such as an empty Root, are kept so that positions still line up between
// two signatures.
std::vector<std::string> splitSig(std::string_view sig) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    if (sig[i] != '\0') continue;
    out.emplace_back(sig.substr(start, i - start));
    start = i + 1;
  }
  if (start < sig.size()) out.emplace_back(sig.substr(start));
  return out;
}

// A signature component as the log shows it: a secret variable's value never appears.
std::string shownComponent(const std::string& c) {
  // Covers both forms of an environment entry: the plain NAME=value at the end of a signature and
  // the assignment "mcp_servers.tovrani-engine.env.NAME=value", which is first cut down to NAME.
  auto eq = c.find('=');
  std::string name = eq == std::string::npos ? "" : c.substr(0, eq);
  // An -c assignment of the MCP environment carries the variable name after ".env.".
  if (auto dot = name.rfind(".env."); dot != std::string::npos) name = name.substr(dot + 5);
  if (!name.empty() && IsSecretEnvName(name)) return name + "=<redacted>";
  if (c.size() <= 80) return base::QuoteGo(c);
  return base::QuoteGo(c.substr(0, 80)) + "…";
}

// The raw id decoded as a whole number, when it is one.
std::optional<int64_t> intID(const Json& id) {
  if (id.is_number_integer()) return id.get<int64_t>();
  if (id.is_number_unsigned()) return static_cast<int64_t>(id.get<uint64_t>());
  return std::nullopt;
}

}  // namespace

// Returns nothing for a line that is not a JSON object or whose method is not a string, and
// readLoop then skips it. The id stays raw JSON so that an answer can echo it exactly; a null id
// counts as no id.
std::optional<codexRPC> parseCodexRPC(std::string_view line) {
  Json j = base::json::ParseObject(line).value_or(Json());
  if (!j.is_object()) return std::nullopt;
  codexRPC m;
  if (auto it = j.find("method"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    m.method = it->get<std::string>();
  }
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) m.id = *it;
  if (auto it = j.find("params"); it != j.end()) m.params = *it;
  if (auto it = j.find("result"); it != j.end()) m.result = *it;
  if (auto it = j.find("error"); it != j.end()) m.error = *it;
  return m;
}

// ---- command line and signature ----

std::vector<std::string> codexAppServerArgs(const Config& cfg) {
  std::vector<std::string> out;
  auto set = [&out](std::string assignment) {
    out.push_back("-c");
    out.push_back(std::move(assignment));
  };
  if (!cfg.Model.empty()) set("model=" + cfg.Model);
  if (!cfg.ReasoningEffort.empty()) set("model_reasoning_effort=" + cfg.ReasoningEffort);
  if (auto roots = cfg.writableRoots(); !roots.empty()) {
    std::vector<std::string> quoted;
    for (const auto& r : roots) quoted.push_back(base::QuoteGo(r));
    set("sandbox_workspace_write.writable_roots=[" + base::Join(quoted, ",") + "]");
  }
  if (cfg.EnableMCP && !cfg.SelfExec.empty()) {
    set(fmt::format("{}.command={}", kMCPPrefix, base::QuoteGo(cfg.SelfExec)));
    set(fmt::format("{}.args=[\"mcp\"]", kMCPPrefix));
    set(fmt::format("{}.tool_timeout_sec={}", kMCPPrefix, cfg.ToolTimeoutS()));
    set(fmt::format("{}.startup_timeout_sec={}", kMCPPrefix, 60));
    std::vector<std::string> secrets;
    for (const auto& [k, v] : cfg.mcpEnv()) {
      // An empty variable is left off the command line but still counts in the spawn signature.
      if (v.empty()) continue;
      // A secret never goes on the command line: Codex forwards it by name from its own
      // environment, which processEnv fills.
      if (IsSecretEnvName(k)) {
        secrets.push_back(base::QuoteGo(k));
        continue;
      }
      set(fmt::format("{}.env.{}={}", kMCPPrefix, k, base::QuoteGo(v)));
    }
    if (!secrets.empty()) set(fmt::format("{}.env_vars=[{}]", kMCPPrefix, base::Join(secrets, ",")));
    for (const auto& name : SelfRegisteredMCP("codex", cfg.vars())) {
      // The entry named kServerName is the one configured above and must stay on; registrations
      // under other names are switched off for this child.
      if (name == kServerName) continue;
      set(fmt::format("mcp_servers.{}.enabled=false", name));
    }
  }
  out.push_back("app-server");
  return out;
}

// A warm child is reused when this string is unchanged. The MCP values go in as well, because args
// hold secrets by name alone: without them a changed key would leave the old child running with
// the old value. The string thus contains secrets, and firstSigDiff is the form meant for a log.
std::string codexSpawnSig(const std::vector<std::string>& args, const Config& cfg) {
  std::string sig;
  auto add = [&sig](std::string_view c) {
    sig.append(c);
    sig.push_back('\0');
  };
  for (const auto& a : args) add(a);
  add(cfg.Root);
  for (const auto& [k, v] : cfg.mcpEnv()) add(k + "=" + v);
  return sig;
}

std::string firstSigDiff(std::string_view old_sig, std::string_view new_sig) {
  auto a = splitSig(old_sig), b = splitSig(new_sig);
  // Compared by position, so an added setting shows as the pair it displaced. When one signature
  // is the beginning of the other, the counts are reported instead.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return shownComponent(a[i]) + " -> " + shownComponent(b[i]);
  }
  return fmt::format("component count {} -> {}", a.size(), b.size());
}

// ---- framing ----

codexServer::~codexServer() {
  if (stdin_ >= 0) ::close(stdin_);
}

// writeMu_ keeps two messages from mixing on the pipe and stop() from closing stdin_ during a
// write. The framing is one JSON text per line: the compact dump holds no raw line break, and the
// replace handler substitutes invalid UTF-8 where the default would throw.
base::Status codexServer::send(const Json& message) {
  std::lock_guard lk(writeMu_);
  if (dead.Done() || stdin_ < 0) return base::Fail("codex app-server is not running");
  // A child that stops reading cannot hold the writer past its death.
  return procgroup::WriteAll(dead, stdin_, message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

base::Result<std::pair<int64_t, codexReply>> codexServer::requestAsync(const std::string& method, const Json& params) {
  int64_t id = ++seq_;
  auto reply = std::make_shared<base::Chan<codexRPC>>(1);
  {
    // Registered before the message goes out, since the reader may see the reply before send()
    // returns and would drop one that has no entry.
    std::lock_guard lk(pendMu_);
    pending_[id] = reply;
  }
  if (auto st = send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}); !st) {
    dropPending(id);
    return base::Fail(st.error());
  }
  return std::pair{id, reply};
}

void codexServer::dropPending(int64_t id) {
  std::lock_guard lk(pendMu_);
  pending_.erase(id);
}

// Waits for the reply from readLoop, the end of ctx or the death of the child, whichever comes
// first. Death cancels the derived context, so after an empty Recv ctx itself is checked to tell
// the two apart.
base::Result<codexRPC> codexServer::request(const base::Context& ctx, const std::string& method, const Json& params) {
  auto sent = requestAsync(method, params);
  if (!sent) return base::Fail(sent.error());
  auto [id, reply] = *sent;
  auto [wait, cancel] = base::WithCancel(ctx);
  auto on_dead = dead.OnDone([cancel] { cancel(); });
  auto got = reply->Recv(wait);
  dead.RemoveOnDone(on_dead);
  // After a timeout the entry is still there, and removing it makes readLoop drop a late reply.
  // After a normal reply the reader has already taken it out.
  dropPending(id);
  if (!got) {
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
    return base::Fail("codex app-server exited");
  }
  if (got->hasError()) return base::Fail(fmt::format("codex app-server RPC failed: {}", got->error.dump()));
  return *got;
}

base::Status codexServer::respond(const Json& id, const Json& result) {
  return send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

base::Status codexServer::respondError(const Json& id, int code, const std::string& message) {
  return send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

base::Status codexServer::notify(const std::string& method, const std::optional<Json>& params) {
  Json m{{"jsonrpc", "2.0"}, {"method", method}};
  if (params) m["params"] = *params;
  return send(m);
}

// ---- reader ----

void codexServer::readLoop(int fd) {
  net::LineReader lines(fdBody(fd), 1u << 20, 32u << 20);
  while (true) {
    auto line = lines.Next();
    if (!line || !*line) break;
    auto text = base::TrimSpace(**line);
    if (!base::HasPrefix(text, "{")) continue;
    auto msg = parseCodexRPC(text);
    if (!msg) continue;
    // Handled before routing, because these notices concern agents and can arrive with no turn
    // running.
    if (msg->method == "mcpServer/startupStatus/updated") {
      codexRecordMCPStatus(agents, msg->params);
      continue;
    }
    // A method marks a request or notification for the running turn. With no turn, or one that
    // ends before the message is queued, orphanRequest takes it; the channel gets a copy so that
    // the message is still whole for that path.
    if (!msg->method.empty() || !msg->id) {
      auto turn = turn_.load();
      if (!turn || !turn->ch.Send(*msg, turn->done)) orphanRequest(*msg);
      continue;
    }
    auto id = intID(*msg->id);
    if (!id) continue;
    codexReply reply;
    {
      std::lock_guard lk(pendMu_);
      if (auto it = pending_.find(*id); it != pending_.end()) {
        reply = it->second;
        // Taken out under the lock, so a second reply with the same id finds nothing.
        pending_.erase(it);
      }
    }
    if (reply) reply->TrySend(std::move(*msg));
  }
  // stderr is drained and waitErr set before markDead_, so whoever sees dead as done can read the
  // final stderr and the exit error.
  stderr_.WaitDone();
  auto st = cmd.Wait();
  if (!st)
    waitErr = st.error();
  else if (auto e = st->Err(); !e)
    waitErr = e.error();
  markDead_();
  warmRegistry().Forget(this);
}

std::string codexServer::settledStderrTail() const {
  if (!cmd.Started()) return "";
  return stderr_.Settled(std::chrono::seconds(2));
}

// A request that no turn takes still needs a reply, or the child would wait on it: no answers, a
// cancelled elicitation, or JSON-RPC's method-not-found error. Messages without an id need none.
void codexServer::orphanRequest(const codexRPC& msg) {
  if (!msg.id || msg.method.empty()) return;
  if (msg.method == "item/tool/requestUserInput") {
    (void)respond(*msg.id, Json{{"answers", Json::object()}});
  } else if (msg.method == "mcpServer/elicitation/request") {
    (void)respond(*msg.id, Json{{"content", nullptr}, {"_meta", nullptr}, {"action", "cancel"}});
  } else {
    (void)respondError(*msg.id, -32601, "Tovrani has no active turn to route " + msg.method);
  }
}

// ---- turn slot and steering ----

std::shared_ptr<codexTurn> codexServer::beginTurn() {
  auto t = std::make_shared<codexTurn>();
  turn_.store(t);
  return t;
}

// The order matters: steering is cut off first, then the slot is emptied so that new messages
// become orphans, then the turn is closed. Closing the channel before draining it keeps a message
// from being added after the last TryRecv.
void codexServer::endTurn(const std::shared_ptr<codexTurn>& turn) {
  steer_.store(nullptr);
  turn_.store(nullptr);
  turn->close();
  // A reader still holding this turn now fails to queue and answers as an orphan; requests the
  // turn did not take are answered here, so the child never waits on them.
  turn->ch.Close();
  while (auto m = turn->ch.TryRecv()) orphanRequest(*m);
}

void codexServer::armSteer(const std::string& thread_id, const std::string& turn_id) {
  if (thread_id.empty() || turn_id.empty()) return;
  // Both ids are swapped in as one object, so a steering thread cannot pair one turn's thread id
  // with another's turn id.
  steer_.store(std::make_shared<const codexSteerTarget>(codexSteerTarget{thread_id, turn_id}));
}

// True means that Codex accepted the text. False covers blank text, no live child, no armed turn,
// a refusal and no reply within kSteerLimit. Trimming serves the blank test alone; the text goes
// out as given.
bool SteerCodexSession(const std::string& session_key, const std::string& text) {
  if (session_key.empty() || base::TrimSpace(text).empty()) return false;
  auto server = registeredCodexServer(session_key);
  if (!server || !server->alive()) return false;
  auto target = server->steerTarget();
  if (!target) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSteerLimit);
  Json params{{"threadId", target->threadID},
              {"expectedTurnId", target->turnID},
              {"input", Json::array({Json{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}}})}};
  auto r = server->request(ctx, "turn/steer", params);
  if (!r) {
    base::StdLog(fmt::format("codex[{}]: steer rejected ({}) — caller falls back to the queue", session_key,
                             r.error().Message()));
    return false;
  }
  base::StdLog(fmt::format("codex[{}]: steered active turn {}", session_key, target->turnID));
  return true;
}

// ---- idle timer and stop ----

void codexServer::armIdle() {
  // The callback holds a reference, so the server still exists when the timer fires.
  idle_.Arm(warmRegistry().After(codexIdleTTL(varsOf(agents)), [self = shared_from_this()] { self->stop(); }));
}

void codexServer::disarmIdle() { idle_.Disarm(); }

void codexServer::stop() {
  if (!idle_.Stop()) return;
  // Leaves the registry first, so no turn can pick up a child that is being shut down.
  warmRegistry().Forget(this);
  {
    std::lock_guard lk(writeMu_);
    if (stdin_ >= 0) ::close(stdin_);
    // Makes send() refuse from now on and keeps the destructor from closing the same descriptor
    // number twice.
    stdin_ = -1;
  }
  if (cmd.Started()) (void)procgroup::KillTreeOf(&cmd);
  dead.WaitFor(kStopWait);
}

// ---- registry ----

std::shared_ptr<codexServer> registeredCodexServer(const std::string& key) { return warmRegistry().Find(key); }

void StopAllCodexServers() { warmRegistry().StopAll(); }

// The status may be a text or an object: "ready" and {"state": "ready"} both record "ready". One
// without usable text is recorded as "reported".
void codexRecordMCPStatus(const std::shared_ptr<Agents>& agents, const Json& params) {
  if (!params.is_object()) return;
  std::string server = base::json::GetString(params, "serverName");
  if (server.empty()) server = base::json::GetString(params, "name");
  std::string status;
  if (auto it = params.find("status"); it != params.end()) {
    if (it->is_string()) {
      status = it->get<std::string>();
    } else if (it->is_object()) {
      for (const char* k : {"state", "type", "status"}) {
        status = base::json::GetString(*it, k);
        if (!status.empty()) break;
      }
    }
  }
  recordMCPHealth(agents, "codex", server, status.empty() ? "reported" : status, "");
}

// ---- start and acquire ----

base::Result<std::shared_ptr<codexServer>> startCodexServer(const base::Context& ctx, const std::string& path,
                                                            const std::vector<std::string>& args, const Config& cfg) {
  // The child outlives the turn that starts it: it is not tied to that turn's cancellation.
  auto cmd = shellx::CLICommand(base::Context::Background(), path, args, cfg.toolPath());
  procgroup::ConfigureCancel(&cmd);
  cmd.env = cfg.processEnv();
  if (!cfg.Root.empty()) cmd.dir = cfg.Root;
  cmd.in = procgroup::Stdio::Pipe();
  cmd.out = procgroup::Stdio::Pipe();
  cmd.err = procgroup::Stdio::Pipe();
  // Held until its watchdog runs, so an engine killed now cannot leave the app-server behind.
  auto proc = procgroup::StartAdopted(std::move(cmd));
  if (!proc) return base::Fail(base::WrapWith("start codex app-server: " + proc.error().Message(), proc.error()));

  auto s = std::make_shared<codexServer>();
  s->key = cfg.SessionKey;
  s->sig = codexSpawnSig(args, cfg);
  s->agents = cfg.Agents;
  s->cmd = *proc;
  // The server keeps its own copy of the write end, numbered 3 or higher and closed on exec: a
  // copy inherited by another program would hold the pipe open after stop().
  s->stdin_ = ::fcntl(proc->Stdin(), F_DUPFD_CLOEXEC, 3);
  proc->CloseStdin();
  std::tie(s->dead, s->markDead_) = base::WithCancel(base::Context::Background());
  // Both readers start before the first request, whose reply arrives through readLoop; an unread
  // stderr could also fill its pipe and stall the child. dead is created above because readLoop
  // marks it.
  warmRegistry().Go([s, fd = proc->Stderr()] { s->stderr_.Collect(fd); });
  warmRegistry().Go([s, fd = proc->Stdout()] { s->readLoop(fd); });

  Json init{{"clientInfo", {{"name", "tovrani"}, {"title", "Tovrani"}, {"version", base::AppVersion()}}},
            {"capabilities", {{"experimentalApi", true}, {"requestAttestation", false}}}};
  if (auto r = s->request(ctx, "initialize", init); !r) {
    std::string text = "codex app-server ended before turn completion (startup phase 1)";
    // The child's own stderr is preferred, then its exit error, then the text of the failed
    // request. waitErr is read once dead is done, as readLoop may still be writing it before that.
    if (auto tail = s->settledStderrTail(); !tail.empty()) {
      text += "\ncodex stderr: " + tail;
    } else if (s->dead.Done() && s->waitErr) {
      text += ": " + s->waitErr->Message();
    } else {
      text += ": " + r.error().Message();
    }
    s->stop();
    return base::Fail(text);
  }
  (void)s->notify("initialized");
  return s;
}

// The signature is built from the current configuration each time, so a changed model, root or
// variable replaces the child and an equal one reuses it. The flag in the result is true for a
// reused child. A failed start is not registered.
base::Result<AcquiredCodex> acquireCodexServer(const base::Context& ctx, const std::string& path, const Config& cfg) {
  auto args = codexAppServerArgs(cfg);
  auto sig = codexSpawnSig(args, cfg);
  auto why = [&sig](const codexServer& have) {
    return have.alive() ? "spawn config changed: " + firstSigDiff(have.sig, sig) : std::string("process died");
  };
  if (auto have = warmRegistry().Reuse(cfg.SessionKey, sig, why)) return AcquiredCodex{have, true};
  auto s = startCodexServer(ctx, path, args, cfg);
  if (!s) return base::Fail(s.error());
  warmRegistry().Put(*s);
  return AcquiredCodex{*s, false};
}

void releaseCodexServer(const std::shared_ptr<codexServer>& server) {
  if (!server) return;
  // Without a session key no later turn could find the child, so it ends now; a keyed one stays
  // warm under its idle timer.
  if (server->key.empty())
    server->stop();
  else
    server->armIdle();
}

}  // namespace tovrani::runtime::cli
