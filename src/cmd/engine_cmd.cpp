// The engine command: runs the engine alone, asks a running one for its state, or names its
// version.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "auth/guard.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "cmd/cmd.hpp"
#include "cmd/serve.hpp"
#include "engine/host.hpp"
#include "net/http_client.hpp"

namespace tovrani::cmd {

namespace {

constexpr const char* kEngineUsage =
    "tovrani engine 0.1.0\n\n"
    "  tovrani engine start  [--bind ADDR] [--data DIR]   Run the engine (services + gateway)\n"
    "  tovrani engine status [--bind ADDR]                Show a running engine's state\n"
    "  tovrani engine version\n\n"
    "Data dir layout (default ~/.tovrani-engine):\n"
    "  services.json   declared services\n"
    "  plugins/        drop MCP-speaking binaries here — auto-registered\n"
    "  events.jsonl    the internal bus log\n";

std::string DefaultDataDir() {
  std::filesystem::path home = base::HomeDir();
  if (home.empty()) return ".tovrani-engine";
  return (home / ".tovrani-engine").string();
}

// The options of engine start, read into o.
base::flags::FlagSet StartFlags(engine::Options& o) {
  base::flags::FlagSet fs("start");
  fs.String("bind", &o.Bind, "127.0.0.1:8811", "gateway bind address (use a tailnet/LAN address for remote access)");
  fs.String("data", &o.Data, DefaultDataDir(), "engine data directory");
  fs.String("root", &o.Root, ".", "project root for workspace tools (file/cli)");
  fs.String("ollama", &o.OllamaURL, "http://127.0.0.1:11434", "Ollama base URL for chat");
  fs.String("model", &o.Model, "", "chat model (empty = chat disabled until set)");
  fs.String("delegate-model", &o.DelegateModel, "qwen3.5:4b", "local delegate model for the brelm delegate tools");
  fs.Bool("insecure", &o.Insecure, false,
          "allow a non-loopback bind WITHOUT auth (dangerous; for trusted private networks only)");
  fs.String(
      "approvals", &o.Approvals, "bubble",
      "mutation gate: 'bubble' (require approval — safe default) or 'off' (auto-approve; unattended/personal use)");
  return fs;
}

// The options of engine status, read into bind.
base::flags::FlagSet StatusFlags(std::string& bind) {
  base::flags::FlagSet fs("status");
  fs.String("bind", &bind, "127.0.0.1:8811", "gateway address of the running engine");
  return fs;
}

// A word after the options. A bad option or a help option is the command's to answer, with the
// parser's error and option list.
std::optional<std::string> FlagsProblem(base::flags::FlagSet fs, const Words& args) {
  std::string err;
  if (fs.Parse(args, err) != base::flags::FlagSet::kOK || fs.Args().empty()) return std::nullopt;
  return "unexpected argument " + base::QuoteGo(fs.Args().front());
}

int CmdStart(const Words& args, const base::env::Vars& vars) {
  engine::Options o;
  base::flags::FlagSet fs = StartFlags(o);
  std::string err;
  if (int st = fs.Parse(args, err); st != base::flags::FlagSet::kOK) {
    std::fputs(err.c_str(), stderr);
    return st;
  }
  o.Quiet = false;
  // The signals are taken on this thread alone: block them before the engine starts its threads,
  // so each one inherits the mask and a second Ctrl-C during the stop is absorbed.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto started = engine::Start(o, EngineDeps(vars));
  if (!started) {
    std::fprintf(stderr, "engine error: %s\n", started.error().Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  std::fputs("\nshutting down…\n", stdout);
  std::fflush(stdout);
  started->stop();
  return 0;
}

int CmdEngineStatus(const Words& args) {
  std::string bind;
  base::flags::FlagSet fs = StatusFlags(bind);
  std::string err;
  if (int st = fs.Parse(args, err); st != base::flags::FlagSet::kOK) {
    std::fputs(err.c_str(), stderr);
    return st;
  }
  net::Client client;  // no time-out: the engine answers these from memory
  for (const char* path : {"/api/state", "/api/services"}) {
    net::ClientRequest req;
    req.url = "http://" + bind + path;
    auth::AttachEngineToken(req);
    auto resp = client.Do(base::Context::Background(), req);
    if (!resp) {
      std::fprintf(stderr, "engine not reachable at %s — %s\n", bind.c_str(), resp.error().Message().c_str());
      return 1;
    }
    auto body = resp->ReadAll(64u << 20);
    resp->Close();
    if (!body) continue;
    auto doc = base::json::Parse(*body);
    if (!doc) continue;
    std::fputs((base::json::MarshalIndent(*doc) + "\n").c_str(), stdout);
  }
  return 0;
}

}  // namespace

Syntax EngineSyntax() {
  const Syntax version{};
  Syntax start{.check = [](const Words& args) {
    engine::Options o;
    return FlagsProblem(StartFlags(o), args);
  }};
  Syntax status{.check = [](const Words& args) {
    std::string bind;
    return FlagsProblem(StatusFlags(bind), args);
  }};
  // Any other first word prints the usage.
  return {.subs = {{"start", start}, {"status", status}, {"version", version}, {"--version", version}, {"-v", version}},
          .others = true,
          .usage = kEngineUsage};
}

int CmdEngine(const Words& args, const base::env::Vars& vars) {
  if (args.empty()) {
    std::fputs(kEngineUsage, stdout);
    return 0;
  }
  const std::string& sub = args[0];
  Words rest(args.begin() + 1, args.end());
  if (sub == "start") return CmdStart(rest, vars);
  if (sub == "status") return CmdEngineStatus(rest);
  if (sub == "version" || sub == "--version" || sub == "-v") {
    std::fputs("tovrani engine 0.1.0\n", stdout);
    return 0;
  }
  std::fputs(kEngineUsage, stdout);
  return 0;
}

}  // namespace tovrani::cmd
