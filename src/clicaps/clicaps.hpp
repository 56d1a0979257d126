#pragma once
// Which reasoning-effort levels the installed coding-agent CLIs accept, found by asking the
// executables themselves, cached per CLI, model and executable in memory and in cli_caps.json,
// and checked before a CLI turn starts.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::clicaps {

struct Level {
  std::string Name;         // "name": the value passed to the CLI
  std::string Description;  // "description", omitted when empty
  bool operator==(const Level&) const = default;
};

struct Effort {
  std::string Provider;       // "provider"
  std::string Model;          // "model", omitted when empty
  std::string Source;         // "source": cli_probe, model_list_rpc, shipped_default, unsupported
  std::vector<Level> Levels;  // "levels", null when none
  std::string Default;        // "default", omitted when empty
  std::string BinaryID;       // "binary_id"
  std::string Version;        // "version", omitted when empty
  std::string ProbeError;     // "probe_error", omitted when empty
  base::SysTime ProbedAt{};   // "probed_at"

  bool Discovered() const { return Source == "cli_probe" || Source == "model_list_rpc"; }
  std::vector<std::string> Names() const;
  // Whether some level has this name (trimmed, any letter case); a blank name never is.
  bool Supports(std::string_view name) const;
  base::json::Object ToJSON() const;
  static std::optional<Effort> FromJSON(const base::json::Json& v);
};

// The error of a CLI without an effort control.
const base::Error& NoEffortControl();

// The fallback: shipped_default with low, medium, high, xhigh for claude and codex; unsupported
// with no levels for any other name.
Effort ShippedFallback(std::string_view name, std::string_view model);
// "<path>|<size>|<mtime ns>", or "<path>|stat-failed".
std::string BinaryID(const std::string& path);

// ---- store ----

class Store {
 public:
  virtual ~Store() = default;
  // The saved answers; nullopt when there is no usable file.
  virtual base::Result<std::optional<std::map<std::string, Effort>>> Load() = 0;
  virtual base::Status Save(const std::map<std::string, Effort>& efforts) = 0;
};

// cli_caps.json: {version 1, written, efforts}; a file of another version is ignored.
class FileStore final : public Store {
 public:
  explicit FileStore(std::string path) : Path(std::move(path)) {}
  base::Result<std::optional<std::map<std::string, Effort>>> Load() override;
  base::Status Save(const std::map<std::string, Effort>& efforts) override;

  const std::string Path;

 private:
  std::mutex mu_;
};
std::shared_ptr<FileStore> NewFileStore(const std::string& path);

// ---- runner ----

struct RunOutput {
  std::string Stdout;
  std::string Stderr;
  base::Status Err;  // a non-zero exit status counts as a failure
};
struct ServeOutput {
  std::vector<std::string> Lines;
  base::Status Err;
};

// One model as a CLI lists it.
struct ListedModel {
  std::string ID, Label;
  std::vector<std::string> Levels;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunOutput Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) = 0;
  // Starts program, writes input to it and collects its output lines up to the first one for
  // which stop says yes (or the end of its output); the process is ended before it returns.
  virtual ServeOutput Serve(const base::Context& ctx, std::string_view input,
                            const std::function<bool(std::string_view)>& stop, const std::string& program,
                            const std::vector<std::string>& args) = 0;
};

// Runs the CLIs as child processes (through the CLI launcher) with the search path's environment.
class ExecRunner final : public Runner {
 public:
  // path: where a bare program name is found and what the program is given; null: the program's own.
  explicit ExecRunner(std::shared_ptr<toolpath::Search> path = nullptr) : path_(std::move(path)) {}
  RunOutput Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) override;
  ServeOutput Serve(const base::Context& ctx, std::string_view input, const std::function<bool(std::string_view)>& stop,
                    const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::shared_ptr<toolpath::Search> path_;
};

// ---- prober ----

class Prober {
 public:
  std::shared_ptr<clicaps::Runner> Runner;
  std::function<base::SysTime()> Now;                        // absent: the system clock
  std::shared_ptr<clicaps::Store> Store;                     // absent: nothing is loaded or saved
  std::chrono::milliseconds Timeout{0};                      // of one probe; zero or less: 20 s
  std::optional<std::vector<std::string>> ClaudeCandidates;  // absent: {"ultracode"}

  // The levels of the CLI at path. Every answer comes back; the error is only ever
  // NoEffortControl (an unsupported CLI). Discovered answers are cached; concurrent askers of
  // one key share one probe.
  std::pair<Effort, base::Status> EffortFor(const base::Context& ctx, const std::string& name, const std::string& model,
                                            const std::string& path);
  // The effort gate: whether effort may be passed, and a note for the user.
  std::pair<bool, std::string> Validate(const base::Context& ctx, const std::string& name, const std::string& model,
                                        const std::string& path, const std::string& effort);
  // Gives the prober its store (used at start, before lookups).
  void SetStore(std::shared_ptr<clicaps::Store> store);
  // The models the Codex at path lists over model/list (hidden ones left out), with their levels;
  // a successful answer is kept for that binary.
  base::Result<std::vector<ListedModel>> CodexModels(const base::Context& ctx, const std::string& path);

 private:
  struct flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Effort answer;
  };
  Effort probe(const base::Context& ctx, const std::string& name, const std::string& model_key, const std::string& path,
               const std::string& binary_id);
  Effort probeClaude(const base::Context& ctx, const std::string& path, base::Status& err);
  Effort probeCodex(const base::Context& ctx, const std::string& path, const std::string& model_key, base::Status& err);
  bool claudeAccepts(const base::Context& ctx, const std::string& path, const std::string& value);
  base::SysTime now() const;
  std::chrono::milliseconds timeout() const;
  std::vector<std::string> candidates() const;
  void loadLocked();
  void saveLocked();

  std::mutex mu_;
  std::map<std::string, Effort> cache_;
  bool loaded_ = false;
  std::map<std::string, std::shared_ptr<flight>> inflight_;
  std::map<std::string, std::vector<ListedModel>> listed_;  // by binary id
};

// The process-wide prober: an ExecRunner, and the store Configure gives it.
Prober& Std();
// Gives the process-wide prober <dir>/cli_caps.json; an empty folder changes nothing.
void Configure(const std::string& data_dir);
// The levels of the CLI installed on path; a CLI not on it gives {name, "unsupported"} and
// NoEffortControl.
std::pair<Effort, base::Status> Lookup(const base::Context& ctx, toolpath::Search& path, const std::string& name,
                                       const std::string& model);
// The models of the Codex on path's model/list; fails when it is not on path or does not answer.
base::Result<std::vector<ListedModel>> CodexModelList(const base::Context& ctx, toolpath::Search& path);
// The effort gate of CLI turns, asked of prober (the process-wide one unless given); a CLI not
// on path lets every effort through.
std::pair<bool, std::string> Check(const base::Context& ctx, toolpath::Search& path, const std::string& name,
                                   const std::string& model, const std::string& effort, Prober& prober = Std());

// ---- helpers, exposed for tests ----

// The value list of a "Valid values: a, b, and c." text.
std::vector<std::string> parseValidValues(std::string_view text);
// First of each name (lower case), then the listed names in the order given, the rest by name.
std::vector<Level> sortedUnique(std::vector<Level> levels, const std::vector<std::string>& order);
// The cache key of a CLI, model key and binary id.
std::string cacheKey(std::string_view name, std::string_view model_key, std::string_view binary_id);

}  // namespace tovrani::clicaps
