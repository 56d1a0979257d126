#pragma once
// Installing, updating and removing the program: the terminal setup wizard, the update
// command and the uninstaller's command.
#include <cstdio>

#include "cmd/cmd.hpp"
#include "cmd/serve.hpp"
#include "selfupdate/selfupdate.hpp"
#include "uninstall/uninstall.hpp"

namespace tovrani::cmd {

// update [--check|-n] [--force|-f] [--json] [-h|--help]: 0 done or up to date, 1 failed,
// 2 an unknown word. opts is this build's update road unless a test points it elsewhere.
int RunUpdate(const Words& args, const selfupdate::Options& opts, std::FILE* out, std::FILE* err);
int CmdUpdate(const Words& args);

// setup [--force]: the first-run wizard against the web server started in this process, built
// from serve's record as serve builds it.
int RunSetup(const ServeDeps& deps, const Words& args, const base::env::Vars& vars);

// uninstall [--yes] [--json] [--keep-runtimes] [--keep-access-code]: dry run by default.
// An unknown word fails with status 1.
int RunUninstall(const Words& args, const uninstall::Deps& deps);
// The uninstaller's record with this program's instance check and the given unregistration.
uninstall::Deps UninstallDeps(std::function<std::string(const base::Context&, const std::string&)> unregister);

}  // namespace tovrani::cmd
