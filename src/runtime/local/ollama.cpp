// The local Ollama server: started hidden when none answers, owned until its process ends.
#include <arpa/inet.h>

#include <mutex>
#include <optional>
#include <thread>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/local/detect.hpp"
#include "runtime/local/servers.hpp"
#include "runtime/local/spawn.hpp"
#include "runtime/local/spawn_internal.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::runtime::local {

using base::Fail;
using base::Status;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDefaultOllama = "http://127.0.0.1:11434";

// The host part of a URL, without brackets, user information or port.
std::string UrlHost(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool IsLoopbackHost(const std::string& host) {
  if (base::EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void SetOwned(OwnedOllama& o, const procgroup::Process& p, std::chrono::milliseconds stop_grace) {
  std::lock_guard lk(o.mu);
  o.owned = p;
  o.stop_grace = stop_grace;
}

// The pid is compared so that the waiter of an older server cannot clear a newer one recorded in
// the meantime.
void ClearOwnedIf(OwnedOllama& o, int pid) {
  std::lock_guard lk(o.mu);
  if (o.owned && o.owned->Pid() == pid) o.owned.reset();
}

// Returns a copy, so callers can signal the process or wait for it without holding the lock.
std::optional<procgroup::Process> Owned(OwnedOllama& o) {
  std::lock_guard lk(o.mu);
  return o.owned;
}

void StopProcessGroup(procgroup::Process& p) {
  if (p.Pid() > 0) (void)p.TerminateTree();
}

}  // namespace

Status Servers::EnsureOllama(std::string base_url, const Limits& limits, const DetectProbes& probes,
                             const base::env::Vars& vars) {
  if (base_url.empty()) base_url = kDefaultOllama;
  const std::string tags = base_url + "/api/tags";
  if (reachable(tags, 1500ms)) return {};
  // Only a server on this machine can be started here; a remote one is the user's to run.
  if (!IsLoopbackHost(UrlHost(base_url))) {
    return base::Failf(
        "ollama at {} is not reachable, and it is not a local address where ollama serve could be started", base_url);
  }
  // Held until the new server is ready or has failed, so a second caller waits out the whole start
  // and then finds the server with its own probe.
  std::lock_guard start_lock(ollama_->start_mu);
  if (reachable(tags, 1500ms)) return {};  // started by the call that held the lock before us

  procgroup::Command cmd;
  cmd.path = "ollama";
  cmd.args = {"serve"};
  std::vector<std::string> env = vars.Environ();
  if (DetectGPU(probes).Vendor == "vulkan") env.push_back("OLLAMA_VULKAN=1");
  cmd.env = std::move(env);
  shellx::Hide(&cmd);
  procgroup::Detach(&cmd);
  auto started = procgroup::Start(std::move(cmd));
  if (!started) return Fail(base::Wrap("start ollama", started.error()));
  procgroup::Process proc = *started;
  // Recorded before the readiness wait, so StopOwnedOllama can also end a server that is still
  // starting.
  SetOwned(*ollama_, proc, limits.ollama_stop_grace);
  // The raw pointer stays valid because tasks_ is destroyed, and its tasks joined, before ollama_.
  // The record is cleared only once the wait yields a result.
  tasks_->Go([proc, o = ollama_.get()](const base::Context& stop) mutable {
    if (proc.Wait(stop)) ClearOwnedIf(*o, proc.Pid());
  });

  // No caller can cancel this wait; limits.ollama_ready alone bounds it. On failure the process
  // tree is told to end, and the waiter above clears the record.
  if (auto st = waitReady(base::Context::Background(), tags, limits.ollama_ready, limits.poll_interval); !st) {
    StopProcessGroup(proc);
    return st;
  }
  return {};
}

bool Servers::OllamaOwned() {
  auto p = Owned(*ollama_);
  return p && p->Started();
}

// Asks the tree to end, polls until the grace is over and then kills it. True means that a stop
// was carried out, even if it took the kill; the record is left to the waiter that EnsureOllama
// started.
bool Servers::StopOwnedOllama() {
  auto p = Owned(*ollama_);
  if (!p || !p->Started()) return false;
  StopProcessGroup(*p);
  const int pid = p->Pid();
  std::chrono::milliseconds grace;
  {
    std::lock_guard lk(ollama_->mu);
    grace = ollama_->stop_grace;
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid <= 0 || !procgroup::Alive(pid) || p->Exited()) return true;
    // A grace below 50 ms shortens the pause as well: 10 ms sleeps 10 ms. A grace of zero skips
    // the loop and kills at once.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(50ms, grace));
  }
  if (pid > 0) (void)p->KillTree();
  return true;
}

}  // namespace tovrani::runtime::local
