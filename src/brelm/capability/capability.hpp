#pragma once
// Size tiers of a delegate model: how much work one delegate call may carry, judged from the
// model's parameter count. Pure functions, no input or output.
#include <string>
#include <string_view>
#include <vector>

namespace tovrani::brelm::capability {

// "nano", "small", "mid" or "large".
using Tier = std::string;

// One entry of a provider's model list.
struct ModelInfo {
  std::string Name;
  std::string ParameterSize;  // "7B", "13b", "350M"; may be empty
};

struct Profile {
  std::string Model;
  double Params = 0;  // billions; 0 = unknown
  capability::Tier Tier;
  int Context = 0;
  int OutputBudget = 0;
  int PromptBudget = 0;  // Context * 9 / 10 - OutputBudget
  std::string Granularity;

  std::string Describe() const;
};

// Billions of parameters from a size label; 0 when it cannot be read ("8x7B" included).
double ParseParams(std::string_view label);
Tier TierFor(double params);
Profile ProfileFor(std::string_view model, double params);
// The first entry named exactly model (case counts); an unlisted model has unknown size.
Profile Lookup(const std::vector<ModelInfo>& models, std::string_view model);

}  // namespace tovrani::brelm::capability
