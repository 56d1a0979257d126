// The transport as one table of conversations and held state, the end-of-turn rules with
// recording hooks, and the handoff export against the fake claude and codex programs.
#include "runtime/cli/transport.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "fakes/cli/fake_cli.hpp"
#include "runtime/cli/test_util.hpp"

namespace tovrani::runtime::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runtime::Message;
using namespace std::chrono_literals;

// The fields are role, text, id and identity. System messages get no id here, so they cannot serve
// as a checkpoint or covers id.
Message sys(std::string text, std::string identity = "") {
  return {"system", std::move(text), "", std::move(identity)};
}
// Has the full prefix with its colon, so the transport cuts it off and trims the line break:
// sum("S") is read as the summary "S".
Message sum(std::string text) { return {"system", "Earlier conversation summary for this session:\n" + text, "", ""}; }
Message u(std::string id, std::string text) { return {"user", std::move(text), std::move(id), ""}; }
Message a(std::string id, std::string text) { return {"assistant", std::move(text), std::move(id), ""}; }

// The expected texts are written out again instead of shared with the transport, whose constants
// are local to its own source file. A change of wording there fails here and has to be made in
// both places.
const std::string kFresh =
    "You are joining an ongoing Tovrani chat. Here is the conversation so far — continue it.\n\n";
const std::string kResumed =
    "Continuing our Tovrani chat. Another model handled the exchange below while you were away; pick up from there.\n\n";
const std::string kDigest =
    "This summary is a digest, not the record. The full conversation is still stored — call session_recall to pull "
    "back any earlier exchange you need verbatim (a decision, a name, a number, a constraint) instead of guessing or "
    "asking the user to repeat themselves.\n\n";
// In a prompt this stands between the summary and kDigest, and only when the session holds a
// summary with another id.
const std::string kReplaces =
    "This REPLACES the earlier summary you were given in this conversation — it already includes everything that one "
    "covered, plus what has happened since. Disregard the earlier one and use only this.\n\n";

// Installs host hooks for one test and puts the previous ones back.

TEST(TransportTest, Table) {
  // Held entries carry this digest, so a case sees a changed system prompt only where its own
  // prompt text or identity differs.
  const std::string digest = systemDigest("You help.");
  // One conversation, the state held before the turn and the decision expected. Without held the
  // table starts empty, and an empty resume means a new native session.
  struct Case {
    std::string name;
    std::string key;
    std::vector<Message> msgs;
    std::string covers;
    std::optional<cliSession> held;
    std::string mode, reason, prompt, resume;
    int64_t sent;
  };
  // The counts follow from the gap after the checkpoint. With a1 held and u1, a1, u2, a2, u3
  // given, the gap is u2 and a2, and the new message makes 3. If a summary covering a2 was sent
  // already, both drop out and 1 remains. With a count of 4 and u1, a1, u2, a2, u3, u4 given, the
  // gap is the user message u3, so "5" and "6" are joined and 2 are sent.
  const std::vector<Case> cases = {
      {"first message of a new chat",
       "s",
       {sys("You help."), u("u1", "hi")},
       "",
       std::nullopt,
       "flatten",
       "first_turn",
       "User: hi",
       "",
       1},
      {"no session key wins",
       "",
       {sys("You help."), sum("old"), u("u1", "hi"), a("a1", "yo")},
       "",
       std::nullopt,
       "flatten",
       "no_session_key",
       "System: Earlier conversation summary for this session:\nold\n\nUser: hi\n\nAssistant: yo",
       "",
       3},
      {"last message not from the user",
       "s",
       {sys("You help."), u("u1", "hi"), a("a1", "yo")},
       "",
       std::nullopt,
       "flatten",
       "last_message_not_user",
       "User: hi\n\nAssistant: yo",
       "",
       2},
      {"no user turn", "s", {sys("You help.")}, "", std::nullopt, "flatten", "no_user_turn", "", "", 0},
      {"second turn resumes with the new message",
       "s",
       {sys("You help."), u("u1", "hi"), a("a1", "yo"), u("u2", "more")},
       "",
       cliSession{"N1", 2, "a1", "", digest},
       "resume-delta",
       "continuation",
       "more",
       "N1",
       1},
      {"another model answered after the checkpoint",
       "s",
       {sys("You help."), u("u1", "hi"), a("a1", "yo"), u("u2", "q"), a("a2", "other"), u("u3", "next")},
       "",
       cliSession{"N1", 2, "a1", "", digest},
       "resume-handoff",
       "gap_after_checkpoint",
       kResumed + "User: q\n\nAssistant: other\n\nNew message:\nnext",
       "N1",
       3},
      {"changed system prompt",
       "s",
       {sys("You help.", "persona-2"), u("u1", "hi"), a("a1", "yo"), u("u2", "more")},
       "",
       cliSession{"N1", 2, "a1", "", digest},
       "new-handoff",
       "system_prompt_changed",
       kFresh + "User: hi\n\nAssistant: yo\n\nNew message:\nmore",
       "",
       3},
      {"changed system prompt, lone message",
       "s",
       {sys("Other."), u("u1", "hi")},
       "",
       cliSession{"N1", 0, "", "", digest},
       "flatten",
       "system_prompt_changed",
       "User: hi",
       "",
       1},
      {"sent count 4 of 6, answer after it dropped",
       "s",
       {sys("You help."), u("u1", "1"), a("a1", "2"), u("u2", "3"), a("a2", "4"), a("a3", "5"), u("u4", "6")},
       "",
       cliSession{"N1", 4, "", "", digest},
       "resume-delta",
       "continuation",
       "6",
       "N1",
       1},
      {"sent count 4 of 6, user message after it",
       "s",
       {sys("You help."), u("u1", "1"), a("a1", "2"), u("u2", "3"), a("a2", "4"), u("u3", "5"), u("u4", "6")},
       "",
       cliSession{"N1", 4, "", "", digest},
       "resume-delta",
       "continuation",
       "5\n\n6",
       "N1",
       2},
      {"checkpoint is the new message itself",
       "s",
       {sys("You help."), u("u1", "hi"), a("a1", "yo"), u("u2", "more")},
       "",
       cliSession{"N1", 2, "u2", "", digest},
       "new-handoff",
       "checkpoint_misaligned",
       kFresh + "User: hi\n\nAssistant: yo\n\nNew message:\nmore",
       "",
       3},
      {"never saw the thread",
       "s",
       {sys("You help."), u("u1", "hi"), a("a1", "yo"), u("u2", "more")},
       "",
       std::nullopt,
       "new-handoff",
       "harness_never_saw_thread",
       kFresh + "User: hi\n\nAssistant: yo\n\nNew message:\nmore",
       "",
       3},
      {"summary already sent is not resent, nor what it covers",
       "s",
       {sys("You help."), sum("S"), u("u1", "hi"), a("a1", "yo"), u("u2", "q"), a("a2", "x"), u("u3", "next")},
       "a2",
       cliSession{"N1", 2, "a1", "a2", digest},
       "resume-handoff",
       "gap_after_checkpoint",
       kResumed + "New message:\nnext",
       "N1",
       1},
      {"a newer summary replaces the one held",
       "s",
       {sys("You help."), sum("S2"), u("u1", "hi"), a("a1", "yo"), u("u2", "q"), a("a2", "x"), u("u3", "next")},
       "a2",
       cliSession{"N1", 2, "a1", "a0", digest},
       "resume-handoff",
       "gap_after_checkpoint",
       kResumed + "Conversation so far (summary):\nS2\n\n" + kReplaces + kDigest + "New message:\nnext",
       "N1",
       1},
      {"new handoff leaves out what the summary covers",
       "s",
       {sys("You help."), sum("S"), u("u1", "hi"), a("a1", "yo"), u("u2", "q"), a("a2", "x"), u("u3", "next")},
       "a1",
       std::nullopt,
       "new-handoff",
       "harness_never_saw_thread",
       kFresh + "Conversation so far (summary):\nS\n\n" + kDigest + "User: q\n\nAssistant: x\n\nNew message:\nnext",
       "",
       3},
  };
  for (const auto& c : cases) {
    // A new table for each case, because promptForSession notes the system hash and summary in it
    // and most cases share the key "s".
    sessionTable table;
    if (c.held) table.entries[c.key] = *c.held;
    // No host is passed, so the held entry alone decides and no store is asked.
    Decision d = promptForSession(c.key, "claude", c.msgs, c.covers, table);
    EXPECT_EQ(d.mode, c.mode) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.prompt, c.prompt) << c.name;
    EXPECT_EQ(d.resumeID, c.resume) << c.name;
    EXPECT_EQ(d.sent, c.sent) << c.name;
    // The system prompt's text comes back on every path, resumed or new, since the CLI is handed
    // it apart from the prompt.
    if (!c.msgs.empty() && c.msgs[0].Role == "system") {
      EXPECT_EQ(d.system, c.msgs[0].Content) << c.name;
    }
  }
}

// The summary covers u1 and a1, so of the three conversation messages only u2 is sent: 3 - 2 = 1.
TEST(TransportTest, NotingAndTheEvent) {
  sessionTable table;
  Decision d = promptForSession("s", "codex", {sys("You help."), sum("S"), u("u1", "hi"), a("a1", "yo"), u("u2", "x")},
                                "a1", table);
  // Both notes are in the table as soon as the prompt is decided, with no end of turn. The entry
  // they create has no native id yet.
  EXPECT_EQ(table.entries["s"].summaryID, "a1");
  EXPECT_EQ(table.entries["s"].systemHash, systemDigest("You help."));
  EXPECT_EQ(systemDigest("You help.").size(), 16u);
  EXPECT_EQ(systemDigest(""), "");
  auto ev = transportEvent(d);
  EXPECT_EQ(ev.Kind, "transport");
  EXPECT_EQ(ev.Detail, "new-handoff");
  EXPECT_EQ(ev.Reason, "harness_never_saw_thread");
  // Counted in bytes: the dash in the opening text takes three in UTF-8.
  EXPECT_EQ(ev.SentChars, static_cast<int64_t>(d.prompt.size()));
  EXPECT_EQ(ev.SentMsgs, 1);
  EXPECT_EQ(ev.SentPrompt, d.prompt);
}

// The steps build on each other: a good turn creates the binding, the store then overrides it, a
// cancelled turn keeps it and a failed one removes it. Reordering them changes what the later
// checks find.
TEST(TransportTest, EndOfTurn) {
  // The hooks capture this by reference, and so do their copies in trusting_host, so both hosts
  // record into the same list.
  std::vector<std::string> calls;
  // Empty at first, so the store knows no binding; it is filled in before the first lookup, and
  // the Lookup hook returns its value at that moment.
  std::optional<StoredBinding> stored;
  const HostHooks host{
      .Lookup =
          [&](const std::string& s, const std::string& h) {
            calls.push_back("lookup " + s + " " + h);
            return stored;
          },
      .Save = [&](const std::string& s, const std::string& h, const std::string& n,
                  int64_t sent) { calls.push_back("save " + s + " " + h + " " + n + " " + std::to_string(sent)); },
      .Drop = [&](const std::string& s, const std::string& h) { calls.push_back("drop " + s + " " + h); }};
  sessionTable table;
  const std::vector<Message> turn = {sys("You help."), u("u1", "hi"), a("a1", "yo"), u("u2", "more")};

  // The turn's input has three non-system messages, hence the 3 that is saved. The reply to the
  // turn is not in it and not counted.
  finishTurnForSession("s", "codex", turn, "T1", true, false, table, &host);
  EXPECT_EQ(calls, (std::vector<std::string>{"save s codex T1 3"}));
  EXPECT_EQ(table.entries["s"].lastSeenID, "u2");  // a new native id: the last input message
  EXPECT_EQ(table.entries["s"].sent, 3);

  // The store's binding wins over memory by default.
  stored = StoredBinding{"T1", 4, "a2"};
  auto found = lookup("s", "codex", table, &host);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->lastSeenID, "a2");
  // The store's 4 has replaced the 3 noted at the end of the turn, and lookup has written it into
  // the table too.
  EXPECT_EQ(found->sent, 4);

  // Removes the save and lookup entries, so the next checks see just what the end of a turn calls.
  calls.clear();
  finishTurnForSession("s", "codex", turn, "T1", false, true, table, &host);  // cancelled: kept
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(table.entries.contains("s"));
  finishTurnForSession("s", "codex", turn, "T1", false, false, table, &host);  // failed: forgotten everywhere
  EXPECT_EQ(calls, (std::vector<std::string>{"drop s codex"}));
  EXPECT_FALSE(table.entries.contains("s"));
  // An empty key returns before the hooks, although the turn succeeded; the one call left is the
  // drop from the step before.
  finishTurnForSession("", "codex", turn, "T1", true, false, table, &host);
  EXPECT_EQ(calls.size(), 1u);

  // With the freshness switch off, memory is trusted and a cancelled turn forgets too.
  HostHooks trusting_host = host;
  trusting_host.TrustMemory = true;
  // A separate table, since the failed turn above has removed "s" from the first one.
  sessionTable trusting;
  trusting.entries["s"] = cliSession{"T9", 1, "", "", ""};
  calls.clear();
  // The store would still answer T1, so getting T9 with no recorded call shows that it was not
  // asked.
  EXPECT_EQ(lookup("s", "codex", trusting, &trusting_host)->id, "T9");
  EXPECT_TRUE(calls.empty());
  // The same flags as the cancelled turn above, but trusted memory takes away the exception for
  // cancelled turns, so the binding is dropped.
  finishTurnForSession("s", "codex", turn, "T9", false, true, trusting, &trusting_host);
  EXPECT_EQ(calls, (std::vector<std::string>{"drop s codex"}));
}

// The retry after a stale resume: a new session given the whole context, whatever the table holds.
TEST(TransportTest, AFreshSessionResumesNothing) {
  sessionTable table;
  table.entries["s"] = cliSession{"N1", 2, "a1", "", systemDigest("You help.")};
  const std::vector<Message> conv = {sys("You help."), u("u1", "hi"), a("a1", "yo"), u("u2", "more")};
  // Shows that this state does resume N1, so the empty resumeID below is the work of freshSession
  // and not of an entry that failed to align.
  ASSERT_EQ(promptForSession("s", "claude", conv, "", table).resumeID, "N1");
  Decision d = freshSession("s", conv, "", table);
  EXPECT_EQ(d.resumeID, "");
  EXPECT_EQ(d.mode, "new-handoff");
  EXPECT_EQ(d.reason, "harness_never_saw_thread");
  EXPECT_EQ(d.prompt, kFresh + "User: hi\n\nAssistant: yo\n\nNew message:\nmore");
  EXPECT_EQ(d.sent, 3);
  EXPECT_EQ(d.system, "You help.");
  // The table still holds N1 here, as freshSession does not clear it, and a lone message ignores
  // it just the same.
  Decision lone = freshSession("s", {sys("You help."), u("u1", "hi")}, "", table);
  EXPECT_EQ(std::tie(lone.mode, lone.reason, lone.prompt, lone.resumeID),
            std::make_tuple(std::string("flatten"), std::string("first_turn"), std::string("User: hi"), std::string()));
}

// The freshness switch comes with the variables the agents are built over.
TEST(TransportTest, TheFreshnessSwitchIsTheAgentsVariable) {
  // Each pair is the variable's value and whether memory is then trusted. Case and surrounding
  // blanks do not matter, and both an empty and an unset variable leave the store in charge.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"off", true}, {" OFF ", true}, {"on", false}, {"", false}, {std::nullopt, false}};
  for (const auto& [value, trusts] : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // Unset means that the name is absent from the map, which is tested apart from a present but
    // empty value.
    if (value) vars["TOVRANI_CLI_FRESHNESS"] = *value;
    int lookups = 0;
    // The hooks passed in do not set TrustMemory. The test reads it back through agents.host, so
    // the constructor has to derive it from the World's variables.
    const Agents agents(HostHooks{.Lookup =
                                      [&](const std::string&, const std::string&) {
                                        ++lookups;
                                        return std::optional<StoredBinding>(StoredBinding{"T-store", 2, ""});
                                      }},
                        Runtimes{}, nullptr, World{base::env::Vars::Fixed(std::move(vars))});
    sessionTable table;
    // Memory and store hold different ids, so the id found tells which one answered; the lookup
    // count shows whether the store was asked at all.
    table.entries["s"] = cliSession{"T-memory", 1, "", "", ""};
    auto found = lookup("s", "codex", table, &agents.host);
    ASSERT_TRUE(found) << value.value_or("(unset)");
    EXPECT_EQ(found->id, trusts ? "T-memory" : "T-store") << value.value_or("(unset)");
    EXPECT_EQ(lookups, trusts ? 0 : 1) << value.value_or("(unset)");
  }
}

// ---- handoff export ----

class ExportTest : public ::testing::Test {
 protected:
  // The export settings the turn's configuration carries (0: the default).
  void Settings(int64_t timeout_sec, int64_t attempts) {
    cfg_.ExportTimeoutSec = timeout_sec;
    cfg_.ExportAttempts = attempts;
  }
  // How many print runs of the fake have taken their scripted reply (the fake's own count).
  int PrintRuns() const {
    // The fake writes this file, so it may not exist yet while a test is polling. A failed read
    // counts as 0 runs and not as an error.
    std::ifstream in(cli_.Dir() + "/cli.log.print.count");
    int n = 0;
    return in >> n ? n : 0;
  }

  // The order of these members matters: agents_ is built from cli_, and cfg_ from agents_, and
  // members are initialized in the order they are declared.
  testing::FakeCLI cli_;
  // Agents with the fakes' world and no runtimes in place of the built-in ones: the real export runs.
  std::shared_ptr<Agents> agents_ = AgentsOf(cli_);
  Config cfg_{.Agents = agents_};
  base::Context ctx_ = base::Context::Background();
};

// Blanks around the native id and around the CLI's output are both trimmed: " S1 " reaches the
// command line as S1.
TEST_F(ExportTest, ClaudeForksItsSession) {
  cli_.Script({{"print", {{"stdout", "  the summary \n"}}}});
  Config cfg{
      .Root = cli_.Dir(), .MCPEnv = {{"TOVRANI_CLOUD_KEY", "sk-secret-value"}}, .Model = "opus", .Agents = agents_};
  auto out = ExportHandoff(ctx_, "claude", " S1 ", {u("u9", "keep this")}, cfg);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "the summary");
  auto log = cli_.Log();
  ASSERT_EQ(log.size(), 1u);
  // Compares the whole argument list, order included. Forking lets the export continue from S1
  // without adding its own prompt to the user's session, and plan mode keeps the run from changing
  // files.
  EXPECT_EQ(log[0]["argv"], json({"-p", "--output-format", "text", "--resume", "S1", "--fork-session",
                                  "--permission-mode", "plan", "--model", "opus"}));
  // The prompt goes through standard input and does not appear among the arguments.
  EXPECT_EQ(log[0]["stdin"], exportPrompt({u("u9", "keep this")}));
  // The temporary directory may be reached through a symbolic link, while the process reports its
  // real path.
  EXPECT_EQ(log[0]["cwd"], fs::canonical(cli_.Dir()).string());
  // Arguments can be seen by other processes on the machine, so the key's value must stay out of
  // them; the next check finds its name in the environment instead.
  EXPECT_FALSE(base::Contains(log[0]["argv"].dump(), "sk-secret-value"));
  auto env = log[0]["env"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(env.begin(), env.end(), "TOVRANI_CLOUD_KEY"), env.end());
}

TEST_F(ExportTest, FailuresAndTheirLines) {
  // The CLI exits normally but prints only blanks, which must be an error and not an empty
  // summary.
  cli_.Script({{"print", {{"stdout", " \n\t"}}}});
  auto empty = ExportHandoff(ctx_, "claude", "S1", {}, cfg_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "the source CLI returned an empty handoff summary");
  EXPECT_TRUE(base::HasPrefix(HandoffDetail(empty.error()), "--- stdout ---\n")) << HandoffDetail(empty.error());

  // One attempt, so a failing run is reported at once and not repeated.
  Settings(0, 1);
  // Two of the error lines read as failures, and the later one is named in the message: the rate
  // limit, not the denied session.
  cli_.Script({{"print",
                {{"stderr", "model: opus\nworkdir: /x\nerror: session S1 was denied\nwarning: rate limit exceeded\n"},
                 {"stdout", "partial"},
                 {"exit", 1}}}});
  auto failed = ExportHandoff(ctx_, "claude", "S1", {}, cfg_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "the source CLI could not export its context (exit status 1): warning: rate limit exceeded");
  // The message names one line, but the detail keeps the captured output from its first line on.
  EXPECT_NE(HandoffDetail(failed.error()).find("--- stderr ---\nmodel: opus"), std::string::npos);
  ASSERT_NE(failed.error().Cause(), nullptr);

  auto gemini = ExportHandoff(ctx_, "gemini", "G1", {}, cfg_);
  EXPECT_EQ(gemini.error().Message(), "gemini CLI does not expose a safe native handoff export");
  // An id of blanks is trimmed to nothing and refused, so no run is started with an empty thread
  // id.
  EXPECT_EQ(ExportHandoff(ctx_, "codex", "  ", {}, cfg_).error().Message(), "codex has no native thread id to export");
  // Comes last because the exports before it need the fake programs to be found.
  cli_.HidePrograms();
  EXPECT_TRUE(base::HasPrefix(ExportHandoff(ctx_, "codex", "T1", {}, cfg_).error().Message(), "codex CLI not found: "));
}

// Claude Code 2.1.347's own lines, as recorded, are the reason a handoff export failed.
TEST_F(ExportTest, TheRecordedClaudeFailuresNameTheirReason) {
  Settings(0, 1);
  // The name of a recorded reply and the line expected from it; the text before that line is the
  // same for both, exit status included.
  const std::pair<const char*, std::string> cases[] = {
      {"claude-handoff-logged-out", "Not logged in · Please run /login"},
      {"claude-handoff-stale", "No conversation found with session ID: S1"},
  };
  for (const auto& [replay, line] : cases) {
    cli_.Script({{"print", {{"replay", replay}}}});
    auto failed = ExportHandoff(ctx_, "claude", "S1", {}, cfg_);
    ASSERT_FALSE(failed) << replay;
    EXPECT_EQ(failed.error().Message(), "the source CLI could not export its context (exit status 1): " + line);
  }
}

TEST_F(ExportTest, RetriesAfterATimeout) {
  // The 7 seconds are never waited for: the limit function below only records them, to show that
  // each attempt is given the configured value.
  Settings(7, 2);
  // An array scripts one reply per run: the first sleeps far longer than the test should take, and
  // the second answers at once.
  cli_.Script({{"print", json::array({{{"sleep", 30}, {"stdout", "late"}}, {{"stdout", "second try"}}})}});
  // The first attempt runs out of time once the CLI has taken its sleeping reply, and the second
  // has no timer to race: the retry is shown however slowly the fake starts.
  std::vector<std::chrono::seconds> limits;
  // Declared outside the limit function because the thread must outlive the call that starts it.
  // It joins when the test ends, while the fixture it polls still exists.
  std::jthread ender;
  auto attempt_limit = [&](const base::Context& ctx, std::chrono::seconds limit) {
    limits.push_back(limit);
    // A context with no deadline of its own, so an attempt ends only by finishing or by the cancel
    // below.
    auto [attempt, cancel] = base::WithCancel(ctx);
    if (limits.size() == 1) {
      ender = std::jthread([this, cancel] {
        // Waits until the fake has taken its first reply. Ending the attempt sooner could leave
        // the sleeping reply for the second run, which would then hang.
        testing::Eventually([&] { return PrintRuns() == 1; });
        // The cause marks the end as a timeout, as a real timer would; a plain cancel would not
        // say that the limit had passed.
        cancel.WithCause(base::kDeadlineExceeded);
      });
    }
    return std::pair{attempt, cancel};
  };
  // The inner function is called directly, since it is the one that accepts a limit function; the
  // other tests go through ExportHandoff.
  auto out = exportHandoff(ctx_, "claude", "S1", {}, cfg_, attempt_limit);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "second try");
  EXPECT_EQ(limits, (std::vector<std::chrono::seconds>{7s, 7s}));
  // The attempt that was cut short is logged too, so two entries mean exactly one retry.
  EXPECT_EQ(cli_.Log().size(), 2u);

  // The real timer: one attempt of a second, and the CLI still asleep.
  Settings(1, 1);
  // The sleep is much longer than the one-second limit, so the real timer has to end the run.
  cli_.Script({{"print", {{"sleep", 30}}}});
  auto late = ExportHandoff(ctx_, "claude", "S1", {}, cfg_);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "the source CLI did not finish its handoff export in time");
}

TEST_F(ExportTest, CodexRunsInAThrowAwayHome) {
  fs::path home = cli_.Dir() + "/codex-home";
  // Both rollouts lie in the same dated folder, and only one has the thread id T77 in its name, so
  // copying the whole folder would show up in the file list below.
  fs::create_directories(home / "sessions" / "2026" / "01");
  std::ofstream(home / "sessions" / "2026" / "01" / "rollout-2026-01-02-T77.jsonl") << "{\"type\":\"x\"}\n";
  std::ofstream(home / "sessions" / "2026" / "01" / "rollout-other.jsonl") << "{}\n";
  std::ofstream(home / "auth.json") << "{}";
  std::ofstream(home / "config.toml") << "model = \"x\"\n";
  cli_.Set("CODEX_HOME", home.string());
  cli_.Script({{"exec", {{"stdout", "codex summary\n"}}}});

  auto out = ExportHandoff(ctx_, "codex", "T77", {}, Config{.Model = "gpt-5", .Agents = agents_});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "codex summary");
  auto log = cli_.Log();
  ASSERT_EQ(log.size(), 1u);
  // The closing dash makes codex read the prompt from standard input.
  EXPECT_EQ(log[0]["argv"],
            json({"exec", "--model", "gpt-5", "resume", "--ephemeral", "--skip-git-repo-check", "T77", "-"}));
  // The home as the fake saw it during its run; it is compared with the real one because the
  // export must not work in the user's own home.
  const std::string sandbox = log[0]["codex_home"];
  EXPECT_NE(sandbox, home.string());
  EXPECT_TRUE(base::Contains(sandbox, "tovrani-handoff-")) << sandbox;
  // The list was taken while the CLI ran, as the folder is gone afterwards. It has the login, the
  // settings and the one matching rollout, still under its dated path, and the other thread's
  // rollout is absent.
  EXPECT_EQ(log[0]["codex_home_files"],
            json({"auth.json", "config.toml", "sessions/2026/01/rollout-2026-01-02-T77.jsonl"}));
  EXPECT_FALSE(fs::exists(sandbox));  // removed after the run

  // Without a rollout for the thread there is no sandbox: the export runs against the real home.
  ASSERT_TRUE(ExportHandoff(ctx_, "codex", "T-unknown", {}, Config{.Agents = agents_}));
  EXPECT_EQ(cli_.Log().back()["codex_home"], home.string());
}

TEST(ExportTextTest, PromptAndFailureLine) {
  EXPECT_EQ(exportPrompt({}),
            "Export a concise handoff summary of this conversation for another model. Preserve current requirements, "
            "decisions, corrections, concrete paths/IDs/numbers, completed work, and open work. Return only the "
            "summary, with no preamble.");
  // Longer than the 80 characters quoted below, so the cut and its ellipsis show. The two leading
  // blanks and the second line must not appear in the quote.
  const std::string line(100, 'x');
  std::string p = exportPrompt({a("a1", "  " + line + "\nsecond line"), u("u1", "later")});
  // The number is the size of the tail. The quoted opening is that of its first message, which
  // marks where the summary has to stop.
  EXPECT_TRUE(base::Contains(p,
                             " Stop before the final 2 message(s) of this conversation — Tovrani sends those "
                             "verbatim, so summarizing them here would duplicate them."));
  EXPECT_TRUE(base::HasSuffix(
      p, " That excluded run begins with the assistant message starting: \"" + std::string(80, 'x') + "…\""))
      << p;

  EXPECT_EQ(handoffFailureLine("fatal: out\n", "", ""), "fatal: out");  // error output has none: the output
  // The first line also occurs in the prompt, so it is taken as an echo and passed over, although
  // it begins with "Error".
  EXPECT_EQ(handoffFailureLine("", "Error in prompt line\nreal error\n", "xx Error in prompt line xx"), "real error");
  // Both lines contain a failure word but are ordinary notices of the CLI, so neither may be given
  // as the reason.
  EXPECT_EQ(handoffFailureLine("", "failed to load models cache: error\nsession id: failed\n", ""), "");
  std::string long_line = "error " + std::string(300, 'e');
  // The line has 6 + 300 = 306 bytes: within the 400 that are still considered, but over the 240
  // that are shown, so it is cut and marked.
  EXPECT_EQ(handoffFailureLine("", long_line, ""), long_line.substr(0, 240) + "…");
  EXPECT_EQ(handoffFailureLine("", "error " + std::string(400, 'e'), ""), "");  // over 400 bytes: skipped
}

}  // namespace
}  // namespace tovrani::runtime::cli
