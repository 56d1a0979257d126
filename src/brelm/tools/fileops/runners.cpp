#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "brelm/tools/fileops/args.hpp"
#include "brelm/tools/fileops/fileops.hpp"
#include "procgroup/procgroup.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::brelm::tools::fileops {

namespace {

// One output stream of a child: its first or last `cap` bytes; the rest is counted and dropped.
class Sink {
 public:
  Sink(Keep keep, std::size_t cap) : keep_(keep), cap_(cap) {}
  void Write(std::string_view chunk) {
    std::lock_guard lock(mu_);
    total_ += chunk.size();
    if (keep_ == Keep::kHead) {
      if (buf_.size() < cap_ + 4) buf_.append(chunk.substr(0, cap_ + 4 - buf_.size()));
      return;
    }
    buf_.append(chunk);
    // Keep a little more than the cap, so the tail can start on a whole character.
    if (buf_.size() > 2 * cap_ + 8) buf_.erase(0, buf_.size() - (cap_ + 4));
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return keep_ == Keep::kHead ? clip(buf_, cap_) : tail(buf_, cap_);
  }
  std::size_t Total() {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  std::mutex mu_;
  Keep keep_;
  std::size_t cap_;
  std::string buf_;
  std::size_t total_ = 0;
};

}  // namespace

Captured runCapture(const base::Context& call, procgroup::Command cmd, Duration limit, Keep keep, std::size_t cap,
                    const base::LimitFunc& start_limit) {
  auto out = std::make_shared<Sink>(keep, cap);
  auto err = std::make_shared<Sink>(keep, cap);
  cmd.out = procgroup::Stdio::Writer([out](std::string_view c) { out->Write(c); });
  cmd.err = procgroup::Stdio::Writer([err](std::string_view c) { err->Write(c); });
  auto [ctx, cancel] = base::StartLimit(start_limit, call, limit);
  cmd.context = ctx;
  // Own process group: the limit ends the whole tree, and pipes a descendant keeps open are
  // abandoned shortly after.
  procgroup::ConfigureCancel(&cmd);
  Captured r;
  // However this process ends, even right after the start, the tree ends with it.
  auto proc = procgroup::StartAdopted(std::move(cmd));
  // A run the caller or the limit ended, with the output read until then.
  auto ended = [&r](bool cancelled) {
    r.err += cancelled ? "\n[cancelled]" : "\n[timeout]";
    r.code = cancelled ? 130 : 124;
    return r;
  };
  if (!proc) {
    cancel();
    // The limit or the caller can end before the program has started (a busy machine, a tiny
    // limit): that is still a time-out or a cancel, not a program that could not start.
    if (ctx.Done()) return ended(call.Done());
    r.err = proc.error().Message();
    r.err_total = r.err.size();
    r.code = 1;
    return r;
  }
  auto st = proc->Wait();
  bool timed_out = ctx.Done();
  const bool cancelled = call.Done();
  cancel();
  r.out = out->Text();
  r.err = err->Text();
  r.out_total = out->Total();
  r.err_total = err->Total();
  if (st && st->canceled) timed_out = true;
  const bool finished_ok = st && st->Success() && !st->canceled;
  if ((cancelled || timed_out) && !finished_ok) return ended(cancelled);
  if (!st) {
    r.code = 1;
  } else if (st->Success()) {
    r.code = 0;
  } else {
    r.code = st->code > 0 ? st->code : 1;
  }
  return r;
}

std::pair<std::vector<std::string>, std::string> splitArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool have = false;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
        have = true;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (have) out.push_back(std::move(cur));
      cur.clear();
      have = false;
      continue;
    }
    cur += c;
    have = true;
  }
  if (quote != 0) return {{}, "unbalanced quote"};
  if (have) out.push_back(std::move(cur));
  return {out, ""};
}

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int testSeconds(const Json& args) {
  int64_t t = isNumber(arg(args, "timeout")) ? toInt(args, "timeout", kTestSecondsDefault) : kTestSecondsDefault;
  if (t <= 0) t = kTestSecondsDefault;  // no limit at all would kill the run at once
  if (t > kTestSecondsMax) t = kTestSecondsMax;
  return static_cast<int>(t);
}

Json Handler::doPatch(const base::Context& ctx, const Json& args) {
  std::string patch = str(args, "patch");
  if (base::TrimSpace(patch).empty()) return brelm::Err("patch is required");
  std::string dir = absRoot();
  toolpath::Search& path = toolpath::OrProcess(Path);
  procgroup::Command cmd;
  cmd.env = path.Environ();
  auto git = path.LookPath("git");
  auto tool = path.LookPath("patch");
  if (git && dirExists(dir + "/.git")) {
    cmd.path = *git;
    cmd.args = {"apply", "-p1", "-"};
  } else if (tool) {
    cmd.path = *tool;
    cmd.args = {"-p1"};
  } else {
    return brelm::Err("no patch tool available (need git or patch)");
  }
  cmd.dir = dir;
  cmd.in = procgroup::Stdio::Text(patch);
  shellx::Hide(&cmd);
  Captured c = runCapture(ctx, std::move(cmd), Second * kPatchSeconds, Keep::kHead, kOutputCap, StartLimit);
  Json r = {{"ok", c.code == 0}, {"applied", c.code == 0}, {"diff", patch}, {"stdout", c.out}, {"stderr", c.err}};
  if (c.code != 0) r["error"] = "patch did not apply cleanly";
  return r;
}

Json Handler::doTest(const base::Context& ctx, const Json& args) {
  std::string command(base::TrimSpace(str(args, "command")));
  if (command.empty()) return brelm::Err("command is required");
  int seconds = testSeconds(args);
  procgroup::Command cmd = Shells->Command(ctx, command);
  cmd.dir = absRoot();
  Captured c = runCapture(ctx, std::move(cmd), Second * seconds, Keep::kTail, kOutputCap, StartLimit);
  Json r = {{"ok", true},          {"command", command}, {"passed", c.code == 0},
            {"exit_code", c.code}, {"stdout", c.out},    {"stderr", c.err}};
  if (c.out_total + c.err_total > kOutputCap) r["truncated"] = "output tail shown";
  return r;
}

Json Handler::doGit(const base::Context& ctx, const std::string& op, const std::string& args) {
  toolpath::Search& path = toolpath::OrProcess(Path);
  auto git = path.LookPath("git");
  if (!git) return brelm::Err("git is not available");
  auto [op_parts, op_err] = splitArgs(op);
  if (!op_err.empty()) return brelm::Err("could not parse git args: " + op_err);
  auto [arg_parts, arg_err] = splitArgs(args);
  if (!arg_err.empty()) return brelm::Err("could not parse git args: " + arg_err);
  procgroup::Command cmd;
  cmd.env = path.Environ();
  cmd.path = *git;
  cmd.args = op_parts;
  cmd.args.insert(cmd.args.end(), arg_parts.begin(), arg_parts.end());
  cmd.dir = absRoot();
  shellx::Hide(&cmd);
  Captured c = runCapture(ctx, std::move(cmd), Second * kGitSeconds, Keep::kHead, kOutputCap, StartLimit);
  return Json{{"ok", c.code == 0}, {"op", op}, {"exit_code", c.code}, {"stdout", c.out}, {"stderr", c.err}};
}

}  // namespace tovrani::brelm::tools::fileops
