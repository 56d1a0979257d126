/*
 * Drives Handler::Handle with the JSON a model would send, then checks both the reply and the
 * items left in the Store. The cases cover reading, rejected input, replacing and merging, the
 * rendered prompt, and merges from several threads. Each test makes its own Store, so none depends
 * on another.
 */
#include "brelm/tools/todo/todo.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace tovrani::brelm::tools::todo {
namespace {

// An empty id or status leaves the key out altogether, so the tool's defaults are tested rather
// than its handling of "". The title is written even when blank.
Json items(std::initializer_list<std::tuple<const char*, const char*, const char*>> l) {
  Json a = Json::array();
  for (auto [id, title, status] : l) {
    Json o = {{"title", title}};
    if (*id) o["id"] = id;
    if (*status) o["status"] = status;
    a.push_back(o);
  }
  return a;
}

TEST(Todo, ReadOnNewSessionIsEmpty) {
  Handler h{NewStore()};
  Json r = h.Handle("todo", {{"session_id", "s"}});
  EXPECT_EQ(r["action"], "read");
  EXPECT_EQ(r["total"], 0);
  EXPECT_EQ(r["counts"], Json::object());
  EXPECT_EQ(
      r["hint"],
      "The ledger is empty. For a multi-step task, write the steps first, then mark each completed as you finish it.");
  // The tool name is checked before the arguments, so no session is needed to get this error.
  EXPECT_EQ(h.Handle("note", Json::object()), Json({{"error", "unknown tool note"}}));
}

TEST(Todo, ParseErrorsChangeNothing) {
  struct Case {
    Json todos;
    std::string err;
  };
  // The third row has a blank title and a bad status in one item; the title is checked first, so
  // its error wins. Its first item is valid, yet must not be stored either.
  const Case cases[] = {
      {"x", "todos must be a list of {id, title, status}"},
      {Json::array({1}), "todos[0] must be an object"},
      {items({{"", "a", ""}, {"", " ", "weird"}}), "todos[1].title is required"},
      {items({{"", "a", "done"}}), "todos[0].status must be pending, in_progress, completed or cancelled"},
  };
  Handler h{NewStore()};
  // Gives the session something to lose: a rejected call that still wrote would show in the final
  // comparison.
  h.Handle("todo", {{"session_id", "s"}, {"todos", items({{"", "keep", ""}})}});
  for (const auto& c : cases) {
    EXPECT_EQ(h.Handle("todo", {{"session_id", "s"}, {"todos", c.todos}}), Json({{"error", c.err}}));
  }
  EXPECT_EQ(h.Store->List("s"), (std::vector<Item>{{"t1", "keep", "pending"}}));
}

TEST(Todo, ReplaceMergeAndPrompt) {
  Handler h{NewStore()};
  // The blanks in " s " are trimmed, so the later reads of "s" find this list. Two items arrive in
  // progress; the second is put back to pending, which the counts already reflect.
  Json r = h.Handle("todo",
                    {{"session_id", " s "},
                     {"todos", items({{"", "a", "in_progress"}, {"", "b", "in_progress"}, {"", "c", "completed"}})}});
  EXPECT_EQ(r["action"], "replaced");
  EXPECT_EQ(r["counts"], Json({{"in_progress", 1}, {"pending", 1}, {"completed", 1}}));
  EXPECT_EQ(h.Store->List("s"),
            (std::vector<Item>{{"t1", "a", "in_progress"}, {"t2", "b", "pending"}, {"t3", "c", "completed"}}));
  EXPECT_EQ(h.Store->Prompt("s"),
            "--- YOUR REMAINING WORK (ledger; completed items are not shown) ---\n"
            "[~] a (id: t1)\n[ ] b (id: t2)\n"
            "Update this with the todo tool as you finish items. When nothing remains, give your final answer.");

  // A merged item without a status turns the entry back to pending; new ids append, unindexed.
  r = h.Handle(
      "todo",
      {{"session_id", "s"}, {"merge", true}, {"todos", items({{"t3", "x", ""}, {"n", "d", ""}, {"n", "e", ""}})}});
  EXPECT_EQ(r["action"], "merged");
  // t3 is changed in place, its title from c to x and its status from completed to pending, while
  // t1 and t2 are untouched.
  EXPECT_EQ(h.Store->List("s"), (std::vector<Item>{{"t1", "a", "in_progress"},
                                                   {"t2", "b", "pending"},
                                                   {"t3", "x", "pending"},
                                                   {"n", "d", "pending"},
                                                   {"n", "e", "pending"}}));
  // "merge" only counts as the boolean true.
  EXPECT_EQ(h.Handle("todo",
                     {{"session_id", "s"}, {"merge", "true"}, {"todos", items({{"", "only", "cancelled"}})}})["action"],
            "replaced");

  // Completed and cancelled both count as closed, so the prompt is empty although the ledger still
  // holds two items.
  r = h.Handle("todo", {{"session_id", "s"}, {"todos", items({{"", "a", "completed"}, {"", "b", "cancelled"}})}});
  EXPECT_EQ(r["all_done"], true);
  EXPECT_EQ(r["hint"], "Nothing is outstanding — give your final answer.");
  EXPECT_EQ(h.Store->Prompt("s"), "");

  // An empty list is a valid write, not a read: it clears the session.
  h.Handle("todo", {{"session_id", "s"}, {"todos", Json::array()}});
  EXPECT_TRUE(h.Store->List("s").empty());
  EXPECT_EQ(h.Handle("todo", {{"session_id", "s"}})["total"], 0);
}

// If a merge read and wrote the list under separate locks, two threads could start from the same
// copy and one would wipe out the other's item. The ids are unique, such as "3-17", so 8 x 50
// merges must leave exactly 400 items.
TEST(Todo, ConcurrentMergesLoseNothing) {
  Handler h{NewStore()};
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        h.Handle("todo", {{"session_id", "s"}, {"merge", true}, {"todos", Json::array({{{"id", id}, {"title", id}}})}});
        (void)h.Store->Prompt("s");
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(h.Store->List("s").size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tovrani::brelm::tools::todo
