// One chat turn on Codex: the warm app-server, the thread, the native turn and the loop that turns
// Codex's notifications and requests into turn events.
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/cli/codex.hpp"
#include "runtime/cli/transport.hpp"
#include "runtime/cli/turn.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::runtime::cli {
namespace {

// Bounds the codex --version child that codexVersion starts, so that composing an error message
// cannot hang on a stuck executable.
constexpr auto kVersionLimit = std::chrono::seconds(5);
// A reply to turn/start arrives on its own channel and does not wake the wait for messages, so
// loop caps each wait at this length while that reply is outstanding.
constexpr auto kReplyPoll = std::chrono::milliseconds(20);
using steady = std::chrono::steady_clock;

// Maps the approval mode to Codex's approval policy and sandbox. "full" and "sandbox" both never
// ask, and differ only in what the sandbox permits. An unknown or empty mode falls through to
// "untrusted", so a misspelt mode does not switch the questions off.
std::pair<std::string, std::string> policyAndSandbox(const std::string& mode) {
  if (mode == "auto") return {"on-request", "workspace-write"};
  if (mode == "full") return {"never", "danger-full-access"};
  if (mode == "sandbox") return {"never", "read-only"};
  return {"untrusted", "workspace-write"};
}

// Missing keys, values that are not strings and parents that are not objects all read as "", so
// callers test for emptiness instead of checking the JSON's shape.
std::string text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference into obj, or to a shared null, so lookups can be chained through absent
// levels. The result is valid only as long as obj lives and is not changed.
const Json& member(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

struct turnError {
  std::string message, cls, details;
  bool willRetry = false;
};

// An empty message is the sign for "no error here", and both callers test exactly that. willRetry
// counts only when it is a real boolean true; anything else makes the error final.
turnError codexTurnError(const Json& params) {
  turnError e;
  const Json& err = member(params, "error");
  if (!err.is_object()) return e;
  e.message = std::string(base::TrimSpace(text(err, "message")));
  e.cls = codexErrorClass(member(err, "codexErrorInfo"));
  e.details = std::string(base::TrimSpace(text(err, "additionalDetails")));
  const Json& retry = member(params, "willRetry");
  e.willRetry = retry.is_boolean() && retry.get<bool>();
  return e;
}

// The reason derived from the error class replaces the classified message when there is one.
// Codex's additional details go on a line of their own in either case.
std::string codexErrorDetail(const turnError& e, const std::string& model) {
  std::string out = classifyCLIError("codex", e.message);
  if (!e.cls.empty()) {
    if (auto r = apiErrorReason("codex", e.cls, out, model); !r.empty()) out = r;
  }
  if (!e.details.empty()) out += "\n" + e.details;
  return out;
}

// Returns the status and whether it means success. The status is read at the top level first and
// then inside "turn"; if both lack it, the turn counts as completed. For example
// {"turn":{"status":"interrupted"}} gives {"interrupted", false}, while {} gives {"", true}.
std::pair<std::string, bool> codexTurnOutcome(const Json& params) {
  std::string status = text(params, "status");
  if (status.empty()) status = text(member(params, "turn"), "status");
  status = std::string(base::TrimSpace(status));
  return {status, status.empty() || base::EqualFold(status, "completed")};
}

struct toolItem {
  std::string name, id;
  Json item;
};

// Gives an item the tool name that events show, or nullopt for items that are not tool calls, such
// as messages. An mcpToolCall with server "files" and tool "read" becomes "mcp__files__read", the
// form that is later compared with kToolPrefix.
std::optional<toolItem> codexToolEvent(const Json& params) {
  const Json& item = member(params, "item");
  std::string type = text(item, "type");
  toolItem t{"", text(item, "id"), item};
  if (type == "mcpToolCall")
    t.name = "mcp__" + text(item, "server") + "__" + text(item, "tool");
  else if (type == "commandExecution")
    t.name = "Codex command";
  else if (type == "fileChange")
    t.name = "Codex file change";
  else
    return std::nullopt;
  return t;
}

// One turn's state and stages.
class codexRun {
 public:
  // The context, the messages and the channel are kept as references, so they must outlive the
  // run. An object serves one turn: its flags and maps are not reset.
  codexRun(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
           Config cfg, const codexLimits& limits)
      : ctx_(ctx), messages_(messages), ch_(ch), cfg_(std::move(cfg)), limits_(limits) {}

  void run();

 private:
  // Sends under a background context rather than the turn's own, so that cancelling the turn does
  // not cut off the error and done events that follow it.
  void emit(runtime::Event ev) { ch_.Send(std::move(ev), base::Context::Background()); }
  void status(std::string state, std::string detail) {
    runtime::Event ev;
    ev.Kind = "status", ev.State = std::move(state), ev.Detail = std::move(detail);
    emit(std::move(ev));
  }
  void error(std::string detail) {
    runtime::Event ev;
    ev.Kind = "error", ev.Detail = std::move(detail);
    emit(std::move(ev));
  }
  void done(const std::string& session) {
    runtime::Event ev;
    ev.Kind = "done", ev.State = "done", ev.SessionID = session;
    emit(std::move(ev));
  }
  void compaction(bool started, Json args) {
    runtime::Event ev;
    ev.Kind = "native_compaction";
    ev.State = started ? "started" : "completed";
    ev.Detail = started ? "Codex started compacting its native context" : "Codex compacted its native context";
    ev.SessionID = thread_;
    ev.Args = std::move(args);
    emit(std::move(ev));
  }
  // Unlike error alone, this marks the turn as failed. run then reports no success, and the
  // handlers that check failed_ add no second error for the same turn.
  void fail(std::string detail) {
    error(std::move(detail));
    failed_ = true;
  }
  // Builds the text for a failed stage. While the child lives it is the fallback plus err; once it
  // has died, the best evidence wins, in the order stderr tail, exit error, err. Phases below 3
  // are named, so a death during bindThread reads "codex app-server ended before turn completion
  // (startup phase 2)".
  std::string phaseFailure(int phase, const std::optional<base::Error>& err, const std::string& fallback);
  void finishTransport(bool ok, bool cancelled, const std::string& native) {
    finishTurnForSession(cfg_.SessionKey, "codex", messages_, native, ok, cancelled, codexSessions(), hostOf(cfg_));
  }

  bool bindThread(const Decision& d);
  void loop(const std::shared_ptr<codexTurn>& turn, const codexReply& reply);
  void onReply(const codexRPC& r);
  void onCancel();
  bool interrupt();
  void progress();
  void settle();
  void giveUp(const std::string& detail);
  void onStall();
  void onMessage(const codexRPC& m);
  void onNotification(const codexRPC& m);
  void onItemCompleted(const Json& params);
  void onTurnCompleted(const Json& params);
  void onRequest(const codexRPC& m);
  void armTurn(const Json& turn_obj);

  const base::Context& ctx_;
  const std::vector<runtime::Message>& messages_;
  base::Chan<runtime::Event>& ch_;
  Config cfg_;
  codexLimits limits_;
  std::shared_ptr<codexServer> server_;
  std::string policy_, sandbox_, thread_, turnID_;
  // Tool names by item id, noted at item/started so that the matching tool_result carries the same
  // name as its tool_call.
  std::map<std::string, std::string> toolNames_;
  // The latest list of changes by file change item. Approval requests are completed from it, and
  // its presence tells onItemCompleted that file_change events already went out.
  std::map<std::string, Json> streamed_;
  // Ids of agent messages whose text was already emitted, so that the full text in item/completed
  // is not sent again after its deltas.
  std::set<std::string> streamedText_;
  // interruptSent_ stays true for the rest of the turn and switches the progress deadline off.
  // interrupting_ is true only while the grace timer is still to be acted on, and ended_ stops the
  // loop.
  bool failed_ = false, interrupting_ = false, interruptSent_ = false, ended_ = false;
  // Each is switched off once its event has been handled. A cancelled context stays cancelled, so
  // without this the loop would take the same branch again and again.
  bool listenReply_ = true, listenCtx_ = true;
  // Progress pushes the deadline out, until Codex has given up (settling): then it only waits a
  // grace for the turn's end.
  steady::time_point deadline_{};
  bool settling_ = false;
  std::string lastNotice_;              // Codex's last retry notice, as the turn would report it
  std::optional<int64_t> interruptID_;  // the pending turn/interrupt request
  base::Context interruptTimer_ = base::Context::Background();
  base::CancelFunc stopTimer_;
};

std::string codexRun::phaseFailure(int phase, const std::optional<base::Error>& err, const std::string& fallback) {
  if (server_->alive()) return err ? fallback + ": " + err->Message() : fallback;
  std::string out = "codex app-server ended before turn completion";
  if (phase < 3) out += fmt::format(" (startup phase {})", phase);
  if (auto tail = server_->settledStderrTail(); !tail.empty()) {
    out += "\ncodex stderr: " + tail;
    if (codexArgMismatch(tail)) {
      out +=
          "\n\nThis is a codex VERSION mismatch: the installed codex does not accept the app-server arguments "
          "Tovrani used. Installed: " +
          codexVersion(cfg_) + ". Please report this version — Tovrani needs to match its argument set.";
    }
  } else if (server_->waitErr) {
    out += ": " + server_->waitErr->Message();
  } else if (err) {
    out += ": " + err->Message();
  }
  return out;
}

// Leaves thread_ set to a usable thread, or reports the failure with error and done and returns
// false, in which case run only has to unlock and release the server.
bool codexRun::bindThread(const Decision& d) {
  if (!d.resumeID.empty()) {
    // The warm process already has this thread loaded with the same policy and sandbox, so no
    // request is needed. If either setting changed, the thread is resumed again to apply the new
    // one.
    if (server_->threadID == d.resumeID && server_->lastPolicy == policy_ && server_->lastSandbox == sandbox_) {
      thread_ = d.resumeID;
      return true;
    }
    // Only the thread id of the reply is read: without excludeTurns Codex sends the whole history
    // back and warns that this hydration is going away.
    Json p{{"threadId", d.resumeID}, {"approvalPolicy", policy_}, {"sandbox", sandbox_}, {"excludeTurns", true}};
    if (!cfg_.Root.empty()) p["cwd"] = cfg_.Root;
    auto r = server_->request(ctx_, "thread/resume", p);
    std::string id = r ? text(member(r->result, "thread"), "id") : "";
    if (id.empty()) {
      // Forgetting the thread keeps the next turn on this process from taking the shortcut above
      // with a thread that could not be resumed.
      server_->threadID.clear();
      // If the process died without a cancellation, the session's bookkeeping is left alone here;
      // a refused resume or a cancelled one is recorded as an unsuccessful turn.
      if (server_->alive() || ctx_.Done()) finishTransport(false, ctx_.Done(), "");
      std::optional<base::Error> err;
      if (!r) err = r.error();
      error(phaseFailure(2, err, "codex thread/resume failed; retry to start a fresh thread"));
      done("");
      return false;
    }
    thread_ = id;
  } else {
    Json p{{"cwd", cfg_.Root},
           {"approvalPolicy", policy_},
           {"approvalsReviewer", "user"},
           {"sandbox", sandbox_},
           {"ephemeral", false}};
    // The system text travels only with a new thread; the resume branch does not send it.
    if (!d.system.empty()) p["developerInstructions"] = d.system;
    auto r = server_->request(ctx_, "thread/start", p);
    std::string id = r ? text(member(r->result, "thread"), "id") : "";
    if (id.empty()) {
      finishTransport(false, false, "");
      std::optional<base::Error> err;
      if (!r) err = r.error();
      error(phaseFailure(2, err, "codex app-server returned no thread id"));
      done("");
      return false;
    }
    thread_ = id;
  }
  // Recorded only after success, as the next turn on this process compares these three values to
  // decide whether it can skip thread/resume.
  server_->threadID = thread_;
  server_->lastPolicy = policy_;
  server_->lastSandbox = sandbox_;
  return true;
}

// Reached from both the reply to turn/start and the turn/started notification, whichever comes
// first. Until one of them has brought an id, turnID_ is empty and interrupt cannot work.
void codexRun::armTurn(const Json& turn_obj) {
  std::string id = text(turn_obj, "id");
  if (id.empty()) return;
  turnID_ = id;
  server_->armSteer(thread_, id);
}

// A refused turn/start means that no native turn will run, so the loop ends here instead of
// waiting for a turn/completed.
void codexRun::onReply(const codexRPC& r) {
  listenReply_ = false;
  if (r.hasError()) {
    fail("codex app-server RPC failed: " + r.error.dump());
    ended_ = true;
    return;
  }
  armTurn(member(r.result, "turn"));
}

// Asks Codex to end the turn so that the process can stay warm. When that is impossible, for
// instance because no turn id has arrived yet, the child is stopped and the loop leaves through
// its check for a dead server.
void codexRun::onCancel() {
  listenCtx_ = false;
  if (!interrupt()) server_->stop();
}

// Codex ignores a turn/interrupt without an id: it is a request, whose reply nobody waits for.
bool codexRun::interrupt() {
  if (interruptSent_) return true;
  if (turnID_.empty() || !server_->alive()) return false;
  auto sent = server_->requestAsync("turn/interrupt", Json{{"threadId", thread_}, {"turnId", turnID_}});
  if (!sent) return false;
  // Kept so that run can drop the pending entry of a reply that is not read.
  interruptID_ = sent->first;
  std::tie(interruptTimer_, stopTimer_) = base::WithTimeout(base::Context::Background(), limits_.interrupt);
  interrupting_ = interruptSent_ = true;
  return true;
}

// A notice from before the turn moved on says nothing about a later stall.
void codexRun::progress() {
  if (settling_) return;
  deadline_ = steady::now() + limits_.noProgress;
  lastNotice_.clear();
}

// Codex gave up on the turn and ends it itself; if it does not, the interrupt's grace later.
void codexRun::settle() {
  settling_ = true;
  // The minimum means that settling can shorten the wait but not extend it. With an interrupt
  // grace of 10 s, a deadline 90 s away moves to 10 s, while one 3 s away stays.
  deadline_ = std::min(deadline_, steady::now() + limits_.interrupt);
}

// Codex will go on retrying but never answer: the turn ends now, with Codex's word.
void codexRun::giveUp(const std::string& detail) {
  if (!failed_) fail("codex: " + detail);
  if (!interrupt()) {
    ended_ = true;
    server_->stop();
  }
}

// No progress in time, or no end after Codex gave up: a turn that already failed adds no error.
void codexRun::onStall() {
  std::string waited = base::FormatDuration(limits_.noProgress);
  giveUp(lastNotice_.empty() ? "no progress for " + waited + " and no notice from Codex"
                             : "no progress for " + waited + "; its last notice: " + lastNotice_);
}

// Each pass handles one event and starts over, so the order of the checks is their priority: the
// start reply, cancellation, the interrupt's grace, queued messages, the deadline, and last a dead
// child. Queued messages come before the child's death so that a turn/completed sent just before
// it exited still counts.
void codexRun::loop(const std::shared_ptr<codexTurn>& turn, const codexReply& reply) {
  progress();
  while (!ended_) {
    if (listenReply_) {
      if (auto r = reply->TryRecv()) {
        onReply(*r);
        continue;
      }
    }
    if (listenCtx_ && ctx_.Done()) {
      onCancel();
      continue;
    }
    // The grace is over without an end from Codex, so the child is stopped. Clearing the flag
    // keeps the expired timer from being watched again, and the dead server then ends the loop.
    if (interrupting_ && interruptTimer_.Done()) {
      interrupting_ = false;
      server_->stop();
    }
    // Also looked at after each message, as notices that are no progress may keep coming. Once
    // interrupted, the interrupt's grace bounds the turn instead.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - steady::now());
    if (auto m = turn->ch.TryRecv()) {
      onMessage(*m);
      // The clock and the deadline are read afresh because onMessage may have moved the deadline,
      // or spent long on a person's answer.
      if (!ended_ && !interruptSent_ && steady::now() >= deadline_) onStall();
      continue;
    }
    if (!interruptSent_ && left.count() <= 0) {
      onStall();
      continue;
    }
    if (!server_->alive()) {
      // After a cancellation or an interrupt the child's end is expected and gets no error event.
      // The turn is still marked as failed, so its thread is not reported as a success.
      if (!ctx_.Done() && !interruptSent_) {
        error(phaseFailure(3, std::nullopt, "codex app-server ended before turn completion"));
      }
      failed_ = true;
      return;
    }
    // Wait for a message, or for the context, the child's end, the interrupt timer or the
    // deadline; the reply to turn/start has one slot of its own and is looked at every few
    // milliseconds until it came.
    auto [wake, fire] = base::WithCancel(base::Context::Background());
    std::vector<std::pair<const base::Context*, base::Context::CallbackId>> hooks;
    auto watch = [&](const base::Context& c) { hooks.emplace_back(&c, c.OnDone([fire] { fire(); })); };
    if (listenCtx_) watch(ctx_);
    watch(server_->dead);
    if (interrupting_) watch(interruptTimer_);
    std::optional<std::chrono::milliseconds> wait;
    // An interrupted turn waits without this limit, as the timer hook wakes it. For example, 90000
    // ms left with the start reply outstanding gives a wait of 20 ms; once the reply is in, the
    // full 90000 ms.
    if (!interruptSent_) wait = left;
    if (listenReply_) wait = wait ? std::min(*wait, kReplyPoll) : kReplyPoll;
    std::optional<codexRPC> m;
    if (wait) {
      auto [poll, stop] = base::WithTimeout(wake, *wait);
      m = turn->ch.Recv(poll);
    } else {
      m = turn->ch.Recv(wake);
    }
    // The turn's context and the server outlive this pass, so callbacks left on them would pile up
    // with every wait.
    for (auto& [c, id] : hooks) c->RemoveOnDone(id);
    if (m) onMessage(*m);
  }
}

void codexRun::onMessage(const codexRPC& m) {
  // Without a method it is a reply and not a message of the turn. Otherwise an id separates a
  // request, which must be answered, from a notification.
  if (m.method.empty()) return;
  if (m.id) {
    onRequest(m);
    progress();  // after the answer: a person may have taken their time over it
  } else {
    onNotification(m);
  }
}

// Runs on the loop's own thread, so no other message is handled until the answer is there; the
// handlers get ctx_ for cancellation. A request of an unknown kind is answered with JSON-RPC's
// "method not found", so that Codex is not left waiting for a reply.
void codexRun::onRequest(const codexRPC& m) {
  static const std::set<std::string> approvals = {"item/commandExecution/requestApproval",
                                                  "item/fileChange/requestApproval", "item/permissions/requestApproval",
                                                  "execCommandApproval", "applyPatchApproval"};
  if (approvals.contains(m.method)) {
    auto params = codexApprovalWithChanges(m.method, m.params, streamed_);
    (void)server_->respond(*m.id, handleCodexApproval(ctx_, m.method, params, ch_, cfg_));
  } else if (m.method == "item/tool/requestUserInput") {
    (void)server_->respond(*m.id, Json{{"answers", askCodexUserInput(ctx_, m.params, cfg_)}});
  } else if (m.method == "mcpServer/elicitation/request") {
    (void)server_->respond(*m.id, handleCodexElicitation(ctx_, m.params, ch_, cfg_));
  } else {
    (void)server_->respondError(*m.id, -32601, "Tovrani does not implement client request " + m.method);
  }
}

void codexRun::onNotification(const codexRPC& m) {
  const Json& p = m.params;
  const std::string& method = m.method;
  // Only the turn's own items and steps are progress: Codex sends retry notices, warnings and
  // status changes while it gets nowhere.
  if (base::HasPrefix(method, "item/") || base::HasPrefix(method, "turn/")) progress();
  if (method == "turn/started") {
    armTurn(member(p, "turn"));
  } else if (method == "item/started") {
    const Json& item = member(p, "item");
    if (text(item, "type") == "contextCompaction") {
      compaction(true, Json{{"provider_event", "item/started"}, {"provider_event_id", text(item, "id")}});
    } else if (auto t = codexToolEvent(p)) {
      toolNames_[t->id] = t->name;
      // Only calls to Tovrani's own tools say something about the health of its MCP server. Other
      // servers and Codex's built-in tools are passed over.
      if (base::HasPrefix(t->name, kToolPrefix)) {
        recordMCPHealth(cfg_.Agents, "codex", std::string(kServerName), "connected", "tool call dispatched");
      }
      runtime::Event ev;
      ev.Kind = "tool_call", ev.Tool = t->name, ev.ToolID = t->id, ev.Args = t->item;
      emit(std::move(ev));
    }
  } else if (method == "item/completed") {
    onItemCompleted(p);
  } else if (method == "item/agentMessage/delta") {
    std::string delta = text(p, "delta");
    if (delta.empty()) return;
    // A delta without an item id is still shown, but it cannot be matched with the completed item
    // later.
    if (auto id = text(p, "itemId"); !id.empty()) streamedText_.insert(id);
    runtime::Event ev;
    ev.Kind = "token", ev.Delta = delta;
    emit(std::move(ev));
  } else if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    if (auto delta = text(p, "delta"); !delta.empty()) {
      runtime::Event ev;
      ev.Kind = "thinking", ev.Delta = delta;
      emit(std::move(ev));
    }
  } else if (method == "item/fileChange/patchUpdated") {
    std::string id = text(p, "itemId");
    const Json& changes = member(p, "changes");
    // An empty update is ignored and does not wipe the changes stored before.
    if (id.empty() || !changes.is_array() || changes.empty()) return;
    // Each update replaces the stored list, so the map holds the newest state and not a sum of all
    // updates.
    streamed_[id] = changes;
    for (const auto& c : changes) {
      runtime::Event ev;
      ev.Kind = "file_change", ev.Tool = "file_change", ev.ToolID = id, ev.Args = c;
      emit(std::move(ev));
    }
  } else if (method == "thread/compact/start") {
    compaction(true, Json{{"provider_event", "thread/compact/start"}});
  } else if (method == "thread/compacted") {
    compaction(false, Json{{"provider_event", "thread/compacted"}});
  } else if (method == "error") {
    // A retry notice is only a status, and the turn may still succeed. A final error fails the
    // turn at once, but the loop stays for turn/completed, with settle bounding that wait.
    auto e = codexTurnError(p);
    if (e.message.empty()) return;
    if (e.willRetry) {
      status("retrying", "codex: " + apiRetryNotice(e.cls, 0, 0, 0) + " — " + e.message);
      // Kept for onStall to quote, so that a stall is reported with Codex's own reason; the next
      // progress clears it.
      lastNotice_ = codexErrorDetail(e, cfg_.Model);
      // Without a connection Codex waits for the network, a minute between notices, for ever.
      if (base::Contains(base::ToLower(e.message), "waiting for network")) giveUp(lastNotice_);
    } else {
      fail("codex: " + codexErrorDetail(e, cfg_.Model));
      settle();
    }
  } else if (method == "turn/completed") {
    onTurnCompleted(p);
  }
}

void codexRun::onItemCompleted(const Json& p) {
  const Json& item = member(p, "item");
  std::string type = text(item, "type"), id = text(item, "id");
  // Covers a message that came without deltas. Noting its id also keeps a repeated item/completed
  // from showing the text twice.
  if (type == "agentMessage" && !streamedText_.contains(id)) {
    std::string t(base::TrimSpace(text(item, "text")));
    if (!t.empty()) {
      streamedText_.insert(id);
      runtime::Event ev;
      ev.Kind = "token", ev.Delta = t;
      emit(std::move(ev));
    }
  }
  if (type == "contextCompaction") {
    compaction(false, Json{{"provider_event", "item/completed"}, {"provider_event_id", id}});
    return;
  }
  auto t = codexToolEvent(p);
  if (!t) return;
  // The name from item/started wins; the item's own is used when no start was seen.
  std::string name = toolNames_.contains(t->id) ? toolNames_[t->id] : t->name;
  if (base::HasPrefix(name, kToolPrefix)) {
    std::string st = text(item, "status");
    // A missing status counts as completed, as in codexTurnOutcome. A failed call still yields a
    // tool_result but leaves the recorded health as it was.
    if (st.empty() || base::EqualFold(st, "completed")) {
      recordMCPHealth(cfg_.Agents, "codex", std::string(kServerName), "connected", "tool call round-tripped");
    }
  }
  runtime::Event ev;
  ev.Kind = "tool_result", ev.Tool = name, ev.ToolID = t->id, ev.Detail = item.dump();
  emit(std::move(ev));
  // With patchUpdated seen for this item, its file_change events are already out; otherwise they
  // are built from the finished item.
  if (type == "fileChange" && !streamed_.contains(t->id)) {
    for (auto& fc : fileChangeEvents(cfg_, name, t->id, item)) emit(std::move(fc));
  }
}

// Looks for a cause in order: the structured error, a plain or nested error text, then a status
// other than completed. Each is reported only if the turn has not failed yet. A bare status
// "interrupted" becomes an error unless the context was cancelled, since cancelling leads to that
// status.
void codexRun::onTurnCompleted(const Json& p) {
  ended_ = true;
  if (auto e = codexTurnError(p); !e.message.empty()) {
    if (!failed_) fail("codex: " + codexErrorDetail(e, cfg_.Model));
  } else if (auto t = codexErrorText(p); !t.empty()) {
    if (!failed_) fail("codex: " + classifyCLIError("codex", t));
  }
  auto [st, completed] = codexTurnOutcome(p);
  if (!completed && !failed_ && !ctx_.Done()) {
    fail("codex: the native turn ended with status " + st + " and no answer");
  }
}

// The order matters: the prompt decision names the thread to resume, the lock comes before the
// thread is bound, and the turn is opened before turn/start is sent. The returns before a server
// is acquired send an error but no done event.
void codexRun::run() {
  auto path = cfg_.lookPath("codex");
  if (!path) {
    error("codex CLI not found on PATH");
    return;
  }
  status("connecting", "codex app-server");
  cfg_.ReasoningEffort =
      gateEffort(ctx_, "codex", cfg_.Model, cfg_.ReasoningEffort, &ch_, installedEffortCheck(cfg_.toolPath()));
  auto d = promptForSession(cfg_.SessionKey, "codex", messages_, cfg_.SummaryCoversID, codexSessions(), hostOf(cfg_));
  emit(transportEvent(d));
  auto acquired = acquireCodexServer(ctx_, *path, cfg_);
  if (!acquired) {
    error(acquired.error().Message());
    return;
  }
  server_ = acquired->server;
  // A warm process is shared between turns, while its thread id, policy and sandbox describe one
  // at a time. The lock is held from binding the thread to endTurn and let go before the server is
  // released.
  std::unique_lock turn_lock(server_->turnMu);
  if (acquired->warm) status("connecting", "codex app-server (warm)");
  std::tie(policy_, sandbox_) = policyAndSandbox(cfg_.approval());
  if (!bindThread(d)) {
    turn_lock.unlock();
    releaseCodexServer(server_);
    return;
  }

  // Opened before the request goes out, as notifications of the turn may arrive ahead of the reply
  // to turn/start.
  auto turn = server_->beginTurn();
  Json input = Json::array({Json{{"type", "text"}, {"text", d.prompt}, {"text_elements", Json::array()}}});
  Json params{{"threadId", thread_}, {"input", input}};
  if (!cfg_.Model.empty()) params["model"] = cfg_.Model;
  if (!cfg_.ReasoningEffort.empty()) params["effort"] = cfg_.ReasoningEffort;
  auto started = server_->requestAsync("turn/start", params);
  if (!started) {
    // Only a fresh thread is recorded as failed here; for a resumed one the session's bookkeeping
    // stays untouched.
    if (d.resumeID.empty()) finishTransport(false, false, "");
    error(phaseFailure(3, started.error(), "codex turn/start failed"));
    done("");
  } else {
    status("thinking", "waiting for codex");
    loop(turn, started->second);
    // Read once, so that the success flag, the session bookkeeping and the done event agree even
    // if the cancellation comes in between.
    bool cancelled = ctx_.Done();
    bool ok = !failed_ && !cancelled;
    finishTransport(ok, cancelled, thread_);
    done(ok ? thread_ : "");
    // The turn can end before its start reply was read, and the interrupt's reply is not read at
    // all, so both entries are removed by hand.
    server_->dropPending(started->first);
    if (interruptID_) server_->dropPending(*interruptID_);
  }
  server_->endTurn(turn);
  turn_lock.unlock();
  releaseCodexServer(server_);
}

}  // namespace

// The class comes either as a plain string or as an object whose key is the class: "overloaded"
// and {"overloaded":{"code":1}} both give "overloaded". Null, an empty object and other types give
// "".
std::string codexErrorClass(const Json& raw) {
  if (raw.is_string()) return std::string(base::TrimSpace(raw.get<std::string>()));
  if (raw.is_object() && !raw.empty()) return raw.begin().key();
  return "";
}

// The message may itself be a JSON document holding the real one. A message of
// {"error":{"message":"bad model"}} yields "bad model"; text that does not parse, or has no such
// field, is returned trimmed.
std::string codexErrorText(const Json& params) {
  std::string t = text(member(params, "error"), "message");
  if (t.empty()) t = text(member(member(params, "turn"), "error"), "message");
  t = std::string(base::TrimSpace(t));
  Json inner = base::json::ParseObject(t).value_or(Json());
  if (inner.is_object()) {
    std::string m(base::TrimSpace(text(member(inner, "error"), "message")));
    if (!m.empty()) return m;
  }
  return t;
}

bool codexArgMismatch(std::string_view t) {
  // The text is lowered before the search, so new hints have to be written in lower case.
  static constexpr std::array<std::string_view, 6> kHints = {"unexpected argument",
                                                             "unrecognized argument",
                                                             "unknown argument",
                                                             "invalid value for",
                                                             "required arguments were not provided",
                                                             "a similar argument exists"};
  std::string lower = base::ToLower(t);
  for (auto h : kHints) {
    if (base::Contains(lower, h)) return true;
  }
  return false;
}

// Returns text for an error message in every case: a missing executable, a failed or timed out
// call and empty output each give a phrase instead of an error.
std::string codexVersion(const Config& cfg) {
  auto path = cfg.lookPath("codex");
  if (!path) return "codex not found on PATH";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kVersionLimit);
  auto cmd = shellx::CLICommand(ctx, *path, {"--version"}, cfg.toolPath());
  procgroup::ConfigureCancel(&cmd);
  auto [out, st] = procgroup::Output(std::move(cmd));
  std::string v(base::TrimSpace(out));
  return !st || v.empty() ? "version unknown" : v;
}

// A value that is missing, unreadable, zero or negative leaves the default in place. A positive
// one below a millisecond, such as 500 microseconds, would be cut to 0 by the cast and is raised
// to 1 ms.
codexLimits codexLimitsOf(const base::env::Vars& vars) {
  codexLimits l;
  auto d = base::ParseDuration(base::TrimSpace(vars.GetOr("TOVRANI_CODEX_NO_PROGRESS")));
  if (d && d->count() > 0) {
    l.noProgress = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*d));
  }
  return l;
}

// Closing the channel here covers every return of run, so the reader sees the end of the turn even
// when no done event was sent. Nothing may be sent on it afterwards.
void runCodex(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
              Config cfg, const codexLimits& limits) {
  codexRun(ctx, messages, ch, std::move(cfg), limits).run();
  ch.Close();
}

}  // namespace tovrani::runtime::cli
