// update: the release check or the install of the published build, for people and scripts.
#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "cmd/lifecycle.hpp"

namespace tovrani::cmd {

namespace {

// One limit for both roads: the check and the full install run under the same context.
constexpr auto kUpdateLimit = std::chrono::minutes(30);

constexpr std::string_view kUpdateUsage =
    "usage: tovrani update [--check] [--force] [--json]\n"
    "  --check   report whether an update is available, install nothing\n"
    "  --force   reinstall the published build even if the version matches\n"
    "  --json    machine-readable output\n";

// Writes by length, so the view needs no terminating zero. The flush makes a progress line visible
// before a long step and keeps the order between two streams.
void Put(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Turns a finished check into text and an exit code. An available update still returns 0, so a
// script has to read update_available; 1 means that the check itself failed. With JSON the error
// travels inside the document on out and err stays empty.
int Checked(const selfupdate::Status& s, bool json, std::FILE* out, std::FILE* err) {
  if (json) {
    Put(out, base::json::Marshal(selfupdate::ToJSON(s)) + "\n");
    return s.error.empty() ? 0 : 1;
  }
  // Tested before update_available, so a failed check is not reported as "up to date".
  if (!s.error.empty()) {
    Put(err, fmt::format("tovrani {} — update check FAILED: {}\n", s.current, s.error));
    return 1;
  }
  if (s.update_available) {
    Put(out, fmt::format("tovrani {} — update available: {}\nrun: tovrani update\n", s.current, s.latest));
  } else {
    Put(out, fmt::format("tovrani {} — up to date.\n", s.current));
  }
  return 0;
}

// Reports the end of an install. On failure r is still read for its asset name, so it must be a
// valid object even when st holds an error.
int Installed(const selfupdate::Result& r, const base::Status& st, bool json, std::FILE* out, std::FILE* err) {
  if (!st) {
    if (json) {
      base::json::Json j = {
          {"asset", r.asset}, {"current", std::string(kVersion)}, {"error", st.error().Message()}, {"ok", false}};
      Put(out, base::json::Marshal(j) + "\n");
    } else {
      Put(err,
          fmt::format("\nUpdate FAILED: {}\nYour existing installation was left untouched.\n", st.error().Message()));
    }
    return 1;
  }
  if (json) {
    Put(out, base::json::Marshal(selfupdate::ToJSON(r)) + "\n");
    return 0;
  }
  std::string text;
  // Without a download, as when the published version is already installed, bytes is 0 and the
  // line is left out. The division gives units of 1024 * 1024 bytes: 5242880 prints as 5.0 MB.
  if (r.bytes > 0) {
    text += fmt::format("Downloaded {} ({:.1f} MB), SHA-256 verified.\n", r.asset,
                        static_cast<double>(r.bytes) / 1048576.0);
  }
  text += r.message + "\n";
  if (!r.backup.empty()) text += fmt::format("Previous build kept at {}\n", r.backup);
  Put(out, text);
  return 0;
}

}  // namespace

// The streams are parameters so that a caller can capture both. Returns 0 for success or help, 1
// for a failed check or install, and 2 for an unknown flag.
int RunUpdate(const Words& args, const selfupdate::Options& opts, std::FILE* out, std::FILE* err) {
  bool check = false, force = false, json = false;
  for (const std::string& a : args) {
    if (a == "--check" || a == "-n") {
      check = true;
    } else if (a == "--force" || a == "-f") {
      force = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "-h" || a == "--help") {
      Put(out, kUpdateUsage);
      return 0;
    } else {
      Put(err, fmt::format("tovrani update: unknown flag {}\n", base::QuoteGo(a)));
      return 2;
    }
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUpdateLimit);
  // --check wins over --force: this branch returns without passing force on, so nothing is
  // installed.
  if (check) {
    const int rc = Checked(selfupdate::CheckWith(ctx, kVersion, opts), json, out, err);
    cancel();
    return rc;
  }
  // Shown before the call that may take long. Left out with --json, where out must hold a single
  // document.
  if (!json) Put(out, fmt::format("Checking {} …\n", opts.manifest_url));
  selfupdate::Result r;
  auto st = selfupdate::ApplyWith(ctx, kVersion, force, opts, r);
  cancel();
  return Installed(r, st, json, out, err);
}

int CmdUpdate(const Words& args) { return RunUpdate(args, selfupdate::Options{}, stdout, stderr); }

}  // namespace tovrani::cmd
