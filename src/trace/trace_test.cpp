/*
 * Exercises the turn tracer from opened span to stored line. A store opened on a scratch folder
 * hands out tracers, whose spans and wire values Flush turns into a record; Save then puts that
 * record in the ring, in the file and on the feed. The fixture tests read it back as parsed
 * records, as encoded lines or as raw file text, and reopen the folder to check loading. The
 * TraceRecord tests need no disk and pin the line format through Marshal and ParseRecord alone.
 */
#include "trace/trace.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"

namespace tovrani::trace {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty scratch folder, plus helpers to plant a trace file before a store opens
// and to count its lines afterwards.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, so it is cleared both before and after each of them. The folder itself is
    // not created here, which leaves that to WriteLines or to a store's first save.
    dir_ = fs::temp_directory_path() / ("trace-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void WriteLines(const std::vector<std::string>& lines) {
    fs::create_directories(dir_);
    std::ofstream f(dir_ / kFileName, std::ios::binary);
    for (const auto& l : lines) f << l << "\n";
  }
  // Encodes through Marshal, so planted lines have the form a store writes; the caller picks the
  // stored time to make a record fresh or old.
  static std::string Line(const std::string& session, double stored) {
    Record r;
    r.StoredUnix = stored;
    r.SessionID = session;
    r.Chain.push_back(Span{.Fn = "round", .Status = "ok"});
    return Marshal(r);
  }
  std::size_t FileLines() {
    auto text = base::ReadFile(dir_ / kFileName);
    // Counts newline characters, so an unterminated last line would not count, and a file that
    // cannot be read gives 0.
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  }
  fs::path dir_;
};

TEST_F(TraceTest, LoadKeepsLast500OfPastWeek) {
  double now = base::NowUnix();
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) lines.push_back(Line("old", now - 8 * 86400.0));
  lines.push_back("{not json");
  lines.push_back("");
  // 600 fresh records compete for 500 places, so the first 100, s0 to s99, fall out and s100
  // becomes the oldest.
  for (int i = 0; i < 600; ++i) lines.push_back(Line("s" + std::to_string(i), now - 3600));
  WriteLines(lines);
  auto store = Store::Open(dir_, nullptr);
  auto all = store->Recent(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front()->SessionID, "s100");
  EXPECT_EQ(all.back()->SessionID, "s599");
  EXPECT_EQ(all.back()->Chain.at(0).Fn, "round");

  // Missing file: an empty ring.
  EXPECT_TRUE(Store::Open(dir_ / "none", nullptr)->Recent(0).empty());
}

TEST_F(TraceTest, RecentAndRecentForSession) {
  auto store = Store::Open(dir_, nullptr);
  // Session a owns messages 0, 2, 3 and 5, so its newest two are 3 and 5 although message 4 of
  // session b lies between them.
  const char* sessions[] = {"a", "b", "a", "a", "b", "a"};
  for (int i = 0; i < 6; ++i) {
    auto t = store->NewTracer(sessions[i]);
    // Opens a span and ends it at once. Without a span Flush would return nullptr and Save would
    // store nothing.
    t.Span("step", "x").first();
    store->Save(t.Flush("msg " + std::to_string(i), {}));
  }
  for (int n : {0, -1, 6, 100}) EXPECT_EQ(store->Recent(n).size(), 6u) << n;
  auto two = store->Recent(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]->MsgPreview, "msg 4");
  EXPECT_EQ(two[1]->MsgPreview, "msg 5");

  auto a = store->RecentForSession("a", 2);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]->MsgPreview, "msg 3");
  EXPECT_EQ(a[1]->MsgPreview, "msg 5");
  EXPECT_EQ(store->RecentForSession("a", 0).size(), 4u);
  // An empty session id is matched literally here and finds nothing, whereas RecentLines takes an
  // empty id to mean every session.
  EXPECT_TRUE(store->RecentForSession("", 5).empty());
  EXPECT_EQ(FileLines(), 6u);
}

// The ring keeps encoded lines; a reply built from them carries the bytes Marshal gives for the
// record: a saved one as it was saved, a loaded one as decoded from its file line.
TEST_F(TraceTest, RecentLinesAreTheRecordsEncoded) {
  // The planted line has a stray space, keys out of record order and an unknown member, so its
  // text differs from Marshal's. The stored time must be current or loading would leave the record
  // out as too old.
  const std::string loaded = "{ \"session_id\":\"a\",\"stored_unix\":" + std::to_string(base::NowUnix()) +
                             R"(,"extra":1,"wire":[{"z":1,"a":[1.5,"x"]}],"chain":[{"fn":"f","ms":3}]})";
  WriteLines({loaded});
  auto store = Store::Open(dir_, nullptr);
  auto t = store->NewTracer("b");
  t.Span("round", "chat").first();
  t.AddWire({{"request", {{"y", 2}, {"b", "é<"}}}});
  auto saved = t.Flush("hello", Tokens{.Prompt = 1, .Completion = 2, .Total = 3});
  store->Save(saved);

  auto lines = store->RecentLines("", 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[0], Marshal(*ParseRecord(loaded)));
  EXPECT_EQ(*lines[1], Marshal(*saved));
  auto text = base::ReadFile(dir_ / kFileName);
  ASSERT_TRUE(text);
  EXPECT_TRUE(base::HasSuffix(*text, *lines[1] + "\n"));
  // Parsed on request, the same fields.
  auto recs = store->Recent(0);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(Marshal(*recs[0]), *lines[0]);
  EXPECT_EQ(Marshal(*recs[1]), *lines[1]);
  EXPECT_EQ(recs[0]->Chain.at(0).Ms, 3);

  auto only_a = store->RecentLines("a", 5);
  ASSERT_EQ(only_a.size(), 1u);
  // Comparing shared pointers, not text, checks that separate calls hand out the same stored
  // string rather than copies.
  EXPECT_EQ(only_a[0], lines[0]);
  EXPECT_TRUE(store->RecentLines("c", 5).empty());
  ASSERT_EQ(store->RecentLines("", 1).size(), 1u);
  EXPECT_EQ(store->RecentLines("", 1)[0], lines[1]);
}

TEST_F(TraceTest, SpansEndOnceAndKeepErrorText) {
  auto feed = std::make_shared<Bus>();
  // A queue of 64 has room for the eight events this test causes; a full queue would silently miss
  // some and break the expected order below.
  auto [sub_id, ch] = feed->Subscribe(64);
  auto store = Store::Open(dir_, feed);
  auto t = store->NewTracer("sess");
  EXPECT_TRUE(t);

  auto [ok1, err1] = t.Span("resolve(m)", "runtime");
  // 300 bytes exceeds kPreviewBytes, so the record should hold the first 200. The preview passed
  // to Flush, 250 bytes, is cut the same way.
  base::Error long_err(std::string(300, 'e'));
  err1(&long_err);
  ok1();  // after an error: stays "error"

  auto [ok2, err2] = t.Span("round 1", "chat");
  ok2();
  ok2();
  base::Error late("late");
  err2(&late);  // already ended: keeps "ok" and its time, but takes the error text

  auto [ok3, err3] = t.Span("tool", "fileops");
  // The error ender marks the span as failed even when given no error; just the text stays empty.
  err3(nullptr);

  t.AddWire({{"request", "x"}});
  auto rec = t.Flush(std::string(250, 'p'), Tokens{.Prompt = 10, .Completion = 5, .Total = 15});
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Chain.size(), 3u);
  EXPECT_EQ(rec->Chain[0].Status, "error");
  EXPECT_EQ(rec->Chain[0].Error, std::string(200, 'e'));
  EXPECT_EQ(rec->Chain[1].Status, "ok");
  EXPECT_EQ(rec->Chain[1].Error, "late");
  EXPECT_EQ(rec->Chain[2].Status, "error");
  EXPECT_EQ(rec->Chain[2].Error, "");
  EXPECT_EQ(rec->MsgPreview, std::string(200, 'p'));
  EXPECT_EQ(rec->SessionID, "sess");
  EXPECT_TRUE(base::ParseRFC3339(rec->Ts));
  EXPECT_EQ(rec->Ts.size(), 24u);  // 2006-01-02T15:04:05.000Z
  EXPECT_EQ(rec->Ts.back(), 'Z');

  // Feed: three starts; ends for each end call except the repeated end-ok calls.
  std::vector<std::string> kinds;
  while (auto e = ch->TryRecv()) kinds.push_back(e->Kind);
  // Span 1 gives a start and one end, as its later end-ok is silent. Span 2 gives a start, an end
  // from the first end-ok and another from the late error. Span 3 gives a start and an end, seven
  // events in all.
  EXPECT_EQ(base::Join(kinds, ","), "span_start,span_end,span_start,span_end,span_end,span_start,span_end");
  // The loop above emptied the queue, so the next event received is the one Save publishes.
  store->Save(rec);
  auto saved = ch->TryRecv();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Kind, "trace");
  // Pointer equality: subscribers get the very record passed to Save.
  EXPECT_EQ(saved->Record, rec);
  feed->Unsubscribe(sub_id);
  EXPECT_TRUE(ch->Closed());

  // The line on disk: keys in record order.
  auto text = base::ReadFile(dir_ / kFileName);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("{\"stored_unix\":"), 0u);
  EXPECT_NE(text->find("\"chain\":[{\"fn\":\"resolve(m)\",\"file\":\"runtime\",\"ts\":"), std::string::npos);
  EXPECT_NE(text->find("\"wire\":[{\"request\":\"x\"}],\"tokens\":{\"prompt\":10,\"completion\":5,\"total\":15}}\n"),
            std::string::npos);
  auto back = ParseRecord(base::TrimSpace(*text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Chain[0].Error, std::string(200, 'e'));
  EXPECT_EQ(back->Tokens.Total, 15);
}

// A line's bytes: plain members first, each span's error only when set, the writer's escapes; and
// a line read back writes the same bytes.
TEST(TraceRecord, LineBytesAndRoundTrip) {
  Record r;
  // A quarter is exact in binary, so the number prints without rounding digits and the bytes can
  // be compared whole.
  r.StoredUnix = 1700000000.25;
  r.Ts = "2024-01-02T03:04:05.678Z";
  r.SessionID = "s<1>";
  r.MsgPreview = "hi";
  r.Chain = {Span{.Fn = "a", .File = "f", .Ts = "t", .Status = "ok", .Ms = 3},
             Span{.Fn = "b", .Status = "error", .Error = "boom"}};
  r.Wire = {Json{{"request", "x"}}};
  r.Tokens = {.Prompt = 1, .Completion = 2, .Total = 3};
  const std::string line = Marshal(r);
  EXPECT_EQ(line, R"({"stored_unix":1700000000.25,"ts":"2024-01-02T03:04:05.678Z","session_id":"s\u003c1\u003e",)"
                  R"("msg_preview":"hi","chain":[{"fn":"a","file":"f","ts":"t","status":"ok","ms":3},)"
                  R"({"fn":"b","file":"","ts":"","status":"error","ms":0,"error":"boom"}],"wire":[{"request":"x"}],)"
                  R"("tokens":{"prompt":1,"completion":2,"total":3}})");
  auto back = ParseRecord(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(Marshal(*back), line);
}

// A member of the wrong type keeps its default and the rest of the line still reads.
TEST(TraceRecord, WrongTypesReadLeniently) {
  // Values are not converted: the string "2" does not become 2 for ms, and 1.5 does not become 1
  // for a token count. Both fields stay 0.
  auto r = ParseRecord(R"({"stored_unix":"x","ts":5,"session_id":"s","msg_preview":null,)"
                       R"("chain":[{"fn":1,"ms":"2","status":"ok","error":"e"},7],"tokens":{"prompt":1.5,"total":4}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StoredUnix, 0);
  EXPECT_EQ(r->Ts, "");
  EXPECT_EQ(r->SessionID, "s");
  EXPECT_EQ(r->MsgPreview, "");
  // The stray 7 still takes a place in the chain as a span of defaults, so later spans would keep
  // their positions.
  ASSERT_EQ(r->Chain.size(), 2u);
  EXPECT_EQ(r->Chain[0].Fn, "");
  EXPECT_EQ(r->Chain[0].Ms, 0);
  EXPECT_EQ(r->Chain[0].Status, "ok");
  EXPECT_EQ(r->Chain[0].Error, "e");
  EXPECT_EQ(r->Chain[1].Status, "");
  EXPECT_EQ(r->Tokens.Prompt, 0);
  EXPECT_EQ(r->Tokens.Total, 4);
}

TEST_F(TraceTest, AbsentAndEmptyTracersDoNothing) {
  Tracer none;
  EXPECT_FALSE(none);
  // An absent tracer still returns two callable functions, so callers can end spans without
  // testing for it.
  auto [ok, err] = none.Span("x", "y");
  ok();
  err(nullptr);
  none.AddWire(1);
  EXPECT_FALSE(none.Flush("p", {}));

  auto store = Store::Open(dir_, nullptr);
  auto t = store->NewTracer("s");
  // Wire values alone do not make a record; Flush needs at least one span.
  t.AddWire(1);
  EXPECT_FALSE(t.Flush("p", {}));
  store->Save(nullptr);
  EXPECT_TRUE(store->Recent(0).empty());
  EXPECT_FALSE(fs::exists(dir_ / kFileName));

  auto rec = std::make_shared<Record>();
  rec->SessionID = "s";
  // Empty lists are written as null, not as [].
  EXPECT_NE(Marshal(*rec).find(",\"chain\":null,\"wire\":null,"), std::string::npos);
}

TEST_F(TraceTest, RingDropsOldestButFileKeepsAll) {
  auto store = Store::Open(dir_, nullptr);
  for (int i = 0; i < 501; ++i) {
    auto t = store->NewTracer("s");
    t.Span("a", "b").first();
    store->Save(t.Flush(std::to_string(i), {}));
  }
  auto all = store->Recent(0);
  ASSERT_EQ(all.size(), 500u);
  // Record 0 is the one pushed out by the 501st save.
  EXPECT_EQ(all.front()->MsgPreview, "1");
  EXPECT_EQ(FileLines(), 501u);
}

// Past its byte bound the ring drops its oldest records, loaded or saved, but always keeps the
// newest; the file keeps every line.
TEST_F(TraceTest, RingIsBoundedInBytes) {
  const std::string big(4000, 'w');
  auto save = [&](Store& store, int i) {
    auto t = store.NewTracer("s");
    t.Span("a", "b").first();
    t.AddWire(big);
    store.Save(t.Flush(std::to_string(i), {}));
  };
  // Measures a real line in a separate folder, so the file under test starts without it. Limits
  // are then given as multiples of this size.
  auto line_size = [&] {
    auto s = Store::Open(dir_ / "probe", nullptr);
    save(*s, 0);
    return s->RecentLines("", 0).at(0)->size();
  }();
  {
    // The spare 10 bytes let lines differ slightly in length, while a fourth line, carrying 4000
    // bytes of wire, cannot fit. Saving 0 to 4 therefore leaves 2, 3 and 4.
    auto store = Store::Open(dir_, nullptr, 3 * line_size + 10);
    for (int i = 0; i < 5; ++i) save(*store, i);
    auto kept = store->Recent(0);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept.front()->MsgPreview, "2");
    EXPECT_EQ(FileLines(), 5u);
  }
  // The file still holds all five lines, so a smaller limit on reopening applies while loading and
  // leaves 3 and 4.
  auto reloaded = Store::Open(dir_, nullptr, 2 * line_size + 10);
  auto kept = reloaded->Recent(0);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.front()->MsgPreview, "3");

  // No line fits in one byte, yet the newest stays: 4 after loading, then 5 once it is saved.
  auto tiny = Store::Open(dir_, nullptr, 1);
  ASSERT_EQ(tiny->Recent(0).size(), 1u);
  EXPECT_EQ(tiny->Recent(0)[0]->MsgPreview, "4");
  save(*tiny, 5);
  ASSERT_EQ(tiny->Recent(0).size(), 1u);
  EXPECT_EQ(tiny->Recent(0)[0]->MsgPreview, "5");
}

}  // namespace
}  // namespace tovrani::trace
