#include "lessons/lessons.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/test_support.hpp"
#include "vaulet/vaulet.hpp"

namespace tovrani::lessons {
namespace {

namespace fs = std::filesystem;

const std::string kHeader =
    "<!-- tovrani:lessons:begin -->\n"
    "<!-- Everything between these two markers is written by Tovrani from what this\n"
    "     vaulet has learned, and is REGENERATED after each clean run — edits in\n"
    "     here are lost. Anything you write OUTSIDE the markers is yours and is never\n"
    "     touched, so put your own standing instructions above or below this block.\n"
    "     To drop a lesson for good, delete its line here AND its id from the\n"
    "     vaulet's memory (Settings ▸ Memory), or it will come back. -->\n";

std::string ReadAll(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }

TEST(Render, Golden) {
  EXPECT_EQ(Render({}), kHeader + "\n_Nothing learned yet._\n<!-- tovrani:lessons:end -->\n");
  std::vector<Lesson> ls = {{3, "guardrail", "Never guess paths.", "s-1", 2, 0, 0, false},
                            {1, "guideline", "Cite sources.", "", 1, 0, 0, false},
                            {2, "guideline", "Test first.", "s-2", 1, 0, 0, false}};
  EXPECT_EQ(Render(ls), kHeader +
                            "\n## What works\n- Cite sources.  <sub>#1</sub>\n- Test first.  <sub>#2 · s-2</sub>\n"
                            "\n## What to avoid\n- Never guess paths.  <sub>#3 · re-learned ×2 · s-1</sub>\n"
                            "<!-- tovrani:lessons:end -->\n");
  // Too long: the lowest-ranked lessons go first; one lesson alone gives the note.
  std::vector<Lesson> big;
  for (int i = 0; i < 40; ++i) big.push_back({i + 1, "guideline", std::string(240, 'a' + i % 26), "", 1, 0, 0, false});
  const std::string cut = Render(big);
  EXPECT_LE(cut.size() - std::string("<!-- tovrani:lessons:end -->\n").size(), kMaxBlock);
  EXPECT_NE(cut.find("<sub>#1</sub>"), std::string::npos);
  EXPECT_EQ(cut.find("<sub>#40</sub>"), std::string::npos);
  EXPECT_EQ(Render({{1, "guideline", std::string(9000, 'x'), "", 1, 0, 0, false}}),
            kHeader + "\n_One lesson was too large to render._\n<!-- tovrani:lessons:end -->\n");
}

TEST(Merge, Golden) {
  const std::string block = "<!-- tovrani:lessons:begin -->\nNEW\n<!-- tovrani:lessons:end -->\n";
  struct Case {
    std::string old, want;
  } cases[] = {
      {"", block},
      {"  \n", block},
      {"mine\n\n\n", "mine\n\n" + block},
      {"top\n<!-- tovrani:lessons:begin -->\nOLD\n<!-- tovrani:lessons:end -->\nbottom\n",
       "top\n" + block + "bottom\n"},
      {"top\n<!-- tovrani:lessons:begin -->\nOLD\n<!-- tovrani:lessons:end -->", "top\n" + block},
      // The end marker before the begin marker: nothing is replaced.
      {"<!-- tovrani:lessons:end -->\nx <!-- tovrani:lessons:begin -->",
       "<!-- tovrani:lessons:end -->\nx <!-- tovrani:lessons:begin -->\n\n" + block},
  };
  for (const auto& c : cases) EXPECT_EQ(Merge(c.old, block), c.want) << c.old;
}

TEST(Inject, Golden) {
  testing::TempDir tmp;
  const fs::path g = fs::path(tmp.path()) / "scout_workspace" / "guidelines.md";
  EXPECT_EQ(Inject(tmp.path(), "scout"), "");
  ASSERT_TRUE(base::WriteFileAtomic(g, Render({})));
  EXPECT_EQ(Inject(tmp.path(), "scout"), "");
  const std::string own(200, 'n');
  ASSERT_TRUE(base::WriteFileAtomic(g, own + "\n" + Render({})));
  EXPECT_EQ(Inject(tmp.path(), "scout"),
            "## What you have learned before\n" + own +
                "\n\n\n\n_Nothing learned yet._\nThese are your own notes from earlier runs, plus anything the user "
                "added. Follow them unless this task says otherwise.");
  // Long notes are cut at the last line break within the cap; an unclosed comment ends them.
  std::string longer;
  for (int i = 0; i < 100; ++i) longer += std::string(99, 'x') + "\n";
  ASSERT_TRUE(base::WriteFileAtomic(g, longer + "<!-- never closed\nsecret"));
  const std::string got = Inject(tmp.path(), "scout");
  EXPECT_EQ(got.find("secret"), std::string::npos);
  EXPECT_NE(got.find(std::string(99, 'x') +
                     "\n(Some notes were left out — this vaulet's guidelines.md is unusually long.)\nThese are"),
            std::string::npos);
  EXPECT_EQ(got.find("## What you have learned before\n"), 0u);
}

struct StoreFixture : ::testing::Test {
  testing::TempDir tmp;
  Opened open() {
    auto o = OpenFor(tmp.path());
    EXPECT_TRUE(o) << o.error().Message();
    return *o;
  }
};

TEST_F(StoreFixture, AddDedupesValidatesAndEvicts) {
  Opened o = open();
  ASSERT_TRUE(o.store->Add("Guideline ", "Always  cite\tsources.", "r1"));
  auto again = o.store->Add("guideline", "ALWAYS cite sources", "r2");
  ASSERT_TRUE(again);
  ASSERT_TRUE(o.store->Add("guardrail", "always cite sources", "r2"));
  auto rows = o.db->Query("SELECT kind, text, hits, run_id FROM lessons ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Text(1), "Always cite sources.");
  EXPECT_EQ((*rows)[0].Int(2), 2);
  EXPECT_EQ((*rows)[0].Text(3), "r2");
  EXPECT_EQ((*rows)[1].Text(0), "guardrail");

  struct Bad {
    std::string kind, text, err;
  } bad[] = {
      {"tip", "x", "kind must be \"guideline\" or \"guardrail\""},
      {"guideline", " \n ", "a lesson needs text"},
      {"guideline", std::string(241, 'a'),
       "a lesson must be a short rule (max 240 chars, got 241) — record the RULE, not the answer"},
  };
  for (const auto& b : bad) {
    auto r = o.store->Add(b.kind, b.text, "r");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), b.err);
  }
  std::string wide;
  for (int i = 0; i < 240; ++i) wide += "é";
  EXPECT_TRUE(o.store->Add("guideline", wide, "r"));

  // Fill to the cap with lessons of two hits each: a new one is dropped at once, and says so.
  ASSERT_TRUE(o.db->Exec("UPDATE lessons SET hits = 2"));
  for (int i = 3; i < kMaxLessons; ++i) {
    ASSERT_TRUE(o.store->Add("guideline", "rule " + std::to_string(i), "r"));
    ASSERT_TRUE(o.db->Exec("UPDATE lessons SET hits = 2"));
  }
  auto dropped = o.store->Add("guideline", "one more", "r");
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().Message().find("not kept"), std::string::npos);
  EXPECT_EQ((*o.db->Query("SELECT COUNT(*) FROM lessons"))[0].Int(0), kMaxLessons);
  (void)o.db->Close();
}

TEST_F(StoreFixture, SettleConfirmsCleanRunsAndDropsOthers) {
  EXPECT_EQ(*Settle(tmp.path(), "scout", "run", true), 0);
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "brain.db"));
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "scout_workspace"));

  Opened o = open();
  ASSERT_TRUE(o.store->Add("guideline", "Keep it short.", "good"));
  ASSERT_TRUE(o.store->Add("guideline", "Bad idea.", "bad"));
  (void)o.db->Close();
  const fs::path g = fs::path(tmp.path()) / "scout_workspace" / "guidelines.md";
  fs::create_directories(g.parent_path());
  std::ofstream(g) << "my own notes\n";
  EXPECT_EQ(*Settle(tmp.path(), "scout", "bad", false), 0);
  EXPECT_EQ(ReadAll(g), "my own notes\n\n" + Render({}));
  EXPECT_EQ(*Settle(tmp.path(), "scout", "good", true), 1);
  const std::string text = ReadAll(g);
  EXPECT_NE(text.find("- Keep it short.  <sub>#1 · good</sub>"), std::string::npos);
  EXPECT_EQ(text.find("Bad idea"), std::string::npos);
  EXPECT_EQ(text.rfind("my own notes\n\n", 0), 0u);
  for (const auto& e : fs::directory_iterator(g.parent_path())) {
    EXPECT_EQ(e.path().filename(), "guidelines.md");  // no temporary file left
  }
}

TEST_F(StoreFixture, RememberRecordsOnlyForTheRunningAgent) {
  Handler h;
  EXPECT_EQ(h.Handle(base::Context::Background(), "remember", Json::object())["error"],
            "remember is unavailable in this context (no vaulet memory attached)");
  std::vector<std::string> opened;
  h.Open = [&](const std::string& agent) {
    opened.push_back(agent);
    return OpenFor((fs::path(tmp.path()) / agent).string());
  };
  h.RunID = [](const std::string& s) { return s; };
  EXPECT_EQ(h.Handle(base::Context::Background(), "forget", Json::object())["error"], "lessons: unknown tool forget");
  // Outside an agent run the model's namespace does not count.
  Json outside = h.Handle(base::Context::Background(), "remember", {{"text", "x"}, {"namespace", "../../x"}});
  EXPECT_EQ(outside["error"], "remember only works inside a vaulet — this turn is not running as one");
  EXPECT_TRUE(opened.empty());

  auto ctx = vaulet::WithAgent(vaulet::WithAgent(base::Context::Background(), "a"), "scout");
  Json ok = h.Handle(
      ctx, "remember",
      {{"text", "Always  cite sources."}, {"kind", "Guideline"}, {"namespace", "other"}, {"session_id", "s-9"}});
  EXPECT_EQ(ok, (Json{{"ok", true},
                      {"kind", "guideline"},
                      {"text", "Always cite sources."},
                      {"note",
                       "recorded for scout — it becomes a standing guideline only if this run finishes "
                       "cleanly, and the user can edit or delete it in guidelines.md"}}));
  EXPECT_EQ(opened, (std::vector<std::string>{"scout"}));
  auto db = OpenFor((fs::path(tmp.path()) / "scout").string());
  ASSERT_TRUE(db);
  auto rows = db->db->Query("SELECT run_id, pending FROM lessons");
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].Text(0), "s-9");
  EXPECT_EQ((*rows)[0].Int(1), 1);
  (void)db->db->Close();
  EXPECT_EQ(h.Handle(ctx, "remember", {{"text", " "}})["error"], "a lesson needs text");
}

}  // namespace
}  // namespace tovrani::lessons
