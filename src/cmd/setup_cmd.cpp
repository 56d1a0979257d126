// setup: the first-run wizard in the terminal. It starts the web server inside this process and
// drives the same setup endpoints the browser's first-run screens use, asking on standard input.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cmd/lifecycle.hpp"
#include "cmd/serve.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"

namespace tovrani::cmd {

namespace {

using base::json::Json;

constexpr auto kServerWait = std::chrono::seconds(10);
// With attempts that fail at once, this pause gives somewhat over sixty tries within the ten
// seconds.
constexpr auto kRetryPause = std::chrono::milliseconds(150);
constexpr auto kInstallPoll = std::chrono::seconds(2);
// Characters past this limit are read and dropped up to the newline, so the tail of an overlong
// line does not become the next answer.
constexpr std::size_t kMaxAnswer = 64 * 1024;

constexpr std::string_view kSetupUsage =
    "usage: tovrani setup [--force]\n"
    "\n"
    "Walks through first-run setup in the terminal: picks the models, chooses the project\n"
    "directory, and sets who can reach Tovrani on the network.\n"
    "\n"
    "  --force   run the wizard again even if this box already has an access code";

constexpr std::string_view kAlreadyDone =
    "This box already has a Tovrani access code, so setup looks done.\n"
    "If you never actually went through the wizard, run it now with:\n"
    "\n"
    "    tovrani setup --force\n"
    "\n"
    "Otherwise start Tovrani with `tovrani serve` (or `tovrani start`).\n";

void Say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Prompts end without a newline and could otherwise stay in the buffer while the program already
  // waits for the answer.
  std::fflush(stdout);
}

// Standard input through one 4096-byte buffer shared by every prompt; its end reads as empty
// answers.
class Prompter {
 public:
  // Reads up to a newline or the end of input and returns the line trimmed. A last line without a
  // newline still counts. Keep one Prompter for the whole wizard: piped input such as "y\n/work\n"
  // can arrive in a single read, and the second answer then waits in this buffer.
  std::string Ask(std::string_view prompt) {
    Say(prompt);
    std::string line;
    while (true) {
      if (pos_ == len_ && !Fill()) break;
      const char c = buf_[pos_++];
      if (c == '\n') break;
      if (line.size() < kMaxAnswer) line += c;
    }
    return std::string(base::TrimSpace(line));
  }

 private:
  // Called once the buffer is used up, since it overwrites the contents and resets both positions.
  bool Fill() {
    if (eof_) return false;
    ssize_t n;
    do {
      // A read interrupted by a signal is repeated, so it is not mistaken for the end of input.
      n = ::read(STDIN_FILENO, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // A read error is treated like the end. The flag stays set, so later prompts return at once
      // without reading again.
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
  }

  char buf_[4096];
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// A reply read as an object whatever its status; anything else reads as an empty object.
Json ReplyObject(base::Result<net::ClientResponse> resp) {
  // A failed connection is given the shape of a refused reply, so callers that look at "ok" and
  // "message" need no separate path for it.
  if (!resp) return Json{{"ok", false}, {"message", "connection error: " + resp.error().Message()}};
  // Reads at most 1 MiB (1 << 20 bytes).
  auto body = resp->ReadAll(1 << 20);
  resp->Close();
  if (!body) return Json::object();
  auto j = base::json::ParseObject(*body);
  return j ? *j : Json::object();
}

Json SetupGetJSON(const std::string& base_url, const std::string& path) {
  return ReplyObject(net::Client{}.Get(base::Context::Background(), base_url + path));
}

Json SetupPostJSON(const std::string& base_url, const std::string& path, const Json& body) {
  return ReplyObject(
      net::Client{}.Post(base::Context::Background(), base_url + path, "application/json", base::json::Marshal(body)));
}

// Only a JSON true counts. A missing field, the text "true" or the number 1 all give false.
bool True(const Json& obj, std::string_view key) {
  const Json* v = base::json::Field(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

bool TrueIn(const Json& obj, std::string_view outer, std::string_view key) {
  const Json* v = base::json::Field(obj, outer);
  return v && v->is_object() && True(*v, key);
}

// A missing field and one of another type both read as empty, so callers have a single case to
// test.
std::string Text(const Json& obj, std::string_view key) {
  const Json* v = base::json::Field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// A field as a person reads it: a text as it is, "<nil>" when absent.
std::string Plain(const Json& obj, std::string_view key) {
  const Json* v = base::json::Field(obj, key);
  if (v == nullptr || v->is_null()) return "<nil>";
  // Other types are shown as JSON, so the number 5 reads as "5".
  return v->is_string() ? v->get<std::string>() : v->dump();
}

const char* BoolStatus(bool b) { return b ? "yes" : "no"; }

// Any HTTP reply ends the wait, an error status included, because the question is only whether
// something answers at this address.
bool WaitForSetupServer(const std::string& base_url, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A listener that accepts but never answers must not hold the wait past its limit.
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), until);
    auto r = net::Client{}.Get(ctx, base_url + "/api/setup/status");
    cancel();
    if (r) {
      r->Close();
      return true;
    }
    // The pause is not cut to the time left, so a failed wait can end slightly after the limit.
    std::this_thread::sleep_for(kRetryPause);
  }
  return false;
}

void SetupModelsStep(const std::string& base_url, Prompter& in) {
  Say("\n1. Models\n");
  const Json det = SetupGetJSON(base_url, "/api/setup/detect");
  // If detection fails, both are false and neither question is asked.
  const bool claude = TrueIn(det, "claude", "installed"), codex = TrueIn(det, "codex", "installed");
  Say(fmt::format("  Claude CLI: {}   Codex CLI: {}   Ollama running: {}\n", BoolStatus(claude), BoolStatus(codex),
                  BoolStatus(TrueIn(det, "ollama", "running"))));
  bool use_claude = false, use_codex = false;
  if (claude) use_claude = base::ToLower(in.Ask("  Use Claude CLI? [y/N]: ")) == "y";
  // Codex is offered only when Claude was not chosen, so at most one of them is enabled. Just "y"
  // or "Y" accepts; "yes" counts as no.
  if (!use_claude && codex) use_codex = base::ToLower(in.Ask("  Use Codex CLI? [y/N]: ")) == "y";
  // Sent even when both answers are no; the reply decides whether there is anything to wait for.
  const Json reply =
      SetupPostJSON(base_url, "/api/setup/install",
                    Json{{"ollama_models", Json::array()}, {"enable_claude", use_claude}, {"enable_codex", use_codex}});
  const Json* jobs = base::json::Field(reply, "jobs");
  if (!jobs || !jobs->is_array() || jobs->empty()) return;
  Say("  Installing…\n");
  for (;;) {
    std::this_thread::sleep_for(kInstallPoll);
    const Json st = SetupGetJSON(base_url, "/api/setup/install/status");
    const Json* list = base::json::Field(st, "jobs");
    // A status without a job list, such as the object made for a failed connection, ends the
    // polling, so a server that has gone away cannot hold the wizard here forever.
    if (!list || !list->is_array()) break;
    bool finished = true;
    for (const Json& job : *list) {
      const std::string s = job.is_object() ? Text(job, "status") : "";
      // A failed job counts as finished, so one error does not block the loop. An entry without a
      // readable status counts as still running.
      if (s != "done" && s != "error") finished = false;
    }
    if (finished) break;
  }
  Say("  Install complete.\n");
}

void SetupProjectStep(const std::string& base_url, Prompter& in) {
  Say("\n2. Project directory\n");
  std::error_code ec;
  // The error_code form does not throw when the current directory cannot be read; the path is then
  // empty.
  const std::string cwd = std::filesystem::current_path(ec).string();
  std::string dir = in.Ask(fmt::format("  Project directory [{}]: ", cwd));
  if (dir.empty()) dir = cwd;
  const Json reply = SetupPostJSON(base_url, "/api/setup/project", Json{{"project_dir", dir}});
  // A refused directory is not asked for again: the step posts the current directory instead and
  // goes on, whatever the second reply says.
  if (True(reply, "ok")) return;
  Say(fmt::format("  Could not set project directory: {} — using {} instead.\n", Plain(reply, "message"), cwd));
  (void)SetupPostJSON(base_url, "/api/setup/project", Json{{"project_dir", cwd}});
}

// Only settles the mode and returns it. Nothing is stored until SetupCompleteStep posts it.
std::string SetupNetworkStep(const std::string& base_url, Prompter& in) {
  Say("\n3. Network\n");
  const Json net = SetupGetJSON(base_url, "/api/setup/network");
  const std::string ip = Text(net, "tailscale_ip");
  const bool detected = True(net, "tailscale_installed") && !ip.empty();
  std::string def = "localhost";
  if (detected) {
    Say(fmt::format("  Tailscale detected at {}.\n", ip));
    def = "tailscale";
  }
  std::string choice = in.Ask(fmt::format("  Who can reach Tovrani? [localhost/tailscale] ({}): ", def));
  if (choice.empty()) choice = def;
  // The match is exact, so "Tailscale" with a capital or any other word falls to localhost, the
  // narrower choice.
  if (choice != "localhost" && choice != "tailscale") choice = "localhost";
  if (choice == "tailscale" && !detected) {
    Say("  Tailscale not detected — falling back to localhost.\n");
    choice = "localhost";
  }
  return choice;
}

// Returns the exit status of the whole command. The access code and the connect address are
// printed only if the reply carries them.
int SetupCompleteStep(const std::string& base_url, const std::string& mode) {
  const Json reply = SetupPostJSON(base_url, "/api/setup/complete", Json{{"network_mode", mode}});
  if (!True(reply, "ok")) return Fail("setup: could not finish setup: " + Plain(reply, "message"));
  Say("\nTovrani is set up.\n");
  if (std::string token = Text(reply, "token"); !token.empty()) {
    Say("  Access code (shown once — save it): " + token + "\n");
  }
  if (std::string url = Text(reply, "connect_url"); !url.empty()) Say("  Connect another device: " + url + "\n");
  Say("\nRun `tovrani serve` (or `tovrani start`) to use Tovrani now.\n");
  return 0;
}

}  // namespace

// Words are checked in order before anything starts, so help wins if it comes before an unknown
// option, and the reverse order fails.
int RunSetup(const ServeDeps& deps, const Words& args, const base::env::Vars& vars) {
  bool force = false;
  for (const std::string& a : args) {
    if (IsHelpFlag(a)) {
      Say(std::string(kSetupUsage) + "\n");
      return 0;
    }
    if (a != "--force") return Fail("setup: unknown option " + a + "\n\n" + std::string(kSetupUsage));
    force = true;
  }
  if (!force && auth::Load().setup_completed_at != 0) {
    Say(kAlreadyDone);
    return 0;
  }
  // The web server of this process, as serve builds it; it ends with the wizard.
  const Env env = ProcessEnv();
  std::string addr = ResolveBindAddr(env);
  std::optional<base::Error> start_error;
  auto web = live::Build(WebDeps(deps, vars, addr, ModelURL(env), Trimmed(env, "TOVRANI_ENGINE_ADDR")));
  // Built even when live::Build failed, with an empty handler, so that it lives in this scope
  // until the wizard returns.
  net::Server server(web ? web->handler : net::Handler{});
  if (!web) {
    // A start error is kept, not returned at once. If the address is taken by a server that
    // already answers there, the wait below succeeds and the wizard drives that one. The error is
    // reported only when nothing answers within kServerWait.
    start_error = web.error();
  } else if (auto st = server.Listen(addr); !st) {
    start_error = st.error();
  } else if (auto started = server.Start(); !started) {
    start_error = started.error();
  } else {
    addr = server.Addr();  // the port the system chose when asked for port 0
  }
  const std::string base_url = "http://" + addr;
  if (!WaitForSetupServer(base_url, kServerWait)) {
    if (start_error) return Fail("setup: server did not start: " + start_error->Message());
    return Fail("setup: server did not become reachable at " + base_url);
  }
  Say("Tovrani setup\n=============\n");
  Prompter in;
  SetupModelsStep(base_url, in);
  SetupProjectStep(base_url, in);
  const std::string mode = SetupNetworkStep(base_url, in);
  // Completion comes last because it needs the chosen mode, and the models and project steps have
  // been posted by then.
  return SetupCompleteStep(base_url, mode);
}

}  // namespace tovrani::cmd
