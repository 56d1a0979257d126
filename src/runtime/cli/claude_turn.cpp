// A Claude turn on the warm sidecar: init once per process, one send per turn, the sidecar's
// events as turn events, permissions through the engine's approval bridge, interrupt on cancel.
#include <map>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/strings.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/cli/claude.hpp"
#include "runtime/cli/transport.hpp"
#include "runtime/cli/turn.hpp"

namespace tovrani::runtime::cli {
namespace {

using base::json::Json;

// Goes into the system prompt of the init op, so a sidecar receives it once and not with each
// message.
constexpr std::string_view kAskUserParagraph =
    "You are running inside Tovrani, which CAN show the user an interactive prompt. When you hit a decision you "
    "genuinely cannot settle from the code or the request — an ambiguous target, a missing requirement, a "
    "destructive-vs-safe choice — call the Tovrani ask_user tool and wait for the answer. Do not guess and do not "
    "merely state the question in your reply: a question in prose ends your turn and nobody is prompted. Use the "
    "tool for real forks only, not for things you can look up.";

// Event ids arrive as raw JSON text. A string loses its quotes and a number stays as it is: "t1"
// in quotes becomes t1, 7 stays 7. Escapes inside are not undone. The size check keeps a lone
// quote from counting as a pair.
std::string unquoted(const std::string& raw_id) {
  if (raw_id.size() >= 2 && raw_id.front() == '"' && raw_id.back() == '"') return raw_id.substr(1, raw_id.size() - 2);
  return raw_id;
}

// The state and event handling of one turn.
struct sdkTurn {
  // The references belong to runClaudeSDK, which must outlive this object.
  const base::Context& ctx;
  base::Chan<runtime::Event>& ch;
  const Config& cfg;
  claudeServer& server;
  std::string sessionID;
  // Set once real text has gone out, so that turnDone does not send the same answer a second time.
  bool streamed = false;
  // Separate from over: a turn can be over without having failed, and only a turn that did not
  // fail reports its session.
  bool failed = false;
  bool over = false;
  // A tool_result carries just the id of its call, so the name is remembered here when the call
  // comes.
  std::map<std::string, std::string> toolNames;

  void emit(runtime::Event ev) { ch.Send(std::move(ev)); }
  // Ends the turn at once, without waiting for a turn_done.
  void fail(std::string detail) {
    emit(event("error", "", std::move(detail)));
    failed = true;
    over = true;
  }
  void setSession(const std::string& id) {
    // Events without a session id must not wipe the one already known.
    if (id.empty()) return;
    sessionID = id;
    // Kept on the server too, because the next turn on this process starts from it.
    server.sessionID = id;
  }

  void handle(const claudeSidecarEvent& e) {
    if (e.ev == "token") {
      auto ev = event("token");
      ev.Delta = e.text;
      emit(std::move(ev));
      if (!e.text.empty()) streamed = true;
    } else if (e.ev == "thinking") {
      auto ev = event("thinking");
      ev.Delta = e.text;
      emit(std::move(ev));
    } else if (e.ev == "session") {
      setSession(e.session_id);
    } else if (e.ev == "tool_call") {
      toolCall(e);
    } else if (e.ev == "tool_result") {
      std::string id = unquoted(e.id);
      // Checks before indexing, so an unknown id adds no entry; its result is still passed on,
      // with an empty tool name.
      std::string tool = toolNames.count(id) ? toolNames[id] : "";
      if (base::HasPrefix(tool, kToolPrefix))
        recordMCPHealth(cfg.Agents, "claude", std::string(kServerName), "connected", "tool call round-tripped");
      auto ev = event("tool_result", "", e.content);
      ev.Tool = tool;
      ev.ToolID = id;
      emit(std::move(ev));
    } else if (e.ev == "permission") {
      permission(e);
    } else if (e.ev == "mcp") {
      for (const auto& s : e.servers) {
        // value() throws on anything but an object.
        if (!s.is_object()) continue;
        recordMCPHealth(cfg.Agents, "claude", s.value("name", ""), s.value("status", ""), "");
      }
    } else if (e.ev == "retry") {
      emit(event("status", "retrying", apiRetryNotice(e.kind, e.attempt, e.max_retries, e.delay_ms)));
    } else if (e.ev == "api_error") {
      fail("claude: " + apiErrorReason("claude", e.kind, e.error, cfg.Model));
    } else if (e.ev == "error") {
      fail("claude sidecar: " + classifyCLIError("claude", e.error));
    } else if (e.ev == "turn_done") {
      turnDone(e);
    }
  }

  void toolCall(const claudeSidecarEvent& e) {
    std::string id = unquoted(e.id);
    toolNames[id] = e.tool;
    if (base::HasPrefix(e.tool, kToolPrefix))
      recordMCPHealth(cfg.Agents, "claude", std::string(kServerName), "connected", "tool call dispatched");
    auto ev = event("tool_call");
    ev.Tool = e.tool;
    ev.ToolID = id;
    // Readers get an object even when the tool was called without input.
    ev.Args = e.input.is_null() ? Json::object() : e.input;
    emit(std::move(ev));
    for (auto& fc : fileChangeEvents(cfg, e.tool, id, e.input)) emit(std::move(fc));
  }

  // Runs inside the turn's loop, so no further event is handled until the engine has answered. No
  // decision counts as a refusal. The id is parsed back to JSON, so 1 returns as a number and not
  // as a string. A failed send is ignored here; waitTurn notices a dead sidecar itself.
  void permission(const claudeSidecarEvent& e) {
    auto decision = askTovrani(ctx, e.tool, "Claude wants to use " + e.tool, e.input, cfg);
    bool allow = decision && decision->allow;
    (void)server.send(
        Json{{"op", "permission_result"}, {"id", base::json::Parse(e.id).value_or(Json())}, {"allow", allow}});
  }

  void turnDone(const claudeSidecarEvent& e) {
    setSession(e.session_id);
    // A sidecar that streamed nothing still delivers its answer here, as one token. After a
    // streamed "hello" the same text in turn_done is dropped.
    if (!streamed && !e.is_error && !base::TrimSpace(e.text).empty()) {
      auto ev = event("token");
      ev.Delta = e.text;
      emit(std::move(ev));
    }
    if (e.is_error) {
      std::string why = !e.text.empty() ? classifyCLIError("claude", e.text)
                                        : emptyTurnFailure("claude", e.subtype, server.stderrTail());
      emit(event("error", "", "claude: " + why));
      failed = true;
    }
    over = true;
  }

  // A death after a cancel is the expected end and gives no error. Otherwise the message grows
  // from what is known, for example "...before turn completion: exit status 3" and then the last
  // stderr lines.
  void died(bool interrupted) {
    over = true;
    if (ctx.Done() || interrupted) return;
    std::string t = "claude sidecar exited before turn completion";
    if (server.waitErr) t += ": " + server.waitErr->Message();
    if (auto tail = server.stderrTail(); !tail.empty()) t += "\nlast stderr from the sidecar:\n" + tail;
    emit(event("error", "", classifyCLIError("claude", t)));
    failed = true;
  }
};

// Optional settings are left out instead of being sent blank. The op is sent once per process, so
// its values hold until the sidecar is replaced.
Json initOp(const std::string& claude, const Decision& d, const Config& cfg) {
  Json op{{"op", "init"},
          {"cwd", cfg.Root},
          {"claudeBin", claude},
          {"systemAppend", std::string(base::TrimSpace(d.system + "\n\n" + std::string(kAskUserParagraph)))},
          {"permissionMode", cfg.claudePermissionMode()}};
  if (cfg.HarnessSettings) op["settingSources"] = Json::array({"user", "project"});
  if (!cfg.Model.empty()) op["model"] = cfg.Model;
  if (!cfg.ReasoningEffort.empty()) op["effort"] = cfg.ReasoningEffort;
  if (!d.resumeID.empty()) op["resume"] = d.resumeID;
  // SelfExec is the command the sidecar runs with the argument "mcp", so without it there is no
  // server to offer and no tools to allow in advance.
  if (cfg.EnableMCP && !cfg.SelfExec.empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : cfg.mcpEnv()) env[k] = v;
    op["mcp"] = Json{{"name", std::string(kServerName)},
                     {"command", cfg.SelfExec},
                     {"args", Json::array({"mcp"})},
                     {"env", env},
                     {"mute", SelfRegisteredMCP("claude", cfg.vars())}};
    op["allowedTools"] = cfg.preAllowed();
  }
  return op;
}

// Waits for the turn's events until it is over; cancellation interrupts, then stops the sidecar.
void waitTurn(sdkTurn& t, claudeTurn& turn, const claudeLimits& limits) {
  bool interrupted = false;
  std::optional<base::Context> timer;
  base::CancelFunc timerCancel;
  while (!t.over) {
    // Recv waits on one context only, so each round gets a fresh one that the sidecar's death, the
    // cancel or the timer can end.
    auto [wake, cancel] = base::WithCancel(base::Context::Background());
    auto d1 = t.server.dead.OnDone(cancel);
    std::optional<base::Context::CallbackId> d2, d3;
    // After the interrupt the turn's context stays cancelled; listening to it again would wake
    // every round at once.
    if (!interrupted) d2 = t.ctx.OnDone(cancel);
    if (timer) d3 = timer->OnDone(cancel);
    auto ev = turn.ch.Recv(wake);
    t.server.dead.RemoveOnDone(d1);
    if (d2) t.ctx.RemoveOnDone(*d2);
    if (d3) timer->RemoveOnDone(*d3);
    cancel();
    // A received event comes first, before death or cancel is looked at, so a turn_done that was
    // received ends the turn normally.
    if (ev) {
      t.handle(*ev);
      continue;
    }
    if (!t.server.alive()) {
      t.died(interrupted);
    } else if (timer && timer->Done()) {
      // Cleared so that it cannot fire again. stop() does not end the loop; a later round sees the
      // sidecar dead and died() does.
      timer.reset();
      t.server.stop();
    } else if (!interrupted && t.ctx.Done()) {
      interrupted = true;
      // After the interrupt the sidecar has limits.interrupt to end the turn by itself, which
      // keeps it warm. If the op cannot be sent, there is nothing to wait for and it is stopped
      // directly.
      if (t.server.send(Json{{"op", "interrupt"}})) {
        auto [tctx, tcancel] = base::WithTimeout(base::Context::Background(), limits.interrupt);
        timer = tctx;
        timerCancel = tcancel;
      } else {
        t.server.stop();
      }
    }
  }
  timerCancel();
}

}  // namespace

void runClaudeSDK(const base::Context& ctx, const std::vector<runtime::Message>& messages,
                  base::Chan<runtime::Event>& ch, Config cfg, const claudeLimits& limits) {
  std::string path = claudeSidecarPath(cfg.vars());
  ch.Send(event("status", "connecting", "claude sdk sidecar"));
  auto& table = claudeSessions();
  Decision d = promptForSession(cfg.SessionKey, "claude", messages, cfg.SummaryCoversID, table, hostOf(cfg));
  ch.Send(transportEvent(d));
  // Needs the decision's system text, so it comes after promptForSession; both status and
  // transport events are out even when the start fails.
  auto acquired = acquireClaudeServer(path, d.system, cfg);
  if (!acquired) {
    ch.Send(event("error", "", acquired.error().Message()));
    // No turn slot is held yet, so the channel is closed directly instead of through finish.
    ch.Close();
    return;
  }
  auto server = acquired->server;
  // Every way out releases the turn slot, then keeps the sidecar warm — or, for a turn without a
  // session key, whose sidecar nobody else can find, stops it.
  struct Release {
    std::shared_ptr<claudeServer> s;
    // Declared after s because it locks a mutex inside the server. A second turn on the same
    // sidecar waits here.
    std::unique_lock<std::mutex> lk;
    explicit Release(std::shared_ptr<claudeServer> srv) : s(std::move(srv)), lk(s->turnMu) {}
    ~Release() {
      // Unlocked by hand before the sidecar is stopped or its idle timer armed, and while s still
      // keeps the mutex alive.
      lk.unlock();
      if (s->key.empty())
        s->stop();
      else
        s->armIdle();
    }
  };
  std::optional<Release> release(std::in_place, server);
  auto finish = [&] {
    // The sidecar is given back before the channel closes, so whoever sees the close can already
    // start the next turn.
    release.reset();
    ch.Close();
  };
  if (acquired->reused) ch.Send(event("status", "connecting", "claude sdk sidecar (warm)"));
  // Read and set while holding the turn slot. It becomes true only after the init was sent, so
  // after a failure the next turn tries again.
  if (!server->inited) {
    auto claude = cfg.lookPath("claude");
    if (!claude) {
      ch.Send(
          event("error", "", "claude CLI not found on PATH — the SDK sidecar drives the user's own claude install"));
      return finish();
    }
    if (auto st = server->send(initOp(*claude, d, cfg)); !st) {
      ch.Send(event("error", "", "claude sidecar init failed: " + st.error().Message()));
      return finish();
    }
    server->inited = true;
  }
  // Registered before the send, so that the first events of the reply find a turn to take them; a
  // permission without a turn is refused.
  auto turn = server->beginTurn();
  if (auto st = server->send(Json{{"op", "send"}, {"text", d.prompt}}); !st) {
    ch.Send(event("error", "", "claude sidecar send failed: " + st.error().Message()));
    server->endTurn(turn);
    return finish();
  }
  ch.Send(event("status", "thinking", "waiting for claude"));
  // Starts with the session of earlier turns, which stands if this one names none.
  sdkTurn t{ctx, ch, cfg, *server, server->sessionID};
  waitTurn(t, *turn, limits);
  // Read once, so that the session table and the done event agree even if a cancel comes a moment
  // later.
  bool cancelled = ctx.Done();
  bool succeeded = !t.failed && !cancelled;
  finishTurnForSession(cfg.SessionKey, "claude", messages, t.sessionID, succeeded, cancelled, table, hostOf(cfg));
  auto done = event("done", "done");
  // A failed or cancelled turn leaves the id out.
  if (succeeded) done.SessionID = t.sessionID;
  ch.Send(std::move(done));
  // Detached before finish gives up the slot, so the next turn does not begin while this one is
  // still registered.
  server->endTurn(turn);
  finish();
}

void RunClaudeSDK(const base::Context& ctx, const std::vector<runtime::Message>& messages,
                  base::Chan<runtime::Event>& ch, Config cfg) {
  runClaudeSDK(ctx, messages, ch, std::move(cfg), claudeLimits{});
}

}  // namespace tovrani::runtime::cli
