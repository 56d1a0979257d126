/*
 * Feeds each piece of content through the splitter, hands its reasoning to OnThink and its answer
 * text to OnToken and the buffer. Finish must come last: it flushes what the splitter still holds
 * and moves the buffer out.
 */
#include "provider/answer_stream.hpp"

#include <fmt/format.h>

#include "provider/decode.hpp"

namespace tovrani::provider {

void AnswerStream::Reasoning(const std::string& text) const {
  if (!text.empty() && opts_.OnThink) opts_.OnThink(text);
}

base::Status AnswerStream::Content(const std::string& text) {
  auto parts = splitter_.push(text);
  Reasoning(parts.reasoning);
  emit(parts.answer);
  return capped();
}

base::Result<std::string> AnswerStream::Finish() {
  emit(splitter_.flush());
  if (auto st = capped(); !st) return base::Fail(st.error());
  return std::move(answer_);
}

void AnswerStream::emit(const std::string& text) {
  if (text.empty() || too_long_) return;
  // The piece that would cross the cap is dropped whole, neither kept nor handed on, and the flag
  // stops later ones.
  if (answer_.size() + text.size() > kMaxStreamText) {
    too_long_ = true;
    return;
  }
  answer_ += text;
  if (opts_.OnToken) opts_.OnToken(text);
}

base::Status AnswerStream::capped() const {
  if (!too_long_) return base::Ok();
  return base::Failf("stream: the answer is longer than {} MiB", kMaxStreamText >> 20);
}

base::Error StreamReadError(const base::Error& e) { return base::WrapWith("stream: " + e.Message(), e); }

}  // namespace tovrani::provider
