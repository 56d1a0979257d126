#pragma once
// Checks on a reply without tool calls (answer gates and the reviewer), the out-of-band echo
// filter and the overflow explanation, inside the package.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "chat/chat.hpp"

namespace tovrani::chat {

// The first max items joined with " · " (notes, banners and the reviewer's lists).
std::string JoinDot(const std::vector<std::string>& items, std::size_t max);

// ---------------------------------------------------------------- corrective prompts

// The first four are ephemeral: the tool stage removes them again by their exact text.
inline constexpr std::string_view kDroppedCallPrompt =
    "Your last response was supposed to contain a tool call but none arrived. Issue the tool call now, as a normal "
    "tool call. If you meant to answer in words instead, do that.";
inline constexpr std::string_view kParsePrompt =
    "Your previous reply contained a tool call the runtime could not parse (malformed call markup). Reply again: emit "
    "exactly ONE well-formed tool call in the format you were shown, or answer in plain text.";
inline constexpr std::string_view kIntentPrompt =
    "You described what you were going to do but made no tool call, so nothing happened. Either make the call now "
    "with the tools you have, or state plainly that you did NOT do it and why. Do not describe an action as if it "
    "were completed.";
inline constexpr std::string_view kReasoningPrompt =
    "Your previous response was only internal reasoning \u2014 it produced no visible answer and no tool call. Do not "
    "keep thinking. Either make the tool call you were planning, in the exact format you were shown, or write your "
    "final answer as plain text now.";
inline constexpr std::string_view kContinuationPrompt =
    "Your previous message ended mid-sentence, so it was cut off. Continue exactly where you stopped \u2014 do not "
    "repeat what you already wrote.";
inline constexpr std::string_view kSchemaPrompt =
    "Reply with ONLY a JSON object of the form {\"name\": \"<tool>\", \"arguments\": {\u2026}} to call a tool, or "
    "{\"name\": \"\", \"answer\": \"<your reply>\"} to answer.";
inline constexpr std::string_view kVerifyPrompt =
    "You changed files this turn but nothing has verified them. Either run the project's check now (tests, a build, "
    "or the command this project uses), or finish and state plainly which changes are unverified and how the user "
    "can check them. Do not claim anything passed that you did not run.";
inline constexpr std::string_view kUnverifiedLabel =
    "\n\n\u26a0 Unverified: this turn changed files but no check confirmed them.";
// Closes the partial reply of a round that a user's message interrupted.
inline constexpr std::string_view kInterruptionMarker =
    "\n\n[This reply was interrupted by a new message from the user.]";

// ---------------------------------------------------------------- detectors

bool DeclaresFutureAction(std::string_view text);
bool LooksFinished(std::string_view text);
bool LooksTruncated(std::string_view text);

std::string NormalizeURL(std::string_view url);
std::vector<std::string> ExtractURLs(std::string_view text);
std::set<std::string> GroundedURLs(const std::vector<provider::Message>& messages, const std::set<std::size_t>& skip,
                                   const std::set<std::string>& seen);
std::vector<std::string> UnverifiedLinks(std::string_view answer, const std::vector<provider::Message>& messages,
                                         const std::set<std::size_t>& skip, const std::set<std::string>& seen);
std::string ClaimNudge(const std::vector<std::string>& links);
std::string ClaimBanner(const std::vector<std::string>& links);

// ---------------------------------------------------------------- tool record of a harness

// The tool activity a command-line agent reports during one turn.
class TurnTools {
 public:
  struct Call {
    std::string name, args, result;
    bool done = false;
  };
  static constexpr std::size_t kMaxURLs = 300;
  void Start(const std::string& name, const Json& args);
  void Finish(const std::string& name, const std::string& result);
  std::string Render() const;
  std::set<std::string> GroundedURLs() const;

 private:
  void noteURLsLocked(std::string_view text);
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::set<std::string> urls_;
};

// ---------------------------------------------------------------- review

struct ReviewVerdict {
  bool Pass = false;
  std::string Category;
  std::vector<std::string> Problems;
  std::string MustFix;
  bool NeedsRevision() const;
  bool Advisory() const;
};
extern const std::string kReviewerPrompt;
extern const std::string kVerdictSchema;
extern const std::string kUnknownLedger;
base::Result<ReviewVerdict> ParseVerdict(std::string_view text);
std::string ReviewCritique(const ReviewVerdict& v);
std::string ReviewAdvisoryNote(const ReviewVerdict& v);
std::string ReviewBanner(const ReviewVerdict& v);
std::string ClipLedger(std::string_view text, std::size_t limit);
std::string ToolLedger(const std::vector<provider::Message>& messages);
std::string ReviewLedger(const TurnTools& record, const std::vector<provider::Message>& messages, bool harness);
std::string ReviewUserMessage(std::string_view context, std::string_view task, std::string_view ledger,
                              std::string_view answer);

bool ReviewEnabled(const Engine& e);
bool HarnessReviewEnabled(const Engine& e);
int ReviewMaxRetriesOf(const Engine& e);
std::string ReviewModelName(const Engine& e);
// One review call; runs under a child of ctx with its own 300 s deadline.
base::Result<ReviewVerdict> ReviewAnswer(Engine& e, const base::Context& ctx, provider::Provider& prov,
                                         const std::string& model, const std::string& context, const std::string& task,
                                         const std::string& ledger, const std::string& answer, int64_t window,
                                         bool harness);

// ---------------------------------------------------------------- echo filter

// Keeps the mid-turn markers (and the session's nonce) out of one round's streamed answer.
class OOBEchoFilter {
 public:
  explicit OOBEchoFilter(std::string nonce);  // an empty nonce: a filter that passes text through
  std::string Feed(std::string_view chunk);
  std::string Flush();
  const std::string& NonceOf() const { return nonce_; }

 private:
  std::string clean(std::string_view text);
  std::string nonce_;
  std::string hold_;
  std::set<std::string> seen_;
  char shown_ = '\0';  // the last byte Feed or Flush gave out
  std::shared_ptr<const RE2> open_;
};
std::string SanitizeOOBEcho(std::string_view text, std::string_view nonce);

struct PromptAccounting {
  int64_t system = 0, tools = 0, summary = 0, conversation = 0, user = 0, toolCount = 0;
  int64_t Fixed() const { return system + tools; }
  bool HistoryDominates() const { return Fixed() < summary + conversation; }
};
PromptAccounting AccountPrompt(std::string_view system, std::string_view tools, std::string_view summary,
                               std::string_view user, int64_t tool_count,
                               const std::vector<provider::Message>& history);
std::string OverflowWindowSource(std::string_view source);
// repairing: whether the engine is about to summarise the history and retry (the closing
// sentence says so only then).
std::string OverflowExplanation(int64_t prompt_tokens, int64_t window_tokens, const PromptAccounting& a,
                                std::string_view model, std::string_view source_words, bool repairing);
inline constexpr std::string_view kRaiseContextSentence =
    "Raise this model's context size in Models \u2192 settings, or turn off tools/MCP servers you are not using for "
    "this chat.";
// "Where it went: %d tool schemas ≈ %d tokens · … · your message ≈ %d."
std::string WhereItWent(const PromptAccounting& a);
// The note of a turn whose window could not hold its tools and the whole conversation: how many
// earlier messages were left out, where the room went and what to change.
std::string LeftOutNote(int left_out, int64_t window_tokens, std::string_view source_words, const PromptAccounting& a);

// ---------------------------------------------------------------- the gate chain

// The answer gates of one turn: they read the turn's facts, keep their own tries and marks, and
// change the round loop they are handed.
struct TurnFacts;
struct RoundLoop;
struct ToolFindings;
class AnswerGates {
 public:
  explicit AnswerGates(const TurnFacts& t);

  // What a command-line agent reported of its tool calls this turn.
  TurnTools tools;

  // The parse-error gate on the error path: true when it took the round (same round number).
  bool ParseError(RoundLoop& loop, const base::Error& err, int round, bool streamed);
  // A productive reply drops the corrective rows from the first ephemeral row on.
  void PopEphemeral(RoundLoop& loop, const provider::ChatResponse& resp);
  // A tool round keeps a pending partial reply as narration.
  void ToolRound(RoundLoop& loop);
  // The chain for a reply without tool calls: true to run another round.
  bool Chain(RoundLoop& loop, const ToolFindings& found, provider::ChatResponse& resp, std::string& reply, int round,
             bool reasoning_grew, provider::Provider* prov, const std::string& system_prompt);
  // Labels after the loop (before the cut-off label) and the link label (after it).
  void Labels(RoundLoop& loop, const ToolFindings& found, int round);
  void LinkLabel(RoundLoop& loop, int round);
  // Positions of the conversation moved: each removed index shifts the rows behind it.
  void RowsRemoved(RoundLoop& loop, const std::vector<std::size_t>& removed);
  // A mid-turn fold replaced the rows after the user's message with one block at row block.
  void RowsFolded(int64_t block);
  // The conversation was rebuilt: no row the gates marked is left.
  void RowsReplaced();
  bool AnnouncedUnfinished() const { return announced_unfinished_; }

 private:
  Json note(int round, Json extra, const std::string& text) const;
  void append(RoundLoop& loop, const std::string& role, const std::string& content, bool ephemeral);
  // The gates before the answer is formed and after, in the chain's order; each true when it
  // asked the model again.
  bool droppedCall(RoundLoop& loop, const std::string& stop, int round);
  bool truncated(RoundLoop& loop, const std::string& stop, const std::string& reply, int round);
  bool announcedAction(RoundLoop& loop, const std::string& reply, int round);
  bool unverifiedChange(RoundLoop& loop, const ToolFindings& found, const std::string& reply, int round);
  bool reasoningOnly(RoundLoop& loop, const std::string& reply, bool reasoning_grew, int round);
  void restoreRevision(RoundLoop& loop, std::string& reply, int round);
  bool constrainNext(RoundLoop& loop, provider::Provider* prov, int round);
  bool unfetchedLinks(RoundLoop& loop, int round);
  void quietNote(int round, const std::string& text) const;
  bool review(RoundLoop& loop, std::string& reply, int round, provider::Provider* prov,
              const std::string& system_prompt);
  std::vector<std::string> unverified(const RoundLoop& loop) const;
  std::string verifyTail() const;

  const TurnFacts& t_;
  int parse_ = 0, dropped_ = 0, truncation_ = 0, intent_ = 0, reasoning_ = 0, verify_ = 0, claims_ = 0;
  int verify_limit_ = 2;
  bool schema_used_ = false;
  std::optional<std::size_t> first_ephemeral_;
  std::set<std::size_t> claim_rows_;
  std::string continued_;  // partial replies a continuation follows, as streamed
  int revisions_ = 0;
  std::string saved_answer_;
  ReviewVerdict saved_verdict_;
  bool restored_ = false;
  bool announced_unfinished_ = false;
};

// Claims the session's pending follow-ups for this turn's model at a round head; each joins the
// conversation inside the mid-turn markers.
void ClaimBoundaryFollowups(const TurnFacts& t, RoundLoop& loop, int round, const std::string& nonce);
// The message list after an overflow repair: the system row, the replayed history and the user's
// row; returns the number of replayed rows.
std::size_t RebuildAfterRepair(std::vector<provider::Message>& messages, std::vector<provider::Message> history,
                               const provider::Message& user_row);

}  // namespace tovrani::chat
