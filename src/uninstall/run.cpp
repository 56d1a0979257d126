// The uninstall run: plan, stop, save, move aside, remove, unregister, verify, report.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/files.hpp"
#include "base/selfexe.hpp"
#include "base/strings.hpp"
#include "uninstall/internal.hpp"
#include "uninstall/uninstall.hpp"

namespace tovrani::uninstall {

namespace fs = std::filesystem;

// dry_run and data_dirs are written every time, the other keys only when they hold something, so a
// missing key means empty or zero. With no data directory found, data_dirs is null and not an
// empty list.
base::json::Object ToJSON(const Report& r) {
  using base::json::Json;
  base::json::Object o;
  o.Add("dry_run", r.dry_run);
  o.Add("data_dirs", r.data_dirs.empty() ? Json(nullptr) : Json(r.data_dirs));
  if (!r.binary.empty()) o.Add("binary", r.binary);
  if (!r.source_builds.empty()) o.Add("source_builds", r.source_builds);
  if (!r.mcp_removed.empty()) o.Add("mcp_removed", r.mcp_removed);
  if (!r.removed.empty()) o.Add("removed", r.removed);
  if (!r.kept.empty()) o.Add("kept", r.kept);
  if (r.stopped_pid != 0) o.Add("stopped_pid", r.stopped_pid);
  if (!r.access_code_saved_to.empty()) o.Add("access_code_saved_to", r.access_code_saved_to);
  if (!r.residue.empty()) o.Add("residue", r.residue);
  return o;
}

namespace {

std::string Rule() {
  std::string s;
  for (int i = 0; i < 69; ++i) s += "─";
  return s;
}

// Signal 0 delivers nothing and only tests whether the pid exists. EPERM means it exists but may
// not be signalled by this user, so it counts as alive, as does a zombie not yet waited for.
bool Alive(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The instance named by the pid file, killed only when it is this program's.
int StopRunning(const Deps& deps) {
  const std::string pid_file = (fs::path(auth::DataDir(deps.env)) / "tovrani.pid").string();
  auto text = base::ReadRegularFile(pid_file, 64);
  if (!text) return 0;
  std::string_view t = base::TrimSpace(*text);
  int pid = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  // The whole trimmed text must be one positive number: "4711" passes, "4711x" leaves p short of
  // the end, and a value too large for int sets ec. Zero and negatives are refused because kill
  // would take them as process groups. Alive and is_ours therefore see only a positive pid. On a
  // refusal the file is deleted and no process is signalled.
  if (ec != std::errc() || p != t.data() + t.size() || pid <= 0 || !Alive(pid) || !deps.is_ours || !deps.is_ours(pid)) {
    ::unlink(pid_file.c_str());
    return 0;
  }
  ::kill(pid, SIGKILL);
  // The wait is bounded: with the defaults it is 40 polls of 100 ms, about four seconds, and it
  // ends early once the pid is gone.
  for (int i = 0; i < deps.polls && Alive(pid); ++i) std::this_thread::sleep_for(deps.poll);
  ::unlink(pid_file.c_str());
  return pid;
}

// Reads the token from the stored settings, so it has to run before the data directories are
// removed. An empty result means that no file was saved, because the token is blank or the write
// failed.
std::string SaveAccessCode(const Deps& deps) {
  const std::string code = auth::Store::FromVars(deps.env).Load().api_token;
  if (base::TrimSpace(code).empty()) return "";
  const std::string path = (fs::path(HomeFolder(deps.env)) / "tovrani-access-code.txt").string();
  if (!base::WriteFileAtomic(path, code + "\n", static_cast<fs::perms>(0600))) return "";
  return path;
}

std::string MoveAsideRuntimes(const std::string& data_dir) {
  const fs::path runtimes = fs::path(data_dir) / "runtimes";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(runtimes, ec))) return "";
  const std::string kept = data_dir + ".runtimes-kept";
  // A copy kept by an earlier run is cleared first, since a rename onto a directory that is not
  // empty fails.
  fs::remove_all(kept, ec);
  // The target is a sibling (/x/tovrani/runtimes becomes /x/tovrani.runtimes-kept), so the later
  // removal of data_dir does not reach it. rename sets ec afresh, and its result alone decides
  // what is returned.
  fs::rename(runtimes, kept, ec);
  return ec ? "" : kept;
}

// Compares device and inode after following symlinks, so a link and its target count as one file.
// If either stat fails the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat x {
  }, y{};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

base::Status RemoveBinary(const std::string& path, const Deps& deps) {
  if (::unlink(path.c_str()) == 0) return {};
  auto self = deps.self_exe ? deps.self_exe() : base::SelfExecutable();
  if (self && SameFile(path, *self)) {
    const std::string old = path + ".old-delete-me";
    ::unlink(old.c_str());
    if (::rename(path.c_str(), old.c_str()) == 0) {
      return base::Failf(
          "Windows cannot delete a running program: renamed to {} — delete that file after this process exits", old);
    }
  }
  if (::unlink(path.c_str()) == 0) return {};
  return base::Fail(base::SysError("remove " + path, errno));
}

base::Status SafeRemoveAll(const std::string& path, const std::string& home) {
  // Both guards must pass before anything is deleted: the first judges the path, the second what
  // the folder holds. A refusal is handed back with its message unchanged.
  if (auto st = AssertSafeToRemove(path, home); !st) return st;
  if (auto st = AssertLooksLikeDataDir(path); !st) return st;
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::Fail(base::SysError("remove " + path, ec.value()));
  return {};
}

std::vector<std::string> Residue(const Deps& deps) {
  // Searches again instead of going through the report, so it also finds what the plan did not
  // list: with copies in two install folders, the run removes the one found first and this search
  // turns up the other.
  std::vector<std::string> out = ExistingDataDirs(deps.env);
  const Located again = LocateBinary(deps);
  std::error_code ec;
  if (!again.binary.empty() && fs::exists(again.binary, ec)) out.push_back(again.binary);
  return out;
}

// Writes the plain-text lines unless the report is JSON.
class Printer {
 public:
  Printer(std::FILE* out, bool json) : out_(out ? out : stdout), json_(json) {}
  void Line(const std::string& text) {
    // In JSON mode these lines are dropped, so the output holds only the one document that Trailer
    // writes through Raw.
    if (json_) return;
    const std::string l = text + "\n";
    std::fwrite(l.data(), 1, l.size(), out_);
    std::fflush(out_);
  }
  void Raw(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }
  bool json() const { return json_; }

 private:
  std::FILE* out_;
  bool json_;
};

void PrintPlan(Printer& p, const Report& r) {
  p.Line(r.dry_run ? "\nTovrani uninstall — dry run (nothing will change)\n" : "\nTovrani uninstall — LIVE RUN\n");
  p.Line("Detected:");
  // Sizes are measured while printing, so the plan has to be printed before anything is removed.
  for (const std::string& d : r.data_dirs) p.Line(fmt::format("  data dir   {}  ({})", d, HumanSize(DirSize(d))));
  if (!r.binary.empty()) p.Line("  binary     " + r.binary);
  for (const std::string& s : r.source_builds)
    p.Line(fmt::format("  dev build  {}  (NOT removed: inside a source tree)", s));
  if (r.data_dirs.empty() && r.binary.empty()) {
    p.Line("  (nothing — Tovrani does not appear to be installed for this user)");
  }
}

void Trailer(Printer& p, const Report& r) {
  if (p.json()) {
    p.Raw(base::json::MarshalIndent(ToJSON(r)) + "\n");
    return;
  }
  if (!r.kept.empty()) {
    p.Line("\n" + Rule());
    p.Line("KEPT ON PURPOSE — the downloaded model runtimes you asked to keep, so a");
    p.Line("reinstall does not have to fetch them again. Tovrani itself is gone.");
    p.Line("Delete these yourself if you want nothing left:");
    for (const std::string& k : r.kept) p.Line(fmt::format("  {}  ({})", k, HumanSize(DirSize(k))));
    p.Line(Rule());
  }
  if (!r.source_builds.empty()) {
    p.Line("\n" + Rule());
    p.Line("LEFT ALONE — these Tovrani binaries are not installations (build output,");
    p.Line("or the copy you are running right now), so they were not deleted. Running");
    p.Line("one re-creates the data directory, so delete them yourself if you want");
    p.Line("this machine completely clean:");
    for (const std::string& s : r.source_builds) p.Line("  " + s);
    p.Line(Rule());
  }
}

}  // namespace

base::Status Run(const base::Context& ctx, const Flags& flags, const Deps& deps, std::FILE* out, Report& r) {
  Printer p(out, flags.json);
  r = Report{};
  r.dry_run = !flags.yes;
  r.data_dirs = ExistingDataDirs(deps.env);
  Located found = LocateBinary(deps);
  r.binary = found.binary;
  r.source_builds = found.source_builds;
  PrintPlan(p, r);
  if (r.dry_run) {
    p.Line("\nMode: " + std::string(flags.keep_runtimes
                                        ? "full removal, EXCEPT the downloaded model runtimes you asked to keep."
                                        : "full removal — Tovrani is stopped, then its data, cache, downloaded "
                                          "runtimes, binary and MCP registrations are all deleted. Nothing is left "
                                          "behind."));
    p.Line("\nDry run complete. Re-run with --yes to apply.");
    Trailer(p, r);
    return {};
  }
  // Stopped before the removals, so that the program is not writing to its directories, or making
  // them anew, while they are deleted.
  if (int pid = StopRunning(deps); pid > 0) {
    r.stopped_pid = pid;
    p.Line(fmt::format("Stopped pid {}; waiting for exit.", pid));
  }
  if (flags.keep_access_code) {
    if (std::string saved = SaveAccessCode(deps); !saved.empty()) {
      r.access_code_saved_to = saved;
      p.Line(fmt::format("Access code saved to {} (0600) — restore it AFTER onboarding.", saved));
    }
  }
  p.Line("Removing:");
  for (const std::string& d : r.data_dirs) {
    // Has to come before SafeRemoveAll, which would delete the runtimes with the rest of the
    // directory.
    if (flags.keep_runtimes) {
      if (std::string kept = MoveAsideRuntimes(d); !kept.empty()) {
        r.kept.push_back(kept);
        p.Line(fmt::format("  KEPT     {}  (--keep-runtimes)", kept));
      }
    }
    // A refused or failed directory ends the run at once: later directories, the binary and the
    // registrations stay, and r.removed lists what is already gone. Trailer is not reached, so
    // JSON mode prints nothing.
    if (auto st = SafeRemoveAll(d, HomeFolder(deps.env)); !st) return st;
    r.removed.push_back(d);
    p.Line("  removed  " + d);
  }
  if (!r.binary.empty()) {
    // A binary that cannot be removed is only a warning here. The registrations are still handled,
    // and the residue check decides whether the run fails.
    if (auto st = RemoveBinary(r.binary, deps); st) {
      r.removed.push_back(r.binary);
      p.Line("  removed  " + r.binary);
    } else {
      p.Line(fmt::format("  WARNING  could not remove {}: {}", r.binary, st.error().Message()));
    }
  }
  for (const char* cli : {"claude", "codex", "gemini"}) {
    if (deps.unregister && deps.unregister(ctx, cli) == "removed") {
      r.mcp_removed.push_back(cli);
      p.Line(fmt::format("  removed  MCP registration from {}", cli));
    }
  }
  r.residue = Residue(deps);
  if (!r.residue.empty()) {
    p.Line("\nVerifying: RESIDUE REMAINS");
    for (const std::string& left : r.residue) p.Line("  left     " + left);
  } else {
    p.Line("\nVerifying:\n  clean.");
  }
  // Comes before the result is returned, so the report is also printed when residue makes the run
  // fail.
  Trailer(p, r);
  if (!r.residue.empty()) return base::Failf("{} item(s) could not be removed", r.residue.size());
  return {};
}

}  // namespace tovrani::uninstall
