// The answer gates: each catches one way a model's last reply goes wrong in practice and gives
// the model one more round with a corrective message; the labels after the loop mark an answer
// that passed a gate whose tries ran out.
#include "chat/gates.hpp"

#include <algorithm>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "brainlog/brainlog.hpp"
#include "chat/compaction.hpp"
#include "chat/scaffold/scaffold.hpp"
#include "chat/tools.hpp"
#include "chat/turn_run.hpp"

namespace tovrani::chat {

namespace {

// The result points into the caller's bytes without copying them, so it must not outlive s.
// DeclaresFutureAction relies on this when it subtracts pointers.
re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

RE2::Options Opts(bool case_insensitive) {
  RE2::Options o;
  o.set_case_sensitive(!case_insensitive);
  o.set_dot_nl(true);
  o.set_log_errors(false);
  return o;
}

// The pattern compiles once, on the first call, and that one object serves later calls. The other
// pattern functions here work the same way.
const RE2& FutureIntent() {
  // The apostrophe may be plain, typographic or missing where people type it so.
  static const RE2 re(
      "\\b(?:i(?:'|\u2019)?m going to|i am going to|i(?:'|\u2019)?ll|i will|i shall|let me|let's|lets|next i|next, i|"
      "i(?:'|\u2019)?m about to|i plan to|i(?:'|\u2019)?d like to)\\b",
      Opts(true));
  return re;
}

// The word boundaries on both sides admit whole words only: "run" matches, "running" and "tests"
// do not.
const RE2& ActionVerb() {
  static const RE2 re(
      "\\b(?:write|create|add|edit|modify|update|patch|delete|remove|rename|move|run|execute|test|build|compile|"
      "install|fetch|download|search|read|open|check|verify|commit|push|deploy|generate|save|implement|fix|refactor)"
      "\\b",
      Opts(true));
  return re;
}

// One of these phrases anywhere in a reply is enough for DeclaresFutureAction to answer false,
// since such a reply already admits that something was not done.
const RE2& Inability() {
  static const RE2 re(
      "\\b(?:cannot|can't|could not|couldn't|unable to|not able to|need approval|needs approval|requires approval|"
      "no permission|not permitted|blocked|failed|i did not|i didn't|i have not|i haven't)\\b",
      Opts(true));
  return re;
}

// A link ends at whitespace, a bracket, a quote or a backtick, so Markdown and JSON around it stay
// out. Sentence punctuation still gets in and is cut by NormalizeURL. ExtractURLs reads the single
// capture group.
const RE2& URLPattern() {
  static const RE2 re("(https?://[^\\s<>()\\[\\]{}\"'`]+)", Opts(false));
  return re;
}

// The entries are lower case, so a word must be lowered before the lookup, as LooksTruncated does.
const std::set<std::string, std::less<>>& DanglingWords() {
  static const std::set<std::string, std::less<>> words = {
      "a",    "an", "the",  "and",   "or",    "but",   "to",    "of",   "in",    "on",     "at",      "for", "with",
      "from", "by", "into", "onto",  "that",  "which", "who",   "if",   "when",  "while",  "because", "so",  "then",
      "than", "is", "are",  "was",   "were",  "be",    "been",  "will", "would", "should", "could",   "can", "i",
      "we",   "it", "this", "these", "those", "next",  "first", "also", "let",   "using"};
  return words;
}

std::string_view TrimTrailingBlank(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The last code point of s (U+FFFD for a broken tail).
char32_t LastCodePoint(std::string_view s) {
  std::size_t i = s.size();
  int n = 0;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, at most four bytes, the
  // longest UTF-8 sequence. n ends as the number of bytes walked.
  while (i > 0 && n < 4) {
    --i;
    ++n;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
  }
  // s must not be empty, or this reads past its end. LooksFinished returns before the call when
  // nothing is left after trimming.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return n == 1 ? c : 0xFFFD;
  // The length the lead byte promises. A continuation byte gives 0, which cannot equal n, so a
  // tail without a lead byte comes out as U+FFFD, like one that is cut short.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len != n) return 0xFFFD;
  // Keeps the payload bits of the lead byte. For E3 80 82, len is 3 and the mask 0x3F >> 2 is
  // 0x0F, leaving 3; the loop then makes 0xC0 and finally 0x3002.
  char32_t cp = c & (0x3F >> (len - 1));
  for (std::size_t k = i + 1; k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return cp;
}


// Every argument value of a call as text, for the link scan.
void ArgTexts(const Json& v, std::string& out) {
  if (v.is_string()) {
    out += v.get<std::string>();
    // The newline ends a link at the end of this value; without it the next value's text would run
    // into the link.
    out += '\n';
  } else if (v.is_object() || v.is_array()) {
    // Iterating an object visits its values, so the keys do not reach the scan.
    for (const auto& x : v) ArgTexts(x, out);
  } else if (!v.is_null()) {
    out += v.dump();
    out += '\n';
  }
}

}  // namespace

// ---------------------------------------------------------------- detectors

bool DeclaresFutureAction(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return false;
  if (RE2::PartialMatch(Piece(text), Inability())) return false;
  re2::StringPiece m;
  if (!FutureIntent().Match(Piece(text), 0, text.size(), RE2::UNANCHORED, &m, 1)) return false;
  // m is a view into text, so the pointer difference is the byte offset of the first intent
  // phrase.
  const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
  return RE2::PartialMatch(Piece(text.substr(start, 400)), ActionVerb());
}

// Judges by the last visible character alone: closing punctuation, a code fence or an emoji-range
// code point counts as an ending. Blank text does not count as finished.
bool LooksFinished(std::string_view text) {
  text = TrimTrailingBlank(text);
  if (text.empty()) return false;
  // A backtick is not among the characters below, so a closing fence needs its own test.
  if (base::HasSuffix(text, "```")) return true;
  const char32_t c = LastCodePoint(text);
  switch (c) {
    case U'!':
    case U'"':
    case U'\'':
    case U')':
    case U'.':
    case U':':
    case U'?':
    case U']':
    case U'}':
    case 0x3002:
    case 0x300B:
    case 0x300D:
    case 0x300F:
    case 0x3011:
    case 0xFF01:
    case 0xFF09:
    case 0xFF1A:
    case 0xFF1F: return true;
    // U+FFFD lies below 0x1F300, so a broken UTF-8 tail counts as unfinished.
    default: return c >= 0x1F300 && c != 0xFFFD;
  }
}

// Needs positive evidence of a cut, a trailing comma or a dangling last word. A missing full stop
// alone is not enough, because a wrong yes costs another round.
bool LooksTruncated(std::string_view text) {
  text = TrimTrailingBlank(text);
  // Replies under 40 bytes, counted after trimming, are not judged, so a short answer such as "42"
  // passes.
  if (text.size() < 40 || LooksFinished(text)) return false;
  const std::size_t nl = text.rfind('\n');
  std::string_view last_line = base::TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
  // List items, headings and table rows often end without punctuation, so a last line that starts
  // with one of these marks is not taken as cut.
  if (!last_line.empty() && std::string_view("-*#|").find(last_line.front()) != std::string_view::npos) return false;
  if (text.back() == ',') return true;
  std::size_t ws = text.find_last_of(" \t\r\n\v\f");
  std::string_view word = ws == std::string_view::npos ? text : text.substr(ws + 1);
  // Quotes and emphasis marks would hide the word from the lookup: a reply ending in "**the**" is
  // looked up as "the" and found. A word made of such marks alone becomes empty and is not found.
  auto strip = [](char ch) { return ch == '"' || ch == '\'' || ch == '*' || ch == '_'; };
  while (!word.empty() && strip(word.front())) word.remove_prefix(1);
  while (!word.empty() && strip(word.back())) word.remove_suffix(1);
  return DanglingWords().contains(base::ToLower(word));
}

// ---------------------------------------------------------------- links

std::string NormalizeURL(std::string_view url) {
  // Both the answer's links and the seen ones pass through here, so they compare equal despite
  // different punctuation around them. An ending "/docs/)." loses "." and ")" and then one slash,
  // leaving "/docs".
  static constexpr std::string_view kTrailing = ".,;:!?'\")]}>*";
  while (!url.empty() && kTrailing.find(url.back()) != std::string_view::npos) url.remove_suffix(1);
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::vector<std::string> ExtractURLs(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece in = Piece(text);
  re2::StringPiece m;
  // Each match moves the start of in past itself, so the loop ends when no link is left. Links
  // come out in text order with duplicates kept.
  while (RE2::FindAndConsume(&in, URLPattern(), &m)) {
    std::string n = NormalizeURL(std::string_view(m.data(), m.size()));
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

std::set<std::string> GroundedURLs(const std::vector<provider::Message>& messages, const std::set<std::size_t>& skip,
                                   const std::set<std::string>& seen) {
  std::set<std::string> out = seen;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Indices in skip are positions in messages. They are the gates' own nudges that quote the
    // doubtful links, so they must follow every row shift.
    if (skip.contains(i)) continue;
    const auto& m = messages[i];
    // Tool-call arguments are scanned whatever the row's role, so a link the assistant passed to a
    // tool counts as seen, while its prose does not.
    for (const auto& c : m.ToolCalls) {
      std::string args;
      ArgTexts(c.Function.Arguments, args);
      for (auto& u : ExtractURLs(args)) out.insert(std::move(u));
    }
    // The assistant's own earlier text never vouches for a link.
    if (m.Role != "assistant") {
      for (auto& u : ExtractURLs(m.Content)) out.insert(std::move(u));
    }
  }
  return out;
}

std::vector<std::string> UnverifiedLinks(std::string_view answer, const std::vector<provider::Message>& messages,
                                         const std::set<std::size_t>& skip, const std::set<std::string>& seen) {
  std::vector<std::string> out;
  auto links = ExtractURLs(answer);
  // Without links in the answer the whole conversation need not be scanned.
  if (links.empty()) return out;
  const auto grounded = GroundedURLs(messages, skip, seen);
  for (auto& u : links) {
    // A repeated link is reported once, at its first place in the answer, so the counts in nudges
    // and banners are of distinct links.
    if (grounded.contains(u) || std::find(out.begin(), out.end(), u) != out.end()) continue;
    out.push_back(std::move(u));
  }
  return out;
}

std::string ClaimNudge(const std::vector<std::string>& links) {
  std::string s = fmt::format(
      "Your answer cites {} link(s) that were never seen in this run \u2014 not fetched, not returned by any search: "
      "{}.",
      links.size(), JoinDot(links, 5));
  // The count covers all links but only five are quoted: with 7 links the text names 5 and adds
  // "(2 more omitted.)".
  if (links.size() > 5) s += fmt::format(" ({} more omitted.)", links.size() - 5);
  s += " A link from memory may be dead, moved, or invented. For each one: fetch it to confirm it is real and says "
       "what you claim, replace it with a link you did verify, or remove the claim. Then give your final answer.";
  return s;
}

std::string ClaimBanner(const std::vector<std::string>& links) {
  return fmt::format(
      "\n\n\u26a0 Tovrani could not observe a fetch for {} link(s) this run: {} \u2014 treat them as "
      "unconfirmed.",
      links.size(), JoinDot(links, links.size()));
}

// ---------------------------------------------------------------- tool record

void TurnTools::noteURLsLocked(std::string_view text) {
  // Changes urls_ without taking mu_, so the caller must hold it; locking here as well would
  // deadlock, as std::mutex is not recursive. The size is tested again in the loop because one
  // text can carry many links.
  if (urls_.size() >= kMaxURLs) return;
  for (auto& u : ExtractURLs(text)) {
    if (urls_.size() >= kMaxURLs) return;
    urls_.insert(std::move(u));
  }
}

std::set<std::string> TurnTools::GroundedURLs() const {
  // The set is copied while the lock is held, so the caller can read its copy while further links
  // are recorded.
  std::lock_guard lk(mu_);
  return urls_;
}

// ---------------------------------------------------------------- the chain

AnswerGates::AnswerGates(const TurnFacts& t)
    : t_(t), verify_limit_(t.eng.VerifyMaxNudges < 1 ? 2 : t.eng.VerifyMaxNudges) {}

Json AnswerGates::note(int round, Json extra, const std::string& text) const {
  Json d{{"chat_id", t_.chat_id}, {"round", round}};
  // Fields in extra overwrite the chat id and round on a name clash, but the note text is set
  // afterwards and wins over them.
  for (auto& [k, v] : extra.items()) d[k] = v;
  d["note"] = text;
  if (!t_.session_id.empty()) d["session_id"] = t_.session_id;
  t_.emit("chat.note", d, true);
  return d;
}

void AnswerGates::append(RoundLoop& loop, const std::string& role, const std::string& content, bool ephemeral) {
  provider::Message m;
  m.Role = role;
  m.Content = content;
  loop.messages.push_back(std::move(m));
  // Only the first ephemeral row is marked, because PopEphemeral works from that index on. Later
  // ones must not move the mark, or the earlier rows would stay in the conversation.
  if (ephemeral && !first_ephemeral_) first_ephemeral_ = loop.messages.size() - 1;
}

// Each index is applied to marks already shifted by the ones before it, so it must be the row's
// position at the moment of its own removal. With claim rows {4, 7} and row 4 removed, mark 4 goes
// and 7 becomes 6.
void AnswerGates::RowsRemoved(RoundLoop& loop, const std::vector<std::size_t>& removed) {
  for (std::size_t pos : removed) {
    std::set<std::size_t> moved;
    for (std::size_t r : claim_rows_) {
      if (r == pos) continue;
      moved.insert(r > pos ? r - 1 : r);
    }
    claim_rows_ = std::move(moved);
    if (loop.ledger_row && *loop.ledger_row > pos) --*loop.ledger_row;
    if (first_ephemeral_ && *first_ephemeral_ > pos) --*first_ephemeral_;
  }
}

void AnswerGates::RowsFolded(int64_t block) {
  // The fold replaced the rows the gates pointed at.
  claim_rows_ = midTurnShiftClaims(claim_rows_, block - 1, block);
  // With no mark PopEphemeral returns at once, until a new ephemeral row is appended.
  first_ephemeral_.reset();
}

// Only the row marks go. The try counters stay, so a rebuilt conversation does not win the model
// fresh tries.
void AnswerGates::RowsReplaced() {
  first_ephemeral_.reset();
  claim_rows_.clear();
}

bool AnswerGates::ParseError(RoundLoop& loop, const base::Error& err, int round, bool streamed) {
  // False leaves the error to the caller: another kind of error, a harness turn, a reply already
  // streamed, or two tries used up.
  if (!IsToolCallParseError(&err) || t_.harness || streamed || parse_ >= 2) return false;
  append(loop, "user", std::string(kParsePrompt), true);
  ++parse_;
  note(
      round, Json{{"tool_parse_nudge", parse_}, {"tool_parse_nudge_max", 2}},
      fmt::format("the runtime could not parse the model's tool call ({}) \u2014 asking for a well-formed call ({}/{})",
                  err.Message(), parse_, 2));
  // This gate runs outside Chain, so it raises the refund count itself.
  ++loop.refunded;
  return true;
}

void AnswerGates::PopEphemeral(RoundLoop& loop, const provider::ChatResponse& resp) {
  if (!first_ephemeral_) return;
  // A reply with neither a tool call nor visible text has not answered the correction, so the
  // prompts stay for the next round.
  if (resp.ToolCalls.empty() && base::TrimSpace(resp.Content).empty()) return;
  auto [rows, removed] = PopEphemeralRows(std::move(loop.messages), static_cast<int>(*first_ephemeral_));
  loop.messages = std::move(rows);
  // The rows have closed up, so claim rows and the ledger row must be shifted before anything
  // indexes the list again.
  RowsRemoved(loop, removed);
  first_ephemeral_.reset();
}

void AnswerGates::ToolRound(RoundLoop& loop) {
  if (continued_.empty()) return;
  loop.narration.insert(loop.narration.end(), std::string(base::TrimSpace(continued_)));
  // The partial text now lives in the narration. Left here, Chain would put it in front of the
  // next reply and show it twice.
  continued_.clear();
}

std::vector<std::string> AnswerGates::unverified(const RoundLoop& loop) const {
  // Links reported by a command-line agent do not appear in the messages, so they come in through
  // the tool record.
  return UnverifiedLinks(loop.turn.Answer, loop.messages, claim_rows_, tools.GroundedURLs());
}

// An empty result means that no project root or no check command is known; callers then leave out
// the sentence about the check.
std::string AnswerGates::verifyTail() const {
  if (!t_.eng.ProjectRoot) return "";
  auto cmds = scaffold::VerifyCommands(t_.eng.ProjectRoot(), t_.eng.Toolchain);
  if (cmds.empty()) return "";
  return JoinDot(cmds, cmds.size());
}

// The first gate that fires appends its prompt and ends the chain, so at most one correction is
// added per round. The order matters: the first four judge the raw reply, the later ones mostly
// the formed answer in turn.Answer.
bool AnswerGates::Chain(RoundLoop& loop, const ToolFindings& found, provider::ChatResponse& resp, std::string& reply,
                        int round, bool reasoning_grew, provider::Provider* prov, const std::string& system_prompt) {
  const std::string& stop = resp.DoneReason;
  if (droppedCall(loop, stop, round) || truncated(loop, stop, reply, round) || announcedAction(loop, reply, round) ||
      unverifiedChange(loop, found, reply, round)) {
    ++loop.refunded;
    return true;
  }
  // 5. The answer is formed; a continuation follows the partial text it continues, as streamed.
  Turn& turn = loop.turn;
  // The pieces are joined without a separator, because the continuation prompt asks the model to
  // go on exactly where it stopped.
  turn.Answer = JoinNarration(loop.narration, continued_ + reply);
  // After a constrained round the reply may be a JSON answer object. It is unwrapped here so that
  // the later gates judge its text and not the JSON.
  if (auto [ans, ok] = ConstrainedAnswer(reply); ok) {
    reply = ans;
    turn.Answer = continued_ + ans;
  }
  if (reasoningOnly(loop, reply, reasoning_grew, round)) {
    ++loop.refunded;
    return true;
  }
  // Must come before constrainNext: a restored answer is no longer blank, which keeps that last
  // resort from firing.
  restoreRevision(loop, reply, round);
  // Unlike the other gates in this method, this one does not raise the refund count.
  if (constrainNext(loop, prov, round)) return true;
  if (unfetchedLinks(loop, round)) {
    ++loop.refunded;
    return true;
  }
  // 10. The reviewer.
  return review(loop, reply, round, prov, system_prompt);
}

// A note of the gate chain that the bus shows and the run's log keeps as text only.
void AnswerGates::quietNote(int round, const std::string& text) const {
  Json d{{"chat_id", t_.chat_id}, {"round", round}, {"note", text}};
  if (!t_.session_id.empty()) d["session_id"] = t_.session_id;
  t_.emit("chat.note", d, false);
  t_.eng.AppendRunEvent(t_.stored, t_.chat_id, "chat.note", Json{{"note", text}});
}

// 1. The runtime announced a tool call and delivered none.
bool AnswerGates::droppedCall(RoundLoop& loop, const std::string& stop, int round) {
  // Chain sees only replies without tool calls, so this stop reason contradicts the reply. In the
  // final round no call is asked for.
  if (!t_.use_tools || loop.final_round || stop != "tool_calls" || dropped_ >= 2) return false;
  append(loop, "user", std::string(kDroppedCallPrompt), true);
  ++dropped_;
  note(round, Json{{"dropped_call_nudge", dropped_}, {"dropped_call_nudge_max", 2}},
       fmt::format("the runtime signalled a tool call but sent none \u2014 asking for it ({}/{})", dropped_, 2));
  return true;
}

// 2. The reply stopped in mid-sentence.
bool AnswerGates::truncated(RoundLoop& loop, const std::string& stop, const std::string& reply, int round) {
  // The stop reason "length" is excluded because there the model ran into its output limit.
  // Neither tools nor the final round matter to this gate.
  if (truncation_ >= 2 || stop == "length" || !LooksTruncated(reply)) return false;
  // The model needs its partial text in the conversation to continue it. Both rows are appended as
  // non-ephemeral, unlike the other correction prompts that are only scaffolding.
  append(loop, "assistant", reply, false);
  append(loop, "user", std::string(kContinuationPrompt), false);
  ++truncation_;
  // Appended and not assigned: a second cut adds its piece to the first, and Chain puts both
  // before the next reply.
  continued_ += reply;
  note(round, Json{{"truncation_nudge", truncation_}, {"truncation_nudge_max", 2}},
       fmt::format("the reply ended mid-sentence \u2014 asking the model to continue it ({}/{})", truncation_, 2));
  return true;
}

// 3. An action was announced and not taken.
bool AnswerGates::announcedAction(RoundLoop& loop, const std::string& reply, int round) {
  // Once both tries are used the reply passes, and Labels marks it as unfinished if it still
  // announces an action.
  if (!t_.use_tools || loop.final_round || t_.harness || intent_ >= 2 || !DeclaresFutureAction(reply)) return false;
  append(loop, "user", std::string(kIntentPrompt), true);
  ++intent_;
  note(round, Json{{"intent_nudge", intent_}, {"intent_nudge_max", 2}},
       fmt::format("the model described an action but made no tool call \u2014 asking it to do it or say it didn't "
                   "({}/{})",
                   intent_, 2));
  return true;
}

// 4. Files changed and nothing checked them.
bool AnswerGates::unverifiedChange(RoundLoop& loop, const ToolFindings& found, const std::string& reply, int round) {
  // Three things satisfy this gate without a nudge: a check was seen, the reply itself says the
  // change is unverified, or only Markdown files changed.
  if (!(t_.eng.VerifyGate && t_.profile.Verify && loop.turn.Mutated && !found.verification_seen && !loop.final_round &&
        t_.use_tools && verify_ < verify_limit_ && !DeclaresUnverified(reply) &&
        !AllMarkdownPaths(found.changed_paths))) {
    return false;
  }
  const std::string trimmed(base::TrimSpace(reply));
  // The held answer is sent as an interim event, since another round follows and may replace it. A
  // blank reply sends none.
  if (!trimmed.empty()) {
    Json d{{"chat_id", t_.chat_id},
           {"round", round},
           {"answer", trimmed},
           {"note", "interim answer held while the verify gate asks for a check"}};
    if (!t_.session_id.empty()) d["session_id"] = t_.session_id;
    t_.emit("chat.interim", d, true);
  }
  std::string msg(kVerifyPrompt);
  if (std::string tail = verifyTail(); !tail.empty()) msg += " This project's check: " + tail + ".";
  append(loop, "user", msg, false);
  ++verify_;
  note(round, Json{{"verify_nudge", verify_}, {"verify_nudge_max", verify_limit_}},
       fmt::format("files changed but nothing verified them \u2014 asking for a check or an honest caveat before "
                   "finishing ({}/{})",
                   verify_, verify_limit_));
  return true;
}

// 6. Reasoning and no reply.
bool AnswerGates::reasoningOnly(RoundLoop& loop, const std::string& reply, bool reasoning_grew, int round) {
  // Tests the reply and not turn.Answer, which may hold narration from earlier rounds.
  if (!base::TrimSpace(reply).empty() || !reasoning_grew || !t_.use_tools || reasoning_ >= 2) return false;
  append(loop, "user", std::string(kReasoningPrompt), true);
  ++reasoning_;
  quietNote(round,
            fmt::format("model returned reasoning with no answer or tool call \u2014 asking it to continue ({}/{})",
                        reasoning_, 2));
  return true;
}

// 7. A revision that came back blank: the answer sent back is restored.
void AnswerGates::restoreRevision(RoundLoop& loop, std::string& reply, int round) {
  Turn& turn = loop.turn;
  // Acts once per turn, and only when an answer was saved and the new one is blank. Both
  // turn.Answer and reply are set, because the review that follows receives reply.
  if (saved_answer_.empty() || !base::TrimSpace(turn.Answer).empty() || restored_) return;
  turn.Answer = saved_answer_;
  reply = saved_answer_;
  Json d{{"chat_id", t_.chat_id},
         {"round", round},
         {"note", "the revision came back empty \u2014 keeping the original answer"}};
  if (!t_.session_id.empty()) d["session_id"] = t_.session_id;
  t_.emit("chat.note", d, true);
  t_.token(saved_answer_);
  restored_ = true;
}

// 8. Last resort: the next round may only produce a call or an answer object.
bool AnswerGates::constrainNext(RoundLoop& loop, provider::Provider* prov, int round) {
  // Fires once per turn. An unset SupportsSchema counts as support, and the null test on prov
  // stands before the call that takes it.
  if (!base::TrimSpace(loop.turn.Answer).empty() || !t_.use_tools || schema_used_ ||
      !t_.settings.SupportsSchema.value_or(true) || prov == nullptr ||
      !CompactionOps::schemaCapable(t_.eng, t_.prefs.StructuredOutput, prov, t_.model)) {
    return false;
  }
  append(loop, "user", std::string(kSchemaPrompt), false);
  schema_used_ = true;
  loop.constrained = true;
  quietNote(round, "constraining the next round to a tool-call grammar (last resort after nudges)");
  return true;
}

// 9. Links that nobody fetched in this run.
bool AnswerGates::unfetchedLinks(RoundLoop& loop, int round) {
  // A configured limit below 1 becomes 1, and a missing ClaimCheckOn callback means the check is
  // on. LinkLabel reads the callback the same way.
  const int claim_max = t_.eng.ClaimMaxNudges < 1 ? 1 : t_.eng.ClaimMaxNudges;
  const bool claim_on = !t_.eng.ClaimCheckOn || t_.eng.ClaimCheckOn();
  if (!t_.profile.ClaimCheck || !claim_on || !t_.use_tools || base::TrimSpace(loop.turn.Answer).empty() ||
      loop.final_round || t_.harness || claims_ >= claim_max) {
    return false;
  }
  auto links = unverified(loop);
  if (links.empty()) return false;
  // The nudge quotes the links; they must not ground themselves.
  claim_rows_.insert(loop.messages.size());
  // The index was taken from messages.size() just before this push, so it is the index this row
  // gets. In the reverse order the mark would fall one row behind the nudge.
  append(loop, "user", ClaimNudge(links), false);
  ++claims_;
  note(round, Json{{"claim_nudge", claims_}, {"claim_nudge_max", claim_max}, {"links", links}},
       fmt::format("answer cites {} link(s) never seen this run \u2014 asking for verification or removal ({}/{})",
                   links.size(), claims_, claim_max));
  return true;
}

// ---------------------------------------------------------------- labels

void AnswerGates::Labels(RoundLoop& loop, const ToolFindings& found, int round) {
  Turn& turn = loop.turn;
  // The conditions of unverifiedChange again, but with the tries used up and the finished answer
  // tested in place of the reply.
  if (t_.eng.VerifyGate && t_.profile.Verify && turn.Mutated && !found.verification_seen && verify_ >= verify_limit_ &&
      !DeclaresUnverified(turn.Answer) && !AllMarkdownPaths(found.changed_paths)) {
    std::string label(kUnverifiedLabel);
    if (std::string tail = verifyTail(); !tail.empty()) label += " Verify with: " + tail + ".";
    turn.Answer += label;
    // The label goes both into the answer and out as a token, so that the streamed text and the
    // kept answer agree. The other labels do the same.
    t_.token(label);
  }
  // A final round counts like two used tries, because announcedAction does not ask again there.
  if (t_.use_tools && !t_.harness && DeclaresFutureAction(turn.Answer) && (loop.final_round || intent_ >= 2)) {
    const std::string reason = !loop.final_reason.empty()
                                   ? loop.final_reason
                                   : fmt::format("it was asked {} time(s) to act and did not", intent_);
    const std::string label = "\n\n\u26a0 Unfinished: the model described a next step it did not take \u2014 " +
                              reason + ". Send a follow-up to continue from here.";
    turn.Answer += label;
    Json d{{"chat_id", t_.chat_id},
           {"round", round},
           {"announced_unfinished", true},
           {"final_reason", loop.final_reason},
           {"note", "the final answer describes an action that was never taken \u2014 labelled as unfinished"}};
    if (!t_.session_id.empty()) d["session_id"] = t_.session_id;
    t_.emit("chat.note", d, true);
    t_.token(label);
    announced_unfinished_ = true;
  }
}

// Has no try count: whatever unseen link is still in the answer gets the banner, including in a
// final round, where unfetchedLinks does not ask.
void AnswerGates::LinkLabel(RoundLoop& loop, int round) {
  Turn& turn = loop.turn;
  const bool claim_on = !t_.eng.ClaimCheckOn || t_.eng.ClaimCheckOn();
  if (!t_.profile.ClaimCheck || !claim_on || !t_.use_tools) return;
  auto links = unverified(loop);
  if (links.empty()) return;
  // A harness runs its tools out of view, so an unseen link proves little; it is noted for
  // debugging and the answer stays as it is.
  if (t_.harness) {
    t_.eng.Note("debug", "claim",
                fmt::format("{}: could not observe fetches for {} link(s) (harness tools run outside Tovrani's "
                            "view); answer untouched: {}",
                            t_.chat_id, links.size(), JoinDot(links, links.size())));
    return;
  }
  const std::string banner = ClaimBanner(links);
  turn.Answer += banner;
  Json d{{"chat_id", t_.chat_id},
         {"round", round},
         {"links", links},
         {"note", fmt::format("{} link(s) shipped unverified \u2014 labeled in the answer", links.size())}};
  if (!t_.session_id.empty()) d["session_id"] = t_.session_id;
  t_.emit("chat.note", d, true);
  t_.token(banner);
}

// The first max items joined with " · ".
std::string JoinDot(const std::vector<std::string>& items, std::size_t max) {
  std::string out;
  // Items beyond max are dropped without a mark, so a caller that shortens the list must state the
  // rest itself, as ClaimNudge does.
  for (std::size_t i = 0; i < items.size() && i < max; ++i) {
    if (i > 0) out += " \u00b7 ";
    out += items[i];
  }
  return out;
}

}  // namespace tovrani::chat
