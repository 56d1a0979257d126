/*
 * Finds a runnable signal-cli or installs the pinned build. The availability check looks at the
 * search path first, then at the pinned binary in the data directory, and last at whether a
 * download would help; it changes nothing on disk. The installing step acts on that answer: it
 * locks the version's folder, downloads the archive, checks its digest, unpacks it and marks the
 * binary executable. Processes that share a data directory meet through the lock file in that
 * folder. The search path, Java and the build table come in as probes, so callers can replace
 * them.
 */
#include "runtime/signalcli/signalcli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <filesystem>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "download/download.hpp"
#include "procgroup/procgroup.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::runtime::signalcli {

namespace fs = std::filesystem;

namespace {

// Approximate download sizes for messages and the Availability record; the cap on a download is
// set in downloadTo.
constexpr int kNativeMB = 110;
constexpr int kJavaMB = 120;

std::string WithVersion(const std::string& s) { return base::ReplaceAll(s, "%s", std::string(kVersion)); }

// The pointer leads into the caller's map, so it holds as long as those probes live and the entry
// stays. Null means the table has no row for the platform.
const Build* BuildFor(const Probes& p, const std::string& os, const std::string& arch) {
  auto it = p.builds.find(os + "/" + arch);
  return it == p.builds.end() ? nullptr : &it->second;
}

// This is where Downloadable becomes true, and ensure goes on to a download on that flag alone.
Availability NotInstalled(int mb) {
  Availability a;
  a.Downloadable = true;
  a.DownloadMB = mb;
  a.Detail = fmt::format("signal-cli {} is not installed yet.", kTag);
  a.Fix = "Tovrani downloads it when you connect — nothing for you to install.";
  return a;
}

bool JavaOK(const std::pair<int, bool>& v) { return v.second && v.first >= kMinJava; }

// Removes a file when the scope ends, unless disarmed.
struct RemoveOnExit {
  // An empty path turns the removal off. The result of unlink is ignored, so a file that was never
  // created does no harm.
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

const base::Error ErrNotInstallable = base::Error::Sentinel("signal-cli cannot be installed by Tovrani");

const Builds& DefaultBuilds() {
  // The SHA-256 of the two published archives: the native one, and the Java one every other
  // platform shares.
  static const std::string kNative = "0fe065294adcf35df4c249b635d0ce57de7765d4fec660bffaa2e7f0549d4e5f";
  static const std::string kJava = "0e1eefdf4a2109edf7c899c9d1667167c54ac12c3ec824f27db7c1dac4fa7506";
  // The digests are declared above the table because the rows copy them when the table is built,
  // on the first call. A platform without a row is reported as having no build.
  static const Builds kBuilds = {
      {"linux/amd64", {"signal-cli-%s-Linux-native.tar.gz", "signal-cli", false, kNative}},
      {"linux/arm64", {"signal-cli-%s.tar.gz", "signal-cli-%s/bin/signal-cli", true, kJava}},
      {"darwin/arm64", {"signal-cli-%s.tar.gz", "signal-cli-%s/bin/signal-cli", true, kJava}},
      {"darwin/amd64", {"signal-cli-%s.tar.gz", "signal-cli-%s/bin/signal-cli", true, kJava}},
      {"windows/amd64", {"signal-cli-%s.tar.gz", "signal-cli-%s/bin/signal-cli.bat", true, kJava}},
  };
  return kBuilds;
}

Probes DefaultProbes() { return Probes{lookPath, javaMajor, DefaultBuilds()}; }

std::string CurrentOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string CurrentArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  // No row of the default table has this name, so availability answers that there is no build.
  return "unknown";
#endif
}

std::string Dir(const std::string& data_dir) {
  // The version is part of the folder name, so a new kVersion starts with a fresh folder and never
  // picks up the binary of an older one.
  return (fs::path(data_dir) / "runtimes" / ("signal-cli-" + std::string(kVersion))).string();
}

std::pair<std::string, bool> lookPath(const std::string& name) {
  auto p = toolpath::Process().LookPath(name);
  if (!p) return {"", false};
  return {*p, true};
}

std::pair<int, bool> javaMajorOf(const std::string& java) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = java;
  cmd.args = {"-version"};
  cmd.env = toolpath::Process().Environ();
  procgroup::ConfigureCancel(&cmd);
  // Java prints its version on standard error, so both streams are read together.
  auto [out, st] = procgroup::CombinedOutput(std::move(cmd));
  cancel();
  // A failed run counts as unknown even if it printed a version.
  if (!st) return {0, false};
  static constexpr std::string_view kWord = "version \"";
  // In `openjdk version "21.0.2"` the digits start after the quote and stop at the dot, giving 21;
  // "1.8.0_301" gives 1, which is below kMinJava. A match with no digit after it is passed over
  // and the search goes on.
  for (std::size_t at = out.find(kWord); at != std::string::npos; at = out.find(kWord, at + 1)) {
    std::size_t start = at + kWord.size(), end = start;
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
    if (end == start) continue;
    int v = 0;
    auto [p, ec] = std::from_chars(out.data() + start, out.data() + end, v);
    // A number too large for int ends up here and counts as unknown.
    if (ec != std::errc()) return {0, false};
    return {v, true};
  }
  return {0, false};
}

std::pair<int, bool> javaMajor() {
  auto [java, found] = lookPath("java");
  if (!found) return {0, false};
  return javaMajorOf(java);
}

std::string pinnedBinary(const std::string& data_dir, const Build& b) {
  const std::string p = (fs::path(Dir(data_dir)) / WithVersion(b.BinPath)).string();
  struct stat sb {};
  // A directory of that name does not count as the binary. The empty string means not installed.
  if (::stat(p.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) return "";
  return p;
}

// Downloadable stays false, which makes ensure stop with ErrNotInstallable instead of fetching a
// build that could not run. The major number is used only when known is true.
Availability javaMissing(int major, bool known) {
  Availability a;
  a.Detail = fmt::format(
      "On this platform signal-cli needs Java {} or newer, and {}. (The no-Java native build is published for 64-bit "
      "Linux only.)",
      kMinJava, known ? fmt::format("this device has Java {}", major) : std::string("no Java runtime was found"));
  a.Fix = "Install a JRE 21+ — e.g. `sudo apt install openjdk-21-jre-headless` — then reconnect.";
  return a;
}

Availability availability(const std::string& data_dir, const std::string& os, const std::string& arch,
                          const Probes& probes) {
  // An installed signal-cli wins over the pinned one, and Java is not asked about for it.
  if (auto [path, found] = probes.look("signal-cli"); found) return Availability{true, path, "system"};
  const Build* b = BuildFor(probes, os, arch);
  if (b == nullptr) {
    Availability a;
    a.Detail = fmt::format("signal-cli publishes no build for {}/{}.", os, arch);
    a.Fix = "Install signal-cli yourself and put it on PATH; Tovrani will use it.";
    return a;
  }
  if (std::string pinned = pinnedBinary(data_dir, *b); !pinned.empty()) {
    if (!b->NeedsJava) return Availability{true, pinned, "tovrani"};
    // Java is checked even when the binary is already there, because the Java runtime can be
    // removed or replaced after the download.
    auto java = probes.java();
    if (JavaOK(java)) return Availability{true, pinned, "tovrani"};
    return javaMissing(java.first, java.second);
  }
  if (!b->NeedsJava) return NotInstalled(kNativeMB);
  auto java = probes.java();
  if (JavaOK(java)) return NotInstalled(kJavaMB);
  Availability a = javaMissing(java.first, java.second);
  // The size is reported although the download is refused; the branch for an already unpacked
  // build leaves it at 0.
  a.DownloadMB = kJavaMB;
  return a;
}

base::Result<std::function<void()>> lockDir(const std::string& folder) {
  return download::AcquireLock(
      (fs::path(folder) / ".download.lock").string(),
      {"another tovrani process is already downloading signal-cli", "could not acquire the signal-cli download lock"});
}

base::Status downloadTo(const base::Context& ctx, const std::string& url, const std::string& dest) {
  // Beyond the token, a stalled server and an endless body are cut off too.
  download::Limits limits;
  // 1 GiB, far above the roughly 120 MB of the larger archive.
  limits.max_bytes = int64_t{1} << 30;
  auto st = download::Fetch(ctx, url, dest, limits);
  if (st) return st;
  // A bad HTTP status is reworded to name the code and the URL; other failures pass through
  // unchanged.
  if (const auto* http = base::As<download::HTTPStatus>(st.error())) {
    return base::Fail(base::Errorf("HTTP {} from {}", http->code, url));
  }
  return st;
}

base::Status extractTarGz(const std::string& archive, const std::string& folder) {
  download::ExtractOptions opts;
  opts.skip_links = true;
  opts.escape_error = [](std::string_view name) {
    return base::Error("archive entry " + base::QuoteGo(name) + " escapes the target directory");
  };
  // Keeps the permission bits and adds read and write for the owner: 0444 becomes 0644. Bits above
  // 0777, such as setuid, are dropped.
  opts.file_mode = [](std::string_view, mode_t m) -> mode_t { return (m & 0777) | 0600; };
  return download::Extract(archive, folder, opts);
}

base::Result<std::string> ensure(const base::Context& ctx, const std::string& data_dir, const std::string& os,
                                 const std::string& arch, const LogFunc& log, const std::string& release_base,
                                 const Probes& probes) {
  auto logf = [&](const std::string& line) {
    // Calling an empty std::function throws, so a caller may pass no logger.
    if (log) log(line);
  };
  const Availability av = availability(data_dir, os, arch, probes);
  if (av.Ready) return av.Path;
  // The message is the detail and the fix, while the wrapped sentinel lets callers tell this case
  // from one worth retrying.
  if (!av.Downloadable) return base::Fail(base::WrapWith(av.Detail + " " + av.Fix, ErrNotInstallable));
  // Downloadable is set only after a row was found for this platform, so the pointer is not null
  // here.
  const Build& b = *BuildFor(probes, os, arch);
  const std::string asset = WithVersion(b.Asset);
  std::string base_url = release_base;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // A base of "/rel///" is cut to "/rel", giving
  // "/rel/v0.14.7/signal-cli-0.14.7-Linux-native.tar.gz" for linux/amd64.
  const std::string url = base_url + "/" + std::string(kTag) + "/" + asset;
  const std::string dir = Dir(data_dir);
  std::error_code ec;
  // The folder must exist before the lock is taken, since the lock file lives inside it.
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::SysError("mkdir " + dir, ec.value()));
  ::chmod(dir.c_str(), 0755);
  auto release = lockDir(dir);
  if (!release) return base::Fail(release.error());
  // Declared before the archive's remover, so on every return the archive is deleted first and the
  // lock released after it. The other order could delete an archive that the next holder is
  // writing.
  struct Unlock {
    std::function<void()> f;
    ~Unlock() { f(); }
  } unlock{*release};
  // Another process may have finished the install between the first check and this lock, so look
  // again before downloading.
  if (std::string p = pinnedBinary(data_dir, b); !p.empty()) return p;

  logf(fmt::format("[signal] downloading signal-cli {} (~{} MB) — one time, then Signal just works", kTag,
                   av.DownloadMB));
  const std::string archive = (fs::path(dir) / "download.tar.gz").string();
  // Armed before the download starts, so a partial file goes away on failure too.
  RemoveOnExit remove{archive};
  if (auto st = downloadTo(ctx, url, archive); !st) return base::Fail(base::Wrap("downloading signal-cli", st.error()));
  auto sum = download::FileSHA256(archive);
  if (!sum) return base::Fail(base::Wrap("downloading signal-cli", sum.error()));
  // The digest is compared before anything is unpacked, so a mismatch leaves no binary behind for
  // a later pinnedBinary call to find. Letter case in the hex does not matter.
  if (base::ToLower(*sum) != base::ToLower(b.SHA256)) {
    return base::Fail(base::Wrap("downloading signal-cli",
                                 base::Errorf("SHA-256 mismatch for {}: got {}, want {}", asset, *sum, b.SHA256)));
  }
  logf("[signal] extracting…");
  if (auto st = extractTarGz(archive, dir); !st) return base::Fail(base::Wrap("extracting signal-cli", st.error()));
  const std::string bin = pinnedBinary(data_dir, b);
  // The digest can match while the table's BinPath is wrong for that archive; this catches it.
  if (bin.empty()) return base::Failf("signal-cli archive did not contain {}", WithVersion(b.BinPath));
  // The modes in the archive need not include execute permission, so it is set here.
  if (::chmod(bin.c_str(), 0755) != 0) return base::Fail(base::SysError("chmod " + bin, errno));
  logf("[signal] signal-cli ready at " + bin);
  return bin;
}

}  // namespace tovrani::runtime::signalcli
