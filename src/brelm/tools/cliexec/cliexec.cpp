/*
 * Runs one shell command for a model, after deciding whether it may run unasked. Handle trims the
 * command, grades its risk, refuses sudo and tests the rest against a read-only allowlist; a
 * command that fails this test must get past the gate before the working directory is settled and
 * execute starts the process. The allowlist test cuts the text into segments and needs each head
 * word to be listed, or its guard to accept the arguments. After the run, the captured streams and
 * the exit code become the JSON result, with a diagnosis added for a missing program or a confined
 * package.
 */
#include "brelm/tools/cliexec/cliexec.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/paths.hpp"
#include "base/strings.hpp"
#include "procgroup/procgroup.hpp"
#include "shellx/shellx.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::brelm::tools::cliexec {

namespace {

using Words = std::vector<std::string>;

// Handed to every guard so that all of them share one signature; the go, pytest and npm guards are
// the ones that read AllowProjectTests.
struct Opts {
  bool AllowProjectTests = false;
  std::vector<std::string> Extra;
};

// Head words accepted with whatever arguments follow, unless a guard is registered for the name.
// sort, uniq, tree and file are also in guards(), which is consulted first, so for them the guard
// decides.
const std::set<std::string, std::less<>>& posixList() {
  static const std::set<std::string, std::less<>> s = {
      "ls",       "pwd",     "tree",  "cat",    "head",   "tail",    "nl",        "wc",    "cut",      "sort",
      "uniq",     "tr",      "fold",  "column", "rev",    "jq",      "file",      "stat",  "readlink", "realpath",
      "basename", "dirname", "diff",  "cmp",    "md5sum", "sha1sum", "sha256sum", "cksum", "which",    "type",
      "whereis",  "whoami",  "id",    "groups", "uname",  "uptime",  "df",        "du",    "free",     "lscpu",
      "lsblk",    "lsusb",   "lspci", "nproc",  "echo",   "printf",  "true",      "false", "sleep"};
  return s;
}

// Consulted beside posixList on every platform, since ReadOnly does not ask which shell is in use.
const std::set<std::string, std::less<>>& windowsList() {
  static const std::set<std::string, std::less<>> s = {"dir",    "type", "findstr",    "where",
                                                       "whoami", "ver",  "systeminfo", "tasklist"};
  return s;
}

// The fallback for subcommands that gitGuard has not settled itself. reflog can be here because
// gitGuard turns away its expire and delete verbs first; branch, config, remote, stash and
// worktree are absent because they return earlier.
const std::set<std::string, std::less<>>& gitReads() {
  static const std::set<std::string, std::less<>> s = {
      "status",   "log",       "diff",          "show",        "blame",        "describe",
      "shortlog", "rev-parse", "rev-list",      "cat-file",    "for-each-ref", "show-ref",
      "ls-files", "ls-tree",   "count-objects", "whatchanged", "reflog"};
  return s;
}

// Redirections that join the two streams or discard output. They are blanked before analysis,
// because kRefusals would otherwise reject "ls 2>/dev/null" for its ">". The numbered forms are
// listed whole so that no stray "2" stays behind as an argument.
constexpr std::string_view kInert[] = {"2>&1",        "1>&2",         ">&2",        "&>/dev/null", "&> /dev/null",
                                       "2>/dev/null", "2> /dev/null", ">/dev/null", "> /dev/null"};
// Looked for anywhere in the normalised text, quotes included, so grep "a<b" f is not read-only.
// "&" can be listed because normalizeForAnalysis has already turned "&&" into ";", which leaves
// just the lone ones.
constexpr std::string_view kRefusals[] = {"$(", "`", "${", ">", "<", "&"};
// Kept in lower case because diagnoseWith lowers stderr before searching. The last entry is broad
// and also covers the third; the package check that follows narrows it.
constexpr std::string_view kRawSocket[] = {"dnet: failed to open device",
                                           "couldn't open a raw socket",
                                           "socket: operation not permitted",
                                           "sendto in send_ip_packet_sd: sendto(",
                                           "you requested a scan type which requires root privileges",
                                           "operation not permitted"};

// These rules read the command line as plain text, so a match can come from inside quotes or from
// a later pipeline stage. The posix sets are case-sensitive, while the Windows sets begin with
// (?i). Where a rule uses [^&|;]* the match must stay within one command: "taskkill x & dir /f"
// does not match the taskkill rule.
struct Patterns {
  RE2 sudo{R"(\bsudo\b)"};
  RE2 posix_destructive{
      R"(rm\s+(-[a-z]*f|-[a-z]*r)|\brm\b.*(--force|--recursive)|>\s*[^>]|\|\s*tee\b|mkfs|dd\s+if|chmod\s+[0-7]*7|chown\s+root|curl.*\|\s*sh|wget.*\|\s*sh|\bfind\b.*\s-delete\b|\bfind\b.*\s-f(?:print|printf|ls)\b)"};
  RE2 windows_destructive{
      R"((?i)\bdel\b[^&|;]*\s/[sqf]\b|\b(?:rd|rmdir)\b[^&|;]*\s/s\b|\bformat\s+[a-z]:|\bremove-item\b[^&|;]*\s-(?:recurse|force)|\breg(?:\.exe)?\s+(?:add|delete)\b|\bdiskpart\b|\bbcdedit\b|\bcipher\s+/w\b|\b(?:stop|restart)-computer\b|\btaskkill\b[^&|;]*\s/f\b|\bstart-process\b[^&|;]*-verb\s+runas\b|\bmklink\b)"};
  RE2 posix_risky{
      R"(^(env|printenv)\b|\bpython3?\s+-c\b|\bnode\s+-e\b|\bfind\b.*\s-exec(?:dir)?\b|\b(?:arp-scan|nmap|masscan|zmap|netdiscover|nbtscan|fping|hping3?|tcpdump|tshark)\b|\bn(?:c|cat|etcat)\b[^&|;]*\s-[a-z]*z\b|\b(?:ssh|scp|sftp|rsync)\b|\b(?:npm|pnpm|yarn|pip3?|gem|cargo|go)\s+(?:install|add|i)\b|\bapt(?:-get)?\s+install\b|\bgit\s+push\b|\bgit\s+reset\b[^&|;]*--hard\b|\bgit\s+clean\b[^&|;]*-[a-z]*[fd]\b|\b(?:systemctl|service)\s+(?:start|stop|restart|reload|enable|disable|mask)\b|\bdocker\s+(?:run|rm|exec|kill|stop|system)\b|\bkubectl\s+(?:delete|apply|drain|cordon|scale|exec)\b|\bcrontab\b|\b(?:make|cmake)\b)"};
  RE2 windows_risky{
      R"((?i)\b(?:powershell|pwsh)(?:\.exe)?\s[^&|;]*-(?:c|command|e|enc|encodedcommand)\b|\bcmd(?:\.exe)?\s+/[cd]\b|\bwsl(?:\.exe)?\s|\bschtasks\b|\bnet\s+(?:user|localgroup)\b|\bset-itemproperty\b[^&|;]*\bhk(?:lm|cu)\b)"};
};

// Compiled once, on first use; C++ initialises a function-local static a single time even when
// threads arrive together.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Searches anywhere in the text, so a rule meant for the start of the line needs its own ^, as the
// env rule has.
bool found(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

// A named flag F is present when an argument equals F or begins with F followed by "=".
bool hasAnyPrefix(const Words& args, std::initializer_list<std::string_view> flags) {
  // With the flag "--set", both "--set" and "--set=12:00" match, but "--settle" does not.
  for (const auto& a : args) {
    for (auto f : flags) {
      if (a == f || (base::HasPrefix(a, f) && a.size() > f.size() && a[f.size()] == '=')) return true;
    }
  }
  return false;
}

bool hasExact(const Words& args, std::string_view x) {
  for (const auto& a : args) {
    if (a == x) return true;
  }
  return false;
}

// A flag's separate value counts as a word: "git -C dir log" yields "dir", which gitGuard does not
// know, so that command is not read-only. The result is "" when there are only flags.
std::string firstNonFlag(const Words& args) {
  for (const auto& a : args) {
    if (!a.empty() && a[0] != '-') return a;
  }
  return "";
}

// The words after the first non-flag word.
Words afterFirstNonFlag(const Words& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!args[i].empty() && args[i][0] != '-') return Words(args.begin() + static_cast<long>(i) + 1, args.end());
  }
  return {};
}

// A short-option cluster ("-ro") that holds the letter.
bool shortCluster(const std::string& a, char letter) {
  // The letter may stand at any position, so "-ro" and "-ofile" both hold o. A value attached to
  // another letter can match as well; the callers refuse on a match, so this errs towards asking.
  return a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find(letter) != std::string::npos;
}

// A long option or an unambiguous prefix of it (getopt takes "--out" for "--output").
bool longOption(const std::string& a, std::string_view name, std::size_t min_len) {
  // min_len is the shortest prefix taken for the option. With "--output" and 3, "--o=x" is cut to
  // "--o" and matches, while a bare "--" is too short. Longer words that start with the full name
  // match too.
  std::string flag = a.substr(0, a.find('='));
  if (!base::HasPrefix(flag, "--")) return false;
  return base::HasPrefix(flag, name) || (flag.size() >= min_len && base::HasPrefix(name, flag));
}

// Settles one by one the subcommands that mix reading with writing, then falls back to gitReads.
// False means only that the command is not known to be a read, and it then needs the gate.
bool gitGuard(const Words& args, const Opts&) {
  std::string sub = firstNonFlag(args);
  if (sub.empty()) return false;
  // Any read that writes its output to a file changes the tree.
  for (const auto& a : args) {
    if (longOption(a, "--output", 4)) return false;
  }
  Words rest = afterFirstNonFlag(args);
  // A bare "git stash" saves and resets the working tree, so an empty verb has to fail here.
  if (sub == "stash" || sub == "worktree") {
    std::string verb = firstNonFlag(rest);
    return verb == "list" || verb == "show";
  }
  if (sub == "branch") {
    // Searched over all arguments and before the listing flags, so a changing flag wins: "branch
    // --list -D x" is rejected.
    if (hasAnyPrefix(args, {"-d", "-D", "-m", "-M", "-f", "--delete", "--move", "--set-upstream-to",
                            "--edit-description", "-u", "--copy", "-c", "-C"})) {
      return false;
    }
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
    bool lists = false;
    // Any value after "=" is cut off before the lookup, so "--sort=refname" counts as "--sort".
    // With a listing flag a bare word is a pattern or a commit, so "branch --merged main" passes
    // while "branch main" does not.
    for (const auto& a : rest) {
      if (listing.contains(a.substr(0, a.find('=')))) lists = true;
    }
    // A name without a listing flag creates a branch.
    return lists || firstNonFlag(rest).empty();
  }
  if (sub == "config") {
    // An explicit read flag is required. "git config user.name" only reads, but one more word
    // would make it a write, so the short form is not accepted.
    return hasExact(args, "--get") || hasExact(args, "--get-all") || hasExact(args, "--list") || hasExact(args, "-l");
  }
  if (sub == "remote") {
    static const std::set<std::string, std::less<>> bad = {"rm",     "add",     "prune",    "remove",      "rename",
                                                           "update", "set-url", "set-head", "set-branches"};
    // The verbs are looked for at every later position, so a flag in front does not hide one:
    // "remote -v update" is refused. A remote that happens to be called "add" is refused as well.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (bad.contains(args[i])) return false;
    }
    return true;
  }
  if (sub == "reflog") {
    std::string verb = firstNonFlag(rest);
    if (verb == "expire" || verb == "delete") return false;
  }
  return gitReads().contains(sub);
}

// Actions of find can run programs, delete files or write them, so a listed one turns the command
// away wherever it stands. "-print0" is refused too, although it merely prints.
bool findGuard(const Words& args, const Opts&) {
  return !hasAnyPrefix(args,
                       {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprintf", "-fls", "-print0"});
}

bool dateGuard(const Words& args, const Opts&) { return !hasAnyPrefix(args, {"-s", "--set"}); }

// In the BSD style, "ps eww" shows the environment of processes, which can hold secrets. The
// letter e is therefore refused in any argument that does not start with "--"; this also turns
// away "ps -ef", while "ps aux" passes.
bool psGuard(const Words& args, const Opts&) {
  for (const auto& a : args) {
    if (a == "--environ") return false;
    if (!base::HasPrefix(a, "--") && a.find('e') != std::string::npos) return false;
  }
  return true;
}

bool goGuard(const Words& args, const Opts& o) {
  std::string sub = firstNonFlag(args);
  if (sub == "env") {
    // "go env -w" and "-u" change the user's Go settings.
    for (const auto& a : args) {
      std::string f = a.substr(0, a.find('='));
      if (f == "-w" || f == "--w" || f == "-u" || f == "--u") return false;
    }
    return true;
  }
  if (sub == "doc" || sub == "list" || sub == "version") return true;
  // "go test" executes the project's own code, so these three depend on the setting. Anything not
  // named in this guard, "go run" for example, ends at the final false.
  if (sub == "vet" || sub == "test" || sub == "build") return o.AllowProjectTests;
  return false;
}

// Without this flag tsc can write compiled files. The spelling must match exactly, capitals
// included.
bool tscGuard(const Words& args, const Opts&) { return hasExact(args, "--noEmit"); }

// Shared by all the search tools in guards(). The options are those of ripgrep, where "--pre" and
// "--hostname-bin" name a program to run.
bool grepGuard(const Words& args, const Opts&) {
  return !hasAnyPrefix(args, {"--pre", "--pre-glob", "--hostname-bin"});
}

bool pytestGuard(const Words&, const Opts& o) { return o.AllowProjectTests; }

bool npmGuard(const Words& args, const Opts& o) { return o.AllowProjectTests && firstNonFlag(args) == "test"; }

// Read-only list commands that can still write a file, or start a program, through an option.
bool sortGuard(const Words& args, const Opts&) {
  for (const auto& a : args) {
    // The minimum lengths follow what getopt can tell apart: "--o" already means "--output", but
    // "--c" could also be "--check", so "--compress-program" starts at "--co".
    if (shortCluster(a, 'o') || longOption(a, "--output", 3) || longOption(a, "--compress-program", 4)) return false;
  }
  return true;
}

bool uniqGuard(const Words& args, const Opts&) {
  // uniq [OPTION]... [INPUT [OUTPUT]]: a second operand is a file it writes.
  int operands = 0;
  for (const auto& a : args) {
    // A lone "-" is a standard stream and so an operand. "uniq -c in" has one operand and passes;
    // "uniq in out" has two and fails. The detached number in "uniq -f 1 in" is counted too, so
    // that form is refused.
    if (a.empty() || a[0] != '-' || a == "-") ++operands;
  }
  return operands < 2;
}

// tree's "-o" sends the listing to a file instead of the terminal.
bool treeGuard(const Words& args, const Opts&) {
  for (const auto& a : args) {
    if (shortCluster(a, 'o')) return false;
  }
  return true;
}

// "file -C" writes a compiled magic database. The search is case-sensitive, so the lower-case "-c"
// is not affected.
bool fileGuard(const Words& args, const Opts&) {
  for (const auto& a : args) {
    if (shortCluster(a, 'C') || longOption(a, "--compile", 4)) return false;
  }
  return true;
}

using Guard = bool (*)(const Words&, const Opts&);
// Looked up by the lower-cased head word before any plain list, and a refusal is final: adding
// "npm" to the extra names does not overrule npmGuard.
const std::map<std::string, Guard, std::less<>>& guards() {
  static const std::map<std::string, Guard, std::less<>> g = {
      {"git", gitGuard},      {"find", findGuard},     {"date", dateGuard}, {"ps", psGuard},     {"go", goGuard},
      {"tsc", tscGuard},      {"grep", grepGuard},     {"rg", grepGuard},   {"ag", grepGuard},   {"ack", grepGuard},
      {"findstr", grepGuard}, {"pytest", pytestGuard}, {"npm", npmGuard},   {"sort", sortGuard}, {"uniq", uniqGuard},
      {"tree", treeGuard},    {"file", fileGuard}};
  return g;
}

// The segment's head word; with keep_dir false a head word with a directory part has none.
std::optional<std::string> headWord(const Words& words, bool basename_only) {
  // "command ls" and "\ls" are ways to bypass an alias, so the wrapper is skipped and ls is
  // judged.
  std::size_t i = 0;
  while (i < words.size() && (words[i] == "command" || words[i] == "\\")) ++i;
  if (i >= words.size()) return std::nullopt;
  std::string w = words[i];
  if (base::HasPrefix(w, "\\")) w.erase(0, 1);
  // In "FOO=1 ls" the assignment stands in the head's place. Giving no head makes ReadOnly refuse,
  // rather than judge the word behind it.
  if (w.find('=') != std::string::npos) return std::nullopt;
  if (auto slash = w.rfind('/'); slash != std::string::npos) {
    // A program named by its path may be anything that happens to share a listed name.
    if (!basename_only) return std::nullopt;
    w = w.substr(slash + 1);
  }
  return base::ToLower(w);
}

// Reduces the two-character operators to ";", so that splitSegments can work on single characters:
// "a && b || c" becomes "a ; b ; c". A single "&" or "|" is left as it is.
std::string normalizeForAnalysis(std::string_view command) {
  std::string s = StripInertRedirects(command);
  s = base::ReplaceAll(std::move(s), "&&", ";");
  return base::ReplaceAll(std::move(s), "||", ";");
}

std::string clipOutput(const std::string& s) {
  if (s.size() <= kOutputCap) return s;
  // The mark is added after the cut, so the returned text can be slightly longer than the cap.
  return base::TruncateUTF8(s, kOutputCap) + "\n…[truncated]";
}

// One output stream: the first bytes the result can show; the rest is drained and dropped.
class HeadSink {
 public:
  void Write(std::string_view c) {
    std::lock_guard lock(mu_);
    // Holds at most kOutputCap + 1 bytes. The extra byte tells clipOutput that more came, so
    // output of exactly the cap gets no truncation mark. As the size never passes that limit, the
    // subtraction cannot wrap.
    if (buf_.size() <= kOutputCap) buf_.append(c.substr(0, kOutputCap + 1 - buf_.size()));
  }
  // Returns a copy made under the lock that Write also takes, so the caller's text cannot change
  // while it is being read.
  std::string Text() {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  std::mutex mu_;
  std::string buf_;
};

constexpr const char* kSudoRefusal =
    "sudo is not available to Tovrani's shell tool. Tovrani runs commands as the current user; run elevated work "
    "yourself in your own terminal.";
constexpr const char* kNotFound =
    "command not found, and a fresh PATH scan of this machine did not surface it. Do NOT install anything — tell "
    "the user plainly which tool is missing so they can install it their way (or add its directory to "
    "tool_path_extra in settings).";

}  // namespace

// A single pass from left to right. A hit becomes a space rather than nothing, so the words on
// either side stay apart. Quotes are not considered: echo "2>&1" turns into echo " ". The result
// is used for analysis; the shell is given the command without this change.
std::string StripInertRedirects(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  std::size_t i = 0;
  while (i < command.size()) {
    bool hit = false;
    for (auto r : kInert) {
      // Near the end substr returns a shorter piece, which compares unequal, so nothing is read
      // past the text.
      if (command.substr(i, r.size()) == r) {
        out += ' ';
        i += r.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += command[i++];
  }
  return out;
}

// Quotes are counted, not followed, and an odd count of either kind gives nullopt. A separator
// inside quotes still splits: grep "a|b" f becomes grep "a and b" f. The second head word is then
// on no built-in list, so ReadOnly refuses unless it is an extra name. Empty pieces are dropped.
std::optional<std::vector<std::string>> splitSegments(std::string_view text) {
  std::size_t dq = 0, sq = 0;
  for (char c : text) {
    if (c == '"') ++dq;
    if (c == '\'') ++sq;
  }
  if (dq % 2 != 0 || sq % 2 != 0) return std::nullopt;
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string_view t = base::TrimSpace(cur);
    // t points into cur, so it must be copied out before cur is cleared.
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (char c : text) {
    if (c == '\n' || c == ';' || c == '|') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

// Severity sets the order: a line that matches both kinds of rule gets the heavier grade. Inert
// redirects go first, because the overwrite rule would take "2>&1" for a write to a file. The
// grade "safe" says that no rule matched, not that the command is read-only.
std::string Classify(std::string_view command) {
  std::string s = StripInertRedirects(base::TrimSpace(command));
  const auto& p = patterns();
  if (found(p.sudo, s) || found(p.posix_destructive, s) || found(p.windows_destructive, s)) return "destructive";
  if (found(p.posix_risky, s) || found(p.windows_risky, s)) return "risky";
  return "safe";
}

// Anything not understood gives false, which leaves the choice to the gate. For "git log 2>&1 |
// head -5", the redirect is blanked, two segments remain, gitGuard accepts log and head is listed,
// so the answer is true.
bool ReadOnly(std::string_view command, bool allow_project_tests, const std::vector<std::string>& extra) {
  std::string_view cmd = base::TrimSpace(command);
  if (cmd.empty() || Classify(cmd) != "safe") return false;
  std::string analysis = normalizeForAnalysis(cmd);
  for (auto r : kRefusals) {
    if (analysis.find(r) != std::string::npos) return false;
  }
  auto segs = splitSegments(analysis);
  // The empty case, such as a command of just ";", has to be caught here, since the loop below
  // would accept a list with nothing in it.
  if (!segs || segs->empty() || segs->size() > 8) return false;
  Opts o{allow_project_tests, {}};
  std::set<std::string, std::less<>> names;
  for (const auto& e : extra) {
    std::string_view t = base::TrimSpace(e);
    if (!t.empty()) {
      // Compared as written with a head word that is lower-cased and has no directory part, so an
      // entry takes effect only as a bare lower-case name.
      names.emplace(t);
      o.Extra.emplace_back(t);
    }
  }
  for (const auto& seg : *segs) {
    Words words = base::Fields(seg);
    auto head = headWord(words, false);
    if (!head) return false;
    auto g = guards().find(*head);
    if (g != guards().end()) {
      Words args(words.begin() + 1, words.end());
      if (!g->second(args, o)) return false;
      continue;
    }
    if (!posixList().contains(*head) && !windowsList().contains(*head) && !names.contains(*head)) return false;
  }
  return true;
}

Lookups RealLookups() {
  Lookups l;
  l.look_path = [](std::string_view name) { return toolpath::Process().LookPath(name); };
  // The error_code form of canonical reports a missing path through ec instead of throwing.
  l.resolve_links = [](const std::string& p) -> base::Result<std::string> {
    std::error_code ec;
    auto r = std::filesystem::canonical(p, ec);
    if (ec) return base::Fail(ec.message());
    return r.string();
  };
  l.goos = "linux";
  return l;
}

// Adds its keys only when the evidence lines up: a failed exit, a raw-socket message in stderr,
// and a program that belongs to a snap or flatpak package. Each early return leaves result
// untouched.
void diagnoseWith(Json& result, std::string_view command, int exit_code, std::string_view stderr_text,
                  const Lookups& lookups) {
  if (exit_code == 0 || base::TrimSpace(stderr_text).empty()) return;
  std::string low = base::ToLower(stderr_text);
  bool marker = false;
  for (auto m : kRawSocket) {
    if (low.find(m) != std::string::npos) marker = true;
  }
  if (!marker) return;
  auto segs = splitSegments(base::TrimSpace(StripInertRedirects(command)));
  if (!segs || segs->empty()) return;
  Words words;
  // Only the first segment is examined. Dropping sudo and the flags turns "sudo -n nmap -sS host"
  // into "nmap host", whose head is the program to look up.
  for (const auto& w : base::Fields((*segs)[0])) {
    if (w == "sudo" || base::HasPrefix(w, "-")) continue;
    words.push_back(w);
  }
  auto name = headWord(words, true);
  if (!name || name->empty() || lookups.goos != "linux") return;
  auto looked = lookups.look_path(*name);
  if (!looked) return;
  // Both paths are kept because commands in /snap/bin are links to the snap launcher itself: the
  // found path shows the package, while the resolved one may show just a file named "snap". If the
  // link cannot be resolved, the found path serves for both.
  std::string resolved = lookups.resolve_links(*looked).value_or(*looked);
  std::string base_name = std::filesystem::path(resolved).filename().string();
  std::string kind;
  if (base::HasPrefix(*looked, "/snap/") || base::HasPrefix(resolved, "/snap/") ||
      base::HasPrefix(resolved, "/var/lib/snapd/snap/") || base_name == "snap") {
    kind = "snap";
  } else if (base::HasPrefix(*looked, "/var/lib/flatpak/") || base::HasPrefix(resolved, "/var/lib/flatpak/") ||
             base::HasPrefix(resolved, "/app/") || base_name == "flatpak") {
    kind = "flatpak";
  } else {
    return;
  }
  result["confined"] = kind;
  result["confined_binary"] = *looked;
  result["retry_pointless"] = true;
  result["diagnosis"] = *name + " is installed as a " + kind + " package (" + *looked + "), and " + kind +
                        " confinement withholds the raw-socket/device access this command needs. " +
                        "This is NOT a privilege problem: running it under sudo fails identically.";
  result["remedy"] = "Install an unconfined build (e.g. the distro package: `apt install " + *name +
                     "`) and re-run, or use a command that does not need raw sockets.";
}

void Diagnose(Json& result, std::string_view command, int exit_code, std::string_view stderr_text) {
  diagnoseWith(result, command, exit_code, stderr_text, RealLookups());
}

// ---- the handler ----

std::string Handler::resolveWorkDir(const Json& args) const {
  // Gives "" when the current directory cannot be read; that passes up as an empty result, and
  // Handle then refuses to run.
  auto absolute = [](std::string_view p) -> std::string {
    if (!p.empty() && p.front() == '/') return base::CleanPath(p);
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return "";
    return base::CleanPath(cwd.string() + "/" + std::string(p));
  };
  std::string root = absolute(roots_.Resolve(Root));
  if (root.empty()) return "";
  std::string wd;
  if (auto it = args.find("working_dir"); args.is_object() && it != args.end() && it->is_string()) {
    wd = std::string(base::TrimSpace(it->get_ref<const std::string&>()));
  }
  // A missing, blank or non-string working_dir means the project root.
  if (wd.empty()) return root;
  std::string target = wd.front() == '/' ? base::CleanPath(wd) : base::CleanPath(root + "/" + wd);
  // Links are resolved on both sides, so a link inside the root that leads out of it is outside.
  if (brelm::Within(root, target)) return target;
  // A directory outside the root can still be admitted by a path scope of the session. The mode
  // named in the call comes first, and Mode fills in when that is blank. With Scopes unset, the
  // root is the limit.
  if (Scopes) {
    std::string mode(base::TrimSpace(brelm::CallMode(args, "")));
    if (mode.empty()) mode = Mode;
    if (Scopes(brelm::CallSession(args)).Clear(mode, scopes::kPath, target, true)) return target;
  }
  return "";
}

// The directory is checked after the gate has answered, so an approval bubble can come back for a
// command whose directory is refused later.
Json Handler::Handle(const base::Context& ctx, std::string_view name, const Json& args) {
  if (name != "cli_exec") return brelm::Err("Unknown tool: " + std::string(name));
  std::string command;
  if (args.is_object()) {
    if (auto it = args.find("command"); it != args.end() && it->is_string()) {
      command = std::string(base::TrimSpace(it->get_ref<const std::string&>()));
    }
  }
  if (command.empty()) return brelm::Err("command is required");
  int64_t timeout = kDefaultTimeout;
  if (args.is_object()) {
    if (auto it = args.find("timeout"); it != args.end()) {
      if (it->is_number_integer()) {
        timeout = it->get<int64_t>();
      } else if (it->is_number_unsigned()) {
        timeout = kMaxTimeout;
      } else if (it->is_number_float()) {
        double d = it->get<double>();
        // Clamped before the cast, because converting a double outside the int64_t range is
        // undefined: 1e300 becomes kMaxTimeout and -1e300 becomes -1e9. A fraction within range is
        // dropped.
        timeout = d >= kMaxTimeout ? kMaxTimeout : static_cast<int64_t>(d < -1e9 ? -1e9 : d);
      }
    }
  }
  // This grade is reported in the bubble, the refusal and the result; whether to ask is decided by
  // ReadOnly.
  std::string risk = Classify(command);
  // Refused before any decision: the tool never runs anything as another user.
  if (found(patterns().sudo, command)) {
    return Json{{"ok", false}, {"command", command}, {"error", kSudoRefusal}};
  }
  // Asked again on every call, so a changed answer applies to the next command. Unset callbacks
  // mean no project tests and no extra names.
  bool tests = AllowProjectTests ? AllowProjectTests() : false;
  std::vector<std::string> extra = ReadOnlyExtra ? ReadOnlyExtra() : std::vector<std::string>{};
  bool read_only = ReadOnly(command, tests, extra);
  if (!read_only) {
    // Stands in when no Gate is set, so a command not proved read-only is still put to a gate.
    // Being static, it outlives the pointer below.
    static const brelm::BubbleAll bubble;
    const brelm::Gate* g = Gate ? Gate.get() : &bubble;
    brelm::Decision d =
        brelm::CheckTool(g, command, "cli_exec", brelm::CallSession(args), args, brelm::CallMode(args, Mode));
    // The bubble is returned in place of a run, and this call ends here. A decision that is
    // neither kApprove nor blocked goes on to execute.
    if (d == brelm::kApprove) return brelm::ApprovalBubble(command, risk, Mode);
    if (brelm::Blocked(d)) {
      return Json{{"ok", false},        {"error", brelm::RefusalReason(d)},
                  {"command", command}, {"approval", d},
                  {"risk", risk},       {"gated", true}};
    }
  }
  std::string dir = resolveWorkDir(args);
  if (dir.empty()) return brelm::Err("working_dir must be inside the project root");
  // The minimum is taken before the cast, so a huge timeout cannot overflow int. Negative values
  // pass through and become a limit of zero in execute.
  int seconds = static_cast<int>(std::min<int64_t>(timeout, kMaxTimeout));
  return execute(ctx, command, dir, seconds, read_only, risk, true);
}

// first_run allows a single repeat: Handle passes true and the recursive call passes false, so a
// program that stays missing cannot cause a loop.
Json Handler::execute(const base::Context& ctx, const std::string& command, const std::string& dir, int seconds,
                      bool read_only, const std::string& risk, bool first_run) {
  // The writer callbacks hold these pointers by value, so the sinks live as long as the callbacks
  // do, even past the end of this function.
  auto out = std::make_shared<HeadSink>();
  auto err = std::make_shared<HeadSink>();
  auto [run_ctx, cancel] = base::StartLimit(StartLimit, ctx, Second * std::max(seconds, 0));
  procgroup::Command cmd = Shells->Command(run_ctx, command);
  cmd.dir = dir;
  cmd.out = procgroup::Stdio::Writer([out](std::string_view c) { out->Write(c); });
  cmd.err = procgroup::Stdio::Writer([err](std::string_view c) { err->Write(c); });
  // Own process group: a time-out or a stop ends the whole tree; adopted, so the tree ends with
  // this process however it ends.
  procgroup::ConfigureCancel(&cmd);
  // A run the limit or a stop ended; the output read until then is kept.
  auto ended_run = [&](std::string so, std::string se) {
    // ctx belongs to the caller and run_ctx adds the limit to it. A finished ctx therefore means a
    // stop, and otherwise the limit ran out; when both have happened, "stopped" is reported.
    return Json{
        {"ok", false},  {"command", command},
        {"risk", risk}, {"error", ctx.Done() ? std::string("stopped") : fmt::format("timed out after {}s", seconds)},
        {"stdout", so}, {"stderr", se}};
  };
  auto proc = procgroup::StartAdopted(std::move(cmd));
  if (!proc) {
    cancel();
    // The limit or a stop can come before the program has started (a busy machine, a tiny
    // limit): that is still a time-out or a stop, not a program that could not start.
    if (run_ctx.Done()) return ended_run("", "");
    return brelm::Err("could not start command: " + proc.error().Message());
  }
  auto st = proc->Wait();
  // Sampled before cancel(), so it records the state when Wait returned.
  const bool ended = run_ctx.Done();
  cancel();
  std::string so = clipOutput(out->Text()), se = clipOutput(err->Text());
  // Both conditions are needed: a command that ended by itself just as the limit passed is not
  // marked canceled, and keeps its own exit code.
  if (ended && st && st->canceled) return ended_run(so, se);
  // 1 stands for a failure without a usable code, when Wait failed or the reported code is not
  // above zero.
  int code = 1;
  if (st && st->Success()) {
    code = 0;
  } else if (st && st->code > 0) {
    code = st->code;
  }
  // POSIX shells report a missing command as 127 and Windows cmd as 9009. The run is repeated only
  // if NoteMissing reports a change, since the same lookup would otherwise fail again.
  if ((code == 127 || code == 9009) && first_run) {
    bool changed = NoteMissing ? NoteMissing() : toolpath::Process().NoteMissing();
    if (changed) return execute(ctx, command, dir, seconds, read_only, risk, false);
  }
  Json r = {{"ok", code == 0}, {"command", command}, {"risk", risk},       {"exit_code", code},
            {"stdout", so},    {"stderr", se},       {"gated", !read_only}};
  if (code == 127 || code == 9009) {
    r["diagnosis"] = kNotFound;
    r["retry_pointless"] = true;
  }
  if (read_only) r["auto_run_reason"] = "read-only allowlist";
  // Comes after r is built because it adds to it, and a diagnosis found here replaces the one set
  // above. It is given the captured stderr without the truncation mark.
  Diagnose(r, command, code, err->Text());
  return r;
}

}  // namespace tovrani::brelm::tools::cliexec
