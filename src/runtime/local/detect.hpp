#pragma once
// Which accelerator the machine offers to local model servers.
//
// DetectGPU tries, in order: a Jetson (Tegra) board, nvidia-smi, rocminfo, rocm-smi on the
// search path, a Vulkan device from vulkaninfo, and answers the CPU record otherwise. Nothing is
// cached: every call runs the probes again (each external probe is bounded by a time limit).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrani::runtime::local {

struct GPU {
  std::string Vendor;  // "nvidia-jetson", "nvidia", "amd", "vulkan" or "cpu"
  std::string Name;
  int GPULayers = 0;  // 999 for every GPU kind, 0 for "cpu"
  std::string Note;   // detection leaves it empty
  bool operator==(const GPU&) const = default;
};
// {"vendor","name","gpuLayers"[,"note"]}
base::json::Json ToJSON(const GPU& g);
// The same record with its keys in that order, for replies that show it as it is declared.
base::json::Object ToRecord(const GPU& g);

struct GPUAccessProblem {
  std::string Driver, Node, Group, User;
};

struct GPUAccessFix {
  bool OK = false;
  std::string Method;
  std::string Command;
  std::string Error;
  std::optional<GPUAccessProblem> Problem;
  GPU Gpu;  // JSON key "gpu"
  std::string NextStep;
};
// {"ok","method"[,"command"][,"error"][,"problem"],"gpu"[,"next_step"]}
base::json::Json ToJSON(const GPUAccessFix& f);

// What detection asks of the system (tests give a fake machine).
struct DetectProbes {
  std::function<bool(const std::string&)> file_exists;
  std::function<base::Result<std::string>(const std::string&)> read_file;
  std::function<base::Result<std::string>(std::string_view)> look_path;
  // Runs a found program hidden and returns its standard output; a non-zero exit, a start
  // failure or running past the time limit is an error.
  std::function<base::Result<std::string>(const std::string& program, const std::vector<std::string>& args)> run;
  std::function<std::string(std::string_view)> getenv;
};
DetectProbes RealDetectProbes();

GPU DetectGPU(const DetectProbes& probes = RealDetectProbes());
// TOVRANI_GPU_LAYERS when it is a decimal integer (any value), else DetectGPU's layer count.
int RecommendedGPULayers(const DetectProbes& probes = RealDetectProbes());
// Nothing to repair on this platform: ok, method "none", the detection result.
GPUAccessFix FixGPUAccess(const base::Context& ctx, const DetectProbes& probes = RealDetectProbes());

}  // namespace tovrani::runtime::local
