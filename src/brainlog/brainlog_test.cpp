/*
 * Tests the activity log against real SQLite files in a temporary folder. The fixture empties that
 * folder before each test, and Rows reads the table back, checking the time format and the payload
 * of each row on the way. The tests cover the text made for each topic, where the bridge starts
 * and ends, inputs that must write nothing, the folder a row lands in and the notice printed on
 * failure.
 */
#include "brainlog/brainlog.hpp"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"

namespace tovrani::brainlog {
namespace {

namespace fs = std::filesystem;
using Json = base::json::Json;

class BrainlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    // Removing the folder first clears what an interrupted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("brainlog-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = std::make_shared<Log>(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<Row> Rows() {
    std::vector<Row> out;
    // The file is made by the first write, so a missing one means no rows; opening it here could
    // make one.
    if (!fs::exists(dir_ / "brain.db")) return out;
    auto db = base::sqlite::Db::Open(dir_ / "brain.db");
    EXPECT_TRUE(db);
    // The ids grow with each insert, so this order is the order in which the rows were written.
    auto rows = (*db)->Query("SELECT ts, level, source, message, payload FROM brain_log ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().Message();
    for (const auto& r : *rows) {
      // Whole seconds in UTC: 2024-01-02T03:04:05Z matches, while a fraction of a second or an
      // offset such as +00:00 does not.
      EXPECT_TRUE(std::regex_match(r.Text(0), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << r.Text(0);
      EXPECT_EQ(r.Text(4), "{}");
      out.push_back({r.Text(1), r.Text(2), r.Text(3)});
    }
    return out;
  }
  fs::path dir_;
  std::shared_ptr<Log> log_;  // the activity log of dir_
};

TEST_F(BrainlogTest, BridgeWritesRowsForKnownTopics) {
  struct Case {
    std::string topic;
    Json data;
    // Empty for a topic that must leave no row.
    std::optional<Row> want;
  };
  // Besides one case for each topic, these hold the edges: a padded path is trimmed, 1234.4 is
  // printed as 1234, and a load_ms that is absent, 0 or text drops the duration. The topics
  // "model" and "model.ready.extra" show that a topic has to match as a whole, not by its
  // beginning.
  const std::vector<Case> cases = {
      {"file.diff", {{"path", "  src/a.go \n"}}, Row{"info", "file", "edited src/a.go"}},
      {"model.loading", {{"model", "qwen3:8b"}}, Row{"info", "model", "loading model qwen3:8b"}},
      {"model.ready", {{"model", "m"}, {"load_ms", 1234}}, Row{"info", "model", "model m ready (1234ms)"}},
      {"model.ready", {{"model", "m"}, {"load_ms", 1234.4}}, Row{"info", "model", "model m ready (1234ms)"}},
      {"model.ready", {{"model", "m"}}, Row{"info", "model", "model m ready"}},
      {"model.ready", {{"model", "m"}, {"load_ms", 0}}, Row{"info", "model", "model m ready"}},
      {"model.ready", {{"model", "m"}, {"load_ms", "1234"}}, Row{"info", "model", "model m ready"}},
      {"model.offloaded", {{"model", "m"}}, Row{"info", "model", "model m offloaded (freed VRAM)"}},
      {"chat.tool_call", {{"tool", "read_file"}}, Row{"info", "tool", "tool call: read_file"}},
      {"chat.tool_result", {{"tool", "shell"}, {"error", "exit 1"}}, Row{"error", "tool", "tool result: shell"}},
      {"chat.tool_result", {{"tool", "shell"}, {"error", ""}}, Row{"info", "tool", "tool result: shell"}},
      {"chat.tool_result", {{"tool", "shell"}}, Row{"info", "tool", "tool result: shell"}},
      {"chat.compaction",
       {{"pair_count", 3}},
       Row{"info", "compaction", "compaction: rolled 3 earlier exchange(s) into a summary"}},
      {"chat.compaction",
       {{"pair_count", 3}, {"kind", "auto"}, {"summary_model", "qwen"}},
       Row{"info", "compaction", "compaction (auto): rolled 3 earlier exchange(s) into a summary via qwen"}},
      {"chat.compaction", Json::object(), Row{"info", "compaction", "compaction"}},
      {"engine.started", Json::object(), Row{"info", "engine", "engine started"}},
      {"engine.stopped", Json::object(), Row{"info", "engine", "engine stopped"}},
      {"vaulet.reloaded", Json::object(), Row{"info", "engine", "agents reloaded"}},
      {"agent.brain_error", {{"error", "boom"}}, Row{"error", "agent", "agent brain error: boom"}},
      {"agent.delegation_denied",
       {{"reason", "depth limit"}},
       Row{"warn", "delegate", "delegation denied: depth limit"}},
      {"agent.delegation_denied",
       {{"error", "not allowed"}},
       Row{"warn", "delegate", "delegation denied: not allowed"}},
      {"agent.delegation_denied", {{"reason", "r"}, {"error", "e"}}, Row{"warn", "delegate", "delegation denied: r"}},
      {"chat.start", {{"model", "m"}}, std::nullopt},
      {"model", {{"model", "m"}}, std::nullopt},
      {"model.ready.extra", {{"model", "m"}}, std::nullopt},
  };

  auto b = bus::Bus::New("");
  b->Publish("engine.started", "", Json::object());  // history before the bridge: not logged
  auto stop = Bridge(b, log_);
  std::vector<Row> want;
  for (const auto& c : cases) {
    b->Publish(c.topic, "", c.data);
    // Rows are compared by position further down, so a row logged for an ignored topic shows up as
    // a wrong count.
    if (c.want) want.push_back(*c.want);
  }
  stop();  // drains what the bridge still holds, then ends it
  // The second call must return without cancelling or joining again.
  stop();
  b->Publish("engine.stopped", "", Json::object());  // after the bridge ended: not logged

  auto got = Rows();
  // Ends the test on a different count, since the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].level, want[i].level) << i;
    EXPECT_EQ(got[i].source, want[i].source) << i;
    EXPECT_EQ(got[i].message, want[i].message) << i;
  }
}

TEST_F(BrainlogTest, DirectAppendAndItsQuietCases) {
  log_->Append("warn", "schedule", "journal prune failed for a: x");
  log_->Append("debug", "loop", "");  // empty message: nothing
  // An empty folder switches the log off, which is not a failure, so no notice may be printed
  // either.
  testing::internal::CaptureStderr();
  Log("").Append("warn", "schedule", "nowhere");  // no folder: the log is off
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].level, "warn");
  EXPECT_EQ(rows[0].source, "schedule");
  EXPECT_EQ(rows[0].message, "journal prune failed for a: x");

  // A table made by the bootstrap (NOT NULL, payload default) takes the same rows.
  fs::path other = dir_ / "boot";
  fs::create_directories(other);
  {
    // The inner scope lets go of this handle before the append below opens the same file.
    auto db = base::sqlite::Db::Open(other / "brain.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->ExecScript(
        "CREATE TABLE brain_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, level TEXT NOT NULL, "
        "source TEXT NOT NULL, message TEXT NOT NULL, payload TEXT NOT NULL DEFAULT '{}')"));
  }
  testing::internal::CaptureStderr();
  Log(other.string()).Append("info", "engine", "ok");
  // A refused insert would have printed the notice, so silence stands for success here; the row
  // itself is not read back.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Each log writes into its own data folder, whatever folder another log points at.
TEST_F(BrainlogTest, AppendWritesIntoItsOwnFolderOnly) {
  const fs::path own = dir_ / "own";
  fs::create_directories(own);
  const Log log(own.string());
  log.Append("info", "storage", "storage ready");
  log.Append("info", "storage", "");               // empty message: nothing
  Log("").Append("info", "storage", "no folder");  // no folder: nothing
  // Rows looks at brain.db directly in dir_, the parent of own, where none of these logs may have
  // written.
  EXPECT_TRUE(Rows().empty());
  auto db = base::sqlite::Db::Open(own / "brain.db");
  ASSERT_TRUE(db);
  auto rows = (*db)->Query("SELECT level, source, message FROM brain_log");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text(2), "storage ready");
}

TEST_F(BrainlogTest, FailureNoticePrintedOncePerLog) {
  // A data directory that is a plain file cannot hold brain.db.
  fs::path file = dir_ / "not-a-dir";
  { std::ofstream(file) << "x"; }
  // One log object serves both appends, because the flag that silences later notices belongs to
  // the object.
  Log log(file.string());
  testing::internal::CaptureStderr();
  log.Append("info", "engine", "one");
  log.Append("info", "engine", "two");
  std::string err = testing::internal::GetCapturedStderr();
  const std::string prefix = "tovrani: brain activity log write failed (further failures are silent): ";
  // With start position 0, rfind matches only at the very beginning, so this checks that the
  // output starts with the prefix. The search from position 1 would find a second notice, and the
  // single newline rules out other lines.
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_EQ(err.find(prefix, 1), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(BrainlogBridge, NoBusGivesNoOpStop) {
  // The folder does not matter: without a bus, Bridge returns before it touches the log. What it
  // returns must still be callable.
  auto stop = Bridge(nullptr, std::make_shared<Log>("/nowhere"));
  stop();
}

}  // namespace
}  // namespace tovrani::brainlog
