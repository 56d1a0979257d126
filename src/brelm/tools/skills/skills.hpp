#pragma once
// Skills: Markdown instructions a model loads on demand. The catalogue is gathered from disk
// on every call (project, global folder, agent roots, the coding agents' folders, imported
// roots), merged by name, and filtered for the harness a model runs in. Import installs skills
// from a folder, a zip, a git address or an owner/repo shorthand.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "brelm/brelm.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"

namespace tovrani::brelm::tools::skills {

using Json = base::json::Json;


// The longest description kept, in bytes.
inline constexpr std::size_t kDescriptionMax = 120;

struct Record {
  std::string Name;
  std::string Path;         // the skill's Markdown file
  std::string Source;       // project, global, vaulet, claude-cli, codex-cli, gemini-cli, agents, imported
  std::string Description;  // at most kDescriptionMax bytes
  bool operator==(const Record&) const = default;
};

using HarnessDirs = std::map<std::string, std::vector<std::string>>;

// Where the catalogue looks beyond the project, handed in by whoever builds it: the user's data
// folder (its "skills" folder is the global one), the variables (HOME; TOVRANI_DATA_DIR, whose
// absence adds the folder of the default data folder; TOVRANI_SKILL_IMPORT_ROOTS), and the
// settings' harness folder entries, read afresh at every call (null: the defaults).
struct Places {
  std::string data_dir;
  base::env::Vars env;
  std::function<HarnessDirs()> harness_dirs;
};

// The global skills folder of a data folder.
std::string GlobalSkillsDir(const std::string& data_dir);
std::vector<Record> List(const std::string& root, const std::vector<std::string>& extra_roots, const Places& places);
std::vector<Record> Visible(const std::vector<Record>& records, std::string_view harness);
std::string HarnessOfModel(std::string_view model);
bool HarnessSpecific(std::string_view label);
HarnessDirs DefaultHarnessDirs(const std::string& home);

// The front-matter value of key, or "" (only for text that begins with "---").
std::string FrontmatterValue(std::string_view text, std::string_view key);
// Name and description of a skill file; both empty when it cannot be read.
std::pair<std::string, std::string> Describe(const std::string& path);

class Handler {
 public:
  std::string Root;
  std::vector<std::string> ExtraRoots;
  Places Where;

  void SetRoot(std::string_view dir) { roots_.Set(dir); }
  std::pair<std::string, bool> LoadFor(std::string_view name, std::string_view harness) const;
  Json Handle(const std::string& tool, const Json& args) const;

 private:
  std::string root() const { return roots_.Resolve(Root); }
  RootRef roots_;
};

// Import.
struct ImportedSkill {
  std::string Name, Description, Path;
  int64_t Files = 0;
};
struct ImportSkipped {
  std::string Name, Reason;
};
struct ImportResult {
  std::string Source, Dest;
  std::vector<ImportedSkill> Installed;
  std::vector<ImportSkipped> Skipped;
  Json ToJson() const;
};

// Test seams of an import; the defaults are the real limits.
struct ImportLimits {
  int64_t MaxExtract = 64ll << 20;
  std::string GitHost = "github.com";
  // Where the unpacked or cloned copy is made; empty: TMPDIR, else /tmp.
  std::string TempDir;
};

// The result as far as the import got, with the error that ended it, if any. dest is the folder
// installed into (the caller's global skills folder); a time limit of zero or less means 120
// seconds.
std::pair<ImportResult, std::optional<base::Error>> Import(const base::Context& ctx, const std::string& source,
                                                           bool replace, std::chrono::milliseconds clone_timeout,
                                                           const std::string& dest, const ImportLimits& limits = {});
// The address an owner/repo shorthand is cloned from; any other git source as given.
std::string GitURL(std::string_view source, const ImportLimits& limits = {});

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<Handler> kSkillList;
extern const brelm::ToolDecl<Handler> kSkillLoad;
// The package's handler, made from the tool tier's record.
std::shared_ptr<Handler> Make(const brelm::Deps& d);

}  // namespace tovrani::brelm::tools::skills
