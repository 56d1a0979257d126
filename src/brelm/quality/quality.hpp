#pragma once
// The delegate quality gate: a pass or fail verdict on a delegate model's answer to a brief,
// with a confidence number and the problems found. Pure functions, no input or output.
#include <string>
#include <string_view>
#include <vector>

namespace tovrani::brelm::quality {

struct Report {
  bool OK = true;
  bool Truncated = false;
  std::vector<std::string> Issues;
  double Confidence = 1.0;

  std::string Summary() const;
};

// task: the brief as the orchestrating model wrote it; output: the whole answer; done_reason:
// the provider's reason for ending ("length" at the token limit).
Report Check(std::string_view task, std::string_view output, std::string_view done_reason);

}  // namespace tovrani::brelm::quality
