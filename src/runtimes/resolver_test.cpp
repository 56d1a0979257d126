/*
 * Checks how a resolver turns a model name into a provider and a model: the backend each prefix
 * picks, the exact refusal texts, the hooks it reads from its host, and the life of the
 * llama-server processes behind "gguf:" names. Each test builds its own resolver with New, on an
 * Ollama address meant to answer nothing, and sets the fields its case needs before calling
 * Resolve or Offload. The server tests run a script in place of llama-server and count its starts,
 * so that sharing, reuse and replacement can be read as numbers.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/crypto.hpp"
#include "net/server.hpp"
#include "runtime/local/spawn.hpp"
#include "runtimes/runtimes.hpp"
#include "runtimes/test_util.hpp"

namespace tovrani::runtimes {
namespace {

using testing::RuntimesTest;

// Both the id and the part after the dot are random, so two calls give tokens that differ in both.
std::string NewToken() { return "mulp_" + base::RandomHex(8) + "." + base::Base64UrlEncode(base::RandomBytes(32)); }

class ResolverTest : public RuntimesTest {};

TEST_F(ResolverTest, EachPrefixResolvesToItsBackend) {
  // The token has to be there first: without one for its host, a node: name is refused and not
  // resolved.
  ASSERT_TRUE(peers().AddPeerToken(data(), "peer.example:9000", NewToken(), key_file()));
  // The spaces around the address and the key are deliberate; the cloud case below expects both
  // trimmed.
  auto r = New("http://127.0.0.1:1", " https://cloud.example/v1 ", " default-key ", std::make_shared<base::Timers>(),
               vars(), key_file());
  r->DataDir = data();

  // The prefixes are case-sensitive, so "Claude-cli" goes to Ollama as an ordinary model name. A
  // node: name is split at its first slash, which leaves "qwen/qwen3:8b" whole as the model, and
  // its host is trimmed and put in lower case.
  struct Case {
    std::string name, backend, model;
  } cases[] = {
      {"claude-cli", "claude", "claude-cli"},
      {"claude-cli:opus plan", "claude", "claude-cli:opus plan"},
      {"codex-cli", "codex", "codex-cli"},
      {"Claude-cli", "ollama", "Claude-cli"},
      {"cloud:gpt-4o", "cloud https://cloud.example/v1 default-key", "gpt-4o"},
      {"node: Peer.Example:9000 /qwen/qwen3:8b", "node http://peer.example:9000", "qwen/qwen3:8b"},
      {"llama3:8b", "ollama", "llama3:8b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = r->Resolve(base::Context::Background(), c.name);
    ASSERT_TRUE(res) << res.error().Message();
    // The cloud: and node: prefixes are cut from the model, while an agent keeps its full name,
    // including what follows the colon.
    EXPECT_EQ(res->model, c.model);
    std::string backend;
    if (auto* p = dynamic_cast<cliProvider*>(res->provider.get())) backend = p->kind;
    if (auto* p = dynamic_cast<provider::OpenAICompat*>(res->provider.get()))
      backend = "cloud " + p->BaseURL + " " + p->APIKey;
    if (auto* p = dynamic_cast<nodeProvider*>(res->provider.get())) backend = "node " + p->base;
    // Ollama is recognised by being the resolver's own object and not by type. The check comes
    // last so that it overrides a label set by one of the casts above.
    if (res->provider == r->ollama) backend = "ollama";
    EXPECT_EQ(backend, c.backend);
  }
}

TEST_F(ResolverTest, RefusalsCarryTheirExactTexts) {
  auto r = New("http://127.0.0.1:1", "", "", std::make_shared<base::Timers>(), vars(), key_file());
  r->DataDir = data();
  // A malformed node: name is quoted back as it was typed, while the missing-token text uses the
  // host in normal form, so " Other.Example " appears as other.example, ready for use in the
  // command it suggests.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"gemini-cli", "gemini-cli support is disabled in this build — pick another model"},
      {"gemini-cli-2.5-pro", "gemini-cli support is disabled in this build — pick another model"},
      {"node:nohost", "a remote model looks like node:<host>/<model> — got \"node:nohost\""},
      {"node:/m", "a remote model looks like node:<host>/<model> — got \"node:/m\""},
      {"node:host/", "a remote model looks like node:<host>/<model> — got \"node:host/\""},
      {"node: Other.Example /m",
       "no cluster token for other.example — the peer's owner issues one in Settings ▸ Network Access ▸ Cluster "
       "access, then run: tovrani nodes token other.example <mulp_…>"},
      {"cloud:x", "cloud model \"x\" selected but no cloud base URL is configured"},
      {"gguf:missing.gguf", "GGUF not found: missing.gguf"},
  };
  for (const auto& c : cases) {
    auto res = r->Resolve(base::Context::Background(), c.name);
    ASSERT_FALSE(res) << c.name;
    // The whole text is compared, so any change of wording in a refusal has to be made here as
    // well.
    EXPECT_EQ(res.error().Message(), c.error);
  }
}

// Each resolver reads what its host hands it: a peer's token opens only with the resolver's own
// key file, and "gguf:" names are looked up in the model folders of its own variables.
TEST_F(ResolverTest, KeyFileAndModelFoldersAreTheResolversOwn) {
  ASSERT_TRUE(peers().AddPeerToken(data(), "peer.example", NewToken(), key_file()));
  std::filesystem::create_directories(root() / "other-models");
  WriteBareGGUF("here.gguf");
  // The stream is a temporary, so the file is written and closed by the end of this statement.
  std::ofstream(root() / "other-models" / "elsewhere.gguf") << "GGUF";
  // A llama-server that fails at once: a start shows that the model file was found.
  tovrani::testing::WriteExecutable((root() / "bin").string(), "failing-llama", "#!/bin/sh\nexit 3\n");
  const auto other_vars =
      base::env::Vars::Fixed({{"HOME", (root() / "home").string()},
                              {"TOVRANI_MODELS_DIR", (root() / "other-models").string()},
                              {"TOVRANI_LLAMA_SERVER_BIN", (root() / "bin" / "failing-llama").string()}});
  // A stored token that the resolver's key file cannot open gives the same refusal as a token that
  // was never stored.
  const std::string no_token =
      "no cluster token for peer.example — the peer's owner issues one in Settings ▸ Network Access ▸ Cluster "
      "access, then run: tovrani nodes token peer.example <mulp_…>";
  struct Case {
    const char* name;
    base::env::Vars vars;
    std::filesystem::path key;
    std::string model, error;  // the start of the error; empty: resolves
  } cases[] = {
      {"its own key", vars(), key_file(), "node:peer.example/m", ""},
      {"another key", vars(), root() / "other.key", "node:peer.example/m", no_token},
      {"a model of other variables", vars(), key_file(), "gguf:elsewhere.gguf", "GGUF not found: elsewhere.gguf"},
      {"a model of its own variables", other_vars, key_file(), "gguf:elsewhere.gguf",
       "spawn llama-server for elsewhere.gguf"},
      {"a model of the fixture's variables", other_vars, key_file(), "gguf:here.gguf", "GGUF not found: here.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new resolver for each case keeps servers and settings of one case from affecting the next.
    auto r = New("http://127.0.0.1:1", "", "", std::make_shared<base::Timers>(), c.vars, c.key);
    r->DataDir = data();
    r->SetNextPort(0);
    auto res = r->Resolve(base::Context::Background(), c.model);
    if (c.error.empty()) {
      EXPECT_TRUE(res) << res.error().Message();
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(base::HasPrefix(res.error().Message(), c.error)) << res.error().Message();
    }
  }
}

TEST_F(ResolverTest, CloudRegistryCredentialsReplaceTheDefaults) {
  // No cloud address is given here, which by itself would get the name refused, so a successful
  // Resolve shows that the address came from the hook.
  auto r = New("http://127.0.0.1:1", "", "", std::make_shared<base::Timers>(), vars(), key_file());
  std::string asked;
  r->CloudFor = [&](const std::string& id) {
    asked = id;
    return std::pair<std::string, std::string>{" https://registry.example/v1 ", ""};
  };
  auto res = r->Resolve(base::Context::Background(), "cloud:my-model");
  ASSERT_TRUE(res) << res.error().Message();
  auto* c = dynamic_cast<provider::OpenAICompat*>(res->provider.get());
  ASSERT_NE(c, nullptr);
  // The hook is asked with the name less its "cloud:" prefix.
  EXPECT_EQ(asked, "my-model");
  // The address from the hook is trimmed just like one passed to New.
  EXPECT_EQ(c->BaseURL, "https://registry.example/v1");
  EXPECT_EQ(c->APIKey, "");  // the registry's empty key wins over the default
  EXPECT_EQ(res->model, "my-model");
}

TEST_F(ResolverTest, AgentConfigurationComesFromTheHostHooks) {
  auto r = New("http://127.0.0.1:1", "", "", std::make_shared<base::Timers>(), vars(), key_file());
  r->CLIRoot = "/proj";
  r->CLISelfExec = "/bin/tovrani";
  r->CLIEnableMCP = true;
  r->CLIEnv = {{"TOVRANI_MODEL_URL", "http://127.0.0.1:11434"}};
  r->CLIDelegateModel = [] { return std::string(); };
  // The two approval hooks end up in different places: this answer becomes ApprovalMode in the
  // turn's configuration, the pinned one below is kept on the provider itself.
  r->CLIApprovalFor = [](const std::string&) { return std::string("ask"); };
  // Answers for codex-cli alone, so the expected "auto" also shows that the hook is asked with the
  // model's name.
  r->CLIApprovalPinned = [](const std::string& m) { return m == "codex-cli" ? std::string("auto") : std::string(); };
  r->CLIActiveModel = [](const std::string&) { return std::string("gpt-5"); };
  r->CLIReasoningEffort = [](const std::string&) { return std::string("high"); };
  r->CLIDataDir = "/data/t";
  r->CLISettings = [] {
    auth::Creds c;
    // The opposite of the default, which the second half of the test expects to be true, so the
    // value can only have come from this hook.
    c.cli_harness_settings = false;
    c.handoff_export_timeout_sec = 7;
    c.handoff_export_attempts = 3;
    return c;
  };
  auto res = r->Resolve(base::Context::Background(), "codex-cli");
  ASSERT_TRUE(res);
  auto* p = dynamic_cast<cliProvider*>(res->provider.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pinnedApproval, "auto");
  // The structs are compared whole, so a field with an unexpected value fails the test even if it
  // is not listed here. MCPEnv is the resolver's CLIEnv plus two entries: the delegate model,
  // present even when empty, and the active model, which holds the selected name codex-cli and not
  // the gpt-5 passed as Model.
  runtime::cli::Config want{.Root = "/proj",
                            .SelfExec = "/bin/tovrani",
                            .EnableMCP = true,
                            .MCPEnv = {{"TOVRANI_MODEL_URL", "http://127.0.0.1:11434"},
                                       {"TOVRANI_DELEGATE_MODEL", ""},
                                       {"TOVRANI_ACTIVE_MODEL", "codex-cli"}},
                            .ApprovalMode = "ask",
                            .Provider = "codex",
                            .Model = "gpt-5",
                            .ReasoningEffort = "high",
                            .DataDir = "/data/t",
                            .HarnessSettings = false,
                            .ExportTimeoutSec = 7,
                            .ExportAttempts = 3,
                            .Agents = r->CLIAgents};  // the turns share the resolver's agents
  EXPECT_EQ(p->cfg, want);
  // Without settings the turn runs under their defaults.
  r->CLISettings = nullptr;
  // The same resolver is used again, so this also shows that the settings hook is read at each
  // Resolve and not remembered from the first.
  auto plain = r->Resolve(base::Context::Background(), "claude-cli");
  ASSERT_TRUE(plain);
  // The reference points into the provider that plain owns, so plain has to live until the last
  // check on cfg.
  const auto& cfg = dynamic_cast<cliProvider*>(plain->provider.get())->cfg;
  EXPECT_TRUE(cfg.HarnessSettings);
  EXPECT_EQ(cfg.ExportTimeoutSec, 0);
  EXPECT_EQ(r->CLIEnv.size(), 1u);  // the shared map is copied, never changed
}

TEST_F(ResolverTest, ConcurrentResolvesOfOneModelStartOneServerAndOffloadStopsIt) {
  WriteStubLlama();
  WriteBareGGUF("tiny.gguf");
  auto r = New("http://127.0.0.1:1", "", "", std::make_shared<base::Timers>(), vars(), key_file());
  r->SetNextPort(0);

  // A server that never gets ready ends the test with an error after three minutes and does not
  // hang it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(3));
  // Sized before the threads start: each turn writes only its own slot, and the vector does not
  // move while they run.
  std::vector<base::Result<Resolved>> results(4);
  {
    std::vector<std::jthread> turns;
    for (auto& slot : results) turns.emplace_back([&, ctx = ctx] { slot = r->Resolve(ctx, "gguf:tiny.gguf"); });
  }
  for (const auto& res : results) {
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->model, "local");
    // One shared provider object means that all four turns talk to the same server, and the start
    // count below confirms that no second one was launched and dropped.
    EXPECT_EQ(res->provider, results[0]->provider);
  }
  EXPECT_EQ(StubStarts(), 1);
  auto* client = dynamic_cast<provider::OpenAICompat*>(results[0]->provider.get());
  ASSERT_NE(client, nullptr);
  std::string url = client->BaseURL;
  ASSERT_TRUE(runtime::local::Healthy(url));

  // A healthy pooled server is reused.
  auto again = r->Resolve(ctx, "gguf:tiny.gguf");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->provider, results[0]->provider);
  EXPECT_EQ(StubStarts(), 1);

  // A server that died is replaced by a new one on a later port; the next port in line is held
  // by another program's listener (one this test binds and holds, so no neighbour of ours can
  // own it), so it is passed over without a start on it.
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  net::Server other;
  ASSERT_TRUE(other.Listen("127.0.0.1:0"));
  int held = std::stoi(other.Addr().substr(other.Addr().rfind(':') + 1));
  // Points the search at the occupied port, so the resolver has to step over it to find a free
  // one.
  r->SetNextPort(held);
  // The server is stopped behind the resolver's back, by port and not through Offload, so the next
  // Resolve has to find out for itself that the pooled one is dead.
  ASSERT_TRUE(r->Servers->Stop(port));
  // The old address must have stopped answering before the next Resolve, or the pooled server
  // could still pass as healthy and be reused.
  ASSERT_TRUE(testing::Eventually([&] { return !runtime::local::Healthy(url); }));
  auto respawned = r->Resolve(ctx, "gguf:tiny.gguf");
  ASSERT_TRUE(respawned) << respawned.error().Message();
  EXPECT_NE(respawned->provider, results[0]->provider);
  std::string new_url = dynamic_cast<provider::OpenAICompat&>(*respawned->provider).BaseURL;
  // A strictly higher port shows that the held one was skipped, and a total of two starts that no
  // launch was wasted on it.
  EXPECT_GT(std::stoi(new_url.substr(new_url.rfind(':') + 1)), held);
  EXPECT_EQ(StubStarts(), 2);

  ASSERT_TRUE(r->Offload(ctx, "gguf:tiny.gguf"));
  // The process may take a moment to end after Offload returns, so its address is polled and not
  // checked once.
  EXPECT_TRUE(testing::Eventually([&] { return !runtime::local::Healthy(new_url); }));
}

// A turn waiting for another turn's server start gives up when its own context ends.
TEST_F(ResolverTest, AWaitingTurnReturnsWhenItsOwnContextEnds) {
  // A llama-server that never becomes ready: the first turn's start waits until cancelled.
  auto bin = root() / "bin";
  // The script logs its start and then lets sleep take over its own process, so stopping the
  // spawned process leaves no sleeping child behind.
  tovrani::testing::WriteExecutable(bin.string(), "llama-server",
                                    "#!/bin/sh\necho start >> \"$(dirname \"$0\")/starts.log\"\nexec sleep 300\n");
  WriteBareGGUF("slow.gguf");
  auto r = New("http://127.0.0.1:1", "", "", std::make_shared<base::Timers>(), vars(), key_file());
  r->SetNextPort(0);
  auto [first_ctx, cancel_first] = base::WithCancel(base::Context::Background());
  // Starts out as a failure with a text of its own, so a turn that never ran would not pass for a
  // cancelled one below.
  base::Result<Resolved> first = base::Fail("not run");
  std::jthread first_turn([&, ctx = first_ctx] { first = r->Resolve(ctx, "gguf:slow.gguf"); });
  // The second turn may begin only once the first one's start is under way; otherwise it could
  // become the one that launches the server.
  ASSERT_TRUE(testing::Eventually([&] { return StubStarts() == 1; }));

  auto [second_ctx, cancel_second] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto second = r->Resolve(second_ctx, "gguf:slow.gguf");
  ASSERT_FALSE(second);
  // The waiting turn names what it waited for and reports its own 200 ms deadline; the first turn
  // has no deadline at all.
  EXPECT_EQ(second.error().Message(), "waiting for the llama-server of slow.gguf: context deadline exceeded");

  // Must come before the join, because the first turn goes on waiting for its server until it is
  // cancelled.
  cancel_first();
  first_turn.join();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("startup canceled"), std::string::npos) << first.error().Message();
  // Still one start: the turn that gave up waiting did not launch a server of its own.
  EXPECT_EQ(StubStarts(), 1);
}

TEST_F(ResolverTest, OffloadLeavesAgentsCloudAndPeerModelsAlone) {
  // The Ollama address answers nothing: any unload attempt would fail.
  auto r = New("http://127.0.0.1:1", "", "", std::make_shared<base::Timers>(), vars(), key_file());
  auto ctx = base::Context::Background();
  // Each of these succeeds with nothing to do, even a "gguf:" model that was never started and a
  // peer for which no token is stored.
  for (const char* name :
       {"gguf:never-started.gguf", "claude-cli", "codex-cli", "cloud:x", "node:peer.example/qwen3"}) {
    auto st = r->Offload(ctx, name);
    EXPECT_TRUE(st) << name << ": " << st.error().Message();
  }
  // A plain name does go to Ollama, and the failure there shows that the successes above did not
  // come from an address that happened to answer.
  EXPECT_FALSE(r->Offload(ctx, "llama3:8b"));
}

}  // namespace
}  // namespace tovrani::runtimes
