// The CLIs as child processes: one run to its end, or a server fed its input and read until
// the answer that was waited for.
#include <memory>
#include <mutex>

#include "clicaps/clicaps.hpp"
#include "procgroup/procgroup.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::clicaps {
namespace {

using namespace std::chrono_literals;

// What is kept of a probe run's output; the answers are a few lines.
constexpr std::size_t kRunOutputLimit = 1u << 20;
constexpr std::size_t kReadBuffer = 64u << 10;
constexpr std::size_t kMaxLine = 8u << 20;

procgroup::Stdio collect(std::shared_ptr<std::mutex> mu, std::shared_ptr<std::string> into) {
  return procgroup::Stdio::Writer([mu = std::move(mu), into = std::move(into)](std::string_view chunk) {
    std::lock_guard lk(*mu);
    into->append(chunk.substr(0, kRunOutputLimit - std::min(kRunOutputLimit, into->size())));
  });
}

}  // namespace

RunOutput ExecRunner::Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  auto cmd = shellx::CLICommand(ctx, program, args, toolpath::OrProcess(path_));
  auto mu = std::make_shared<std::mutex>();
  auto out = std::make_shared<std::string>(), err = std::make_shared<std::string>();
  cmd.in = procgroup::Stdio::Null();
  cmd.out = collect(mu, out);
  cmd.err = collect(mu, err);
  procgroup::ConfigureCancel(&cmd);  // the deadline ends the whole tree
  base::Status st = procgroup::Run(std::move(cmd));
  std::lock_guard lk(*mu);
  return {*out, *err, st};
}

ServeOutput ExecRunner::Serve(const base::Context& ctx, std::string_view input,
                              const std::function<bool(std::string_view)>& stop, const std::string& program,
                              const std::vector<std::string>& args) {
  auto cmd = shellx::CLICommand(ctx, program, args, toolpath::OrProcess(path_));
  cmd.in = procgroup::Stdio::Pipe();
  cmd.out = procgroup::Stdio::Pipe();
  cmd.err = procgroup::Stdio::Null();
  cmd.wait_delay = 500ms;
  auto started = procgroup::Start(std::move(cmd));
  if (!started) return {{}, base::Fail(started.error())};
  procgroup::Process p = std::move(*started);
  ServeOutput out;
  out.Err = procgroup::WriteAll(ctx, p.Stdin(), input);
  if (out.Err) {
    std::string pending;
    for (bool done = false; !done;) {
      auto chunk = procgroup::ReadSome(ctx, p.Stdout(), kReadBuffer);
      if (!chunk) {
        out.Err = base::Fail(chunk.error());
        if (ctx.Done()) out.Lines.clear();  // given up: what came is dropped
        break;
      }
      if (chunk->empty()) break;  // end of output
      pending += *chunk;
      for (std::size_t nl; !done && (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.Lines.push_back(line);
        done = stop(line);
      }
      if (pending.size() > kMaxLine) {
        out.Err = base::Fail("codex app-server: output line too long");
        break;
      }
    }
  }
  p.CloseStdin();
  (void)p.Kill();
  (void)p.Wait();
  return out;
}

}  // namespace tovrani::clicaps
