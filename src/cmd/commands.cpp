#include "cmd/cmd.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "procgroup/procgroup.hpp"

namespace tovrani::cmd {

// Every feature command of this build registers here with one line; a command registered
// here replaces its "not available" placeholder. Hidden start-up hooks are wired here too.
void RegisterFeatureCommands() {
  RegisterVersionCommand();

  // The hidden "__reap" command (process-tree reaper).
  Hooks().reap = [](const Words& args) { return procgroup::RunReaper(args); };
}

}  // namespace tovrani::cmd
