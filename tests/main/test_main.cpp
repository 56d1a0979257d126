// The main of every package's test binary. A test that starts a watched child makes the process
// library run this very executable as the child's watchdog ("__reap <pid>"); without this
// dispatch the watchdog would run the whole suite again, which starts more watchdogs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "procgroup/procgroup.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "__reap") {
    return tovrani::procgroup::RunReaper(std::vector<std::string>(argv + 2, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
