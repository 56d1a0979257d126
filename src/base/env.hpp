#pragma once
// The process environment behind one lock. The C library's getenv/setenv are not safe to
// run at the same time, so every read and write of the environment in the program goes
// through here; Environ() gives a snapshot for starting child processes.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrani::base::env {

// The value of a variable, or nothing when it is not set.
std::optional<std::string> Get(std::string_view name);
// The value of a variable, or def when it is not set (a set but empty value stays empty).
std::string GetOr(std::string_view name, std::string_view def = "");
// Sets a variable; a name that is empty or holds '=' or NUL, or a value holding NUL, is ignored.
void Set(std::string_view name, std::string_view value);
void Unset(std::string_view name);
// Every "NAME=value" entry, copied under the lock.
std::vector<std::string> Environ();

// The variables a component reads, handed to it in its wiring record: by default the process
// environment above (read at each use, so a change made by the program is seen), a fixed set
// of its own, so a server built for a test reads and writes no process state, or the process
// environment under a layer of the command's own values (serve's --data and --root): a name the
// layer holds is read and changed there, every other name in the process. Copies share one set.
class Vars {
 public:
  Vars() = default;
  static Vars Fixed(std::map<std::string, std::string, std::less<>> vars);
  static Vars Over(std::map<std::string, std::string, std::less<>> layer);

  std::optional<std::string> Get(std::string_view name) const;
  std::string GetOr(std::string_view name, std::string_view def = "") const;
  void Set(std::string_view name, std::string_view value) const;
  void Unset(std::string_view name) const;
  // Every "NAME=value" entry, for a child started with these variables (a layer's names
  // replace the process's).
  std::vector<std::string> Environ() const;
  // True for the process environment.
  bool IsProcess() const { return fixed_ == nullptr; }
  // True when Set(name, …) stays in these variables: a fixed set, or a layer holding the name.
  // False where it would write the process environment.
  bool Keeps(std::string_view name) const;

 private:
  struct Set_ {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> vars;
    bool over_process = false;  // vars lie over the process environment
  };
  std::shared_ptr<Set_> fixed_;
};

}  // namespace tovrani::base::env
