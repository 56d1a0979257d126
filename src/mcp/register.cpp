// Registration of the program's MCP server with Claude Code, Codex and Gemini CLI.
#include "mcp/register.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/selfexe.hpp"
#include "base/strings.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/cli/cli.hpp"
#include "shellx/shellx.hpp"

#ifndef TOVRANI_DOCS_HOST
// Adds, removes and reports the entry that makes Claude Code, Codex or Gemini CLI start this
// executable with the argument "mcp". Register, Unregister and Status pick the route by provider
// name. Claude is handled through its own command first, with its JSON file as the fallback;
// Gemini's JSON file and Codex's TOML file are edited directly. An edit reads the file with
// readConfig, changes the content in memory and hands it to backupAndWrite, and a read error ends
// the attempt before anything is written. Outcomes, failures included, come back as an
// InstallResult whose Status tells them apart.
#define TOVRANI_DOCS_HOST "https://tovrani.dev"
#endif

namespace tovrani::mcp {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using namespace std::chrono_literals;

// Shared by detection, writing and removal of the Codex entry. It spells the server name out
// instead of using kServerName, so a rename has to change both.
constexpr std::string_view kCodexHeader = "[mcp_servers.tovrani-engine]";
// The CLIs' configuration files are small; a larger one is left alone (manual result).
constexpr std::size_t kConfigLimit = 32u << 20;
// What is kept of a CLI command's output: enough to read its answer.
constexpr std::size_t kOutputLimit = 64u << 10;

std::string server() { return std::string(runtime::cli::kServerName); }

// An unset or blank variable gives an empty path, which the callers take as "use the home
// directory".
fs::path envDir(const Places& at, std::string_view var) { return std::string(base::TrimSpace(at.env.GetOr(var))); }

fs::path claudeFile(const Places& at) {
  fs::path dir = envDir(at, "CLAUDE_CONFIG_DIR");
  // Without the variable the file sits directly in the home directory, not in a subdirectory as
  // for Codex.
  return (dir.empty() ? base::HomeDir(at.env) : dir) / ".claude.json";
}
fs::path codexFile(const Places& at) {
  fs::path dir = envDir(at, "CODEX_HOME");
  // CODEX_HOME is itself the directory that holds config.toml; ".codex" is added only to the home
  // directory.
  return (dir.empty() ? base::HomeDir(at.env) / ".codex" : dir) / "config.toml";
}
fs::path geminiFile(const Places& at) { return base::HomeDir(at.env) / ".gemini" / "settings.json"; }

// A configuration file as read: absent, its content, or why it could not be read. A link or
// anything but a regular file is not read (and so never replaced).
struct ConfigText {
  // Stays true when the file is there but could not be read, so a failed read is not mistaken for
  // an absent file.
  bool exists = false;
  // Also empty when error is set, so check error before treating the file as blank.
  std::string content;
  std::optional<base::Error> error;
};
ConfigText readConfig(const fs::path& file) {
  auto raw = base::ReadRegularFile(file, kConfigLimit);
  if (raw) return {true, std::move(*raw), std::nullopt};
  // Only "does not exist" counts as absent. Registration may then create the file, while any other
  // failure stops it from replacing content it has not seen.
  if (base::IsNotExist(raw.error())) return {};
  return {true, "", raw.error()};
}

// The result for when the user has to act: it carries the guide's address. An empty failure is
// allowed, and ToJSON then leaves the error key out.
InstallResult manualErr(const std::string& provider, const std::string& failure) {
  return {.Provider = provider,
          .Status = "manual",
          .Method = "manual",
          .DocsURL = ManualGuideURL(),
          .Detail = "Tovrani could not register automatically — follow the step-by-step guide for " + provider,
          .Error = failure};
}

// The permission bits of the file, so a private file stays private in its backup and its new
// version; 0644 for a new file.
fs::perms modeOf(const fs::path& file) {
  // lstat does not follow links, so a link gets the default instead of its target's mode. The mask
  // keeps the read, write and execute bits and drops setuid, setgid and sticky.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<fs::perms>(st.st_mode & 0777);
  return static_cast<fs::perms>(0644);
}

// The old content goes to the ".tovrani.bak" side file, the new one through ".tovrani.tmp".
base::Status backupAndWrite(const fs::path& file, std::string_view content) {
  // On a first registration the CLI's directory may not exist yet.
  if (auto st = base::MakeDirs(file.parent_path()); !st) return st;
  // Taken from the existing file before the rename replaces it, then applied to both side files.
  const fs::perms perm = modeOf(file);
  // Both side files stay in the same directory as the original, so the rename does not cross
  // filesystems and readers see either the old file or the complete new one.
  fs::path bak = file, tmp = file;
  bak += ".tovrani.bak";
  tmp += ".tovrani.tmp";
  // A new file has nothing to back up, and a backup that cannot be written does not stop the
  // update. Each update overwrites the previous backup.
  if (auto old = base::ReadRegularFile(file, kConfigLimit)) (void)base::WriteFileSync(bak, *old, perm);
  // Until the rename, the CLI's file is untouched, so a failed write here leaves its configuration
  // as it was.
  if (auto st = base::WriteFileSync(tmp, content, perm); !st) return st;
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return base::Failf("rename {}: {}", tmp.string(), ec.message());
  }
  return base::Ok();
}

std::string serialise(const Json& doc) { return base::json::MarshalIndent(doc) + "\n"; }

// Adds the server to a JSON configuration and keeps the other keys. An absent or blank file starts
// as an empty object; text that does not parse gives a manual result, so a file with a syntax
// error is not overwritten.
InstallResult writeJSONServer(const std::string& provider, const fs::path& file, const std::string& exe) {
  auto text = readConfig(file);
  if (text.error) return manualErr(provider, text.error->Message());
  Json doc = Json::object();
  if (!base::TrimSpace(text.content).empty()) {
    auto parsed = base::json::ParseObject(text.content);
    if (!parsed) return manualErr(provider, "");
    doc = std::move(*parsed);
  }
  // A value of another type, such as null, is replaced by an empty object, since an entry can only
  // be added to an object.
  if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) doc["mcpServers"] = Json::object();
  const std::string name = file.filename().string();
  // Only the key is checked, not its command: an entry that names another executable is left as it
  // is and reported as "already".
  if (doc["mcpServers"].contains(server())) {
    return {.Provider = provider,
            .Status = "already",
            .Method = "file",
            .Path = file.string(),
            .Detail = "already in " + name};
  }
  // For an exe of "/opt/tovrani" the entry is {"command": "/opt/tovrani", "args": ["mcp"]}.
  doc["mcpServers"][server()] = Json{{"command", exe}, {"args", Json::array({"mcp"})}};
  if (auto st = backupAndWrite(file, serialise(doc)); !st) return manualErr(provider, st.error().Message());
  return {.Provider = provider,
          .Status = "added",
          .Method = "file",
          .Path = file.string(),
          .Detail = "added mcpServers.tovrani-engine to " + name};
}

InstallResult removeJSONServer(const std::string& provider, const fs::path& file) {
  auto text = readConfig(file);
  // With nothing readable to edit, an absent file and a read error both count as not registered;
  // text that does not parse gives a manual result below.
  if (!text.exists || text.error) {
    return {.Provider = provider,
            .Status = "not_registered",
            .Method = "file",
            .Path = file.string(),
            .Detail = "no config file"};
  }
  auto doc = base::json::ParseObject(text.content);
  if (!doc) return manualErr(provider, "");
  auto it = doc->find("mcpServers");
  if (it != doc->end() && it->is_object() && it->contains(server())) {
    // Only this server's key goes; the mcpServers object stays, even if that leaves it empty.
    it->erase(server());
    if (auto st = backupAndWrite(file, serialise(*doc)); !st) return manualErr(provider, st.error().Message());
    return {.Provider = provider,
            .Status = "removed",
            .Method = "file",
            .Path = file.string(),
            .Detail = "removed mcpServers.tovrani-engine"};
  }
  return {.Provider = provider,
          .Status = "not_registered",
          .Method = "file",
          .Path = file.string(),
          .Detail = "not present"};
}

// Content that does not parse counts as not registered, since a status query has no manual result
// to give.
bool jsonHasServer(const std::string& content) {
  auto doc = base::json::ParseObject(content);
  if (!doc) return false;
  auto it = doc->find("mcpServers");
  return it != doc->end() && it->is_object() && it->contains(server());
}

// A plain text search, as the TOML is not parsed here.
bool codexRegistered(const std::string& content) { return base::Contains(content, kCodexHeader); }

// The test matches the file's format: jsonHasServer for Claude and Gemini, codexRegistered for
// Codex. A present entry is reported as "added", the word registerClaude checks for.
InstallResult statusFromFile(const std::string& provider, const fs::path& file, bool (*test)(const std::string&)) {
  auto text = readConfig(file);
  if (!text.exists || text.error) {
    return {.Provider = provider, .Status = "not_registered", .Path = file.string(), .Detail = "no config file"};
  }
  if (test(text.content)) {
    return {.Provider = provider, .Status = "added", .Method = "file", .Path = file.string(), .Detail = "registered"};
  }
  return {.Provider = provider, .Status = "not_registered", .Path = file.string(), .Detail = "not present"};
}

// ---- Codex ----

InstallResult registerCodex(const Places& at, const std::string& exe) {
  const fs::path file = codexFile(at);
  auto text = readConfig(file);
  if (text.error) return manualErr("codex", text.error->Message());
  if (codexRegistered(text.content)) {
    return {.Provider = "codex",
            .Status = "already",
            .Method = "file",
            .Path = file.string(),
            .Detail = "already in config.toml"};
  }
  std::string content = text.content;
  // Without this newline the header could end up on the same line as the last setting, and the
  // TOML would no longer parse.
  if (!content.empty() && content.back() != '\n') content += '\n';
  // Appending is enough because a TOML table runs until the next header, so the earlier tables
  // keep their keys. A file holding "a = 1" ends up with that line, a blank line, the header, the
  // command and the args.
  content += "\n" + std::string(kCodexHeader) + "\ncommand = " + tomlQuote(exe) + "\nargs = [\"mcp\"]\n";
  if (auto st = backupAndWrite(file, content); !st) return manualErr("codex", st.error().Message());
  return {.Provider = "codex",
          .Status = "added",
          .Method = "file",
          .Path = file.string(),
          .Detail = "appended [mcp_servers.tovrani-engine] to config.toml"};
}

InstallResult unregisterCodex(const Places& at) {
  const fs::path file = codexFile(at);
  auto text = readConfig(file);
  if (!text.exists || text.error) {
    return {.Provider = "codex",
            .Status = "not_registered",
            .Method = "file",
            .Path = file.string(),
            .Detail = "no config.toml"};
  }
  auto [content, found] = stripCodexBlock(text.content);
  // With no block found the file is not rewritten, although stripCodexBlock may have changed its
  // trailing newlines.
  if (!found) {
    return {.Provider = "codex",
            .Status = "not_registered",
            .Method = "file",
            .Path = file.string(),
            .Detail = "not present"};
  }
  if (auto st = backupAndWrite(file, content); !st) return manualErr("codex", st.error().Message());
  return {.Provider = "codex",
          .Status = "removed",
          .Method = "file",
          .Path = file.string(),
          .Detail = "removed our config.toml block"};
}

// ---- Claude ----

bool claudeOnPath(const Places& at) { return at.search().LookPath("claude").has_value(); }

// Runs claude with args under its own limit; whether it exited 0, and its output and error
// output together (bounded).
std::pair<bool, std::string> runClaude(const base::Context& ctx, const Places& at, const std::vector<std::string>& args,
                                       std::chrono::seconds limit) {
  // The limit is added to the caller's context, so whichever ends first stops the command.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);
  auto cmd = shellx::CLICommand(run_ctx, "claude", args, at.search());
  // Shared ownership: the writers hold their own references, so the buffer and its lock live as
  // long as the last of them.
  auto mu = std::make_shared<std::mutex>();
  auto out = std::make_shared<std::string>();
  auto keep = [mu, out](std::string_view chunk) {
    // Output and error output feed the same buffer through two writers, which may run at the same
    // time.
    std::lock_guard lk(*mu);
    // Appends only what still fits: with 65,000 of 65,536 bytes used, the next chunk adds 536 at
    // most. Once full, further output is dropped while the command runs on. The min keeps the
    // unsigned subtraction from wrapping.
    out->append(chunk.substr(0, kOutputLimit - std::min(kOutputLimit, out->size())));
  };
  // With no input to read, a question from claude cannot leave the call waiting for an answer.
  cmd.in = procgroup::Stdio::Null();
  cmd.out = procgroup::Stdio::Writer(keep);
  cmd.err = procgroup::Stdio::Writer(keep);
  procgroup::ConfigureCancel(&cmd);  // the deadline ends the whole tree
  auto st = procgroup::Run(std::move(cmd));
  std::lock_guard lk(*mu);
  return {st.has_value(), *out};
}

InstallResult statusClaude(const base::Context& ctx, const Places& at) {
  // A missing CLI, a nonzero exit and a timeout all lead to the file check below, so an entry
  // written straight into the file is found too.
  if (claudeOnPath(at) && runClaude(ctx, at, {"mcp", "get", server()}, 15s).first) {
    return {.Provider = "claude", .Status = "added", .Method = "cli", .Detail = "registered"};
  }
  return statusFromFile("claude", claudeFile(at), jsonHasServer);
}

InstallResult registerClaude(const base::Context& ctx, const Places& at, const std::string& exe) {
  if (!claudeOnPath(at)) return {.Provider = "claude", .Status = "missing", .Detail = "claude CLI not on PATH"};
  // Here "added" means the entry is already there, whether claude reported it or the file showed
  // it.
  if (statusClaude(ctx, at).Status == "added") {
    return {.Provider = "claude",
            .Status = "already",
            .Method = "cli",
            .Detail = "tovrani-engine already registered in claude"};
  }
  // The "--" ends claude's own options; what follows is the command it stores and later starts.
  // The "user" scope registers the server for the user rather than for one project.
  auto [ok, output] = runClaude(ctx, at, {"mcp", "add", "-s", "user", server(), "--", exe, "mcp"}, 20s);
  if (ok)
    return {.Provider = "claude", .Status = "added", .Method = "cli", .Detail = "registered via `claude mcp add`"};
  // Reached only when the add failed. A server that exists already also makes claude fail, so its
  // message is searched, in lower case, before this counts as an error.
  if (base::Contains(base::ToLower(output), "already")) {
    return {.Provider = "claude", .Status = "already", .Method = "cli", .Detail = "already registered"};
  }
  // Last resort before the manual guide: the entry is written into claude's file directly.
  auto written = writeJSONServer("claude", claudeFile(at), exe);
  if (written.Status == "added" || written.Status == "already") return written;
  return manualErr("claude", "");
}

InstallResult unregisterClaude(const base::Context& ctx, const Places& at) {
  // When claude is absent or its remove fails, the entry is taken out of the file instead, so
  // removal also works after the CLI has been uninstalled.
  if (claudeOnPath(at) && runClaude(ctx, at, {"mcp", "remove", server()}, 20s).first) {
    return {.Provider = "claude", .Status = "removed", .Method = "cli", .Detail = "removed via `claude mcp remove`"};
  }
  return removeJSONServer("claude", claudeFile(at));
}

InstallResult unknownProvider(const std::string& provider) {
  return {.Provider = provider, .Status = "error", .Detail = "unknown provider: " + provider};
}

}  // namespace

// provider, status and detail are always present; the other keys appear only when they have a
// value.
base::json::Object InstallResult::ToJSON() const {
  base::json::Object o;
  o.Add("provider", Provider).Add("status", Status);
  if (!Method.empty()) o.Add("method", Method);
  if (!Path.empty()) o.Add("path", Path);
  if (!DocsURL.empty()) o.Add("docs_url", DocsURL);
  o.Add("detail", Detail);
  if (!Error.empty()) o.Add("error", Error);
  return o;
}

// The slash after the host comes from the format, so a host defined by the build should not end in
// one.
std::string ManualGuideURL() { return fmt::format("{}/tovrani/docs/how-to/mcp/#outward-connect", TOVRANI_DOCS_HOST); }

std::string tomlQuote(std::string_view s) {
  // Backslashes must be doubled before quotes are escaped. In the other order the backslash added
  // for a quote would itself be doubled, and the quote would end the string early. The input C:\x
  // becomes "C:\\x".
  std::string out = base::ReplaceAll(std::string(s), "\\", "\\\\");
  out = base::ReplaceAll(std::move(out), "\"", "\\\"");
  return "\"" + out + "\"";
}

// Drops each line from our header up to the next line that starts with "[", and tells whether the
// header was seen. The lines "a = 1", our header, "command = 1", "[other]", "b = 2" leave "a = 1",
// "[other]", "b = 2".
std::pair<std::string, bool> stripCodexBlock(const std::string& content) {
  std::vector<std::string> kept;
  bool skipping = false, found = false;
  for (auto& line : base::Split(content, "\n")) {
    std::string_view t = base::TrimSpace(line);
    // Tested before the skipping branch, so a second copy of the block is removed as well.
    if (base::HasPrefix(t, kCodexHeader)) {
      skipping = found = true;
    } else if (skipping && !base::HasPrefix(t, "[")) {
      // inside our block: dropped, blank lines included
    } else {
      // t is a view into line, so the line is moved only after the tests on t are done.
      kept.push_back(std::move(line));
      skipping = false;
    }
  }
  // Trailing newlines are reduced to one; a file that held nothing but the block becomes a single
  // newline.
  std::string out = base::Join(kept, "\n");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {out + "\n", found};
}

InstallResult Register(const base::Context& ctx, const Places& at, const std::string& provider) {
  // Resolved before the provider is looked at, because the entry stores this path. Unregister and
  // Status do not need it and work without it.
  auto exe = base::SelfExecutable();
  if (!exe) {
    return {.Provider = provider,
            .Status = "error",
            .Detail = "cannot resolve tovrani binary",
            .Error = exe.error().Message()};
  }
  if (provider == "claude") return registerClaude(ctx, at, *exe);
  if (provider == "codex") return registerCodex(at, *exe);
  if (provider == "gemini") return writeJSONServer("gemini", geminiFile(at), *exe);
  return unknownProvider(provider);
}

InstallResult Unregister(const base::Context& ctx, const Places& at, const std::string& provider) {
  if (provider == "claude") return unregisterClaude(ctx, at);
  if (provider == "codex") return unregisterCodex(at);
  if (provider == "gemini") return removeJSONServer("gemini", geminiFile(at));
  return unknownProvider(provider);
}

// Only Claude's status may start a process; the other two just read their file.
InstallResult Status(const base::Context& ctx, const Places& at, const std::string& provider) {
  if (provider == "claude") return statusClaude(ctx, at);
  if (provider == "codex") return statusFromFile("codex", codexFile(at), codexRegistered);
  if (provider == "gemini") return statusFromFile("gemini", geminiFile(at), jsonHasServer);
  return unknownProvider(provider);
}

}  // namespace tovrani::mcp
