/*
 * Runs the in-memory file server as a plain handler, with no socket. A folder of a small tree is
 * wrapped by FileServer, Get turns a path and an optional Range value into a request, and a
 * recorder keeps the status, body and headers for the checks. A table covers pages, listings,
 * redirects and refusals; separate tests cover byte ranges and a prefix that holds nothing.
 */
#include "net/fileserver.hpp"

#include <gtest/gtest.h>

#include "net/mux.hpp"
#include "net/recorder.hpp"

namespace tovrani::net {
namespace {

std::shared_ptr<MemTree> Tree() {
  static const std::vector<EmbeddedFile> files = {
      {"dist/index.html", "<!doctype html><app></app>"},
      {"dist/assets/app.js", "console.log(1)"},
      {"dist/assets/style.css", "body{}"},
      {"dist/docs/index.html", "docs"},
      {"other/secret.txt", "no"},
  };
  // The full tree is a temporary and is gone once Sub returns. The views point at string literals,
  // which last as long as the program.
  return MemTree(files).Sub("dist");
}

struct Reply {
  int status;
  std::string body;
  Header header;
};

Reply Get(const Handler& h, std::string path, std::string range = "") {
  ResponseRecorder w;
  Request r;
  r.method = "GET";
  const auto q = path.find('?');
  // Splits as a server would: "/docs/index.html?x=1" becomes path "/docs/index.html" and raw_query
  // "x=1". Percent escapes are not decoded.
  if (q != std::string::npos) {
    r.raw_query = path.substr(q + 1);
    path.resize(q);
  }
  r.path = path;
  r.raw_path = path;
  if (!range.empty()) r.header.Set("Range", range);
  h(w, r);
  return {w.Status(), w.Body(), w.SentHeader()};
}

TEST(FileServer, ServesTheTree) {
  auto h = FileServer(Tree());
  struct Case {
    std::string path;
    int status;
    std::string body_has;
    // Compared with Content-Type for status 200 and with Location for 301; other statuses ignore
    // it.
    std::string type_or_location;
  } cases[] = {
      {"/", 200, "<app>", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "console.log", "text/javascript; charset=utf-8"},
      {"/assets/style.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/assets/", 200, "<a href=\"app.js\">app.js</a>", "text/html; charset=utf-8"},
      {"/assets", 301, "", "assets/"},
      {"/index.html", 301, "", "./"},
      {"/docs/index.html?x=1", 301, "", "./?x=1"},
      {"/docs/", 200, "docs", "text/html; charset=utf-8"},
      {"/assets/app.js/", 301, "", "../app.js"},
      {"/no-such-view", 404, "404 page not found\n", ""},
      {"/../other/secret.txt", 400, "", ""},
      {std::string("/index.html\0x", 13), 404, "", ""},
  };
  for (const auto& c : cases) {
    auto got = Get(h, c.path);
    EXPECT_EQ(got.status, c.status) << c.path;
    if (!c.body_has.empty()) {
      EXPECT_NE(got.body.find(c.body_has), std::string::npos) << c.path << ": " << got.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(got.header.Get("Content-Type"), c.type_or_location) << c.path;
    }
    if (c.status == 301) {
      EXPECT_EQ(got.header.Get("Location"), c.type_or_location) << c.path;
    }
    EXPECT_FALSE(got.header.Has("Cache-Control")) << c.path;
    EXPECT_FALSE(got.header.Has("ETag")) << c.path;
    EXPECT_FALSE(got.header.Has("Last-Modified")) << c.path;
  }
}

TEST(FileServer, HonoursSingleByteRanges) {
  auto h = FileServer(Tree());
  // Both ends of a range count, so 0-6 is seven bytes of the fourteen in "console.log(1)".
  auto part = Get(h, "/assets/app.js", "bytes=0-6");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 0-6/14");
  auto tail = Get(h, "/assets/app.js", "bytes=-3");
  EXPECT_EQ(tail.body, "(1)");
  auto past = Get(h, "/assets/app.js", "bytes=100-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header.Get("Content-Range"), "bytes */14");
  // A unit other than bytes is ignored, and the whole file is sent.
  EXPECT_EQ(Get(h, "/assets/app.js", "items=1-2").status, 200);
}

TEST(FileServer, SubOfAMissingFolderIsNull) {
  EXPECT_EQ(MemTree(std::vector<EmbeddedFile>{{"a/b", "x"}}).Sub("dist"), nullptr);
}

}  // namespace
}  // namespace tovrani::net
