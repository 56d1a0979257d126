#pragma once
// The `tailscale` command and the small facts about this machine that other devices need to
// reach it: its tailnet address and name, its LAN address and the connect link.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrani::security::tailscale {

// What the functions below reach (the defaults: the real command and network); a server takes
// its own from its wiring record, tests point them at a stub command and a loopback probe.
struct Options {
  std::string cli_name = "tailscale";  // looked up on the search path
  // Any routable IPv4 address: a UDP socket "connected" to it reveals the outgoing interface;
  // no datagram is sent.
  std::string probe_addr = "192.0.2.1:80";
  std::chrono::milliseconds run_timeout{10000};
  // The variables cli_name is looked up on (their PATH) and the command runs with; nullopt: the
  // program's own search path.
  std::optional<base::env::Vars> vars;
};

// Where a platform keeps the command: the search path first, then (Windows) the Program Files
// folders. `goos` "windows" selects the Windows names.
struct BinaryProbes {
  std::string goos;
  std::function<std::string(std::string_view)> getenv;
  std::function<std::optional<std::string>(std::string_view)> look_path;
  std::function<bool(const std::string&)> is_file;
};
std::string BinaryWith(const BinaryProbes& p, std::string_view cli_name);

// The command's path; empty when it is not installed. Searched afresh on every call.
std::string Binary(const Options& o = {});
bool IsInstalled(const Options& o = {});
// The environment the command runs with.
std::vector<std::string> ChildEnv(const Options& o);
// Runs the command with a deadline and returns its standard output.
base::Result<std::string> runTailscale(const std::vector<std::string>& args, const Options& o = {});
// This machine's tailnet IPv4 address; empty when unknown.
std::string GetIP(const Options& o = {});
// The command's status as a JSON object; nullopt on any failure.
std::optional<nlohmann::json> GetStatus(const Options& o = {});
// Self.DNSName of the status without its trailing dot; empty when unknown.
std::string GetHostname(const Options& o = {});
// This machine's LAN address; "localhost" when unknown.
std::string GetLocalIP(const Options& o = {});

// "zelvo://connect?server=<host>%3A<port>&token=<token>", form-encoded.
std::string BuildConnectURL(std::string_view host, int port, std::string_view token);
// How another device best reaches this one: {method, primary_host, tailscale_ip,
// tailscale_hostname, lan_ip, port, connect_url}.
base::json::Object DetectBestHost(int port, std::string_view token, const Options& o = {});

}  // namespace tovrani::security::tailscale
