/*
 * Finds and runs the tailscale command and gathers the addresses under which another device can
 * reach this machine. Binary resolves the command, runTailscale runs it under a deadline, and
 * GetIP and GetStatus read its output, the latter feeding GetHostname. GetLocalIP asks the
 * kernel's routing instead and needs no command. DetectBestHost joins both sources into one report
 * with a connect link; failures in the helpers show up there as empty strings or "localhost", not
 * as errors.
 */
#include "security/tailscale/tailscale.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "net/url.hpp"
#include "procgroup/process.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::security::tailscale {

namespace {

// Output of a status command is a few KiB even on large tailnets; anything far beyond is not
// the daemon speaking.
constexpr std::size_t kMaxOutput = 4u << 20;

}  // namespace

std::string BinaryWith(const BinaryProbes& p, std::string_view cli_name) {
  const bool windows = p.goos == "windows";
  std::string name(cli_name);
  // The suffix test ignores case, so "Tailscale.EXE" is not given a second ".exe".
  if (windows && !base::HasSuffix(base::ToLower(name), ".exe")) name += ".exe";
  if (auto found = p.look_path(name)) return *found;
  if (!windows) return "";
  std::vector<std::string> roots;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    std::string v = p.getenv(var);
    // A blank variable is skipped, since it would yield a candidate with no real root folder.
    if (!base::TrimSpace(v).empty()) roots.push_back(v);
  }
  // The fixed folder is tried last, so a folder named by the environment wins over it.
  roots.emplace_back("C:\\Program Files");
  for (const auto& root : roots) {
    std::string candidate = root + "\\Tailscale\\" + name;
    if (p.is_file(candidate)) return candidate;
  }
  return "";
}

std::string Binary(const Options& o) {
  BinaryProbes p;
  p.goos = "linux";
  // The lambdas hold o by reference, which is sound because BinaryWith uses them only before this
  // function returns.
  p.getenv = [&o](std::string_view k) { return o.vars ? o.vars->GetOr(k) : base::env::GetOr(k); };
  p.look_path = [&o](std::string_view n) -> std::optional<std::string> {
    auto r = o.vars ? procgroup::LookPath(n, o.vars->GetOr("PATH")) : toolpath::Process().LookPath(n);
    if (!r) return std::nullopt;
    return *r;
  };
  p.is_file = [](const std::string& path) {
    // The error_code overload turns a failed file check into false instead of an exception.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  };
  return BinaryWith(p, o.cli_name);
}

bool IsInstalled(const Options& o) { return !Binary(o).empty(); }

std::vector<std::string> ChildEnv(const Options& o) {
  return o.vars ? o.vars->Environ() : toolpath::Process().Environ();
}

base::Result<std::string> runTailscale(const std::vector<std::string>& args, const Options& o) {
  const std::string bin = Binary(o);
  if (bin.empty()) return base::Fail("tailscale: CLI not found on this machine");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), o.run_timeout);
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = bin;
  cmd.args = args;
  cmd.env = ChildEnv(o);
  cmd.wait_delay = std::chrono::seconds(1);
  auto [out, st] = procgroup::Output(std::move(cmd));
  cancel();
  if (!st) return base::Fail(st.error());
  // The limit applies to the collected output: exactly 4 MiB (4194304 bytes) still passes, one
  // byte more is refused.
  if (out.size() > kMaxOutput) return base::Fail("tailscale: output too large");
  return out;
}

std::string GetIP(const Options& o) {
  auto out = runTailscale({"ip", "-4"}, o);
  if (!out) return "";
  return std::string(base::TrimSpace(*out));
}

std::optional<nlohmann::json> GetStatus(const Options& o) {
  auto out = runTailscale({"status", "--json"}, o);
  if (!out) return std::nullopt;
  return base::json::ParseObject(*out);
}

std::string GetHostname(const Options& o) {
  auto st = GetStatus(o);
  if (!st) return "";
  auto self = st->find("Self");
  // A Self that is missing or not an object reads as an unknown name; the same holds below for a
  // DNSName that is not a string.
  if (self == st->end() || !self->is_object()) return "";
  auto dns = self->find("DNSName");
  if (dns == self->end() || !dns->is_string()) return "";
  std::string name = dns->get<std::string>();
  if (base::HasSuffix(name, ".")) name.pop_back();
  return name;
}

std::string GetLocalIP(const Options& o) {
  const std::string probe = o.probe_addr;
  const auto colon = probe.rfind(':');
  if (colon == std::string::npos) return "localhost";
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(std::atoi(probe.c_str() + colon + 1)));
  // inet_pton accepts only a dotted IPv4 address, so a host name ends here as "localhost" without
  // a lookup, before there is a socket to close.
  if (::inet_pton(AF_INET, probe.substr(0, colon).c_str(), &dst.sin_addr) != 1) return "localhost";
  // A UDP connect only picks the route; it never blocks, so it cannot exceed a time-out.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "localhost";
  std::string out = "localhost";
  // Connecting makes the kernel choose a local address for the route, and getsockname then reads
  // it. If any step fails, out keeps "localhost".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) {
      out = buf;
    }
  }
  ::close(fd);
  return out;
}

std::string BuildConnectURL(std::string_view host, int port, std::string_view token) {
  net::Values q;
  q.Set("server", std::string(host) + ":" + std::to_string(port));
  q.Set("token", std::string(token));
  return "zelvo://connect?" + q.Encode();
}

base::json::Object DetectBestHost(int port, std::string_view token, const Options& o) {
  std::string ts_ip, ts_host;
  if (IsInstalled(o)) {
    ts_ip = GetIP(o);
    // The name is asked for only once there is a tailnet address, which spares a second command
    // run, with its own deadline, when the first gave nothing.
    if (!ts_ip.empty()) ts_host = GetHostname(o);
  }
  const std::string lan = GetLocalIP(o);
  // The tailnet address takes precedence; the LAN address becomes primary only when there is none,
  // and method below follows the same test.
  const std::string primary = ts_ip.empty() ? lan : ts_ip;
  return {{"method", ts_ip.empty() ? "lan" : "tailscale"},
          {"primary_host", primary},
          {"tailscale_ip", ts_ip},
          {"tailscale_hostname", ts_host},
          {"lan_ip", lan},
          {"port", port},
          {"connect_url", BuildConnectURL(primary, port, token)}};
}

}  // namespace tovrani::security::tailscale
