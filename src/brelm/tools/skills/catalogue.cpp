/*
 * Gathers skill documents from several folders into one list, narrows it for a given harness, and
 * serves listing and loading as JSON tools. List collects pairs of folder and label in order of
 * precedence, turns each folder into records and keeps the first record for a key. Visible then
 * drops the records that belong to other harnesses, and the handler's methods look a name up in
 * the result and read that file again. The catalogue is rebuilt from disk on each such call, so an
 * edited or added skill shows up without a restart.
 */
#include <glob.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "brelm/tools/skills/skills.hpp"

namespace tovrani::brelm::tools::skills {

namespace fs = std::filesystem;

namespace {

// Skill files are instructions, not data: anything larger is not one.
constexpr std::uintmax_t kMaxSkillFile = 8u << 20;

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The whole file, when it is a regular file of sane size.
std::optional<std::string> readSkill(const std::string& path, std::string* why = nullptr) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) {
    if (why) *why = "open " + path + ": " + ec.message();
    return std::nullopt;
  }
  if (!fs::is_regular_file(st)) {
    if (why) *why = path + " is not a regular file";
    return std::nullopt;
  }
  // On failure file_size returns the largest value of its type, so a file whose size cannot be
  // read is refused here as well.
  if (fs::file_size(path, ec) > kMaxSkillFile) {
    if (why) *why = path + " is too large for a skill";
    return std::nullopt;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (why) *why = "open " + path + ": permission denied or unreadable";
    return std::nullopt;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Strips every leading and trailing quote of either kind, without pairing them: 'a b' and "'a b'"
// both give a b.
std::string stripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
  return std::string(v);
}

// Works in two passes: SKILL.md at any depth first, then the .md files lying directly in dir. This
// order matters because List keeps the first record of a name. A missing folder gives no records,
// and a file that cannot be read is still listed, under a name taken from its path.
std::vector<Record> dirRecords(const std::string& dir, const std::string& label) {
  std::vector<Record> out;
  if (!isDir(dir)) return out;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "SKILL.md" && !it->is_directory()) found.push_back(it->path().string());
  }
  // Directory iteration has no defined order, so sorting by path is what makes precedence between
  // equal names repeatable.
  std::sort(found.begin(), found.end());
  for (const auto& p : found) {
    auto [name, desc] = Describe(p);
    if (name.empty()) name = fs::path(p).parent_path().filename().string();
    out.push_back({name, p, label, desc});
  }
  std::vector<std::string> loose;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!it->is_directory() && base::HasSuffix(n, ".md")) loose.push_back(it->path().string());
  }
  std::sort(loose.begin(), loose.end());
  for (const auto& p : loose) {
    auto [name, desc] = Describe(p);
    if (name.empty()) {
      name = fs::path(p).filename().string();
      // Cuts the three characters of ".md", so notes.md becomes notes; the suffix check above
      // guarantees they are there.
      name.resize(name.size() - 3);
    }
    out.push_back({name, p, label, desc});
  }
  return out;
}

// A pattern that matches nothing, or a glob that fails, gives an empty list and not the pattern
// itself.
std::vector<std::string> globSorted(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> codexPluginSkillDirs(const std::string& h) {
  std::vector<std::string> out;
  auto text = readSkill(h + "/.codex/config.toml");
  if (!text) return out;
  static const RE2 section(R"re(^\[plugins\."([^"@]+)@([^"]+)"\]$)re");
  static const RE2 enabled(R"re(^enabled\s*=\s*true\b)re");
  bool open = false;
  std::string plugin, market;
  for (const auto& raw : base::Split(*text, "\n")) {
    std::string line(base::TrimSpace(raw));
    if (line.starts_with("[")) {
      // Any new section header overwrites the flag, so an enabled line under an unrelated section
      // cannot switch on the plugin read before it.
      open = RE2::FullMatch(line, section, &plugin, &market);
      continue;
    }
    if (open && RE2::PartialMatch(line, enabled)) {
      // The names come from a file: keep glob characters and path steps out of the pattern.
      auto safe = [](const std::string& s) {
        return s.find_first_of("*?[\\/") == std::string::npos && s != "." && s != "..";
      };
      if (safe(plugin) && safe(market)) {
        for (auto& d : globSorted(h + "/.codex/plugins/cache/" + market + "/" + plugin + "/*/skills")) {
          if (isDir(d)) out.push_back(std::move(d));
        }
      }
      // Closing the section here keeps a second enabled line from adding the same folders again.
      open = false;
    }
  }
  return out;
}

// Starts from the default folders and lets the hook replace the list of a known harness. Without
// HOME there is nothing to build on, so the result is empty.
std::vector<std::pair<std::string, std::string>> cliSkillDirs(const Places& places) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string h = places.env.GetOr("HOME");
  if (h.empty()) return out;
  HarnessDirs dirs = DefaultHarnessDirs(h);
  if (const auto& hook = places.harness_dirs) {
    for (const auto& [name, entries] : hook()) {
      std::string key = base::ToLower(name);
      // An empty list keeps the defaults, and a name outside the default set is ignored.
      if (entries.empty() || !dirs.contains(key)) continue;
      std::vector<std::string> list;
      for (const auto& raw : entries) {
        std::string e(base::TrimSpace(raw));
        // Only the tilde is replaced, so ~/alt becomes the home path followed by /alt.
        if (e.starts_with("~")) e = h + e.substr(1);
        if (e.find_first_of("*?[") != std::string::npos) {
          for (auto& m : globSorted(e)) list.push_back(std::move(m));
        } else {
          list.push_back(e);
        }
      }
      // The new list replaces the defaults even when its patterns matched nothing, which leaves
      // that harness without folders.
      dirs[key] = std::move(list);
    }
  }
  // The order is spelled out because it sets the precedence of these folders in List.
  for (auto [name, label] : {std::pair{"claude", "claude-cli"}, std::pair{"codex", "codex-cli"},
                             std::pair{"gemini", "gemini-cli"}, std::pair{"agents", "agents"}}) {
    for (const auto& d : dirs[name]) out.emplace_back(d, label);
  }
  return out;
}

// An unknown or empty harness gives an empty label, which equals none of the harness labels;
// Visible relies on that to hide all harness-specific records.
std::string harnessLabel(std::string_view harness) {
  std::string h = base::ToLower(base::TrimSpace(harness));
  if (h == "claude") return "claude-cli";
  if (h == "codex") return "codex-cli";
  if (h == "gemini") return "gemini-cli";
  return "";
}

// An exact match anywhere beats an earlier match that differs in case: with Shared from claude-cli
// before shared from codex-cli, asking for shared returns the second. The pointer refers into
// recs, so recs must outlive it.
const Record* match(const std::vector<Record>& recs, std::string_view name) {
  for (const auto& r : recs) {
    if (r.Name == name) return &r;
  }
  for (const auto& r : recs) {
    if (base::EqualFold(r.Name, name)) return &r;
  }
  return nullptr;
}

// A missing key and a value of another type both read as an empty string, so callers need only one
// check.
std::string strArg(const Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string GlobalSkillsDir(const std::string& data_dir) { return (fs::path(data_dir) / "skills").string(); }

bool HarnessSpecific(std::string_view label) {
  return label == "claude-cli" || label == "codex-cli" || label == "gemini-cli";
}

// Returns the harness name and not the label, ready to be passed to Visible or LoadFor: "
// Claude-CLI:opus" gives claude.
std::string HarnessOfModel(std::string_view model) {
  std::string m = base::ToLower(base::TrimSpace(model));
  if (m.starts_with("claude-cli")) return "claude";
  if (m.starts_with("codex-cli")) return "codex";
  if (m.starts_with("gemini-cli")) return "gemini";
  return "";
}

HarnessDirs DefaultHarnessDirs(const std::string& h) {
  HarnessDirs d;
  d["claude"] = {h + "/.claude/skills"};
  d["codex"] = {h + "/.codex/skills"};
  // Plugin folders follow the user's own codex folder, so on equal names the user's skill wins.
  for (auto& p : codexPluginSkillDirs(h)) d["codex"].push_back(std::move(p));
  d["gemini"] = {h + "/.gemini/skills"};
  d["agents"] = {h + "/.agents/skills"};
  return d;
}

// Reads one key from the block between the opening and closing "---" and gives an empty string
// when there is no such block or key. Only the line is lowercased for the comparison, so key must
// be passed in lowercase; the value keeps its case.
std::string FrontmatterValue(std::string_view text, std::string_view key) {
  if (!text.starts_with("---")) return "";
  auto lines = base::Split(text, "\n");
  std::string prefix = std::string(key) + ":";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = base::TrimSpace(lines[i]);
    if (i > 0 && line == "---") break;
    if (base::HasPrefix(base::ToLower(line), prefix)) return stripQuotes(base::TrimSpace(line.substr(prefix.size())));
  }
  return "";
}

// An unreadable file gives two empty strings, and callers then fall back to a name from the path.
// Without a description the first line of text stands in, with its heading marks removed: "## Take
// notes well" gives "Take notes well".
std::pair<std::string, std::string> Describe(const std::string& path) {
  auto text = readSkill(path);
  if (!text) return {"", ""};
  std::string name = FrontmatterValue(*text, "name");
  std::string desc = FrontmatterValue(*text, "description");
  if (desc.empty()) {
    for (const auto& raw : base::Split(*text, "\n")) {
      std::string_view l = base::TrimSpace(raw);
      while (!l.empty() && l.front() == '#') l.remove_prefix(1);
      l = base::TrimSpace(l);
      std::string low = base::ToLower(l);
      if (l.empty() || l == "---" || low.starts_with("name:") || low.starts_with("description:")) continue;
      desc = std::string(l);
      break;
    }
  }
  // The limit counts bytes and can cut a multibyte character in half, so the end is repaired.
  if (desc.size() > kDescriptionMax) desc = base::ToValidUTF8(std::string_view(desc).substr(0, kDescriptionMax));
  return {name, desc};
}

// The order in which sources are added is the precedence: project, global, legacy, extra roots,
// harness folders, imported roots.
std::vector<Record> List(const std::string& root, const std::vector<std::string>& extra_roots, const Places& places) {
  std::vector<std::pair<std::string, std::string>> sources;
  if (!root.empty()) {
    for (const char* sub : {".tovrani/skills", ".claude/skills", ".agents/skills"}) {
      sources.emplace_back((fs::path(root) / sub).string(), "project");
    }
  }
  std::string global = GlobalSkillsDir(places.data_dir);
  sources.emplace_back(global, "global");
  if (places.env.GetOr("TOVRANI_DATA_DIR").empty()) {
    std::string h = places.env.GetOr("HOME");
    std::string legacy = (h.empty() ? std::string(".") : h) + "/.local/share/tovrani/skills";
    // When the data folder already is the legacy one, adding it again would only scan it twice.
    if (legacy != global) sources.emplace_back(legacy, "global");
  }
  for (const auto& r : extra_roots) sources.emplace_back(r, "vaulet");
  for (auto& s : cliSkillDirs(places)) sources.push_back(std::move(s));
  if (const auto imp = places.env.Get("TOVRANI_SKILL_IMPORT_ROOTS")) {
    std::set<std::string> seen;
    for (const auto& raw : base::Split(*imp, ":")) {
      std::string e(base::TrimSpace(raw));
      if (e.empty() || !seen.insert(e).second) continue;
      sources.emplace_back(e, "imported");
    }
  }
  std::vector<Record> out;
  std::set<std::string> keys;
  for (const auto& [dir, label] : sources) {
    for (auto& r : dirRecords(dir, label)) {
      std::string key = base::ToLower(r.Name);
      // Harness records carry their source in the key, so shared from claude-cli and shared from
      // codex-cli both survive, while deploy and DEPLOY from project and global collapse into the
      // first.
      if (HarnessSpecific(r.Source)) key += "\n" + r.Source;
      if (keys.insert(key).second) out.push_back(std::move(r));
    }
  }
  return out;
}

// Removes duplicates again, since List may hold one name both as a shared record and for a
// harness. The source test comes first, so a hidden record cannot block a visible one of the same
// name.
std::vector<Record> Visible(const std::vector<Record>& records, std::string_view harness) {
  std::string label = harnessLabel(harness);
  std::vector<Record> out;
  std::set<std::string> kept;
  for (const auto& r : records) {
    if (HarnessSpecific(r.Source) && r.Source != label) continue;
    if (!kept.insert(base::ToLower(r.Name)).second) continue;
    out.push_back(r);
  }
  return out;
}

// Finds only what Visible shows for this harness. The flag is false for an empty name, an unknown
// one and an unreadable file alike, so an empty document can be told from a failure.
std::pair<std::string, bool> Handler::LoadFor(std::string_view name, std::string_view harness) const {
  std::string n(base::TrimSpace(name));
  if (n.empty()) return {"", false};
  auto recs = Visible(List(root(), ExtraRoots, Where), harness);
  const Record* r = match(recs, n);
  if (r == nullptr) return {"", false};
  auto text = readSkill(r->Path);
  if (!text) return {"", false};
  return {*text, true};
}

Json Handler::Handle(const std::string& tool, const Json& args) const {
  if (tool == "skill_list") {
    std::string filter = base::ToLower(strArg(args, "filter"));
    Json list = Json::array();
    // The empty harness leaves harness-specific skills out of the listing.
    for (const auto& r : Visible(List(root(), ExtraRoots, Where), "")) {
      if (!filter.empty() && !base::Contains(base::ToLower(r.Name), filter) &&
          !base::Contains(base::ToLower(r.Description), filter)) {
        continue;
      }
      list.push_back({{"name", r.Name}, {"source", r.Source}, {"description", r.Description}});
    }
    if (list.empty()) {
      return Json{{"skills", Json::array()},
                  {"hint", "No skills found. Add .md files to " + GlobalSkillsDir(Where.data_dir) +
                               " (global) or <project>/.tovrani/skills/ (project-specific)."}};
    }
    // The count is taken first because the list is moved away while the answer is built.
    std::size_t n = list.size();
    return Json{{"skills", std::move(list)}, {"count", n}};
  }
  if (tool == "skill_load") {
    std::string name(base::TrimSpace(strArg(args, "name")));
    if (name.empty()) return Json{{"error", "name is required"}};
    // Searches the full list, so harness-specific skills can be loaded here although skill_list
    // leaves them out.
    auto recs = List(root(), ExtraRoots, Where);
    const Record* r = match(recs, name);
    if (r == nullptr) {
      Json avail = Json::array();
      // At most 20 names are offered, in order of precedence, to keep the error short.
      for (std::size_t i = 0; i < recs.size() && i < 20; ++i) avail.push_back(recs[i].Name);
      return Json{{"error", "Skill '" + name + "' not found."}, {"available", avail}};
    }
    std::string why;
    auto text = readSkill(r->Path, &why);
    if (!text) return Json{{"error", "Could not read skill '" + name + "': " + why}};
    return Json{{"name", r->Name}, {"source", r->Source}, {"content", *text}, {"chars", text->size()}};
  }
  return Json{{"error", "Unknown skills tool: " + tool}};
}

}  // namespace tovrani::brelm::tools::skills
