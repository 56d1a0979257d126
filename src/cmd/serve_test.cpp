/*
 * Checks how serve settles its bind address, model server URL, model names and command line flags,
 * and that the engine and the web server work on the same shared objects. The resolver tests fill
 * a FakeProcess, pass its Env to the function under test and compare the result, with standard
 * error or the variables where they matter. The last test runs a real engine and a real web server
 * on loopback ports chosen by the system and talks to both over HTTP. Order matters there: the
 * objects are shared before either side is built, and the shell is reconfigured after the engine
 * has started.
 */
#include "cmd/serve.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "authz/authz.hpp"
#include "base/secret.hpp"
#include "base/strings.hpp"
#include "fakes/test_support.hpp"
#include "live/routes.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"
#include "supervisor/supervisor.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::cmd {
namespace {

namespace fs = std::filesystem;

// A fixed process for the resolvers: variables, settings, interfaces and model names, with
// everything written to standard error kept.
struct FakeProcess {
  // The transparent comparator lets env() look up a string_view without first building a string.
  std::map<std::string, std::string, std::less<>> vars;
  auth::Creds creds;
  std::vector<IfaceAddr> ifaces;
  std::vector<std::string> models;
  std::string err;
  std::vector<std::string> asked;  // model server URLs asked

  // The closures hold this, so the Env must not outlive its FakeProcess. They read the fields when
  // called, so a change made after env() is still seen.
  Env env() {
    Env e;
    // A variable set to the empty string comes back as a present value, distinct from an unset
    // one. The empty port case depends on that difference.
    e.get = [this](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // Writes go to the map that get reads, so a test can compare vars afterwards to see exactly
    // what was set.
    e.set = [this](std::string_view n, std::string_view v) { vars[std::string(n)] = std::string(v); };
    e.settings = [this] { return creds; };
    e.interfaces = [this] { return ifaces; };
    // The URL is recorded before the answer is given, so a test can show both which server was
    // asked and that none was.
    e.list_models = [this](const std::string& url) {
      asked.push_back(url);
      return models;
    };
    e.err = [this](std::string_view t) { err += t; };
    return e;
  }
};

// Compared as a whole, trailing newline included, so a change of wording in the resolver has to be
// repeated here.
constexpr std::string_view kLanWarning =
    "tovrani: network_mode=\"lan\" is not allowed yet (deferred behind TLS + token scopes, see TOV-LAN-MODE-001) — "
    "falling back to loopback. Use network_mode=\"tailscale\" for remote access today, or TOVRANI_ADDR for an explicit "
    "operator override.\n";
constexpr std::string_view kTailnetWarning =
    "tovrani: network_mode=tailscale but no tailnet IP found — is tailscale up? falling back to loopback\n";

// The rows fix the precedence: a non-blank TOVRANI_ADDR beats the mode and the port, and does so
// without a warning even in lan mode. Otherwise the mode picks the host, and the port comes from
// TOVRANI_PORT or is 8810.
TEST(ResolveBindAddrTest, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::string mode;
    std::vector<IfaceAddr> ifaces;
    std::string want;
    std::string_view warning;
  };
  const std::vector<IfaceAddr> tailnet = {{"127.0.0.1"}, {"192.168.1.4"}, {"100.101.2.3"}};
  const std::vector<Case> cases = {
      {"default", {}, "", {}, "127.0.0.1:8810", ""},
      {"localhost mode", {}, "localhost", tailnet, "127.0.0.1:8810", ""},
      {"explicit address wins, trimmed, unchecked",
       {{"TOVRANI_ADDR", " 0.0.0.0:9000 "}, {"TOVRANI_PORT", "1"}},
       "lan",
       {},
       "0.0.0.0:9000",
       ""},
      {"blank address falls through", {{"TOVRANI_ADDR", "  "}}, "", {}, "127.0.0.1:8810", ""},
      {"port as given, not trimmed", {{"TOVRANI_PORT", " 9000"}}, "", {}, "127.0.0.1: 9000", ""},
      {"empty port is the default", {{"TOVRANI_PORT", ""}}, "", {}, "127.0.0.1:8810", ""},
      {"lan warns and stays on loopback", {{"TOVRANI_PORT", "9999"}}, "lan", {}, "127.0.0.1:9999", kLanWarning},
      {"all", {}, "all", {}, "127.0.0.1:8810", kLanWarning},
      {"public in capitals", {}, " PUBLIC ", {}, "127.0.0.1:8810", kLanWarning},
      {"0.0.0.0", {}, "0.0.0.0", {}, "127.0.0.1:8810", kLanWarning},
      {"tailnet in any case with blanks", {}, "  Tailnet ", tailnet, "100.101.2.3:8810", ""},
      {"tailscale with port", {{"TOVRANI_PORT", "7000"}}, "tailscale", tailnet, "100.101.2.3:7000", ""},
      {"tailscale without a tailnet address", {}, "tailscale", {{"10.0.0.2"}}, "127.0.0.1:8810", kTailnetWarning},
      {"unknown mode is silent loopback", {}, "intranet", tailnet, "127.0.0.1:8810", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new process for each row keeps one row's warning out of the next row's comparison.
    FakeProcess p;
    p.vars = c.vars;
    p.creds.network_mode = c.mode;
    p.ifaces = c.ifaces;
    EXPECT_EQ(ResolveBindAddr(p.env()), c.want);
    EXPECT_EQ(p.err, c.warning);
  }
}

TEST(TailscaleIPTest, FirstMaskedIPv4InTheTailnetRange) {
  struct Case {
    const char* name;
    std::vector<IfaceAddr> ifaces;
    std::string want;
  };
  // The second member of IfaceAddr tells whether the address has a mask. Rows that leave it out
  // are accepted, so it defaults to true.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"first of two in range, in system order",
       {{"127.0.0.1"}, {"192.168.1.5"}, {"100.90.0.1"}, {"100.64.0.1"}},
       "100.90.0.1"},
      {"lower edge", {{"100.64.0.0"}}, "100.64.0.0"},
      {"upper edge", {{"100.127.255.255"}}, "100.127.255.255"},
      {"just above", {{"100.128.0.1"}}, ""},
      {"just below", {{"100.63.255.255"}}, ""},
      {"IPv4-mapped IPv6 counts", {{"::ffff:100.77.1.2"}}, "100.77.1.2"},
      {"tailnet IPv6 does not", {{"fd7a:115c:a1e0::1"}, {"fe80::1"}}, ""},
      {"an address without a mask is skipped", {{"100.70.0.1", false}, {"100.71.0.1", true}}, "100.71.0.1"},
      {"garbage is skipped", {{"not-an-ip"}, {""}, {"100.80.0.9"}}, "100.80.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcess p;
    p.ifaces = c.ifaces;
    EXPECT_EQ(TailscaleIP(p.env()), c.want);
  }
}

TEST(TailscaleIPTest, RealInterfacesHaveLoopback) {
  bool loopback = false;
  for (const IfaceAddr& a : SystemInterfaces()) loopback = loopback || a.ip == "127.0.0.1";
  EXPECT_TRUE(loopback);
}

// The steps build on each other: values set earlier stay in place, so each new source is shown to
// override the one below it.
TEST(ModelResolversTest, Table) {
  FakeProcess p;
  EXPECT_EQ(ModelURL(p.env()), "http://127.0.0.1:11434");
  // Blanks and every trailing slash are dropped, so both slashes of "11434//" go.
  p.creds.ollama_url = " http://box:11434// ";
  EXPECT_EQ(ModelURL(p.env()), "http://box:11434");
  p.vars["TOVRANI_MODEL_URL"] = " http://127.0.0.1:9/ ";
  EXPECT_EQ(ModelURL(p.env()), "http://127.0.0.1:9");
  // A blank variable counts as unset, which brings back the URL from the settings.
  p.vars["TOVRANI_MODEL_URL"] = " ";
  EXPECT_EQ(ModelURL(p.env()), "http://box:11434");

  EXPECT_EQ(BrainModel(p.env()), "qwen3:4b");
  p.vars["TOVRANI_MODEL"] = " llama3 ";
  EXPECT_EQ(BrainModel(p.env()), "llama3");

  // The default model: environment, settings, then the model server's first name.
  FakeProcess q;
  // The empty first name must be passed over, so the answer is "first" and not "".
  q.models = {"", "first", "second"};
  auth::Creds creds;
  EXPECT_EQ(ResolveDefaultModel(creds, q.env()), "first");
  ASSERT_EQ(q.asked.size(), 1u);
  EXPECT_EQ(q.asked[0], "http://127.0.0.1:11434");
  creds.model_name = " qwen3:8b ";
  EXPECT_EQ(ResolveDefaultModel(creds, q.env()), "qwen3:8b");
  // A path to a model file turns into "gguf:" plus its file name, without the folder.
  creds.model_name = "/models/x.gguf";
  EXPECT_EQ(ResolveDefaultModel(creds, q.env()), "gguf:x.gguf");
  q.vars["TOVRANI_MODEL"] = "env-model";
  EXPECT_EQ(ResolveDefaultModel(creds, q.env()), "env-model");
  EXPECT_EQ(q.asked.size(), 1u);  // the server is asked only when nothing else names a model
  // With no name from any source the result is empty. Unlike BrainModel, this resolver has no
  // built-in name to fall back on.
  FakeProcess none;
  EXPECT_EQ(ResolveDefaultModel(auth::Creds{}, none.env()), "");

  // The sources are added from weakest to strongest: tovrani_delegate_model, then delegate_model,
  // then the environment. The weaker ones stay set, so each new result proves precedence.
  auth::Creds d;
  FakeProcess r;
  EXPECT_EQ(DelegateModel(d, r.env()), "");
  d.tovrani_delegate_model = " old ";
  EXPECT_EQ(DelegateModel(d, r.env()), "old");
  d.delegate_model = "new";
  EXPECT_EQ(DelegateModel(d, r.env()), "new");
  r.vars["TOVRANI_DELEGATE_MODEL"] = " env ";
  EXPECT_EQ(DelegateModel(d, r.env()), "env");
}

TEST(ApplyServeFlagsTest, Table) {
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array.
  char tmpl[] = "/tmp/tovrani-flags-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // Relative paths are expected to resolve against this directory, so the wanted value for
  // "rel/./d" is built from it.
  const std::string cwd = fs::current_path().string();
  const std::string file = (dir / "file").string();
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // rows use it.
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    Words args;
    std::string error;  // "" = ok
    std::map<std::string, std::string, std::less<>> want;
    // True where the usage text is expected on standard error: for help and for options that do
    // not parse. A bad root is an error without the list.
    bool option_list = false;
    bool help = false;
  };
  // Parsing is complete before anything is applied, so "--data /d -help" sets no variable.
  // Applying then goes in order, data before root, which is why a bad root still leaves
  // TOVRANI_DATA_DIR set. Parse errors name an option with one dash however it was typed: "--port"
  // is reported as "-port".
  const std::vector<Case> cases = {
      {"nothing", {}, "", {}},
      {"relative data made absolute", {"--data", "rel/./d"}, "", {{"TOVRANI_DATA_DIR", cwd + "/rel/d"}}},
      {"one dash and =, trailing slash dropped", {"-data=/abs/x/"}, "", {{"TOVRANI_DATA_DIR", "/abs/x"}}},
      {"blank data is ignored", {"--data", "   "}, "", {}},
      {"root that exists", {"--root", dir.string() + "/"}, "", {{"TOVRANI_LAUNCH_CWD", dir.string()}}},
      {"both",
       {"--root=" + dir.string(), "--data", " /d "},
       "",
       {{"TOVRANI_DATA_DIR", "/d"}, {"TOVRANI_LAUNCH_CWD", dir.string()}}},
      {"missing root", {"--root", "/nonexistent"}, R"(--root "/nonexistent" is not a directory)", {}},
      {"root that is a file", {"--root", file}, "--root \"" + file + "\" is not a directory", {}},
      {"data is applied before a bad root",
       {"--data", "/d", "--root", "/nonexistent"},
       R"(--root "/nonexistent" is not a directory)",
       {{"TOVRANI_DATA_DIR", "/d"}}},
      {"stops at the first non-option", {"extra", "--data", "/d"}, "", {}},
      {"help shows the option list", {"-h"}, "", {}, true, true},
      {"--help too", {"--help"}, "", {}, true, true},
      {"help after an option", {"--data", "/d", "-help"}, "", {}, true, true},
      {"unknown option", {"--port", "1"}, "flag provided but not defined: -port", {}, true},
      {"missing value", {"--data"}, "flag needs an argument: -data", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcess p;
    auto st = ApplyServeFlags(c.args, p.env());
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      // A successful result carries a flag that is true when help was asked for.
      EXPECT_EQ(*st, c.help);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // Checked after failures too. The map starts empty, so it must hold exactly what the flags set
    // and nothing else.
    EXPECT_EQ(p.vars, c.want);
    if (c.option_list) {
      EXPECT_TRUE(base::Contains(p.err, "Usage of serve:")) << p.err;
      EXPECT_TRUE(base::Contains(p.err, "data directory (default: the OS user data dir; same as TOVRANI_DATA_DIR)"));
    } else {
      EXPECT_EQ(p.err, "");
    }
  }
  fs::remove_all(dir);
}

// Under serve the engine and the web server share one shell: the one set on it is what the
// engine's shell tool runs, what its settings page reports and what the setup report shows.
TEST(ServeWiring, EngineAndWebServerShareOneShell) {
  // Declared first, so these folders are destroyed after the objects below that work in them.
  testing::TempDir data, home, root, tools;
  const auto vars = base::env::Vars::Fixed({{"HOME", home.path()}, {"TOVRANI_DATA_DIR", data.path()}});
  engine::Deps engine_deps = ServeEngineDeps(vars);
  live::Deps web = WebDeps(ServeDeps{}, vars, "127.0.0.1:0", "http://127.0.0.1:9");
  web.probes = false;
  web.launch_cwd = root.path();
  // Has to run before engine::Start and live::Build, since both take the shared objects from these
  // two structs.
  ShareWithEngine(web, engine_deps);
  ASSERT_TRUE(engine_deps.shells);
  EXPECT_EQ(web.shells, engine_deps.shells);
  // One peer catalogs object: a token changed on the web page empties what the engine reads.
  ASSERT_TRUE(engine_deps.peers);
  EXPECT_EQ(web.peers, engine_deps.peers);
  // One record of the model servers: a llama-server or Ollama either starts, the other sees and stops.
  ASSERT_TRUE(engine_deps.servers);
  EXPECT_EQ(web.servers, engine_deps.servers);

  std::shared_ptr<supervisor::Supervisor> sup;
  std::shared_ptr<runtime::local::Servers> card_servers;  // what the engine's runtime card starts and stops
  engine::Hooks hooks = engine::DefaultHooks();
  // Copies the supervisor and the servers record out of the gateway while the engine is being
  // built, so the test can later call a tool the way the engine does.
  hooks.Built = [&sup, &card_servers](const auto&, const gateway::Gateway& gw, const auto&) {
    sup = gw.Shared.Sup;
    card_servers = gw.Shared.Servers;
  };
  engine::Options o;
  o.Bind = "127.0.0.1:0";
  o.Data = data.path();
  o.Root = root.path();
  o.OllamaURL = "http://127.0.0.1:9";
  o.Quiet = true;
  auto started = engine::Start(o, engine_deps, hooks);
  ASSERT_TRUE(started) << started.error().Message();
  // Still null if the hook never ran, in which case the calls below would have nothing to work on.
  ASSERT_TRUE(sup);
  EXPECT_EQ(card_servers, engine_deps.servers);
  // The engine's tools configured it from the settings as they were built.
  EXPECT_EQ(engine_deps.shells->CurrentOptions().DataDir, data.path());

  const std::string sh = tools.Script("sh", "echo shared-shell \"$@\"\n");
  // Done after the start because building the engine's tools configures the shell from the
  // settings, which would replace options given earlier.
  engine_deps.shells->Configure(
      {.DataDir = data.path(), .ToolPath = toolpath::Over(base::env::Vars::Fixed({{"PATH", tools.path()}}))});
  // A failed request comes back as a JSON string with the error, and a body that does not parse as
  // null, so the dumps in the checks below show what went wrong.
  auto get = [](const std::string& url) {
    net::ClientRequest req;
    req.method = "GET";
    req.url = url;
    auto r = net::Client{}.Do(base::Context::Background(), req);
    if (!r) return base::json::Json(r.error().Message());
    return base::json::Parse(r->ReadAll().value_or("")).value_or(base::json::Json());
  };

  auto ran = sup->CallToolFor(base::Context::Background(), "cli_exec", {{"command", "echo hi"}},
                              authz::Subject{.Session = "serve-shell"});
  ASSERT_FALSE(ran.Err) << ran.Err->Message();
  const auto result = base::json::Parse(ran.Text);
  ASSERT_TRUE(result) << ran.Text;
  // The shell got "-c" and "echo hi" as arguments and echoed them after its marker. A real shell
  // would have printed just "hi".
  EXPECT_EQ((*result)["stdout"], "shared-shell -c echo hi\n") << ran.Text;

  const auto page = get(started->url + "/api/system/shell");
  EXPECT_EQ(page["path"], sh) << page.dump();
  EXPECT_EQ(page["source"], "default");

  // web is moved from here and must not be used again. engine_deps keeps its own pointers to the
  // shared objects.
  auto built = live::Build(std::move(web));
  ASSERT_TRUE(built) << built.error().Message();
  // The web server's own "gguf:" models (the node's resolver) start on it too.
  EXPECT_EQ(built->server->cluster.backends.servers, engine_deps.servers);
  net::Server server(built->handler);
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  ASSERT_TRUE(server.Start());
  // This goes to the web server, while the settings page above came from the engine's address.
  // Both must name the same sh.
  const auto detect = get("http://" + server.Addr() + "/api/setup/detect");
  EXPECT_EQ(detect["bash"]["path"], sh) << detect.dump();

  // The peers' catalogs too: the web page lists what the engine's object cached (an unreachable
  // peer, stamped by the engine's clock), and a token it stores empties that cache.
  const std::string peer = "127.0.0.1:1", token = "mulp_0a1b2c3d.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const auto key = base::secret::KeyPath(vars);
  // A fixed time of 1000 works as a mark: an entry with that stamp came from the call made with
  // this clock.
  const runtimes::PeerClock long_ago = [] { return int64_t{1000}; };
  ASSERT_TRUE(engine_deps.peers->AddPeerToken(data.path(), peer, token, key));
  // This call fills the cache with the one entry that the web page is then expected to list.
  ASSERT_EQ(engine_deps.peers->PeerModels(base::Context::Background(), data.path(), "", {}, key, long_ago).size(), 1u);
  const auto links = get("http://" + server.Addr() + "/api/node/links");
  ASSERT_EQ(links["links"].size(), 1u) << links.dump();
  EXPECT_EQ(links["links"][0]["checked_at"], 1000) << links.dump();
  net::ClientRequest add;
  add.method = "POST";
  add.url = "http://" + server.Addr() + "/api/node/links";
  // The host and token are the same as before, so the new store itself, and not a different value,
  // must be what drops the cached entry.
  add.body = base::json::Json{{"host", peer}, {"token", token}}.dump();
  add.header.Set("Content-Type", "application/json");
  auto added = net::Client{}.Do(base::Context::Background(), add);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->status, 200) << added->ReadAll().value_or("");
  const auto after = engine_deps.peers->PeerModels(base::Context::Background(), data.path(), "", {}, key, long_ago);
  ASSERT_EQ(after.size(), 1u);
  // An entry left over from the first call would still carry 1000, so a different stamp shows that
  // it was replaced after the post.
  EXPECT_NE(after[0].CheckedAt, 1000);
  server.Stop();
  started->stop();
}

}  // namespace
}  // namespace tovrani::cmd
