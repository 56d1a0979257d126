// The delegate tools' scoped run on a real chat engine over the fake model server.
#include "chat/scoped_run.hpp"

#include <gtest/gtest.h>

#include "chat/chat.hpp"
#include "fakes/fake_server_suite.hpp"
#include "fakes/test_support.hpp"
#include "harness/harness.hpp"

namespace tovrani::chat {
namespace {

using Json = nlohmann::json;
using tovrani::testing::TempDir;

// Drives the delegate handler through a wired engine, with the model's replies and the tools'
// results both scripted. The handler reaches the engine only through a weak pointer, so h_ has to
// stay alive for as long as runs are expected to succeed.
class ScopedRunTest : public fakes::FakeServerSuite<ScopedRunTest> {
 protected:
  static inline const Json kModels = Json::array({{{"name", "dm"}, {"capabilities", {"completion", "tools"}}}});
  void SetUp() override {
    ASSERT_TRUE(server_->SetScript(Json{{"models", kModels}}));
    // Clears requests recorded earlier, since a test below counts the chat requests exactly.
    ASSERT_TRUE(server_->ResetRequests());
    harness::Options o;
    o.DataDir = dir_.path();
    o.FakeURL = server_->URL();
    o.ToolScript = Json{{"file_read", {{"result", "the file says 42"}}}, {"cli_exec", {{"result", "ran"}}}};
    auto h = harness::Wire(o);
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
    d_.Model = "dm";
    d_.Root = dir_.path();
    d_.Scoped = ScopedRunOn(h_->Engine);
  }
  TempDir dir_;
  std::unique_ptr<harness::Harness> h_;
  brelm::tools::delegate::Handler d_;
};

TEST_F(ScopedRunTest, RunsATurnWithOnlyTheNamedTools) {
  // The first reply calls a tool and the second gives the text, so one run takes two rounds and
  // sends two chat requests.
  ASSERT_TRUE(server_->SetScript(
      Json{{"models", kModels},
           {"replies",
            Json::array({{{"events", {{{"tool_call", {{"name", "file_read"}, {"arguments", {{"path", "a"}}}}}}}}},
                         {{"events", {{{"text", "the answer is 42"}}}}, {"usage", {{"completion_tokens", 5}}}}})}}));
  // The "brelm__" prefix is stripped and "delegate" itself is dropped, which leaves file_read as
  // the one tool offered.
  Json r = d_.Handle(base::Context::Background(), "delegate",
                     Json{{"task", "find the number"}, {"tools", {"brelm__file_read", "delegate"}}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["answer"], "the answer is 42");
  EXPECT_EQ(r["status"], "completed");
  auto reqs = server_->RequestsTo("/api/chat").value();
  ASSERT_EQ(reqs.size(), 2u);
  // Only the named tool is offered, under the delegate's own system prompt and model.
  ASSERT_EQ(reqs[0]["json"]["tools"].size(), 1u);
  EXPECT_EQ(reqs[0]["json"]["tools"][0]["function"]["name"], "file_read");
  EXPECT_EQ(reqs[0]["json"]["model"], "dm");
  // rfind from position 0 that returns 0 means "starts with", so text may follow the delegate's
  // prompt.
  EXPECT_EQ(reqs[0]["json"]["messages"][0]["content"].get<std::string>().rfind(
                std::string(brelm::tools::delegate::kScopedSystemPrompt), 0),
            0u);
  // The scripted tool result went back to the model as the last message of the second round.
  EXPECT_EQ(reqs[1]["json"]["messages"].back()["content"], R"({"result":"the file says 42"})");
}

TEST_F(ScopedRunTest, AFailedTurnIsAFailedRun) {
  d_.SetModel("no-such-model:x");
  ASSERT_TRUE(server_->SetScript(
      Json{{"models", kModels}, {"default_reply", {{"status", 404}, {"body", R"({"error":"model not found"})"}}}}));
  Json r = d_.Handle(base::Context::Background(), "delegate", Json{{"task", "t"}, {"tools", {"file_read"}}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["status"], "failed");
  // Only the prefix is fixed; the engine's own error text follows it.
  EXPECT_EQ(r["error"].get<std::string>().rfind("delegate run failed: ", 0), 0u);

  // Once the engine is gone, runs fail instead of touching it.
  auto gone = ScopedRunOn(std::weak_ptr<Engine>());
  // An empty weak pointer locks to null just as one to a destroyed engine does.
  auto res = gone(base::Context::Background(), "delegate-1", "", "p", "dm", {"file_read"}, 3);
  EXPECT_EQ(res.Error, std::optional<std::string>("the chat engine is stopping"));
}

}  // namespace
}  // namespace tovrani::chat
