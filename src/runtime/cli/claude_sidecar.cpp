// Where the Claude sidecar is: the variable, the copy unpacked from the executable, or the
// development script beside the build; and the command that runs it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/archive.hpp"
#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/selfexe.hpp"
#include "base/strings.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/cli/claude.hpp"
#include "runtime/cli/claude_embedded.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::runtime::cli {
namespace {

namespace fs = std::filesystem;

// The sidecar is a few megabytes; anything far larger in its place is not ours.
constexpr std::size_t kMaxSidecarBytes = std::size_t{256} << 20;

// The folder exists (made when missing), is a real folder of this user's and only theirs.
bool privateDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// The file at path is a regular file of this user's, mode 0700, holding exactly want.
bool holds(const std::string& path, std::string_view want) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 0777) != 0700 || static_cast<std::size_t>(st.st_size) != want.size()) return false;
  auto have = base::ReadRegularFile(path, kMaxSidecarBytes);
  return have && base::Sha256(*have) == base::Sha256(want);
}

}  // namespace

bool isSidecarScript(std::string_view path) {
  return base::HasSuffix(path, ".mjs") || base::HasSuffix(path, ".cjs") || base::HasSuffix(path, ".js");
}

std::string sidecarCacheDir(const base::env::Vars& vars) {
  std::string base(base::TrimSpace(vars.GetOr("XDG_CACHE_HOME")));
  if (base.empty() || !fs::path(base).is_absolute()) {
    std::string home(base::TrimSpace(vars.GetOr("HOME")));
    base = home.empty() ? fs::temp_directory_path().string() : (fs::path(home) / ".cache").string();
  }
  return (fs::path(base) / "tovrani" / "sidecar").string();
}

std::string embeddedSidecarName() { return "tovrani-claude-sidecar-linux-amd64.mjs"; }

std::string unpackSidecar(std::string_view bytes, const std::string& cache_dir, const std::string& name) {
  if (bytes.empty() || !privateDir(cache_dir)) return "";
  std::string digest = base::Sha256Hex(bytes).substr(0, 16);
  std::string target = (fs::path(cache_dir) / (digest + "-" + name)).string();
  // A file that is not exactly these bytes (another size, tampered, another owner, a link) is
  // written again: it is about to be run.
  if (holds(target, bytes)) return target;
  auto st = base::WriteFileAtomicVia(target, bytes, static_cast<fs::perms>(0700), "." + name + ".*.tmp");
  if (!st) return "";
  return target;
}

std::string embeddedSidecarBinary(const base::env::Vars& vars) {
  auto gz = embeddedSidecarGz();
  if (gz.empty()) return "";
  auto bytes = base::Gunzip(gz, kMaxSidecarBytes);
  if (!bytes || bytes->empty()) return "";
  return unpackSidecar(*bytes, sidecarCacheDir(vars), embeddedSidecarName());
}

std::string claudeSidecarPath(const base::env::Vars& vars) {
  std::string env(base::TrimSpace(vars.GetOr("TOVRANI_CLAUDE_SIDECAR")));
  if (!env.empty()) return env;
  // The sidecar found by itself is a node script: without node, Claude Code (a native program)
  // still answers on the one-shot road.
  if (!lookPathOn(vars, "node")) return "";
  if (auto p = embeddedSidecarBinary(vars); !p.empty()) return p;
  auto self = base::SelfExecutable();
  if (!self) return "";
  fs::path dev = fs::path(*self).parent_path() / ".." / "sidecar-claude" / "sidecar.mjs";
  std::error_code ec;
  if (fs::exists(dev, ec)) return dev.string();
  return "";
}

base::Result<procgroup::Command> sidecarCommand(const base::Context& ctx, const std::string& path, const Config& cfg) {
  if (!isSidecarScript(path)) return shellx::CLICommand(ctx, path, {}, cfg.toolPath());
  auto node = cfg.lookPath("node");
  if (!node) {
    return base::Fail(
        base::WrapWith(fmt::format("claude SDK sidecar needs node on PATH: {}", node.error().Message()), node.error()));
  }
  return shellx::CLICommand(ctx, *node, {path}, cfg.toolPath());
}

}  // namespace tovrani::runtime::cli
