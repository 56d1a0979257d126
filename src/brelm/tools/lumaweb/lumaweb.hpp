#pragma once
// The code graph of one project root: a SQLite database of its files, the symbols of its
// source files, heuristic call edges between symbols and embedding vectors of symbol chunks,
// answered through ten "lumaweb_*" tools by Store::Handle.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "base/taskgroup.hpp"

namespace tovrani::brelm::tools::lumaweb {

using Json = base::json::Json;
using Db = base::sqlite::Db;

// ---- Symbols and scrubbing ----

struct Symbol {
  std::string Name;
  std::string Kind;  // "function", "method" or "class"
  std::string File;
  int Line = 0;
  std::string Parent;
  std::string Sig;
};

// The language key of a source path ("python", "go", …), or empty.
std::string langOfPath(std::string_view path);
// The definitions of one source text, in pattern order.
std::vector<Symbol> extract(std::string_view text, const std::string& path, std::string_view lang);

// Carried from one line of a file to the next.
struct ScrubState {
  bool block = false;  // inside /* … */
  char raw = 0;        // '`' inside a raw string
  char triple = 0;     // '"' or '\'' inside a triple-quoted string
};
// The line with every byte of a comment or string literal turned into a space.
std::string scrubLine(std::string_view lang, std::string_view line, ScrubState& st);
// As scrubLine, into out (its buffer is reused).
void scrubLineInto(std::string_view lang, std::string_view line, ScrubState& st, std::string& out);
std::vector<std::string> scrubLines(std::string_view lang, const std::vector<std::string>& lines);
// The names of the calls a scrubbed line makes, in order: each match of \b(\w{3,})\s*\( (capture 1).
void forEachCallName(std::string_view line, const std::function<void(std::string_view)>& fn);
// The calls of a whole source text, line by line (lines counted from 1, split at "\n", scrubbed
// for lang with the state carried from line to line): fn(line, name).
void forEachCall(std::string_view text, std::string_view lang,
                 const std::function<void(int64_t, std::string_view)>& fn);

// ---- Embeddings ----

struct EmbedEndpoint {
  std::string URL;
  std::string Model;
  std::string Shape;  // "ollama" or "openai"
};

using Vector = std::vector<float>;

// SHA-1 of text as 40 lower-case hex digits.
std::string hashText(std::string_view text);
std::vector<std::string> tokens(std::string_view text);
void normalize(Vector& v);
Vector embed(std::string_view text);
// Little-endian 32-bit floats of a stored blob.
Vector vecOf(std::string_view blob);  // the 512-float hashed bag of words
// The blob of a vector: its floats in little-endian order.
std::string blobOf(const Vector& v);
// The dot product in double precision; 0 for vectors of different lengths.
double dot(const Vector& a, const Vector& b);
Vector meanPool(const std::vector<Vector>& vs);
// Byte windows of at most 1800 bytes, a new one every 1600.
std::vector<std::string> embedWindows(std::string_view text);
bool looksEmbed(std::string_view model);
std::string DetectShape(const std::string& url, std::chrono::milliseconds timeout);
base::Result<std::vector<Vector>> Embed(const EmbedEndpoint& ep, std::chrono::milliseconds timeout,
                                        const std::vector<std::string>& texts);
std::string installedEmbedder(const std::string& ollama_url, const std::string& wanted,
                              const base::Context& ctx = base::Context::Background());
bool pullModel(const std::string& ollama_url, const std::string& model,
               const base::Context& ctx = base::Context::Background());
// An embedding model on the Ollama server: an installed one, else "all-minilm" pulled; or empty.
// Cancelling ctx ends a pull in progress.
std::string EnsureEmbedModel(const std::string& ollama_url, const base::Context& ctx = base::Context::Background());

// ---- Store ----

// Starts or finds the managed embedding server: {url, model} or an error.
using ManagedEmbedderFn = std::function<base::Result<std::pair<std::string, std::string>>()>;
// Whether the managed embedding server already runs: {url, model, running}.
using RunningProbeFn = std::function<std::tuple<std::string, std::string, bool>()>;
// The names of one folder (no "." or ".."); an error when it cannot be listed.
using ListDirFn = std::function<base::Result<std::vector<std::string>>(const std::string& dir)>;

struct manifestStat {
  int64_t size = 0;
  int64_t mtime = 0;
};

struct nodeRow {
  std::string ID, Kind, Name, Qual, File, Lang, Sig;
  int64_t Line = 0;
};

// One ranked candidate of the context and explore tools.
struct scored {
  nodeRow n;
  std::string code;
  double score = 0;
};

// The query's vector for one call: neural when the embedder answered, degraded when it failed.
struct queryVec {
  Vector v;
  bool neural = false;
  bool degraded = false;
};

// The worker threads of an index pass; one may serve every shard of a sharded pass.
class WorkPool;
std::shared_ptr<WorkPool> newWorkPool();

// Signalled once when an index pass ends; carries the pass's result.
struct BuildSignal {
  bool fired = false;
  Json result;
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Filled by the holder before first use.
  std::string Root;
  std::string OllamaURL;
  std::string EmbedModel;
  std::string EndpointURL;
  std::string EndpointModel;
  ManagedEmbedderFn Managed;
  RunningProbeFn Running;  // the running probe; absent where not wired
  std::string DBPath;
  // The system's data folder: a walk never enters it, wherever it lies in the root (it holds the
  // databases this process has open and the user's keys). Empty: none.
  std::string DataDir;
  std::string RuntimePref;
  std::chrono::milliseconds EmbedTimeout{0};
  // Seams for tests: the clock of the probe retry, the walk limits and the folder reader.
  std::function<std::chrono::steady_clock::time_point()> Now;
  int64_t MaxEntries = 100000;
  int64_t ShardEntries = 25000;
  ListDirFn ListDir;
  // The shard layer: at most this many child stores, and the tiers of the tiered tools.
  std::size_t MaxShardKids = 32;
  std::size_t TierSize = 5;
  int TierRounds = 3;
  double FoundScore = 0.55;
  // Set on shard children only: a pass takes only the files directly in the root, and is
  // cancelled when the hook answers true.
  bool walkSkipSubdirs = false;
  std::function<bool()> cancelHook;
  // A finished pass hands the memory it freed back to the system; a holder whose process ends
  // with the pass (the standalone command) turns it off.
  bool ReleaseAfterPass = true;

  Json Handle(const std::string& tool, const Json& args);
  bool SetRoot(std::string_view path);
  std::string root() const;
  base::Result<std::shared_ptr<Db>> open();

  // Embeddings.
  bool embedReady();
  std::string embedder();
  void SetEndpoint(std::string_view url, std::string_view model);
  Json EmbedderInfo();
  base::Result<std::vector<Vector>> neuralEmbed(const std::vector<std::string>& texts);
  std::pair<Vector, bool> vectorFor(const std::string& chunk, const nodeRow& node);
  std::string warmVectors();
  // Waits until no warm-up of this store runs (tests, shutdown).
  void waitWarm();

  // Index passes.
  Json indexTool(const Json& args);
  Json runIndex(const std::string& root, bool confirm, const std::string& scan);
  // Waits until no index pass of this store runs.
  void waitIndex();

  // Whether the folder full, named name, is the data folder (compared by device and inode).
  bool isDataDir(const std::string& full, std::string_view name) const;
  // Shards: the child store of one top-level folder of root ("." for its loose files), and
  // closing every child (a re-root does).
  std::shared_ptr<Store> child(const std::string& root, const std::string& rel);
  void closeShardKids();

 private:
  friend class Pass;
  Json statusTool();
  Json searchTool(const std::string& query, const std::string& kind, int64_t limit);
  Json nodeTool(const std::string& symbol, bool code);
  Json neighborTool(const std::string& symbol, int64_t limit, bool callers);
  Json impactTool(const std::string& symbol, int64_t depth);
  Json filesTool(int64_t limit);
  Json contextTool(const std::string& query, int64_t budget);
  Json exploreTool(const std::string& query, int64_t limit);
  // The sharded root: its pass, its activation and every tool but the index across the shards.
  Json shardedIndex(const std::string& root, const std::string& scan);
  bool unchangedShard(Store& kid, WorkPool& pool, const std::string& stamp, bool neural, const std::string& scan);
  void stampShard(Db& atlas, const std::string& rel, Store& kid);
  // A pass on the workers of lent (its own when null).
  Json runIndex(const std::string& root, bool confirm, const std::string& scan, WorkPool* lent);
  // Gives a child this store's embedder probe, so that a shard's pass asks no server itself;
  // true when a neural embedder is ready.
  bool shareProbe(Store& kid);
  // The digest of the tree's files as the stat check sees them (paths, sizes, times); empty when
  // the walk fails or a file goes while it is looked at. Compares with inventoryDigest.
  std::string listingDigest(WorkPool& pool);
  base::Status activateShards(const std::string& root);
  void updateAtlasRow(Db& atlas, const std::string& root, const std::string& rel, Store& kid, bool changed);
  std::vector<std::string> shardRank(const std::string& root, const Vector& v);
  Json shardedQuery(const std::string& tool, const Json& args);
  Json fanoutMerge(const std::string& tool, const Json& args, const std::string& key, int64_t limit, bool stopEarly);
  Json fanoutImpact(const Json& args);
  Json tieredContext(const std::string& query, int64_t budget);
  Json tieredExplore(const std::string& query, int64_t limit);
  Json shardedStatus();
  void closeDB();
  std::vector<scored> vectorSeeds(Db& db, const Vector& query, int64_t k, const std::set<std::string>& exclude);
  queryVec queryVector(const std::string& query);
  base::Result<std::vector<scored>> rankCandidates(const std::string& query, int64_t hits, bool penalty, queryVec& qv);
  base::Result<std::vector<nodeRow>> searchDB(const std::string& query, const std::string& kind, int64_t limit);
  base::Result<std::vector<Json>> neighbors(const std::string& symbol, bool callers, int64_t limit);

  EmbedEndpoint resolveEndpoint();
  std::chrono::steady_clock::time_point now() const;
  Json progressLocked() const;
  // The build's state in one look: whether one runs, its progress, and the last index's record.
  struct BuildSnapshot {
    bool running = false;
    Json progress, last;
  };
  BuildSnapshot buildSnapshot();
  void setPhase(const std::string& phase);
  void finishBuild(Json result, const std::shared_ptr<BuildSignal>& done);
  Json cancelResult(const std::string& root, bool confirm);
  base::Result<std::vector<std::string>> listDir(const std::string& dir) const;

  bool shardChild = false;  // made by child(): its pass time is kept in the atlas
  mutable std::mutex mu;
  std::shared_ptr<Db> db;
  bool embedProbed = false;
  std::chrono::steady_clock::time_point probedAt{};
  EmbedEndpoint endpoint;
  bool warming = false;
  std::condition_variable warmCv;
  bool building = false;
  std::string buildPhase;
  int64_t buildFiles = 0;
  std::chrono::steady_clock::time_point buildStart{};
  std::shared_ptr<BuildSignal> buildDone;
  std::condition_variable buildCv;
  Json lastIndex;
  mutable std::shared_mutex rootMu;
  std::mutex shardMu;
  std::map<std::string, std::shared_ptr<Store>> shardKids;
  // Index passes and warm-ups; declared last so it stops before the state they touch goes.
  base::TaskGroup tasks;
};

// Shared by the tools.
// Rows of files, nodes and edges; a failing count reads 0.
std::array<int64_t, 3> graphCounts(Db& db);
std::string ftsQuery(std::string_view text);
base::Result<std::vector<nodeRow>> nodesByName(Db& db, const std::string& name);
base::Result<std::vector<nodeRow>> nodesByID(Db& db, const std::string& id);
std::map<std::string, std::vector<int64_t>> nextLineByFile(Db& db);
// The same for a few files only: a call that cuts a handful of chunks need not read every node.
std::map<std::string, std::vector<int64_t>> nextLineByFile(Db& db, const std::set<std::string>& files);
int64_t endLineOf(const std::map<std::string, std::vector<int64_t>>& next, const nodeRow& n);
std::optional<std::vector<std::string>> fileLines(const std::string& root, const std::string& path);
// One open, one fstat and one read of a regular file (never through a link) of at most max bytes.
enum class ReadOutcome { kOk, kNoOpen, kNotRegular, kTooBig, kReadError };
ReadOutcome readRegular(const std::string& path, std::size_t max, struct stat& st, std::string& out);
std::string chunkFromLines(const std::optional<std::vector<std::string>>& lines, int64_t end, const nodeRow& n);
base::Result<std::shared_ptr<Db>> OpenDBAt(const std::string& path);
// The digest of a database's inventory in the form of listingDigest; empty when its edges are
// dirty or it cannot be read.
std::string inventoryDigest(Db& db);
bool dangerousRoot(const std::string& path);
// A folder name every walk passes over (".git", "node_modules", hidden names, …).
bool skippedFolder(const std::string& name);
// A file every walk passes over: a database this process has open, or its -wal, -shm or
// -journal. Opening and closing it here would drop the locks its connections hold.
bool liveDatabase(const std::string& full, std::string_view name);
// Shards of a large root.
std::string shardSlug(const std::string& rel);
base::Result<std::shared_ptr<Db>> openAtlas(const std::string& root);
bool shardedRoot(const std::string& root);
std::optional<Vector> shardCentroid(Db& db, const std::string& model);
// "." followed by the root's direct subfolders that walks enter, in byte order.
base::Result<std::vector<std::string>> shardRels(const std::string& root, const ListDirFn& list);
void prefixFiles(const std::string& rel, Json& items, const char* key);
bool looksBinary(std::string_view content);

// The standalone command: the words after "lumaweb"/"lw", under the command's variables
// (TOVRANI_MODEL_URL); returns the exit status.
int RunCLI(const std::vector<std::string>& args, const base::env::Vars& vars);
// The same with explicit streams and environment, for tests.
int RunCLIWith(const std::vector<std::string>& args, std::string& out, std::string& err,
               const std::string& model_url_env, const std::string& cwd);

}  // namespace tovrani::brelm::tools::lumaweb
