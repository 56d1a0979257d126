#pragma once
// Whether a path still names the file it named when the watch began, known without a system call
// per question: a thread of the watch waits on the folder's change events (inotify) and looks at
// the path again (one stat) only at an event about that name or about the folder itself.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace tovrani::base {

class NamedFileWatch {
 public:
  // Watches path, which names the file of device dev and inode ino; null when its folder cannot
  // be watched.
  static std::unique_ptr<NamedFileWatch> Start(const std::filesystem::path& path, uint64_t dev, uint64_t ino);
  ~NamedFileWatch();
  NamedFileWatch(const NamedFileWatch&) = delete;
  NamedFileWatch& operator=(const NamedFileWatch&) = delete;

  // True once the path has been found to name another file or none (moved, deleted, replaced);
  // false again when the file comes back under it.
  bool Gone() const { return gone_.load(std::memory_order_acquire); }

 private:
  NamedFileWatch() = default;
  void Check();
  void Loop(const std::stop_token& stop);
  // Reads the queued events: whether any was about the name or the folder, and whether the
  // folder's watch ended.
  bool Relevant(bool& ended);

  std::filesystem::path path_;
  std::string name_;
  uint64_t dev_ = 0, ino_ = 0;
  int events_ = -1;  // the inotify descriptor
  int wake_ = -1;    // an eventfd that ends the wait
  std::atomic<bool> gone_{false};
  std::jthread thread_;
};

}  // namespace tovrani::base
