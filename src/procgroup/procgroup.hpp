#pragma once
// Process groups and tree kills.
//
// How long-running or cancellable children are started and ended:
//   ConfigureCancel  own process group; ending the command's context kills the whole tree;
//                    waits give up 500 ms after that (wait_delay).
//   Detach           own process group, no cancel action: for servers that outlive Tovrani
//                    (llama-server, ollama serve) and are found again through their pid file.
//   DetachSession    own session (setsid): a background copy of Tovrani that outlives the
//                    terminal that started it.
//   Adopt            right after Start: the child's tree dies with this process. A watchdog
//                    (`tovrani __reap <pid>`, see RunReaper) holds the read end of a pipe whose
//                    write end only this process has; when this process ends in any way the
//                    pipe closes and the watchdog kills the tree: the process, its process group
//                    (also after the leader exited) and every descendant.
// The kill operations work on any process id, also one read from a file by another process.
// A process id of 0 or less stands for no process: Alive is false, the kills succeed.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "procgroup/process.hpp"

namespace tovrani::procgroup {

// Adjust a command before Start; a null command is left alone. Flags are OR-ed in.
void ConfigureCancel(Command* cmd);
void Detach(Command* cmd);
void DetachSession(Command* cmd);

// The bytes of the static watchdog program (built from tree.cpp) that the executable carries:
// defined by the executable that has them (src/cmd's main), empty in every other one.
std::string_view EmbeddedReaperImage();

// The watchdog that Adopt runs.
struct Reaper {
  // The program and leading arguments run before "__reap <pid>". Empty: the watchdog program of
  // image, run from a sealed in-memory copy (a few hundred KiB mapped per watchdog instead of the
  // whole executable), else, or should that fail, this executable (/proc/self/exe), so every
  // executable that calls Adopt must answer "__reap" first thing in main (the package test
  // binaries share a main that does).
  std::vector<std::string> command;
  // The watchdog program's bytes; they must outlive every Adopt.
  std::string_view image = EmbeddedReaperImage();
};

// After a successful Start. A null or unstarted process: ok, nothing done. Fails when the
// watchdog cannot be started; the child then keeps running on its own.
base::Status Adopt(Process* proc, const Reaper& reaper = {});

// Start, then Adopt, with no moment in between in which this process could end and leave the
// child running unwatched: with a watchdog program image the child waits at a gate until its
// watchdog has started. Without it: Start, then Adopt. As with Adopt, a watchdog that cannot be
// started leaves the child running on its own.
base::Result<Process> StartAdopted(Command cmd, const Reaper& reaper = {});

// True while the process exists and has not exited (a zombie counts as exited).
bool Alive(int pid);
// SIGKILL to one process. Ok when it is gone or out of reach; an error only when the signal
// failed and the process still runs.
base::Status Kill(int pid);
// SIGTERM to one process; the gentle form of Kill.
base::Status Terminate(int pid);
// SIGKILL to the whole tree: the process group the process leads (if it leads one), the
// process, and every descendant found under /proc. An adopted process's watchdog is released.
base::Status KillTree(int pid);
// The same with SIGTERM.
base::Status TerminateTree(int pid);
// KillTree of a started child, guarded against a reused id; falls back to Kill of the child.
// A null or unstarted process: ok.
base::Status KillTreeOf(Process* proc);

// Makes this process a child subreaper: descendants of its children that lose their parent (a
// double fork, a setsid daemon) are handed to it instead of to init. A thread then checks every
// sweep_every: ended orphans are reaped, and live ones are handed to every watchdog so that they
// die with the adopted trees when this process ends. Call it once at start in an executable
// that adopts children; later calls return the first result.
base::Status BecomeSubreaper(std::chrono::milliseconds sweep_every = std::chrono::seconds(1));
// One sweep as above; returns how many live orphans this process holds.
int ClaimOrphans();

// The process's command line from /proc/<pid>/cmdline, arguments joined by spaces and trimmed;
// empty when there is no such process or it cannot be read.
std::string CommandLine(int pid);

// The hidden command `__reap <pid>` (args are the words after "__reap"); returns the exit
// status. Descriptor 3 is the read end of the parent's pipe ("tovrani-parent-pipe"). When the
// pipe reaches end of file or fails, the pid's tree is killed (status 0); when the pid, the
// process group it led and the orphans the parent handed over are all gone at a tick (every 2
// seconds unless tick says otherwise), status 0. A missing, non-numeric or non-positive pid, or a
// descriptor 3 that is not a pipe: status 2.
int RunReaper(const std::vector<std::string>& args, std::chrono::milliseconds tick = std::chrono::seconds(2));

}  // namespace tovrani::procgroup
