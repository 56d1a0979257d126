#pragma once
// The first-run setup wizard's pieces (internal to live; exposed for tests).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "live/live.hpp"
#include "live/models.hpp"
#include "runtime/local/detect.hpp"

namespace tovrani::live {

// "/": the application's page, whose root element names how it starts (data-start "setup",
// "pair" or "app", as /api/setup/status would answer), so a signed-in page opens its engine socket
// without asking first; every other path goes to files.
net::Handler AppPage(std::function<auth::Creds()> load, std::shared_ptr<auth::Guard> guard,
                     std::shared_ptr<const net::MemTree> dist, net::Handler files);

// The port of the bound address, else 8810.
int effectiveConnectPort(std::string_view bound_addr);
// "zelvo_"-less part of a new access code: 48 lower-case hex digits from 24 random bytes.
std::string randSetupToken();
// Writes path (mode 0644) only when nothing exists there, links included.
void writeIfAbsent(const std::string& path, std::string_view text);
// The planning folder of a project and its four files; errors are ignored.
void scaffoldPlanning(const std::string& folder);
// "not_installed", "ok" or "not_authed".
std::string cliAuthStatus(const Deps& d, const std::string& program, const std::vector<std::string>& rel_paths);
// {ready, reason}.
base::json::Object runtimeReadiness(const Deps& d, const std::string& base_url);
std::vector<std::string> llamacppCMakeFlags(const runtime::local::GPU& gpu);
std::string tailLines(std::string_view text, std::size_t n);

// The project folder, as the code-graph routes will keep it.
base::Result<std::string> normalizeProjectPath(std::string_view path, const base::env::Vars& env);

// Where the llama.cpp build takes its sources and puts the program, per platform.
struct LlamaBuildLayout {
  std::string built_rel;    // below the source folder
  std::string target_name;  // in ~/.local/bin
};
LlamaBuildLayout LlamaLayoutFor(std::string_view goos);
// The llama.cpp sources: the project's public repository at a fixed release.
inline constexpr std::string_view kLlamaRepo = "https://github.com/ggml-org/llama.cpp";
inline constexpr std::string_view kLlamaTag = "b10106";
// Runs one build job of the table to its end on the caller's task.
void buildLlamaCpp(const Deps& d, ModelJobs& jobs, const std::shared_ptr<ModelJob>& job);

}  // namespace tovrani::live
