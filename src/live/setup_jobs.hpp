#pragma once
// The background model jobs that the setup wizard starts (Ollama pulls, the llama.cpp build).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"

namespace tovrani::live::setup_jobs {

struct ModelJob {
  std::string id;      // kind + "-" + Unix nanoseconds
  std::string kind;    // "ollama-pull", "gguf-download", "llamacpp-build"
  std::string target;  // the model name, file name or "llama-server"
  std::string status;  // "running", "done", "error"
  std::string detail;
  double progress = -1;
  int64_t started = 0;  // Unix seconds
};
nlohmann::ordered_json ToJSON(const ModelJob& j);

// The jobs of one web server, in memory only; finished jobs stay listed until it stops.
class Table {
 public:
  // A new running job with unknown progress; answers its id.
  std::string NewJob(const std::string& kind, const std::string& target);
  void UpdateJob(const std::string& id, const std::string& detail, double progress);
  // Ends a job once: "error" with the text as detail, or "done" with progress 1; logs one line.
  void FinishJob(const std::string& id, const std::string& error = "", bool failed = false);
  // A copy of every job, newest first.
  std::vector<ModelJob> ListJobs() const;
  std::optional<ModelJob> FindJob(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ModelJob> jobs_;
};

// One Ollama pull into a job of the table (runs on the caller's task until the pull ends).
using OllamaPullFn = std::function<void(const base::Context& ctx, Table& jobs, const std::string& job_id,
                                        const std::string& model)>;
// The default: a streamed pull from the model server at base_url.
void PullFromModelServer(const base::Context& ctx, Table& jobs, const std::string& base_url, const std::string& job_id,
                         const std::string& model);

}  // namespace tovrani::live::setup_jobs
