// The owner's side of the cluster: the identity handshake, the node's status and settings,
// the tailnet's devices, the grants this node issued, the links to other nodes, and the
// network bind settings.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "live/cluster.hpp"
#include "live/routes.hpp"
#include "runtimes/peers.hpp"
#include "security/ratelimit/ratelimit.hpp"
#include "security/tailscale/tailscale.hpp"

namespace tovrani::live {

namespace mulp = security::mulp;
namespace netacl = security::netacl;
using base::json::Json;
using base::json::Object;

namespace {

// Sub-second parts are cut off. Grant expiry and the times sent to the page share this unit, so
// they can be compared directly.
int64_t Unix(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The helper is given an address with a port, so a dummy port 0 is appended to the bare IP.
bool IsLoopbackIP(std::string_view ip) { return IsLoopbackAddr(std::string(ip) + ":0"); }

// A list written as null when empty, as the page expects.
using base::json::StringsOrNull;

// "local" for a caller on this machine, else the tailnet's login (or node name) of it.
std::pair<std::string, bool> peerIdentity(const net::Request& r, const auth::Creds& creds,
                                          const netacl::Options& daemon) {
  // The loopback test comes first, so a caller on this machine is named without asking the tailnet
  // daemon. The second value tells whether the name is known at all, and callers must check it
  // before using the first.
  if (IsLoopbackIP(security::ratelimit::ClientIP(r, creds.trust_forwarded_for))) return {"local", true};
  return netacl::WhoIs(r.remote_addr, daemon);
}

// The handshake's and peers list's allowlist test: "login:" and "device:" prefixes are dropped.
bool onAllowlist(std::string_view identity, const auth::Creds& creds) {
  // Each entry is trimmed, loses its prefix and is compared without regard to case: "
  // device:Box-A" matches the identity "box-a". An entry may name a login or a device, and the two
  // kinds are not told apart here.
  for (const auto& entry : creds.allowed_devices) {
    std::string_view e = base::TrimSpace(entry);
    if (e.starts_with("login:")) e.remove_prefix(6);
    if (e.starts_with("device:")) e.remove_prefix(7);
    // An entry of just "login:" is empty once its prefix is gone, so without the first test it
    // would match a caller with no identity.
    if (!identity.empty() && base::EqualFold(e, identity)) return true;
  }
  return false;
}

// Whether the access code was given again; the reason when not.
std::pair<bool, std::string> stepUpOK(std::string_view code, const auth::Creds& creds) {
  // Both codes are trimmed, so a stray space or line end in the settings or in the pasted code
  // does not cause a mismatch.
  const std::string_view configured = base::TrimSpace(creds.api_token);
  // With no code configured the answer is a refusal whatever was given. Otherwise an empty code
  // would equal the empty setting and pass.
  if (configured.empty()) {
    return {false,
            "this device has no Tovrani access code set — pair the device (set an access code) before changing "
            "cluster access"};
  }
  const std::string_view given = base::TrimSpace(code);
  // The sizes are compared first, so the constant-time comparison gets inputs of equal length and
  // its duration does not tell how many leading characters were right.
  if (given.size() == configured.size() && base::ConstantTimeEqual(given, configured)) return {true, ""};
  return {false, "access code did not match"};
}

// needs_password lets the page tell this 403 from other refusals and ask for the access code, with
// the reason from stepUpOK as its hint.
void StepUpRequired(net::ResponseWriter& w, const std::string& reason) {
  net::WriteJSON(w, net::kStatusForbidden,
                 Object{{"error", "step_up_required"}, {"hint", reason}, {"needs_password", true}});
}

// The settings are read here rather than passed in, because NodeConfigHandler calls this after a
// save and must answer with the new values, not with the copy it checked against.
void WriteStatus(Server& s, net::ResponseWriter& w) {
  const auth::Creds c = s.settings();
  const auto now = s.deps.now();
  std::vector<Object> peers;
  // The same clock reading decides which verified peers still count as recent, so peers that drop
  // out of that window disappear from the status without being removed by hand.
  for (const auto& [addr, p] : s.cluster.verified.Recent(now)) {
    peers.push_back(
        Object{{"ip", addr}, {"identity", p.identity}, {"mode", p.mode}, {"verified_at", Unix(p.verified_at)}});
  }
  // The mode is normalised before the comparison below: a stored " Tailscale " still counts as
  // reachable. This reports the configured bind, not the result of a connection test.
  const std::string bind = base::ToLower(base::TrimSpace(c.network_mode));
  net::WriteJSON(w, net::kStatusOK,
                 Object{{"enabled", c.cluster_enabled},
                        {"mode", ClusterMode(c)},
                        {"reachable", bind == "tailscale"},
                        {"bind_mode", bind},
                        {"verified_peers", std::move(peers)},
                        {"allowed_devices", c.allowed_devices},
                        {"share_harnesses", c.cluster_share_harnesses}});
}

}  // namespace

// ---- handshake ----

net::Handler NodeChallengeHandler(const ServerPtr& s) {
  // The handler keeps its own copy of the server pointer, since it runs long after this function
  // has returned.
  return [s](net::ResponseWriter& w, net::Request& r) {
    const auth::Creds c = s->settings();
    // A switched-off node, a wrong method and a failure to issue a nonce all get the same reply,
    // so the caller learns nothing about which one it was.
    if (!c.cluster_enabled || r.method != "GET") return NodeOff(w);
    auto nonce = s->cluster.challenges.Issue();
    if (!nonce) return NodeOff(w);
    net::WriteJSON(w, net::kStatusOK, Object{{"nonce", *nonce}, {"mode", ClusterMode(c)}});
  };
}

// The second half of the handshake: the caller sends back the nonce it got from the challenge
// route and is then listed as verified. Each refusal is the NodeOff reply, and the nonce is spent
// only after all other checks have passed, so a refused caller does not use it up.
net::Handler NodeRespondHandler(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    const auth::Creds c = s->settings();
    if (!c.cluster_enabled || r.method != "POST") return NodeOff(w);
    // The body only has to carry one nonce, so this route, which asks for no access code, reads
    // with a small limit.
    auto body = r.ReadAll(4096);
    auto doc = body ? base::json::ParseObject(*body) : std::nullopt;
    if (!doc) return NodeOff(w);
    // The text is decoded to the nonce's raw form before the lookup, so padding or surrounding
    // blanks do not make an issued nonce look unknown.
    auto nonce = security::peer::UnmarshalNonce(base::json::GetString(*doc, "nonce"));
    if (!nonce) return NodeOff(w);
    const std::string mode = ClusterMode(c);
    // The identity comes from the connection and the tailnet daemon, not from the body, so a
    // caller cannot choose its own name.
    auto [identity, known] = peerIdentity(r, c, s->Daemon());
    if (!known) return NodeOff(w);
    // In custom mode the caller must be on the allowlist unless it is on this machine. In tailnet
    // mode any caller the daemon can name gets past this line.
    if (mode == "custom" && identity != "local" && !onAllowlist(identity, c)) return NodeOff(w);
    // Only a challenge this node issued, still pending, verifies a caller.
    if (!s->cluster.challenges.consume(*nonce)) return NodeOff(w);
    // The record is keyed by the client's IP and stamped with the current time, which is what
    // WriteStatus later lists as verified_peers.
    s->cluster.verified.Record(security::ratelimit::ClientIP(r, c.trust_forwarded_for),
                               {identity, mode, s->deps.now()});
    net::WriteJSON(w, net::kStatusOK, Object{{"verified", true}, {"mode", mode}, {"identity", identity}});
  };
}

// ---- status and settings ----

net::Handler NodeStatusHandler(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) { WriteStatus(*s, w); };
}

// Accepted fields are gathered in a map and saved together at the end. Any refusal returns before
// that, so a request with one bad field changes nothing, even if its other fields were fine.
net::Handler NodeConfigHandler(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadAll();
    auto doc = body ? base::json::ParseObject(*body) : std::nullopt;
    if (!doc) return net::Error(w, "bad request", 400);
    const auth::Creds c = s->settings();
    const std::string code = base::json::GetString(*doc, "access_code");
    // An explicit null counts as a missing field. The pointer returned points into doc and is good
    // only while doc lives.
    auto present = [&](std::string_view key) {
      const Json* v = base::json::Field(*doc, key);
      return v != nullptr && !v->is_null() ? v : nullptr;
    };
    std::map<std::string, Json> changes;
    // An empty or non-string mode is skipped as if it were not sent, while a string that names no
    // known mode is refused. " CUSTOM " is stored as "custom".
    if (const Json* m = present("mode"); m && m->is_string() && !m->get<std::string>().empty()) {
      const std::string mode = base::ToLower(base::TrimSpace(m->get<std::string>()));
      if (mode != "tailnet" && mode != "custom") return net::Error(w, "mode must be tailnet or custom", 400);
      changes["cluster_mode"] = mode;
    }
    if (const Json* v = present("share_harnesses"); v && v->is_boolean()) {
      // Only switching on asks for the access code again, since it opens this node's harnesses to
      // others. Switching off works without it.
      if (v->get<bool>()) {
        if (auto [ok, why] = stepUpOK(code, c); !ok) {
          Logf(*s->activity, "node", "warn", "harness sharing step-up refused: " + why);
          return StepUpRequired(w, why);
        }
      }
      changes["cluster_share_harnesses"] = v->get<bool>();
    }
    // The array replaces the stored list as a whole, so an empty one clears it. Items that are not
    // strings are dropped without an error.
    if (const Json* v = present("allowed_devices"); v && v->is_array()) {
      std::vector<std::string> list;
      for (const auto& e : *v) {
        if (e.is_string()) list.push_back(e.get<std::string>());
      }
      changes["allowed_devices"] = list;
    }
    if (const Json* v = present("enabled"); v && v->is_boolean()) {
      // The same rule as for sharing: the code is needed to open the node to the cluster, not to
      // close it.
      if (v->get<bool>()) {
        if (auto [ok, why] = stepUpOK(code, c); !ok) {
          Logf(*s->activity, "node", "warn", "cluster enable step-up refused: " + why);
          return StepUpRequired(w, why);
        }
      }
      changes["cluster_enabled"] = v->get<bool>();
    }
    // Skipped fields leave no trace in the map, so a body made only of nulls or wrong types ends
    // here too.
    if (changes.empty()) return net::Error(w, "nothing to change", 400);
    if (auto st = s->store.SaveFields(changes); !st) return net::Error(w, st.error().Message(), 500);
    // This has to follow the save, because anything the guard still holds from before is now out
    // of date. The status written next then shows the saved values.
    s->guard->Invalidate();
    WriteStatus(*s, w);
  };
}

// ---- peers ----

net::Handler NodePeersHandler(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    const auth::Creds c = s->settings();
    // The caller is looked up by its socket address so that its own row can be marked. If the
    // lookup fails the list is still sent, with no row marked.
    auto [caller, caller_known] = netacl::WhoIsFull(r.remote_addr, s->Daemon());
    // A daemon that cannot be asked is not an error for the page: the reply is still 200, with
    // available set to false.
    auto [peers, available] = netacl::Peers(s->Daemon());
    std::vector<Object> rows;
    for (const auto& p : peers) {
      Object row = netacl::ToJSON(p);
      row.Add("allowed", p.self || onAllowlist(p.identity, c))
          .Add("allowed_via_login", !p.self && !p.login.empty() && onAllowlist(p.login, c))
          .Add("pinned", p.self)
          .Add("is_caller", caller_known && !caller.StableID.empty() && caller.StableID == p.identity);
      rows.push_back(std::move(row));
    }
    Object hint{
        {"wenz",
         "Your device to this Tovrani — signing in. An allowlisted device is what lets an access code work at all."},
        {"mulp",
         "Another Tovrani to this one — inference only. A cluster token can never read a conversation or change a "
         "setting."}};
    net::WriteJSON(w, net::kStatusOK,
                   Object{{"available", available},
                          {"peers", std::move(rows)},
                          {"allowed_devices", StringsOrNull(c.allowed_devices)},
                          {"device_lock", c.tailscale_device_lock},
                          {"hint", std::move(hint)}});
  };
}

// ---- grants ----

namespace {

// The status is worked out on each call and not stored. Revocation wins over expiry, and the
// expiry second itself is already too late: with expires_at 1000, a grant is active at 999 and
// expired at 1000. An expires_at of 0 means it does not run out.
Object GrantRow(const mulp::Grant& g, int64_t now) {
  return Object{{"id", g.id},
                {"label", g.label},
                {"tier", g.tier},
                {"subject", g.subject},
                {"devices", StringsOrNull(g.devices)},
                {"models", StringsOrNull(g.models)},
                {"expires_at", g.expires_at},
                {"created_at", g.created_at},
                {"last_used_at", g.last_used_at},
                {"use_count", g.use_count},
                {"revoked_at", g.revoked_at},
                {"status", g.revoked_at > 0                          ? "revoked"
                           : g.expires_at > 0 && now >= g.expires_at ? "expired"
                                                                     : "active"},
                {"permanent", g.expires_at == 0}};
}

void IssueGrant(Server& s, mulp::Store& store, net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadAll();
  auto doc = body ? base::json::ParseObject(*body) : std::nullopt;
  if (!doc) return net::Error(w, "bad request", 400);
  // The access code is asked for again on each issue, before any other field is looked at, because
  // the result is a credential that works from another machine.
  if (auto [ok, why] = stepUpOK(base::json::GetString(*doc, "access_code"), s.settings()); !ok) {
    return StepUpRequired(w, why);
  }
  auto tier = mulp::ParseTier(base::json::GetString(*doc, "tier"));
  if (!tier) return net::Error(w, "tier must be observe, infer or admin", 400);
  std::vector<std::string> devices, models;
  base::json::Get(*doc, "devices", devices);
  base::json::Get(*doc, "models", models);
  const double hours = base::json::GetFloat(*doc, "ttl_hours");
  const auto now = s.deps.now();
  // Hours become seconds, so 1.5 is passed as 5400. Anything not above zero is passed as 0,
  // meaning no lifetime was asked for.
  auto issued = store.Issue(now, base::json::GetString(*doc, "label"), *tier, base::json::GetString(*doc, "subject"),
                            devices, models, hours > 0 ? hours * 3600 : 0);
  if (!issued) return net::Error(w, issued.error().Message(), 500);
  // The log line names the grant by its ID and tier and leaves out the token.
  Logf(*s.activity, "node", "info", "cluster grant issued: " + issued->grant.id + " tier=" + issued->grant.tier);
  Object row = GrantRow(issued->grant, Unix(now));
  // The token is added to this one reply only. GrantRow has no field for it, so the later listing
  // cannot show it again, and no-store keeps it out of caches.
  row.Add("secret", issued->token).Add("secret_shown_once", true);
  net::WriteJSON(w, net::kStatusOK, row, net::Cache::kNoStore);
}

}  // namespace

net::Handler NodeGrantsHandler(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    // A grant store that cannot be used is reported as an error. Showing an empty list instead
    // would look as if no grants had been issued.
    auto store = s->cluster.grants.Get(s->store, *s->activity);
    if (!store) {
      return net::WriteJSON(w, net::kStatusInternalServerError,
                            Object{{"error", "grants_unusable"}, {"hint", store.error().Message()}});
    }
    // POST issues and DELETE revokes; any other method falls through to the listing.
    if (r.method == "POST") return IssueGrant(*s, **store, w, r);
    if (r.method == "DELETE") {
      const std::string id(base::TrimSpace(r.QueryValue("id")));
      if (id.empty()) return net::Error(w, "id required", 400);
      if (auto st = (*store)->Revoke(id, s->deps.now()); !st) return net::Error(w, st.error().Message(), 404);
      Logf(*s->activity, "node", "info", "cluster grant revoked: " + id);
      return net::WriteJSON(w, net::kStatusOK, Object{{"ok", true}, {"id", id}, {"status", "revoked"}});
    }
    std::vector<Object> rows;
    // One clock reading serves all rows, so two grants with the same expiry cannot show different
    // states in one reply.
    const int64_t now = Unix(s->deps.now());
    for (const auto& g : (*store)->List()) rows.push_back(GrantRow(g, now));
    net::WriteJSON(w, net::kStatusOK, Object{{"grants", std::move(rows)}}, net::Cache::kNoStore);
  };
}

// ---- links ----

namespace {

// Only the number of models is sent, not their names, and the stored token has no place in the
// row.
Object LinkRow(const runtimes::PeerCatalog& c) {
  return Object{{"host", c.Host},
                {"name", c.Name},
                {"reachable", c.Reachable},
                {"error", c.Error},
                {"model_count", c.Models.size()},
                {"checked_at", c.CheckedAt}};
}

// Checks the input, stores the token, then tries the link once. The token is kept even if the
// other node does not answer, so the owner can add a link to a device that is switched off; the
// reply's reachable and error fields tell how the try went.
void AddLink(Server& s, net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadAll();
  auto doc = body ? base::json::ParseObject(*body) : std::nullopt;
  if (!doc) return net::Error(w, "bad request", 400);
  // The host is the key under which the token is stored, so it is normalised here exactly as in
  // the DELETE branch of NodeLinksHandler. The token is only trimmed and keeps its case.
  const std::string host = base::ToLower(base::TrimSpace(base::json::GetString(*doc, "host")));
  const std::string token(base::TrimSpace(base::json::GetString(*doc, "token")));
  if (host.empty()) return net::Error(w, "which device? Enter its tailnet address or name.", 400);
  if (token.empty()) {
    return net::Error(w, "paste the cluster token that device's owner issued you — it starts with mulp_", 400);
  }
  if (runtimes::IsSelfHost(host, SelfIdentifiers(s.settings(), s.Daemon()))) {
    return net::Error(w,
                      "that is THIS machine — a node you are standing on is not a node you reach. Its models are "
                      "already in your picker.",
                      400);
  }
  // This checks the shape only, to catch a wrong paste before it is stored. Whether the other node
  // accepts the token shows in the probe.
  if (!mulp::SplitSecret(token)) {
    return net::Error(w,
                      "that does not look like a cluster token. It should look like mulp_<id>.<key> and comes from "
                      "the other device's Settings ▸ Network Access ▸ Cluster access.",
                      400);
  }
  if (auto st = s.deps.peers->AddPeerToken(s.deps.data_dir, host, token, s.store.KeyFile()); !st) {
    return net::Error(w, st.error().Message(), 500);
  }
  // The probe ends after eight seconds, or sooner if the request's own context ends, so a silent
  // host cannot hold the reply for long.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(8));
  auto link = s.deps.peers->ProbePeer(ctx, s.deps.data_dir, host, TovraniPortString(s.deps.env), s.store.KeyFile());
  cancel();
  Logf(*s.activity, "node", "info", "cluster link added: " + host + " reachable=" + (link.Reachable ? "yes" : "no"));
  net::WriteJSON(w, net::kStatusOK, Object{{"ok", true}, {"link", LinkRow(link)}});
}

}  // namespace

net::Handler NodeLinksHandler(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    if (r.method == "POST") return AddLink(*s, w, r);
    if (r.method == "DELETE") {
      // Lower-cased and trimmed as when the link was added, so " Box-A " removes the token stored
      // for "box-a".
      const std::string host = base::ToLower(base::TrimSpace(r.QueryValue("host")));
      if (host.empty()) return net::Error(w, "host required", 400);
      if (auto st = s->deps.peers->RemovePeerToken(s->deps.data_dir, host); !st) {
        return net::Error(w, st.error().Message(), 500);
      }
      Logf(*s->activity, "node", "info", "cluster link removed: " + host);
      return net::WriteJSON(w, net::kStatusOK, Object{{"ok", true}, {"host", host}});
    }
    std::vector<Object> rows;
    // The request's context is passed along, so the work is tied to the caller that is waiting for
    // it.
    for (const auto& c : s->deps.peers->PeerModels(r.ctx, s->deps.data_dir, TovraniPortString(s->deps.env),
                                                   SelfIdentifiers(s->settings(), s->Daemon()), s->store.KeyFile())) {
      rows.push_back(LinkRow(c));
    }
    net::WriteJSON(w, net::kStatusOK, Object{{"links", std::move(rows)}});
  };
}

// ---- network ----

net::Handler NetworkHandler(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    // Only GET reads; every other method is taken as an update.
    if (r.method == "GET") {
      const auth::Creds c = s->settings();
      // The address is asked for only when Tailscale is installed; otherwise the page gets an
      // empty string.
      const bool installed = security::tailscale::IsInstalled(s->Tailnet());
      return net::WriteJSON(w, net::kStatusOK,
                            Object{{"network_mode", base::ToLower(base::TrimSpace(c.network_mode))},
                                   {"tailscale_installed", installed},
                                   {"tailscale_ip", installed ? security::tailscale::GetIP(s->Tailnet()) : ""},
                                   {"security_enforce_tailnet", c.EnforceTailnet()},
                                   {"tailscale_device_lock", c.tailscale_device_lock},
                                   {"allowed_devices", c.allowed_devices}});
    }
    auto body = r.ReadAll();
    auto doc = body ? base::json::ParseObject(*body) : std::nullopt;
    if (!doc) return net::Error(w, "bad request", 400);
    std::map<std::string, Json> changes;
    bool mode_changed = false;
    // Null is skipped, but a value of another type becomes an empty string and is refused below.
    // This is stricter than the mode field in NodeConfigHandler, which ignores such values.
    if (const Json* v = base::json::Field(*doc, "network_mode"); v && !v->is_null()) {
      const std::string mode = v->is_string() ? base::ToLower(base::TrimSpace(v->get<std::string>())) : "";
      if (mode != "localhost" && mode != "tailscale") {
        return net::Error(w,
                          "network_mode must be \"localhost\" or \"tailscale\" — LAN/public binds aren't supported "
                          "yet (TOV-LAN-MODE-001: deferred behind TLS + token scopes)",
                          400);
      }
      changes["network_mode"] = mode;
      // Set whenever a valid mode is sent, even one equal to the stored mode, and returned as
      // restart_required. The other two fields do not set it.
      mode_changed = true;
    }
    if (const Json* v = base::json::Field(*doc, "tailscale_device_lock"); v && v->is_boolean()) {
      changes["tailscale_device_lock"] = v->get<bool>();
    }
    if (const Json* v = base::json::Field(*doc, "allowed_devices"); v && v->is_array()) {
      std::vector<std::string> list;
      for (const auto& e : *v) {
        if (e.is_string()) list.push_back(e.get<std::string>());
      }
      changes["allowed_devices"] = list;
    }
    if (changes.empty()) return net::Error(w, "nothing to update", 400);
    if (auto st = s->store.SaveFields(changes); !st) {
      return net::Error(w, "could not persist network settings: " + st.error().Message(), 500);
    }
    // As in NodeConfigHandler, the guard is invalidated only once the save has succeeded.
    s->guard->Invalidate();
    Logf(*s->activity, "network", "info", "network settings updated");
    net::WriteJSON(w, net::kStatusOK, Object{{"ok", true}, {"restart_required", mode_changed}});
  };
}

}  // namespace tovrani::live
