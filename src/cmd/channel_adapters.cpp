// The chat apps built into this program, one line per adapter.
#include "channels/discord/discord.hpp"
#include "channels/signal/signal.hpp"
#include "channels/slack/slack.hpp"
#include "channels/telegram/telegram.hpp"
#include "cmd/cmd.hpp"

namespace tovrani::cmd {

std::shared_ptr<const channels::Registry> ChannelAdapters() {
  namespace ch = channels;
  ch::Registry r;
  r.Add(std::string(ch::signal::kID), ch::signal::NewAdapter)
      .Add(std::string(ch::telegram::kID), ch::telegram::NewAdapter)
      .Add(std::string(ch::discord::kID), ch::discord::NewAdapter)
      .Add(std::string(ch::slack::kID), ch::slack::NewAdapter);
  return std::make_shared<const ch::Registry>(std::move(r));
}

}  // namespace tovrani::cmd
