/*
 * Sorts streamed text into answer and reasoning, even when a tag is cut between two pieces. Each
 * push appends to the pending text, consumes complete tags in a loop, and keeps back a tail that
 * may be the start of a tag. In holding mode, text inside the block waits in a second buffer until
 * a closing tag shows that it was reasoning; a flush at the end returns whatever is left.
 */
#include "provider/think_splitter.hpp"

#include <algorithm>

namespace tovrani::provider {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// The length of the longest tail of s (at most max_len) that is a beginning of tag.
std::size_t PartialTagTail(std::string_view s, std::string_view tag, std::size_t max_len) {
  // Tries the longest tail first, since a shorter match would let the start of a tag escape.
  for (std::size_t n = std::min(max_len, s.size()); n > 0; --n) {
    if (tag.substr(0, n) == s.substr(s.size() - n)) return n;
  }
  return 0;
}

}  // namespace

ThinkSplitter ThinkSplitter::Holding() {
  ThinkSplitter s;
  s.in_block_ = true;
  s.holding_ = true;
  return s;
}

ThinkSplitter::Out ThinkSplitter::push(std::string_view piece) {
  Out out;
  pending_.append(piece);
  for (;;) {
    if (in_block_) {
      auto pos = pending_.find(kClose);
      if (pos != std::string::npos) {
        if (holding_) {
          // Held text arrived before the pending text, so it has to go out first.
          out.reasoning += held_;
          held_.clear();
          holding_ = false;
        }
        out.reasoning.append(pending_, 0, pos);
        pending_.erase(0, pos + kClose.size());
        in_block_ = false;
        continue;
      }
      // For "inside</th" the last 4 bytes stay pending and "inside" is emitted.
      std::size_t keep = PartialTagTail(pending_, kClose, kClose.size() - 1);
      std::string_view emit(pending_.data(), pending_.size() - keep);
      if (holding_) {
        held_.append(emit);
      } else {
        out.reasoning.append(emit);
      }
      pending_.erase(0, pending_.size() - keep);
      return out;
    }
    auto open = pending_.find(kOpen);
    if (open != std::string::npos) {
      out.answer.append(pending_, 0, open);
      pending_.erase(0, open + kOpen.size());
      in_block_ = true;
      holding_ = false;
      continue;
    }
    auto close = pending_.find(kClose);
    if (close != std::string::npos) {
      out.reasoning.append(pending_, 0, close);
      pending_.erase(0, close + kClose.size());
      continue;
    }
    std::size_t keep = PartialTagTail(pending_, kOpen, kOpen.size() - 1);
    out.answer.append(pending_, 0, pending_.size() - keep);
    pending_.erase(0, pending_.size() - keep);
    return out;
  }
}

std::string ThinkSplitter::flush() {
  std::string out = std::move(held_);
  out += pending_;
  held_.clear();
  pending_.clear();
  return out;
}

}  // namespace tovrani::provider
