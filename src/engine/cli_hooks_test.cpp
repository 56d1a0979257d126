// The CLI runtimes' transport over the engine's hooks and a real session store: a restarted
// process resumes the native session the store remembers.
#include "engine/cli_hooks.hpp"

#include <gtest/gtest.h>

#include "fakes/test_support.hpp"
#include "runtime/cli/transport.hpp"

namespace tovrani::engine {
namespace {

using runtime::Message;
namespace cli = runtime::cli;

TEST(CLIHooks, TransportResumesFromTheStoreAfterARestart) {
  testing::TempDir dir;
  auto opened = session::Store::Open(dir.path());
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<session::Store> store = *opened;
  ASSERT_TRUE(store->Create("s1", "", ""));
  const cli::HostHooks host = CLIHostHooks({}, std::make_shared<authz::SessionTable>(), [store] { return store; });

  const Message system{"system", "You help.", "", ""};
  std::vector<Message> turn1 = {system, {"user", "hi", "m1", ""}};
  {
    cli::sessionTable before;  // the first process
    auto d = cli::promptForSession("s1", "claude", turn1, "", before, &host);
    EXPECT_EQ(d.reason, "first_turn");
    cli::finishTurnForSession("s1", "claude", turn1, "N1", true, false, before, &host);
  }
  // The chat engine stores the answer and advances the checkpoint to it.
  store->SaveCLICheckpoint("s1", "claude", "N1", "m2");

  std::vector<Message> turn2 = {
      system, {"user", "hi", "m1", ""}, {"assistant", "yo", "m2", ""}, {"user", "and now?", "m3", ""}};
  cli::sessionTable after;  // a restarted process: empty memory, no held digest
  auto d = cli::promptForSession("s1", "claude", turn2, "", after, &host);
  EXPECT_EQ(d.mode, "resume-delta");
  EXPECT_EQ(d.reason, "continuation");
  EXPECT_EQ(d.resumeID, "N1");
  EXPECT_EQ(d.prompt, "and now?");

  // A failed turn forgets the binding in the store too.
  cli::finishTurnForSession("s1", "claude", turn2, "N1", false, false, after, &host);
  EXPECT_FALSE(store->CLISession("s1", "claude"));
  (void)store->Close();
}

// What a CLI may call unasked follows the subject its session registered; a session the engine
// does not know is given nothing.
TEST(CLIHooks, PreAllowFollowsTheSessionsSubject) {
  auto subjects = std::make_shared<authz::SessionTable>();
  subjects->Set("open", authz::Subject{.Session = "open"});
  subjects->Set("bound", authz::Subject{.Session = "bound", .Allow = std::map<std::string, bool>{{"time_now", true}}});
  const cli::HostHooks host = CLIHostHooks({}, subjects, [] { return std::shared_ptr<session::Store>(); });
  const std::vector<std::string> own = cli::NativeReadOnlyTools();
  const struct {
    std::string session;
    std::vector<std::string> want;
  } cases[] = {{"open", own}, {"bound", {}}, {"gone", {}}};
  for (const auto& c : cases) EXPECT_EQ(host.PreAllow(c.session), c.want) << c.session;
}

}  // namespace
}  // namespace tovrani::engine
