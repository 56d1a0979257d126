// Artifacts of a turn: images a tool or the model hands back, images the turn writes into the
// workspace, and the diffs of files the built-in tools change. Each image at most once per chat.
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/ids.hpp"
#include "base/strings.hpp"
#include "chat/tools.hpp"

namespace tovrani::chat {

namespace fs = std::filesystem;

// Announces a turn's images and file diffs as events, each published and also added to the run's
// record. Images come from a reported file path, a sweep of the workspace or data URIs in the
// answer, and all go through EmitNamed, which saves the bytes with the SaveArtifact hook. Once
// decides whether a path or content is new to the chat, using the marks kept here, which threads
// share under mu. TurnEnded starts the minute after which later calls prune a chat's marks.
// Without the SaveArtifact hook images are skipped, but diffs are still reported.
struct Engine::ArtifactMarks {
  std::mutex mu;
  // Content marks start with "sha256:" and path marks are plain absolute paths, so both kinds fit
  // in one set without clashing.
  std::map<std::string, std::set<std::string>> marks;  // chat → content and path marks
  std::map<std::string, std::chrono::system_clock::time_point> last_sweep;
  std::map<std::string, std::chrono::steady_clock::time_point> ended;  // chat → when its turn ended
  // The same, in the order the turns ended: every turn ends here, so pruning looks only at the
  // chats whose minute is up instead of walking all of the last minute's chats at each call.
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> ending;

  // Call under mu. A chat that ends twice has two entries in ending but one time in ended, which
  // is what prune compares.
  void End(const std::string& chat, std::chrono::steady_clock::time_point now) {
    ended[chat] = now;
    ending.emplace_back(chat, now);
  }
  // Forgets chats whose turn ended more than a minute ago (called under mu). A chat that ended
  // again since is kept until its latest end is as old.
  void prune(std::chrono::steady_clock::time_point now) {
    // A chat that ended at second 0 and again at second 40 loses its first entry at second 60 but
    // keeps its marks, because ended holds 40; at second 100 the second entry matches and the chat
    // is forgotten.
    while (!ending.empty() && now - ending.front().second >= std::chrono::minutes(1)) {
      const auto& [chat, at] = ending.front();
      if (auto it = ended.find(chat); it != ended.end() && it->second == at) {
        marks.erase(chat);
        last_sweep.erase(chat);
        ended.erase(it);
      }
      // Popped last, because chat and at are references into this front entry.
      ending.pop_front();
    }
  }
};

std::shared_ptr<Engine::ArtifactMarks> Engine::artifactMarks() {
  std::call_once(artMarksOnce_, [this] { artMarks_ = std::make_shared<ArtifactMarks>(); });
  return artMarks_;
}

namespace {

// Matches exactly after trimming and lowercasing: " Image/PNG " gives ".png", but "image/jpg"
// gives ".bin", so ExtractDataURIImages turns jpg into jpeg before the name is made.
std::string ExtOfMime(std::string_view mime) {
  const std::string m = base::ToLower(base::TrimSpace(mime));
  if (m == "image/png") return ".png";
  if (m == "image/jpeg") return ".jpg";
  if (m == "image/webp") return ".webp";
  if (m == "image/gif") return ".gif";
  return ".bin";
}

std::string LowerExt(const fs::path& p) { return base::ToLower(p.extension().string()); }

// Returns the content of a regular file of 1 to max bytes, and nothing for a link, an empty or
// larger file or a failed open.
std::optional<std::string> ReadSmallFile(const fs::path& p, int64_t max) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  // The extra byte reveals a file that is too large even if it grew after its size was checked:
  // with max 10, 11 bytes read means refused, 10 is accepted.
  data.resize(static_cast<std::size_t>(max) + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.empty() || static_cast<int64_t>(data.size()) > max) return std::nullopt;
  return data;
}

}  // namespace

// Expects a lowercase extension with its dot; callers take the empty result to mean "not an image
// to announce".
std::string ImageMimeOfExt(std::string_view ext) {
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return "";
}

std::string ArtifactFilename(std::string_view mime) { return base::NanoID("generated-") + ExtOfMime(mime); }

std::pair<int, int> CountDiffLines(std::string_view diff) {
  int added = 0, removed = 0;
  for (const auto& line : base::Split(diff, "\n")) {
    // The file headers also start with + or -, so they are passed over first. Two headers, one -
    // line and two + lines give {2, 1}.
    if (base::HasPrefix(line, "+++") || base::HasPrefix(line, "---")) continue;
    if (base::HasPrefix(line, "+")) ++added;
    if (base::HasPrefix(line, "-")) ++removed;
  }
  return {added, removed};
}

// Tests and records in one step under the lock, so of two threads with the same key exactly one
// gets true. It locks mu itself, so a caller must not hold it.
bool ArtifactOps::Once(Engine& e, const std::string& chat_id, const std::string& key) {
  auto m = e.artifactMarks();
  std::lock_guard lk(m->mu);
  m->prune(std::chrono::steady_clock::now());
  return m->marks[chat_id].insert(key).second;
}

void ArtifactOps::TurnEnded(Engine& e, const std::string& chat_id, std::chrono::steady_clock::time_point now) {
  auto m = e.artifactMarks();
  std::lock_guard lk(m->mu);
  m->prune(now);
  m->End(chat_id, now);
}

bool ArtifactOps::HasMarks(Engine& e, const std::string& chat_id, std::chrono::steady_clock::time_point now) {
  auto m = e.artifactMarks();
  std::lock_guard lk(m->mu);
  m->prune(now);
  // Using count rather than indexing keeps the question from creating an entry for the chat.
  return m->marks.count(chat_id) > 0;
}

// The content is marked before saving, so the same bytes found under two names give one event.
// Empty bytes are ignored, and a failed save is reported as chat.note instead of chat.artifact.
void ArtifactOps::EmitNamed(Engine& e, bool stored, const std::string& chat_id, const std::string& session_id,
                            int round, int64_t seq, const std::string& mime, std::string filename,
                            const std::string& bytes) {
  if (!e.SaveArtifact || bytes.empty()) return;
  if (filename.empty()) filename = ArtifactFilename(mime);
  // The mark stays even when storing fails, so the same bytes are not tried again.
  if (!Once(e, chat_id, "sha256:" + base::Sha256Hex(bytes))) return;
  auto id = e.SaveArtifact(bytes, filename, mime);
  if (!id) {
    Json d{{"chat_id", chat_id},
           {"round", round},
           {"note", "an image the model produced could not be stored: " + id.error().Message()}};
    if (!session_id.empty()) d["session_id"] = session_id;
    e.publish("chat.note", d);
    e.AppendRunEvent(stored, chat_id, "chat.note", d);
    return;
  }
  Json d{{"chat_id", chat_id},   {"round", round},      {"id", *id},        {"mime", mime},
         {"filename", filename}, {"role", "assistant"}, {"stream_seq", seq}};
  if (!session_id.empty()) d["session_id"] = session_id;
  e.publish("chat.artifact", d);
  e.AppendRunEvent(stored, chat_id, "chat.artifact", d);
}

// Acts only for a tool with the file_diff hint whose result is a JSON object with a non-blank
// string in diff; other results produce no event.
void ArtifactOps::EmitFileDiff(Engine& e, const std::string& chat_id, const std::string& session_id, int round,
                               const std::string& tool, bool stored, const std::string& result) {
  if (!e.HintsOf(tool).file_diff) return;
  auto obj = base::json::ParseObject(result);
  if (!obj) return;
  const Json* dv = base::json::Field(*obj, "diff");
  if (dv == nullptr || !dv->is_string()) return;
  const std::string diff = dv->get<std::string>();
  if (base::TrimSpace(diff).empty()) return;
  std::string path = base::json::GetString(*obj, "target_file");
  if (path.empty()) path = base::json::GetString(*obj, "path");
  // Counted before any cut, so both numbers cover the whole diff even when the event carries only
  // its head.
  auto [added, removed] = CountDiffLines(diff);
  Json d{{"chat_id", chat_id}, {"round", round}, {"tool", tool},
         {"path", path},       {"added", added}, {"removed", removed}};
  constexpr std::size_t kMax = 40000;
  if (diff.size() > kMax) {
    d["diff"] = CutHead(diff, kMax) + "\u2026[truncated]";
    // Measured in bytes: a diff of 41000 bytes reports 1000.
    d["elided_chars"] = static_cast<int64_t>(diff.size() - kMax);
  } else {
    d["diff"] = diff;
  }
  if (!session_id.empty()) d["session_id"] = session_id;
  if (std::string mb = base::json::GetString(*obj, "matched_by"); !mb.empty()) d["matched_by"] = mb;
  e.publish("file.diff", d);
  e.AppendRunEvent(stored, chat_id, "file.diff", d);
}

// Sends the same file.diff event as EmitFileDiff, but from a change object instead of a tool's
// result text, and sets proposed so that subscribers can tell the two apart.
void ArtifactOps::EmitProviderFileChange(Engine& e, const std::string& chat_id, const std::string& session_id,
                                         int round, const std::string& tool, const Json& change, bool stored) {
  if (!change.is_object()) return;
  const std::string diff = base::json::GetString(change, "diff");
  if (base::TrimSpace(diff).empty()) return;
  auto [added, removed] = CountDiffLines(diff);
  Json d{{"chat_id", chat_id}, {"round", round}, {"tool", tool},      {"path", base::json::GetString(change, "path")},
         {"proposed", true},   {"added", added}, {"removed", removed}};
  constexpr std::size_t kMax = 40000;
  if (diff.size() > kMax) {
    d["diff"] = CutHead(diff, kMax) + "\u2026[truncated]";
    d["elided_chars"] = static_cast<int64_t>(diff.size() - kMax);
  } else {
    d["diff"] = diff;
  }
  if (!session_id.empty()) d["session_id"] = session_id;
  std::string kind;
  // A string is used as it is and an object gives its type; with another shape the event has no
  // kind.
  if (const Json* k = base::json::Field(change, "kind"); k != nullptr) {
    if (k->is_string()) kind = k->get<std::string>();
    if (k->is_object()) kind = base::json::GetString(*k, "type");
  }
  if (!kind.empty()) d["kind"] = kind;
  e.publish("file.diff", d);
  e.AppendRunEvent(stored, chat_id, "file.diff", d);
}

// Checks the reported path's extension and location first, then looks for the file at once and, if
// it is not ready, one more time in the background.
void ArtifactOps::MaybeEmitImageFile(Engine& e, bool stored, const std::string& chat_id, const std::string& session_id,
                                     int round, int64_t seq, const Json& change,
                                     std::function<void(const base::Context&)> wait) {
  if (!e.SaveArtifact || !e.WorkspaceRoot || !change.is_object()) return;
  const Json* pv = base::json::Field(change, "path");
  if (pv == nullptr || !pv->is_string()) return;
  const std::string raw = pv->get<std::string>();
  // Both slashes separate, so "out\plots/A.PNG" gives "A.PNG".
  std::string last = raw.substr(raw.find_last_of("/\\") == std::string::npos ? 0 : raw.find_last_of("/\\") + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string::npos) return;
  const std::string mime = ImageMimeOfExt(base::ToLower(last.substr(dot)));
  if (mime.empty()) return;
  const std::string root(base::TrimSpace(e.WorkspaceRoot()));
  if (root.empty()) return;
  std::error_code ec;
  const fs::path abs_root = fs::absolute(root, ec).lexically_normal();
  if (ec) return;
  fs::path path = fs::path(raw).is_relative() ? abs_root / raw : fs::path(raw);
  // The dots must be resolved before the comparison: under root /w, "a/../b.png" becomes /w/b.png
  // and passes, while "../x.png" becomes /x.png and is refused.
  path = path.lexically_normal();
  // Lexical containment: the file must lie under the workspace root.
  const fs::path rel = path.lexically_relative(abs_root);
  const std::string r = rel.string();
  if (rel.empty() || r == ".." || base::HasPrefix(r, "../")) return;
  // Copies everything but the engine, since it may run after this call has returned; the engine's
  // destructor drains background work first. True means the file is present with a usable size,
  // even if announced before, so no second look is needed.
  auto check = [&e, stored, chat_id, session_id, round, seq, mime, path]() -> bool {
    std::error_code ec2;
    auto st = fs::symlink_status(path, ec2);
    if (ec2 || !fs::is_regular_file(st)) return false;
    auto size = fs::file_size(path, ec2);
    if (ec2 || size < 1 || static_cast<int64_t>(size) > e.ImageSweep.MaxImageBytes) return false;
    // Marked only once the file qualifies, or a first look that came too early would block the
    // second. The sweep builds normalized absolute paths too, so it shares this mark.
    if (Once(e, chat_id, path.string())) {
      if (auto bytes = ReadSmallFile(path, e.ImageSweep.MaxImageBytes)) {
        EmitNamed(e, stored, chat_id, session_id, round, seq, mime, path.filename().string(), *bytes);
      }
    }
    return true;
  };
  if (check()) return;
  if (!wait) wait = [](const base::Context& ctx) { base::SleepFor(ctx, std::chrono::seconds(2)); };
  e.goBackground([check, wait = std::move(wait)](const base::Context& ctx) {
    wait(ctx);
    check();
  });
}

// Walks the roots depth first for images changed since the turn began. Path marks stop repeats
// between sweeps, and EmitNamed's content marks stop copies under other names.
void ArtifactOps::SweepNewWorkspaceImages(Engine& e, bool stored, const std::string& chat_id,
                                          const std::string& session_id,
                                          std::chrono::system_clock::time_point turn_start, const NextSeq& next,
                                          bool with_extra_dirs) {
  if (!e.SaveArtifact) return;
  std::vector<std::string> roots;
  if (e.WorkspaceRoot) {
    std::string r(base::TrimSpace(e.WorkspaceRoot()));
    if (!r.empty()) roots.push_back(r);
  }
  // The extra folders hold images of every session: only a turn of that agent looks there.
  if (with_extra_dirs && e.ExtraImageDirs) {
    for (const auto& d : e.ExtraImageDirs()) roots.push_back(d);
  }
  static const std::set<std::string> kSkip = {".git",       ".cache",      "node_modules", "dist", "vendor", ".lumaweb",
                                              ".codegraph", "__pycache__", ".venv",        "venv", "target", "build"};
  // The cutoff on the file clock: the same distance back from now as on the system clock.
  const auto since = std::chrono::system_clock::now() - (turn_start - std::chrono::seconds(2));
  const auto cutoff =
      fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(since);
  // Shared by all roots, so the bounds hold for the whole sweep, and the workspace, being first,
  // draws on them first.
  int visited = 0, announced = 0;
  bool stop = false;
  std::function<void(const fs::path&, bool)> walk = [&](const fs::path& dir, bool is_root) {
    if (stop) return;
    const std::string name = dir.filename().string();
    if (kSkip.count(name) || (!is_root && base::HasPrefix(name, "."))) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    // Bytewise order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& en : entries) {
      if (stop) return;
      // Folders and other files count as visited too. With the default bounds the 20001st entry
      // ends the sweep, and so does the first entry after the eighth image.
      if (++visited > e.ImageSweep.MaxVisited || announced >= e.ImageSweep.MaxImages) {
        stop = true;
        return;
      }
      auto st = en.symlink_status(ec);
      if (ec) continue;
      if (fs::is_directory(st)) {
        walk(en.path(), false);
        continue;
      }
      if (!fs::is_regular_file(st)) continue;  // links are never followed
      const std::string mime = ImageMimeOfExt(LowerExt(en.path()));
      if (mime.empty()) continue;
      auto mod = en.last_write_time(ec);
      if (ec) continue;
      // Files that are too old, empty or too large stay unmarked, so a later sweep can still take
      // them once they change.
      if (mod < cutoff) continue;
      auto size = en.file_size(ec);
      if (ec || size < 1 || static_cast<int64_t>(size) > e.ImageSweep.MaxImageBytes) continue;
      if (!Once(e, chat_id, en.path().string())) continue;
      auto bytes = ReadSmallFile(en.path(), e.ImageSweep.MaxImageBytes);
      if (!bytes) continue;
      ++announced;
      EmitNamed(e, stored, chat_id, session_id, 0, next(), mime, en.path().filename().string(), *bytes);
    }
  };
  for (const auto& r : roots) {
    std::error_code ec;
    fs::path abs = fs::absolute(r, ec);
    if (ec) continue;
    walk(abs.lexically_normal(), true);
    if (stop) break;
  }
}

void ArtifactOps::MidTurnImageSweep(Engine& e, bool stored, const std::string& chat_id, const std::string& session_id,
                                    std::chrono::system_clock::time_point turn_start, const NextSeq& next,
                                    bool with_extra_dirs) {
  {
    // The inner block releases the lock before the sweep, which calls Once: that locks the same
    // non-recursive mutex and would deadlock.
    auto m = e.artifactMarks();
    std::lock_guard lk(m->mu);
    auto now = std::chrono::system_clock::now();
    auto it = m->last_sweep.find(chat_id);
    if (it != m->last_sweep.end() && now - it->second < std::chrono::seconds(2)) return;
    // Set before sweeping, so another call within two seconds returns even while this sweep is
    // still running.
    m->last_sweep[chat_id] = now;
  }
  SweepNewWorkspaceImages(e, stored, chat_id, session_id, turn_start, next, with_extra_dirs);
}

// Replaces Markdown images that carry inline base64 data with links to stored attachments. Text
// around them is copied unchanged, and an image that cannot be decoded or saved keeps its original
// markup.
std::string ArtifactOps::ExtractDataURIImages(Engine& e, bool stored, const std::string& chat_id,
                                              const std::string& session_id, const NextSeq& next,
                                              const std::string& answer) {
  if (!e.SaveArtifact || answer.find("](data:image/") == std::string::npos) return answer;
  static const RE2 kImage("!\\[([^\\]]*)\\]\\(data:image/(png|jpeg|jpg|webp|gif);base64,([A-Za-z0-9+/=\\s]+)\\)");
  std::string out;
  re2::StringPiece in(answer);
  re2::StringPiece m[4];
  std::size_t pos = 0;
  int converted = 0;
  // Only converted images count toward the limit; after that the final append copies the rest,
  // inline images included.
  while (converted < e.ImageSweep.MaxImages && kImage.Match(in, pos, answer.size(), RE2::UNANCHORED, m, 4)) {
    const std::size_t start = static_cast<std::size_t>(m[0].data() - answer.data());
    const std::size_t end = start + m[0].size();
    out.append(answer, pos, start - pos);
    pos = end;
    std::string data;
    // The pattern allows whitespace inside the data, so wrapped base64 is joined before decoding.
    for (char c : std::string_view(m[3].data(), m[3].size())) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') data.push_back(c);
    }
    auto bytes = base::Base64Decode(data);
    if (!bytes || bytes->empty() || static_cast<int64_t>(bytes->size()) > e.ImageSweep.MaxImageBytes) {
      // pos already stands behind the match, so putting the markup back does not make the loop
      // find it again.
      out.append(m[0].data(), m[0].size());
      continue;
    }
    std::string type(m[2]);
    const std::string mime = "image/" + (type == "jpg" ? std::string("jpeg") : type);
    const std::string filename = ArtifactFilename(mime);
    auto id = e.SaveArtifact(*bytes, filename, mime);
    if (!id) {
      out.append(m[0].data(), m[0].size());
      continue;
    }
    ++converted;
    EmitNamed(e, stored, chat_id, session_id, 0, next(), mime, filename, *bytes);
    std::string alt(m[1]);
    out += "![" + (alt.empty() ? filename : alt) + "](/engine/api/attachments/" + *id + ")";
  }
  out.append(answer, pos, std::string::npos);
  return out;
}

}  // namespace tovrani::chat
