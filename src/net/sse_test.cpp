/*
 * Feeds the line and event readers from an in-memory body cut into small pieces and checks what
 * comes out against lists written by hand. Two helpers drain a reader until its empty result and
 * collect the items, so a test can compare whole vectors. The writer test goes full circle: it
 * compares the sent bytes literally, then reads them back through the same event helper.
 */
#include "net/sse.hpp"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "net/line_reader.hpp"
#include "net/recorder.hpp"

namespace tovrani::net {
namespace {

// A body that hands out its text in pieces of a fixed size, as a network would.
class PiecesBody : public ResponseBody {
 public:
  PiecesBody(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  // Gives at most piece_ bytes, however many are asked for, and 0 once the text is used up, which
  // the readers take as the end. With piece 3, "ping" comes as "pin", then "g".
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, piece_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Close() override {}

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// ASSERT_TRUE cannot stand in a function that returns a value, so a failed read is recorded by
// EXPECT_TRUE and then ends the loop itself.
std::vector<std::string> AllLines(const std::string& text, std::size_t piece) {
  LineReader r(std::make_shared<PiecesBody>(text, piece), 4, 1024);
  std::vector<std::string> out;
  for (;;) {
    auto line = r.Next();
    EXPECT_TRUE(line);
    if (!line || !*line) return out;
    out.emplace_back(**line);
  }
}

// Piece 1 parts "\r" from "\n", and the 37-character line outgrows the 4 passed as start size. The
// blank line must come back as "", not as the end, and "last" counts without a line ending.
TEST(LineReader, SplitsLinesWhateverThePieceSize) {
  std::string text = "one\r\ntwo\n\nthree-is-longer-than-the-start-buffer\nlast";
  std::vector<std::string> want = {"one", "two", "", "three-is-longer-than-the-start-buffer", "last"};
  for (std::size_t piece : {1u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(AllLines(text, piece), want);
  }
}

// With a cap of 10, nine letters and "\n" just fit; ten letters and "\n" make 11 and fail.
TEST(LineReader, CapCountsTheLineEnding) {
  LineReader fits(std::make_shared<PiecesBody>(std::string(9, 'a') + "\n", 4), 4, 10);
  auto a = fits.Next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->size(), 9u);
  LineReader over(std::make_shared<PiecesBody>(std::string(10, 'a') + "\n", 4), 4, 10);
  auto b = over.Next();
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), kLineTooLong));
}

std::vector<SSEEvent> AllEvents(const std::string& text) {
  SSEReader r(std::make_shared<PiecesBody>(text, 5));
  std::vector<SSEEvent> out;
  for (;;) {
    auto ev = r.Next();
    EXPECT_TRUE(ev);
    if (!ev || !*ev) return out;
    out.push_back(std::move(**ev));
  }
}

TEST(SSEReader, FieldsCommentsAndDispatch) {
  auto evs = AllEvents(
      ": keep-alive\n"
      "event: endpoint\r\n"
      "data: /messages?id=1\r\n"
      "\r\n"
      "id: 7\n"
      "data:first\n"
      "data:  second\n"
      "retry: 1500\n"
      "\n"
      "event: only-a-name\n"
      "\n"
      "data: cut off at the end");
  // Neither the name without data nor the event cut off by the end of the text is delivered.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].event, "endpoint");
  EXPECT_EQ(evs[0].data, "/messages?id=1");
  EXPECT_EQ(evs[0].id, "");
  EXPECT_EQ(evs[1].event, "");
  EXPECT_EQ(evs[1].data, "first\n second");  // one leading blank is dropped, not two
  EXPECT_EQ(evs[1].id, "7");
  ASSERT_TRUE(evs[1].retry);
  EXPECT_EQ(*evs[1].retry, 1500);
}

// Field by field, for peers whose every data line is a message: blank lines mark an event's
// end, comments are skipped, and the last line counts without its line ending.
TEST(SSEReader, FieldByField) {
  SSEReader r(
      std::make_shared<PiecesBody>(": ping\nevent: message\ndata: {\"a\":1}\r\ndata: [DONE]\n\ndata\ndata: end", 3));
  std::vector<std::pair<std::string, std::string>> got;
  for (;;) {
    auto f = r.NextField();
    ASSERT_TRUE(f);
    // The end is the missing optional; a blank line is a field with an empty name.
    if (!*f) break;
    // Copied into strings, because the views die with the next read.
    got.emplace_back((*f)->name, (*f)->value);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"event", "message"}, {"data", "{\"a\":1}"}, {"data", "[DONE]"}, {"", ""}, {"data", ""}, {"data", "end"}};
  EXPECT_EQ(got, want);
}

// What the writer sends, the reader gives back: names, every line of the data, comments skipped.
TEST(SSEWriter, FramesReadBackWhole) {
  ResponseRecorder rec;
  SSEWriter sse(rec);
  ASSERT_TRUE(sse.Event("usage", R"({"a":1})"));
  ASSERT_TRUE(sse.Comment("ping"));
  ASSERT_TRUE(sse.Data("two\nlines"));
  ASSERT_TRUE(sse.Flush());
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(rec.Body(), "event: usage\ndata: {\"a\":1}\n\n: ping\n\ndata: two\ndata: lines\n\n");
  auto evs = AllEvents(rec.Body());
  // The blank line after the comment delivers no event, as no data came before it.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].event, "usage");
  EXPECT_EQ(evs[0].data, R"({"a":1})");
  EXPECT_EQ(evs[1].data, "two\nlines");
}

}  // namespace
}  // namespace tovrani::net
