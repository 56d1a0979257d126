#pragma once
// Global skills: the catalogue (with a harness's own skills), writing and deleting a global skill,
// and importing an uploaded archive.
#include <functional>
#include <string>
#include <vector>

#include "brelm/tools/skills/skills.hpp"
#include "gateway/common.hpp"

namespace tovrani::gateway {

class SkillFeature {
 public:
  explicit SkillFeature(const Common& common) : c_(common) {}

  // Where the catalogue looks beyond the project (the global folder of the data folder).
  brelm::tools::skills::Places Places;
  // The vaulets' skill folders.
  std::vector<std::string> Roots;
  // A harness's own skills; absent until the engine host fills it.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& harness, bool refresh)>
      HarnessSkills;

  std::vector<net::Route> Routes();

  void handleSkills(net::ResponseWriter& w, net::Request& r);
  void handleSkillDelete(net::ResponseWriter& w, net::Request& r);
  void handleSkillImport(net::ResponseWriter& w, net::Request& r);

 private:
  const Common& c_;
};

}  // namespace tovrani::gateway
