#include "base/stdlog.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace tovrani::base {
namespace {

// A status that waits on a slow step ("loading model… " … "ready") stays one line when another
// writer's note arrives during the wait: the note follows it whole.
TEST(LineWriter, ANoteDuringAnOpenStatusFollowsIt) {
  std::string out;
  LineWriter w([&](std::string_view s) { out.append(s); });
  w.Open("loading model\u2026 ");
  std::thread background([&] { w.Line("[embed] model provisioning failed: refused"); });
  background.join();  // the note was written while the warm-up still ran
  EXPECT_EQ(out, "loading model\u2026 ");
  w.Close("ready");
  EXPECT_EQ(out, "loading model\u2026 ready\n[embed] model provisioning failed: refused\n");
  w.Line("after");
  EXPECT_EQ(out, "loading model\u2026 ready\n[embed] model provisioning failed: refused\nafter\n");
}

TEST(LineWriter, LinesFromManyThreadsStayWhole) {
  std::string out;
  LineWriter w([&](std::string_view s) {
    for (char c : s) out.push_back(c);  // byte by byte: a write that is not serialised would interleave
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) w.Line(std::string(40, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : writers) th.join();
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out.back(), '\n');
  out.pop_back();
  int lines = 0;
  for (const auto& line : Split(out, "\n")) {
    ++lines;
    ASSERT_EQ(line.size(), 40u) << line;
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 8 * 200);
}

}  // namespace
}  // namespace tovrani::base
