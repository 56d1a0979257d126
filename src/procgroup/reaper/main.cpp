// The watchdog of a supervised process tree as a program of its own (`__reap <pid>`, the read
// end of the parent's pipe on descriptor 3), built from procgroup/tree.cpp alone and linked
// statically: a watchdog then maps a few hundred KiB instead of the whole executable. The same
// program holds an adopted child at its gate until the watchdog runs (`__gate …`).
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "procgroup/tree.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string word = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  // The gate names its own descriptors: the child's may sit at 3, 4, … and must stay open.
  if (word == "__gate") return tovrani::procgroup::tree::RunGate(args);
  // Descriptor 4 is this program's own image when the parent started it from memory.
  ::close(4);
  if (word != "__reap") return 2;
  return tovrani::procgroup::tree::RunReaper(args, std::chrono::seconds(2));
}
