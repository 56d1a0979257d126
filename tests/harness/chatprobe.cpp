// chatprobe: runs real chat turns against the fake model server, for tests.
//
//   chatprobe run --data DIR --script FILE [--session S] [--chat C] [--model M] [--message T]
//                 [--surface chat|channel|scoped|agent-run] [--tools on|off] [--think on|off]
//                 [--delegate on|off] [--lean] [--turns N] [--config F] [--tool-script F]
//                 [--mcp-everything] [--root DIR] [--cancel-at-ms N] [--steer-after A --followup T]
//       Prints each Turn as one JSON line, drains background work and writes the fake's
//       requests to DIR/requests.json. Without --session nothing is stored. --steer-after: once
//       the turn's answer so far holds A, stores T as a follow-up for the turn's model, steers the
//       session and prints "steered" or "queued" on standard error. "{NONCE}" in the script becomes the
//       session's mid-turn marker code before the fake answers anything.
//   chatprobe ready --data DIR --script FILE [--config F] --model M [--concurrency N]
//       Runs N (default 3) concurrent warm-ups of the model, then writes the fake's requests to
//       DIR/requests.json; the events stay in DIR/events.jsonl.
//   chatprobe stop --data DIR --model M [--config F]
//       Stops the model's local server; prints the error and exits 1 when that fails.
//   chatprobe reconcile --data DIR
//       Runs the session store's start-up reconciliations and prints {"runs":N,"jobs":M}.
//   chatprobe gc --dir D [--ttl-hours H] [--max-mb M]
//       Runs the spill clean-up over folder D (0 or absent: the defaults).
//   chatprobe seed --data DIR --session ID --pairs N [--first-user TEXT]
//                  [--last-model M --last-harness H --last-native ID]
//       Stores N exchanges "question i"/"answer i" (ids m-1, m-2, …); the last answer carries
//       the given model, harness and native session id.
//   chatprobe compact --data DIR --session ID [--script F] [--config F]
//       Compacts the session now; prints "ok" or the error (exit 1).
//   chatprobe status --data DIR --session ID [--config F]
//       Prints the session's compaction status as JSON.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "brainlog/brainlog.hpp"
#include "fakes/fake_model_server.hpp"
#include "harness/harness.hpp"
#include "procgroup/procgroup.hpp"

namespace fs = std::filesystem;
using tovrani::harness::Json;
namespace base = tovrani::base;
namespace chat = tovrani::chat;

namespace {

int Usage(const std::string& why) {
  std::fprintf(stderr, "chatprobe: %s\n", why.c_str());
  return 2;
}

base::Result<Json> ReadJSON(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  return base::json::Parse(*text);
}

bool Switch(const std::map<std::string, std::string>& a, const std::string& k) {
  auto it = a.find(k);
  return it != a.end() && it->second == "on";
}

// Stores the exchanges of "seed" through the session store.
int Seed(const fs::path& dir, std::map<std::string, std::string>& a) {
  if (!a.contains("session") || !a.contains("pairs")) return Usage("seed wants --session and --pairs");
  const int pairs = std::atoi(a["pairs"].c_str());
  if (pairs < 1) return Usage("--pairs wants a positive number");
  auto store = tovrani::session::Store::Open(dir);
  if (!store) return Usage(store.error().Message());
  int id = 0;
  for (int i = 1; i <= pairs; ++i) {
    std::string q = i == 1 && a.contains("first-user") ? a["first-user"] : "question " + std::to_string(i);
    if (auto st = (*store)->AddMessage(a["session"], "m-" + std::to_string(++id), "user", q, ""); !st) {
      return Usage(st.error().Message());
    }
    tovrani::session::MessageAttr attr;
    if (i == pairs) {
      attr.Model = a.contains("last-model") ? a["last-model"] : "";
      attr.Harness = a.contains("last-harness") ? a["last-harness"] : "";
      attr.NativeSessionID = a.contains("last-native") ? a["last-native"] : "";
    }
    if (auto st = (*store)->AddMessageAttr(a["session"], "m-" + std::to_string(++id), "assistant",
                                           "answer " + std::to_string(i), "", attr);
        !st) {
      return Usage(st.error().Message());
    }
  }
  return 0;
}

// "compact" and "status" over a wired engine.
int Compaction(chat::Engine& engine, const std::string& cmd, std::map<std::string, std::string>& a) {
  if (!a.contains("session")) return Usage(cmd + " wants --session");
  if (cmd == "status") {
    std::printf("%s\n", base::json::Marshal(chat::ToJson(engine.CompactionStatus(a["session"]))).c_str());
    return 0;
  }
  if (auto st = engine.CompactNow(base::Context::Background(), a["session"]); !st) {
    std::printf("%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Children of the supervisor are watched by this very program.
  if (argc >= 2 && std::string(argv[1]) == "__reap") {
    return tovrani::procgroup::RunReaper(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc < 2) return Usage("want a command: run, ready, stop, reconcile or gc");
  const std::string cmd = argv[1];
  std::map<std::string, std::string> a;
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) return Usage("unexpected argument " + k);
    k = k.substr(2);
    if (k == "lean" || k == "mcp-everything") {
      a[k] = "on";
      continue;
    }
    if (i + 1 >= argc) return Usage("--" + k + " wants a value");
    a[k] = argv[++i];
  }
  if (cmd != "run" && cmd != "ready" && cmd != "stop" && cmd != "gc" && cmd != "reconcile" && cmd != "seed" &&
      cmd != "compact" && cmd != "status") {
    return Usage("unknown command " + cmd);
  }
  if (cmd == "gc") {
    if (!a.contains("dir")) return Usage("--dir is required");
    auto num = [&](const std::string& k) -> int64_t {
      try {
        return a.contains(k) ? std::stoll(a[k]) : 0;
      } catch (...) {
        return -1;
      }
    };
    const int64_t hours = num("ttl-hours"), mb = num("max-mb");
    if (hours < 0 || mb < 0) return Usage("--ttl-hours and --max-mb want whole numbers");
    chat::SpillGC(a["dir"], std::chrono::hours(hours), mb * 1024 * 1024);
    return 0;
  }
  if (!a.contains("data")) return Usage("--data is required");
  const fs::path dir = fs::absolute(a["data"]);
  (void)base::MakeDirs(dir, static_cast<fs::perms>(0700));
  // Everything the engine reads of a user lives inside the data folder: its home and data folder
  // are the probe's own variables, over the process environment, which stays as it is.
  (void)base::MakeDirs(dir / "home", static_cast<fs::perms>(0700));
  const auto env = base::env::Vars::Over({{"HOME", (dir / "home").string()}, {"TOVRANI_DATA_DIR", dir.string()}});

  if (cmd == "reconcile") {
    auto store = tovrani::session::Store::Open(dir);
    if (!store) return Usage(store.error().Message());
    auto runs = (*store)->ReconcileOrphanedRuns();
    auto jobs = (*store)->ReconcileCompactionJobs();
    std::printf("%s\n", base::json::Marshal(Json{{"runs", runs ? *runs : 0}, {"jobs", jobs ? *jobs : 0}}).c_str());
    return runs && jobs ? 0 : 1;
  }
  if (cmd == "seed") return Seed(dir, a);
  if (cmd != "stop" && cmd != "compact" && cmd != "status" && !a.contains("script")) {
    return Usage("--script is required");
  }

  std::unique_ptr<tovrani::fakes::FakeModelServer> fake;
  std::string nonce_script;  // a script that names the session's nonce, set once the engine is wired
  if (a.contains("script")) {
    auto script = ReadJSON(a["script"]);
    if (!script) return Usage("script: " + script.error().Message());
    if (std::string text = base::json::Marshal(*script); text.find("{NONCE}") != std::string::npos) {
      nonce_script = std::move(text);
      *script = Json::object();
    }
    auto started = tovrani::fakes::FakeModelServer::Start(*script);
    if (!started) return Usage("fake model server: " + started.error().Message());
    fake = std::move(*started);
  }
  auto write_requests = [&] {
    if (!fake) return;
    if (auto reqs = fake->Requests()) {
      (void)base::WriteFileAtomic(dir / "requests.json", base::json::Marshal(*reqs));
    }
  };

  tovrani::harness::Options opts;
  opts.DataDir = dir;
  opts.Env = env;
  // Without a script nothing answers: the discard port refuses every request.
  opts.FakeURL = fake ? fake->URL() : "http://127.0.0.1:9";
  if (a.contains("config")) {
    auto c = ReadJSON(a["config"]);
    if (!c) return Usage("config: " + c.error().Message());
    opts.Config = *c;
  }
  if (a.contains("tool-script")) {
    auto t = ReadJSON(a["tool-script"]);
    if (!t) return Usage("tool script: " + t.error().Message());
    opts.ToolScript = *t;
  }
  opts.MCPEverything = a.contains("mcp-everything");
  if (a.contains("root")) opts.Root = fs::absolute(a["root"]).string();
  auto h = tovrani::harness::Wire(opts);
  if (!h) return Usage(h.error().Message());
  auto& engine = *(*h)->Engine;
  engine.Activity = std::make_shared<tovrani::brainlog::Log>(dir.string());  // brain.db of the data folder
  if (!nonce_script.empty()) {
    const std::string nonce = engine.SessionNonce(a.contains("session") ? a["session"] : "");
    if (nonce.empty()) return Usage("{NONCE} wants --session");
    for (std::size_t p = nonce_script.find("{NONCE}"); p != std::string::npos; p = nonce_script.find("{NONCE}", p)) {
      nonce_script.replace(p, 7, nonce);
    }
    auto parsed = base::json::Parse(nonce_script);
    if (!parsed) return Usage("script: " + parsed.error().Message());
    if (auto st = fake->SetScript(*parsed); !st) return Usage("fake model server: " + st.error().Message());
  }

  const std::string model = a.contains("model") ? a["model"] : "m";
  if (cmd == "ready") {
    const int n = a.contains("concurrency") ? std::max(1, std::atoi(a["concurrency"].c_str())) : 3;
    std::vector<std::thread> calls;
    for (int i = 0; i < n; ++i) {
      calls.emplace_back([&] { engine.Ready(base::Context::Background(), model); });
    }
    for (auto& c : calls) c.join();
    write_requests();
    return 0;
  }
  if (cmd == "stop") {
    if (auto st = engine.StopModel(base::Context::Background(), model); !st) {
      std::printf("%s\n", st.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "compact" || cmd == "status") {
    int rc = Compaction(engine, cmd, a);
    engine.DrainBackground();
    write_requests();
    return rc;
  }
  const std::string session = a.contains("session") ? a["session"] : "";
  const std::string message = a.contains("message") ? a["message"] : "hi";
  const std::string surface = a.contains("surface") ? a["surface"] : "chat";
  const bool tools = Switch(a, "tools"), think = Switch(a, "think"), delegate = Switch(a, "delegate");
  const int turns = a.contains("turns") ? std::max(1, std::atoi(a["turns"].c_str())) : 1;
  const long cancel_ms = a.contains("cancel-at-ms") ? std::atol(a["cancel-at-ms"].c_str()) : -1;
  const std::string steer_after = a.contains("steer-after") ? a["steer-after"] : "";
  if (!steer_after.empty() && (!a.contains("followup") || session.empty() || !(*h)->Store)) {
    return Usage("--steer-after wants --followup and --session");
  }

  for (int i = 1; i <= turns; ++i) {
    std::string chat_id;
    if (a.contains("chat")) {
      chat_id = turns == 1 ? a["chat"] : a["chat"] + "-" + std::to_string(i);
    } else {
      chat_id = "chat-" + std::to_string(i);
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread stopper;
    if (cancel_ms >= 0) {
      stopper = std::thread([ctx = ctx, cancel = cancel, cancel_ms] {
        if (!ctx.WaitFor(std::chrono::milliseconds(cancel_ms))) cancel();
      });
    }
    std::thread steerer;
    if (!steer_after.empty()) {
      // The follow-up comes once the answer has begun, however slow the machine: a moment on the
      // clock could come before the model's first words, or after its last.
      steerer = std::thread([&, ctx = ctx] {
        while (engine.LiveRunSnapshotOf(chat_id).first.AnswerSoFar.find(steer_after) == std::string::npos) {
          if (ctx.WaitFor(std::chrono::milliseconds(5))) return;
        }
        if (auto id = (*h)->Store->EnqueueFollowup(session, a["followup"], model); !id) {
          std::fprintf(stderr, "followup: %s\n", id.error().Message().c_str());
          return;
        }
        std::fprintf(stderr, "%s\n", engine.SteerNativeSession(session) ? "steered" : "queued");
      });
    }
    chat::Turn t;
    if (surface == "chat") {
      t = engine.Run(ctx, chat::TurnRequest{.ChatID = chat_id,
                                            .SessionID = session,
                                            .Model = model,
                                            .Message = message,
                                            .Tools = tools,
                                            .Think = think,
                                            .Delegate = delegate});
    } else if (surface == "channel") {
      t = engine.RunChannel(ctx, chat::TurnRequest{.ChatID = chat_id,
                                                   .SessionID = session,
                                                   .Model = model,
                                                   .Message = message,
                                                   .Tools = tools,
                                                   .Think = think,
                                                   .Delegate = delegate});
    } else if (surface == "scoped") {
      t = engine.RunScopedSession(ctx, chat_id, session, "", message, model, think, std::nullopt, engine.MaxRounds);
    } else if (surface == "agent-run") {
      chat::AgentRunOptions o;
      o.Message = message;
      o.Model = model;
      o.Think = think;
      o.Lean = a.contains("lean");
      t = engine.RunAgentSession(ctx, chat_id, session, "", o);
    } else {
      return Usage("unknown surface " + surface);
    }
    cancel();
    if (stopper.joinable()) stopper.join();
    if (steerer.joinable()) steerer.join();
    std::printf("%s\n", chat::MarshalTurn(t).c_str());
    std::fflush(stdout);
  }
  engine.DrainBackground();
  write_requests();
  return 0;
}
