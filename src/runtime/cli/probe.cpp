// The wiring probe (does a coding-agent CLI reach and call the program's MCP server?) and the
// Gemini CLI turn over the Agent Client Protocol that the probe runs.
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "net/line_reader.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/cli/claude.hpp"
#include "runtime/cli/codex.hpp"
#include "runtime/cli/transport.hpp"
#include "runtime/cli/turn.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::runtime::cli {

namespace {

// The state of the status event a Gemini turn sends when Gemini CLI did not trust its folder.
constexpr std::string_view kFolderUntrusted = "folder_untrusted";

std::string text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

void emit(base::Chan<runtime::Event>& ch, runtime::Event ev) { ch.Send(std::move(ev)); }
void emitError(base::Chan<runtime::Event>& ch, std::string detail) {
  runtime::Event ev;
  ev.Kind = "error", ev.Detail = std::move(detail);
  emit(ch, std::move(ev));
}

bool deadlinePassed(const base::Context& ctx) {
  auto err = ctx.Err();
  return err && base::Is(*err, base::kDeadlineExceeded);
}

std::string timedOut(const std::string& kind, std::chrono::milliseconds limit) {
  return "timed out waiting for " + kind + " (" + base::FormatDuration(limit) + ")";
}

// What came back for the calls of the engine's tools: a call only counts as working once its
// result came back without an error.
struct toolOutcome {
  bool ok = false;      // a result without an error came back
  std::string failure;  // the words of the first result that was an error
  void add(std::optional<std::string> failed) {
    if (!failed)
      ok = true;
    else if (failure.empty())
      failure = std::string(base::TrimSpace(*failed)).substr(0, 500);
  }
};

std::string callFailed(const std::string& failure) { return "MCP tool call came back with an error: " + failure; }

// The text of a tool result's content: a string, or the texts of its text blocks.
std::string contentText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& b : content) {
      if (text(b, "type") == "text") out += text(b, "text");
      // An Agent Client Protocol tool update wraps each block: {"type":"content","content":{…}}.
      if (const Json* inner = base::json::Field(b, "content"); inner && text(b, "type") == "content") {
        out += contentText(Json::array({*inner}));
      }
    }
  }
  return out;
}

// Claude Code's stream: the engine's tool_use blocks (by id) and the tool_result blocks that answer them.
void claudeToolLine(const Json& line, std::map<std::string, std::string>& uses, toolOutcome& out) {
  const Json* msg = base::json::Field(line, "message");
  const Json* content = msg ? base::json::Field(*msg, "content") : nullptr;
  if (!content || !content->is_array()) return;
  for (const auto& b : *content) {
    const std::string type = text(b, "type"), id = text(b, "id"), name = text(b, "name");
    if (type == "tool_use" && base::HasPrefix(name, kToolPrefix)) {
      uses[id] = name;
    } else if (type == "tool_result" && uses.contains(text(b, "tool_use_id"))) {
      const Json* is_error = base::json::Field(b, "is_error");
      const Json* body = base::json::Field(b, "content");
      std::string words = body ? contentText(*body) : "";
      if (is_error && is_error->is_boolean() && is_error->get<bool>())
        out.add(words.empty() ? "the tool failed" : words);
      else
        out.add(std::nullopt);
    }
  }
}

// A runtime's tool_result event: nothing when it came back well, else the failure's words. Gemini
// marks a failed call in the state; Codex gives its MCP item the status "failed", with its error,
// or with the result the server marked as an error.
std::optional<std::string> resultFailure(const runtime::Event& ev) {
  if (ev.State == "failed") return ev.Detail == "null" ? "the tool failed" : ev.Detail;
  Json item = base::json::ParseObject(ev.Detail).value_or(Json());
  std::string st = text(item, "status");
  if (st.empty() || base::EqualFold(st, "completed")) return std::nullopt;
  const Json* err = base::json::Field(item, "error");
  std::string why = err ? text(*err, "message") : "";
  if (const Json* result = base::json::Field(item, "result"); why.empty() && result) {
    if (const Json* body = base::json::Field(*result, "content")) why = contentText(*body);
  }
  return why.empty() ? "the call ended " + st : why;
}

void claudeRun(const base::Context& ctx, const std::string& path, const Config& cfg, std::chrono::milliseconds limit,
               ProbeResult& r) {
  auto file = MCPConfigFile::Write(cfg);
  if (!file) {
    r.Error = file.error().Message();
    r.Detail = "failed to start claude";
    return;
  }
  // The MCP configuration holds the MCP environment, secrets included: Claude Code gets the path
  // of an owner-only file, never the JSON on its command line.
  std::vector<std::string> args{"-p",        std::string(kProbePrompt),    "--output-format", "stream-json",
                                "--verbose", "--include-partial-messages", "--mcp-config",    file->Path()};
  for (auto& f : cfg.claudeToolFlags()) args.push_back(std::move(f));
  args.insert(args.end(), {"--permission-mode", "plan"});
  auto cmd = shellx::CLICommand(ctx, path, args, cfg.toolPath());
  procgroup::ConfigureCancel(&cmd);
  if (!cfg.Root.empty()) cmd.dir = cfg.Root;
  cmd.env = cfg.processEnv();
  cmd.out = procgroup::Stdio::Pipe();
  auto proc = procgroup::Start(std::move(cmd));
  if (!proc && deadlinePassed(ctx)) {
    r.Detail = timedOut("claude", limit);  // the limit, not the program, ended it
    return;
  }
  if (!proc) {
    r.Error = proc.error().Message();
    r.Detail = "failed to start claude";
    return;
  }
  std::string output, failure;
  std::map<std::string, std::string> uses;
  toolOutcome outcome;
  net::LineReader lines(fdBody(proc->Stdout()), 1u << 20, 16u << 20);
  while (true) {
    auto line = lines.Next();
    if (!line || !*line) break;
    // The init line lists the engine's tools whether or not any is called: it is no call.
    if (isInitEvent(**line)) {
      parseInitEvent(**line, r);
      continue;
    }
    output.append(**line);
    output.push_back('\n');
    Json j = base::json::ParseObject(base::TrimSpace(**line)).value_or(Json());
    if (!j.is_object()) continue;
    if (failure.empty()) failure = claudeLineFailure(j);
    claudeToolLine(j, uses, outcome);
  }
  (void)procgroup::KillTreeOf(&*proc);
  (void)proc->Wait();

  std::set<std::string> seen;
  for (auto& n : extractToolNames(output)) seen.insert(std::move(n));
  r.ToolsSeen.assign(seen.begin(), seen.end());
  r.Called = !seen.empty() || base::Contains(output, "tovrani_models");
  r.Succeeded = r.Called && outcome.ok && base::Contains(output, "TOVRANI_PROBE_OK");
  if (r.Succeeded) {
    r.Detail = "Brelm MCP connected and callable";
  } else if (r.Called && !outcome.failure.empty()) {
    r.Error = outcome.failure;
    r.Detail = callFailed(outcome.failure);
  } else if (r.Called) {
    r.Detail = "MCP tool call attempted but did not complete — likely a permission/approval denial";
  } else if (!failure.empty()) {
    r.Error = classifyCLIError("claude", failure);
    r.Detail = "claude could not start a working session: " + r.Error;
  } else if (deadlinePassed(ctx))
    r.Detail = timedOut("claude", limit);
  else if (r.ServerStatus == "connected" && !r.ToolsListed) {
    r.Detail =
        "tovrani-engine connected but Claude accepted none of its tools — usually a stale `claude mcp` registration "
        "shadowing it (run `claude mcp list`). Tovrani's engine server is named tovrani-engine precisely so a user "
        "registration cannot collide with it; a collision here means something else re-registered the same name.";
  } else if (r.ServerStatus == "failed" || r.ServerStatus == "needs-auth") {
    r.Detail = "tovrani-engine MCP server " + r.ServerStatus +
               " in this session — check `claude mcp list` for a registration shadowing Tovrani's built-in wiring";
  } else if (r.ServerStatus == "absent") {
    r.Detail = "tovrani-engine MCP server absent from the session — inline --mcp-config was not accepted";
  } else {
    r.Detail =
        "claude produced no MCP init or tool activity — it likely failed to start a working session (check "
        "that `claude` is logged in)";
  }
}

ProbeResult probeBidirectional(const base::Context& ctx, const RunFunc& run, ProbeResult r, const Config& cfg,
                               std::chrono::milliseconds limit) {
  base::Chan<runtime::Event> ch(64);
  std::vector<runtime::Message> msgs{{.Role = "user", .Content = std::string(kProbePrompt)}};
  std::thread turn([&, copy = cfg] { run(ctx, msgs, ch, copy); });
  std::set<std::string> seen;
  std::string answer, untrusted;
  toolOutcome outcome;
  while (auto ev = ch.Recv()) {
    const bool engine_tool = base::Contains(ev->Tool, "tovrani");
    if (engine_tool) seen.insert(ev->Tool);
    if (engine_tool && ev->Kind == "tool_result") outcome.add(resultFailure(*ev));
    if (ev->Kind == "token") answer += ev->Delta;
    if (ev->Kind == "error" && r.Error.empty()) r.Error = ev->Detail;
    if (ev->Kind == "status" && ev->State == kFolderUntrusted) untrusted = ev->Detail;
  }
  turn.join();
  r.ToolsSeen.assign(seen.begin(), seen.end());
  r.Called = !seen.empty();
  r.Succeeded = r.Called && outcome.ok && base::Contains(answer, "TOVRANI_PROBE_OK");
  const std::string& k = r.Kind;
  if (r.Succeeded) {
    r.Detail = "Brelm MCP connected and callable";
  } else if (r.Called && !outcome.failure.empty()) {
    if (r.Error.empty()) r.Error = outcome.failure;
    r.Detail = callFailed(outcome.failure);
  } else if (r.Called) {
    r.Detail = "MCP tool call attempted but did not complete — likely a permission/approval denial";
  } else if (!r.Error.empty()) {
    r.Detail = k + " could not start a working session: " + r.Error;
  } else if (!untrusted.empty()) {
    r.Detail = untrusted;
  } else if (deadlinePassed(ctx)) {
    r.Detail = timedOut(k, limit);
  } else if (!base::TrimSpace(answer).empty()) {
    // The model answered, so the session worked; the engine's tools were not called.
    r.Detail = k +
               " answered without calling tovrani_models — its session did not offer tovrani-engine's tools, or the "
               "model chose not to call them (see `" +
               k + " mcp list`)";
  } else {
    r.Detail = k + " produced no MCP tool activity — it likely failed to start a working session (check that `" + k +
               "` is logged in)";
  }
  return r;
}

// ---- Gemini over ACP ----

Json geminiMCPServers(const Config& cfg) {
  Json out = Json::array();
  if (!cfg.EnableMCP || cfg.SelfExec.empty()) return out;
  Json env = Json::array();
  for (const auto& [k, v] : cfg.mcpEnv()) {
    if (!v.empty()) env.push_back(Json{{"name", k}, {"value", v}});
  }
  out.push_back(Json{{"name", std::string(kServerName)}, {"command", cfg.SelfExec}, {"args", {"mcp"}}, {"env", env}});
  return out;
}

// The program's own MCP tool a Gemini CLI call is of, as Claude Code names it
// ("mcp__tovrani-engine__tovrani_models"); empty for any other call. Gemini CLI titles an MCP
// tool's call "<tool> (<server> MCP Server)" and starts its id with "mcp_<server>_<tool>__".
std::string geminiEngineTool(const Json& tool_call) {
  const std::string title = text(tool_call, "title");
  const std::string suffix = " (" + std::string(kServerName) + " MCP Server)";
  if (!base::HasSuffix(title, suffix)) return "";
  const std::string tool = title.substr(0, title.size() - suffix.size());
  if (tool.empty() ||
      !base::HasPrefix(text(tool_call, "toolCallId"), "mcp_" + std::string(kServerName) + "_" + tool + "__")) {
    return "";
  }
  return std::string(kToolPrefix) + tool;
}

// The title a Gemini CLI call of the program's own tool goes by, read from its id
// ("mcp_tovrani-engine_<tool>__…"); empty for any other id. Gemini CLI 0.61.0 titles a call only
// in its permission request or its first update, never in the update that says it failed.
std::string geminiTitleFromID(const std::string& id) {
  const std::string prefix = "mcp_" + std::string(kServerName) + "_";
  if (!base::HasPrefix(id, prefix)) return "";
  const std::string rest = id.substr(prefix.size());
  const std::string tool = rest.substr(0, rest.find("__"));
  return tool.empty() ? "" : tool + " (" + std::string(kServerName) + " MCP Server)";
}

// A permission request names the call it asks about; the updates that follow may not.
void rememberTitle(const Json& params, std::map<std::string, std::string>& titles) {
  const Json* call = base::json::Field(params, "toolCall");
  const std::string id = call ? text(*call, "toolCallId") : "", title = call ? text(*call, "title") : "";
  if (!id.empty() && !base::TrimSpace(title).empty()) titles[id] = title;
}

Json geminiPermission(const base::Context& ctx, const Json& params, const Config& cfg) {
  const Json* call = base::json::Field(params, "toolCall");
  Json tool_call = call && call->is_object() ? *call : Json::object();
  std::string label;
  if (auto it = tool_call.find("title"); it != tool_call.end() && !it->is_null()) {
    label = std::string(base::TrimSpace(it->is_string() ? it->get<std::string>() : it->dump()));
  }
  if (label.empty()) label = "Allow Gemini tool call";
  const Json* raw = base::json::Field(tool_call, "rawInput");
  Json args = raw && raw->is_object() ? *raw : tool_call;
  // Gemini CLI asks even for the program's read-only tools, which every session may call
  // without asking (as Claude Code is told by --allowedTools).
  const std::string engine_tool = geminiEngineTool(tool_call);
  const auto pre = engine_tool.empty() ? std::vector<std::string>{} : cfg.preAllowed();
  bool allow = std::find(pre.begin(), pre.end(), engine_tool) != pre.end();
  if (!allow) {
    auto d = askTovrani(ctx, engine_tool.empty() ? "gemini.tool" : engine_tool, label, args, cfg);
    allow = d && d->allow;
  }
  const std::string want = allow ? "allow_once" : "reject_once";
  if (const Json* opts = base::json::Field(params, "options"); opts && opts->is_array()) {
    for (const auto& o : *opts) {
      if (text(o, "kind") == want) {
        return Json{
            {"outcome", {{"outcome", "selected"}, {"optionId", o.contains("optionId") ? o["optionId"] : Json("")}}}};
      }
    }
  }
  return Json{{"outcome", {{"outcome", "cancelled"}}}};
}

void geminiSessionUpdate(const Json& params, std::map<std::string, std::string>& titles,
                         base::Chan<runtime::Event>& ch) {
  const Json* u = base::json::Field(params, "update");
  if (!u || !u->is_object()) return;
  std::string kind = text(*u, "sessionUpdate"), id = text(*u, "toolCallId");
  runtime::Event ev;
  if (kind == "tool_call") {
    titles[id] = text(*u, "title");
    ev.Kind = "tool_call", ev.Tool = text(*u, "title"), ev.ToolID = id;
    if (const Json* in = base::json::Field(*u, "rawInput"); in && in->is_object()) ev.Args = *in;
  } else if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    const Json* content = base::json::Field(*u, "content");
    std::string t = content ? text(*content, "text") : "";
    if (t.empty()) return;
    ev.Kind = kind == "agent_message_chunk" ? "token" : "thinking", ev.Delta = t;
  } else if (kind == "tool_call_update" && (text(*u, "status") == "completed" || text(*u, "status") == "failed")) {
    // Gemini CLI 0.61.0 announces a call it runs without asking only by this update, titled.
    const Json* out = base::json::Field(*u, "rawOutput");
    ev.Kind = "tool_result", ev.Tool = titles.contains(id) ? titles[id] : text(*u, "title"), ev.ToolID = id;
    if (ev.Tool.empty()) ev.Tool = geminiTitleFromID(id);
    ev.State = text(*u, "status");
    // Without rawOutput (Gemini CLI sends none) the update's own content holds the result's words.
    const Json* content = base::json::Field(*u, "content");
    const std::string words = content ? contentText(*content) : "";
    ev.Detail = out ? out->dump() : words.empty() ? "null" : words;
  } else {
    return;
  }
  emit(ch, std::move(ev));
}

// In a folder it does not trust, Gemini CLI starts no MCP server at all (the session's included)
// and says nothing of it over ACP but this: the session it opens runs in "default" mode whatever
// mode was asked.
bool geminiUntrusted(const std::string& asked, const Json& new_session) {
  const Json* modes = base::json::Field(new_session, "modes");
  return asked != "default" && modes && text(*modes, "currentModeId") == "default";
}

std::string geminiUntrustedAdvice(const std::string& root) {
  std::string where = root.empty() ? "this folder" : root;
  return "gemini does not trust " + where +
         ", and in a folder it does not trust it starts no MCP server, tovrani-engine included. To let it, run `gemini` "
         "in that folder and trust it when asked (or use /permissions trust), then probe again.";
}

// One Gemini turn: the agent process, the handshake and the reading loop.
class geminiRun {
 public:
  geminiRun(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
            const Config& cfg)
      : ctx_(ctx), messages_(messages), ch_(ch), cfg_(cfg) {}
  void run();

 private:
  base::Status write(const Json& m) {
    std::lock_guard lk(mu_);
    return procgroup::WriteAll(ctx_, proc_.Stdin(), m.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  }
  void onAnswer(const Json& msg);
  void status(std::string state, std::string detail) {
    runtime::Event ev;
    ev.Kind = "status", ev.State = std::move(state), ev.Detail = std::move(detail);
    emit(ch_, std::move(ev));
  }

  const base::Context& ctx_;
  const std::vector<runtime::Message>& messages_;
  base::Chan<runtime::Event>& ch_;
  const Config& cfg_;
  procgroup::Process proc_;
  std::mutex mu_;
  int phase_ = 0;
  bool complete_ = false, ended_ = false, untrusted_ = false;
  std::map<std::string, std::string> titles_;
};

void geminiRun::onAnswer(const Json& msg) {
  if (auto e = msg.find("error"); e != msg.end() && !e->is_null()) {
    emitError(ch_, "gemini ACP RPC failed: " + e->dump());
    ended_ = true;
    return;
  }
  const Json& id = msg["id"];
  if (!id.is_number_integer()) return;
  switch (id.get<int64_t>()) {
    case 1: {
      auto roots = cfg_.writableRoots();
      Json params{{"cwd", cfg_.Root},
                  {"mcpServers", geminiMCPServers(cfg_)},
                  {"additionalDirectories", roots.empty() ? Json() : Json(roots)}};
      (void)write(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/new"}, {"params", params}});
      phase_ = 2;
      break;
    }
    case 2: {
      const Json* result = base::json::Field(msg, "result");
      std::string session = result ? text(*result, "sessionId") : "";
      untrusted_ = result && geminiUntrusted(geminiMode(cfg_.ApprovalMode), *result);
      if (session.empty()) {
        emitError(ch_, "gemini ACP returned no session id");
        complete_ = ended_ = true;
        return;
      }
      std::string prompt = flattenTranscript(messages_);
      runtime::Event t;
      t.Kind = "transport", t.State = "flatten", t.Reason = "gemini_frozen_adapter";
      t.SentChars = static_cast<int64_t>(prompt.size()), t.SentMsgs = static_cast<int64_t>(messages_.size());
      t.SentPrompt = prompt;
      emit(ch_, std::move(t));
      Json params{{"sessionId", session}, {"prompt", Json::array({Json{{"type", "text"}, {"text", prompt}}})}};
      (void)write(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "session/prompt"}, {"params", params}});
      status("thinking", "waiting for gemini");
      phase_ = 3;
      break;
    }
    case 3: complete_ = ended_ = true; break;
    default: break;
  }
}

void geminiRun::run() {
  auto path = cfg_.lookPath("gemini");
  if (!path) return emitError(ch_, "gemini CLI not found on PATH");
  status("connecting", "gemini ACP");
  auto cmd = shellx::CLICommand(ctx_, *path, geminiACPArgs(cfg_), cfg_.toolPath());
  procgroup::ConfigureCancel(&cmd);
  cmd.env = cfg_.processEnv();
  // Unasked, Gemini CLI starts node a second time only to give itself a larger heap, which this
  // one-message turn never needs: that second start of its large bundle took most of the probe's
  // limit on a busy machine.
  cmd.env->push_back("GEMINI_CLI_NO_RELAUNCH=true");
  if (!cfg_.Root.empty()) cmd.dir = cfg_.Root;
  cmd.in = procgroup::Stdio::Pipe();
  cmd.out = procgroup::Stdio::Pipe();
  auto proc = procgroup::Start(std::move(cmd));
  // A context that ended before the start is the caller's verdict to give, not a failure of gemini.
  if (!proc && ctx_.Done()) return;
  if (!proc) return emitError(ch_, "start gemini ACP: " + proc.error().Message());
  proc_ = *proc;
  auto finish = [this] {
    proc_.CloseStdin();
    (void)procgroup::KillTreeOf(&proc_);
    (void)proc_.Wait();
  };
  Json init{{"protocolVersion", 1},
            {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
            {"clientInfo", {{"name", "tovrani"}, {"title", "Tovrani"}, {"version", "0.1.0"}}}};
  if (auto st = write(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", init}}); !st) {
    if (!ctx_.Done()) emitError(ch_, st.error().Message());
    finish();
    return;
  }
  phase_ = 1;
  net::LineReader lines(fdBody(proc_.Stdout()), 1u << 20, 32u << 20);
  std::optional<base::Error> read_err;
  while (!ended_) {
    auto line = lines.Next();
    if (!line) {
      read_err = line.error();
      break;
    }
    if (!*line) break;
    auto t = base::TrimSpace(**line);
    if (!base::HasPrefix(t, "{")) continue;
    Json msg = base::json::ParseObject(t).value_or(Json());
    if (!msg.is_object()) continue;
    bool has_id = msg.contains("id") && !msg["id"].is_null();
    std::string method = text(msg, "method");
    if (has_id && !method.empty()) {
      Json reply{{"jsonrpc", "2.0"}, {"id", msg["id"]}};
      if (method == "session/request_permission") {
        rememberTitle(msg.value("params", Json::object()), titles_);
        reply["result"] = geminiPermission(ctx_, msg.value("params", Json::object()), cfg_);
      } else {
        reply["error"] = Json{{"code", -32601}, {"message", "unsupported client request " + method}};
      }
      (void)write(reply);
    } else if (has_id) {
      onAnswer(msg);
    } else if (method == "session/update") {
      geminiSessionUpdate(msg.value("params", Json::object()), titles_, ch_);
    }
  }
  if (!complete_ && !ctx_.Done()) {
    std::string detail = fmt::format("gemini ACP ended before turn completion (startup phase {})", phase_);
    if (read_err) detail += ": " + read_err->Message();
    emitError(ch_, detail);
  }
  finish();
  if (untrusted_ && !geminiMCPServers(cfg_).empty())
    status(std::string(kFolderUntrusted), geminiUntrustedAdvice(cfg_.Root));
  runtime::Event done;
  done.Kind = "done", done.State = "done";
  emit(ch_, std::move(done));
}

}  // namespace

std::string geminiMode(const std::string& approval_mode) {
  std::string m = approval_mode.empty() ? "ask" : approval_mode;
  if (m == "auto") return "auto_edit";
  if (m == "full") return "yolo";
  if (m == "sandbox") return "plan";
  return "default";
}

std::vector<std::string> geminiACPArgs(const Config& cfg) {
  std::vector<std::string> out{"--experimental-acp", "--approval-mode", geminiMode(cfg.ApprovalMode)};
  if (!cfg.Model.empty()) out.insert(out.end(), {"-m", cfg.Model});
  return out;
}

bool isInitEvent(std::string_view line) {
  auto t = base::TrimSpace(line);
  if (!base::HasPrefix(t, "{") || !base::Contains(t, "\"init\"")) return false;
  Json j = base::json::ParseObject(t).value_or(Json());
  return j.is_object() && text(j, "type") == "system" && text(j, "subtype") == "init";
}

void parseInitEvent(std::string_view line, ProbeResult& r) {
  if (!isInitEvent(line)) return;
  Json j = base::json::ParseObject(base::TrimSpace(line)).value_or(Json());
  r.ServerStatus = "absent";
  if (const Json* servers = base::json::Field(j, "mcp_servers"); servers && servers->is_array()) {
    for (const auto& s : *servers) {
      if (text(s, "name") != kServerName) continue;
      std::string st = text(s, "status");
      r.ServerStatus = st.empty() ? "connected" : st;
    }
  }
  if (const Json* tools = base::json::Field(j, "tools"); tools && tools->is_array()) {
    for (const auto& n : *tools) {
      if (n.is_string() && n.get<std::string>().size() > 20 && base::HasPrefix(n.get<std::string>(), kToolPrefix)) {
        r.ToolsListed = true;
      }
    }
  }
}

std::vector<std::string> extractToolNames(std::string_view output) {
  std::vector<std::string> out;
  for (auto piece : base::Split(output, "\n")) {
    auto t = base::TrimSpace(piece);
    if (!base::HasPrefix(t, "{") || !base::Contains(t, "tovrani")) continue;
    Json j = base::json::ParseObject(t).value_or(Json());
    if (!j.is_object() || isInitEvent(t)) continue;
    if (auto at = t.find(kToolPrefix); at != std::string_view::npos) {
      // The bare tool name: the name characters right after the prefix.
      auto rest = t.substr(at + kToolPrefix.size());
      std::size_t n = 0;
      while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_' || rest[n] == '-'))
        ++n;
      if (n > 0) out.emplace_back(rest.substr(0, n));
    } else if (base::Contains(t, "\"tovrani_models\"")) {
      out.emplace_back("tovrani_models");
    }
  }
  return out;
}

ProbeResult Probe(const base::Context& ctx, const std::string& kind, Config cfg, std::chrono::milliseconds limit) {
  ProbeResult r;
  r.Kind = kind;
  std::optional<std::string> path;
  if (kind == "claude" || kind == "codex" || kind == "gemini") {
    if (auto p = cfg.lookPath(kind)) path = *p;
  }
  if (!path) {
    r.Detail = kind + " CLI not found on PATH";
    return r;
  }
  r.Available = true;
  if (!cfg.EnableMCP || cfg.SelfExec.empty()) {
    r.Detail = "Brelm MCP wiring disabled for this spawn";
    return r;
  }
  cfg.ApprovalMode = "sandbox";
  auto [pctx, cancel] = base::WithTimeout(ctx, limit);
  if (kind == "codex") return probeBidirectional(pctx, RunCodex, r, cfg, limit);
  if (kind == "gemini") return probeBidirectional(pctx, RunGemini, r, cfg, limit);
  claudeRun(pctx, *path, cfg, limit, r);
  return r;
}

void RunGemini(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
               Config cfg) {
  geminiRun(ctx, messages, ch, cfg).run();
  ch.Close();
}

}  // namespace tovrani::runtime::cli
