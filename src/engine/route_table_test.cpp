// Every route of the engine's gateway answers a fixed request with the stored status and body,
// so rewiring the gateway or its writers cannot change a reply unnoticed.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "engine/host.hpp"
#include "engine/test_env.hpp"
#include "fakes/test_support.hpp"
#include "gateway/gateway.hpp"
#include "net/http_client.hpp"
#include "net/mux.hpp"

namespace tovrani::engine {
namespace {

using testing::TempDir;

// The replies that depend on the run (times, generated ids, the event streams) or on the
// machine (its local model runtimes) are left out.
bool Probed(const std::string& pattern) {
  return pattern != "/events" && pattern != "/ws" && pattern != "/api/system/elevated";
}

std::string Normalized(std::string body, const std::vector<std::pair<std::string, std::string>>& dirs) {
  for (const auto& [path, name] : dirs) body = base::ReplaceAll(body, path, name);
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
  static const std::regex id(R"(\b([a-z]+)-\d{12,}\b)");
  return std::regex_replace(std::regex_replace(body, stamp, "$$TIME"), id, "$1-$$ID");
}

// The table's routes in the order the stored replies list them (a route they lack goes last):
// the table's own order is no behaviour.
std::vector<std::string> InStoredOrder(std::vector<std::string> patterns, const std::string& stored) {
  std::map<std::string, std::size_t> rank;
  std::istringstream in(stored);
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find(" -> ");
    const auto space = line.find(' ');
    if (arrow == std::string::npos || space >= arrow || !(line.starts_with("GET ") || line.starts_with("POST ")))
      continue;
    rank.emplace(line.substr(space + 1, arrow - space - 1), rank.size());
  }
  const auto of = [&rank](const std::string& p) {
    auto it = rank.find(p);
    return it == rank.end() ? rank.size() : it->second;
  };
  std::stable_sort(patterns.begin(), patterns.end(), [&of](const auto& a, const auto& b) { return of(a) < of(b); });
  return patterns;
}

std::string Stored() {
  const std::string src = std::getenv("TOVRANI_SOURCE_DIR") ? std::getenv("TOVRANI_SOURCE_DIR") : ".";
  std::ifstream in(src + "/src/engine/testdata/route_replies.txt", std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  return want.str();
}

// An engine started as the program starts one, over the test's own folders; stopped at the end
// whatever the test asserted.
struct WiredEngine : TestEnv {
  std::string url, error;
  StopFunc stop;
  WiredEngine() {
    auto started = Start(Opts(), Record());
    if (!started) {
      error = started.error().Message();
      return;
    }
    url = started->url;
    stop = std::move(started->stop);
  }
  ~WiredEngine() {
    if (stop) stop();
  }
};

TEST(EngineRouteTable, EveryRouteAnswersAsStored) {
  const std::string want = Stored();
  WiredEngine engine;
  ASSERT_TRUE(engine.error.empty()) << engine.error;
  const std::string& url = engine.url;
  TempDir &sys = engine.sys, &home = engine.home, &data = engine.data;
  const std::vector<std::pair<std::string, std::string>> dirs = {
      {data.path(), "$DATA"}, {sys.path(), "$SYS"}, {home.path(), "$HOME"}};
  std::ostringstream got;
  for (const auto& pattern : InStoredOrder(gateway::RoutePatterns(), want)) {
    if (!Probed(pattern)) continue;
    for (const char* method : {"GET", "POST"}) {
      net::ClientRequest req;
      req.method = method;
      req.url = url + pattern;
      if (std::string(method) == "POST") {
        req.body = "{";
        req.header.Set("Content-Type", "application/json");
      }
      auto r = net::Client{}.Do(base::Context::Background(), req);
      ASSERT_TRUE(r) << pattern;
      got << method << " " << pattern << " -> " << r->status << " " << r->header.Get("Content-Type") << "|"
          << r->header.Get("Cache-Control") << "\n"
          << Normalized(r->ReadAll().value_or(""), dirs) << "\n";
    }
  }
  if (want != got.str()) {
    // The actual replies land beside the build for review.
    const std::string bin = std::getenv("TOVRANI_BINARY_DIR") ? std::getenv("TOVRANI_BINARY_DIR") : ".";
    std::ofstream(bin + "/engine_route_replies.actual.txt", std::ios::binary) << got.str();
  }
  EXPECT_EQ(want, got.str());
}

// A route that names its methods answers any other with 405, its refusal and Allow naming the
// methods it takes, on the engine as wired (every store present, so no route answers for a
// missing part first).
TEST(EngineRouteTable, EveryRouteRefusesAMethodItDoesNotTake) {
  WiredEngine engine;
  ASSERT_TRUE(engine.error.empty()) << engine.error;
  const std::string& url = engine.url;
  gateway::Gateway table;
  for (const auto& row : table.RouteTable()) {
    if (row.methods.empty()) continue;
    const std::string refusal = row.refusal.value_or(net::MethodRefusal(row.methods));
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      if (std::find(row.methods.begin(), row.methods.end(), method) != row.methods.end()) continue;
      net::ClientRequest req;
      req.method = method;
      req.url = url + row.pattern;
      auto r = net::Client{}.Do(base::Context::Background(), req);
      ASSERT_TRUE(r) << method << " " << row.pattern;
      EXPECT_EQ(r->status, 405) << method << " " << row.pattern;
      EXPECT_EQ(r->ReadAll().value_or(""), refusal + "\n") << method << " " << row.pattern;
      EXPECT_EQ(r->header.Get("Allow"), base::Join(row.methods, ", ")) << method << " " << row.pattern;
    }
  }
}

// A row that takes JSON refuses a body of another type with 415 before its handler, as the web
// server does: a page can send those to any address without asking. The rows that take the body
// as sent read it themselves.
TEST(EngineRouteTable, JSONRoutesRefuseOtherBodies) {
  WiredEngine engine;
  ASSERT_TRUE(engine.error.empty()) << engine.error;
  gateway::Gateway table;
  for (const auto& row : table.RouteTable()) {
    if (row.body != net::BodyType::kJSON) continue;
    const std::string path = row.pattern.ends_with('/') ? row.pattern + "x" : row.pattern;
    for (const char* type :
         {"text/plain;charset=UTF-8", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", ""}) {
      net::ClientRequest req;
      req.method = row.methods.empty() ? "POST" : row.methods.back();
      req.url = engine.url + path;
      req.body = "{}";
      if (*type) req.header.Set("Content-Type", type);
      auto r = net::Client{}.Do(base::Context::Background(), req);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 415) << req.method << " " << path << " " << type;
      EXPECT_EQ(r->ReadAll().value_or(""), net::kNotJSONBody) << path;
    }
  }
}

}  // namespace
}  // namespace tovrani::engine
