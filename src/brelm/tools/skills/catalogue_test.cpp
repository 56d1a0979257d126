/*
 * Runs the catalogue against a temporary tree of real files. The fixture lays out competing skills
 * in project, data, home and plugin folders, and each fixture test adds files or settings to reach
 * further cases: precedence, visibility, import roots and the JSON answers. Variables come from a
 * fixed set handed to the catalogue, so the home folder of the machine plays no part. A last test
 * checks the small string helpers without any files.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "brelm/tools/skills/skills.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::brelm::tools::skills {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream is closed at the end of the statement, so the text is on file before the
  // catalogue reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// A home folder with the coding agents' folders, a data folder and a project, all temporary,
// and the places the catalogue is handed: that data folder and the test's own variables.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    h = tmp.path() + "/home";
    data = tmp.path() + "/data";
    project = tmp.path() + "/project";
    places.data_dir = data;
    // With TOVRANI_DATA_DIR set the legacy folder is not searched, so legacy.md must stay out of
    // the lists.
    places.env = base::env::Vars::Fixed({{"HOME", h}, {"TOVRANI_DATA_DIR", data}});
    put(project + "/.tovrani/skills/deploy/SKILL.md", "# Deploy the app\nsteps\n");
    // Differs from the project's deploy only in case, so it is hidden as long as the project is
    // searched.
    put(data + "/skills/DEPLOY.md", "global deploy\n");
    // The name is quoted and the description is longer than the limit, to exercise both the
    // stripping and the cut.
    put(data + "/skills/writer/SKILL.md",
        "---\nname: \"Writer\"\ndescription: " + std::string(200, 'w') + "\n---\nbody\n");
    put(data + "/skills/notes.md", "---\nname: Notes\n---\n\n## Take notes well\n");
    put(h + "/.claude/skills/shared/SKILL.md", "claude copy\n");
    put(h + "/.codex/skills/shared.md", "codex copy\n");
    put(h + "/.local/share/tovrani/skills/legacy.md", "old\n");
    // One plugin is on and one is off; the enabled line under [other] must not count for the
    // plugin before it.
    put(h + "/.codex/config.toml",
        "[plugins.\"tool@market\"]\nname = 1\nenabled = true\n[plugins.\"off@market\"]\nenabled = false\n"
        "[other]\nenabled = true\n");
    put(h + "/.codex/plugins/cache/market/tool/1.0/skills/plug/SKILL.md", "plugin skill\n");
    put(h + "/.codex/plugins/cache/market/off/1.0/skills/hidden/SKILL.md", "disabled plugin\n");
  }
  // Joins name and source, so that a single comparison checks the order, the names and the
  // origins.
  static std::vector<std::string> names(const std::vector<Record>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Name + "/" + r.Source);
    return out;
  }

  testing::TempDir tmp;
  std::string h, data, project;
  Places places;
};

TEST_F(Catalogue, MergeOrderAndVisibility) {
  auto all = List(project, {}, places);
  EXPECT_EQ(names(all), (std::vector<std::string>{"deploy/project", "Writer/global", "Notes/global",
                                                  "shared/claude-cli", "shared/codex-cli", "plug/codex-cli"}));
  EXPECT_EQ(all[0].Description, "Deploy the app");
  // The 200 letters written by the fixture are cut to 120.
  EXPECT_EQ(all[1].Description, std::string(120, 'w'));
  EXPECT_EQ(all[2].Description, "Take notes well");
  EXPECT_EQ(all[4].Path, h + "/.codex/skills/shared.md");

  // The harness is trimmed and compared without regard to case.
  EXPECT_EQ(names(Visible(all, " Claude ")),
            (std::vector<std::string>{"deploy/project", "Writer/global", "Notes/global", "shared/claude-cli"}));
  EXPECT_EQ(names(Visible(all, "codex")), (std::vector<std::string>{"deploy/project", "Writer/global", "Notes/global",
                                                                    "shared/codex-cli", "plug/codex-cli"}));
  EXPECT_EQ(names(Visible(all, "")), (std::vector<std::string>{"deploy/project", "Writer/global", "Notes/global"}));
}

TEST_F(Catalogue, LegacyFolderHookAndImportRoots) {
  // Without TOVRANI_DATA_DIR the data folder is the default one, whose skills are the legacy folder.
  const Places unset_places{.data_dir = h + "/.local/share/tovrani", .env = base::env::Vars::Fixed({{"HOME", h}})};
  // With an empty root no project folders are searched, and the data folder and the legacy folder
  // are the same path here.
  auto unset = names(List("", {}, unset_places));
  EXPECT_NE(std::find(unset.begin(), unset.end(), "legacy/global"), unset.end());

  put(tmp.path() + "/vaulet/v.md", "v\n");
  put(tmp.path() + "/imp/i.md", "i\n");
  put(h + "/alt/a1/x.md", "x\n");
  // The value holds a leading space, an empty entry and a repeated root; i.md must still appear
  // exactly once.
  places.env.Set("TOVRANI_SKILL_IMPORT_ROOTS", " " + tmp.path() + "/imp::" + tmp.path() + "/imp");
  places.harness_dirs = [] {
    // One case for each rule of the hook: an uppercase name whose pattern matches nothing empties
    // claude, a pattern finds alt/a1 for gemini, an empty list keeps the codex defaults, and an
    // unknown name is ignored.
    return HarnessDirs{{"CLAUDE", {"~/nomatch-*"}}, {"gemini", {"~/alt/a*"}}, {"codex", {}}, {"other", {"~/alt"}}};
  };
  // Writer precedes DEPLOY because SKILL.md files in subfolders come before loose files, and
  // DEPLOY precedes Notes because uppercase letters sort first in the file names.
  EXPECT_EQ(names(List("", {tmp.path() + "/vaulet"}, places)),
            (std::vector<std::string>{"Writer/global", "DEPLOY/global", "Notes/global", "v/vaulet", "shared/codex-cli",
                                      "plug/codex-cli", "x/gemini-cli", "i/imported"}))
      << "the global DEPLOY.md shows once the project is gone; claude has no folders";
}

TEST_F(Catalogue, Tools) {
  Handler hd;
  hd.Root = tmp.path() + "/elsewhere";
  hd.Where = places;
  // The root does not exist yet, so the global copy answers.
  EXPECT_EQ(hd.Handle("skill_list", {{"filter", "DEPLOY"}})["skills"][0]["source"], "global");
  hd.SetRoot(project);
  // An empty root must leave the project in place; the last check of this test, which gets the
  // project's text for deploy, depends on it.
  hd.SetRoot("");
  // No name contains www, so this hit comes from the description alone.
  Json l = hd.Handle("skill_list", {{"filter", "WWW"}});
  EXPECT_EQ(l,
            Json({{"skills",
                   Json::array({{{"name", "Writer"}, {"source", "global"}, {"description", std::string(120, 'w')}}})},
                  {"count", 1}}));
  EXPECT_EQ(hd.Handle("skill_list", Json::object())["count"], 3);
  EXPECT_EQ(hd.Handle("skill_list", {{"filter", "zzz"}}),
            Json({{"skills", Json::array()},
                  {"hint", "No skills found. Add .md files to " + data +
                               "/skills (global) or <project>/.tovrani/skills/ (project-specific)."}}));

  // Loading by tool searches all harnesses, and claude comes before codex. The 12 is the 11
  // letters and space of the text plus its newline.
  Json shared = hd.Handle("skill_load", {{"name", " SHARED "}});
  EXPECT_EQ(shared, Json({{"name", "shared"}, {"source", "claude-cli"}, {"content", "claude copy\n"}, {"chars", 12}}));
  EXPECT_EQ(hd.Handle("skill_load", {{"name", 3}}), Json({{"error", "name is required"}}));
  // These are the six records of the merge test, including the harness-specific ones.
  EXPECT_EQ(hd.Handle("skill_load", {{"name", "nope"}})["available"].size(), 6u);
  // Brings the catalogue to 31 records, well over the 20 names an error may offer.
  for (int i = 0; i < 25; ++i) put(data + "/skills/extra" + std::to_string(i) + ".md", "x\n");
  Json missing = hd.Handle("skill_load", {{"name", "nope"}});
  EXPECT_EQ(missing["error"], "Skill 'nope' not found.");
  EXPECT_EQ(missing["available"].size(), 20u);
  EXPECT_EQ(hd.Handle("skill_drop", Json::object()), Json({{"error", "Unknown skills tool: skill_drop"}}));

  EXPECT_EQ(hd.LoadFor("shared", "codex"), (std::pair<std::string, bool>("codex copy\n", true)));
  // Without a harness both copies of shared are hidden, so nothing is found.
  EXPECT_EQ(hd.LoadFor("shared", ""), (std::pair<std::string, bool>("", false)));
  EXPECT_EQ(hd.LoadFor(" deploy ", "").first, "# Deploy the app\nsteps\n");
}

TEST(Skills, SmallHelpers) {
  EXPECT_EQ(HarnessOfModel(" Claude-CLI:opus"), "claude");
  EXPECT_EQ(HarnessOfModel("codex-cli"), "codex");
  EXPECT_EQ(HarnessOfModel("gemini-cli-pro"), "gemini");
  EXPECT_EQ(HarnessOfModel("llama3"), "");
  EXPECT_TRUE(HarnessSpecific("codex-cli"));
  EXPECT_FALSE(HarnessSpecific("agents"));
  // The key matches in any case, and the search ends at the closing fence, before the second name.
  EXPECT_EQ(FrontmatterValue("---\nName: 'a b'\n---\nname: c\n", "name"), "a b");
  EXPECT_EQ(FrontmatterValue("---\ntitle: x\n---\nname: c\n", "name"), "");
  EXPECT_EQ(FrontmatterValue("name: c\n", "name"), "");
}

}  // namespace
}  // namespace tovrani::brelm::tools::skills
