#include "procgroup/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>

namespace tovrani::procgroup::tree {

namespace {

// The words of text separated by white space.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// A small /proc file whole, or nullopt.
std::optional<std::string> ReadProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() > (1 << 16)) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void SignalOne(int pid, int sig) {
  if (pid > 0) ::kill(pid, sig);
}


}  // namespace

std::optional<Stat> ReadStat(int pid) {
  auto text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 4 > text->size()) return std::nullopt;
  // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice threads itrealvalue starttime …
  auto fields = Words(std::string_view(*text).substr(close + 2));
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  Stat st;
  st.state = fields[0][0];
  auto num = [](std::string_view t, auto* out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  if (!num(fields[1], &st.ppid) || !num(fields[2], &st.pgrp) || !num(fields[19], &st.start)) return std::nullopt;
  return st;
}

// Every process under /proc with its parent and group.
std::vector<std::pair<int, Stat>> AllProcesses() {
  std::vector<std::pair<int, Stat>> out;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      int pid = 0;
      const char* name = e->d_name;
      auto [p, ec] = std::from_chars(name, name + std::strlen(name), pid);
      if (ec != std::errc() || *p != '\0' || pid <= 0) continue;
      if (auto st = ReadStat(pid)) out.emplace_back(pid, *st);
    }
    ::closedir(d);
  }
  return out;
}

// This process's children, from each thread's list (an adopted orphan is listed under the thread
// that adopted it): a few small reads where a scan of /proc reads every process on the machine.
// nullopt when the kernel keeps no such lists.
std::optional<std::vector<std::pair<int, Stat>>> OwnChildren() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return std::nullopt;
  const int self = ::getpid();
  std::vector<std::pair<int, Stat>> out;
  bool listed = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto text = ReadProcFile(std::string("/proc/self/task/") + e->d_name + "/children");
    if (!text) continue;  // no such list, or the thread just ended
    listed = true;
    for (auto word : Words(*text)) {
      int pid = 0;
      auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
      if (ec != std::errc() || p != word.data() + word.size() || pid <= 0) continue;
      if (auto st = ReadStat(pid); st && st->ppid == self) out.emplace_back(pid, *st);
    }
  }
  ::closedir(d);
  if (!listed) return std::nullopt;
  return out;
}

// Every live descendant of pid, found through the parent ids in /proc. With group set, the
// members of process group pid and their descendants count too: they stay the tree's even
// after the leader is gone and they were handed to another parent.
std::vector<int> Descendants(int root, bool group) {
  std::unordered_multimap<int, int> children;
  std::vector<int> out;
  std::deque<int> queue{root};
  const int self = ::getpid();
  for (const auto& [pid, st] : AllProcesses()) {
    children.emplace(st.ppid, pid);
    if (group && st.pgrp == root && pid != root && pid != self) {
      out.push_back(pid);
      queue.push_back(pid);
    }
  }
  while (!queue.empty()) {
    int p = queue.front();
    queue.pop_front();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      if (it->second == self) continue;
      if (std::find(out.begin(), out.end(), it->second) != out.end()) continue;
      out.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return out;
}

// True while process group id exists, that is while any member of it lives.
bool GroupExists(int pgid) { return pgid > 0 && (::kill(-pgid, 0) == 0 || errno == EPERM); }

// Whether the tree of pid includes process group pid: it leads that group, or it is gone and
// the group it led lives on (a group id is never handed out again while the group exists).
bool TreeHasGroup(int pid) {
  if (pid <= 0 || pid == ::getpgrp()) return false;  // never this process's own group
  pid_t g = ::getpgid(pid);
  if (g == pid) return true;
  return g < 0 && errno == ESRCH && GroupExists(pid);
}

int SignalTree(int pid, int sig, bool pid_gone) {
  if (pid <= 0) return 0;
  const bool group = pid_gone ? (pid != ::getpgrp() && GroupExists(pid)) : TreeHasGroup(pid);
  if (pid_gone && !group) return 0;
  if (group) ::kill(-pid, SIGSTOP);
  if (!pid_gone && pid != ::getpid()) SignalOne(pid, SIGSTOP);
  std::vector<int> tree = Descendants(pid, group);
  for (int d : tree) SignalOne(d, SIGSTOP);
  for (int d : Descendants(pid, group)) {  // any that forked before the stop reached its parent
    if (std::find(tree.begin(), tree.end(), d) == tree.end()) {
      SignalOne(d, SIGSTOP);
      tree.push_back(d);
    }
  }
  int err = 0;
  if (group) ::kill(-pid, sig);
  if (!pid_gone && ::kill(pid, sig) != 0) err = errno;
  for (int d : tree) SignalOne(d, sig);
  if (sig != SIGKILL) {
    // Let them handle the gentle signal.
    if (group) ::kill(-pid, SIGCONT);
    if (!pid_gone) SignalOne(pid, SIGCONT);
    for (int d : tree) SignalOne(d, SIGCONT);
  }
  return err;
}

bool Alive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto st = ReadStat(pid);
  if (st && (st->state == 'Z' || st->state == 'X')) return false;
  return true;
}

namespace {

// What the watchdog has been told by its parent: orphans of the tree (re-parented to the
// parent) that must die with it, and whether the parent itself ended the tree.
struct ReaperNotes {
  std::string partial;
  std::vector<std::pair<int, unsigned long long>> orphans;
  bool released = false;

  void Feed(std::string_view data) {
    for (char c : data) {
      if (c != '\n') {
        if (partial.size() < 128) partial.push_back(c);  // longer lines are nothing we sent
        continue;
      }
      auto words = Words(partial);
      if (words.size() == 1 && words[0] == "release") {
        released = true;
      } else if (words.size() == 3 && words[0] == "orphan" && orphans.size() < 65536) {
        int pid = 0;
        unsigned long long start = 0;
        auto a = std::from_chars(words[1].data(), words[1].data() + words[1].size(), pid);
        auto b = std::from_chars(words[2].data(), words[2].data() + words[2].size(), start);
        if (a.ec == std::errc() && b.ec == std::errc() && pid > 0) orphans.emplace_back(pid, start);
      }
      partial.clear();
    }
  }

  // Orphans that still run as the process we were told about.
  std::vector<int> Live() const {
    std::vector<int> out;
    for (const auto& [pid, start] : orphans) {
      auto st = ReadStat(pid);
      if (st && st->start == start && st->state != 'Z' && st->state != 'X') out.push_back(pid);
    }
    return out;
  }
};

}  // namespace

int RunReaper(const std::vector<std::string>& args, std::chrono::milliseconds tick) {
  if (args.empty()) return 2;
  const std::string& word = args[0];
  int pid = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size() || pid <= 0) return 2;

  // Descriptor 3 is "tovrani-parent-pipe", the read end of the parent's pipe. Anything else
  // there (nothing, or a stray file a careless parent leaked) must not trigger a tree kill.
  constexpr int kParentPipe = 3;
  struct stat st {};
  if (::fstat(kParentPipe, &st) != 0 || !S_ISFIFO(st.st_mode)) return 2;

  // The tree is the process and, when it leads one, its process group: members outlive a
  // leader that exits first, and kill(-pgid) reaches them while any one lives.
  const bool group = TreeHasGroup(pid);
  ReaperNotes notes;
  auto tree_alive = [&] { return Alive(pid) || (group && GroupExists(pid)) || !notes.Live().empty(); };

  using Clock = std::chrono::steady_clock;
  if (tick.count() <= 0) tick = std::chrono::seconds(2);
  auto next_tick = Clock::now() + tick;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
    struct pollfd pfd = {kParentPipe, POLLIN, 0};
    int rc = ::poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc < 0 && errno == EINTR) continue;
    bool parent_gone = false;
    if (rc > 0) {
      if (pfd.revents & POLLNVAL) {
        parent_gone = true;
      } else {
        ssize_t n = ::read(kParentPipe, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        parent_gone = n <= 0;  // end of file or any read error
        if (n > 0) notes.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
      }
    } else if (rc < 0) {
      parent_gone = true;
    }
    if (parent_gone) {
      if (Alive(pid)) {
        (void)SignalTree(pid, SIGKILL, false);
      } else if (group) {
        (void)SignalTree(pid, SIGKILL, true);
      }
      if (!notes.released) {
        for (int o : notes.Live()) (void)SignalTree(o, SIGKILL, false);
      }
      return 0;
    }
    if (Clock::now() >= next_tick) {
      if (!tree_alive()) return 0;
      next_tick += tick;
    }
  }
}

int RunGate(const std::vector<std::string>& args) {
  if (args.size() < 4) return 2;
  int fds[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    const std::string& w = args[static_cast<std::size_t>(i)];
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), fds[i]);
    if (w.empty() || ec != std::errc() || end != w.data() + w.size() || fds[i] < 3) return 2;
  }
  char go = 0;
  ssize_t n = 0;
  do {
    n = ::read(fds[0], &go, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  ::close(fds[1]);
  if (n != 1) return 127;
  std::vector<char*> argv;
  for (std::size_t i = 3; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(args[2].c_str(), argv.data());
  return 127;
}

}  // namespace tovrani::procgroup::tree
