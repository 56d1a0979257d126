#include "base/linelog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/files.hpp"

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

}  // namespace
}  // namespace tovrani::base
