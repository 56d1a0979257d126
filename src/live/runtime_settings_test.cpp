#include "live/runtime_settings.hpp"
#include "live/test_web.hpp"

namespace tovrani::live {
namespace {

class RuntimeSettingsTest : public testweb::WebFixture {};

TEST_F(RuntimeSettingsTest, AgentPoolBoundsAndDefault) {
  Start();
  EXPECT_EQ(Do("GET", "/api/runtime/agent-pool").body, "{\"local_models_in_flight\":0,\"effective\":1}\n");
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"local_models_in_flight":17})", 400, "body must be {local_models_in_flight: 0..16}\n"},
      {R"({"local_models_in_flight":-1})", 400, "body must be {local_models_in_flight: 0..16}\n"},
      {R"({"local_models_in_flight":"3"})", 400, "body must be {local_models_in_flight: 0..16}\n"},
      {"nope", 400, "body must be {local_models_in_flight: 0..16}\n"},
      {R"({"local_models_in_flight":16})", 200, "{\"local_models_in_flight\":16,\"effective\":16}\n"},
      {R"({"local_models_in_flight":0})", 200, "{\"local_models_in_flight\":0,\"effective\":1}\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/runtime/agent-pool", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(Do("POST", "/api/runtime/agent-pool", R"({"local_models_in_flight":3})").status, 200);
  EXPECT_EQ(auth::Load().schedule_local_models_in_flight, 3);  // kept in the settings file
  auto put = Do("PUT", "/api/runtime/agent-pool");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "GET or POST\n");
}

}  // namespace
}  // namespace tovrani::live
