// Command lines for command-line tools: the Windows shim routes and the cmd.exe quoting.
#include <re2/re2.h>

#include "base/strings.hpp"
#include "shellx/shellx.hpp"
#include "shellx/winpath.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::shellx {

using base::json::Json;

namespace {

constexpr std::size_t kMaxShimBytes = 1048576;

const RE2& NodeShimPattern() {
  static const RE2* const re = new RE2(R"re((?i)"%~?dp0%?\\([^"]+\.(?:mjs|cjs|js))")re");
  return *re;
}

struct NodeShim {
  std::string node;
  std::string script;
};

// Turns a batch shim that starts a Node script into the node program and the script, so that the
// caller can run them without cmd.exe. Any doubt, such as an unreadable file, no match, a missing
// script or no node, gives nullopt and leaves the caller to its next route.
std::optional<NodeShim> ParseNodeShim(const Probes& p, const std::string& shim) {
  auto body = p.read_small_file(shim, kMaxShimBytes);
  if (!body) return std::nullopt;
  std::string rel;
  if (!RE2::PartialMatch(*body, NodeShimPattern(), &rel)) return std::nullopt;
  const std::string dir = winpath::Dir(p.goos, shim);
  std::string script = winpath::Join(p.goos, {dir, rel});
  if (!p.is_file(script)) return std::nullopt;
  std::string node = winpath::Join(p.goos, {dir, "node.exe"});
  // A node.exe beside the shim comes before the one found by look_path.
  if (!p.is_file(node)) {
    auto found = p.look_path("node");
    if (!found) return std::nullopt;
    node = *found;
  }
  return NodeShim{node, script};
}

// Swaps the extension: C:\bin\tool.cmd becomes C:\bin\tool.exe. Whether that file exists is for
// the caller to check.
std::string SiblingExe(const Probes& p, const std::string& path) {
  std::string ext = winpath::Ext(p.goos, path);
  return path.substr(0, path.size() - ext.size()) + ".exe";
}

// The path a bare name resolves to, or the name itself when the lookup fails.
std::string Resolve(const Probes& p, const std::string& name, bool* found) {
  *found = true;
  // A name with a separator is taken as a path without a lookup, so found is true even if no such
  // file exists.
  if (winpath::HasSeparator(p.goos, name)) return name;
  auto r = p.look_path(name);
  if (r) return *r;
  *found = false;
  return name;
}

}  // namespace

// Wraps the item in quotes and doubles the quotes inside it: say "hi" becomes "say ""hi""". An
// empty item becomes a pair of quotes and so remains an argument.
base::Result<std::string> QuoteForCmdExe(std::string_view item) {
  // The explicit length of 3 keeps the NUL in the set; without it the string would end before the
  // NUL.
  if (item.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Fail("argument contains control characters that cannot be passed safely through cmd.exe");
  }
  return "\"" + base::ReplaceAll(std::string(item), "\"", "\"\"") + "\"";
}

base::Result<std::string> BuildCmdExeLine(std::string_view cmd_exe, std::string_view script,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> items;
  auto first = QuoteForCmdExe(script);
  if (!first) return base::Fail(first.error());
  items.push_back(*first);
  for (const auto& a : args) {
    auto q = QuoteForCmdExe(a);
    if (!q) return base::Fail(q.error());
    items.push_back(*q);
  }
  // With /s, cmd.exe strips the outer pair of quotes after /c and keeps the rest, so the script
  // and each argument hold on to their own quotes. A script C:\t\run.cmd with the argument a b
  // ends as /c ""C:\t\run.cmd" "a b"". The /d switch skips AutoRun commands.
  return fmt::format("\"{}\" /d /s /c \"{}\"", cmd_exe, base::Join(items, " "));
}

namespace {

// Chooses how to start the program; describeCLI reports the same choice, so change the two
// together. A failed lookup isn't reported here: the bare name stays as the path.
procgroup::Command cliCommand(const Probes& p, const base::Context& ctx, const std::string& name,
                              const std::vector<std::string>& args, std::vector<std::string> env) {
  bool found = false;
  std::string path = Resolve(p, name, &found);
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = path;
  cmd.args = args;
  if (p.goos == "windows") {
    std::string ext = base::ToLower(winpath::Ext(p.goos, path));
    if (ext == ".bat" || ext == ".cmd") {
      std::string exe = SiblingExe(p, path);
      // The order matters: a real executable or a direct node call takes the arguments as a list,
      // and only the last route needs cmd.exe quoting.
      if (p.is_file(exe)) {
        cmd.path = exe;
      } else if (auto shim = ParseNodeShim(p, path)) {
        cmd.path = shim->node;
        // Node expects the script before the script's own arguments.
        cmd.args.insert(cmd.args.begin(), shim->script);
      } else {
        // The batch file runs through cmd.exe with a command line built here.
        cmd.path = winpath::SystemCmdExe(p);
        // The arguments now travel inside cmd_line, already quoted.
        cmd.args.clear();
        auto line = BuildCmdExeLine(cmd.path, path, args);
        cmd.attr.emplace();
        if (line) {
          cmd.attr->cmd_line = *line;
        } else {
          // The function returns a Command, not a Result, so a quoting failure is carried in the
          // command itself.
          cmd.start_error = line.error();
        }
      }
    } else if (ext == ".ps1") {
      cmd.path = winpath::SystemPowershell(p);
      cmd.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", path};
      cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    }
  }
  Hide(&cmd);
  cmd.env = std::move(env);
  return cmd;
}

Json describeCLI(const Probes& p, const std::string& name) {
  Json out = Json::object();
  out["bin"] = name;
  out["resolved"] = "";
  out["route"] = "not-found";
  bool found = false;
  std::string path = Resolve(p, name, &found);
  if (!found) return out;
  out["resolved"] = path;
  std::string ext = base::ToLower(winpath::Ext(p.goos, path));
  // The length includes the dot, so .cmd, .ps1 and .exe go on to the checks below, and .exe ends
  // there as direct too.
  if (p.goos != "windows" || ext.size() != 4) {
    out["route"] = "direct";
    return out;
  }
  if (ext == ".bat" || ext == ".cmd") {
    std::string exe = SiblingExe(p, path);
    if (p.is_file(exe)) {
      out["route"] = "sibling-exe";
      out["via"] = exe;
    } else if (auto shim = ParseNodeShim(p, path)) {
      out["route"] = "node-shim";
      out["via"] = shim->node + " " + shim->script;
    } else {
      out["route"] = "cmd-wrapper";
    }
  } else if (ext == ".ps1") {
    out["route"] = "powershell-file";
  } else {
    out["route"] = "direct";
  }
  return out;
}

}  // namespace

procgroup::Command CLICommand(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  return cliCommand(RealProbes(), ctx, name, args, toolpath::Process().Environ());
}

// Uses the given search for both the lookup and the environment, so the program is found on the
// same path that it will run with. The lambda holds path by reference, which is enough because p
// is local to this call.
procgroup::Command CLICommand(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args,
                              toolpath::Search& path) {
  Probes p = RealProbes();
  p.look_path = [&path](std::string_view program) { return path.LookPath(program); };
  return cliCommand(p, ctx, name, args, path.Environ());
}

Json DescribeCLI(const std::string& name) { return describeCLI(RealProbes(), name); }

// Differs from the free function in taking the probes of this object.
procgroup::Command Shells::CLICommand(const base::Context& ctx, const std::string& name,
                                      const std::vector<std::string>& args) const {
  return cliCommand(CurrentProbes(), ctx, name, args, toolpath::Process().Environ());
}

Json Shells::DescribeCLI(const std::string& name) const { return describeCLI(CurrentProbes(), name); }

}  // namespace tovrani::shellx
