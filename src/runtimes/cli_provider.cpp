/*
 * Runs one chat turn on a command-line agent and turns its event stream into callbacks and a
 * single response. Chat copies the configuration, adds the turn's options, starts the agent on a
 * second thread and reads events from a channel on the calling thread, so the callbacks run on the
 * caller's thread. Once the channel closes it joins the thread, and only then checks for
 * cancellation and builds the response. Exporting a handoff uses the stored configuration
 * directly, without a channel or thread.
 */
#include "runtimes/cli_provider.hpp"

#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/chan.hpp"
#include "base/crypto.hpp"
#include "base/strings.hpp"

namespace tovrani::runtimes {
namespace {

// The channel's capacity in events, the room the agent has to run ahead of the callbacks.
constexpr std::size_t kEventRoom = 64;

runtime::Message ToRuntime(const provider::Message& m) {
  return runtime::Message{.Role = m.Role, .Content = m.Content, .ID = m.ID, .Identity = m.Identity};
}

}  // namespace

// The numbers matter only relative to each other. An unknown mode ranks with "ask", so it lies
// above "sandbox" and below "auto".
int approvalRank(std::string_view mode) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == "sandbox") return 0;
  if (m == "auto") return 2;
  if (m == "full") return 3;
  return 1;
}

std::string resolveTurnApproval(const std::string& pinned, const std::string& requested,
                                const std::string& configured) {
  if (base::TrimSpace(requested).empty()) return configured;
  if (base::TrimSpace(pinned).empty()) return requested;
  // On equal rank the pinned spelling wins: pinned "auto" with requested "AUTO " gives "auto". A
  // lower request passes, so pinned "auto" with "ask" gives "ask".
  if (approvalRank(requested) >= approvalRank(pinned)) return pinned;
  return requested;
}

// The model and tools arguments are not read here; the agent works from cfg. A failed result means
// an unknown kind or a cancelled context, whereas an error the agent reports comes back inside a
// successful response as TerminalError.
base::Result<provider::ChatResponse> cliProvider::Chat(const base::Context& ctx, const std::string& model,
                                                       const std::vector<provider::Message>& messages,
                                                       const std::vector<provider::ToolDef>& tools,
                                                       provider::ChatOptions opts) {
  std::vector<runtime::Message> msgs;
  for (const auto& m : messages) {
    // Tool messages are left out of the history the agent gets; ExportNativeHandoff keeps them.
    if (m.Role == "tool") continue;
    msgs.push_back(ToRuntime(m));
  }
  auto ch = std::make_shared<base::Chan<runtime::Event>>(kEventRoom);

  // A copy, so that one turn's session key, scopes and approval mode do not leak into cfg and from
  // there into the next turn or an export.
  runtime::cli::Config turn = cfg;
  turn.SessionKey = opts.SessionKey;
  turn.PolicySession = opts.PolicySession;
  turn.SummaryCoversID = opts.SummaryCoversID;
  turn.TrustedScopes = opts.TrustedScopes;
  turn.ApprovalMode = resolveTurnApproval(pinnedApproval, opts.ApprovalMode, cfg.ApprovalMode);

  // Set before the thread starts; an unknown kind returns first, so the task never calls a null
  // pointer.
  void (*run)(const base::Context&, const std::vector<runtime::Message>&, base::Chan<runtime::Event>&,
              runtime::cli::Config) = nullptr;
  if (kind == "claude") {
    run = &runtime::cli::RunClaude;
  } else if (kind == "codex") {
    run = &runtime::cli::RunCodex;
  } else {
    ch->Close();
    return base::Failf("unknown CLI harness: {}", kind);
  }
  // The runtime closes the channel when it returns; closing again afterwards guards the wait
  // below against a runtime that forgets to.
  std::jthread task([run, ctx, msgs = std::move(msgs), ch, turn = std::move(turn)]() mutable {
    // The task holds its own messages, configuration and context copy and shares the channel, so
    // it does not depend on Chat's locals. The lambda is mutable so that turn can be moved into
    // the call.
    run(ctx, msgs, *ch, std::move(turn));
    ch->Close();
  });

  std::string content, transport, reason, sent_prompt, native_id, error_text;
  int64_t sent_chars = 0, sent_msgs = 0;
  std::map<std::string, std::string> tool_by_id;
  // Ends when the channel is closed, not at "done" or "error", so events after either still count.
  // Kinds not named below, such as "status", are ignored.
  while (auto ev = ch->Recv()) {
    const runtime::Event& e = *ev;
    if (e.Kind == "token") {
      content += e.Delta;
      if (opts.OnToken) opts.OnToken(e.Delta);
    } else if (e.Kind == "thinking") {
      if (opts.OnThink) opts.OnThink(e.Delta);
    } else if (e.Kind == "tool_call") {
      // Remembers the name because a result may carry only the ID: a call of "Read" with ID "t1"
      // lets a nameless result for "t1" be reported as "Read". An ID not seen before gives an
      // empty name.
      if (!e.ToolID.empty()) tool_by_id[e.ToolID] = e.Tool;
      if (opts.OnToolCall) opts.OnToolCall(e.Tool, e.Args);
    } else if (e.Kind == "tool_result") {
      std::string name = e.Tool;
      if (name.empty()) {
        if (auto it = tool_by_id.find(e.ToolID); it != tool_by_id.end()) name = it->second;
      }
      if (opts.OnToolResult) opts.OnToolResult(name, e.Detail);
    } else if (e.Kind == "file_change") {
      if (opts.OnFileChange) opts.OnFileChange(e.Tool, e.Args);
    } else if (e.Kind == "artifact") {
      if (opts.OnArtifact && !e.Data.empty()) {
        // Data that does not decode, or decodes to nothing, is dropped without ending the turn.
        auto bytes = base::Base64Decode(e.Data);
        if (bytes && !bytes->empty()) opts.OnArtifact(e.MIME, *bytes);
      }
    } else if (e.Kind == "native_compaction") {
      if (opts.OnNativeCompaction) {
        // Arguments that are not an object are replaced by an empty one, since the keys below can
        // only be added to an object. A non-empty detail or session ID overwrites the same key in
        // the arguments.
        nlohmann::json data = e.Args.is_object() ? e.Args : nlohmann::json::object();
        if (!e.Detail.empty()) data["detail"] = e.Detail;
        if (!e.SessionID.empty()) data["native_thread_id"] = e.SessionID;
        opts.OnNativeCompaction(e.State, data);
      }
    } else if (e.Kind == "transport") {
      // All five values are replaced together, so the last transport event wins even where its
      // fields are empty.
      transport = e.Detail;
      reason = e.Reason;
      sent_chars = e.SentChars;
      sent_msgs = e.SentMsgs;
      sent_prompt = e.SentPrompt;
    } else if (e.Kind == "done") {
      // A "done" without a session ID keeps the ID from an earlier one.
      if (!e.SessionID.empty()) native_id = e.SessionID;
    } else if (e.Kind == "error") {
      error_text = e.Detail;
    }
  }
  task.join();

  // Checked after the join, so a cancelled turn returns the context's error and its collected text
  // is discarded.
  if (ctx.Done()) return base::Fail(*ctx.Err());
  provider::ChatResponse out;
  // The text gathered so far stays in the response, but the native session ID is cleared even if
  // "done" came before the error.
  if (!error_text.empty()) {
    out.TerminalError = fmt::format("{} cli: {}", kind, error_text);
    native_id.clear();
  }
  out.Content = std::move(content);
  // Set for failed turns too, so a caller must look at TerminalError to tell them apart.
  out.DoneReason = "stop";
  out.Transport = std::move(transport);
  out.TransportReason = std::move(reason);
  out.TransportChars = sent_chars;
  out.TransportMsgs = sent_msgs;
  out.TransportPrompt = std::move(sent_prompt);
  out.NativeSessionID = std::move(native_id);
  return out;
}

// An empty list counts as success: this provider has no models of its own to report.
base::Result<std::vector<provider::ModelInfo>> cliProvider::ListModels(const base::Context&) {
  return std::vector<provider::ModelInfo>{};
}

base::Result<std::string> cliProvider::ExportNativeHandoff(const base::Context& ctx,
                                                           const std::string& native_session_id,
                                                           const std::vector<provider::Message>& messages) {
  std::vector<runtime::Message> msgs;
  // Every message is passed on, tool output included, and cfg goes along without any turn's
  // options.
  for (const auto& m : messages) msgs.push_back(ToRuntime(m));
  return runtime::cli::ExportHandoff(ctx, kind, native_session_id, msgs, cfg);
}

}  // namespace tovrani::runtimes
