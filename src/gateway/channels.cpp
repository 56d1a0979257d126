#include "gateway/channels.hpp"

#include "auth/auth.hpp"
#include "gateway/gateway.hpp"

namespace tovrani::gateway {

void Gateway::StartSavedChannels() {
  if (!Channels) return;
  for (const auto& a : channels::ParseAccounts(auth::LoadRawField("channels").value_or(""))) {
    // The manager records a failure in the account's state.
    if (a.Enabled) (void)Channels->Start(a);
  }
}

}  // namespace tovrani::gateway
