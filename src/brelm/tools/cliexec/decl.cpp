// The shell tool as the models see it. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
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

}  // namespace tovrani::brelm::tools::cliexec
