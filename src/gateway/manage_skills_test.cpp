// The skills routes over a real global skills folder.
#include <gtest/gtest.h>

#include "fakes/archive_maker.hpp"
#include "gateway/manage_test_util.hpp"
#include "net/multipart.hpp"

namespace tovrani::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::TempDir;

using namespace manage_test;

// Sends requests to the skill routes and checks both the replies and the files left in a temporary
// data folder. Skills are created through the API or an uploaded archive, so later lookups,
// listings and deletes work on what the handlers themselves wrote. A lambda stands in for the
// command-line agents' own skill lists. The last test calls StripFrontmatter directly and needs no
// gateway.
TEST(ManageSkills, CreateWritesTheExactFileAndRefusesDuplicates) {
  Managed m;
  m.Serve();
  auto r = m.Post("/api/skills", Json{{"name", "demo"}, {"description", " d "}});
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path file = m.data.Path() / "skills/demo/SKILL.md";
  // The description " d " is stored trimmed, and the missing content becomes the placeholder
  // sentence.
  EXPECT_EQ(base::ReadFile(file).value_or(""),
            "---\nname: demo\ndescription: d\n---\n\nDescribe when and how to apply this skill.\n");
  EXPECT_EQ(r.json()["path"], file.string());
  struct Case {
    Json body;
    int status;
    std::string want;
  };
  // "DEMO" conflicts with "demo" because the lookup ignores case. "-x" breaks the first-character
  // rule, and the number 3 fails earlier, while the body is being read.
  for (const auto& c : std::vector<Case>{
           {Json{{"name", "demo"}}, 409, "a skill with that name already exists (global)"},
           {Json{{"name", "DEMO"}}, 409, "a skill with that name already exists (global)"},
           {Json{{"name", "other"}, {"edit", true}}, 404, "no such skill to edit"},
           {Json{{"name", "-x"}}, 400, "skill name must be 1-64 chars: letters, digits, _ or -"},
           {Json{{"name", 3}}, 400, "bad request"},
       }) {
    r = m.Post("/api/skills", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.body;
  }
  r = m.Post("/api/skills", Json{{"name", "demo"}, {"edit", true}, {"content", "Do it.\n"}, {"description", "d2"}});
  EXPECT_EQ(r.json()["edited"], true);
  // Reading finds "demo" under the name "Demo", while the delete below answers 404 for the same
  // spelling, since it needs the exact name.
  r = m.Do("GET", "/api/skills?name=Demo");
  EXPECT_EQ(r.json()["body"], "Do it.");
  EXPECT_EQ(r.json()["editable"], true);
  EXPECT_EQ(m.Post("/api/skills/delete", Json{{"name", "Demo"}}).status, 404);
  EXPECT_EQ(m.Post("/api/skills/delete", Json{{"name", "demo"}}).body, "{\"ok\":true,\"deleted\":\"demo\"}\n");
  // The skill's whole folder must be gone, not just its SKILL.md.
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST(ManageSkills, ListingCrossReferencesAgentsAndHarnessNames) {
  Managed m;
  ASSERT_TRUE(base::MakeDirs(m.data.Path() / "vaulets/v"));
  // The agent asks for "Demo" while the skill is created as "demo", so the cross-reference has to
  // ignore case.
  m.data.File("vaulets/v/vaulet.json", R"({"name":"v","agent":{"name":"helper","skills":["Demo"]}})");
  m.g->Skills.HarnessSkills = [](const base::Context&, const std::string& h,
                                 bool) -> base::Result<std::vector<std::string>> {
    if (h == "codex") return base::Fail("probe failed");
    // "demo" is already catalogued and "native-one" is repeated, so these three names may add only
    // one entry; the list below must therefore hold two.
    return std::vector<std::string>{"demo", "native-one", "native-one"};
  };
  m.Serve();
  ASSERT_EQ(m.Post("/api/skills", Json{{"name", "demo"}, {"description", "d"}}).status, 200);
  Json list = m.Do("GET", "/api/skills?harness=claude").json();
  ASSERT_EQ(list["skills"].size(), 2u) << list;
  EXPECT_EQ(list["skills"][0]["agents"], Json({"helper"}));
  EXPECT_EQ(list["skills"][0]["editable"], true);
  EXPECT_EQ(list["skills"][1]["name"], "native-one");
  EXPECT_EQ(list["skills"][1]["source"], "claude-cli");
  EXPECT_EQ(list["skills"][1]["native"], true);
  EXPECT_EQ(list["skills"][1]["description"], "Claude Code skill — built in or installed for the CLI");
  EXPECT_EQ(list["global_dir"], (m.data.Path() / "skills").string());
  // The failed probe must show up as a note in an ordinary listing.
  EXPECT_EQ(m.Do("GET", "/api/skills?harness=codex").json()["harness_note"], "probe failed");
  // A reported skill is found by name but has no file to read, hence a 500 where an unknown name
  // would give 404.
  auto r = m.Do("GET", "/api/skills?harness=claude&name=native-one");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(base::HasPrefix(r.body, "could not read the skill: ")) << r.body;
}

// Lists the upload copies now in the system's temporary folder. The test compares this before and
// after, so files left there earlier do not disturb it.
std::vector<std::string> UploadLeftovers() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (base::HasPrefix(e.path().filename().string(), "tovrani-skill-upload-")) out.push_back(e.path());
  }
  return out;
}

TEST(ManageSkills, ZipUploadInstallsAndLeavesNoTemporaryFile) {
  Managed m;
  m.Serve();
  const auto before = UploadLeftovers();
  std::string zip =
      testing::MakeArchive({{"zipped/SKILL.md", "---\nname: zipped\ndescription: from a zip\n---\nBody\n"}}, true);
  // zip is captured by reference, so assigning new bytes to it later changes what the next upload
  // sends.
  auto upload = [&](const std::string& filename) {
    net::FormWriter form;
    form.Field("replace", "yes");
    form.File("file", filename, "application/zip", zip);
    std::string type = form.ContentType();
    return m.Do("POST", "/api/skills/import", form.Finish(), type);
  };
  // The upper-case extension checks that ".ZIP" counts as a zip name.
  auto r = upload("Skill.ZIP");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["source"], "uploaded zip");
  EXPECT_EQ(r.json()["installed"][0]["name"], "zipped");
  EXPECT_TRUE(fs::exists(m.data.Path() / "skills/zipped/SKILL.md"));
  // The names cover a wrong extension, a ".zip" that is not the last extension, and no extension
  // at all.
  for (const char* bad : {"skill.txt", "skill.zip.txt", "skill"}) {
    r = upload(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "only .zip uploads are accepted — a skill is a folder with a SKILL.md; zip that folder\n");
  }
  // The name passes the extension check, so the failure comes from the importer, after the
  // temporary copy was made.
  zip = "not a zip";
  r = upload("broken.zip");
  EXPECT_EQ(r.status, 400);
  // The error text must not reveal the temporary file's name.
  EXPECT_EQ(r.body.find("tovrani-skill-upload-"), std::string::npos) << r.body;
  // Holds after both the successful import and the broken one, so cleanup does not depend on the
  // outcome.
  EXPECT_EQ(UploadLeftovers(), before);
  EXPECT_EQ(m.Post("/api/skills/import", Json{{"source", " "}}).body,
            "body must be {source} — a folder, a .zip, a git URL or owner/repo\n");
}

TEST(ManageSkills, FrontmatterIsStripped) {
  struct Case {
    std::string in, want;
  };
  // The first case has line breaks before the opening marker, and the last never closes its block,
  // so its text is returned with the marker still in place.
  for (const auto& c : std::vector<Case>{{"\r\n---\nname: a\n---\nBody\n", "Body"},
                                         {"---\nname: a\n---\n\n  Body  \n", "Body"},
                                         {"  no front matter  ", "no front matter"},
                                         {"---\nunclosed", "---\nunclosed"}}) {
    EXPECT_EQ(StripFrontmatter(c.in), c.want) << c.in;
  }
}


}  // namespace
}  // namespace tovrani::gateway
