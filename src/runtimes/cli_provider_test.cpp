#include "runtimes/cli_provider.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/strings.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::runtimes {
namespace {

using runtime::Event;
namespace cli = runtime::cli;

// Covers equal, lower and higher requests. Pinned "auto" with "full" compares 2 with 3 and gives
// "auto"; pinned "Full" with "ask" compares 3 with 1 and gives "ask". The unknown "whatever" ranks
// 1, so it is held down to a pinned "sandbox" and also yields to a pinned "ask" of equal rank.
TEST(TurnApproval, PinnedModeIsACeiling) {
  struct Case {
    std::string pinned, requested, configured, want;
  } cases[] = {
      {"auto", "full", "ask", "auto"}, {"auto", "ask", "full", "ask"},         {"auto", "AUTO ", "ask", "auto"},
      {"auto", "", "full", "full"},    {"auto", "  ", "sandbox", "sandbox"},   {"", "sandbox", "full", "sandbox"},
      {"ask", "whatever", "", "ask"},  {"sandbox", "whatever", "", "sandbox"}, {"Full", "ask", "", "ask"},
  };
  // The three inputs are printed on failure, since one loop runs all the cases.
  for (const auto& c : cases) {
    EXPECT_EQ(resolveTurnApproval(c.pinned, c.requested, c.configured), c.want)
        << c.pinned << "/" << c.requested << "/" << c.configured;
  }
}

// A stand-in for the agent runtimes: records what a turn was given and replays a script of events.
class FakeRuntime {
 public:
  // The three functions stored in agents capture this, so the object must stay in place and
  // outlive every turn or export that uses them. A copy's agents would still record into the
  // original.
  explicit FakeRuntime(std::vector<Event> script) : script_(std::move(script)) {
    agents = std::make_shared<cli::Agents>(
        cli::HostHooks{},
        cli::Runtimes{
            .Claude = [this](const base::Context& ctx, const std::vector<runtime::Message>& msgs, base::Chan<Event>& ch,
                             cli::Config cfg) { Run("claude", ctx, msgs, ch, cfg); },
            .Codex = [this](const base::Context& ctx, const std::vector<runtime::Message>& msgs, base::Chan<Event>& ch,
                            cli::Config cfg) { Run("codex", ctx, msgs, ch, cfg); },
            .Export = [this](const base::Context&, const std::string& program, const std::string& id,
                             const std::vector<runtime::Message>& msgs, cli::Config cfg) -> base::Result<std::string> {
              program_ = program;
              messages_ = msgs;
              cfg_ = cfg;
              return "summary of " + id;
            },
        });
  }
  // The turns' shared part, carrying this stand-in.
  std::shared_ptr<cli::Agents> agents;

  // Set before the turn: wait for cancellation after the script instead of ending the turn.
  bool block_until_cancel = false;
  // What the latest turn or export received; each new call overwrites it.
  std::string program_;
  std::vector<runtime::Message> messages_;
  cli::Config cfg_;

 private:
  // Plays the part of an agent runtime: it records its input, sends the script and closes the
  // channel, which is what lets Chat's receive loop finish.
  void Run(const std::string& program, const base::Context& ctx, const std::vector<runtime::Message>& msgs,
           base::Chan<Event>& ch, const cli::Config& cfg) {
    program_ = program;
    messages_ = msgs;
    cfg_ = cfg;
    for (const auto& e : script_) ch.Send(e, ctx);
    // Holds the channel open after the script, so the turn can end only through cancellation of
    // its context.
    if (block_until_cancel) ctx.Wait();
    ch.Close();
  }
  std::vector<Event> script_;
};

// Makes an event with only its kind set, leaving each test to fill in the fields it is about.
Event Ev(std::string kind) {
  Event e;
  e.Kind = std::move(kind);
  return e;
}

// Sends one turn through the event kinds Chat handles, except "error", and adds one it ignores.
TEST(CliBridge, EventsBecomeCallbacksAndTheResponse) {
  Event call = Ev("tool_call");
  call.Tool = "Read";
  call.ToolID = "t1";
  call.Args = {{"file", "a.go"}};
  Event result = Ev("tool_result");
  // The result has an ID but no tool name, so "Read" in the expected callback must come from the
  // earlier call with ID "t1".
  result.ToolID = "t1";
  result.Detail = "package a";
  Event bad_art = Ev("artifact");
  bad_art.MIME = "image/png";
  // Must produce no callback and must not stop the valid artifact that follows.
  bad_art.Data = "%%% not base64";
  Event art = Ev("artifact");
  art.MIME = "image/png";
  art.Data = base::Base64Encode("PNG!");
  Event compact = Ev("native_compaction");
  compact.State = "done";
  compact.Detail = "compacted";
  compact.SessionID = "thread-1";
  Event change = Ev("file_change");
  change.Tool = "Edit";
  change.Args = {{"path", "a.go"}};
  // Two transport events check that the later one replaces the earlier: the response must say
  // "warm", not "cold".
  Event tr1 = Ev("transport");
  tr1.Detail = "cold";
  Event tr2 = Ev("transport");
  tr2.Detail = "warm";
  tr2.Reason = "reused";
  tr2.SentChars = 42;
  tr2.SentMsgs = 2;
  tr2.SentPrompt = "hi";
  Event think = Ev("thinking");
  think.Delta = "plan";
  Event t1 = Ev("token");
  t1.Delta = "Hel";
  Event t2 = Ev("token");
  t2.Delta = "lo";
  Event done = Ev("done");
  done.SessionID = "sess-9";
  Event status = Ev("status");
  status.Detail = "ignored";

  // The transport event tr2 sits between the two tokens, so "Hello" also shows that other events
  // do not break up the collected text.
  FakeRuntime rt({status, think, call, result, bad_art, art, compact, change, tr1, t1, tr2, t2, done});
  cli::Config cfg{.ApprovalMode = "ask", .Provider = "claude", .Model = "opus", .Agents = rt.agents};
  cliProvider p("claude", cfg, "auto");

  // One shared log for all callbacks, so the comparison below checks their order as well as their
  // arguments.
  std::vector<std::string> seen;
  provider::ChatOptions opts;
  opts.SessionKey = "s-1";
  opts.SummaryCoversID = "m-7";
  opts.TrustedScopes = {"repo"};
  // Above the "auto" pinned in the provider, to show the ceiling at work in a whole turn and not
  // just in resolveTurnApproval.
  opts.ApprovalMode = "full";
  opts.OnToken = [&](const std::string& t) { seen.push_back("tok:" + t); };
  opts.OnThink = [&](const std::string& t) { seen.push_back("think:" + t); };
  opts.OnToolCall = [&](const std::string& t, const provider::ArgMap& a) { seen.push_back("call:" + t + a.dump()); };
  opts.OnToolResult = [&](const std::string& t, const std::string& r) { seen.push_back("result:" + t + "=" + r); };
  opts.OnFileChange = [&](const std::string& t, const nlohmann::json& a) { seen.push_back("change:" + t + a.dump()); };
  opts.OnArtifact = [&](const std::string& mime, const std::string& bytes) {
    seen.push_back("art:" + mime + "=" + bytes);
  };
  opts.OnNativeCompaction = [&](const std::string& state, const nlohmann::json& d) {
    seen.push_back("compact:" + state + d.dump());
  };

  // Three messages, one of them tool output: the turn must pass on two and the export all three.
  std::vector<provider::Message> history{
      {.Role = "system", .Content = "be brief", .Identity = "you are tovrani"},
      {.Role = "user", .Content = "read a.go", .ID = "m-1"},
      {.Role = "tool", .Content = "tool output", .ToolName = "read_file"},
  };
  auto resp = p.Chat(base::Context::Background(), "claude-cli", history, {}, opts);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Content, "Hello");
  EXPECT_EQ(resp->DoneReason, "stop");
  EXPECT_EQ(resp->NativeSessionID, "sess-9");
  EXPECT_EQ(resp->TerminalError, "");
  EXPECT_EQ(resp->Transport, "warm");
  EXPECT_EQ(resp->TransportReason, "reused");
  EXPECT_EQ(resp->TransportChars, 42);
  EXPECT_EQ(resp->TransportMsgs, 2);
  EXPECT_EQ(resp->TransportPrompt, "hi");
  // The callbacks follow the order of the script. The status, transport and done events and the
  // undecodable artifact leave no entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"think:plan", R"(call:Read{"file":"a.go"})", "result:Read=package a",
                                            "art:image/png=PNG!",
                                            R"(compact:done{"detail":"compacted","native_thread_id":"thread-1"})",
                                            R"(change:Edit{"path":"a.go"})", "tok:Hel", "tok:lo"}));

  // The agent got the history without tool messages and the per-turn configuration.
  EXPECT_EQ(rt.program_, "claude");
  ASSERT_EQ(rt.messages_.size(), 2u);
  EXPECT_EQ(rt.messages_[0].Identity, "you are tovrani");
  EXPECT_EQ(rt.messages_[1].ID, "m-1");
  EXPECT_EQ(rt.cfg_.SessionKey, "s-1");
  EXPECT_EQ(rt.cfg_.SummaryCoversID, "m-7");
  EXPECT_EQ(rt.cfg_.TrustedScopes, std::vector<std::string>{"repo"});
  EXPECT_EQ(rt.cfg_.ApprovalMode, "auto");  // "full" asked, "auto" pinned
  // Comes from the provider's configuration; the "claude-cli" passed to Chat does not replace it.
  EXPECT_EQ(rt.cfg_.Model, "opus");
  EXPECT_EQ(p.cfg.SessionKey, "");  // the provider's own configuration is untouched

  // Uses the same provider after a turn, to show that nothing from the turn's options is carried
  // over.
  auto summary = p.ExportNativeHandoff(base::Context::Background(), "sess-9", history);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, "summary of sess-9");
  EXPECT_EQ(rt.messages_.size(), 3u);  // the export keeps tool messages
  EXPECT_EQ(rt.cfg_.SessionKey, "");
}

// The error comes last on purpose: the session ID from "done" has already been stored and must be
// cleared again, while the partial text must survive.
TEST(CliBridge, AnErrorAfterDoneBecomesTheTerminalError) {
  Event tok = Ev("token");
  tok.Delta = "partial";
  Event done = Ev("done");
  done.SessionID = "sess-1";
  Event err = Ev("error");
  err.Detail = "rate limited";
  FakeRuntime rt({tok, done, err});
  cliProvider p("codex", {.Agents = rt.agents}, "");
  auto resp = p.Chat(base::Context::Background(), "codex-cli", {{.Role = "user", .Content = "x"}}, {}, {});
  // The result itself succeeds; the failure is found in TerminalError, prefixed with the
  // provider's kind.
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(rt.program_, "codex");
  EXPECT_EQ(resp->TerminalError, "codex cli: rate limited");
  EXPECT_EQ(resp->NativeSessionID, "");
  EXPECT_EQ(resp->Content, "partial");
}

// The script holds a token but no "done", and the runtime then waits. The turn can finish only
// because the token callback cancels the context.
TEST(CliBridge, CancelledTurnReturnsTheContextError) {
  Event tok = Ev("token");
  tok.Delta = "a";
  FakeRuntime rt({tok});
  // Must be set before Chat, since the worker thread reads it.
  rt.block_until_cancel = true;
  cliProvider p("claude", {.Agents = rt.agents}, "");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> tokens = 0;
  provider::ChatOptions opts;
  // Runs on the test's own thread inside Chat while the worker is sending or waiting. Cancelling
  // here releases the worker, which closes the channel and ends the receive loop.
  opts.OnToken = [&, cancel = cancel](const std::string&) {
    ++tokens;
    cancel();
  };
  auto resp = p.Chat(ctx, "claude-cli", {{.Role = "user", .Content = "x"}}, {}, opts);
  // The token already received does not turn this into a partial success; cancellation outranks
  // the collected text.
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::kCanceled)) << resp.error().Message();
  EXPECT_EQ(tokens.load(), 1);
}

// Separates three outcomes: a missing program gives a response with a terminal error, an export
// that cannot run gives a failed result, and so does an unknown kind.
TEST(CliBridge, WithoutARuntimeTheAgentIsReportedMissing) {
  // A fixed PATH naming a directory that should not exist, so that a claude or codex installed on
  // the test machine is not picked up.
  const auto vars = base::env::Vars::Fixed({{"PATH", "/nonexistent-tovrani-path"}});
  const auto agents =
      std::make_shared<cli::Agents>(cli::HostHooks{}, cli::Runtimes{}, nullptr, cli::World{vars, toolpath::Over(vars)});
  cliProvider p("claude", {.Agents = agents}, "");
  auto resp = p.Chat(base::Context::Background(), "claude-cli", {{.Role = "user", .Content = "x"}}, {}, {});
  ASSERT_TRUE(resp);
  // The Claude runtime itself answers now (no sidecar beside the test, no claude on PATH).
  EXPECT_EQ(resp->TerminalError, "claude cli: claude CLI not found on PATH");
  EXPECT_FALSE(cli::ClaudeAvailable(vars));
  EXPECT_FALSE(cli::CodexAvailable(vars));

  // A session ID of blanks counts as none and is refused with its own message.
  auto blank = p.ExportNativeHandoff(base::Context::Background(), " ", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "claude has no native thread id to export");
  // With an ID present the export gets as far as looking for the program, and fails there instead.
  auto missing = p.ExportNativeHandoff(base::Context::Background(), "t-1", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasPrefix(missing.error().Message(), "claude CLI not found: ")) << missing.error().Message();

  // An empty configuration is enough, because Chat rejects the kind before it starts any runtime.
  cliProvider odd("gemini", {}, "");
  auto unknown = odd.Chat(base::Context::Background(), "x", {}, {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown CLI harness: gemini");
}

}  // namespace
}  // namespace tovrani::runtimes
