#include "live/setup_jobs.hpp"

#include <mutex>

#include "base/env.hpp"
#include "base/strings.hpp"

namespace tovrani::live::setup_jobs {

namespace {

std::mutex g_mu;
OllamaPullFn g_pull;

}  // namespace

nlohmann::ordered_json ToJSON(const ModelJob& j) { return live::ToJSON(j); }

std::string NewJob(const std::string& kind, const std::string& target) { return live::NewJob(kind, target)->id; }

void UpdateJob(const std::string& id, const std::string& detail, double progress) {
  if (auto job = live::FindJob(id)) live::UpdateJob(job, detail, progress);
}

void FinishJob(const std::string& id, const std::string& error, bool failed) {
  auto job = live::FindJob(id);
  if (!job) return;
  // A failure always carries a text, so the job never reads as done.
  live::FinishJob(job, failed && error.empty() ? std::string("failed") : failed ? error : std::string());
}

std::vector<ModelJob> ListJobs() { return live::ListJobs(); }

std::optional<ModelJob> FindJob(const std::string& id) {
  auto job = live::FindJob(id);
  if (!job) return std::nullopt;
  return live::SnapshotJob(job);
}

void SetOllamaPull(OllamaPullFn fn) {
  std::lock_guard lk(g_mu);
  g_pull = std::move(fn);
}

void runOllamaPull(const std::string& job_id, const std::string& model) {
  OllamaPullFn fn;
  {
    std::lock_guard lk(g_mu);
    fn = g_pull;
  }
  if (fn) return fn(job_id, model);
  if (auto job = live::FindJob(job_id)) live::RunOllamaPull(job, model);
}

std::string ModelServerBase() {
  static const std::string base = [] {
    std::string s(base::TrimSpace(base::env::GetOr("TOVRANI_MODEL_URL")));
    if (s.empty()) s = "http://127.0.0.1:11434";
    while (base::HasSuffix(s, "/")) s.pop_back();
    return s;
  }();
  return base;
}

}  // namespace tovrani::live::setup_jobs
