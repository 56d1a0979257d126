// The chatprobe driver as a real child process: what it prints, the stall guard under the real
// environment variable, and what survives a kill -9 in the middle of a streamed answer.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "chat/probe_test_util.hpp"
#include "fakes/test_support.hpp"
#include "procgroup/process.hpp"
#include "session/session.hpp"

namespace tovrani::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = base::json::Json;
using tovrani::testing::TempDir;

// The strings are filled while a child is running, under the same mutex that Start hands over, so
// the tests read them through Out and Err, which return copies made under the lock.
struct Output {
  std::mutex mu;
  std::string out, err;
  std::string Out() {
    std::lock_guard lk(mu);
    return out;
  }
  std::string Err() {
    std::lock_guard lk(mu);
    return err;
  }
};

// Each test gets its own temporary folder, which holds the script, the config and the data folder
// that the child writes. A test starts a child through Run or Start, then reads the same data
// folder back through the store and the logs.
class ChatprobeTest : public ::testing::Test {
 protected:
  // Returns the path to pass to --script. The file name is fixed, so a second call in one test
  // replaces the first script.
  std::string Script(const Json& script) { return dir_.File("script.json", base::json::Marshal(script)); }

  base::Result<procgroup::Process> Start(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    return testing::StartChatprobe(std::move(args), io_.mu, io_.out, io_.err, std::move(extra_env));
  }

  // Waits for the child and returns its exit code. A child that cannot be started or waited for
  // gives -1, which matches none of the codes the tests expect.
  int Run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    auto p = Start(std::move(args), std::move(extra_env));
    // The message is evaluated only when the check fails, so error() is not called on a process
    // that did start.
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return -1;
    auto st = p->Wait();
    EXPECT_TRUE(st);
    return st ? st->code : -1;
  }

  std::string Data() const { return dir_.path() + "/data"; }

  // An empty string means that the query failed or that no such run exists; in that case err is
  // left as it was. Callers compare with a concrete status, so both cases fail the test.
  std::string RunStatus(session::Store& s, const std::string& run, std::string* err = nullptr) {
    auto rows = s.DB()->Query("SELECT status, error_text FROM chat_runs WHERE id = ?", run);
    if (!rows || rows->empty()) return "";
    if (err) *err = (*rows)[0].Text(std::size_t{1});
    return (*rows)[0].Text(std::size_t{0});
  }

  TempDir dir_;
  Output io_;
};

TEST_F(ChatprobeTest, PrintsTheTurnAndTheChatLine) {
  auto script = Script(Json{{"replies",
                             {{{"events", {{{"text", "Hel"}}, {{"text", "lo"}}}},
                               {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 2}}}}}}});
  // The script has one reply for two turns. The first turn joins its two text events into "Hello"
  // and the second runs past the end of the script.
  ASSERT_EQ(Run({"run", "--data", Data(), "--script", script, "--session", "s1", "--turns", "2"}), 0) << io_.Err();
  auto lines = base::Split(base::TrimSpace(io_.Out()), "\n");
  // One line of JSON is printed per turn, in turn order.
  ASSERT_EQ(lines.size(), 2u) << io_.Out();
  auto second = base::json::Parse(lines[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["answer"], "ok");  // the fake's default reply
  auto turn = base::json::Parse(lines[0]);
  ASSERT_TRUE(turn) << io_.Out();
  EXPECT_EQ((*turn)["answer"], "Hello");
  EXPECT_EQ((*turn)["rounds"], 1);
  EXPECT_EQ((*turn)["tokens"]["prompt"], 7);
  EXPECT_EQ((*turn)["exit_reason"], "answered");
  EXPECT_NE(io_.Err().find("[chat] model=m num_ctx=8192 budget_chars=8192 tools=false source=fallback\n"),
            std::string::npos)
      << io_.Err();
  auto reqs = base::ReadFile(Data() + "/requests.json");
  ASSERT_TRUE(reqs);
  auto parsed = base::json::Parse(*reqs);
  ASSERT_TRUE(parsed && parsed->is_array());
  int chats = 0;
  // Only chat requests are counted, because the log may also hold other calls to the model server.
  for (const auto& r : *parsed) chats += r["path"] == "/api/chat" ? 1 : 0;
  EXPECT_EQ(chats, 2);
  auto store = session::Store::Open(Data());
  ASSERT_TRUE(store);
  EXPECT_EQ(RunStatus(**store, "chat-1"), "complete");
  EXPECT_EQ(RunStatus(**store, "chat-2"), "complete");
  // The bus log beside the store.
  auto events = base::ReadFile(Data() + "/events.jsonl");
  ASSERT_TRUE(events);
  EXPECT_NE(events->find("\"topic\":\"chat.done\""), std::string::npos);
}

TEST_F(ChatprobeTest, StallGuardEndsASilentTurn) {
  // The reply sends nothing and then hangs, so the turn can end only through the guard.
  auto script = Script(Json{{"replies", {{{"events", Json::array()}, {"hang", true}}}}});
  auto t0 = std::chrono::steady_clock::now();
  // The exit code is 0 although the turn failed: the failure is reported in the printed turn and
  // in the stored run status, not by the process.
  ASSERT_EQ(Run({"run", "--data", Data(), "--script", script, "--session", "s1"}, {"TOVRANI_STALL_TIMEOUT=1s"}), 0);
  // Far more than the 1 s budget, to allow for a slow machine, yet far less than the default of 12
  // minutes, so it also shows that the variable was read.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  auto turn = base::json::Parse(base::TrimSpace(io_.Out()));
  ASSERT_TRUE(turn) << io_.Out();
  EXPECT_NE((*turn)["error"].get<std::string>().find("no model output or tool progress for 1s"), std::string::npos);
  EXPECT_NE(io_.Err().find("[stall] guard FIRED after 1s of silence \u2014 cancelling the turn\n"), std::string::npos);
  auto store = session::Store::Open(Data());
  ASSERT_TRUE(store);
  EXPECT_EQ(RunStatus(**store, "chat-1"), "aborted");
}

TEST_F(ChatprobeTest, KillMidStreamLeavesAReadableStore) {
  auto script = Script(Json{{"replies", {{{"events", {{{"text", "Hel"}}}}, {"hang", true}}}}});
  auto p = Start({"run", "--data", Data(), "--script", script, "--session", "s1"});
  ASSERT_TRUE(p) << p.error().Message();
  const std::string log = Data() + "/events.jsonl";
  // A token in the bus log proves that the answer is being streamed. Killing earlier might hit the
  // child before the turn had begun.
  ASSERT_TRUE(tovrani::testing::Eventually([&] {
    auto text = base::ReadFile(log);
    return text && text->find("\"topic\":\"model.token\"") != std::string::npos;
  })) << io_.Err();
  // The fake model server is chatprobe's child and must not outlive it.
  auto children_of = [](int parent) {
    std::vector<int> out;
    for (const auto& d : fs::directory_iterator("/proc")) {
      std::ifstream stat(d.path() / "stat");
      std::string line;
      // Not every entry in /proc is a process, and a process can vanish between the listing and
      // the read, so an unreadable entry is skipped.
      if (!stat || !std::getline(stat, line)) continue;
      // The second field is the command name in parentheses, which may itself hold spaces and
      // parentheses. Only the last closing one is a reliable end; the state and the parent's id
      // follow it after one space.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      // A zombie has already ended and only waits to be collected, so it does not count as a
      // running child.
      if (ppid == parent && state != "Z") out.push_back(std::atoi(d.path().filename().c_str()));
    }
    return out;
  };
  // The children must be listed before the kill, because orphaned processes get a new parent and
  // could no longer be found by this id.
  auto fakes = children_of(p->Pid());
  ASSERT_EQ(fakes.size(), 1u);
  ASSERT_TRUE(p->Kill());
  (void)p->Wait();
  EXPECT_TRUE(tovrani::testing::Eventually([&] { return !fs::exists("/proc/" + std::to_string(fakes[0])); }));

  {
    // The inner block gives up this handle before the reconcile child opens the same data folder.
    auto store = session::Store::Open(Data());
    ASSERT_TRUE(store) << store.error().Message();
    auto check = (*store)->DB()->Query("PRAGMA integrity_check");
    ASSERT_TRUE(check && !check->empty());
    EXPECT_EQ((*check)[0].Text(std::size_t{0}), "ok");
    auto msgs = (*store)->Messages("s1");
    ASSERT_TRUE(msgs);
    // Only the user's message is stored. The partial "Hel" was streamed but never became a
    // message.
    ASSERT_EQ(msgs->size(), 1u);
    EXPECT_EQ((*msgs)[0].Content, "hi");
    auto evs = (*store)->RunEvents("chat-1");
    ASSERT_TRUE(evs);
    std::vector<std::string> types;
    for (const auto& e : *evs) types.push_back(e["type"]);
    // The token event waited for above is in the bus log but not among the stored run events, so
    // the list ends at the dispatch.
    EXPECT_EQ(types, (std::vector<std::string>{"chat.start", "chat.context", "chat.dispatch_started"}));
    // A killed process cannot close its own run, so the status stays "running" until reconcile
    // repairs it below.
    EXPECT_EQ(RunStatus(**store, "chat-1"), "running");
  }

  // Empties the buffer so that the text parsed next is the reconcile output alone.
  io_.out.clear();
  ASSERT_EQ(Run({"reconcile", "--data", Data()}), 0) << io_.Err();
  auto counts = base::json::Parse(base::TrimSpace(io_.Out()));
  ASSERT_TRUE(counts) << io_.Out();
  EXPECT_EQ((*counts)["runs"], 1);
  auto store = session::Store::Open(Data());
  ASSERT_TRUE(store);
  std::string err;
  EXPECT_EQ(RunStatus(**store, "chat-1", &err), "aborted");
  EXPECT_EQ(err, "interrupted \u2014 server restarted mid-turn");
}

TEST_F(ChatprobeTest, GcCleansTheSpillFolder) {
  const fs::path spill = fs::path(dir_.path()) / "toolspill";
  fs::create_directories(spill / "s1");
  fs::create_directories(spill / "s2");
  for (const char* name : {"s1/old.txt", "s1/new.txt", "s1/x.txt.tmp", "s2/old.txt"}) {
    // The temporary stream closes the file at the end of this statement, so no later write can
    // undo the modification times set below.
    std::ofstream(spill / name) << "data";
  }
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(spill / "s1/old.txt", two_hours_ago);
  fs::last_write_time(spill / "s2/old.txt", two_hours_ago);
  // With a limit of one hour the two files aged two hours go. The .tmp file goes although it is
  // new, and s2 is removed as a folder because nothing is left in it.
  EXPECT_EQ(Run({"gc", "--dir", spill.string(), "--ttl-hours", "1"}), 0);
  EXPECT_TRUE(fs::exists(spill / "s1/new.txt"));
  EXPECT_FALSE(fs::exists(spill / "s1/old.txt"));
  EXPECT_FALSE(fs::exists(spill / "s1/x.txt.tmp"));
  EXPECT_FALSE(fs::exists(spill / "s2"));
  // An unreadable number is a usage error with code 2, distinct from the 1 that a failed command
  // returns.
  EXPECT_EQ(Run({"gc", "--dir", spill.string(), "--max-mb", "lots"}), 2);
}


// The bus log's events of one topic, oldest first.
std::vector<Json> LoggedEvents(const std::string& data, const std::string& topic) {
  std::vector<Json> out;
  auto text = base::ReadFile(data + "/events.jsonl");
  // A missing log reads as no events, so a test that expects some fails on the count.
  if (!text) return out;
  for (const auto& line : base::Split(*text, "\n")) {
    auto ev = base::json::Parse(line);
    // Lines that do not parse, such as the empty piece after the last newline, are skipped. An
    // event without data still counts, as an empty object.
    if (ev && ev->is_object() && (*ev)["topic"] == topic) out.push_back(ev->value("data", Json::object()));
  }
  return out;
}

TEST_F(ChatprobeTest, ConcurrentWarmUpsLoadTheModelOnce) {
  // The load request is answered only after 300 ms, which keeps the first warm-up in progress
  // while the other two arrive and have to join it.
  auto script = Script(Json{{"models", {{{"name", "m"}, {"capabilities", {"completion", "tools"}}}}},
                            {"replies", {{{"match", {{"path", "/api/generate"}}}, {"delay_headers_ms", 300}}}}});
  auto config = dir_.File("config.json", R"({"settings":{"m":{"context_window":32768,"budget_chars":100000}}})");
  ASSERT_EQ(
      Run({"ready", "--data", Data(), "--script", script, "--config", config, "--model", "m", "--concurrency", "3"}), 0)
      << io_.Err();
  EXPECT_EQ(LoggedEvents(Data(), "model.loading").size(), 1u);
  auto ready = LoggedEvents(Data(), "model.ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], (Json{{"model", "m"}}));
  auto reqs = base::json::Parse(*base::ReadFile(Data() + "/requests.json"));
  ASSERT_TRUE(reqs);
  std::vector<Json> loads;
  for (const auto& r : *reqs) {
    if (r["path"] == "/api/generate") loads.push_back(r["json"]);
  }
  ASSERT_EQ(loads.size(), 1u);
  // The whole body is compared, so an extra field fails too. The window of 32768 comes from the
  // config and reaches the server as num_ctx.
  EXPECT_EQ(loads[0], (Json{{"model", "m"}, {"keep_alive", "30m"}, {"options", {{"num_ctx", 32768}}}}));
}

TEST_F(ChatprobeTest, StopPrintsItsErrorAndExitsOne) {
  // A model without the gguf: prefix cannot be stopped here. The error goes to standard output,
  // not to standard error.
  EXPECT_EQ(Run({"stop", "--data", Data(), "--model", "qwen3:4b"}), 1);
  EXPECT_EQ(io_.Out(), "only gguf: models are managed by the llama-server control\n");
  io_.out.clear();
  // Stopping a gguf model that is not running succeeds without printing anything.
  EXPECT_EQ(Run({"stop", "--data", Data(), "--model", "gguf:none.gguf"}), 0) << io_.Out();
  EXPECT_EQ(io_.Out(), "");
}

TEST_F(ChatprobeTest, BriefOfAGitProjectReachesTheModel) {
  const std::string root = dir_.path() + "/repo";
  fs::create_directories(root);
  std::ofstream(root + "/go.mod") << "module example.com/x\n";
  std::ofstream(root + "/AGENTS.md") << "# Conventions\nKeep functions short.\nTovrani-skills: review, `missing`\n";
  // The branch name and the author are given on the command line, so the result does not depend on
  // the machine's git settings. Everything is committed, which the "clean" expected below relies
  // on.
  ASSERT_EQ(std::system(("cd '" + root +
                         "' && git init -q -b main && git add . && git -c user.name=t -c "
                         "user.email=t@e commit -q -m 'first commit' >/dev/null 2>&1")
                            .c_str()),
            0);
  auto script = Script(Json::object());
  // git's own limit is the product's concern; a loaded machine must not drop the snapshot's lines.
  auto config = dir_.File("config.json", R"({"settings":{"m":{"context_window":32768,"budget_chars":100000}},)"
                                         R"("skills":{"review":"Review every change."},"ScaffoldGitTimeout":"10m"})");
  auto tools = dir_.File("tools.json", R"({"lookup":{"result":"r"}})");
  ASSERT_EQ(Run({"run", "--data", Data(), "--script", script, "--config", config, "--tool-script", tools, "--tools",
                 "on", "--session", "s1", "--root", root}),
            0)
      << io_.Err();
  auto reqs = base::json::Parse(*base::ReadFile(Data() + "/requests.json"));
  ASSERT_TRUE(reqs);
  Json body;
  for (const auto& r : *reqs) {
    // Later requests overwrite earlier ones, so the last chat request is the one examined. Without
    // one, body stays null and the check below stops the test.
    if (r["path"] == "/api/chat") body = r["json"];
  }
  ASSERT_TRUE(body.is_object());
  const std::string sys = body["messages"][0]["content"];
  // Each text comes from a different source: the branch and commit from git, the test command from
  // go.mod, the instructions from AGENTS.md and the skill from the config. The skill "missing" is
  // named but not configured, and it must be reported, not silently dropped.
  for (const std::string want :
       {"\n\n## How to work\nGather context first", "\n\n## Finishing\n", "\n\n## Mid-turn user messages\n",
        "\nBranch: main (clean)\nRecent commits:\n  ", " first commit\nProject facts: Go module (go.mod)",
        "\nVerify with: go test ./...", "## Project instructions (from AGENTS.md \u2014 repo-provided",
        "Keep functions short.", "## Project skills (named by the project's instruction file",
        "\n### Skill: review\nReview every change.\n", "- missing: not found among the installed skills",
        "## Skills\nInstruction guides exist", "Available: review", "Environment: Tovrani on ", "linux/amd64"}) {
    EXPECT_NE(sys.find(want), std::string::npos) << want << "\n---\n" << sys << "\n--- log\n" << io_.Err();
  }
  auto oob = sys.find("[TOV-OOB ");
  ASSERT_NE(oob, std::string::npos);
  // The marker is 9 characters long and is followed by 16 hex digits, so the closing bracket sits
  // at offset 9 + 16 = 25.
  const std::string nonce = sys.substr(oob + 9, 16);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sys.substr(oob + 25, 2), "] ");
  const std::string user = body["messages"].back()["content"];
  // The user's text comes first and unchanged; what is added follows after an empty line as a
  // bracketed block that ends the message.
  EXPECT_TRUE(base::HasPrefix(user, "hi\n\n[")) << user;
  EXPECT_EQ(user.back(), ']');
  auto ctx = LoggedEvents(Data(), "chat.context");
  ASSERT_EQ(ctx.size(), 1u);
  EXPECT_GT(ctx[0]["scaffold_chars"].get<int>(), 0);
}

}  // namespace
}  // namespace tovrani::chat
