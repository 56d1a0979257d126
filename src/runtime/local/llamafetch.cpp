/*
 * Finds or fetches the llama-server executable of the pinned llama.cpp release. FetchPinnedLlama
 * returns an installed copy at once; otherwise it picks the asset for the platform, takes a lock
 * file, looks again, downloads to a .part file, compares its SHA-256 digest, unpacks into a
 * staging folder and moves the files into the runtime folder. Guard objects remove the .part file
 * and the staging folder and release the lock however the fetch ends.
 * ResolveLlamaServerForEmbedding never fetches: it chooses between the user's executable, if its
 * build is recent enough, and the pinned one.
 */
#include "runtime/local/llamafetch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <re2/re2.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "download/download.hpp"
#include "procgroup/process.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/local/spawn.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::runtime::local {

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr const char* kServerExe = "llama-server.exe";
#else
constexpr const char* kServerExe = "llama-server";
#endif

// The archives' SHA-256 digests of release b10106. This build ships without them: they have
// to be taken from the published release, and a fetch is refused until they are rather than
// run an unchecked download.
constexpr const char* kDigestLinuxAmd64 = "";
constexpr const char* kDigestLinuxArm64 = "";
constexpr const char* kDigestDarwinArm64 = "";
constexpr const char* kDigestDarwinAmd64 = "";
constexpr const char* kDigestWindowsAmd64 = "";

std::string RunningPlatform() {
#if defined(_WIN32)
  std::string sys = "windows";
#elif defined(__APPLE__)
  std::string sys = "darwin";
#else
  std::string sys = "linux";
#endif
#if defined(__aarch64__)
  return sys + "/arm64";
#else
  return sys + "/amd64";
#endif
}

// Trimming before the search keeps leading blank lines from giving an empty result: "\n\nabc
// \nxyz" becomes "abc \nxyz", is cut at the newline and trimmed again to "abc".
std::string FirstLine(std::string_view out) {
  std::string_view t = base::TrimSpace(out);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(base::TrimSpace(t));
}

// The filter given to download::Extract. ".so" may stand anywhere in the name, so that versioned
// libraries such as "libx.so.1" pass; the other library kinds must end in their extension.
bool Wanted(std::string_view name) {
  return base::HasPrefix(name, "llama-server") || base::Contains(name, ".so") || base::HasSuffix(name, ".dylib") ||
         base::HasSuffix(name, ".dll") || base::HasSuffix(name, ".metal");
}

// A server entry without a single execute bit gets 0755; then every file gets at least 0644. So a
// llama-server stored as 0600 ends as 0755, and a library stored as 0400 as 0644. Execute bits
// already present are kept.
mode_t UnpackMode(std::string_view name, mode_t mode) {
  if ((mode & 0111) == 0 && base::HasPrefix(name, "llama-server")) mode |= 0755;
  return mode | 0644;
}

// Moves every unpacked file from the staging folder into the runtime folder, the server
// executables last, so an interrupted move never leaves a runnable server without its libraries.
base::Status MoveIn(const std::string& staging, const std::string& dir) {
  std::vector<std::string> first, last;
  std::error_code ec;
  for (auto it = fs::directory_iterator(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    (base::HasPrefix(name, "llama-server") ? last : first).push_back(name);
  }
  // Checked before the first rename, so a failed listing moves nothing.
  if (ec) return base::Fail(base::SysError("read " + staging, ec.value()));
  first.insert(first.end(), last.begin(), last.end());
  for (const auto& name : first) {
    const std::string from = staging + "/" + name, to = dir + "/" + name;
    // On POSIX a rename replaces a file of the same name, so what an earlier interrupted move left
    // behind does not block this one. It works only within one file system, which holds because
    // the staging folder is a sibling of the runtime folder.
    if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::SysError("rename " + from, errno));
  }
  return {};
}

}  // namespace

LlamaFetchSource DefaultLlamaFetchSource() {
  LlamaFetchSource s;
  s.base_url = "https://github.com/ggml-org/llama.cpp/releases/download/" + std::string(kPinnedLlamaTag) + "/";
  // FetchPinnedLlama replaces "%s" with the tag: linux/amd64 gives
  // "llama-b10106-bin-ubuntu-x64.tar.gz". The ending matters too, since ".zip" selects the
  // unpacker.
  s.assets = {{"linux/amd64", {"llama-%s-bin-ubuntu-x64.tar.gz", kDigestLinuxAmd64}},
              {"linux/arm64", {"llama-%s-bin-ubuntu-arm64.tar.gz", kDigestLinuxArm64}},
              {"darwin/arm64", {"llama-%s-bin-macos-arm64.tar.gz", kDigestDarwinArm64}},
              {"darwin/amd64", {"llama-%s-bin-macos-x64.tar.gz", kDigestDarwinAmd64}},
              {"windows/amd64", {"llama-%s-bin-win-cpu-x64.zip", kDigestWindowsAmd64}}};
  s.platform = RunningPlatform();
  return s;
}


std::string PinnedLlamaDir(const std::string& data_dir) {
  return (fs::path(data_dir) / "runtimes" / "llama.cpp" / std::string(kPinnedLlamaTag)).string();
}

std::string PinnedLlamaServer(const std::string& data_dir) {
  const std::string p = PinnedLlamaDir(data_dir) + "/" + kServerExe;
  // Any stat failure counts as "not installed". FetchPinnedLlama relies on this check before the
  // lock, after it and after unpacking.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  return p;
}

base::Result<int> LlamaBuildNumber(const std::string& exe, const base::env::Vars& vars) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = exe;
  cmd.args = {"--version"};
  cmd.env = vars.Environ();
  shellx::Hide(&cmd);
  procgroup::ConfigureCancel(&cmd);
  auto [out, st] = procgroup::CombinedOutput(std::move(cmd));
  cancel();
  // A failed run is an error only when it printed nothing; with output, the version line is still
  // looked for, whatever the exit status was.
  if (!st && out.empty()) return base::Fail(base::WrapWith(exe + " --version: " + st.error().Message(), st.error()));
  // The output is bounded by what we look at: a version line comes first in practice.
  if (out.size() > (1u << 20)) out.resize(1u << 20);
  static const RE2 kVersion(R"(version:\s*(\d+))");
  std::string digits;
  // At most nine digits keep std::stoi within int, as 999999999 is below 2147483647; a longer
  // number is reported as no version instead of throwing.
  if (!RE2::PartialMatch(out, kVersion, &digits) || digits.size() > 9) {
    return base::Failf("no 'version: N' in output: {}", FirstLine(out));
  }
  return std::stoi(digits);
}

std::pair<std::string, std::string> ResolveLlamaServerForEmbedding(const std::string& data_dir,
                                                                   const base::env::Vars& vars,
                                                                   const std::string& configured_bin) {
  if (std::string user = LlamaBinPath(vars, configured_bin); !user.empty()) {
    // A build that cannot be read or is too old is no error here, it just leads on to the pinned
    // executable: build 5999 is passed over, build 6000 is taken.
    if (auto build = LlamaBuildNumber(user, vars); build && *build >= kMinEmbedBuild) return {user, "user"};
  }
  if (std::string pinned = PinnedLlamaServer(data_dir); !pinned.empty()) return {pinned, "tovrani"};
  return {"", ""};
}

// On success the result is the function that releases the lock; the caller has to call it, as the
// Unlock guard in FetchPinnedLlama does.
base::Result<std::function<void()>> acquireFetchLock(const std::string& lock_path) {
  return download::AcquireLock(lock_path, {"another tovrani process is downloading the llama.cpp runtime",
                                           "could not acquire runtime download lock"});
}

base::Status downloadTo(const base::Context& ctx, const std::string& url, const std::string& dest) {
  download::Limits limits;
  // 4 GiB, or 4294967296 bytes. The operand must be 64 bits wide before the shift, because the
  // result does not fit a 32-bit int.
  limits.max_bytes = int64_t{4} << 30;
  return download::Fetch(ctx, url, dest, limits);
}

base::Result<std::string> FetchPinnedLlama(const base::Context& ctx, const std::string& data_dir,
                                           const LlamaFetchSource& src) {
  if (std::string p = PinnedLlamaServer(data_dir); !p.empty()) return p;
  auto it = src.assets.find(src.platform);
  if (it == src.assets.end()) {
    return base::Failf("no official llama.cpp prebuilt for {} — set llama_server_bin in Settings", src.platform);
  }
  const std::string asset = base::ReplaceAll(it->second.pattern, "%s", std::string(kPinnedLlamaTag));
  // Tested before a folder is made or a request is sent, so an asset without a well-formed digest
  // leaves nothing behind.
  if (!download::IsSHA256Hex(it->second.sha256)) {
    return base::Failf("no pinned checksum for {} in this build — set llama_server_bin in Settings", asset);
  }
  const std::string dir = PinnedLlamaDir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::SysError("mkdir " + dir, ec.value()));

  // The lock file lies beside the runtime folder, not in it, so the parent folders must have been
  // created by now.
  auto release = acquireFetchLock(dir + ".lock");
  if (!release) return base::Fail(release.error());
  // Declared before the other guards and therefore destroyed last: the .part file and the staging
  // folder are gone before another process can get the lock.
  struct Unlock {
    std::function<void()> f;
    ~Unlock() { f(); }
  } unlock{*release};

  // Another process may have finished the installation between the first look and our getting the
  // lock.
  if (std::string p = PinnedLlamaServer(data_dir); !p.empty()) return p;

  const std::string part = dir + "/" + asset + ".part";
  struct RemovePart {
    std::string p;
    ~RemovePart() { ::unlink(p.c_str()); }
  } remove_part{part};
  if (auto st = downloadTo(ctx, src.base_url + asset, part); !st) {
    return base::Fail(base::WrapWith(fmt::format("download {}: {}", asset, st.error().Message()), st.error()));
  }
  auto got = download::FileSHA256(part);
  if (!got) return base::Fail(got.error());
  // Must stay ahead of the extraction, so that no byte of a mismatching archive is unpacked. The
  // pinned digest is lowered first and may be written in either case.
  if (*got != base::ToLower(it->second.sha256)) {
    return base::Failf("llama.cpp {} checksum mismatch (got {}, pinned {}) — download deleted, nothing unpacked", asset,
                       *got, base::ToLower(it->second.sha256));
  }

  const std::string staging = dir + ".extracting";
  // Clears what an interrupted fetch left; mkdir below fails if the folder still exists, so a
  // failed removal shows up there.
  fs::remove_all(staging, ec);
  struct DropStaging {
    std::string p;
    ~DropStaging() {
      std::error_code ignored;
      fs::remove_all(p, ignored);
    }
  } drop_staging{staging};
  auto extract_err = [&](const base::Error& e) {
    return base::Fail(base::WrapWith(fmt::format("extract {}: {}", asset, e.Message()), e));
  };
  if (::mkdir(staging.c_str(), 0755) != 0) return extract_err(base::SysError("mkdir " + staging, errno));
  download::ExtractOptions opts;
  // MoveIn reads only the top level of the staging folder, so the files must be unpacked without
  // their subfolders.
  opts.layout = download::ExtractOptions::Layout::kFlat;
  opts.zip = base::HasSuffix(asset, ".zip");
  opts.wanted = Wanted;
  opts.file_mode = UnpackMode;
  if (auto st = download::Extract(part, staging, opts); !st) return extract_err(st.error());
  if (auto st = MoveIn(staging, dir); !st) return extract_err(st.error());
  // A matching digest does not prove that the archive holds a server, so the result is looked up
  // rather than assumed.
  if (std::string p = PinnedLlamaServer(data_dir); !p.empty()) return p;
  return base::Failf("archive {} contained no llama-server", asset);
}

}  // namespace tovrani::runtime::local
