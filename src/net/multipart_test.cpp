/*
 * Runs the multipart reader over hand-built bodies and over the writer's own output. A fake body
 * limits how much each read returns, so the same form can be parsed with its delimiters whole or
 * cut at different places. The tests cover parsed values and files, the move to disk past the
 * memory budget, refused input, and names or types that try to break out of their header line.
 */
#include "net/multipart.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/test_support.hpp"

namespace tovrani::net {
namespace {

namespace fs = std::filesystem;

// Hands the body out a few bytes at a time, so delimiters fall across reads.
class DribbleBody : public Body {
 public:
  DribbleBody(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Once the data is spent k is 0, which marks the end of the body. step_ must be at least 1, or
    // the body would look empty.
    std::size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// The filename goes in as it stands, so callers do any escaping. The text before the first
// delimiter and after the last must not show up in the form.
std::string Form(const std::string& boundary, const std::string& file_bytes, const std::string& filename = "a.txt") {
  return "preamble to drop\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\ns-1\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: text/markdown\r\n\r\n" + file_bytes + "\r\n--" + boundary + "--\r\nepilogue";
}

Request Post(std::string body, std::size_t step, std::string content_type) {
  Request r;
  r.method = "POST";
  r.header.Set("Content-Type", std::move(content_type));
  r.body = std::make_shared<DribbleBody>(std::move(body), step);
  return r;
}

TEST(Multipart, ReadsFieldsAndFiles) {
  // The file's bytes hold near-delimiters that must stay part of the content.
  const std::string bytes = "line\r\n--BOUNDAR\r\n-- \r\n\r\nend";
  // Single bytes cut each delimiter at every position, 7 cuts it at varying ones, and 1 << 20
  // offers the whole body at once.
  for (std::size_t step : {1, 7, 1 << 20}) {
    auto r = Post(Form("BOUNDARY", bytes, "dir\\\"q\\\".md"), step, "multipart/form-data; boundary=BOUNDARY");
    auto form = ReadMultipartForm(r, 1 << 20, 1 << 20);
    ASSERT_TRUE(form) << form.error().Message();
    EXPECT_EQ((*form)->values["session_id"], std::vector<std::string>{"s-1"});
    const FilePart* f = (*form)->File("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename, "dir\"q\".md");
    EXPECT_EQ(f->header.Get("Content-Type"), "text/markdown");
    EXPECT_EQ(f->size, static_cast<int64_t>(bytes.size()));
    EXPECT_FALSE(f->OnDisk());
    EXPECT_EQ(*f->Read(1 << 20), bytes);
    // A limit below the part's size gives a prefix, not an error.
    EXPECT_EQ(*f->Read(4), "line");
    EXPECT_EQ((*form)->File("other"), nullptr);
  }
  // A full Windows path as some browsers send it, backslashes unescaped.
  auto r = Post(Form("b", "x", "C:\\dir\\a.txt"), 1 << 20, "multipart/form-data; boundary=b");
  auto form = ReadMultipartForm(r, 1 << 20, 1 << 20);
  ASSERT_TRUE(form);
  EXPECT_EQ((*form)->File("file")->filename, "C:\\dir\\a.txt");
}

TEST(Multipart, PastTheMemoryBudgetGoesToAnUnlinkedFile) {
  tovrani::testing::TempDir dir;
  const std::string bytes(5000, 'x');
  auto r = Post(Form("b", bytes), 333, "multipart/form-data; boundary=\"b\"");
  // The 5000 file bytes pass the budget of 1000 partway through, so bytes first held in memory
  // must be joined with those written directly.
  auto form = ReadMultipartForm(r, 1 << 20, 1000, dir.path());
  ASSERT_TRUE(form) << form.error().Message();
  const FilePart* f = (*form)->File("file");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->OnDisk());
  EXPECT_EQ(*f->Read(1 << 20), bytes);
  // Checked while the form is still alive: the content was just read, yet the folder lists
  // nothing.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the temporary file must not stay visible";
}

TEST(Multipart, Refusals) {
  // too_large separates the size limit, which callers can recognise by its error, from the other
  // refusals. The "truncated" row's 90 bytes end inside the file part's first header line.
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    int64_t max_body;
    bool too_large;
  } cases[] = {
      {"not a form", Form("b", "x"), "application/json", 1 << 20, false},
      {"no boundary", Form("b", "x"), "multipart/form-data", 1 << 20, false},
      {"body over its limit", Form("b", std::string(3000, 'x')), "multipart/form-data; boundary=b", 2000, true},
      {"truncated", Form("b", "x").substr(0, 90), "multipart/form-data; boundary=b", 1 << 20, false},
      {"no delimiter at all", "just bytes", "multipart/form-data; boundary=b", 1 << 20, false},
  };
  for (const auto& c : cases) {
    auto r = Post(c.body, 64, c.content_type);
    auto form = ReadMultipartForm(r, c.max_body, 1 << 20);
    ASSERT_FALSE(form) << c.name;
    EXPECT_EQ(base::Is(form.error(), kBodyTooLarge), c.too_large) << c.name << ": " << form.error().Message();
  }
}

TEST(Multipart, WriterRoundTripsThroughTheReader) {
  FormWriter w;
  w.Field("chat_id", "-100042");
  // The explicit length keeps the leading zero byte. The content holds "\r\n--tovrani", the start
  // of the writer's delimiter, and must still come back whole.
  const std::string bytes = std::string("\x00\xff\r\n--", 6) + "tovrani\r\nend";
  w.File("document", "we\"ird\\na\r\nme.bin", "application/pdf\r\nX-Evil: 1", bytes);
  const std::string type = w.ContentType();
  auto r = Post(w.Finish(), 5, type);
  auto form = ReadMultipartForm(r, 1 << 20, 1 << 20);
  ASSERT_TRUE(form) << form.error().Message();
  EXPECT_EQ((*form)->values["chat_id"], std::vector<std::string>{"-100042"});
  const FilePart* f = (*form)->File("document");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "we\"ird\\na  me.bin");
  // The line break became two spaces, so the would-be second header stays inside the Content-Type
  // value.
  EXPECT_EQ(f->header.Get("Content-Type"), "application/pdf  X-Evil: 1");
  EXPECT_EQ(*f->Read(1 << 20), bytes);
}

}  // namespace
}  // namespace tovrani::net
