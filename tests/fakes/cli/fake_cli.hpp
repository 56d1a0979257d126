#pragma once
// A test's world for the fake coding-agent CLIs: a temporary home folder, the fakes first on
// PATH, a scenario file and the log the fakes append to. Those variables are Vars(), a copy of
// the process's environment with them in place, which the test hands to the code under test
// through that code's record (a search path over them: toolpath::Over(cli.Vars())). Built with
// Reach::kProcess it also sets them in the process's environment, for code that still reads
// them there, and puts everything back when the object goes.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::testing {

class FakeCLI {
 public:
  enum class Reach { kProcess, kRecord };

  explicit FakeCLI(Reach reach = Reach::kProcess) : reach_(reach) {
    home_ = dir_.path() + "/home";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(dir_.path() + "/empty-bin");
    set("HOME", home_);
    set("PATH", FakesDir() + ":" + old_path_);
    set("FAKE_CLI_LOG", dir_.path() + "/cli.log");
    set("FAKE_CLI_SCRIPT", dir_.path() + "/scenario.json");
    unset("CODEX_HOME");
    unset("CLAUDE_CONFIG_DIR");
    Script(nlohmann::json::object());
  }
  ~FakeCLI() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  FakeCLI(const FakeCLI&) = delete;
  FakeCLI& operator=(const FakeCLI&) = delete;

  // The folder of the fake programs in the source tree.
  static std::string FakesDir() {
    const char* src = std::getenv("TOVRANI_SOURCE_DIR");
    return std::string(src && *src ? src : ".") + "/tests/fakes/cli";
  }

  const std::string& Home() const { return home_; }
  const std::string& Dir() const { return dir_.path(); }
  // The fakes' variables; copies share them, so a later Set, Unset or HidePrograms is seen.
  const base::env::Vars& Vars() const { return vars_; }
  // No coding-agent CLI on PATH at all.
  void HidePrograms() { set("PATH", dir_.path() + "/empty-bin"); }
  void Script(const nlohmann::json& scenario) const {
    std::ofstream(dir_.path() + "/scenario.json") << scenario.dump();
  }
  void Set(const std::string& name, const std::string& value) { set(name, value); }
  void Unset(const std::string& name) { unset(name); }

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

  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  void set(const std::string& name, const std::string& value) {
    vars_.Set(name, value);
    if (reach_ == Reach::kRecord) return;
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    vars_.Unset(name);
    if (reach_ == Reach::kRecord) return;
    remember(name);
    ::unsetenv(name.c_str());
  }

  static base::env::Vars processCopy() {
    std::map<std::string, std::string, std::less<>> vars;
    for (const auto& entry : base::env::Environ()) {
      const auto eq = entry.find('=');
      if (eq != std::string::npos && eq > 0) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return base::env::Vars::Fixed(std::move(vars));
  }

  const Reach reach_;
  TempDir dir_;
  std::string home_;
  base::env::Vars vars_ = processCopy();
  std::string old_path_ = vars_.GetOr("PATH", "/usr/bin:/bin");
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tovrani::testing
