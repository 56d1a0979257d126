/*
 * Checks the doctor report in three ways: its text, its JSON and the live shell probe behind it.
 * The text and JSON tests never look at the machine; they start from one made-up report, change a
 * few fields and compare what the formatting functions return. The probe test does run shells,
 * first the machine's own and then small scripts written to a temporary folder and offered as the
 * only shell to be found. Those scripts must fail in distinct ways, so that exit status, marker
 * and deadline are each seen to matter.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "cmd/serve.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = base::json::Json;

// A Linux machine with a working shell and one usable CLI, claude. The models, llama_bin,
// gguf_models and os fields keep their initial values, and the expected lines below rely on the
// first three being empty or zero.
DoctorReport Sample() {
  DoctorReport r;
  r.gpu_vendor = "cpu";
  r.gpu_name = "";
  r.ngl = 0;
  r.cli = {{"claude", {{"bin", "claude"}, {"resolved", "/usr/bin/claude"}, {"route", "direct"}}},
           {"codex", {{"bin", "codex"}, {"resolved", ""}, {"route", "not-found"}}},
           {"gemini", {{"bin", "gemini"}, {"resolved", ""}, {"route", "not-found"}}}};
  r.shell_path = "/usr/bin/sh";
  r.shell_kind = "posix";
  r.shell_source = "path";
  r.shell = {{"kind", "posix"}, {"os", "linux"}};
  r.probe = {{"ms", 3}, {"ok", true}, {"output", "tovrani-doctor-ok"}};
  r.arch = "amd64";
  r.version = "v-test";
  return r;
}

// Splitting "a\nb\n" gives "a", "b" and an empty last piece, which is dropped. Blank lines inside
// the text stay, so the gap before the closing sentence is compared too.
std::vector<std::string> Lines(const std::string& text) {
  // An ASSERT macro cannot be used here because it returns without a value and this function has
  // one to return.
  EXPECT_TRUE(base::HasSuffix(text, "\n"));
  auto lines = base::Split(text, "\n");
  lines.pop_back();
  return lines;
}

// Compares the whole text in each case, so a line that appears, vanishes or moves unexpectedly
// fails as surely as a wrong word.
TEST(DoctorTextTest, Lines) {
  struct Case {
    const char* name;
    std::function<void(DoctorReport&)> edit;
    std::vector<std::string> want;
  };
  // The cases address these lines by index: 1 is the GPU, 3 ollama, 4 to 6 the CLIs, 7 the shell,
  // 8 the probe and 10 the closing sentence. A line inserted here shifts the numbers passed to
  // with().
  const std::vector<std::string> base_lines = {
      "Tovrani environment check",
      "  GPU:      cpu () → -ngl 0",
      "  llama:    (not found — set TOVRANI_LLAMA_BIN for GGUF spawn)",
      "  ollama:   NOT reachable — run `ollama serve` or `tovrani spawn ollama`",
      "  claude:  available (CLI harness, spawn: direct)",
      "  codex:   not on PATH",
      "  gemini:  not on PATH",
      "  shell:    /usr/bin/sh (posix, via path)",
      "  probe:    cli_exec echo OK in 3ms",
      "",
      "chat is ready for whatever is reachable above.",
  };
  // Copies the base lines and replaces drop of them, starting at index at, with repl, which may be
  // longer or shorter. For example, with(7, three lines) removes the single shell line and yields
  // 13 lines instead of 11. The sum of at and drop must not pass 11.
  auto with = [&](std::size_t at, std::vector<std::string> repl, std::size_t drop = 1) {
    std::vector<std::string> v = base_lines;
    v.erase(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + drop));
    v.insert(v.begin() + static_cast<long>(at), repl.begin(), repl.end());
    return v;
  };
  const std::vector<Case> cases = {
      {"only claude", [](DoctorReport&) {}, base_lines},
      {"nothing to chat with", [](DoctorReport& r) { r.cli["claude"]["route"] = "not-found"; },
       with(4,
            {"  claude:  not on PATH", "  codex:   not on PATH", "  gemini:  not on PATH",
             "  shell:    /usr/bin/sh (posix, via path)", "  probe:    cli_exec echo OK in 3ms", "",
             "nothing to chat with yet — start ollama, install a CLI harness, or add GGUFs."},
            7)},
      {"gpu and llama",
       [](DoctorReport& r) {
         r.gpu_vendor = "nvidia";
         r.gpu_name = "RTX 4090";
         r.ngl = 999;
         r.llama_bin = "/opt/llama/llama-server";
       },
       with(1, {"  GPU:      nvidia (RTX 4090) → -ngl 999", "  llama:    /opt/llama/llama-server"}, 2)},
      {"two models",
       [](DoctorReport& r) {
         r.models = {"a", "b"};
       },
       with(3, {"  ollama:   reachable — 2 models (a, b …)"})},
      {"five models list three",
       [](DoctorReport& r) {
         r.models = {"m1", "m2", "m3", "m4", "m5"};
       },
       with(3, {"  ollama:   reachable — 5 models (m1, m2, m3 …)"})},
      {"gguf files", [](DoctorReport& r) { r.gguf_models = 2; },
       with(7, {"  gguf:     2 local model(s) via llama-server", "  shell:    /usr/bin/sh (posix, via path)"})},
      {"degraded shell",
       [](DoctorReport& r) {
         // The degraded flag is set by hand because DoctorText prints what it is given; deriving
         // the flag from the kind "cmd" happens in GatherDoctor.
         r.shell_path = "C:\\Windows\\System32\\cmd.exe";
         r.shell_kind = "cmd";
         r.shell_source = "cmd-fallback";
         r.shell_degraded = true;
       },
       with(7, {"  shell:    C:\\Windows\\System32\\cmd.exe (cmd, via cmd-fallback)",
                "            DEGRADED: no POSIX shell — agent commands run under cmd.exe.",
                "            Install portable Git Bash from Settings → Shell (or `windows_bash_path`)."})},
      {"failed probe",
       [](DoctorReport& r) {
         // The output contains the marker although ok is false, which shows that the text follows
         // the ok field and does not judge the output again.
         r.probe = {{"ms", 9}, {"ok", false}, {"output", "tovrani-doctor-ok"}, {"error", "exit status 3"}};
       },
       with(8, {"  probe:    cli_exec echo FAILED: exit status 3 (output: tovrani-doctor-ok)"})},
      {"failed probe without an error",
       [](DoctorReport& r) {
         r.probe = {{"ms", 1}, {"ok", false}, {"output", "?"}};
       },
       with(8, {"  probe:    cli_exec echo FAILED: <nil> (output: ?)"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sample for each case keeps one edit from leaking into the next.
    DoctorReport r = Sample();
    c.edit(r);
    EXPECT_EQ(Lines(DoctorText(r)), c.want);
  }
}

TEST(DoctorJSONTest, OneLineSortedKeys) {
  DoctorReport r = Sample();
  std::string line = DoctorJSON(r);
  ASSERT_TRUE(base::HasSuffix(line, "\n"));
  line.pop_back();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Top-level keys in alphabetical order, in the bytes themselves.
  std::size_t at = 0;
  for (const char* key : {"\"arch\"", "\"cli\"", "\"gguf_models\"", "\"gpu\"", "\"llama_bin\"", "\"ollama\"", "\"os\"",
                          "\"shell\"", "\"shell_probe\"", "\"version\""}) {
    // Searching onward from the previous key turns this into a test of order, since a key written
    // too early is not found. The colon keeps a string value with the same text from matching.
    const std::size_t pos = line.find(std::string(key) + ":", at);
    ASSERT_NE(pos, std::string::npos) << key;
    at = pos;
  }
  auto doc = Json::parse(line);
  EXPECT_EQ(doc["ollama"], Json::parse(R"({"models":null,"reachable":false})"));
  EXPECT_EQ(doc["gpu"], Json::parse(R"({"name":"","ngl":0,"vendor":"cpu"})"));
  EXPECT_EQ(doc["cli"]["codex"]["route"], "not-found");
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_EQ(doc["version"], "v-test");

  r.models = {"a", "b"};
  doc = Json::parse(DoctorJSON(r));
  EXPECT_EQ(doc["ollama"], Json::parse(R"({"models":["a","b"],"reachable":true})"));
}

// The probe through a real shell, and through shells that fail in the ways that matter.
TEST(DoctorProbeTest, RealAndFailingShells) {
  // Left unconfigured, so the shell is whichever one the machine running the test offers.
  shellx::Shells real;
  Json ok = DoctorShellProbe(real);
  EXPECT_TRUE(ok["ok"].get<bool>()) << ok.dump();
  EXPECT_EQ(ok["output"], "tovrani-doctor-ok");
  EXPECT_FALSE(ok.contains("error"));

  // mkdtemp writes the final name over the X characters, so the template must be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/tovrani-doctor-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  struct Case {
    const char* name;
    std::string script;
    std::string error;
    std::string output;
  };
  // The first case has the marker but a bad exit, and also shows that error output is collected
  // along with standard output. The second exits cleanly without the marker. In the third, exec
  // puts the sleep in the shell's own process, so killing that process ends it.
  const std::vector<Case> cases = {
      {"marker but a failed exit", "echo tovrani-doctor-ok; echo oops >&2; exit 3", "exit status 3",
       "tovrani-doctor-ok\noops"},
      {"no marker", "echo something else", "", "something else"},
      {"past the deadline", "exec sleep 30", "signal: killed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sh = dir / "sh";
    {
      // The inner scope closes the file before the script is run. Linux refuses to execute a file
      // that is still open for writing, and the text might not have been flushed yet.
      std::ofstream f(sh);
      f << "#!/bin/sh\n" << c.script << "\n";
    }
    // A newly created file has no execute permission, and without it the script could not be
    // started as a shell.
    fs::permissions(sh, fs::perms::owner_all);
    shellx::Probes probes = shellx::RealProbes();
    // Both shell names lead to the script and every other lookup fails, so a real shell on the
    // PATH cannot stand in for it.
    probes.look_path = [sh](std::string_view name) -> base::Result<std::string> {
      if (name == "sh" || name == "bash") return sh.string();
      return base::Fail("not found");
    };
    shellx::Shells shells;
    shells.Configure({.probes = probes});
    // Only the shell that never ends meets the short limit; for the others the limit bounds a
    // broken run, so a slow start on a loaded machine cannot end them early.
    const bool endless = c.error == "signal: killed";
    const auto t0 = std::chrono::steady_clock::now();
    Json j = DoctorShellProbe(shells, endless ? 300ms : 60s);
    // Well above the 300 ms limit and well below the script's 30 s, so passing shows that the
    // deadline ended the command and not the sleep running out.
    if (endless) EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(j["ok"].get<bool>()) << j.dump();
    EXPECT_EQ(j["output"], c.output);
    if (c.error.empty()) {
      EXPECT_FALSE(j.contains("error")) << j.dump();
    } else {
      // The empty default turns a missing key into an ordinary mismatch that prints the object.
      EXPECT_EQ(j.value("error", ""), c.error) << j.dump();
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovrani::cmd
