/*
 * Checks GPU detection on machines made up for each case: files and variables come from maps, and
 * the probe programs are shell scripts that really run. A case fills in a FakeMachine, Probes()
 * turns it into the functions DetectGPU asks, and the answer is compared as a whole record.
 * Programs are looked up in the machine's own folder, so GPU tools installed on the host cannot
 * change a result.
 */
#include "runtime/local/detect.hpp"

#include <map>

#include <gtest/gtest.h>

#include "procgroup/procgroup.hpp"
#include "runtime/local/stubs_test_util.hpp"

namespace local = tovrani::runtime::local;
namespace base = tovrani::base;
using local::testing::TempDir;
using local::testing::WriteExecutable;

namespace {

// A machine whose only probe programs are the stub scripts in one folder, run for real.
struct FakeMachine {
  TempDir bin;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> env;

  void Tool(const std::string& name, const std::string& script) {
    WriteExecutable(bin.path(), name, "#!/bin/sh\n" + script);
  }
  local::DetectProbes Probes() {
    // Starting from the real probes keeps the real run function, so the stubs' output and exit
    // codes pass through actual process handling; the other four are replaced below. Three of
    // those point back into this object, which must outlive the probes and stay in place.
    local::DetectProbes p = local::RealDetectProbes();
    p.file_exists = [this](const std::string& f) { return files.count(f) > 0; };
    p.read_file = [this](const std::string& f) -> base::Result<std::string> {
      auto it = files.find(f);
      if (it == files.end()) return base::Fail("open " + f + ": No such file or directory");
      return it->second;
    };
    std::string dir = bin.path();
    p.look_path = [dir](std::string_view name) { return tovrani::procgroup::LookPath(name, dir); };
    p.getenv = [this](std::string_view k) {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::string() : it->second;
    };
    return p;
  }
};

class DetectTest : public ::testing::Test {
 protected:
};

}  // namespace

TEST_F(DetectTest, ProbeOrder) {
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> setup;
    local::GPU want;
  };
  const Case cases[] = {
      {"nothing at all", [](FakeMachine&) {}, {"cpu", "CPU", 0, ""}},
      {"jetson release file",
       [](FakeMachine& m) {
         m.files["/etc/nv_tegra_release"] = "";
         // The length 26 is 2 spaces, the 22 characters of the name and 2 NULs; without it the
         // string would end at the first NUL. The expected name shows that both kinds of padding
         // are removed.
         m.files["/proc/device-tree/model"] = std::string("  NVIDIA Jetson AGX Orin\0\0", 26);
       },
       {"nvidia-jetson", "NVIDIA Jetson AGX Orin", 999, ""}},
      {"jetson by compatible string, no model name",
       [](FakeMachine& m) { m.files["/proc/device-tree/compatible"] = "nvidia,p3737-0000+p3701-0000nvidia,TEGRA234"; },
       {"nvidia-jetson", "NVIDIA Jetson (Tegra)", 999, ""}},
      {"jetson by tegrastats",
       [](FakeMachine& m) { m.Tool("tegrastats", "exit 0\n"); },
       {"nvidia-jetson", "NVIDIA Jetson (Tegra)", 999, ""}},
      {"nvidia-smi first line",
       [](FakeMachine& m) {
         // The stub exits 7 on other arguments, so a changed query fails the case. Its output
         // starts with a blank line and lists two GPUs: the first non-blank line, trimmed, is the
         // name.
         m.Tool("nvidia-smi",
                "[ \"$1 $2\" = '--query-gpu=name --format=csv,noheader' ] || exit 7\n"
                "printf '\\n  NVIDIA GeForce RTX 4090 \\nNVIDIA A100\\n'\n");
         m.Tool("rocm-smi", "exit 0\n");
       },
       {"nvidia", "NVIDIA GeForce RTX 4090", 999, ""}},
      {"failing nvidia-smi falls through to rocminfo",
       [](FakeMachine& m) {
         m.Tool("nvidia-smi", "echo 'NVIDIA-SMI has failed'; exit 9\n");
         m.Tool("rocminfo", "echo 'Agent 2: gfx1100'\n");
       },
       {"amd", "AMD ROCm GPU", 999, ""}},
      {"rocminfo without gfx, rocm-smi present",
       [](FakeMachine& m) {
         m.Tool("rocminfo", "echo 'Agent 1: CPU'\n");
         // Exit 1 does not matter here: finding rocm-smi on the search path is enough.
         m.Tool("rocm-smi", "exit 1\n");
       },
       {"amd", "AMD GPU (rocm-smi)", 999, ""}},
      {"vulkan skips llvmpipe and takes the next device",
       [](FakeMachine& m) {
         m.Tool("rocminfo", "echo 'Agent 1: CPU'\n");
         m.Tool("vulkaninfo",
                "echo '  deviceName = llvmpipe (LLVM 15.0.6, 256 bits)'\n"
                "echo '  deviceName =   '\n"
                "echo '  deviceName = AMD Radeon RX 7900 XTX (RADV NAVI31)'\n");
       },
       {"vulkan", "AMD Radeon RX 7900 XTX (RADV NAVI31)", 999, ""}},
      {"vulkan software device only",
       [](FakeMachine& m) { m.Tool("vulkaninfo", "echo 'deviceName = llvmpipe'\n"); },
       {"cpu", "CPU", 0, ""}},
      {"empty summary: full listing, line without '='",
       [](FakeMachine& m) {
         // Prints nothing when the first argument is --summary. With no '=' to split at, the whole
         // line is the name, less its leading tab.
         m.Tool("vulkaninfo", "[ \"$1\" = --summary ] && exit 0\necho '\tdeviceName: Intel Arc A770'\n");
       },
       {"vulkan", "deviceName: Intel Arc A770", 999, ""}},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    c.setup(m);
    EXPECT_EQ(local::DetectGPU(m.Probes()), c.want) << c.name;
  }
}

TEST_F(DetectTest, RecommendedLayersAndFix) {
  FakeMachine m;
  m.Tool("nvidia-smi", "echo 'NVIDIA L4'\n");
  // The machine answers 999 by itself, so 999 marks a value that was rejected: 3x is not read as
  // 3. Negative numbers pass unchanged.
  const std::pair<const char*, int> cases[] = {{"", 999},    {"0", 0},     {"-1", -1},
                                               {" 12 ", 12}, {"abc", 999}, {"3x", 999}};
  for (const auto& [value, want] : cases) {
    m.env["TOVRANI_GPU_LAYERS"] = value;
    EXPECT_EQ(local::RecommendedGPULayers(m.Probes()), want) << "'" << value << "'";
  }

  FakeMachine cpu;
  EXPECT_EQ(local::RecommendedGPULayers(cpu.Probes()), 0);
  auto fix = local::FixGPUAccess(base::Context::Background(), cpu.Probes());
  base::json::Json want = {{"ok", true},
                           {"method", "none"},
                           {"gpu", {{"vendor", "cpu"}, {"name", "CPU"}, {"gpuLayers", 0}}},
                           {"next_step", "nothing to fix — the GPU is accessible (or there is none)"}};
  EXPECT_EQ(local::ToJSON(fix), want);
}
