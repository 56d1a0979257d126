// The chat command: talks to one model line by line in the terminal.
#include <filesystem>
#include <string>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/strings.hpp"
#include "cmd/cmd.hpp"
#include "cmd/serve.hpp"
#include "engine/terminal.hpp"

namespace tovrani::cmd {

namespace {

int CmdChat(const Words& args, const base::env::Vars& vars) {
  engine::Options o;
  bool tools = false;
  for (const auto& a : args) {
    if (a == "--tools" || a == "-t") tools = true;
    if (o.Model.empty() && !a.empty() && !base::HasPrefix(a, "-")) o.Model = a;
  }
  const engine::Deps deps = EngineDeps(vars);
  if (o.Model.empty()) o.Model = ResolveDefaultModel(deps.settings.Load());
  if (o.Model.empty()) return Fail("chat: no model — pass one (e.g. tovrani chat qwen3.5:9b --tools) or start ollama");
  o.OllamaURL = ModelURL();
  std::error_code ec;
  o.Root = std::filesystem::current_path(ec).string();
  o.DelegateModel = std::string(base::TrimSpace(deps.env.GetOr("TOVRANI_DELEGATE_MODEL")));
  if (auto st = engine::Terminal(o, deps, tools); !st) return Fail("chat: " + st.error().Message());
  return 0;
}

}  // namespace

// The model and the tools switch are read from the words; any other word is ignored.
void RegisterChatCommand() { RegisterCommand("chat", CmdChat, OwnWords()); }

}  // namespace tovrani::cmd
