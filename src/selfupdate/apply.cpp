// The install: locate the executable, fetch and verify the manifest, stage the download beside
// the executable, check its size and digest, smoke-run it, and swap it in keeping a backup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/selfexe.hpp"
#include "base/strings.hpp"
#include "base/write_all.hpp"
#include "procgroup/process.hpp"
#include "procgroup/procgroup.hpp"
#include "selfupdate/internal.hpp"

namespace tovrani::selfupdate {

namespace fs = std::filesystem;

namespace {

base::Error Wrapf(const std::string& text, const base::Error& cause) { return base::WrapWith(text, cause); }

std::string RandomSuffix() { return base::RandomHex(8); }

// Creates name+suffix in dir exclusively (never through a link); the open descriptor and path.
base::Result<std::pair<int, std::string>> CreateBeside(const fs::path& dir, std::string_view prefix) {
  const std::string path = (dir / (std::string(prefix) + RandomSuffix())).string();
  // O_EXCL makes an existing name fail instead of being opened, and mode 0600 keeps the new file
  // private to its owner. The caller takes over both the descriptor and the file, and must close
  // the one and remove the other.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::SysError("open " + path, errno));
  return std::make_pair(fd, path);
}

}  // namespace

// Finds the file to replace and proves that its directory can be written. ApplyWith calls this
// before it fetches the manifest, so a read-only install fails before any network traffic.
base::Result<std::string> RunningBinary() {
  auto exe = base::SelfExecutable();
  if (!exe) return base::Fail(Wrapf("cannot locate the running binary: " + exe.error().Message(), exe.error()));
  std::string path = *exe;
  std::error_code ec;
  // Links are resolved so that the swap renames the real file and not a link to it, and so that
  // staging happens in the real file's directory. If resolving fails, the unresolved path is kept
  // and stat below decides.
  if (fs::path real = fs::canonical(path, ec); !ec) path = real.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    base::Error cause = base::SysError("stat " + path, errno);
    return base::Fail(Wrapf("cannot stat the running binary: " + cause.Message(), cause));
  }
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", path);
  const fs::path dir = fs::path(path).parent_path();
  // Renaming needs write permission on the directory, not on the binary, so the test creates a
  // real file there and removes it again.
  auto probe = CreateBeside(dir, ".tovrani-update-probe-");
  if (!probe) {
    return base::Fail(Wrapf(fmt::format("cannot write the directory {}, which the update needs in order to swap the "
                                        "binary into place (it is owned by another user, or read-only) — fix its "
                                        "ownership, or reinstall with the installer: {}",
                                        dir.string(), probe.error().Message()),
                            probe.error()));
  }
  ::close(probe->first);
  ::unlink(probe->second.c_str());
  return path;
}

namespace {

struct Downloaded {
  std::string sha256;
  int64_t bytes = 0;
};

// Streams url into fd and the digest at once; refuses a body that reaches the cap.
base::Result<Downloaded> Download(const base::Context& ctx, const Options& opts, const std::string& url, int fd,
                                  const std::string& path) {
  auto resp = HTTPSGet(ctx, opts, url);
  if (!resp) return base::Fail(Wrapf("download failed: " + resp.error().Message(), resp.error()));
  // Declared after resp, so it is destroyed first and closes the response on each return below,
  // while resp still exists.
  struct Closer {
    const net::ClientResponse& r;
    ~Closer() { r.Close(); }
  } closer{*resp};
  if (resp->status != 200) return base::Failf("download returned HTTP {}", resp->status);
  base::Sha256Stream hash;
  Downloaded d;
  std::optional<base::Error> write_err;
  auto st = resp->Stream([&](std::string_view chunk) {
    // Cutting the chunk keeps d.bytes from passing the cap, so equality alone signals an oversized
    // body. With 10 bytes left and a 64-byte chunk, 10 are written, the count equals the cap and
    // the callback stops the stream.
    if (chunk.size() > static_cast<std::size_t>(kDownloadCap - d.bytes)) {
      chunk = chunk.substr(0, static_cast<std::size_t>(kDownloadCap - d.bytes));
    }
    // The chunk is written before it is hashed and counted, so the byte count in an error message
    // covers only chunks that were written in full.
    if (auto w = base::WriteAll(fd, chunk, path); !w) {
      write_err = w.error();
      return false;
    }
    hash.Update(chunk);
    d.bytes += static_cast<int64_t>(chunk.size());
    return d.bytes < kDownloadCap;
  });
  if (write_err || !st) {
    // The write error comes first because it is the reason the callback stopped the stream; a
    // stream error would only describe the result.
    const base::Error& cause = write_err ? *write_err : st.error();
    return base::Fail(Wrapf(fmt::format("download interrupted after {} bytes: {}", d.bytes, cause.Message()), cause));
  }
  if (d.bytes == kDownloadCap) return base::Failf("download exceeded the {} byte cap", kDownloadCap);
  d.sha256 = hash.FinishHex();
  return d;
}

// Combined output kept up to a small bound: only its first 300 bytes are ever shown.
base::Status RunOnce(const base::Context& ctx, const Options& opts, const std::string& path, const std::string& arg,
                     std::string& out) {
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = path;
  cmd.args = {arg};
  cmd.env = opts.env.Environ();
  // The callback shares ownership of the buffer, so the buffer lives as long as either side still
  // uses it; the mutex guards appends against the copy at the end.
  auto sink = std::make_shared<std::pair<std::mutex, std::string>>();
  cmd.out = procgroup::Stdio::Writer([sink](std::string_view chunk) {
    std::lock_guard lk(sink->first);
    // Output past 4096 bytes is dropped but still accepted, so a talkative program is not stopped
    // by the limit. With 4000 bytes held, a 500-byte chunk adds 96.
    if (sink->second.size() < 4096) sink->second.append(chunk.substr(0, 4096 - sink->second.size()));
  });
  cmd.err = procgroup::Stdio::SameAsStdout();
  procgroup::ConfigureCancel(&cmd);
  auto st = procgroup::Run(std::move(cmd));
  std::lock_guard lk(sink->first);
  out = sink->second;
  return st;
}

// Passes if the binary succeeds with either "version" or "--version". Both tries share one
// deadline, so a slow first try leaves less time for the second.
base::Status SmokeTest(const base::Context& parent, const Options& opts, const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(parent, opts.smoke_limit);
  std::string first_out, second_out;
  auto first = RunOnce(ctx, opts, path, "version", first_out);
  if (first) {
    cancel();
    return {};
  }
  auto second = RunOnce(ctx, opts, path, "--version", second_out);
  cancel();
  if (second) return {};
  // The failure text comes from the first try even though both failed; its error message stands in
  // when the program printed nothing.
  std::string shown(base::TrimSpace(first_out));
  if (shown.size() > 300) shown = shown.substr(0, 300) + "…";
  if (shown.empty()) shown = first.error().Message();
  return base::Fail(shown);
}

// The staged download: closed and deleted by name on every way out (a no-op after the swap).
struct Staged {
  int fd = -1;
  std::string path;
  // Runs on each exit from Install, so a failed check leaves no staged file behind.
  ~Staged() {
    CloseFd();
    if (!path.empty()) ::unlink(path.c_str());
  }
  int CloseFd() {
    const int rc = fd >= 0 ? ::close(fd) : 0;
    // Resetting fd makes a second call return 0 without closing again, which matters because the
    // number may by then belong to another file. Install closes early and the destructor calls
    // this once more.
    fd = -1;
    return rc;
  }
};

// Steps 6 to 16: stage, verify, smoke-test and swap the asset over exe.
base::Status Install(const base::Context& ctx, const Options& opts, const Manifest& m, const Asset& a,
                     std::string_view current, Result& out) {
  if (!base::HasPrefix(base::ToLower(a.url), "https://")) {
    return base::Failf("refusing to download {} over a non-HTTPS URL", out.asset);
  }
  const std::string_view want = base::TrimSpace(a.sha256);
  if (want.empty()) {
    return base::Failf("release {} publishes no SHA-256 for {} — refusing to install unverified bytes", m.version,
                       out.asset);
  }
  // Staging in the executable's own directory keeps both names on one filesystem; rename cannot
  // move a file across filesystems.
  const fs::path dir = fs::path(out.path).parent_path();
  auto created = CreateBeside(dir, ".tovrani-update-");
  if (!created) {
    return base::Fail(Wrapf(fmt::format("cannot stage the update in {}: {}", dir.string(), created.error().Message()),
                            created.error()));
  }
  // From here on Staged owns the descriptor and the file, so the returns below need no cleanup of
  // their own.
  Staged staged{created->first, created->second};
  auto got = Download(ctx, opts, a.url, staged.fd, staged.path);
  if (!got) return base::Fail(got.error());
  // Size and digest are recorded before they are checked, so the caller can see what arrived even
  // after a mismatch.
  out.bytes = got->bytes;
  out.sha256 = got->sha256;
  // A size below 1 counts as not stated and skips this check; the digest check below still
  // applies.
  if (a.size >= 1 && a.size != got->bytes) {
    return base::Failf("download size mismatch for {}: manifest says {} bytes, got {}", out.asset, a.size, got->bytes);
  }
  if (base::ToLower(want) != got->sha256) {
    return base::Failf("SHA-256 mismatch for {} — refusing to install (expected {}, got {})", out.asset, a.sha256,
                       got->sha256);
  }
  // The file must be closed before the smoke test, because Linux refuses to execute a file that is
  // open for writing. The result is checked because close can report a write error that came late.
  if (staged.CloseFd() != 0) {
    base::Error cause = base::SysError("close " + staged.path, errno);
    return base::Fail(Wrapf("could not finalize the staged download: " + cause.Message(), cause));
  }
  // The file was created with mode 0600 and has no execute bit yet, so this has to come before the
  // smoke test.
  if (::chmod(staged.path.c_str(), 0755) != 0) {
    base::Error cause = base::SysError("chmod " + staged.path, errno);
    return base::Fail(Wrapf("could not make the staged binary executable: " + cause.Message(), cause));
  }
  // This is the last check before the swap; up to here the installed binary has not been touched.
  if (auto st = SmokeTest(ctx, opts, staged.path); !st) {
    return base::Fail(
        Wrapf("the downloaded binary failed its smoke test, keeping the current install: " + st.error().Message(),
              st.error()));
  }
  const std::string backup = out.path + ".bak";
  // Swap's errors are already complete sentences, so they pass through unwrapped. The success
  // fields are set only after it succeeds.
  if (auto st = Swap(staged.path, out.path, backup); !st) return st;
  out.backup = backup;
  out.ok = out.need_restart = true;
  out.message = fmt::format("Updated {} → {}. Restart Tovrani to run the new version.", current, m.version);
  return {};
}

}  // namespace

// Moves exe to backup, then staged to exe. An older backup is dropped first, so only the latest
// previous binary is kept. Once the first rename has succeeded, a failure must try to move the
// backup back, since nothing then stands under exe's name.
base::Status Swap(const std::string& staged, const std::string& exe, const std::string& backup) {
  ::unlink(backup.c_str());
  if (::rename(exe.c_str(), backup.c_str()) != 0) {
    base::Error cause = base::SysError("rename " + exe + " " + backup, errno);
    return base::Fail(Wrapf("could not move the current binary aside: " + cause.Message(), cause));
  }
  if (::rename(staged.c_str(), exe.c_str()) == 0) return {};
  // errno is captured before the next rename, which may overwrite it.
  base::Error install = base::SysError("rename " + staged + " " + exe, errno);
  if (::rename(backup.c_str(), exe.c_str()) == 0) {
    return base::Fail(Wrapf("could not install the update, previous binary restored: " + install.Message(), install));
  }
  // With both renames failed, the message names where the old binary lies and where it belongs, so
  // it can be moved back by hand. The install error stays the cause, as it came first.
  base::Error restore = base::SysError("rename " + backup + " " + exe, errno);
  return base::Fail(Wrapf(fmt::format("could not install the update ({}) AND could not restore the previous binary "
                                      "({}) — the previous build is at {}; move it back to {} to recover",
                                      install.Message(), restore.Message(), backup, exe),
                          install));
}

base::Status Apply(const base::Context& ctx, std::string_view current, bool force, Result& out) {
  return ApplyWith(ctx, current, force, Options{}, out);
}

base::Status ApplyWith(const base::Context& ctx, std::string_view current, bool force, const Options& opts,
                       Result& out) {
  out.from = std::string(current);
  // A provisional value, so that the field is filled when the platform has no build and the
  // function returns early.
  out.asset = std::string(kWindowsAsset);
  const std::string asset = AssetFor(opts.platform);
  if (asset.empty()) return base::Fail("no published build for " + opts.platform);
  out.asset = asset;
  // A build without a release key cannot tell a real release from a forged one.
  if (base::TrimSpace(opts.release_key).empty()) {
    return base::Fail("this build embeds no release public key — refusing to install an unverified update");
  }
  // A function set in the options replaces the search for the running binary, along with its
  // directory check.
  auto path = opts.running_binary ? opts.running_binary() : RunningBinary();
  if (!path) return base::Fail(path.error());
  out.path = *path;
  auto m = FetchManifest(ctx, opts);
  if (!m) return base::Fail(m.error());
  // Set before the asset lookup, so the published version is reported even when it has no asset
  // for this platform.
  out.to = m->version;
  auto it = m->assets.find(asset);
  if (it == m->assets.end()) return base::Failf("release {} publishes no {} asset", m->version, asset);
  // Without force, a version that is not newer ends here as a success, with no backup and no
  // restart asked for. With force the comparison is skipped, so the same or an older version can
  // be installed.
  if (!force && !IsNewer(m->version, current)) {
    out.ok = true;
    out.message = fmt::format("Already on the published version ({}).", current);
    return {};
  }
  return Install(ctx, opts, *m, it->second, current, out);
}

}  // namespace tovrani::selfupdate
