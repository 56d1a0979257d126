/*
 * Keeps a mutex-guarded table of background jobs in memory and feeds one of its jobs from a
 * streamed Ollama pull. NewJob enters a job as running, UpdateJob changes its detail and progress,
 * and FinishJob ends it; from then on both calls ignore that id. The pull needs an id that is
 * already in the table and reports its outcome only there, so each of its return paths goes
 * through FinishJob. ListJobs and FindJob hand out copies, which stay valid after the lock is
 * released.
 */
#include "live/setup_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "live/live.hpp"
#include "net/http_client.hpp"

namespace tovrani::live::setup_jobs {

namespace {

// A stream line of the pull is a short JSON object; anything longer is not Ollama speaking.
constexpr std::size_t kMaxLine = 64 * 1024;

}  // namespace

void PullFromModelServer(const base::Context& ctx, Table& jobs, const std::string& base, const std::string& id,
                         const std::string& model) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/pull";
  req.header.Set("Content-Type", "application/json");
  req.body = nlohmann::json{{"name", model}, {"stream", true}}.dump();
  net::Client client;
  client.timeout = std::chrono::hours(2);
  auto resp = client.Do(ctx, req);
  if (!resp) return jobs.FinishJob(id, "cannot reach ollama at " + base + ": " + resp.error().Message(), true);
  if (resp->status >= 400) {
    const std::string body(base::TrimSpace(resp->ReadUpTo(4096)));
    resp->Close();
    return jobs.FinishJob(id, "ollama pull: HTTP " + std::to_string(resp->status) + " " + body, true);
  }
  std::string buf;
  std::string failure;
  bool done = false;
  // Answers true to read on and false to stop. Why it stopped is left in failure or done, which
  // the code after the stream looks at.
  auto handle_line = [&](std::string_view line) {
    if (base::TrimSpace(line).empty()) return true;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      failure = "invalid character in ollama pull stream";
      return false;
    }
    const std::string err = j.value("error", std::string());
    if (!err.empty()) {
      failure = err;
      return false;
    }
    const std::string status = j.value("status", std::string());
    const double total = j.value("total", 0.0);
    // A line with total 200 and completed 50 gives 0.25. A line without a total gives -1, the
    // value for unknown progress, and also avoids a division by zero.
    jobs.UpdateJob(id, status, total > 0 ? j.value("completed", 0.0) / total : -1);
    if (status == "success") done = true;
    return !done;
  };
  auto st = resp->Stream([&](std::string_view chunk) {
    buf.append(chunk);
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      if (!handle_line(std::string_view(buf).substr(0, nl))) return false;
      buf.erase(0, nl + 1);
    }
    // Complete lines are already taken out here, so the limit applies to the unfinished rest and
    // not to a large chunk of many short lines.
    if (buf.size() > kMaxLine) {
      failure = "ollama pull: stream line too long";
      return false;
    }
    return true;
  });
  resp->Close();
  // The last line may arrive without a newline. The checks on failure and done matter because a
  // line that stopped the stream is still in buf and would otherwise be handled twice.
  if (failure.empty() && !done && !buf.empty()) handle_line(buf);
  if (!failure.empty()) return jobs.FinishJob(id, failure, true);
  // A stream error no longer counts once "success" was read; the model is then complete even if
  // the connection ends badly.
  if (!done && !st) return jobs.FinishJob(id, st.error().Message(), true);
  jobs.FinishJob(id);
}

nlohmann::ordered_json ToJSON(const ModelJob& j) {
  // Whole fractions (-1, 0, 1) are written as integers, as the shortest number form has them.
  nlohmann::ordered_json progress = j.progress;
  if (j.progress == static_cast<double>(static_cast<int64_t>(j.progress))) progress = static_cast<int64_t>(j.progress);
  return {{"id", j.id},         {"kind", j.kind},     {"target", j.target}, {"status", j.status},
          {"detail", j.detail}, {"progress", progress}, {"started", j.started}};
}

std::string Table::NewJob(const std::string& kind, const std::string& target) {
  const auto now = std::chrono::system_clock::now();
  ModelJob j;
  j.kind = kind;
  j.target = target;
  j.status = "running";
  j.started = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The lock covers both the search for a free id and the insertion, so two callers cannot settle
  // on the same id.
  std::lock_guard lk(mu_);
  // Two jobs of one kind in the same nanosecond would share an id; the later one moves on.
  while (jobs_.contains(kind + "-" + std::to_string(ns))) ++ns;
  j.id = kind + "-" + std::to_string(ns);
  jobs_[j.id] = j;
  return j.id;
}

void Table::UpdateJob(const std::string& id, const std::string& detail, double progress) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  // A progress line that arrives after the end must not overwrite the error text or the final
  // progress.
  if (it == jobs_.end() || it->second.status != "running") return;
  it->second.detail = detail;
  it->second.progress = progress;
}

void Table::FinishJob(const std::string& id, const std::string& error, bool failed) {
  std::string line, level;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.status != "running") return;
    ModelJob& j = it->second;
    if (failed) {
      j.status = "error";
      j.detail = error;
      level = "error";
      line = j.kind + " " + j.target + ": " + error;
    } else {
      j.status = "done";
      j.progress = 1;
      level = "info";
      line = j.kind + " " + j.target + " complete";
    }
  }
  // The text is built under the lock but logged after it is released, so other users of the table
  // do not wait for the log.
  Logf("models", level, line);
}

std::vector<ModelJob> Table::ListJobs() const {
  std::vector<ModelJob> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, j] : jobs_) out.push_back(j);
  }
  // Start times are whole seconds, so ties are common. The stable sort leaves jobs of the same
  // second in the map's id order, for example "gguf-download-..." before "ollama-pull-...".
  std::stable_sort(out.begin(), out.end(), [](const ModelJob& a, const ModelJob& b) { return a.started > b.started; });
  return out;
}

std::optional<ModelJob> Table::FindJob(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovrani::live::setup_jobs
