#pragma once
// The chatprobe harness as a child process, for the chat engine's process-level tests.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "procgroup/process.hpp"

namespace tovrani::chat::testing {

inline std::filesystem::path Chatprobe() {
  if (const char* b = std::getenv("TOVRANI_BINARY_DIR"); b != nullptr && *b != '\0') {
    return std::filesystem::path(b) / "tests/harness/chatprobe";
  }
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../tests/harness/chatprobe";
}

// Starts chatprobe with this process's environment plus extra_env; its standard output and
// error are appended to out and err under mu.
inline base::Result<procgroup::Process> StartChatprobe(std::vector<std::string> args, std::mutex& mu, std::string& out,
                                                       std::string& err, std::vector<std::string> extra_env = {}) {
  procgroup::Command cmd;
  cmd.path = Chatprobe().string();
  cmd.args = std::move(args);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (auto& e : extra_env) env.push_back(std::move(e));
  cmd.env = std::move(env);
  cmd.out = procgroup::Stdio::Writer([&mu, &out](std::string_view s) {
    std::lock_guard lk(mu);
    out.append(s);
  });
  cmd.err = procgroup::Stdio::Writer([&mu, &err](std::string_view s) {
    std::lock_guard lk(mu);
    err.append(s);
  });
  return procgroup::Start(std::move(cmd));
}

// Runs chatprobe to its end: its exit code, or -1 when it could not be started or waited for.
inline int RunChatprobe(std::vector<std::string> args, std::mutex& mu, std::string& out, std::string& err) {
  auto p = StartChatprobe(std::move(args), mu, out, err);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return -1;
  auto st = p->Wait();
  return st ? st->code : -1;
}

}  // namespace tovrani::chat::testing
