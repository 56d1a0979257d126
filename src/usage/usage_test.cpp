/*
 * Checks the transcript parsers, the merged session listing, the program's own runs and the change
 * watcher against real files in a temporary home. A test writes transcript lines or session store
 * runs, then reads them back through the sources held by the fixture, so the developer's own
 * transcripts stay out of the figures. Timestamps inside the records and modification times on the
 * files are set separately, because some checks turn on one and some on the other. Watcher passes
 * are called directly, with no polling task, so what each pass sends can be counted.
 */
#include "usage/usage.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "fakes/test_support.hpp"
#include "session/session.hpp"

namespace tovrani::usage {
namespace {
namespace fs = std::filesystem;

constexpr const char* kUUID = "0198f0aa-1111-2222-3333-444455556666";
// One call with figures that are easy to trace: 10 + 5 + 100 gives a context of 115 tokens, and
// adding the 20 of output gives 135 processed. The %s is filled in by Fill.
constexpr const char* kClaudeCall =
    R"({"type":"assistant","timestamp":"%s","message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":10,)"
    R"("cache_creation_input_tokens":5,"cache_read_input_tokens":100,"output_tokens":20}}})";
// Carries both the running total and the last turn's figures. The tests expect the 3 reasoning
// tokens on top of the 7 of output, so one count gives 10 output. The 40 cached tokens are already
// within the 50 of input.
constexpr const char* kCodexCount =
    R"({"timestamp":"%s","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)"
    R"({"input_tokens":50,"cached_input_tokens":40,"output_tokens":7,"reasoning_output_tokens":3},)"
    R"("last_token_usage":{"input_tokens":50,"cached_input_tokens":40,"output_tokens":7,"reasoning_output_tokens":3}}}})";

// Replaces the first %s only. The pattern must hold one, since replace throws when find returns
// npos.
std::string Fill(const char* pattern, const std::string& ts) {
  std::string s(pattern);
  s.replace(s.find("%s"), 2, ts);
  return s;
}

// A temporary HOME and data folder; transcripts are written under the CLIs' default folders.
class UsageTest : public ::testing::Test {
 protected:
  // Only the data folder exists at the start; a CLI's folder appears when a test first writes a
  // transcript for it. WarningsWhenNoFolders relies on that.
  void SetUp() override { fs::create_directories(dir_.Path() / "data"); }
  std::string Write(const fs::path& rel, const std::string& body) {
    const fs::path p = dir_.Path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }
  // The folder name becomes the session's project and the file name without its extension becomes
  // the session id, so both arguments can be checked in the parsed result.
  std::string Claude(const std::string& project, const std::string& id, const std::string& body) {
    return Write(fs::path(".claude/projects") / project / (id + ".jsonl"), body);
  }
  std::string Codex(const std::string& id, const std::string& body) {
    return Write(fs::path(".codex/sessions/2026") / ("rollout-" + id + ".jsonl"), body);
  }
  // Moves the file's access and modification times back from now. Call it after the last write,
  // because writing again brings the modification time back to the present.
  static void Age(const std::string& path, int seconds) {
    const time_t t = ::time(nullptr) - seconds;
    struct utimbuf ub {
      t, t
    };
    ::utime(path.c_str(), &ub);
  }
  // Must stay declared above src_, whose initializers read its path; members are initialized in
  // declaration order.
  testing::TempDir dir_;
  // The figures' sources: the data folder, no settings file, the test's own HOME.
  Sources src_{.data_dir = dir_.path() + "/data", .env = base::env::Vars::Fixed({{"HOME", dir_.path()}})};
};

TEST_F(UsageTest, TheFixtureSessionsAndTotals) {
  // The third line is not JSON. It must be passed over without a warning and without losing the
  // two calls before it.
  Claude("projA", "abc",
         Fill(kClaudeCall, "2026-12-15T09:00:00.5+01:00") + "\n" + Fill(kClaudeCall, "2026-12-15T09:01:00Z") +
             "\nnot json\n");
  // Both records carry the same running total, so the second is a repeat and not a new call: calls
  // stays 1 and input stays 50.
  Codex(kUUID, Fill(kCodexCount, "2026-12-15T08:00:01Z") + "\n" + Fill(kCodexCount, "2026-12-15T08:00:02Z") + "\n");
  auto [sessions, warnings] = Sessions(src_);
  EXPECT_TRUE(warnings.empty());
  ASSERT_EQ(sessions.size(), 2u);
  const Session& c = sessions[0];
  EXPECT_EQ(c.session_id, "abc");
  EXPECT_EQ(c.project, "projA");
  EXPECT_EQ(c.totals.calls, 2);
  EXPECT_EQ(c.totals.cache_read, 200);
  // The earliest record starts the session, and its text comes back with the fraction and the
  // +01:00 offset it was written with, not converted to UTC.
  EXPECT_EQ(c.started_at.RFC3339(), "2026-12-15T09:00:00.5+01:00");
  EXPECT_EQ(c.context_window, 200000);
  EXPECT_EQ(c.context_window_source, "configured");
  const Session& x = sessions[1];
  EXPECT_EQ(x.session_id, kUUID);
  EXPECT_EQ(x.project, "codex");
  EXPECT_EQ(x.totals.calls, 1);
  EXPECT_EQ(x.totals.output, 10);
  // 50 input + 10 output. The 40 cache reads are left out for codex because its input already
  // holds them.
  EXPECT_EQ(x.totals.TotalProcessed(), 60);
  // Two calls of 10 + 5 + 20 make 70, and the 200 cache reads are added for this provider.
  EXPECT_EQ(c.totals.TotalProcessed(), 270);
  const std::string json = MarshalSessions(sessions);
  EXPECT_TRUE(json.starts_with(R"([{"provider":"claude","sessionId":"abc","project":"projA","model":)")) << json;
  // Side chain totals are written even when nothing was counted, while rate limits are left out of
  // the text when the session has none.
  EXPECT_NE(json.find(R"("sidechainTotals":{"provider":"","sessionId":"","project":"","calls":0)"), std::string::npos);
  EXPECT_EQ(json.find("rateLimits"), std::string::npos);
  EXPECT_EQ(Grand("codex", src_).input, 50);
  // An empty provider sums them all: 200 cache reads from Claude and 40 from Codex.
  EXPECT_EQ(Grand("", src_).cache_read, 240);
}

// Four records, of which two count: the normal call and the side chain call. The one with zero
// usage and the one with a wrongly typed field add no call.
TEST_F(UsageTest, ClaudeRecordRules) {
  const std::string side =
      R"({"type":"assistant","isSidechain":true,"timestamp":"2026-01-01T00:00:03Z","message":{"model":"CLAUDE-OPUS-4-20250101","usage":{"input_tokens":1,"output_tokens":1}}})";
  const std::string zero =
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:04Z","message":{"usage":{"input_tokens":0}}})";
  // The usage is well formed, but cwd is a number where text is expected, and that drops the whole
  // record.
  const std::string badType = R"({"type":"assistant","cwd":5,"message":{"usage":{"input_tokens":9}}})";
  const std::string path =
      Claude("p", "s", Fill(kClaudeCall, "2026-01-01T00:00:01Z") + "\n" + side + "\n" + zero + "\n" + badType + "\n");
  const Session s = ParseClaude(path);
  EXPECT_EQ(s.totals.calls, 2);
  EXPECT_EQ(s.sidechain_totals.calls, 1);
  EXPECT_EQ(s.current_context_tokens, 115);  // the side chain leaves it
  ASSERT_EQ(s.turns.size(), 2u);
  // The side chain turn is listed among the turns but carries no context size, as it does not
  // belong to the main conversation.
  EXPECT_EQ(s.turns[1].context_after_turn, 0);
  EXPECT_EQ(s.model, "CLAUDE-OPUS-4-20250101");  // the last name wins
  EXPECT_EQ(s.context_window, 200000);
  // A name found in the table gives its own figure and true; a name that is not found gives the
  // default of 200000 and false.
  EXPECT_EQ(LookupContextWindow("CLAUDE-OPUS-4-x", {{"CLAUDE-OPUS-4-x", 5}}), (std::pair<int64_t, bool>{5, true}));
  EXPECT_EQ(LookupContextWindow("other", {}), (std::pair<int64_t, bool>{200000, false}));
}

TEST_F(UsageTest, ClaudeLineCapEndsTheFileButCodexReadsIt) {
  // The padding alone is 20 MiB, so with its JSON wrapping the line is a little longer than that.
  // The Claude reader stops there and never reaches the valid call after it, hence one call; the
  // Codex reader goes past it and counts the record that follows.
  const std::string big = R"({"pad":")" + std::string(20u << 20, 'x') + "\"}";
  const Session c = ParseClaude(Claude("p", "big",
                                       Fill(kClaudeCall, "2026-01-01T00:00:01Z") + "\n" + big + "\n" +
                                           Fill(kClaudeCall, "2026-01-01T00:00:02Z") + "\n"));
  EXPECT_EQ(c.totals.calls, 1);
  const Session x = ParseCodex(Codex(kUUID, big + "\n" + Fill(kCodexCount, "2026-01-01T00:00:01Z") + "\n"));
  EXPECT_EQ(x.totals.calls, 1);
}

TEST_F(UsageTest, CodexFirstModelOnlyLastAndRateLimits) {
  // The count has only last_token_usage and no running total. That still makes one call and sets
  // the context, but adds nothing to the input total.
  const std::string body =
      R"({"type":"turn_context","payload":{"model":"A","cwd":"/a"}})"
      "\n"
      R"({"type":"turn_context","payload":{"model":"B"}})"
      "\n"
      R"({"type":"event_msg","payload":{"type":"token_count","last_token_usage":{"input_tokens":5,"output_tokens":2.9},)"
      R"("model_context_window":10,"rate_limits":{"plan_type":"pro","primary":{"used_percent":12.5,"window_minutes":300,"resets_at":99}}}})"
      "\n";
  const Session s = ParseCodex(Codex("no-uuid-here", body));
  // With no UUID in the file name, the whole name without its extension serves as the id.
  EXPECT_EQ(s.session_id, "rollout-no-uuid-here");
  EXPECT_EQ(s.model, "A");
  EXPECT_EQ(s.totals.calls, 1);
  EXPECT_EQ(s.totals.input, 0);
  // 5 input + 2 output, the fraction of 2.9 being cut off and not rounded. Against the reported
  // window of 10 that is 70 percent.
  EXPECT_EQ(s.current_context_tokens, 7);
  EXPECT_EQ(s.context_pct_used, 70);
  EXPECT_EQ(s.context_window_source, "reported");
  ASSERT_TRUE(s.rate_limits);
  EXPECT_EQ(s.rate_limits->plan_type, "pro");
  EXPECT_EQ(s.rate_limits->primary_used_pct, 12.5);
  EXPECT_EQ(s.rate_limits->primary_resets_at, 99);
  // No record here has a timestamp, yet the two times must still come out in order.
  EXPECT_FALSE(s.last_activity_at.Before(s.started_at));
}

TEST_F(UsageTest, ActivityWindowAndParseCache) {
  const std::string a = Claude("p", "a", Fill(kClaudeCall, "2026-01-01T00:00:01Z") + "\n");
  // The ages lie on either side of the activity limit: 110 seconds counts as active and 200 does
  // not. The record's own timestamp is the same in both cases, so the file's modification time
  // decides.
  Age(a, 110);
  EXPECT_TRUE(ParseClaude(a).is_active);
  Age(a, 200);
  EXPECT_FALSE(ParseClaude(a).is_active);
  struct stat sb {};
  ::stat(a.c_str(), &sb);
  // The stamp is taken before the file grows and kept as it is, so the cache sees the same time
  // and size on the second read.
  TranscriptFile f{a, "claude", base::SysTime(std::chrono::seconds(sb.st_mtime)), sb.st_size};
  EXPECT_EQ(ParseCached(f).totals.calls, 1);
  // The same stamp gives the cached session, whatever the file now holds.
  std::ofstream(a, std::ios::app) << Fill(kClaudeCall, "2026-01-01T00:00:02Z") << "\n";
  EXPECT_EQ(ParseCached(f).totals.calls, 1);
  // Any difference in size makes the stamp a new one, so the file is read again and the appended
  // call shows up.
  f.size += 1;
  EXPECT_EQ(ParseCached(f).totals.calls, 2);
  ForgetMissing({});
}

TEST_F(UsageTest, WarningsWhenNoFolders) {
  auto [files, warnings] = TranscriptFiles(src_);
  EXPECT_TRUE(files.empty());
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("no Claude session directory found"));
  EXPECT_TRUE(warnings[1].starts_with("no Codex session directory found"));
}

// Own runs come from a store the session package made.
void AddRun(session::Store& st, const std::string& sid, const std::string& run, const std::string& model,
            const std::string& done) {
  // A failed ASSERT here leaves only this helper, not the test that called it; the test then goes
  // on and fails on its own counts.
  ASSERT_TRUE(st.Create(sid, "t", model));
  ASSERT_TRUE(st.StartRun(run, sid, "", ""));
  st.AppendRunEvent(run, "chat.context", R"({"cwd":"/w"})");
  st.AppendRunEvent(run, "chat.done", done);
}

TEST_F(UsageTest, OwnRunsFromTheSessionStore) {
  {
    // The inner block closes the store before the listing reads it.
    auto st = session::Store::Open(dir_.Path() / "data");
    ASSERT_TRUE(st);
    AddRun(**st, "s1", "r1", "gguf:x.gguf", R"({"tokens":{"prompt":100,"completion":20}})");
    // Has tokens but is left out because its model is not an own run. The s3 run is left out for
    // the other reason: its model is one, but it used no tokens. That leaves s1 and s4.
    AddRun(**st, "s2", "r2", "Qwen-CLI", R"({"tokens":{"prompt":5,"completion":5}})");
    AddRun(**st, "s3", "r3", "llama3", R"({"tokens":{"prompt":0,"completion":0}})");
    AddRun(**st, "s4", "r4", "cloud:m", R"({"tokens":{"prompt":1,"completion":2}})");
  }
  const auto local = Local(src_);
  ASSERT_EQ(local.size(), 2u);
  // The runs are made moments apart, so the test does not depend on which is listed first.
  const Session* g = local[0].provider == "llama-server" ? &local[0] : &local[1];
  EXPECT_EQ(g->provider, "llama-server");
  EXPECT_EQ(g->project, "tovrani");
  EXPECT_EQ(g->cwd, "/w");
  EXPECT_EQ(g->totals.input, 100);
  EXPECT_EQ(g->totals.output, 20);
  ASSERT_TRUE(g->periods);
  EXPECT_EQ(g->periods->daily.project, "daily");
  // In the period totals the id field holds the model reference and the project field holds the
  // period's name.
  EXPECT_EQ(g->periods->daily.session_id, "gguf:x.gguf");
  EXPECT_EQ(g->periods->monthly.input, 100);
  ASSERT_EQ(g->turns.size(), 1u);
  EXPECT_EQ(LocalCached(src_).size(), 2u);
  // A limit of 0 means no limit, not an empty list.
  EXPECT_EQ(RecentSessions(0, src_).first.size(), 2u);
  EXPECT_EQ(GrandSessions(local, "cloud").output, 2);
  EXPECT_EQ(OwnRunProvider("LLAMA3"), "ollama");
}

// Every turn is a run of its own; the listings count per chat session.
TEST_F(UsageTest, OwnRunsOfOneSessionAreOneRecord) {
  {
    auto st = session::Store::Open(dir_.Path() / "data");
    ASSERT_TRUE(st);
    AddRun(**st, "s1", "r1", "llama3", R"({"tokens":{"prompt":10,"completion":1}})");
    AddRun(**st, "s2", "r2", "llama3", R"({"tokens":{"prompt":7,"completion":7}})");
    // AddRun also creates the session, so the later runs of s1 are added directly. They carry no
    // chat.context event, and the folder from r1 must survive the merge.
    for (const char* run : {"r3", "r4"}) {
      ASSERT_TRUE((*st)->StartRun(run, "s1", "", ""));
      (*st)->AppendRunEvent(run, "chat.done", R"({"tokens":{"prompt":20,"completion":2}})");
    }
  }
  std::map<std::string, Totals> all;
  // The emplace fails on a repeated id, which catches a session listed once per run.
  for (const auto& t : All(src_)) EXPECT_TRUE(all.emplace(t.session_id, t).second) << t.session_id;
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["s1"].calls, 3);
  // 10 + 20 + 20 input over the three runs, and 1 + 2 + 2 output. Adding the 7 of s2 gives the 57
  // checked at the end.
  EXPECT_EQ(all["s1"].input, 50);
  EXPECT_EQ(all["s1"].output, 5);
  EXPECT_EQ(all["s2"].calls, 1);

  auto [sessions, warnings] = Sessions(src_);
  ASSERT_EQ(sessions.size(), 2u);
  const Session& s1 = sessions[0].session_id == "s1" ? sessions[0] : sessions[1];
  EXPECT_EQ(s1.totals.calls, 3);
  EXPECT_EQ(s1.cwd, "/w");
  ASSERT_EQ(s1.turns.size(), 3u);
  EXPECT_EQ(s1.turns[0].in, 10);  // oldest first
  EXPECT_FALSE(s1.started_at.After(s1.turns[0].timestamp));
  EXPECT_EQ(GrandSessions(sessions, "ollama").input, 57);
}

TEST_F(UsageTest, WatcherSendsNewestPerProviderThenOnlyChanges) {
  Claude("p", "old", Fill(kClaudeCall, "2026-01-01T00:00:01Z") + "\n");
  // Makes this file clearly the older of the two Claude transcripts, so the first pass must pick
  // the other one.
  Age((dir_.Path() / ".claude/projects/p/old.jsonl").string(), 500);
  const std::string fresh = Claude("p", "new", Fill(kClaudeCall, "2026-01-01T00:00:02Z") + "\n");
  Codex(kUUID, Fill(kCodexCount, "2026-01-01T00:00:01Z") + "\n");
  Watcher w;
  // Set by hand because Start is not called; no timed pass can slip in between the checks.
  w.Where = src_;
  auto [q, unsubscribe] = w.Subscribe();
  w.PublishChanges();
  std::set<std::string> got;
  while (auto s = q->TryRecv()) got.insert(s->session_id);
  EXPECT_EQ(got, (std::set<std::string>{"new", kUUID}));
  w.PublishChanges();
  EXPECT_FALSE(q->TryRecv());
  // Grown, but its newest time did not move on: parsed again, not sent.
  std::ofstream(fresh, std::ios::app) << Fill(kClaudeCall, "2026-01-01T00:00:02Z") << "\n";
  w.PublishChanges();
  EXPECT_FALSE(q->TryRecv());
  // Called twice on purpose: a second unsubscribe must do no harm.
  unsubscribe();
  unsubscribe();
}

TEST_F(UsageTest, ASubscriberThatReadsNothingMissesAfterSixteen) {
  for (int i = 0; i < 20; i++) Claude("p", "s" + std::to_string(i), Fill(kClaudeCall, "2026-01-01T00:00:01Z") + "\n");
  Watcher w;
  w.Where = src_;
  // Subscribing only after this pass leaves the queue empty for the 20 new sessions.
  w.PublishChanges();  // the first pass sends one; the rest come as new files
  auto [q, unsubscribe] = w.Subscribe();
  for (int i = 20; i < 40; i++) Claude("p", "s" + std::to_string(i), Fill(kClaudeCall, "2026-01-01T00:00:01Z") + "\n");
  w.PublishChanges();
  int n = 0;
  while (q->TryRecv()) n++;
  // 20 sessions are offered to 16 places and four are lost. The queue is read on the same thread,
  // so a pass that waited for room would hang here.
  EXPECT_EQ(n, 16);
  unsubscribe();
}

}  // namespace
}  // namespace tovrani::usage
