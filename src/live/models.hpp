#pragma once
// The web server's model routes and the background model jobs (Ollama pulls, GGUF downloads).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "brainlog/brainlog.hpp"
#include "net/http.hpp"

namespace tovrani::live {

// One background model job; its fields change only under the job table's mutex.
struct ModelJob {
  std::string id;
  std::string kind;    // "ollama-pull", "gguf-download" or "llamacpp-build"
  std::string target;  // model name, file name or "llama-server"
  std::string status;  // "running", "done" or "error"
  std::string detail;
  double progress = -1;
  int64_t started = 0;
  std::string dest;        // a download's destination file (not shown)
  int64_t created_ns = 0;  // orders jobs of the same second (not shown)
  bool ending = false;     // FinishJob has begun (not shown)
};
base::json::Object ToJSON(const ModelJob& j);

// The one table of model jobs of a web server: the wizard's pulls and build, Add Model's pulls
// and downloads. Finished jobs stay listed until the server stops.
class ModelJobs {
 public:
  // A new running job entered into the table.
  std::shared_ptr<ModelJob> NewJob(const std::string& kind, const std::string& target, const std::string& dest = "");
  // A job that ended keeps its last detail and progress.
  void UpdateJob(const std::shared_ptr<ModelJob>& job, const std::string& detail, double progress);
  // Ends the job once ("error" with the text, or "done") and logs one line.
  void FinishJob(const std::shared_ptr<ModelJob>& job, const std::string& error);
  // Every job, newest first (copies).
  std::vector<ModelJob> ListJobs() const;
  std::shared_ptr<ModelJob> FindJob(const std::string& id) const;
  // A copy of one job taken under the table's lock.
  ModelJob Snapshot(const std::shared_ptr<ModelJob>& job) const;
  // The running download job of a destination, if any.
  std::shared_ptr<ModelJob> RunningDownload(const std::string& dest) const;

  // The activity log that gets the finish lines; null keeps them out of any.
  std::shared_ptr<const brainlog::Log> log;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ModelJob>> jobs_;
};

// One Ollama pull from the model server at base_url into job, on the calling thread.
void RunOllamaPull(const base::Context& ctx, ModelJobs& jobs, const std::string& base_url,
                   const std::shared_ptr<ModelJob>& job, const std::string& model);
// An Ollama pull as the web server runs it: RunOllamaPull, unless a test put its own in place.
using OllamaPullFn = std::function<void(const base::Context& ctx, ModelJobs& jobs, const std::shared_ptr<ModelJob>& job,
                                        const std::string& model)>;

// The folder for downloaded GGUF files, created when missing.
base::Result<std::string> DownloadDir(const base::env::Vars& env);

struct StarterModel {
  std::string id, label;
  double size_gb;
  std::string note;
};
const std::vector<StarterModel>& StarterModels();

// The model hub: its HTTPS base and the host names whose links count as hub downloads.
struct ModelHub {
  std::string base = "https://huggingface.co";
  std::vector<std::string> hosts = {"huggingface.co", "www.huggingface.co", "hf.co"};
};

// The bytes of a download's first four bytes as the refusal shows them: "GGUF"-style text
// with bytes outside 32..126 as ".", and the bracketed decimal list.
std::string MagicText(std::string_view four);

}  // namespace tovrani::live
