#pragma once
// One interface over every model backend: the records of one model turn, the interface and
// its optional companions. The failure of an HTTP model endpoint is in api_error.hpp, the
// URL rule and identity headers in endpoints.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrani::provider {

// A parsed argument map: a JSON object, or null when a call carries none.
using ArgMap = nlohmann::json;

// One tool call made by the model.
struct ToolCall {
  // The call's id, so that a tool result can answer this very call (strict endpoints require it,
  // and two calls of one tool in a round stay apart). JSON key "id", left out when empty.
  std::string ID;
  struct FunctionCall {
    std::string Name;
    ArgMap Arguments;  // object or null
  } Function;
  // When the model's argument text was not valid JSON: the parser's error and that text, trimmed.
  std::string ArgsError;
  std::string ArgsRaw;
};

// One message of the conversation handed to a backend.
struct Message {
  std::string Role;  // "system", "user", "assistant" or "tool"
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolName;  // on a "tool" message: the tool whose result this is
  // On a "tool" message: the id of the call it answers. JSON key "tool_call_id", left out when empty.
  std::string ToolCallID;
  double SentAt = 0;                    // Unix seconds; never written to JSON
  std::string Identity;                 // the turn's system identity text; never written to JSON
  std::vector<std::string> Images;      // standard Base64, no data-URI prefix
  std::vector<std::string> ImageMIMEs;  // by position; missing or empty = "image/png"
  std::string ID;                       // the stored message's id; never written to JSON
};

// One tool offered to the model.
struct ToolDef {
  std::string Type = "function";
  struct FunctionDecl {
    std::string Name;
    std::string Description;
    std::string Parameters;  // raw JSON schema text, passed through unchanged
  } Function;
};

// The options of one Chat call. Absent callbacks are not called.
struct ChatOptions {
  bool Think = false;
  std::string Effort;
  int NumCtx = 0;
  int MaxTokens = 0;
  std::string SummaryCoversID;
  std::function<void(const std::string&)> OnToken;
  std::function<void(const std::string&)> OnThink;
  std::function<void(const std::string& tool, const ArgMap& args)> OnToolCall;
  std::function<void(const std::string& tool, const std::string& result)> OnToolResult;
  std::function<void(const std::string& tool, const nlohmann::json& change)> OnFileChange;
  std::function<void(const std::string& mime, const std::string& bytes)> OnArtifact;
  std::function<void(const std::string& state, const nlohmann::json& data)> OnNativeCompaction;
  std::string ResponseSchema;  // raw JSON schema; empty = none
  std::string SessionKey;      // the conversation a coding agent resumes; empty for a lean run
  // The key the run's tool policy is registered under, for every run, lean ones included: a
  // coding agent's MCP child asks the engine for the tools of this key.
  std::string PolicySession;
  std::string ApprovalMode;
  std::vector<std::string> TrustedScopes;
  // A turn waiting for its model: how long so far and its place in the queue (1: next).
  std::function<void(std::chrono::nanoseconds waited, int position)> OnQueueWait;
  std::function<void(const std::string& note)> OnRuntimeNote;
};

// The result of one turn.
struct ChatResponse {
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  std::string DoneReason;
  std::string Transport;
  std::string TransportReason;
  std::string NativeSessionID;
  std::string TerminalError;
  int64_t TransportChars = 0;
  int64_t TransportMsgs = 0;
  std::string TransportPrompt;
  int64_t LoadDurationNs = 0;
  int64_t PromptEvalDurationNs = 0;
  int64_t EvalDurationNs = 0;
  int64_t TotalDurationNs = 0;
};

// One listed model.
struct ModelInfo {
  std::string Name;
  std::string ParameterSize;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // One model turn, streamed through the callbacks of opts; the context cancels it.
  virtual base::Result<ChatResponse> Chat(const base::Context& ctx, const std::string& model,
                                          const std::vector<Message>& messages, const std::vector<ToolDef>& tools,
                                          ChatOptions opts) = 0;
  virtual base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) = 0;
};

// Optional companion: the backend can hold its answer to ChatOptions::ResponseSchema.
class SchemaConstrainer {
 public:
  virtual ~SchemaConstrainer() = default;
  virtual bool SupportsResponseSchema() const = 0;
};

// Optional companion: the backend writes its own summary of a conversation.
class NativeHandoffExporter {
 public:
  virtual ~NativeHandoffExporter() = default;
  virtual base::Result<std::string> ExportNativeHandoff(const base::Context& ctx, const std::string& native_session_id,
                                                        const std::vector<Message>& messages) = 0;
};
// The user-facing detail an exporter attaches to a failed export (base::As finds it anywhere
// along the error chain): the agent command's own output.
struct HandoffDetail {
  std::string Text;
};

// Optional companion: a local runtime that keeps models in its memory. The chat engine warms a
// model up through Load and asks SupportsTools before it offers native tool calls.
class RuntimeControl {
 public:
  virtual ~RuntimeControl() = default;
  // Loads the model with the context window (tokens; 0 or less: the runtime's own).
  virtual base::Status Load(const base::Context& ctx, const std::string& model, int window) = 0;
  // Whether the runtime declares native tool calls for the model (false also when it cannot say).
  virtual bool SupportsTools(const base::Context& ctx, const std::string& model) = 0;
};

// Run-time tests for the companions; a provider without one answers no.
inline bool SupportsResponseSchema(Provider* p) {
  auto* s = dynamic_cast<SchemaConstrainer*>(p);
  return s != nullptr && s->SupportsResponseSchema();
}
inline RuntimeControl* RuntimeControlOf(Provider* p) { return dynamic_cast<RuntimeControl*>(p); }

// JSON forms (keys in declaration order, as backends and the node protocol carry them).
base::json::Object ToJSON(const ToolCall& tc);
base::json::Object ToJSON(const Message& m);
std::vector<base::json::Object> ToJSON(const std::vector<Message>& messages);
// The ToolDef form, its parameter schema embedded as written (compacted); fails when Parameters
// is not valid JSON.
base::Result<base::json::Object> ToJSON(const ToolDef& td);
// The forms of a tool list, in order; fails at the first tool whose schema is not valid JSON.
base::Result<std::vector<base::json::Object>> ToJSON(const std::vector<ToolDef>& tools);
// Decoders for the same forms; unknown keys are ignored, wrong types fail.
base::Result<ToolCall> ToolCallFromJSON(const nlohmann::json& j);
base::Result<Message> MessageFromJSON(const nlohmann::json& j);
base::Result<ToolDef> ToolDefFromJSON(const nlohmann::json& j);

}  // namespace tovrani::provider
