// Global skills: the whole catalogue read-only, and create, edit, delete and import of the
// skills in the global folder. The catalogue is read from disk at every request, so a change
// needs no restart.
#include "gateway/manage_skills.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "brelm/tools/skills/skills.hpp"
#include "gateway/request_util.hpp"
#include "net/multipart.hpp"
#include "vaulet/vaulet.hpp"

namespace tovrani::gateway {

namespace fs = std::filesystem;
namespace skills = brelm::tools::skills;
using base::json::Object;

namespace {

// Answers the skill routes by combining the on-disk catalogue with names reported by a
// command-line agent, and by changing the global skills folder. Writes and deletes first validate
// the name, then look it up in a fresh catalogue, and touch the disk only if the source rules
// allow it. Reads merge the reported names into the catalogue before either returning one skill's
// text or building the list. An import reduces an upload or a JSON body to one source string and
// hands that to the importer. The handlers keep no catalogue between requests, so Places, Roots
// and HarnessSkills are the state they depend on.
constexpr int64_t kUploadLimit = 96ll << 20;
// Caps the skill file read when one skill is asked for by name: 4 << 20 is 4,194,304 bytes.
constexpr std::size_t kSkillFileMax = 4u << 20;
// The import route admits 96 MiB for archives, so its JSON form needs this much smaller limit of
// its own, 65,536 bytes.
constexpr std::size_t kJsonBodyMax = 64u << 10;

// The name becomes a folder name, so separators and dots must not get through. The first character
// must be an ASCII letter or digit: "a-1" passes, while "-x", "a.b" and "a/b" fail. The length is
// counted in bytes, from 1 to 64.
bool ValidSkillName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// An empty result means the harness is not known here, and handleSkills then adds none of its
// reported names to the list.
std::string HarnessLabel(std::string_view harness) {
  if (harness == "claude") return "claude-cli";
  if (harness == "codex") return "codex-cli";
  if (harness == "gemini") return "gemini-cli";
  return "";
}

// handleSkills calls this only for a harness that has a label, so the last text is the one gemini
// gets.
std::string NativeDescription(std::string_view harness) {
  if (harness == "claude") return "Claude Code skill — built in or installed for the CLI";
  if (harness == "codex") return "Codex skill — reported by the CLI";
  return "reported by the CLI harness";
}

// An entry of the list: a catalogued skill, or one a command-line agent reports (no file).
struct Entry {
  skills::Record rec;
  bool native = false;
};

// An uploaded archive copied out for the importer; the copy goes when the request ends.
struct TempUpload {
  // Stays empty for a JSON import, which tells the destructor to remove nothing and tells
  // handleSkillImport that no upload took place.
  std::string path;
  ~TempUpload() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The importer takes a path, so the uploaded part is written to a uniquely named file. On failure
// the caller's TempUpload still owns whatever was created.
base::Status CopyUpload(const net::FilePart& part, TempUpload& out) {
  std::string tmpl = (fs::temp_directory_path() / "tovrani-skill-upload-XXXXXX.zip").string();
  // The 4 is the length of ".zip": mkstemps fills in the six X characters before that suffix,
  // changing tmpl in place, and creates the file.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return base::Fail(base::Errorf("create temporary upload: {}", std::strerror(errno)));
  // Set before the read and the write, so that a failure in either still leaves the destructor a
  // path to unlink.
  out.path = tmpl;
  ::close(fd);
  auto bytes = part.Read(static_cast<std::size_t>(kUploadLimit));
  if (!bytes) return base::Fail(bytes.error());
  return base::WriteFileSync(out.path, *bytes, static_cast<fs::perms>(0600));
}

// The extension after the last "." when no folder separator follows it.
bool ZipName(std::string_view filename) {
  // "Skill.ZIP" is accepted, "skill.zip.txt" ends in .txt and is refused, and "a.zip/b" is refused
  // because a separator follows the dot.
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = filename.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return false;
  return base::ToLower(ext) == ".zip";
}

}  // namespace

// Returns the trimmed body of a skill file. Text that does not open with "---" after leading line
// breaks, or whose block is never closed, comes back whole apart from the trimming.
std::string StripFrontmatter(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  if (base::HasPrefix(text, "---")) {
    // The search starts at 3, on the line break after the opening marker, so an empty block closes
    // too. In "---\nname: a\n---\nBody" the match is at 11, and skipping its four characters
    // leaves "\nBody".
    if (auto end = text.find("\n---", 3); end != std::string_view::npos) {
      std::string_view rest = text.substr(end + 4);
      if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
      return std::string(base::TrimSpace(rest));
    }
  }
  return std::string(base::TrimSpace(text));
}

// Builds the whole text of SKILL.md. Blank content is replaced by a placeholder sentence, so a new
// skill always has a body. The name goes in as given: handleSkills has already trimmed and checked
// it.
std::string SkillFileText(std::string_view name, std::string_view description, std::string_view content) {
  std::string body(base::TrimSpace(content));
  if (body.empty()) body = "Describe when and how to apply this skill.";
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(base::TrimSpace(description)) +
         "\n---\n\n" + body + "\n";
}

namespace {

// Returns the first match, or null. The pointer points into recs, so the vector must outlive it
// and stay unchanged. Creating and editing compare without regard to case, deleting compares
// exactly.
const skills::Record* FindRecord(const std::vector<skills::Record>& recs, std::string_view name, bool fold) {
  for (const auto& r : recs) {
    if (fold ? base::EqualFold(r.Name, name) : r.Name == name) return &r;
  }
  return nullptr;
}

}  // namespace

std::vector<net::Route> SkillFeature::Routes() {
  using F = SkillFeature;
  net::Route skills = Row("/api/skills", {"GET", "POST"}, *this, &F::handleSkills);
  skills.refusal = "GET or POST only";
  return {
      std::move(skills),
      Row("/api/skills/delete", {"POST"}, *this, &F::handleSkillDelete),
      // An uploaded skill archive (multipart), or JSON naming where the skill is.
      Row("/api/skills/import", {"POST"}, *this, &F::handleSkillImport, 96u << 20, net::BodyType::kAsSent),
  };
}

// POST creates or edits a global skill; GET returns one skill when name is given and the list
// otherwise.
void SkillFeature::handleSkills(net::ResponseWriter& w, net::Request& r) {
  if (r.method == "POST") {
    auto body = ReadObject(r);
    std::string name, description, content;
    bool edit = false;
    // A field of the wrong type is refused here. A missing name stays empty and is turned away by
    // ValidSkillName below.
    if (!body || !base::json::GetOptional(*body, "name", name) ||
        !base::json::GetOptional(*body, "description", description) ||
        !base::json::GetOptional(*body, "content", content) || !base::json::GetOptional(*body, "edit", edit)) {
      return net::Error(w, "bad request", net::kStatusBadRequest);
    }
    name = std::string(base::TrimSpace(name));
    if (!ValidSkillName(name)) {
      return net::Error(w, "skill name must be 1-64 chars: letters, digits, _ or -", net::kStatusBadRequest);
    }
    // The lookup covers the whole catalogue and ignores case, so a new "DEMO" conflicts with an
    // existing "demo", whatever source that one comes from.
    auto recs = skills::List(c_.liveRoot(), Roots, Places);
    const auto* found = FindRecord(recs, name, true);
    if (edit && !found) return net::Error(w, "no such skill to edit", net::kStatusNotFound);
    // found cannot be null here, because the line before has already answered an edit without a
    // match.
    if (edit && found->Source != "global") {
      return net::Error(w,
                        "only global skills are editable here — " + name + " comes from " + found->Source +
                            " and is owned by its source",
                        net::kStatusForbidden);
    }
    if (!edit && found) {
      return net::Error(w, "a skill with that name already exists (" + found->Source + ")", net::kStatusConflict);
    }
    fs::path dir = fs::path(skills::GlobalSkillsDir(Places.data_dir)) / name;
    if (auto st = base::MakeDirs(dir, static_cast<fs::perms>(0755)); !st) {
      return net::Error(w, st.error().Message(), net::kStatusInternalServerError);
    }
    fs::path file = dir / "SKILL.md";
    // An edit replaces the whole file. A description or content left out of the request is not
    // carried over from the old text.
    if (auto st = base::WriteFileAtomic(file, SkillFileText(name, description, content)); !st) {
      return net::Error(w, st.error().Message(), net::kStatusInternalServerError);
    }
    return net::WriteJSON(
        w, net::kStatusOK,
        Object{{"ok", true}, {"name", name}, {"path", file.string()}, {"source", "global"}, {"edited", edit}});
  }
  auto q = r.Query();
  const std::string harness(base::TrimSpace(q.Get("harness")));
  const std::string want(base::TrimSpace(q.Get("name")));
  auto recs = skills::List(c_.liveRoot(), Roots, Places);
  // "all" skips the filter; an empty harness still goes through Visible.
  if (harness != "all") recs = skills::Visible(recs, harness);
  std::vector<Entry> entries;
  // The records are moved out, so recs must not be read after this loop.
  for (auto& rec : recs) entries.push_back({std::move(rec), false});
  std::string note;
  // A failing probe does not fail the request: its message becomes harness_note and the catalogued
  // skills are still listed.
  if (!harness.empty() && harness != "all" && HarnessSkills) {
    auto names = HarnessSkills(r.ctx, harness, q.Get("refresh") == "1");
    if (!names) note = names.error().Message();
    if (std::string label = HarnessLabel(harness); !label.empty() && names) {
      for (const auto& n : *names) {
        bool known = false;
        // The comparison includes entries added earlier in this loop, so a name reported twice is
        // listed once, and a reported "demo" gives way to a catalogued one.
        for (const auto& e : entries) known = known || base::EqualFold(e.rec.Name, n);
        if (!known) entries.push_back({skills::Record{n, "", label, NativeDescription(harness)}, true});
      }
    }
  }
  // Runs after the merge, so a reported name is found as well. Such an entry has no file, so its
  // read fails and the answer is 500, not 404.
  if (!want.empty()) {
    for (const auto& e : entries) {
      if (!base::EqualFold(e.rec.Name, want)) continue;
      auto text = base::ReadRegularFile(e.rec.Path, kSkillFileMax);
      if (!text)
        return net::Error(w, "could not read the skill: " + text.error().Message(), net::kStatusInternalServerError);
      return net::WriteJSON(w, net::kStatusOK,
                            Object{{"ok", true},
                                   {"name", e.rec.Name},
                                   {"description", e.rec.Description},
                                   {"source", e.rec.Source},
                                   {"path", e.rec.Path},
                                   {"body", StripFrontmatter(*text)},
                                   {"editable", e.rec.Source == "global"}});
    }
    return net::Error(w, "no such skill", net::kStatusNotFound);
  }
  std::map<std::string, std::set<std::string>> agents_of;  // lower-cased skill name → agent names
  for (const auto& a : vaulet::Load(c_.dataDir()).Agents) {
    // The set sorts the agents and drops repeats. Lower-casing here and at the lookup below lets
    // an agent's "Demo" match the skill "demo".
    for (const auto& s : a.Skills) agents_of[base::ToLower(s)].insert(a.Name);
  }
  std::vector<Object> list;
  for (const auto& e : entries) {
    Object v{{"name", e.rec.Name},
             {"source", e.rec.Source},
             {"description", e.rec.Description},
             {"path", e.rec.Path},
             {"editable", e.rec.Source == "global"}};
    if (e.native) v.Add("native", true);
    std::error_code ec;
    if (!e.rec.Path.empty()) {
      // The error_code form does not throw, so a file that vanished after the catalogue was read
      // merely loses its size field.
      if (auto size = fs::file_size(e.rec.Path, ec); !ec) v.Add("size", size);
    }
    if (auto it = agents_of.find(base::ToLower(e.rec.Name)); it != agents_of.end()) {
      v.Add("agents", std::vector<std::string>(it->second.begin(), it->second.end()));
    }
    list.push_back(std::move(v));
  }
  Object out{{"skills", std::move(list)}, {"global_dir", skills::GlobalSkillsDir(Places.data_dir)}};
  if (!note.empty()) out.Add("harness_note", note);
  net::WriteJSON(w, net::kStatusOK, out);
}

// Deletes a global skill stored either as a folder or as a single .md file. The name must match
// exactly, including case, unlike in handleSkills.
void SkillFeature::handleSkillDelete(net::ResponseWriter& w, net::Request& r) {
  auto body = ReadObject(r);
  std::string name;
  if (!body || !base::json::GetOptional(*body, "name", name))
    return net::Error(w, "bad request", net::kStatusBadRequest);
  name = std::string(base::TrimSpace(name));
  if (!ValidSkillName(name)) return net::Error(w, "invalid skill name", net::kStatusBadRequest);
  auto recs = skills::List(c_.liveRoot(), Roots, Places);
  const auto* found = FindRecord(recs, name, false);
  if (!found) return net::Error(w, "skill not found", net::kStatusNotFound);
  if (found->Source != "global") {
    return net::Error(w, "only global skills can be deleted here — this one comes from " + found->Source,
                      net::kStatusForbidden);
  }
  const fs::path global = skills::GlobalSkillsDir(Places.data_dir);
  std::error_code ec;
  bool removed = false;
  // symlink_status: a link in the folder is removed as a link, never followed.
  if (fs::is_directory(fs::symlink_status(global / name, ec))) {
    // Success needs both a count above zero and no error, so a removal that stopped halfway is not
    // reported as done.
    removed = fs::remove_all(global / name, ec) > 0 && !ec;
  } else if (fs::is_regular_file(fs::symlink_status(global / (name + ".md"), ec))) {
    removed = fs::remove(global / (name + ".md"), ec) && !ec;
  }
  if (!removed) {
    return net::Error(w, "skill lives in the legacy skills folder — delete it there manually", net::kStatusConflict);
  }
  net::WriteJSON(w, net::kStatusOK, Object{{"ok", true}, {"deleted", name}});
}

// Accepts either a multipart upload or JSON, chosen by the Content-Type header. Both branches fill
// source and replace, and a single Import call follows.
void SkillFeature::handleSkillImport(net::ResponseWriter& w, net::Request& r) {
  std::string source;
  bool replace = false;
  // Declared outside the branches so that the temporary file still exists while Import reads it
  // and goes on every return path.
  TempUpload upload;
  if (base::HasPrefix(r.header.Get("Content-Type"), "multipart/form-data")) {
    auto form = net::ReadMultipartForm(r, kUploadLimit, kUploadLimit);
    if (!form) return net::Error(w, "bad upload: " + form.error().Message(), net::kStatusBadRequest);
    const net::FilePart* file = (*form)->File("file");
    if (!file) return net::Error(w, "upload a .zip as the `file` field", net::kStatusBadRequest);
    if (!ZipName(file->filename)) {
      return net::Error(w, "only .zip uploads are accepted — a skill is a folder with a SKILL.md; zip that folder",
                        net::kStatusBadRequest);
    }
    if (auto st = CopyUpload(*file, upload); !st) {
      return net::Error(w, st.error().Message(), net::kStatusInternalServerError);
    }
    source = upload.path;
    auto it = (*form)->values.find("replace");
    std::string rep = it == (*form)->values.end() || it->second.empty() ? "" : it->second.front();
    // Form values are plain text, so just the exact words "yes" and "true" allow replacing; a
    // missing or empty field means no.
    replace = rep == "yes" || rep == "true";
  } else {
    auto raw = r.ReadAll(kJsonBodyMax);
    // A failed read and invalid JSON both end as an empty optional, so they share the error
    // message below.
    std::optional<Json> body = raw ? base::json::ParseObject(*raw) : std::nullopt;
    if (!body || !base::json::GetOptional(*body, "source", source) ||
        !base::json::GetOptional(*body, "replace", replace) || base::TrimSpace(source).empty()) {
      return net::Error(w, "body must be {source} — a folder, a .zip, a git URL or owner/repo", net::kStatusBadRequest);
    }
  }
  auto [result, err] =
      skills::Import(r.ctx, source, replace, std::chrono::milliseconds(0), skills::GlobalSkillsDir(Places.data_dir));
  if (err) {
    std::string text = err->Message();
    // Import's message may contain the temporary path, which means nothing to the client, so it is
    // swapped for a readable name.
    if (!upload.path.empty()) text = base::ReplaceAll(text, upload.path, "uploaded zip");
    return net::Error(w, text, net::kStatusBadRequest);
  }
  // The result names its source too, and gets the same wording in place of the temporary path.
  if (!upload.path.empty()) result.Source = "uploaded zip";
  net::WriteJSON(w, net::kStatusOK, result.ToJson());
}

}  // namespace tovrani::gateway
