/*
 * Judges a delegate's answer by a fixed series of text checks: truncation, emptiness or shortness,
 * code fences, HTML tags and refusal wording. Each finding goes through one helper that records
 * the issue, fails the report and lowers the confidence, so these three stay in step. Summary then
 * turns the finished report into advice.
 */
#include "brelm/quality/quality.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"

namespace tovrani::brelm::quality {

namespace {

// Non-overlapping occurrences of sub in s.
std::size_t count(std::string_view s, std::string_view sub) {
  std::size_t n = 0;
  // Steps past each match, so six backticks count as two fences. sub must not be empty, or the
  // search would never advance.
  for (std::size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

void fire(Report& r, std::string issue, double penalty) {
  r.Issues.push_back(std::move(issue));
  r.OK = false;
  r.Confidence -= penalty;
}

}  // namespace

Report Check(std::string_view task, std::string_view output, std::string_view done_reason) {
  Report r;
  const std::string_view out = base::TrimSpace(output);
  if (done_reason == "length") {
    r.Truncated = true;
    fire(r,
         "OUTPUT TRUNCATED: generation hit the token limit (done_reason=length). The task is too big for one call — "
         "split it into smaller subtasks.",
         0.6);
  }
  // Empty and short exclude each other, so one answer is not charged for both. Sizes are bytes,
  // measured on the trimmed answer.
  if (out.empty()) {
    fire(r, "empty output", 0.9);
  } else if (out.size() < 40 && task.size() > 200) {
    fire(r, fmt::format("suspiciously short output ({} chars) for a substantial task", out.size()), 0.4);
  }
  // Fences come in pairs, so an odd count means that one was left open.
  if (count(out, "```") % 2 == 1) fire(r, "unbalanced ``` code fences — output likely cut off mid-block", 0.3);
  if (base::Contains(out, "<html") || base::Contains(out, "<!doctype") || base::Contains(out, "<!DOCTYPE")) {
    for (const char* tag : {"html", "body", "table", "div", "section", "style", "script"}) {
      std::size_t open = count(out, std::string("<") + tag), closed = count(out, std::string("</") + tag);
      // Only missing closers count. The loop stops at the first such tag, so broken HTML costs 0.2
      // once.
      if (closed < open) {
        fire(r, fmt::format("unclosed <{}> tag ({} open vs {} closed) — HTML likely incomplete", tag, open, closed),
             0.2);
        break;
      }
    }
  }
  // Only the first 120 bytes are searched, so a phrase quoted deep inside an artifact does not
  // count as a refusal.
  const std::string head = base::ToLower(out.substr(0, 120));
  for (const char* phrase : {"i cannot", "i can't", "i'm unable", "as an ai", "i am unable", "i won't be able"}) {
    if (base::Contains(head, phrase)) {
      fire(r, "output opens like a refusal/meta-commentary, not the requested artifact", 0.5);
      break;
    }
  }
  // Penalties can add up past 1: a truncated empty answer reaches 1 - 0.6 - 0.9 = -0.5 and is
  // reported as 0.
  if (r.Confidence < 0) r.Confidence = 0;
  return r;
}

std::string Report::Summary() const {
  if (OK) return fmt::format("✅ quality gate: PASS (confidence {:.2f})", Confidence);
  std::string s = fmt::format("⚠️ quality gate: FAIL (confidence {:.2f})\n", Confidence);
  for (const auto& i : Issues) s += "  • " + i + "\n";
  s += Truncated
           ? "  → DO NOT use this output. Re-delegate as 2+ smaller subtasks (each well under the size limit), or "
             "escalate only if splitting is impossible."
           : "  → Review the gaps above; re-delegate with corrective feedback in the task, or fix minor issues "
             "yourself during integration.";
  return s;
}

}  // namespace tovrani::brelm::quality
