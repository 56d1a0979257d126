#include "engine/host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "auth/auth.hpp"
#include "base/files.hpp"
#include "fakes/test_support.hpp"
#include "net/http_client.hpp"
#include "system/storage/models.hpp"

namespace tovrani::engine {
namespace {

using testing::TempDir;

// The settings folder and the home folder of one test.
struct Env {
  TempDir sys, home, data;
  std::string old_home;
  Env() {
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("TOVRANI_DATA_DIR", sys.path().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
  }
  ~Env() {
    ::unsetenv("TOVRANI_DATA_DIR");
    ::setenv("HOME", old_home.c_str(), 1);
  }
  Options Opts() const {
    Options o;
    o.Bind = "127.0.0.1:0";
    o.Data = data.path();
    o.Root = home.path();
    o.OllamaURL = "http://127.0.0.1:9";
    o.Quiet = true;
    return o;
  }
};

std::pair<int, std::string> Get(const std::string& url, const std::string& body = "", const char* method = "GET") {
  net::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  auto r = net::Client{}.Do(base::Context::Background(), req);
  if (!r) return {-1, r.error().Message()};
  return {r->status, r->ReadAll().value_or("")};
}

std::vector<std::string> Topics(const std::string& data) {
  std::vector<std::string> out;
  std::ifstream in(data + "/events.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (auto ev = base::json::Parse(line)) out.push_back(ev->value("topic", ""));
  }
  return out;
}

TEST(EngineHost, StartsServesAndStopsInOrder) {
  Env env;
  auto started = Start(env.Opts());
  ASSERT_TRUE(started) << started.error().Message();
  auto [url, stop] = *started;
  ASSERT_EQ(url.substr(0, 17), "http://127.0.0.1:");
  EXPECT_NE(url.substr(17), "0");
  EXPECT_EQ(Get(url + "/healthz"), std::pair(200, std::string("ok")));
  auto state = base::json::Parse(Get(url + "/api/state").second);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["app"], "tovrani-engine");
  EXPECT_EQ((*state)["version"], "0.1.0");
  EXPECT_EQ((*state)["services"], 1);  // the built-in service
  EXPECT_GT((*state)["tools"].get<int>(), 30);
  auto surfaces = base::json::Parse(Get(url + "/api/surfaces").second);
  ASSERT_TRUE(surfaces);
  EXPECT_EQ((*surfaces)["brelm"][0]["service"], "brelm");

  // The delegate model changes at once and is saved.
  auto set = base::json::Parse(Get(url + "/api/config", R"({"delegate_model":"dm-2"})", "POST").second);
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["delegate_model"], "dm-2");
  EXPECT_EQ(auth::Load().delegate_model, "dm-2");

  stop();
  auto topics = Topics(env.data.path());
  ASSERT_FALSE(topics.empty());
  EXPECT_NE(std::find(topics.begin(), topics.end(), "engine.started"), topics.end());
  EXPECT_EQ(topics.back(), "engine.stopped");
}

TEST(EngineHost, FailedStartsReportTheirCause) {
  Env env;
  {
    std::ofstream(env.data.path() + "/services.json") << "{not json";
    auto r = Start(env.Opts());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().substr(0, 13), "config: parse") << r.error().Message();
    std::filesystem::remove(env.data.path() + "/services.json");
  }
  auto o = env.Opts();
  o.Bind = "0.0.0.0:0";
  auto r = Start(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().substr(0, 51), "gateway: refusing non-loopback engine bind \"0.0.0.0") << r.error().Message();
  // The failed start closed what it had opened: the event log ends with the stop.
  EXPECT_EQ(Topics(env.data.path()).back(), "engine.stopped");
}

TEST(EngineHost, PerModelHooks) {
  TempDir data;
  struct Case {
    std::string approvals, stored, mode, cli_for, pinned;
  };
  const std::vector<Case> cases = {
      {"off", "", "full", "full", ""},
      {"OFF", "", "ask", "ask", ""},
      {"bubble", "", "ask", "ask", ""},
      {"", "", "ask", "ask", ""},
      {"off", " Auto", "auto", " Auto", " Auto"},
  };
  for (const auto& c : cases) {
    system::storage::PerModelConfig cfg;
    cfg.ApprovalMode = c.stored;
    ASSERT_TRUE(system::storage::SaveModelConfig(data.path(), "m", cfg));
    auto h = MakeModelHooks(data.path(), c.approvals);
    EXPECT_EQ(h.ApprovalMode("m"), c.mode) << c.approvals << "/" << c.stored;
    EXPECT_EQ(h.CLIApprovalFor("m"), c.cli_for);
    EXPECT_EQ(h.CLIApprovalPinned("m"), c.pinned);
  }
  auto h = MakeModelHooks(data.path(), "");
  h.SetToolMode("m2", "text");
  h.SetSchemaSupport("m2", "no");
  auto got = system::storage::GetModelConfig(data.path(), "m2");
  EXPECT_EQ(got.ToolMode, "text");
  EXPECT_EQ(got.StructuredOutput, "no");
}

TEST(EngineHost, RecallWaitsForTheStore) {
  TempDir data;
  std::shared_ptr<session::Store> cell;
  LazyRecall r([&] { return cell; });
  auto none = r.Search("s", "q", 5, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no session store attached");
  cell = *session::Store::Open(data.path());
  ASSERT_TRUE(cell->AddMessage("s", "m-1", "user", "the purple harbour", ""));
  auto hits = r.Search("s", "purple", 5, "");
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Content, "the purple harbour");
}

}  // namespace
}  // namespace tovrani::engine
