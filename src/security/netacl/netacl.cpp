/*
 * Decides for each request whether it may reach the wrapped handler, by the host name it asks for,
 * the client's address and, when the device lock is on, the Tailscale device behind it. Middleware
 * builds the handler; it loads the credentials again for every request but fixes the network mode
 * once, when it is built. Device identities come from the Tailscale daemon's local socket, with
 * the command-line tool as a fallback for most lookups. Lookups report failure as an empty result
 * rather than an error, and an unidentified device is refused.
 */
#include "security/netacl/netacl.hpp"

#include <arpa/inet.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "net/http_client.hpp"
#include "procgroup/process.hpp"
#include "security/ratelimit/ratelimit.hpp"
#include "security/tailscale/tailscale.hpp"

namespace tovrani::security::netacl {

namespace {


// Replies of the daemon are small; a bound keeps a confused peer from filling memory.
constexpr std::size_t kMaxReply = 4u << 20;
// The host name the daemon's own client puts on local-API requests.
constexpr std::string_view kLocalAPIHost = "local-tailscaled.sock";

// An IP address with IPv4-mapped IPv6 addresses folded to IPv4, as address checks compare them.
struct IP {
  // Tells how much of b counts: the first 4 bytes for IPv4, all 16 otherwise.
  bool v4 = false;
  unsigned char b[16] = {};
  int bits() const { return v4 ? 32 : 128; }
};

// Accepts a bare address only; one with brackets or a port gives nullopt. The copy is needed
// because inet_pton wants a terminated string.
std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.b, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      ip.v4 = true;
      std::memcpy(ip.b, a6.s6_addr + 12, 4);
    } else {
      std::memcpy(ip.b, a6.s6_addr, 16);
    }
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.b[0] == 127;
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b, kLoop, 16) == 0;
}

// The address may keep bits beyond the prefix, as written in the setting; Contains masks both
// sides.
struct CIDR {
  IP net;
  int prefix = 0;
};

std::optional<CIDR> ParseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string addr(text.substr(0, slash));
  std::string len(text.substr(slash + 1));
  // At most three digits and nothing else, so a sign or a space is refused and std::stoi below can
  // neither throw nor overflow.
  if (len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // A network written in IPv6 notation stays IPv6, even when it is IPv4-mapped.
  CIDR c;
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
    c.net.v4 = true;
    std::memcpy(c.net.b, &a4, 4);
  } else if (::inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
    // Since ParseIP folds mapped addresses to IPv4, a network written in mapped form does not
    // match them.
    std::memcpy(c.net.b, a6.s6_addr, 16);
  } else {
    return std::nullopt;
  }
  c.prefix = std::stoi(len);
  // The limit depends on the family: /33 is refused for IPv4 but valid for IPv6.
  if (c.prefix > c.net.bits()) return std::nullopt;
  return c;
}

bool Contains(const CIDR& c, const IP& ip) {
  if (c.net.v4 != ip.v4) return false;
  int bits = c.prefix;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((c.net.b[i] & mask) != (ip.b[i] & mask)) return false;
  }
  return true;
}

const CIDR& TailnetRange() {
  // Parsed once, on first use. The literal is valid, so the dereference always has a value.
  static const CIDR r = *ParseCIDR("100.64.0.0/10");
  return r;
}

// Unicode simple case folding through the C library's UTF-8 character tables: two runes are
// equal when their upper-then-lower forms agree (this also pairs K with the Kelvin sign).
locale_t FoldLocale() {
  // Created once and kept for the life of the process. It is null when the system lacks this
  // locale, and Fold handles that.
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t Fold(char32_t r) {
  locale_t loc = FoldLocale();
  // Values above the Unicode range are the marks EqualFoldUnicode makes for invalid bytes; they
  // must come back unchanged and not reach the character tables.
  if (r > 0x10FFFF) return r;
  // Without the locale only ASCII letters are folded, and other characters must match exactly.
  if (!loc) return r < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(r))) : r;
  return static_cast<char32_t>(::towlower_l(::towupper_l(static_cast<wint_t>(r), loc), loc));
}

// Walks both strings with an index each, because characters that fold together can differ in
// length: K takes one byte in UTF-8 and the Kelvin sign three.
bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = 0, rb = 0;
    const std::size_t na = base::DecodeRune(a, i, ra);
    const std::size_t nb = base::DecodeRune(b, j, rb);
    // Bytes that are not UTF-8 match only themselves.
    if (na == 0) ra = 0x110000 + static_cast<unsigned char>(a[i]);
    if (nb == 0) rb = 0x110000 + static_cast<unsigned char>(b[j]);
    if (ra != rb && Fold(ra) != Fold(rb)) return false;
    // An invalid byte is stepped over singly, so the loop always advances.
    i += na ? na : 1;
    j += nb ? nb : 1;
  }
  // Both strings have to be used up; otherwise a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A missing key, a value of another type and a parent that is no object all read as "", so callers
// need only one test for absence.
std::string StringAt(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// One GET of the daemon's local API; nullopt for every failure.
std::optional<nlohmann::json> LocalAPI(const std::string& path_and_query, const Options& o) {
  net::CurlOptions copts;
  // The connection goes through the socket; the host in the URL below is only what the request
  // carries as its name.
  copts.unix_socket = o.socket_path;
  copts.connect_timeout = o.api_timeout;
  copts.follow_redirects = false;
  net::Client client;
  client.timeout = o.api_timeout;
  client.transport = net::NewCurlTransport(copts);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), o.api_timeout);
  auto resp = client.Get(ctx, "http://" + std::string(kLocalAPIHost) + path_and_query);
  std::optional<nlohmann::json> out;
  if (resp && resp->status == 200) {
    // The read limit lies one byte above the bound, so a body that is too long can be told from
    // one that just fits, and is dropped instead of parsed.
    auto body = resp->ReadAll(kMaxReply + 1);
    if (body && body->size() <= kMaxReply) {
      if (auto j = base::json::ParseObject(*body)) out = std::move(*j);
    }
  }
  if (resp) resp->Close();
  cancel();
  return out;
}

// The command with a short deadline, its output read as a JSON object.
std::optional<nlohmann::json> CLIJSON(const std::vector<std::string>& args, const Options& o) {
  // The optional flag remembers that no binary was found, so later lookups sharing it return at
  // once instead of searching again. Nothing in this code resets it.
  if (o.cli_missing && o.cli_missing->load()) return std::nullopt;
  const std::string bin = tailscale::Binary(o.cli);
  if (bin.empty()) {
    if (o.cli_missing) o.cli_missing->store(true);
    return std::nullopt;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), o.cli_timeout);
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = bin;
  cmd.args = args;
  cmd.env = tailscale::ChildEnv(o.cli);
  cmd.wait_delay = std::chrono::seconds(1);
  auto [out, st] = procgroup::Output(std::move(cmd));
  cancel();
  // A failed run, blank output and oversized output are all treated alike, as no answer.
  if (!st || base::TrimSpace(out).empty() || out.size() > kMaxReply) return std::nullopt;
  return base::json::ParseObject(out);
}

// Gives the short name used to sort peers: "laptop.example.net." loses its last dot and is cut at
// the first one left, giving "laptop". The host name is used only when there is no DNS name.
std::string DeviceName(const nlohmann::json& node) {
  std::string dns = StringAt(node, "DNSName");
  if (dns.empty()) return StringAt(node, "HostName");
  if (base::HasSuffix(dns, ".")) dns.pop_back();
  const auto dot = dns.find('.');
  if (dot != std::string::npos && dot > 0) dns.resize(dot);
  return dns;
}

// A node without an ID gives nullopt, as it could not be referred to later. Other fields may be
// missing and stay empty.
std::optional<Peer> PeerFromNode(const nlohmann::json& node, const nlohmann::json& users, bool self) {
  if (!node.is_object()) return std::nullopt;
  Peer p;
  p.identity = Trimmed(StringAt(node, "ID"));
  if (p.identity.empty()) return std::nullopt;
  if (auto ips = node.find("TailscaleIPs"); ips != node.end() && ips->is_array()) {
    for (const auto& ip : *ips) {
      if (ip.is_string()) p.ips.push_back(ip.get<std::string>());
    }
  }
  if (auto uid = node.find("UserID"); uid != node.end() && uid->is_number_integer() && users.is_object()) {
    // The user table is keyed by the id as decimal text. Signed and unsigned values are read
    // separately, so an id above the signed 64-bit range keeps its value.
    const std::string key =
        uid->is_number_unsigned() ? std::to_string(uid->get<uint64_t>()) : std::to_string(uid->get<int64_t>());
    if (auto u = users.find(key); u != users.end()) {
      const std::string login = StringAt(*u, "LoginName");
      // The login is kept as received; one of only white space leaves the field empty.
      if (!base::TrimSpace(login).empty()) p.login = login;
    }
  }
  p.hostname = StringAt(node, "HostName");
  p.dns_name = StringAt(node, "DNSName");
  if (base::HasSuffix(p.dns_name, ".")) p.dns_name.pop_back();
  p.os = StringAt(node, "OS");
  auto online = node.find("Online");
  // This machine counts as online whatever the reply says. For other nodes a missing or
  // non-boolean value means offline.
  p.online = self || (online != node.end() && online->is_boolean() && online->get<bool>());
  p.self = self;
  return p;
}

}  // namespace


// An entry may name the device by stable ID, address, computed name or login, in any letter case.
// Addresses are compared as text, so an IPv6 entry has to be spelled as the daemon spells it.
bool Caller::Matches(std::string_view entry) const {
  const std::string_view e = base::TrimSpace(entry);
  // A blank entry in the list must not match anything.
  if (e.empty()) return false;
  if (!StableID.empty() && EqualFoldUnicode(e, StableID)) return true;
  for (const auto& a : Addresses) {
    if (EqualFoldUnicode(e, a)) return true;
  }
  if (!ComputedName.empty() && EqualFoldUnicode(e, ComputedName)) return true;
  return !LoginName.empty() && EqualFoldUnicode(e, LoginName);
}

base::json::Object ToJSON(const Peer& p) {
  return {{"identity", p.identity}, {"ips", p.ips}, {"login", p.login},   {"hostname", p.hostname},
          {"dns_name", p.dns_name}, {"os", p.os},   {"online", p.online}, {"self", p.self}};
}

// Reduces a Host header to a lower-case name without its port: "[::1]:8080" gives "::1", and
// "Example:80" gives "example".
std::string HostHeaderName(std::string_view host) {
  const std::string h = base::ToLower(base::TrimSpace(host));
  if (h.empty()) return "";
  if (h.front() == '[') {
    const auto close = h.find(']');
    if (close != std::string::npos) return h.substr(1, close - 1);
  }
  return h.substr(0, h.find(':'));
}

std::set<std::string> AllowedHostValues(std::string_view bind_host, const auth::Creds& creds) {
  std::set<std::string> out = {"127.0.0.1", "::1", "localhost"};
  const std::string bind = base::ToLower(base::TrimSpace(bind_host));
  // A wildcard bind address names no particular host, so it is not added to the accepted names.
  if (!bind.empty() && bind != "0.0.0.0" && bind != "::") out.insert(bind);
  const std::string ts = base::ToLower(base::TrimSpace(creds.tailscale_ip));
  if (!ts.empty()) out.insert(ts);
  for (const auto& h : creds.allowed_hosts) {
    const std::string v = base::ToLower(base::TrimSpace(h));
    if (!v.empty()) out.insert(v);
  }
  return out;
}

bool hostAllowed(std::string_view name, std::string_view bind_host, const auth::Creds& creds) {
  if (AllowedHostValues(bind_host, creds).contains(std::string(name))) return true;
  auto ip = ParseIP(name);
  return ip && IsLoopback(*ip);
}

bool ClientIPAllowed(std::string_view addr, std::string_view network_mode, const std::vector<std::string>& cidrs) {
  auto ip = ParseIP(base::TrimSpace(addr));
  if (!ip) return false;
  const std::string mode = base::ToLower(base::TrimSpace(network_mode));
  if (mode == "tailscale" || mode == "tailnet") {
    if (ip->v4 && Contains(TailnetRange(), *ip)) return true;
  } else if (IsLoopback(*ip)) {
    return true;
  }
  for (const auto& entry : cidrs) {
    auto c = ParseCIDR(base::TrimSpace(entry));
    // An entry that does not parse is skipped and admits nobody.
    if (c && Contains(*c, *ip)) return true;
  }
  return false;
}


// Goes from the cheapest answer to the dearest: lock off, loopback client, then the identity
// lookups. With an empty device list only loopback and the devices that share this machine's own
// ID get in.
bool DeviceAllowed(std::string_view client_addr, std::string_view peer_addr, const auth::Creds& creds,
                   const Options& o) {
  if (!creds.tailscale_device_lock) return true;
  if (auto ip = ParseIP(base::TrimSpace(client_addr)); ip && IsLoopback(*ip)) return true;
  auto [caller, ok] = WhoIsFull(peer_addr, o);
  if (!ok) return false;
  if (auto [self, self_ok] = SelfID(o);
      self_ok && !self.empty() && !caller.StableID.empty() && EqualFoldUnicode(self, caller.StableID)) {
    return true;
  }
  return std::any_of(creds.allowed_devices.begin(), creds.allowed_devices.end(),
                     [&](const std::string& e) { return caller.Matches(e); });
}

std::pair<Caller, bool> CallerFromWhoIs(const nlohmann::json& reply) {
  Caller c;
  if (!reply.is_object()) return {c, false};
  // Takes the place of a missing section, so the lookups below simply find nothing. It has to
  // outlive the references bound to it.
  const nlohmann::json empty = nlohmann::json::object();
  const auto node_it = reply.find("Node");
  const nlohmann::json& node = node_it != reply.end() && node_it->is_object() ? *node_it : empty;
  const auto user_it = reply.find("UserProfile");
  const nlohmann::json& user = user_it != reply.end() && user_it->is_object() ? *user_it : empty;
  c.StableID = Trimmed(StringAt(node, "StableID"));
  c.ComputedName = Trimmed(StringAt(node, "ComputedName"));
  c.LoginName = Trimmed(StringAt(user, "LoginName"));
  if (auto addrs = node.find("Addresses"); addrs != node.end() && addrs->is_array()) {
    for (const auto& a : *addrs) {
      if (!a.is_string()) continue;
      std::string s = a.get<std::string>();
      const auto slash = s.find('/');
      if (slash != std::string::npos && slash > 0) s.resize(slash);
      s = Trimmed(s);
      if (!s.empty()) c.Addresses.push_back(std::move(s));
    }
  }
  // Addresses alone do not identify a caller; an ID, a computed name or a login has to be there.
  const bool ok = !c.StableID.empty() || !c.ComputedName.empty() || !c.LoginName.empty();
  return {c, ok};
}

// Asks the daemon first, then the command-line tool with the full address, then the tool with the
// host part alone. The next source is tried only when there was no reply at all; a reply without
// an identity ends the search and gives false.
std::pair<Caller, bool> WhoIsFull(std::string_view peer_addr, const Options& o) {
  const std::string addr(peer_addr);
  auto reply = LocalAPI("/localapi/v0/whois?addr=" + addr, o);
  if (!reply) reply = CLIJSON({"whois", "--json", addr}, o);
  if (!reply) {
    std::string host, port;
    if (ratelimit::SplitHostPort(addr, &host, &port) && !host.empty()) reply = CLIJSON({"whois", "--json", host}, o);
  }
  if (!reply) return {Caller{}, false};
  return CallerFromWhoIs(*reply);
}

// A lighter lookup that returns just a display name: the login, or else the computed name. It asks
// only the daemon and never starts the command-line tool.
std::pair<std::string, bool> WhoIs(std::string_view peer_addr, const Options& o) {
  auto reply = LocalAPI("/localapi/v0/whois?addr=" + std::string(peer_addr), o);
  if (!reply) return {"", false};
  const std::string login = StringAt(reply->value("UserProfile", nlohmann::json::object()), "LoginName");
  if (!login.empty()) return {login, true};
  const std::string name = StringAt(reply->value("Node", nlohmann::json::object()), "ComputedName");
  return {name, !name.empty()};
}

// Puts this machine first and the other nodes after it, ordered by short name, so that the list
// does not depend on the keys of the reply.
std::vector<Peer> PeersFromStatus(const nlohmann::json& reply) {
  std::vector<Peer> out;
  if (!reply.is_object()) return out;
  const nlohmann::json users = reply.value("User", nlohmann::json::object());
  if (auto self = reply.find("Self"); self != reply.end() && self->is_object()) {
    if (auto p = PeerFromNode(*self, users, true)) out.push_back(std::move(*p));
  }
  // Holds pointers into the reply instead of copies, so they are valid only while reply is.
  std::vector<std::pair<std::string, const nlohmann::json*>> nodes;
  if (auto peers = reply.find("Peer"); peers != reply.end() && peers->is_object()) {
    for (const auto& [key, node] : peers->items()) nodes.emplace_back(DeviceName(node), &node);
  }
  // Stable, so nodes with the same short name keep the order they have in the reply.
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, node] : nodes) {
    if (auto p = PeerFromNode(*node, users, false)) out.push_back(std::move(*p));
  }
  return out;
}

// False means that neither source answered. True can still come with an empty list, when the reply
// held no usable node.
std::pair<std::vector<Peer>, bool> Peers(const Options& o) {
  auto reply = LocalAPI("/localapi/v0/status", o);
  if (!reply) reply = CLIJSON({"status", "--json"}, o);
  if (!reply) return {{}, false};
  return {PeersFromStatus(*reply), true};
}

// Finds nothing when the reply has no entry for this machine or that entry has no ID, even though
// the status call itself succeeded.
std::pair<std::string, bool> SelfID(const Options& o) {
  auto [peers, ok] = Peers(o);
  if (!ok) return {"", false};
  for (const auto& p : peers) {
    if (p.self) return {p.identity, true};
  }
  return {"", false};
}

namespace {

// The network mode the listener was bound by: the setting as the server started (a change
// applies at the next start), except that a tailnet mode that found no tailnet address listens
// on loopback and so admits loopback.
std::string BoundMode(std::string_view bind_host, const auth::Creds& at_start) {
  const std::string mode = base::ToLower(base::TrimSpace(at_start.network_mode));
  if (mode != "tailscale" && mode != "tailnet") return mode;
  auto ip = ParseIP(bind_host);
  // ClientIPAllowed treats this value like any mode that is not a tailnet one, so loopback clients
  // pass its built-in rule.
  if (base::EqualFold(bind_host, "localhost") || (ip && IsLoopback(*ip))) return "loopback";
  return mode;
}

net::Handler Admission(std::function<auth::Creds()> load, std::string bind_host, net::Handler next, Options o) {
  auto refuse = [](net::ResponseWriter& w, int status, std::string_view body) { net::WriteJSONText(w, status, body); };
  // Must run before the next statement, which moves load and bind_host into the handler.
  std::string mode = BoundMode(bind_host, load());
  return [load = std::move(load), bind_host = std::move(bind_host), mode = std::move(mode), next = std::move(next),
          refuse, o = std::move(o)](net::ResponseWriter& w, net::Request& r) {
    // Loaded once per request, so all checks of one request see the same settings, and changes to
    // the allowed hosts, networks or devices apply without a restart.
    const auth::Creds creds = load();
    const std::string name = HostHeaderName(r.host);
    if (!name.empty() && !hostAllowed(name, bind_host, creds))
      return refuse(w, net::kStatusMisdirectedRequest, kMisdirectedBody);
    const std::string client = ratelimit::ClientIP(r, creds.trust_forwarded_for);
    if (creds.EnforceTailnet() && !ClientIPAllowed(client, mode, creds.allowed_client_cidrs)) {
      return refuse(w, net::kStatusForbidden, kClientForbiddenBody);
    }
    // Comes last because it may have to query the daemon or start a process, which requests
    // refused above never cause.
    if (creds.tailscale_device_lock && !DeviceAllowed(client, r.remote_addr, creds, o)) {
      return refuse(w, net::kStatusForbidden, kDeviceForbiddenBody);
    }
    next(w, r);
  };
}

}  // namespace

// Calls load once right away to fix the network mode and then again for each request, so whatever
// load refers to must live as long as the returned handler.
net::Handler Middleware(std::function<auth::Creds()> load, std::string bind_host, net::Handler next, Options o) {
  return Admission(std::move(load), std::move(bind_host), std::move(next), std::move(o));
}

}  // namespace tovrani::security::netacl
