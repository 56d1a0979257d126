#include "runtime/local/detect.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "procgroup/procgroup.hpp"
#include "shellx/shellx.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::runtime::local {

using base::json::Json;

namespace {

// A probe that hangs (a wedged driver) must not hold up a server start for ever.
constexpr auto kProbeLimit = std::chrono::seconds(15);

std::string FirstLine(std::string_view out) {
  std::string_view t = base::TrimSpace(out);
  auto nl = t.find('\n');
  if (nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(base::TrimSpace(t));
}

bool HasTegraWords(std::string_view content) {
  std::string lower = base::ToLower(content);
  return base::Contains(lower, "tegra") || base::Contains(lower, "jetson") || base::Contains(lower, "orin");
}

bool IsJetson(const DetectProbes& p) {
  if (p.file_exists("/etc/nv_tegra_release")) return true;
  for (const char* f : {"/proc/device-tree/model", "/proc/device-tree/compatible"}) {
    auto content = p.read_file(f);
    if (content && HasTegraWords(*content)) return true;
  }
  return p.look_path("tegrastats").has_value();
}

std::string JetsonName(const DetectProbes& p) {
  auto content = p.read_file("/proc/device-tree/model");
  if (!content) return "NVIDIA Jetson (Tegra)";
  std::string s = *content;
  while (!s.empty() && s.back() == '\0') s.pop_back();
  std::string name(base::TrimSpace(s));
  return name.empty() ? "NVIDIA Jetson (Tegra)" : name;
}

// Runs a program only when it is on the search path.
base::Result<std::string> RunFound(const DetectProbes& p, std::string_view name, const std::vector<std::string>& args) {
  auto path = p.look_path(name);
  if (!path) return base::Fail(path.error());
  return p.run(*path, args);
}

std::optional<std::string> VulkanDevice(const DetectProbes& p) {
  if (!p.look_path("vulkaninfo")) return std::nullopt;
  auto out = RunFound(p, "vulkaninfo", {"--summary"});
  if (!out || base::TrimSpace(*out).empty()) {
    out = RunFound(p, "vulkaninfo", {});
    if (!out) return std::nullopt;
  }
  for (const auto& line : base::Split(*out, "\n")) {
    if (!base::Contains(line, "deviceName")) continue;
    auto eq = line.find('=');
    std::string name(
        base::TrimSpace(eq == std::string::npos ? std::string_view(line) : std::string_view(line).substr(eq + 1)));
    if (name.empty() || base::Contains(base::ToLower(name), "llvmpipe")) continue;
    return name;
  }
  return std::nullopt;
}

}  // namespace

DetectProbes RealDetectProbes() {
  DetectProbes p;
  p.file_exists = [](const std::string& f) {
    struct stat st {};
    return ::stat(f.c_str(), &st) == 0;
  };
  p.read_file = [](const std::string& f) { return base::ReadFile(f); };
  p.look_path = [](std::string_view name) { return toolpath::Process().LookPath(name); };
  p.run = [](const std::string& program, const std::vector<std::string>& args) -> base::Result<std::string> {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProbeLimit);
    procgroup::Command cmd;
    cmd.context = ctx;
    cmd.path = program;
    cmd.args = args;
    cmd.env = toolpath::Process().Environ();
    shellx::Hide(&cmd);
    procgroup::ConfigureCancel(&cmd);
    auto [out, st] = procgroup::Output(std::move(cmd));
    if (!st) return base::Fail(st.error());
    return out;
  };
  p.getenv = [](std::string_view name) { return base::env::GetOr(name); };
  return p;
}

GPU DetectGPU(const DetectProbes& p) {
  if (IsJetson(p)) return GPU{"nvidia-jetson", JetsonName(p), 999, ""};
  if (auto out = RunFound(p, "nvidia-smi", {"--query-gpu=name", "--format=csv,noheader"})) {
    std::string name = FirstLine(*out);
    if (!name.empty()) return GPU{"nvidia", name, 999, ""};
  }
  if (auto out = RunFound(p, "rocminfo", {}); out && base::Contains(*out, "gfx")) {
    return GPU{"amd", "AMD ROCm GPU", 999, ""};
  }
  if (p.look_path("rocm-smi")) return GPU{"amd", "AMD GPU (rocm-smi)", 999, ""};
  if (auto dev = VulkanDevice(p)) return GPU{"vulkan", *dev, 999, ""};
  return GPU{"cpu", "CPU", 0, ""};
}

int RecommendedGPULayers(const DetectProbes& p) {
  std::string v(base::TrimSpace(p.getenv("TOVRANI_GPU_LAYERS")));
  if (!v.empty()) {
    std::string_view digits = v;
    if (digits[0] == '+') digits.remove_prefix(1);  // a sign is part of a decimal integer
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return n;
  }
  return DetectGPU(p).GPULayers;
}

GPUAccessFix FixGPUAccess(const base::Context&, const DetectProbes& probes) {
  GPUAccessFix f;
  f.OK = true;
  f.Method = "none";
  f.Gpu = DetectGPU(probes);
  f.NextStep = "nothing to fix — the GPU is accessible (or there is none)";
  return f;
}

Json ToJSON(const GPU& g) {
  Json j = {{"vendor", g.Vendor}, {"name", g.Name}, {"gpuLayers", g.GPULayers}};
  if (!g.Note.empty()) j["note"] = g.Note;
  return j;
}

base::json::Object ToRecord(const GPU& g) {
  base::json::Object o;
  o.Add("vendor", g.Vendor).Add("name", g.Name).Add("gpuLayers", g.GPULayers);
  if (!g.Note.empty()) o.Add("note", g.Note);
  return o;
}

Json ToJSON(const GPUAccessFix& f) {
  Json j = {{"ok", f.OK}, {"method", f.Method}, {"gpu", ToJSON(f.Gpu)}};
  if (!f.Command.empty()) j["command"] = f.Command;
  if (!f.Error.empty()) j["error"] = f.Error;
  if (f.Problem) {
    j["problem"] = {{"driver", f.Problem->Driver},
                    {"node", f.Problem->Node},
                    {"group", f.Problem->Group},
                    {"user", f.Problem->User}};
  }
  if (!f.NextStep.empty()) j["next_step"] = f.NextStep;
  return j;
}

}  // namespace tovrani::runtime::local
