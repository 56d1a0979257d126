// The terminal commands models, delegate and spawn: thin fronts over the model catalogue, the
// delegate flow and the local model servers, working on the data directory without an instance.
#include <charconv>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/strings.hpp"
#include "cmd/cmd.hpp"
#include "cmd/serve.hpp"
#include "delegate/delegate.hpp"
#include "runtime/local/servers.hpp"
#include "runtime/local/spawn.hpp"
#include "runtimes/catalogue.hpp"

namespace tovrani::cmd {

namespace {

int CmdModels(const Words&, const base::env::Vars& vars) {
  const auto names =
      runtimes::Catalogue(base::Context::Background(), auth::DataDir(), ModelURL(), vars, {auth::Load().llama_model});
  if (names.empty()) fmt::print("(no models — start ollama, install a CLI harness, or add GGUFs)\n");
  for (const auto& n : names) fmt::print("{}\n", n);
  return 0;
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";

void PrintEvent(const delegate::Event& e) {
  if (e.Kind == "status") {
    fmt::print("\n{}· {}{}\n", kDim, e.Detail, kReset);
  } else if (e.Kind == "plan") {
    fmt::print("\nplan:\n");
    for (std::size_t i = 0; i < e.Tasks.size(); i++) fmt::print("  {}. {}\n", i + 1, e.Tasks[i]);
  } else if (e.Kind == "task") {
    fmt::print("\n{}▸ subtask {}: {}{}\n", kBold, e.Index + 1, e.Detail, kReset);
  } else if (e.Kind == "token") {
    fmt::print("{}", e.Delta);
  } else if (e.Kind == "error") {
    fmt::print("\n⚠ {}\n", e.Detail);
  } else if (e.Kind == "done") {
    fmt::print("\n\n[done]\n");
  }
  std::fflush(stdout);
}

int CmdDelegate(const Words& args) {
  if (args.empty()) return Fail("delegate: usage: tovrani delegate \"<task>\"");
  const std::string task = base::Join(args, " ");
  base::Chan<delegate::Event> events(64);
  const std::string url = ModelURL(), brain = BrainModel();
  // The flow closes the queue when it is done.
  std::thread flow([&] { delegate::Run(base::Context::Background(), events, url, brain, "", task); });
  bool answered = false;
  while (auto e = events.Recv()) {
    answered = answered || e->Kind == "token";
    PrintEvent(*e);
  }
  flow.join();
  // The flow ends with "done" whatever happened; a run in which no model wrote a word failed.
  if (!answered) return Fail(fmt::format("delegate: no model answered ({} at {})", brain, url));
  return 0;
}

int CmdSpawn(const Words& args, const base::env::Vars& vars) {
  if (args.empty()) return Fail("spawn: usage: tovrani spawn ollama | tovrani spawn <model.gguf> [port]");
  // What is started here outlives the command.
  const auto servers = std::make_shared<runtime::local::Servers>();
  if (args[0] == "ollama") {
    if (auto st = servers->EnsureOllama(ModelURL()); !st) return Fail("spawn ollama: " + st.error().Message());
    fmt::print("ollama is serving\n");
    return 0;
  }
  runtime::local::Spec spec;
  spec.ModelPath = args[0];
  spec.Port = 8080;
  if (args.size() > 1) {
    int port = 0;
    const auto& w = args[1];
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), port);
    if (ec == std::errc() && end == w.data() + w.size()) spec.Port = port;
  }
  spec.FlashAttn = true;
  spec.Bin = runtime::local::LlamaBinPath(vars, auth::Load().llama_server_bin);
  auto url = servers->SpawnLlama(base::Context::Background(), spec);
  if (!url) return Fail("spawn: " + url.error().Message());
  fmt::print("llama-server ready → {}\n", *url);
  return 0;
}

}  // namespace

void RegisterTerminalCommands() {
  RegisterCommand("models", CmdModels, OwnWords());      // further words are ignored
  RegisterCommand("delegate", CmdDelegate, OwnWords());  // every word is the task's
  RegisterCommand("spawn", CmdSpawn, {.words = 2});
}

}  // namespace tovrani::cmd
