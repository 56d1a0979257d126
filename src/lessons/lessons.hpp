#pragma once
// Lessons: the short rules a vaulet agent records with `remember` while it works. A rule stays
// pending under its run's key until the run settles: a clean run confirms it, any other drops
// it. Confirmed rules are rendered into a marked block of the agent's guidelines.md, which
// every later run of the agent reads at the head of its task.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"

namespace tovrani::lessons {

using Json = base::json::Json;

inline constexpr int kMaxLessons = 64;
inline constexpr std::size_t kMaxChars = 240;
inline constexpr std::size_t kMaxBlock = 8192;
inline constexpr std::size_t kMaxNotes = 8192;
inline constexpr std::string_view kBegin = "<!-- tovrani:lessons:begin -->";
inline constexpr std::string_view kEnd = "<!-- tovrani:lessons:end -->";

struct Lesson {
  int64_t ID = 0;
  std::string Kind;
  std::string Text;
  std::string RunID;
  int Hits = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool Pending = false;
};

class Store {
 public:
  // Makes the schema on db; fails with "lessons: nil db" or "lessons schema: …".
  static base::Result<std::shared_ptr<Store>> New(std::shared_ptr<base::sqlite::Db> db);
  // Records a rule (or counts a repeat of it) as pending under run_key, then evicts down to
  // the cap. A rule evicted at once is an error, not a recording.
  base::Result<Lesson> Add(std::string_view kind, std::string_view text, const std::string& run_key);
  base::Result<int64_t> Confirm(const std::string& run_key);
  base::Result<int64_t> Discard(const std::string& run_key);
  base::Result<std::vector<Lesson>> Confirmed();

 private:
  explicit Store(std::shared_ptr<base::sqlite::Db> db) : db_(std::move(db)) {}
  std::shared_ptr<base::sqlite::Db> db_;
};

struct Opened {
  std::shared_ptr<Store> store;
  std::shared_ptr<base::sqlite::Db> db;  // the caller closes it
};

// Creates folder and opens folder/brain.db (WAL, busy time-out) with the schema.
base::Result<Opened> OpenFor(const std::string& folder);
// Confirms (clean) or drops the run's pending lessons and rewrites the guidelines block;
// nothing at all when folder/brain.db does not exist. Returns how many were confirmed.
base::Result<int64_t> Settle(const std::string& folder, const std::string& name, const std::string& run_key,
                             bool clean);
// The prompt section of the agent's guidelines.md; empty when there is nothing to inject.
std::string Inject(const std::string& folder, const std::string& name);
// The marked block for the lessons, in their order, cut to kMaxBlock.
std::string Render(const std::vector<Lesson>& lessons);
// old with its block replaced by block (or block appended when old has no whole block).
std::string Merge(std::string_view old, std::string_view block);
// The normalised form of a rule: the dedupe key.
std::string Normalize(std::string_view text);

// The `remember` tool.
struct Handler {
  // Opens the store of an agent by name; set by the engine host.
  std::function<base::Result<Opened>(const std::string& agent)> Open;
  // The run key of a calling session.
  std::function<std::string(const std::string& session_id)> RunID;
  // A lesson is recorded only for the agent the calling turn runs as (the last agent of ctx's
  // chain), whatever namespace the arguments name.
  Json Handle(const base::Context& ctx, const std::string& tool, const Json& args) const;
};

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<Handler> kRemember;
// The package's handler, made from the tool tier's record.
std::shared_ptr<Handler> Make(const brelm::Deps& d);

}  // namespace tovrani::lessons
