// Mid-turn compaction: a long tool-using turn whose window fills folds the rows it appended
// after the user's message into one summary block, keeps the turn's later user messages
// verbatim, and points the model at the spill files that still hold the full tool outputs.
// Only the in-memory list of the running turn changes; stored messages never do.
#include <set>

#include <re2/re2.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "brainlog/brainlog.hpp"
#include "chat/chat.hpp"
#include "chat/compaction.hpp"
#include "chat/tools.hpp"
#include "chat/turn_run.hpp"

namespace tovrani::chat {

using Json = base::json::Json;

namespace {

// Head appends this as a user row when a pass that PostResults asked for commits nothing, so the
// model is told to wrap up with what it already has.
const std::string kWindowFullRow =
    "The context window is nearly full \u2014 no further tools are available this turn. Answer the user's request now "
    "with the information already gathered: give the result if you have it, otherwise state plainly what you found, "
    "what remains unfinished, and the exact next step. Do not claim work you did not complete.";

// Every match of re in text (group 1 when the pattern has one, else the whole match).
std::vector<std::string> AllMatches(const RE2& re, std::string_view text) {
  // The scan position comes from the end of the whole match, so m[0] is fetched even when group 1
  // is the text wanted.
  std::vector<std::string> out;
  const int groups = re.NumberOfCapturingGroups();
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m[2];
  std::size_t pos = 0;
  while (pos <= in.size() && re.Match(in, pos, in.size(), RE2::UNANCHORED, m, groups >= 1 ? 2 : 1)) {
    const re2::StringPiece& want = groups >= 1 ? m[1] : m[0];
    out.emplace_back(want.data(), want.size());
    std::size_t end = static_cast<std::size_t>(m[0].data() - in.data()) + m[0].size();
    // A match ending at pos would be found there again; stepping one byte on keeps the loop moving
    // towards in.size().
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

// Cuts the punctuation that prose leaves behind a path or link, so "/a/b.txt)," and "/a/b.txt"
// become one key in anchorIndex's seen set. A string made of nothing but such marks comes back
// empty, and anchorIndex drops it.
std::string Normalise(std::string_view s) {
  std::string t(base::TrimSpace(s));
  while (!t.empty() && (t.back() == ',' || t.back() == ';' || t.back() == ':' || t.back() == ')')) t.pop_back();
  return t;
}

}  // namespace

// True once the estimate reaches 85% of the window less 1344 tokens: a window of 9344 leaves 8000,
// so the answer flips at 6800. Windows of 1344 or less are refused first, because with a remainder
// of zero or below any positive estimate would count as pressure.
bool midTurnPressured(int64_t estimate, int64_t window) {
  if (estimate < 1 || window < 1 || window - 1344 <= 0) return false;
  return static_cast<double>(estimate) >= 0.85 * static_cast<double>(window - 1344);
}

// Adds the part of the prompt that is not rows. The overhead AfterCall learned from a measurement
// wins over the guess of one token per four bytes of tools_json, rounded up. A result of 0 means
// no estimate, which midTurnPressured answers with false.
int64_t midTurnEstimate(int64_t row_estimate, int64_t overhead, std::string_view tools_json) {
  if (row_estimate < 1) return 0;
  if (overhead > 0) return row_estimate + overhead;
  return row_estimate + (static_cast<int64_t>(tools_json.size()) + 3) / 4;
}

// Takes the measured count for the first sent_rows rows and estimates just the rows appended
// since, so the list must still begin with the rows that were sent. Returns 0 when there is no
// usable measurement, and Head then falls back to midTurnEstimate.
int64_t midTurnAnchoredEstimate(const std::vector<provider::Message>& msgs, int64_t measured, int64_t sent_rows) {
  if (measured <= 0 || sent_rows <= 0 || static_cast<int64_t>(msgs.size()) < sent_rows) return 0;
  std::vector<provider::Message> sent(msgs.begin(), msgs.begin() + sent_rows);
  std::vector<provider::Message> added(msgs.begin() + sent_rows, msgs.end());
  // A measurement smaller than the estimate of the very rows it covers is not used as a base; an
  // equal one is.
  if (measured < PromptTokensEst(sent)) return 0;
  return measured + PromptTokensEst(added);
}

// Carries a set of row indexes across a fold. Rows up to keep_max have not moved, so their indexes
// stay; higher ones pointed at rows the fold replaced and are dropped, not renumbered. The block's
// own index joins the set unless it is negative.
std::set<std::size_t> midTurnShiftClaims(const std::set<std::size_t>& excluded, int64_t keep_max, int64_t block) {
  std::set<std::size_t> out;
  for (std::size_t p : excluded) {
    if (static_cast<int64_t>(p) <= keep_max) out.insert(p);
  }
  if (block >= 0) out.insert(static_cast<std::size_t>(block));
  return out;
}

// Sorts the rows after the user's message into the ledger row, user texts to keep and rows to
// fold. It leaves msgs untouched, so PostResults can use it as a dry run before compactMidTurn
// acts on it. An empty id, an id not in the list, or a message with nothing after it gives a plan
// that is not compressible.
midTurnPlan planMidTurn(const std::vector<provider::Message>& msgs, const std::string& user_msg_id, int ledger_index) {
  midTurnPlan p;
  if (user_msg_id.empty()) return p;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].Role == "user" && msgs[i].ID == user_msg_id) {
      p.userIndex = static_cast<int>(i);
      break;
    }
  }
  if (p.userIndex < 0 || p.userIndex == static_cast<int>(msgs.size()) - 1) {
    p.userIndex = -1;
    return p;
  }
  for (std::size_t i = static_cast<std::size_t>(p.userIndex) + 1; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    // Checked before the role, because the ledger may itself be a user row. It is neither
    // summarised nor counted; compactMidTurn puts it back behind the block.
    if (static_cast<int>(i) == ledger_index) {
      p.ledger = m;
    } else if (m.Role == "user" && !base::HasPrefix(m.Content, "TOOL RESULT (")) {
      p.userTexts.push_back(m.Content);
    } else {
      p.folded.push_back(m);
      p.foldedChars += static_cast<int64_t>(m.Content.size());
    }
  }
  // Content bytes decide, not the number of rows: 3999 is refused, 4000 is folded.
  p.compressible = !p.folded.empty() && p.foldedChars >= 4000;
  return p;
}

// Collects the spill paths and the notable files, URLs and commands of the folded rows, each text
// once across both lists. Recovery paths are gathered from all rows first, so they claim their
// slots before any anchor does.
std::pair<std::vector<std::string>, std::vector<std::string>> anchorIndex(
    const std::vector<provider::Message>& folded) {
  static const RE2 kRecovery(R"(saved at (\S+\.txt))");
  // Group 1 leaves out the character in front of the path. The first alternative needs an
  // extension of one to eight characters; the second does without one but takes no "./" paths, so
  // "./run" is not an anchor.
  static const RE2 kPath(R"((?:^|[\s"'(\[=])((?:/|~/|\./)[\w./@+-]+\.[A-Za-z0-9]{1,8}|(?:/|~/)[\w./@+-]{3,}))");
  static const RE2 kURL(R"(https?://[^\s"'<>)\]]+)");
  static const RE2 kShell(R"((?m)^\$ ([^\n]{1,140}))");
  std::vector<std::string> anchors, paths;
  std::set<std::string> seen;
  auto add = [&](const std::string& raw, std::vector<std::string>& to, bool is_path) {
    std::string t = Normalise(raw);
    if (t.empty() || seen.contains(t)) return;
    // The list being filled weighs two per entry and the other one, and the sum must stay under
    // 40. Paths are added while anchors is empty, so they stop at 20. Anchors then get what is
    // left: 10 beside 20 paths, 17 beside 6, 20 beside none.
    const std::size_t used = is_path ? anchors.size() + 2 * paths.size() : paths.size() + 2 * anchors.size();
    if (used >= 40) return;
    // Marked as seen only once accepted, so a recovery path turned away for lack of room can still
    // come back as an anchor.
    seen.insert(t);
    to.push_back(std::move(t));
  };
  for (const auto& m : folded) {
    for (const auto& p : AllMatches(kRecovery, m.Content)) add(p, paths, true);
  }
  for (const auto& m : folded) {
    for (const auto& a : AllMatches(kPath, m.Content)) add(a, anchors, false);
    for (const auto& a : AllMatches(kURL, m.Content)) add(a, anchors, false);
    for (const auto& a : AllMatches(kShell, m.Content)) add("$ " + a, anchors, false);
  }
  return {anchors, paths};
}

// Builds the text of the row that replaces the folded ones. An empty list drops its heading too,
// while the RECOVERY line is always there and changes its advice when no spill path is known.
std::string midTurnBlock(int pass, const std::string& summary, const std::vector<std::string>& user_texts,
                         const std::vector<std::string>& anchors, const std::vector<std::string>& paths) {
  std::string b = fmt::format(
      "[Tovrani \u00b7 this turn was compacted (pass {}): the earlier steps of THIS turn were replaced by the summary "
      "below to make room to continue. Nothing is lost \u2014 full tool outputs stay on disk (see RECOVERY).]\n\n",
      pass);
  b += "SUMMARY OF EARLIER STEPS THIS TURN:\n";
  b += base::TrimSpace(summary);
  b += "\n";
  if (!user_texts.empty()) {
    b += "\nUSER MESSAGES THIS TURN (verbatim \u2014 these remain authoritative):\n";
    for (const auto& t : user_texts) b += "- " + std::string(base::TrimSpace(t)) + "\n";
  }
  if (!anchors.empty()) {
    b += "\nANCHORS SEEN THIS TURN (files \u00b7 URLs \u00b7 commands):\n";
    for (const auto& a : anchors) b += "- " + a + "\n";
  }
  b += "\nRECOVERY: ";
  if (!paths.empty()) {
    b += "the complete tool outputs are saved at: " + base::Join(paths, " \u00b7 ") +
         " \u2014 reopen any of them with file_read(path=\u2026) or search them with file_search(query=\u2026, "
         "path=\u2026). ";
  } else {
    b += "re-run a tool if you need an exact value the summary does not carry. ";
  }
  b += "Continue the task from here; do not redo steps the summary records as done; the latest user message remains "
       "authoritative.";
  return b;
}

// ---------------------------------------------------------------- the turn's side

MidTurn::MidTurn(const TurnFacts& t)
    : t_(t), enabled(t.eng.MidTurnCompactionOn && t.eng.MidTurnCompactionOn() && t.use_tools && !t.harness) {}

int64_t MidTurn::window() const { return t_.settings.ContextWindow; }

// The payload is taken by value, so session_id reaches both the published event and the run's
// record without changing the caller's object.
void MidTurn::emit(const std::string& topic, Json d) const {
  if (!t_.session_id.empty()) d["session_id"] = t_.session_id;
  t_.eng.publish(topic, d);
  t_.eng.AppendRunEvent(t_.stored, t_.chat_id, topic, d);
}

// Ends in an error, an Outcome with a skip reason, or an Outcome with the new list; Head does the
// swap, since messages is const here. A missing model or a failed summary exhausts the turn, but
// "nothing compressible" does not, because later rounds may add enough rows.
base::Result<MidTurn::Outcome> MidTurn::compactMidTurn(const std::vector<provider::Message>& messages, int ledger_index,
                                                       const std::string& job_id, int64_t before) {
  Outcome o;
  o.before = before;
  auto skip = [&](std::string why) {
    o.skip = std::move(why);
    o.ledger = ledger_index;
    return o;
  };
  if (state.exhausted || state.passes >= 3) return skip("budget");
  const std::string model = CompactionOps::summaryModel(t_.eng);
  if (model.empty()) {
    state.exhausted = true;
    return skip("no summary model configured");
  }
  midTurnPlan plan = planMidTurn(messages, t_.msg_id, ledger_index);
  if (!plan.compressible) return skip("nothing compressible");
  std::vector<session::Message> rows;
  for (std::size_t i = 0; i < plan.folded.size(); ++i) {
    session::Message r;
    r.ID = fmt::format("t{}", i + 1);
    r.Seq = static_cast<int64_t>(i + 1);
    // The user rows planMidTurn folds are those starting with "TOOL RESULT (", so they are
    // relabelled to keep the summary from treating them as the user's words.
    r.Role = plan.folded[i].Role == "user" ? "tool" : plan.folded[i].Role;
    r.Content = plan.folded[i].Content;
    rows.push_back(std::move(r));
  }
  int64_t words = CompactionOps::policy(t_.eng).SummaryBudgetWords;
  if (words < 1) words = 1200;
  base::Result<std::string> text = base::Fail("summary model returned nothing");
  {
    auto [child, cancel] = base::WithTimeout(t_.ctx, t_.eng.summaryTimeoutFor(words));
    text = CompactionOps::summarizeIncremental(t_.eng, child, job_id, model, state.priorSummary, rows, words);
    cancel();
  }
  (void)CompactionOps::state(t_.eng).takeSummaryPath(job_id);  // nothing reads the route of a mid-turn summary
  // A blank reply counts as a failure; otherwise the folded rows would give way to an empty
  // summary.
  if (text && base::TrimSpace(*text).empty()) text = base::Fail("summary model returned nothing");
  if (!text) {
    state.exhausted = true;
    return base::Fail(text.error());
  }
  auto [anchors, paths] = anchorIndex(plan.folded);
  // Both updates wait for a usable summary, so a failed call uses up no pass. priorSummary is
  // handed to summarizeIncremental on the next pass.
  ++state.passes;
  state.priorSummary = *text;
  const std::string block = midTurnBlock(state.passes, *text, plan.userTexts, anchors, paths);
  // With the user's message at index 2, rows 0 to 2 stay, the block becomes row 3 and the ledger,
  // if any, row 4.
  std::vector<provider::Message> out(messages.begin(), messages.begin() + plan.userIndex + 1);
  provider::Message row;
  row.Role = "user";
  row.Content = block;
  out.push_back(std::move(row));
  o.block = plan.userIndex + 1;
  o.ledger = -1;
  if (plan.ledger) {
    out.push_back(*plan.ledger);
    o.ledger = o.block + 1;
  }
  o.after = PromptTokensEst(out);
  // A pass that lowers the estimate by less than a tenth is still returned, but it is the last:
  // before 10000 and after 9100 give 1000 > 900.
  if (before > 0 && 0.1 * static_cast<double>(before) > static_cast<double>(before - o.after)) state.exhausted = true;
  o.removed = static_cast<int64_t>(messages.size()) - static_cast<int64_t>(out.size());
  o.passes = state.passes;
  o.messages = std::move(out);
  return o;
}

// Runs before a round's model call. It starts a pass on pressure or on request, emits "running"
// and then one of "failed", "skipped" or "committed", and rewrites messages and ledger_row in
// place only on commit.
MidTurn::HeadOutcome MidTurn::Head(int round, std::vector<provider::Message>& messages,
                                   std::optional<std::size_t>& ledger_row, const std::string& tools_json,
                                   bool final_round) {
  if (!enabled || final_round || round <= 1 || state.exhausted) return {};
  int64_t est = midTurnAnchoredEstimate(messages, lastMeasured, sentRows);
  if (est == 0) est = midTurnEstimate(PromptTokensEst(messages), overhead, tools_json);
  if (!midTurnPressured(est, window()) && !passRequest) return {};
  const std::string job = fmt::format("mid-{}-{}", t_.chat_id, round);
  emit("compaction.midturn.running", Json{{"chat_id", t_.chat_id},
                                          {"round", round},
                                          {"job_id", job},
                                          {"prompt_tokens_est", est},
                                          {"window_tokens", window()},
                                          {"pass", state.passes + 1}});
  const int ledger = ledger_row ? static_cast<int>(*ledger_row) : -1;
  auto r = compactMidTurn(messages, ledger, job, est);
  const bool requested = passRequest;
  // Cleared whatever the result, so one request buys one attempt; the copy is still needed for the
  // fallback further down.
  passRequest = false;
  bool committed = false;
  if (!r) {
    const std::string err = r.error().Message();
    emit("compaction.midturn.failed",
         Json{{"chat_id", t_.chat_id},
              {"round", round},
              {"job_id", job},
              {"error", err},
              {"note", "mid-turn compaction failed \u2014 continuing without it: " + err}});
    t_.eng.Note("warn", "compaction", t_.chat_id + ": mid-turn compaction failed: " + err);
  } else if (!r->skip.empty()) {
    emit("compaction.midturn.skipped",
         Json{{"chat_id", t_.chat_id}, {"round", round}, {"job_id", job}, {"reason", r->skip}});
  } else {
    messages = std::move(r->messages);
    // The old index pointed into the replaced list, so it has to change together with messages.
    ledger_row = r->ledger >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(r->ledger)) : std::nullopt;
    measuredBefore = lastMeasured;
    // That count belonged to the longer list. Zero switches off the anchored estimate until
    // AfterCall brings a new measurement, and measurePending makes that call report both figures.
    lastMeasured = 0;
    measurePending = true;
    const std::string note = fmt::format(
        "compacted this turn's earlier steps (pass {}): ~{} \u2192 ~{} prompt tokens, {} rows folded into one; full "
        "tool outputs kept on disk",
        r->passes, r->before, r->after, r->removed);
    emit("compaction.midturn.committed", Json{{"chat_id", t_.chat_id},
                                              {"round", round},
                                              {"job_id", job},
                                              {"pass", r->passes},
                                              {"prompt_tokens_before", r->before},
                                              {"prompt_tokens_after", r->after},
                                              {"rows_removed", r->removed},
                                              {"note", note}});
    emit("chat.note", Json{{"chat_id", t_.chat_id}, {"round", round}, {"note", note}});
    committed = true;
  }
  HeadOutcome out;
  if (committed) out.block = r->block;
  // A failed or skipped pass started by pressure alone leaves the rows as they were and the turn
  // goes on. A requested one means PostResults already found the room short, so the model is asked
  // to answer now.
  if (requested && !committed) {
    provider::Message row;
    row.Role = "user";
    row.Content = kWindowFullRow;
    messages.push_back(std::move(row));
    emit("chat.note", Json{{"chat_id", t_.chat_id},
                           {"round", round},
                           {"note",
                            "context window nearly full and mid-turn compaction did not free room \u2014 "
                            "answering with what has been gathered"}});
    return HeadOutcome{true};
  }
  return out;
}

// Feeds Head's estimates: sentRows and lastMeasured for the anchored one, overhead for the
// fallback.
void MidTurn::AfterCall(int round, int64_t prompt_tokens, const std::vector<provider::Message>& sent) {
  sentRows = static_cast<int64_t>(sent.size());
  if (prompt_tokens <= 0) return;
  const int64_t est = PromptTokensEst(sent);
  // A prompt measured at 1200 tokens whose rows are estimated at 1000 gives an overhead of 200. A
  // measurement at or below the estimate keeps the earlier value.
  if (est > 0 && est < prompt_tokens) overhead = prompt_tokens - est;
  lastMeasured = prompt_tokens;
  if (!measurePending) return;
  measurePending = false;
  const std::string note = fmt::format(
      "after compaction the runtime measured this prompt at {} tokens (the call before the pass measured {})",
      prompt_tokens, measuredBefore);
  emit("compaction.midturn.measured", Json{{"chat_id", t_.chat_id},
                                           {"round", round},
                                           {"pass", state.passes},
                                           {"prompt_tokens_measured", prompt_tokens},
                                           {"prompt_tokens_measured_before", measuredBefore},
                                           {"note", note}});
  emit("chat.note", Json{{"chat_id", t_.chat_id}, {"round", round}, {"note", note}});
}

// Runs after a round's results are in and decides whether the next Head must compact even if its
// own estimate shows no pressure.
bool MidTurn::PostResults(int round, int64_t prompt_tokens, int64_t completion_tokens,
                          const std::vector<provider::Message>& messages, const std::optional<std::size_t>& ledger_row,
                          bool final_round) {
  if (!enabled || final_round || window() < 1 || prompt_tokens < 1) return false;
  // A window of 9344 with 7000 prompt and 320 completion tokens leaves 1000; an overfull window
  // counts as 0, not as a negative number.
  const int64_t room = std::max<int64_t>(0, window() - prompt_tokens - completion_tokens - 1024);
  if (room >= FinalRoundReserve(window()) || state.exhausted || state.passes >= 3) return false;
  // Tried out first, so no pass is requested that compactMidTurn would skip for want of rows to
  // fold.
  if (!planMidTurn(messages, t_.msg_id, ledger_row ? static_cast<int>(*ledger_row) : -1).compressible) return false;
  emit("chat.note",
       Json{{"chat_id", t_.chat_id},
            {"round", round},
            {"note", fmt::format("context window nearly full ({} of {} tokens) \u2014 compacting this turn's earlier "
                                 "steps before the next call",
                                 prompt_tokens + completion_tokens, window())}});
  passRequest = true;
  return true;
}

}  // namespace tovrani::chat
