/*
 * Keeps short rules learned during runs in an SQLite table and mirrors the confirmed ones into a
 * marked block of guidelines.md. Handler::Handle records a rule as pending through Store::Add;
 * when the run ends, Settle confirms or discards that run's pending rows and rewrites the block.
 * Inject later reads the file, user text included, back as notes for a new run. The run key links
 * the two halves: Settle finds only rows recorded under the same key that Add was given.
 */
#include "lessons/lessons.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "vaulet/vaulet.hpp"

namespace tovrani::lessons {

namespace fs = std::filesystem;
namespace sql = base::sqlite;

namespace {

// The unique index on (kind, norm) is what the upsert's ON CONFLICT clause relies on. It also
// means one wording can exist once as a guideline and once as a guardrail. IF NOT EXISTS lets the
// script run on every open.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS lessons (\n"
    "\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\tkind TEXT NOT NULL,\n"
    "\ttext TEXT NOT NULL,\n"
    "\tnorm TEXT NOT NULL,\n"
    "\trun_id TEXT NOT NULL DEFAULT '',\n"
    "\thits INTEGER NOT NULL DEFAULT 1,\n"
    "\tpending INTEGER NOT NULL DEFAULT 1,\n"
    "\tcreated_at INTEGER NOT NULL,\n"
    "\tupdated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_lessons_norm ON lessons(kind, norm);\n"
    "CREATE INDEX IF NOT EXISTS idx_lessons_pending ON lessons(pending)";

// Re-learning a rule raises hits and moves run_id to the latest run, but leaves the first text and
// the pending flag alone. A confirmed rule therefore stays confirmed, while one still pending is
// settled by the later run.
constexpr std::string_view kUpsert =
    "\n\t\tINSERT INTO lessons (kind, text, norm, run_id, hits, pending, created_at, updated_at)\n\t\tVALUES "
    "(?,?,?,?,1,1,?,?)\n\t\tON CONFLICT(kind, norm) DO UPDATE SET\n\t\t\thits = hits + 1,\n\t\t\tupdated_at = "
    "excluded.updated_at,\n\t\t\trun_id = excluded.run_id";

// Deletes the surplus, fewest hits first, then least recently updated. With a cap of 50, 52 rows
// lose 2. At 49 rows the difference is -1, and MAX turns it into 0; SQLite reads a negative LIMIT
// as no limit, which would empty the table.
constexpr std::string_view kEvict =
    "\n\t\tDELETE FROM lessons WHERE id IN (\n\t\t\tSELECT id FROM lessons\n\t\t\tORDER BY hits ASC, updated_at ASC, "
    "id ASC\n\t\t\tLIMIT MAX(0, (SELECT COUNT(*) FROM lessons) - ?)\n\t\t)";

constexpr std::string_view kHeaderComment =
    "<!-- Everything between these two markers is written by Tovrani from what this\n"
    "     vaulet has learned, and is REGENERATED after each clean run — edits in\n"
    "     here are lost. Anything you write OUTSIDE the markers is yours and is never\n"
    "     touched, so put your own standing instructions above or below this block.\n"
    "     To drop a lesson for good, delete its line here AND its id from the\n"
    "     vaulet's memory (Settings ▸ Memory), or it will come back. -->";

// Inject searches for this exact text to recognise a file with nothing learned, so files already
// written depend on the wording.
constexpr std::string_view kPlaceholder = "_Nothing learned yet._";
// guidelines.md is the user's file too; beyond this it is not one we rewrite.
constexpr std::size_t kMaxGuidelinesFile = 16u << 20;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A gap is only noted, and written as one space when the next visible character arrives, so
// neither end gets a space: "  a \n b " becomes "a b". Removing line breaks also keeps each lesson
// on one list line.
std::string collapse(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (isSpace(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

fs::path guidelinesPath(const std::string& folder, const std::string& name) {
  return fs::path(folder) / (name + "_workspace") / "guidelines.md";
}

// The file's text; a missing file reads as empty, any other failure is returned.
base::Result<std::string> readGuidelines(const fs::path& p) {
  auto text = base::ReadRegularFile(p, kMaxGuidelinesFile);
  // Only absence counts as empty. If other read errors did too, rewriteBlock would replace the
  // user's file with the block alone.
  if (!text && base::IsNotExist(text.error())) return std::string();
  return text;
}

// Reads the store and the old file before writing, so a failure in either leaves guidelines.md as
// it was.
base::Status rewriteBlock(Store& store, const std::string& folder, const std::string& name) {
  auto lessons = store.Confirmed();
  if (!lessons) return base::Fail(lessons.error());
  const fs::path p = guidelinesPath(folder, name);
  auto old = readGuidelines(p);
  if (!old) return base::Fail(old.error());
  const std::string text = Merge(*old, Render(*lessons));
  if (auto st = base::MakeDirs(p.parent_path()); !st) return st;
  return base::WriteFileAtomicVia(p, text, static_cast<fs::perms>(0644), ".guidelines-*.tmp");
}

// A lesson with id 7, 3 hits and run r1 renders as "- text  <sub>#7 · re-learned ×3 · r1</sub>".
std::string renderLine(const Lesson& l) {
  std::string line = fmt::format("- {}  <sub>#{}", l.Text, l.ID);
  if (l.Hits >= 2) line += fmt::format(" · re-learned ×{}", l.Hits);
  if (!l.RunID.empty()) line += " · " + l.RunID;
  return line + "</sub>";
}

// Renders the first n lessons, grouped by kind and otherwise in the given order; n must not exceed
// the vector's size. The end marker is left to Render.
std::string renderBody(const std::vector<Lesson>& lessons, std::size_t n) {
  std::string out = std::string(kBegin) + "\n" + std::string(kHeaderComment) + "\n";
  if (n == 0) return out + "\n" + std::string(kPlaceholder) + "\n";
  for (const auto& [kind, title] : {std::pair{"guideline", "What works"}, std::pair{"guardrail", "What to avoid"}}) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) {
      if (lessons[i].Kind == kind) lines.push_back(renderLine(lessons[i]));
    }
    if (!lines.empty()) out += "\n## " + std::string(title) + "\n" + base::Join(lines, "\n") + "\n";
  }
  return out;
}

std::string stripComments(std::string_view s) {
  std::string out;
  while (true) {
    auto open = s.find("<!--");
    if (open == std::string_view::npos) return out + std::string(s);
    out += s.substr(0, open);
    // Searching from open + 4 stops the dashes of "<!--" from serving as part of the closing mark.
    // An unclosed comment drops the rest of the text.
    auto close = s.find("-->", open + 4);
    if (close == std::string_view::npos) return out;
    s = s.substr(close + 3);
  }
}

}  // namespace

// Produces the key for spotting duplicates: "Run the  tests!" and "run the tests" both give "run
// the tests". Punctuation is trimmed at the ends only.
std::string Normalize(std::string_view text) {
  std::string s = collapse(base::ToLower(text));
  auto trim = [](char c) { return c == ' ' || c == '.' || c == '!' || c == ',' || c == ';' || c == ':'; };
  std::size_t b = 0, e = s.size();
  while (b < e && trim(s[b])) ++b;
  while (e > b && trim(s[e - 1])) --e;
  return s.substr(b, e - b);
}

base::Result<std::shared_ptr<Store>> Store::New(std::shared_ptr<sql::Db> db) {
  if (!db) return base::Fail("lessons: nil db");
  if (auto st = db->ExecScript(kSchema); !st) return base::Fail(base::Wrap("lessons schema", st.error()));
  return std::shared_ptr<Store>(new Store(std::move(db)));
}

base::Result<Lesson> Store::Add(std::string_view kind_in, std::string_view text_in, const std::string& run_key) {
  const std::string kind = base::ToLower(base::TrimSpace(kind_in));
  if (kind != "guideline" && kind != "guardrail") {
    return base::Failf("kind must be {} or {}", base::QuoteGo("guideline"), base::QuoteGo("guardrail"));
  }
  const std::string text = collapse(text_in);
  if (text.empty()) return base::Fail("a lesson needs text");
  // Counted in code points after collapsing, so neither multi-byte letters nor repeated spaces use
  // up the limit.
  if (const std::size_t n = base::RuneCount(text); n > kMaxChars) {
    return base::Failf("a lesson must be a short rule (max {} chars, got {}) — record the RULE, not the answer",
                       kMaxChars, n);
  }
  const std::string norm = Normalize(text);
  const int64_t now = base::NowUnixSec();
  if (auto r = db_->Exec(kUpsert, kind, text, norm, run_key, now, now); !r) return std::unexpected(r.error());
  // Must follow the insert, since the new row competes too. It has one hit, so it is itself
  // removed when the table is full of lessons with two or more.
  if (auto r = db_->Exec(kEvict, kMaxLessons); !r) return std::unexpected(r.error());
  // Looked up by key because the upsert may have updated an older row instead of inserting one. No
  // row here means the eviction took it.
  auto row = db_->QueryRow("SELECT id FROM lessons WHERE kind = ? AND norm = ?", kind, norm);
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    return base::Failf(
        "this lesson was not kept: the memory already holds {} lessons that were each recorded more often",
        kMaxLessons);
  }
  return Lesson{(*row)->Int(0), kind, text, run_key, 1, now, now, true};
}

base::Result<int64_t> Store::Confirm(const std::string& run_key) {
  auto r = db_->Exec("UPDATE lessons SET pending=0 WHERE pending=1 AND run_id=?", run_key);
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

base::Result<int64_t> Store::Discard(const std::string& run_key) {
  // The pending=1 condition protects confirmed lessons whose run_id the upsert moved to this run.
  auto r = db_->Exec("DELETE FROM lessons WHERE pending=1 AND run_id=?", run_key);
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

// Most often learned first, which matters to Render: it drops lessons from the end.
base::Result<std::vector<Lesson>> Store::Confirmed() {
  auto rows = db_->Query(
      "SELECT id, kind, text, run_id, hits, created_at, updated_at FROM lessons WHERE pending=0 "
      "ORDER BY hits DESC, updated_at DESC, id ASC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<Lesson> out;
  for (const auto& r : *rows) {
    out.push_back(
        Lesson{r.Int(0), r.Text(1), r.Text(2), r.Text(3), static_cast<int>(r.Int(4)), r.Int(5), r.Int(6), false});
  }
  return out;
}

// The caller receives the open database along with the store and has to close it, as Settle and
// Handle do.
base::Result<Opened> OpenFor(const std::string& folder) {
  if (auto st = base::MakeDirs(folder); !st) return std::unexpected(st.error());
  sql::OpenOptions o;
  o.readers = 0;
  auto db = sql::Db::Open(fs::path(folder) / "brain.db", o);
  if (!db) return std::unexpected(db.error());
  auto store = Store::New(*db);
  if (!store) {
    (void)(*db)->Close();
    return std::unexpected(store.error());
  }
  return Opened{*store, *db};
}

// Returns how many lessons became confirmed, which is 0 for a run that was not clean.
base::Result<int64_t> Settle(const std::string& folder, const std::string& name, const std::string& run_key,
                             bool clean) {
  // No database means nothing was ever recorded, so neither the folder nor guidelines.md is
  // touched.
  if (!base::FileExists(fs::path(folder) / "brain.db")) return int64_t{0};
  auto opened = OpenFor(folder);
  if (!opened) return std::unexpected(opened.error());
  base::Result<int64_t> n = clean ? opened->store->Confirm(run_key) : opened->store->Discard(run_key);
  // The block is rewritten after a discard as well. Errors are held in st so that the database is
  // closed before returning.
  base::Status st = n ? rewriteBlock(*opened->store, folder, name) : base::Fail(n.error());
  (void)opened->db->Close();
  if (!st) return std::unexpected(st.error());
  return clean ? *n : 0;
}

std::string Render(const std::vector<Lesson>& lessons) {
  std::size_t n = lessons.size();
  // Drops one lesson at a time from the end until the body fits, but keeps at least one. If that
  // one is still too large, a fixed line replaces it.
  std::string out = renderBody(lessons, n);
  while (out.size() > kMaxBlock && n > 1) out = renderBody(lessons, --n);
  if (out.size() > kMaxBlock) {
    out = std::string(kBegin) + "\n" + std::string(kHeaderComment) + "\n" + "\n_One lesson was too large to render._\n";
  }
  return out + std::string(kEnd) + "\n";
}

std::string Merge(std::string_view old, std::string_view block) {
  const auto b = old.find(kBegin);
  const auto e = old.find(kEnd);
  // With a marker missing or the two reversed there is no block to replace, so the new one goes
  // after the user's text, or stands alone if that is blank.
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) {
    if (base::TrimSpace(old).empty()) return std::string(block);
    std::string_view head = old;
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.remove_suffix(1);
    return std::string(head) + "\n\n" + std::string(block);
  }
  // The new block brings its own line break, so keeping the old one would add a blank line on
  // every run.
  std::size_t tail = e + kEnd.size();
  if (tail < old.size() && old[tail] == '\n') ++tail;  // the line break the block ends with; never user text
  return std::string(old.substr(0, b)) + std::string(block) + std::string(old.substr(tail));
}

std::string Inject(const std::string& folder, const std::string& name) {
  auto text = base::ReadRegularFile(guidelinesPath(folder, name), kMaxGuidelinesFile);
  if (!text) return "";
  std::string notes(base::TrimSpace(stripComments(*text)));
  if (notes.empty()) return "";
  if (notes.find(kPlaceholder) != std::string::npos && notes.size() < 200) return "";
  if (notes.size() > kMaxNotes) {
    // Cuts at the last line break before the limit, so that no line is left half finished; a
    // single overlong line is cut at the limit itself.
    auto cut = notes.rfind('\n', kMaxNotes - 1);
    if (cut == std::string::npos || cut == 0) cut = kMaxNotes;
    notes = notes.substr(0, cut) + "\n(Some notes were left out — this vaulet's guidelines.md is unusually long.)";
  }
  return "## What you have learned before\n" + notes +
         "\nThese are your own notes from earlier runs, plus anything the user added. Follow them unless this task "
         "says otherwise.";
}

Json Handler::Handle(const base::Context& ctx, const std::string& tool, const Json& args) const {
  if (tool != "remember") return Json{{"error", "lessons: unknown tool " + tool}};
  if (!Open) return Json{{"error", "remember is unavailable in this context (no vaulet memory attached)"}};
  const std::vector<std::string> chain = vaulet::Chain(ctx);
  // The last name in the chain decides whose memory is opened.
  const std::string ns = chain.empty() ? "" : std::string(base::TrimSpace(chain.back()));
  if (ns.empty()) return Json{{"error", "remember only works inside a vaulet — this turn is not running as one"}};
  std::string kind = base::ToLower(base::TrimSpace(base::json::GetString(args, "kind")));
  // Only a missing kind gets the default; an unknown one is passed on and rejected by Add.
  if (kind.empty()) kind = "guideline";
  const std::string text = base::json::GetString(args, "text");
  auto opened = Open(ns);
  if (!opened) return Json{{"error", "could not open " + ns + "'s memory: " + opened.error().Message()}};
  const std::string run_key = RunID ? RunID(base::json::GetString(args, "session_id")) : "";
  auto lesson = opened->store->Add(kind, text, run_key);
  (void)opened->db->Close();
  if (!lesson) return Json{{"error", lesson.error().Message()}};
  return Json{{"ok", true},
              {"kind", lesson->Kind},
              {"text", lesson->Text},
              {"note", fmt::format("recorded for {} — it becomes a standing {} only if this run finishes cleanly, and "
                                   "{} can edit or delete it in guidelines.md",
                                   ns, lesson->Kind, "the user")}};
}

}  // namespace tovrani::lessons
