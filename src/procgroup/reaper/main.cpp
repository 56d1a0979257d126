// The watchdog of a supervised process tree as a program of its own (`__reap <pid>`, the read
// end of the parent's pipe on descriptor 3), built from procgroup/tree.cpp alone and linked
// statically: a watchdog then maps a few hundred KiB instead of the whole executable.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "procgroup/tree.hpp"

int main(int argc, char** argv) {
  // Descriptor 4 is this program's own image when the parent started it from memory.
  ::close(4);
  if (argc < 2 || std::string(argv[1]) != "__reap") return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  return tovrani::procgroup::tree::RunReaper(args, std::chrono::seconds(2));
}
