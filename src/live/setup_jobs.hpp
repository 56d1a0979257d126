#pragma once
// The background model jobs that the setup wizard starts (Ollama pulls, the llama.cpp build):
// a process-wide table, in memory only, where finished jobs stay listed until the process ends.
// The models API lists and starts the same jobs; it takes this table over with its own routes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// A new running job with unknown progress, entered into the table.
std::string NewJob(const std::string& kind, const std::string& target);
void UpdateJob(const std::string& id, const std::string& detail, double progress);
// Ends a job once: "error" with the text as detail, or "done" with progress 1; logs one line.
void FinishJob(const std::string& id, const std::string& error = "", bool failed = false);
// A copy of every job, newest first.
std::vector<ModelJob> ListJobs();
std::optional<ModelJob> FindJob(const std::string& id);

// One Ollama pull into a job (runs on the caller's task until the pull ends). The default pulls
// from base_url; the models API may put its own in place.
using OllamaPullFn = std::function<void(const std::string& job_id, const std::string& model)>;
void SetOllamaPull(OllamaPullFn fn);
void runOllamaPull(const std::string& job_id, const std::string& model);

// The model server's base URL fixed at start: TOVRANI_MODEL_URL, else the local Ollama address.
std::string ModelServerBase();

}  // namespace tovrani::live::setup_jobs
