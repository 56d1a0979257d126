#pragma once
// The agents' world of a test's fake CLIs: their variables, and a search path over them.
#include <memory>
#include <utility>

#include "fakes/cli/fake_cli.hpp"
#include "runtime/cli/cli.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::runtime::cli {

inline World WorldOf(const testing::FakeCLI& cli) { return World{cli.Vars(), toolpath::Over(cli.Vars())}; }

// Agents that find and start the fakes (and lend host, if given).
inline std::shared_ptr<Agents> AgentsOf(const testing::FakeCLI& cli, HostHooks host = {}) {
  return std::make_shared<Agents>(std::move(host), Runtimes{}, nullptr, WorldOf(cli));
}

}  // namespace tovrani::runtime::cli
