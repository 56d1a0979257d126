#pragma once
// A test's world for the fake coding-agent CLIs: a temporary home folder, the fakes first on
// PATH, a scenario file and the log the fakes append to. Those variables are Vars(), a copy of
// the process's environment with them in place, which the test hands to the code under test
// through that code's record (a search path over them: toolpath::Over(cli.Vars())). The
// process's own environment is left alone.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::testing {

class FakeCLI {
 public:
  FakeCLI() {
    home_ = dir_.path() + "/home";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(dir_.path() + "/empty-bin");
    vars_.Set("HOME", home_);
    vars_.Set("PATH", FakesDir() + ":" + vars_.GetOr("PATH", "/usr/bin:/bin"));
    vars_.Set("FAKE_CLI_LOG", dir_.path() + "/cli.log");
    vars_.Set("FAKE_CLI_SCRIPT", dir_.path() + "/scenario.json");
    vars_.Unset("CODEX_HOME");
    vars_.Unset("CLAUDE_CONFIG_DIR");
    Script(nlohmann::json::object());
  }
  FakeCLI(const FakeCLI&) = delete;
  FakeCLI& operator=(const FakeCLI&) = delete;

  // The folder of the fake programs in the source tree.
  static std::string FakesDir() {
    const char* src = std::getenv("TOVRANI_SOURCE_DIR");
    return std::string(src && *src ? src : ".") + "/tests/fakes/cli";
  }

  // A small MCP server (tests/fakes/mcp/stub_server.py) that a configuration can name as the
  // program's own: the fakes start it and call its tools for real. Its echo answers any tool;
  // STUB_MCP_FAILING in its environment names tools that fail.
  static std::string StubMCPServer() { return FakesDir() + "/../mcp/stub_server.py"; }

  const std::string& Home() const { return home_; }
  const std::string& Dir() const { return dir_.path(); }
  // The fakes' variables; copies share them, so a later Set, Unset or HidePrograms is seen.
  const base::env::Vars& Vars() const { return vars_; }
  // No coding-agent CLI on PATH at all.
  void HidePrograms() { vars_.Set("PATH", dir_.path() + "/empty-bin"); }
  void Script(const nlohmann::json& scenario) const {
    std::ofstream(dir_.path() + "/scenario.json") << scenario.dump();
  }
  void Set(const std::string& name, const std::string& value) { vars_.Set(name, value); }
  void Unset(const std::string& name) { vars_.Unset(name); }

  // One record per run of a fake: prog, argv, env (names), cwd, codex_home, codex_home_files, stdin.
  std::vector<nlohmann::json> Log() const { return read(dir_.path() + "/cli.log"); }
  // One record per JSON-RPC message a fake read: prog, pid, rpc.
  std::vector<nlohmann::json> RPCLog() const { return read(dir_.path() + "/cli.log.rpc"); }

 private:
  static std::vector<nlohmann::json> read(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);  // a line being written is skipped
      if (!line.empty() && !j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  static base::env::Vars processCopy() {
    std::map<std::string, std::string, std::less<>> vars;
    for (const auto& entry : base::env::Environ()) {
      const auto eq = entry.find('=');
      if (eq != std::string::npos && eq > 0) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return base::env::Vars::Fixed(std::move(vars));
  }

  TempDir dir_;
  std::string home_;
  base::env::Vars vars_ = processCopy();
};

}  // namespace tovrani::testing
