#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "session/internal.hpp"
#include "session/recall_adapter.hpp"
#include "session/session.hpp"
#include "session/test_util.hpp"

namespace tovrani::session {
namespace {

using SearchTest = testing::StoreTest;

template <typename List>
std::vector<std::string> Ids(const List& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.ID);
  return out;
}

TEST(SearchTerms, WordsStopWordsAndCaps) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"Build the GGUF loader, the loader!", {"build", "gguf", "loader"}},
      {"what is it", {}},
      {"a b c I", {}},
      {"one two three four five six seven", {"one", "two", "three", "four", "five", "six"}},
      {"llama-server config.json my_var", {"llama-server", "config.json", "my_var"}},
      {"Café au lait", {"caf", "au", "lait"}},  // letters beyond a-z separate words
      {"ISSUE 42 issue", {"issue", "42"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SearchTerms(c.query), c.want) << c.query;
}

TEST_F(SearchTest, SearchRanksByMatchesAndReturnsWholeExchanges) {
  struct M {
    const char* id;
    const char* role;
    const char* content;
  };
  std::vector<M> msgs = {
      {"m-1", "user", "how do I build the gguf loader?"},  // 2 terms
      {"m-2", "assistant", "Use the cmake target."},       // partner of m-1
      {"m-3", "user", "unrelated chatter"},
      {"m-4", "assistant", "   "},                       // blank: never a partner
      {"m-5", "assistant", "the loader reads tensors"},  // 1 term
      {"m-6", "user", "thanks"},
      {"m-7", "assistant", "the GGUF header comes first"},  // 1 term, newer than m-5
      {"m-8", "tool", "loader log output"},                 // 1 term, no partner
  };
  for (const auto& m : msgs) ASSERT_TRUE(store_->AddMessage("s-1", m.id, m.role, m.content, ""));
  ASSERT_TRUE(store_->AddMessage("s-2", "x-1", "user", "gguf loader elsewhere", ""));

  // Limit 1: the best hit (two terms) and its answer.
  auto r = store_->Search("s-1", "gguf loader", 1, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"m-1", "m-2"}));

  // Limit 2: then the newest single-term hit, a tool message, which has no partner.
  ASSERT_TRUE((r = store_->Search("s-1", "gguf loader", 2, "")));
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"m-1", "m-2", "m-8"}));

  // Everything, in seq order, each message once.
  ASSERT_TRUE((r = store_->Search("s-1", "gguf loader", 50, "")));
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"m-1", "m-2", "m-3", "m-5", "m-6", "m-7", "m-8"}));

  // The current message is neither a hit nor a partner.
  ASSERT_TRUE((r = store_->Search("s-1", "gguf loader", 1, "m-2")));
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"m-1"}));
  ASSERT_TRUE((r = store_->Search("s-1", "gguf loader", 2, "m-1")));
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"m-6", "m-7", "m-8"}));

  auto none = store_->Search("s-1", "what is it", 10, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "recall needs at least one search term");

  // A quote in the query is only text.
  ASSERT_TRUE((r = store_->Search("s-1", "loader' OR 1=1 --", 10, "")));
  EXPECT_FALSE(r->empty());

  RecallAdapter adapter(store_);
  auto hits = adapter.Search("s-1", "gguf loader", 1, "");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].Role, "user");
  EXPECT_EQ((*hits)[0].Seq, 1);
  EXPECT_EQ((*hits)[1].Content, "Use the cmake target.");
  EXPECT_FALSE(adapter.Search("s-1", "is it", 1, ""));
}

TEST_F(SearchTest, LimitOutsideRangeMeansTen) {
  for (int i = 1; i <= 60; ++i) {
    ASSERT_TRUE(store_->AddMessage("s-1", "m-" + std::to_string(i), "note", "needle", ""));
  }
  for (auto [limit, want] : std::vector<std::pair<int, size_t>>{{0, 10}, {-3, 10}, {51, 10}, {50, 50}, {7, 7}}) {
    auto r = store_->Search("s-1", "needle", limit, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), want) << limit;
    EXPECT_EQ(r->back().Seq, 60) << "the newest hits come first";
  }
}

TEST_F(SearchTest, TailPagesBackwards) {
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(store_->AddMessage("s-1", "m-" + std::to_string(i), "user", "t", ""));
  }
  auto page = store_->MessagesTail("s-1", 20, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Messages.size(), 20u);
  EXPECT_EQ(page->Messages.front().Seq, 31);
  EXPECT_EQ(page->Messages.back().Seq, 50);
  EXPECT_EQ(page->Messages.back().SessionID, "s-1");
  EXPECT_EQ(page->Older, 30);
  ASSERT_TRUE((page = store_->MessagesTail("s-1", 20, 31)));
  EXPECT_EQ(page->Messages.front().SessionID, "s-1");
  EXPECT_EQ(page->Messages.front().Seq, 11);
  EXPECT_EQ(page->Messages.back().Seq, 30);
  EXPECT_EQ(page->Older, 10);
  ASSERT_TRUE((page = store_->MessagesTail("s-1", 20, 1)));
  EXPECT_TRUE(page->Messages.empty());
  EXPECT_EQ(page->Older, 0);
  ASSERT_TRUE((page = store_->MessagesTail("s-1", 0, 31)));
  EXPECT_EQ(page->Messages.size(), 50u);
  EXPECT_EQ(page->Older, 0);

  // A count below what the page shows (a file from an older version) is not trusted: the rows
  // are counted instead.
  ASSERT_TRUE(store_->DB()->Exec("UPDATE sessions SET message_count = 3 WHERE id = 's-1'"));
  ASSERT_TRUE((page = store_->MessagesTail("s-1", 20, 0)));
  EXPECT_EQ(page->Older, 30);
}

// An older page's count of the rows before it follows pruning from the oldest end, and is
// counted when the session's numbers have a gap or its count is off.
TEST_F(SearchTest, TailPageOlderCountFollowsTheRows) {
  auto other = OpenAnother();
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    const char* change;  // run on another connection before the page is read
    int64_t before;
    int64_t first, older;
  };
  std::vector<Case> cases = {
      {"as appended", "", 31, 11, 10},
      {"from beyond the newest", "", 1000, 31, 30},
      {"pruned from the oldest end",
       "DELETE FROM session_messages WHERE session_id = 's-p' AND seq <= 5;"
       "UPDATE sessions SET message_count = 45 WHERE id = 's-p'",
       31, 11, 5},
      {"a gap below the page",
       "DELETE FROM session_messages WHERE session_id = 's-p' AND seq = 8;"
       "UPDATE sessions SET message_count = 49 WHERE id = 's-p'",
       31, 11, 9},
      {"a count that is off", "UPDATE sessions SET message_count = 49 WHERE id = 's-p'", 31, 11, 10},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(other->Delete("s-p"));
    for (int i = 1; i <= 50; ++i) {
      ASSERT_TRUE(other->AddMessage("s-p", "m-" + std::to_string(i), "user", "t", ""));
    }
    if (*c.change) {
      ASSERT_TRUE(other->DB()->ExecScript(c.change)) << c.name;
    }
    auto page = store_->MessagesTail("s-p", 20, c.before);
    ASSERT_TRUE(page) << c.name;
    ASSERT_FALSE(page->Messages.empty()) << c.name;
    EXPECT_EQ(page->Messages.front().Seq, c.first) << c.name;
    EXPECT_EQ(page->Older, c.older) << c.name;
  }
}

// A page far back in a long session does the work of the newest page: the rows before it are
// not walked to be counted. The work is the statements' virtual-machine steps, in thousands.
TEST_F(SearchTest, TailPageCostsTheSameAnywhereInTheSession) {
  constexpr int kMessages = 20000;
  ASSERT_TRUE(store_->Create("s-long", "", ""));
  ASSERT_TRUE(
      store_->DB()->ExecScript("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                               "INSERT INTO session_messages (id, session_id, role, content, created_at, seq) "
                               "SELECT 'm-' || i, 's-long', 'user', 'text', i, i FROM n;"
                               "UPDATE sessions SET message_count = 20000 WHERE id = 's-long'"));
  std::atomic<int> steps{0};
  base::sqlite::OpenOptions opts;
  opts.foreign_keys = true;
  opts.interrupt = [&] {
    ++steps;
    return false;
  };
  auto db = base::sqlite::Db::Open(dir_.Path() / "data" / "sessions.db", opts);
  ASSERT_TRUE(db) << db.error().Message();
  Store store(*db);
  auto cost = [&](int64_t before, int64_t want_older) {
    (void)store.MessagesTail("s-long", 50, before);  // statements compiled, pages read
    steps = 0;
    auto page = store.MessagesTail("s-long", 50, before);
    EXPECT_TRUE(page && page->Older == want_older) << before;
    return steps.load();
  };
  const int newest = cost(0, kMessages - 50);
  for (auto [before, older] : std::vector<std::pair<int64_t, int64_t>>{
           {kMessages - 50 + 1, kMessages - 100}, {kMessages / 2, kMessages / 2 - 51}, {51, 0}}) {
    EXPECT_LE(cost(before, older), newest + 1) << "page before " << before;
  }
  (void)(*db)->Close();
}

// The kept history is the file's list at every call: rows another connection appends are read
// alone; a pruned, deleted or refilled session is read afresh.
TEST_F(SearchTest, HistoryIsKeptAndFollowsEveryChangeOfTheFile) {
  auto other = OpenAnother();
  ASSERT_TRUE(other);
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(store_->AddMessage("s-h", "m-" + std::to_string(i), i % 2 ? "user" : "assistant", "text", ""));
  }
  auto history = [&] {
    auto h = store_->History("s-h");
    EXPECT_TRUE(h) << h.error().Message();
    return h ? *h : nullptr;
  };
  auto first = history();
  ASSERT_EQ(first->size(), 6u);
  uint64_t before = store_->MessageRowsRead();
  EXPECT_EQ(history().get(), first.get()) << "unchanged: the same list, nothing read";
  EXPECT_EQ(store_->MessageRowsRead(), before);

  // Appended by another process: only the new row is read, and a list still held stays as it was.
  ASSERT_TRUE(other->AddMessage("s-h", "m-7", "user", "late", ""));
  auto grown = history();
  EXPECT_EQ(store_->MessageRowsRead(), before + 1);
  EXPECT_EQ(Ids(*grown), (std::vector<std::string>{"m-1", "m-2", "m-3", "m-4", "m-5", "m-6", "m-7"}));
  EXPECT_EQ(first->size(), 6u);
  first.reset();
  grown.reset();

  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"a message from the oldest end removed",
       [&] {
         ASSERT_TRUE(other->DB()->Exec("DELETE FROM session_messages WHERE id = 'm-1'"));
         ASSERT_TRUE(other->DB()->Exec("UPDATE sessions SET message_count = 6 WHERE id = 's-h'"));
       },
       {"m-2", "m-3", "m-4", "m-5", "m-6", "m-7"}},
      {"the session deleted and written again with as many rows",
       [&] {
         ASSERT_TRUE(other->Delete("s-h"));
         for (int i = 1; i <= 6; ++i) ASSERT_TRUE(other->AddMessage("s-h", "n-" + std::to_string(i), "user", "x", ""));
       },
       {"n-1", "n-2", "n-3", "n-4", "n-5", "n-6"}},
      {"the session deleted", [&] { ASSERT_TRUE(other->Delete("s-h")); }, {}},
  };
  for (const auto& c : cases) {
    (void)history();
    c.change();
    auto h = history();
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(Ids(*h), c.want) << c.name;
  }
}

// A list read from a later row holds only the rows from it on, is kept and brought up to date as
// the whole is, and a removal inside it is seen while one outside it is not read again.
TEST_F(SearchTest, HistoryFromARowHoldsOnlyTheRowsFromIt) {
  auto other = OpenAnother();
  ASSERT_TRUE(other);
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(
        store_->AddMessage("s-f", "m-" + std::to_string(i), i % 2 ? "user" : "assistant", i == 6 ? " " : "text", ""));
  }
  auto whole = store_->Messages("s-f");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 10u);
  auto seq = [&](int i) { return (*whole)[i - 1].Seq; };
  auto from = [&](int i) {
    auto h = store_->History("s-f", seq(i));
    EXPECT_TRUE(h) << h.error().Message();
    return h ? Ids(**h) : std::vector<std::string>{};
  };
  EXPECT_EQ(from(7), (std::vector<std::string>{"m-7", "m-8", "m-9", "m-10"}));
  uint64_t before = store_->MessageRowsRead();
  EXPECT_EQ(from(7).size(), 4u);
  EXPECT_EQ(store_->MessageRowsRead(), before) << "kept: nothing read";

  ASSERT_TRUE(other->AddMessage("s-f", "m-11", "user", "late", ""));
  EXPECT_EQ(from(7).back(), "m-11");
  EXPECT_EQ(store_->MessageRowsRead(), before + 1) << "only the appended row read";

  ASSERT_TRUE(other->DB()->Exec("DELETE FROM session_messages WHERE id = 'm-1'"));
  ASSERT_TRUE(other->DB()->Exec("UPDATE sessions SET message_count = 10 WHERE id = 's-f'"));
  before = store_->MessageRowsRead();
  EXPECT_EQ(from(7).size(), 5u);
  EXPECT_EQ(store_->MessageRowsRead(), before) << "a row before the list does not touch it";

  ASSERT_TRUE(other->DB()->Exec("DELETE FROM session_messages WHERE id = 'm-8'"));
  EXPECT_EQ(from(7), (std::vector<std::string>{"m-7", "m-9", "m-10", "m-11"}));
  EXPECT_EQ(from(3).front(), "m-3") << "an earlier start: read afresh";
  before = store_->MessageRowsRead();
  EXPECT_EQ(from(9), (std::vector<std::string>{"m-9", "m-10", "m-11"}));
  EXPECT_EQ(store_->MessageRowsRead(), before) << "a later start: the kept list's head dropped, nothing read";

  // Answers are assistant rows with text: m-6 is blank.
  struct Case {
    int at;
    int64_t last_answer, answers_before;
  };
  for (const auto& c : std::vector<Case>{{7, seq(4), 2}, {6, seq(4), 2}, {4, seq(4), 1}, {3, seq(2), 1}, {1, 0, 0}}) {
    EXPECT_EQ(store_->LastAnswerAtOrBefore("s-f", seq(c.at)).value_or(-1), c.last_answer) << c.at;
    EXPECT_EQ(store_->AnswersBefore("s-f", seq(c.at)).value_or(-1), c.answers_before) << c.at;
  }
}

// An answer counts when it has text once the spaces the rest of the system trims are trimmed,
// Unicode spaces among them; a count that follows an earlier one still sees a removal before it.
TEST_F(SearchTest, AnswersBeforeCountsOnlyAnswersWithText) {
  struct Case {
    const char* content;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"text", true},
      {" ", false},
      {"\t\r\n\v\f", false},
      {"\u00a0\u3000\u2003\u2028\u0085\u202f\u205f\u1680", false},
      {"\u00a0x\u00a0", true},
      {"\u200b", true},  // a zero-width space is not a space to TrimSpace
      {"", false},
      {"more", true},
  };
  std::vector<int64_t> want;  // answers before each question
  int64_t n = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string k = std::to_string(i);
    ASSERT_TRUE(store_->AddMessage("s-w", "q-" + k, "user", "question", ""));
    ASSERT_TRUE(store_->AddMessage("s-w", "a-" + k, "assistant", cases[i].content, ""));
    EXPECT_EQ(!base::TrimSpace(cases[i].content).empty(), cases[i].counted) << i;
    want.push_back(n);
    n += cases[i].counted ? 1 : 0;
  }
  ASSERT_TRUE(store_->AddMessage("s-w", "q-last", "user", "question", ""));
  want.push_back(n);
  auto before = [&](const std::string& id) { return store_->AnswersBefore("s-w", store_->SeqOf("s-w", id)); };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(before("q-" + std::to_string(i)).value_or(-1), want[i]) << i;
  EXPECT_EQ(before("q-last").value_or(-1), want.back());
  EXPECT_EQ(before("q-3").value_or(-1), want[3]) << "an earlier row after a later one";

  // Removed by another process, after the last count's row (q-3) and then before it.
  auto other = OpenAnother();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->DB()->Exec("DELETE FROM session_messages WHERE id = 'a-4'"));
  EXPECT_EQ(before("q-last").value_or(-1), want.back() - 1);
  ASSERT_TRUE(other->DB()->Exec("DELETE FROM session_messages WHERE id = 'a-0'"));
  EXPECT_EQ(before("q-last").value_or(-1), want.back() - 2);
  EXPECT_EQ(before("q-5").value_or(-1), want[5] - 2);

  // The session written anew, with as many rows before the last count's row as then.
  ASSERT_TRUE(other->Delete("s-w"));
  for (int i = 1; i <= 12; ++i)
    ASSERT_TRUE(other->AddMessage("s-w", "r-" + std::to_string(i), "assistant", "text", ""));
  ASSERT_TRUE(other->DB()->Exec("DELETE FROM session_messages WHERE id IN ('r-1', 'r-2')"));
  EXPECT_EQ(before("r-12").value_or(-1), 9);
}

// The kept lists stay within their byte budget together: a session too long for it is read whole
// at every call (and is still the whole, right list), and keeping a long one lets go of others.
TEST_F(SearchTest, KeptHistoriesStayWithinTheirByteBudget) {
  const std::string quarter(detail::kKeptHistoryBytes / 4, 'x');
  auto add = [&](const char* session, const std::string& id, const std::string& text) {
    ASSERT_TRUE(store_->AddMessage(session, id, "user", text, ""));
  };
  for (int i = 1; i <= 5; ++i) add("s-long", "l-" + std::to_string(i), quarter);
  add("s-short", "s-1", "hi");
  add("s-a", "a-1", quarter);
  add("s-a", "a-2", quarter);
  add("s-b", "b-1", quarter);
  // (rows read from the file, rows handed out)
  auto reads = [&](const char* session) {
    const uint64_t before = store_->MessageRowsRead();
    auto h = store_->History(session);
    EXPECT_TRUE(h);
    return std::pair<uint64_t, std::size_t>{store_->MessageRowsRead() - before, h ? (*h)->size() : 0};
  };
  using Reads = std::pair<uint64_t, std::size_t>;
  EXPECT_EQ(reads("s-long"), (Reads{5, 5}));
  EXPECT_EQ(reads("s-long"), (Reads{5, 5})) << "over the budget: never kept";
  EXPECT_EQ(reads("s-short"), (Reads{1, 1}));
  EXPECT_EQ(reads("s-a"), (Reads{2, 2}));
  EXPECT_EQ(reads("s-b"), (Reads{1, 1}));
  EXPECT_EQ(reads("s-short"), (Reads{0, 1})) << "three lists within the budget: all kept";
  EXPECT_EQ(reads("s-a"), (Reads{0, 2}));
  EXPECT_EQ(reads("s-b"), (Reads{0, 1}));
  add("s-a", "a-3", quarter);
  EXPECT_EQ(reads("s-a"), (Reads{1, 3})) << "the new row alone is read";
  EXPECT_EQ(reads("s-b"), (Reads{1, 1})) << "let go, the oldest first, for the grown list";
  EXPECT_EQ(reads("s-short"), (Reads{1, 1}));
  EXPECT_EQ(reads("s-a"), (Reads{3, 3})) << "let go in turn for the other two";
}

// Callers asking for the same session at once read it from the file once between them (each
// reading it whole would hold as many copies of a long session), and all get the whole list.
TEST_F(SearchTest, CallersAtOnceReadASessionOnce) {
  constexpr int kRows = 400, kCallers = 8;
  for (int i = 1; i <= kRows; ++i)
    ASSERT_TRUE(store_->AddMessage("s-at-once", "m-" + std::to_string(i), "user", "x", ""));
  const uint64_t before = store_->MessageRowsRead();
  std::latch start(kCallers);
  std::vector<std::size_t> sizes(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        start.arrive_and_wait();
        auto h = store_->History("s-at-once");
        sizes[c] = h ? (*h)->size() : 0;
      });
    }
  }
  EXPECT_EQ(store_->MessageRowsRead() - before, static_cast<uint64_t>(kRows));
  EXPECT_EQ(sizes, std::vector<std::size_t>(kCallers, kRows));
}

// Readers that hold their lists while another connection appends: each list stays the whole,
// ordered session as it was when handed out.
TEST_F(SearchTest, HistoryHeldByReadersIsNeverChangedUnderThem) {
  auto other = OpenAnother();
  ASSERT_TRUE(other);
  ASSERT_TRUE(store_->AddMessage("s-c", "m-1", "user", "first", ""));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 2; i <= 150; ++i) (void)other->AddMessage("s-c", "m-" + std::to_string(i), "user", "x", "");
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::vector<std::pair<std::shared_ptr<const Rows>, std::size_t>> held;
      while (!done) {
        auto h = store_->History("s-c");
        if (!h) {
          ++bad;
          return;
        }
        held.emplace_back(*h, (*h)->size());
        if (held.size() > 8) held.erase(held.begin());
        for (const auto& [list, size] : held) {
          if (list->size() != size) ++bad;
          for (std::size_t i = 0; i < list->size(); ++i) {
            if ((*list)[i].ID != "m-" + std::to_string(i + 1)) ++bad;
          }
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  auto last = store_->History("s-c");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->size(), 150u);
}

TEST_F(SearchTest, ListShowsHumanChatsMostRecentFirst) {
  ASSERT_TRUE(store_->Create("s-old", "Old", ""));
  ASSERT_TRUE(store_->Create("s-new", "New", ""));
  ASSERT_TRUE(store_->CreateAgentSession("s-agent-x-1", "x", "agent chat", "", "", ""));
  ASSERT_TRUE(store_->SetActive("s-old"));
  auto list = store_->List(0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "s-old");
  EXPECT_EQ((*list)[1].ID, "s-new");
  ASSERT_TRUE((list = store_->List(1)));
  EXPECT_EQ(list->size(), 1u);
  auto hs = store_->HistorySummary("s-missing");
  ASSERT_TRUE(hs);
  EXPECT_FALSE(*hs);
}

}  // namespace
}  // namespace tovrani::session
