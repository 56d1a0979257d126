// doctor: what this machine offers (GPU, llama-server, the model server, the coding-agent
// CLIs, GGUF files, the agent shell) and one live command through that shell.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/strings.hpp"
#include "cmd/serve.hpp"
#include "runtime/local/detect.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/spawn.hpp"
#include "runtime/runtime.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::cmd {

namespace {

using Json = base::json::Json;

// The probe echoes this string and then looks for it in the output, so the command and its check
// cannot drift apart.
constexpr std::string_view kProbeMarker = "tovrani-doctor-ok";

// The preprocessor picks the answer when the program is built, so it names the build's
// architecture and not the host's: a 32-bit x86 build run on a 64-bit system still reports "386".
std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

// Runs one echo through the chosen shell and records how long it took, what came back and whether
// it worked. A failure is reported inside the returned object, so the caller has no separate error
// to handle.
Json DoctorShellProbe(shellx::Shells& shells, std::chrono::milliseconds deadline) {
  const auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), deadline);
  auto [out, st] = CollectOutput(shells.Command(ctx, "echo " + std::string(kProbeMarker)), true, 64 * 1024);
  // Called only once the output is collected, since cancelling the context any sooner could end
  // the command still being timed.
  cancel();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  const std::string output(base::TrimSpace(out));
  // Both conditions are needed: a shell that prints the marker and then exits with 3 is not ok,
  // and neither is a clean exit with other text. Looking for the marker inside the output lets a
  // shell that prints extra lines around it still pass.
  Json j = {{"ms", ms.count()}, {"output", output}, {"ok", st.has_value() && base::Contains(output, kProbeMarker)}};
  // The key is present only when the command itself failed. A clean exit without the marker gives
  // ok false and no "error", which DoctorText shows as "<nil>".
  if (!st) j["error"] = st.error().Message();
  return j;
}

// Collects everything both output forms need. A single Shells object, configured once from the
// stored credentials, answers the status, probe, CLI and current-shell questions, so those parts
// of the report describe the same setup.
DoctorReport GatherDoctor(const base::env::Vars& vars) {
  DoctorReport r;
  const auth::Creds creds = auth::Load();
  shellx::Shells shells;
  shells.Configure({.DataDir = auth::DataDir(),
                    .BashPath = creds.windows_bash_path,
                    .FetchURL = creds.windows_gitfetch_url,
                    .FetchSHA256 = creds.windows_gitfetch_sha256,
                    .Env = vars});
  const runtime::local::GPU gpu = runtime::local::DetectGPU();
  r.gpu_vendor = gpu.Vendor;
  r.gpu_name = gpu.Name;
  r.ngl = runtime::local::RecommendedGPULayers();
  r.llama_bin = runtime::local::LlamaBinPath(vars, creds.llama_server_bin);
  // Both output forms derive "reachable" from this list having at least one entry.
  r.models = runtime::New(ModelURL()).Models(base::Context::Background());
  r.shell = shells.Status();
  // os is not assigned in this function; the value DoctorReport starts with is copied into the
  // shell's status.
  r.shell["os"] = r.os;
  r.probe = DoctorShellProbe(shells);
  r.cli = Json::object();
  for (const char* name : {"claude", "codex", "gemini"}) r.cli[name] = shells.DescribeCLI(name);
  // Only the number of files is kept for the report, not their paths.
  r.gguf_models = static_cast<int>(runtime::local::DiscoverGGUF(base::env::Vars{}, {creds.llama_model}).size());
  const shellx::Shell sh = shells.Current();
  r.shell_path = sh.Path;
  r.shell_kind = sh.Kind;
  r.shell_source = sh.Source;
  r.shell_degraded = sh.Kind == "cmd";
  r.arch = Arch();
  r.version = std::string(kVersion);
  return r;
}

// Whether any model was found to chat with: Ollama's, a coding-agent CLI or a local GGUF file.
bool AnythingToChatWith(const DoctorReport& r) {
  if (!r.models.empty() || r.gguf_models > 0) return true;
  for (const char* name : {"claude", "codex", "gemini"}) {
    // The report is const, so a missing name cannot be added by indexing and has to be ruled out
    // first. An entry without a route counts as not found.
    if (r.cli.is_object() && r.cli.contains(name) &&
        base::json::GetString(r.cli[name], "route", "not-found") != "not-found") {
      return true;
    }
  }
  return false;
}

std::string DoctorText(const DoctorReport& r) {
  std::string t = "Tovrani environment check\n";
  t += fmt::format("  GPU:      {} ({}) → -ngl {}\n", r.gpu_vendor, r.gpu_name, r.ngl);
  t += fmt::format("  llama:    {}\n",
                   r.llama_bin.empty() ? "(not found — set TOVRANI_LLAMA_BIN for GGUF spawn)" : r.llama_bin);
  if (!r.models.empty()) {
    // At most three names are listed, while the count covers them all: five models print as "5
    // models (m1, m2, m3 …)".
    const std::vector<std::string> first(r.models.begin(),
                                         r.models.begin() + std::min<std::size_t>(3, r.models.size()));
    t += fmt::format("  ollama:   reachable — {} models ({} …)\n", r.models.size(), base::Join(first, ", "));
  } else {
    t += "  ollama:   NOT reachable — run `ollama serve` or `tovrani spawn ollama`\n";
  }
  for (const std::string name : {"claude", "codex", "gemini"}) {
    // Lines up the text after the colon: "claude" gets one space and "codex" two. The subtraction
    // is unsigned, so a name added to this list may have at most seven letters.
    const std::string pad(7 - name.size(), ' ');
    std::string route = "not-found";
    if (r.cli.is_object() && r.cli.contains(name)) route = base::json::GetString(r.cli[name], "route", "not-found");
    if (route == "not-found") {
      t += fmt::format("  {}:{} not on PATH\n", name, pad);
    } else {
      t += fmt::format("  {}:{} available (CLI harness, spawn: {})\n", name, pad, route);
    }
  }
  if (r.gguf_models > 0) t += fmt::format("  gguf:     {} local model(s) via llama-server\n", r.gguf_models);
  t += fmt::format("  shell:    {} ({}, via {})\n", r.shell_path, r.shell_kind, r.shell_source);
  if (r.shell_degraded) {
    t += "            DEGRADED: no POSIX shell — agent commands run under cmd.exe.\n";
    t += "            Install portable Git Bash from Settings → Shell (or `windows_bash_path`).\n";
  }
  if (base::json::GetBool(r.probe, "ok")) {
    t += fmt::format("  probe:    cli_exec echo OK in {}ms\n", base::json::GetInt(r.probe, "ms"));
  } else {
    const std::string err = r.probe.contains("error") ? base::json::GetString(r.probe, "error") : "<nil>";
    t += fmt::format("  probe:    cli_exec echo FAILED: {} (output: {})\n", err,
                     base::json::GetString(r.probe, "output"));
  }
  // "ready" only when there is something to be ready for.
  t += AnythingToChatWith(r) ? "\nchat is ready for whatever is reachable above.\n"
                             : "\nnothing to chat with yet — start ollama, install a CLI harness, or add GGUFs.\n";
  return t;
}

std::string DoctorJSON(const DoctorReport& r) {
  // An empty list is written as null rather than [], beside "reachable": false.
  Json models = r.models.empty() ? Json(nullptr) : Json(r.models);
  const Json doc = {
      {"arch", r.arch},
      {"cli", r.cli},
      {"gguf_models", r.gguf_models},
      {"gpu", {{"name", r.gpu_name}, {"ngl", r.ngl}, {"vendor", r.gpu_vendor}}},
      {"llama_bin", r.llama_bin},
      {"ollama", {{"models", models}, {"reachable", !r.models.empty()}}},
      {"os", r.os},
      {"shell", r.shell},
      {"shell_probe", r.probe},
      {"version", r.version},
  };
  return base::json::Marshal(doc) + "\n";
}

// The status is 0 whatever was found, so a script has to read the report to learn of a failed
// probe. "--json" counts at any position, and other words are ignored here.
int CmdDoctor(const Words& args, const base::env::Vars& vars) {
  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  const DoctorReport r = GatherDoctor(vars);
  const std::string out = json ? DoctorJSON(r) : DoctorText(r);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace tovrani::cmd
