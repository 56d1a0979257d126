#pragma once
// Test harness: wires a real chat Engine the way the engine host does, over a data folder, so
// that tests and the chatprobe driver run real turns against the fake model server.
//
//   DIR/sessions.db       the session store
//   DIR/events.jsonl      the event bus's log
//   DIR/models.db         per-model preferences (tool mode, schema support, thinking …)
//   DIR/toolspill         the spill folder
//   DIR/attachments/<id>  artifacts a turn saved
//
// Plain model names go to the fake's Ollama API, "cloud:" names to its OpenAI API.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "bus/bus.hpp"
#include "chat/chat.hpp"
#include "registry/registry.hpp"
#include "runtimes/runtimes.hpp"
#include "session/session.hpp"
#include "supervisor/supervisor.hpp"
#include "trace/trace.hpp"

namespace tovrani::harness {

using Json = base::json::Json;

// What the approval hooks were called with, in order.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> modes;                // (session, mode)
  std::vector<std::pair<std::string, std::vector<std::string>>> scopes;  // (session, scopes)
  std::vector<std::string> cancels;                                      // sessions
};

struct Options {
  std::filesystem::path DataDir;
  std::string FakeURL;  // "http://127.0.0.1:<port>"
  // Engine fields and hooks by name with constant values (durations as Go texts), plus
  // "settings": model name → context-window settings JSON, and "skills": installed skill name →
  // its content.
  Json Config = Json::object();
  // Tool name → {"result" | "results" (the last repeats), "delay_ms", "error"}. A text result
  // comes back as {"result": text}, any other JSON value as itself; "{n}" in it is the call count.
  // "echo": true answers {"args": the arguments the tool received}. "until_running": n with
  // "delay_ms": the call waits until n calls have run at once, at most delay_ms.
  Json ToolScript = nullptr;
  bool MCPEverything = false;  // also the MCP reference server over stdio
  std::string Root;            // the project root; empty: none
  // The settings the engine reads at each use; absent: the zero record.
  std::function<auth::Creds()> Settings;
  // The variables the engine and its children read (the home folder, the data folder, the shell,
  // the key file's place); default: the process environment.
  base::env::Vars Env;
};

struct Harness {
  std::shared_ptr<bus::Bus> Bus;
  std::shared_ptr<session::Store> Store;
  std::shared_ptr<registry::Registry> Reg;
  std::shared_ptr<supervisor::Supervisor> Sup;
  std::shared_ptr<base::Timers> Timers = std::make_shared<base::Timers>();  // the engine's and resolver's
  std::shared_ptr<runtimes::Resolver> Resolver;
  std::shared_ptr<trace::Store> Traces;
  std::shared_ptr<chat::Engine> Engine;
  std::shared_ptr<Recorder> Rec;
  // The most test-tool calls that were running at one moment (a concurrency check that does not
  // read the clock).
  std::shared_ptr<std::atomic<int>> ToolsAtOnce = std::make_shared<std::atomic<int>>(0);
  ~Harness();
};

base::Result<std::unique_ptr<Harness>> Wire(const Options& opts);

// Applies the "--config" document to an engine (every name but "settings").
base::Status ApplyConfig(chat::Engine& e, const Json& config);

// The source tree (TOVRANI_SOURCE_DIR, else where this file was built from).
std::filesystem::path SourceDir();

}  // namespace tovrani::harness
