#pragma once
// The local model runtimes' card: the Ollama server's state and the actions it allows.
#include <vector>

#include "gateway/common.hpp"
#include "gateway/manage.hpp"

namespace tovrani::gateway {

class RuntimeFeature {
 public:
  explicit RuntimeFeature(const Common& common) : c_(common) {}

  // How the routes reach the machine; the defaults are the real ones.
  RuntimeProbes Probes;

  std::vector<net::Route> Routes();

  void handleSystemElevated(net::ResponseWriter& w, net::Request& r);

 private:
  const Common& c_;
};

}  // namespace tovrani::gateway
