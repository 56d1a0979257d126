#include "base/path_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace tovrani::base {
namespace {

namespace fs = std::filesystem;

// The watch's thread counts a change a moment after it is made: waits (a long while at most)
// for the count to move past from.
bool CountsPast(const PathWatch& w, uint64_t from) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w.Changes() == from) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A path whose folder is missing is watched from the folder that exists; once the folder on the
// way is made the watch asks to be made again, and then sees the file itself, and with the file
// watched itself, a write in place that has not closed it.
TEST(PathWatchTest, CountsChangesOnTheWayToAndAtItsFile) {
  const fs::path root = fs::temp_directory_path() / ("path-watch-test-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string file = (root / "a" / "b" / "f").string();

  PathWatch w;
  ASSERT_TRUE(w.Watch({file}));
  uint64_t n = w.Changes();
  fs::create_directories(root / "a" / "b");
  ASSERT_TRUE(CountsPast(w, n));
  EXPECT_FALSE(w.Watching());

  ASSERT_TRUE(w.Watch({file}));
  n = w.Changes();
  std::ofstream(file) << "one\n";
  ASSERT_TRUE(CountsPast(w, n));
  EXPECT_TRUE(w.Watching());

  ASSERT_TRUE(w.Watch({file}, {file}));
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  n = w.Changes();
  ASSERT_EQ(::write(fd, "two\n", 4), 4);
  EXPECT_TRUE(CountsPast(w, n));
  ::close(fd);

  n = w.Changes();
  w.Note();
  EXPECT_EQ(w.Changes(), n + 1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tovrani::base
