// The names under which the user registered this very program in a CLI's own configuration,
// besides "tovrani-engine": a turn mutes those duplicates.
#include <algorithm>
#include <filesystem>

#include <re2/re2.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "runtime/cli/cli.hpp"

namespace tovrani::runtime::cli {
namespace {

namespace fs = std::filesystem;

// Users' CLI configuration files are small; a larger one is not read.
constexpr std::size_t kConfigLimit = 32u << 20;

// One registration as the user's file states it. Command and args stay empty when the file gives
// none, and the name alone can still decide the match.
struct Entry {
  std::string name;
  std::string command;
  std::vector<std::string> args;
};

// The four patterns that read Codex's configuration, made once.
struct CodexPatterns {
  // The name may be bare or quoted but holds no dot, quote or bracket, so [mcp_servers.sub.env] is
  // not taken for a server called "sub.env".
  RE2 section{R"re(^\[mcp_servers\."?([^\]".]+)"?\]\s*$)re"};
  RE2 command{R"re(^command\s*=\s*"([^"]*)")re"};
  RE2 args{R"re(^args\s*=\s*\[(.*)\])re"};
  RE2 quoted{R"re("([^"]*)")re"};
};
const CodexPatterns& codexPatterns() {
  // Compiled on the first call and shared afterwards; the language makes this initialization safe
  // when several threads arrive at once.
  static const CodexPatterns p;
  return p;
}

std::vector<Entry> claudeUserMCP(const fs::path& file) {
  auto raw = base::ReadRegularFile(file, kConfigLimit);
  if (!raw) return {};
  auto doc = base::json::ParseObject(*raw);
  if (!doc) return {};
  // Only the top-level mcpServers object counts; servers nested under a project entry are left
  // out.
  const auto* servers = base::json::Field(*doc, "mcpServers");
  if (!servers || !servers->is_object()) return {};
  std::vector<Entry> out;
  for (const auto& [name, v] : servers->items()) {
    if (!v.is_object()) continue;
    Entry e{name, base::json::GetString(v, "command"), {}};
    base::json::Get(v, "args", e.args);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Entry> codexUserMCP(const fs::path& file) {
  auto raw = base::ReadRegularFile(file, kConfigLimit);
  if (!raw) return {};
  const auto& p = codexPatterns();
  std::vector<Entry> out;
  Entry open;
  bool in_section = false;
  // Stores the section being read, if there is one, and resets the state, so a section without
  // args cannot inherit those of the one before it.
  auto close = [&] {
    if (in_section) out.push_back(std::move(open));
    open = Entry{};
    in_section = false;
  };
  for (const auto& raw_line : base::Split(*raw, "\n")) {
    std::string line(base::TrimSpace(raw_line));
    if (base::HasPrefix(line, "[")) {
      close();
      // Every header ends the current section, even one that does not match. Otherwise the keys
      // below [mcp_servers.sub.env] would overwrite those of the server above it.
      in_section = RE2::FullMatch(line, p.section, &open.name);
      continue;
    }
    if (!in_section) continue;
    std::string value;
    if (RE2::PartialMatch(line, p.command, &value)) {
      // The text is kept as written, so an escaped Windows path keeps its doubled backslashes.
      // That does no harm, as isTovraniServer looks only at what follows the last separator.
      open.command = value;
    } else if (RE2::PartialMatch(line, p.args, &value)) {
      // A view into value that each match advances: "-m", "tovrani.mcp" yields two arguments.
      re2::StringPiece rest(value);
      std::string arg;
      while (RE2::FindAndConsume(&rest, p.quoted, &arg)) open.args.push_back(arg);
    }
  }
  // No header follows the last section, so it is stored here.
  close();
  return out;
}

}  // namespace

// A name starting with "tovrani" in any case is enough, whatever the command. Otherwise an
// argument must confirm it: C:\bin\TOVRANI.exe is reduced to "tovrani" and matches with "mcp", but
// not without arguments.
bool isTovraniServer(std::string_view name, std::string_view command, const std::vector<std::string>& args) {
  if (base::HasPrefix(base::ToLower(name), "tovrani")) return true;
  std::string cmd = base::ToLower(command);
  if (auto slash = cmd.find_last_of("/\\"); slash != std::string::npos) cmd = cmd.substr(slash + 1);
  if (base::HasSuffix(cmd, ".exe")) cmd.resize(cmd.size() - 4);
  for (const auto& a : args) {
    if (base::HasPrefix(cmd, "tovrani") && (a == "mcp" || a == "mcp-server")) return true;
    // This covers a launch through an interpreter, such as python3 -m tovrani.mcp, where the
    // command says nothing. Arguments are compared with their case.
    if (base::HasPrefix(a, "tovrani.")) return true;
  }
  return false;
}

std::vector<std::string> SelfRegisteredMCP(std::string_view harness, const base::env::Vars& vars) {
  std::string h = base::ToLower(base::TrimSpace(harness));
  if (h != "claude" && h != "codex") return {};
  fs::path home = base::HomeDir(vars);
  // With an empty home the paths below would be relative and read from the working directory.
  if (home.empty()) return {};
  auto entries = h == "claude" ? claudeUserMCP(home / ".claude.json") : codexUserMCP(home / ".codex" / "config.toml");
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.name != kServerName && isTovraniServer(e.name, e.command, e.args)) out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tovrani::runtime::cli
