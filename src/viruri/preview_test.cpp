/*
 * Checks the cleaned page text, the inlining of images and the refusals of the HTML preview. The
 * table tests call safePreviewHTML and previewImageDataURI directly with a root and a page path,
 * while the last test goes through PreviewHTML with a resolver and files on disk. The first table
 * compares whole documents, so a change in where the policy tag goes shows up there.
 */
#include "base/strings.hpp"
#include "viruri/test_fixture.hpp"

namespace tovrani::viruri {
namespace {

using PreviewTest = ViruriTest;

// Has to equal what Meta() builds, byte for byte, because the table compares whole documents.
const std::string kMeta =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kPreviewPolicy) + "\">";

TEST_F(PreviewTest, SanitiserTable) {
  // In the fifth row the block match runs from the inner script tag to the closing one, so only
  // the bracket and the letters scr remain. In the onload row handlers are matched in plain text
  // too, and the sentence loses its middle.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<p>hi</p>", "<!doctype html><html><head>" + kMeta + "</head><body><p>hi</p></body></html>"},
      {"<html><head><title>t</title></head><body><script>alert(1)</script>x</body></html>",
       "<html><head>" + kMeta + "<title>t</title></head><body>x</body></html>"},
      {"<HTML lang=\"en\"><body>x</body></HTML>", "<HTML lang=\"en\"><head>" + kMeta + "</head><body>x</body></HTML>"},
      {"<html><header>h</header></html>", "<html><head>" + kMeta + "</head><header>h</header></html>"},
      {"<html><scr<script>ipt>alert(1)</script></html>", "<html><head>" + kMeta + "</head><scr</html>"},
      // One pass leaves "<script>alert(1)…" behind; the next removes its opening tag.
      {"<html><scr<script></script>ipt>alert(1)</scr</script>ipt></html>",
       "<html><head>" + kMeta + "</head>alert(1)</scr</script>ipt></html>"},
      {"<html><a href=\"javascript:alert(1)\" onclick='x()'>go</a><a href=\"/ok\">ok</a></html>",
       "<html><head>" + kMeta + "</head><a>go</a><a href=\"/ok\">ok</a></html>"},
      {"<html>say onload=hi to all<form action=x><input></form><base href=x><iframe src=y></iframe></html>",
       "<html><head>" + kMeta + "</head>say to all<input></form></html>"},
      {"<html><object data=x><embed src=y></object><SCRIPT SRC=z /></html>", "<html><head>" + kMeta + "</head></html>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safePreviewHTML(c.in, project_, project_ / "p.html"), c.want) << c.in;
  }
}

TEST_F(PreviewTest, InlinesSameRootImagesOnly) {
  fs::create_directories(project_ / "pages" / "img");
  fs::create_directories(top_ / "outside");
  Put(project_ / "pages" / "img" / "a.png", "PNGDATA");
  Put(project_ / "top.gif", "GIF");
  Put(project_ / "pages" / "pic.svg", "<svg/>");
  Put(top_ / "outside" / "o.png", "OUT");
  // By name this path lies inside the project, but it resolves outside, so out/o.png must give
  // nothing.
  fs::create_symlink(top_ / "outside", project_ / "pages" / "out");
  Put(project_ / "pages" / "huge.png", "");
  // Only the length grows, to 13 << 20 = 13631488 bytes, so the size limit refuses the file.
  fs::resize_file(project_ / "pages" / "huge.png", (13 << 20));
  // The page is not created: only its folder counts when image paths are joined.
  const fs::path page = project_ / "pages" / "p.html";
  struct Case {
    std::string value, want;
  } cases[] = {
      {"img/a.png", "data:image/png;base64,UE5HREFUQQ=="},
      {" img/a.png?v=2#x ", "data:image/png;base64,UE5HREFUQQ=="},
      {"img/a%2Epng", "data:image/png;base64,UE5HREFUQQ=="},
      {"img/a&#46;png", "data:image/png;base64,UE5HREFUQQ=="},
      {"/top.gif", "data:image/gif;base64,R0lG"},
      {"../top.gif", "data:image/gif;base64,R0lG"},
      {"../../outside/o.png", ""},
      {"out/o.png", ""},
      {"https://example.com/a.png", ""},
      {"//example.com/a.png", ""},
      {"pic.svg", ""},
      {"huge.png", ""},
      {"missing.png", ""},
      {"data:image/png;base64,AA==", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(previewImageDataURI(c.value, project_, page), c.want) << c.value;

  std::string html = safePreviewHTML(
      "<html><head></head><img alt=x src='img/a.png'><img src=out/o.png><div style=\"background: url( '/top.gif' )\">"
      "</div></html>",
      project_, page);
  EXPECT_TRUE(base::Contains(html, "<img alt=x src=\"data:image/png;base64,UE5HREFUQQ==\">")) << html;
  EXPECT_TRUE(base::Contains(html, "<img src=out/o.png>")) << html;
  EXPECT_TRUE(base::Contains(html, "background: url(\"data:image/gif;base64,R0lG\")")) << html;
}

TEST_F(PreviewTest, PreviewFileChecks) {
  auto r = Resolver();
  Put(project_ / "Page.HTM", "<p onclick=\"x()\">hi</p>");
  auto p = PreviewHTML(r, "project", "Page.HTM");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->path, "Page.HTM");
  EXPECT_FALSE(base::Contains(p->html, "onclick"));
  EXPECT_TRUE(base::Contains(p->ToObject().Marshal(), "\"html\":\"\\u003c!doctype html\\u003e"));
  Put(project_ / "x.xhtml", "<p/>");
  EXPECT_EQ(PreviewHTML(r, "project", "x.xhtml").error().Message(), "Viruri HTML preview supports .html files");
  Put(project_ / "big.html", std::string((8 << 20) + 1, 'a'));
  auto big = PreviewHTML(r, "project", "big.html");
  EXPECT_EQ(big.error().Message(), "HTML file is too large for Viruri preview");
  // StatusFor finds 413 through the words "too large" in this message.
  EXPECT_EQ(StatusFor(big.error()), 413);
  // The length is given because a C string would end at the zero byte: 3 + 1 + 4 = 8 characters.
  Put(project_ / "bin.html", std::string("<p>\0</p>", 8));
  EXPECT_EQ(PreviewHTML(r, "project", "bin.html").error().Message(), "binary files cannot be previewed as HTML");
  fs::create_directories(project_ / "d.html");
  EXPECT_EQ(PreviewHTML(r, "project", "d.html").error().Message(), "path is not a file");
}

}  // namespace
}  // namespace tovrani::viruri
