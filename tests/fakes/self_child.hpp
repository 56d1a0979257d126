#pragma once
// A test program that runs itself as another process: the parent starts this same executable with
// --gtest_filter=ChildProcess.Main and a mode in the environment; the child waits until its
// standard input closes (so that several children act at one moment), does its part and prints
// lines the parent reads. The test's own ChildProcess.Main skips itself when no mode is set.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "procgroup/process.hpp"

extern char** environ;

namespace tovrani::testing {

inline std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// One line to the parent, written at once (the child may be killed right after).
inline void Say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

// In the child: returns once the parent has closed its standard input.
inline void WaitForParentsGo() {
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

// A started child and what it printed so far.
struct SelfChild {
  procgroup::Process proc;
  std::string pending;

  // Lines printed so far (blocking until n more lines or the end of output).
  std::vector<std::string> ReadLines(std::size_t n = SIZE_MAX) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        out.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        continue;
      }
      char buf[4096];
      ssize_t got = ::read(proc.Stdout(), buf, sizeof buf);
      if (got <= 0) break;
      pending.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
};

// This executable again, running ChildProcess.Main with the environment plus vars.
inline SelfChild StartSelf(const std::vector<std::pair<std::string_view, std::string>>& vars) {
  procgroup::Command cmd;
  cmd.path = std::filesystem::read_symlink("/proc/self/exe").string();
  cmd.args = {"--gtest_filter=ChildProcess.Main"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : vars) env.push_back(std::string(k) + "=" + v);
  cmd.env = std::move(env);
  cmd.in = procgroup::Stdio::Pipe();
  cmd.out = procgroup::Stdio::Pipe();
  auto proc = procgroup::Start(std::move(cmd));
  EXPECT_TRUE(proc) << proc.error().Message();
  return SelfChild{proc ? *proc : procgroup::Process{}, {}};
}

}  // namespace tovrani::testing
