// The shell tool as the models see it. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "auth/auth.hpp"
#include "brelm/tools/cliexec/cliexec.hpp"

namespace tovrani::brelm::tools::cliexec {

constexpr brelm::ToolDecl<Handler> kCliExec = {
    {"cli_exec",
     brelm::Approval::kMayChange,
     R"~(Run a shell command in the project root. Safe commands auto-run; risky/destructive ones require user approval.)~",
     R"~({"command":{"type":"string","description":"Shell command"},"timeout":{"type":"integer","description":"Seconds (default 30, max 300)"},"working_dir":{"type":"string","description":"Subdir of project root (optional)"}})~",
     {"command"},
     {},
     R"~(Run a Windows cmd.exe command in the project root (no POSIX shell is installed yet — Settings → Shell can install one, which upgrades this tool to a POSIX shell). Safe commands auto-run; risky/destructive ones require user approval.)~"},
    brelm::Handle};

std::shared_ptr<Handler> Make(const brelm::Deps& d) {
  auto h = std::make_shared<Handler>();
  h->Root = d.root;
  h->Gate = d.gate;
  if (d.shells) h->Shells = d.shells;
  h->Elevate = d.elevate;
  h->Scopes = d.scopes;
  h->Mode = "ask";
  // The two settings are read afresh on every call.
  if (auto store = d.settings) {
    h->AllowProjectTests = [store] { return store->Load().shell_allow_project_tests; };
    h->ReadOnlyExtra = [store] { return store->Load().shell_readonly_extra; };
  }
  return h;
}

}  // namespace tovrani::brelm::tools::cliexec
