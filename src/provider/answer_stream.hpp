#pragma once
// The answer of one streamed turn, as every model provider accumulates it: reasoning handed on,
// the content split at think tags, answer pieces handed on and kept up to the stream cap.
#include <string>

#include "base/error.hpp"
#include "provider/provider.hpp"
#include "provider/think_splitter.hpp"

namespace tovrani::provider {

class AnswerStream {
 public:
  explicit AnswerStream(const ChatOptions& opts) : opts_(opts) {}

  // From now on the content is held until a closing think tag: the model writes its reasoning
  // into the content and the server does not separate it.
  void HoldThinking() { splitter_ = ThinkSplitter::Holding(); }
  // Reasoning the server sent apart from the content.
  void Reasoning(const std::string& text) const;
  // A piece of content; fails once the answer is longer than the cap.
  base::Status Content(const std::string& text);
  // The held text flushed as answer; the whole answer, or the cap's failure.
  base::Result<std::string> Finish();

 private:
  void emit(const std::string& text);
  base::Status capped() const;

  const ChatOptions& opts_;
  ThinkSplitter splitter_;
  std::string answer_;
  bool too_long_ = false;
};

// A failed read of a model stream, named as the providers report it.
base::Error StreamReadError(const base::Error& e);

}  // namespace tovrani::provider
