#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cmd.hpp"
#include "procgroup/procgroup.hpp"

std::string_view TovraniReaperImage();  // the generated reaper_image.cpp

// The executable carries the watchdog program: every adopted child's watchdog runs from it.
std::string_view tovrani::procgroup::EmbeddedReaperImage() { return TovraniReaperImage(); }

int main(int argc, char** argv) {
  // glibc gives threads that allocate at once arenas of their own (up to eight per core), and each
  // arena keeps the free space its threads left behind: a long-running engine's memory crept by a
  // few MiB over its first thousand turns. Two arenas keep it flat at no cost measurable here;
  // MALLOC_ARENA_MAX in the environment still decides.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, 2);
  // Blocks of 512 KiB and more (a long session's history, read or grown) are mapped and given
  // back when freed. Left to itself glibc raises that threshold to the largest block freed and
  // serves such blocks from the heap, whose high-water mark it keeps: one session's engine grew
  // 31 % from turn 1,000 to 3,000 this way, 10 % with the threshold fixed. A turn's own buffers
  // (its request, trace record and events, 130-260 KiB while a long history is folded) stay below
  // it and reuse the heap, which keeps up to 1 MiB free at its top rather than hand it back and
  // fault it in again each turn: a fold's kernel time fell from 12-14 ms to 7-8 ms, as low as
  // with a 4 MiB threshold, and memory from turn 1,000 to 5,000 grew 2 % in one session, 5 % in
  // sessions of 20 turns.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) (void)mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) (void)mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // The servers size their connection caps from the descriptor limit in force; the soft limit
  // Debian starts a session with (1,024) would leave a server a few hundred places, where the
  // hard limit the account may raise it to leaves thousands.
  if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  int status = tovrani::cmd::Run(words);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
