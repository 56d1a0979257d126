// The repeat guard: loops of one call with one outcome, rounds that bring nothing new, and
// replies that keep repeating themselves.
#include <unordered_map>

#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "chat/tools.hpp"

namespace tovrani::chat {

// Detects a model that is going in circles. RepeatGuard keeps its state across calls: Observe
// compares an outcome with the previous one of the same call and answers with a warning, later
// with a final flag, while RoundEnd, called after a round's Observe calls, counts rounds that
// brought no new evidence. The remaining checks work on reply text alone, looking for a passage
// repeated in prose or for an admission that work was not checked.
const std::string kLoopCheckWarning =
    "[Loop check: this round produced no information this turn has not already seen. If the work is done, give your "
    "final answer now; repeating searches or re-fetching the same pages will not add anything.]";

std::string CallSig(std::string_view name, const Json& args) {
  return std::string(name) + ":" + base::Sha256Hex(base::json::Marshal(args));
}

std::string ResultFingerprint(std::string_view result) {
  auto obj = base::json::ParseObject(result);
  if (!obj) return base::Sha256Hex(result);
  // These fields differ between otherwise equal results: {"ok":true,"ms":12} and
  // {"ok":true,"ms":40} get one fingerprint. Only top-level fields are removed, and text that is
  // not a JSON object is hashed as it is.
  for (const char* k : {"id", "ms", "ts", "timestamp", "elapsed_ms", "request_id", "duration_ms"}) obj->erase(k);
  return base::Sha256Hex(base::json::Marshal(*obj));
}

RepeatGuard::RepeatGuard(int w, int f, int s) {
  warn_at_ = w <= 0 ? 2 : w;
  // The final mark must lie above the warning mark. Zeros give 2 and 4; a warning at 5 with a
  // final of 3 is raised to 7.
  final_at_ = f > warn_at_ ? f : std::max(warn_at_ + 2, 4);
  stagnant_final_at_ = s < 2 ? 3 : s;
}

RepeatGuard::Observation RepeatGuard::Observe(const std::string& name, const Json& args, const std::string& result,
                                              bool failed) {
  Observation o;
  const std::string sig = CallSig(name, args);
  o.runs = ++execs_[sig];
  const std::string fp = ResultFingerprint(result);
  // A result with "diff" or "bytes" is tied to its call, so equal outcomes of two different calls
  // both count as new. Other results count once, whichever call produced them.
  std::string key = (ToolResultHas(result, "diff") || ToolResultHas(result, "bytes")) ? sig + ":" + fp : fp;
  if (seen_evidence_.insert(key).second) new_this_round_ = true;
  auto last = last_result_.find(sig);
  if (last != last_result_.end() && last->second == fp) {
    ++same_outcome_[sig];
  } else {
    same_outcome_[sig] = 0;
  }
  last_result_[sig] = fp;
  // same_outcome_ counts repeats after the first, hence the 1. With marks 2 and 4, the second
  // equal outcome warns and the fourth is final; a different outcome starts again at 1.
  const int streak = same_outcome_[sig] + 1;
  if (streak < warn_at_) return o;
  std::string phrase, advice;
  if (failed) {
    phrase = "failed the same way";
    advice = "Do not retry it unchanged \u2014 try a different approach";
  } else if (result.find("\"diff\"") != std::string::npos || result.find("\"bytes\"") != std::string::npos) {
    phrase = "made no further change";
    advice = "The change is already applied";
  } else {
    phrase = "produced the same result";
    advice = "Use the result you already have";
  }
  o.warning = fmt::format(
      "[Tool loop warning: {} {} {} times in a row. {}, or give your final answer now \u2014 do not repeat this call.]",
      name, phrase, streak, advice);
  o.final = streak >= final_at_;
  return o;
}

std::pair<std::string, bool> RepeatGuard::RoundEnd() {
  if (new_this_round_) {
    stagnant_rounds_ = 0;
    new_this_round_ = false;
    return {"", false};
  }
  ++stagnant_rounds_;
  // With a limit of 3, the first stale round passes silently, the second returns the warning and
  // the third ends the turn. Any new evidence sets the count back to 0.
  if (stagnant_rounds_ >= stagnant_final_at_) return {"", true};
  if (stagnant_rounds_ >= stagnant_final_at_ - 1) return {kLoopCheckWarning, false};
  return {"", false};
}

namespace {

// Returns runs of prose only. Code fences, tables, headings, lists and quotes repeat by nature, so
// they are left out and also split the text; runs under 100 bytes are dropped.
std::vector<std::string> ChantProseSegments(std::string_view text) {
  static const RE2 numbered("^\\d+\\.\\s");
  std::vector<std::string> out;
  std::string buf;
  bool fence = false;
  auto end_segment = [&] {
    if (buf.size() >= 100) out.push_back(buf);
    buf.clear();
  };
  for (const auto& line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (base::HasPrefix(t, "```")) {
      end_segment();
      fence = !fence;
      continue;
    }
    if (fence) continue;
    bool structured = base::HasPrefix(t, "|") || base::HasPrefix(t, "#") || base::HasPrefix(t, "- ") ||
                      base::HasPrefix(t, "* ") || base::HasPrefix(t, "+ ") || base::HasPrefix(t, "> ") ||
                      RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), numbered);
    if (structured) {
      end_segment();
      continue;
    }
    buf += line;
    buf += '\n';
  }
  end_segment();
  return out;
}

bool ChantInSegment(std::string_view seg) {
  constexpr std::size_t kWin = 50;
  if (seg.size() < kWin) return false;
  std::unordered_map<std::string_view, std::vector<std::size_t>> occ;
  for (std::size_t pos = 0; pos + kWin <= seg.size(); ++pos) {
    auto& list = occ[seg.substr(pos, kWin)];
    // Occurrences that overlap the last recorded one are skipped, so ten hits cover at least 500
    // separate bytes.
    if (!list.empty() && pos < list.back() + kWin) continue;
    list.push_back(pos);
    if (list.size() < 10) continue;
    const std::size_t first = list[list.size() - 10];
    const std::size_t last = list.back();
    // The last ten starts may lie 250 bytes apart on average; phrases that recur more widely are
    // not chanting.
    if ((last - first) / 9 > 250) continue;
    std::set<std::string_view> stretches;
    for (std::size_t i = list.size() - 10; i + 1 < list.size(); ++i) {
      stretches.insert(seg.substr(list[i], list[i + 1] - list[i]));
    }
    // Ten starts enclose nine stretches. A 60-byte sentence said over and over makes all nine
    // equal, so it is caught; a shared phrase with varied text in between gives more than two and
    // passes.
    if (stretches.size() <= 2) return true;
  }
  return false;
}

}  // namespace

bool DetectChanting(std::string_view text) {
  if (text.size() < 100) return false;
  // Only the tail is examined, which bounds the work and looks at what the reply is doing now.
  if (text.size() > 5000) text = text.substr(text.size() - 5000);
  for (const auto& seg : ChantProseSegments(text)) {
    if (ChantInSegment(seg)) return true;
  }
  return false;
}

bool DeclaresUnverified(std::string_view text) {
  const std::string low = base::ToLower(text);
  for (const char* p : {"not verified", "unverified", "not tested", "untested", "haven't tested", "have not tested",
                        "haven't run", "have not run", "didn't run", "did not run", "could not run", "couldn't run",
                        "needs testing", "please verify", "you should verify"}) {
    if (low.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tovrani::chat
