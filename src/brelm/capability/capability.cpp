/*
 * Turns a model's size label into a work profile: the label becomes billions of parameters, the
 * parameters select a tier, and the tier selects a table row with context, output budget and
 * granularity. Lookup runs the whole chain for a listed model, while an unlisted or unreadable
 * size goes on as 0 and gets the "small" tier. Nothing is kept between calls except the constant
 * table.
 */
#include "brelm/capability/capability.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace tovrani::brelm::capability {

namespace {

struct Row {
  const char* tier;
  int context;
  int output;
  const char* granularity;
};

// Returns a reference into a static table, so it stays valid after the call. An unknown tier name
// falls back to the "small" row.
const Row& rowFor(const Tier& t) {
  static const Row rows[] = {
      {"nano", 4096, 1400, "one small section, one function, or one data snippet per call"},
      {"small", 8192, 3000, "one component, one page section, or one small file per call"},
      {"mid", 16384, 6000, "one file or one full page per call"},
      {"large", 32768, 12000, "one file or one small multi-file feature per call"},
  };
  for (const auto& r : rows) {
    if (t == r.tier) return r;
  }
  return rows[1];
}

}  // namespace

double ParseParams(std::string_view label) {
  // Upper-casing first lets "13b" and "13B" share one suffix test.
  std::string s(base::TrimSpace(base::ToUpper(label)));
  if (s.empty()) return 0;
  double factor = 1;
  if (s.back() == 'B') {
    s.pop_back();
  } else if (s.back() == 'M') {
    s.pop_back();
    factor = 0.001;
  }
  std::string_view rest = base::TrimSpace(s);
  // from_chars does not accept a leading plus sign, so it is removed here.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  // The whole rest must be the number: "8X7" is not 8.
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return v * factor;
}

Tier TierFor(double p) {
  // Must come before the "nano" test, or an unknown size would be taken for a tiny model.
  if (p <= 0) return "small";
  if (p < 4) return "nano";
  if (p < 9) return "small";
  if (p < 14) return "mid";
  return "large";
}

Profile ProfileFor(std::string_view model, double params) {
  Profile p;
  p.Model = std::string(model);
  p.Params = params;
  p.Tier = TierFor(params);
  const Row& r = rowFor(p.Tier);
  p.Context = r.context;
  p.OutputBudget = r.output;
  // Integer division drops the fraction: for "small", 8192 * 9 / 10 is 7372, and taking off 3000
  // leaves 4372.
  p.PromptBudget = r.context * 9 / 10 - r.output;
  p.Granularity = r.granularity;
  return p;
}

Profile Lookup(const std::vector<ModelInfo>& models, std::string_view model) {
  for (const auto& m : models) {
    if (m.Name == model) return ProfileFor(model, ParseParams(m.ParameterSize));
  }
  return ProfileFor(model, 0);
}

std::string Profile::Describe() const {
  std::string size = Params > 0 ? fmt::format("{:.1f}B params", Params) : std::string("unknown size");
  return fmt::format("{} ({}, tier {}) — granularity: {}; per call ≤ ~{} prompt tokens, output budget {}, ctx {}",
                     Model, size, Tier, Granularity, PromptBudget, OutputBudget, Context);
}

}  // namespace tovrani::brelm::capability
