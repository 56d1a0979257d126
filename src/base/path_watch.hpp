#pragma once
// Changes to a few files seen through inotify by one thread for the whole process, which waits on
// the descriptor and counts what it reads for each watch: a cache asks whether anything happened
// to its files by comparing a count, without a system call.
//
// Each path is watched on the deepest of its folders that exists, for the one name there that
// leads to it (the file's own name once its folder exists). A file made, replaced, written and
// closed, changed in mode or removed, or a folder made on the way, is a change; so is a watched
// folder that goes (the paths are then no longer watched), and a full queue.
//
// A change is counted once the thread has read it, a moment after the file system call that
// made it returned; a change this process makes itself is counted at once through Note.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovrani::base {

class PathWatch {
 public:
  PathWatch();
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Watches paths instead of what was watched; false, watching nothing, when it cannot. Each of
  // written, which must exist, is also watched itself for writes in place (a database and its log).
  bool Watch(const std::vector<std::string>& paths, const std::vector<std::string>& written = {});
  bool Watching(const std::vector<std::string>& paths) const;
  // Whether what the last Watch that succeeded named is still watched.
  bool Watching() const;
  // The number of changes counted so far.
  uint64_t Changes() const;
  // Counts a change this process made to a watched file.
  void Note();

  // What the process's watching thread keeps about one watch.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tovrani::base
