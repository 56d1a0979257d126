// Effort probing against the fake claude and codex programs, the cache file in a temporary
// folder, single flight with a scripted runner, and the effort gate.
#include "clicaps/clicaps.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/cli/fake_cli.hpp"
#include "procgroup/process.hpp"

namespace tovrani::clicaps {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

base::Context bg() { return base::Context::Background(); }

// The result is a full path, so the prober runs this program directly and BinaryID can stat it for
// the cache key.
std::string fake(const std::string& name) { return testing::FakeCLI::FakesDir() + "/" + name; }

// Runs the fakes over the test's own variables, leaving the process's environment alone.
std::shared_ptr<Runner> exec(const testing::FakeCLI& cli) {
  return std::make_shared<ExecRunner>(toolpath::Over(cli.Vars()));
}

// A runner whose answers the test scripts; it counts the runs.
class ScriptedRunner final : public Runner {
 public:
  // Both functions start empty. A test sets the one its probe will reach, because calling an empty
  // std::function throws std::bad_function_call.
  std::function<RunOutput(const std::vector<std::string>&)> run;
  std::function<ServeOutput(std::string_view)> serve;
  // Atomic because ConcurrentLookupsShareOneProbe reads it from the test thread while a lookup
  // thread is inside Run.
  std::atomic<int> runs{0};

  RunOutput Run(const base::Context&, const std::string&, const std::vector<std::string>& args) override {
    // Counted before the scripted answer runs, so a test can see that a probe has started while
    // its answer is still held back.
    ++runs;
    return run(args);
  }
  // The stop predicate is ignored: the scripted lines come back whole, and the prober has to pick
  // the right reply out of them itself.
  ServeOutput Serve(const base::Context&, std::string_view input, const std::function<bool(std::string_view)>&,
                    const std::string&, const std::vector<std::string>&) override {
    ++runs;
    return serve(input);
  }
};

// Stands in for a claude that names its levels when refused. The arguments are --effort, value,
// --version, so args[1] is the value being tried. The sentinel value gets the version on stdout
// and the list on stderr, with a failing exit as a real refusal would have; other values are
// refused without a list.
RunOutput claudeLists(const std::vector<std::string>& args) {
  if (args[1] == "__tovrani_probe__")
    return {"2.1.7 (Claude Code)\n", "Valid values: low, high.\n", base::Fail("exit status 1")};
  return {"", "error: unknown --effort value\n", base::Fail("exit status 1")};
}

TEST(ClaudeProbe, ListedValuesThenCandidates) {
  testing::FakeCLI cli;
  cli.Script({{"effort",
               {{"__tovrani_probe__",
                 {{"stdout", "2.1.7 (Claude Code)\n"},
                  {"stderr", "error: invalid --effort. Valid values: low, medium, high, and xhigh.\n"},
                  {"exit", 1}}},
                {"ultracode", {{"stderr", "error: Unknown  --effort value: ultracode\n"}, {"exit", 1}}},
                {"turbo", {{"stdout", "2.1.7 (Claude Code)\n"}, {"exit", 0}}}}}});
  Prober p;
  p.Runner = exec(cli);
  // The padded, capitalised name must come back as "claude", and the model must be dropped, since
  // claude's levels do not depend on it.
  auto [e, err] = p.EffortFor(bg(), "Claude ", "ignored-model", fake("claude"));
  // A Status is true on success, so this asserts that there was no error despite the variable's
  // name.
  ASSERT_TRUE(err);
  EXPECT_EQ(e.Source, "cli_probe");
  EXPECT_EQ(e.Provider, "claude");
  EXPECT_EQ(e.Model, "");
  EXPECT_EQ(e.Version, "2.1.7");
  EXPECT_EQ(e.Names(), (std::vector<std::string>{"low", "medium", "high", "xhigh"}));
  auto log = cli.Log();
  // Two runs: the sentinel that draws out the list, then the one default candidate. "turbo" is
  // scripted as accepted but is not a default candidate, so it is never tried here.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["argv"], json({"--effort", "__tovrani_probe__", "--version"}));
  EXPECT_EQ(log[1]["argv"], json({"--effort", "ultracode", "--version"}));

  // A candidate the CLI takes is added with the note.
  Prober q;
  // A second prober is needed because the first has already cached its answer for this binary.
  q.Runner = exec(cli);
  // The blank entry adds nothing, and "HIGH" matches the listed "high" whatever its case, so
  // "turbo" is the one level added to the four.
  q.ClaudeCandidates = std::vector<std::string>{"", "HIGH", "turbo"};
  auto [t, terr] = q.EffortFor(bg(), "claude", "", fake("claude"));
  EXPECT_EQ(t.Names(), (std::vector<std::string>{"low", "medium", "high", "xhigh", "turbo"}));
  EXPECT_EQ(t.Levels.back().Description, "accepted by your claude but not listed among its published levels");
}

TEST(ClaudeProbe, NothingListedGivesTheFallback) {
  testing::FakeCLI cli;
  struct Case {
    json version;
    std::string want_error;
  };
  // Three ways to end without a list: a run with a readable version, a run whose output holds no
  // version number, and a run that fails outright. Each has its own wording in ProbeError.
  const std::vector<Case> cases = {
      {{{"stdout", "2.0.0 (Claude Code)\n"}}, "claude 2.0.0 did not enumerate its effort levels"},
      {{{"stdout", "Claude Code\n"}}, "claude (version unknown) did not enumerate its effort levels"},
      {{{"stderr", ""}, {"exit", 3}}, "claude effort probe failed: exit status 3"},
  };
  for (const auto& c : cases) {
    cli.Script({{"version", c.version}});
    Prober p;
    p.Runner = exec(cli);
    auto [e, err] = p.EffortFor(bg(), "claude", "", fake("claude"));
    // A failed probe is not an error to the caller: the status stays good and the reason travels
    // in ProbeError beside the shipped levels.
    EXPECT_TRUE(err);
    EXPECT_EQ(e.Source, "shipped_default");
    EXPECT_EQ(e.Names(), (std::vector<std::string>{"low", "medium", "high", "xhigh"}));
    EXPECT_EQ(e.ProbeError, c.want_error);
    EXPECT_EQ(e.BinaryID, BinaryID(fake("claude")));
  }
}

TEST(CodexProbe, ModelListOverTheAppServer) {
  testing::FakeCLI cli;
  // The rows carry the awkward input: a padded default, a blank level, a hidden model whose id and
  // model name differ, an upper-case level and two names outside the usual order.
  json rows = json::array({{{"id", "gpt-a"},
                            {"model", "gpt-a"},
                            {"defaultReasoningEffort", " high "},
                            {"supportedReasoningEfforts",
                             {{{"reasoningEffort", "high"}, {"description", "deep"}},
                              {{"reasoningEffort", "low"}},
                              {{"reasoningEffort", " "}}}}},
                           {{"id", "gpt-b"},
                            {"model", "Gpt-B-Model"},
                            {"hidden", true},
                            {"supportedReasoningEfforts",
                             {{{"reasoningEffort", "xhigh"}},
                              {{"reasoningEffort", "LOW"}},
                              {{"reasoningEffort", "zany"}},
                              {{"reasoningEffort", "alpha"}}}}}});
  cli.Script({{"model_list", {{"rows", rows}}}});
  Prober p;
  p.Runner = exec(cli);

  auto [all, err] = p.EffortFor(bg(), "codex", "", fake("codex"));
  EXPECT_EQ(all.Source, "model_list_rpc");
  // With no model asked for, the levels of both rows are merged, the hidden one included. "low"
  // and "LOW" become one and the blank is dropped; the known names come first in their fixed
  // order, then alpha and zany by name.
  EXPECT_EQ(all.Names(), (std::vector<std::string>{"low", "high", "xhigh", "alpha", "zany"}));
  // The default belongs to a single model, so the merged answer has none even though gpt-a names
  // "high".
  EXPECT_EQ(all.Default, "");

  auto [a, aerr] = p.EffortFor(bg(), "codex", "GPT-A", fake("codex"));
  EXPECT_EQ(a.Model, "GPT-A");
  // A named model keeps the order in which the CLI lists its levels, here high before low, unlike
  // the merged answer above.
  EXPECT_EQ(a.Levels, (std::vector<Level>{{"high", "deep"}, {"low", ""}}));
  EXPECT_EQ(a.Default, "high");
  // The lookup matches the row's "model" member as well as its "id", in any letter case, and finds
  // the row although it is hidden.
  EXPECT_EQ(p.EffortFor(bg(), "codex", "gpt-b-model", fake("codex")).first.Names().size(), 4u);

  auto [z, zerr] = p.EffortFor(bg(), "codex", "zz", fake("codex"));
  EXPECT_EQ(z.Source, "shipped_default");
  EXPECT_EQ(z.ProbeError, R"(codex does not list model "zz" (it lists gpt-a, gpt-b))");

  cli.Script({{"model_list", {{"error", {{"code", -32000}, {"message", "not signed in"}}}}}});
  // The first prober holds cached answers for this same binary and would not see the new script.
  Prober q;
  q.Runner = exec(cli);
  auto [e, eerr] = q.EffortFor(bg(), "codex", "", fake("codex"));
  EXPECT_EQ(e.Source, "shipped_default");
  EXPECT_EQ(e.ProbeError, "codex model/list error -32000: not signed in");

  // An empty list counts as a failed probe and gives the fallback, not an answer with no levels.
  cli.Script({{"model_list", {{"rows", json::array()}}}});
  Prober r;
  r.Runner = exec(cli);
  EXPECT_EQ(r.EffortFor(bg(), "codex", "", fake("codex")).first.ProbeError, "codex model/list returned no models");
}

TEST(CodexProbe, RequestBytesAndSilentServer) {
  auto runner = std::make_shared<ScriptedRunner>();
  std::string seen;
  // Keeps the exact bytes the prober sends and answers with two replies, the second carrying its
  // id as a string.
  runner->serve = [&](std::string_view input) {
    seen = input;
    return ServeOutput{{R"({"id":1,"result":{}})", R"({"id":"2","result":{"data":[]}})"}, base::Ok()};
  };
  Prober p;
  p.Runner = runner;
  auto [e, err] = p.EffortFor(bg(), "codex", "", "/nonexistent/codex");
  // Pins the whole request: three newline-ended messages, 236 bytes together. Changing any
  // message's length fails here.
  EXPECT_EQ(seen.size(), 236u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 3);
  EXPECT_EQ(e.ProbeError, "codex app-server did not answer model/list");  // "2" is not 2
  EXPECT_EQ(e.BinaryID, "/nonexistent/codex|stat-failed");

  // The same prober can be reused because "/x" gives another cache key and the earlier fallback
  // was not cached.
  runner->serve = [](std::string_view) { return ServeOutput{{}, base::Fail("exec: boom")}; };
  EXPECT_EQ(p.EffortFor(bg(), "codex", "", "/x").first.ProbeError, "codex app-server probe failed: exec: boom");
}

TEST(Prober, ConcurrentLookupsShareOneProbe) {
  auto runner = std::make_shared<ScriptedRunner>();
  std::atomic<bool> release{false};
  // Holds the first probe open until release is set, so the second lookup arrives while it is
  // still in flight.
  runner->run = [&](const std::vector<std::string>& args) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return claudeLists(args);
  };
  Prober p;
  p.Runner = runner;
  // An empty list differs from an absent one, which would try "ultracode". With no candidates a
  // probe is exactly one run, so the run counts below equal probe counts.
  p.ClaudeCandidates = std::vector<std::string>{};
  Effort a, b;
  std::jthread t1([&] { a = p.EffortFor(bg(), "claude", "", "/bin/claude-x").first; });
  // Asks with another model on purpose: claude's key leaves the model out, so this lookup must
  // join the first one's probe.
  std::jthread t2([&] { b = p.EffortFor(bg(), "claude", "other", "/bin/claude-x").first; });
  ASSERT_TRUE(testing::Eventually([&] { return runner->runs.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the second asker is waiting, not probing
  release = true;
  t1.join();
  t2.join();
  EXPECT_EQ(runner->runs.load(), 1);
  EXPECT_EQ(a.Names(), (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(b.Names(), a.Names());
  // Equal probe times show that both callers got the same answer, not two answers that happen to
  // agree.
  EXPECT_EQ(b.ProbedAt, a.ProbedAt);
  // Cached now: no further run.
  p.EffortFor(bg(), "claude", "", "/bin/claude-x");
  EXPECT_EQ(runner->runs.load(), 1);
}

TEST(Prober, FallbackIsNeverCachedAndReplacedBinariesAreProbedAgain) {
  testing::TempDir dir;
  // A real file, unlike the made-up paths of other tests, so its binary id holds a size and a
  // modification time that can change.
  std::string bin = dir.File("claude", "#!/bin/sh\n");
  auto runner = std::make_shared<ScriptedRunner>();
  bool lists = false;
  runner->run = [&](const std::vector<std::string>& args) {
    // Until lists is set, the CLI runs well but names no levels, which leads to the fallback.
    return lists ? claudeLists(args) : RunOutput{"1.0.0\n", "", base::Ok()};
  };
  Prober p;
  p.Runner = runner;
  p.ClaudeCandidates = std::vector<std::string>{};
  EXPECT_EQ(p.EffortFor(bg(), "claude", "", bin).first.Source, "shipped_default");
  EXPECT_EQ(p.EffortFor(bg(), "claude", "", bin).first.Source, "shipped_default");
  // Two lookups cost two runs, so a CLI that could not be read is asked again next time.
  EXPECT_EQ(runner->runs.load(), 2);
  lists = true;
  EXPECT_EQ(p.EffortFor(bg(), "claude", "", bin).first.Source, "cli_probe");
  EXPECT_EQ(p.EffortFor(bg(), "claude", "", bin).first.Source, "cli_probe");
  EXPECT_EQ(runner->runs.load(), 3);
  // Appending makes the file 16 bytes longer, so the binary id changes even where the clock is too
  // coarse to move the modification time.
  std::ofstream(bin, std::ios::app) << "# a newer build\n";
  p.EffortFor(bg(), "claude", "", bin);
  EXPECT_EQ(runner->runs.load(), 4);
}

TEST(Prober, CacheFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/cli_caps.json";
  // The planted entry has exactly the key this lookup uses, so nothing but the version check keeps
  // "bogus" from being returned.
  std::ofstream(path) << R"({"version":2,"efforts":{"claude\u0000\u0000/bin/claude-y|stat-failed":)"
                         R"({"provider":"claude","source":"cli_probe","levels":[{"name":"bogus"}],"binary_id":"x"}}})";
  auto runner = std::make_shared<ScriptedRunner>();
  runner->run = claudeLists;
  Prober p;
  p.Runner = runner;
  p.ClaudeCandidates = std::vector<std::string>{};
  p.SetStore(NewFileStore(path));
  EXPECT_EQ(p.EffortFor(bg(), "claude", "", "/bin/claude-y").first.Names(), (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(runner->runs.load(), 1);  // the version-2 file was ignored

  // The answer is already on disk when EffortFor returns, and it has replaced the version 2
  // document.
  auto doc = json::parse(base::ReadFile(path).value());
  EXPECT_EQ(doc["version"], 1);
  EXPECT_TRUE(doc.contains("written"));
  const std::string key = cacheKey("claude", "", "/bin/claude-y|stat-failed");
  ASSERT_TRUE(doc["efforts"].contains(key)) << doc.dump();
  EXPECT_EQ(doc["efforts"][key]["source"], "cli_probe");
  EXPECT_NE(base::ReadFile(path).value().find("\"claude\\u0000\\u0000/bin/claude-y|stat-failed\""), std::string::npos);

  // A new process reads the answer back without probing.
  auto silent = std::make_shared<ScriptedRunner>();
  Prober q;
  q.Runner = silent;
  q.SetStore(NewFileStore(path));
  EXPECT_EQ(q.EffortFor(bg(), "claude", "", "/bin/claude-y").first.Names(), (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(silent->runs.load(), 0);
}

// Levels are written with a description only when set, and read leniently: a member of the
// wrong type reads as empty and an element that is not an object is skipped.
TEST(Effort, LevelsWrittenAndRead) {
  Effort e;
  e.Provider = "codex";
  e.Source = "cli_probe";
  e.Levels = {{"low", ""}, {"high", "deep"}};
  e.BinaryID = "b";
  const std::string text = e.ToJSON().Marshal();
  // The match runs through the comma after the array, so it also pins compact output and "levels"
  // not being the last member.
  EXPECT_NE(text.find(R"("levels":[{"name":"low"},{"name":"high","description":"deep"}],)"), std::string::npos) << text;
  auto back = Effort::FromJSON(json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Levels, e.Levels);

  // The object has none of the other members, and it still reads as an Effort.
  auto odd = Effort::FromJSON(json::parse(R"({"levels":[{"name":3,"description":"d"},"low",{"name":"x"}]})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Levels, (std::vector<Level>{{"", "d"}, {"x", ""}}));
}

TEST(EffortGate, Validate) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->run = claudeLists;
  Prober p;
  p.Runner = runner;
  p.ClaudeCandidates = std::vector<std::string>{};
  using Verdict = std::pair<bool, std::string>;
  EXPECT_EQ(p.Validate(bg(), "claude", "", "/c", " HIGH "), (Verdict{true, ""}));
  EXPECT_EQ(p.Validate(bg(), "claude", "", "/c", ""), (Verdict{true, ""}));
  // The levels came from the CLI itself, so a name outside them is refused, and the note gives the
  // version and the accepted names.
  EXPECT_EQ(
      p.Validate(bg(), "claude", "", "/c", "max"),
      (Verdict{false,
               R"(reasoning effort "max" is not offered by your installed claude (2.1.7) — it accepts: low, high)"}));
  // A CLI without the control refuses a set effort, while the blank one below passes because
  // nothing would have to be applied.
  EXPECT_EQ(p.Validate(bg(), "gemini", "", "/g", "high"),
            (Verdict{false, R"(gemini exposes no reasoning-effort control, so "high" cannot be applied)"}));
  EXPECT_EQ(p.Validate(bg(), "gemini", "", "/g", ""), (Verdict{true, ""}));

  runner->serve = [](std::string_view) { return ServeOutput{{}, base::Fail("boom")}; };
  // Here the levels are just the shipped fallback, which cannot prove "ultra" wrong, so the effort
  // passes with a warning that carries the probe error.
  EXPECT_EQ(
      p.Validate(bg(), "codex", "gpt-5", "/x", "ultra"),
      (Verdict{true, R"(could not confirm "ultra" against the installed codex (codex app-server probe failed: boom); )"
                     "sending it anyway. Known values: low, medium, high, xhigh"}));
}

TEST(EffortGate, CheckAndLookupOfAMissingCLI) {
  testing::FakeCLI cli;
  cli.HidePrograms();
  auto path = toolpath::Over(cli.Vars());
  EXPECT_EQ(Check(bg(), *path, "claude", "", "anything"), (std::pair<bool, std::string>{true, ""}));
  auto [e, err] = Lookup(bg(), *path, "codex", "gpt-5");
  // A missing codex is reported as unsupported, not given the shipped levels that a failed probe
  // of an installed one would get.
  EXPECT_EQ(e.Source, "unsupported");
  EXPECT_EQ(e.Provider, "codex");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "harness exposes no effort control");
}

TEST(ClaudeProbe, ParseValidValues) {
  // The cases cover a final "and" or "or", any letter case, a space before the colon, three quote
  // styles and a list that ends at the line break. An item with an inner space, "one two", is
  // dropped whole, not split, and "three" survives.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Valid values: low, medium, high, and xhigh.", {"low", "medium", "high", "xhigh"}},
      {"error: VALID VALUES : 'a', \"b\", or `c`\nmore", {"a", "b", "c"}},
      {"valid values: one two, three", {"three"}},
      {"nothing here", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseValidValues(text), want) << text;
}

}  // namespace
}  // namespace tovrani::clicaps
