// The pinned portable Git: download, checksum, staged extraction, and the shell status that
// reports it. One install per Shells object (the installing flag), one per machine (the lock
// file).
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/strings.hpp"
#include "download/download.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::shellx {

namespace {

namespace fs = std::filesystem;

// Bounds an install begun by StartInstall. FetchPortableGit passes the context only to the
// download, so extraction isn't cut short by it.
constexpr std::chrono::minutes kInstallLimit{15};

// The SHA-256 of the two published archives; a download that does not match is deleted.
constexpr const char* kDigestAmd64 = "f48e2d2dc74a24454adc6d8fd0ac25bf9c2386f19cfb06202b9465aaad4f9f05";
constexpr const char* kDigestArm64 = "f7748965d5068e81ad93ca1923650db6742d6e22332b1ae7567a841c59f6bde5";

// Decided at compile time, so it names the build's architecture. The value unknown has no entry in
// the default table and ends in the error of PinnedGitDownload.
std::string RunningArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "unknown";
#endif
}

// The checksum is kept in lower case because VerifySHA256 compares the strings exactly.
struct Download {
  std::string url;
  std::string sha256;
};

// A custom address from the options wins over the table, but only together with its own checksum;
// it never falls back to the pinned one. A checksum set without an address is ignored.
base::Result<Download> PinnedGitDownload(const Options& opts, const PortableGitSource& src) {
  const std::string url(base::TrimSpace(opts.FetchURL));
  const std::string sum = base::ToLower(base::TrimSpace(opts.FetchSHA256));
  if (!url.empty()) {
    // Tests only the length, 32 bytes written as 64 hex digits. A wrong character shows up later
    // as a mismatch.
    if (sum.size() == 64) return Download{url, sum};
    return base::Fail(
        "windows_gitfetch_url is set but windows_gitfetch_sha256 is missing/invalid — a custom portable Git "
        "download requires its checksum");
  }
  // A source may supply its own architecture; otherwise the build's is used.
  const std::string arch = src.arch ? src.arch() : RunningArch();
  auto it = src.table.find(arch);
  if (it == src.table.end()) {
    return base::Failf("no pinned portable Git for windows/{} — set windows_bash_path to an installed Git Bash", arch);
  }
  const auto& [name, digest] = it->second;
  return Download{src.base_url + name, base::ToLower(digest)};
}

base::Status VerifySHA256(const std::string& path, const std::string& expected) {
  auto got = download::FileSHA256(path);
  if (!got) return base::Fail(got.error());
  if (*got == expected) return {};
  ::unlink(path.c_str());
  return base::Failf("portable Git checksum mismatch (got {}, pinned {}) — download deleted, nothing installed", *got,
                     expected);
}

// Adds permission bits to those of the archive entry and never removes any: an entry with 0600
// becomes 0644, or 0755 if its name ends in .exe in any letter case.
mode_t GitFileMode(std::string_view name, mode_t entry_mode) {
  return entry_mode | (base::HasSuffix(base::ToLower(name), ".exe") ? 0755 : 0644);
}

}  // namespace

// Two locks with separate duties: mu guards the installing flag and the last error, task_mu guards
// the thread handle. The task itself takes mu but not task_mu, so joining it while holding task_mu
// can't deadlock. The progress counters are read through atomic loads without either lock.
struct Shells::Install {
  std::mutex mu;
  bool installing = false;
  std::string last_error;
  download::Progress progress;

  std::mutex task_mu;
  std::jthread task;
  base::Context root = base::Context::Background();
  base::CancelFunc cancel_root;

  Install() { std::tie(root, cancel_root) = base::WithCancel(base::Context::Background()); }
};

Shells::Shells() : install_(std::make_unique<Install>()) {}

Shells::~Shells() {
  // The install task uses this object; it ends before anything of it goes.
  install_->cancel_root();
  WaitInstall();
}

PortableGitSource DefaultPortableGitSource() {
  PortableGitSource s;
  s.base_url = "https://github.com/git-for-windows/git/releases/download/v2.55.0.windows.3/";
  s.table = {{"amd64", {"MinGit-2.55.0.3-64-bit.zip", kDigestAmd64}},
             {"arm64", {"MinGit-2.55.0.3-arm64.zip", kDigestArm64}}};
  return s;
}

// The version is part of the path, so a new pinned version gets its own folder beside the old one.
// An empty data dir gives an empty path, not a relative one.
std::string PortableGitDir(const std::string& data_dir) {
  if (data_dir.empty()) return "";
  return (fs::path(data_dir) / "runtimes" / "portable-git" / std::string(kPortableGitVersion)).string();
}

// Blocks until a usable shell is in place or a step fails. The final folder appears only through
// the rename at the end, so a download or extraction that stops halfway never leaves a partial
// install under that name.
base::Result<std::string> Shells::FetchPortableGit(const base::Context& ctx, const std::string& data_dir,
                                                   const PortableGitSource& source) {
  if (data_dir.empty()) return base::Fail("no data dir configured for the portable Git install");
  // Every successful return goes through here, so that Refresh runs before the caller gets the
  // shell path.
  auto finish = [this](const std::string& shell) -> base::Result<std::string> {
    Refresh();
    return shell;
  };
  if (std::string sh = PortableShell(data_dir); !sh.empty()) return finish(sh);
  auto dl = PinnedGitDownload(CurrentOptions(), source);
  if (!dl) return base::Fail(dl.error());
  const std::string dir = PortableGitDir(data_dir);
  std::error_code ec;
  // Creates only the parent; the version folder itself has to come from the rename.
  fs::create_directories(fs::path(dir).parent_path(), ec);
  if (ec) return base::Fail(base::SysError("mkdir " + fs::path(dir).parent_path().string(), ec.value()));

  auto release =
      download::AcquireLock(dir + ".lock", {"another tovrani process is downloading the portable Git runtime",
                                            "could not acquire portable Git download lock"});
  if (!release) return base::Fail(release.error());
  struct Unlock {
    std::function<void()> f;
    ~Unlock() { f(); }
  } unlock{*release};

  // Another process may have finished the install between the first check and taking the lock.
  if (std::string sh = PortableShell(data_dir); !sh.empty()) return finish(sh);

  const std::string part = dir + ".part.zip";
  // Declared after the unlock guard and so destroyed before it: the archive is removed while the
  // lock is still held, and can't be one that the next process is writing.
  struct RemovePart {
    std::string p;
    ~RemovePart() { ::unlink(p.c_str()); }
  } remove_part{part};

  download::Limits limits;
  // Equals 1073741824 bytes, or 1 GiB.
  limits.max_bytes = int64_t{1} << 30;
  if (auto st = download::Fetch(ctx, dl->url, part, limits, &install_->progress); !st) {
    if (const auto* http = base::As<download::HTTPStatus>(st.error())) {
      return base::Fail(base::Errorf("download portable Git: HTTP {} from {}", http->code, dl->url));
    }
    return base::Fail(base::Wrap("download portable Git", st.error()));
  }
  // Comes before extraction, so nothing from an archive with the wrong checksum is unpacked.
  if (auto st = VerifySHA256(part, dl->sha256); !st) return base::Fail(st.error());

  // Sits beside the final folder, so the rename stays within one directory. Leftovers of an
  // earlier broken run are removed first, as mkdir fails on an existing folder.
  const std::string staging = dir + ".extracting";
  fs::remove_all(staging, ec);
  auto drop_staging = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  if (::mkdir(staging.c_str(), 0755) != 0) {
    return base::Fail(base::Wrap("extract portable Git", base::SysError("mkdir " + staging, errno)));
  }
  download::ExtractOptions opts;
  opts.zip = true;
  opts.file_mode = GitFileMode;
  if (auto st = download::Extract(part, staging, opts); !st) {
    drop_staging();
    return base::Fail(base::Wrap("extract portable Git", st.error()));
  }
  if (::rename(staging.c_str(), dir.c_str()) != 0) {
    // Saved at once, because the cleanup on the next line can overwrite errno.
    const int e = errno;
    drop_staging();
    return base::Fail(base::Wrap("install portable Git", base::SysError("rename " + staging, e)));
  }
  std::string sh = PortableShell(data_dir);
  if (sh.empty()) return base::Fail("portable Git archive contained no usr/bin shell — refusing to use it");
  return finish(sh);
}

// Returns without waiting for the download: installed if the shell is already there, installing if
// a task is running, otherwise started. Failures of the task show up later in the error field of
// Status.
std::string Shells::StartInstall(const std::string& data_dir, const PortableGitSource& source) {
  if (!data_dir.empty() && !PortableShell(data_dir).empty()) return "installed";
  Install& s = *install_;
  {
    std::lock_guard lk(s.mu);
    if (s.installing) return "installing";
    // Test and set happen under one lock, so two callers can't both start a task. The old error is
    // cleared with it, so Status doesn't show it during the new attempt.
    s.installing = true;
    s.last_error.clear();
  }
  std::lock_guard task_lk(s.task_mu);
  if (s.task.joinable()) s.task.join();  // the previous install has ended: its flag was cleared
  // The data dir and source are copied because the task outlives this call. It also uses this
  // object, which is why the destructor cancels the root context and then waits.
  s.task = std::jthread([this, data_dir, source, root = s.root] {
    auto [ctx, cancel] = base::WithTimeout(root, kInstallLimit);
    auto res = FetchPortableGit(ctx, data_dir, source);
    {
      Install& st = *install_;
      std::lock_guard lk(st.mu);
      st.installing = false;
      if (!res) st.last_error = res.error().Message();
    }
    cancel();
  });
  return "started";
}

// Returns at once if no task was started or the last one has been joined. It doesn't cancel, so it
// can last as long as the install.
void Shells::WaitInstall() {
  Install& s = *install_;
  std::lock_guard lk(s.task_mu);
  if (s.task.joinable()) s.task.join();
}

base::json::Json Shells::Status() {
  const Shell sh = Current();
  const Options opts = CurrentOptions();
  const bool installed = !opts.DataDir.empty() && !PortableShell(opts.DataDir).empty();
  Install& s = *install_;
  bool installing = false;
  std::string err;
  {
    std::lock_guard lk(s.mu);
    installing = s.installing;
    err = s.last_error;
  }
  return base::json::Json{
      {"kind", sh.Kind},
      {"path", sh.Path},
      {"source", sh.Source},
      {"degraded", sh.Kind == "cmd"},
      {"portable",
       {{"installed", installed},
        {"dir", PortableGitDir(opts.DataDir)},
        {"pinned_version", std::string(kPortableGitVersion)},
        {"installing", installing},
        {"progress", {{"bytes", s.progress.bytes.load()}, {"total", s.progress.total.load()}}},
        {"error", err}}},
  };
}

}  // namespace tovrani::shellx
