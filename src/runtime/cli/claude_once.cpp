// The Claude runtime's choice of road, and the one-shot road: `claude -p` once per turn with
// stream-JSON output, resumed by the native session id.
#include <mutex>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "net/line_reader.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/cli/claude.hpp"
#include "runtime/cli/transport.hpp"
#include "runtime/cli/turn.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::runtime::cli {
namespace {

using base::json::Json;

// Limit of 1 MiB on the standard error text kept from one run.
constexpr std::size_t kStderrCap = std::size_t{1} << 20;

// Instructions that claudeSystemAppend adds after the caller's system text. They name tools the
// run reaches over MCP, so they are sent only when an MCP configuration exists.
constexpr std::string_view kTokenDiscipline =
    "You are running inside Tovrani, which CAN show the user an interactive prompt. When you hit a decision you "
    "genuinely cannot settle from the code or the request — an ambiguous target, a missing requirement, a "
    "destructive-vs-safe choice — call the Tovrani ask_user tool and wait for the answer. Do not guess and do not "
    "merely state the question in your reply: a question in prose ends your turn and nobody is prompted. Use the "
    "tool for real forks only, not for things you can look up.\n"
    "\n"
    "Token discipline (these tools run on the user's own hardware and cost them nothing; your context costs them "
    "real money):\n"
    "- For ANY code question, call lumaweb_explore / lumaweb_context FIRST — never start with file reads or grep.\n"
    "- Returned sections carry a `score`. Treat sections scoring >= 0.7 as authoritative source: do NOT re-open "
    "those files with Read/Bash to double-check them — the text is verbatim from disk. Only read files lumaweb did "
    "not return.\n"
    "- If a result lists `omitted` symbols, fetch the specific ones you need with lumaweb_node — not whole files.\n"
    "- Bulk mechanical work (reading many files, extracting lists, summarizing modules) goes to the delegate tool — "
    "a free local model. Reserve your own context for reasoning and writing.\n"
    "- Do not spawn subagents for small or medium tasks: each one re-ingests the whole context at full price. Work "
    "the task single-threaded unless parts are truly independent AND large.";

// What one run left behind. The reader fills the first three fields while lines arrive,
// runClaudeOnce derives err after the process ends, and oneShot decides from them whether to retry
// and whether the turn succeeded.
struct onceResult {
  // Set by partial deltas, text or thinking, and not by text taken from a whole assistant message.
  bool streamed = false;
  std::string sessionID;
  std::string failure;  // the CLI's own account of a failed run (an API error message, a failed result)
  std::optional<base::Error> err;
};

// Joins the non-blank strings of a list with line breaks and skips other elements: ["a", " ", 3,
// "b"] gives "a\nb". Anything but an array gives an empty string, which lets claudeLineFailure
// move on to its next source.
std::string joinedTexts(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return "";
  for (const auto& e : list) {
    if (e.is_string() && !base::TrimSpace(e.get<std::string>()).empty()) out.push_back(e.get<std::string>());
  }
  return base::Join(out, "\n");
}

// Maps one stream-JSON line of the run to events.
struct onceReader {
  base::Chan<runtime::Event>& ch;
  onceResult& r;
  const Config& cfg;
  // Keeps the "generating" status to one per run, sent just before the first text token.
  bool generating = false;

  // Dispatches on the line's type; unknown types are ignored, so new kinds of line do not break a
  // run.
  void line(const Json& j) {
    std::string type = base::json::GetString(j, "type");
    if (type == "stream_event") return delta(j);
    if (type == "assistant") return assistant(j);
    if (type == "user") return user(j);
    if (type == "result") return result(j);
    if (type == "system") {
      // A session id counts only from the init line: a failed resume's result names the very id
      // that does not exist.
      std::string sid = base::json::GetString(j, "session_id");
      std::string subtype = base::json::GetString(j, "subtype");
      if (subtype == "init" && !sid.empty()) r.sessionID = sid;
      // Reports the compaction under the id the line names, but leaves r.sessionID as it was.
      if (subtype == "compact_boundary") {
        auto ev = event("native_compaction", "completed", "Claude compacted its native context");
        ev.SessionID = sid;
        ev.Args = Json{{"provider_event", "compact_boundary"}};
        ch.Send(std::move(ev));
      }
    }
  }

  // The final line either records the failure or confirms the session id, never both. After a
  // failed resume the id therefore stays empty, which is how oneShot recognises a stale session.
  void result(const Json& j) {
    if (std::string why = claudeLineFailure(j); !why.empty()) {
      r.failure = why;
    } else if (std::string sid = base::json::GetString(j, "session_id"); !sid.empty()) {
      r.sessionID = sid;
    }
  }

  // Turns a partial content delta into a token or thinking event. Other stream events, such as
  // block starts and stops, are dropped.
  void delta(const Json& j) {
    const Json* e = base::json::Field(j, "event");
    if (!e || base::json::GetString(*e, "type") != "content_block_delta") return;
    const Json* d = base::json::Field(*e, "delta");
    if (!d) return;
    if (std::string text = base::json::GetString(*d, "text"); !text.empty()) {
      if (!generating) ch.Send(event("status", "generating"));
      generating = true;
      auto ev = event("token");
      ev.Delta = text;
      ch.Send(std::move(ev));
      r.streamed = true;
    }
    if (std::string th = base::json::GetString(*d, "thinking"); !th.empty()) {
      auto ev = event("thinking");
      ev.Delta = th;
      ch.Send(std::move(ev));
      r.streamed = true;
    }
  }

  // Returns the message's content array, or null when it is missing or not an array. The pointer
  // leads into j and is valid only as long as j is.
  static const Json* blocks(const Json& j) {
    const Json* m = base::json::Field(j, "message");
    const Json* c = m ? base::json::Field(*m, "content") : nullptr;
    return c && c->is_array() ? c : nullptr;
  }

  // Goes over the blocks twice: first for tool calls and images, which are always reported from
  // here, then for text, which is needed only if no delta delivered it.
  void assistant(const Json& j) {
    const Json* bs = blocks(j);
    if (!bs) return;
    // An API error (no login, no credit) comes as an assistant message: its text is the failure,
    // never the answer.
    if (std::string why = claudeLineFailure(j); !why.empty()) {
      r.failure = why;
      return;
    }
    for (const auto& b : *bs) {
      if (!b.is_object()) continue;
      std::string type = base::json::GetString(b, "type");
      if (type == "tool_use" && !base::json::GetString(b, "name").empty()) {
        auto ev = event("tool_call");
        ev.Tool = base::json::GetString(b, "name");
        ev.ToolID = base::json::GetString(b, "id");
        const Json* in = base::json::Field(b, "input");
        // Consumers get an object in any case; a missing or malformed input becomes {}.
        ev.Args = in && in->is_object() ? *in : Json::object();
        // Copied out before the event is moved into the channel, because the file change events
        // that follow the call still need them.
        Json args = ev.Args;
        std::string tool = ev.Tool, id = ev.ToolID;
        ch.Send(std::move(ev));
        for (auto& fc : fileChangeEvents(cfg, tool, id, args)) ch.Send(std::move(fc));
      } else if (type == "image") {
        const Json* src = base::json::Field(b, "source");
        if (!src || base::json::GetString(*src, "data").empty()) continue;
        auto ev = event("artifact");
        ev.MIME = base::json::GetString(*src, "media_type");
        ev.Data = base::json::GetString(*src, "data");
        ch.Send(std::move(ev));
      }
    }
    // The deltas have already carried this text, and sending it again would show the answer twice.
    // The flag covers the whole run, so one delta turns this fallback off for later messages too.
    if (r.streamed) return;
    for (const auto& b : *bs) {
      if (!b.is_object() || base::json::GetString(b, "type") != "text") continue;
      std::string text = base::json::GetString(b, "text");
      if (text.empty()) continue;
      auto ev = event("token");
      ev.Delta = text;
      ch.Send(std::move(ev));
    }
  }

  // Tool results come back as user messages. Each becomes a tool_result event matched to its call
  // by ToolID, followed by an artifact for each image inside it.
  void user(const Json& j) {
    const Json* bs = blocks(j);
    if (!bs) return;
    for (const auto& b : *bs) {
      if (!b.is_object() || base::json::GetString(b, "type") != "tool_result") continue;
      const Json* content = base::json::Field(b, "content");
      // Missing content becomes JSON null, so the call still gets a result event.
      Json c = content ? *content : Json();
      auto ev = event("tool_result", "", base::json::Marshal(c));
      ev.ToolID = base::json::GetString(b, "tool_use_id");
      ch.Send(std::move(ev));
      for (const auto& img : imageBlocksIn(c)) {
        auto a = event("artifact");
        a.MIME = img.mime;
        a.Data = img.data;
        ch.Send(std::move(a));
      }
    }
  }
};

// Builds the command line of one run. Optional flags are left out when their value is empty,
// rather than passed with an empty argument.
std::vector<std::string> onceArgs(const base::Context& ctx, const Decision& d, const Config& cfg,
                                  const std::string& mcp_path, base::Chan<runtime::Event>& ch) {
  // The prompt always goes on standard input: as an argument, one that starts with "-" is read as
  // an option, and Linux caps one argument at 128 KiB.
  std::vector<std::string> args{"-p"};
  // Print mode accepts stream-json output only together with --verbose. The partial messages are
  // what produce the stream_event lines that delta reads.
  for (const char* a : {"--output-format", "stream-json", "--verbose", "--include-partial-messages"}) args.push_back(a);
  if (!cfg.Model.empty()) args.insert(args.end(), {"--model", cfg.Model});
  if (auto effort =
          gateEffort(ctx, "claude", cfg.Model, cfg.ReasoningEffort, &ch, installedEffortCheck(cfg.toolPath()));
      !effort.empty()) {
    args.insert(args.end(), {"--effort", effort});
  }
  for (auto& a : claudeMCPArgs(cfg, mcp_path)) args.push_back(std::move(a));
  // Tests the same configuration as claudeMCPArgs, so the tool instructions and the tools
  // themselves are passed together.
  if (auto append = claudeSystemAppend(d.system, !cfg.mcpConfigJSON().empty()); !append.empty()) {
    args.insert(args.end(), {"--append-system-prompt", append});
  }
  args.insert(args.end(), {"--permission-mode", cfg.claudePermissionMode()});
  if (!d.resumeID.empty()) args.insert(args.end(), {"--resume", d.resumeID});
  return args;
}

// Runs the CLI to its end: writes the MCP file, starts the process with the prompt on standard
// input, feeds its output lines to onceReader, then works out the error. Setup failures are sent
// to ch here, whereas a failed run is only returned in err, because oneShot may still retry it.
onceResult runClaudeOnce(const base::Context& ctx, const std::string& claude, base::Chan<runtime::Event>& ch,
                         const std::string& prompt, const Decision& d, const Config& cfg) {
  onceResult r;
  // The configuration carries the MCP environment, secrets included: Claude Code gets the path of
  // an owner-only file, removed when the run ends.
  auto mcp = MCPConfigFile::Write(cfg);
  if (!mcp) {
    ch.Send(event("error", "", mcp.error().Message()));
    r.err = mcp.error();
    return r;
  }
  auto cmd = shellx::CLICommand(ctx, claude, onceArgs(ctx, d, cfg, mcp->Path(), ch), cfg.toolPath());
  procgroup::ConfigureCancel(&cmd);
  cmd.wait_delay = std::chrono::milliseconds(500);
  cmd.env = cfg.processEnv();
  cmd.dir = cfg.Root;
  cmd.in = procgroup::Stdio::Text(prompt);
  cmd.out = procgroup::Stdio::Pipe();
  // The writer callback holds its own share of the buffer and its lock, so both exist for as long
  // as the callback does.
  auto errs = std::make_shared<std::pair<std::mutex, std::string>>();
  cmd.err = procgroup::Stdio::Writer([errs](std::string_view chunk) {
    std::lock_guard lk(errs->first);
    // With 10 bytes of room left, a 64-byte chunk adds its first 10. Later chunks are accepted and
    // dropped, so a noisy process can go on writing.
    if (errs->second.size() < kStderrCap) errs->second.append(chunk.substr(0, kStderrCap - errs->second.size()));
  });
  auto proc = procgroup::Start(std::move(cmd));
  if (!proc) {
    ch.Send(event("error", "", "start claude: " + proc.error().Message()));
    r.err = proc.error();
    return r;
  }
  ch.Send(event("status", "thinking", "waiting for claude"));
  onceReader reader{ch, r, cfg};
  net::LineReader lines(fdBody(proc->Stdout()), 1u << 20, 16u << 20);
  for (;;) {
    auto line = lines.Next();
    // A read error ends the loop just as the end of output does; the exit status below then
    // decides whether the run failed.
    if (!line || !*line) break;
    std::string_view l = base::TrimSpace(**line);
    // Skips plain text such as warnings mixed into the output. A line that begins like an object
    // but does not parse is dropped as well.
    if (!base::HasPrefix(l, "{")) continue;
    Json j = base::json::ParseObject(l).value_or(Json());
    if (j.is_object()) reader.line(j);
  }
  // Waiting comes after the output is drained: a child blocked on a full pipe would never exit.
  auto st = proc->Wait();
  // Two sources of failure are merged here: the wait itself going wrong, and a process that ended
  // with a bad status.
  std::optional<base::Error> failure = !st ? std::optional(st.error()) : std::nullopt;
  if (st) {
    if (auto e = st->Err(); !e) failure = e.error();
  }
  if (!r.failure.empty()) {
    // Claude Code's own line is the reason; its exit status adds nothing for the user.
    r.err = failure ? base::WrapWith(r.failure, *failure) : base::Error(r.failure);
  } else if (failure) {
    std::lock_guard lk(errs->first);
    // Standard error is consulted only when the CLI gave no reason of its own in the stream.
    std::string tail(base::TrimSpace(errs->second));
    r.err = tail.empty() ? *failure : base::WrapWith(failure->Message() + ": " + tail, *failure);
  }
  (void)procgroup::KillTreeOf(&*proc);
  return r;
}

// Plays one turn: picks the prompt and resume id, runs the CLI, retries once if the resumed
// session is gone, then records the outcome. It leaves ch open for runClaude to close.
void oneShot(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
             const Config& cfg) {
  auto claude = cfg.lookPath("claude");
  if (!claude) {
    ch.Send(event("error", "", "claude CLI not found on PATH"));
    return;
  }
  ch.Send(event("status", "connecting", "claude CLI"));
  auto& table = claudeSessions();
  Decision d = promptForSession(cfg.SessionKey, "claude", messages, cfg.SummaryCoversID, table, hostOf(cfg));
  ch.Send(transportEvent(d));
  onceResult r = runClaudeOnce(ctx, *claude, ch, d.prompt, d, cfg);
  // Suggests a stale resume id: the run failed, showed nothing and never reached its init line,
  // though an id was passed. If anything had been streamed, a second run would repeat output the
  // user has already seen. The retry is not checked again, so there are at most two runs.
  if (r.err && !r.streamed && r.sessionID.empty() && !d.resumeID.empty()) {
    // The session is forgotten, and the retry starts a new one: an older id the store still holds
    // is no fresher than the one that failed.
    finishTurnForSession(cfg.SessionKey, "claude", messages, "", false, false, table, hostOf(cfg));
    d = freshSession(cfg.SessionKey, messages, cfg.SummaryCoversID, table);
    ch.Send(event("note", "", "claude resume id was stale — starting a fresh session and re-sending context"));
    ch.Send(transportEvent(d));
    r = runClaudeOnce(ctx, *claude, ch, d.prompt, d, cfg);
  }
  if (r.err) ch.Send(event("error", "", "claude: " + classifyCLIError("claude", r.err->Message())));
  // Either sign is enough. An answer that came as one whole message leaves streamed false but has
  // a session id, while a streamed answer without an id still counts.
  bool succeeded = !r.err && (r.streamed || !r.sessionID.empty());
  finishTurnForSession(cfg.SessionKey, "claude", messages, r.sessionID, succeeded, ctx.Done(), table, hostOf(cfg));
  auto done = event("done", "done");
  // The done event is sent after a failed run too, but then without an id, so the caller does not
  // take up a session that did not work.
  if (succeeded) done.SessionID = r.sessionID;
  ch.Send(std::move(done));
}

}  // namespace

// Shared test for failure lines. An assistant line fails when its error field is present and not
// null, a result line by its flag or subtype; other types give an empty string.
std::string claudeLineFailure(const Json& j) {
  std::string type = base::json::GetString(j, "type");
  if (type == "assistant") {
    const Json* e = base::json::Field(j, "error");
    if (!e || e->is_null()) return "";
    std::string texts;
    const Json* m = base::json::Field(j, "message");
    const Json* bs = m ? base::json::Field(*m, "content") : nullptr;
    // The conditional yields a temporary copy of the array, which the loop keeps alive; with no
    // content it runs over an empty array.
    for (const auto& b : bs && bs->is_array() ? *bs : Json::array()) {
      if (b.is_object() && base::json::GetString(b, "type") == "text") texts += base::json::GetString(b, "text");
    }
    std::string why(base::TrimSpace(texts));
    // The message's own text is preferred. Without it, an error of "overloaded" gives "claude API
    // error: overloaded", and a non-string error is shown as its JSON.
    return why.empty() ? "claude API error: " + (e->is_string() ? e->get<std::string>() : e->dump()) : why;
  }
  if (type != "result") return "";
  // Claude Code marks a failed run with is_error, whatever the subtype says (a logged-out run says
  // "success"); its reason is in `errors`, else in `result`.
  const Json* is_error = base::json::Field(j, "is_error");
  // Either sign marks a failure, so a result without a subtype counts as failed. An is_error that
  // is not a boolean is ignored.
  bool failed =
      (is_error && is_error->is_boolean() && is_error->get<bool>()) || base::json::GetString(j, "subtype") != "success";
  if (!failed) return "";
  const Json* errors = base::json::Field(j, "errors");
  std::string why = errors ? joinedTexts(*errors) : "";
  if (why.empty()) why = std::string(base::TrimSpace(base::json::GetString(j, "result")));
  // The last resort names the subtype, so a failed line never returns the empty string that means
  // success.
  if (why.empty()) why = "claude run failed (" + base::json::GetString(j, "subtype") + ")";
  return why;
}

// Collects the image blocks that carry data and passes that data on undecoded. A block without
// data is skipped, while one without a media type is kept with an empty mime.
std::vector<imageBlock> imageBlocksIn(const Json& content) {
  std::vector<imageBlock> out;
  if (!content.is_array()) return out;
  for (const auto& b : content) {
    if (!b.is_object() || base::json::GetString(b, "type") != "image") continue;
    const Json* src = base::json::Field(b, "source");
    if (!src || !src->is_object()) continue;
    const Json* data = base::json::Field(*src, "data");
    if (!data || !data->is_string() || data->get<std::string>().empty()) continue;
    const Json* mime = base::json::Field(*src, "media_type");
    out.push_back({mime && mime->is_string() ? mime->get<std::string>() : "", data->get<std::string>()});
  }
  return out;
}

// Puts the caller's text first, then the tool instructions after a blank line. With neither, the
// result is empty and onceArgs omits the flag.
std::string claudeSystemAppend(const std::string& system, bool with_mcp) {
  std::vector<std::string> parts;
  if (!system.empty()) parts.push_back(system);
  if (with_mcp) parts.emplace_back(kTokenDiscipline);
  return base::Join(parts, "\n\n");
}

// The strict flag limits Claude Code to the servers in this file, so those from the user's own
// settings stay out of the run. Without a configuration or a path there are no MCP flags at all,
// tool flags included.
std::vector<std::string> claudeMCPArgs(const Config& cfg, const std::string& mcp_config_path) {
  if (cfg.mcpConfigJSON().empty() || mcp_config_path.empty()) return {};
  std::vector<std::string> out{"--mcp-config", mcp_config_path, "--strict-mcp-config"};
  for (auto& f : cfg.claudeToolFlags()) out.push_back(std::move(f));
  // In print mode nobody can answer a permission prompt at a terminal, so such requests are routed
  // to an MCP tool.
  if (cfg.claudeNeedsPromptTool()) {
    out.push_back("--permission-prompt-tool");
    out.push_back(std::string(kToolPrefix) + "approval_prompt");
  }
  return out;
}

// Prefers the warm sidecar and falls back to oneShot, with a note telling the user why. Each road
// closes ch exactly once: RunClaudeSDK does so itself, so the early return must not.
void runClaude(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
               Config cfg) {
  if (!claudeSidecarPath(cfg.vars()).empty()) return RunClaudeSDK(ctx, messages, ch, std::move(cfg));
  // The sidecar this build finds by itself runs on node; without node that is the reason.
  const bool no_node = !lookPathOn(cfg.vars(), "node");
  ch.Send(event("note", "",
                no_node
                    ? "claude SDK sidecar needs node, which is not on PATH — falling back to one-shot mode for "
                      "this turn"
                    : "claude SDK sidecar unavailable in this build — falling back to one-shot mode for this turn"));
  oneShot(ctx, messages, ch, cfg);
  ch.Close();
}

}  // namespace tovrani::runtime::cli
