/*
 * Pins the behaviour of the user MCP server registry, from name rules and ${VAR} expansion to the
 * exact bytes of the saved file. The functions that need no file are mostly checked by tables of
 * input and expected output, with the input streamed into the failure message so a broken row can
 * be found. Tests that touch the disk use a fixture that gives each test a fresh temporary
 * directory, so none depends on what another left behind. Expansion is checked against a fixed set
 * of variables instead of whatever the machine running the tests has set.
 */
#include "registry/user_mcp.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/files.hpp"

namespace tovrani::registry {
namespace {

namespace fs = std::filesystem;

class UserMCPFile : public ::testing::Test {
 protected:
  // Only the directory is created here. path_ names a file that does not exist yet, which the
  // tests of a missing file depend on.
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/usermcp-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ / "mcp_servers.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The result is dereferenced unchecked, so call this after a save or Write has created the file.
  std::string Read() { return *base::ReadFile(path_); }
  // Replaces the whole content. The temporary stream closes at the end of the statement, so the
  // text is on file before the next read.
  void Write(const std::string& s) { std::ofstream(path_) << s; }

  fs::path dir_;
  fs::path path_;
};

// A name starts with a lowercase letter or a digit; - and _ may follow but not lead. The two long
// rows fix the limit: 41 characters pass, 42 do not.
TEST(UserMCPName, Table) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},
      {"fs", true},
      {"0x_y-z", true},
      {std::string(41, 'a'), true},
      {std::string(42, 'a'), false},
      {"", false},
      {"-a", false},
      {"_a", false},
      {"Ab", false},
      {"a.b", false},
      {"a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidServerName(c.name), c.ok) << c.name;
}

// The type is matched after trimming and lowercasing. One that is not recognised counts as absent,
// and the URL then decides: "websocket" gives http with a URL and stdio without. An explicit stdio
// wins even when a URL is present.
TEST(UserMCPTransport, Table) {
  struct Case {
    std::string type, url, want;
  } cases[] = {
      {"  SSE ", "", "sse"},
      {"", "https://x", "http"},
      {"", "", "stdio"},
      {"websocket", "https://x", "http"},
      {"websocket", "", "stdio"},
      {"stdio", "https://x", "stdio"},
      {"Streamable-HTTP", "", "http"},
      {"streamable_http", "", "http"},
  };
  for (const auto& c : cases) {
    UserMCPServer s;
    s.Type = c.type;
    s.URL = c.url;
    EXPECT_EQ(s.Transport(), c.want) << c.type << " " << c.url;
  }
}

// Text that is not a well-formed reference passes through as written: no braces, a name starting
// with a digit, a dash without its colon, or no closing brace. A doubled dollar is no escape: in
// "$${UMCP_SET}" the first dollar stays and the reference after it still expands, giving "$val".
TEST(UserMCPExpand, Table) {
  const auto vars = base::env::Vars::Fixed({{"UMCP_SET", "val"}, {"UMCP_EMPTY", ""}});
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain $UMCP_SET", "plain $UMCP_SET"},
      {"${UMCP_SET}", "val"},
      {"${UMCP_UNSET}", ""},
      {"${UMCP_UNSET:-a}", "a"},
      {"${UMCP_EMPTY:-a}", "a"},
      {"${UMCP_SET:-a}", "val"},
      {"x${UMCP_SET}y${UMCP_UNSET}z", "xvalyz"},
      {"${UMCP_SET-a}", "${UMCP_SET-a}"},
      {"${1ABC}", "${1ABC}"},
      {"${UMCP_SET", "${UMCP_SET"},
      {"$${UMCP_SET}", "$val"},
      {"${UMCP_UNSET:-}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandVars(c.in, vars), c.want) << c.in;
}

// Masked query keys come out sorted, so "token=abc&a=1" turns into a before token. When the URL
// cannot be parsed, as with "::bad?token=abc", the whole query is replaced, names included. Port,
// escaped path and fragment stay as they were.
TEST(UserMCPMask, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://u:p@api.example.com/mcp?token=abc&a=1", "https://•••@api.example.com/mcp?a=•••&token=•••"},
      {"https://user@h.example/p?b=2&a=1#frag", "https://•••@h.example/p?a=•••&b=•••#frag"},
      {"https://h.example/mcp", "https://h.example/mcp"},
      {"https://h.example:8443/a%20b?x=1", "https://h.example:8443/a%20b?x=•••"},
      {"   ", "   "},
      {"", ""},
      {"::bad?token=abc", "::bad?•••"},
      {"::bad", "::bad"},
      {"https://h.example/p?", "https://h.example/p?"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLSecrets(c.in), c.want) << c.in;
}

TEST(UserMCPSpec, StdioAndHTTP) {
  const auto vars = base::env::Vars::Fixed({{"UMCP_TOKEN", "sekrit"}});
  UserMCPServer stdio;
  stdio.Command = "npx";
  stdio.Env = {{"K", "${UMCP_TOKEN}"}};
  // Off on purpose: the spec below must still say enabled, because ToSpec does not look at this
  // member. Leaving out disabled servers is the job of LoadUserMCP.
  stdio.Enabled = false;
  // Set so the check below proves that a stdio spec drops the flag, while the remote server
  // further down keeps it.
  stdio.OAuth = true;
  ServiceSpec s = stdio.ToSpec("fs", vars);
  EXPECT_EQ(s.ID, "mcp-fs");
  EXPECT_EQ(s.Kind, "mcp_stdio");
  EXPECT_EQ(s.Surface, "mcp");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Command, std::vector<std::string>{"npx"});
  EXPECT_EQ(s.Env.at("K"), "sekrit");
  EXPECT_FALSE(s.OAuth);

  UserMCPServer http;
  http.URL = "https://h/${UMCP_UNSET_PATH:-mcp}";
  http.Headers = {{"Authorization", "Bearer ${UMCP_TOKEN}"}};
  http.OAuth = true;
  http.Type = "sse";
  s = http.ToSpec("remote", vars);
  EXPECT_EQ(s.Kind, "mcp_sse");
  EXPECT_EQ(s.URL, "https://h/mcp");
  EXPECT_EQ(s.Headers.at("Authorization"), "Bearer sekrit");
  EXPECT_TRUE(s.OAuth);
  EXPECT_TRUE(s.Command.empty());
}

// Compares whole files, so a change in member order, indentation or escaping fails here. The
// second save must also leave the first server's entry exactly as it was.
TEST_F(UserMCPFile, SaveWritesExactBytesOwnerOnly) {
  UserMCPServer fs_server;
  fs_server.Command = "bash";
  fs_server.Args = {"-c", "true"};
  ASSERT_TRUE(SaveUserMCPServer(path_, "fs", fs_server));
  EXPECT_EQ(Read(),
            "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"bash\",\n      \"args\": [\n"
            "        \"-c\",\n        \"true\"\n      ]\n    }\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // st_mode holds the file type as well, so everything but the permission bits is masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  UserMCPServer gh;
  gh.Type = "http";
  gh.URL = "https://x/${GH_TOKEN}";
  gh.Headers = {{"A", "<b>"}};
  gh.Enabled = false;
  gh.OAuth = true;
  ASSERT_TRUE(SaveUserMCPServer(path_, "gh", gh));
  EXPECT_EQ(Read(),
            "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"bash\",\n      \"args\": [\n"
            "        \"-c\",\n        \"true\"\n      ]\n    },\n    \"gh\": {\n      \"type\": \"http\",\n"
            "      \"url\": \"https://x/${GH_TOKEN}\",\n      \"headers\": {\n        \"A\": \"\\u003cb\\u003e\"\n"
            "      },\n      \"enabled\": false,\n      \"oauth\": true\n    }\n  }\n}");
  auto back = readUserMCP(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("gh").Headers.at("A"), "<b>");
  EXPECT_EQ(back->at("gh").Enabled, std::optional<bool>(false));
  // A server saved without the member must read back as absent, not as true, or the next save
  // would add an "enabled" line to it.
  EXPECT_FALSE(back->at("fs").Enabled.has_value());
}

TEST_F(UserMCPFile, SaveRefusals) {
  UserMCPServer s;
  s.URL = "https://x";
  auto st = SaveUserMCPServer(path_, "Bad", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "server name \"Bad\" must be lowercase letters, digits, - or _");
  // The name is valid this time, so the refusal can come only from the server having neither
  // command nor url.
  st = SaveUserMCPServer(path_, "ok", UserMCPServer{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "give either a command (npx/uvx/path) for a local server or a url for a remote one");
  // A refused save must not leave a file behind.
  EXPECT_FALSE(fs::exists(path_));

  // The server is valid here, so the failure comes from the existing file. Since a save keeps the
  // other entries, it has to stop when it cannot read them, and the broken text must survive for
  // the user to repair.
  Write("{not json");
  st = SaveUserMCPServer(path_, "ok", s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("parse " + path_.string() + ": ")) << st.error().Message();
  EXPECT_EQ(Read(), "{not json");
}

TEST_F(UserMCPFile, ReadShapes) {
  EXPECT_TRUE(readUserMCP(path_)->empty());
  Write("{\"other\": 1}");
  EXPECT_TRUE(readUserMCP(path_)->empty());
  Write("{\"mcpServers\": null}");
  EXPECT_TRUE(readUserMCP(path_)->empty());
  Write("{\"MCPSERVERS\": {\"a\": {\"COMMAND\": \"x\", \"extra\": 1}}}");
  auto r = readUserMCP(path_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("a").Command, "x");
  // One member of the wrong type fails the whole read instead of dropping just that server.
  Write("{\"mcpServers\": {\"a\": {\"args\": \"x\"}}}");
  EXPECT_FALSE(readUserMCP(path_));
  // create_symlink fails if the path is taken, so the regular file goes first.
  fs::remove(path_);
  fs::create_symlink("/etc/passwd", path_);
  EXPECT_FALSE(readUserMCP(path_));
}

TEST_F(UserMCPFile, DeleteMissingFileCreatesEmptyMap) {
  ASSERT_TRUE(DeleteUserMCPServer(path_, "nope"));
  EXPECT_EQ(Read(), "{\n  \"mcpServers\": {}\n}");
  UserMCPServer s;
  s.Command = "x";
  ASSERT_TRUE(SaveUserMCPServer(path_, "a", s));
  // Removing the last server leaves an empty map; the file and its key stay.
  ASSERT_TRUE(DeleteUserMCPServer(path_, "a"));
  EXPECT_EQ(Read(), "{\n  \"mcpServers\": {}\n}");
}

// "Bad" fails the name rule, "empty" has neither command nor url, and "off" is disabled. "blank"
// is kept because a command of one space counts as present here. The specs come in ascending name
// order.
TEST_F(UserMCPFile, LoadSkipsInvalidAndDisabled) {
  Write(R"({"mcpServers": {
    "Bad": {"command": "x"},
    "empty": {},
    "blank": {"command": " "},
    "off": {"command": "x", "enabled": false},
    "on": {"url": "https://h", "enabled": true},
    "plain": {"command": "y"}
  }})");
  auto specs = LoadUserMCP(path_);
  ASSERT_TRUE(specs);
  std::vector<std::string> ids;
  for (const auto& s : *specs) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"mcp-blank", "mcp-on", "mcp-plain"}));
  Write("[");
  EXPECT_FALSE(LoadUserMCP(path_));
}

// References are collected from command, env, url and headers. The message sorts variables by
// name, so OTHER precedes SHARED_KEY, and a default such as ":-d" is not part of the name.
TEST_F(UserMCPFile, CollisionWarning) {
  UserMCPServer b;
  b.Command = "x";
  b.Env = {{"K", "${SHARED_KEY}"}, {"L", "${OTHER}"}};
  ASSERT_TRUE(SaveUserMCPServer(path_, "b", b));
  UserMCPServer c;
  c.URL = "https://h/${SHARED_KEY}";
  // A disabled server still counts as a reader, so c appears in the warning.
  c.Enabled = false;
  ASSERT_TRUE(SaveUserMCPServer(path_, "c", c));

  UserMCPServer a;
  a.Command = "${SHARED_KEY}";
  a.Headers = {{"H", "${OTHER:-d}"}};
  EXPECT_EQ(VarCollisionWarning(path_, "a", a),
            "heads-up: ${OTHER} (also read by b); ${SHARED_KEY} (also read by b, c) — ${VAR} references share ONE "
            "engine environment, so both servers get the SAME value. Use distinct names (e.g. "
            "${MYSERVICE_API_KEY}) if they should differ.");
  // b is already in the file, and its own entry must not count against it. That leaves c for
  // SHARED_KEY and nobody for OTHER, which drops out.
  EXPECT_EQ(VarCollisionWarning(path_, "b", b),
            "heads-up: ${SHARED_KEY} (also read by c) — ${VAR} references "
            "share ONE engine environment, so both servers get the SAME value. "
            "Use distinct names (e.g. ${MYSERVICE_API_KEY}) if they should differ.");
  UserMCPServer none;
  none.Command = "x";
  EXPECT_EQ(VarCollisionWarning(path_, "a", none), "");
}

// Covers each accepted shape and each refusal. For a single server object, the trimmed "name"
// member wins over the fallback, so " named " beats "x".
TEST(UserMCPPaste, Table) {
  struct Case {
    std::string text, fallback;
    std::vector<std::string> names;  // empty: an error starting with err
    // Just the beginning of the message, since some errors go on with the parser's own wording.
    std::string err;
  } cases[] = {
      {R"({"mcpServers": {"github": {"command": "npx", "args": ["-y", "x"]}}})", "", {"github"}, ""},
      {"```json\n{\"mcpServers\": {\"github\": {\"command\": \"npx\"}}}\n```", "", {"github"}, ""},
      {R"({"servers": {"a": {"url": "https://h"}, "b": {"command": "c"}}})", "", {"a", "b"}, ""},
      {R"({"a": {"command": "x"}})", "", {"a"}, ""},
      {R"({"command": "npx"})", "x", {"x"}, ""},
      {R"({"command": "npx", "name": " named "})", "x", {"named"}, ""},
      {R"({"command": "npx"})", "", {}, "this block has no server name in it — give the server a name"},
      {"  ", "", {}, "paste a server's JSON config block"},
      {"```\n```", "", {}, "paste a server's JSON config block"},
      {"{nope", "", {}, "that is not valid JSON: "},
      {"[1]", "", {}, "that is not valid JSON: "},
      {R"({"mcpServers": {}})", "", {}, "no servers found in that block"},
      {R"({"mcpServers": 3})", "", {}, "could not read the server map: "},
      {R"({"command": 3})", "x", {}, "could not read that server object: "},
      {R"({"mcpServers": {"Bad": {"command": "x"}}})", "", {}, "server name \"Bad\" must be lowercase"},
      {R"({"mcpServers": {"a": {"type": "stdio"}}})",
       "",
       {},
       "server \"a\" has neither a command (local) nor a url (remote)"},
  };
  for (const auto& c : cases) {
    auto r = ParseMCPConfigBlock(c.text, c.fallback);
    if (c.names.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().Message().starts_with(c.err)) << c.text << " → " << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << c.text << " → " << r.error().Message();
    std::vector<std::string> names;
    // The result is an ordered map, so a row must list its expected names in ascending order.
    for (const auto& [n, s] : *r) names.push_back(n);
    EXPECT_EQ(names, c.names) << c.text;
  }
}

TEST(UserMCPSecretKeys, SortedNamesOnly) {
  EXPECT_TRUE(SecretKeyNames({}).empty());
  EXPECT_EQ(SecretKeyNames({{"b", "1"}, {"a", "2"}}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tovrani::registry
