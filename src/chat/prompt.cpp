// The engine's side of the prompt pieces: the operating brief and its cache, the session's
// mid-turn marker code, the awareness block, and the fill threshold of the compaction policy.
#include "base/crypto.hpp"
#include "base/gofmt.hpp"
#include "chat/context.hpp"
#include "chat/scaffold/scaffold.hpp"

namespace tovrani::chat {

std::string Engine::SessionNonce(const std::string& session_id) {
  if (session_id.empty()) return "";
  std::lock_guard lk(scaffoldMu_);
  if (auto it = oobNonces_.find(session_id); it != oobNonces_.end()) return it->second;
  auto bytes = Random ? Random(8) : base::TryRandomBytes(8);
  // Without randomness the session gets no marker code; a later call tries again.
  if (!bytes || bytes->size() != 8) return "";
  std::string nonce = base::HexEncode(*bytes);
  oobNonces_[session_id] = nonce;
  return nonce;
}

std::string Engine::scaffoldBlock(const std::string& session_id, bool tools, int64_t window, bool steer, bool lean) {
  if (!ScaffoldOn || !ScaffoldOn() || !ProjectRoot) return "";
  bool compact = window >= 1 && window <= 16383;
  if (ScaffoldStyle) {
    std::string style = ScaffoldStyle();
    if (style == "full") compact = false;
    if (style == "compact") compact = true;
  }
  const std::string root = ProjectRoot();
  // The one look at the folder this build makes: the key's flag and the brief share it.
  const scaffold::Present names = root.empty() ? nullptr : scaffold::NamesUnder(root);
  const bool code = scaffold::IsCodeWorkspace(root, names);
  const int cap = ScaffoldFileCapFor(ScaffoldFileCap, window);
  auto flag = [](bool b) { return b ? "true" : "false"; };
  const std::string key = fmt::format("{}|tools={}|cap={}|steer={}|code={}|compact={}|task={}|root={}", session_id,
                                      flag(tools), cap, flag(steer), flag(code), flag(compact), flag(lean), root);
  if (!session_id.empty()) {
    std::lock_guard lk(scaffoldMu_);
    if (auto it = scaffoldCache_.find(key); it != scaffoldCache_.end()) return it->second;
  }
  scaffold::Options o;
  o.Root = root;
  o.Tools = tools;
  if (tools && SkillsIndex) o.SkillsIndex = SkillsIndex();
  if (tools && SkillContent) o.SkillContent = SkillContent;
  o.Nonce = steer ? SessionNonce(session_id) : "";
  o.FileCap = cap;
  o.Compact = compact;
  o.Task = lean;
  o.Toolchain = Toolchain;
  o.GitTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(ScaffoldGitTimeout);
  o.Path = ToolPath;
  o.Names = names;
  std::string brief = scaffold::Build(o);
  if (!session_id.empty()) {
    std::lock_guard lk(scaffoldMu_);
    scaffoldCache_[key] = brief;
  }
  return brief;
}

std::string Engine::hostOS() const { return OSReleasePath.empty() ? HostOS() : HostOSFrom(OSReleasePath); }

std::string Engine::awarenessBlock(const std::string& model, int64_t window) const {
  return AwarenessBlock(hostOS(), Shell, ProjectRoot ? ProjectRoot() : "", model, window);
}

double Engine::fillThreshold() const {
  if (!CompactionPolicy) return 0;
  Json p = CompactionPolicy();
  double v = 0;
  if (p.is_object()) base::json::Get(p, "FillThreshold", v);
  return v;
}

}  // namespace tovrani::chat
