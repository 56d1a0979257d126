#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/session.hpp"

namespace tovrani::session {
namespace {

std::vector<Message> Made(int64_t from, int64_t through) {
  std::vector<Message> out;
  for (int64_t s = from; s <= through; ++s) out.push_back(Message{.ID = "m-" + std::to_string(s), .Seq = s});
  return out;
}

std::vector<int64_t> Seqs(const Rows& rows) {
  std::vector<int64_t> out;
  for (const auto& m : rows) out.push_back(m.Seq);
  return out;
}

// Every way of walking the list gives the rows of the plain list it stands for.
void ExpectSame(const Rows& rows, const std::vector<int64_t>& want, const std::string& at) {
  ASSERT_EQ(rows.size(), want.size()) << at;
  EXPECT_EQ(rows.empty(), want.empty()) << at;
  EXPECT_EQ(Seqs(rows), want) << at;
  std::vector<int64_t> back;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) back.push_back(it->Seq);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, want) << at << " (walked from the end)";
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(rows[i].Seq, want[i]) << at << " [" << i << "]";
    ASSERT_EQ((rows.begin() + static_cast<std::ptrdiff_t>(i))->Seq, want[i]) << at << " begin+" << i;
    ASSERT_EQ((rows.end() - static_cast<std::ptrdiff_t>(want.size() - i))->Seq, want[i]) << at << " end-";
  }
  if (!want.empty()) {
    EXPECT_EQ(rows.front().Seq, want.front()) << at;
    EXPECT_EQ(rows.back().Seq, want.back()) << at;
    const int64_t mid = want[want.size() / 2];
    auto it = std::lower_bound(rows.begin(), rows.end(), mid, [](const Message& m, int64_t s) { return m.Seq < s; });
    EXPECT_EQ(it - rows.begin(), static_cast<std::ptrdiff_t>(want.size() / 2)) << at;
  }
}

// A list moved along as a long conversation moves it (rows appended in turns, the start moved on
// as summaries cover more) stays the list of those rows, and every list handed out earlier stays
// as it was.
TEST(Rows, CutsAndAppendsGiveTheRowsAndLeaveEarlierListsAlone) {
  struct Step {
    int64_t cut;     // drop rows before this seq (0: none)
    int64_t append;  // rows to add after the last
  };
  const std::vector<Step> steps = {
      {0, 1000}, {0, 2},    {0, 2},   {0, 2},  {0, 1},    {1, 7},    {50, 2},   {51, 0},
      {600, 3},  {600, 2},  {990, 2}, {0, 40}, {1001, 5}, {1003, 1}, {0, 300},  {1100, 2},
      {1400, 1}, {2000, 4}, {0, 0},   {0, 9},  {2002, 2}, {0, 1},    {2010, 3},
  };
  Rows rows;
  std::vector<int64_t> want;
  int64_t next = 1;
  std::vector<std::pair<Rows, std::vector<int64_t>>> handed;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    Rows made = rows;  // as the store makes a new list from a kept one
    if (s.cut > 0) {
      made.DropBefore(s.cut);
      std::erase_if(want, [&](int64_t q) { return q < s.cut; });
    }
    if (s.append > 0) {
      made.Append(Made(next, next + s.append - 1));
      for (int64_t q = next; q < next + s.append; ++q) want.push_back(q);
      next += s.append;
    }
    rows = made;
    ExpectSame(rows, want, "step " + std::to_string(i));
    handed.emplace_back(rows, want);
  }
  for (std::size_t i = 0; i < handed.size(); ++i) {
    ExpectSame(handed[i].first, handed[i].second, "held from step " + std::to_string(i));
  }
}

// A new list made by a small cut or by appending refers to the same rows as the list it came
// from: a turn over a long conversation copies none of its rows.
TEST(Rows, ASmallCutOrAnAppendSharesTheRows) {
  const Rows whole(Made(1, 5000));
  Rows cut = whole;
  cut.DropBefore(41);
  ASSERT_EQ(cut.front().Seq, 41);
  EXPECT_EQ(&cut.front(), &whole[40]);
  EXPECT_EQ(&cut.back(), &whole.back());

  Rows grown = cut;
  grown.Append(Made(5001, 5002));
  EXPECT_EQ(&grown.front(), &whole[40]);
  EXPECT_EQ(&grown[grown.size() - 3], &whole.back());
  EXPECT_EQ(grown.back().Seq, 5002);
}

// However far the start moves, a list holds memory for about the rows it still lists: the head
// left behind is given back rather than kept with the rows after it.
TEST(Rows, MemoryFollowsTheRowsStillListed) {
  auto text = [](int64_t s) {
    Message m{.ID = "m-" + std::to_string(s), .Seq = s};
    m.Content.assign(400, 'x');
    return m;
  };
  const Rows fifty = [&] {
    std::vector<Message> v;
    for (int64_t s = 1; s <= 50; ++s) v.push_back(text(s));
    return Rows(std::move(v));
  }();
  struct Case {
    const char* name;
    int64_t start;  // rows read at first
    int64_t per_turn;
  };
  for (const auto& c : std::vector<Case>{{"a long history caught up", 10000, 2}, {"turns of one row", 1, 1}}) {
    std::vector<Message> first;
    for (int64_t s = 1; s <= c.start; ++s) first.push_back(text(s));
    Rows rows(std::move(first));
    int64_t next = c.start + 1;
    for (int turn = 0; turn < 3000; ++turn) {
      std::vector<Message> added;
      for (int k = 0; k < c.per_turn; ++k) added.push_back(text(next++));
      Rows made = rows;
      made.Append(std::move(added));
      made.DropBefore(next - 50);
      rows = std::move(made);
    }
    ASSERT_EQ(rows.size(), 50u) << c.name;
    EXPECT_EQ(rows.front().Seq, next - 50) << c.name;
    // Twice the rows listed, and the few rows a cut may leave before copying down.
    EXPECT_LE(rows.HeapBytes(), 2 * fifty.HeapBytes() + 64 * (sizeof(Message) + 401)) << c.name;
  }
}

}  // namespace
}  // namespace tovrani::session
