#pragma once
// The tool side of a turn, inside the package: the text tool protocol and its parser, the tool
// stage that runs a round's calls, the repeat guard, the output spill and the artifacts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/chat.hpp"
#include "mcpclient/mcpclient.hpp"

namespace tovrani::chat {

// ---------------------------------------------------------------- text protocol

extern const std::string kToolProtocolHead;
std::string TextToolProtocol(const std::vector<provider::ToolDef>& defs);
std::string SchemaPropNames(std::string_view schema);
// Calls written as text, for offered names only (after name repair), in the order found.
std::vector<provider::ToolCall> ParseTextToolCalls(std::string_view text, const std::vector<std::string>& offered);
std::string StripTextToolCalls(std::string_view text);
// A result for events: JSON re-encoded compactly (sorted keys), cut to limit bytes plus "…".
std::string PreviewResult(std::string_view text, std::size_t limit);
std::string CapToolResult(std::string_view text, int64_t cap);
// The first n bytes and the last n bytes of s, without a character cut in two.
std::string CutHead(std::string_view s, std::size_t n);
std::string CutTail(std::string_view s, std::size_t n);

// ---------------------------------------------------------------- stage helpers

// Whether a call of the tool may run beside others of its round: hinted so, or one of the
// reading tools of Tovrani's own MCP server.
bool ParallelTool(const Engine& e, std::string_view tool);
int64_t FinalRoundReserve(int64_t window);
std::string ResolveExit(const std::string& loop_reason, const std::string& error, bool stopped,
                        bool announced_unfinished, bool cut_off, bool empty_reply, const std::string& review_verdict);
std::string NormalizeToolName(std::string_view name);
std::string NearMissTool(std::string_view name, const std::vector<std::string>& offered);
bool ArgsLookCutOff(std::string_view raw, std::string_view done_reason);
bool ToolResultFlag(std::string_view result, std::string_view key);
bool ToolResultHas(std::string_view result, std::string_view key);
std::string ToolResultPath(std::string_view result);
bool IsToolCallParseError(const base::Error* err);
std::pair<std::vector<provider::Message>, std::vector<std::size_t>> PopEphemeralRows(
    std::vector<provider::Message> rows, int from);
bool AllMarkdownPaths(const std::vector<std::string>& paths);
// {"error": "<text>"} with the text escaped by the JSON writer.
std::string ErrorObject(std::string_view message);

// One outcome of a call that ran in a parallel batch.
struct PreExec {
  std::string text;
  std::vector<mcpclient::ImageContent> images;
  std::optional<base::Error> err;
  int64_t ms = 0;
};
using ToolCaller =
    std::function<mcpclient::CallResult(const base::Context& ctx, const std::string& tool, const Json& args)>;
// Runs a batch of calls that may run side by side (parallel) at once on group's threads (at most
// limit at a time) and waits for them; empty when the batch does not qualify. beat runs while the
// batch runs; touch after it.
std::vector<PreExec> PreExecuteBatch(const base::Context& ctx, base::TaskGroup& group,
                                     const std::vector<provider::ToolCall>& calls,
                                     const std::function<bool(std::string_view tool)>& parallel,
                                     const std::function<Json(const provider::ToolCall&)>& completer,
                                     const ToolCaller& call, int limit,
                                     const std::function<std::function<void()>()>& beat,
                                     const std::function<void()>& touch);

// ---------------------------------------------------------------- repeat guard

std::string CallSig(std::string_view name, const Json& args);
std::string ResultFingerprint(std::string_view result);

class RepeatGuard {
 public:
  RepeatGuard(int warn_at, int final_at, int stagnant_final);
  struct Observation {
    std::string warning;
    bool final = false;
    int runs = 0;
  };
  Observation Observe(const std::string& name, const Json& args, const std::string& result, bool failed);
  std::pair<std::string, bool> RoundEnd();
  int WarnAt() const { return warn_at_; }
  int FinalAt() const { return final_at_; }
  int StagnantFinalAt() const { return stagnant_final_at_; }

 private:
  int warn_at_, final_at_, stagnant_final_at_;
  std::map<std::string, int> execs_;
  std::map<std::string, std::string> last_result_;
  std::map<std::string, int> same_outcome_;
  std::set<std::string> seen_evidence_;
  bool new_this_round_ = false;
  int stagnant_rounds_ = 0;
};
extern const std::string kLoopCheckWarning;
bool DetectChanting(std::string_view text);
bool DeclaresUnverified(std::string_view text);

// ---------------------------------------------------------------- spill

std::string SpillSafe(std::string_view text);
struct Spilled {
  std::string text;
  std::string path;
  bool spilled = false;
};
// now_ns gives the file name's nanosecond part (unset: the clock).
Spilled SpillToolResult(const std::string& spill_dir, const std::string& session_id, const std::string& chat_id,
                        const std::string& tool, int round, int index, const std::string& result, int64_t cap);

// ---------------------------------------------------------------- artifacts

int CountDiffAdded(std::string_view diff);
std::pair<int, int> CountDiffLines(std::string_view diff);
std::string ArtifactFilename(std::string_view mime);
std::string ImageMimeOfExt(std::string_view ext_lower);  // "" when not an image

// The artifact operations of the engine (artifacts.cpp); every image at most once per chat.
struct ArtifactOps {
  using NextSeq = std::function<int64_t()>;
  static bool Once(Engine& e, const std::string& chat_id, const std::string& key);
  static void EmitNamed(Engine& e, bool stored, const std::string& chat_id, const std::string& session_id, int round,
                        int64_t seq, const std::string& mime, std::string filename, const std::string& bytes);
  static void EmitFileDiff(Engine& e, const std::string& chat_id, const std::string& session_id, int round,
                           const std::string& tool, bool stored, const std::string& result);
  static void SweepNewWorkspaceImages(Engine& e, bool stored, const std::string& chat_id, const std::string& session_id,
                                      std::chrono::system_clock::time_point turn_start, const NextSeq& next,
                                      bool with_extra_dirs);
  static void MidTurnImageSweep(Engine& e, bool stored, const std::string& chat_id, const std::string& session_id,
                                std::chrono::system_clock::time_point turn_start, const NextSeq& next,
                                bool with_extra_dirs);
  static std::string ExtractDataURIImages(Engine& e, bool stored, const std::string& chat_id,
                                          const std::string& session_id, const NextSeq& next,
                                          const std::string& answer);
  static void EmitProviderFileChange(Engine& e, const std::string& chat_id, const std::string& session_id, int round,
                                     const std::string& tool, const Json& change, bool stored);
  // An image file a command-line agent wrote inside the workspace; an empty or missing file is
  // looked at once more after wait (on a background task the engine drains); null: two seconds.
  static void MaybeEmitImageFile(Engine& e, bool stored, const std::string& chat_id, const std::string& session_id,
                                 int round, int64_t seq, const Json& change,
                                 std::function<void(const base::Context&)> wait = nullptr);
  // The chat's turn ended: its marks go a minute later (now is injectable for tests).
  static void TurnEnded(Engine& e, const std::string& chat_id,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  static bool HasMarks(Engine& e, const std::string& chat_id,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
};

// ---------------------------------------------------------------- the stage

struct RoundVerdict {
  bool final = false;
  std::string key;
  std::string text;
};

// What a turn's tool calls found out: the answer gates read it.
struct ToolFindings {
  std::vector<std::string> changed_paths;
  bool verification_seen = false;
};

// The tool stage of one turn: built once when the rounds start, run once per tool round. It
// reads the turn's facts, keeps its own turn-wide state and changes the round loop it is handed.
struct TurnFacts;
struct RoundLoop;
struct MidTurn;
class ToolStage {
 public:
  explicit ToolStage(const TurnFacts& t);
  // One tool round: the calls run, their results join the loop's messages; the verdict says
  // whether the next round is the last one. mid is asked before the window-full verdict whether
  // a mid-turn fold takes its place.
  RoundVerdict Round(RoundLoop& loop, MidTurn& mid, provider::ChatResponse& resp,
                     const std::vector<provider::ToolDef>& tools, int round, bool native);
  const ToolFindings& Found() const { return found_; }

 private:
  struct RoundState;
  void publish(const std::string& topic, const Json& data, bool record = true) const;
  Json withSid(Json d) const;
  void note(const RoundState& rs, const std::string& text, const Json& extra = Json::object()) const;
  void resultCap(RoundState& rs) const;
  void pickCalls(RoundState& rs) const;
  void assistantRow(RoundState& rs) const;
  Json completeArgs(const provider::ToolCall& c) const;
  mcpclient::CallResult callTool(const base::Context& c, const std::string& name, const Json& args) const;
  void appendResult(RoundState& rs, const provider::ToolCall& c, const std::string& text) const;
  void refuseMalformed(RoundState& rs, const provider::ToolCall& c, const Json& call_data) const;
  mcpclient::CallResult runAlone(const RoundState& rs, const provider::ToolCall& c) const;
  void oneCall(RoundState& rs, std::size_t i);
  void weighResult(RoundState& rs, const std::string& result, bool failed);
  void publishResult(const RoundState& rs, const std::string& name, const std::string& result, int64_t ms, int runs,
                     const Spilled& sp) const;
  RoundVerdict verdicts(RoundState& rs);
  bool managed() const;

  const TurnFacts& t_;
  RepeatGuard guard_;
  ToolFindings found_;
  bool budget_noticed_ = false;  // the near-budget notice is given once per turn
};

}  // namespace tovrani::chat
