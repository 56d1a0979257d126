#include "bus/bus.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/linelog.hpp"
#include "base/strings.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::bus {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("bus-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

Event Ev(std::string topic, int n) { return Event{.Topic = std::move(topic), .Data = MakeData({{"n", n}})}; }

TEST(Bus, SlowSubscriberNeverBlocksPublisherOrOthers) {
  auto b = Bus::New("");
  auto slow = b->Subscribe("");
  auto fast = b->Subscribe("chat.");
  int fast_got = 0;
  // Runs on the test thread: were Publish to wait for the slow subscriber, this would hang.
  for (int i = 1; i <= 1000; ++i) {
    b->Publish(Ev("chat.token", i));
    while (auto e = fast.Ch->TryRecv()) {
      ++fast_got;
      EXPECT_EQ((*e->Get("n")).get<int>(), fast_got);
    }
  }
  EXPECT_EQ(fast_got, 1000);
  ASSERT_EQ(slow.Ch->Size(), kSubscriberBuffer);
  for (int i = 1; i <= 256; ++i) EXPECT_EQ(slow.Ch->TryRecv()->Get("n")->get<int>(), i);
  EXPECT_FALSE(slow.Ch->TryRecv());

  // A stuck subscriber on another thread does not hold up publishers either.
  std::jthread pub([&] {
    for (int i = 0; i < 2000; ++i) b->Publish(Ev("x", i));
  });
  pub.join();
  EXPECT_EQ(slow.Ch->Size(), kSubscriberBuffer);
}

// A full queue still drops tokens, but a turn's end, approvals and questions take the place of
// the oldest droppable events; only a queue holding nothing droppable past twice its size refuses.
TEST(Bus, SlowSubscriberStillGetsTheEventsItCannotDoWithout) {
  auto b = Bus::New("");
  auto slow = b->Subscribe("");
  for (int i = 1; i <= 300; ++i) b->Publish(Ev("chat.token", i));
  for (const char* topic : {"chat.done", "approval.request", "question.resolved"}) b->Publish(Ev(topic, 0));
  b->Publish(Ev("chat.token", 301));  // dropped: the queue is full
  ASSERT_EQ(slow.Ch->Size(), kSubscriberBuffer);
  for (int i = 4; i <= 256; ++i) EXPECT_EQ(slow.Ch->TryRecv()->Get("n")->get<int>(), i);
  for (const char* topic : {"chat.done", "approval.request", "question.resolved"})
    EXPECT_EQ(slow.Ch->TryRecv()->Topic, topic);
  EXPECT_FALSE(slow.Ch->TryRecv());

  for (std::size_t i = 0; i < 3 * kSubscriberBuffer; ++i) b->Publish(Ev("approval.resolved", static_cast<int>(i)));
  EXPECT_EQ(slow.Ch->Size(), 2 * kSubscriberBuffer);
  EXPECT_FALSE(MustDeliver("chat.token"));
}

// A new subscriber is handed the newest history that fits the replay budget; one event larger
// than the whole budget is left out rather than crowding out everything before it.
TEST(Bus, ReplayIsBoundedInBytes) {
  auto b = Bus::New("");
  const std::string big(kReplayBudget / 3, 'c');
  for (int i = 1; i <= 5; ++i) b->Publish("chat.context", "", Json{{"n", i}, {"prompt", big}});
  b->Publish("chat.context", "", Json{{"n", 6}, {"prompt", std::string(kReplayBudget + 1, 'h')}});
  b->Publish(Ev("chat.done", 7));
  auto sub = b->Subscribe("chat.");
  std::vector<int> got;
  for (const auto& e : sub.Backlog) got.push_back(e.Get("n")->get<int>());
  EXPECT_EQ(got, (std::vector<int>{4, 5, 7}));
  sub.Cancel();
}

TEST(Bus, HistoryReplaysLast500OldestFirstByPrefix) {
  auto b = Bus::New("");
  for (int i = 1; i <= 501; ++i) b->Publish(Ev(i % 10 == 0 ? "delegate.token" : "chat.token", i));
  auto all = b->Subscribe("");
  ASSERT_EQ(all.Backlog.size(), 500u);
  EXPECT_EQ(all.Backlog.front().Get("n")->get<int>(), 2);
  EXPECT_EQ(all.Backlog.back().Get("n")->get<int>(), 501);
  EXPECT_EQ(all.Ch->Size(), 0u);

  auto del = b->Subscribe("delegate.");
  ASSERT_EQ(del.Backlog.size(), 50u);
  for (const auto& e : del.Backlog) EXPECT_EQ(e.Topic, "delegate.token");
  EXPECT_EQ(del.Backlog.front().Get("n")->get<int>(), 10);

  // A prefix without a dot is a plain byte prefix.
  auto loose = b->Subscribe("dele");
  EXPECT_EQ(loose.Backlog.size(), 50u);

  // Live events after subscribing go to the channel, not the backlog.
  b->Publish(Ev("delegate.done", 999));
  auto live = del.Ch->TryRecv();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Topic, "delegate.done");
  EXPECT_FALSE(live->Replay);
}

TEST(Bus, SubscribeAnyTakesOnlyItsPrefixesInOrder) {
  auto b = Bus::New("");
  b->Publish(Ev("model.ready", 0));
  auto sub = b->SubscribeAny({"model.", "chat.tool_call"});
  ASSERT_EQ(sub.Backlog.size(), 1u);
  for (const char* t : {"chat.token", "chat.tool_call", "model.loading", "engine.started", "chat.tool_result"})
    b->Publish(Ev(t, 1));
  std::vector<std::string> got;
  while (auto e = sub.Ch->TryRecv()) got.push_back(e->Topic);
  EXPECT_EQ(got, (std::vector<std::string>{"chat.tool_call", "model.loading"}));
  EXPECT_TRUE(b->SubscribeAny({}).Backlog.empty());
  sub.Cancel();
}

// A sink gets its prefix's events on the publishing threads in the history's order, however
// many publish at once, and nothing after Cancel.
TEST(Bus, SinkTakesEventsInHistoryOrderUntilCancelled) {
  auto b = Bus::New("");
  b->Publish(Ev("chat.old", 0));
  std::vector<int> got;  // written under the bus's lock only
  auto sub = b->SubscribeSink("chat.", [&](const Event& e) { got.push_back(e.Get("n")->get<int>()); });
  ASSERT_EQ(sub.Backlog.size(), 1u);
  std::vector<std::jthread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 1; i <= 200; ++i) {
        b->Publish(Ev("chat.token", t * 1000 + i));
        b->Publish(Ev("tool.other", -1));
      }
    });
  }
  publishers.clear();
  auto probe = b->Subscribe("chat.");  // the history, in publish order
  std::vector<int> history;
  for (const auto& e : probe.Backlog) {
    if (e.Get("n")->get<int>() != 0) history.push_back(e.Get("n")->get<int>());
  }
  ASSERT_EQ(got.size(), 800u);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(std::vector<int>(got.end() - static_cast<std::ptrdiff_t>(history.size()), got.end()), history);
  sub.Cancel();
  b->Publish(Ev("chat.late", 9));
  EXPECT_EQ(got.size(), 800u);
  probe.Cancel();
}

TEST(Bus, CancelClosesOnceAfterBufferedEvents) {
  auto b = Bus::New("");
  auto sub = b->Subscribe("a");
  b->Publish(Ev("a.1", 1));
  sub.Cancel();
  sub.Cancel();
  b->Publish(Ev("a.2", 2));
  auto first = sub.Ch->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Topic, "a.1");
  EXPECT_FALSE(sub.Ch->Recv());
  EXPECT_TRUE(sub.Ch->Closed());

  // Cancelling after the bus is gone still closes and does not crash.
  auto sub2 = b->Subscribe("");
  b.reset();
  sub2.Cancel();
  EXPECT_TRUE(sub2.Ch->Closed());
}

TEST(Bus, WritesOneLinePerEventToEventsJsonl) {
  TempDir tmp;
  fs::path dir = tmp.path() / "nested" / "data";
  auto b = Bus::New(dir);
  ASSERT_TRUE(fs::is_directory(dir));

  auto ts = base::ParseRFC3339("2024-03-05T10:20:30.5Z");
  ASSERT_TRUE(ts);
  b->Publish(Event{.Topic = "engine.started", .TS = *ts});
  b->Publish(Event{.Topic = "chat.tool_call",
                   .Service = "brelm",
                   .Data = MakeData({{"tool", "<read&>"}, {"a", 1}}),
                   .TS = *ts,
                   .Replay = true});
  b->Publish(Event{.Topic = "bad", .Data = MakeData({{"x", std::nan("")}})});  // not JSON: no line
  b->Publish(Event{.Topic = "empty.data", .Data = std::make_shared<const Json>(Json::object()), .TS = *ts});
  b->Publish("later", "", Json::object());

  auto text = base::ReadFile(dir / "events.jsonl");
  ASSERT_TRUE(text) << text.error().Message();
  auto lines = base::Split(*text, "\n");
  ASSERT_EQ(lines.size(), 5u);  // four lines and the empty rest after the last line feed
  const std::string want_ts = base::FormatRFC3339Nano(*ts, base::TimeZone::kLocal);
  EXPECT_EQ(lines[0], R"({"topic":"engine.started","ts":")" + want_ts + R"("})");
  EXPECT_EQ(lines[1],
            R"({"topic":"chat.tool_call","service":"brelm","data":{"a":1,"tool":"\u003cread\u0026\u003e"},"ts":")" +
                want_ts + R"(","replay":true})");
  EXPECT_EQ(lines[2], R"({"topic":"empty.data","ts":")" + want_ts + R"("})");
  // A zero time becomes the publication time.
  auto later = base::json::ParseObject(lines[3]);
  ASSERT_TRUE(later);
  auto stamped = base::ParseRFC3339((*later)["ts"].get<std::string>());
  ASSERT_TRUE(stamped);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *stamped), std::chrono::minutes(5));
  EXPECT_EQ(lines[4], "");

  // The NaN event was still delivered to history.
  EXPECT_EQ(b->Subscribe("bad").Backlog.size(), 1u);
}

// Concurrent publishers, another writer of the same file and a sweep that rotates it: every
// line is whole, every event is logged once, and the log keeps the history's order.
TEST(Bus, EventLogKeepsHistoryOrderAcrossWritersAndRotation) {
  TempDir tmp;
  auto b = Bus::New(tmp.path());
  const fs::path log = tmp.path() / "events.jsonl";
  const fs::path rotated = tmp.path() / "events.jsonl.1";
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> pubs;
  for (int t = 0; t < kThreads; ++t) {
    pubs.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) b->Publish(Ev("t." + std::to_string(t), i));
    });
  }
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(base::AppendLine(log, R"({"topic":"other"})"));
  });
  std::this_thread::yield();
  {
    // As the retention sweep rotates: exclusive lock, then rename.
    auto lock = base::LockLineLog(log);
    if (lock) fs::rename(log, rotated);
  }
  for (auto& th : pubs) th.join();
  other.join();

  std::vector<std::string> logged;
  for (const auto& f : {rotated, log}) {
    if (!fs::exists(f)) continue;
    auto text = base::ReadFile(f);
    ASSERT_TRUE(text);
    for (const auto& line : base::Split(*text, "\n")) {
      if (line.empty()) continue;
      auto obj = base::json::ParseObject(line);
      ASSERT_TRUE(obj) << "torn line: " << line;
      if ((*obj)["topic"] != "other") logged.push_back(line);
    }
  }
  std::vector<std::string> history;
  for (const auto& e : b->Subscribe("t.").Backlog) history.push_back(Line(e));
  ASSERT_EQ(history.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(logged, history);
}

// Streamed pieces are logged by the bus's writer: they reach the file on their own, any other
// event writes the pieces queued before it first, concurrent publishers of both kinds and a
// rotation keep the history's order, and the bus writes what still waits when it goes.
TEST(Bus, StreamedPiecesKeepTheLogsOrder) {
  TempDir tmp;
  const fs::path log = tmp.path() / "events.jsonl";
  auto lines_of = [](const fs::path& f) {
    std::vector<std::string> out;
    if (auto text = base::ReadFile(f)) {
      for (auto& l : base::Split(*text, "\n")) {
        if (!l.empty()) out.push_back(l);
      }
    }
    return out;
  };
  {
    auto b = Bus::New(tmp.path());
    b->Publish("model.token", "", {{"text", "a"}});
    EXPECT_TRUE(tovrani::testing::Eventually([&] { return lines_of(log).size() == 1u; }));
    b->Publish("model.token", "", {{"text", "b"}});
    b->Publish("model.thinking", "", {{"text", "c"}});
    b->Publish("chat.done", "", {{"answer", "abc"}});
    auto lines = lines_of(log);  // at once: the event wrote the pieces before it
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[1].find(R"("text":"b")"), std::string::npos);
    EXPECT_NE(lines[2].find(R"("topic":"model.thinking")"), std::string::npos);
    EXPECT_NE(lines[3].find(R"("topic":"chat.done")"), std::string::npos);
    b->Publish("model.token", "", {{"text", "last"}});
  }
  auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[4].find(R"("text":"last")"), std::string::npos);
  fs::remove(log);

  auto b = Bus::New(tmp.path());
  const fs::path rotated = tmp.path() / "events.jsonl.1";
  std::vector<std::thread> pubs;
  for (int t = 0; t < 4; ++t) {
    pubs.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) b->Publish(t % 2 ? "model.token" : "chat.note", "", {{"t", t}, {"i", i}});
    });
  }
  std::this_thread::yield();
  {
    auto lock = base::LockLineLog(log);
    if (lock) fs::rename(log, rotated);
  }
  for (auto& th : pubs) th.join();
  std::vector<std::string> history;
  for (const auto& e : b->Subscribe("").Backlog) history.push_back(Line(e));
  b.reset();
  std::vector<std::string> logged = lines_of(rotated);
  for (auto& l : lines_of(log)) logged.push_back(l);
  ASSERT_EQ(logged.size(), 800u);
  // The history keeps the last 500; the log's tail is the same events in the same order.
  ASSERT_EQ(history.size(), kHistoryLimit);
  EXPECT_EQ(std::vector<std::string>(logged.end() - kHistoryLimit, logged.end()), history);
}

TEST(Bus, MemoryOnlyBusWritesNothing) {
  TempDir tmp;
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto b = Bus::New("");
  b->Publish("x", "", {{"a", 1}});
  fs::current_path(cwd);
  EXPECT_TRUE(b->LogPath().empty());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tovrani::bus
