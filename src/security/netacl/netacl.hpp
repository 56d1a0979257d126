#pragma once
// Network admission: the outermost layer of the web server. Every request passes the Host
// header, the client address and (when locked) the tailnet device before anything else runs.
// Also the tailnet identity of a remote address and the devices of the tailnet, as the local
// daemon reports them.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "base/json.hpp"
#include "net/http.hpp"
#include "security/tailscale/tailscale.hpp"

namespace tovrani::security::netacl {

// The exact refusal bodies (each sent with one line feed after it).
inline constexpr std::string_view kMisdirectedBody =
    R"({"error":"misdirected_request","message":"Host header is not allowed."})";
inline constexpr std::string_view kClientForbiddenBody =
    R"({"error":"forbidden","message":"Client is not allowed to reach Tovrani."})";
inline constexpr std::string_view kDeviceForbiddenBody =
    R"({"error":"forbidden","message":"This device is not on the allowed-devices list for this Tovrani instance."})";

// Where the local daemon is reached (a server's own, from its wiring record); tests point it at
// a fake on a temporary socket and a stub command.
struct Options {
  std::string socket_path = "/var/run/tailscale/tailscaled.sock";
  std::chrono::milliseconds api_timeout{3000};
  std::chrono::milliseconds cli_timeout{3000};
  tailscale::Options cli;  // the command asked when the socket does not answer
  // Set once the command was found missing; every later fallback then fails at once. Copies of
  // these options share it.
  std::shared_ptr<std::atomic<bool>> cli_missing = std::make_shared<std::atomic<bool>>(false);
};

// The tailnet identity of one remote address.
struct Caller {
  std::string StableID;
  std::vector<std::string> Addresses;
  std::string ComputedName;
  std::string LoginName;

  // Whether an allowlist entry names this caller: its stable id, one of its addresses, its node
  // name or its login, compared with Unicode simple case folding. An empty entry matches nothing.
  bool Matches(std::string_view entry) const;
};

// One device of the tailnet.
struct Peer {
  std::string identity;
  std::vector<std::string> ips;
  std::string login;
  std::string hostname;
  std::string dns_name;
  std::string os;
  bool online = false;
  bool self = false;
};
base::json::Object ToJSON(const Peer& p);

// The lower-cased host name of a Host header without port or IPv6 brackets.
std::string HostHeaderName(std::string_view host);
// The accepted Host names: the loopback names, the bind host, tailscale_ip and allowed_hosts.
std::set<std::string> AllowedHostValues(std::string_view bind_host, const auth::Creds& creds);
bool hostAllowed(std::string_view name, std::string_view bind_host, const auth::Creds& creds);
// Admission by client address: the tailnet range in tailnet mode, loopback otherwise, plus the
// admitted networks (CIDR).
bool ClientIPAllowed(std::string_view addr, std::string_view network_mode, const std::vector<std::string>& cidrs);

// The functions below ask the daemon o names.
// The device lock: loopback, this device and the allowlist pass.
bool DeviceAllowed(std::string_view client_addr, std::string_view peer_addr, const auth::Creds& creds,
                   const Options& o);
// Identity from the local API, falling back to the command.
std::pair<Caller, bool> WhoIsFull(std::string_view peer_addr, const Options& o);
// Login (else node name) from the local API alone.
std::pair<std::string, bool> WhoIs(std::string_view peer_addr, const Options& o);
// The tailnet's devices: this one first, then the others by device name.
std::pair<std::vector<Peer>, bool> Peers(const Options& o);
std::pair<std::string, bool> SelfID(const Options& o);

// The decoders of the daemon's replies (exposed for tests).
std::pair<Caller, bool> CallerFromWhoIs(const nlohmann::json& reply);
std::vector<Peer> PeersFromStatus(const nlohmann::json& reply);

// The admission layer. load gives the current settings; bind_host is the host part of the
// listening address.
net::Handler Middleware(std::function<auth::Creds()> load, std::string bind_host, net::Handler next, Options o);

}  // namespace tovrani::security::netacl
