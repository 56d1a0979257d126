#pragma once
// The setup wizard's view of the model-job table of live/models.hpp: the same jobs, addressed by
// id. Pulls the wizard starts are listed by /api/models/jobs, and downloads Add Model starts by
// /api/setup/install/status.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/models.hpp"

namespace tovrani::live::setup_jobs {

using ModelJob = live::ModelJob;
nlohmann::ordered_json ToJSON(const ModelJob& j);

// A new running job with unknown progress, entered into the table.
std::string NewJob(const std::string& kind, const std::string& target);
void UpdateJob(const std::string& id, const std::string& detail, double progress);
// Ends a job once: "error" with the text as detail, or "done" with progress 1; logs one line.
void FinishJob(const std::string& id, const std::string& error = "", bool failed = false);
// A copy of every job, newest first.
std::vector<ModelJob> ListJobs();
std::optional<ModelJob> FindJob(const std::string& id);

// One Ollama pull into a job (runs on the caller's task until the pull ends): the models routes'
// pull, unless a test put its own in place.
using OllamaPullFn = std::function<void(const std::string& job_id, const std::string& model)>;
void SetOllamaPull(OllamaPullFn fn);
void runOllamaPull(const std::string& job_id, const std::string& model);

// The model server's base URL fixed at start: TOVRANI_MODEL_URL, else the local Ollama address.
std::string ModelServerBase();

}  // namespace tovrani::live::setup_jobs
