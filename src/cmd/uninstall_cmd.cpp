// uninstall: the words, then the uninstaller with this program's instance check and MCP
// unregistration.
#include <fmt/format.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "cmd/lifecycle.hpp"
#include "cmd/serve.hpp"
#include "uninstall/uninstall.hpp"

namespace tovrani::cmd {

namespace {

// Covers the removal as a whole, not each step: one deadline goes into the context that
// uninstall::Run receives.
constexpr auto kUninstallLimit = std::chrono::minutes(5);

constexpr std::string_view kUninstallUsage =
    "usage: tovrani uninstall [flags]\n"
    "\n"
    "  (no flags)            dry run — report what WOULD be removed, change nothing\n"
    "  --yes                 perform the removal\n"
    "  --keep-access-code    save the device access code aside before wiping\n"
    "  --keep-runtimes       leave the downloaded model runtimes (several GB) behind,\n"
    "                        so a reinstall does not have to fetch them again\n"
    "  --json                machine-readable report\n"
    "\n"
    "Removes EVERYTHING Tovrani installed: it stops Tovrani, then deletes the data\n"
    "directory (config, databases, logs), the cache,\n"
    "the downloaded runtimes, the installed binary, and the MCP registrations Tovrani\n"
    "wrote into other CLI tools' configs. Nothing is left behind.\n"
    "\n"
    "Does NOT remove: Ollama, a system llama.cpp, your models outside Tovrani's own\n"
    "directories, or a Tovrani build living inside a source tree (that is build\n"
    "output, not an installation — it is reported so you can delete it yourself).\n";

}  // namespace

// Reads the words from left to right before anything is removed, and the first help word or
// unknown flag ends the call. So "--yes --help" prints the usage and returns 0 with nothing
// deleted, and "--yes foo" leaves through Fail, although --yes was already noted in both cases.
int RunUninstall(const Words& args, const uninstall::Deps& deps) {
  uninstall::Flags flags;
  for (const std::string& a : args) {
    if (a == "--yes" || a == "-y") {
      flags.yes = true;
    } else if (a == "--json") {
      flags.json = true;
    } else if (a == "--keep-runtimes") {
      flags.keep_runtimes = true;
    } else if (a == "--keep-access-code") {
      flags.keep_access_code = true;
    } else if (a == "--purge-runtimes" || a == "--delete-runtimes") {
      // Accepted for old scripts: runtimes go unless --keep-runtimes is given.
    } else if (a == "-h" || a == "--help") {
      std::fwrite(kUninstallUsage.data(), 1, kUninstallUsage.size(), stdout);
      return 0;
    } else {
      return Fail("unknown flag " + a + "\n\n" + std::string(kUninstallUsage));
    }
  }
  // The clock starts here, after the words are accepted.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUninstallLimit);
  uninstall::Report report;
  auto st = uninstall::Run(ctx, flags, deps, stdout, report);
  // Called before the status is looked at, so one call serves both the failure and the success
  // path.
  cancel();
  if (!st) {
    // The run writes to stdout, which may be buffered. Flushing first keeps the error line behind
    // that output when both streams go to the same place.
    std::fflush(stdout);
    fmt::print(stderr, "uninstall: {}\n", st.error().Message());
    return 1;
  }
  return 0;
}

// The caller supplies the MCP unregistration as a callback, which is moved into the result; the
// instance check is filled in here.
uninstall::Deps UninstallDeps(std::function<std::string(const base::Context&, const std::string&)> unregister) {
  uninstall::Deps d;
  d.unregister = std::move(unregister);
  // Only this program's own serve instance is ever killed (a reused pid is left alone).
  d.is_ours = IsServeInstance;
  // Tests search folders of their own instead of the machine's.
  if (auto dirs = base::env::Get("TOVRANI_UNINSTALL_SYSTEM_DIRS")) {
    // The preset folders are dropped only when the variable is set, and then its list replaces
    // them instead of adding to them. "/tmp/a::/tmp/b" gives two folders, because the empty piece
    // between the colons is skipped.
    d.system_folders.clear();
    for (auto& dir : base::Split(*dirs, ":")) {
      if (!dir.empty()) d.system_folders.push_back(std::move(dir));
    }
  }
  return d;
}

}  // namespace tovrani::cmd
