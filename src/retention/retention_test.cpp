/*
 * Checks the retention sweep against real files in a temporary directory, from policy parsing and
 * summary wording through trimming, rotation and pruning to the background sweeper. The file tests
 * lay out a data directory with the fixture's helpers, run Sweep, and compare both its Result and
 * what is left on disk. Record stamps are set relative to the current time, so ages hold whenever
 * the tests run. One test sweeps while a trace store and a bus append from other threads; its
 * checks of the final files wait until both threads are joined.
 */
#include "retention/retention.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/linelog.hpp"
#include "base/strings.hpp"
#include "bus/bus.hpp"
#include "trace/trace.hpp"

namespace tovrani::retention {
namespace {

namespace fs = std::filesystem;

// Gives a test an empty data directory and removes it afterwards. The path depends on the process
// id alone, so tests in one process reuse it one after another.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("retention-test-" + std::to_string(::getpid()));
    // Clears what an aborted run with the same process id may have left, which would otherwise
    // distort counts and freed bytes.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Traces() const { return dir_ / "vezi_traces.jsonl"; }
  void WriteFile(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << s;
  }
  // A sparse file of the given size.
  void SizedFile(const fs::path& p, int64_t size) {
    fs::create_directories(p.parent_path());
    { std::ofstream f(p, std::ios::binary | std::ios::trunc); }
    // resize_file needs an existing file, hence the empty one created and closed first.
    fs::resize_file(p, static_cast<uintmax_t>(size));
  }
  // Builds one record with its stamp in Unix seconds. The id goes in unescaped, so it must not
  // hold quotes or backslashes.
  static std::string TraceLine(double stored, const std::string& id) {
    return "{\"stored_unix\":" + base::FormatFloatG(stored) + ",\"session_id\":\"" + id + "\"}";
  }
  // Reads a file back line by line, blank lines included. The scan's status is discarded, so a
  // failed scan shows up as missing lines in the caller's comparison.
  std::vector<std::string> Lines(const fs::path& p) {
    std::vector<std::string> out;
    (void)base::ScanLines(p, 1 << 24, [&](std::string_view l) {
      out.emplace_back(l);
      return true;
    });
    return out;
  }
  static mode_t Mode(const fs::path& p) {
    // Zeroed first, so a failed stat yields 0 rather than leftover stack data.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // An unchanged number shows that the path still names the same file, which equal size and
  // content could not prove.
  static ino_t Inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }
  fs::path dir_;
};

TEST(RetentionPolicy, LoadPolicy) {
  struct Case {
    std::string raw;
    int64_t ttl, max, rotate, keep;
  };
  // Two levels of fallback are pinned here. A value of the wrong type, such as "3" or 1.5,
  // discards the whole block, so the rotate_bytes of 10 beside it is not taken either. Zero,
  // negative or null resets that key alone: with a TTL of -3, agents_deleted_keep still becomes 2.
  // Key case does not matter, and unknown keys are ignored.
  const std::vector<Case> cases = {
      {"", 7, 20000, 5242880, 20},
      {"not json", 7, 20000, 5242880, 20},
      {"[1]", 7, 20000, 5242880, 20},
      {"null", 7, 20000, 5242880, 20},
      {R"({"trace_ttl_days":"3","rotate_bytes":10})", 7, 20000, 5242880, 20},
      {R"({"trace_ttl_days":1.5,"rotate_bytes":10})", 7, 20000, 5242880, 20},
      {R"({"trace_ttl_days":0,"rotate_bytes":1000})", 7, 20000, 1000, 20},
      {R"({"trace_ttl_days":-3,"trace_max_records":null,"agents_deleted_keep":2,"other":"x"})", 7, 20000, 5242880, 2},
      {R"({"TRACE_TTL_DAYS":30,"trace_max_records":50,"rotate_bytes":10000000000})", 30, 50, 10000000000, 20},
  };
  for (const auto& c : cases) {
    Policy p = LoadPolicy(c.raw);
    EXPECT_EQ(p.TraceTTLDays, c.ttl) << c.raw;
    EXPECT_EQ(p.TraceMaxRecords, c.max) << c.raw;
    EXPECT_EQ(p.RotateBytes, c.rotate) << c.raw;
    EXPECT_EQ(p.AgentsDeletedKeep, c.keep) << c.raw;
    EXPECT_EQ(p.Interval, std::chrono::hours(6));
  }
}

TEST(RetentionSummary, String) {
  Result r;
  EXPECT_EQ(r.String(), "nothing to reclaim");
  r.TracesDropped = 12;
  r.Rotated = {"events.jsonl"};
  r.BytesFreed = 2097152;
  EXPECT_EQ(r.String(), "12 expired traces \xC2\xB7 rotated events.jsonl (2.0 MB freed)");
  r = Result{};
  r.Rotated = {"events.jsonl", "svc.log"};
  r.AgentsPruned = 2;
  // 1536 bytes are 1.5 KB, shown as 2 KB because kilobytes carry no decimals. The error set next
  // must not appear in the summary.
  r.BytesFreed = 1536;
  r.Errors = {"x: y"};
  EXPECT_EQ(r.String(), "rotated events.jsonl, svc.log \xC2\xB7 2 old deleted-agent folders (2 KB freed)");
  r = Result{};
  r.BytesFreed = 5;
  EXPECT_EQ(r.String(), "nothing to reclaim (5 B freed)");
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1024), "1 KB");
  // One byte short of a megabyte still uses the KB unit and rounds up to 1024, because the unit is
  // chosen before rounding.
  EXPECT_EQ(HumanBytes(1048575), "1024 KB");
  EXPECT_EQ(HumanBytes(1048576), "1.0 MB");
}

TEST_F(RetentionTest, TracesTrimmedByAgeAndUndecodableLinesKept) {
  double now = base::NowUnix();
  std::string text;
  text += TraceLine(now - 10 * 86400.0, "old") + "\n";
  text += "{\"session_id\":\"no-stamp\"}\n";
  text += "\n";
  text += "{bad json\n";
  text += "[1,2]\n";
  text += "{\"stored_unix\":\"soon\"}\n";
  text += TraceLine(now - 3 * 86400.0, "recent") + "\n";
  WriteFile(Traces(), text);
  auto before = fs::file_size(Traces());

  Result r = Sweep(dir_, Policy{});
  EXPECT_TRUE(r.Errors.empty()) << base::Join(r.Errors, "; ");
  // The two are the ten-day-old record and the one without a stamp, which counts as expired. A
  // stamp of the wrong type makes the line undecodable instead, so that line stays, as does the
  // blank one.
  EXPECT_EQ(r.TracesDropped, 2);
  EXPECT_EQ(r.BytesFreed, static_cast<int64_t>(before - fs::file_size(Traces())));
  auto lines = Lines(Traces());
  std::vector<std::string> want = {"", "{bad json", "[1,2]", "{\"stored_unix\":\"soon\"}",
                                   TraceLine(now - 3 * 86400.0, "recent")};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(Mode(Traces()), 0600u);

  // A shorter TTL drops the three-day-old record too.
  Policy p;
  p.TraceTTLDays = 2;
  EXPECT_EQ(Sweep(dir_, p).TracesDropped, 1);
}

// Huge time-to-live values keep everything: none wraps around into a short one.
TEST_F(RetentionTest, HugeTraceTTLKeepsEveryRecord) {
  double now = base::NowUnix();
  const std::string text =
      TraceLine(now - 2 * 86400.0, "two-days") + "\n" + TraceLine(now - 400 * 86400.0, "last-year") + "\n";
  // Each value breaks a different narrowing. 4294967297 is 2^32 + 1 and would become 1 day in 32
  // bits, dropping both records; 2^31 and 2^31 + 1 would turn negative. 3660000 days fit in 32
  // bits but overflow a 64-bit count of nanoseconds, which holds about 106751 days.
  for (int64_t ttl : {int64_t{4294967297}, int64_t{1} << 31, int64_t{INT32_MAX} + 2, INT64_MAX, int64_t{3660000}}) {
    // Written anew for each value, so a record lost under one cannot affect the next.
    WriteFile(Traces(), text);
    Policy p;
    p.TraceTTLDays = ttl;
    Result r = Sweep(dir_, p);
    EXPECT_TRUE(r.Errors.empty()) << ttl;
    EXPECT_EQ(r.TracesDropped, 0) << ttl;
    EXPECT_EQ(Lines(Traces()).size(), 2u) << ttl;
  }
  // Through the settings block as well.
  EXPECT_EQ(LoadPolicy(R"({"trace_ttl_days":4294967297})").TraceTTLDays, 4294967297);
}

TEST_F(RetentionTest, TracesTrimmedByCountOnlyWhenNeeded) {
  double now = base::NowUnix();
  std::string text;
  // At one minute old no record is near the seven-day limit, so the 25000 - 20000 = 5000 drops
  // come from the count alone, taken from the front of the file.
  for (int i = 0; i < 25000; ++i) text += TraceLine(now - 60, "s" + std::to_string(i)) + "\n";
  WriteFile(Traces(), text);
  // Loosened on purpose, so that 0600 after the sweep shows the rewrite sets the mode itself
  // instead of copying it.
  fs::permissions(Traces(), static_cast<fs::perms>(0644));
  Result r = Sweep(dir_, Policy{});
  EXPECT_EQ(r.TracesDropped, 5000);
  EXPECT_EQ(r.String().rfind("5000 expired traces (", 0), 0u) << r.String();
  auto lines = Lines(Traces());
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.front(), TraceLine(now - 60, "s5000"));
  EXPECT_EQ(lines.back(), TraceLine(now - 60, "s24999"));
  EXPECT_EQ(Mode(Traces()), 0600u);

  // Nothing to drop: the file is left alone (same file, same permissions).
  fs::permissions(Traces(), static_cast<fs::perms>(0644));
  ino_t ino = Inode(Traces());
  r = Sweep(dir_, Policy{});
  EXPECT_EQ(r.TracesDropped, 0);
  EXPECT_EQ(r.BytesFreed, 0);
  EXPECT_EQ(Inode(Traces()), ino);
  EXPECT_EQ(Mode(Traces()), 0644u);
  EXPECT_EQ(r.String(), "nothing to reclaim");
}

TEST_F(RetentionTest, TraceLineBeyond16MiBIsAnErrorAndLeavesFile) {
  // Ten bytes over 16 MiB. The sweep must give up on the file as a whole, since rewriting it
  // without the unread line would lose data.
  WriteFile(Traces(), std::string((16 << 20) + 10, 'x') + "\n");
  ino_t ino = Inode(Traces());
  Result r = Sweep(dir_, Policy{});
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].rfind("traces: ", 0), 0u);
  EXPECT_EQ(Inode(Traces()), ino);
}

TEST_F(RetentionTest, RotatesLogsPastLimit) {
  const int64_t limit = 5242880;
  // Exactly at the limit, and so not rotated: only a larger file is.
  SizedFile(dir_ / "events.jsonl", limit);
  SizedFile(dir_ / "logs" / "b.log", limit + 1);
  SizedFile(dir_ / "logs" / "a.log", limit + 1);
  SizedFile(dir_ / "logs" / "a.log.1", 300);
  SizedFile(dir_ / "logs" / "c.txt", limit + 1);
  fs::create_directories(dir_ / "logs" / "d.log");
  Result r = Sweep(dir_, Policy{});
  EXPECT_TRUE(r.Errors.empty());
  // b.log was created first, so this order shows that the logs are swept by name. c.txt lacks the
  // extension, and d.log is a folder.
  EXPECT_EQ(r.Rotated, (std::vector<std::string>{"a.log", "b.log"}));
  // Renaming a log frees nothing; the 300 bytes are the old a.log.1 that it replaced.
  EXPECT_EQ(r.BytesFreed, 300);
  EXPECT_EQ(fs::file_size(dir_ / "events.jsonl"), static_cast<uintmax_t>(limit));
  EXPECT_EQ(fs::file_size(dir_ / "logs" / "a.log.1"), static_cast<uintmax_t>(limit + 1));
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "a.log"));
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "c.txt"));

  // One byte more: events.jsonl moves to events.jsonl.1, replacing the older one.
  SizedFile(dir_ / "events.jsonl", limit + 1);
  SizedFile(dir_ / "events.jsonl.1", 2097152);
  r = Sweep(dir_, Policy{});
  EXPECT_EQ(r.Rotated, (std::vector<std::string>{"events.jsonl"}));
  EXPECT_EQ(r.BytesFreed, 2097152);
  EXPECT_EQ(r.String(), "rotated events.jsonl (2.0 MB freed)");
  EXPECT_EQ(fs::file_size(dir_ / "events.jsonl.1"), static_cast<uintmax_t>(limit + 1));
  EXPECT_FALSE(fs::exists(dir_ / "events.jsonl"));

  // The bus starts a new file at its next event.
  bus::Bus::New(dir_)->Publish("after.rotation", "", {});
  // A single line shows that the bus created a fresh file instead of writing on into the rotated
  // one.
  EXPECT_EQ(Lines(dir_ / "events.jsonl").size(), 1u);
}

TEST_F(RetentionTest, PrunesOldestDeletedAgentFolders) {
  fs::path g = dir_ / "agents_deleted";
  auto base_time = fs::file_time_type::clock::now() - std::chrono::hours(100);
  for (int i = 0; i < 22; ++i) {
    fs::path d = g / ("agent-" + std::to_string(i));
    // The contents go in first, because creating sub updates the folder's own modification time
    // and would undo the stamp set below.
    WriteFile(d / "sub" / "memory.db", std::string(100 + i, 'm'));
    // Folder i is i hours newer than the oldest.
    fs::last_write_time(d, base_time + std::chrono::hours(i));
  }
  // Older than all the folders, yet neither pruned nor counted towards the 20 kept, since it is a
  // plain file.
  WriteFile(g / "stray.txt", "x");
  fs::last_write_time(g / "stray.txt", base_time - std::chrono::hours(10));
  Result r = Sweep(dir_, Policy{});
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_EQ(r.AgentsPruned, 2);
  // The sizes of agent-0 and agent-1, whose files lie one level down, so the count has to descend
  // into subfolders.
  EXPECT_EQ(r.BytesFreed, 100 + 101);
  EXPECT_FALSE(fs::exists(g / "agent-0"));
  EXPECT_FALSE(fs::exists(g / "agent-1"));
  EXPECT_TRUE(fs::exists(g / "agent-2"));
  EXPECT_TRUE(fs::exists(g / "stray.txt"));
  EXPECT_EQ(r.String(), "2 old deleted-agent folders (201 B freed)");

  Policy p;
  p.AgentsDeletedKeep = 20;
  EXPECT_EQ(Sweep(dir_, p).AgentsPruned, 0);
}

TEST_F(RetentionTest, BlankDirectorySweepsNothing) {
  Result r = Sweep("  \t", Policy{});
  EXPECT_EQ(r.String(), "nothing to reclaim");
  EXPECT_TRUE(r.Errors.empty());
}

// The sweep rewrites the trace file, rotates the event log and prunes folders while the
// trace store and the bus keep appending: every trace line saved survives.
TEST_F(RetentionTest, ConcurrentAppendersLoseNothing) {
  auto store = trace::Store::Open(dir_, nullptr);
  auto b = bus::Bus::New(dir_);
  const int kRecords = 1500;
  std::atomic<bool> done{false};
  std::jthread tracer([&] {
    double old = base::NowUnix() - 30 * 86400.0;
    for (int i = 0; i < kRecords; ++i) {
      auto t = store->NewTracer("keep-" + std::to_string(i));
      t.Span("round", "chat").first();
      store->Save(t.Flush("p", {}));
      // An expired line beside every record, so each sweep has something to rewrite.
      (void)base::AppendLine(Traces(), TraceLine(old, "expired"));
    }
    done = true;
  });
  std::jthread publisher([&] {
    // With 200 bytes of padding per event, at most 328 events pass the 64 KiB limit set below.
    for (int i = 0; !done; ++i) b->Publish("chat.token", "", {{"i", i}, {"pad", std::string(200, 'p')}});
  });
  Policy p;
  p.RotateBytes = 64 * 1024;
  p.AgentsDeletedKeep = 1;
  int sweeps = 0, rewrites = 0;
  // The second condition guarantees one sweep even if the tracer finishes first.
  while (!done || sweeps == 0) {
    // A new folder each round gives pruning work, as only one is kept.
    fs::create_directories(dir_ / "agents_deleted" / ("a" + std::to_string(sweeps)));
    Result r = Sweep(dir_, p);
    EXPECT_TRUE(r.Errors.empty()) << base::Join(r.Errors, "; ");
    if (r.TracesDropped > 0) ++rewrites;
    ++sweeps;
  }
  tracer.join();
  publisher.join();
  // Runs with no writer left, so it removes expired lines appended after the last concurrent
  // sweep; the check below relies on that.
  Sweep(dir_, p);

  std::set<std::string> seen;
  for (const auto& line : Lines(Traces())) {
    auto rec = trace::ParseRecord(line);
    ASSERT_TRUE(rec) << line;
    EXPECT_NE(rec->SessionID, "expired");
    EXPECT_TRUE(seen.insert(rec->SessionID).second) << "duplicate " << rec->SessionID;
  }
  // Together with the duplicate check, this proves that each record survived exactly once. Even
  // with the expired lines the file holds at most 3000, far below the count limit of 20000.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRecords));
  EXPECT_GT(rewrites, 1) << "the sweep never raced the appender";
  // Every event line that survives is whole.
  for (const auto& f : {dir_ / "events.jsonl", dir_ / "events.jsonl.1"}) {
    for (const auto& line : Lines(f)) EXPECT_TRUE(base::json::ParseObject(line)) << line;
  }
}

TEST_F(RetentionTest, SweeperSweepsAtStartAndStops) {
  WriteFile(Traces(), TraceLine(base::NowUnix() - 30 * 86400.0, "old") + "\n");
  fs::create_directories(dir_ / "logs");
  std::vector<std::string> lines;
  std::mutex mu;
  auto s = Start(dir_, Policy{}, [&](const std::string& l) {
    // The callback runs on the sweeper's thread, so the vector needs the lock.
    std::lock_guard lk(mu);
    lines.push_back(l);
  });
  s->Stop();  // the first sweep always runs before the sweeper looks at its stop signal
  s->Stop();
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[retention] 1 expired traces (", 0), 0u) << lines[0];

  // A sweep with nothing to do logs nothing; without a log function nothing breaks.
  lines.clear();
  // This callback must not take mu: the test still holds it, and a sweep that logged would block
  // while Stop waits for that sweep. Reading the vector after Stop needs no lock.
  Start(dir_, Policy{}, [&](const std::string& l) { lines.push_back(l); })->Stop();
  EXPECT_TRUE(lines.empty());
  Start(dir_, Policy{}, nullptr)->Stop();
}

}  // namespace
}  // namespace tovrani::retention
