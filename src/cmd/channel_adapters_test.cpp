// The chat apps of this build as the settings keep their accounts: every credential a manifest
// marks secret is sealed in the stored file and reads back plain; the others stay as written.
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/files.hpp"
#include "base/secret.hpp"
#include "channels/channels.hpp"
#include "cmd/cmd.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::cmd {
namespace {

using Json = base::json::Json;

TEST(ChannelAdapters, EverySecretCredentialOfEveryManifestIsSealedAtRest) {
  const auto adapters = ChannelAdapters();
  tovrani::testing::TempDir data;
  auto vars = base::env::Vars::Fixed(
      {{"TOVRANI_DATA_DIR", data.path()}, {"TOVRANI_SECRET_KEY_FILE", data.path() + "/key/secret.key"}});
  const auto store = auth::Store::FromVars(vars, adapters->SecretKeys());

  const auto manifests = adapters->Manifests();
  ASSERT_FALSE(manifests.empty());
  for (const auto& m : manifests) {
    SCOPED_TRACE(m.ID);
    // Each adapter is kept under its manifest's id, the id the settings and the routes use.
    ASSERT_TRUE(adapters->Lookup(m.ID));
    Json values = Json::object();
    for (const auto& c : m.Credentials) values[c.Key] = "plain-" + m.ID + "-" + c.Key;
    const Json accounts = Json::array({Json{{"channel", m.ID}, {"values", values}}});
    ASSERT_TRUE(store.SaveFields({{"channels", accounts}}));

    const std::string file = base::ReadFile(store.ConfigPath()).value_or("");
    for (const auto& c : m.Credentials) {
      const std::string plain = "plain-" + m.ID + "-" + c.Key;
      EXPECT_EQ(file.find(plain) == std::string::npos, c.Secret) << c.Key << " in " << file;
    }
    auto raw = store.LoadRawField("channels");
    ASSERT_TRUE(raw);
    EXPECT_EQ(base::json::Parse(*raw).value(), accounts);

    // A value stored in the clear, as a hand edit leaves it, still reads as written.
    ASSERT_TRUE(base::WriteFileAtomic(store.ConfigPath(), base::json::Marshal(Json{{"channels", accounts}})));
    raw = store.LoadRawField("channels");
    ASSERT_TRUE(raw);
    EXPECT_EQ(base::json::Parse(*raw).value(), accounts);
  }
}

}  // namespace
}  // namespace tovrani::cmd
