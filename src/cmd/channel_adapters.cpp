// The chat apps built into this program, registered once at start-up (before any account
// starts), one line per adapter.
#include "channels/telegram/telegram.hpp"
#include "cmd/cmd.hpp"

namespace tovrani::cmd {

void RegisterChannelAdapters() {
  channels::telegram::Register();
}

}  // namespace tovrani::cmd
