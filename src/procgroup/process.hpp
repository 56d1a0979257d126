#pragma once
// Child processes: the one way Tovrani starts a program.
//
// A Command describes the child (program, arguments, environment, working folder, the three
// standard streams, extra inherited descriptors, start attributes, a cancel action bound to a
// context). Start() launches it with posix_spawn and an argument vector; no shell is involved
// unless the program is a shell. The returned Process is a cheap, copyable handle: Wait() reaps
// the child, finishes the stream copying and reports how it ended.
//
//   procgroup::Command cmd;
//   cmd.context = ctx;                       // ending ctx runs the cancel action
//   cmd.path = "llama-server";               // bare names are looked up on PATH (of cmd.env if set)
//   cmd.args = {"--port", "8090"};
//   cmd.env = toolpath::Process().Environ();  // nullopt: this process's environment
//   cmd.out = procgroup::Stdio::Pipe();      // read Process::Stdout(), or
//   cmd.err = procgroup::Stdio::Writer(fn);  // fn(chunk) is called on a copier thread
//   procgroup::ConfigureCancel(&cmd);        // own process group; cancel kills the whole tree
//   auto proc = procgroup::Start(std::move(cmd));
//   if (!proc) return proc.error();
//   auto st = proc->Wait();                  // base::Result<ExitStatus>
//
// Threads: every Process may run up to three copier threads (a Writer sink per output, a Text
// feed for standard input); they are joined by Wait() or, at the latest, when the last handle
// goes away (then they are told to stop first, so a child that outlives its handle never blocks
// the destructor). A child that is never waited for stays a zombie until this process ends (or,
// in a subreaper, until its next orphan sweep); the last handle reaps it when it has already
// exited.
//
// Signals: the child starts with an empty signal mask and every signal at its default action.
// Writes to a child's pipe should go through WriteAll(), which never raises SIGPIPE.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tovrani::procgroup {

// Windows process creation flags. They are kept on the command because the start logic of
// other packages is written against them; on Linux kCreateNewProcessGroup starts the child as
// the leader of its own process group (setpgid) and kDetachedProcess starts it in a new
// session without a controlling terminal (setsid). kCreateNoWindow has no effect here.
inline constexpr uint32_t kCreateNoWindow = 0x08000000;
inline constexpr uint32_t kCreateNewProcessGroup = 0x00000200;
inline constexpr uint32_t kDetachedProcess = 0x00000008;

// Start attributes of a command.
struct StartAttr {
  bool hide_window = false;     // Windows only: start without a visible window
  uint32_t creation_flags = 0;  // OR-ed flags above; see their Linux meaning
  std::string cmd_line;         // Windows only: a raw command line; ignored on Linux
};

// How one standard stream of the child is connected. The default is /dev/null.
class Stdio {
 public:
  enum class Kind { kNull, kInherit, kPipe, kFile, kFd, kWriter, kText, kSameAsStdout };

  Stdio() = default;
  static Stdio Null() { return Stdio(Kind::kNull); }
  // The parent's own descriptor of the same number (0, 1 or 2).
  static Stdio Inherit() { return Stdio(Kind::kInherit); }
  // A pipe; the parent's end is Process::Stdin()/Stdout()/Stderr().
  static Stdio Pipe() { return Stdio(Kind::kPipe); }
  // A file: opened for reading as standard input; created (0644) and truncated, or appended
  // to, as an output.
  static Stdio File(std::string path, bool append = false) {
    Stdio s(Kind::kFile);
    s.path_ = std::move(path);
    s.append_ = append;
    return s;
  }
  // An open descriptor of the parent, duplicated into the child; the caller keeps it.
  static Stdio Fd(int fd) {
    Stdio s(Kind::kFd);
    s.fd_ = fd;
    return s;
  }
  // Output only: every chunk the child writes is handed to fn on a copier thread.
  static Stdio Writer(std::function<void(std::string_view)> fn) {
    Stdio s(Kind::kWriter);
    s.writer_ = std::move(fn);
    return s;
  }
  // Input only: the text is written to the child's standard input, which is then closed.
  static Stdio Text(std::string data) {
    Stdio s(Kind::kText);
    s.path_ = std::move(data);
    return s;
  }
  // Standard error only: the same destination as standard output (2>&1).
  static Stdio SameAsStdout() { return Stdio(Kind::kSameAsStdout); }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::string& text() const { return path_; }
  bool append() const { return append_; }
  int fd() const { return fd_; }
  const std::function<void(std::string_view)>& writer() const { return writer_; }

 private:
  explicit Stdio(Kind k) : kind_(k) {}
  Kind kind_ = Kind::kNull;
  std::string path_;
  bool append_ = false;
  int fd_ = -1;
  std::function<void(std::string_view)> writer_;
};

class Process;

struct Command {
  // When this context ends before the child has exited, `cancel` runs (default: Kill of the
  // child alone). Start refuses a context that has already ended.
  base::Context context = base::Context::Background();
  // The program: a path, or a bare name looked up on the PATH of `env` when it has one, else
  // on this process's PATH. It is also the child's argv[0].
  std::string path;
  std::vector<std::string> args;  // arguments after argv[0]
  // Entries "NAME=value"; nullopt hands the child this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working folder; empty: this process's
  Stdio in, out, err;
  // Descriptors of the parent that the child receives as 3, 4, … in this order.
  std::vector<int> extra_files;
  // Created on demand by the helpers that adjust it (ensure_attr()).
  std::optional<StartAttr> attr;
  // When set, Start fails with this error and starts nothing.
  std::optional<base::Error> start_error;
  // Runs when `context` ends while the child runs; must not block or wait for the child.
  std::function<base::Status(Process&)> cancel;
  // Bounds the two waits that can hang: a child that has not exited this long after its
  // cancel action ran is killed; output pipes still open this long after the child exited
  // (a grandchild keeps them) are abandoned. Zero waits without bound.
  std::chrono::milliseconds wait_delay{0};
  // The child starts with SIGPIPE ignored, so a server that outlives this process keeps running
  // when the pipe its output went to closes (its writes then fail instead). The first such start
  // makes this process ignore SIGPIPE too (unless it installed a handler): a child can only
  // inherit an ignored signal. Every other child starts with SIGPIPE at its default action.
  bool ignore_sigpipe = false;
  // A program the child is started through (StartAdopted's gate): the child runs launcher[0]
  // with launcher[1…], then the resolved program, argv[0] and the arguments. Start still finds
  // and checks the program itself, so its failures are those of a direct start.
  std::vector<std::string> launcher;

  StartAttr& ensure_attr() {
    if (!attr) attr.emplace();
    return *attr;
  }
};

// How a child ended.
struct ExitStatus {
  int code = -1;                            // exit code when the child exited normally, else -1
  int signal = 0;                           // the signal that ended it, else 0
  bool canceled = false;                    // the command's context ended before the child exited
  std::optional<base::Error> cancel_cause;  // that context's error

  bool Exited() const { return signal == 0 && code >= 0; }
  bool Success() const { return code == 0 && signal == 0; }
  // "exit status 1", "signal: killed".
  std::string String() const;
  // Success (also after a cancel that came too late to matter): ok. A failed exit: an error with
  // String() as its text and this ExitStatus as detail. A clean exit after a cancel: the
  // context's error.
  base::Status Err() const;
};

class Process {
 public:
  Process() = default;  // no process

  bool Started() const { return state_ != nullptr; }
  int Pid() const;
  // The process group the child leads (its pid), or 0 when it shares this process's group.
  int Pgid() const;

  // Parent ends of Stdio::Pipe streams, -1 otherwise. They belong to the Process: Wait closes
  // them once the child has exited, so finish reading before calling Wait.
  int Stdin() const;
  int Stdout() const;
  int Stderr() const;
  // Closes the parent's end of a piped standard input (the child then reads end of file).
  void CloseStdin();

  // Waits for the child to exit, reaps it, waits for output copying to finish (bounded by the
  // command's wait_delay) and closes the pipes. `ctx` bounds only this wait: when it ends first
  // the context's error comes back and the child is left alone. Safe from several threads; later
  // calls return the same status.
  base::Result<ExitStatus> Wait(const base::Context& ctx = base::Context::Background());
  // The status once the child has been reaped; reaps it when it has exited (no blocking).
  std::optional<ExitStatus> TryWait();
  bool Exited() const;

  // Signals to this child (never to a process that reused its id: nothing is sent once the
  // child has been reaped).
  base::Status Signal(int sig);
  base::Status Kill();  // SIGKILL
  // SIGKILL to the child's whole tree (its process group and every descendant).
  base::Status KillTree();
  base::Status TerminateTree();  // the same with SIGTERM

  struct State;
  explicit Process(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// Starts the command. Errors: the command's start_error; the context's error when it has
// already ended; a NUL byte in the program, an argument, an environment entry or the folder; `exec: "name": executable file not found in $PATH`; "chdir <dir>: …";
// "open <file>: …"; "fork/exec <path>: …" for a failed start.
base::Result<Process> Start(Command cmd);

// Start and Wait. Ok on exit status 0; otherwise the start error or ExitStatus::Err().
base::Status Run(Command cmd);
// An environment list with one entry per name: the last entry of a name wins and takes its
// place; entries without "=" stay as they are. Start applies it to every child's environment.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// Runs the command with standard output collected (standard error as the command has it).
std::pair<std::string, base::Status> Output(Command cmd);
// Runs the command with standard output and standard error collected together.
std::pair<std::string, base::Status> CombinedOutput(Command cmd);

// Finds an executable: a name with a "/" is checked as it stands; a bare name is searched in the
// colon-separated list (relative entries are skipped). Error: `exec: "name": executable file not
// found in $PATH`.
base::Result<std::string> LookPath(std::string_view name, std::string_view path_list);
// LookPath on this process's PATH.
base::Result<std::string> LookPath(std::string_view name);

// Writes all of data to a descriptor (a pipe to a child), waiting while it is full; ends early
// with the context's error. A closed reader gives "write: Broken pipe" instead of SIGPIPE.
base::Status WriteAll(const base::Context& ctx, int fd, std::string_view data);
// Reads what is available (up to max bytes), waiting for data; empty text at end of file.
base::Result<std::string> ReadSome(const base::Context& ctx, int fd, std::size_t max = 65536);

}  // namespace tovrani::procgroup
