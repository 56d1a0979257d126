// The handoff export: the source CLI summarises its own native session for another model. Codex
// runs against a throw-away copy of its home holding only this session's rollout, so the export
// leaves the user's own sessions alone.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "procgroup/procgroup.hpp"
#include "provider/provider.hpp"
#include "runtime/cli/transport.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::runtime::cli {
namespace {

namespace fs = std::filesystem;

// What is kept of each output stream of an export run.
constexpr std::size_t kOutputLimit = 8u << 20;

// The first n characters (not bytes) of s.
std::string firstRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t r = 0;
    // The minimum step of 1 keeps the loop moving whatever DecodeRune returns, so malformed input
    // cannot stall it.
    i += std::max<std::size_t>(1, base::DecodeRune(s, i, r));
  }
  return std::string(s.substr(0, i));
}

// A one-line quote of a message that exportPrompt uses to mark where the excluded tail starts.
// Trimming comes before the cut at the first line break, so leading blank lines don't give an
// empty anchor: "\n\nFix the build\nthen test" yields "Fix the build". Blank content yields an
// empty string.
std::string anchorOf(const runtime::Message& m) {
  std::string_view text = base::TrimSpace(m.Content);
  text = text.substr(0, text.find_first_of("\r\n"));
  // The cut is trimmed again so that no space is left between the last word and the ellipsis.
  if (base::RuneCount(text) > 80) return std::string(base::TrimSpace(firstRunes(text, 80))) + "…";
  return std::string(text);
}

// ---- the Codex sandbox ----

fs::path codexHome(const base::env::Vars& vars) {
  // A blank CODEX_HOME counts as unset. With no home directory either, the result is the relative
  // ".codex", which resolves against the process's working directory.
  std::string dir(base::TrimSpace(vars.GetOr("CODEX_HOME")));
  if (!dir.empty()) return dir;
  fs::path home = base::HomeDir(vars);
  return home.empty() ? fs::path(".codex") : home / ".codex";
}

// The first rollout file (in lexical walk order) whose name holds the thread id. Links are
// neither followed nor taken.
std::optional<fs::path> walkFor(const fs::path& dir, std::string_view id) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A listing error ends the loop without throwing, and the entries read so far are still
  // searched. A missing folder simply gives none.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // directory_iterator has no specified order; sorting makes the choice repeatable when several
  // names hold the id.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    // symlink_status describes the link itself, so a link fails both tests below and a linked
    // folder cannot send the recursion round in a circle.
    auto st = e.symlink_status(ec);
    const std::string name = e.path().filename().string();
    if (fs::is_directory(st)) {
      if (auto found = walkFor(e.path(), id)) return found;
    } else if (fs::is_regular_file(st) && base::HasSuffix(name, ".jsonl") && base::Contains(name, id)) {
      return e.path();
    }
  }
  return std::nullopt;
}

base::Result<fs::path> findCodexRollout(const fs::path& home, std::string_view native_id) {
  std::string id(base::TrimSpace(native_id));
  // An empty id is part of every file name, so without this check the first .jsonl file would pass
  // as the thread's rollout.
  if (id.empty()) return base::Fail("no thread id");
  if (auto found = walkFor(home / "sessions", id)) return *found;
  return base::Failf("rollout for thread {} not found", id);
}

// Copies the bytes into an owner-only file, replacing what it held. O_NOFOLLOW makes either open
// fail if the last path component is a symbolic link. A failure midway leaves a partial target
// behind; New then drops its sandbox, which deletes it.
base::Status copyFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return base::Fail(base::SysError("open " + from.string(), errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(in);
    return base::Fail(base::SysError("create " + to.string(), e));
  }
  std::array<char, 64 * 1024> buf{};
  base::Status st = base::Ok();
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = base::Fail(base::SysError("read " + from.string(), errno));
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than offered: if 40000 of 65536 go out, the next pass offers the
    // remaining 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = base::Fail(base::SysError("write " + to.string(), errno));
        break;
      }
      off += w;
    }
    // The break after a write error leaves just the inner loop; this one ends the reading too.
    if (!st) break;
  }
  ::close(in);
  // close can report a delayed write error, so it decides the result too, but not over an earlier
  // failure.
  if (::close(out) != 0 && st) st = base::Fail(base::SysError("close " + to.string(), errno));
  return st;
}

// A throw-away Codex home, removed with the object.
class exportSandbox {
 public:
  exportSandbox() = default;
  // Two copies would both delete the same folder. Deleting the copies also rules out moves, so the
  // sandbox is handed on by unique_ptr.
  exportSandbox(const exportSandbox&) = delete;
  exportSandbox& operator=(const exportSandbox&) = delete;
  ~exportSandbox() {
    if (dir_.empty()) return;
    std::error_code ec;
    // remove_all deletes symbolic links without following them, so the real auth.json and
    // config.toml stay in place. The error_code form keeps the destructor from throwing.
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

  // Made only for "codex"; nothing (and the export runs against the real home) when the rollout,
  // the folder or the copy cannot be had.
  static std::unique_ptr<exportSandbox> New(std::string_view harness, std::string_view native_id,
                                            const base::env::Vars& vars) {
    if (harness != "codex") return nullptr;
    const fs::path home = codexHome(vars);
    auto rollout = findCodexRollout(home, native_id);
    if (!rollout) return nullptr;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    // mkdtemp overwrites the X's in place, so it needs a writable string, which afterwards holds
    // the real path of a new folder with mode 0700.
    std::string tmpl = (tmp / "tovrani-handoff-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return nullptr;
    auto box = std::make_unique<exportSandbox>();
    // From here on the object owns the folder, and each early return below deletes it along with
    // whatever was put inside.
    box->dir_ = tmpl;
    // These are linked while the rollout is copied: Codex can read the user's login and settings,
    // but what it appends to the session lands in the copy.
    for (const char* name : {"auth.json", "config.toml"}) {
      if (fs::exists(home / name, ec)) fs::create_symlink(home / name, box->dir_ / name, ec);  // failure ignored
    }
    // Keeps the rollout's place below the home: with home /h/.codex, /h/.codex/sessions/a/b.jsonl
    // becomes sessions/a/b.jsonl inside the sandbox.
    const fs::path rel = rollout->lexically_relative(home);
    const fs::path target = box->dir_ / rel;
    // mkdir makes one level at a time, so the parents are created from the top down; a level that
    // already exists is fine.
    for (fs::path p = box->dir_; const auto& part : rel.parent_path()) {
      p /= part;
      if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
    }
    if (!copyFile(*rollout, target)) return nullptr;
    return box;
  }

  // The environment with CODEX_HOME pointing here.
  std::vector<std::string> apply(std::vector<std::string> env) const {
    // An inherited entry has to go first, as two entries of the same name would leave it to the
    // reader of the environment which one counts.
    std::erase_if(env, [](const std::string& e) { return base::HasPrefix(e, "CODEX_HOME="); });
    env.push_back("CODEX_HOME=" + dir_.string());
    return env;
  }

 private:
  fs::path dir_;
};

// ---- running the export ----

std::string handoffFailureReason(const base::Error& failure, std::string_view line) {
  // Time-out and cancellation get fixed wording; other failures carry their own message in
  // brackets. The line picked from the CLI's output, if there is one, follows after a colon.
  std::string out;
  if (base::Is(failure, base::kDeadlineExceeded)) {
    out = "the source CLI did not finish its handoff export in time";
  } else if (base::Is(failure, base::kCanceled)) {
    out = "the handoff export was cancelled before it finished";
  } else {
    out = "the source CLI could not export its context (" + failure.Message() + ")";
  }
  if (!line.empty()) out += ": " + std::string(line);
  return out;
}

// Builds a writer that appends to a shared buffer up to kOutputLimit. With 8388508 of 8388608
// bytes stored, a 4096-byte chunk adds 100, and later chunks add nothing. The min keeps the
// unsigned subtraction from wrapping. The callback shares ownership of the mutex and buffer, so
// both live as long as it does.
procgroup::Stdio collect(std::shared_ptr<std::mutex> mu, std::shared_ptr<std::string> into) {
  return procgroup::Stdio::Writer([mu = std::move(mu), into = std::move(into)](std::string_view chunk) {
    std::lock_guard lk(*mu);
    into->append(chunk.substr(0, kOutputLimit - std::min(kOutputLimit, into->size())));
  });
}

// program: the harness's CLI as found on the turn's variables' PATH.
base::Result<std::string> runHandoffCommand(const base::Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args, const std::string& prompt,
                                            const Config& cfg, const exportSandbox* box) {
  auto cmd = shellx::CLICommand(ctx, program, args, cfg.toolPath());
  procgroup::ConfigureCancel(&cmd);
  // Without a sandbox the CLI gets the configured environment unchanged, and so its usual home.
  cmd.env = box ? box->apply(cfg.processEnv()) : cfg.processEnv();
  if (!cfg.Root.empty()) cmd.dir = cfg.Root;
  auto mu = std::make_shared<std::mutex>();
  auto out = std::make_shared<std::string>(), err = std::make_shared<std::string>();
  cmd.in = procgroup::Stdio::Text(prompt);
  cmd.out = collect(mu, out);
  cmd.err = collect(mu, err);
  base::Status st = procgroup::Run(std::move(cmd));
  std::lock_guard lk(*mu);
  const std::string detail = "--- stdout ---\n" + *out + "\n--- stderr ---\n" + *err;
  if (!st) {
    // A child stopped by its context may report no more than how it ended. Preferring the
    // context's error lets handoffFailureReason tell a time-out or cancellation from a failure of
    // the CLI itself.
    base::Error failure = ctx.Done() && ctx.Err() ? *ctx.Err() : st.error();
    std::string line = handoffFailureLine(*out, *err, prompt);
    return base::Fail(HandoffError{handoffFailureReason(failure, line), detail, failure}.ToError());
  }
  std::string summary(base::TrimSpace(*out));
  // A clean exit with nothing but whitespace on stdout is still a failure. It has no underlying
  // error, hence the empty cause, but the captured streams go along as detail.
  if (summary.empty()) {
    return base::Fail(HandoffError{"the source CLI returned an empty handoff summary", detail, std::nullopt}.ToError());
  }
  return summary;
}

base::Result<std::string> runHandoffWithRetry(const base::Context& ctx, const std::string& program,
                                              const std::vector<std::string>& args, const std::string& prompt,
                                              const Config& cfg, const exportSandbox* box,
                                              const ExportAttemptLimit& attempt_limit) {
  // Values below 1 fall back to 240 seconds and 2 attempts. Each attempt gets the full limit, so
  // the defaults allow about 480 seconds in all. The attempts share one sandbox, so a retry sees
  // whatever the earlier run left there.
  const auto limit = std::chrono::seconds(cfg.ExportTimeoutSec >= 1 ? cfg.ExportTimeoutSec : 240);
  const int64_t attempts = cfg.ExportAttempts >= 1 ? cfg.ExportAttempts : 2;
  base::Result<std::string> last = base::Fail("no export attempt ran");
  for (int64_t i = 0; i < attempts; ++i) {
    auto [attempt_ctx, cancel] = attempt_limit ? attempt_limit(ctx, limit) : base::WithTimeout(ctx, limit);
    last = runHandoffCommand(attempt_ctx, program, args, prompt, cfg, box);
    cancel();  // the attempt's timer goes with it
    // This tests the caller's context, not the attempt's: an attempt that ran out of its own time
    // is retried, while the end of the caller's context stops the loop.
    if (last || ctx.Done()) return last;
  }
  return last;
}

}  // namespace

base::Error HandoffError::ToError() const {
  // Wrapping keeps the cause reachable through the error chain, beneath the readable reason. The
  // captured output travels as a separate detail, which HandoffDetail reads back.
  base::Error e = Cause ? base::WrapWith(Reason, *Cause) : base::Error(Reason);
  return std::move(e).WithDetail(provider::HandoffDetail{Detail});
}

std::string HandoffDetail(const base::Error& err) {
  const auto* d = base::As<provider::HandoffDetail>(err);
  // An error without the detail gives the same empty string as one whose detail is empty.
  return d ? d->Text : "";
}

std::string exportPrompt(const std::vector<runtime::Message>& tail) {
  std::string out =
      "Export a concise handoff summary of this conversation for another model. Preserve current requirements, "
      "decisions, corrections, concrete paths/IDs/numbers, completed work, and open work. Return only the summary, "
      "with no preamble.";
  if (tail.empty()) return out;
  out += fmt::format(
      " Stop before the final {} message(s) of this conversation — Tovrani sends those verbatim, so summarizing them "
      "here would duplicate them.",
      tail.size());
  // The count alone could be misjudged, so the first excluded message is quoted as well. For a
  // first tail message by "User" reading "Fix the build\nnow", the prompt ends with: the user
  // message starting: "Fix the build". Without an anchor the sentence is left out.
  if (std::string anchor = anchorOf(tail.front()); !anchor.empty()) {
    out += " That excluded run begins with the " + base::ToLower(tail.front().Role) + " message starting: \"" + anchor +
           "\"";
  }
  return out;
}

base::Result<std::vector<std::string>> handoffArgs(std::string_view harness, std::string_view native_id,
                                                   std::string_view model) {
  std::vector<std::string> args;
  if (harness == "codex") {
    args = {"exec"};
    if (!model.empty()) args.insert(args.end(), {"--model", std::string(model)});
    // The closing "-" tells Codex to read the prompt from stdin, where runHandoffCommand puts it.
    // --ephemeral keeps the run from being saved as a session.
    args.insert(args.end(), {"resume", "--ephemeral", "--skip-git-repo-check", std::string(native_id), "-"});
    return args;
  }
  if (harness == "claude") {
    // With -p and no prompt argument, Claude Code takes the prompt from stdin. --fork-session
    // continues under a new session id, so the user's own session gets no extra turn, and plan
    // mode keeps the run from editing files.
    args = {"-p",  "--output-format", "text", "--resume", std::string(native_id), "--fork-session", "--permission-mode",
            "plan"};
    if (!model.empty()) args.insert(args.end(), {"--model", std::string(model)});
    return args;
  }
  return base::Failf("{} CLI does not expose a safe native handoff export", harness);
}

// Picks one line of CLI output that explains a failure. stderr is searched first, and stdout
// counts only if stderr held no match. Within a stream the last match wins, so for "error:
// retrying" followed by "fatal: rate limit" the second is returned. No match gives an empty
// string.
std::string handoffFailureLine(std::string_view output, std::string_view error_output, std::string_view prompt) {
  static constexpr std::array<std::string_view, 10> kSkipPrefixes = {
      "workdir:",    "model:",      "provider:", "approval:", "sandbox:", "reasoning effort:", "reasoning summaries:",
      "session id:", "tokens used", "----"};
  // Claude Code's own lines for a missing login and a missing session hold none of the usual marks.
  static constexpr std::array<std::string_view, 13> kMarks = {
      "error",     "failed",  "fatal",   "panic",      "denied",        "unauthorized",         "not found",
      "timed out", "timeout", "refused", "rate limit", "not logged in", "no conversation found"};
  for (std::string_view stream : {error_output, output}) {
    std::string found;
    for (const auto& raw : base::Split(stream, "\n")) {
      std::string line(base::TrimSpace(raw));
      // A CLI may echo its prompt, and conversation text quoted there could contain words such as
      // "error"; lines found in the prompt are therefore passed over, as are those above 400
      // bytes.
      if (line.empty() || line.size() > 400 || base::Contains(prompt, line)) continue;
      std::string lower = base::ToLower(line);
      if (base::Contains(lower, "failed to load models cache")) continue;
      // Banner lines are dropped before the marks are tested, so "model: error-test" is not taken
      // for a failure. Both tables must stay lowercase, since they are compared with the lowered
      // line.
      if (std::any_of(kSkipPrefixes.begin(), kSkipPrefixes.end(), [&](auto p) { return base::HasPrefix(lower, p); })) {
        continue;
      }
      if (std::any_of(kMarks.begin(), kMarks.end(), [&](auto m) { return base::Contains(lower, m); })) found = line;
    }
    if (!found.empty()) {
      // The limit here is in characters: a 300-character ASCII line passes the 400-byte test and
      // is cut to 240 plus an ellipsis.
      if (base::RuneCount(found) > 240) found = firstRunes(found, 240) + "…";
      return found;
    }
  }
  return "";
}

base::Result<std::string> exportHandoff(const base::Context& ctx, const std::string& harness,
                                        const std::string& native_id_in, const std::vector<runtime::Message>& tail,
                                        const Config& cfg, const ExportAttemptLimit& attempt_limit) {
  const std::string native_id(base::TrimSpace(native_id_in));
  if (native_id.empty()) return base::Failf("{} has no native thread id to export", harness);
  const std::string prompt = exportPrompt(tail);
  // Settled before the PATH lookup and the sandbox, so an unsupported harness fails without
  // touching the disk.
  auto args = handoffArgs(harness, native_id, cfg.Model);
  if (!args) return base::Fail(args.error());
  auto found = cfg.lookPath(harness);
  if (!found) {
    return base::Fail(
        base::WrapWith(fmt::format("{} CLI not found: {}", harness, found.error().Message()), found.error()));
  }
  // Held here until the last attempt has returned, since the runs borrow a plain pointer to it; a
  // null box means the real home is used.
  auto box = exportSandbox::New(harness, native_id, cfg.vars());
  return runHandoffWithRetry(ctx, *found, *args, prompt, cfg, box.get(), attempt_limit);
}

}  // namespace tovrani::runtime::cli
