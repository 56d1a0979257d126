/*
 * Works out the PATH that external tools are run with. A scan asks the user's login shell for its
 * PATH and merges it with configured folders, the environment's PATH and well-known install
 * folders that exist; the result is kept in State and served by PathValue to LookPath, Environ and
 * Status. Until a scan has filled it, PathValue falls back to the configured folders in front of
 * the plain PATH. Contact with the system goes through a Probes value, which can be replaced.
 * Scans run on the caller's thread through Rescan or NoteMissing, or in the background through
 * Startup, which Stop cancels and joins.
 */
#include "toolpath/toolpath.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "procgroup/procgroup.hpp"

namespace tovrani::toolpath {

using base::json::Json;

namespace {

// The commands in ProbeLoginPath spell both markers out again as literals, so a change here must
// be made there too, or CutMarkers finds nothing.
constexpr std::string_view kBegin = "__TOV_PATH_B__";
constexpr std::string_view kEnd = "__TOV_PATH_E__";

}  // namespace

// Three locks split the state: mu covers the configuration and scan results, probes_mu only the
// override, tasks_mu the threads and their cancel function. The functions here release one before
// taking another, so there is no lock order to keep.
struct Search::State {
  std::shared_mutex mu;
  std::vector<std::string> extra;
  bool inherit = true;
  // Empty before the first scan and after Reset, which PathValue takes as the sign to fall back to
  // Unscanned.
  std::string merged;
  std::string login;  // the login shell's PATH at the last scan, kept for a new configuration
  std::optional<std::chrono::steady_clock::time_point> last_scan;
  bool probed = false;
  std::string probe_error;

  std::mutex probes_mu;
  std::optional<Probes> override_probes;

  std::mutex tasks_mu;
  std::vector<std::jthread> tasks;
  std::atomic<bool> starting{false};                               // a start-up scan is running
  std::optional<std::pair<base::Context, base::CancelFunc>> stop;  // cancels the background scans

  // The destructor body runs before the members go, so a scan still running has its locks and
  // fields until it is joined.
  ~State() { StopTasks(); }
  // Hands out a copy, so slow callbacks such as the shell run happen without probes_mu held, and
  // SetProbes affects only later calls.
  Probes CurrentProbes() {
    std::lock_guard lk(probes_mu);
    if (override_probes) return *override_probes;
    return RealProbes();
  }
  void StopTasks() {
    std::vector<std::jthread> running;
    {
      std::lock_guard lk(tasks_mu);
      // Cancelling comes before the join below; otherwise the join could last as long as the
      // shell's time limit.
      if (stop) stop->second();
      // Cleared so that the next Startup makes a new context instead of reusing the cancelled one.
      stop.reset();
      running.swap(tasks);
    }
    // The join happens after tasks_mu is released, so other users of the task list do not wait for
    // a shell to end.
    running.clear();  // joins
  }
};

namespace {

using State = Search::State;


// Joins path elements with the system's separator, skipping empty ones (as filepath.Join).
std::string JoinPath(std::string_view goos, std::initializer_list<std::string_view> parts) {
  const char sep = goos == "windows" ? '\\' : '/';
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != sep) out.push_back(sep);
    out.append(p);
  }
  return out;
}

std::vector<std::string> KnownRoots(const Probes& p) {
  std::vector<std::string> roots;
  if (p.goos == "windows") {
    roots = {
        "C:\\Program Files\\Go\\bin",
        "C:\\Program Files\\nodejs",
        JoinPath(p.goos, {p.getenv("APPDATA"), "npm"}),
        JoinPath(p.goos, {p.getenv("USERPROFILE"), ".cargo", "bin"}),
        JoinPath(p.goos, {p.getenv("USERPROFILE"), "scoop", "shims"}),
        "C:\\ProgramData\\chocolatey\\bin",
    };
    return roots;
  }
  std::string home;
  if (auto h = p.home_dir(); h && !h->empty()) {
    home = *h;
  } else {
    home = p.getenv("HOME");
  }
  roots = {
      JoinPath(p.goos, {home, "goroot", "bin"}),
      "/usr/local/go/bin",
      JoinPath(p.goos, {home, "go", "bin"}),
      JoinPath(p.goos, {home, ".cargo", "bin"}),
      JoinPath(p.goos, {home, ".local", "bin"}),
      JoinPath(p.goos, {home, ".bun", "bin"}),
      JoinPath(p.goos, {home, ".pyenv", "shims"}),
      "/opt/homebrew/bin",
      "/usr/local/bin",
      "/snap/bin",
  };
  if (std::string nvm = p.getenv("NVM_BIN"); !nvm.empty()) roots.push_back(nvm);
  return roots;
}

// The merge; runs under the write lock.
std::string MergePath(const Probes& p, const std::vector<std::string>& extra, const std::string& probed) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Offers a folder in order of precedence: the first mention wins and later duplicates are
  // dropped. With extra "/a", login PATH "/usr/bin:/a" and environment PATH "/usr/bin:/b", the
  // result starts "/a:/usr/bin:/b". Only the guessed known roots must exist on disk.
  auto offer = [&](std::string_view candidate, bool must_exist) {
    std::string c(base::TrimSpace(candidate));
    if (c.empty() || seen.count(c)) return;
    if (must_exist && !p.is_dir(c)) return;
    seen.insert(c);
    out.push_back(std::move(c));
  };
  for (const auto& d : extra) offer(d, false);
  // After a failed or disabled probe this list is empty, and the merge still works from the other
  // sources.
  for (const auto& d : SplitList(p.goos, probed)) offer(d, false);
  for (const auto& d : SplitList(p.goos, p.getenv("PATH"))) offer(d, false);
  for (const auto& d : KnownRoots(p)) offer(d, true);
  return JoinList(p.goos, out);
}

// Before the first scan: the configured folders in front of the probes' PATH, which stays as it is.
std::string Unscanned(const Probes& p, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : extra) {
    std::string c(base::TrimSpace(d));
    if (c.empty() || !seen.insert(c).second) continue;
    out.push_back(std::move(c));
  }
  // Added below as one piece, neither split nor compared with the folders before it: extra "/a"
  // and PATH "/usr/bin:/a" give "/a:/usr/bin:/a".
  std::string path = p.getenv("PATH");
  if (out.empty()) return path;
  if (!path.empty()) out.push_back(std::move(path));
  return JoinList(p.goos, out);
}

// Returns the login shell's PATH, or an empty string with the error text. A probe switched off by
// the configuration gives an empty string and no error, so it is not reported as degraded.
std::pair<std::string, std::optional<std::string>> ProbeLoginPath(State& s, const base::Context& parent,
                                                                  const Probes& p) {
  {
    // Held only to read the flag; the shell may run for the whole time limit, and readers and
    // Configure must not wait for it.
    std::shared_lock lk(s.mu);
    if (!s.inherit) return {"", std::nullopt};
  }
  std::string program;
  std::vector<std::string> args;
  if (p.goos == "windows") {
    program = "powershell";
    args = {"-NoProfile", "-NonInteractive", "-Command",
            "\"__TOV_PATH_B__\"+[Environment]::GetEnvironmentVariable('Path','User')+';'+"
            "[Environment]::GetEnvironmentVariable('Path','Machine')+\"__TOV_PATH_E__\""};
  } else {
    program = p.getenv("SHELL");
    if (program.empty()) program = "/bin/sh";
    std::string base_name =
        program.substr(program.find_last_of('/') == std::string::npos ? 0 : program.find_last_of('/') + 1);
    if (base_name == "fish") {
      // PATH is a list in fish, so it is joined with colons to match what the other shells print.
      args = {"-l", "-c", "printf \"%s\" \"__TOV_PATH_B__\"(string join : $PATH)\"__TOV_PATH_E__\""};
    } else {
      // Login and interactive together, so that PATH changes made in either kind of start-up file
      // count. Such files may print text of their own, which the markers separate from the value.
      args = {"-lic", "printf \"__TOV_PATH_B__%s__TOV_PATH_E__\" \"$PATH\""};
    }
  }
  // Derived from the caller's context, so the run ends at the time limit or when the parent is
  // cancelled, whichever comes first.
  auto [ctx, cancel] = base::WithTimeout(parent, p.probe_limit);
  auto [out, st] = p.run(ctx, program, args);
  cancel();
  if (!st) return {"", st.error().Message()};
  auto cut = CutMarkers(out);
  if (!cut) return {"", cut.error().Message()};
  return {*cut, std::nullopt};
}

std::pair<std::string, base::Status> RealRun(const base::Context& ctx, const base::env::Vars& vars,
                                             const std::string& program, const std::vector<std::string>& args) {
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = program;
  cmd.args = args;
  cmd.env = vars.Environ();
  // Cancellation ends the whole tree; a session of its own keeps an interactive shell from
  // trying to take over this process's terminal.
  procgroup::ConfigureCancel(&cmd);
  procgroup::DetachSession(&cmd);
  auto [out, st] = procgroup::CombinedOutput(std::move(cmd));
  return {std::move(out), std::move(st)};
}

}  // namespace

Probes RealProbes() { return RealProbes(base::env::Vars{}); }

// The callbacks each hold their own copy of vars, so the result can outlive the argument, and the
// shell is started with the same variables that getenv reads.
Probes RealProbes(const base::env::Vars& vars) {
  Probes p;
  p.goos = "linux";
  p.getenv = [vars](std::string_view name) { return vars.GetOr(name); };
  p.home_dir = [vars]() -> base::Result<std::string> {
    std::string h = base::HomeDir(vars).string();
    if (h.empty()) return base::Fail("home directory unknown");
    return h;
  };
  p.is_dir = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  p.environ = [vars] { return vars.Environ(); };
  p.run = [vars](const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    return RealRun(ctx, vars, program, args);
  };
  return p;
}

Search::Search(std::optional<Probes> probes) : s_(std::make_unique<State>()) {
  s_->override_probes = std::move(probes);
}

Search::~Search() = default;

Search& Process() {
  // Built on first use and shared by the whole process; its destruction at exit cancels and joins
  // any background scan.
  static Search search;
  return search;
}

// The reference is only good while the caller keeps the given pointer alive.
Search& OrProcess(const std::shared_ptr<Search>& given) { return given ? *given : Process(); }

std::shared_ptr<Search> Over(const base::env::Vars& vars) { return std::make_shared<Search>(RealProbes(vars)); }

void Search::SetProbes(std::optional<Probes> probes) {
  State& s = *s_;
  std::lock_guard lk(s.probes_mu);
  s.override_probes = std::move(probes);
}

void Search::Configure(std::vector<std::string> extra_dirs, bool inherit_login_shell) {
  State& s = *s_;
  // Fetched before mu is taken, as CurrentProbes takes a lock of its own.
  Probes p = s.CurrentProbes();
  std::unique_lock lk(s.mu);
  s.extra = std::move(extra_dirs);
  s.inherit = inherit_login_shell;
  // A folder added after a scan is searched at once, without probing the login shell again.
  if (s.probed) s.merged = MergePath(p, s.extra, s.login);
}

void Search::Startup() {
  State& s = *s_;
  std::lock_guard lk(s.tasks_mu);
  // The engine and its tool tier both start the program's search path: a scan already running
  // serves the second start (it probes the same login shell).
  if (s.starting.exchange(true)) return;
  if (!s.stop) s.stop = base::WithCancel(base::Context::Background());
  // The thread uses this object directly, which holds because StopTasks joins it before the state
  // is destroyed. Finished threads stay in the list until then.
  s.tasks.emplace_back([this, ctx = s.stop->first] {
    Rescan(ctx);
    s_->starting = false;
  });
}

void Search::Stop() { s_->StopTasks(); }

std::string Search::Rescan(const base::Context& ctx) {
  State& s = *s_;
  Probes p = s.CurrentProbes();
  // Runs without mu, so PathValue keeps serving the previous result while the shell works.
  auto [probed, err] = ProbeLoginPath(s, ctx, p);
  std::unique_lock lk(s.mu);
  // Stamped after the probe, failed ones included, so the interval in NoteMissing counts from the
  // end of a scan.
  s.last_scan = p.now();
  s.probed = true;
  s.probe_error = err.value_or("");
  s.login = probed;
  // Uses the folders as they are now, so a Configure call made during the probe is not lost.
  s.merged = MergePath(p, s.extra, probed);
  return s.merged;
}

// Forgets the scan but keeps the configuration and the probes. With no scan time left, the next
// NoteMissing scans at once.
void Search::Reset() {
  State& s = *s_;
  std::unique_lock lk(s.mu);
  s.merged.clear();
  s.login.clear();
  s.last_scan.reset();
  s.probed = false;
  s.probe_error.clear();
}

std::string Search::PathValue() {
  State& s = *s_;
  {
    std::shared_lock lk(s.mu);
    if (!s.merged.empty()) return s.merged;
  }
  Probes p = s.CurrentProbes();
  std::shared_lock lk(s.mu);
  return Unscanned(p, s.extra);
}

std::vector<std::string> Search::Environ() {
  std::string path = PathValue();
  std::vector<std::string> env = s_->CurrentProbes().environ();
  bool replaced = false;
  for (auto& e : env) {
    // Matches the name in any case, as Windows may spell it "Path"; the equals sign keeps
    // "PATHEXT=" out.
    if (e.size() >= 5 && base::EqualFold(std::string_view(e).substr(0, 5), "PATH=")) {
      e = "PATH=" + path;
      replaced = true;
    }
  }
  if (!replaced) env.push_back("PATH=" + path);
  return env;
}

base::Result<std::string> Search::LookPath(std::string_view name) { return procgroup::LookPath(name, PathValue()); }

// For a caller that did not find a tool: scans again, at most once per interval, and returns true
// only if the search path changed, so that looking again may help.
bool Search::NoteMissing() {
  State& s = *s_;
  std::string before;
  Probes p = s.CurrentProbes();
  {
    std::shared_lock lk(s.mu);
    if (s.last_scan && p.now() - *s.last_scan < p.rescan_interval) return false;
    before = s.merged;
  }
  // Reached with the shared lock released, since Rescan takes the same mutex exclusively and would
  // otherwise deadlock.
  return Rescan() != before;
}

Json Search::Status() {
  State& s = *s_;
  Json out = Json::object();
  std::string merged;
  std::string err;
  bool probed;
  {
    std::shared_lock lk(s.mu);
    probed = s.probed;
    merged = s.merged;
    err = s.probe_error;
  }
  Probes p = s.CurrentProbes();
  // PathValue locks mu itself, so it is called only after the block above has let go of it.
  if (merged.empty()) merged = PathValue();
  out["probed"] = probed;
  out["entries"] = SplitList(p.goos, merged).size();
  if (!err.empty()) {
    out["degraded"] = true;
    out["error"] = err;
    out["effect"] = "tools run with the daemon's own PATH until a rescan succeeds";
  }
  return out;
}

base::Result<std::string> CutMarkers(std::string_view output) {
  // First begin marker, last end marker: "hi __TOV_PATH_B__/a:/b__TOV_PATH_E__" has them at 3 and
  // 22, and the 5 characters from 17 give "/a:/b".
  auto b = output.find(kBegin);
  auto e = output.rfind(kEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b + kBegin.size()) {
    return base::Fail("login shell answered but the PATH markers were not found in its output");
  }
  return std::string(output.substr(b + kBegin.size(), e - (b + kBegin.size())));
}

std::vector<std::string> SplitList(std::string_view goos, std::string_view list) {
  std::vector<std::string> out;
  // An empty list has no entries; the code below would return one empty entry, and Status would
  // count it.
  if (list.empty()) return out;
  if (goos != "windows") return base::Split(list, ":");
  std::size_t start = 0;
  // On Windows a semicolon inside quotes belongs to the folder name: "C:\a;b";C:\c gives C:\a;b
  // and C:\c. The quotes are removed only after the split, which needs them.
  bool quoted = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '"') {
      quoted = !quoted;
    } else if (list[i] == ';' && !quoted) {
      out.emplace_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  out.emplace_back(list.substr(start));
  for (auto& e : out) e = base::ReplaceAll(e, "\"", "");
  return out;
}

std::string JoinList(std::string_view goos, const std::vector<std::string>& entries) {
  return base::Join(entries, goos == "windows" ? ";" : ":");
}

}  // namespace tovrani::toolpath
