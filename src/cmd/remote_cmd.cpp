// remote: whether this machine's web server is reachable over the tailnet, whether the machine
// is ready for it, and the switch (network_mode) that takes effect at the next start.
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cmd/cmd.hpp"
#include "cmd/serve.hpp"

namespace tovrani::cmd {

namespace {

using base::json::Object;

// Kept without a final newline, since it is used both as a whole message and as the tail of an
// error.
const std::string& RemoteUsage() {
  static const std::string text =
      "usage: tovrani remote [on|off] [--json]\n"
      "\n"
      "  tovrani remote          show whether remote access is on, and whether this box\n"
      "                          is ready for it (runs every check, changes nothing)\n"
      "  tovrani remote on       enable remote access over your Tailscale tailnet\n"
      "  tovrani remote off      go back to loopback only (always allowed)\n"
      "\n"
      "Remote access binds Tovrani to this machine's tailnet address, so your other\n"
      "devices can reach it. It is never exposed to the open internet: \"lan\" / public\n"
      "binding is deliberately not available.";
  return text;
}

void Out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// One row of the readiness report. blocking decides what a failed row means: it stops TurnOn and
// makes Show say not ready, while a failed row without it is advice. fix is filled in whether or
// not the check passed.
struct remoteCheck {
  std::string name;
  bool ok = false;
  bool blocking = false;
  std::string detail;
  std::string fix;
};

Object ToJSON(const remoteCheck& c) {
  Object o;
  o.Add("name", c.name).Add("ok", c.ok).Add("blocking", c.blocking).Add("detail", c.detail);
  // An empty fix leaves the key out altogether, so readers of the JSON must treat it as optional.
  if (!c.fix.empty()) o.Add("fix", c.fix);
  return o;
}

// Judges readiness from its two arguments alone and changes nothing. The row order is the order in
// which they are printed.
std::vector<remoteCheck> remoteChecks(const std::string& ip, const auth::Creds& c) {
  std::vector<remoteCheck> rows;
  // Having a tailnet address is the whole test for Tailscale being up.
  const bool ts = !ip.empty();
  rows.push_back({"Tailscale", ts, true, ts ? "up, this machine is " + ip : "no tailnet address on any interface",
                  "install Tailscale and run `tailscale up`, then try again"});
  const bool code = !base::TrimSpace(c.api_token).empty();
  // Blocking because without a code the first tailnet device to connect could run setup itself.
  // Blanks do not count as a code.
  rows.push_back({"Setup complete", code, true,
                  code ? "this box has an access code"
                       : "no access code yet, so anyone on your tailnet could complete setup and take over this box",
                  "run `tovrani setup` first"});
  const bool mfa = !base::TrimSpace(c.mfa_secret).empty();
  // Not blocking, like the allowlist below: access still needs the code, so a missing second
  // factor is reported but does not prevent switching on.
  rows.push_back({"MFA", mfa, false,
                  mfa ? "on — new browser sessions need a code"
                      : "off — the access code alone opens a session from any tailnet device",
                  "turn it on in Settings → Security for a second factor"});
  rows.push_back({"Device allowlist", c.tailscale_device_lock, false,
                  c.tailscale_device_lock ? fmt::format("on — {} device(s) allowlisted", c.allowed_devices.size())
                                          : "off — every device on your tailnet may reach Tovrani",
                  "restrict which tailnet devices may connect (device-lock)"});
  return rows;
}

std::vector<Object> Rows(const std::vector<remoteCheck>& checks) {
  std::vector<Object> out;
  for (const auto& c : checks) out.push_back(ToJSON(c));
  return out;
}

// Takes the object by value because it adds to it; callers move theirs in. The checks therefore
// come last in each JSON reply.
void PrintJSON(Object o, const std::vector<remoteCheck>& checks) {
  o.Add("checks", Rows(checks));
  Out(o.MarshalIndent() + "\n");
}

std::string Port() {
  std::string p(base::TrimSpace(base::env::GetOr("TOVRANI_PORT")));
  return p.empty() ? "8810" : p;
}

// Reports and returns 0 whatever it finds, so scripts must read "ready" and "remote" instead of
// the exit code.
int Show(bool json, bool on, const std::string& ip, const auth::Creds& c, const std::vector<remoteCheck>& checks) {
  bool ready = true;
  // Only a failed blocking row clears this. With Tailscale and setup in order but MFA off, ready
  // stays true and the MFA row is marked "!".
  for (const auto& r : checks) ready = ready && (r.ok || !r.blocking);
  if (json) {
    Object o;
    o.Add("ok", true).Add("remote", on).Add("network_mode", c.network_mode).Add("tailnet_ip", ip).Add("ready", ready);
    PrintJSON(std::move(o), checks);
    return 0;
  }
  // The setting and the address are separate facts: remote access can be on in the configuration
  // while no tailnet address exists, and that case gets its own wording.
  const char* state = on ? (ip.empty() ? "ON in config, but NO tailnet address was found, so Tovrani falls back to "
                                         "127.0.0.1"
                                       : "ON — over your tailnet")
                         : "OFF — Tovrani listens on 127.0.0.1 only";
  std::string out = fmt::format("\n  Remote access: {}\n\n", state);
  for (const auto& r : checks) {
    out += fmt::format("  {} {:<26} {}\n", r.ok ? "✓" : (r.blocking ? "✗" : "!"), r.name, r.detail);
  }
  if (!on) {
    out += ready ? "\n  This box is ready. Enable it with:  tovrani remote on\n"
                 : "\n  Not ready yet — see the ✗ lines above.\n";
  }
  Out(out + "\n");
  return 0;
}

// Refuses if a blocking check failed, and otherwise saves the mode. The running server is not
// touched, hence the restart notice in both output forms.
int TurnOn(bool json, bool was_on, const std::string& ip, const std::vector<remoteCheck>& checks) {
  std::vector<remoteCheck> blocked, advice;
  for (const auto& r : checks) {
    // The conditional yields a reference to one of the two lists, so the row is added to the list
    // itself. Passed rows go into neither.
    if (!r.ok) (r.blocking ? blocked : advice).push_back(r);
  }
  if (!blocked.empty()) {
    if (json) {
      Object o;
      o.Add("ok", false)
          .Add("remote", was_on)
          .Add("changed", false)
          .Add("message", "Remote access was NOT enabled — checks failed.");
      PrintJSON(std::move(o), checks);
    } else {
      std::string out = "\nRemote access was NOT enabled. Fix these first:\n\n";
      for (const auto& r : blocked) {
        out += fmt::format("  ✗ {}\n    {}\n", r.name, r.detail);
        if (!r.fix.empty()) out += fmt::format("    → {}\n", r.fix);
      }
      Out(out + "\n");
    }
    return 1;
  }
  // Written even when remote access was already on, which also turns the accepted spelling
  // "tailnet" into "tailscale". It has to succeed before anything announces the change.
  if (auto st = auth::SaveFields({{"network_mode", "tailscale"}}); !st)
    return Fail("remote on: " + st.error().Message());
  if (json) {
    Object o;
    // ip cannot be empty here, because the Tailscale row is blocking and would have ended the call
    // above.
    o.Add("ok", true).Add("remote", true).Add("changed", !was_on).Add("tailnet_ip", ip).Add("bind", ip + ":" + Port());
    o.Add("message", "Remote access enabled over your tailnet.").Add("restart_needed", true);
    PrintJSON(std::move(o), checks);
    return 0;
  }
  std::string out = "\n  ✓ Tailscale is up — remote access enabled.\n\n";
  out += fmt::format("  Tovrani will listen on   http://{}:{}\n", ip, Port());
  out += "  Reachable from           your own tailnet devices only, never the open internet\n";
  out += "\n  Restart Tovrani for this to take effect:\n";
  out += "      tovrani stop && tovrani start\n";
  out += "\n  Opening it from another device asks for this box's access code.\n";
  if (!advice.empty()) {
    out += "\n  Worth tightening — being on your tailnet is now the perimeter:\n";
    for (const auto& r : advice) {
      out += fmt::format("    ! {}: {}\n", r.name, r.detail);
      if (!r.fix.empty()) out += fmt::format("      → {}\n", r.fix);
    }
    out += "\n";
  }
  Out(out);
  return 0;
}

// The checks are passed in for the JSON output and never stand in the way: going back to loopback
// works on a machine that fails all of them.
int TurnOff(bool json, bool was_on, const std::vector<remoteCheck>& checks) {
  // The file is written only on a real change, so repeating "off" saves nothing, reports "changed"
  // false and asks for no restart.
  if (was_on) {
    if (auto st = auth::SaveFields({{"network_mode", "localhost"}}); !st) {
      return Fail("remote off: " + st.error().Message());
    }
  }
  const std::string message = was_on ? "Remote access disabled. Tovrani will listen on 127.0.0.1 only."
                                     : "Remote access is already off — Tovrani listens on 127.0.0.1 only.";
  if (json) {
    Object o;
    o.Add("ok", true).Add("remote", false).Add("changed", was_on).Add("message", message);
    if (was_on) o.Add("restart_needed", true);
    PrintJSON(std::move(o), checks);
    return 0;
  }
  std::string out = "\n  " + message + "\n";
  if (was_on) out += "\n  Restart Tovrani for this to take effect:\n      tovrani stop && tovrani start\n";
  Out(out + "\n");
  return 0;
}

}  // namespace

// Read left to right as the command reads them: a help word first answers with the usage, and
// when several action words are given the last one counts.
Syntax RemoteSyntax() {
  Syntax s{.usage = RemoteUsage() + "\n"};
  // Returns the error text, or nullopt to accept. The words here must match those CmdRemote
  // handles, or one would accept what the other rejects.
  s.check = [](const Words& args) -> std::optional<std::string> {
    static const std::set<std::string, std::less<>> help = {"-h", "help", "-help", "--help"};
    static const std::set<std::string, std::less<>> known = {"--json", "on", "yes", "enable", "off", "no", "disable"};
    for (const auto& a : args) {
      // Later words are not looked at: "help bogus" is accepted, while "bogus help" fails on its
      // first word.
      if (help.contains(a)) return std::nullopt;
      if (!known.contains(a)) return "unknown argument " + base::QuoteGo(a);
    }
    return std::nullopt;
  };
  return s;
}

// Parses all the words before loading or changing anything, so an unknown word or a help word
// after "on" leaves the configuration as it was.
int CmdRemote(const Words& args) {
  enum class Action { kShow, kOn, kOff } action = Action::kShow;
  bool json = false;
  for (const auto& a : args) {
    if (a == "-h" || a == "help" || a == "-help" || a == "--help") {
      Out(RemoteUsage() + "\n");
      return 0;
    }
    if (a == "--json") {
      json = true;
    } else if (a == "on" || a == "yes" || a == "enable") {
      action = Action::kOn;
    } else if (a == "off" || a == "no" || a == "disable") {
      action = Action::kOff;
    } else {
      return Fail("remote: unknown argument " + a + "\n\n" + RemoteUsage());
    }
  }
  const auth::Creds c = auth::Load();
  const std::string mode = base::ToLower(base::TrimSpace(c.network_mode));
  // Both spellings count as on, after trimming and lowering the case; any other value, including
  // an empty one, counts as off.
  const bool on = mode == "tailscale" || mode == "tailnet";
  const std::string ip = TailscaleIP();
  // Computed once, before the action, so the rows printed by TurnOn and TurnOff describe the
  // machine as it was found.
  const auto checks = remoteChecks(ip, c);
  switch (action) {
    case Action::kOn: return TurnOn(json, on, ip, checks);
    case Action::kOff: return TurnOff(json, on, checks);
    case Action::kShow: break;
  }
  return Show(json, on, ip, c, checks);
}

}  // namespace tovrani::cmd
