/*
 * Chooses the shell that runs command text and builds the hidden process for it. Command asks
 * Current, which returns the cached choice or has Refresh resolve it through ResolveShell, whose
 * questions to the system go through a set of probes. The options and the cached shell are shared
 * under mu_, and a new configuration drops the cache. PortableShell bypasses the cache and looks
 * at the disk on each call.
 */
#include "shellx/shellx.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "shellx/winpath.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::shellx {

Probes Shells::CurrentProbes() const {
  std::shared_lock lk(mu_);
  if (opts_.probes) return *opts_.probes;
  return RealProbes(opts_.Env);
}

// Differs from CurrentProbes in look_path alone. The lambda holds its own reference to the search
// path, so the probes stay usable after a later Configure replaces the options.
Probes Shells::shellProbes() const {
  std::shared_lock lk(mu_);
  if (opts_.probes) return *opts_.probes;
  Probes p = RealProbes(opts_.Env);
  p.look_path = [path = opts_.ToolPath](std::string_view name) { return toolpath::OrProcess(path).LookPath(name); };
  return p;
}

Probes RealProbes(const base::env::Vars& vars) {
  Probes p;
  // With the real probes ResolveShell therefore takes the "sh" branch; the Windows rules run only
  // with a replaced set.
  p.goos = "linux";
  p.getenv = [vars](std::string_view name) { return vars.GetOr(name); };
  p.look_path = [](std::string_view name) { return procgroup::LookPath(name); };
  p.is_file = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  p.subdirs = [](const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, and an error while advancing ends the
    // loop with the names found so far. No exception is thrown for either.
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::error_code ec2;
      if (it->is_directory(ec2)) names.push_back(it->path().filename().string());
    }
    return names;
  };
  p.read_small_file = [](const std::string& path, std::size_t max) -> std::optional<std::string> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Checked before reading, so a large file is not loaded. The size is checked again below
    // because the file may have grown in between.
    if (static_cast<std::size_t>(st.st_size) > max) return std::nullopt;
    auto data = base::ReadFile(path);
    if (!data || data->size() > max) return std::nullopt;
    return std::move(*data);
  };
  return p;
}

// Case and slash direction are evened out first: C:\Windows\System32\bash.exe becomes
// c:/windows/system32/bash.exe and matches.
bool IsWSLLauncher(std::string_view path) {
  std::string p = base::ReplaceAll(base::ToLower(path), "\\", "/");
  return base::Contains(p, "/windows/system32/") || base::Contains(p, "/windows/sysnative/");
}

namespace {

std::string PortableShellProbe(const Probes& p, const std::string& data_dir) {
  const std::string root = winpath::Join(p.goos, {data_dir, "runtimes", "portable-git"});
  std::vector<std::string> listed = p.subdirs(root);
  std::sort(listed.begin(), listed.end(), std::greater<>());
  std::vector<std::string> versions{std::string(kPortableGitVersion)};
  for (auto& v : listed) {
    if (v != kPortableGitVersion) versions.push_back(v);
  }
  for (const auto& v : versions) {
    for (auto candidate : {winpath::Join(p.goos, {root, v, "usr", "bin", "bash.exe"}),
                           winpath::Join(p.goos, {root, v, "usr", "bin", "sh.exe"}),
                           winpath::Join(p.goos, {root, v, "bin", "bash.exe"})}) {
      if (p.is_file(candidate)) return candidate;
    }
  }
  return "";
}

// The first rule that finds a shell wins, so the order of the blocks is the order of preference.
Shell ResolveShell(const Probes& p, const std::string& data_dir, const std::string& bash_path) {
  if (p.goos != "windows") {
    auto sh = p.look_path("sh");
    return Shell{sh ? *sh : "/bin/sh", "posix", "default"};
  }
  // A value that names no existing file is passed over without an error, and the next rule gets
  // its turn.
  if (std::string env(base::TrimSpace(p.getenv("TOVRANI_WINDOWS_BASH"))); !env.empty() && p.is_file(env)) {
    return Shell{env, "posix", "env"};
  }
  if (std::string cfg(base::TrimSpace(bash_path)); !cfg.empty() && p.is_file(cfg)) {
    return Shell{cfg, "posix", "config"};
  }
  if (!data_dir.empty()) {
    if (std::string portable = PortableShellProbe(p, data_dir); !portable.empty()) {
      return Shell{portable, "posix", "portable"};
    }
  }
  for (const char* name : {"bash", "sh"}) {
    auto found = p.look_path(name);
    // Windows' own bash.exe in System32 starts the Linux subsystem, where Windows paths do not
    // work as given. After such a hit the search goes on with the next name.
    if (found && !IsWSLLauncher(*found)) return Shell{*found, "posix", "path"};
  }
  for (const auto& [var, tail] : std::vector<std::pair<const char*, std::vector<std::string>>>{
           {"ProgramFiles", {"Git"}}, {"ProgramFiles(x86)", {"Git"}}, {"LOCALAPPDATA", {"Programs", "Git"}}}) {
    std::string base_dir = p.getenv(var);
    // Joining onto an empty value would give a path that does not start at a real folder.
    if (base_dir.empty()) continue;
    std::string dir = base_dir;
    for (const auto& t : tail) dir = winpath::Join(p.goos, {dir, t});
    for (auto candidate :
         {winpath::Join(p.goos, {dir, "bin", "bash.exe"}), winpath::Join(p.goos, {dir, "usr", "bin", "bash.exe"}),
          winpath::Join(p.goos, {dir, "usr", "bin", "sh.exe"})}) {
      if (p.is_file(candidate)) return Shell{candidate, "posix", "gitdir"};
    }
  }
  return Shell{winpath::SystemCmdExe(p), "cmd", "cmd-fallback"};
}

}  // namespace

void Shells::Configure(Options opts) {
  std::unique_lock lk(mu_);
  opts_ = std::move(opts);
  configured_ = true;
  cached_.reset();
}

void Shells::EnsureConfigured(Options opts) {
  std::unique_lock lk(mu_);
  // Tested and set under one exclusive lock, so of two concurrent callers only the first one's
  // options are kept.
  if (configured_) return;
  opts_ = std::move(opts);
  configured_ = true;
  cached_.reset();
}

Options Shells::CurrentOptions() const {
  std::shared_lock lk(mu_);
  return opts_;
}

Shell Shells::Current() {
  {
    std::shared_lock lk(mu_);
    if (cached_) return *cached_;
  }
  // The shared lock is released by now, as it must be: Refresh takes the same mutex exclusively.
  // Two threads may both get here and resolve; the later result stays cached.
  return Refresh();
}

Shell Shells::Refresh() {
  // Called before locking because shellProbes locks mu_ itself, and the mutex is not recursive.
  Probes p = shellProbes();
  std::unique_lock lk(mu_);
  cached_ = ResolveShell(p, opts_.DataDir, opts_.BashPath);
  return *cached_;
}

bool Shells::Degraded() { return Current().Kind == "cmd"; }

procgroup::Command* Hide(procgroup::Command* cmd) {
  if (cmd == nullptr) return nullptr;
  procgroup::StartAttr& a = cmd->ensure_attr();
  a.hide_window = true;
  a.creation_flags |= procgroup::kCreateNoWindow;
  return cmd;
}

procgroup::Command Shells::Command(const base::Context& ctx, const std::string& script) {
  Shell sh = Current();
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = sh.Path;
  if (sh.Kind == "cmd") {
    // The length 3 is needed because a plain literal would end at the NUL and leave it out of the
    // search.
    if (script.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      cmd.start_error = base::Error("command contains control characters that cannot be passed safely through cmd.exe");
    } else {
      // With /s cmd.exe strips just the first and last quote after /c, so quotes in the script
      // need no escaping: echo "a" is passed as "echo "a"".
      cmd.ensure_attr().cmd_line = fmt::format("\"{}\" /d /s /c \"{}\"", sh.Path, script);
    }
  } else {
    cmd.args = {"-c", script};
  }
  std::shared_ptr<toolpath::Search> path;
  {
    std::shared_lock lk(mu_);
    path = opts_.ToolPath;
  }
  cmd.env = toolpath::OrProcess(path).Environ();
  Hide(&cmd);
  return cmd;
}

std::string Shells::PortableShell(const std::string& data_dir) const {
  return PortableShellProbe(CurrentProbes(), data_dir);
}

}  // namespace tovrani::shellx
