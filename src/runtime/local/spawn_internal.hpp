#pragma once
// The states a Servers object (servers.hpp) owns, and the background tasks of the local-runtime
// package (server waiters, readiness polls, watchers, the provisioning pass). The tasks run on
// threads owned by their Servers; at its end the stop context ends every wait and the threads
// are joined, so a server that outlives Tovrani never holds up its exit.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/taskgroup.hpp"
#include "procgroup/process.hpp"

namespace tovrani::runtime::local {

class PackageTasks {
 public:
  PackageTasks() = default;
  PackageTasks(const PackageTasks&) = delete;
  PackageTasks& operator=(const PackageTasks&) = delete;

  // Runs fn on a new thread; fn receives the stop context and must return once it ends.
  void Go(std::function<void(const base::Context&)> fn);
  // Runs fn with a context that ends at shutdown or when ctx ends, whichever is first.
  void Go(const base::Context& ctx, std::function<void(const base::Context&)> fn);
  // Tasks that have not returned yet.
  std::size_t Running() const { return group_.Running(); }

 private:
  base::TaskGroup group_;  // its destructor ends every wait and joins
};

// The llama-servers started, and the pid file that records them (spawn.cpp).
struct LlamaTable {
  std::mutex table_mu;
  std::map<int, procgroup::Process> table;  // port → started server

  std::mutex pid_mu;  // also serialises every write of the pid file
  std::map<int, int> pids;
  std::string pid_file;

  void Record(int port, int pid);
  void Forget(int port);
  // Forget, only while the port's recorded process is pid.
  void ForgetPID(int port, int pid);
  int RecordedPID(int port);
  // Removes the port's table entry only when it still is this very process.
  void ForgetIfSame(int port, int pid);
  void WritePIDFileLocked();
};

// The ollama serve started, until its process ends (ollama.cpp).
struct OwnedOllama {
  std::mutex mu;  // guards owned and stop_grace; never held while waiting or starting
  std::optional<procgroup::Process> owned;
  std::chrono::milliseconds stop_grace{5000};  // of the owned server's start
  std::mutex start_mu;                         // one start at a time: a second caller finds the first one's server
};

// The managed embedder's provisioning pass and serving port (embedserver.cpp).
struct EmbedderPass {
  std::mutex mu;
  bool running = false;
  std::once_flag off_notice;
  // Where the server went when the configured port was taken: {configured, used}.
  int moved_from = 0;
  int moved_to = 0;
};

}  // namespace tovrani::runtime::local
