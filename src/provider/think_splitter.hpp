#pragma once
// Separates reasoning written between "<think>" and "</think>" from the answer text in a
// stream whose tags may be cut across pieces. One splitter belongs to one stream.
#include <string>
#include <string_view>

namespace tovrani::provider {

class ThinkSplitter {
 public:
  struct Out {
    std::string answer;
    std::string reasoning;
  };

  ThinkSplitter() = default;
  // A splitter already inside a think block whose opening tag was never seen: its text is
  // held until the closing tag proves it was reasoning.
  static ThinkSplitter Holding();

  Out push(std::string_view piece);
  // The text still held or pending, to be emitted as answer text at the end of the stream.
  std::string flush();

 private:
  bool in_block_ = false;
  bool holding_ = false;
  std::string pending_;
  std::string held_;
};

}  // namespace tovrani::provider
