// The summarizer: folds a previous summary and new messages into one bullet list through a
// summary model, and cleans what comes back of everything that is not summary.
#include <set>

#include <re2/re2.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "chat/chat.hpp"
#include "chat/compaction.hpp"

namespace tovrani::chat {

using Json = base::json::Json;

const std::string kSummarySystem =
    "You maintain a running summary \u2014 the model's memory of a conversation. You are given the previous summary "
    "and the new messages; merge them into one updated summary that keeps the key information and context. Stay "
    "within the word limit.";
const std::string kSummarySchema =
    R"({"type":"object","properties":{"bullets":{"type":"array","items":{"type":"string"}}},"required":["bullets"]})";

namespace {

// Key-shaped secrets: API keys, "api_key = …" in any quoting, and Authorization headers with or
// without their scheme word.
const RE2& secretRe() {
  static const RE2 re(
      R"((?i)(?:sk-[A-Za-z0-9_-]{12,}|api[_-]?key["']?\s*[=:]\s*["']?\S{8,}|Authorization:\s*(?:(?:Bearer|Basic)\s+)?\S{8,}))");
  return re;
}
const RE2& thinkRe() {
  static const RE2 re(R"((?s)<think>.*?</think>)");
  return re;
}
const RE2& tagRe() {
  static const RE2 re(R"((?is)<summary>(.*?)</summary>)");
  return re;
}
const RE2& bulletRe() {
  static const RE2 re("^\\s*[-*\u2022]\\s+\\S");
  return re;
}
const RE2& numberedRe() {
  static const RE2 re(R"(^\s*\d+\.\s)");
  return re;
}
const RE2& transcriptRe() {
  static const RE2 re(R"((?m)^\s*\[\d+\s+m-\d+\]\s*(USER|ASSISTANT|TOOL)\s*:)");
  return re;
}
const RE2& echoRe() {
  static const RE2 re(
      R"((?i)(previous committed summary|new canonical messages|we note the previous summary|start with the previous(?: committed)? summary|(?:we are|we're) compacting the conversation|merge the new canonical))");
  return re;
}
const RE2& markRe() {
  static const RE2 re(R"([*_`#>]+)");
  return re;
}
const RE2& metaLineRe() {
  static const RE2 re(
      R"((?i)^\s*(?:[-*>]\s*)?(?:we (?:are|have to|must|need to|should|will|can|do not|don'?t)\b|the (?:problem|instruction|instructions|task|previous summary|new messages?|messages? below|system prompt|goal|conversation history)\b|(?:return only|hard budget|stay under|do not|no preamble|no commentary|no reasoning|steps?:|what to extract|the conversation:|we discard)|(?:okay|ok,|alright|sure,|first,|now,|so,|let me|let'?s|here'?s|here is)\b|(?:decisions and their reasons|constraints,? requirements|concrete facts|corrections or reversals|open questions or unfinished)\b|(?:pleasantries|restatements)))");
  return re;
}
const RE2& narrationRe() {
  static const RE2 re(
      R"((?i)(the problem (?:says|does|is|statement)|previous summary|new messages below|update the compacted conversation|compacting the conversation|replacement summary|(?:these|the) instructions|hard budget|stay under \d+ words|return only|the user (?:wants me to|didn'?t provide|asked me to)|(?:i|we) (?:must|should|need to) (?:assume|summarize|preserve|update)|let me (?:tackle|start|think|re-?read)|immediately before the summary|end on a complete bullet|write nothing after|no preamble|given the constraints|the intended approach|(?:i|we) (?:think|believe|assume|guess) |create a summary))");
  return re;
}

bool Has(const RE2& re, std::string_view s) { return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re); }

std::string RemoveAll(const RE2& re, std::string_view s, std::string_view with = "") {
  std::string out(s);
  RE2::GlobalReplace(&out, re, re2::StringPiece(with.data(), with.size()));
  return out;
}

std::size_t Words(std::string_view s) { return base::Fields(s).size(); }

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::string redactSecrets(std::string_view text) { return RemoveAll(secretRe(), text, "[REDACTED]"); }

std::string summaryTranscript(const std::string& previous, const std::vector<session::Message>& delta) {
  std::string out;
  if (!base::TrimSpace(previous).empty()) {
    out += "PREVIOUS COMMITTED SUMMARY:\n";
    out += previous;
    out += "\n\nNEW CANONICAL MESSAGES TO MERGE:\n";
  }
  for (const auto& m : delta) {
    out += fmt::format("[{} {}] {}: {}\n\n", m.Seq, m.ID, base::ToUpper(m.Role), redactSecrets(m.Content));
  }
  return out;
}

std::string finishSummary(std::string_view text, std::string_view done_reason) {
  std::string t = Trim(text);
  if (done_reason == "length") {
    if (auto nl = t.rfind('\n'); nl != std::string::npos) t = Trim(std::string_view(t).substr(0, nl));
  }
  return t;
}

bool isSummaryMeta(std::string_view line) {
  return Has(metaLineRe(), line) || Has(narrationRe(), line) || Has(transcriptRe(), line) || Has(numberedRe(), line);
}

std::string trailingBulletBlock(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n')) t.remove_suffix(1);
  auto lines = base::Split(t, "\n");
  std::vector<std::string> block;
  bool seen = false;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string l = Trim(*it);
    if (l.empty() && !seen) continue;
    if (Has(bulletRe(), l)) {
      seen = true;
      block.push_back(l);
      continue;
    }
    break;
  }
  std::vector<std::string> kept;
  for (auto it = block.rbegin(); it != block.rend(); ++it) {
    if (it->empty() || isSummaryMeta(*it)) continue;
    kept.push_back(*it);
  }
  return base::Join(kept, "\n");
}

std::string stripReasoningPreamble(std::string_view text) {
  std::vector<std::string> kept;
  for (auto& l : base::Split(text, "\n")) {
    std::string t = Trim(l);
    if (t.empty() || isSummaryMeta(t)) continue;
    kept.push_back(l);
  }
  return base::Join(kept, "\n");
}

bool summaryIsNarration(std::string_view text) {
  if (base::TrimSpace(text).empty()) return true;
  if (Has(narrationRe(), text)) return true;
  for (auto& l : base::Split(text, "\n")) {
    std::string t = Trim(l);
    if (!t.empty() && Has(metaLineRe(), t)) return true;
  }
  return Has(transcriptRe(), text);
}

bool summaryIsUnusable(std::string_view summary, std::string_view body) {
  if (base::TrimSpace(summary).empty()) return true;
  std::size_t a = Words(summary), b = Words(base::TrimSpace(body));
  if (a < 8 && b > 3 * a) return true;
  return summaryIsNarration(summary);
}

extracted extractSummary(std::string_view content, std::string_view done_reason) {
  std::string text = RemoveAll(thinkRe(), content);
  extracted out;
  re2::StringPiece in(text);
  re2::StringPiece group;
  bool found = false;
  std::string last;
  while (RE2::FindAndConsume(&in, tagRe(), &group)) {
    found = true;
    last.assign(group.data(), group.size());
  }
  if (found) {
    out.body = last;
    out.tagged = true;
  } else if (auto pos = text.find("<summary>"); pos != std::string::npos) {
    out.body = text.substr(pos + 9);
    out.tagged = true;
  } else {
    out.body = text;
  }
  std::string bullets = trailingBulletBlock(out.body);
  if (!bullets.empty() && !summaryIsNarration(bullets)) {
    out.summary = finishSummary(bullets, done_reason);
    out.body = bullets;
    return out;
  }
  out.summary = finishSummary(stripReasoningPreamble(out.body), done_reason);
  return out;
}

std::string summaryLineKey(std::string_view line) {
  std::string s = RemoveAll(markRe(), base::ToLower(line));
  s = base::Join(base::Fields(s), " ");
  // Leading list marks: hyphens, bullet signs, en dashes, spaces and tabs.
  for (;;) {
    if (!s.empty() && (s[0] == '-' || s[0] == ' ' || s[0] == '\t')) {
      s.erase(0, 1);
    } else if (base::HasPrefix(s, "\u2022") || base::HasPrefix(s, "\u2013")) {
      s.erase(0, 3);
    } else {
      break;
    }
  }
  s = Trim(s);
  return s.size() < 20 ? std::string() : s;
}

std::string mergeFallback(std::string_view candidate, std::string_view previous) {
  const std::string prev = Trim(previous);
  std::set<std::string> keys;
  for (auto& l : base::Split(prev, "\n")) {
    if (auto k = summaryLineKey(l); !k.empty()) keys.insert(k);
  }
  std::vector<std::string> kept;
  for (auto& l : base::Split(candidate, "\n")) {
    std::string t = Trim(l);
    if (t.empty() || Has(echoRe(), t) || isSummaryMeta(t)) continue;
    std::string k = summaryLineKey(t);
    if (!k.empty()) {
      if (keys.contains(k)) continue;
      keys.insert(k);
    }
    kept.push_back(t);
  }
  std::string added = Trim(base::Join(kept, "\n"));
  if (!prev.empty()) return added.empty() ? prev : prev + "\n" + added;
  return added.empty() ? Trim(candidate) : added;
}

std::string extractiveSummary(std::string_view previous, const std::vector<session::Message>& messages) {
  std::string out;
  if (!base::TrimSpace(previous).empty()) {
    out += Trim(previous);
    out += "\n\n";
  }
  out += "--- Text-only summary (the summary model was unavailable) ---\n";
  for (const auto& m : messages) {
    std::string c = Trim(redactSecrets(m.Content));
    if (c.empty()) continue;
    if (c.size() > 400) {
      // Never cut a character in two: the kept part may be a little under 400 bytes.
      std::string kept = base::TruncateUTF8(c, 400);
      c = kept + fmt::format(" \u2026(+{} characters in the full message, still on file)", c.size() - kept.size());
    }
    out += fmt::format("- {}: {}\n", base::ToUpper(m.Role), c);
  }
  return out;
}

std::optional<std::string> parseSchemaBullets(std::string_view content) {
  std::string t = Trim(RemoveAll(thinkRe(), content));
  if (auto brace = t.find('{'); brace != std::string::npos && brace > 0) t = t.substr(brace);
  auto doc = base::json::Parse(t);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("bullets");
  if (it == doc->end() || !it->is_array() || it->empty()) return std::nullopt;
  std::string out;
  for (const auto& b : *it) {
    if (!b.is_string()) return std::nullopt;
    std::string e = Trim(b.get<std::string>());
    if (base::HasPrefix(e, "- ")) e = Trim(std::string_view(e).substr(2));
    if (e.empty()) continue;
    out += "- " + e + "\n";
  }
  out = Trim(out);
  if (out.empty() || summaryIsNarration(out)) return std::nullopt;
  return out;
}

int64_t summarizeInputBudgetChars(int64_t window) {
  if (window <= 0) window = 8192;
  return std::max<int64_t>(4 * (window * 7 / 10), 8000);
}

std::pair<int, bool> capDeltaToBudget(const std::vector<const session::Message*>& messages, int64_t covered, int target,
                                      int64_t budget) {
  if (budget <= 0 || target < 0 || target >= static_cast<int>(messages.size())) return {target, false};
  int64_t sum = 0;
  for (int i = 0; i <= target; ++i) {
    if (messages[i]->Seq > covered) sum += static_cast<int64_t>(messages[i]->Content.size());
  }
  if (sum <= budget) return {target, false};
  int i = target;
  while (i > 0 && sum > budget) {
    if (messages[i]->Seq > covered) sum -= static_cast<int64_t>(messages[i]->Content.size());
    --i;
  }
  while (i > 0 && messages[i]->Role != "assistant") --i;
  if (messages[i]->Role != "assistant" || messages[i]->Seq <= covered) return {target, false};
  return {i, true};
}

std::pair<int, bool> capDeltaToBudget(const std::vector<session::Message>& messages, int64_t covered, int target,
                                      int64_t budget) {
  std::vector<const session::Message*> refs;
  refs.reserve(messages.size());
  for (const auto& m : messages) refs.push_back(&m);
  return capDeltaToBudget(refs, covered, target, budget);
}

// ---------------------------------------------------------------- engine side

bool CompactionOps::schemaCapable(const Engine& e, provider::Provider* prov, const std::string& model) {
  return schemaCapable(e, e.Prefs ? e.Prefs(model).StructuredOutput : std::string(), prov, model);
}

bool CompactionOps::schemaCapable(const Engine& e, std::string_view pref, provider::Provider* prov,
                                  const std::string& model) {
  if (pref == "no") return false;
  if (pref == "yes") return true;
  if (state(e).schemaUnsupported(model)) return false;
  return provider::SupportsResponseSchema(prov);
}

void CompactionOps::rememberSchemaSupport(const Engine& e, const std::string& model, const std::string& value) {
  state(e).markSchema(model, value == "no");
  if (e.SetSchemaSupport) e.SetSchemaSupport(model, value);
}

int64_t CompactionOps::inputBudgetChars(const Engine& e, const std::string& model) {
  int64_t window = 0;
  if (!model.empty() && e.ModelSettings) window = e.ModelSettings(base::Context::Background(), model).ContextWindow;
  return summarizeInputBudgetChars(window);
}

void CompactionOps::publishSummaryQualityTip(const Engine& e, const std::string& job_id, const std::string& model) {
  if (!e.Bus) return;
  e.Bus->Publish("chat.tip", "chat",
                 Json{{"kind", "summary_quality"},
                      {"job_id", job_id},
                      {"model", model},
                      {"ttl_ms", 120000},
                      {"text", "Tovrani noticed \"" + model +
                                   "\" is struggling to write a clean summary of this chat. It still saved the best "
                                   "version it could. For sharper summaries, you can pick a different summarizer in "
                                   "Settings \u2192 Context & Compaction."}});
}

base::Result<std::string> CompactionOps::summarizeIncremental(Engine& e, const base::Context& ctx,
                                                              const std::string& job_id, const std::string& model,
                                                              const std::string& previous,
                                                              const std::vector<session::Message>& delta,
                                                              int64_t budget_words) {
  auto resolved = e.ProvFor(ctx, model);
  if (!resolved || !resolved->first) {
    base::Error cause = resolved ? base::Error("no model backend is configured") : resolved.error();
    return base::Fail(
        base::WrapWith(fmt::format("summary model {} unavailable: {}", base::QuoteGo(model), cause.Message()), cause));
  }
  provider::Provider* prov = resolved->first.get();
  const std::string model_id = resolved->second;
  const std::string transcript = summaryTranscript(previous, delta);
  const int64_t words = budget_words <= 0 ? 1200 : budget_words;
  const int64_t cap = 2 * words + 256;

  // One progress counter for every request of this call, reporting at most every 500 ms.
  int64_t streamed = 0;
  auto last = std::chrono::steady_clock::now();
  auto on_token = [&](const std::string& piece) {
    streamed += static_cast<int64_t>(piece.size());
    auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(500)) return;
    last = now;
    if (e.Bus) {
      e.Bus->Publish("compaction.progress", "chat",
                     Json{{"job_id", job_id}, {"gen_chars", streamed}, {"cap_tokens", cap}});
    }
  };
  auto ask = [&](const std::string& header, const std::string& schema) -> base::Result<provider::ChatResponse> {
    std::vector<provider::Message> msgs(2);
    msgs[0].Role = "system";
    msgs[0].Content = kSummarySystem;
    msgs[1].Role = "user";
    msgs[1].Content = header + transcript;
    provider::ChatOptions opts;
    opts.MaxTokens = static_cast<int>(cap);
    opts.OnToken = on_token;
    opts.ResponseSchema = schema;
    return prov->Chat(ctx, model_id, msgs, {}, std::move(opts));
  };
  auto record = [&](const std::string& path) {
    state(e).recordSummaryPath(job_id, path);
    if (e.Bus) e.Bus->Publish("compaction.path", "chat", Json{{"job_id", job_id}, {"path", path}});
  };

  if (schemaCapable(e, prov, model)) {
    auto r = ask(fmt::format("Below is the previous summary (if any) and the new messages. Merge them into one updated "
                             "summary that keeps the key information and context.\nReply with JSON {{\"bullets\": "
                             "[\"...\", \"...\"]}}. Under {} words. No other keys.\n\n",
                             words),
                 kSummarySchema);
    std::optional<std::string> bullets;
    if (r) bullets = parseSchemaBullets(r->Content);
    if (bullets) {
      rememberSchemaSupport(e, model, "yes");
      record("schema");
      return *bullets;
    }
    rememberSchemaSupport(e, model, "no");
  }

  auto first =
      ask(fmt::format("Below is the previous summary (if any) and the new messages. Merge them into one updated "
                      "summary that keeps the key information and context.\nPut ONLY the summary between {} "
                      "and {}, as Markdown bullets. Write nothing after {}. Under {} words.\n\n",
                      "<summary>", "</summary>", "</summary>", words),
          "");
  if (!first) return base::Fail(first.error());
  extracted one = extractSummary(first->Content, first->DoneReason);
  if (!summaryIsUnusable(one.summary, one.body)) {
    record("extract");
    return one.summary;
  }
  auto retry =
      ask(fmt::format("Merge the previous summary (if any) and the new messages below into one Markdown bullet "
                      "list that keeps the key information and context. Every line starts with \"- \". Under "
                      "{} words.\n\n",
                      words),
          "");
  if (!retry) return base::Fail(retry.error());
  extracted two = extractSummary(retry->Content, retry->DoneReason);
  if (!summaryIsUnusable(two.summary, two.body)) {
    record("extract_retry");
    return two.summary;
  }
  publishSummaryQualityTip(e, job_id, model);
  record("raw_fallback");
  for (const std::string* c : {&retry->Content, &first->Content, &two.summary, &one.summary}) {
    if (!base::TrimSpace(*c).empty()) return mergeFallback(*c, previous);
  }
  return mergeFallback("", previous);
}

base::Result<std::pair<session::HistorySummary, std::optional<session::SummaryVersion>>>
CompactionOps::degradeCompaction(Engine& e, const std::string& run_id, const compactionPlan& plan) {
  session::SummaryVersion v;
  v.ID = "sum-" + plan.sourceHash.substr(7, 24);
  v.SessionID = plan.job.SessionID;
  v.ParentID = plan.base ? plan.base->ID : "";
  v.CoversFromSeq = 1;
  v.CoversThroughSeq = plan.throughSeq;
  v.CoveredThroughMessageID = plan.target.ID;
  v.PairCount = plan.pairCount;
  v.Summary = extractiveSummary(plan.baseSummary.Summary, plan.delta);
  v.SourceHash = plan.sourceHash;
  v.PolicyJSON = plan.policyJSON;
  v.Model = "extractive_degraded";
  v.Mode = "extract_degraded";
  if (auto st = e.Sessions->CommitSummaryVersion(plan.job, v); !st) return base::Fail(st.error());
  state(e).forgetAttempts(plan.job.ID);
  auto active = e.Sessions->ActiveSummaryVersion(plan.job.SessionID);
  if (!active || !*active) return base::Fail("degraded summary did not commit");
  emitCompactionEvent(e, run_id, "chat.note",
                      Json{{"session_id", plan.job.SessionID},
                           {"note", fmt::format("the summary model failed {} times on this stretch of the conversation "
                                                "\u2014 Tovrani folded it with a text-only summary so the chat keeps "
                                                "working. Check the summary model in Settings.",
                                                3)}});
  const auto& sv = **active;
  return std::pair{session::HistorySummary{sv.Summary, sv.PairCount, sv.Model, sv.CoveredThroughMessageID}, *active};
}

}  // namespace tovrani::chat
