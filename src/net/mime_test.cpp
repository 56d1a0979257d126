/*
 * Checks the two content-type lookups, by leading bytes and by file name, against tables of
 * expected answers. The binary samples that need computed sizes are built first, then a loop hands
 * each row to the function under test. The lookups are independent and may differ for one format:
 * gzip bytes give "application/x-gzip" while a ".gz" name gives "application/gzip", and SVG is
 * known by its extension but sniffs as plain text.
 */
#include "net/mime.hpp"

#include <gtest/gtest.h>

namespace tovrani::net {
namespace {

using namespace std::string_literals;

TEST(Sniff, FollowsTheStandardsTables) {
  // Two frame headers one frame apart; the standard's frame size for these header bytes is
  // 80000 * 144 / 44100 = 261.
  std::string mp3 = "\xFF\xFB\x90\x00"s + std::string(257, '\x01') + "\xFF\xFB\x90\x00"s + std::string(8, '\x01');
  // The same first header, but offset 261 now holds 'a' where the next frame should begin. One
  // header isn't proof of MP3, and the zero byte in it rules out text, so the binary fallback is
  // expected.
  std::string mp3_frame_off = "\xFF\xFB\x90\x00"s + std::string(300, 'a');
  // The leading size 0x18 is 24 bytes: 4 for the size, 8 for "ftypmp42", 4 for the version and 8
  // for "isomiso2".
  std::string mp4 = "\x00\x00\x00\x18"s + "ftypmp42" + "\x00\x00\x02\x00"s + "isomiso2" + std::string(8, '\0');
  // Here "isom" is the major brand, and the match must come from "mp41" in the compatible brands,
  // which start at offset 16.
  std::string mp4_brand_later = "\x00\x00\x00\x18"s + "ftypisom" + "\x00\x00\x02\x00"s + "mp41" + std::string(12, '\0');
  std::string webm = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\x82\x84webm\x42\x87"s;
  // Rows holding zero bytes need the s suffix, since a plain literal would end at its first zero.
  // The "FORM" and "RIFF" literals are split before "AIFF" and "AVI" because A and F are hex
  // digits and would be read into the escape before them.
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"html after blanks", " \n<!doctype html><p>x", "text/html; charset=utf-8"},
      {"html tag in lower case", "<html>", "text/html; charset=utf-8"},
      {"html needs a tag end", "<htmlx", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"xml", "\t<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFFhi", "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEhi", "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x3A\x00"s, "image/bmp"},
      {"gif", "GIF89a", "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"au", ".snd\x00"s, "audio/basic"},
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x04"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wav", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", mp4, "video/mp4"},
      {"mp4 compatible brand", mp4_brand_later, "video/mp4"},
      {"webm", webm, "video/webm"},
      {"mp3 frames without id3", mp3, "audio/mpeg"},
      {"one frame header alone", mp3_frame_off, "application/octet-stream"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"plain text", "# notes\n\nsome text\r\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary byte", "abc\x01"s, "application/octet-stream"},
      {"binary past 512 bytes is not looked at", std::string(512, 'a') + "\x01"s, "text/plain; charset=utf-8"},
      {"svg is not sniffed as an image", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
}

TEST(TypeByExtension, OneTableForEveryServer) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"dir/NOTES.MD", "text/markdown; charset=utf-8"},
      {"a.tar.gz", "application/gzip"},
      {"x.svg", "image/svg+xml"},
      {"photo.JPG", "image/jpeg"},
      {"noext", ""},
      {"odd.unknownext", ""},
  };
  // The row's name is printed on a mismatch, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tovrani::net
