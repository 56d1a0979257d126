#pragma once
// Process trees read from /proc and signalled as a whole, and the watchdog loop that ends a
// tree when its parent goes. Plain C++ and the C library only: the watchdog program is built
// from this file alone, so that each watchdog maps little more than itself.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrani::procgroup::tree {

struct Stat {
  char state = 0;
  int ppid = 0;
  int pgrp = 0;
  unsigned long long start = 0;  // clock ticks after boot: tells a process from a later one of the same id
};

std::optional<Stat> ReadStat(int pid);
// Every process under /proc with its parent and group.
std::vector<std::pair<int, Stat>> AllProcesses();
// This process's children from the kernel's per-thread lists; nullopt when it keeps none.
std::optional<std::vector<std::pair<int, Stat>>> OwnChildren();
// Every live descendant of root; with group, also the members of process group root and theirs.
std::vector<int> Descendants(int root, bool group);
// True while process group pgid has a member.
bool GroupExists(int pgid);
// Whether the tree of pid includes process group pid.
bool TreeHasGroup(int pid);
// Runs and is not a zombie.
bool Alive(int pid);
// Signals the tree of pid (see detail::SignalTree); returns the errno of signalling pid
// itself, 0 when that worked or was not tried.
int SignalTree(int pid, int sig, bool pid_gone);
// The watchdog loop of `__reap <pid>` (see procgroup::RunReaper).
int RunReaper(const std::vector<std::string>& args, std::chrono::milliseconds tick);
// The gate of `__gate <gate fd> <image fd> <program> <argv0> [args…]`: holds a child that must
// not run before its watchdog does. One byte on the gate descriptor: both descriptors are
// closed and the program runs in place of the gate (same process, environment and the other
// descriptors). End of file (the parent is gone or gave up): nothing runs, status 127, as it is
// when the program cannot be run. Malformed arguments: status 2.
int RunGate(const std::vector<std::string>& args);

}  // namespace tovrani::procgroup::tree
