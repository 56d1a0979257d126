/*
 * Serves calls to the file tools: it reads, searches, writes and edits files, and hands git, test
 * and patch calls to doGit, doTest and doPatch. Handler::Handle is the way in: it turns away
 * unknown names and arguments holding a NUL, runs reads at once, and takes mutations through a
 * scope or the gate before runAfterGate carries them out. Paths are tried against the project root
 * first; one outside it needs a trusted read root, a permission or a scope. Reads, writes and
 * edits record the file with note, and doEdit asks staleness before it replaces a file that
 * changed in between.
 */
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "brelm/tools/fileops/args.hpp"
#include "brelm/tools/fileops/fileops.hpp"
#include "procgroup/procgroup.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::brelm::tools::fileops {

namespace fs = std::filesystem;

// The set is built on the first call and kept for the life of the process; std::less<> lets Handle
// look up a string_view without building a string. A name added here also needs its own branches
// in Handle and runAfterGate, because whatever matches none of them there is treated as a patch.
const std::set<std::string, std::less<>>& ToolNames() {
  static const std::set<std::string, std::less<>> names = {
      std::string(kFileRead.info.name), std::string(kFileSearch.info.name), std::string(kFileWrite.info.name),
      std::string(kFileEdit.info.name), std::string(kPatchApply.info.name), std::string(kTestRun.info.name),
      std::string(kGitOp.info.name)};
  return names;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// A regular file read whole without following a link; nullopt when it cannot be read.
std::optional<std::string> readRegular(const std::string& path, std::string* err) {
  // This has to come before open: under POSIX, closing any descriptor of a file drops all the
  // record locks the process holds on it, and SQLite depends on those locks for a database in use.
  if (base::sqlite::IsLiveDatabase(path)) {
    if (err) *err = std::string(base::sqlite::kLiveDatabase);
    return std::nullopt;
  }
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, O_NOFOLLOW makes the open
  // fail when the last component is a link, and O_CLOEXEC keeps the descriptor out of started
  // programs.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (err) *err = std::string("open ") + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // The type is taken from the open descriptor, not from the path, so the file that is checked is
  // the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (err) *err = "not a regular file";
    return std::nullopt;
  }
  // One allocation of the size the file has now (plus room to notice that it grew), filled
  // without zeroing first.
  std::string out;
  // The extra byte lets a short fill prove the end of the file: a 10-byte file gets cap 11, got
  // stops at 10, and no second round is needed. An empty file gets cap 1.
  std::size_t cap = static_cast<std::size_t>(st.st_size) + 1;
  std::size_t got = 0;
  bool failed = false;
  while (!failed) {
    std::size_t before = got;
    // On a later round the bytes already read stay at the front of the buffer and reading goes on
    // at got; the returned count becomes the string's length.
    out.resize_and_overwrite(cap, [&](char* p, std::size_t n) {
      while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          failed = true;
          break;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
      }
      return got;
    });
    // A full buffer means the file may have grown since fstat, so the room is doubled. A file of
    // 10 bytes that grew to 30 fills 11, then 22, and ends at 30 of 44.
    if (failed || got < cap || got == before) break;
    cap *= 2;
  }
  if (failed) {
    // The message is built before close, which may change errno.
    if (err) *err = std::string("read ") + path + ": " + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return out;
}

namespace {

// The file's text; empty when it cannot be read (a file that is not regular included).
std::string snapshotFile(const std::string& path) { return readRegular(path).value_or(""); }

// The permission bits to keep when a file is rewritten; 0644 for a new file.
fs::perms keepPerms(const std::string& path) {
  struct stat st {};
  // The mask keeps the set-id and sticky bits along with the nine permission bits. stat follows
  // links, so a link to a regular file yields the bits of the file behind it.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<fs::perms>(st.st_mode & 07777);
  return static_cast<fs::perms>(0644);
}

// Uses lstat, so a link counts as neither regular nor absent and doWrite refuses it. A missing
// parent folder also reports ENOENT and passes, which lets doWrite create the folders afterwards.
bool isRegularOrAbsent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

// The answer for a database this program has open, in place of its bytes.
Json liveDatabase(const std::string& path) {
  return brelm::Err(fmt::format("{} {}", path, base::sqlite::kLiveDatabase));
}

// The first argument that names a file or reaches git's or the shell's command line and holds a
// NUL, as "<argument> contains a NUL character". The system reads such a name only up to the NUL,
// so the call would touch another file than the one shown for approval.
std::optional<std::string> nulArgument(std::string_view tool, const Json& args) {
  // Text arguments such as content and old_string are left out because file text may hold a NUL.
  // The order within a list decides which argument is named when several are bad: path before
  // glob.
  static const std::map<std::string_view, std::vector<std::string_view>> keys = {
      {"file_read", {"path"}},    {"file_search", {"path", "glob"}}, {"file_write", {"path"}},  {"file_edit", {"path"}},
      {"patch_apply", {"patch"}}, {"git_op", {"op", "args"}},        {"test_run", {"command"}},
  };
  auto it = keys.find(tool);
  if (it == keys.end()) return std::nullopt;
  for (std::string_view key : it->second) {
    if (str(args, key).find('\0') != std::string::npos) return std::string(key) + " contains a NUL character";
  }
  return std::nullopt;
}

// An empty label leaves the answer as it is, so the key appears just when a scope let the write
// through.
Json withScope(Json r, const std::string& label) {
  if (!label.empty()) r["cleared_by_scope"] = label;
  return r;
}

}  // namespace

// Shortens to n bytes for display. When TruncateUTF8 returns fewer than n bytes, the marker is
// added after the text, so the result can pass the limit: with n 60 and 59 bytes kept it is 62
// bytes long.
std::string clip(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string t = base::TruncateUTF8(s, n);
  if (t.size() < n) t += kReplacement;
  return t;
}

// Keeps the last n bytes. If the cut lands inside a UTF-8 character, its leftover continuation
// bytes, three at most, are replaced by one marker. Cutting a three-byte character after its
// second byte leaves one such byte, and the result is n - 1 + 3 bytes long.
std::string tail(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string_view t = s.substr(s.size() - n);
  std::size_t skip = 0;
  while (skip < t.size() && skip < 3 && (static_cast<unsigned char>(t[skip]) & 0xC0) == 0x80) ++skip;
  if (skip == 0) return std::string(t);
  return std::string(kReplacement) + std::string(t.substr(skip));
}

// ---- dispatch ----

const brelm::Gate* Handler::gate() const {
  // The shared fallback means CheckTool is handed a gate even when none was set; it is one static
  // object, so the returned pointer stays valid.
  static const brelm::BubbleAll bubble;
  return Gate ? Gate.get() : &bubble;
}

// The order of the steps matters: the NUL check comes before any label is built or gate asked,
// reads leave before the mutation part, and a mutation outside the writable places is refused
// before anyone is asked to approve it.
Json Handler::Handle(const base::Context& ctx, std::string_view name, const Json& args) {
  if (!ToolNames().contains(name)) return brelm::Err(std::string("Unknown file tool: ") + std::string(name));
  if (auto bad = nulArgument(name, args)) return brelm::Err(*bad);
  if (name == "file_read") return doRead(args);
  if (name == "file_search") return doSearch(args);

  std::string label;
  if (name == "git_op") {
    std::string op = str(args, "op"), gargs = str(args, "args");
    // A git call that gitOpIsRead accepts runs here without a gate, so whatever that function
    // accepts goes unasked.
    if (gitOpIsRead(op, gargs)) return doGit(ctx, op, gargs);
    // The trim drops the trailing space left by empty arguments: op "commit" gives "git commit".
    label = std::string(base::TrimSpace("git " + op + " " + gargs));
  } else if (name == "test_run") {
    // Just the label is shortened to 60 bytes; the gate still receives the whole command in the
    // arguments.
    label = "Run tests: " + clip(str(args, "command"), 60);
  } else if (name == "file_edit") {
    label = "Edit " + str(args, "path");
  } else if (name == "file_write") {
    label = "Write " + str(args, "path");
  } else {
    label = "Apply patch";
  }

  // A mutation cleared by a scope skips the gate and the preview.
  if (scopeClearsMutation(name, args)) return runAfterGate(ctx, name, args);
  std::string target = mutationTarget(name, args);
  // A target outside the root is checked for write access now, so the gate is not asked about a
  // write that would be refused anyway. An empty target goes on to the gate, and the tool itself
  // refuses the path later.
  if (!target.empty() && resolveInRoot(target).empty()) {
    Writable w = resolveWritable(target, args);
    if (w.error) return *w.error;
  }

  // The preview goes into a copy, and the tool later runs on the untouched args. Arguments that
  // are not an object become an empty one so that "changes" can be set by key.
  Json asked = args.is_object() ? args : Json::object();
  auto changes = previewFileChanges(name, args);
  if (!changes.empty()) asked["changes"] = changes;
  brelm::Decision d =
      brelm::CheckTool(gate(), label, name, brelm::CallSession(args), asked, brelm::CallMode(args, Mode));
  // Approval is still outstanding, so the answer describes the request and nothing has been run.
  if (d == brelm::kApprove) return brelm::ApprovalBubble(label, "risky", Mode);
  if (brelm::Blocked(d)) {
    Json r = brelm::Refusal(d);
    r["tool_label"] = label;
    return r;
  }
  return runAfterGate(ctx, name, args);
}

// Asks for no approval itself, so a caller must have cleared the mutation first, as Handle does by
// scope or gate. A name that matches no branch ends in doPatch.
Json Handler::runAfterGate(const base::Context& ctx, std::string_view name, const Json& args) {
  if (name == "git_op") return doGit(ctx, str(args, "op"), str(args, "args"));
  if (name == "test_run") return doTest(ctx, args);
  if (name == "file_edit") return doEdit(args);
  if (name == "file_write") return doWrite(args);
  return doPatch(ctx, args);
}

// Decides whether a git call may skip the gate. It answers false for whatever it does not
// recognise, so a new subcommand is asked about until it is listed here.
bool gitOpIsRead(std::string_view op, std::string_view args) {
  static const std::set<std::string, std::less<>> reads = {"status",   "diff",  "log",      "show",    "rev-parse",
                                                           "ls-files", "blame", "shortlog", "describe"};
  static const std::map<std::string, std::vector<std::string>, std::less<>> mutating = {
      {"branch",
       {"-d", "-D", "--delete", "-m", "-M", "--move", "-c", "-C", "--copy", "-f", "--force", "-u", "--set-upstream-to",
        "--unset-upstream", "--edit-description"}},
      {"remote", {"add", "remove", "rm", "rename", "set-url", "set-head", "set-branches", "prune", "update"}},
  };
  // The subcommand is lowercased for the lookup while the arguments keep their case, since git
  // tells flags such as -v and -V apart by case.
  std::string sub = base::ToLower(base::TrimSpace(op));
  auto fields = base::Fields(args);
  // Any subcommand that writes its output to a file changes the tree.
  // git takes an unambiguous prefix of a long option, so "--out=x" writes a file as well.
  for (const auto& f : fields) {
    // The part before "=" is compared: "--out=x" gives "--out", a prefix of "--output", and is not
    // a read. The minimum of four characters keeps a bare "--", which separates paths, from
    // counting as such a prefix.
    std::string flag = f.substr(0, f.find('='));
    if (base::HasPrefix(flag, "--output") || (flag.size() >= 4 && base::HasPrefix("--output", flag))) return false;
  }
  if (reads.contains(sub)) return true;
  auto it = mutating.find(sub);
  if (it == mutating.end()) return false;  // config and every other subcommand
  for (const auto& f : fields) {
    for (const auto& m : it->second) {
      // The second test catches a value joined to its flag, as in "--set-upstream-to=origin/main".
      if (f == m || base::HasPrefix(f, m + "=")) return false;
    }
  }
  // A branch name without a listing flag creates a branch.
  if (sub == "branch") {
    // With one of these flags, a bare word is taken as a pattern or a commit to filter by, not as
    // the name of a new branch.
    static const std::set<std::string, std::less<>> listing = {"-l",           "--list",
                                                               "-a",           "--all",
                                                               "-r",           "--remotes",
                                                               "-v",           "-vv",
                                                               "--verbose",    "--show-current",
                                                               "--contains",   "--no-contains",
                                                               "--merged",     "--no-merged",
                                                               "--points-at",  "--format",
                                                               "--sort",       "--column",
                                                               "--no-column",  "--color",
                                                               "--no-color",   "-i",
                                                               "--ignore-case"};
    bool lists = false, named = false;
    for (const auto& f : fields) {
      std::string flag = f.substr(0, f.find('='));
      if (listing.contains(flag)) lists = true;
      if (!f.empty() && f[0] != '-') named = true;
    }
    // "branch --contains abc" has both a name and a listing flag and is a read; "branch feat" has
    // a name alone and is not; plain "branch" has neither and is a read.
    if (named && !lists) return false;
  }
  return true;
}

// ---- file_read ----

Json Handler::doRead(const Json& args) {
  // Returns the text with each line as number, tab, content. Without a range it takes the first
  // kReadCap bytes in one go; with a range it streams the whole file so that total_lines is exact
  // even when little of it is shown.
  std::string path(base::TrimSpace(str(args, "path")));
  std::string file = resolveInRoot(path);
  bool outside = false;
  if (file.empty()) {
    file = outsideRootPath(path);
    if (file.empty()) return brelm::Err("path is not readable: " + path);
    outside = true;
    if (!trustedOutsideRead(file)) {
      // An answer here, a refusal or a request for approval, ends the call; no answer means the
      // read may go on.
      if (auto answer = allowOutsideRead("file_read", file, args)) return *answer;
    }
  }
  struct stat st {};
  // A folder gets the same answer as a missing file. stat follows links, so a link is judged by
  // what it points to.
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return brelm::Err("file not found: " + path);
  // Asked before open for the same reason as in readRegular: the close that follows would drop the
  // database's locks.
  if (base::sqlite::LiveFile(file, st) != base::sqlite::Live::kNo) return liveDatabase(path);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return brelm::Err(fmt::format("could not read {}: {}", path, std::strerror(errno)));
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return brelm::Err(fmt::format("could not read {}: not a regular file", path));
  }

  // The presence of either argument selects the streamed path, whatever its type; toInt then
  // supplies the default for a value it cannot use.
  const bool ranged = arg(args, "start_line") != nullptr || arg(args, "end_line") != nullptr;
  int64_t start = 1, end = INT64_MAX;
  if (ranged) {
    start = toInt(args, "start_line", 1);
    if (start < 1) start = 1;
    end = toInt(args, "end_line", INT64_MAX);
  }

  std::string content;
  int64_t total = 0, first = 0, last = 0;
  bool truncated = false;
  // Adds one line to content if it lies in the range and still fits, and moves first and last
  // along. Once truncated is set it adds nothing more, while the caller goes on counting lines.
  auto show = [&](int64_t n, std::string_view line) {
    if (truncated || n < start || n > end) return;
    std::string entry = fmt::format("{}{}\t", content.empty() ? "" : "\n", n);
    // The number, the tab and the joining newline count against the cap too, so the streamed
    // content stays within kReadCap bytes.
    if (content.size() + entry.size() + line.size() > kReadCap) {
      truncated = true;
      // A line that does not fit is left out whole, except the first one of the range, which is
      // cut so that the answer is not empty.
      if (content.size() + entry.size() >= kReadCap || !ranged || first != 0) return;
      // A first line longer than the cap is shown cut, so every line can be read.
      std::string cut = base::TruncateUTF8(line, kReadCap - content.size() - entry.size());
      content += entry;
      content += cut;
    } else {
      content += entry;
      content += line;
    }
    if (first == 0) first = n;
    last = n;
  };

  if (!ranged) {
    // One read of the first bytes; the lines are those of that text.
    std::string text(kReadCap, '\0');
    std::size_t got = 0;
    // read may return fewer bytes than asked for, so it is repeated until the buffer is full. An
    // error other than EINTR ends the loop just as the end of the file does.
    while (got < kReadCap) {
      ssize_t n = ::read(fd, text.data() + got, kReadCap - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    // Taken before line endings are replaced, because that shortens the text. A file of exactly
    // kReadCap bytes also counts as filled, since nothing probes for a further byte.
    bool filled = got == kReadCap;
    text = base::ReplaceAll(std::move(text), "\r\n", "\n");
    auto lines = splitLines(text);
    // A closing newline leaves an empty piece after it, which is no line: "one\ntwo\n" counts two
    // lines, and an empty file counts none.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    total = static_cast<int64_t>(lines.size());
    std::vector<std::string> shown;
    // Numbers are added after the byte limit was applied to the raw text, so content can be longer
    // than kReadCap here.
    for (int64_t i = 0; i < total; ++i) shown.push_back(fmt::format("{}\t{}", i + 1, lines[i]));
    content = base::Join(shown, "\n");
    if (total > 0) {
      first = 1;
      last = total;
    }
    truncated = filled;
  } else {
    // Streamed: every line is counted, only the range is kept.
    std::string buf(65536, '\0');
    std::string cur;          // the pending line while it is in the range
    std::size_t cur_len = 0;  // bytes of the pending line, kept or not
    bool cur_cr = false;      // the pending line's last byte is a carriage return
    // One byte over the cap is enough for show to see that a line does not fit; the rest of a huge
    // line is counted in cur_len but not stored.
    const std::size_t keep_max = kReadCap + 1;
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        std::size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl);
        // total counts the finished lines, so the pending one is total + 1.
        const int64_t number = total + 1;
        const bool keep = !truncated && number >= start && number <= end;
        if (keep && cur.size() < keep_max) cur.append(piece.substr(0, keep_max - cur.size()));
        // An empty piece leaves the flag alone: when one chunk ends in a carriage return and the
        // next begins with the newline, the return is still remembered.
        if (!piece.empty()) cur_cr = piece.back() == '\r';
        cur_len += piece.size();
        if (nl == std::string_view::npos) break;
        ++total;
        if (keep) {
          // The carriage return is dropped only if the whole line was stored; in a line cut at
          // keep_max, the last stored byte is not the line's end.
          if (cur_cr && !cur.empty() && cur.size() == cur_len) cur.pop_back();
          show(number, cur);
        }
        cur.clear();
        cur_len = 0;
        cur_cr = false;
        chunk.remove_prefix(nl + 1);
      }
    }
    ::close(fd);
    // The last line may lack a newline; cur_len tells that it exists even when it lies outside the
    // range and cur is empty.
    if (cur_len > 0) {
      ++total;
      show(total, cur);
    }
  }
  // Recorded after the read, so that a later doEdit can tell whether the file changed since.
  note(file);

  Json r = {{"ok", true},
            {"path", path},
            {"total_lines", total},
            {"shown_lines", Json::array({first, last})},
            {"content", content}};
  if (outside) {
    r["outside_project"] = true;
    r["absolute_path"] = file;
  }
  if (truncated) {
    r["truncated"] = ranged ? fmt::format("range exceeds {} bytes; read a smaller line range for more", kReadCap)
                            : fmt::format("file exceeds {} bytes; read a line range for more", kReadCap);
  }
  return r;
}

// ---- file_search ----

namespace {

// Applied by walkSearch alone; lines from rg are passed on in full.
constexpr std::size_t kSearchLineCap = 200;
constexpr std::size_t kSearchOutputCap = 8u << 20;  // bytes of rg output read at most
constexpr std::size_t kSearchFileCap = 64u << 20;   // files larger than this are not searched in-process

// rg with its output bounded: reading stops at the entry cap, and the program is then ended.
std::vector<std::string> searchWithRg(toolpath::Search& path, const std::string& rg,
                                      const std::vector<std::string>& args, const std::string& strip) {
  procgroup::Command cmd;
  cmd.path = rg;
  cmd.env = path.Environ();
  cmd.args = args;
  cmd.out = procgroup::Stdio::Pipe();
  cmd.err = procgroup::Stdio::Null();
  shellx::Hide(&cmd);
  procgroup::ConfigureCancel(&cmd);
  std::vector<std::string> entries;
  auto proc = procgroup::Start(std::move(cmd));
  // A program that cannot be started gives an empty list, as a search without a match does.
  if (!proc) return entries;
  std::string pending;
  std::size_t read_total = 0;
  auto take = [&](std::string_view line) {
    if (line.empty()) return;
    std::string e(line);
    // Cuts the searched folder from the line, which leaves the path relative to it, as walkSearch
    // writes it.
    std::size_t at = e.find(strip);
    if (at != std::string::npos) e.erase(at, strip.size());
    entries.push_back(std::move(e));
  };
  while (entries.size() < kSearchCap && read_total < kSearchOutputCap) {
    auto chunk = procgroup::ReadSome(base::Context::Background(), proc->Stdout());
    if (!chunk || chunk->empty()) break;
    read_total += chunk->size();
    pending += *chunk;
    std::size_t from = 0;
    // Whole lines are taken; a part of a line stays in pending until the next chunk completes it.
    while (entries.size() < kSearchCap) {
      std::size_t nl = pending.find('\n', from);
      if (nl == std::string::npos) break;
      take(std::string_view(pending).substr(from, nl - from));
      from = nl + 1;
    }
    pending.erase(0, from);
  }
  // What is left is a real last line only when the output ended by itself; after a cap it may be
  // half a line and is dropped.
  if (entries.size() < kSearchCap && read_total < kSearchOutputCap) take(pending);
  // At a cap, rg may still be writing into a pipe nobody reads, so it is ended before Wait, which
  // could otherwise block.
  if (!proc->Exited()) proc->KillTree();
  (void)proc->Wait();
  return entries;
}

void walkSearch(const fs::path& dir, const fs::path& base_dir, const RE2& re, const std::string& glob,
                std::vector<std::string>& entries) {
  // Walks one folder and then each subfolder in turn, adding "path:line:text" entries until
  // kSearchCap. A folder that cannot be opened is passed over, so one unreadable folder does not
  // fail the search.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::directory_entry> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    items.push_back(*it);
  }
  // Directory order is unspecified; sorting makes the results, and which of them fit under the
  // cap, the same on each run.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : items) {
    std::string name = e.path().filename().string();
    std::error_code sec;
    // symlink_status looks at the link itself, so a link to a folder is not entered and cannot
    // lead the walk into a loop.
    auto st = e.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (base::HasPrefix(name, ".git")) continue;
      walkSearch(e.path(), base_dir, re, glob, entries);
      continue;
    }
    // Links are not followed; only regular files are read.
    if (!fs::is_regular_file(st) || entries.size() >= kSearchCap) continue;
    std::string rel = e.path().lexically_relative(base_dir).string();
    if (!glob.empty() && ::fnmatch(glob.c_str(), name.c_str(), 0) != 0 &&
        ::fnmatch(glob.c_str(), rel.c_str(), FNM_PATHNAME) != 0) {
      continue;
    }
    std::error_code zec;
    auto size = e.file_size(zec);
    if (zec || size > kSearchFileCap) continue;
    auto text = readRegular(e.path().string());
    if (!text) continue;
    std::size_t start = 0, number = 0;
    while (start <= text->size() && entries.size() < kSearchCap) {
      std::size_t nl = text->find('\n', start);
      std::string_view line(text->data() + start, (nl == std::string::npos ? text->size() : nl) - start);
      ++number;
      // The whole line is matched; trimming and clipping touch just the text that is shown.
      if (RE2::PartialMatch(line, re)) {
        entries.push_back(fmt::format("{}:{}:{}", rel, number, clip(base::TrimSpace(line), kSearchLineCap)));
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
}

}  // namespace

Json Handler::doSearch(const Json& args) {
  // Searches with rg when it is on the search path and with walkSearch otherwise. Both give
  // entries relative to the searched folder, but context_lines has an effect with rg alone, and
  // the in-process form takes RE2's syntax.
  std::string query(base::TrimSpace(str(args, "query")));
  if (query.empty()) return brelm::Err("query is required");
  std::string path(base::TrimSpace(str(args, "path")));
  std::string dir;
  if (path.empty()) {
    dir = absRoot();
  } else {
    dir = resolveInRoot(path);
    if (dir.empty()) {
      dir = outsideRootPath(path);
      if (dir.empty()) return brelm::Err("path is not searchable: " + path);
      if (!trustedOutsideRead(dir)) {
        if (auto answer = allowOutsideRead("file_search", dir, args)) return *answer;
      }
    }
  }
  std::string glob(base::TrimSpace(str(args, "glob")));
  bool regex = boolean(args, "is_regex");

  std::vector<std::string> entries;
  toolpath::Search& search_path = toolpath::OrProcess(Path);
  if (auto rg = search_path.LookPath("rg")) {
    // --max-count limits matches per file; the limit over all files is kept by searchWithRg.
    std::vector<std::string> a = {"-n", "--no-heading", "--max-count", "200"};
    if (!regex) a.push_back("-F");
    const auto* cl = arg(args, "context_lines");
    if (isNumber(cl)) {
      int64_t c = toInt(args, "context_lines", 0);
      if (c > 0) {
        a.push_back("-C");
        a.push_back(std::to_string(std::min<int64_t>(c, 20)));
      }
    }
    if (!glob.empty()) {
      a.push_back("-g");
      a.push_back(glob);
    }
    // Ends the options, so a query that begins with a dash is searched for instead of being read
    // as a flag.
    a.push_back("--");
    a.push_back(query);
    a.push_back(dir);
    entries = searchWithRg(search_path, *rg, a, dir + "/");
  } else {
    RE2::Options opts;
    opts.set_log_errors(false);
    // QuoteMeta makes a plain query match literally, as -F does for rg.
    RE2 re(regex ? query : RE2::QuoteMeta(query), opts);
    if (!re.ok()) return brelm::Err("search failed: " + re.error());
    walkSearch(dir, dir, re, glob, entries);
  }
  Json r = {{"ok", true}, {"query", query}, {"count", entries.size()}, {"matches", base::Join(entries, "\n")}};
  if (entries.size() >= kSearchCap)
    r["truncated"] = fmt::format("capped at {} matches; narrow the query or path", kSearchCap);
  return r;
}

// ---- file_write ----

Json Handler::doWrite(const Json& args) {
  // "create" refuses an existing file and "append" adds to the end; any other mode, or none,
  // replaces the content. The checks come before MakeDirs, so a refused call leaves no new folders
  // behind.
  std::string path(base::TrimSpace(str(args, "path")));
  Writable w = resolveWritable(path, args);
  if (w.error) return *w.error;
  std::string mode(base::TrimSpace(str(args, "mode")));
  if (mode.empty()) mode = "overwrite";
  const auto* content_v = arg(args, "content");
  // An empty string is accepted as content; a missing value or one of another type is not.
  if (content_v == nullptr || !content_v->is_string()) return brelm::Err("content is required");
  const std::string& content = content_v->get_ref<const std::string&>();
  if (mode == "create" && base::FileExists(w.target))
    return brelm::Err("file already exists: " + path + " (use overwrite)");
  if (!isRegularOrAbsent(w.target)) return brelm::Err(fmt::format("write failed: {}: not a regular file", path));
  // Appending would open and close it; replacing it would leave its connections writing to the old file.
  if (base::sqlite::IsLiveDatabase(w.target)) return liveDatabase(path);

  // The old text has to be taken before the write, since the diff is made from it.
  std::string old = snapshotFile(w.target);
  if (auto st = base::MakeDirs(fs::path(w.target).parent_path()); !st) {
    return brelm::Err(fmt::format("write failed: {}: {}", path, st.error().Message()));
  }
  std::string now;
  if (mode == "append") {
    if (auto st = base::AppendFile(w.target, content); !st) {
      return brelm::Err(fmt::format("write failed: {}: {}", path, st.error().Message()));
    }
    // Read back from disk, because the result of an append depends on what the file held at that
    // moment.
    now = snapshotFile(w.target);
  } else {
    // An atomic write puts a new file in place of the old one, so the old permission bits are
    // looked up first and passed along.
    if (auto st = base::WriteFileAtomic(w.target, content, keepPerms(w.target)); !st) {
      return brelm::Err(fmt::format("write failed: {}: {}", path, st.error().Message()));
    }
    now = content;
  }
  // Recorded after the write, so the tool's own change is not later taken for someone else's.
  note(w.target);
  Json r = {{"ok", true},
            {"path", path},
            {"mode", mode},
            {"bytes", content.size()},
            {"diff", MakeDiff(old, now, path)},
            {"target_file", path}};
  r = withScope(std::move(r), w.label);
  if (now == old) {
    r["no_change"] = true;
    r["terminate"] = true;
    r["note"] = "file already had exactly this content — nothing was written";
  }
  return r;
}

// ---- file_edit ----

std::pair<std::vector<oneEdit>, std::string> parseEdits(const Json& args) {
  // Returns the edits and an error text that is empty on success. A non-empty `edits` list wins
  // over the single old_string form, and the first bad item rejects the whole call.
  std::vector<oneEdit> out;
  Json list;
  if (const auto* e = arg(args, "edits")) {
    // A list sent as JSON text is accepted as well. Text that does not begin with "[" is passed
    // over, and the single form below is tried.
    if (e->is_string() && base::HasPrefix(base::TrimSpace(e->get_ref<const std::string&>()), "[")) {
      auto parsed = base::json::Parse(e->get_ref<const std::string&>());
      if (!parsed) {
        return {out, fmt::format("`edits` was a string but not valid JSON: {} — pass a real array of "
                                 "{{old_string, new_string}}",
                                 parsed.error().Message())};
      }
      list = std::move(*parsed);
    } else if (e->is_array()) {
      list = *e;
    }
  }
  if (list.is_array() && !list.empty()) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json& item = list[i];
      if (!item.is_object()) return {{}, fmt::format("edits[{}] must be an object {{old_string, new_string}}", i)};
      std::string old = str(item, "old_string");
      if (old.empty()) return {{}, fmt::format("edits[{}]: old_string is required (cannot be empty)", i)};
      out.push_back({old, str(item, "new_string"), boolean(item, "replace_all")});
    }
    return {out, ""};
  }
  std::string old = str(args, "old_string");
  if (old.empty()) return {out, "old_string is required (cannot be empty) — or pass `edits` for several at once"};
  out.push_back({old, str(args, "new_string"), boolean(args, "replace_all")});
  return {out, ""};
}

EditOutcome applyEdits(std::string_view text, const std::vector<oneEdit>& edits, std::string_view path) {
  // Applies the edits in order, each on the result of the one before, and stops at the first that
  // fails. On failure text may hold the edits made so far, so the caller must look at error first.
  EditOutcome r;
  bool copied = false;  // the text is copied only by the first replacement
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const auto& e = edits[i];
    std::string_view cur = copied ? std::string_view(r.text) : text;
    std::string prefix = edits.size() > 1 ? fmt::format("edits[{}]: ", i) : "";
    // Without replace_all the search for hits stops at kUniquenessHits, enough to show that the
    // text is not unique; this is why the message says "+" after the count.
    auto found = locate(cur, e.old, e.replaceAll ? kAllHits : kUniquenessHits);
    if (!found.found) {
      r.error = prefix + notFoundHint(cur, e.old, path);
      return r;
    }
    if (found.spans.size() > 1 && !e.replaceAll) {
      r.error = fmt::format(
          "{}old_string matches {}+ places in {}; add surrounding lines to make it unique, or set "
          "replace_all",
          prefix, found.spans.size(), path);
      return r;
    }
    if (!e.replaceAll) found.spans.resize(1);
    // After the first edit cur is a view into r.text, so it must not be used once this assignment
    // is done.
    r.text = replaceSpans(cur, found.spans, e.replacement);
    copied = true;
    Json rec = {{"replaced", found.spans.size()}};
    // A looser match is reported with the step that found it, so the caller knows to check the
    // diff.
    if (found.step != kExact) {
      rec["matched_by"] = std::string(found.step);
      rec["note"] = fmt::format(
          "old_string did not match byte-for-byte; matched by {}. Check the diff — if it is wrong, re-read the file "
          "and edit again.",
          found.step);
    }
    r.replaced += static_cast<int>(found.spans.size());
    r.records.push_back(std::move(rec));
  }
  if (!copied) r.text = std::string(text);
  return r;
}

Json Handler::doEdit(const Json& args) {
  // All edits are made in memory and written once, so a failing edit leaves the file as it was.
  // Unlike doWrite, it needs the file to exist.
  std::string path(base::TrimSpace(str(args, "path")));
  Writable w = resolveWritable(path, args);
  if (w.error) return *w.error;
  struct stat st {};
  if (::stat(w.target.c_str(), &st) != 0) return brelm::Err("file not found: " + path);
  auto [edits, edit_err] = parseEdits(args);
  if (!edit_err.empty()) return brelm::Err(edit_err);
  std::string read_err;
  auto text = readRegular(w.target, &read_err);
  if (!text) return brelm::Err(fmt::format("could not read {}: {}", path, read_err));
  // Checked after the text was read, so a change made before the read is noticed too.
  if (std::string stale = staleness(w.target, path); !stale.empty()) return brelm::Err(stale);

  EditOutcome out = applyEdits(*text, edits, path);
  if (!out.error.empty()) {
    return Json{{"ok", false},
                {"error", out.error},
                {"path", path},
                {"applied", 0},
                {"note", "No change was written — the file is untouched."}};
  }
  if (auto ws = base::WriteFileAtomic(w.target, out.text, keepPerms(w.target)); !ws) {
    return brelm::Err(fmt::format("write failed: {}: {}", path, ws.error().Message()));
  }
  note(w.target);
  Json r = {{"ok", true},
            {"path", path},
            {"replaced", out.replaced},
            {"diff", MakeDiff(*text, out.text, path)},
            {"target_file", path}};
  r = withScope(std::move(r), w.label);
  if (out.text == *text) {
    r["no_change"] = true;
    r["terminate"] = true;
    r["note"] = "the replacement matched the existing text — the file is unchanged";
  }
  if (out.records.size() > 1) {
    r["edits"] = out.records;
  } else if (out.records.size() == 1 && out.records[0].contains("matched_by")) {
    // With a single edit, its match details move to the top of the answer; with several, each
    // keeps its own record in "edits".
    r["matched_by"] = out.records[0]["matched_by"];
    r["note"] = out.records[0]["note"];
  }
  return r;
}

}  // namespace tovrani::brelm::tools::fileops
