// Claude Code and Codex transcripts: finding them, reading their token usage, the parse cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <regex>
#include <set>

#include "auth/auth.hpp"
#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "usage/usage.hpp"

namespace tovrani::usage {
namespace fs = std::filesystem;
using base::json::Json;

namespace {

// Longest accepted line, 16 MiB for Claude and 32 MiB for Codex. Files are read in pieces of 1
// MiB.
constexpr std::size_t kClaudeLineCap = 16u << 20;
constexpr std::size_t kCodexLineCap = 32u << 20;
constexpr std::size_t kChunk = 1u << 20;

std::string Trim(std::string s) { return std::string(base::TrimSpace(s)); }

bool ExistingDir(const std::string& p) {
  // With an error code, a path that cannot be examined counts as not existing instead of throwing.
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

// Calls fn for every line of a regular file; a line longer than cap ends the reading there.
// False when the file cannot be opened.
bool ForEachLine(const std::string& path, std::size_t cap, const std::function<void(std::string_view)>& fn) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the answer belongs to the very file that
  // is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::string buf;
  std::vector<char> chunk(kChunk);
  bool eof = false;
  while (!eof) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR ends the reading like the end of the file; lines delivered so
    // far stay counted.
    if (n <= 0) {
      eof = true;
    } else {
      buf.append(chunk.data(), static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > cap) {
        ::close(fd);
        return true;
      }
      // The view points into buf and is valid only during the call, as the erase below moves the
      // bytes. fn has to copy what it keeps.
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      fn(line);
    }
    // Only the unfinished line stays for the next piece: after "a\nbc", fn has seen "a" and "bc"
    // waits for more.
    buf.erase(0, start);
    // Limits memory when no newline comes: an unfinished line over the cap is given up
    // undelivered.
    if (buf.size() > cap) break;
    // A last line without a newline is still delivered.
    if (eof && !buf.empty()) fn(buf);
  }
  ::close(fd);
  return true;
}

// Bad JSON and values other than objects give nothing, and the parsers then skip just that line.
std::optional<Json> ParseLine(std::string_view line) {
  auto v = base::json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// Accepts null, so lookups can be chained without checks in between. The result points into the
// parsed record and lives only as long as it does.
const Json* Obj(const Json* j, const char* key) {
  if (!j || !j->is_object()) return nullptr;
  auto it = j->find(key);
  return it != j->end() && it->is_object() ? &*it : nullptr;
}
bool NonEmptyObj(const Json* j) { return j && j->is_object() && !j->empty(); }
std::string Str(const Json* j, const char* key) {
  if (!j || !j->is_object()) return "";
  auto it = j->find(key);
  return it != j->end() && it->is_string() ? it->get<std::string>() : "";
}
// A JSON number truncated toward zero; missing or another type reads as 0.
int64_t IntAt(const Json* j, const char* key) {
  if (!j || !j->is_object()) return 0;
  auto it = j->find(key);
  if (it == j->end() || !it->is_number()) return 0;
  // Integers are taken directly, since a double loses exactness above 2^53.
  if (it->is_number_integer()) return it->get<int64_t>();
  const double d = it->get<double>();
  // Close below the int64_t maximum of about 9.22e18; casting a larger double would be undefined.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(d));
}
double FloatAt(const Json* j, const char* key) {
  if (!j || !j->is_object()) return 0;
  auto it = j->find(key);
  return it != j->end() && it->is_number() ? it->get<double>() : 0;
}

void Stamp(Session& s, const Time& t) {
  // Start and end are the earliest and latest time seen, so the lines need not be in order. An
  // unset time cannot replace a start that is already set.
  if (!s.started_at.set || (t.set && t.Before(s.started_at))) s.started_at = t;
  if (t.After(s.last_activity_at)) s.last_activity_at = t;
}

// The arguments go input, cache write, cache read, output, unlike the turn records, which put
// output second and cache read before cache write.
void AddCall(Totals& t, int64_t in, int64_t cw, int64_t cr, int64_t out, const Time& at) {
  t.calls++;
  t.input += in;
  t.cache_create += cw;
  t.cache_read += cr;
  t.output += out;
  if (at.After(t.updated)) t.updated = at;
}

Session Identity(const std::string& provider, const std::string& id, const std::string& project) {
  Session s;
  s.provider = provider;
  s.session_id = id;
  s.project = project;
  // Repeated in the totals because the listings return those without their session.
  s.totals.provider = provider;
  s.totals.session_id = id;
  s.totals.project = project;
  return s;
}

// Claude records: every member must have its declared type, or the line does not decode.
bool TypedOk(const Json& rec) {
  // Pairs each member with the check for its type. A missing or null member passes.
  static const std::pair<const char*, bool (Json::*)() const noexcept> kStrings[] = {
      {"type", &Json::is_string},      {"timestamp", &Json::is_string},    {"cwd", &Json::is_string},
      {"gitBranch", &Json::is_string}, {"isSidechain", &Json::is_boolean}, {"message", &Json::is_object}};
  for (const auto& [k, is] : kStrings) {
    auto it = rec.find(k);
    if (it != rec.end() && !it->is_null() && !((*it).*is)()) return false;
  }
  const Json* msg = Obj(&rec, "message");
  if (!msg) return true;
  if (auto it = msg->find("model"); it != msg->end() && !it->is_null() && !it->is_string()) return false;
  if (auto it = msg->find("usage"); it != msg->end() && !it->is_null()) {
    if (!it->is_object()) return false;
    for (const char* k : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"}) {
      auto n = it->find(k);
      // Counts must be whole numbers: 12.5 or "12" rejects the whole line, not just that count.
      if (n != it->end() && !n->is_null() && !n->is_number_integer()) return false;
    }
  }
  return true;
}

}  // namespace

Time Time::Local(base::SysTime t) {
  // The offset is the one valid at t itself, so times before and after a clock change get
  // different offsets.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return Time{t, static_cast<int>(tm.tm_gmtoff), true};
}

std::string Time::RFC3339() const {
  if (!set) return "0001-01-01T00:00:00Z";
  // Shifting by the offset and formatting as UTC yields the local clock digits; the offset then
  // replaces the "Z". 10:00:00Z with 19800 seconds becomes 15:30:00+05:30, since 330 minutes are 5
  // hours and 30.
  std::string s = base::FormatRFC3339Nano(at + std::chrono::seconds(offset_sec), base::TimeZone::kUTC);
  if (offset_sec == 0) return s;
  s.pop_back();  // the "Z"
  const int a = std::abs(offset_sec) / 60;
  return s + fmt::format("{}{:02}:{:02}", offset_sec < 0 ? '-' : '+', a / 60, a % 60);
}

Time ParseTime(std::string_view s) {
  auto t = base::ParseRFC3339(s);
  if (!t) return {};
  Time out{*t, 0, true};
  // Looks for an ending such as "-02:30", with the sign six and the colon three characters from
  // the end. That example gives -(2 * 3600 + 30 * 60) = -9000. With "Z" the offset stays 0.
  if (s.size() >= 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-') && s[s.size() - 3] == ':') {
    const int h = std::atoi(std::string(s.substr(s.size() - 5, 2)).c_str());
    const int m = std::atoi(std::string(s.substr(s.size() - 2, 2)).c_str());
    out.offset_sec = (s[s.size() - 6] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  }
  return out;
}

std::optional<std::string> ClaudeDir(const Sources& src) {
  // The order is the priority: setting, environment, home directory. The first that exists is used
  // alone, and one that does not exist falls through to the next.
  std::vector<std::string> candidates{Trim(src.Settings().claude_sessions_dir)};
  if (auto v = src.env.Get("CLAUDE_CONFIG_DIR")) {
    const std::string d = Trim(*v);
    // An empty value stays empty, so ExistingDir rejects it. Joined with "projects" it would name
    // a folder relative to the working directory.
    candidates.push_back(d.empty() ? "" : (fs::path(d) / "projects").string());
  }
  candidates.push_back((base::HomeDir(src.env) / ".claude" / "projects").string());
  for (const auto& c : candidates)
    if (ExistingDir(c)) return c;
  return std::nullopt;
}

std::vector<std::string> CodexDirs(const Sources& src) {
  const std::string set = Trim(src.Settings().codex_sessions_dir);
  // An existing configured directory replaces both default folders; otherwise the live and the
  // archived sessions are read.
  if (ExistingDir(set)) return {set};
  std::string base = Trim(src.env.GetOr("CODEX_HOME"));
  if (base.empty()) base = (base::HomeDir(src.env) / ".codex").string();
  std::vector<std::string> out;
  for (const char* sub : {"sessions", "archived_sessions"}) {
    const std::string d = (fs::path(base) / sub).string();
    if (ExistingDir(d)) out.push_back(d);
  }
  return out;
}

std::vector<TranscriptFile> ListTranscriptFiles(const std::string& root, const std::string& provider) {
  std::vector<TranscriptFile> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // An error while walking ends the loop, and the files found up to then are returned.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code se;
    const auto st = it->symlink_status(se);
    // Links are not followed: a transcript is a file the CLI wrote itself.
    if (se || st.type() != fs::file_type::regular) continue;
    const std::string p = it->path().string();
    if (!p.ends_with(".jsonl")) continue;
    struct stat sb {};
    // The file may have vanished since it was listed; it is then skipped.
    if (::lstat(p.c_str(), &sb) != 0) continue;
    const auto mt = base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
        std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
    out.push_back({p, provider, mt, static_cast<int64_t>(sb.st_size)});
  }
  return out;
}

std::pair<std::vector<TranscriptFile>, std::vector<std::string>> TranscriptFiles(const Sources& src) {
  std::vector<TranscriptFile> files;
  std::vector<std::string> warnings;
  if (auto d = ClaudeDir(src)) {
    files = ListTranscriptFiles(*d, "claude");
  } else {
    // A missing directory is reported as a warning, and the other provider's files are still
    // returned.
    warnings.push_back(
        "no Claude session directory found — set claude_sessions_dir in tovrani.json or CLAUDE_CONFIG_DIR");
  }
  const auto codex = CodexDirs(src);
  for (const auto& d : codex) {
    auto more = ListTranscriptFiles(d, "codex");
    files.insert(files.end(), more.begin(), more.end());
  }
  if (codex.empty())
    warnings.push_back("no Codex session directory found — set codex_sessions_dir in tovrani.json or CODEX_HOME");
  return {std::move(files), std::move(warnings)};
}

Session ParseClaude(const std::string& path, const Windows& windows) {
  const fs::path p(path);
  std::string id = p.filename().string();
  // Cuts the 6 characters of ".jsonl", so "abc.jsonl" gives the id "abc". The project is the name
  // of the folder the file lies in.
  if (id.ends_with(".jsonl")) id.resize(id.size() - 6);
  Session s = Identity("claude", id, p.parent_path().filename().string());
  s.sidechain_totals.provider = s.provider;
  s.sidechain_totals.session_id = s.session_id;
  s.sidechain_totals.project = s.project;
  // If the file cannot be opened, the session comes back with its identity and no calls, and the
  // listings leave it out.
  if (!ForEachLine(path, kClaudeLineCap, [&](std::string_view line) {
        auto rec = ParseLine(line);
        if (!rec || !TypedOk(*rec) || Str(&*rec, "type") != "assistant") return;
        const Json* msg = Obj(&*rec, "message");
        const Json* u = Obj(msg, "usage");
        const int64_t in = IntAt(u, "input_tokens"), cw = IntAt(u, "cache_creation_input_tokens"),
                      cr = IntAt(u, "cache_read_input_tokens"), out = IntAt(u, "output_tokens");
        // Checked before anything is recorded, so a line without usage changes neither the times
        // nor the model.
        if (in == 0 && cw == 0 && cr == 0 && out == 0) return;
        const Time t = ParseTime(Str(&*rec, "timestamp"));
        Stamp(s, t);
        const std::string model = Str(msg, "model");
        // Model, directory and branch follow the latest line that names them, so a change during
        // the session shows.
        if (!model.empty()) s.model = model;
        if (auto v = Str(&*rec, "cwd"); !v.empty()) s.cwd = v;
        if (auto v = Str(&*rec, "gitBranch"); !v.empty()) s.git_branch = v;
        const bool side =
            rec->contains("isSidechain") && (*rec)["isSidechain"].is_boolean() && (*rec)["isSidechain"].get<bool>();
        // Sidechain calls count here too. sidechain_totals is therefore a part of totals and must
        // not be added to it.
        AddCall(s.totals, in, cw, cr, out, t);
        if (side) {
          AddCall(s.sidechain_totals, in, cw, cr, out, t);
        } else {
          // Replaced by each main call, not summed: input 10, cache read 5000 and cache write 200
          // give 5210. Sidechain calls leave it alone, as they do not fill the main context.
          s.current_context_tokens = in + cr + cw;
        }
        s.turns.push_back({t, model, in, out, cr, cw, side, side ? 0 : s.current_context_tokens});
      }))
    return s;
  s.totals.updated = s.last_activity_at;
  // Looked up after the reading, when the session's last model is known.
  s.context_window = LookupContextWindow(s.model, windows).first;
  s.context_window_source = "configured";
  // Must come after the context size and window are set, as it works out the percentages from
  // them.
  FinishSession(s, path);
  return s;
}

Session ParseCodex(const std::string& path) {
  // Static, so the pattern is compiled once and not for each file. It matches lower-case digits
  // only; other file names are used whole, without ".jsonl".
  static const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::string base = fs::path(path).filename().string();
  std::smatch m;
  std::string id = base;
  if (std::regex_search(base, m, kUUID)) {
    id = m.str();
  } else if (id.ends_with(".jsonl")) {
    id.resize(id.size() - 6);
  }
  Session s = Identity("codex", id, "codex");
  std::set<std::string> seen;
  if (!ForEachLine(path, kCodexLineCap, [&](std::string_view line) {
        auto rec = ParseLine(line);
        if (!rec) return;
        const Time t = ParseTime(Str(&*rec, "timestamp"));
        const Json* body = Obj(&*rec, "payload");
        std::string kind = Str(&*rec, "type");
        // An event_msg is only a wrapper; its payload names the actual kind.
        if (kind == "event_msg") kind = Str(body, "type");
        if (kind.empty()) kind = Str(body, "type");
        // The first value found stays, unlike in ParseClaude, where the latest wins.
        auto keepFirst = [&](const Json* src) {
          if (s.model.empty()) s.model = Str(src, "model");
          if (s.cwd.empty()) s.cwd = Str(src, "cwd");
        };
        if (kind == "turn_context") return keepFirst(body);
        if (kind == "session_meta") {
          // The metadata may sit one payload deeper; the inner object is used when it has content.
          const Json* inner = Obj(body, "payload");
          return keepFirst(NonEmptyObj(inner) ? inner : body);
        }
        if (kind != "token_count") return;
        const Json* info = Obj(body, "info");
        const Json* total = Obj(info, "total_token_usage");
        // The figures are looked for under info first, then directly in the payload.
        if (!NonEmptyObj(total)) total = Obj(body, "total_token_usage");
        const Json* last = Obj(info, "last_token_usage");
        if (!NonEmptyObj(last)) last = Obj(body, "last_token_usage");
        if (!NonEmptyObj(total) && !NonEmptyObj(last)) return;
        Json pair = Json::object();
        pair["last"] = last ? *last : Json();
        pair["total"] = total ? *total : Json();
        // An event repeating an earlier pair of last and total figures is ignored, so it adds no
        // call and no turn. The set stores hashes instead of the JSON text, which keeps it small.
        if (!seen.insert(base::Sha256(pair.dump())).second) return;
        Stamp(s, t);
        // The event carries the running total of the session, so it is assigned: inputs of 100 and
        // then 250 leave 250, not 350.
        s.totals.input = IntAt(total, "input_tokens");
        s.totals.cache_read = IntAt(total, "cached_input_tokens");
        s.totals.output = IntAt(total, "output_tokens") + IntAt(total, "reasoning_output_tokens");
        s.totals.calls++;
        if (NonEmptyObj(last)) {
          const int64_t out = IntAt(last, "output_tokens") + IntAt(last, "reasoning_output_tokens");
          // The context after a turn is that turn's own input plus its output, not the running
          // total.
          s.current_context_tokens = IntAt(last, "input_tokens") + out;
          s.turns.push_back({t, s.model, IntAt(last, "input_tokens"), out, IntAt(last, "cached_input_tokens"), 0, false,
                             s.current_context_tokens});
        }
        int64_t window = IntAt(info, "model_context_window");
        if (window <= 0) window = IntAt(body, "model_context_window");
        // The latest positive value wins; events without one keep the window known so far.
        if (window > 0) {
          s.context_window = window;
          s.context_window_source = "reported";
        }
        const Json* rl = Obj(body, "rate_limits");
        if (!NonEmptyObj(rl)) rl = Obj(info, "rate_limits");
        if (!NonEmptyObj(rl)) return;
        RateLimits r;
        r.plan_type = Str(rl, "plan_type");
        if (r.plan_type.empty()) r.plan_type = Str(info, "plan_type");
        const Json* pri = Obj(rl, "primary");
        const Json* sec = Obj(rl, "secondary");
        r.primary_used_pct = FloatAt(pri, "used_percent");
        r.secondary_used_pct = FloatAt(sec, "used_percent");
        r.primary_window_min = IntAt(pri, "window_minutes");
        r.secondary_window_min = IntAt(sec, "window_minutes");
        r.primary_resets_at = IntAt(pri, "resets_at");
        r.secondary_resets_at = IntAt(sec, "resets_at");
        // The latest event with limits replaces the earlier ones as a whole; members missing from
        // it read as 0.
        s.rate_limits = r;
      }))
    return s;
  s.totals.updated = s.last_activity_at;
  FinishSession(s, path);
  return s;
}

Session ParseTranscript(const std::string& path, const std::string& provider, const Windows& windows) {
  // Any provider other than "claude" is read in the Codex format.
  return provider == "claude" ? ParseClaude(path, windows) : ParseCodex(path);
}

std::pair<int64_t, bool> LookupContextWindow(const std::string& model, const std::map<std::string, int64_t>& table) {
  // A configured window needs the exact model name and a positive value, and goes before the
  // built-in ones.
  if (auto it = table.find(model); it != table.end() && it->second > 0) return {it->second, true};
  static const std::pair<const char*, int64_t> kBuiltIn[] = {
      {"claude-opus-4", 200000}, {"claude-sonnet-4", 200000}, {"claude-3-7-sonnet", 200000}};
  const std::string lower = base::ToLower(model);
  // Built-in names match anywhere in the lower-cased model, so a longer name such as
  // "claude-sonnet-4-x" is found. The false in the last return marks a mere default.
  for (const auto& [frag, tokens] : kBuiltIn)
    if (lower.find(frag) != std::string::npos) return {tokens, true};
  return {200000, false};
}

void FinishSession(Session& s, const std::string& path) {
  if (s.context_window > 0) {
    // Capped so the part left never goes below zero: 50000 of 200000 gives 25 used and 75 left,
    // 250000 gives 100 and 0.
    s.context_pct_used =
        std::min(100.0, static_cast<double>(s.current_context_tokens) * 100 / static_cast<double>(s.context_window));
    s.context_pct_left = 100 - s.context_pct_used;
  }
  struct stat sb {};
  // If the file is gone, the percentages stay and the activity fields are left as they were.
  if (::stat(path.c_str(), &sb) != 0) return;
  const auto mt = base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
  // Judged by the file's modification time, so a write makes the session active even if the line
  // holds no usage.
  s.is_active = std::chrono::system_clock::now() - mt <= std::chrono::seconds(120);
  // Without any usable timestamp in the lines, the file's time stands in, so the session can still
  // be sorted by activity.
  if (!s.last_activity_at.set) {
    s.last_activity_at = Time::Local(mt);
    s.totals.updated = s.last_activity_at;
  }
}

namespace {
struct CacheEntry {
  FileStamp stamp;
  Session session;
};
std::mutex& CacheMu() {
  // Created on first use, which C++ makes thread-safe and independent of the order of static
  // initialisation.
  static std::mutex mu;
  return mu;
}
// Callers must hold CacheMu while they use the returned map.
std::map<std::string, CacheEntry>& Cache() {
  static auto* c = new std::map<std::string, CacheEntry>();
  return *c;
}
}  // namespace

Session ParseCached(const TranscriptFile& f, const Windows& windows) {
  const FileStamp stamp{f.mod_time, f.size};
  {
    std::lock_guard lk(CacheMu());
    auto it = Cache().find(f.path);
    // Same modification time and size count as unchanged. The caller gets a copy, so it may alter
    // or move it freely.
    if (it != Cache().end() && it->second.stamp == stamp) return it->second.session;
  }
  // Parsed without the lock, so one large file does not block the others. Two threads may parse
  // the same file, and the later result is kept.
  Session s = ParseTranscript(f.path, f.provider, windows);
  std::lock_guard lk(CacheMu());
  // The stamp comes from the listing, made before the parsing. If the file grew meanwhile, the
  // next listing shows another stamp and it is parsed again.
  Cache()[f.path] = CacheEntry{stamp, s};
  return s;
}

void ForgetMissing(const std::vector<TranscriptFile>& files) {
  std::set<std::string> keep;
  for (const auto& f : files) keep.insert(f.path);
  std::lock_guard lk(CacheMu());
  // Drops each entry not in files, so the list must name all current transcripts and not a
  // selection. The set makes each lookup cheap.
  std::erase_if(Cache(), [&](const auto& kv) { return !keep.contains(kv.first); });
}

}  // namespace tovrani::usage
