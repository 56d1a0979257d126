// File-change previews: the unified diffs an approval card shows for a call that would change
// files, derived from the argument shapes of the file tools and of command-line agents.
#include <set>
#include <utility>

#include "approvals/approvals.hpp"
#include "approvals/cut.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"

namespace tovrani::approvals {

namespace {

// The value of key when it is a non-empty string, else "".
std::string Text(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The order of the keys is their priority. A missing, empty or non-string value moves on to the
// next key, but a value of blanks is returned as it is, so callers test the result with Blank.
std::string FirstText(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    std::string v = Text(obj, k);
    if (!v.empty()) return v;
  }
  return "";
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Drops one final newline so that it does not count as an extra line: "one\ntwo\n" gives two
// lines, "y\n\n" gives "y" and "". Empty text still gives one empty line.
std::vector<std::string> DiffLines(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return base::Split(text, "\n");
}

std::string ShownName(std::string_view path) { return path.empty() ? "file" : std::string(path); }

// Shows a whole file as removed for "delete" and as added for any other kind.
std::string ContentDiff(std::string_view path, std::string_view kind, std::string_view content) {
  const auto lines = DiffLines(content);
  const std::string name = ShownName(path);
  std::string out;
  char sign;
  if (kind == "delete") {
    out = fmt::format("--- a/{}\n+++ /dev/null\n@@ -1,{} +0,0 @@\n", name, lines.size());
    sign = '-';
  } else {
    out = fmt::format("--- /dev/null\n+++ b/{}\n@@ -0,0 +1,{} @@\n", name, lines.size());
    sign = '+';
  }
  for (const auto& l : lines) {
    out += sign;
    out += l;
    out += '\n';
  }
  return out;
}

// The arguments do not say where in the file the text stands, so the hunk header carries words in
// place of line numbers. An empty side still shows as one bare "-" or "+" line.
std::string ReplacementDiff(std::string_view path, std::string_view old_text, std::string_view new_text) {
  const std::string name = ShownName(path);
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n@@ proposed replacement @@\n", name, name);
  for (const auto& l : DiffLines(old_text)) out += "-" + l + "\n";
  for (const auto& l : DiffLines(new_text)) out += "+" + l + "\n";
  return out;
}

// The file header lines "+++" and "---" are not changes and are left out of the counts.
void Count(FileChange& c) {
  c.Added = c.Removed = 0;
  for (const auto& l : base::Split(c.Diff, "\n")) {
    if (base::HasPrefix(l, "+") && !base::HasPrefix(l, "+++")) ++c.Added;
    if (base::HasPrefix(l, "-") && !base::HasPrefix(l, "---")) ++c.Removed;
  }
}

// Stands in for list items that are not objects. It is a named constant so that the references
// below can bind to it without copying the item.
const Json kEmptyMap = Json::object();

// A preview's JSON form, as an approval request carries it; read back leniently.
const auto kFileChangeFields = std::tuple{
    base::json::RecordField{"path", &FileChange::Path},
    base::json::RecordField{"kind", &FileChange::Kind, base::json::Omit::kEmpty},
    base::json::RecordField{"diff", &FileChange::Diff},
    base::json::RecordField{"added", &FileChange::Added},
    base::json::RecordField{"removed", &FileChange::Removed},
    base::json::RecordField{"elided_chars", &FileChange::ElidedChars, base::json::Omit::kEmpty},
};

}  // namespace

// The counts are taken from the whole diff here, before BoundFileChanges may cut it.
FileChange MakeFileChange(std::string_view path, std::string_view kind, std::string diff) {
  FileChange c;
  c.Path = Blank(path) ? "Changed files" : std::string(path);
  c.Kind = std::string(kind);
  c.Diff = std::move(diff);
  Count(c);
  return c;
}

Json FileChange::ToJson() const { return base::json::ToJson(base::json::WriteFields(*this, kFileChangeFields)); }

std::optional<FileChange> FileChange::FromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  FileChange c;
  base::json::ReadFields(v, c, kFileChangeFields);
  return c;
}

// Tries the known shapes in a fixed order and returns the first that gives a preview: a "changes"
// list, a "fileChanges" map, the call's own diff, written content, then an old and new string. No
// match gives an empty list.
std::vector<FileChange> ExtractFileChanges(std::string_view tool, const Json& args) {
  std::vector<FileChange> out;
  if (!args.is_object() || args.empty()) return out;

  if (auto it = args.find("changes"); it != args.end() && it->is_array()) {
    for (const auto& raw : *it) {
      const Json& item = raw.is_object() ? raw : kEmptyMap;
      std::string diff = FirstText(item, {"diff", "unified_diff", "patch"});
      if (Blank(diff)) continue;
      std::string kind = Text(item, "kind");
      if (kind.empty()) {
        // The kind may be plain text or an object such as {"type": "update"}.
        if (auto k = item.find("kind"); k != item.end() && k->is_object()) kind = Text(*k, "type");
      }
      out.push_back(MakeFileChange(FirstText(item, {"path", "file_path", "target_file"}), kind, std::move(diff)));
    }
    // A list whose entries were all skipped does not end the search; the later shapes still get
    // their turn.
    if (!out.empty()) return out;
  }

  if (auto it = args.find("fileChanges"); it != args.end() && it->is_object()) {
    for (const auto& [path, raw] : it->items()) {
      const Json& item = raw.is_object() ? raw : kEmptyMap;
      std::string kind = Text(item, "type");
      std::string diff = FirstText(item, {"unified_diff", "diff", "patch"});
      if (diff.empty()) {
        std::string content = Text(item, "content");
        if (!content.empty()) diff = ContentDiff(path, kind, content);
      }
      if (Blank(diff)) continue;
      out.push_back(MakeFileChange(path, kind, std::move(diff)));
    }
    if (!out.empty()) return out;
  }

  const std::string path = FirstText(args, {"path", "file_path", "target_file", "move_path"});
  if (std::string diff = FirstText(args, {"unified_diff", "diff", "patch"}); !Blank(diff)) {
    out.push_back(MakeFileChange(path, "patch", std::move(diff)));
    return out;
  }

  const std::string name = base::ToLower(tool);
  // Content counts as a change only for tools whose lowered name says they write or create, so
  // "File_Write" matches and "file_read" does not.
  if (std::string content = Text(args, "content");
      !content.empty() && (base::Contains(name, "write") || base::Contains(name, "create"))) {
    out.push_back(MakeFileChange(path, "add", ContentDiff(path, "add", content)));
    return out;
  }

  if (base::Contains(name, "edit") || base::Contains(name, "replace")) {
    const std::string old_text = Text(args, "old_string");
    const std::string new_text = Text(args, "new_string");
    if (!old_text.empty() || !new_text.empty()) {
      out.push_back(MakeFileChange(path, "update", ReplacementDiff(path, old_text, new_text)));
    }
  }
  return out;
}

// Keeps the order of the changes, so earlier ones have first claim on the shared budget.
std::vector<FileChange> BoundFileChanges(std::vector<FileChange> changes) {
  std::vector<FileChange> kept;
  int64_t budget = static_cast<int64_t>(kPreviewBudget);
  std::set<std::pair<std::string, std::string>> seen;
  for (auto& c : changes) {
    if (Blank(c.Diff) || budget <= 0) continue;
    // Compared before the cut, so two long diffs that differ only past the cap both stay.
    if (!seen.emplace(c.Path, c.Diff).second) continue;
    // The budget is above zero here, so the cast cannot wrap.
    const size_t cap = std::min<size_t>(kPreviewCap, static_cast<size_t>(budget));
    if (c.Diff.size() > cap) {
      // Has to come before the cut, which overwrites the size it is computed from.
      c.ElidedChars += static_cast<int64_t>(c.Diff.size() - cap);
      c.Diff = CutRepaired(c.Diff, cap);
    }
    // Counts made from the whole diff survive the cut; only a change that arrives without any is
    // counted from what is left.
    if (c.Added == 0 && c.Removed == 0) Count(c);
    // A repaired cut can run up to two bytes over the cap, so the budget may drop below zero; it
    // is signed for that, and the check above then drops the rest.
    budget -= static_cast<int64_t>(c.Diff.size());
    kept.push_back(std::move(c));
  }
  return kept;
}

}  // namespace tovrani::approvals
