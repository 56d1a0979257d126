// The compaction, embedder and shell settings routes over a real settings file.
#include <gtest/gtest.h>

#include "gateway/manage_test_util.hpp"

namespace tovrani::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::TempDir;

using namespace manage_test;

// Posts to the compaction, embedder and shell routes of a running gateway and compares replies
// with the settings saved on disk. Tests build their own Managed, whose data folder holds
// tovrani.json, and replace the engine with small lambdas set on Prefs. Those lambdas record what
// the route passed in, so a test can check the reply, the stored settings and the call to the
// engine separately. Serve comes before the first request.
TEST(ManageSettings, CompactionChecksEverythingBeforeOneSave) {
  Managed m;
  std::string asked;
  m.g->Prefs.CompactionStatus = [&](const std::string& s) {
    asked = s;
    chat::Status st;
    st.Policy.ThresholdMessages = 20;
    st.Policy.KeepVerbatimMessages = 2;
    st.Policy.SummaryBudgetWords = 1200;
    return st;
  };
  m.Serve();
  struct Case {
    Json body;
    std::string want;
  };
  // The first case passes the lower bound of 2 but collides with the kept-verbatim count, which
  // the body does not send: 2 is not smaller than 2. The second pairs a valid threshold of 30 with
  // a refused model, to show that one bad field rejects the whole body.
  for (const auto& c : std::vector<Case>{
           {Json{{"threshold_messages", 2}}, "keep_verbatim_messages must be smaller than threshold_messages"},
           {Json{{"summary_model", "Extractive"}, {"threshold_messages", 30}},
            "extractive summaries are not supported; configure a real summary model"},
           {Json{{"threshold_messages", 1}}, "threshold_messages must be at least 2"},
           {Json{{"keep_verbatim_messages", 0}}, "keep_verbatim_messages must be at least 1"},
           {Json{{"summary_budget_words", 99}}, "summary_budget_words must be between 100 and 8000"},
           {Json{{"summary_budget_words", 8001}}, "summary_budget_words must be between 100 and 8000"},
           {Json{{"threshold_messages", "3"}}, "invalid compaction settings"},
       }) {
    auto r = m.Post("/api/compaction", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.body;
  }
  // The settings file must still be absent here, so not even the valid threshold of 30 was written
  // on its own.
  EXPECT_FALSE(fs::exists(m.data.Path() / "tovrani.json"));
  // The query decodes to " s1 ", and the status hook must receive it trimmed. The mixed-case
  // values check that case is folded, and min_messages is accepted as another name for the
  // threshold.
  auto r = m.Do("POST", "/api/compaction?session_id=%20s1%20",
                Json{{"summary_model", "Delegate"},
                     {"handoff_author", "SOURCE"},
                     {"summary_budget_words", 8000},
                     {"min_messages", 6},
                     {"mid_turn_compaction", true}}
                    .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(asked, "s1");
  Json view = r.json();
  // The reply shows the 20 from the status hook while the file gets 6, so the view reports the
  // engine's policy and not the number just posted.
  EXPECT_EQ(view["threshold_messages"], 20);
  EXPECT_EQ(view["handoff_author"], "source");
  EXPECT_EQ(view["mid_turn_compaction"], true);
  auto creds = m.g->Shared.Settings->Load();
  EXPECT_EQ(creds.summary_model, "");
  EXPECT_EQ(creds.compaction_threshold_messages, 6);
  EXPECT_EQ(creds.compaction_summary_budget_words, 8000);
  std::string file = base::ReadFile(m.data.Path() / "tovrani.json").value_or("");
  // Delegate is stored as an empty model, and the key must be written out even though its value is
  // empty.
  EXPECT_NE(file.find("\"summary_model\": \"\""), std::string::npos) << file;
}

TEST(ManageSettings, CompactRunAndMissingHooks) {
  Managed m;
  m.Serve();
  EXPECT_EQ(m.Do("GET", "/api/compaction").status, 503);
  // The blank session id is refused before the missing hook is noticed; a usable id on the next
  // line gets the 503.
  EXPECT_EQ(m.Post("/api/compaction/run", Json{{"session_id", " "}}).body, "body must be {session_id}\n");
  EXPECT_EQ(m.Post("/api/compaction/run", Json{{"session_id", "s"}}).status, 503);
  // Setting the hook after Serve works because the route looks it up when a request arrives.
  m.g->Prefs.CompactNow = [](const base::Context&, const std::string& s) -> base::Status {
    if (s == "s") return base::Fail("no session to compact");
    return base::Ok();
  };
  EXPECT_EQ(m.Post("/api/compaction/run", Json{{"session_id", "s"}}).body,
            "{\"ok\":false,\"error\":\"no session to compact\"}\n");
  EXPECT_EQ(m.Post("/api/compaction/run", Json{{"session_id", "t"}}).body, "{\"ok\":true}\n");
}

TEST(ManageSettings, EmbedderSavesAndReachesTheRunningStore) {
  Managed m;
  std::vector<std::string> set;
  m.g->Prefs.LumawebEmbedder = [] { return Json{{"mode", "user-endpoint"}}; };
  m.g->Prefs.LumawebEmbedderSet = [&](const std::string& u, const std::string& mo) { set = {u, mo}; };
  m.Serve();
  // The padded url must come back trimmed. "OFF" leaves auto on, while the exact lower-case "off"
  // posted later turns it off.
  auto r = m.Post("/api/lumaweb/embedder", Json{{"url", " http://127.0.0.1:9/ "}, {"model", "nomic"}, {"auto", "OFF"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["auto"], "on");
  EXPECT_EQ(r.json()["resolved"]["mode"], "user-endpoint");
  EXPECT_EQ(r.json()["url"], "http://127.0.0.1:9/");
  EXPECT_TRUE(r.json().contains("runtime"));
  EXPECT_EQ(set, (std::vector<std::string>{"http://127.0.0.1:9/", "nomic"}));
  EXPECT_EQ(m.Post("/api/lumaweb/embedder", Json{{"url", "u"}, {"model", "m"}, {"auto", "off"}}).json()["auto"], "off");
  EXPECT_EQ(m.Post("/api/lumaweb/embedder", Json{{"url", 1}}).body, "bad request\n");
}

TEST(ManageSettings, ShellReportsTheRealSystem) {
  Managed m;
  m.Serve();
  Json view = m.Do("GET", "/api/system/shell").json();
  // This expectation ties the test to a Linux host.
  EXPECT_EQ(view["os"], "linux");
  EXPECT_EQ(view["configured_path"], "");
  EXPECT_TRUE(view.contains("kind") && view.contains("portable"));
  view = m.Post("/api/system/shell", Json{{"bash_path", " /bin/bash "}}).json();
  EXPECT_EQ(view["configured_path"], "/bin/bash");
  // The trimmed path must be in the saved settings too, not just in the reply.
  EXPECT_EQ(m.g->Shared.Settings->Load().windows_bash_path, "/bin/bash");
  EXPECT_EQ(m.Post("/api/system/shell", Json{{"action", 1}}).body, "bad request\n");
  EXPECT_EQ(m.Do("PUT", "/api/system/shell").status, 405);
}


}  // namespace
}  // namespace tovrani::gateway
