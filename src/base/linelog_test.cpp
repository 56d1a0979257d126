#include "base/linelog.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/write_all.hpp"

namespace tovrani::base {
namespace {

class LineLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("linelog-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "log.jsonl";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Scan(std::size_t max, Status* st = nullptr) {
    std::vector<std::string> out;
    auto s = ScanLines(file_, max, [&](std::string_view l) {
      out.emplace_back(l);
      return true;
    });
    if (st) *st = s;
    return out;
  }
  fs::path dir_, file_;
};

TEST_F(LineLogTest, ScanLinesSplitsLikeALineScanner) {
  { std::ofstream(file_, std::ios::binary) << "a\r\n\nb\nlast"; }
  EXPECT_EQ(Scan(100), (std::vector<std::string>{"a", "", "b", "last"}));

  // A line longer than the limit ends the scan with an error; earlier lines stand.
  { std::ofstream(file_, std::ios::binary) << "ok\n" << std::string(200000, 'x') << "\nafter\n"; }
  Status st;
  EXPECT_EQ(Scan(100000, &st), (std::vector<std::string>{"ok"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "token too long");

  EXPECT_FALSE(ScanLines(dir_ / "missing", 10, [](std::string_view) { return true; }));
}

TEST_F(LineLogTest, AppendWaitsForExclusiveHolderAndFollowsReplacement) {
  ASSERT_TRUE(AppendLine(file_, "one"));
  auto lock = LockLineLog(file_);
  ASSERT_TRUE(lock);
  std::jthread writer([&] { EXPECT_TRUE(AppendLine(file_, "two")); });
  // While the lock is held the appender cannot write; replace the file as a sweep would.
  ASSERT_TRUE(WriteFileAtomic(file_, "replaced\n"));
  { auto released = std::move(*lock); }
  writer.join();
  EXPECT_EQ(Scan(100), (std::vector<std::string>{"replaced", "two"}));
  EXPECT_FALSE(LockLineLog(dir_ / "missing"));
}

// A write that stops part way (a full disk) tears its line. The next line starts on a line of
// its own, from the same writer or a new one, and a reader of the log loses the torn line alone.
TEST_F(LineLogTest, TheLineAfterATornOneStartsAfresh) {
  for (std::size_t written : {std::size_t{0}, std::size_t{9}}) {
    SCOPED_TRACE(written);
    fs::remove(file_);
    bool fail = false;
    LineLog log(file_, static_cast<fs::perms>(0600), [&](int fd, std::string_view data, const fs::path& p) -> Status {
      if (!std::exchange(fail, false)) return WriteAll(fd, data, p);
      if (auto st = WriteAll(fd, data.substr(0, written), p); !st) return st;
      return Fail(SysError("write " + p.string(), ENOSPC));
    });
    ASSERT_TRUE(log.Append(R"({"n":1})"));
    fail = true;
    ASSERT_FALSE(log.Append(R"({"n":2,"pad":"xxxxxxxxxxxx"})"));
    ASSERT_TRUE(log.Append(R"({"n":3})"));
    // A writer that died mid-line leaves a tail without a line feed; a new handle ends it.
    { std::ofstream(file_, std::ios::app | std::ios::binary) << R"({"n":4,"pa)"; }
    ASSERT_TRUE(AppendLine(file_, R"({"n":5})"));

    std::vector<int64_t> read;
    std::size_t lines = 0;
    ASSERT_TRUE(ScanLines(file_, 1000, [&](std::string_view l) {
      ++lines;
      if (auto v = json::ParseObject(l)) read.push_back((*v)["n"].get<int64_t>());
      return true;
    }));
    EXPECT_EQ(read, (std::vector<int64_t>{1, 3, 5}));
    // No blank line where the failed write wrote nothing.
    EXPECT_EQ(lines, written == 0 ? 4u : 5u);
  }
}

// A kept handle knows its own last line without reading it back: whatever another writer
// appends after it, a whole line or a torn one, our next line still starts a line of its own.
TEST_F(LineLogTest, AKeptLogStartsAfreshAfterAnotherWritersBytes) {
  struct Case {
    std::string other;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"theirs\n", {"one", "theirs", "two", "three"}},
      {"tor", {"one", "tor", "two", "three"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    fs::remove(file_);
    LineLog log(file_);
    ASSERT_TRUE(log.Append("one"));
    { std::ofstream(file_, std::ios::app | std::ios::binary) << c.other; }
    ASSERT_TRUE(log.Append("two"));
    ASSERT_TRUE(log.Append("three"));
    EXPECT_EQ(Scan(100), c.want);
  }
}

// A file replaced under a kept handle is noticed at the next line; one renamed away (a rotation)
// and written to there is noticed once the path is due for a look, by the handle's clock (an
// unlocked log notices either then).
TEST_F(LineLogTest, AKeptLogFollowsTheFileAtItsPath) {
  fs::path old = file_;
  old += ".1";
  struct Case {
    const char* name;
    std::function<void()> sweep;
    LineLog::Clock::duration wait;
  };
  const Case cases[] = {
      {"replaced", [&] { ASSERT_TRUE(WriteFileAtomic(file_, "fresh\n")); }, {}},
      {"rotated",
       [&] {
         fs::rename(file_, old);
         std::ofstream(old, std::ios::app | std::ios::binary) << "late\n";
       },
       LineLog::kRecheck},
  };
  for (const auto locking : {LineLog::Locking::kShared, LineLog::Locking::kNone}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (locking == LineLog::Locking::kNone ? ", unlocked" : ""));
      fs::remove(file_);
      fs::remove(old);
      LineLog::Clock::time_point now{};
      LineLog log(
          file_, static_cast<fs::perms>(0600), {}, [&] { return now; }, locking);
      ASSERT_TRUE(log.Append("one"));
      c.sweep();
      now += locking == LineLog::Locking::kNone ? LineLog::kRecheck : c.wait;
      ASSERT_TRUE(log.Append("two"));
      const auto lines = Scan(100);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "two");
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "one"), 0);
    }
  }
}

// A log no sweep rewrites looks at its file once per interval: a line within it goes to the file
// it has open, even one replaced meanwhile, and the first line after it follows the path.
TEST_F(LineLogTest, AnUnlockedLogLooksAtItsFileOncePerInterval) {
  LineLog::Clock::time_point now{};
  LineLog log(
      file_, static_cast<fs::perms>(0600), {}, [&] { return now; }, LineLog::Locking::kNone);
  ASSERT_TRUE(log.Append("one"));
  ASSERT_TRUE(WriteFileAtomic(file_, "fresh\n"));
  now += LineLog::kRecheck / 2;
  ASSERT_TRUE(log.Append("two"));
  EXPECT_EQ(Scan(100), (std::vector<std::string>{"fresh"}));
  now += LineLog::kRecheck;
  ASSERT_TRUE(log.Append("three"));
  EXPECT_EQ(Scan(100), (std::vector<std::string>{"fresh", "three"}));
}

// A log that goes without the shared lock does not wait for a sweep's exclusive hold.
TEST_F(LineLogTest, AnUnlockedLogWritesWhileASweepHoldsTheFile) {
  ASSERT_TRUE(AppendLine(file_, "one"));
  auto lock = LockLineLog(file_);
  ASSERT_TRUE(lock);
  LineLog log(file_, static_cast<fs::perms>(0600), {}, {}, LineLog::Locking::kNone);
  auto wrote = std::async(std::launch::async, [&] { return log.Append("two").has_value(); });
  const bool answered = wrote.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  { auto released = std::move(*lock); }
  EXPECT_TRUE(answered) << "the append waited for the exclusive hold";
  EXPECT_TRUE(wrote.get());
  EXPECT_EQ(Scan(100), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace tovrani::base
