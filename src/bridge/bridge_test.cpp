#include "bridge/bridge.hpp"

#include <cerrno>
#include <fstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/linelog.hpp"
#include "base/write_all.hpp"

namespace tovrani::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Write(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::app | std::ios::binary);
  f << s;
}

class TailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tail-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "events.jsonl";
  }
  void TearDown() override {
    cancel_();
    if (tailer_.joinable()) tailer_.join();
    fs::remove_all(dir_);
  }
  void StartTailer(TailOptions options = {}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    tailer_ = std::jthread([this, ctx, options] { TailJSONL(ctx, file_, "porvex-cli", bus_, options); });
  }
  // Appends probe lines until the tailer publishes one: from then on it follows the file.
  void WaitLive() {
    for (int i = 0; i < 100; ++i) {
      Write(file_, "{\"t\":\"probe\"}\n");
      if (auto e = sub_.Ch->RecvFor(1s)) {
        ASSERT_EQ(e->Topic, "probe") << "an event from before the tailer started was published";
        while (auto more = sub_.Ch->RecvFor(400ms)) ASSERT_EQ(more->Topic, "probe");
        return;
      }
    }
    FAIL() << "tailer never picked up an appended line";
  }
  std::optional<bus::Event> Next() { return sub_.Ch->RecvFor(20s); }

  fs::path dir_, file_;
  std::shared_ptr<bus::Bus> bus_ = bus::Bus::New("");
  bus::Subscription sub_ = bus_->Subscribe("");
  base::CancelFunc cancel_;
  std::jthread tailer_;
};

TEST_F(TailTest, PublishesOnlyNewCompleteObjectLinesWithTopic) {
  Write(file_, "{\"t\":\"old.one\"}\n{\"t\":\"old.two\"}\n");
  StartTailer();
  WaitLive();

  // A line written in two pieces is published once, when its line feed arrives.
  Write(file_, "{\"t\":\"split.line\",");
  std::this_thread::sleep_for(700ms);  // gives the poller a chance to see the half line
  Write(file_, "\"n\":3,\"nested\":{\"k\":[1,2.5]}}\n");
  auto e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Topic, "split.line");
  EXPECT_EQ(e->Service, "porvex-cli");
  ASSERT_TRUE(e->Get("n"));
  EXPECT_TRUE(e->Get("n")->is_number_float());
  EXPECT_TRUE((*e->Get("nested"))["k"][0].is_number_float());
  EXPECT_EQ(e->Get("t")->get<std::string>(), "split.line");
  EXPECT_NE(e->TS, base::SysTime{});

  // Lines without a usable "t" and lines that are not JSON objects are skipped.
  Write(file_, "{\"x\":1}\n\n{\"t\":\"\"}\n{\"t\":5}\nnot json\n[1,2]\n{\"t\":\"good\"}\n");
  e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Topic, "good");
}

TEST_F(TailTest, ShrunkFileIsReadAgainFromStart) {
  Write(file_, std::string(200, ' ') + "\n");
  StartTailer();
  WaitLive();
  ASSERT_TRUE(base::WriteFileAtomic(file_, "{\"t\":\"again\"}\n"));
  auto e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Topic, "again");
}

// Lines are read in small chunks; one past the cap is dropped up to its line feed, and the
// lines around it still arrive, also when the long one is written in several pieces.
TEST_F(TailTest, LinesPastTheCapAreSkippedToTheirLineFeed) {
  StartTailer({.poll = 10ms, .chunk = 7, .line_cap = 64});
  WaitLive();
  const std::string fits = "{\"t\":\"fits\",\"pad\":\"" + std::string(64 - 21, 'p') + "\"}";
  ASSERT_EQ(fits.size(), 64u);
  Write(file_, "{\"t\":\"too.long\",\"pad\":\"" + std::string(100, 'x'));
  std::this_thread::sleep_for(50ms);  // the poller sees the unfinished long line
  Write(file_, std::string(100, 'y') + "\"}\n" + fits + "\n{\"t\":\"after\"}\n");
  auto e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Topic, "fits");
  e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Topic, "after");
}

// A file that grows by a sparse 256 MiB without a line feed costs no more than the cap.
TEST_F(TailTest, SparseGrowthWithoutLineFeedIsSkipped) {
  StartTailer({.poll = 10ms});
  WaitLive();
  {
    std::ofstream f(file_, std::ios::app | std::ios::binary);
    f << "{\"t\":\"sparse\",";
  }
  fs::resize_file(file_, fs::file_size(file_) + (256u << 20));
  Write(file_, "\n{\"t\":\"after.sparse\"}\n");
  auto e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Topic, "after.sparse");
}

// A log writer whose disk filled up part way through a line: the reader skips the torn line,
// which waits unfinished meanwhile, and reads on with the next event.
TEST_F(TailTest, TornLineOfAFullDiskIsSkipped) {
  StartTailer({.poll = 10ms});
  WaitLive();
  bool full = true;
  base::LineLog log(file_, static_cast<fs::perms>(0600),
                    [&](int fd, std::string_view data, const fs::path& p) -> base::Status {
                      if (!std::exchange(full, false)) return base::WriteAll(fd, data, p);
                      (void)base::WriteAll(fd, data.substr(0, data.size() / 2), p);
                      return base::Fail(base::SysError("write " + p.string(), ENOSPC));
                    });
  ASSERT_FALSE(log.Append(R"({"t":"torn","pad":"xxxxxxxxxxxxxxxx"})"));
  std::this_thread::sleep_for(50ms);  // the poller sees the unfinished line
  ASSERT_TRUE(log.Append(R"({"t":"after.torn"})"));
  auto e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Topic, "after.torn");
}

TEST_F(TailTest, MissingFileIsFollowedOnceItAppears) {
  StartTailer();
  WaitLive();
}

}  // namespace
}  // namespace tovrani::bridge
