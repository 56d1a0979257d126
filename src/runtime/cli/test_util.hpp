#pragma once
// The agents' world of a test's fake CLIs: their variables, and a search path over them.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/cli/fake_cli.hpp"
#include "runtime/cli/cli.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::runtime::cli {

inline World WorldOf(const testing::FakeCLI& cli) { return World{cli.Vars(), toolpath::Over(cli.Vars())}; }

// The host's file views as the tests lend them: a file_write call previews its path under the
// root, a call's changes are those it lists under "changes", and a "path:<folder> rw" scope
// makes its folder writable.
inline FileViews TestFileViews() {
  using base::json::Json;
  FileViews v;
  v.Preview = [](std::string_view root, std::string_view tool, const Json& args) {
    std::vector<Json> out;
    if (tool == "file_write") out.push_back(Json{{"path", base::json::GetString(args, "path")}, {"root", root}});
    return out;
  };
  v.Changes = [](std::string_view, const Json& args) {
    std::vector<FileChange> out;
    const Json* changes = base::json::Field(args, "changes");
    if (!changes || !changes->is_array()) return out;
    for (const auto& c : *changes) {
      out.push_back(
          {base::json::GetString(c, "path"), base::json::GetString(c, "kind"), base::json::GetString(c, "diff")});
    }
    return out;
  };
  v.WritableRoots = [](const std::vector<std::string>& scopes) {
    std::vector<std::string> out;
    for (const auto& s : scopes) {
      if (s.starts_with("path:") && s.ends_with(" rw")) out.push_back(s.substr(5, s.size() - 8));
    }
    return out;
  };
  return v;
}

// Agents that find and start the fakes, with the tests' file views (and lend host, if given).
inline std::shared_ptr<Agents> AgentsOf(const testing::FakeCLI& cli, HostHooks host = {}) {
  if (!host.Files.Changes) host.Files = TestFileViews();
  return std::make_shared<Agents>(std::move(host), Runtimes{}, nullptr, WorldOf(cli));
}

}  // namespace tovrani::runtime::cli
