// Every route of the web server answers a fixed request set with the stored status and body,
// so rewiring the server or its writers cannot change a reply unnoticed.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "base/version.hpp"
#include "live/routes.hpp"
#include "live/test_util.hpp"
#include "net/mux.hpp"

namespace tovrani::live {
namespace {

struct Probe {
  const char* method;
  const char* path;
  const char* body;
};

// GET reaches every route; a broken JSON body reaches the decoding of the routes that take one.
// Replies that depend on the machine (detection, network, log times) are left out.
constexpr Probe kProbes[] = {
    {"GET", "/api/browser-session", ""},
    {"POST", "/api/browser-session", "{"},
    {"GET", "/api/browser-session/logout", ""},
    {"GET", "/api/capabilities", ""},
    {"GET", "/api/node/challenge", ""},
    {"GET", "/api/node/respond", ""},
    {"GET", "/api/node/status", ""},
    {"GET", "/api/node/config", ""},
    {"POST", "/api/node/peers", "{"},
    {"GET", "/api/node/grants", ""},
    {"GET", "/api/node/links", ""},
    {"GET", "/api/node/models", ""},
    {"GET", "/api/node/infer", ""},
    {"GET", "/api/node/vision", ""},
    {"GET", "/api/setup/status", ""},
    {"GET", "/api/setup/install", ""},
    {"POST", "/api/setup/install", "{"},
    {"GET", "/api/setup/install/runtime", ""},
    {"POST", "/api/setup/install/runtime", "{"},
    {"GET", "/api/setup/gpu-access/fix", ""},
    {"GET", "/api/setup/install/status", ""},
    {"GET", "/api/setup/project", ""},
    {"POST", "/api/setup/project", "{"},
    {"POST", "/api/setup/network", "{"},
    {"GET", "/api/setup/embedder", ""},
    {"POST", "/api/setup/embedder", "{"},
    {"GET", "/api/setup/complete", ""},
    {"GET", "/api/models/provider-presets", ""},
    {"GET", "/api/models/custom", ""},
    {"POST", "/api/models/custom/add", "{"},
    {"POST", "/api/models/custom/remove", "{"},
    {"POST", "/api/models/custom/keys", "{"},
    {"GET", "/api/models/pull", ""},
    {"POST", "/api/models/pull", "{"},
    {"GET", "/api/models/gguf/download", ""},
    {"POST", "/api/models/gguf/download", "{"},
    {"GET", "/api/models/jobs", ""},
    {"POST", "/api/model/config", "{"},
    {"POST", "/api/cli/mcp/repair", "{"},
    {"POST", "/api/cli/mcp/register", "{"},
    {"GET", "/api/version", ""},
    {"GET", "/api/update", ""},
    {"GET", "/api/update/status", ""},
    {"GET", "/api/tovrani/storage", ""},
    {"GET", "/api/project", ""},
    {"POST", "/api/runtime/llama-server", "{"},
    {"POST", "/api/runtime/toolchain-paths", "{"},
    {"POST", "/api/runtime/agent-pool", "{"},
    {"GET", "/api/vaulets/", ""},
    {"POST", "/api/network", "{"},
    {"GET", "/api/viruri/roots", ""},
    {"GET", "/api/viruri/list", ""},
    {"GET", "/api/viruri/file", ""},
    {"GET", "/api/viruri/entry", ""},
    {"GET", "/api/viruri/search", ""},
    {"GET", "/api/viruri/media", ""},
    {"GET", "/api/viruri/download", ""},
    {"GET", "/api/viruri/html-preview", ""},
    {"GET", "/api/viruri/database", ""},
    {"GET", "/api/viruri/database/rows", ""},
    {"GET", "/api/viruri/database/query", ""},
    {"GET", "/api/zez-izi/traces", ""},
    {"GET", "/api/zez-izi/status", ""},
    {"GET", "/api/zez-izi/index", ""},
    {"GET", "/api/zez-izi/files", ""},
    {"GET", "/api/zez-izi/search", ""},
    {"GET", "/api/zez-izi/node", ""},
    {"GET", "/api/zez-izi/neighbors", ""},
    {"GET", "/api/zez-izi/impact", ""},
    {"GET", "/api/delegate", ""},
    {"POST", "/api/delegate", "{"},
    {"GET", "/api/mfa/local/status", ""},
    {"GET", "/api/mfa/local/enroll", ""},
    {"POST", "/api/mfa/local/confirm", "{"},
    {"POST", "/api/mfa/local/disable", "{"},
    {"GET", "/api/mfa/local/cancel", ""},
    {"GET", "/api/no-such-route", ""},
    {"GET", "/engine/api/state", ""},
};

// Routes whose replies depend on the machine or the moment, with the reason they stay out of the
// stored replies.
struct LeftOut {
  const char* pattern;
  const char* reason;
};
constexpr LeftOut kLeftOut[] = {
    {"/events", "a live stream that stays open"},
    {"/api/access-log", "this run's requests and their times"},
    {"/api/brain-log", "log entries and their times"},
    {"/api/setup/detect", "the machine's GPUs and installed runtimes"},
    {"/api/state", "the services running on the machine"},
    {"/api/usage", "the coding-agent tools' usage files of the machine"},
    {"/api/usage/summary", "the coding-agent tools' usage files of the machine"},
    {"/api/usage/refresh", "the coding-agent tools' usage files of the machine"},
    {"/api/models", "the model server of the machine"},
    {"/api/models/scan", "the machine's folders of model files"},
    {"/api/cli/mcp/status", "the installed coding-agent tools' settings"},
    {"/api/cli/mcp/install-status", "the installed coding-agent tools' settings"},
    {"/api/cli/mcp/unregister", "changes the installed coding-agent tools' settings"},
    {"/api/mcp/health", "the installed coding-agent tools' settings"},
};

class RouteReplies : public testing::WebFixture {};

bool Probed(const std::string& pattern) {
  for (const auto& p : kProbes) {
    const std::string path = p.path;
    if (path == pattern || (pattern.ends_with('/') && path.starts_with(pattern))) return true;
  }
  for (const auto& l : kLeftOut) {
    if (pattern == l.pattern) return true;
  }
  return false;
}

// The probe list is the golden's, but the routes come from the table: a new route must be probed or
// named above with its reason.
TEST_F(RouteReplies, EveryDeclaredRouteIsProbedOrNamedAsLeftOut) {
  Start();
  std::vector<std::string> missing;
  for (const auto& r : RouteTable(web_.server)) {
    if (!Probed(r.pattern)) missing.push_back(r.pattern);
  }
  EXPECT_TRUE(missing.empty()) << base::Join(missing, " ");
}

std::string Normalized(std::string body, const std::string& data_dir) {
  return base::ReplaceAll(base::ReplaceAll(body, data_dir, "$DATA"), base::AppVersion(), "$VERSION");
}

TEST_F(RouteReplies, EveryRouteAnswersAsStored) {
  settings_->rate_limit_general_per_min = 6000;
  settings_->rate_limit_auth_per_min = 60;
  // A project folder that does not exist: the workspace routes answer the same on every machine.
  deps_.launch_cwd = dir_.path() + "/no-project";
  Start();
  std::ostringstream got;
  for (const auto& p : kProbes) {
    auto reply = Do(p.method, p.path, p.body);
    got << p.method << " " << p.path << " -> " << reply.status << " " << reply.header.Get("Content-Type") << "|"
        << reply.header.Get("Cache-Control") << "\n"
        << Normalized(reply.body, dir_.path()) << "\n";
  }
  const std::string src = std::getenv("TOVRANI_SOURCE_DIR") ? std::getenv("TOVRANI_SOURCE_DIR") : ".";
  std::ifstream in(src + "/src/live/testdata/route_replies.txt", std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  if (want.str() != got.str()) {
    // The actual replies land beside the build for review.
    const std::string bin = std::getenv("TOVRANI_BINARY_DIR") ? std::getenv("TOVRANI_BINARY_DIR") : ".";
    std::ofstream(bin + "/route_replies.actual.txt", std::ios::binary) << got.str();
  }
  EXPECT_EQ(want.str(), got.str());
}

// A route that names its methods answers any other with 405 before its handler runs, with Allow
// naming the methods it takes and the route's own refusal text (or none).
TEST_F(RouteReplies, EveryRouteRefusesAMethodItDoesNotTake) {
  settings_->rate_limit_general_per_min = 6000;
  settings_->rate_limit_auth_per_min = 60;
  Start();
  for (const auto& route : RouteTable(web_.server)) {
    const auto& takes = route.methods.list;
    if (takes.empty()) continue;
    const std::string path = route.pattern.ends_with('/') ? route.pattern + "x" : route.pattern;
    const std::string refusal = route.methods.refusal.value_or(net::MethodRefusal(takes));
    for (const char* method : {"GET", "POST", "DELETE", "TRACE", "BREW"}) {
      if (std::find(takes.begin(), takes.end(), method) != takes.end()) continue;
      auto r = Do(method, path);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.header.Get("Allow"), base::Join(takes, ", ")) << method << " " << path;
      EXPECT_EQ(r.body, refusal.empty() ? "" : refusal + "\n") << method << " " << path;
    }
  }
}

}  // namespace
}  // namespace tovrani::live
