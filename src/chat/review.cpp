// The answer review: a second model judges a finished answer against the task and the tool
// calls that really ran, and a correctness failure sends the answer back once.
#include <algorithm>
#include <deque>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "brainlog/brainlog.hpp"
#include "chat/gates.hpp"
#include "chat/tools.hpp"
#include "chat/turn_run.hpp"

namespace tovrani::chat {

using namespace std::chrono_literals;

// The category names here have to agree with the enum in kVerdictSchema and with the two that
// NeedsRevision lets through. The prompt asks for pass:true on style matters, but NeedsRevision
// lets a "style" verdict through even when the model sets pass to false.
const std::string kReviewerPrompt =
    "You are a strict, terse correctness reviewer. You are given the CONTEXT an AI assistant was operating under (its "
    "persona and operating brief), the TASK it was given, the ACTIONS TAKEN (the tool calls that really executed, "
    "with their results \u2014 ground truth, not the assistant's claims), and the ANSWER it produced. Judge ONLY "
    "correctness and completion: (1) fabrication \u2014 the answer reports work or facts with NO matching action or "
    "evidence; (2) contradiction \u2014 the answer disagrees with a tool result or with itself; (3) incomplete \u2014 "
    "the task was not actually done, or the answer is a plan or placeholder instead of a result. An answer whose facts "
    "match ACTIONS TAKEN is correct \u2014 never call that fabricated. Presentation is NOT correctness: length, tone, "
    "formatting, markdown, ordering, or extra explanation around a correct result are style preferences from the "
    "CONTEXT \u2014 for those return pass:true with category \"style\" and name them in problems; never fail an answer "
    "for style alone. Return JSON: {\"pass\": bool, \"category\": \"fabrication|contradiction|incomplete|style|none\", "
    "\"problems\": [\"\u2026\"], \"must_fix\": \"one concrete instruction\"}. At most 3 problems, each ONE short "
    "sentence; must_fix ONE sentence. Terse \u2014 a truncated verdict is a wasted verdict.";

// Only pass and category are required, so a reply may leave out problems and must_fix.
// DecodeVerdict then leaves them empty, and the text builders below have a wording for that case.
const std::string kVerdictSchema =
    "{\"type\":\"object\",\"properties\":{\"pass\":{\"type\":\"boolean\"},\"category\":{\"type\":\"string\",\"enum\":"
    "[\"fabrication\",\"contradiction\",\"incomplete\",\"style\",\"none\"]},\"problems\":{\"type\":\"array\",\"items\":"
    "{\"type\":\"string\"}},\"must_fix\":{\"type\":\"string\"}},\"required\":[\"pass\",\"category\"]}";

// ReviewLedger uses this when a harness turn recorded no calls. The "(none ...)" text of
// ToolLedger would instead state as fact that no tool ran, and the prompt counts work without a
// matching action as fabrication.
const std::string kUnknownLedger =
    "(unknown \u2014 this model ran its tools inside its own harness, so Tovrani did not observe them. Do NOT treat "
    "that as evidence the work was not done; judge the answer on its own terms.)";

namespace {

// CapLines adds one more line with the number it dropped, so a ledger has at most 41 lines.
constexpr std::size_t kLedgerLines = 40;


// A verdict decoded the way a lenient JSON reader does: missing keys and nulls are zero values,
// unknown keys are ignored, a value of the wrong type fails.
std::optional<ReviewVerdict> DecodeVerdict(std::string_view text) {
  auto doc = base::json::Parse(text);
  // Valid JSON that is not an object gives nullopt just like a parse error, so ParseVerdict goes
  // on to look for an object between braces.
  if (!doc || !doc->is_object()) return std::nullopt;
  ReviewVerdict v;
  for (const auto& [k, val] : doc->items()) {
    // This comes before the type checks, so "problems":null reads as no problems instead of a
    // wrong type. A null inside the problems list is not skipped: it rejects the whole verdict.
    if (val.is_null()) continue;
    if (k == "pass") {
      if (!val.is_boolean()) return std::nullopt;
      v.Pass = val.get<bool>();
    } else if (k == "category" || k == "must_fix") {
      if (!val.is_string()) return std::nullopt;
      (k == "category" ? v.Category : v.MustFix) = val.get<std::string>();
    } else if (k == "problems") {
      if (!val.is_array()) return std::nullopt;
      for (const auto& p : val) {
        if (!p.is_string()) return std::nullopt;
        v.Problems.push_back(p.get<std::string>());
      }
    }
  }
  return v;
}

// The first n characters (code points) of s.
std::string FirstChars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // char may be signed; bytes from 0x80 up would then be negative and pass the c < 0x80 test
    // below.
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 means 2 bytes, 0xE2 means 3. A continuation byte met on
    // its own counts as one character, so the loop moves forward on any input.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut short at the end of s would otherwise push i past the end.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string ArgText(const Json& v) { return v.is_string() ? v.get<std::string>() : base::json::Marshal(v); }

// The order of this key list decides, not the order in args: {"path":"a","query":"q"} gives
// "query=q". The limit of 100 covers the value without its key. Arguments with none of these keys
// are shown as clipped JSON.
std::string ArgSummary(const Json& args) {
  if (args.is_object()) {
    for (const char* k : {"query", "url", "command", "path", "name", "task"}) {
      if (auto it = args.find(k); it != args.end()) return std::string(k) + "=" + ClipLedger(ArgText(*it), 100);
    }
  }
  // Null, {} and [] all give an empty summary, so the ledger shows "name()" and not "name(null)"
  // or "name({})".
  if (args.is_null() || (args.is_object() && args.empty()) || (args.is_array() && args.empty())) return "";
  return ClipLedger(base::json::Marshal(args), 100);
}

std::string ResultStatus(std::string_view result) {
  // The prefix is tested on the trimmed text, while the "ok":false marker is searched for anywhere
  // in the result and in exactly this spelling. Five is the length of "error", so "error: no such
  // file" is marked FAILED and a lone "error" is not.
  auto t = base::TrimSpace(result);
  // A bare "error" is a result text like any other; "error…" with more after it is a failure.
  if (result.find("\"ok\":false") != std::string_view::npos || (t.size() > 5 && base::HasPrefix(t, "error"))) {
    return "\u2192 FAILED: " + ClipLedger(result, 140);
  }
  return "\u2192 " + ClipLedger(result, 140);
}

// Newlines go between lines only, with none at the end. For 43 lines the result is the first 40
// and then "… 3 more".
std::string CapLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < kLedgerLines; ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  if (lines.size() > kLedgerLines) out += fmt::format("\n\u2026 {} more", lines.size() - kLedgerLines);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- verdicts

bool ReviewVerdict::NeedsRevision() const {
  // A pass wins over the category: pass:true with "fabrication" does not send the answer back.
  if (Pass) return false;
  const std::string c = base::ToLower(base::TrimSpace(Category));
  // An empty or unknown category with pass:false still asks for a revision; only the two named
  // ones are let through.
  return c != "none" && c != "style";
}

// Because this builds on NeedsRevision, it also covers a "style" verdict with pass:false, as long
// as it names a problem.
bool ReviewVerdict::Advisory() const { return !NeedsRevision() && !Problems.empty(); }

base::Result<ReviewVerdict> ParseVerdict(std::string_view text) {
  if (auto v = DecodeVerdict(text)) return *v;
  // The span runs from the first opening brace to the last closing one, which drops chatter before
  // and after the object. For "} backwards {" open is 12 and close is 0, so the check below
  // refuses it; the unsigned length would wrap around otherwise.
  const std::size_t open = text.find('{'), close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    if (auto v = DecodeVerdict(text.substr(open, close - open + 1))) return *v;
  }
  return base::Fail(base::Errorf("unparseable reviewer verdict: {}", FirstChars(text, 120)));
}

// The review gate sends this as a user message directly after the answer, which is why the text
// can say "above". It names at most five problems, and a blank must_fix adds nothing, not even a
// space.
std::string ReviewCritique(const ReviewVerdict& v) {
  std::string s =
      "A reviewer checked your answer above against the task and the actions taken and found a correctness problem.";
  if (!v.Problems.empty()) s += " Problems: " + JoinDot(v.Problems, 5) + ".";
  s += " Revise the answer above: keep everything that was correct and grounded, fix only what is named.";
  if (!base::TrimSpace(v.MustFix).empty()) s += " " + v.MustFix;
  return s;
}

std::string ReviewAdvisoryNote(const ReviewVerdict& v) {
  return "review: pass \u2014 style notes (not acted on): " + JoinDot(v.Problems, 3);
}

// The text starts with a blank line because the gate appends it to the end of an answer and also
// streams it as a token. Without problems it falls back to a general sentence.
std::string ReviewBanner(const ReviewVerdict& v) {
  if (v.Problems.empty()) {
    return "\n\n\u26a0 Review: a reviewer failed this answer against its rules and a revision did not resolve it.";
  }
  return "\n\n\u26a0 Review flagged, unresolved after revision: " + JoinDot(v.Problems, 3);
}

// ---------------------------------------------------------------- ledgers

std::string ClipLedger(std::string_view text, std::size_t limit) {
  // Joining the whitespace-separated words with single spaces removes newlines, so one call stays
  // on one ledger line and CapLines counts correctly.
  std::string joined;
  for (const auto& w : base::Fields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  if (joined.size() <= limit) return joined;
  // One is taken off the limit for the ellipsis: a limit of 100 asks CutHead for 99. The test for
  // 0 keeps the unsigned subtraction from wrapping. Sizes are in bytes.
  return CutHead(joined, limit == 0 ? 0 : limit - 1) + "\u2026";
}

std::string ToolLedger(const std::vector<provider::Message>& messages) {
  // Results are matched to calls by position, first in, first out: after calls A and B, the first
  // tool message is labelled A and the second B. This relies on the tool messages standing in call
  // order.
  std::deque<std::string> pending;
  std::vector<std::string> lines;
  for (const auto& m : messages) {
    if (m.Role == "assistant") {
      for (const auto& c : m.ToolCalls)
        pending.push_back(c.Function.Name + "(" + ArgSummary(c.Function.Arguments) + ")");
    } else if (m.Role == "tool") {
      std::string label;
      if (!pending.empty()) {
        label = std::move(pending.front());
        pending.pop_front();
      } else {
        // A result with no waiting call still gets a line, with "…" in place of the arguments,
        // which are not known here.
        label = m.ToolName + "(\u2026)";
      }
      lines.push_back("\u2022 " + label + " " + ResultStatus(m.Content));
    }
  }
  // Calls left without a result are listed after all the others, so the reviewer sees that they
  // were asked for but has no result to check them against.
  for (const auto& l : pending) lines.push_back("\u2022 " + l + " \u2192 (no result recorded)");
  if (lines.empty()) return "(none \u2014 the answer used no tools)";
  return CapLines(lines);
}

// A turn run by the engine itself has its calls in messages. A harness runs its own tools, so
// there the ledger comes from what Start and Finish recorded.
std::string ReviewLedger(const TurnTools& record, const std::vector<provider::Message>& messages, bool harness) {
  if (!harness) return ToolLedger(messages);
  std::string r = record.Render();
  return r.empty() ? kUnknownLedger : r;
}

// The four headings are the names kReviewerPrompt uses for its inputs, so a change to one needs
// the same change in the other.
std::string ReviewUserMessage(std::string_view context, std::string_view task, std::string_view ledger,
                              std::string_view answer) {
  std::string s =
      "CONTEXT (persona and operating brief \u2014 style preferences here are advisory, not correctness "
      "rules):\n";
  s += context;
  s += "\n\nTASK:\n";
  s += task;
  s += "\n\nACTIONS TAKEN:\n";
  s += ledger;
  s += "\n\nANSWER:\n";
  s += answer;
  s += "\n\nJudge it. JSON only.";
  return s;
}

void TurnTools::Start(const std::string& name, const Json& args) {
  std::string summary = ArgSummary(args);
  std::lock_guard lk(mu_);
  calls_.push_back(Call{name, std::move(summary), "", false});
  // Only the top-level values are walked. A nested object or list is passed on as JSON text by
  // ArgText, so links inside it are still seen. mu_ is already held here, as it is in Finish.
  if (args.is_object() || args.is_array()) {
    for (const auto& v : args) noteURLsLocked(ArgText(v));
  }
}

void TurnTools::Finish(const std::string& name, const std::string& result) {
  std::lock_guard lk(mu_);
  noteURLsLocked(result);
  // The search runs from the newest call, so of two open calls with the same name the later one is
  // closed first.
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    if (it->name == name && !it->done) {
      it->result = result;
      it->done = true;
      return;
    }
  }
  // A result whose start was not recorded is kept as a finished call with no arguments, so Render
  // still shows it.
  calls_.push_back(Call{name, "", result, true});
}

std::string TurnTools::Render() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> lines;
  for (const auto& c : calls_) {
    lines.push_back("\u2022 " + c.name + "(" + c.args + ") " +
                    (c.done ? ResultStatus(c.result) : "\u2192 (no result recorded)"));
  }
  if (lines.empty()) return "";
  return CapLines(lines);
}

// ---------------------------------------------------------------- the reviewer call

bool ReviewEnabled(const Engine& e) { return e.ReviewOn && e.ReviewOn(); }
bool HarnessReviewEnabled(const Engine& e) { return e.HarnessReviewOn && e.HarnessReviewOn(); }
// A setting of 0 or less becomes 1, so at least one revision is possible whenever the gate runs.
int ReviewMaxRetriesOf(const Engine& e) { return e.ReviewMaxRetries < 1 ? 1 : e.ReviewMaxRetries; }
std::string ReviewModelName(const Engine& e) {
  return e.ReviewModel ? std::string(base::TrimSpace(e.ReviewModel())) : "";
}

// An error from here means that no verdict was reached, not that the answer is wrong; the gate
// then lets the answer go out unreviewed. An empty review model name means the turn's own provider
// and model do the judging.
base::Result<ReviewVerdict> ReviewAnswer(Engine& e, const base::Context& ctx, provider::Provider& prov,
                                         const std::string& model, const std::string& context, const std::string& task,
                                         const std::string& ledger, const std::string& answer, int64_t window,
                                         bool harness) {
  const std::string name = ReviewModelName(e);
  provider::Provider* reviewer = &prov;
  // reviewer is a raw pointer, so held keeps a provider from ProvFor alive until the call below is
  // over.
  std::shared_ptr<provider::Provider> held;
  std::string reviewer_model = model;
  if (name.empty() && harness) {
    return base::Fail(
        "the default reviewer would be the CLI harness that produced the answer \u2014 a harness cannot be "
        "constrained to a terse verdict; set agent_review_model to a native model to review harness runs");
  }
  if (!name.empty()) {
    if (e.ResolveSettings(ctx, name).ManagedByHarness) {
      return base::Fail(base::Errorf(
          "configured review model {} is a CLI harness \u2014 it ignores the reviewer's token cap and verdict schema "
          "and keeps its tool belt, so it cannot be a constrained judge; pick a native model",
          base::json::Quote(name)));
    }
    auto r = e.ProvFor(ctx, name);
    // Two cases meet here: the lookup failed, or it succeeded with a null provider. Only the first
    // has an error to pass on, so the second gets its own cause.
    if (!r || !r->first) {
      base::Error cause = r ? base::Error("no model backend is configured") : r.error();
      return base::Fail(
          base::Wrap(fmt::format("configured review model {} unavailable", base::json::Quote(name)), cause));
    }
    held = r->first;
    reviewer = held.get();
    reviewer_model = r->second;
  }
  auto [rctx, cancel] = base::WithTimeout(ctx, 300s);
  std::vector<provider::Message> msgs(2);
  msgs[0].Role = "system";
  msgs[0].Content = kReviewerPrompt;
  msgs[1].Role = "user";
  msgs[1].Content = ReviewUserMessage(context, task, ledger, answer);
  provider::ChatOptions opts;
  opts.Think = false;
  opts.NumCtx = static_cast<int>(window);
  opts.MaxTokens = 1400;
  opts.ResponseSchema = kVerdictSchema;
  auto res = reviewer->Chat(rctx, reviewer_model, msgs, {}, opts);
  // Cancelling straight after the call means that every return below leaves the timeout released.
  cancel();
  if (!res) return base::Fail(res.error());
  if (base::TrimSpace(res->Content).empty()) return base::Fail("reviewer returned nothing");
  // This check has to come before parsing, because the brace search in ParseVerdict could still
  // find a readable object in a cut-off reply.
  if (res->DoneReason == "length")
    return base::Fail("reviewer verdict truncated at the token cap \u2014 verdict discarded");
  return ParseVerdict(res->Content);
}

// ---------------------------------------------------------------- the review gate

bool AnswerGates::review(RoundLoop& loop, std::string& reply, int round, provider::Provider* prov,
                         const std::string& system_prompt) {
  // True means the critique has been added to the conversation and another round must run. False
  // means the turn can end with turn.Answer as it now stands, with or without a banner.
  Turn& turn = loop.turn;
  const bool applies = t_.profile.Review && ReviewEnabled(t_.eng);
  auto event = [&](Json d) {
    if (!t_.session_id.empty()) d["session_id"] = t_.session_id;
    t_.emit("chat.review", std::move(d), true);
  };
  if (applies && t_.harness && !HarnessReviewEnabled(t_.eng)) {
    t_.eng.Note(
        "debug", "review",
        "harness turn " + t_.chat_id + ": review not run (harness results are terminal; agent_review_harness off)");
    return false;
  }
  // No second model call is made here. The banner comes from saved_verdict_, which the failed
  // review further down stored before it asked for the revision.
  if (applies && restored_) {
    const std::string banner = ReviewBanner(saved_verdict_);
    turn.Answer += banner;
    turn.ReviewVerdict = "fail_final";
    event(Json{{"chat_id", t_.chat_id},
               {"round", round},
               {"review", "fail_final"},
               {"problems", saved_verdict_.Problems},
               {"note", "revision returned nothing \u2014 the original answer ships with the reviewer's findings"}});
    t_.token(banner);
    return false;
  }
  if (!applies || base::TrimSpace(turn.Answer).empty() || prov == nullptr) return false;
  const std::string ledger = ReviewLedger(tools, loop.messages, t_.harness);
  auto v = ReviewAnswer(t_.eng, t_.ctx, *prov, t_.model_id, system_prompt, t_.message, ledger, turn.Answer,
                        t_.settings.ContextWindow, t_.harness);
  if (!v) {
    // A "fail" left from an earlier review would describe the answer before its revision. This one
    // was not judged, so the mark becomes "skipped".
    if (turn.ReviewVerdict == "fail") turn.ReviewVerdict = "skipped";
    t_.eng.Note("warn", "review", "review skipped for " + t_.chat_id + ": " + v.error().Message());
    return false;
  }
  if (!v->NeedsRevision()) {
    turn.ReviewVerdict = "pass";
    Json d{{"chat_id", t_.chat_id}, {"round", round}, {"review", "pass"}, {"category", v->Category}};
    if (v->Advisory()) d["advisory"] = v->Problems;
    d["note"] = v->Advisory() ? ReviewAdvisoryNote(*v) : "review: pass";
    event(std::move(d));
    return false;
  }
  const int max = ReviewMaxRetriesOf(t_.eng);
  // With a maximum of 1, the first failure sees revisions_ at 0 and sends the answer back; the
  // second sees 1 and ships the answer with the banner.
  if (revisions_ >= max) {
    const std::string banner = ReviewBanner(*v);
    turn.Answer += banner;
    turn.ReviewVerdict = "fail_final";
    event(Json{{"chat_id", t_.chat_id},
               {"round", round},
               {"review", "fail_final"},
               {"category", v->Category},
               {"problems", v->Problems}});
    t_.token(banner);
    return false;
  }
  // Both are saved before the conversation changes, so the original answer and its findings are
  // still there if the revision comes back empty.
  saved_verdict_ = *v;
  saved_answer_ = turn.Answer;
  append(loop, "assistant", reply, false);
  // The critique may quote links; they must not ground themselves.
  claim_rows_.insert(loop.messages.size());
  // The insert above used the size before this append, which is exactly the index the critique
  // gets. Swapping the two would mark the wrong row.
  append(loop, "user", ReviewCritique(*v), false);
  turn.ReviewVerdict = "fail";
  // Counted before the event is built, so its note reads "(1/1)" for the first of one allowed
  // revision.
  ++revisions_;
  event(Json{{"chat_id", t_.chat_id},
             {"round", round},
             {"review", "fail"},
             {"category", v->Category},
             {"problems", v->Problems},
             {"note", fmt::format("review found a {} problem \u2014 sending the answer back for revision ({}/{})",
                                  v->Category, revisions_, max)}});
  Json reset{
      {"chat_id", t_.chat_id}, {"round", round}, {"reason", "review_revision"}, {"stream_seq", t_.live->ResetAnswer()}};
  if (!t_.session_id.empty()) reset["session_id"] = t_.session_id;
  t_.emit("chat.answer_reset", std::move(reset), true);
  // The emptied buffer no longer shows a partial reply to continue.
  continued_.clear();
  ++loop.refunded;
  return true;
}

}  // namespace tovrani::chat
